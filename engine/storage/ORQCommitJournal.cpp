#include "engine/storage/ORQCommitJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string_view>

#include "engine/foundation/ORQCompression.h"
#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQFile.h"
#include "engine/storage/ORQDiskPageManager.h"

namespace orq {

namespace {

constexpr char Magic[] = "ORQJRNL2";
constexpr char OldMagic[] = "ORQJRNL1";
constexpr int32_t MagicSize = 8;
// Where part 1 keeps the database's random identity.
constexpr int32_t IdentityOffset = 44;
constexpr int32_t IdentitySize = 16;
// Where part 1 keeps the stamp each commit draws anew: the state the commit left the file in.
constexpr int32_t StampOffset = 60;
constexpr int32_t StampSize = 8;
constexpr int32_t PageZeroDistance = 380;
constexpr int64_t PageHeaderBytes = 40;
constexpr int64_t PageStampOffset = PageHeaderChangeStampOffset;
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

// The header, laid out here alone. The earlier layout ("ORQJRNL1", OldHeaderSize bytes)
// has the same fields up to the list's owner and then zeros; either ends in the CRC32 of
// the bytes before it. Only the present layout is written.
struct THeader {
    static constexpr int32_t AtSize = 8, AtNonce = 12, AtBase = 16, AtSizeBefore = 24, AtPart = 32, AtList = 108,
                             AtOwner = 112, AtDevice = 120, AtInode = 128, AtBirthSeconds = 136,
                             AtBirthNanoseconds = 144;
    bool Old = false;
    uint32_t Nonce = 0;
    int64_t HeaderBase = 0;
    int64_t SizeBefore = 0;
    const uint8_t* Part = nullptr;  // PartSize bytes: part 1 of the database header before
    TORQListRef List;               // stored as its number + 1, 0 for none
    TORQFileIdentity File;          // zero when not known; none in the earlier layout

    int32_t Size() const { return Old ? TORQCommitJournal::OldHeaderSize : TORQCommitJournal::HeaderSize; }

    // HeaderSize bytes at H, in the present layout.
    void Store(uint8_t* H) const {
        std::memset(H, 0, TORQCommitJournal::HeaderSize);
        std::memcpy(H, Magic, MagicSize);
        StoreLE32(H + AtSize, TORQCommitJournal::HeaderSize);
        StoreLE32(H + AtNonce, Nonce);
        StoreLE64(H + AtBase, static_cast<uint64_t>(HeaderBase));
        StoreLE64(H + AtSizeBefore, static_cast<uint64_t>(SizeBefore));
        std::memcpy(H + AtPart, Part, TORQCommitJournal::PartSize);
        if (List.Named()) {
            StoreLE32(H + AtList, static_cast<uint32_t>(List.Number) + 1u);
            StoreLE64(H + AtOwner, List.Owner);
        }
        StoreLE64(H + AtDevice, File.Device);
        StoreLE64(H + AtInode, File.Inode);
        StoreLE64(H + AtBirthSeconds, static_cast<uint64_t>(File.BirthSeconds));
        StoreLE32(H + AtBirthNanoseconds, File.BirthNanoseconds);
        StoreLE32(H + TORQCommitJournal::HeaderSize - 4, CRC32(0, H, TORQCommitJournal::HeaderSize - 4));
    }

    // The header at H, Available bytes that begin with either magic (Old says which):
    // false when they are too few or its size does not check out; Checked says whether its
    // CRC does. Part points into H.
    bool Load(const uint8_t* H, size_t Available, bool& Checked) {
        const int32_t size = Size();
        if (Available < static_cast<size_t>(size)) return false;
        if (LoadLE32(H + AtSize) != static_cast<uint32_t>(size)) return false;
        Checked = CRC32(0, H, size - 4) == LoadLE32(H + size - 4);
        Nonce = LoadLE32(H + AtNonce);
        HeaderBase = static_cast<int64_t>(LoadLE64(H + AtBase));
        SizeBefore = static_cast<int64_t>(LoadLE64(H + AtSizeBefore));
        Part = H + AtPart;
        if (const uint32_t list = LoadLE32(H + AtList); list != 0)
            List = {static_cast<int32_t>(list - 1), LoadLE64(H + AtOwner)};
        if (!Old)
            File = {LoadLE64(H + AtDevice), LoadLE64(H + AtInode), static_cast<int64_t>(LoadLE64(H + AtBirthSeconds)),
                    LoadLE32(H + AtBirthNanoseconds), HeaderBase};
        return true;
    }
};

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

// A zeroed magic: the journal never parses again.
bool ZeroMagic(int Handle, const std::string& Name, int& Error) {
    const uint8_t zero[MagicSize] = {};
    return TORQFile::Write(Handle, Name, zero, MagicSize, 0, Error);
}

// The magic at the start of a journal: false when its first bytes cannot be read.
bool ReadMagic(int Handle, uint8_t* Magic) {
    int64_t done = 0;
    int error = 0;
    return TORQFile::Read(Handle, Magic, MagicSize, 0, done, error) && done == MagicSize;
}

// A journal that must never be applied (again) goes; when its name cannot go, its header
// is zeroed (synced with Barrier) so that it never parses. False (Error set) when neither
// worked.
bool RemoveJournal(const std::string& Name, int Handle, bool Barrier, int& Error) {
    if ((Error = FileFaultFor(TORQFileCall::Unlink, Name)) == 0) {
        if ((Error = TORQFile::Remove(Name)) == 0 || Error == ENOENT) return true;
    }
    return ZeroMagic(Handle, Name, Error) && (!Barrier || TORQFile::SyncData(Handle, Name, Error));
}

// Whether the name exists as something that is not a regular file (a link, a pipe).
bool NotRegular(const std::string& Name) {
    struct stat st {};
    return TORQFile::StatusOf(Name, st, false) && !S_ISREG(st.st_mode);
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

// The same, and with Identity or Stamp false, but for the random identity or the commit
// stamp too: bytes one damaged byte may change without making the file another's.
bool SamePartAside(const uint8_t* A, const uint8_t* B, bool Identity, bool Stamp) {
    if (Identity && Stamp) return SamePart(A, B);
    uint8_t a[TORQCommitJournal::PartSize], b[TORQCommitJournal::PartSize];
    std::memcpy(a, A, sizeof a);
    std::memcpy(b, B, sizeof b);
    if (!Identity) {
        std::memset(a + IdentityOffset, 0, IdentitySize);
        std::memset(b + IdentityOffset, 0, IdentitySize);
    }
    if (!Stamp) {
        std::memset(a + StampOffset, 0, StampSize);
        std::memset(b + StampOffset, 0, StampSize);
    }
    return SamePart(a, b);
}

// A journal read whole and checked: its records (positions into Bytes) when complete.
struct TParsed {
    std::vector<uint8_t> Bytes;
    bool HasMagic = false;  // begins with a journal's magic, of either layout
    bool Old = false;       // the earlier layout: no identity
    // The header checks out and so do its records and commit mark.
    bool Valid = false;
    // The records and the commit mark check out (seeded with the header's nonce), the
    // header's own CRC aside.
    bool Complete = false;
    // The header's fields were read (its size is right), whether or not its CRC checks out.
    bool HeaderRead = false;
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

// The journal's bytes, which begin with either magic, checked.
TParsed ParseBytes(std::vector<uint8_t> Bytes) {
    TParsed parsed;
    if (Bytes.size() < static_cast<size_t>(TORQCommitJournal::OldHeaderSize)) return parsed;
    parsed.Old = std::memcmp(Bytes.data(), OldMagic, MagicSize) == 0;
    if (!parsed.Old && std::memcmp(Bytes.data(), Magic, MagicSize) != 0) return parsed;
    parsed.HasMagic = true;
    parsed.Bytes = std::move(Bytes);
    const std::vector<uint8_t>& bytes = parsed.Bytes;
    THeader header;
    header.Old = parsed.Old;
    bool checked = false;
    if (!header.Load(bytes.data(), bytes.size(), checked)) return parsed;
    const uint32_t nonce = header.Nonce;
    parsed.HeaderBase = header.HeaderBase;
    parsed.SizeBefore = header.SizeBefore;
    parsed.PartBefore = header.Part;
    parsed.List = header.List;
    parsed.File = header.File;
    parsed.HeaderRead = true;
    parsed.HeaderValid = checked;
    uint32_t running = nonce;
    size_t at = static_cast<size_t>(header.Size());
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
    parsed.Complete = true;
    parsed.Valid = parsed.HeaderValid;
    return parsed;
}

TParsed Parse(int Handle) {
    const int64_t size = TORQFile::Size(Handle);
    if (size < TORQCommitJournal::OldHeaderSize) return {};
    // A journal keeps its length between commits: the header, zeroed once a commit is
    // through, says first whether the rest is worth reading.
    uint8_t magic[MagicSize] = {};
    if (!ReadMagic(Handle, magic)) return {};
    if (std::memcmp(magic, OldMagic, MagicSize) != 0 && std::memcmp(magic, Magic, MagicSize) != 0) return {};
    return ParseBytes(TORQFile::ReadWhole(Handle, size));
}

// Every record the journal's framing shows, from its header on, each checked with the
// nonce its header gives: what the file is compared with when the journal is not applied.
// A record that does not check out (damaged, or the tail of a longer earlier commit, whose
// sums were seeded with another nonce) counts for nothing.
struct TWalk {
    struct TWrite {
        int64_t Position;
        int32_t Count;
        size_t At;
        bool Checked;
    };
    std::vector<TWrite> Writes;
    bool Sealed = false;      // the framing ends in a commit mark that counts every record
    bool AllChecked = true;   // every record checks out
    bool AnyChecked = false;  // some record checks out
};

TWalk Walk(const TParsed& Parsed) {
    TWalk walk;
    const std::vector<uint8_t>& bytes = Parsed.Bytes;
    size_t at = static_cast<size_t>(Parsed.Old ? TORQCommitJournal::OldHeaderSize : TORQCommitJournal::HeaderSize);
    if (!Parsed.HasMagic || bytes.size() < at) return walk;
    const uint32_t nonce = LoadLE32(bytes.data() + THeader::AtNonce);
    uint32_t count = 0;
    while (at + 4 <= bytes.size()) {
        const uint8_t* r = bytes.data() + at;
        const uint32_t tag = LoadLE32(r);
        if (tag == TagCommit) {
            walk.Sealed = at + MarkSize <= bytes.size() && LoadLE32(r + 4) == count;
            break;
        }
        if ((tag != TagWrite && tag != TagSize && tag != TagAllocated) || at + RecordHeaderSize > bytes.size()) break;
        const uint32_t length = LoadLE32(r + 4);
        const auto position = static_cast<int64_t>(LoadLE64(r + 8));
        if (position < 0 || length > bytes.size() - at - RecordHeaderSize) break;
        const bool checked = CRC32(nonce, r + RecordHeaderSize, static_cast<int32_t>(length)) == LoadLE32(r + 16);
        walk.AllChecked = walk.AllChecked && checked;
        walk.AnyChecked = walk.AnyChecked || checked;
        if (tag == TagWrite && length > 0)
            walk.Writes.push_back({position, static_cast<int32_t>(length), at + RecordHeaderSize, checked});
        ++count;
        at += RecordHeaderSize + length;
    }
    return walk;
}

// The journal's bytes with each write record that does not check out replaced by the
// file's bytes where it writes, when those check out against the record's own sum: the
// file holds that write already (the commit reached it in place), and the journal can
// still give the rest of its commit. Others are left as they are.
std::vector<uint8_t> Mended(const TParsed& Parsed, TORQDatabaseFile& File) {
    std::vector<uint8_t> bytes = Parsed.Bytes;
    if (!Parsed.HeaderRead) return bytes;
    const uint32_t nonce = LoadLE32(bytes.data() + THeader::AtNonce);
    const int64_t fileSize = File.GetSize();
    std::vector<uint8_t> held;
    for (const TWalk::TWrite& w : Walk(Parsed).Writes) {
        if (w.Checked || w.Position > fileSize - w.Count) continue;
        held.resize(static_cast<size_t>(w.Count));
        int32_t got = 0;
        if (File.ReadBuffer(held.data(), w.Position, w.Count, &got) && got == w.Count &&
            CRC32(nonce, held.data(), w.Count) == LoadLE32(bytes.data() + w.At - 4))
            std::memcpy(bytes.data() + w.At, held.data(), held.size());
    }
    return bytes;
}

// How much of a journal's commit the file holds, told by its pages (whole pages at page
// bounds), as far as no later record of the commit writes over them. Each commit writes
// every page it changes with its change stamp advanced, so no page image of a commit is
// ever what the file held before it, whatever bytes the commit left unchanged:
// - the file holds a page image when its page is that image byte for byte: the commit's
//   writing of it reached the file (a later commit would have advanced its stamp again);
// - the file lacks a page image when its page is the one the commit rewrote: it differs,
//   and its change stamp is the one the image's stamp was advanced from. A page some later
//   commit rewrote (stamp advanced further), one a copy that went its own way wrote (a
//   page of its own), or one freed since, is neither: it tells nothing of this commit.
// Part 1 and the stamps of freed pages may read the same before and after a commit, and
// tell nothing by themselves; nor does a record that does not check out (a completed
// commit's journal whose tail the next commit's torn journal overwrote is held whole as far
// as it can be read).
// The file holds part of the commit when it holds one of its page images and lacks
// another; or when it holds one while its part 1 is still the one the journal expects
// before the commit (its stamp and identity aside, which a damaged byte may change). Pages
// are written in place only after the journal's seal, which syncs it whole, and part 1 is
// the commit's last write in place: such a file is in the middle of the commit, whatever
// the journal has lost since (its records cut short or damaged, the pages the file lacks
// no longer to compare). A file whose part 1 is the one the commit writes went through it.
struct THolding {
    bool Whole = false;    // the journal is complete and the file holds every write of it
    bool AnyPage = false;  // the file holds a page image of it
    bool Before = false;   // the file lacks a page image of it: holds that page as it was before
    bool AtStart = false;  // the file's part 1 is the one it expects before, stamp and identity aside
    bool Part() const { return AnyPage && (Before || AtStart); }
};

THolding Holding(const TParsed& Parsed, TORQDatabaseFile& File, int64_t HeaderBase) {
    const TWalk walk = Walk(Parsed);
    // A damaged header may have lost its nonce with it: the framing is then all there is.
    const bool trustFraming = !Parsed.HeaderValid && !walk.AnyChecked;
    uint8_t part[TORQCommitJournal::PartSize] = {};
    int32_t got = 0;
    int64_t pageSize = 0;
    if (File.ReadBuffer(part, HeaderBase, TORQCommitJournal::PartSize, &got) && got == TORQCommitJournal::PartSize)
        pageSize = LoadLE16(part + 26);
    const int64_t page0 = HeaderBase + PageZeroDistance;
    const int64_t fileSize = File.GetSize();
    // What later records cover, as [from, to) ranges keyed by from.
    std::map<int64_t, int64_t> covered;
    std::vector<uint8_t> held;
    bool all = walk.Sealed && (walk.AllChecked || trustFraming);
    THolding holding;
    holding.AtStart = pageSize > 0 && Parsed.PartBefore != nullptr && SamePartAside(part, Parsed.PartBefore, false, false);
    for (auto w = walk.Writes.rbegin(); w != walk.Writes.rend(); ++w) {
        if (!w->Checked && !trustFraming) continue;
        const int64_t from = w->Position, to = w->Position + w->Count;
        // The record's bytes no later record writes over, compared with the file's.
        bool any = false, same = true;
        int64_t at = from;
        auto next = covered.upper_bound(from);
        if (next != covered.begin() && std::prev(next)->second > from) at = std::prev(next)->second;
        const bool uncovered = at == from && (next == covered.end() || next->first >= to);
        while (at < to && same) {
            const int64_t end = next == covered.end() ? to : std::min(to, next->first);
            if (end > at) {
                any = true;
                if (end > fileSize) {
                    same = false;
                    break;
                }
                held.resize(static_cast<size_t>(end - at));
                same = File.ReadBuffer(held.data(), at, static_cast<int32_t>(end - at), &got) && got == end - at &&
                       std::memcmp(held.data(), Parsed.Bytes.data() + w->At + (at - from), held.size()) == 0;
            }
            if (next == covered.end()) break;
            at = std::max(at, next->second);
            ++next;
        }
        if (any) {
            all = all && same;
            const bool page = pageSize > PageHeaderBytes && w->Count == pageSize && from >= page0 &&
                              (from - page0) % pageSize == 0;
            holding.AnyPage = holding.AnyPage || (page && same);
            if (page && !same && uncovered && !holding.Before && to <= fileSize) {
                uint8_t stamp[4] = {};
                const auto image = static_cast<int32_t>(LoadLE32(Parsed.Bytes.data() + w->At + PageStampOffset));
                if (File.ReadBuffer(stamp, from + PageStampOffset, 4, &got) && got == 4) {
                    const auto found = static_cast<int32_t>(LoadLE32(stamp));
                    holding.Before = found >= 0 && found != TORQDiskPageManager::InvalidStamp &&
                                     TORQDiskPageManager::NextStamp(found) == image;
                }
            }
        }
        // The range joins what is covered, merged with its neighbours.
        int64_t lo = from, hi = to;
        auto it = covered.lower_bound(lo);
        if (it != covered.begin() && std::prev(it)->second >= lo) --it;
        while (it != covered.end() && it->first <= hi) {
            lo = std::min(lo, it->first);
            hi = std::max(hi, it->second);
            it = covered.erase(it);
        }
        covered.emplace(lo, hi);
    }
    holding.Whole = all;
    return holding;
}

// What a journal is worth to the file beside it.
enum class TVerdict : uint8_t {
    Zeroed,       // no journal's header at all: invalidated, or never ours
    Torn,         // never sealed, or its header never arrived: its commit never happened
    Foreign,      // written for another database, or for this one as it no longer is
    Implausible,  // complete, but its records are not what one commit of this file writes
    Damaged,      // cannot be applied, and its commit may have reached the file
    Applicable
};

int32_t PageCountOf(const uint8_t* Part) { return static_cast<int32_t>(LoadLE32(Part + CountsOffset)); }
int32_t ChangeCountOf(const uint8_t* Part) { return static_cast<int32_t>(LoadLE32(Part + CountsEnd)); }

bool NoIdentity(const uint8_t* Part) {
    for (int32_t k = 0; k < IdentitySize; ++k)
        if (Part[IdentityOffset + k] != 0) return false;
    return true;
}

// Every record lies where one commit of this file writes: part 1 whole, or within one page,
// within the length the commit found or leaves, which is no shorter than the content the
// header it writes counts and no longer than the file could have grown to; a part 1 it
// writes keeps the file's geometry and identity; pages it lists lie within the file. The
// check that fails, in words; null when none does.
// Before, when given, stands for the part 1 the journal expects before its commit.
const char* Implausibility(const TParsed& Parsed, const uint8_t* FilePart, int64_t FileSize, int64_t JournalSize,
                           const uint8_t* Before = nullptr) {
    const uint8_t* before = Before != nullptr ? Before : Parsed.PartBefore;
    const uint8_t* after = Parsed.PartAfter != nullptr ? Parsed.PartAfter : before;
    if (LoadLE16(before + 16) != TORQCommitJournal::PartSize) return "the header it expects has another layout";
    const int64_t pageSize = LoadLE16(before + 26);
    if (pageSize <= 40) return "the header it expects names no usable page size";
    // Signature, length, version and geometry; encryption flag, identity and reserved
    // bytes. The commit stamp is the commit's own to draw.
    constexpr int32_t stampEnd = StampOffset + StampSize;
    if (std::memcmp(before, after, CountsOffset) != 0 ||
        std::memcmp(before + StateOffset + 1, after + StateOffset + 1, StampOffset - StateOffset - 1) != 0 ||
        std::memcmp(before + stampEnd, after + stampEnd, TORQCommitJournal::PartSize - stampEnd) != 0)
        return "it changes the database's geometry or identity";
    const int64_t page0 = Parsed.HeaderBase + PageZeroDistance;
    const int32_t countBefore = PageCountOf(before), countAfter = PageCountOf(after);
    if (countBefore < 0 || countAfter < 0 || PageCountOf(FilePart) < 0) return "it counts fewer than no pages";
    const int64_t known = std::max(FileSize, page0 + int64_t{PageCountOf(FilePart)} * pageSize);
    const int64_t limit = 2 * known + JournalSize + GrowthAllowance;
    const int64_t content = page0 + int64_t{countAfter} * pageSize;
    if (content > limit || page0 + int64_t{countBefore} * pageSize > limit || Parsed.SizeBefore > limit)
        return "it counts more pages than the database can have grown to";
    if (Parsed.FinalSize >= 0 && (Parsed.FinalSize < content || Parsed.FinalSize > limit))
        return "it sets a length the database cannot have";
    // A commit that frees the last pages cuts the file after writing their stamps.
    const int64_t end = std::max({Parsed.SizeBefore, Parsed.FinalSize, content,
                                  page0 + int64_t{std::max(countBefore, countAfter)} * pageSize});
    // A commit writes part 1 whole, or within one page: never parts 2 and 3, never across pages.
    for (const TParsed::TItem& item : Parsed.Items) {
        if (item.Count <= 0 || item.Position > end - item.Count) return "it writes past the database's end";
        if (item.Position == Parsed.HeaderBase && item.Count == TORQCommitJournal::PartSize) continue;
        if (item.Position < page0 || (item.Position - page0) / pageSize != (item.Position + item.Count - 1 - page0) / pageSize)
            return "it writes across a page's bounds or into the header";
    }
    const int32_t pages = std::max(countBefore, countAfter);
    for (const int32_t number : Parsed.Allocated)
        if (number < 0 || number >= pages) return "it lists pages the database does not have";
    return nullptr;
}

// Whether part 1 of the file is the one the journal expects before its commit or the one
// it writes, but for the page counts and the state byte (allocations store those before the
// commit, unsynced), and, with Identity or Stamp false, for the random identity or the
// commit stamp.
bool SameState(const TParsed& Parsed, const uint8_t* FilePart, bool Identity = true, bool Stamp = true) {
    return SamePartAside(FilePart, Parsed.PartBefore, Identity, Stamp) ||
           (Parsed.PartAfter != nullptr && SamePartAside(FilePart, Parsed.PartAfter, Identity, Stamp));
}

// Why a journal whose header checks out was not written for the file as it is now, in words;
// empty when it was: the same header base, the same database (the random identity its
// header carries, which travels with the file wherever it goes; a journal of the earlier
// layout only to a file that has none), part 1 the one before or the one the journal
// writes, the file no longer than the commit left it. Where the file lies on which disk
// decides nothing.
std::string Mismatch(const TParsed& Parsed, const uint8_t* FilePart, int64_t HeaderBase, int64_t FileSize) {
    if (Parsed.HeaderBase != HeaderBase) return "it was written for a database whose header lies elsewhere in its file";
    const bool sameDatabase = Parsed.Old ? NoIdentity(FilePart)
                                         : std::memcmp(Parsed.PartBefore + IdentityOffset, FilePart + IdentityOffset,
                                                       IdentitySize) == 0;
    if (!sameDatabase) return "it was written for another database";
    if (!SameState(Parsed, FilePart)) {
        const int32_t expected = ChangeCountOf(Parsed.PartBefore), found = ChangeCountOf(FilePart);
        if (expected != found && (Parsed.PartAfter == nullptr || ChangeCountOf(Parsed.PartAfter) != found))
            return "it was written for this database at its change " + std::to_string(expected) +
                   ", and the database is at change " + std::to_string(found);
        auto stampOf = [](const uint8_t* Part) { return LoadLE64(Part + StampOffset); };
        const uint64_t stamp = stampOf(FilePart);
        if (stamp != stampOf(Parsed.PartBefore) && (Parsed.PartAfter == nullptr || stamp != stampOf(Parsed.PartAfter)))
            return "it was written for a copy of this database that took other commits (the database is at "
                   "change " + std::to_string(found) + " in another state)";
        return "it was written for this database with another header";
    }
    // Recorded where the commit's allocations grew the file; a commit may cut it, too.
    if (Parsed.SizeBefore >= 0 && FileSize > std::max(Parsed.SizeBefore, Parsed.FinalSize))
        return "the database file is longer than its commit leaves it";
    return {};
}

struct TJudged {
    TVerdict Verdict = TVerdict::Zeroed;
    bool Matching = false;  // header checked out and matches (incomplete ones too)
    uint8_t State = 2;      // the file's state byte
    std::string Why;        // why it is not applied, in words
    THolding Held;          // of a journal not applied: how much of its commit the file holds
    // The database file is no longer the one on disk the journal recorded: copied, moved,
    // restored or mounted anew since. It only colours a notice.
    bool Moved = false;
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
        judged.Verdict = TVerdict::Damaged;
        judged.Why = "its header is damaged (its checksum does not match)";
        judged.Held = Holding(Parsed, File, HeaderBase);
        return judged;
    }
    // Only of this database's own journal: another's lay beside another file anyway.
    if (!Parsed.Old && Parsed.File != TORQFileIdentity{} && partRead &&
        std::memcmp(Parsed.PartBefore + IdentityOffset, part + IdentityOffset, IdentitySize) == 0) {
        TORQFileIdentity identity;
        if (TORQFile::IdentityOf(File.FileName(), identity)) {
            identity.HeaderBase = HeaderBase;
            judged.Moved = !(identity == Parsed.File);
        }
    }
    const int64_t fileSize = File.GetSize();
    judged.Why = partRead ? Mismatch(Parsed, part, HeaderBase, fileSize) : "the database's header cannot be read";
    judged.Matching = judged.Why.empty();
    // Only a file in the state the journal expects before its commit or leaves after it (its
    // random identity and commit stamp aside, which a damaged byte may have changed) can
    // hold part of that commit; its pages tell whether it does (Holding). One that took
    // other commits since is left as it is.
    const bool ownState = partRead && SameState(Parsed, part, false, false);
    if (!judged.Matching) {
        judged.Verdict = TVerdict::Foreign;
    } else if (!Parsed.Valid) {
        // Sealed, a commit writes in place only after its seal: a file that holds a page of
        // a journal that does not check out to its end holds a commit cut or damaged after
        // that point, whatever its state byte says (the mark before the writes is not synced).
        judged.Held = Holding(Parsed, File, HeaderBase);
        if (!written && !judged.Held.AnyPage) {
            judged.Verdict = TVerdict::Torn;
            return judged;
        }
        judged.Verdict = TVerdict::Damaged;
        judged.Why = judged.Held.AnyPage ? "it is damaged or cut short after its commit point"
                                         : "it ends before its commit mark, or a record of it is damaged, while the "
                                           "database was marked as being written";
        return judged;
    } else if (const char* why = Implausibility(Parsed, part, fileSize, JournalSize)) {
        judged.Verdict = TVerdict::Implausible;
        judged.Why = std::string("its records are not what one commit of this database can write: ") + why;
    } else {
        judged.Verdict = TVerdict::Applicable;
        return judged;
    }
    if (ownState) judged.Held = Holding(Parsed, File, HeaderBase);
    return judged;
}

// The words a notice adds for a file copied, moved or mounted anew since the journal was written.
std::string MovedNote(const TJudged& Judged) {
    return Judged.Moved ? " (the database file was copied, moved or mounted anew since the journal was written)" : "";
}

// Renames a journal that must not be applied beside its file, under a name no other
// journal has: "-journal.rejected-" and the UTC time and a random part. The new name, or
// "" with Error set.
std::string SetAside(const std::string& Name, int& Error) {
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    std::random_device device;
    for (int k = 0; k < 64; ++k) {
        char random[16];
        std::snprintf(random, sizeof random, "%08x", static_cast<unsigned>(device()));
        const std::string target = Name + TORQCommitJournal::SetAsideSuffix + "-" + stamp + "-" + random;
        if ((Error = FileFaultFor(TORQFileCall::Unlink, Name)) != 0) return {};
        if ((Error = TORQFile::Rename(Name, target, true)) == 0) return target;
        if (Error == EEXIST) continue;
        if (Error != EINVAL && Error != ENOSYS) return {};
        // A file system that cannot refuse to replace: looked at first, under the header lock.
        struct stat st {};
        if (TORQFile::StatusOf(target, st, false)) continue;
        if ((Error = TORQFile::Rename(Name, target)) == 0) return target;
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
    const bool present = TORQFile::StatusOf(FFileName, st, false);
    if (FHandle >= 0 && present && S_ISREG(st.st_mode) && st.st_dev == FDevice && st.st_ino == FInode) return;
    if (FHandle >= 0) {
        TORQFile::Close(FHandle);
        FHandle = -1;
    }
    const int handle = TORQFile::OpenRegular(FFileName, O_RDWR | O_CREAT, 0666);
    if (handle < 0) RaiseJournal(errno == ELOOP || errno == EINVAL ? "open (not a regular file)" : "open", errno);
    struct stat opened {};
    TORQFile::Status(handle, opened);
    FLength = opened.st_size;
    FHandle = handle;
    FDevice = opened.st_dev;
    FInode = opened.st_ino;
    if (!present && Barrier) TORQFile::SyncFolder(FFileName);
}

void TORQCommitJournal::Begin(int64_t HeaderBase, const uint8_t* Part1Before, int64_t SizeBefore, bool Barrier,
                              bool Shared, const std::vector<int32_t>& Allocated, TORQListRef List,
                              const TORQFileIdentity* Identity) {
    // Whatever an earlier commit left collected goes first (its header zeroed if written).
    Abandon();
    OpenJournal(Barrier, Shared);
    FNonce = NextNonce();
    FRunning = FNonce;
    FFinalSize = -1;
    FHeaderWritten = false;
    FSealed = false;
    const THeader fields{.Nonce = FNonce,
                         .HeaderBase = HeaderBase,
                         .SizeBefore = SizeBefore,
                         .Part = Part1Before,
                         .List = List,
                         .File = Identity != nullptr ? *Identity : TORQFileIdentity{}};
    uint8_t header[HeaderSize];
    fields.Store(header);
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
    ++FRecordCount;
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
    if (!TORQFile::Write(FHandle, FFileName, FBuffer.data(), static_cast<int64_t>(FBuffer.size()), FBufferAt, error))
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
    // A write of no bytes counts in the mark and applies nothing.
    if (Count > 0) FWrites.push_back({Position, Count, FBufferAt + static_cast<int64_t>(At) + RecordHeaderSize});
    ++FRecordCount;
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
    ++FRecordCount;
    Append(head, RecordHeaderSize);
}

void TORQCommitJournal::ReadJournal(void* Buffer, int64_t At, int32_t Count) {
    if (const uint8_t* held = Held(At, Count)) {
        std::memcpy(Buffer, held, static_cast<size_t>(Count));
        return;
    }
    int64_t done = 0;
    int error = 0;
    if (!TORQFile::Read(FHandle, Buffer, Count, At, done, error)) RaiseJournal("read", error);
    if (done < Count) RaiseJournal("read", EIO);
}

void TORQCommitJournal::Patch(void* Buffer, int64_t Position, int32_t Count) {
    auto* bytes = static_cast<uint8_t*>(Buffer);
    for (const TRecord& r : FWrites) {
        const int64_t from = std::max(Position, r.Position);
        const int64_t to = std::min(Position + Count, r.Position + r.Count);
        if (from >= to) continue;
        ReadJournal(bytes + (from - Position), r.JournalAt + (from - r.Position), static_cast<int32_t>(to - from));
    }
}

void TORQCommitJournal::Seal(bool Barrier) {
    uint8_t mark[MarkSize] = {};
    StoreLE32(mark, TagCommit);
    StoreLE32(mark + 4, static_cast<uint32_t>(FRecordCount));
    StoreLE32(mark + 8, FRunning);
    Append(mark, MarkSize);
    Flush();
    int error = 0;
    if (Barrier && !TORQFile::SyncData(FHandle, FFileName, error)) RaiseJournal("sync", error);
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
    for (const TRecord& r : FWrites) {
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

void TORQCommitJournal::ResetCommit() noexcept {
    FCollecting = false;
    FRecordCount = 0;
    FWrites.clear();
    FBuffer.clear();
    FBufferAt = 0;
    // A capture still open belonged to the bytes just dropped.
    FOpenAt = -1;
    ReleaseHeld();
}

void TORQCommitJournal::Invalidate() noexcept {
    const int64_t used = FBufferAt + static_cast<int64_t>(FBuffer.size());
    ResetCommit();
    if (FHandle < 0) return;
    int error = 0;
    if (!ZeroMagic(FHandle, FFileName, error)) return;
    FHeaderWritten = false;
    FListLeft = false;
    // What lies past a later commit's mark is never read, and a torn later commit never
    // takes the stale records for its own (their sums are seeded with another nonce).
    if (FLength > KeepLimit && FLength > KeepFactor * used && TORQFile::SetSize(FHandle, FFileName, HeaderSize, error))
        FLength = HeaderSize;
}

void TORQCommitJournal::InvalidateDurably() {
    ResetCommit();
    FHeaderWritten = false;
    FListLeft = false;
    if (FHandle < 0) return;
    int error = 0;
    if (ZeroMagic(FHandle, FFileName, error) && TORQFile::SyncData(FHandle, FFileName, error)) return;
    int cut = 0;
    if (TORQFile::SetSize(FHandle, FFileName, 0, cut)) {
        FLength = 0;
        if (TORQFile::SyncData(FHandle, FFileName, cut)) return;
    }
    // The name goes, and the folder that held it is synced: the last way left.
    TORQFile::Close(FHandle);
    FHandle = -1;
    const int removed = TORQFile::Remove(FFileName);
    if ((removed == 0 || removed == ENOENT) && TORQFile::SyncFolder(FFileName) == 0) return;
    RaiseJournal("invalidate", error != 0 ? error : cut != 0 ? cut : EIO);
}

void TORQCommitJournal::Abandon() noexcept {
    const bool written = FHeaderWritten;
    ResetCommit();
    if (written) Invalidate();
}

void TORQCommitJournal::Forget() noexcept {
    FListLeft = FListLeft || FHeaderWritten;
    ResetCommit();
    FHeaderWritten = false;
}

void TORQCommitJournal::Close(bool Remove) noexcept {
    ResetCommit();
    FSpare.clear();
    if (FHandle >= 0) {
        TORQFile::Close(FHandle);
        FHandle = -1;
    }
    if (Remove) TORQFile::Remove(FFileName);
}

TORQCommitJournal::TRecovery TORQCommitJournal::Recover(TORQDatabaseFile& File, int64_t HeaderBase, bool Barrier,
                                                        std::vector<int32_t>* Abandoned, TORQListRef* Emptied,
                                                        TReport* Report) {
    const std::string name = JournalFileName(File.FileName());
    TReport ignored;
    TReport& report = Report != nullptr ? *Report : ignored;
    const int handle = TORQFile::OpenRegular(name, O_RDWR);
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
            report.SetAsideName = target;
            report.Why = "it is not a regular file";
            return TRecovery::SetAside;
        }
        RaiseJournalNamed(name, "open", errno);
    }
    struct TClose {
        int Handle;
        ~TClose() {
            if (Handle >= 0) TORQFile::Close(Handle);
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
            if (judged.Verdict == TVerdict::Torn)
                StorageNotice("Commit journal '" + name + "' held a commit cut short before its commit point: nothing "
                              "of it was applied, and it was removed");
            return TRecovery::Discarded;
        case TVerdict::Foreign:
        case TVerdict::Implausible:
        case TVerdict::Damaged: {
            TORQFile::Close(handle);
            closer.Handle = -1;
            report.Why = judged.Why;
            // The file holds some of the commit's pages and not others: marked as needing
            // repair, durably, before the journal that shows it goes under another name.
            report.HalfApplied = judged.Held.Part();
            if (report.HalfApplied && judged.State == 2) {
                const uint8_t mark = 1;
                File.WriteBufferDirect(&mark, HeaderBase + StateOffset, 1, 10462);
                if (Barrier) File.FlushFileBuffers();
            }
            const std::string target = SetAside(name, error);
            if (target.empty())
                RaiseNativeFmt(31480, "Cannot set aside commit journal '%s' (%s). ErrorCode:%d. ErrorMessage: %s",
                               {name, judged.Why, error, std::string_view(std::strerror(error))});
            StorageNotice("Commit journal '" + name + "' was not applied: " + judged.Why + MovedNote(judged) +
                          "; it was set aside as '" + target + "'" +
                          (report.HalfApplied   ? ". The database holds some of that commit's pages and not others"
                           : judged.Held.Whole ? ". The database holds that commit whole"
                                               : ""));
            report.SetAsideName = target;
            return TRecovery::SetAside;
        }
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
    StorageNotice("Commit journal '" + name + "' completed a commit of database '" + File.FileName() +
                  "' that was cut short" + MovedNote(judged));
    return TRecovery::Applied;
}

void TORQCommitJournal::Remove(const std::string& DatabaseFileName, bool Barrier) {
    const std::string name = JournalFileName(DatabaseFileName);
    const int handle = TORQFile::OpenRegular(name, O_RDWR);
    if (handle < 0 && errno == ENOENT) return;
    int error = errno;
    if (handle >= 0) {
        const bool removed = RemoveJournal(name, handle, Barrier, error);
        TORQFile::Close(handle);
        if (removed) return;
    } else if (TORQFile::Remove(name) == 0) {
        return;
    }
    RaiseJournalNamed(name, "remove", error);
}

bool TORQCommitJournal::HeaderPresent(const std::string& DatabaseFileName) {
    const std::string name = JournalFileName(DatabaseFileName);
    const int handle = TORQFile::OpenRegular(name, O_RDONLY);
    // Something that is no journal in its place was dealt with by the open.
    if (handle < 0) return false;
    uint8_t magic[MagicSize] = {};
    const bool read = ReadMagic(handle, magic);
    TORQFile::Close(handle);
    return read && (std::memcmp(magic, Magic, MagicSize) == 0 || std::memcmp(magic, OldMagic, MagicSize) == 0);
}

TORQCommitJournal::TInspection TORQCommitJournal::Inspect(TORQDatabaseFile& File, int64_t HeaderBase) {
    TInspection inspection;
    const std::string name = JournalFileName(File.FileName());
    const int handle = TORQFile::OpenRegular(name, O_RDONLY);
    if (handle < 0) {
        // No journal, or none this engine wrote (never read through a link or a pipe).
        if (errno == ENOENT || errno == ELOOP || errno == EINVAL) return inspection;
        RaiseNativeFmt(31482,
                       "Database '%s' cannot be opened read-only: its commit journal '%s' cannot be read "
                       "(ErrorCode:%d. ErrorMessage: %s) and may hold a commit to complete",
                       {File.FileName(), name, errno, std::string_view(std::strerror(errno))});
    }
    const TParsed parsed = Parse(handle);
    TORQFile::Close(handle);
    const TJudged judged = Judge(parsed, File, HeaderBase, static_cast<int64_t>(parsed.Bytes.size()));
    switch (judged.Verdict) {
        case TVerdict::Zeroed:
        case TVerdict::Torn:
            break;
        case TVerdict::Applicable:
            // Unless a completed commit whose invalidation a power cut lost: the file holds it whole.
            inspection.ToApply = !Holding(parsed, File, HeaderBase).Whole;
            break;
        default:
            inspection.HalfApplied = judged.Held.Part();
            if (inspection.HalfApplied)
                inspection.Why = "its commit journal '" + name + "' cannot be applied (" + judged.Why +
                                 ") and the database holds some of that commit's pages and not others";
            break;
    }
    return inspection;
}

bool TORQCommitJournal::HasValidJournal(TORQDatabaseFile& File, int64_t HeaderBase) {
    return Inspect(File, HeaderBase).ToApply;
}

std::vector<std::string> TORQCommitJournal::CompleteForRepair(TORQDatabaseFile& File, int64_t HeaderBase,
                                                              bool Barrier) {
    std::vector<std::string> names{JournalFileName(File.FileName())};
    for (std::string& name : SetAsideNames(File.FileName())) names.push_back(std::move(name));
    std::vector<std::string> applied;
    // Each commit applied moves the file to the next state: the others are judged again.
    for (bool again = true; again;) {
        again = false;
        for (const std::string& name : names) {
            if (std::find(applied.begin(), applied.end(), name) != applied.end()) continue;
            const int handle = TORQFile::OpenRegular(name, O_RDONLY);
            if (handle < 0) continue;
            TParsed parsed = Parse(handle);
            TORQFile::Close(handle);
            // A damaged record whose write the file holds already is read from the file.
            if (parsed.HeaderRead && !parsed.Complete) parsed = ParseBytes(Mended(parsed, File));
            // Records that all check out; a header whose own sum does not is read all the
            // same where the file holds part of the commit (below).
            if (!parsed.Complete || parsed.HeaderBase != HeaderBase) continue;
            uint8_t part[PartSize] = {};
            int32_t got = 0;
            if (!File.ReadBuffer(part, HeaderBase, PartSize, &got) || got != PartSize) return applied;
            const int64_t fileSize = File.GetSize();
            const THolding held = Holding(parsed, File, HeaderBase);
            if (held.Whole) continue;
            // A file that holds part of the commit keeps the identity the commit writes where
            // a byte of the one the journal expects was damaged.
            uint8_t before[PartSize];
            std::memcpy(before, parsed.PartBefore, PartSize);
            if (held.Part() && parsed.PartAfter != nullptr &&
                std::memcmp(parsed.PartAfter + IdentityOffset, part + IdentityOffset, IdentitySize) == 0)
                std::memcpy(before + IdentityOffset, parsed.PartAfter + IdentityOffset, IdentitySize);
            if (Implausibility(parsed, part, fileSize, static_cast<int64_t>(parsed.Bytes.size()), before) != nullptr)
                continue;
            // The file's own: the state it expects, and the identity and stamp too unless the
            // file holds part of the commit (its pages, which no other commit wrote, tell)
            // and bytes of its identity or stamp, or of the journal's header, were damaged.
            const bool own = (parsed.HeaderValid && Mismatch(parsed, part, HeaderBase, fileSize).empty()) ||
                             (held.Part() && SameState(parsed, part, false, false));
            if (!own) continue;
            for (const TParsed::TItem& item : parsed.Items)
                File.WriteBufferDirect(parsed.Bytes.data() + item.At, item.Position, item.Count, 10469);
            if (parsed.FinalSize >= 0) File.SetSizeDirect(parsed.FinalSize);
            if (Barrier) File.FlushFileBuffers();
            // Spent: left, it would stand for a commit the file has since moved past.
            const int gone = TORQFile::Remove(name);
            StorageNotice("Commit journal '" + name + "' completed its commit in database '" + File.FileName() +
                          "' before the repair" +
                          (gone == 0 ? std::string() : std::string("; it cannot be removed: ") + std::strerror(gone)));
            applied.push_back(name);
            again = true;
            break;
        }
    }
    return applied;
}

std::vector<std::string> TORQCommitJournal::SetAsideNames(const std::string& DatabaseFileName) {
    std::vector<std::string> names;
    const std::string journal = JournalFileName(DatabaseFileName);
    const size_t slash = journal.find_last_of('/');
    const std::string prefix =
        (slash == std::string::npos ? journal : journal.substr(slash + 1)) + SetAsideSuffix;
    DIR* dir = ::opendir(TORQFile::FolderOf(journal).c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.substr(0, prefix.size()) == prefix)
            names.push_back((slash == std::string::npos ? std::string() : journal.substr(0, slash + 1)) +
                            std::string(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void SetStorageNoticeHook(std::function<void(const std::string&)> Hook) { NoticeHook() = std::move(Hook); }

void StorageNotice(const std::string& Text) {
    if (NoticeHook()) {
        NoticeHook()(Text);
        return;
    }
    std::fprintf(stderr, "Orquant: %s\n", Text.c_str());
}

}  // namespace orq
