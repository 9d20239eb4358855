/*
 * Keeps a B-tree whose keys are data page numbers (little-endian Int32) and whose values are
 * 16-bit amounts per page: record counts for the record index, used bytes for the BLOB index.
 * Beside the tree, an in-memory room summary holds each listed page's amount ordered both by page
 * and by amount, so FindPageWithRoom can pick the fullest page with room without scanning the
 * tree. The summary is built or caught up leaf by leaf along the leaf chain, kept in step by
 * NoteAmount after each change, and dropped when the page manager's discard generation moves or a
 * change throws. A leaf finger remembers the last leaf and entry used; it is trusted only while
 * session, root, view generation and FShapeChanges match what it recorded, so anything that
 * reshapes the tree must bump FShapeChanges. A path and held leaf from FindPageWithRoom can be
 * passed on to AddAmount to skip a second search.
 */
#include "engine/storage/ORQBTreePageIndex.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"

namespace orq {

namespace {

// Each helper raises through RaiseNative and never returns; callers pass their own code, so one
// message can be told apart by where it was raised.
[[noreturn]] void RaiseInvalidPageNo(int32_t Code) { RaiseNative(Code, "Index error: invalid page number"); }
[[noreturn]] void RaiseInvalidPosition(int32_t Code) { RaiseNative(Code, "Index error: invalid position"); }
// Takes an int64 so that a sum past 16 bits is reported as computed rather than truncated.
[[noreturn]] void RaiseAmountRange(int64_t Amount) {
    RaiseNativeFmt(20061, "Index error: page amount %d out of range", {Amount});
}

// Page numbers met by a walk along the leaves must move strictly one way: a damaged
// chain that leads back would have pages counted twice and wrong record numbers given.
class TPageOrder {
public:
    explicit TPageOrder(bool Ascending) : FAscending(Ascending) {}
    // The first call only records the page; each later one raises 31005 unless the page lies
    // strictly beyond the last. Ascending, 5 then 7 passes, while 5 then 5 or 5 then 3 raises.
    void Check(int32_t PageNo) {
        if (FStarted && (FAscending ? PageNo <= FLast : PageNo >= FLast))
            RaiseNativeFmt(31005, "Record page index is damaged. PageNo=%d", {PageNo});
        FStarted = true;
        FLast = PageNo;
    }

private:
    bool FAscending;
    // Stays false until the first Check, so FLast's initial 0 is never compared.
    bool FStarted = false;
    int32_t FLast = 0;
};

}  // namespace

namespace {
// Process-wide statistics with relaxed ordering: they count events and order no other memory.
std::atomic<int64_t> SummaryBuildCount{0};

// A listed page's amount changed: the amount order's node is reused for it, so a change
// allocates nothing.
void ChangeListedAmount(std::set<std::pair<uint16_t, int32_t>>& ByAmount, std::map<int32_t, uint16_t>::iterator At,
                        uint16_t Amount) {
    // The node is found by the old pair, so it must be extracted before At->second is overwritten.
    // If the set lacks that pair, a new node is emplaced instead.
    auto node = ByAmount.extract({At->second, At->first});
    At->second = Amount;
    if (node.empty()) {
        ByAmount.emplace(Amount, At->first);
    } else {
        node.value() = {Amount, At->first};
        ByAmount.insert(std::move(node));
    }
}

std::atomic<int64_t> SummaryCatchUpCount{0};
std::atomic<int64_t> SummaryLeafReadCount{0};
std::atomic<int64_t> EntrySearchCount{0};
}  // namespace

int64_t TORQBTreePageIndex::EntrySearches() { return EntrySearchCount.load(std::memory_order_relaxed); }

TORQBTreePageIndex::TORQBTreePageIndex(TORQPageManager& PageManager) : FPageManager(PageManager) {}

int64_t TORQBTreePageIndex::SummaryBuilds() { return SummaryBuildCount.load(std::memory_order_relaxed); }

// Three separate loads: a counter may move between them, so the result is not one consistent
// snapshot.
TORQSummaryCounters TORQBTreePageIndex::SummaryCounters() {
    TORQSummaryCounters c;
    c.Builds = SummaryBuildCount.load(std::memory_order_relaxed);
    c.CatchUps = SummaryCatchUpCount.load(std::memory_order_relaxed);
    c.LeavesRead = SummaryLeafReadCount.load(std::memory_order_relaxed);
    return c;
}

// Hands the summary over to the caller and leaves this index with none. Only a valid summary of
// the current generation over an existing tree is handed over, stamped with the root so
// AdoptSummary can tell whether it fits; otherwise the caller gets an empty one. Either way
// InvalidateSummary also bumps FShapeChanges, which retires the finger.
void TORQBTreePageIndex::TakeSummary(TORQRoomSummary& Summary) {
    Summary = TORQRoomSummary{};
    if (!FSummary.Valid || FSummary.Generation != FPageManager.DiscardGeneration() || FRootPageNo == -1) {
        InvalidateSummary();
        return;
    }
    FSummary.RootPageNo = FRootPageNo;
    Summary = std::move(FSummary);
    InvalidateSummary();
}

// Accepted only for the same root and discard generation. A stale flag is kept, so the next
// EnsureSummary catches it up. The source is reset so the caller does not keep a moved-from
// summary.
bool TORQBTreePageIndex::AdoptSummary(TORQRoomSummary&& Summary) {
    if (!Summary.Valid || Summary.RootPageNo != FRootPageNo || FRootPageNo == -1 ||
        Summary.Generation != FPageManager.DiscardGeneration())
        return false;
    FSummary = std::move(Summary);
    Summary = TORQRoomSummary{};
    return true;
}

// ---------------------------------------------------------------------------------
// Room summary

void TORQBTreePageIndex::InvalidateSummary() {
    // Bumping FShapeChanges here also makes any kept leaf finger fail its check in LeafFromFinger.
    FSummary = TORQRoomSummary{};
    ++FShapeChanges;
}

// Entries and leaf stamps are kept, so ReadSummary can catch up by reading only leaves whose
// change stamp differs.
void TORQBTreePageIndex::SummaryMayBeStale() {
    if (FSummary.Valid) FSummary.Stale = true;
    ++FShapeChanges;
}

void TORQBTreePageIndex::EnsureSummary(int32_t SessionID) {
    // A summary from another discard generation is dropped whole and rebuilt rather than caught
    // up.
    if (FSummary.Valid && FSummary.Generation != FPageManager.DiscardGeneration()) InvalidateSummary();
    if (FSummary.Valid && !FSummary.Stale) return;
    ReadSummary(SessionID);
}

void TORQBTreePageIndex::ReadSummary(int32_t SessionID) {
    // A whole build reads every leaf; a catch-up reads only leaves whose stamps changed and merges
    // their entries into the kept summary.
    const bool whole = !FSummary.Valid;
    if (whole) {
        InvalidateSummary();
        SummaryBuildCount.fetch_add(1, std::memory_order_relaxed);
    } else {
        SummaryCatchUpCount.fetch_add(1, std::memory_order_relaxed);
    }
    // Taken before the walk, so the summary is stamped with the generation it was read under.
    const uint64_t generation = FPageManager.DiscardGeneration();
    std::map<int32_t, uint16_t>& amounts = FSummary.Amounts;
    std::set<std::pair<uint16_t, int32_t>>& byAmount = FSummary.ByAmount;
    // The new LeafStamps; an emplace that fails means a leaf was reached twice, so the chain
    // loops.
    std::unordered_map<int32_t, int32_t> stamps;
    // Entries of the leaves read since the last leaf kept, in page order.
    std::vector<std::pair<int32_t, uint16_t>> fresh;
    // The last key of the last leaf kept unread; the next merge starts just after it.
    bool haveLow = false;
    int32_t low = 0;
    // The summary's entries above the last kept leaf and below High (to the end without
    // one) become those of the leaves read in between: merged in page order, so that only
    // entries that changed touch the amount order.
    const auto settle = [&](bool HaveHigh, int32_t High) {
        if (whole) {
            // The leaf chain yields pages in ascending order, checked by TPageOrder, so a hint at
            // the end places each entry without a search.
            for (const auto& [pageNo, amount] : fresh) amounts.emplace_hint(amounts.end(), pageNo, amount);
            // Inserted in the set's own order: each at the end, no search.
            std::vector<std::pair<uint16_t, int32_t>> ordered;
            ordered.reserve(fresh.size());
            for (const auto& [pageNo, amount] : fresh) ordered.emplace_back(amount, pageNo);
            std::sort(ordered.begin(), ordered.end());
            for (const auto& e : ordered) byAmount.emplace_hint(byAmount.end(), e);
            fresh.clear();
            return;
        }
        // [at, to) is the summary's stretch for the leaves read in the gap. Summary-only pages are
        // erased, fresh-only pages inserted, and pages in both have their amount changed if it
        // differs. Gap summary 10:3, 12:5, 15:1 with fresh 10:3, 13:2, 15:4 keeps 10, erases 12,
        // inserts 13 and changes 15 to 4.
        auto at = haveLow ? amounts.upper_bound(low) : amounts.begin();
        const auto to = HaveHigh ? amounts.lower_bound(High) : amounts.end();
        auto in = fresh.begin();
        while (at != to || in != fresh.end()) {
            if (in == fresh.end() || (at != to && at->first < in->first)) {
                byAmount.erase({at->second, at->first});
                at = amounts.erase(at);
            } else if (at == to || in->first < at->first) {
                // in->first lies between the previous key and at, so at is the exact hint.
                amounts.emplace_hint(at, in->first, in->second);
                byAmount.emplace(in->second, in->first);
                ++in;
            } else {
                if (at->second != in->second) ChangeListedAmount(byAmount, at, in->second);
                ++at;
                ++in;
            }
        }
        fresh.clear();
    };
    try {
        TORQKeyPath path;
        // With no root, or an empty tree where First returns false, the final settle empties the
        // summary and it becomes valid and empty.
        if (FRootPageNo != -1 && First(SessionID, path)) {
            // Leaf by leaf along the chain: each leaf is loaded once.
            TPageOrder order(true);
            int32_t leafNo = path.Levels[path.LevelCount - 1].PageNo;
            while (leafNo != -1) {
                TORQBTreePageHolder leaf = TORQBTreePage::Load(FPageManager, FKeyRef, SessionID, leafNo);
                const int32_t stamp = leaf->Page()->GetChangeStamp();
                // A non-leaf in the leaf chain, or a leaf met twice, means the index is damaged.
                if (!leaf->IsLeaf() || !stamps.emplace(leafNo, stamp).second)
                    RaiseNativeFmt(31005, "Record page index is damaged. PageNo=%d", {leafNo});
                const int32_t count = leaf->EntryCount();
                const auto known = FSummary.LeafStamps.find(leafNo);
                // Needs count > 0: an empty leaf has no first or last key, so it takes the read
                // branch and adds nothing.
                if (!whole && count > 0 && known != FSummary.LeafStamps.end() && known->second == stamp) {
                    // Unchanged: the summary holds its entries already.
                    const auto first = static_cast<int32_t>(LoadLE32(leaf->KeyAt(0)));
                    const auto last = static_cast<int32_t>(LoadLE32(leaf->KeyAt(count - 1)));
                    // Only the end keys of a kept leaf are checked for order, since its inner keys
                    // are not read.
                    order.Check(first);
                    if (count > 1) order.Check(last);
                    // Settles the gap between the previous kept leaf and this one before this
                    // leaf's own entries, which stay as they are.
                    settle(true, first);
                    haveLow = true;
                    low = last;
                } else {
                    SummaryLeafReadCount.fetch_add(1, std::memory_order_relaxed);
                    for (int32_t e = 0; e < count; ++e) {
                        const auto pageNo = static_cast<int32_t>(LoadLE32(leaf->KeyAt(e)));
                        order.Check(pageNo);
                        fresh.emplace_back(pageNo, LoadLE16(leaf->ValueAt(e)));
                    }
                }
                leafNo = leaf->NextPageNo();
            }
        }
        // The last settle runs to the end, erasing entries of pages past the last kept leaf that
        // no longer stand in the chain.
        settle(false, 0);
    } catch (...) {
        // The maps may be half-merged here, so the whole summary is dropped and the error passed
        // on.
        InvalidateSummary();
        throw;
    }
    // Replaced whole, so leaves that left the chain drop out of the stamps.
    FSummary.LeafStamps = std::move(stamps);
    FSummary.Valid = true;
    FSummary.Stale = false;
    FSummary.Generation = generation;
}

// Brings a valid summary in line with one entry; an invalid one is left for the next EnsureSummary
// to rebuild. Amount 0 means the page left the index and is removed from both orders. Callers pass
// amounts up to 0xFFFF, so the casts keep the value.
void TORQBTreePageIndex::NoteAmount(int32_t PageNo, int32_t Amount) {
    if (!FSummary.Valid) return;
    std::map<int32_t, uint16_t>& amounts = FSummary.Amounts;
    std::set<std::pair<uint16_t, int32_t>>& byAmount = FSummary.ByAmount;
    if (auto it = amounts.find(PageNo); it != amounts.end()) {
        if (Amount == 0) {
            byAmount.erase({it->second, PageNo});
            amounts.erase(it);
            return;
        }
        ChangeListedAmount(byAmount, it, static_cast<uint16_t>(Amount));
        return;
    }
    if (Amount == 0) return;
    amounts.emplace(PageNo, static_cast<uint16_t>(Amount));
    byAmount.emplace(static_cast<uint16_t>(Amount), PageNo);
}

template <typename TChange>
void TORQBTreePageIndex::Changing(TChange&& Change) {
    // Bumped before the change, so the finger is retired even when the change throws. On success
    // the summary is kept, and the caller reports the entry through NoteAmount.
    ++FShapeChanges;
    try {
        Change();
    } catch (...) {
        // A failed insert or delete may leave the tree half-changed, so the summary cannot be
        // trusted.
        InvalidateSummary();
        throw;
    }
}

std::vector<std::pair<int32_t, uint16_t>> TORQBTreePageIndex::RoomSummary(int32_t SessionID) {
    EnsureSummary(SessionID);
    // A copy in page order, pairs of page number and amount.
    return {FSummary.Amounts.begin(), FSummary.Amounts.end()};
}

TORQBTreePageHolder TORQBTreePageIndex::LoadRoot(int32_t SessionID) {
    return TORQBTreePage::Load(FPageManager, FKeyRef, SessionID, FRootPageNo);
}

void TORQBTreePageIndex::CreateIndex(int32_t SessionID) {
    TORQBTreePageHolder root = TORQBTreePage::New(FPageManager, FKeyRef, SessionID);
    // The new root starts as an empty leaf.
    root->InitRootLeaf();
    root->MarkModified();
    FRootPageNo = root->GetPageNo();
    InvalidateSummary();
}

void TORQBTreePageIndex::DropIndex(int32_t SessionID) {
    InvalidateSummary();
    if (FRootPageNo == -1) return;
    {
        TORQBTreePageHolder root = LoadRoot(SessionID);
        // EmptyIndex passes true and then reuses the root as a fresh leaf; here the root number is
        // cleared instead.
        root->FreePages(SessionID, false);
    }
    // -1 means no tree: lookups then raise, and ReadSummary and PagesBeyond treat it as empty.
    FRootPageNo = -1;
}

void TORQBTreePageIndex::EmptyIndex(int32_t SessionID) {
    InvalidateSummary();
    if (FRootPageNo == -1) return;
    TORQBTreePageHolder root = LoadRoot(SessionID);
    root->FreePages(SessionID, true);
    root->InitRootLeaf();
    root->MarkModified();
}

bool TORQBTreePageIndex::First(int32_t SessionID, TORQKeyPath& Path) {
    // The path is cleared first, so it holds nothing stale if the root check raises.
    Path.Clear();
    if (FRootPageNo == -1) RaiseInvalidPageNo(20115);
    return LoadRoot(SessionID)->First(SessionID, Path);
}

bool TORQBTreePageIndex::Last(int32_t SessionID, TORQKeyPath& Path) {
    Path.Clear();
    if (FRootPageNo == -1) RaiseInvalidPageNo(20116);
    return LoadRoot(SessionID)->Last(SessionID, Path);
}

bool TORQBTreePageIndex::Next(int32_t SessionID, TORQKeyPath& Path) {
    // The two codes are passed to the stepping helper for its own error raises.
    return StepKeyPathNext(FPageManager, FKeyRef, SessionID, Path, 20099, 20100);
}

bool TORQBTreePageIndex::Prior(int32_t SessionID, TORQKeyPath& Path) {
    return StepKeyPathPrior(FPageManager, FKeyRef, SessionID, Path, 20101, 20102);
}

namespace {

// The page tree's search for one key, its keys compared as the Int32s they are: the same
// steps as the general search of a page (a match walks to the run's leftmost or rightmost
// end), so even a damaged page sends it where the general search would go.
int32_t SearchPageNumber(const TORQBTreePage& Page, int32_t Start, int32_t Key, bool Leftmost, bool& Found) {
    const int32_t count = Page.EntryCount();
    const uint8_t* const keys = Page.KeyAt(0);
    const int32_t size = Page.EntrySize();
    // Keys lie EntrySize bytes apart from entry 0; at(i) reads key i as an Int32.
    const auto at = [&](int32_t i) { return static_cast<int32_t>(LoadLE32(keys + i * size)); };
    // Start lets internal pages skip entry 0, whose key is not searched.
    int32_t lo = Start;
    int32_t hi = count - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const int32_t k = at(mid);
        // On a miss, lo ends at the insertion point: keys 3, 7, 9 searched for 8 give lo 2 and
        // Found false.
        if (Key < k) {
            hi = mid - 1;
        } else if (Key > k) {
            lo = mid + 1;
        } else {
            Found = true;
            int32_t i = mid;
            // A match walks outward over equal keys: keys 5, 5, 5 with mid 1 give 0 when leftmost
            // and 2 when rightmost.
            if (Leftmost) {
                while (i - 1 >= Start && at(i - 1) == Key) --i;
            } else {
                while (i + 1 <= count - 1 && at(i + 1) == Key) ++i;
            }
            return i;
        }
    }
    Found = false;
    return lo;
}

}  // namespace

bool TORQBTreePageIndex::DescendExact(int32_t SessionID, TORQBTreePageHolder& Page, int32_t PageNo,
                                      TORQKeyPath& Path, TORQBTreePageHolder& Leaf) {
    const int32_t count = Page->EntryCount();
    // An empty page holds no entry, so this branch finds nothing.
    if (count == 0) return false;
    bool found = false;
    if (Page->IsLeaf()) {
        // Leaf: only an exact match counts, and the path ends with this leaf and position.
        const int32_t pos = SearchPageNumber(*Page, 0, PageNo, true, found);
        if (!found) return false;
        Path.Push(Page->GetPageNo(), pos, count);
        Leaf = std::move(Page);
        return true;
    }
    // The children an equal search enters: from the one before the first separator not
    // below the key to the last separator equal to it.
    const int32_t f = SearchPageNumber(*Page, 1, PageNo, true, found);
    int32_t first = f > 0 ? f - 1 : 0;
    int32_t last = found ? SearchPageNumber(*Page, 1, PageNo, false, found) : first;
    first = std::max(first, 0);
    last = std::min(last, count - 1);
    for (int32_t i = first; i <= last; ++i) {
        // Depth-first: each child gets its level pushed, and the level is popped when the key is
        // not under it, so the path holds only the way to the leaf found.
        TORQBTreePageHolder child = TORQBTreePage::Load(FPageManager, FKeyRef, SessionID, Page->ChildAt(i));
        Path.Push(Page->GetPageNo(), i, count);
        if (DescendExact(SessionID, child, PageNo, Path, Leaf)) return true;
        Path.Pop();
    }
    return false;
}

bool TORQBTreePageIndex::FindEntry(int32_t SessionID, int32_t PageNo, TORQKeyPath& Path,
                                   TORQBTreePageHolder& Leaf) {
    // Counts every exact search, finger misses included, for EntrySearches.
    EntrySearchCount.fetch_add(1, std::memory_order_relaxed);
    Path.Clear();
    if (FRootPageNo == -1) RaiseInvalidPageNo(20117);
    TORQBTreePageHolder root = LoadRoot(SessionID);
    // On success Leaf holds the leaf found and the path's last level points at its entry.
    return DescendExact(SessionID, root, PageNo, Path, Leaf);
}

bool TORQBTreePageIndex::FindKey(int32_t SessionID, int32_t PageNo, TORQKeyPath& Path) {
    TORQBTreePageHolder leaf;
    return FindEntry(SessionID, PageNo, Path, leaf);
}

TORQBTreePageHolder TORQBTreePageIndex::LoadLeafAt(int32_t SessionID, const TORQKeyPath& Path, int32_t Code,
                                                   int32_t& EntryNo) {
    // A path of no levels or more than MaxLevels is refused with the caller's code before any
    // load.
    if (Path.LevelCount <= 0 || Path.LevelCount > TORQKeyPath::MaxLevels) RaiseInvalidPosition(Code);
    const TORQKeyPathLevel& at = Path.Levels[Path.LevelCount - 1];
    TORQBTreePageHolder leaf = TORQBTreePage::Load(FPageManager, FKeyRef, SessionID, at.PageNo);
    // The loaded page must still be a leaf and hold the path's entry; a path outdated by a tree
    // change raises here.
    if (!leaf->IsLeaf() || at.EntryNo < 0 || at.EntryNo >= leaf->EntryCount()) RaiseInvalidPosition(Code);
    EntryNo = at.EntryNo;
    return leaf;
}

int32_t TORQBTreePageIndex::GetKey(int32_t SessionID, const TORQKeyPath& Path) {
    int32_t entry = 0;
    TORQBTreePageHolder leaf = LoadLeafAt(SessionID, Path, 20103, entry);
    return static_cast<int32_t>(LoadLE32(leaf->KeyAt(entry)));
}

uint16_t TORQBTreePageIndex::GetAmount(int32_t SessionID, const TORQKeyPath& Path) {
    int32_t entry = 0;
    TORQBTreePageHolder leaf = LoadLeafAt(SessionID, Path, 20107, entry);
    return LoadLE16(leaf->ValueAt(entry));
}

void TORQBTreePageIndex::SetAmount(int32_t SessionID, const TORQKeyPath& Path, uint16_t Amount) {
    int32_t entry = 0;
    TORQBTreePageHolder leaf = LoadLeafAt(SessionID, Path, 20108, entry);
    // No range check: the amount is already 16 bits.
    StoreLE16(leaf->ValueAt(entry), Amount);
    leaf->MarkModified();
    // The key is read from the leaf, so the summary is told of the page actually changed.
    NoteAmount(static_cast<int32_t>(LoadLE32(leaf->KeyAt(entry))), Amount);
}

bool TORQBTreePageIndex::FindPageWithRoom(int32_t SessionID, int32_t AmountToAdd, int32_t& PageNo,
                                          TORQKeyPath* Found, TORQBTreePageHolder* FoundLeaf) {
    if (FRootPageNo == -1) RaiseInvalidPageNo(20116);
    // Highest stored amount that still admits AmountToAdd, capped to what 16 bits can hold;
    // negative means no page can take the addition.
    const int32_t limit = std::min(MaxAmountWithRoom(AmountToAdd), 0xFFFF);
    if (limit < 0) return false;
    // A second try follows a summary found stale (another process changed the tree): it
    // catches up first. One found wrong even then is built anew for a third.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EnsureSummary(SessionID);
        // The last pair not above (limit, INT32_MAX) is the largest amount within the limit, the
        // highest page among equals. With limit 7 and pairs (3,4), (7,2), (8,9), upper_bound lands
        // on (8,9) and the step back gives page 2, the fullest page with room.
        auto it = FSummary.ByAmount.upper_bound({static_cast<uint16_t>(limit), INT32_MAX});
        // Every listed amount exceeds the limit: no page has room.
        if (it == FSummary.ByAmount.begin()) return false;
        --it;
        const int32_t candidate = it->second;
        TORQKeyPath path;
        // The amount is read from the leaf the search ends in, held meanwhile. Inserts
        // mostly fill one page after another, whose entries stand in one leaf: that leaf
        // is kept and tried first.
        TORQBTreePageHolder leaf;
        int32_t entry = 0;
        bool found = LeafFromFinger(SessionID, candidate, leaf, entry);
        if (found) {
            path.Push(leaf->GetPageNo(), entry, leaf->EntryCount());
        } else if (FindEntry(SessionID, candidate, path, leaf)) {
            found = true;
            entry = path.Levels[path.LevelCount - 1].EntryNo;
            KeepLeafFinger(SessionID, leaf->GetPageNo(), entry);
        }
        // The stored amount, not the summary's, decides: another process may have changed the
        // page. A candidate no longer in the tree also fails here.
        if (found && CanAdd(LoadLE16(leaf->ValueAt(entry)), AmountToAdd)) {
            PageNo = candidate;
            // The path is copied and the leaf moved out, so the caller can hand both to AddAmount
            // without a new load.
            if (Found != nullptr) *Found = path;
            if (FoundLeaf != nullptr) *FoundLeaf = std::move(leaf);
            return true;
        }
        // First failure: the summary catches up from changed leaves. Second: rebuilt whole. After
        // the third the call gives up with false.
        if (attempt == 0)
            SummaryMayBeStale();
        else
            InvalidateSummary();
    }
    return false;
}

void TORQBTreePageIndex::AddAmount(int32_t SessionID, int32_t Amount, int32_t PageNo, const TORQKeyPath* Found,
                                   TORQBTreePage* FoundLeaf) {
    if (FRootPageNo == -1) RaiseInvalidPageNo(20118);
    // The fast path is taken only when the given path still points at PageNo's entry; otherwise a
    // fresh search follows.
    if (Found != nullptr && AddAmountAt(SessionID, Amount, PageNo, *Found, FoundLeaf)) return;
    TORQKeyPath path;
    TORQBTreePageHolder leaf;
    if (!FindEntry(SessionID, PageNo, path, leaf)) {
        // A page not yet indexed gets Amount as its first value; CanAdd is not consulted for it,
        // only the 16-bit range.
        if (Amount < 0 || Amount > 0xFFFF) RaiseAmountRange(Amount);
        uint8_t key[4];
        uint8_t value[2];
        StoreLE32(key, static_cast<uint32_t>(PageNo));
        StoreLE16(value, static_cast<uint16_t>(Amount));
        TORQKeyPath insertPath;
        // Insertion may split pages, so it runs inside Changing, which retires the finger and
        // drops the summary on failure.
        Changing([&] { LoadRoot(SessionID)->Insert(SessionID, key, insertPath, value); });
        NoteAmount(PageNo, Amount);
        return;
    }
    const int32_t entry = path.Levels[path.LevelCount - 1].EntryNo;
    const int32_t stored = LoadLE16(leaf->ValueAt(entry));
    // A full page raises 20106 before the range check; a negative Amount is refused even when the
    // sum fits.
    if (!CanAdd(stored, Amount)) RaiseNative(20106, "Cannot add data item to page. Page is full");
    const int64_t sum = int64_t{stored} + Amount;
    if (Amount < 0 || sum > 0xFFFF) RaiseAmountRange(sum);
    StoreLE16(leaf->ValueAt(entry), static_cast<uint16_t>(sum));
    leaf->MarkModified();
    NoteAmount(PageNo, static_cast<int32_t>(sum));
}

bool TORQBTreePageIndex::AddAmountAt(int32_t SessionID, int32_t Amount, int32_t PageNo, const TORQKeyPath& Path,
                                     TORQBTreePage* Held) {
    // A path with no usable level sends the caller back to a full search.
    const TORQKeyPathLevel* at = Path.LevelCount > 0 && Path.LevelCount <= TORQKeyPath::MaxLevels
                                     ? &Path.Levels[Path.LevelCount - 1]
                                     : nullptr;
    if (at == nullptr) return false;
    // The path's leaf, unless the search that gave the path still holds it.
    TORQBTreePageHolder loaded;
    TORQBTreePage* leaf = Held;
    // The held leaf is used only when it is the path's leaf; otherwise loaded keeps the page held
    // until return.
    if (leaf == nullptr || leaf->GetPageNo() != at->PageNo) {
        loaded = TORQBTreePage::Load(FPageManager, FKeyRef, SessionID, at->PageNo);
        leaf = loaded.get();
    }
    // An outdated path returns false without error, and AddAmount then searches anew.
    if (!leaf->IsLeaf() || at->EntryNo < 0 || at->EntryNo >= leaf->EntryCount() ||
        static_cast<int32_t>(LoadLE32(leaf->KeyAt(at->EntryNo))) != PageNo)
        return false;
    // As the search's path would go on: the amount read, checked and stored on one load.
    const int32_t stored = LoadLE16(leaf->ValueAt(at->EntryNo));
    if (!CanAdd(stored, Amount)) RaiseNative(20106, "Cannot add data item to page. Page is full");
    const int64_t sum = int64_t{stored} + Amount;
    if (Amount < 0 || sum > 0xFFFF) RaiseAmountRange(sum);
    StoreLE16(leaf->ValueAt(at->EntryNo), static_cast<uint16_t>(sum));
    leaf->MarkModified();
    NoteAmount(PageNo, static_cast<int32_t>(sum));
    return true;
}

bool TORQBTreePageIndex::LeafFromFinger(int32_t SessionID, int32_t PageNo, TORQBTreePageHolder& Leaf,
                                        int32_t& EntryNo) {
    const TLeafFinger& f = FFinger;
    // The finger is trusted only with the same session, root, shape count and view generation, and
    // with SharedAccess at 0; any difference costs a full search instead.
    if (f.LeafPageNo == -1 || f.SessionID != SessionID || f.RootPageNo != FRootPageNo || f.Shape != FShapeChanges ||
        f.View != FPageManager.ViewGeneration() || FPageManager.SharedAccess != 0)
        return false;
    TORQBTreePageHolder leaf = TORQBTreePage::Load(FPageManager, FKeyRef, SessionID, f.LeafPageNo);
    const int32_t count = leaf->EntryCount();
    // The loaded page may have turned into a non-leaf or emptied.
    if (!leaf->IsLeaf() || count == 0) return false;
    // Keys are unique and the leaves' ranges do not overlap: a key within this leaf's
    // range has its entry here or nowhere.
    const uint8_t* const keys = leaf->KeyAt(0);
    const int32_t stride = leaf->EntrySize();
    const auto key = [&](int32_t I) { return static_cast<int32_t>(LoadLE32(keys + I * stride)); };
    // Outside this leaf's first and last keys the entry, if any, lies in another leaf.
    if (PageNo < key(0) || PageNo > key(count - 1)) return false;
    int32_t pos = -1;
    // Pages tend to be filled in order, so the kept entry and the one after are tried first: a
    // finger at entry 4 tries 4 then 5 before a binary search.
    for (const int32_t at : {f.EntryNo, f.EntryNo + 1})
        if (at >= 0 && at < count && key(at) == PageNo) {
            pos = at;
            break;
        }
    if (pos < 0) {
        bool found = false;
        pos = SearchPageNumber(*leaf, 0, PageNo, true, found);
        if (!found) return false;
    }
    EntryNo = pos;
    Leaf = std::move(leaf);
    return true;
}

void TORQBTreePageIndex::KeepLeafFinger(int32_t SessionID, int32_t LeafPageNo, int32_t EntryNo) {
    FFinger = {LeafPageNo, EntryNo, SessionID, FRootPageNo, FShapeChanges, FPageManager.ViewGeneration()};
}

void TORQBTreePageIndex::SubtractAmount(int32_t SessionID, int32_t Amount, int32_t NewAmount, int32_t PageNo) {
    // NewAmount zero or above sets the amount directly; a negative NewAmount subtracts Amount from
    // the stored value instead.
    if (FRootPageNo == -1) RaiseNative(20110, "Invalid page number");
    // The leaf the search found is held to read the amount and to set it.
    TORQBTreePageHolder leaf;
    int32_t entry = 0;
    if (!LeafFromFinger(SessionID, PageNo, leaf, entry)) {
        TORQKeyPath path;
        if (!FindEntry(SessionID, PageNo, path, leaf)) RaiseNative(20111, "Invalid page number");
        entry = path.Levels[path.LevelCount - 1].EntryNo;
    }
    const int32_t stored = LoadLE16(leaf->ValueAt(entry));
    int64_t result = NewAmount;
    if (NewAmount < 0) {
        if (stored == 0) RaiseNative(20112, "Index error: page is empty");
        // A 16-bit amount taken below zero would wrap to a large count of free room.
        result = int64_t{stored} - Amount;
        if (Amount < 0 || result < 0) RaiseAmountRange(result);
    }
    if (result > 0xFFFF) RaiseAmountRange(result);
    // A nonzero result stays in the leaf; zero deletes the page's entry from the tree. Stored 40
    // minus 40 gives 0, so the page leaves the index.
    if (result != 0) {
        StoreLE16(leaf->ValueAt(entry), static_cast<uint16_t>(result));
        leaf->MarkModified();
        NoteAmount(static_cast<int32_t>(LoadLE32(leaf->KeyAt(entry))), static_cast<int32_t>(result));
        // The finger is kept here, so the next call on the same page skips the search.
        KeepLeafFinger(SessionID, leaf->GetPageNo(), entry);
        return;
    }
    // The leaf is released before Delete, which may merge or free pages.
    leaf.reset();
    uint8_t key[4];
    uint8_t value[2];
    StoreLE32(key, static_cast<uint32_t>(PageNo));
    // The delete is given the old stored amount as the entry's value.
    StoreLE16(value, static_cast<uint16_t>(stored));
    TORQKeyPath deletePath;
    Changing([&] { LoadRoot(SessionID)->Delete(SessionID, key, deletePath, value); });
    // Zero removes the page from a valid summary.
    NoteAmount(PageNo, 0);
}

// ---------------------------------------------------------------------------------
// Record page index

bool TORQBTreeRecordPageIndex::CanAdd(int32_t CurrentAmount, int32_t) const { return CurrentAmount < RecordsPerPage; }

// Record amounts are counts: a page below RecordsPerPage has room for one more, whatever is asked.
int32_t TORQBTreeRecordPageIndex::MaxAmountWithRoom(int32_t) const { return RecordsPerPage - 1; }

bool TORQBTreeRecordPageIndex::FindPageWithRoom(int32_t SessionID, int32_t& PageNo, TORQKeyPath* Found,
                                                TORQBTreePageHolder* FoundLeaf) {
    // Asks for room for one record.
    return TORQBTreePageIndex::FindPageWithRoom(SessionID, 1, PageNo, Found, FoundLeaf);
}

void TORQBTreeRecordPageIndex::AddRecords(int32_t SessionID, int32_t PageNo, int32_t Count, const TORQKeyPath* Found,
                                          TORQBTreePage* FoundLeaf) {
    AddAmount(SessionID, Count, PageNo, Found, FoundLeaf);
}

void TORQBTreeRecordPageIndex::SetRecordCount(int32_t SessionID, int32_t PageNo, int32_t Count) {
    // Count is the new amount, so zero removes the page; the 1 is used only when Count is
    // negative.
    SubtractAmount(SessionID, 1, Count, PageNo);
}

bool TORQBTreeRecordPageIndex::FirstPage(int32_t SessionID, int32_t& PageNo) {
    TORQKeyPath path;
    if (!First(SessionID, path)) return false;
    // The first leaf entry's key is the lowest indexed page.
    PageNo = GetKey(SessionID, path);
    return true;
}

bool TORQBTreeRecordPageIndex::LastPage(int32_t SessionID, int32_t& PageNo) {
    TORQKeyPath path;
    if (!Last(SessionID, path)) return false;
    PageNo = GetKey(SessionID, path);
    return true;
}

bool TORQBTreeRecordPageIndex::NextPage(int32_t SessionID, int32_t PageNo, int32_t& Next) {
    TORQKeyPath path;
    // PageNo must be indexed; otherwise 20104 is raised rather than false returned.
    if (!FindKey(SessionID, PageNo, path)) RaiseNative(20104, "Invalid page number");
    if (!TORQBTreePageIndex::Next(SessionID, path)) return false;
    Next = GetKey(SessionID, path);
    return true;
}

bool TORQBTreeRecordPageIndex::PriorPage(int32_t SessionID, int32_t PageNo, int32_t& Prior) {
    TORQKeyPath path;
    if (!FindKey(SessionID, PageNo, path)) RaiseNative(20105, "Invalid page number");
    if (!TORQBTreePageIndex::Prior(SessionID, path)) return false;
    Prior = GetKey(SessionID, path);
    return true;
}

bool TORQBTreeRecordPageIndex::PagesBeyond(int32_t SessionID, int32_t PageNo, bool Forward,
                                           std::vector<int32_t>& Pages) {
    Pages.clear();
    if (FRootPageNo == -1) return false;
    uint8_t key[4];
    StoreLE32(key, static_cast<uint32_t>(PageNo));
    TORQKeyPath path;
    // Finds the first key beyond PageNo in the given direction, then collects from that one leaf
    // only. Leaf keys 3, 5, 8, 12 and PageNo 5 forward give 8, 12.
    if (!LoadRoot(SessionID)->FindKey(SessionID, Forward, path, Forward ? scGreater : scLess, key)) return false;
    int32_t entry = 0;
    TORQBTreePageHolder leaf = LoadLeafAt(SessionID, path, 20103, entry);
    const int32_t count = leaf->EntryCount();
    int32_t last = PageNo;
    for (int32_t e = entry; Forward ? e < count : e >= 0; e += Forward ? 1 : -1) {
        const auto page = static_cast<int32_t>(LoadLE32(leaf->KeyAt(e)));
        // The first is the search's answer whatever it is, as a step's search would give it.
        if (e != entry && (Forward ? page <= last : page >= last)) break;
        Pages.push_back(page);
        last = page;
    }
    return true;
}

void TORQBTreeRecordPageIndex::FindPageByRecordOrdinal(int32_t SessionID, int32_t& PageNo, int32_t& Ordinal,
                                                       int64_t N) {
    TORQKeyPath path;
    // N is a zero-based record ordinal; a negative N or an empty tree goes straight to the raise.
    bool more = N >= 0 && First(SessionID, path);
    int64_t sum = 0;
    TPageOrder order(true);
    while (more) {
        const int32_t key = GetKey(SessionID, path);
        order.Check(key);
        const int32_t count = GetAmount(SessionID, path);
        // Counts 3 and 4 on pages 10 and 11 with N 5: 0 + 3 is not above 5, so sum becomes 3; 3 +
        // 4 is, giving page 11 with ordinal 2.
        if (sum + count > N) {
            PageNo = key;
            Ordinal = static_cast<int32_t>(N - sum);
            return;
        }
        sum += count;
        more = TORQBTreePageIndex::Next(SessionID, path);
    }
    // Reached when N is at or past the total record count.
    RaiseNative(20113, "Cannot set RecNo greater than RecordCount");
}

void TORQBTreeRecordPageIndex::CountRecordsBefore(int32_t SessionID, int32_t PageNo, int64_t& Result,
                                                  int64_t Offset) {
    TORQKeyPath path;
    // Sums the counts of every page before PageNo walking backward, then adds Offset, which the
    // caller supplies.
    if (!FindKey(SessionID, PageNo, path)) RaiseNative(20114, "Invalid page number");
    int64_t sum = 0;
    TPageOrder order(false);
    // PageNo seeds the descending check, so each step must reach a lower page.
    order.Check(PageNo);
    while (TORQBTreePageIndex::Prior(SessionID, path)) {
        order.Check(GetKey(SessionID, path));
        sum += GetAmount(SessionID, path);
    }
    Result = sum + Offset;
}

int64_t TORQBTreeRecordPageIndex::CheckRecordCount(int32_t SessionID, int64_t Expected) {
    TORQKeyPath path;
    int64_t sum = 0;
    TPageOrder order(true);
    // Walks every entry in page order, summing the counts.
    for (bool more = First(SessionID, path); more; more = TORQBTreePageIndex::Next(SessionID, path)) {
        order.Check(GetKey(SessionID, path));
        sum += GetAmount(SessionID, path);
    }
    // A mismatch raises with both totals.
    if (sum != Expected)
        RaiseNativeFmt(20292,
                       "Invalid table RecordPageIndex or MostUpdated. RecordPageIndex.RecordCount=%d, "
                       "MostUpdated.RecordCount=%d",
                       {sum, Expected});
    return sum;
}

// ---------------------------------------------------------------------------------
// BLOB page index

bool TORQBTreeBlobPageIndex::CanAdd(int32_t CurrentAmount, int32_t AmountToAdd) const {
    // Strictly below DataSize - 2: with DataSize 100, 90 + 7 = 97 admits, 90 + 8 = 98 does not.
    return int64_t{CurrentAmount} + AmountToAdd < int64_t{FPageManager.DataSize} - 2;
}

int32_t TORQBTreeBlobPageIndex::MaxAmountWithRoom(int32_t AmountToAdd) const {
    // The highest current size CanAdd still accepts: current + add < DataSize - 2 means current <=
    // DataSize - 3 - add. DataSize 100 with add 7 gives 90; a Size above DataSize - 3 gives -1, so
    // no page is searched.
    const int64_t limit = int64_t{FPageManager.DataSize} - 3 - AmountToAdd;
    return limit < 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(limit, INT32_MAX));
}

bool TORQBTreeBlobPageIndex::FindPageWithRoom(int32_t SessionID, int32_t Size, int32_t& PageNo) {
    return TORQBTreePageIndex::FindPageWithRoom(SessionID, Size, PageNo);
}

void TORQBTreeBlobPageIndex::AddUsedSize(int32_t SessionID, int32_t Size, int32_t PageNo) {
    AddAmount(SessionID, Size, PageNo);
}

void TORQBTreeBlobPageIndex::RemoveUsedSize(int32_t SessionID, int32_t Size, int32_t PageNo) {
    // -1 selects SubtractAmount's subtract mode; a page left at zero bytes leaves the index.
    SubtractAmount(SessionID, Size, -1, PageNo);
}

int32_t TORQBTreeBlobPageIndex::GetUsedSize(int32_t SessionID, int32_t PageNo) {
    TORQKeyPath path;
    // -1 for a page not in the index, in place of a raise.
    if (!FindKey(SessionID, PageNo, path)) return -1;
    return GetAmount(SessionID, path);
}

}  // namespace orq
