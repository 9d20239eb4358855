/*
 * Gives a B-tree its page views and the searches, inserts, deletes, splits and merges on them. A
 * TORQBTreePage wraps one page fetched from the page manager, reads and writes its header fields,
 * and hands each tree operation to one of two controllers, one for leaves and one for inner pages.
 * An inner page picks a child by binary search, loads it, pushes its own page and entry onto the
 * TORQKeyPath, and calls the same operation on the child. A leaf that grows too full splits and
 * one that drops under half merges; both climb back through the path to add or remove the
 * separator in the parent, and that can repeat up to the root. Views come from a small per-thread
 * pool and are released by TORQBTreePageRelease, which gives the page back to the manager.
 * StepKeyPathNext and StepKeyPathPrior move a path one entry along, following the sibling links at
 * each level.
 */
#include "engine/storage/ORQBTreePage.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"

namespace orq {

namespace {

// Used by the integrity checks: the page number and the index of the first of the two entries
// found out of order go into the message.
[[noreturn]] void RaiseIntegrity(int32_t Code, int32_t PageNo, int32_t EntryNo) {
    RaiseNativeFmt(Code, "Index integrity error. PageNo=%d EntryNo=%d", {PageNo, EntryNo});
}

// Moves the path's current level up for the lifetime of the guard.
class TLevelUp {
public:
    // The destructor adds one back to CurrentLevel on every exit, an exception included, so a
    // split or merge that works on the parent gives the caller its level back afterwards.
    explicit TLevelUp(TORQKeyPath& Path) : FPath(Path) { FPath.LevelUp(); }
    ~TLevelUp() { ++FPath.CurrentLevel; }
    TLevelUp(const TLevelUp&) = delete;
    TLevelUp& operator=(const TLevelUp&) = delete;

private:
    TORQKeyPath& FPath;
};

// Bounds the descent of the walks that keep no key path (freeing a tree, reading a
// subtree's first or last entry): child links of a damaged tree that lead back up would
// otherwise recurse until the stack ends.
class TDescent {
public:
    // The check comes before the count goes up, so at most MaxLevels guards can be live at once
    // and the next one raises 31006. A constructor that throws runs no destructor, which is why
    // the count stays right.
    TDescent() {
        if (Depth() >= TORQKeyPath::MaxLevels) RaiseNative(31006, "Index page is damaged: the tree is too deep");
        ++Depth();
    }
    ~TDescent() { --Depth(); }
    TDescent(const TDescent&) = delete;
    TDescent& operator=(const TDescent&) = delete;

private:
    static int32_t& Depth() {
        // The counter is a thread_local in a function, so each thread counts only its own walks
        // and needs no lock.
        thread_local int32_t depth = 0;
        return depth;
    }
};

// The free views of this thread. Gone is trivially destroyed, so a view released while
// the thread ends, after the pool went, is still handed to the heap safely.
constexpr int32_t PooledViews = 32;
// A plain bool has no destructor, so it can still be read during thread exit after ViewPool has
// been destroyed.
thread_local bool ViewPoolGone = false;
// Keeps up to PooledViews freed view blocks for reuse. The destructor sets the flag first, so
// anything freed after that goes to the heap and is not stored in a pool that is gone.
struct TViewPool {
    void* Free[PooledViews] = {};
    int32_t Count = 0;
    ~TViewPool() {
        ViewPoolGone = true;
        for (int32_t i = 0; i < Count; ++i) ::operator delete(Free[i]);
    }
};
// Each thread has its own pool, so taking and returning blocks needs no lock. A view freed on
// another thread goes into that thread's pool.
thread_local TViewPool ViewPool;

}  // namespace

// Only a request of exactly the view's size is served from the pool, and the last block returned
// is the first reused. Any other size, an empty pool or a pool already destroyed goes to the
// global operator new.
void* TORQBTreePage::operator new(std::size_t Size) {
    if (Size == sizeof(TORQBTreePage) && !ViewPoolGone && ViewPool.Count > 0) return ViewPool.Free[--ViewPool.Count];
    return ::operator new(Size);
}

// The sized delete keeps the block when the size matches, the pool still exists and holds fewer
// than 32 blocks. With 32 already held, the block goes to the heap.
void TORQBTreePage::operator delete(void* Block, std::size_t Size) noexcept {
    if (Block == nullptr) return;
    if (Size == sizeof(TORQBTreePage) && !ViewPoolGone && ViewPool.Count < PooledViews) {
        ViewPool.Free[ViewPool.Count++] = Block;
        return;
    }
    ::operator delete(Block);
}

// The deleter of TORQBTreePageHolder: it gives the page back to the manager first, then frees the
// view, and it still frees the view when the release throws.
void TORQBTreePageRelease::operator()(TORQBTreePage* Page) const noexcept {
    if (Page == nullptr) return;
    try {
        Page->PageManager().ReleasePage(Page->Page());
    } catch (...) {
        // Releasing only counts down and may evict; a failure there has no caller to
        // tell while another error may be leaving.
    }
    // Runs after the release even when the release failed, so the view's memory is never kept.
    delete Page;
}

// The value is counted as at least 4 bytes because an inner page keeps a 4-byte child page number
// in the value slot. Example: key 100 and value 2 give 104 bytes per entry, and 3 × 104 plus the
// base header must not exceed DataSize. The sum is done in 64 bits so a huge key cannot overflow.
// A negative key size raises as well.
void CheckKeyRefFitsPage(const TORQBTreeKeyRef& KeyRef, int32_t DataSize) {
    const int32_t entry = KeyRef.KeySize + std::max<int32_t>(KeyRef.ValueSize, 4);
    if (KeyRef.KeySize < 0 || int64_t{3} * entry + BTreeBaseHeaderSize > DataSize)
        RaiseNativeFmt(20060, "Index key too long: %d bytes per entry, a page must hold three entries",
                       {entry});
}

// ---------------------------------------------------------------------------------
// TORQBTreePage

TORQBTreePage::TORQBTreePage(TORQPageManager& PageManager, TORQBTreeKeyRef& KeyRef, TORQPage* Page)
    : TORQPageController(Page), FKeyRef(KeyRef), FPageManager(PageManager), FLeaf(*this), FNode(*this) {}

// Header fields are little-endian at fixed offsets in the page data: previous link at 2, next link
// at 6, key size at 12, entry count at 14, extra size at 16. A link of -1 is stored as 0xFFFFFFFF
// and comes back as -1 through the cast.
int32_t TORQBTreePage::PrevPageNo() const { return static_cast<int32_t>(LoadLE32(GetData() + 2)); }
void TORQBTreePage::SetPrevPageNo(int32_t PageNo) { StoreLE32(GetData() + 2, static_cast<uint32_t>(PageNo)); }
int32_t TORQBTreePage::NextPageNo() const { return static_cast<int32_t>(LoadLE32(GetData() + 6)); }
void TORQBTreePage::SetNextPageNo(int32_t PageNo) { StoreLE32(GetData() + 6, static_cast<uint32_t>(PageNo)); }
uint16_t TORQBTreePage::KeySize() const { return LoadLE16(GetData() + 12); }
void TORQBTreePage::SetKeySize(uint16_t Size) { StoreLE16(GetData() + 12, Size); }
int32_t TORQBTreePage::EntryCount() const { return LoadLE16(GetData() + 14); }
// The count is stored in 16 bits, so a page can hold at most 65535 entries.
void TORQBTreePage::SetEntryCount(int32_t Count) { StoreLE16(GetData() + 14, static_cast<uint16_t>(Count)); }
uint16_t TORQBTreePage::ExtraSize() const { return LoadLE16(GetData() + 16); }
void TORQBTreePage::SetExtraSize(uint16_t Size) { StoreLE16(GetData() + 16, Size); }

// Clears the whole base header and sets both links to -1, the value every chain walk here treats
// as no neighbour.
void TORQBTreePage::InitHeader() {
    uint8_t* d = GetData();
    std::memset(d, 0, BTreeBaseHeaderSize);
    SetPrevPageNo(-1);
    SetNextPageNo(-1);
}

// Sets up a page that is both root and leaf with the tree's key size. ZeroEntriesFrom(0) then
// clears the whole entry area, so no stale bytes follow the header.
void TORQBTreePage::InitRootLeaf() {
    InitHeader();
    SetIsRoot(true);
    SetIsLeaf(true);
    SetRootLeafMark(true);
    SetKeySize(static_cast<uint16_t>(FKeyRef.KeySize));
    ZeroEntriesFrom(0);
}

// Copies KeySize() bytes, the size stored in this page's header. CheckHeader ensures that matches
// the tree's key size.
void TORQBTreePage::SetKeyAt(int32_t Index, const uint8_t* Key) { std::memcpy(KeyAt(Index), Key, KeySize()); }

void TORQBTreePage::SetValueAt(int32_t Index, const uint8_t* Value) {
    std::memcpy(ValueAt(Index), Value, static_cast<std::size_t>(ValueSize()));
}

// The child page number is the first 4 bytes of the entry's value, little-endian. InsertSeparator
// writes it the same way.
int32_t TORQBTreePage::ChildAt(int32_t Index) const { return static_cast<int32_t>(LoadLE32(ValueAt(Index))); }

// The offset is worked out in 64 bits. From the end of the page data onwards there is nothing to
// clear, so an index at or past the capacity does nothing.
void TORQBTreePage::ZeroEntriesFrom(int32_t Index) {
    const int64_t from = int64_t{HeaderSize()} + int64_t{Index} * EntrySize();
    if (from < GetDataSize()) std::memset(GetData() + from, 0, static_cast<std::size_t>(GetDataSize() - from));
}

// The header is copied along with the entries, so Source's root and leaf flags, key size and links
// arrive too. Callers reset whichever of these must differ. Entries First..First+N-1 move to index
// 0, the count becomes N, and everything after them is zeroed.
void TORQBTreePage::CopyEntriesFrom(const TORQBTreePage& Source, int32_t First, int32_t N) {
    std::memmove(GetData(), Source.GetData(), static_cast<std::size_t>(Source.HeaderSize()));
    const int32_t size = EntrySize();
    std::memmove(KeyAt(0), Source.KeyAt(First), static_cast<std::size_t>(N * size));
    SetEntryCount(N);
    ZeroEntriesFrom(N);
}

// Makes no room check. The merge that calls it has already checked through CanMergeWith that both
// pages' entries fit in this one.
void TORQBTreePage::AppendEntriesFrom(const TORQBTreePage& Source, int32_t First, int32_t N) {
    const int32_t count = EntryCount();
    std::memcpy(KeyAt(count), Source.KeyAt(First), static_cast<std::size_t>(N * EntrySize()));
    SetEntryCount(count + N);
}

// Shifts this page's entries up by N places with memmove, because the ranges overlap, then copies
// Source's entries into the gap at the front.
void TORQBTreePage::PrependEntriesFrom(const TORQBTreePage& Source, int32_t First, int32_t N) {
    const int32_t count = EntryCount();
    const int32_t size = EntrySize();
    std::memmove(KeyAt(N), KeyAt(0), static_cast<std::size_t>(count * size));
    std::memcpy(KeyAt(0), Source.KeyAt(First), static_cast<std::size_t>(N * size));
    SetEntryCount(count + N);
}

// True when one more entry still fits next to the extra bytes and the base header. When it does
// not, InsertEntryAt grows the buffer by one entry.
bool TORQBTreePage::HasRoom() const {
    return (EntryCount() + 1) * EntrySize() + ExtraSize() + BTreeBaseHeaderSize <= GetDataSize();
}

// Only true after InsertEntryAt has grown the buffer past the page size. The caller then splits
// the page, which brings it back within the size.
bool TORQBTreePage::IsOverfull() const {
    return GetDataSize() < EntryCount() * EntrySize() + ExtraSize() + BTreeBaseHeaderSize;
}

// Example: 4096 bytes of data, no extra bytes and a base header of H bytes make the page underfull
// while its entries take fewer than (4096 − H) / 2 bytes. Integer division rounds that half down.
bool TORQBTreePage::IsUnderfull() const {
    return EntryCount() * EntrySize() < (GetDataSize() - ExtraSize() - BTreeBaseHeaderSize) / 2;
}

bool TORQBTreePage::CanMergeWith(const TORQBTreePage& Neighbour) const {
    // Strictly less than a full page, except that an empty page always goes: it has
    // nothing to move, and left standing it would be a page of no entries in the tree.
    if (EntryCount() == 0) return true;
    // Both pages' entries plus this page's header must fit strictly inside the neighbour's data
    // size, since the neighbour keeps all of them.
    return (EntryCount() + Neighbour.EntryCount()) * EntrySize() + HeaderSize() < Neighbour.GetDataSize();
}

// When building the view fails, the page just fetched is released and the error goes on, so no
// page stays held. CheckHeader runs once the holder owns the view, so a damaged page raises and
// the deleter still releases both.
TORQBTreePageHolder TORQBTreePage::Load(TORQPageManager& PageManager, TORQBTreeKeyRef& KeyRef, int32_t SessionID,
                                        int32_t PageNo) {
    TORQPage* page = PageManager.GetPage(SessionID, PageNo, true, BTreePageType);
    TORQBTreePageHolder view;
    try {
        view.reset(new TORQBTreePage(PageManager, KeyRef, page));
    } catch (...) {
        PageManager.ReleasePage(page);
        throw;
    }
    view->CheckHeader();
    return view;
}

void TORQBTreePage::CheckHeader() const {
    // The entry area as the header describes it must lie in the buffer (which a split in
    // progress may have grown by one entry) and use the tree's key size: a damaged page
    // read from the file must not send a search outside it. A page's own buffer is never
    // smaller than the page, so its block size is asked only of an area beyond the page.
    const int64_t end =
        int64_t{FPage->GetHeaderSize()} + HeaderSize() + int64_t{EntryCount()} * EntrySize();
    // An area within the page size always fits. Beyond it, a buffer the page does not own counts
    // as too small, and an owned one is checked against the size of its allocated block.
    const auto beyond = [&] {
        if (end <= int64_t{FPage->GetPageSize()}) return false;
        return FPage->OwnsBuffer == 0 || end > GlobalMemoryManager().GetBlockSize(FPage->GetBuffer());
    };
    // A page whose stored key size differs from the tree's, or whose entries would run past its
    // buffer, raises 31004 before any search reads it.
    if (KeySize() != FKeyRef.KeySize || beyond())
        RaiseNativeFmt(31004, "Index page is damaged. PageNo=%d", {GetPageNo()});
}

// A fresh page gets only its base header: both links -1 and no entries. As with Load, the page is
// released when the view cannot be built.
TORQBTreePageHolder TORQBTreePage::New(TORQPageManager& PageManager, TORQBTreeKeyRef& KeyRef, int32_t SessionID) {
    TORQPage* page = PageManager.AddNewPage(SessionID, BTreePageType);
    TORQBTreePageHolder view;
    try {
        view.reset(new TORQBTreePage(PageManager, KeyRef, page));
    } catch (...) {
        PageManager.ReleasePage(page);
        throw;
    }
    view->InitHeader();
    return view;
}

// New pages and loads go through the same manager and key reference as this page, so every view of
// one tree shares FKeyRef and its LastInsertAtEnd state.
TORQBTreePageHolder TORQBTreePage::NewPage(int32_t SessionID) const { return New(FPageManager, FKeyRef, SessionID); }

TORQBTreePageHolder TORQBTreePage::LoadPage(int32_t SessionID, int32_t PageNo) const {
    return Load(FPageManager, FKeyRef, SessionID, PageNo);
}

// Gives the page back for this session through the manager. The view that names it is not released
// here.
void TORQBTreePage::FreePage(int32_t SessionID, int32_t PageNo) const {
    FPageManager.FreePageForSession(SessionID, PageNo);
}

// The size check runs only when the insert starts at the root, once per insert and before any page
// changes.
void TORQBTreePage::Insert(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path, const uint8_t* Value) {
    if (IsRoot()) CheckKeyRefFitsPage(FKeyRef, GetDataSize());
    Controller().Insert(SessionID, Key, Path, Value);
}

bool TORQBTreePage::Delete(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path, const uint8_t* Value) {
    return Controller().Delete(SessionID, Key, Path, Value);
}

bool TORQBTreePage::FindRecord(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path, const uint8_t* Value) {
    return Controller().FindRecord(SessionID, Key, Path, Value);
}

bool TORQBTreePage::First(int32_t SessionID, TORQKeyPath& Path) { return Controller().First(SessionID, Path); }
bool TORQBTreePage::Last(int32_t SessionID, TORQKeyPath& Path) { return Controller().Last(SessionID, Path); }

// An empty root has no entries to match, so the search ends here without reaching a controller.
bool TORQBTreePage::FindKey(int32_t SessionID, bool Forward, TORQKeyPath& Path, int32_t Condition,
                            const uint8_t* Key) {
    if (EntryCount() == 0) return false;
    return Controller().FindKey(SessionID, Forward, Path, Condition, Key);
}

void TORQBTreePage::FreePages(int32_t SessionID, bool KeepRoot) { Controller().FreePages(SessionID, KeepRoot); }

void TORQBTreePage::CheckIntegrity(int32_t SessionID, TORQKeyPath& Path) {
    Controller().CheckIntegrity(SessionID, Path);
}

void TORQBTreePage::GetFirstKey(int32_t SessionID, uint8_t* Key) { Controller().GetFirstKey(SessionID, Key); }
void TORQBTreePage::GetLastKey(int32_t SessionID, uint8_t* Key) { Controller().GetLastKey(SessionID, Key); }

void TORQBTreePage::GetFirstEntry(int32_t SessionID, uint8_t* Key, uint8_t* Value) {
    Controller().GetFirstEntry(SessionID, Key, Value);
}

void TORQBTreePage::GetLastEntry(int32_t SessionID, uint8_t* Key, uint8_t* Value) {
    Controller().GetLastEntry(SessionID, Key, Value);
}

// True when Key sorts above every entry of the subtree. A leaf compares its last entry. An inner
// page starts comparing at 1, because entry 0 carries no compared key, then follows its last child
// down. TDescent limits how deep that goes.
bool TORQBTreePage::KeyAboveAll(int32_t SessionID, const uint8_t* Key) {
    if (IsLeaf()) return FLeaf.BeyondLastEntry(false, SessionID, 0, nullptr, Key);
    if (!FNode.BeyondLastEntry(false, SessionID, 1, nullptr, Key)) return false;
    const TDescent descent;
    return LoadPage(SessionID, ChildAt(EntryCount() - 1))->KeyAboveAll(SessionID, Key);
}

// Pos must name an existing entry. Outside the leaf, 20024 is raised before anything changes.
void TORQBTreePage::DeleteLeafEntryAt(int32_t SessionID, int32_t Pos, TORQKeyPath& Path) {
    if (!IsLeaf() || Pos < 0 || Pos >= EntryCount()) RaiseNative(20024, "Internal index error");
    FLeaf.DeleteAt(SessionID, Pos, Path);
}

void TORQBTreePage::InsertLeafEntryAt(int32_t SessionID, const uint8_t* Key, const uint8_t* Value, int32_t Pos,
                                      TORQKeyPath& Path) {
    // For an insert, Pos may equal the count, which appends.
    if (!IsLeaf() || Pos < 0 || Pos > EntryCount()) RaiseNative(20024, "Internal index error");
    FLeaf.InsertAt(SessionID, Key, Value, Pos, Path);
}

// Separators belong only to inner pages. Called on a leaf, it raises 20020.
void TORQBTreePage::InsertSeparator(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path, int32_t ChildPageNo) {
    if (IsLeaf()) RaiseNative(20020, "Internal index error");
    FNode.InsertSeparator(SessionID, Key, Path, ChildPageNo);
}

void TORQBTreePage::RemoveChildEntry(int32_t SessionID, TORQKeyPath& Path, bool MergedIntoPrev,
                                     const uint8_t* SeparatorKey) {
    if (IsLeaf()) RaiseNative(20024, "Internal index error");
    FNode.RemoveChildEntry(SessionID, Path, MergedIntoPrev, SeparatorKey);
}

// ---------------------------------------------------------------------------------
// Operations shared by both controllers

int TORQBTreePageController::CompareKeyAt(bool FullCompare, int32_t SessionID, int32_t Index, const uint8_t* Key) {
    // Every step of every search: the entry's place is worked out once for its key and value.
    uint8_t* entry = FPage.KeyAt(Index);
    // In each entry the value follows the key directly, so entry + KeySize() is the value the key
    // comparison may need.
    return FPage.KeyRef().CompareKeys(Key, entry, entry + FPage.KeySize(), nullptr, SessionID, FullCompare);
}

int TORQBTreePageController::CompareValueAt(const uint8_t* Value, int32_t Index) {
    return CompareValues(Value, FPage.ValueAt(Index), FPage.ValueSize());
}

// The answer lets an insert append at the end without a search. When it returns false, the caller
// searches in full, so false is always an answer that is still correct.
bool TORQBTreePageController::BeyondLastEntry(bool FullCompare, int32_t SessionID, int32_t Start,
                                              const uint8_t* Value, const uint8_t* Key) {
    // Entries stand in ascending order, so a key above the last is above every one, and a
    // binary search compares it greater at each step. An inner page's equal separator is
    // left to the search, which asks the child.
    const int32_t last = FPage.EntryCount() - 1;
    // When the key reference does not order whole keys, the shortcut is never taken.
    if (!FPage.KeyRef().OrdersWhole) return false;
    // No entry to compare (an empty leaf, an inner page of one child): the search ends at
    // the count all the same.
    if (last < Start) return FPage.IsLeaf() || last >= 0;
    // A positive result means Key is above the last entry. When the keys are equal, only a leaf
    // with a Value lets the value decide.
    const int c = CompareKeyAt(FullCompare, SessionID, last, Key);
    if (c != 0) return c > 0;
    return Value != nullptr && FPage.IsLeaf() && CompareValueAt(Value, last) > 0;
}

// Returns an index and sets Outcome. With feFound it is the matching entry; feLeftmost and
// feRightmost walk to that end of the run of equal keys. With feNotFound it is the insertion
// point: the first entry above Key, or the count. Example: keys [1,3,3,5] from Start 0. For Key 3
// with feLeftmost, mid 1 matches and the walk stops at 1. For Key 4, lo moves to 2, then 3, and 3
// is returned as not found.
int32_t TORQBTreePageController::FindEntry(bool FullCompare, int32_t SessionID, int32_t Mode, int32_t Start,
                                           const uint8_t* Value, const uint8_t* Key, int32_t& Outcome) {
    const int32_t count = FPage.EntryCount();
    // An empty page returns 0 with feEmpty, which callers that only test for feFound treat as not
    // found.
    if (count == 0) {
        Outcome = feEmpty;
        return 0;
    }
    // In a run of equal keys most entries hold the search key's very bytes: where the key
    // reference says that settles them, a byte compare stands in for the key compare.
    const bool sameBytesEqual = Key != nullptr && FPage.KeyRef().SameBytesCompareEqual(Key, FullCompare);
    // Inner pages pass Start 1, so entry 0, whose key is never compared, is left out of the
    // search.
    int32_t lo = Start;
    int32_t hi = count - 1;
    // An inner page compares a value by loading the child: within a run of equal keys the
    // run's two ends are tried first, which settles at once the record appended last or
    // the oldest one, the common inserts and deletes of a log.
    bool runEndsTried = Value == nullptr || (Mode != feAny && Mode != feAnyFromRunStart) || FPage.IsLeaf();
    // The entries' place and size are the page's for the whole search: worked out once.
    TORQBTreeKeyRef& ref = FPage.KeyRef();
    const uint8_t* const entries = FPage.KeyAt(0);
    const int32_t entrySize = FPage.EntrySize();
    const int32_t keySize = FPage.KeySize();
    // Gives the sign of Key compared with the entry at Index. Bytes equal to Key settle it as 0
    // without a call when sameBytesEqual allows it.
    const auto KeyOrder = [&](int32_t Index) {
        const uint8_t* entry = entries + static_cast<std::ptrdiff_t>(Index) * entrySize;
        if (sameBytesEqual && std::memcmp(entry, Key, static_cast<std::size_t>(keySize)) == 0) return 0;
        return ref.CompareKeys(Key, entry, entry + keySize, nullptr, SessionID, FullCompare);
    };
    // The first (last) entry of Key's run within [A, B], B (A) holding Key.
    const auto RunFirst = [&](int32_t A, int32_t B) {
        // B stays on an entry of the run and the entries are ascending, so the loop ends on the
        // run's first entry within [A, B].
        while (A < B) {
            const int32_t m = A + (B - A) / 2;
            if (KeyOrder(m) == 0) B = m;
            else A = m + 1;
        }
        return A;
    };
    const auto RunLast = [&](int32_t A, int32_t B) {
        while (A < B) {
            // Rounding the midpoint up keeps A moving forward. Example: A 2, B 3 gives m 3, where
            // rounding down would give m 2 again and loop forever.
            const int32_t m = A + (B - A + 1) / 2;
            if (KeyOrder(m) == 0) A = m;
            else B = m - 1;
        }
        return A;
    };
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        int c = KeyOrder(mid);
        // Used by Delete on inner pages. It tries the first child of the run first, then the last,
        // comparing the record against each child's first entry.
        if (c == 0 && !runEndsTried && Mode == feAnyFromRunStart) {
            runEndsTried = true;
            int32_t a = RunFirst(lo, mid);
            const int first = CompareWithEntry(FullCompare, SessionID, a, Value, Key);
            if (first == 0) {
                Outcome = feFound;
                return a;
            }
            // A record below the first child of the run lies before the run, so the search goes on
            // in [lo, a−1].
            if (first < 0) {
                hi = a - 1;
                continue;
            }
            lo = a + 1;
            if (lo > hi) continue;
            // If the run does not reach lo, there is no second end to try, and the ordinary binary
            // search carries on.
            a = std::max(mid, lo);
            if (a != mid && KeyOrder(a) != 0) continue;
            a = RunLast(a, hi);
            const int last = CompareWithEntry(FullCompare, SessionID, a, Value, Key);
            if (last == 0) {
                Outcome = feFound;
                return a;
            }
            // Above the run's last child, the search goes right of it. Below it, the search stays
            // between the two ends that were tried.
            if (last > 0) lo = a + 1;
            else hi = a - 1;
            continue;
        }
        // Used for inner-page searches with a value that are not started at the run: the last
        // child of the run is tried first, because an appended record usually belongs there.
        if (c == 0 && !runEndsTried) {
            runEndsTried = true;
            int32_t a = RunLast(mid, hi);
            const int last = CompareWithEntry(FullCompare, SessionID, a, Value, Key);
            if (last == 0) {
                Outcome = feFound;
                return a;
            }
            if (last > 0) {
                // What follows the run within the bounds is above Key, ordered as the
                // entries are: the search would end here.
                Outcome = feNotFound;
                return a + 1;
            }
            // Below the run's last child: the search is narrowed to before it, and the run's first
            // end is tried next.
            hi = a - 1;
            a = RunFirst(lo, mid);
            // When the run's first entry is past hi, no end of the run is left to try inside the
            // bounds, and the ordinary search goes on.
            if (a > hi) continue;
            const int first = CompareWithEntry(FullCompare, SessionID, a, Value, Key);
            if (first == 0) {
                Outcome = feFound;
                return a;
            }
            if (first < 0) hi = a - 1;
            else lo = a + 1;
            continue;
        }
        // From here a leaf compares values in place. An inner page loads the child at mid and
        // compares the record against that child's first entry.
        if (c == 0 && Value != nullptr) c = CompareWithEntry(FullCompare, SessionID, mid, Value, Key);
        if (c < 0) {
            hi = mid - 1;
        } else if (c > 0) {
            lo = mid + 1;
        } else {
            Outcome = feFound;
            int32_t i = mid;
            // The walk to the end of the run is linear, so its cost grows with the number of equal
            // keys.
            if (Mode == feLeftmost) {
                while (i - 1 >= Start && KeyOrder(i - 1) == 0) --i;
            } else if (Mode == feRightmost) {
                while (i + 1 <= count - 1 && KeyOrder(i + 1) == 0) ++i;
            }
            return i;
        }
    }
    // lo is the insertion point: the first entry above Key, or the count when Key is above them
    // all.
    Outcome = feNotFound;
    return lo;
}

// Entries from Pos up move one place, the key slot is zeroed, and the key is written when given. A
// null key, which the root split passes for entry 0, leaves the slot zero. Example: count 3 and
// Pos 1 move entries 1 and 2 to places 2 and 3.
void TORQBTreePageController::InsertEntryAt(const uint8_t* Key, const uint8_t* Value, int32_t Pos) {
    const int32_t size = FPage.EntrySize();
    // The one case of a buffer beyond the page size: the split that follows brings the
    // entries back within it.
    if (!FPage.HasRoom()) FPage.Resize(FPage.GetPageSize() + size);
    FPage.MarkModified();
    const int32_t count = FPage.EntryCount();
    std::memmove(FPage.KeyAt(Pos + 1), FPage.KeyAt(Pos), static_cast<std::size_t>((count - Pos) * size));
    std::memset(FPage.KeyAt(Pos), 0, FPage.KeySize());
    if (Key != nullptr) FPage.SetKeyAt(Pos, Key);
    FPage.SetValueAt(Pos, Value);
    FPage.SetEntryCount(count + 1);
}

// Pos is not range-checked here. The last slot is zeroed after the shift, so the bytes past the
// count stay zero.
void TORQBTreePageController::RemoveEntryAt(int32_t Pos) {
    const int32_t count = FPage.EntryCount();
    if (count < 1) RaiseNative(20025, "Index error: page is empty");
    const int32_t size = FPage.EntrySize();
    FPage.MarkModified();
    std::memmove(FPage.KeyAt(Pos), FPage.KeyAt(Pos + 1), static_cast<std::size_t>((count - 1 - Pos) * size));
    std::memset(FPage.KeyAt(count - 1), 0, static_cast<std::size_t>(size));
    FPage.SetEntryCount(count - 1);
}

// The root keeps its own page and moves its entries down. Any other page hands half of its entries
// to a new right neighbour.
void TORQBTreePageController::Split(int32_t SessionID, TORQKeyPath& Path) {
    if (FPage.IsRoot()) SplitRoot(SessionID, Path);
    else SplitPage(SessionID, Path);
}

// This page keeps the first n/2 entries and a new page takes the rest. Example: 7 entries leave 3
// here and move 4. The new page is linked in between this page and its old next page, whose prev
// link is changed too. Then the parent receives the new page's first key as a separator, which may
// split the parent in turn.
void TORQBTreePageController::SplitPage(int32_t SessionID, TORQKeyPath& Path) {
    const int32_t n = FPage.EntryCount();
    const int32_t h = n / 2;
    TORQBTreePageHolder right = FPage.NewPage(SessionID);
    right->CopyEntriesFrom(FPage, h, n - h);
    right->SetNextPageNo(FPage.NextPageNo());
    right->SetPrevPageNo(FPage.GetPageNo());
    right->MarkModified();
    if (right->NextPageNo() != -1) {
        TORQBTreePageHolder next = FPage.LoadPage(SessionID, right->NextPageNo());
        next->SetPrevPageNo(right->GetPageNo());
        next->MarkModified();
    }
    FPage.MarkModified();
    FPage.SetNextPageNo(right->GetPageNo());
    FPage.SetEntryCount(h);
    FPage.ZeroEntriesFrom(h);
    FPage.MarkModified();

    // The path must already hold the parent's level, pushed on the way down. The guard points the
    // current level at that parent while the separator goes in.
    TLevelUp up(Path);
    TORQBTreePageHolder parent = FPage.LoadPage(SessionID, Path.CurrentPageNo());
    parent->InsertSeparator(SessionID, right->KeyAt(0), Path, right->GetPageNo());
    parent->MarkModified();
}

// The root keeps its page number: its entries move into two new pages, and it becomes an inner
// page of two entries, a null key for the left page and the right page's first key. Both copies
// took the root's header, so each is marked as no longer root.
void TORQBTreePageController::SplitRoot(int32_t SessionID, TORQKeyPath& Path) {
    const int32_t n = FPage.EntryCount();
    const int32_t h = n / 2;
    TORQBTreePageHolder left = FPage.NewPage(SessionID);
    TORQBTreePageHolder right = FPage.NewPage(SessionID);
    left->CopyEntriesFrom(FPage, 0, h);
    right->CopyEntriesFrom(FPage, h, n - h);
    left->SetIsRoot(false);
    right->SetIsRoot(false);
    left->SetNextPageNo(right->GetPageNo());
    right->SetPrevPageNo(left->GetPageNo());
    left->MarkModified();
    right->MarkModified();

    FPage.MarkModified();
    FPage.SetIsLeaf(false);
    FPage.SetEntryCount(0);
    FPage.ZeroEntriesFrom(0);
    // With 0 or 1 entries, InsertSeparator appends at the count and does not read Path, so these
    // two calls put left at 0 and right at 1.
    FPage.InsertSeparator(SessionID, nullptr, Path, left->GetPageNo());
    FPage.InsertSeparator(SessionID, right->KeyAt(0), Path, right->GetPageNo());
    FPage.MarkModified();
}

// The left neighbour is tried first and the right only when that merge is refused. The root has no
// neighbours to merge with and returns false.
bool TORQBTreePageController::MergeWithSibling(int32_t SessionID, TORQKeyPath& Path) {
    if (FPage.IsRoot()) return false;
    bool merged = false;
    if (FPage.PrevPageNo() != -1) merged = TryMergeWith(SessionID, Path, FPage.PrevPageNo(), true);
    if (!merged && FPage.NextPageNo() != -1) merged = TryMergeWith(SessionID, Path, FPage.NextPageNo(), false);
    return merged;
}

// This page's entries go into the neighbour, which stays. This page is then freed for the session.
bool TORQBTreePageController::TryMergeWith(int32_t SessionID, TORQKeyPath& Path, int32_t NeighbourNo, bool IsLeft) {
    TORQBTreePageHolder neighbour = FPage.LoadPage(SessionID, NeighbourNo);
    if (!FPage.CanMergeWith(*neighbour)) return false;
    if (IsLeft) MergeIntoPrev(SessionID, Path, *neighbour);
    else MergeIntoNext(SessionID, Path, *neighbour);
    FPage.FreePage(SessionID, FPage.GetPageNo());
    return true;
}

// This page is unlinked from the chain, its entries are appended to Prev, and the parent removes
// this page's entry at the path's level. Prev takes over this page's next link.
void TORQBTreePageController::MergeIntoPrev(int32_t SessionID, TORQKeyPath& Path, TORQBTreePage& Prev) {
    if (FPage.NextPageNo() != -1) {
        TORQBTreePageHolder next = FPage.LoadPage(SessionID, FPage.NextPageNo());
        next->SetPrevPageNo(FPage.PrevPageNo());
        next->MarkModified();
    }
    TLevelUp up(Path);
    TORQBTreePageHolder parent = FPage.LoadPage(SessionID, Path.CurrentPageNo());
    // Entry 0 of an inner page becomes a compared separator in its new page.
    if (!FPage.IsLeaf() && FPage.EntryCount() > 0) {
        TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(0));
        FPage.MarkModified();
        child->GetFirstKey(SessionID, FPage.KeyAt(0));
    }
    // Runs after entry 0 has been given its real key, so Prev never ends up holding an uncompared
    // key in the middle.
    Prev.AppendEntriesFrom(FPage, 0, FPage.EntryCount());
    Prev.SetNextPageNo(FPage.NextPageNo());
    Prev.MarkModified();
    FPage.MarkModified();
    parent->RemoveChildEntry(SessionID, Path, true, nullptr);
}

// Mirrors MergeIntoPrev. Next's old entry 0 is no longer first once this page's entries go in
// front of it, so it first gets the real first key of its child.
void TORQBTreePageController::MergeIntoNext(int32_t SessionID, TORQKeyPath& Path, TORQBTreePage& Next) {
    if (FPage.PrevPageNo() != -1) {
        TORQBTreePageHolder prev = FPage.LoadPage(SessionID, FPage.PrevPageNo());
        prev->SetNextPageNo(FPage.NextPageNo());
        prev->MarkModified();
    }
    TLevelUp up(Path);
    TORQBTreePageHolder parent = FPage.LoadPage(SessionID, Path.CurrentPageNo());
    if (!Next.IsLeaf() && Next.EntryCount() > 0) {
        TORQBTreePageHolder child = FPage.LoadPage(SessionID, Next.ChildAt(0));
        Next.MarkModified();
        child->GetFirstKey(SessionID, Next.KeyAt(0));
    }
    // The neighbour's subtree now begins with this page's first key: the real lower bound
    // that the separator before it must carry (never the uncompared key of entry 0).
    TORQKeyBuffer separator(FPage.KeyRef().KeySize);
    // An empty page has no first key, so the parent gets a null separator and changes no bound.
    bool haveSeparator = false;
    if (FPage.EntryCount() > 0) {
        FPage.GetFirstKey(SessionID, separator.Get());
        haveSeparator = true;
    }
    Next.PrependEntriesFrom(FPage, 0, FPage.EntryCount());
    Next.SetPrevPageNo(FPage.PrevPageNo());
    Next.MarkModified();
    FPage.MarkModified();
    parent->RemoveChildEntry(SessionID, Path, false, haveSeparator ? separator.Get() : nullptr);
}

// ---------------------------------------------------------------------------------
// Leaf controller

int TORQBTreeLeafController::CompareWithEntry(bool, int32_t, int32_t Index, const uint8_t* Value, const uint8_t*) {
    // A leaf entry holds the value itself, so a record is compared in place with no child to load.
    return CompareValueAt(Value, Index);
}

// When the previous insert into this tree went to the end and this record is above the last entry,
// it is appended without a search. Otherwise FindEntry with key and value gives its place.
void TORQBTreeLeafController::Insert(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path,
                                     const uint8_t* Value) {
    TORQBTreeKeyRef& ref = FPage.KeyRef();
    const int32_t count = FPage.EntryCount();
    int32_t pos = count;
    if (!(ref.LastInsertAtEnd && BeyondLastEntry(true, SessionID, 0, Value, Key))) {
        int32_t outcome = 0;
        pos = FindEntry(true, SessionID, feAny, 0, Value, Key, outcome);
    }
    InsertAt(SessionID, Key, Value, pos, Path);
}

void TORQBTreeLeafController::InsertAt(int32_t SessionID, const uint8_t* Key, const uint8_t* Value, int32_t Pos,
                                       TORQKeyPath& Path) {
    TORQBTreeKeyRef& ref = FPage.KeyRef();
    // Remembered on the key reference shared by the tree's views, for the next insert's shortcut.
    // It is set only when keys order whole, because BeyondLastEntry relies on that.
    ref.LastInsertAtEnd = ref.OrdersWhole && Pos == FPage.EntryCount();
    InsertEntryAt(Key, Value, Pos);
    // After a split this leaf's level is not pushed. Only an insert without a split leaves the
    // leaf's page and entry on the path.
    if (FPage.IsOverfull()) {
        Split(SessionID, Path);
    } else {
        FPage.MarkModified();
        Path.Push(FPage.GetPageNo(), Pos, FPage.EntryCount());
    }
}

// Returns the index of the entry holding Value, or -1. A null key cannot be searched by key, so
// every entry's value is compared in turn.
int32_t TORQBTreeLeafController::FindExact(int32_t SessionID, const uint8_t* Key, const uint8_t* Value) {
    const int32_t count = FPage.EntryCount();
    if (Key == nullptr) {
        for (int32_t i = 0; i < count; ++i)
            if (CompareValueAt(Value, i) == 0) return i;
        return -1;
    }
    int32_t outcome = 0;
    // Entries of one key stand in record-id order (an insert places them so): a search
    // over key and value finds the entry in a run of equal keys without walking it. Any
    // entry it finds is the one (one entry per record); the walk below stays for a
    // page whose run is not in that order.
    int32_t i = FindEntry(true, SessionID, feAny, 0, Value, Key, outcome);
    if (outcome == feFound) return i;
    i = FindEntry(true, SessionID, feLeftmost, 0, nullptr, Key, outcome);
    if (outcome != feFound) return -1;
    // The walk starts at the run's first entry and ends at the first value match, the end of the
    // page, or the first entry whose key no longer compares equal.
    while (CompareValueAt(Value, i) != 0) {
        ++i;
        if (i >= count || CompareKeyAt(false, SessionID, i, Key) != 0) return -1;
    }
    return i;
}

bool TORQBTreeLeafController::Delete(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path,
                                     const uint8_t* Value) {
    const int32_t pos = FindExact(SessionID, Key, Value);
    if (pos < 0) return false;
    DeleteAt(SessionID, pos, Path);
    return true;
}

void TORQBTreeLeafController::DeleteAt(int32_t SessionID, int32_t pos, TORQKeyPath& Path) {
    RemoveEntryAt(pos);
    FPage.MarkModified();
    // The path tells the caller what moved: with the leaf's own level pushed, only the
    // entries after pos in this leaf did (one place down); cleared, pages merged.
    if (FPage.IsUnderfull() && MergeWithSibling(SessionID, Path))
        Path.Clear();
    else
        Path.Push(FPage.GetPageNo(), pos, FPage.EntryCount());
}

// A leaf frees only itself, and a root kept with KeepRoot stays.
void TORQBTreeLeafController::FreePages(int32_t SessionID, bool KeepRoot) {
    if (!(FPage.IsRoot() && KeepRoot)) FPage.FreePage(SessionID, FPage.GetPageNo());
}

// Each pair of neighbouring entries must not fall in key order. When the stored key is the whole
// key, equal keys also need strictly rising values. A fault raises 20028 with the first entry of
// the pair.
void TORQBTreeLeafController::CheckIntegrity(int32_t SessionID, TORQKeyPath&) {
    TORQBTreeKeyRef& ref = FPage.KeyRef();
    const bool exact = ref.KeySize == ref.FullKeySize;
    for (int32_t i = 0; i + 1 < FPage.EntryCount(); ++i) {
        const int k = ref.CompareKeys(FPage.KeyAt(i), FPage.KeyAt(i + 1), FPage.ValueAt(i + 1), FPage.ValueAt(i),
                                      SessionID, false);
        const int v = CompareValues(FPage.ValueAt(i), FPage.ValueAt(i + 1), FPage.ValueSize());
        if (exact ? (k > 0 || (k == 0 && v >= 0)) : k > 0) RaiseIntegrity(20028, FPage.GetPageNo(), i);
    }
}

bool TORQBTreeLeafController::FindRecord(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path,
                                         const uint8_t* Value) {
    const int32_t pos = FindExact(SessionID, Key, Value);
    if (pos < 0) return false;
    // The leaf's level is pushed only on success, so a miss leaves the path as the inner pages
    // left it.
    Path.Push(FPage.GetPageNo(), pos, FPage.EntryCount());
    return true;
}

bool TORQBTreeLeafController::First(int32_t, TORQKeyPath& Path) {
    if (FPage.EntryCount() == 0) return false;
    Path.Push(FPage.GetPageNo(), 0, FPage.EntryCount());
    return true;
}

bool TORQBTreeLeafController::Last(int32_t, TORQKeyPath& Path) {
    if (FPage.EntryCount() == 0) return false;
    Path.Push(FPage.GetPageNo(), FPage.EntryCount() - 1, FPage.EntryCount());
    return true;
}

// Returns the first index in this leaf that meets Condition against Key, or -1. Example with keys
// [1,3,3,5] and Key 3: scGreater finds the rightmost 3 at 2 and steps to 3, the entry 5.
// scGreaterOrEqual gives 1.
int32_t TORQBTreeLeafController::FindFirstMatching(int32_t SessionID, int32_t Condition, const uint8_t* Key) {
    const int32_t count = FPage.EntryCount();
    int32_t outcome = 0;
    int32_t p = 0;
    switch (Condition) {
        case scEqual:
            p = FindEntry(true, SessionID, feLeftmost, 0, nullptr, Key, outcome);
            return outcome == feFound ? p : -1;
        // Any entry before the first place of Key is below it, so entry 0 qualifies whenever that
        // place is at least 1.
        case scLess:
            p = FindEntry(true, SessionID, feLeftmost, 0, nullptr, Key, outcome);
            return p - 1 >= 0 ? 0 : -1;
        case scGreater:
            p = FindEntry(true, SessionID, feRightmost, 0, nullptr, Key, outcome);
            if (outcome == feFound) ++p;
            return p < count ? p : -1;
        case scLessOrEqual:
            p = FindEntry(true, SessionID, feLeftmost, 0, nullptr, Key, outcome);
            if (outcome != feFound) --p;
            return p >= 0 ? 0 : -1;
        case scGreaterOrEqual:
            p = FindEntry(true, SessionID, feLeftmost, 0, nullptr, Key, outcome);
            return p < count ? p : -1;
        default:
            return count > 0 ? 0 : -1;
    }
}

// Returns the last index in this leaf that meets Condition, or -1. With keys [1,3,3,5] and Key 3,
// scLess gives 0 and scLessOrEqual gives 2. For scGreater and scGreaterOrEqual, if any entry
// qualifies then the last one does.
int32_t TORQBTreeLeafController::FindLastMatching(int32_t SessionID, int32_t Condition, const uint8_t* Key) {
    const int32_t count = FPage.EntryCount();
    int32_t outcome = 0;
    int32_t p = 0;
    switch (Condition) {
        case scEqual:
            p = FindEntry(true, SessionID, feRightmost, 0, nullptr, Key, outcome);
            return outcome == feFound ? p : -1;
        case scLess:
            p = FindEntry(true, SessionID, feLeftmost, 0, nullptr, Key, outcome) - 1;
            return p >= 0 ? p : -1;
        case scGreater:
            p = FindEntry(true, SessionID, feRightmost, 0, nullptr, Key, outcome);
            if (outcome == feFound) ++p;
            return p < count ? count - 1 : -1;
        case scLessOrEqual:
            p = FindEntry(true, SessionID, feRightmost, 0, nullptr, Key, outcome);
            if (outcome != feFound) --p;
            return p >= 0 ? p : -1;
        case scGreaterOrEqual:
            p = FindEntry(true, SessionID, feAny, 0, nullptr, Key, outcome);
            return p < count ? count - 1 : -1;
        default:
            return count > 0 ? count - 1 : -1;
    }
}

bool TORQBTreeLeafController::FindKey(int32_t SessionID, bool Forward, TORQKeyPath& Path, int32_t Condition,
                                      const uint8_t* Key) {
    // Without a key there is nothing to test, so the first or last entry is taken.
    if (Key == nullptr) Condition = scNone;
    const int32_t pos = Forward ? FindFirstMatching(SessionID, Condition, Key)
                                : FindLastMatching(SessionID, Condition, Key);
    if (pos < 0) return false;
    Path.Push(FPage.GetPageNo(), pos, FPage.EntryCount());
    return true;
}

// Either pointer may be null, and only the other part is copied. Index is not range-checked beyond
// the empty page.
void TORQBTreeLeafController::CopyEntry(int32_t Index, uint8_t* Key, uint8_t* Value) {
    // Reading an entry of an empty page would hand out bytes that are no entry at all.
    if (FPage.EntryCount() == 0) RaiseNative(20025, "Index error: page is empty");
    if (Key != nullptr) std::memcpy(Key, FPage.KeyAt(Index), FPage.KeySize());
    if (Value != nullptr) std::memcpy(Value, FPage.ValueAt(Index), static_cast<std::size_t>(FPage.ValueSize()));
}

void TORQBTreeLeafController::GetFirstKey(int32_t, uint8_t* Key) { CopyEntry(0, Key, nullptr); }
void TORQBTreeLeafController::GetLastKey(int32_t, uint8_t* Key) { CopyEntry(FPage.EntryCount() - 1, Key, nullptr); }
void TORQBTreeLeafController::GetFirstEntry(int32_t, uint8_t* Key, uint8_t* Value) { CopyEntry(0, Key, Value); }

void TORQBTreeLeafController::GetLastEntry(int32_t, uint8_t* Key, uint8_t* Value) {
    CopyEntry(FPage.EntryCount() - 1, Key, Value);
}

// ---------------------------------------------------------------------------------
// Inner-page controller

int TORQBTreeNodeController::CompareWithEntry(bool, int32_t SessionID, int32_t Index, const uint8_t* Value,
                                              const uint8_t* Key) {
    // The record's key is compared with the child's first key, and the value decides when the keys
    // are equal. An entry key whose bytes equal Key is taken as equal when the key reference
    // allows it, without calling the comparison.
    TORQBTreeKeyRef& ref = FPage.KeyRef();
    // The child's first entry mostly lies in the search key's own run: its bytes settle it
    // where the key reference allows.
    const auto order = [&](const uint8_t* EntryKey, const uint8_t* EntryValue) {
        int c = std::memcmp(EntryKey, Key, static_cast<std::size_t>(ref.KeySize)) == 0 &&
                        ref.SameBytesCompareEqual(Key, true)
                    ? 0
                    : ref.CompareKeys(Key, EntryKey, EntryValue, Value, SessionID, true);
        if (c == 0) c = CompareValues(Value, EntryValue, ref.ValueSize);
        return c;
    };
    // The child at Index is loaded. A non-empty leaf child is compared in place while it is held.
    // Any other child has its first entry copied by descending, and is released before the
    // comparison.
    TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(Index));
    // Compared where it stands, the page held meanwhile: no copy of the entry.
    if (child->IsLeaf() && child->EntryCount() > 0) return order(child->KeyAt(0), child->ValueAt(0));
    TORQKeyBuffer firstKey(ref.KeySize);
    TORQKeyBuffer firstValue(ref.ValueSize);
    child->GetFirstEntry(SessionID, firstKey.Get(), firstValue.Get());
    child.reset();
    return order(firstKey.Get(), firstValue.Get());
}

// With the append shortcut, the last child is chosen. Otherwise the search starts at 1 and, when
// nothing matches, steps back one to the child whose separator lies below the record. Example:
// separators [_,10,20] and key 15 give insertion point 2, so child 1 is chosen.
void TORQBTreeNodeController::Insert(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path,
                                     const uint8_t* Value) {
    int32_t pos = FPage.EntryCount() - 1;
    if (!(FPage.KeyRef().LastInsertAtEnd && BeyondLastEntry(false, SessionID, 1, nullptr, Key))) {
        int32_t outcome = 0;
        pos = FindEntry(false, SessionID, feAny, 1, Value, Key, outcome);
        if (outcome != feFound) --pos;
    }
    // This level is pushed before the descent, so a split below can reach this page through the
    // path.
    Path.Push(FPage.GetPageNo(), pos, FPage.EntryCount());
    TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(pos));
    child->Insert(SessionID, Key, Path, Value);
}

bool TORQBTreeNodeController::Delete(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path,
                                     const uint8_t* Value) {
    int32_t outcome = 0;
    // The search starts from the run's ends, comparing the record with children's first entries. A
    // miss steps back to the child whose range holds the record.
    int32_t pos = FindEntry(false, SessionID, feAnyFromRunStart, 1, Value, Key, outcome);
    if (outcome != feFound) --pos;
    Path.Push(FPage.GetPageNo(), pos, FPage.EntryCount());
    TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(pos));
    return child->Delete(SessionID, Key, Path, Value);
}

// A page number of -1 names no page, and nothing is freed. Children are freed before this page,
// and TDescent stops links that lead back up.
void TORQBTreeNodeController::FreePages(int32_t SessionID, bool KeepRoot) {
    if (FPage.GetPageNo() == -1) return;
    const TDescent descent;
    for (int32_t i = 0; i < FPage.EntryCount(); ++i) {
        TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(i));
        child->FreePages(SessionID, KeepRoot);
    }
    if (!(FPage.IsRoot() && KeepRoot)) FPage.FreePage(SessionID, FPage.GetPageNo());
}

// Each child is checked for a cycle and for sibling links that match its neighbours, then
// recursively. After that, every separator from 1 on must be in ascending order. Child i−1 must
// end at or below separator i, and child i+1 must start at or above separator i+1. With whole
// keys, equal keys across that gap need rising values.
void TORQBTreeNodeController::CheckIntegrity(int32_t SessionID, TORQKeyPath& Path) {
    const int32_t count = FPage.EntryCount();
    const int32_t pageNo = FPage.GetPageNo();
    for (int32_t i = 0; i < count; ++i) {
        // When this page is already on the path, a child link has led back up, and 20032 is raised
        // before the descent would repeat.
        if (Path.ContainsPage(pageNo))
            RaiseNativeFmt(20032, "Index integrity error. Circular links. PageNo=%d EntryNo=%d", {pageNo, i});
        Path.Push(pageNo, i, count);
        {
            TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(i));
            // Neighbouring children must point at each other through their prev and next links, or
            // 20033 or 20034 is raised.
            if (i > 0 && child->PrevPageNo() != FPage.ChildAt(i - 1))
                RaiseNativeFmt(20033, "Index integrity error. Invlaid leaf link. PageNo=%d EntryNo=%d", {pageNo, i});
            if (i < count - 1 && child->NextPageNo() != FPage.ChildAt(i + 1))
                RaiseNativeFmt(20034, "Index integrity error. Invlaid leaf link. PageNo=%d EntryNo=%d", {pageNo, i});
            child->CheckIntegrity(SessionID, Path);
        }
        // Popping after each child puts the path back on this page before the next child is
        // pushed.
        Path.Pop();
    }
    TORQBTreeKeyRef& ref = FPage.KeyRef();
    const bool exact = ref.KeySize == ref.FullKeySize;
    TORQKeyBuffer lastKey(ref.KeySize), lastValue(ref.ValueSize), firstKey(ref.KeySize), firstValue(ref.ValueSize);
    for (int32_t i = 1; i + 1 < count; ++i) {
        if (ref.CompareKeys(FPage.KeyAt(i), FPage.KeyAt(i + 1), nullptr, nullptr, SessionID, false) > 0)
            RaiseIntegrity(20029, pageNo, i);
        {
            TORQBTreePageHolder before = FPage.LoadPage(SessionID, FPage.ChildAt(i - 1));
            before->GetLastEntry(SessionID, lastKey.Get(), lastValue.Get());
        }
        {
            TORQBTreePageHolder after = FPage.LoadPage(SessionID, FPage.ChildAt(i + 1));
            after->GetFirstEntry(SessionID, firstKey.Get(), firstValue.Get());
        }
        if (ref.CompareKeys(lastKey.Get(), FPage.KeyAt(i), nullptr, nullptr, SessionID, false) > 0)
            RaiseIntegrity(20030, pageNo, i);
        if (ref.CompareKeys(firstKey.Get(), FPage.KeyAt(i + 1), nullptr, nullptr, SessionID, false) < 0)
            RaiseIntegrity(20031, pageNo, i);
        if (exact && ref.CompareKeys(lastKey.Get(), firstKey.Get(), nullptr, nullptr, SessionID, false) == 0 &&
            CompareValues(lastValue.Get(), firstValue.Get(), ref.ValueSize) >= 0)
            RaiseIntegrity(20194, pageNo, i);
    }
}

// Each child whose range may hold Key is tried in turn, with this level pushed. A child without
// the record has the level popped again, so the next try starts from the same path.
bool TORQBTreeNodeController::FindRecord(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path,
                                         const uint8_t* Value) {
    int32_t first = 0, last = -1;
    ChildRange(SessionID, scEqual, Key, first, last);
    for (int32_t i = first; i <= last; ++i) {
        TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(i));
        Path.Push(FPage.GetPageNo(), i, FPage.EntryCount());
        if (child->FindRecord(SessionID, Key, Path, Value)) return true;
        Path.Pop();
    }
    return false;
}

// Descends along entry 0 at every level down to a leaf. An empty inner page gives false without a
// push.
bool TORQBTreeNodeController::First(int32_t SessionID, TORQKeyPath& Path) {
    if (FPage.EntryCount() == 0) return false;
    TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(0));
    Path.Push(FPage.GetPageNo(), 0, FPage.EntryCount());
    return child->First(SessionID, Path);
}

bool TORQBTreeNodeController::Last(int32_t SessionID, TORQKeyPath& Path) {
    const int32_t count = FPage.EntryCount();
    if (count == 0) return false;
    TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(count - 1));
    Path.Push(FPage.GetPageNo(), count - 1, count);
    return child->Last(SessionID, Path);
}

// Sets FirstChild and LastChild to the children whose subtrees may hold entries meeting Condition.
// Example: separators [_,10,20,20,30] and Key 20 with scEqual. The leftmost match is at 2, so
// FirstChild is 1, since that child may hold the start of the run of 20s. The rightmost match is
// 3, so LastChild is 3.
void TORQBTreeNodeController::ChildRange(int32_t SessionID, int32_t Condition, const uint8_t* Key,
                                         int32_t& FirstChild, int32_t& LastChild) {
    const int32_t count = FPage.EntryCount();
    FirstChild = 0;
    LastChild = count - 1;
    // Without a key or condition, every child is a candidate.
    if (Key == nullptr || Condition == scNone) return;
    // Separators are compared by their kept prefix only. Where a prefix ties with the
    // bound, the full values beyond it may lie on either side of the bound, so a strict
    // bound enters every child its non-strict twin enters; the leaves decide on the full
    // values, and a child holding none beyond the bound hands on to the next.
    const std::vector<TORQKeyColumn>& columns = FPage.KeyRef().Columns;
    if (std::any_of(columns.begin(), columns.end(), [](const TORQKeyColumn& c) { return c.Spare != 0; })) {
        if (Condition == scGreater) Condition = scGreaterOrEqual;
        else if (Condition == scLess) Condition = scLessOrEqual;
    }
    int32_t outcome = 0;
    int32_t f = 0;
    switch (Condition) {
        case scEqual:
            f = FindEntry(false, SessionID, feLeftmost, 1, nullptr, Key, outcome);
            // The child before the first equal separator may hold the start of the run, so the
            // range starts one earlier.
            FirstChild = f > 0 ? f - 1 : 0;
            if (outcome == feFound) LastChild = FindEntry(false, SessionID, feRightmost, 1, nullptr, Key, outcome);
            else LastChild = FirstChild;
            break;
        case scLess:
            // Children before the first place of Key hold only smaller keys. Example: for Key 20
            // above, f 2 gives LastChild 1.
            LastChild = FindEntry(false, SessionID, feLeftmost, 1, nullptr, Key, outcome) - 1;
            break;
        case scGreater:
            f = FindEntry(false, SessionID, feRightmost, 1, nullptr, Key, outcome);
            FirstChild = outcome == feFound ? f : f - 1;
            break;
        case scLessOrEqual:
            f = FindEntry(false, SessionID, feRightmost, 1, nullptr, Key, outcome);
            LastChild = outcome == feFound ? f : f - 1;
            break;
        case scGreaterOrEqual:
            FirstChild = FindEntry(false, SessionID, feLeftmost, 1, nullptr, Key, outcome) - 1;
            break;
        default:
            break;
    }
    // The result is clamped to real children, so an index of -1 becomes 0.
    FirstChild = std::max(FirstChild, 0);
    LastChild = std::min(LastChild, count - 1);
}

// Candidate children are visited in the search's direction. The first child that finds a match
// ends the search, and a child with none has its level popped before the next is tried.
bool TORQBTreeNodeController::FindKey(int32_t SessionID, bool Forward, TORQKeyPath& Path, int32_t Condition,
                                      const uint8_t* Key) {
    int32_t first = 0, last = -1;
    ChildRange(SessionID, Condition, Key, first, last);
    const int32_t step = Forward ? 1 : -1;
    for (int32_t i = Forward ? first : last; Forward ? i <= last : i >= first; i += step) {
        TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(i));
        Path.Push(FPage.GetPageNo(), i, FPage.EntryCount());
        if (child->FindKey(SessionID, Forward, Path, Condition, Key)) return true;
        Path.Pop();
    }
    return false;
}

void TORQBTreeNodeController::GetFirstKey(int32_t SessionID, uint8_t* Key) {
    GetFirstEntry(SessionID, Key, nullptr);
}

void TORQBTreeNodeController::GetLastKey(int32_t SessionID, uint8_t* Key) { GetLastEntry(SessionID, Key, nullptr); }

// Descends along each first child to a leaf. With a null Value, the key-only path is taken.
void TORQBTreeNodeController::GetFirstEntry(int32_t SessionID, uint8_t* Key, uint8_t* Value) {
    const TDescent descent;
    if (FPage.EntryCount() == 0) RaiseNative(20025, "Index error: page is empty");
    TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(0));
    if (Value == nullptr) child->GetFirstKey(SessionID, Key);
    else child->GetFirstEntry(SessionID, Key, Value);
}

void TORQBTreeNodeController::GetLastEntry(int32_t SessionID, uint8_t* Key, uint8_t* Value) {
    const TDescent descent;
    if (FPage.EntryCount() == 0) RaiseNative(20025, "Index error: page is empty");
    TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(FPage.EntryCount() - 1));
    if (Value == nullptr) child->GetLastKey(SessionID, Key);
    else child->GetLastEntry(SessionID, Key, Value);
}

// The new entry goes directly after the child named by the path's current level, which is the
// child that split. Example: entry 2 puts it at 3. With 0 or 1 entries it is appended, as the root
// split needs. The child page number is stored as a 4-byte little-endian value. An overfull page
// then splits, which climbs further up the path.
void TORQBTreeNodeController::InsertSeparator(int32_t SessionID, const uint8_t* Key, TORQKeyPath& Path,
                                              int32_t ChildPageNo) {
    const int32_t count = FPage.EntryCount();
    const int32_t pos = count > 1 ? Path.Levels[Path.CurrentLevel].EntryNo + 1 : count;
    // A path entry that gives a place outside 0..count raises 20020 before the page changes.
    if (pos < 0 || pos > count) RaiseNative(20020, "Internal index error");
    uint8_t value[4];
    StoreLE32(value, static_cast<uint32_t>(ChildPageNo));
    InsertEntryAt(Key, value, pos);
    if (FPage.IsOverfull()) Split(SessionID, Path);
    else FPage.MarkModified();
}

// Removes the entry that the path's current level names: the child that was merged away.
// Separators that bounded the merged subtree are fixed around the removal. Afterwards this page
// may merge in turn, and a root may collapse.
void TORQBTreeNodeController::RemoveChildEntry(int32_t SessionID, TORQKeyPath& Path, bool MergedIntoPrev,
                                               const uint8_t* SeparatorKey) {
    // The level and its entry are checked against the path and the live count, and 20024 is raised
    // when either is out of range.
    const int32_t level = Path.CurrentLevel;
    if (level < 0 || level >= Path.LevelCount) RaiseNative(20024, "Internal index error");
    const int32_t e = Path.Levels[level].EntryNo;
    if (e < 0 || e >= FPage.EntryCount()) RaiseNative(20024, "Internal index error");

    if (!MergedIntoPrev && SeparatorKey != nullptr) {
        // The right neighbour's subtree now starts with the merged entries: the nearest
        // separator bounding it from the left takes their first key.
        for (int32_t l = level; l >= 0; --l) {
            const TORQKeyPathLevel& at = Path.Levels[l];
            // At this page's own level the live count is used. The other levels use the count
            // recorded when the path was pushed.
            const int32_t count = l == level ? FPage.EntryCount() : at.EntryCount;
            // A level whose entry is already the last has no separator to its right, so the search
            // goes one level up.
            if (at.EntryNo >= count - 1) continue;
            if (l == level) {
                FPage.MarkModified();
                FPage.SetKeyAt(at.EntryNo + 1, SeparatorKey);
            } else {
                TORQBTreePageHolder page = FPage.LoadPage(SessionID, at.PageNo);
                page->MarkModified();
                page->SetKeyAt(at.EntryNo + 1, SeparatorKey);
                page->MarkModified();
            }
            break;
        }
    }
    RemoveEntryAt(e);
    FPage.MarkModified();

    if (MergedIntoPrev && e == 0 && FPage.EntryCount() > 0) {
        // This page lost its first subtree to the left: the separator above that bounds
        // it from the left takes the real first key of what remains. (An emptied page
        // goes with its own merge, which repairs the level above.)
        for (int32_t l = level - 1; l >= 0; --l) {
            const TORQKeyPathLevel& at = Path.Levels[l];
            // Entry 0 of an ancestor carries no compared key, so the bound is looked for one level
            // higher.
            if (at.EntryNo < 1) continue;
            TORQKeyBuffer first(FPage.KeyRef().KeySize);
            FPage.GetFirstKey(SessionID, first.Get());
            TORQBTreePageHolder page = FPage.LoadPage(SessionID, at.PageNo);
            page->MarkModified();
            page->SetKeyAt(at.EntryNo, first.Get());
            page->MarkModified();
            break;
        }
    }

    // A root never merges, so a root that did not merge may collapse instead.
    const bool merged = FPage.IsUnderfull() && MergeWithSibling(SessionID, Path);
    if (!merged && FPage.IsRoot()) CollapseRoot(SessionID);
}

// The root keeps its page number and takes its only child's header and entries, then the child's
// page is freed. This repeats until the root is a leaf or has more than one child.
void TORQBTreeNodeController::CollapseRoot(int32_t SessionID) {
    // An inner root of one child hands the level over to it, as often as that repeats.
    while (!FPage.IsLeaf() && FPage.EntryCount() == 1) {
        TORQBTreePageHolder child = FPage.LoadPage(SessionID, FPage.ChildAt(0));
        FPage.MarkModified();
        FPage.CopyEntriesFrom(*child, 0, child->EntryCount());
        FPage.SetIsRoot(true);
        FPage.MarkModified();
        FPage.FreePage(SessionID, child->GetPageNo());
    }
}

// ---------------------------------------------------------------------------------
// Stepping a path over the page chains

namespace {

// Finds the deepest level that can move one entry in the given direction, and moves it. Every
// level below it goes to the neighbour page through that page's sibling link, at entry 0 going
// forward or the last entry going back. Example: root at entry 1 of 3 and leaf at entry 4 of 5,
// stepping forward: the root moves to 2 and the leaf to the next leaf's entry 0. At either end of
// the tree the result is false and Path is left as it was.
bool StepKeyPath(TORQPageManager& PageManager, TORQBTreeKeyRef& KeyRef, int32_t SessionID, TORQKeyPath& Path,
                 int32_t PositionCode, int32_t PageCode, bool Forward) {
    // A path with no levels, or more than MaxLevels, raises PositionCode before anything is read.
    if (Path.LevelCount <= 0 || Path.LevelCount > TORQKeyPath::MaxLevels)
        RaiseNative(PositionCode, "Index error: invalid position");
    int32_t moved = -1;
    for (int32_t l = Path.LevelCount - 1; l >= 0; --l) {
        const TORQKeyPathLevel& at = Path.Levels[l];
        // Going forward needs an entry after this one, and going back needs one before it.
        if (Forward ? at.EntryNo < at.EntryCount - 1 : at.EntryNo >= 1) {
            moved = l;
            break;
        }
    }
    if (moved < 0) return false;
    // Work on a copy so that a failure leaves the caller's path as it was.
    TORQKeyPath result = Path;
    result.Levels[moved].EntryNo += Forward ? 1 : -1;
    for (int32_t l = moved + 1; l < result.LevelCount; ++l) {
        int32_t link = 0;
        {
            // The current page is released before its neighbour is loaded, so only one page of
            // this level is held at a time.
            TORQBTreePageHolder page = TORQBTreePage::Load(PageManager, KeyRef, SessionID, result.Levels[l].PageNo);
            link = Forward ? page->NextPageNo() : page->PrevPageNo();
        }
        if (link == -1) RaiseNative(PageCode, "Index error: invalid page number");
        TORQBTreePageHolder page = TORQBTreePage::Load(PageManager, KeyRef, SessionID, link);
        const int32_t count = page->EntryCount();
        // An empty neighbour offers no entry to stand on, and PositionCode is raised.
        if (count == 0) RaiseNative(PositionCode, "Index error: invalid position");
        result.Levels[l] = {link, Forward ? 0 : count - 1, count};
    }
    // The caller's path changes only after every level has been loaded without an error.
    Path = result;
    return true;
}

}  // namespace

// Moves forward.
bool StepKeyPathNext(TORQPageManager& PageManager, TORQBTreeKeyRef& KeyRef, int32_t SessionID, TORQKeyPath& Path,
                     int32_t PositionCode, int32_t PageCode) {
    return StepKeyPath(PageManager, KeyRef, SessionID, Path, PositionCode, PageCode, true);
}

// Moves back.
bool StepKeyPathPrior(TORQPageManager& PageManager, TORQBTreeKeyRef& KeyRef, int32_t SessionID, TORQKeyPath& Path,
                      int32_t PositionCode, int32_t PageCode) {
    return StepKeyPath(PageManager, KeyRef, SessionID, Path, PositionCode, PageCode, false);
}

}  // namespace orq
