#include "engine/storage/ORQCommitJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "engine/foundation/ORQCompression.h"
#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"

namespace orq {

namespace {

constexpr char Magic[] = "ORQJRNL2";
constexpr char OldMagic[] = "ORQJRNL1";
constexpr int32_t MagicSize = 8;
// Where part 1 keeps the database's random identity.
constexpr int32_t IdentityOffset = 44;
constexpr int32_t IdentitySize = 16;
constexpr int32_t PageZeroDistance = 380;
// A commit, with every allocation made unsynced before it, is taken to grow the database
// by no more than its size again, its own journal and this much: positions and sizes
// beyond that are damage, not a commit.
constexpr int64_t GrowthAllowance = int64_t{64} << 20;
constexpr uint32_t TagWrite = 1;
constexpr uint32_t TagSize = 2;
constexpr uint32_t TagCommit = 3;
constexpr uint32_t TagAllocated = 4;
constexpr int32_t RecordHeaderSize = 20;
constexpr int32_t MarkSize = 16;
constexpr size_t BufferLimit = 1 << 20;
// What one Append may take beyond the limit: a record's header, a page, the mark.
constexpr size_t BufferSlack = 64 << 10;
// The journal's written bytes held in memory for the commit's writes in place (read back
// from the file beyond this): a commit's after-images are written once, from memory.
constexpr size_t KeepInMemory = 32 << 20;
// The journal keeps its length between commits (its blocks are reused, not given back and
// taken again: cutting 24 MB back costs a commit about 10 ms); one left this large by a
// commit much bigger than the present one is cut back when invalidated. It goes when the
// database closes.
constexpr int64_t KeepLimit = int64_t{64} << 20;
constexpr int64_t KeepFactor = 4;
constexpr int32_t StateOffset = 42;
// Shorter records are summed twice over their bytes: cheaper than a shift's tables.
constexpr int32_t ShiftMinimum = 1024;

// Seeded again in a forked child: going on with its parent's sequence, it would give its
// journals the nonces its siblings give theirs, under which a sibling's leftover records
// check out as its own.
uint32_t NextNonce() {
    static std::atomic<uint32_t> next{0};
    static std::atomic<pid_t> seededIn{0};
    const pid_t pid = getpid();
    if (seededIn.load() != pid) {
        next.store(std::random_device{}());
        seededIn.store(pid);
    }
    return next.fetch_add(0x9E3779B9u);
}

bool WriteAll(int Handle, const std::string& Name, const uint8_t* Bytes, int64_t Count, int64_t At, int& Error) {
    if ((Error = FileFaultFor(TORQFileCall::Write, Name)) > 0) return false;
    int64_t limit = Count;
    if (Error < 0) limit = std::min<int64_t>(-Error, Count);
    NotifyFileWrite(TORQFileCall::Write, Name, Handle, At, limit);
    int64_t done = 0;
    while (done < limit) {
        const ssize_t n = ::pwrite(Handle, Bytes + done, static_cast<size_t>(limit - done), static_cast<off_t>(At + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += n;
    }
    if (done < Count) {
        Error = ENOSPC;
        return false;
    }
    Error = 0;
    return true;
}

bool SyncHandle(int Handle, const std::string& Name, int& Error) {
    if ((Error = FileFaultFor(TORQFileCall::Sync, Name)) != 0) return false;
    NotifyFileWrite(TORQFileCall::Sync, Name, Handle, 0, 0);
    if (::fdatasync(Handle) == 0) return true;
    Error = errno;
    return false;
}

// A journal that must never be applied (again) goes; when its name cannot go, its header
// is zeroed (synced with Barrier) so that it never parses. False (Error set) when neither
// worked.
bool RemoveJournal(const std::string& Name, int Handle, bool Barrier, int& Error) {
    if ((Error = FileFaultFor(TORQFileCall::Unlink, Name)) == 0) {
        if (::unlink(Name.c_str()) == 0 || errno == ENOENT) return true;
        Error = errno;
    }
    const uint8_t zero[MagicSize] = {};
    return WriteAll(Handle, Name, zero, MagicSize, 0, Error) && (!Barrier || SyncHandle(Handle, Name, Error));
}

// The folder's entry of a file just created (or removed) must survive a power cut with it.
bool SyncFolder(const std::string& FileName) {
    const size_t slash = FileName.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : FileName.substr(0, slash);
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) return false;
    const bool synced = ::fsync(handle) == 0;
    ::close(handle);
    return synced;
}

// Opens a journal or list only when it is a regular file: a symbolic link is not followed,
// a pipe does not block the open, and anything else is refused before a byte is read.
// -1 with errno set (ELOOP for a link, EINVAL for another kind of file) when it is not.
int OpenRegular(const std::string& Name, int Flags, mode_t Mode = 0) {
    const int handle = ::open(Name.c_str(), Flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, Mode);
    if (handle < 0) return -1;
    struct stat st {};
    if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(handle);
        errno = EINVAL;
        return -1;
    }
    // Reads and writes block as on any file from here on.
    ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) & ~O_NONBLOCK);
    return handle;
}

// Whether the name exists as something that is not a regular file (a link, a pipe).
bool NotRegular(const std::string& Name) {
    struct stat st {};
    return ::lstat(Name.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::function<void(const std::string&)>& NoticeHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// Part 1 but its page count and highest used page (which allocations store before the
// commit, unsynced) and its state byte.
constexpr int32_t CountsOffset = 30;
constexpr int32_t CountsEnd = 38;

bool SamePart(const uint8_t* A, const uint8_t* B) {
    return std::memcmp(A, B, CountsOffset) == 0 && std::memcmp(A + CountsEnd, B + CountsEnd, StateOffset - CountsEnd) == 0 &&
           std::memcmp(A + StateOffset + 1, B + StateOffset + 1, TORQCommitJournal::PartSize - StateOffset - 1) == 0;
}

// A journal read whole and checked: its records (positions into Bytes) when complete.
struct TParsed {
    std::vector<uint8_t> Bytes;
    bool HasMagic = false;  // begins with a journal's magic, of either layout
    bool Old = false;       // the earlier layout: no identity
    bool Valid = false;
    int64_t HeaderBase = 0;
    int64_t SizeBefore = 0;
    int64_t FinalSize = -1;
    const uint8_t* PartBefore = nullptr;
    const uint8_t* PartAfter = nullptr;
    TORQFileIdentity File;
    // The header checked out; the pages listed right after it (a commit's allocations).
    bool HeaderValid = false;
    TORQListRef List;
    std::vector<int32_t> Allocated;
    struct TItem {
        int64_t Position;
        int32_t Count;
        size_t At;
    };
    std::vector<TItem> Items;
};

// The file's bytes up to its size at the call, fewer if a read stops short.
std::vector<uint8_t> ReadWhole(int Handle, off_t Size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(Size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(Handle, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

TParsed Parse(int Handle) {
    TParsed parsed;
    struct stat st {};
    if (::fstat(Handle, &st) != 0 || st.st_size < TORQCommitJournal::OldHeaderSize) return parsed;
    // A journal keeps its length between commits: the header, zeroed once a commit is
    // through, says first whether the rest is worth reading.
    uint8_t magic[MagicSize] = {};
    if (::pread(Handle, magic, MagicSize, 0) != MagicSize) return parsed;
    parsed.Old = std::memcmp(magic, OldMagic, MagicSize) == 0;
    if (!parsed.Old && std::memcmp(magic, Magic, MagicSize) != 0) return parsed;
    parsed.HasMagic = true;
    parsed.Bytes = ReadWhole(Handle, st.st_size);
    const std::vector<uint8_t>& bytes = parsed.Bytes;
    const int32_t headerSize = parsed.Old ? TORQCommitJournal::OldHeaderSize : TORQCommitJournal::HeaderSize;
    if (bytes.size() < static_cast<size_t>(headerSize)) return parsed;
    const uint8_t* h = bytes.data();
    if (LoadLE32(h + 8) != static_cast<uint32_t>(headerSize) || CRC32(0, h, headerSize - 4) != LoadLE32(h + headerSize - 4))
        return parsed;
    const uint32_t nonce = LoadLE32(h + 12);
    parsed.HeaderBase = static_cast<int64_t>(LoadLE64(h + 16));
    parsed.SizeBefore = static_cast<int64_t>(LoadLE64(h + 24));
    parsed.PartBefore = h + 32;
    if (const uint32_t list = LoadLE32(h + 108); list != 0)
        parsed.List = {static_cast<int32_t>(list - 1), LoadLE64(h + 112)};
    if (!parsed.Old)
        parsed.File = {LoadLE64(h + 120), LoadLE64(h + 128), static_cast<int64_t>(LoadLE64(h + 136)), LoadLE32(h + 144),
                       parsed.HeaderBase};
    parsed.HeaderValid = true;
    uint32_t running = nonce;
    size_t at = static_cast<size_t>(headerSize);
    uint32_t count = 0;
    for (;;) {
        if (at + 4 > bytes.size()) return parsed;
        const uint32_t tag = LoadLE32(bytes.data() + at);
        if (tag == TagCommit) {
            if (at + MarkSize > bytes.size()) return parsed;
            if (LoadLE32(bytes.data() + at + 4) != count || LoadLE32(bytes.data() + at + 8) != running) return parsed;
            break;
        }
        if ((tag != TagWrite && tag != TagSize && tag != TagAllocated) || at + RecordHeaderSize > bytes.size())
            return parsed;
        const uint8_t* r = bytes.data() + at;
        const uint32_t length = LoadLE32(r + 4);
        const auto position = static_cast<int64_t>(LoadLE64(r + 8));
        if ((tag == TagSize && length != 0) || position < 0 || length > bytes.size() - at - RecordHeaderSize)
            return parsed;
        const uint8_t* data = r + RecordHeaderSize;
        if (CRC32(nonce, data, static_cast<int32_t>(length)) != LoadLE32(r + 16)) return parsed;
        running = CRC32(running, r, static_cast<int32_t>(RecordHeaderSize + length));
        if (tag == TagAllocated) {
            // Only as the first record, whole pages numbers.
            if (count != 0 || length % 4 != 0) return parsed;
            for (uint32_t k = 0; k < length; k += 4) parsed.Allocated.push_back(static_cast<int32_t>(LoadLE32(data + k)));
        } else if (tag == TagSize) {
            parsed.FinalSize = position;
        } else {
            parsed.Items.push_back({position, static_cast<int32_t>(length), at + RecordHeaderSize});
            if (position == parsed.HeaderBase && length == static_cast<uint32_t>(TORQCommitJournal::PartSize))
                parsed.PartAfter = data;
        }
        ++count;
        at += RecordHeaderSize + length;
    }
    parsed.Valid = true;
    return parsed;
}

// What a journal is worth to the file beside it.
enum class TVerdict : uint8_t {
    Zeroed,       // no journal's header at all: invalidated, or never ours
    Torn,         // never sealed, or its header never arrived: its commit never happened
    Foreign,      // written for another database, or for this one as it no longer is
    Implausible,  // complete, but its records are not what one commit of this file writes
    Damaged,      // cannot be applied beside a file marked as being written
    Applicable
};

const char* VerdictText(TVerdict V) {
    switch (V) {
        case TVerdict::Foreign: return "it was written for another database or another state of this one";
        case TVerdict::Implausible: return "its records are not what one commit of this database can write";
        case TVerdict::Damaged: return "it is damaged and the database may hold its commit half applied";
        default: return "";
    }
}

int32_t PageCountOf(const uint8_t* Part) { return static_cast<int32_t>(LoadLE32(Part + CountsOffset)); }

bool NoIdentity(const uint8_t* Part) {
    for (int32_t k = 0; k < IdentitySize; ++k)
        if (Part[IdentityOffset + k] != 0) return false;
    return true;
}

// Every record lies where one commit of this file writes: part 1 whole, or within one page,
// within the length the commit found or leaves, which is no shorter than the content the
// header it writes counts and no longer than the file could have grown to; a part 1 it
// writes keeps the file's geometry and identity; pages it lists lie within the file.
bool Plausible(const TParsed& Parsed, const uint8_t* FilePart, int64_t FileSize, int64_t JournalSize) {
    const uint8_t* before = Parsed.PartBefore;
    const uint8_t* after = Parsed.PartAfter != nullptr ? Parsed.PartAfter : before;
    if (LoadLE16(before + 16) != TORQCommitJournal::PartSize) return false;
    const int64_t pageSize = LoadLE16(before + 26);
    if (pageSize <= 40) return false;
    // Signature, length, version and geometry; encryption flag and reserved bytes.
    if (std::memcmp(before, after, CountsOffset) != 0 ||
        std::memcmp(before + StateOffset + 1, after + StateOffset + 1, TORQCommitJournal::PartSize - StateOffset - 1) != 0)
        return false;
    const int64_t page0 = Parsed.HeaderBase + PageZeroDistance;
    const int32_t countBefore = PageCountOf(before), countAfter = PageCountOf(after);
    if (countBefore < 0 || countAfter < 0 || PageCountOf(FilePart) < 0) return false;
    const int64_t known = std::max(FileSize, page0 + int64_t{PageCountOf(FilePart)} * pageSize);
    const int64_t limit = 2 * known + JournalSize + GrowthAllowance;
    const int64_t content = page0 + int64_t{countAfter} * pageSize;
    if (content > limit || page0 + int64_t{countBefore} * pageSize > limit) return false;
    if (Parsed.SizeBefore > limit) return false;
    if (Parsed.FinalSize >= 0 && (Parsed.FinalSize < content || Parsed.FinalSize > limit)) return false;
    // A commit that frees the last pages cuts the file after writing their stamps.
    const int64_t end = std::max({Parsed.SizeBefore, Parsed.FinalSize, content,
                                  page0 + int64_t{std::max(countBefore, countAfter)} * pageSize});
    // A commit writes part 1 whole, or within one page: never parts 2 and 3, never across pages.
    for (const TParsed::TItem& item : Parsed.Items) {
        if (item.Count <= 0 || item.Position > end - item.Count) return false;
        if (item.Position == Parsed.HeaderBase && item.Count == TORQCommitJournal::PartSize) continue;
        if (item.Position < page0 || (item.Position - page0) / pageSize != (item.Position + item.Count - 1 - page0) / pageSize)
            return false;
    }
    const int32_t pages = std::max(countBefore, countAfter);
    for (const int32_t number : Parsed.Allocated)
        if (number < 0 || number >= pages) return false;
    return true;
}

// Whether the journal was written for the file as it is now: same header base, same
// database (its random identity and, in the present layout, the file's identity), part 1
// the one before or the one the journal writes, the file no longer than the commit left it.
bool Matches(const TParsed& Parsed, const uint8_t* FilePart, int64_t FileSize, const TORQFileIdentity* FileIdentity) {
    if (Parsed.HeaderBase < 0) return false;
    if (Parsed.Old ? !NoIdentity(FilePart) : (FileIdentity == nullptr || !(Parsed.File == *FileIdentity)))
        return false;
    if (!SamePart(FilePart, Parsed.PartBefore) && !(Parsed.PartAfter != nullptr && SamePart(FilePart, Parsed.PartAfter)))
        return false;
    // Recorded where the commit's allocations grew the file; a commit may cut it, too.
    return Parsed.SizeBefore < 0 || FileSize <= std::max(Parsed.SizeBefore, Parsed.FinalSize);
}

struct TJudged {
    TVerdict Verdict = TVerdict::Zeroed;
    bool Matching = false;  // header checked out and matches (incomplete ones too)
    uint8_t State = 2;      // the file's state byte
};

TJudged Judge(const TParsed& Parsed, TORQDatabaseFile& File, int64_t HeaderBase, int64_t JournalSize) {
    TJudged judged;
    uint8_t part[TORQCommitJournal::PartSize] = {};
    int32_t got = 0;
    const bool partRead = File.ReadBuffer(part, HeaderBase, TORQCommitJournal::PartSize, &got) &&
                          got == TORQCommitJournal::PartSize;
    if (partRead) judged.State = part[StateOffset];
    const bool written = judged.State != 2;
    if (!Parsed.HasMagic) return judged;
    if (!Parsed.HeaderValid) {
        judged.Verdict = written ? TVerdict::Damaged : TVerdict::Torn;
        return judged;
    }
    const int64_t fileSize = File.GetSize();
    TORQFileIdentity identity;
    bool identified = true;
    try {
        identity = TORQAllocationList::IdentityOf(File.FileName(), HeaderBase);
    } catch (const EORQException&) {
        identified = false;
    }
    judged.Matching = partRead && Parsed.HeaderBase == HeaderBase &&
                      Matches(Parsed, part, fileSize, identified ? &identity : nullptr);
    if (!judged.Matching)
        judged.Verdict = TVerdict::Foreign;
    else if (!Parsed.Valid)
        judged.Verdict = written ? TVerdict::Damaged : TVerdict::Torn;
    else if (!Plausible(Parsed, part, fileSize, JournalSize))
        judged.Verdict = TVerdict::Implausible;
    else
        judged.Verdict = TVerdict::Applicable;
    return judged;
}

// Whether the file holds every write and the length of a complete journal already.
bool AlreadyIn(const TParsed& Parsed, TORQDatabaseFile& File) {
    if (Parsed.FinalSize >= 0 && File.GetSize() != Parsed.FinalSize) return false;
    std::vector<uint8_t> held;
    for (const TParsed::TItem& item : Parsed.Items) {
        held.resize(static_cast<size_t>(item.Count));
        int32_t got = 0;
        if (!File.ReadBuffer(held.data(), item.Position, item.Count, &got) || got != item.Count ||
            std::memcmp(held.data(), Parsed.Bytes.data() + item.At, static_cast<size_t>(item.Count)) != 0)
            return false;
    }
    return true;
}

// Renames a journal that must not be applied beside its file, under a name no other
// journal has: "-journal.rejected", then "-journal.rejected-2", ... The new name, or ""
// with Error set.
std::string SetAside(const std::string& Name, int& Error) {
    for (int k = 1; k <= 1000; ++k) {
        const std::string target =
            Name + TORQCommitJournal::SetAsideSuffix + (k == 1 ? std::string() : "-" + std::to_string(k));
        if ((Error = FileFaultFor(TORQFileCall::Unlink, Name)) != 0) return {};
        if (::renameat2(AT_FDCWD, Name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) {
            Error = errno;
            return {};
        }
        // A file system that cannot refuse to replace: looked at first, under the header lock.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) continue;
        if (::rename(Name.c_str(), target.c_str()) == 0) return target;
        Error = errno;
        return {};
    }
    Error = EEXIST;
    return {};
}

[[noreturn]] void RaiseJournalNamed(const std::string& Name, const char* Operation, int Error) {
    RaiseNativeFmt(31480, "Cannot %s commit journal '%s'. ErrorCode:%d. ErrorMessage: %s",
                   {std::string_view(Operation), Name, Error, std::string_view(std::strerror(Error))});
}

}  // namespace

TORQCommitJournal::TORQCommitJournal(std::string DatabaseFileName)
    : FFileName(JournalFileName(DatabaseFileName)) {}

TORQCommitJournal::~TORQCommitJournal() { Close(false); }

void TORQCommitJournal::RaiseJournal(const char* Operation, int Error) const {
    RaiseJournalNamed(FFileName, Operation, Error);
}

void TORQCommitJournal::OpenJournal(bool Barrier, bool Shared) {
    // A sole writer's journal stays as it opened it; others may remove or replace a shared
    // one between commits: the name is followed, but never through a link.
    if (FHandle >= 0 && !Shared) return;
    struct stat st {};
    const bool present = ::lstat(FFileName.c_str(), &st) == 0;
    if (FHandle >= 0 && present && S_ISREG(st.st_mode) && st.st_dev == FDevice && st.st_ino == FInode) return;
    if (FHandle >= 0) {
        ::close(FHandle);
        FHandle = -1;
    }
    const int handle = OpenRegular(FFileName, O_RDWR | O_CREAT, 0666);
    if (handle < 0) RaiseJournal(errno == ELOOP || errno == EINVAL ? "open (not a regular file)" : "open", errno);
    struct stat opened {};
    ::fstat(handle, &opened);
    FLength = opened.st_size;
    FHandle = handle;
    FDevice = opened.st_dev;
    FInode = opened.st_ino;
    if (!present && Barrier) SyncFolder(FFileName);
}

void TORQCommitJournal::Begin(int64_t HeaderBase, const uint8_t* Part1Before, int64_t SizeBefore, bool Barrier,
                              bool Shared, const std::vector<int32_t>& Allocated, TORQListRef List,
                              const TORQFileIdentity* Identity) {
    Abandon();
    OpenJournal(Barrier, Shared);
    FNonce = NextNonce();
    FRunning = FNonce;
    FFinalSize = -1;
    FRecords.clear();
    FBuffer.clear();
    FBufferAt = 0;
    ReleaseHeld();
    FHeaderWritten = false;
    FSealed = false;
    uint8_t header[HeaderSize] = {};
    std::memcpy(header, Magic, MagicSize);
    StoreLE32(header + 8, HeaderSize);
    StoreLE32(header + 12, FNonce);
    StoreLE64(header + 16, static_cast<uint64_t>(HeaderBase));
    StoreLE64(header + 24, static_cast<uint64_t>(SizeBefore));
    std::memcpy(header + 32, Part1Before, PartSize);
    if (List.Named()) {
        StoreLE32(header + 108, static_cast<uint32_t>(List.Number) + 1u);
        StoreLE64(header + 112, List.Owner);
    }
    if (Identity != nullptr) {
        StoreLE64(header + 120, Identity->Device);
        StoreLE64(header + 128, Identity->Inode);
        StoreLE64(header + 136, static_cast<uint64_t>(Identity->BirthSeconds));
        StoreLE32(header + 144, Identity->BirthNanoseconds);
    }
    StoreLE32(header + HeaderSize - 4, CRC32(0, header, HeaderSize - 4));
    FBuffer.insert(FBuffer.end(), header, header + HeaderSize);
    FCollecting = true;
    if (Allocated.empty()) return;
    std::vector<uint8_t> numbers(Allocated.size() * 4);
    for (size_t k = 0; k < Allocated.size(); ++k) StoreLE32(numbers.data() + 4 * k, static_cast<uint32_t>(Allocated[k]));
    const auto count = static_cast<int32_t>(numbers.size());
    uint8_t head[RecordHeaderSize] = {};
    StoreLE32(head, TagAllocated);
    StoreLE32(head + 4, static_cast<uint32_t>(count));
    StoreLE32(head + 16, CRC32(FNonce, numbers.data(), count));
    FRunning = CRC32(FRunning, head, RecordHeaderSize);
    FRunning = CRC32(FRunning, numbers.data(), count);
    // Counted in the mark like a write, applied by nothing.
    FRecords.push_back({0, 0, 0});
    Append(head, RecordHeaderSize);
    Append(numbers.data(), count);
    FListPending = true;
}

void TORQCommitJournal::WriteList() {
    if (!FListPending) return;
    FListPending = false;
    Flush();
}

void TORQCommitJournal::Append(const void* Bytes, int32_t Count) {
    const auto* b = static_cast<const uint8_t*>(Bytes);
    FBuffer.insert(FBuffer.end(), b, b + Count);
    if (FBuffer.size() >= BufferLimit) Flush();
}

void TORQCommitJournal::Flush() {
    FListPending = false;
    if (FBuffer.empty()) return;
    int error = 0;
    if (!WriteAll(FHandle, FFileName, FBuffer.data(), static_cast<int64_t>(FBuffer.size()), FBufferAt, error))
        RaiseJournal("write", error);
    if (FBufferAt == 0) {
        FHeaderWritten = true;
        FListLeft = false;
    }
    const auto size = static_cast<int64_t>(FBuffer.size());
    // Held while they join the bytes held before without passing the bound: a prefix of
    // the journal.
    if (FHeldEnd == FBufferAt && FHeldBytes + FBuffer.size() <= KeepInMemory) {
        FHeldBytes += FBuffer.size();
        FHeld.push_back({FBufferAt, std::move(FBuffer)});
        FHeldEnd = FBufferAt + size;
        // A chunk of the last commit's again: fresh memory costs a page fault a page.
        if (!FSpare.empty()) {
            FBuffer = std::move(FSpare.back());
            FSpare.pop_back();
        } else {
            FBuffer = {};
            FBuffer.reserve(BufferLimit + BufferSlack);
        }
    }
    FBufferAt += size;
    FLength = std::max(FLength, FBufferAt);
    FBuffer.clear();
}

const uint8_t* TORQCommitJournal::Held(int64_t At, int32_t Count) const {
    if (At >= FBufferAt) return FBuffer.data() + (At - FBufferAt);
    if (At + Count > FHeldEnd) return nullptr;
    // The last chunk starting at or before At; one Append never spans two.
    const auto chunk = std::upper_bound(FHeld.begin(), FHeld.end(), At,
                                        [](int64_t Position, const THeldChunk& C) { return Position < C.At; }) -
                       1;
    return chunk->Bytes.data() + (At - chunk->At);
}

void TORQCommitJournal::ReleaseHeld() noexcept {
    // As much memory as this commit held is kept for the next, no more.
    if (FHeld.size() < FSpare.size()) FSpare.resize(FHeld.size());
    for (THeldChunk& chunk : FHeld) {
        chunk.Bytes.clear();
        if (FSpare.size() < FHeld.size()) FSpare.push_back(std::move(chunk.Bytes));
    }
    FHeld.clear();
    FHeldBytes = 0;
    FHeldEnd = 0;
}

void TORQCommitJournal::Capture(int64_t Position, const void* Buffer, int32_t Count) {
    uint8_t* place = BeginCapture(Position, Count);
    if (Count > 0) std::memcpy(place, Buffer, static_cast<size_t>(Count));
    EndCapture();
}

uint8_t* TORQCommitJournal::BeginCapture(int64_t Position, int32_t Count) {
    if (!FCollecting) RaiseNative(31480, "Commit journal is not collecting");
    DropCapture();
    const size_t at = FBuffer.size();
    FBuffer.resize(at + RecordHeaderSize + static_cast<size_t>(Count));
    FOpenAt = static_cast<int64_t>(at);
    FOpenPosition = Position;
    FOpenCount = Count;
    return FBuffer.data() + at + RecordHeaderSize;
}

void TORQCommitJournal::EndCapture() {
    if (FOpenAt < 0) RaiseNative(31480, "Commit journal has no write open");
    const auto at = static_cast<size_t>(FOpenAt);
    FOpenAt = -1;
    SealRecord(at, FOpenPosition, FOpenCount);
}

void TORQCommitJournal::DropCapture() noexcept {
    if (FOpenAt < 0) return;
    FBuffer.resize(static_cast<size_t>(FOpenAt));
    FOpenAt = -1;
}

void TORQCommitJournal::SealRecord(size_t At, int64_t Position, int32_t Count) {
    uint8_t* head = FBuffer.data() + At;
    const uint8_t* data = head + RecordHeaderSize;
    std::memset(head, 0, RecordHeaderSize);
    StoreLE32(head, TagWrite);
    StoreLE32(head + 4, static_cast<uint32_t>(Count));
    StoreLE64(head + 8, static_cast<uint64_t>(Position));
    if (Count < ShiftMinimum) {
        StoreLE32(head + 16, CRC32(FNonce, data, Count));
        FRunning = CRC32(FRunning, head, RecordHeaderSize);
        FRunning = CRC32(FRunning, data, Count);
    } else {
        // A page is read once: both sums over it resume from its CRC from 0, by the shift
        // of its length (worked out once: all pages share one).
        const uint32_t plain = CRC32(0, data, Count);
        const TCRC32Shift& shift = ShiftFor(Count);
        StoreLE32(head + 16, shift.Resume(FNonce, plain));
        FRunning = CRC32(FRunning, head, RecordHeaderSize);
        FRunning = shift.Resume(FRunning, plain);
    }
    FRecords.push_back({Position, Count, FBufferAt + static_cast<int64_t>(At) + RecordHeaderSize});
    if (FBuffer.size() >= BufferLimit) Flush();
}

const TCRC32Shift& TORQCommitJournal::ShiftFor(int32_t Count) {
    for (const auto& shift : FShifts)
        if (shift->Count() == Count) return *shift;
    // Two lengths at most in turn (the pages', another's): the older goes.
    if (FShifts.size() >= 2) FShifts.erase(FShifts.begin());
    FShifts.push_back(std::make_unique<TCRC32Shift>(Count));
    return *FShifts.back();
}

void TORQCommitJournal::CaptureSize(int64_t Size) {
    if (!FCollecting) RaiseNative(31480, "Commit journal is not collecting");
    uint8_t head[RecordHeaderSize] = {};
    StoreLE32(head, TagSize);
    StoreLE64(head + 8, static_cast<uint64_t>(Size));
    StoreLE32(head + 16, CRC32(FNonce, nullptr, 0));
    FRunning = CRC32(FRunning, head, RecordHeaderSize);
    FFinalSize = Size;
    // A size record counts in the mark like a write.
    FRecords.push_back({Size, -1, 0});
    Append(head, RecordHeaderSize);
}

void TORQCommitJournal::ReadJournal(void* Buffer, int64_t At, int32_t Count) {
    if (const uint8_t* held = Held(At, Count)) {
        std::memcpy(Buffer, held, static_cast<size_t>(Count));
        return;
    }
    int32_t done = 0;
    while (done < Count) {
        const ssize_t n = ::pread(FHandle, static_cast<uint8_t*>(Buffer) + done, static_cast<size_t>(Count - done),
                                  static_cast<off_t>(At + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) RaiseJournal("read", n < 0 ? errno : EIO);
        done += static_cast<int32_t>(n);
    }
}

void TORQCommitJournal::Patch(void* Buffer, int64_t Position, int32_t Count) {
    auto* bytes = static_cast<uint8_t*>(Buffer);
    for (const TRecord& r : FRecords) {
        if (r.Count <= 0) continue;
        const int64_t from = std::max(Position, r.Position);
        const int64_t to = std::min(Position + Count, r.Position + r.Count);
        if (from >= to) continue;
        ReadJournal(bytes + (from - Position), r.JournalAt + (from - r.Position), static_cast<int32_t>(to - from));
    }
}

void TORQCommitJournal::Seal(bool Barrier) {
    uint8_t mark[MarkSize] = {};
    StoreLE32(mark, TagCommit);
    StoreLE32(mark + 4, static_cast<uint32_t>(FRecords.size()));
    StoreLE32(mark + 8, FRunning);
    Append(mark, MarkSize);
    Flush();
    int error = 0;
    if (Barrier && !SyncHandle(FHandle, FFileName, error)) RaiseJournal("sync", error);
    FCollecting = false;
}

void TORQCommitJournal::Apply(TORQDatabaseFile& File) {
    // Writes that follow one another in the file go as one run, in the records' order: a
    // record not right after the last (an overlap among them) starts a new run.
    std::vector<struct iovec>& run = FRun;
    run.clear();
    int64_t runAt = 0, runEnd = 0;
    auto writeRun = [&] {
        if (!run.empty()) File.WriteRunDirect(run.data(), static_cast<int32_t>(run.size()), runAt, 10469);
        run.clear();
    };
    for (const TRecord& r : FRecords) {
        if (r.Count <= 0) continue;
        const uint8_t* bytes = Held(r.JournalAt, r.Count);
        if (bytes == nullptr) {
            writeRun();
            FScratch.resize(static_cast<size_t>(r.Count));
            ReadJournal(FScratch.data(), r.JournalAt, r.Count);
            File.WriteBufferDirect(FScratch.data(), r.Position, r.Count, 10469);
            continue;
        }
        if (run.empty() || r.Position != runEnd) {
            writeRun();
            runAt = runEnd = r.Position;
        }
        run.push_back({const_cast<uint8_t*>(bytes), static_cast<size_t>(r.Count)});
        runEnd += r.Count;
    }
    writeRun();
    if (FFinalSize >= 0) File.SetSizeDirect(FFinalSize);
    ReleaseHeld();
}

void TORQCommitJournal::Invalidate() noexcept {
    const int64_t used = FBufferAt + static_cast<int64_t>(FBuffer.size());
    FCollecting = false;
    FRecords.clear();
    FBuffer.clear();
    FBufferAt = 0;
    ReleaseHeld();
    if (FHandle < 0) return;
    const uint8_t zero[MagicSize] = {};
    int error = 0;
    if (!WriteAll(FHandle, FFileName, zero, MagicSize, 0, error)) return;
    FHeaderWritten = false;
    FListLeft = false;
    // What lies past a later commit's mark is never read, and a torn later commit never
    // takes the stale records for its own (their sums are seeded with another nonce).
    if (FLength > KeepLimit && FLength > KeepFactor * used && FileFaultFor(TORQFileCall::Truncate, FFileName) == 0) {
        NotifyFileWrite(TORQFileCall::Truncate, FFileName, FHandle, HeaderSize, 0);
        if (::ftruncate(FHandle, HeaderSize) == 0) FLength = HeaderSize;
    }
}

void TORQCommitJournal::InvalidateDurably() {
    FCollecting = false;
    FRecords.clear();
    FBuffer.clear();
    FBufferAt = 0;
    ReleaseHeld();
    FHeaderWritten = false;
    FListLeft = false;
    if (FHandle < 0) return;
    int error = 0;
    const uint8_t zero[MagicSize] = {};
    if (WriteAll(FHandle, FFileName, zero, MagicSize, 0, error) && SyncHandle(FHandle, FFileName, error)) return;
    int cut = FileFaultFor(TORQFileCall::Truncate, FFileName);
    if (cut == 0) {
        NotifyFileWrite(TORQFileCall::Truncate, FFileName, FHandle, 0, 0);
        if (::ftruncate(FHandle, 0) == 0) {
            FLength = 0;
            if (SyncHandle(FHandle, FFileName, cut)) return;
        } else {
            cut = errno;
        }
    }
    // The name goes, and the folder that held it is synced: the last way left.
    ::close(FHandle);
    FHandle = -1;
    if ((::unlink(FFileName.c_str()) == 0 || errno == ENOENT) && SyncFolder(FFileName)) return;
    RaiseJournal("invalidate", error != 0 ? error : cut != 0 ? cut : EIO);
}

void TORQCommitJournal::Abandon() noexcept {
    const bool written = FHeaderWritten;
    FCollecting = false;
    FRecords.clear();
    FBuffer.clear();
    FBufferAt = 0;
    ReleaseHeld();
    if (written) Invalidate();
}

void TORQCommitJournal::Forget() noexcept {
    FListLeft = FListLeft || FHeaderWritten;
    FCollecting = false;
    FRecords.clear();
    FBuffer.clear();
    FBufferAt = 0;
    ReleaseHeld();
    FHeaderWritten = false;
}

void TORQCommitJournal::Close(bool Remove) noexcept {
    FCollecting = false;
    FRecords.clear();
    FBuffer.clear();
    ReleaseHeld();
    FSpare.clear();
    if (FHandle >= 0) {
        ::close(FHandle);
        FHandle = -1;
    }
    if (Remove) ::unlink(FFileName.c_str());
}

TORQCommitJournal::TRecovery TORQCommitJournal::Recover(TORQDatabaseFile& File, int64_t HeaderBase, bool Barrier,
                                                        std::vector<int32_t>* Abandoned, TORQListRef* Emptied,
                                                        std::string* SetAsideName) {
    const std::string name = JournalFileName(File.FileName());
    auto setAside = [&](const char* Why) {
        int error = 0;
        const std::string target = SetAside(name, error);
        if (target.empty())
            RaiseNativeFmt(31480, "Cannot set aside commit journal '%s' (%s). ErrorCode:%d. ErrorMessage: %s",
                           {name, std::string_view(Why), error, std::string_view(std::strerror(error))});
        StorageNotice("Commit journal '" + name + "' was not applied: " + Why + "; it was set aside as '" + target +
                      "'");
        if (SetAsideName != nullptr) *SetAsideName = target;
        return TRecovery::SetAside;
    };
    const int handle = OpenRegular(name, O_RDWR);
    if (handle < 0) {
        if (errno == ENOENT) return TRecovery::None;
        // Not a file this engine wrote (a link, a pipe): never read, never written through.
        // Set aside where the folder allows; else left alone, and a commit, which cannot
        // have its journal then, is refused.
        if (errno == ELOOP || errno == EINVAL || NotRegular(name)) {
            int error = 0;
            const std::string target = SetAside(name, error);
            StorageNotice("Commit journal '" + name + "' is not a regular file and was never read; " +
                          (target.empty() ? std::string("it cannot be set aside: ") + std::strerror(error)
                                          : "it was set aside as '" + target + "'"));
            if (target.empty()) return TRecovery::None;
            if (SetAsideName != nullptr) *SetAsideName = target;
            return TRecovery::SetAside;
        }
        RaiseJournalNamed(name, "open", errno);
    }
    struct TClose {
        int Handle;
        ~TClose() {
            if (Handle >= 0) ::close(Handle);
        }
    } closer{handle};
    const TParsed parsed = Parse(handle);
    const TJudged judged = Judge(parsed, File, HeaderBase, static_cast<int64_t>(parsed.Bytes.size()));
    if (Abandoned != nullptr && judged.Verdict == TVerdict::Torn && judged.Matching && !parsed.Allocated.empty()) {
        *Abandoned = parsed.Allocated;
        return TRecovery::Abandoned;
    }
    int error = 0;
    switch (judged.Verdict) {
        case TVerdict::Zeroed:
        case TVerdict::Torn:
            // Never sealed, or invalidated: its commit never happened or is in the file. A
            // failure to remove it is left to the next recovery.
            RemoveJournal(name, handle, Barrier, error);
            return TRecovery::Discarded;
        case TVerdict::Foreign:
        case TVerdict::Implausible:
        case TVerdict::Damaged:
            ::close(handle);
            closer.Handle = -1;
            return setAside(VerdictText(judged.Verdict));
        case TVerdict::Applicable:
            break;
    }
    for (const TParsed::TItem& item : parsed.Items)
        File.WriteBufferDirect(parsed.Bytes.data() + item.At, item.Position, item.Count, 10469);
    if (parsed.FinalSize >= 0) File.SetSizeDirect(parsed.FinalSize);
    if (Barrier) File.FlushFileBuffers();
    // The commit's pages are committed now: no longer a session's to give back. Cut short
    // before the list is emptied, the next recovery empties it again.
    if (parsed.List.Named() && TORQAllocationList::EmptyNamed(File.FileName(), parsed.List, Barrier) &&
        Emptied != nullptr)
        *Emptied = parsed.List;
    // Only now may the journal go: cut short before, the next recovery applies it again.
    // Left valid, it would be applied again over the commits that come after this one.
    if (!RemoveJournal(name, handle, Barrier, error)) RaiseJournalNamed(name, "remove", error);
    return TRecovery::Applied;
}

void TORQCommitJournal::Remove(const std::string& DatabaseFileName, bool Barrier) {
    const std::string name = JournalFileName(DatabaseFileName);
    const int handle = OpenRegular(name, O_RDWR);
    if (handle < 0 && errno == ENOENT) return;
    int error = errno;
    if (handle >= 0) {
        const bool removed = RemoveJournal(name, handle, Barrier, error);
        ::close(handle);
        if (removed) return;
    } else if (::unlink(name.c_str()) == 0) {
        return;
    }
    RaiseJournalNamed(name, "remove", error);
}

bool TORQCommitJournal::HeaderPresent(const std::string& DatabaseFileName) {
    const std::string name = JournalFileName(DatabaseFileName);
    const int handle = OpenRegular(name, O_RDONLY);
    // Something that is no journal in its place was dealt with by the open.
    if (handle < 0) return false;
    uint8_t magic[MagicSize] = {};
    const ssize_t n = ::pread(handle, magic, MagicSize, 0);
    ::close(handle);
    return n == MagicSize && (std::memcmp(magic, Magic, MagicSize) == 0 || std::memcmp(magic, OldMagic, MagicSize) == 0);
}

bool TORQCommitJournal::HasValidJournal(TORQDatabaseFile& File, int64_t HeaderBase) {
    const std::string name = JournalFileName(File.FileName());
    const int handle = OpenRegular(name, O_RDONLY);
    if (handle < 0) {
        // No journal, or none this engine wrote (never read through a link or a pipe).
        if (errno == ENOENT || errno == ELOOP || errno == EINVAL) return false;
        RaiseNativeFmt(31482,
                       "Database '%s' cannot be opened read-only: its commit journal '%s' cannot be read "
                       "(ErrorCode:%d. ErrorMessage: %s) and may hold a commit to complete",
                       {File.FileName(), name, errno, std::string_view(std::strerror(errno))});
    }
    const TParsed parsed = Parse(handle);
    ::close(handle);
    if (Judge(parsed, File, HeaderBase, static_cast<int64_t>(parsed.Bytes.size())).Verdict != TVerdict::Applicable)
        return false;
    // A completed commit whose invalidation a power cut lost: the file holds it whole.
    return !AlreadyIn(parsed, File);
}

void SetStorageNoticeHook(std::function<void(const std::string&)> Hook) { NoticeHook() = std::move(Hook); }

void StorageNotice(const std::string& Text) {
    if (NoticeHook()) {
        NoticeHook()(Text);
        return;
    }
    std::fprintf(stderr, "Orquant: %s\n", Text.c_str());
}

// ---------------------------------------------------------------------------------
// Allocation lists

namespace {

constexpr char ListMagic[] = "ORQALST1";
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
    return ::fstat(Handle, &opened) == 0 && ::stat(Name.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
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
    StoreLE64(H + 24, Identity.Device);
    StoreLE64(H + 32, Identity.Inode);
    StoreLE64(H + 40, static_cast<uint64_t>(Identity.BirthSeconds));
    StoreLE32(H + 48, Identity.BirthNanoseconds);
    StoreLE64(H + 52, static_cast<uint64_t>(Identity.HeaderBase));
    StoreLE32(H + 60, CRC32(0, H, 60));
}

// A list file read whole: whether it is a list at all, whether its header checks out, and
// the pages its valid entries name.
struct TListFile {
    bool Empty = false;   // no byte at all: a list whose header never arrived
    bool Ours = false;    // begins with the list magic
    bool Valid = false;   // header checks out
    TORQAllocationList::TIdentity Identity;
    TORQListRef Ref;
    std::vector<int32_t> Pages;
};

TListFile ReadList(int Handle) {
    TListFile list;
    struct stat st {};
    if (::fstat(Handle, &st) != 0) return list;
    if (st.st_size == 0) {
        list.Empty = true;
        return list;
    }
    std::vector<uint8_t> bytes = ReadWhole(Handle, st.st_size);
    list.Ours = bytes.size() >= static_cast<size_t>(MagicSize) && std::memcmp(bytes.data(), ListMagic, MagicSize) == 0;
    const uint8_t* h = bytes.data();
    if (!list.Ours || bytes.size() < static_cast<size_t>(TORQAllocationList::HeaderSize) ||
        LoadLE32(h + 8) != static_cast<uint32_t>(TORQAllocationList::HeaderSize) || CRC32(0, h, 60) != LoadLE32(h + 60))
        return list;
    list.Valid = true;
    list.Ref = {static_cast<int32_t>(LoadLE32(h + 12)), LoadLE64(h + 16)};
    list.Identity = {LoadLE64(h + 24), LoadLE64(h + 32), static_cast<int64_t>(LoadLE64(h + 40)), LoadLE32(h + 48),
                     static_cast<int64_t>(LoadLE64(h + 52))};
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
    int error = FileFaultFor(TORQFileCall::Truncate, FileName);
    if (error == 0) {
        NotifyFileWrite(TORQFileCall::Truncate, FileName, Handle, TORQAllocationList::HeaderSize, 0);
        if (::ftruncate(Handle, TORQAllocationList::HeaderSize) != 0) error = errno;
    }
    if (error != 0) RaiseList(FileName, "empty", error);
    if (Barrier && !SyncHandle(Handle, FileName, error)) RaiseList(FileName, "sync", error);
}

// The names of the lists beside a database file, with their numbers.
std::vector<std::pair<std::string, int32_t>> ListNames(const std::string& DatabaseFileName) {
    std::vector<std::pair<std::string, int32_t>> names;
    const size_t slash = DatabaseFileName.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : DatabaseFileName.substr(0, slash);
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

TORQAllocationList::TIdentity TORQAllocationList::IdentityOf(const std::string& DatabaseFileName, int64_t HeaderBase) {
    TIdentity identity;
    identity.HeaderBase = HeaderBase;
    struct statx sx {};
    if (::statx(AT_FDCWD, DatabaseFileName.c_str(), 0, STATX_INO | STATX_BTIME, &sx) == 0) {
        identity.Device = (uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
        identity.Inode = sx.stx_ino;
        // A file made anew under the same name may get the same inode, never the same birth.
        if ((sx.stx_mask & STATX_BTIME) != 0) {
            identity.BirthSeconds = sx.stx_btime.tv_sec;
            identity.BirthNanoseconds = sx.stx_btime.tv_nsec;
        }
        return identity;
    }
    // Where statx is refused (an old kernel, a sandbox), device and inode alone.
    struct stat st {};
    if (::stat(DatabaseFileName.c_str(), &st) != 0) RaiseList(DatabaseFileName, "identify the database of an", errno);
    identity.Device = (uint64_t{::major(st.st_dev)} << 32) | ::minor(st.st_dev);
    identity.Inode = st.st_ino;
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
        const int handle = OpenRegular(name, O_RDWR | O_CREAT, 0666);
        if (handle < 0) RaiseList(name, "create", errno);
        bool mine = false;
        try {
            mine = LockList(handle, name);
        } catch (...) {
            ::close(handle);
            throw;
        }
        struct stat st {};
        // A list someone else holds, or one a dead owner left to be given back, is passed by;
        // a name removed under the lock is tried again.
        const bool stillNamed = mine && StillNamed(handle, name);
        if (!mine || !stillNamed || ::fstat(handle, &st) != 0 || st.st_size != 0) {
            ::close(handle);
            if (!mine || stillNamed) ++number;
            continue;
        }
        uint8_t header[HeaderSize];
        StoreHeader(header, number, owner, Identity);
        int error = 0;
        if (!WriteAll(handle, name, header, HeaderSize, 0, error)) {
            ::unlink(name.c_str());
            ::close(handle);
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
        struct stat st {};
        if (::fstat(FHandle, &st) == 0 && st.st_size <= HeaderSize) FCount = 0;
    }
    uint8_t entry[EntrySize];
    StoreLE32(entry, static_cast<uint32_t>(PageNo));
    StoreLE32(entry + 4, EntrySum(FOwner, static_cast<uint32_t>(FCount), static_cast<uint32_t>(PageNo)));
    int error = 0;
    if (!WriteAll(FHandle, FFileName, entry, EntrySize, HeaderSize + int64_t{FCount} * EntrySize, error))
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
    if (RemoveIfEmpty && FCount == 0) ::unlink(FFileName.c_str());
    ::close(FHandle);
    FHandle = -1;
    FCount = 0;
}

std::vector<TORQAllocationList::TDead> TORQAllocationList::TakeDead(const std::string& DatabaseFileName,
                                                                    const TIdentity& Identity,
                                                                    std::vector<int32_t>& Pages) {
    std::vector<TDead> taken;
    for (const auto& [name, number] : ListNames(DatabaseFileName)) {
        // Never a link or a pipe: not a list of ours, and never written through.
        const int handle = OpenRegular(name, O_RDWR);
        if (handle < 0) continue;
        bool locked = false;
        try {
            locked = LockList(handle, name);
        } catch (...) {
            ::close(handle);
            RemoveDead(taken);
            throw;
        }
        if (!locked || !StillNamed(handle, name)) {
            ::close(handle);
            continue;
        }
        const TListFile list = ReadList(handle);
        if (!list.Empty && !list.Ours) {
            // Not a list: a file of the user's that happens to carry such a name.
            ::close(handle);
            continue;
        }
        TDead dead;
        dead.FileName = name;
        dead.Handle = handle;
        dead.Valid = list.Valid && list.Identity == Identity && list.Ref.Number == number && !list.Pages.empty();
        if (dead.Valid) Pages.insert(Pages.end(), list.Pages.begin(), list.Pages.end());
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
        ::unlink(dead.FileName.c_str());
        ::close(dead.Handle);
    }
    Lists.clear();
}

bool TORQAllocationList::EmptyNamed(const std::string& DatabaseFileName, TORQListRef Ref, bool Barrier) {
    const std::string name = ListFileName(DatabaseFileName, Ref.Number);
    const int handle = OpenRegular(name, O_RDWR);
    if (handle < 0) return false;
    struct TClose {
        int Handle;
        ~TClose() { ::close(Handle); }
    } closer{handle};
    const TListFile list = ReadList(handle);
    // Another owner's list of that number since: not the commit's.
    if (!list.Valid || list.Ref.Owner != Ref.Owner || list.Pages.empty()) return list.Valid && list.Ref.Owner == Ref.Owner;
    CutList(handle, name, Barrier);
    return true;
}

void TORQAllocationList::RemoveAll(const std::string& DatabaseFileName) noexcept {
    for (const auto& [name, number] : ListNames(DatabaseFileName)) {
        const int handle = OpenRegular(name, O_RDONLY);
        if (handle < 0) continue;
        const TListFile list = ReadList(handle);
        ::close(handle);
        if (list.Empty || list.Ours) ::unlink(name.c_str());
    }
}

}  // namespace orq
