#include "engine/storage/ORQAllocationList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>

#include "engine/foundation/ORQCompression.h"
#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQFile.h"
#include "engine/storage/ORQCommitJournal.h"

namespace orq {

namespace {

constexpr char ListMagic[] = "ORQALST2";
constexpr char OldListMagic[] = "ORQALST1";
constexpr int32_t MagicSize = 8;
constexpr int32_t AtDatabase = 24, AtHeaderBase = 40;
constexpr char ListInfix[] = "-journal-";

[[noreturn]] void RaiseList(const std::string& FileName, const char* Operation, int Error) {
    RaiseNativeFmt(31480, "Cannot %s allocation list '%s'. ErrorCode:%d. ErrorMessage: %s",
                   {std::string_view(Operation), FileName, Error, std::string_view(std::strerror(Error))});
}

// A write lock on the first byte: false when another holds it; raises what is no conflict
// (a file system without locks cannot tell a dead list from a live one).
bool LockList(int Handle, const std::string& FileName) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(Handle, F_OFD_SETLK, &lock) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return false;
        RaiseList(FileName, "lock", errno);
    }
}

// Whether Handle is the file Name names now (a list removed or replaced meanwhile is not).
bool StillNamed(int Handle, const std::string& Name) {
    struct stat opened {}, named {};
    return TORQFile::Status(Handle, opened) && TORQFile::StatusOf(Name, named) && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

uint32_t EntrySum(uint64_t Owner, uint32_t Index, uint32_t PageNo) {
    uint8_t bytes[16];
    StoreLE64(bytes, Owner);
    StoreLE32(bytes + 8, Index);
    StoreLE32(bytes + 12, PageNo);
    return CRC32(0, bytes, 16);
}

void StoreHeader(uint8_t* H, int32_t Number, uint64_t Owner, const TORQAllocationList::TIdentity& Identity) {
    std::memset(H, 0, TORQAllocationList::HeaderSize);
    std::memcpy(H, ListMagic, MagicSize);
    StoreLE32(H + 8, TORQAllocationList::HeaderSize);
    StoreLE32(H + 12, static_cast<uint32_t>(Number));
    StoreLE64(H + 16, Owner);
    std::memcpy(H + AtDatabase, Identity.Database.data(), TORQListIdentity::DatabaseSize);
    StoreLE64(H + AtHeaderBase, static_cast<uint64_t>(Identity.File.HeaderBase));
    StoreLE32(H + 60, CRC32(0, H, 60));
}

// A list file read whole: whether it is a list at all, whether its header checks out, and
// the pages its valid entries name.
struct TListFile {
    bool Empty = false;   // no byte at all: a list whose header never arrived
    bool Ours = false;    // begins with a list magic, of either layout
    bool Old = false;     // the earlier layout: its database named by the file's identity
    bool Valid = false;   // header checks out
    TORQAllocationList::TIdentity Identity;
    TORQListRef Ref;
    std::vector<int32_t> Pages;

    // Whether the list was written for the database of that identity.
    bool Names(const TORQAllocationList::TIdentity& Database) const {
        if (Old) return Identity.File == Database.File;
        return Identity.Database == Database.Database && Identity.File.HeaderBase == Database.File.HeaderBase;
    }
};

TListFile ReadList(int Handle) {
    TListFile list;
    const int64_t size = TORQFile::Size(Handle);
    if (size < 0) return list;
    if (size == 0) {
        list.Empty = true;
        return list;
    }
    std::vector<uint8_t> bytes = TORQFile::ReadWhole(Handle, size);
    const bool magic = bytes.size() >= static_cast<size_t>(MagicSize);
    list.Old = magic && std::memcmp(bytes.data(), OldListMagic, MagicSize) == 0;
    list.Ours = list.Old || (magic && std::memcmp(bytes.data(), ListMagic, MagicSize) == 0);
    const uint8_t* h = bytes.data();
    if (!list.Ours || bytes.size() < static_cast<size_t>(TORQAllocationList::HeaderSize) ||
        LoadLE32(h + 8) != static_cast<uint32_t>(TORQAllocationList::HeaderSize) || CRC32(0, h, 60) != LoadLE32(h + 60))
        return list;
    list.Valid = true;
    list.Ref = {static_cast<int32_t>(LoadLE32(h + 12)), LoadLE64(h + 16)};
    if (list.Old) {
        TORQFileIdentity& file = list.Identity.File;
        file.Device = LoadLE64(h + 24);
        file.Inode = LoadLE64(h + 32);
        file.BirthSeconds = static_cast<int64_t>(LoadLE64(h + 40));
        file.BirthNanoseconds = LoadLE32(h + 48);
        file.HeaderBase = static_cast<int64_t>(LoadLE64(h + 52));
    } else {
        std::memcpy(list.Identity.Database.data(), h + AtDatabase, TORQListIdentity::DatabaseSize);
        list.Identity.File.HeaderBase = static_cast<int64_t>(LoadLE64(h + AtHeaderBase));
    }
    for (size_t at = TORQAllocationList::HeaderSize, k = 0; at + TORQAllocationList::EntrySize <= bytes.size();
         at += TORQAllocationList::EntrySize, ++k) {
        const uint32_t page = LoadLE32(bytes.data() + at);
        if (EntrySum(list.Ref.Owner, static_cast<uint32_t>(k), page) != LoadLE32(bytes.data() + at + 4)) break;
        list.Pages.push_back(static_cast<int32_t>(page));
    }
    return list;
}

// Cuts a list back to its header; syncs it with Barrier.
void CutList(int Handle, const std::string& FileName, bool Barrier) {
    int error = 0;
    if (!TORQFile::SetSize(Handle, FileName, TORQAllocationList::HeaderSize, error)) RaiseList(FileName, "empty", error);
    if (Barrier && !TORQFile::SyncData(Handle, FileName, error)) RaiseList(FileName, "sync", error);
}

// The names of the lists beside a database file, with their numbers.
std::vector<std::pair<std::string, int32_t>> ListNames(const std::string& DatabaseFileName) {
    std::vector<std::pair<std::string, int32_t>> names;
    const size_t slash = DatabaseFileName.find_last_of('/');
    const std::string folder = TORQFile::FolderOf(DatabaseFileName);
    const std::string prefix =
        (slash == std::string::npos ? DatabaseFileName : DatabaseFileName.substr(slash + 1)) + ListInfix;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        // Digits alone after the infix: the commit journal ("-journal") and the lists of a
        // database whose own name goes on after ours never match.
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix || name.size() - prefix.size() > 9)
            continue;
        const std::string_view digits = name.substr(prefix.size());
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        names.emplace_back(TORQAllocationList::ListFileName(DatabaseFileName, std::stoi(std::string(digits))),
                           std::stoi(std::string(digits)));
    }
    ::closedir(dir);
    return names;
}

}  // namespace

TORQFileIdentity TORQAllocationList::IdentityOf(const std::string& DatabaseFileName, int64_t HeaderBase) {
    TORQFileIdentity identity;
    if (!TORQFile::IdentityOf(DatabaseFileName, identity)) RaiseList(DatabaseFileName, "identify the database of an", errno);
    identity.HeaderBase = HeaderBase;
    return identity;
}

TORQAllocationList::~TORQAllocationList() { Close(false); }

void TORQAllocationList::Raise(const char* Operation, int Error) const { RaiseList(FFileName, Operation, Error); }

void TORQAllocationList::Create(const std::string& DatabaseFileName, const TIdentity& Identity, int32_t First) {
    Close(false);
    // Random per list and drawn from the system: forked programs never share one.
    std::random_device device;
    const uint64_t owner = (uint64_t{device()} << 32) | device();
    for (int32_t number = First, tries = 0; tries < 100000; ++tries) {
        const std::string name = ListFileName(DatabaseFileName, number);
        const int handle = TORQFile::OpenRegular(name, O_RDWR | O_CREAT, 0666);
        if (handle < 0) RaiseList(name, "create", errno);
        bool mine = false;
        try {
            mine = LockList(handle, name);
        } catch (...) {
            TORQFile::Close(handle);
            throw;
        }
        // A list someone else holds, or one a dead owner left to be given back, is passed by;
        // a name removed under the lock is tried again.
        const bool stillNamed = mine && StillNamed(handle, name);
        if (!mine || !stillNamed || TORQFile::Size(handle) != 0) {
            TORQFile::Close(handle);
            if (!mine || stillNamed) ++number;
            continue;
        }
        uint8_t header[HeaderSize];
        StoreHeader(header, number, owner, Identity);
        int error = 0;
        if (!TORQFile::Write(handle, name, header, HeaderSize, 0, error)) {
            TORQFile::Remove(name);
            TORQFile::Close(handle);
            RaiseList(name, "write", error);
        }
        FFileName = name;
        FHandle = handle;
        FNumber = number;
        FOwner = owner;
        FCount = 0;
        return;
    }
    RaiseList(ListFileName(DatabaseFileName, First), "create", EEXIST);
}

void TORQAllocationList::Add(int32_t PageNo) {
    // Another program's recovery of a commit of ours cuts the list back to its header (only
    // the owner appends, and both run under the header lock). Appending after the gap, the
    // entries would not count and their pages would not go back if we died.
    if (FCount > 0) {
        const int64_t size = TORQFile::Size(FHandle);
        if (size >= 0 && size <= HeaderSize) FCount = 0;
    }
    uint8_t entry[EntrySize];
    StoreLE32(entry, static_cast<uint32_t>(PageNo));
    StoreLE32(entry + 4, EntrySum(FOwner, static_cast<uint32_t>(FCount), static_cast<uint32_t>(PageNo)));
    int error = 0;
    if (!TORQFile::Write(FHandle, FFileName, entry, EntrySize, HeaderSize + int64_t{FCount} * EntrySize, error))
        Raise("write", error);
    ++FCount;
}

void TORQAllocationList::Empty(bool Barrier) {
    CutList(FHandle, FFileName, Barrier);
    FCount = 0;
}

void TORQAllocationList::Close(bool RemoveIfEmpty) noexcept {
    if (FHandle < 0) return;
    // Removed while still locked: no one takes it over meanwhile.
    if (RemoveIfEmpty && FCount == 0) TORQFile::Remove(FFileName);
    TORQFile::Close(FHandle);
    FHandle = -1;
    FCount = 0;
}

std::vector<TORQAllocationList::TDead> TORQAllocationList::TakeDead(const std::string& DatabaseFileName,
                                                                    const TIdentity& Identity) {
    std::vector<TDead> taken;
    for (const auto& [name, number] : ListNames(DatabaseFileName)) {
        // Never a link or a pipe: not a list of ours, and never written through.
        const int handle = TORQFile::OpenRegular(name, O_RDWR);
        if (handle < 0) continue;
        bool locked = false;
        try {
            locked = LockList(handle, name);
        } catch (...) {
            TORQFile::Close(handle);
            RemoveDead(taken);
            throw;
        }
        if (!locked || !StillNamed(handle, name)) {
            TORQFile::Close(handle);
            continue;
        }
        const TListFile list = ReadList(handle);
        if (!list.Empty && !list.Ours) {
            // Not a list: a file of the user's that happens to carry such a name.
            TORQFile::Close(handle);
            continue;
        }
        TDead dead;
        dead.FileName = name;
        dead.Handle = handle;
        const bool belongs = list.Valid && list.Names(Identity) && list.Ref.Number == number;
        dead.Valid = belongs && !list.Pages.empty();
        if (dead.Valid)
            dead.Pages = list.Pages;
        else if (!list.Empty && !belongs) {
            StorageNotice("Allocation list '" + name + "' " +
                          (list.Valid ? "was written for another database"
                                      : "is damaged (its header does not check out)") +
                          "; it gives no page back and is removed");
        }
        taken.push_back(std::move(dead));
    }
    return taken;
}

void TORQAllocationList::EmptyDead(std::vector<TDead>& Lists, bool Barrier) {
    for (const TDead& dead : Lists)
        if (dead.Valid) CutList(dead.Handle, dead.FileName, Barrier);
}

void TORQAllocationList::RemoveDead(std::vector<TDead>& Lists) noexcept {
    for (TDead& dead : Lists) {
        TORQFile::Remove(dead.FileName);
        TORQFile::Close(dead.Handle);
    }
    Lists.clear();
}

bool TORQAllocationList::EmptyNamed(const std::string& DatabaseFileName, TORQListRef Ref, bool Barrier) {
    const std::string name = ListFileName(DatabaseFileName, Ref.Number);
    const int handle = TORQFile::OpenRegular(name, O_RDWR);
    if (handle < 0) return false;
    struct TClose {
        int Handle;
        ~TClose() { TORQFile::Close(Handle); }
    } closer{handle};
    const TListFile list = ReadList(handle);
    // Another owner's list of that number since: not the commit's.
    if (!list.Valid || list.Ref.Owner != Ref.Owner || list.Pages.empty()) return list.Valid && list.Ref.Owner == Ref.Owner;
    CutList(handle, name, Barrier);
    return true;
}

void TORQAllocationList::RemoveAll(const std::string& DatabaseFileName) noexcept {
    for (const auto& [name, number] : ListNames(DatabaseFileName)) {
        const int handle = TORQFile::OpenRegular(name, O_RDONLY);
        if (handle < 0) continue;
        const TListFile list = ReadList(handle);
        TORQFile::Close(handle);
        if (list.Empty || list.Ours) TORQFile::Remove(name);
    }
}

}  // namespace orq
