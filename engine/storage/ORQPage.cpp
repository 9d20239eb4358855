/*
 * Caches database pages in memory for many sessions: a page read for a session lives in one shared
 * list ordered by recency, and a page a session changes or allocates moves to that session's own
 * list, sorted by page number, until commit or rollback. GetPage looks in the session's own list
 * first, then the shared list, then reads from storage. ReleasePage lowers the use count; at zero
 * it moves a changed shared page into the session's list or marks an unchanged one newest, then
 * evicts unused shared pages above capacity. CommitSession frees the pages the session freed,
 * writes the rest and hands written pages to the shared list while it has room. RollbackSession
 * deletes the session's copies and frees the pages it allocated.
 */
#include "engine/storage/ORQPage.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "engine/foundation/ORQExcept.h"

namespace orq {

namespace {

// Stores the value low byte first whatever the host's byte order, so 0x01020304 is written as the
// bytes 04 03 02 01.
void PutI32(uint8_t* P, int32_t V) {
    const auto u = static_cast<uint32_t>(V);
    for (int k = 0; k < 4; ++k) P[k] = static_cast<uint8_t>(u >> (8 * k));
}
// Reverses PutI32; the four bytes FF FF FF FF read back as -1 through the final signed cast.
int32_t GetI32(const uint8_t* P) {
    uint32_t u = 0;
    for (int k = 0; k < 4; ++k) u |= static_cast<uint32_t>(P[k]) << (8 * k);
    return static_cast<int32_t>(u);
}

// A commit or rollback of many pages gives the memory they held back to the system when
// it ends (on every path), not only to the C library.
class TLargeRelease {
public:
    // The count passed is the session's own pages plus its freed pages, so 4000 pages plus 200
    // freed reach the 4096 threshold and memory is returned.
    explicit TLargeRelease(int32_t Pages) : FLarge(Pages >= 4096) {}
    ~TLargeRelease() {
        // Being a destructor, this also runs while an exception from the commit or rollback
        // unwinds.
        if (FLarge) TORQMemoryManager::ReturnFreeMemory();
    }
    TLargeRelease(const TLargeRelease&) = delete;
    TLargeRelease& operator=(const TLargeRelease&) = delete;

private:
    bool FLarge;
};

// A new page's stamp is random so that no process's copy of the number's earlier life
// (its stamp compared, not its bytes) passes for the new page. The generator is seeded
// again in a forked child: with its parent's state it would draw the stamps its parent
// and siblings draw, and a reused page number stamped alike by two processes leaves a
// stale copy current wherever the first one's page was cached.
int32_t RandomChangeStamp() {
    // Each thread keeps its own generator, and seededIn records the process that seeded it.
    thread_local std::mt19937 generator;
    thread_local pid_t seededIn = 0;
    const pid_t pid = getpid();
    // The first call in a thread also lands here, since seededIn starts at 0 and getpid is never 0
    // for a running process.
    if (seededIn != pid) {
        std::random_device device;
        std::seed_seq seed{device(), device(), static_cast<uint32_t>(pid)};
        generator.seed(seed);
        seededIn = pid;
    }
    // The upper bound keeps every stamp below INT32_MAX, a stored value Refresh treats specially,
    // and no stamp is ever negative.
    return std::uniform_int_distribution<int32_t>(0, 0x3FFFFFFE)(generator);
}

}  // namespace

// ---------------------------------------------------------------------------------
// TORQPage

TORQPage::TORQPage(TORQPageManager* Manager) : PageManager(Manager) {}

// FreeBuffer is the only step here, and it does nothing for a page that never got a buffer.
TORQPage::~TORQPage() {
    try {
        FreeBuffer();
    } catch (...) {
        // An overrun found while freeing: the block is released all the same, and a
        // destructor has no caller to tell.
    }
}

// Writes a 32-byte header: a four-byte signature, then zeros and -1 at fixed offsets. A page whose
// header is shorter than 32 bytes, or that has no buffer, is left untouched.
void TORQPage::InitHeader() {
    const uint16_t header = GetHeaderSize();
    if (Buffer == nullptr || header < 32) return;
    std::memcpy(Buffer, "ORQP", 4);
    PutI32(Buffer + 4, 0);
    Buffer[8] = Buffer[9] = 0;
    PutI32(Buffer + 10, -1);
    PutI32(Buffer + 14, 0);
    PutI32(Buffer + 18, 0);
    PutI32(Buffer + 22, -1);
    PutI32(Buffer + 26, -1);
    Buffer[30] = Buffer[31] = 0;
}

// Any earlier buffer is freed first, so reusing a page does not leak it. Setting OwnsBuffer makes
// FreeBuffer and Resize treat the new block as this page's own.
void TORQPage::AllocBuffer() {
    FreeBuffer();
    Buffer = static_cast<uint8_t*>(GlobalMemoryManager().AllocPageMem(GetPageSize()));
    OwnsBuffer = 1;
    InitHeader();
}

// A buffer the page does not own only loses its pointer; releasing the block is left to its owner.
void TORQPage::FreeBuffer() {
    if (Buffer == nullptr) return;
    if (OwnsBuffer != 0) GlobalMemoryManager().FreeAndNillMem(Buffer);
    Buffer = nullptr;
}

// Only grows the buffer: a size below the page size raises 20039. An owned buffer is reallocated
// through ReallocMemZeroed. A borrowed one is copied, page-size bytes only, into a new block of
// NewSize that the page then owns, leaving the original with its owner.
void TORQPage::Resize(int32_t NewSize) {
    if (Buffer == nullptr) RaiseNative(20038, "Invalid page buffer. Buffer is Nil");
    if (NewSize < GetPageSize()) RaiseNative(20039, "Invalid page modification");
    if (OwnsBuffer != 0) {
        GlobalMemoryManager().ReallocMemZeroed(Buffer, NewSize);
        return;
    }
    auto* copy = static_cast<uint8_t*>(GlobalMemoryManager().AllocMem(NewSize));
    std::memcpy(copy, Buffer, GetPageSize());
    Buffer = copy;
    OwnsBuffer = 1;
}

// Works only when the manager has shared access and can read the stamp stored for the page. With
// cached stamp 17, a stored 17 keeps the bytes and a stored 42 rereads the whole page. A stored
// INT32_MAX is adopted without reading. The base manager's ReadStoredChangeStamp returns false, so
// under it this never rereads.
void TORQPage::Refresh() {
    if (PageManager->SharedAccess == 0) return;
    int32_t stored = 0;
    if (!PageManager->ReadStoredChangeStamp(*this, stored)) return;
    if (stored == INT32_MAX || stored == GetChangeStamp()) {
        SetChangeStamp(stored);
        return;
    }
    if (!PageManager->ReadPage(this)) RaiseNativeFmt(20154, "Cannot read page %d", {PageNo});
}

// Keeps only the header bytes and frees the rest. A page already discarded, without a buffer, or
// on a borrowed buffer is left as it is.
void TORQPage::Discard() {
    if (FDiscarded != 0 || Buffer == nullptr || OwnsBuffer == 0) return;
    FKeptHeader.assign(Buffer, Buffer + GetHeaderSize());
    FreeBuffer();
    FDiscarded = 1;
}

// The new buffer gets a fresh header from AllocBuffer, which the kept header then overwrites. The
// body is whatever AllocPageMem hands out, not the bytes held before the discard.
void TORQPage::Restore() {
    if (FDiscarded == 0) return;
    AllocBuffer();
    std::copy(FKeptHeader.begin(), FKeptHeader.end(), Buffer);
    // Swapping with an empty vector releases the kept bytes' capacity, not just their size.
    std::vector<uint8_t>().swap(FKeptHeader);
    FDiscarded = 0;
}

// Reads the two type bytes low first and gives 0 for a page without a buffer or with a header
// under 32 bytes, like every header accessor here.
uint16_t TORQPage::GetPageType() const {
    if (Buffer == nullptr || GetHeaderSize() < 32) return 0;
    return static_cast<uint16_t>(Buffer[PageHeaderTypeOffset] | Buffer[PageHeaderTypeOffset + 1] << 8);
}

void TORQPage::SetPageType(uint16_t Type) {
    if (Buffer == nullptr || GetHeaderSize() < 32) return;
    Buffer[PageHeaderTypeOffset] = static_cast<uint8_t>(Type);
    Buffer[PageHeaderTypeOffset + 1] = static_cast<uint8_t>(Type >> 8);
}

int32_t TORQPage::GetChangeStamp() const {
    if (Buffer == nullptr || GetHeaderSize() < 32) return 0;
    return GetI32(Buffer + PageHeaderChangeStampOffset);
}

void TORQPage::SetChangeStamp(int32_t Stamp) {
    if (Buffer == nullptr || GetHeaderSize() < 32) return;
    PutI32(Buffer + PageHeaderChangeStampOffset, Stamp);
}

// Session ids map to index ID + 2, so id -2 uses slot 0 and -1 uses slot 1. The 64-bit sum keeps
// INT32_MAX from overflowing. Ids below -2, beyond the vector or never set report false.
bool TORQPage::GetSessionStamp(int32_t ID, int32_t& Stamp) const {
    const int64_t i = int64_t{ID} + 2;
    if (i < 0 || i >= static_cast<int64_t>(SessionStamps.size())) return false;
    const TORQSessionStamp& s = SessionStamps[static_cast<std::size_t>(i)];
    if (s.Present == 0) return false;
    Stamp = s.Stamp;
    return true;
}

void TORQPage::SetSessionStamp(int32_t ID, int32_t Stamp) {
    const int64_t i = int64_t{ID} + 2;
    if (i < 0) return;  // no session has an id below -2
    if (i >= static_cast<int64_t>(SessionStamps.size())) SessionStamps.resize(static_cast<std::size_t>(i) + 1);
    // The whole slot is overwritten, so anything recorded earlier for the id, its table included,
    // is replaced.
    SessionStamps[static_cast<std::size_t>(i)] = {Stamp, 1, -1};
}

bool TORQPage::GetSessionStamp(int32_t ID, int32_t& Table, int32_t& Stamp) const {
    if (!GetSessionStamp(ID, Stamp)) return false;
    // Indexing is in range here because the call above returned true only for a present slot
    // inside the vector.
    Table = SessionStamps[static_cast<std::size_t>(int64_t{ID} + 2)].Table;
    return true;
}

void TORQPage::SetSessionStamp(int32_t ID, int32_t Table, int32_t Stamp) {
    SetSessionStamp(ID, Stamp);
    const int64_t i = int64_t{ID} + 2;
    // Mirrors the guard in SetSessionStamp: for an id below -2 nothing was stored, and no slot
    // exists to take the table.
    if (i >= 0) SessionStamps[static_cast<std::size_t>(i)].Table = Table;
}

void TORQPage::ClearSessionStamp(int32_t ID) {
    const int64_t i = int64_t{ID} + 2;
    if (i >= 0 && i < static_cast<int64_t>(SessionStamps.size())) SessionStamps[static_cast<std::size_t>(i)] = {};
}

// ---------------------------------------------------------------------------------
// TORQPageNumberSet

void TORQPageNumberSet::Insert(int32_t PageNo) {
    // Numbers outside the direct range go to a hash set; FCount counts each number once, whichever
    // store holds it.
    if (!IsDirect(PageNo)) {
        if (FOthers.insert(PageNo).second) ++FCount;
        return;
    }
    const auto word = static_cast<std::size_t>(PageNo) >> 6;
    // Grows to at least double the word count. Number 700 needs word 10, so a four-word vector
    // grows to max(11, 8) = 11 words, and the bit set is 700 & 63 = 60.
    if (word >= FBits.size()) FBits.resize(std::max(word + 1, FBits.size() * 2), 0);
    const uint64_t bit = uint64_t{1} << (PageNo & 63);
    if ((FBits[word] & bit) != 0) return;
    FBits[word] |= bit;
    ++FCount;
}

void TORQPageNumberSet::Clear() {
    // Swapping with empty containers releases their memory as well as their contents.
    std::vector<uint64_t>().swap(FBits);
    std::unordered_set<int32_t>().swap(FOthers);
    FCount = 0;
}

// ---------------------------------------------------------------------------------
// TORQPageDirectory

TORQPage* TORQPageDirectory::Get(int32_t PageNo) const {
    // Direct numbers split into a chunk index and an offset within the chunk; the mask relies on
    // ChunkSize being 1 << ChunkBits. A missing chunk or an empty slot gives null.
    if (IsDirect(PageNo)) {
        const auto chunk = static_cast<std::size_t>(PageNo >> ChunkBits);
        if (chunk >= FChunks.size() || !FChunks[chunk]) return nullptr;
        return FChunks[chunk]->Pages[PageNo & (ChunkSize - 1)];
    }
    const auto it = FByNumber.find(PageNo);
    return it == FByNumber.end() ? nullptr : it->second;
}

// Creates the chunk vector entry and the chunk itself on demand, and returns the slot by reference
// for the caller to fill. Callers use it only for direct numbers.
TORQPage*& TORQPageDirectory::Slot(int32_t PageNo) {
    const auto chunk = static_cast<std::size_t>(PageNo >> ChunkBits);
    if (chunk >= FChunks.size()) FChunks.resize(chunk + 1);
    if (!FChunks[chunk]) FChunks[chunk] = std::make_unique<TChunk>();
    return FChunks[chunk]->Pages[PageNo & (ChunkSize - 1)];
}

// Never overwrites: a direct slot already filled is left alone, and emplace keeps an existing map
// entry. Used counts only slots that go from empty to filled.
void TORQPageDirectory::Insert(int32_t PageNo, TORQPage* Page) {
    if (!IsDirect(PageNo)) {
        FByNumber.emplace(PageNo, Page);
        return;
    }
    TORQPage*& slot = Slot(PageNo);
    if (slot != nullptr) return;
    slot = Page;
    ++FChunks[static_cast<std::size_t>(PageNo >> ChunkBits)]->Used;
}

// Overwrites whatever is listed; Used grows only when an empty slot is filled, so Used stays equal
// to the count of filled slots.
void TORQPageDirectory::Replace(int32_t PageNo, TORQPage* Page) {
    if (!IsDirect(PageNo)) {
        FByNumber[PageNo] = Page;
        return;
    }
    TORQPage*& slot = Slot(PageNo);
    if (slot == nullptr) ++FChunks[static_cast<std::size_t>(PageNo >> ChunkBits)]->Used;
    slot = Page;
}

// A chunk is freed as soon as its last slot empties, so a sparse range of numbers holds no chunk
// memory.
void TORQPageDirectory::Remove(int32_t PageNo) {
    if (!IsDirect(PageNo)) {
        FByNumber.erase(PageNo);
        return;
    }
    const auto chunk = static_cast<std::size_t>(PageNo >> ChunkBits);
    if (chunk >= FChunks.size() || !FChunks[chunk]) return;
    TORQPage*& slot = FChunks[chunk]->Pages[PageNo & (ChunkSize - 1)];
    if (slot == nullptr) return;
    slot = nullptr;
    if (--FChunks[chunk]->Used == 0) FChunks[chunk].reset();
}

void TORQPageDirectory::Clear() {
    FChunks.clear();
    FByNumber.clear();
}

// ---------------------------------------------------------------------------------
// TORQSortedPageList

TORQSortedPageList::TORQSortedPageList(int32_t InitialCount) { SetCount(InitialCount); }

// Keys and entries are parallel arrays: index i holds page number FKeys[i] and its page and stamp
// in FEntries[i]. Only the first FCount are live.
void TORQSortedPageList::SetLength(int32_t Length) {
    FKeys.resize(static_cast<std::size_t>(Length));
    FEntries.resize(static_cast<std::size_t>(Length));
    FCapacity = Length;
}

// IndexOf finds the first live entry for the number. When one remains, the directory points to its
// page; otherwise the number leaves the directory.
void TORQSortedPageList::Relist(int32_t PageNo) {
    const int32_t i = IndexOf(PageNo);
    if (i < 0) FDirectory.Remove(PageNo);
    else FDirectory.Replace(PageNo, FEntries[static_cast<std::size_t>(i)].Page);
}

// Zero or less empties everything, the directory included. When shrinking, the keys at NewCount
// and beyond name the entries leaving. FCount is lowered while each is relisted so IndexOf
// searches only the survivors. Delete, DeleteFirst and Extract each put the departing numbers in
// that tail first.
void TORQSortedPageList::SetCount(int32_t NewCount) {
    if (NewCount <= 0) {
        FKeys.clear();
        FEntries.clear();
        FCapacity = 0;
        FCount = 0;
        FDirectory.Clear();
        return;
    }
    if (NewCount < FCount) {
        // The numbers of the entries cut off stay in the keys' tail while they are relisted.
        const int32_t old = FCount;
        FCount = NewCount;
        for (int32_t k = NewCount; k < old; ++k) Relist(FKeys[static_cast<std::size_t>(k)]);
        FCount = old;
    }
    if (NewCount > FCapacity) {
        // The grow step doubles up to FMaxStep: with capacity 8 and step 4, the step becomes 8 and
        // a count of 9 gets length 16.
        FGrowStep = std::min(FGrowStep * 2, FMaxStep);
        SetLength(NewCount < FCapacity + FGrowStep ? FCapacity + FGrowStep : NewCount);
    } else if (NewCount < FCount && FShrinkStep < FCapacity - NewCount) {
        FShrinkStep = std::min(FShrinkStep * 2, FMaxStep);
        SetLength(NewCount);
    }
    FCount = NewCount;
}

int32_t TORQSortedPageList::Find(int32_t PageNo) const {
    // Gives the first live index whose key is at least PageNo, or FCount when every key is
    // smaller: keys 3, 7, 9 give 2 for 8.
    return static_cast<int32_t>(std::lower_bound(FKeys.begin(), FKeys.begin() + FCount, PageNo) - FKeys.begin());
}

int32_t TORQSortedPageList::IndexOf(int32_t PageNo) const {
    const int32_t i = Find(PageNo);
    return i < FCount && FKeys[static_cast<std::size_t>(i)] == PageNo ? i : -1;
}

TORQPage* TORQSortedPageList::GetPage(int32_t PageNo) const { return FDirectory.Get(PageNo); }

// Every add advances the stamp counter, so the new entry is the newest. With one entry an equal
// number goes after it; otherwise lower_bound places it before any equal keys.
void TORQSortedPageList::Add(TORQPage* Page) {
    ++FStampCounter;
    int32_t at;
    if (FCount == 0) at = 0;
    else if (FCount == 1) at = Page->PageNo >= FKeys[0] ? 1 : 0;
    else at = Find(Page->PageNo);
    const int32_t old = FCount;
    SetCount(FCount + 1);
    // SetCount has already made room at index old, so the entries from at onward shift up one
    // place from the end.
    for (int32_t i = old; i > at; --i) {
        FKeys[static_cast<std::size_t>(i)] = FKeys[static_cast<std::size_t>(i - 1)];
        FEntries[static_cast<std::size_t>(i)] = FEntries[static_cast<std::size_t>(i - 1)];
    }
    FKeys[static_cast<std::size_t>(at)] = Page->PageNo;
    FEntries[static_cast<std::size_t>(at)] = {Page, FStampCounter};
    // A number listed already keeps the entry found first.
    if (at == 0 || FKeys[static_cast<std::size_t>(at - 1)] != Page->PageNo) FDirectory.Replace(Page->PageNo, Page);
}

// Raises 20167 unless the first entry listed for the number is this very page. The fresh counter
// value makes it the newest for FindOldest.
void TORQSortedPageList::Touch(TORQPage* Page) {
    const int32_t i = IndexOf(Page->PageNo);
    if (i < 0 || FEntries[static_cast<std::size_t>(i)].Page != Page) RaiseNative(20167, "Page not found");
    FEntries[static_cast<std::size_t>(i)].Stamp = ++FStampCounter;
}

// Raises 20165 on an empty list and 20166 for a number not listed.
void TORQSortedPageList::Delete(int32_t PageNo) {
    if (FCount == 0) RaiseNative(20165, "TSortedPageList.Delete - no elements in array!");
    // Even a one-element list removes only the number asked for: removing another page
    // would leave it listed nowhere while its owner still counts on the list.
    const int32_t i = IndexOf(PageNo);
    if (i < 0)
        RaiseNativeFmt(20166, "TSortedPageList.Delete - element not found, key = %d, itemCount = %d",
                       {PageNo, FCount});
    for (int32_t k = i; k < FCount - 1; ++k) {
        FKeys[static_cast<std::size_t>(k)] = FKeys[static_cast<std::size_t>(k + 1)];
        FEntries[static_cast<std::size_t>(k)] = FEntries[static_cast<std::size_t>(k + 1)];
    }
    // The deleted number goes into the slot about to be cut, so SetCount relists it: the directory
    // moves to another entry with the same number or drops it.
    FKeys[static_cast<std::size_t>(FCount - 1)] = PageNo;
    SetCount(FCount - 1);
}

// N is clamped to the live count, so N = 5 on three entries removes three.
void TORQSortedPageList::DeleteFirst(int32_t N) {
    N = std::clamp(N, 0, FCount);
    if (N == 0) return;
    // The removed numbers are saved before the shift overwrites them. For keys 2, 5, 8, 11 and N =
    // 2, the list keeps 8, 11, and SetCount relists 2 and 5 from the tail.
    const std::vector<int32_t> gone(FKeys.begin(), FKeys.begin() + N);
    std::copy(FKeys.begin() + N, FKeys.begin() + FCount, FKeys.begin());
    std::copy(FEntries.begin() + N, FEntries.begin() + FCount, FEntries.begin());
    const int32_t left = FCount - N;
    // The tail cut below holds the entries kept, moved up: the directory is set afresh.
    std::copy(gone.begin(), gone.end(), FKeys.begin() + left);
    SetCount(left);
}

// Compacts the kept entries in place, preserving their order, and returns the taken pages in page
// order for the caller to own. The kept pages' directory entries need no change, since each still
// maps to the same page. An empty set leaves the list untouched.
std::vector<TORQPage*> TORQSortedPageList::Extract(const TORQPageNumberSet& PageNos) {
    std::vector<TORQPage*> taken;
    if (PageNos.Empty()) return taken;
    std::vector<int32_t> numbers;
    int32_t kept = 0;
    for (int32_t i = 0; i < FCount; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (PageNos.Contains(FKeys[at])) {
            taken.push_back(FEntries[at].Page);
            numbers.push_back(FKeys[at]);
            continue;
        }
        if (kept != i) {
            FKeys[static_cast<std::size_t>(kept)] = FKeys[at];
            FEntries[static_cast<std::size_t>(kept)] = FEntries[at];
        }
        ++kept;
    }
    // The tail cut below names the pages taken, so the directory forgets them.
    std::copy(numbers.begin(), numbers.end(), FKeys.begin() + kept);
    SetCount(kept);
    return taken;
}

// A linear scan for the smallest stamp, the first index winning ties. It records that stamp for
// FindOlder.
TORQPage* TORQSortedPageList::FindOldest() {
    if (FCount == 0) return nullptr;
    int32_t best = 0;
    for (int32_t i = 1; i < FCount; ++i)
        if (FEntries[static_cast<std::size_t>(i)].Stamp < FEntries[static_cast<std::size_t>(best)].Stamp) best = i;
    FOldestStamp = FEntries[static_cast<std::size_t>(best)].Stamp;
    return FEntries[static_cast<std::size_t>(best)].Page;
}

// Returns the first entry in page order whose stamp is below the recorded one, and lowers the
// record to its stamp.
TORQPage* TORQSortedPageList::FindOlder() {
    for (int32_t i = 0; i < FCount; ++i) {
        if (FEntries[static_cast<std::size_t>(i)].Stamp < FOldestStamp) {
            FOldestStamp = FEntries[static_cast<std::size_t>(i)].Stamp;
            return FEntries[static_cast<std::size_t>(i)].Page;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------
// TORQSharedPageList

int32_t TORQSharedPageList::IndexOf(int32_t PageNo) const {
    // The slot is read from the page itself, so lookup costs one directory search and no scan.
    const TORQPage* page = GetPage(PageNo);
    return page == nullptr ? -1 : page->FSharedSlot;
}

TORQPage* TORQSharedPageList::GetPage(int32_t PageNo) const { return FDirectory.Get(PageNo); }

// Appends at the newest end; an empty list makes the page its oldest as well.
void TORQSharedPageList::LinkNewest(TORQPage* Page) {
    Page->FOlder = FNewest;
    Page->FNewer = nullptr;
    if (FNewest != nullptr) FNewest->FNewer = Page;
    else FOldest = Page;
    FNewest = Page;
}

// Each conditional picks the link to patch, the neighbour's or the list end. With A before P
// before B, A's newer becomes B and B's older becomes A.
void TORQSharedPageList::Unlink(TORQPage* Page) {
    (Page->FOlder != nullptr ? Page->FOlder->FNewer : FOldest) = Page->FNewer;
    (Page->FNewer != nullptr ? Page->FNewer->FOlder : FNewest) = Page->FOlder;
    Page->FOlder = Page->FNewer = nullptr;
}

void TORQSharedPageList::Add(TORQPage* Page) {
    FDirectory.Insert(Page->PageNo, Page);
    // The slot is the count before the push, so FItems[slot] is the page afterwards.
    Page->FSharedSlot = Count();
    FItems.push_back(Page);
    LinkNewest(Page);
}

void TORQSharedPageList::PrefetchNeighbours(const TORQPage& Page) const {
    // The second argument asks for a prefetch for writing, since relinking writes both neighbours'
    // links.
    if (Page.FOlder != nullptr) __builtin_prefetch(Page.FOlder, 1);
    if (Page.FNewer != nullptr) __builtin_prefetch(Page.FNewer, 1);
}

// Raises 20167 unless the page's slot holds it in this list. A page already newest is not
// relinked.
void TORQSharedPageList::Touch(TORQPage* Page) {
    const int32_t slot = Page->FSharedSlot;
    if (slot < 0 || slot >= Count() || FItems[static_cast<std::size_t>(slot)] != Page)
        RaiseNative(20167, "Page not found");
    if (FNewest == Page) return;
    Unlink(Page);
    LinkNewest(Page);
}

void TORQSharedPageList::Delete(int32_t PageNo) {
    if (FItems.empty()) RaiseNative(20165, "TSortedPageList.Delete - no elements in array!");
    TORQPage* page = GetPage(PageNo);
    if (page == nullptr)
        RaiseNativeFmt(20166, "TSortedPageList.Delete - element not found, key = %d, itemCount = %d",
                       {PageNo, Count()});
    FDirectory.Remove(PageNo);
    // Unlinking here keeps the recency list free of the page before its slot is reused.
    Unlink(page);
    // The last item takes the freed slot.
    TORQPage* last = FItems.back();
    // Swap-remove: with items A, B, C, deleting A puts C in slot 0 and pops the end, giving C, B.
    // Deleting the last item writes it over itself before the pop.
    FItems[static_cast<std::size_t>(page->FSharedSlot)] = last;
    last->FSharedSlot = page->FSharedSlot;
    FItems.pop_back();
    page->FSharedSlot = -1;
}

void TORQSharedPageList::Clear() {
    // Pages are not deleted here: their owner must free them. Their slots and links are reset so
    // none refers to the emptied list.
    for (TORQPage* page : FItems) {
        page->FSharedSlot = -1;
        page->FOlder = page->FNewer = nullptr;
    }
    FItems.clear();
    FDirectory.Clear();
    FOldest = FNewest = nullptr;
}

// ---------------------------------------------------------------------------------
// TORQPageManager

TORQPageManager::TORQPageManager(int64_t AvailableMemory)
    : FCapacity(static_cast<int32_t>(std::clamp<int64_t>(AvailableMemory / 65536, 0, MaxCachePages))) {}

// Frees every page the manager holds, shared and private, whether committed or not.
TORQPageManager::~TORQPageManager() { FreeAll(); }

void TORQPageManager::Close() {
    // Raises 20097 while any session holds private pages.
    if (HasUncommittedPages()) RaiseNative(20097, "Cannot free non-commited pages");
    FreeAll();
}

bool TORQPageManager::HasUncommittedPages() const {
    for (const auto& s : FSessions)
        if (s->PrivateList.Count() > 0) return true;
    return false;
}

void TORQPageManager::FreeAll() {
    // Advances FDiscardGeneration before any page is deleted.
    ++FDiscardGeneration;
    for (const auto& s : FSessions)
        for (int32_t i = 0; i < s->PrivateList.Count(); ++i) delete s->PrivateList.Items(i);
    // The cached session is cleared before the sessions are destroyed, so HasTakenSharedPage never
    // reads a freed one.
    FLastSession.store(nullptr, std::memory_order_relaxed);
    FSessions.clear();
    std::vector<TORQPage*> shared;
    // The pages are collected before Clear resets their slots and links, and deleted only once the
    // list no longer names them.
    for (int32_t i = 0; i < FSharedList.Count(); ++i) shared.push_back(FSharedList.Items(i));
    FSharedList.Clear();
    for (TORQPage* page : shared) delete page;
}

// Base hooks: no shared page counts as current, so a validated GetPage always calls Refresh.
// Loading, saving and stored stamps do nothing.
bool TORQPageManager::IsPageCurrent(int32_t, TORQPage*) { return false; }
void TORQPageManager::PageLoaded(int32_t, TORQPage*) {}
void TORQPageManager::LoadFromStream(TORQStream&) {}
void TORQPageManager::SaveToStream(TORQStream&) {}
bool TORQPageManager::ReadStoredChangeStamp(TORQPage&, int32_t&) { return false; }

// A linear search that caches the session found in FLastSession for HasTakenSharedPage's fast
// path.
TORQPageManager::TSessionPages* TORQPageManager::FindListedSession(int32_t SessionID) {
    for (const auto& s : FSessions)
        if (s->SessionID == SessionID) {
            FLastSession.store(s.get(), std::memory_order_relaxed);
            return s.get();
        }
    return nullptr;
}

TORQPageManager::TSessionPages& TORQPageManager::AddSession(int32_t SessionID) {
    // Each session sits behind a unique_ptr, so its address survives vector growth and
    // FLastSession and references handed out stay valid.
    FSessions.push_back(std::make_unique<TSessionPages>(SessionID));
    return *FSessions.back();
}

TORQSortedPageList* TORQPageManager::PrivateList(int32_t SessionID) {
    TSessionPages* s = FindSession(SessionID);
    return s == nullptr ? nullptr : &s->PrivateList;
}

// Records the freed number. If the session holds its own copy of the page, that copy may be
// discarded right away.
void TORQPageManager::FreePageForSession(int32_t SessionID, int32_t PageNo) {
    TSessionPages& session = SessionEntry(SessionID);
    session.NoteFreed(PageNo);
    if (TORQPage* page = session.PrivateList.GetPage(PageNo)) DiscardIfFreed(session, *page);
}

void TORQPageManager::DiscardIfListedFreed(TSessionPages& Session, TORQPage& Page) {
    // A big delete frees most pages it changes: holding them whole until the commit
    // would hold the deleted data in memory.
    if (Session.IsFreed(Page.PageNo) && MayDiscardFreedPage(Page)) Page.Discard();
}

void TORQPageManager::LeaveTaken(const TORQPage& Page) {
    // Lowers the count of shared pages the holder has taken, never below zero; a page whose
    // session is not found is ignored.
    if (TSessionPages* s = FindSession(Page.SessionID); s != nullptr && s->TakenShared > 0) --s->TakenShared;
}

// An unused page is deleted. A page in use is detached instead and no longer counts as taken by
// its session, and ReleasePage later handles its null List.
void TORQPageManager::DropSharedPage(int32_t PageNo) {
    TORQPage* page = FSharedList.GetPage(PageNo);
    if (page == nullptr) return;
    FSharedList.Delete(PageNo);
    if (page->UseCount == 0) {
        delete page;
    } else {
        LeaveTaken(*page);
        page->List = nullptr;  // its last ReleasePage frees it
    }
}

// Lookup runs private list, shared list, then storage. A discarded private page is restored first.
// The type check is skipped when pages have no header or AnyPageType is asked for, and a mismatch
// raises 20153.
TORQPage* TORQPageManager::GetPage(int32_t SessionID, int32_t PageNo, bool Validate, uint16_t ExpectedType) {
    if (SessionID == -1) RaiseNative(20186, "Invalid Session ID");
    TSessionPages& session = SessionEntry(SessionID);
    auto checkType = [&](const TORQPage& page) {
        if (HeaderSize == 0 || ExpectedType == AnyPageType || page.GetPageType() == ExpectedType) return true;
        return false;
    };
    auto raiseType = [&](uint16_t found) {
        RaiseNativeFmt(20153, "Invalid page type. Possible data corruption. Expecting type %d, but found %d",
                       {ExpectedType, found});
    };
    TORQPage* page = session.PrivateList.GetPage(PageNo);
    if (page != nullptr && page->Discarded()) page->Restore();
    if (page == nullptr) {
        page = FSharedList.GetPage(PageNo);
        if (page != nullptr) {
            // A stale copy is reread in place before use, and the hook is told it was loaded.
            if (Validate && !IsPageCurrent(SessionID, page)) {
                page->Refresh();
                PageLoaded(SessionID, page);
            }
            if (!checkType(*page)) raiseType(page->GetPageType());
            page->List = &FSharedList;
        } else {
            // Listed only once it was read and checked, so a page that fails is never served.
            auto fresh = std::make_unique<TORQPage>(this);
            fresh->PageNo = PageNo;
            fresh->SessionID = SessionID;
            if (!ReadPage(fresh.get())) RaiseNativeFmt(20154, "Cannot read page %d", {PageNo});
            if (!checkType(*fresh)) raiseType(fresh->GetPageType());
            page = fresh.release();
            page->List = &FSharedList;
            FSharedList.Add(page);
            PageLoaded(SessionID, page);
        }
    }
    // A page another session is using raises 20090, so at most one session uses a page at a time.
    if (page->UseCount > 0 && page->SessionID != SessionID) RaiseNative(20090, "Page is used by other session");
    page->SessionID = SessionID;
    // Only the first use of a shared page counts as taken; ReleasePage undoes the count when the
    // use count returns to zero.
    if (++page->UseCount == 1 && page->List == &FSharedList) ++session.TakenShared;
    return page;
}

// Runs under the manager's lock. For the far page only the page object is prefetched, its first
// and last bytes.
void TORQPageManager::PrefetchShared(int32_t NearPageNo, int32_t Offset, int32_t Length, int32_t FarPageNo) {
    std::lock_guard guard(FCriticalSection);
    if (FarPageNo >= 0) {
        if (const TORQPage* far = FSharedList.GetPage(FarPageNo)) {
            __builtin_prefetch(far);
            __builtin_prefetch(reinterpret_cast<const uint8_t*>(far) + sizeof(TORQPage) - 1);
        }
    }
    if (NearPageNo < 0) return;
    const TORQPage* near = FSharedList.GetPage(NearPageNo);
    // A discarded page has no buffer.
    const uint8_t* buffer = near != nullptr ? near->GetBuffer() : nullptr;
    // The range must lie within the page, summed in 64 bits so a large offset cannot overflow.
    if (buffer == nullptr || Offset < 0 || Length < 0 || int64_t{Offset} + Length > PageSize) return;
    // Its release moves it to the recency list's head, which writes to its neighbours.
    if (near->List == &FSharedList) FSharedList.PrefetchNeighbours(*near);
    __builtin_prefetch(buffer);
    // Prefetches each 64-byte line the range touches: offset 100 and length 200 give lines at 64,
    // 128, 192 and 256.
    for (int32_t at = Offset & ~63; at < Offset + Length; at += 64) __builtin_prefetch(buffer + at);
}

bool TORQPageManager::HasTakenSharedPage(int32_t SessionID) const {
    // The cached session answers without a scan when its id matches; otherwise the sessions are
    // searched.
    if (const TSessionPages* last = FLastSession.load(std::memory_order_relaxed);
        last != nullptr && last->SessionID == SessionID)
        return last->TakenShared > 0;
    for (const auto& s : FSessions)
        if (s->SessionID == SessionID) return s->TakenShared > 0;
    return false;
}

// AllocatePage chooses the number, and -1 raises 20064, with the unique_ptr freeing the page. The
// page comes back with use count 1, so the caller must release it. Its number is recorded in
// AllocatedPages for a rollback to free.
TORQPage* TORQPageManager::AddNewPage(int32_t SessionID, uint16_t PageType) {
    TSessionPages& session = SessionEntry(SessionID);
    auto fresh = std::make_unique<TORQPage>(this);
    // The storage may keep a record per session of what it hands out.
    fresh->SessionID = SessionID;
    AllocatePage(fresh.get());
    if (fresh->PageNo == -1) {
        RaiseNative(20064, "Invalid page number");
    }
    TORQPage* page = fresh.get();
    page->UseCount = 1;
    page->Modified = 1;
    page->ReadFlag = 0;
    // Type and stamp are written only when pages carry a header.
    if (HeaderSize > 0) {
        page->SetPageType(PageType);
        page->SetChangeStamp(RandomChangeStamp());
    }
    page->SessionID = SessionID;
    page->List = &session.PrivateList;
    // Any shared copy of the reused number is dropped so it cannot be served beside the new page.
    DropSharedPage(page->PageNo);
    session.PrivateList.Add(fresh.release());
    session.AllocatedPages.Append(page->PageNo);
    return page;
}

// Null is ignored. Only the release that brings the use count to zero does more.
void TORQPageManager::ReleasePage(TORQPage* Page) {
    if (Page == nullptr) return;
    const bool taken = Page->UseCount > 0;
    if (Page->UseCount > 0) --Page->UseCount;
    if (Page->UseCount > 0) return;
    Page->ReadFlag = 0;
    if (Page->List == &FSharedList) {
        if (taken) LeaveTaken(*Page);
        // A changed shared page joins the private list of the session that last took it and leaves
        // the shared list; an unchanged one becomes the newest shared page.
        if (Page->Modified != 0) {
            FSharedList.Delete(Page->PageNo);
            TSessionPages& session = SessionEntry(Page->SessionID);
            Page->List = &session.PrivateList;
            session.PrivateList.Add(Page);
            DiscardIfFreed(session, *Page);
        } else {
            FSharedList.Touch(Page);
        }
    } else if (Page->List == nullptr) {
        // Detached from the shared list while taken: a change joins the session's own
        // pages; an unchanged copy is stale and goes.
        if (Page->Modified != 0) {
            TSessionPages& session = SessionEntry(Page->SessionID);
            Page->List = &session.PrivateList;
            session.PrivateList.Add(Page);
            DiscardIfFreed(session, *Page);
        } else {
            delete Page;
        }
    } else if (TSessionPages* session = FindSession(Page->SessionID);
               session != nullptr && Page->List == &session->PrivateList) {
        // A private page may be discarded if its session freed it.
        DiscardIfFreed(*session, *Page);
    }
    // Eviction runs after every final release, so the shared list returns to capacity once enough
    // pages are unused.
    if (FSharedList.Count() > FCapacity) Evict();
}

void TORQPageManager::SetCapacity(int32_t Pages) {
    std::lock_guard guard(FCriticalSection);
    // Capacity is clamped to 0..MaxCachePages; the constructor derives its first value as
    // available memory over 65536, so 64 MiB gives 1024 pages. The new capacity is enforced at
    // once.
    FCapacity = std::clamp(Pages, 0, MaxCachePages);
    Evict();
}

void TORQPageManager::Evict() {
    // Least recently used first; pages in use stay, so the list may stay above capacity
    // until a later release.
    TORQPage* page = FSharedList.Oldest();
    // The newer neighbour is taken before the page may be deleted, so the walk survives the
    // deletion.
    while (FSharedList.Count() > FCapacity && page != nullptr) {
        TORQPage* newer = TORQSharedPageList::Newer(page);
        if (page->UseCount == 0) {
            FSharedList.Delete(page->PageNo);
            delete page;
        }
        page = newer;
    }
}

void TORQPageManager::FreePages(const std::vector<int32_t>& PageNos) {
    for (const int32_t number : PageNos) FreePage(number);
}

void TORQPageManager::CommitSession(int32_t SessionID) {
    // Raises 20152 while the session still holds shared pages.
    if (HasTakenSharedPage(SessionID)) RaiseNative(20152, "Some session pages not released");
    TSessionPages* session = FindSession(SessionID);
    if (session == nullptr) return;
    TORQSortedPageList& own = session->PrivateList;
    const TLargeRelease release(own.Count() + session->FreedPages.Count());
    // Check every page before anything changes.
    for (int32_t i = 0; i < own.Count(); ++i) {
        const TORQPage* page = own.Items(i);
        const bool freed = session->IsFreed(page->PageNo);
        if (!freed && page->Modified == 0) RaiseNative(20085, "Invalid page");
        if (page->UseCount > 0) RaiseNative(20086, "Cannot write used page");
    }
    // Before anything changes and again once it is over, on every path: no page copy taken
    // in between passes for current afterwards.
    ++FCommitGeneration;
    struct TEnd {
        uint64_t& Generation;
        ~TEnd() { ++Generation; }
    } end{FCommitGeneration};
    // The freed numbers are copied out for FreePages and for the drop loop below.
    std::vector<int32_t> freed(static_cast<size_t>(session->FreedPages.Count()));
    for (int32_t i = 0; i < session->FreedPages.Count(); ++i) freed[static_cast<size_t>(i)] = session->FreedPages[i];
    FreePages(freed);
    // The freed pages leave the private list in one pass: never written, never cached.
    for (TORQPage* page : own.Extract(session->FreedSet)) delete page;
    // Dropping the freed numbers from the shared list keeps stale copies of freed pages from being
    // served.
    for (const int32_t number : freed) DropSharedPage(number);
    session->ForgetFreed();
    session->AllocatedPages.SetSize(0);
    // Written in page order; the pages written leave the private list in one move at the
    // end, or when a write fails, so that the list keeps exactly the pages not written.
    int32_t written = 0;
    try {
        for (; written < own.Count(); ++written) {
            TORQPage* page = own.Items(written);
            WritePage(page);
            page->Modified = 0;
            // One shared entry per number: a copy another session read meanwhile is stale now.
            DropSharedPage(page->PageNo);
            // A written page stays cached only while the shared list is below capacity; otherwise
            // it is deleted.
            if (FSharedList.Count() < FCapacity) {
                page->List = &FSharedList;
                FSharedList.Add(page);
            } else {
                delete page;
            }
        }
    } catch (...) {
        // Pages already written now belong to the shared list or were deleted, so they must leave
        // the private list before the error goes on.
        own.DeleteFirst(written);
        throw;
    }
    own.Clear();
}

// An unknown session is ignored. Every private page must be changed and unused, else 20087 or
// 20088 is raised before any is deleted.
void TORQPageManager::RollbackSession(int32_t SessionID) {
    TSessionPages* session = FindSession(SessionID);
    if (session == nullptr) return;
    ++FDiscardGeneration;
    TORQSortedPageList& own = session->PrivateList;
    const TLargeRelease release(own.Count() + session->FreedPages.Count());
    for (int32_t i = 0; i < own.Count(); ++i) {
        const TORQPage* page = own.Items(i);
        if (page->Modified == 0) RaiseNative(20087, "Invalid index page");
        if (page->UseCount > 0) RaiseNative(20088, "Cannot remove used page");
    }
    for (int32_t i = 0; i < own.Count(); ++i) delete own.Items(i);
    own.Clear();
    // Each page leaves the list once its free held: a rollback cut short by a failing free
    // is finished by the next one instead of freeing the same pages twice.
    if (session->AllocatedPages.Count() > 0) GivingBackAllocated(SessionID);
    for (int32_t n = session->AllocatedPages.Count(); n > 0; --n) {
        FreePage(session->AllocatedPages[n - 1]);
        session->AllocatedPages.SetSize(n - 1);
    }
    session->ForgetFreed();
    session->AllocatedPages.SetSize(0);
}

void TORQPageManager::DiscardSharedPages() {
    // The numbers are gathered first because DropSharedPage deletes pages and relinks the list.
    // Pages in use are detached rather than deleted.
    ++FDiscardGeneration;
    std::vector<int32_t> numbers;
    numbers.reserve(static_cast<size_t>(FSharedList.Count()));
    for (TORQPage* page = FSharedList.Oldest(); page != nullptr; page = TORQSharedPageList::Newer(page))
        numbers.push_back(page->PageNo);
    for (const int32_t number : numbers) DropSharedPage(number);
}

}  // namespace orq
