#include "engine/storage/ORQBTreeRecordIndex.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQCursor.h"
#include "engine/storage/ORQTableCursor.h"
#include "engine/storage/ORQTableData.h"

namespace orq {

namespace {

[[noreturn]] void RaiseNoRoot(int32_t Code) { RaiseNative(Code, "Invalid page number"); }
[[noreturn]] void RaiseInvalidPosition(int32_t Code) { RaiseNative(Code, "Index error: invalid position"); }

int32_t CursorSession(const TORQCursor* Cursor) {
    return Cursor != nullptr && Cursor->Session != nullptr ? Cursor->Session->SessionID : -2;
}

// Restores the key reference's active column count on every exit.
struct TActiveColumns {
    TORQRecordKeyRef& Ref;
    int32_t Saved;
    TActiveColumns(TORQRecordKeyRef& Ref, int32_t Count) : Ref(Ref), Saved(Ref.ActiveColumnCount) {
        Ref.ActiveColumnCount = Count;
    }
    ~TActiveColumns() { Ref.ActiveColumnCount = Saved; }
};

std::atomic<int64_t> RootLoadCount{0};
std::atomic<int64_t> DirectDeleteCount{0};
std::atomic<int64_t> DirectInsertCount{0};
std::atomic<int64_t> EdgeLeafUseCount{0};
std::atomic<int64_t> KeptFindCount{0};

}  // namespace

int64_t TORQBTreeRecordIndex::RootLoads() { return RootLoadCount.load(std::memory_order_relaxed); }
int64_t TORQBTreeRecordIndex::DirectDeletes() { return DirectDeleteCount.load(std::memory_order_relaxed); }
int64_t TORQBTreeRecordIndex::DirectInserts() { return DirectInsertCount.load(std::memory_order_relaxed); }
int64_t TORQBTreeRecordIndex::EdgeLeafUses() { return EdgeLeafUseCount.load(std::memory_order_relaxed); }
int64_t TORQBTreeRecordIndex::KeptFinds() { return KeptFindCount.load(std::memory_order_relaxed); }

TORQPageManager& TORQBTreeRecordIndex::PageManager() const {
    TORQPageManager* pm = IndexManager != nullptr && IndexDef ? IndexManager->GetIndexPageManager(*IndexDef) : nullptr;
    if (pm == nullptr) RaiseNative(20076, "Pointer is nil");
    return *pm;
}

void TORQBTreeRecordIndex::BuildKeyRef() {
    ForgetEdgeLeaf();
    FKeyRef.BuildFromIndexDef(*IndexDef, IndexManager != nullptr ? IndexManager->TableData : nullptr);
    FKeyRef.ValueSize = TORQRecordID::ByteSize;
    // A split needs at least three leaf entries per page, and the page header keeps the
    // key size in 16 bits.
    const int32_t dataSize = PageManager().DataSize;
    const int32_t limit = (dataSize - BTreeBaseHeaderSize) / 3 - TORQRecordID::ByteSize;
    if (FKeyRef.KeySize > limit)
        RaiseNativeFmt(30920, "Cannot use index '%s'. Its key of %d bytes exceeds the limit of %d bytes",
                       {IndexDef->Name, FKeyRef.KeySize, limit});
}

TORQBTreePageHolder TORQBTreeRecordIndex::LoadRoot(int32_t SessionID, int32_t Code) {
    if (RootPageNo() == -1) RaiseNoRoot(Code);
    RootLoadCount.fetch_add(1, std::memory_order_relaxed);
    return TORQBTreePage::Load(PageManager(), FKeyRef, SessionID, RootPageNo());
}

void TORQBTreeRecordIndex::CreateIndex(TORQCursor* Cursor, TORQIndexDef& Definition) {
    TORQIndex::CreateIndex(Cursor, Definition);
    BuildKeyRef();
    const int32_t session = CursorSession(Cursor);
    {
        TORQBTreePageHolder root = TORQBTreePage::New(PageManager(), FKeyRef, session);
        root->InitRootLeaf();
        root->MarkModified();
        IndexDef->RootPage = root->GetPageNo();
    }
    if (Cursor != nullptr) {
        try {
            Fill(Cursor);
        } catch (...) {
            // A half-built tree is nobody's: its pages go back before the error does.
            try {
                DropIndex(session);
            } catch (...) {
            }
            IndexDef->RootPage = -1;
            Definition.RootPage = -1;
            throw;
        }
    }
    Definition.RootPage = IndexDef->RootPage;  // the caller saves the definition with its root
}

void TORQBTreeRecordIndex::Fill(TORQCursor* Cursor) {
    TORQTableData* table = IndexManager != nullptr ? IndexManager->TableData : nullptr;
    if (table == nullptr) RaiseNative(20076, "Pointer is nil");
    // The table's own cursor, in the requesting cursor's session, reads the records in
    // physical order; each key goes in under that cursor's record id.
    TORQTableCursor reader;
    reader.Session = Cursor->Session;
    reader.TableName = table->TableName;
    reader.OpenTable(*table);
    const bool unique = IndexDef->Unique != 0 || IndexDef->Primary != 0;
    while (reader.GetRecord(gmNext) == grOK) {
        // Rows that break a unique key refuse the index as a later insert would.
        if (unique && !IsKeyFree(reader.Session != nullptr ? reader.Session->SessionID : -2, reader.CurrentRecord))
            RaiseNativeFmt(30320, "Constraint unique '%s' violated. Duplicate found.", {IndexDef->Name});
        InsertKey(&reader);
    }
    reader.CloseTable();
}

void TORQBTreeRecordIndex::DropIndex(int32_t SessionID) {
    {
        TORQBTreePageHolder root = LoadRoot(SessionID, 20119);
        root->FreePages(SessionID, false);
    }
    IndexDef->RootPage = -1;
    ForgetDeleteLeaves();
}

void TORQBTreeRecordIndex::EmptyIndex(int32_t SessionID) {
    TORQBTreePageHolder root = LoadRoot(SessionID, 20120);
    root->FreePages(SessionID, true);
    root->InitRootLeaf();
    root->MarkModified();
    ForgetDeleteLeaves();
}

void TORQBTreeRecordIndex::OpenIndex(const TORQIndexDef& Definition) {
    TORQIndex::OpenIndex(Definition);
    BuildKeyRef();
}

void TORQBTreeRecordIndex::RebuildIndex(TORQCursor* Cursor) {
    DropIndex(CursorSession(Cursor));
    CreateIndex(Cursor, *IndexDef);
}

void TORQBTreeRecordIndex::ForEachEntry(int32_t SessionID, const TLeafVisit& Visit,
                                        const std::function<void()>& BetweenPages) {
    TORQKeyPath path;
    if (!First(SessionID, path)) return;
    TORQPageManager& pm = PageManager();
    int32_t pageNo = path.Levels[path.LevelCount - 1].PageNo;
    // The last entry of the leaf before, kept past its release.
    std::vector<uint8_t> before;
    // A damaged chain must not loop: the leaves are fewer than the file's pages.
    for (int64_t left = int64_t{pm.GetPageCount()} + 1; pageNo != -1; --left) {
        {
            TORQBTreePageHolder leaf = TORQBTreePage::Load(pm, FKeyRef, SessionID, pageNo);
            if (left <= 0 || !leaf->IsLeaf()) RaiseNativeFmt(31004, "Index page is damaged. PageNo=%d", {pageNo});
            const int32_t count = leaf->EntryCount();
            const int32_t size = leaf->EntrySize();
            if (count > 0) {
                Visit(leaf->KeyAt(0), count, size, before.empty() ? nullptr : before.data());
                before.assign(leaf->KeyAt(count - 1), leaf->KeyAt(count - 1) + size);
            }
            pageNo = leaf->NextPageNo();
        }
        if (BetweenPages) BetweenPages();
    }
}

void TORQBTreeRecordIndex::BulkLoad(
    int32_t SessionID,
    const std::function<void(const std::function<void(const uint8_t* Key, const uint8_t* Value)>& Sink)>& Feed) {
    TORQPageManager& pm = PageManager();
    int32_t dataSize = 0;
    {
        TORQBTreePageHolder root = LoadRoot(SessionID, 20127);
        if (!root->IsLeaf() || root->EntryCount() != 0)
            RaiseNativeFmt(31471, "Index '%s' holds entries: it cannot be filled from the bottom up",
                           {IndexDef->Name});
        ForgetEdgeLeaf();
        dataSize = root->GetDataSize();
    }
    const int32_t keySize = FKeyRef.KeySize;
    const int32_t leafEntry = keySize + FKeyRef.ValueSize;
    const int32_t innerEntry = keySize + 4;
    const int32_t room = dataSize - BTreeBaseHeaderSize;
    const int32_t leafMax = room / leafEntry;
    const int32_t innerMax = room / innerEntry;
    CheckKeyRefFitsPage(FKeyRef, dataSize);

    // A page of the level being built: header as splits leave it, entries from Data.
    auto fill = [&](TORQBTreePage& Page, bool Leaf, const uint8_t* Data, int32_t Count) {
        Page.SetIsLeaf(Leaf);
        Page.SetRootLeafMark(true);
        Page.SetKeySize(static_cast<uint16_t>(keySize));
        std::memcpy(Page.KeyAt(0), Data, static_cast<size_t>(Count) * static_cast<size_t>(Leaf ? leafEntry : innerEntry));
        Page.SetEntryCount(Count);
        Page.ZeroEntriesFrom(Count);
        Page.MarkModified();
    };
    // The pages of one level, chained in turn; the first key and number of each, for the
    // level above. No page stays taken between two entries: Feed's caller may commit.
    std::vector<uint8_t> firstKeys;
    std::vector<int32_t> pageNos;
    int32_t previous = -1;
    auto writePage = [&](bool Leaf, const uint8_t* Data, int32_t Count) {
        TORQBTreePageHolder page = TORQBTreePage::New(pm, FKeyRef, SessionID);
        fill(*page, Leaf, Data, Count);
        if (previous != -1) {
            TORQBTreePageHolder before = TORQBTreePage::Load(pm, FKeyRef, SessionID, previous);
            before->SetNextPageNo(page->GetPageNo());
            before->MarkModified();
            page->SetPrevPageNo(previous);
        }
        firstKeys.insert(firstKeys.end(), Data, Data + keySize);
        pageNos.push_back(page->GetPageNo());
        previous = page->GetPageNo();
    };

    std::vector<uint8_t> leaf(static_cast<size_t>(leafMax) * static_cast<size_t>(leafEntry));
    int32_t count = 0;
    Feed([&](const uint8_t* Key, const uint8_t* Value) {
        if (count == leafMax) {
            writePage(true, leaf.data(), count);
            count = 0;
        }
        uint8_t* at = leaf.data() + static_cast<size_t>(count) * static_cast<size_t>(leafEntry);
        std::memcpy(at, Key, static_cast<size_t>(keySize));
        std::memcpy(at + keySize, Value, static_cast<size_t>(FKeyRef.ValueSize));
        ++count;
    });
    TORQBTreePageHolder root = LoadRoot(SessionID, 20127);
    if (pageNos.empty()) {
        // Everything fits the root leaf.
        fill(*root, true, leaf.data(), count);
        return;
    }
    if (count > 0) writePage(true, leaf.data(), count);
    previous = -1;
    // Inner levels until one fits the root; entries spread evenly over a level's pages.
    std::vector<uint8_t> entries;
    for (;;) {
        const auto n = static_cast<int32_t>(pageNos.size());
        entries.resize(static_cast<size_t>(n) * static_cast<size_t>(innerEntry));
        for (int32_t k = 0; k < n; ++k) {
            uint8_t* at = entries.data() + static_cast<size_t>(k) * static_cast<size_t>(innerEntry);
            std::memcpy(at, firstKeys.data() + static_cast<size_t>(k) * static_cast<size_t>(keySize),
                        static_cast<size_t>(keySize));
            StoreLE32(at + keySize, static_cast<uint32_t>(pageNos[static_cast<size_t>(k)]));
        }
        if (n <= innerMax) {
            fill(*root, false, entries.data(), n);
            return;
        }
        firstKeys.clear();
        pageNos.clear();
        const int32_t pages = (n + innerMax - 1) / innerMax;
        for (int32_t p = 0, from = 0; p < pages; ++p) {
            const int32_t take = n / pages + (p < n % pages ? 1 : 0);
            writePage(false, entries.data() + static_cast<size_t>(from) * static_cast<size_t>(innerEntry), take);
            from += take;
        }
        previous = -1;
    }
}

bool TORQBTreeRecordIndex::First(int32_t SessionID, TORQKeyPath& Path) {
    Path.Clear();
    return LoadRoot(SessionID, 20121)->First(SessionID, Path);
}

bool TORQBTreeRecordIndex::Last(int32_t SessionID, TORQKeyPath& Path) {
    Path.Clear();
    return LoadRoot(SessionID, 20122)->Last(SessionID, Path);
}

bool TORQBTreeRecordIndex::Next(int32_t SessionID, TORQKeyPath& Path) {
    return StepKeyPathNext(PageManager(), FKeyRef, SessionID, Path, 20069, 20070);
}

bool TORQBTreeRecordIndex::Prior(int32_t SessionID, TORQKeyPath& Path) {
    return StepKeyPathPrior(PageManager(), FKeyRef, SessionID, Path, 20069, 20071);
}

TORQRecordID TORQBTreeRecordIndex::RecordIdAtPath(int32_t SessionID, const TORQKeyPath& Path) {
    if (Path.LevelCount <= 0 || Path.LevelCount > TORQKeyPath::MaxLevels) RaiseInvalidPosition(20068);
    const TORQKeyPathLevel& at = Path.Levels[Path.LevelCount - 1];
    TORQBTreePageHolder leaf = TORQBTreePage::Load(PageManager(), FKeyRef, SessionID, at.PageNo);
    // A stale path must not read past the page's entries.
    if (!leaf->IsLeaf() || at.EntryNo < 0 || at.EntryNo >= leaf->EntryCount()) RaiseInvalidPosition(20068);
    return TORQRecordID::FromBytes(leaf->ValueAt(at.EntryNo));
}

void TORQBTreeRecordIndex::GetRecordIdAtPath(int32_t SessionID, const TORQKeyPath& KeyPath, TORQRecordID& RecordID) {
    if (KeyPath.LevelCount <= 0 || KeyPath.LevelCount > TORQKeyPath::MaxLevels) RaiseInvalidPosition(20068);
    TORQBTreePageHolder page = LoadRoot(SessionID, 20068);
    for (int32_t level = 0; level < KeyPath.LevelCount; ++level) {
        const int32_t entry = KeyPath.Levels[level].EntryNo;
        const bool last = level == KeyPath.LevelCount - 1;
        if (entry < 0 || entry >= page->EntryCount() || page->IsLeaf() != last) RaiseInvalidPosition(20068);
        if (last) {
            RecordID = TORQRecordID::FromBytes(page->ValueAt(entry));
            return;
        }
        const int32_t child = page->ChildAt(entry);
        page = TORQBTreePage::Load(PageManager(), FKeyRef, SessionID, child);
    }
}

bool TORQBTreeRecordIndex::PathHoldsRecord(int32_t SessionID, const TORQKeyPath& KeyPath,
                                           const TORQRecordID& RecordID) {
    if (KeyPath.LevelCount <= 0 || KeyPath.LevelCount > TORQKeyPath::MaxLevels) return false;
    const TORQKeyPathLevel& at = KeyPath.Levels[KeyPath.LevelCount - 1];
    TORQBTreePageHolder leaf = TORQBTreePage::Load(PageManager(), FKeyRef, SessionID, at.PageNo);
    return leaf->IsLeaf() && at.EntryNo >= 0 && at.EntryNo < leaf->EntryCount() &&
           TORQRecordID::FromBytes(leaf->ValueAt(at.EntryNo)) == RecordID;
}

TORQKeyPath* TORQBTreeRecordIndex::CreateKeyPath() { return new TORQKeyPath(); }

void TORQBTreeRecordIndex::FreeKeyPath(TORQKeyPath*& KeyPath) {
    delete KeyPath;
    KeyPath = nullptr;
}

bool TORQBTreeRecordIndex::FindRecordPath(int32_t SessionID, const TORQRecordID& RecordID, TORQKeyPath& KeyPath,
                                          const uint8_t* Record) {
    KeyPath.Clear();
    TORQBTreePageHolder root = LoadRoot(SessionID, 20124);
    TORQKeyBuffer key(FKeyRef.KeySize);
    FKeyRef.BuildKey(Record, key.Get());
    uint8_t value[TORQRecordID::ByteSize];
    RecordID.ToBytes(value);
    // Records deleted one after another in key order: the next one's entry is where the
    // last delete left its leaf, a walk down a checked path instead of a search.
    if (FindAtLastLeaf(SessionID, *root, key.Get(), value, KeyPath)) return true;
    KeyPath.Clear();
    return root->FindRecord(SessionID, key.Get(), KeyPath, value);
}

bool TORQBTreeRecordIndex::FindAtLastLeaf(int32_t SessionID, TORQBTreePage& Root, const uint8_t* Key,
                                          const uint8_t* Value, TORQKeyPath& Path) {
    if (FLastLeaf.LevelCount <= 0) return false;
    if (FFindLastLeafScore <= 0 && (++FFindLastLeafSkips & 15U) != 0) return false;
    TORQBTreePageHolder held[TORQKeyPath::MaxLevels];
    int32_t pos = -1;
    const TORQBTreePage* leaf = FollowKeptEntry(SessionID, FLastLeaf, Root, Key, Value, held, Path, pos);
    if (leaf != nullptr && pos >= 0) {
        Path.Push(leaf->GetPageNo(), pos, leaf->EntryCount());
        FFindLastLeafScore = std::min(FFindLastLeafScore + 2, 8);
        KeptFindCount.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    FFindLastLeafScore = std::max(FFindLastLeafScore - 1, 0);
    return false;
}

bool TORQBTreeRecordIndex::FindKey(int32_t SessionID, bool Forward, TORQKeyPath& Path, int32_t Condition,
                                   const uint8_t* Record, int32_t ColumnCount) {
    Path.Clear();
    TORQBTreePageHolder root = LoadRoot(SessionID, 20293);
    TActiveColumns active(FKeyRef, ColumnCount);
    TORQKeyBuffer key(FKeyRef.KeySize);
    FKeyRef.BuildKey(Record, key.Get());
    return root->FindKey(SessionID, Forward, Path, Condition, key.Get());
}

int32_t TORQBTreeRecordIndex::ComparePositions(const TORQKeyPath& A, const TORQKeyPath& B) {
    return TORQKeyPath::CompareKeyPaths(A, B);
}

TORQRecordID TORQBTreeRecordIndex::RecordIdAtPath(int32_t SessionID, const TORQKeyPath& Path,
                                                 TORQIndexPositionCache* PositionCache, int32_t ChangeStamp) {
    if (PositionCache == nullptr) return RecordIdAtPath(SessionID, Path);
    if (Path.LevelCount <= 0 || Path.LevelCount > TORQKeyPath::MaxLevels) RaiseInvalidPosition(20068);
    const TORQKeyPathLevel& at = Path.Levels[Path.LevelCount - 1];
    TORQIndexPositionCache& c = *PositionCache;
    // The leaf's entries are kept as they lie in the page (one copy); LeafValueSize is
    // their stride, the value following the key in each.
    if (c.LeafPageNo != at.PageNo || c.LeafIndexID != IndexDef->ObjectID || c.LeafStamp != ChangeStamp) {
        c.LeafPageNo = -1;
        TORQBTreePageHolder leaf = TORQBTreePage::Load(PageManager(), FKeyRef, SessionID, at.PageNo);
        if (!leaf->IsLeaf() || leaf->ValueSize() != TORQRecordID::ByteSize) RaiseInvalidPosition(20068);
        const int32_t count = leaf->EntryCount();
        const int32_t stride = leaf->EntrySize();
        // Copied straight in: each step of a scan started afresh fills a new cache, and
        // zero-filling it first cost as much as the copy.
        const uint8_t* entries = count > 0 ? leaf->KeyAt(0) : nullptr;
        if (count > 0)
            c.LeafValues.assign(entries, entries + static_cast<size_t>(count) * static_cast<size_t>(stride));
        else
            c.LeafValues.clear();
        c.LeafIndexID = IndexDef->ObjectID;
        c.LeafStamp = ChangeStamp;
        c.LeafValueSize = stride;
        c.LeafPageNo = at.PageNo;
    }
    // A stale path must not read past the page's entries.
    const auto stride = static_cast<size_t>(c.LeafValueSize);
    const size_t count = stride > 0 ? c.LeafValues.size() / stride : 0;
    if (at.EntryNo < 0 || static_cast<size_t>(at.EntryNo) >= count) RaiseInvalidPosition(20068);
    return TORQRecordID::FromBytes(c.LeafValues.data() + static_cast<size_t>(at.EntryNo) * stride +
                                   static_cast<size_t>(FKeyRef.KeySize));
}

void TORQBTreeRecordIndex::HintNextRecords(TORQTableData& Table, const TORQIndexPositionCache& Cache,
                                           const TORQKeyPath& Path, bool Forward) {
    // A walk in key order meets a different record page at nearly every step: naming the
    // records a few entries ahead of the one read lets their pages arrive meanwhile.
    constexpr int32_t NearAhead = 3, FarAhead = 6;
    const TORQKeyPathLevel& at = Path.Levels[Path.LevelCount - 1];
    const auto stride = static_cast<int64_t>(Cache.LeafValueSize);
    if (Cache.LeafPageNo != at.PageNo || stride <= FKeyRef.KeySize) return;
    const int64_t count = static_cast<int64_t>(Cache.LeafValues.size()) / stride;
    const int64_t step = Forward ? 1 : -1;
    TORQRecordID ids[2];
    const TORQRecordID* named[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        const int64_t entry = at.EntryNo + step * (i == 0 ? NearAhead : FarAhead);
        if (entry < 0 || entry >= count) continue;
        ids[i] = TORQRecordID::FromBytes(Cache.LeafValues.data() + entry * stride + FKeyRef.KeySize);
        named[i] = &ids[i];
    }
    if (named[0] != nullptr || named[1] != nullptr) Table.RecordManager->PrefetchRecords(named[0], named[1]);
}

void TORQBTreeRecordIndex::ReadAtPath(int32_t SessionID, TORQGetRecordRequest& Request, int32_t ChangeStamp,
                                      TORQIndexPositionCache* PositionCache, const TORQKeyPath& Path) {
    Request.RecordID = RecordIdAtPath(SessionID, Path, PositionCache, ChangeStamp);
    Request.Result = grOK;
    Request.AtBeginning = 0;
    Request.AtEnd = 0;
    TORQTableData* table = IndexManager != nullptr ? IndexManager->TableData : nullptr;
    if (table != nullptr && table->RecordManager && Request.RecordBuffer != nullptr) {
        const uint8_t mode = Request.Mode;
        if (PositionCache != nullptr && (mode == gmNext || mode == gmPrior))
            HintNextRecords(*table, *PositionCache, Path, mode == gmNext);
        Request.Mode = gmCurrent;
        try {
            table->RecordManager->ReadRecord(SessionID, Request);
        } catch (...) {
            Request.Mode = mode;
            throw;
        }
        Request.Mode = mode;
    }
    if (PositionCache != nullptr) {
        PositionCache->IndexID = IndexDef->ObjectID;
        PositionCache->PositionStamp = ChangeStamp;
        PositionCache->RecordPageNo = Request.RecordID.PageNo;
        PositionCache->RecordSlotNo = Request.RecordID.SlotNo;
        PositionCache->KeyPath.Assign(Path);
    }
}

void TORQBTreeRecordIndex::GetRecord(int32_t SessionID, TORQGetRecordRequest& Request, int32_t ChangeStamp,
                                     TORQIndexPositionCache* PositionCache) {
    if (Request.Mode == gmCurrent) RaiseNative(20053, "Invalid 'get record' mode for index: grmCurrent");
    if (RootPageNo() == -1) RaiseNoRoot(20123);
    if (Request.AtBeginning == 0 && Request.AtEnd == 0 && (Request.Mode == gmNext || Request.Mode == gmPrior) &&
        HoldsPosition(PositionCache, Request.RecordID, ChangeStamp)) {
        // A step within the leaf of the kept position moves the kept path by one entry in
        // place, as stepping a copy of it would; a failed read puts the entry back.
        TORQKeyPath& kept = PositionCache->KeyPath;
        if (kept.LevelCount > 0 && kept.LevelCount <= TORQKeyPath::MaxLevels) {
            TORQKeyPathLevel& leaf = kept.Levels[kept.LevelCount - 1];
            const bool forward = Request.Mode == gmNext;
            if (forward ? leaf.EntryNo < leaf.EntryCount - 1 : leaf.EntryNo >= 1) {
                const int32_t step = forward ? 1 : -1;
                leaf.EntryNo += step;
                try {
                    ReadAtPath(SessionID, Request, ChangeStamp, PositionCache, kept);
                } catch (...) {
                    leaf.EntryNo -= step;
                    throw;
                }
                return;
            }
        }
    }
    TORQKeyPath path;
    bool found = false;
    bool moved = true;
    if (Request.AtBeginning != 0) {
        found = First(SessionID, path);
    } else if (Request.AtEnd != 0) {
        found = Last(SessionID, path);
    } else {
        if (HoldsPosition(PositionCache, Request.RecordID, ChangeStamp)) {
            found = true;
            path.Assign(PositionCache->KeyPath);
        } else {
            found = FindRecordPath(SessionID, Request.RecordID, path, Request.RecordBuffer);
        }
        if (found) {
            if (Request.Mode == gmNext)
                moved = Next(SessionID, path);
            else if (Request.Mode == gmPrior)
                moved = Prior(SessionID, path);
        }
    }
    if (!found) {
        Request.Result = grError;
    } else if (moved) {
        ReadAtPath(SessionID, Request, ChangeStamp, PositionCache, path);
    } else if (Request.Mode == gmNext) {
        Request.Result = grEOF;
        Request.AtEnd = 1;
        Request.AtBeginning = 0;
    } else {
        Request.Result = grBOF;
        Request.AtBeginning = 1;
        Request.AtEnd = 0;
    }
}

void TORQBTreeRecordIndex::GetNearestRecord(int32_t SessionID, TORQGetRecordRequest& Request, int32_t ChangeStamp,
                                            TORQIndexPositionCache* PositionCache) {
    if (RootPageNo() == -1) RaiseNoRoot(20293);
    const bool next = Request.Mode == gmNext;
    TORQKeyPath path;
    if (FindKey(SessionID, next, path, next ? scGreater : scLess, Request.RecordBuffer, FKeyRef.ColumnCount())) {
        ReadAtPath(SessionID, Request, ChangeStamp, PositionCache, path);
    } else if (next) {
        Request.Result = grEOF;
        Request.AtEnd = 1;
        Request.AtBeginning = 0;
    } else {
        Request.Result = grBOF;
        Request.AtBeginning = 1;
        Request.AtEnd = 0;
    }
}

bool TORQBTreeRecordIndex::FindNearestPath(int32_t SessionID, const TORQRecordID& Gone, const uint8_t* Record,
                                           bool Forward, TORQKeyPath& Path) {
    if (RootPageNo() == -1) RaiseNoRoot(20293);
    bool found = FindKey(SessionID, Forward, Path, Forward ? scGreaterOrEqual : scLessOrEqual, Record,
                         FKeyRef.ColumnCount());
    TORQTableData* table = IndexManager != nullptr ? IndexManager->TableData : nullptr;
    if (!found || table == nullptr || !table->RecordManager) return found;
    // Entries of one key stand in record-id order: those of the gone record's key on the
    // near side of its id are passed.
    uint8_t gone[TORQRecordID::ByteSize];
    Gone.ToBytes(gone);
    TORQKeyBuffer record(table->RecordManager->RecordSize + TORQRecordID::ByteSize + 1);
    while (found) {
        uint8_t at[TORQRecordID::ByteSize];
        const TORQRecordID id = RecordIdAtPath(SessionID, Path);
        id.ToBytes(at);
        const int c = CompareValues(at, gone, TORQRecordID::ByteSize);
        if (Forward ? c > 0 : c < 0) break;
        TORQGetRecordRequest read;
        read.Mode = gmCurrent;
        read.RecordID = id;
        read.RecordBuffer = record.Get();
        read.Result = grError;
        table->RecordManager->ReadRecord(SessionID, read);
        if (read.Result != grOK || CompareRecordKeys(record.Get(), Record, FKeyRef.ColumnCount()) != 0) break;
        found = Forward ? Next(SessionID, Path) : Prior(SessionID, Path);
    }
    return found;
}

int64_t TORQBTreeRecordIndex::GetRecNo(int32_t SessionID, const TORQRecordID& RecordID, const uint8_t* Record) {
    TORQKeyPath path;
    if (!FindRecordPath(SessionID, RecordID, path, Record)) return -1;
    const TORQKeyPathLevel& at = path.Levels[path.LevelCount - 1];
    int64_t result = at.EntryNo + 1;
    int32_t pageNo = at.PageNo;
    {
        TORQBTreePageHolder leaf = TORQBTreePage::Load(PageManager(), FKeyRef, SessionID, pageNo);
        pageNo = leaf->PrevPageNo();
    }
    while (pageNo != -1) {
        TORQBTreePageHolder leaf = TORQBTreePage::Load(PageManager(), FKeyRef, SessionID, pageNo);
        result += leaf->EntryCount();
        pageNo = leaf->PrevPageNo();
    }
    return result;
}

void TORQBTreeRecordIndex::GetRecordIdByRecNo(int32_t SessionID, TORQRecordID& RecordID, int64_t RecNo) {
    TORQKeyPath path;
    if (!First(SessionID, path)) RaiseNative(20074, "Cannot retrieve record from empty index");
    int64_t running = 0;
    int32_t pageNo = path.Levels[path.LevelCount - 1].PageNo;
    while (pageNo != -1) {
        TORQBTreePageHolder leaf = TORQBTreePage::Load(PageManager(), FKeyRef, SessionID, pageNo);
        const int32_t count = leaf->EntryCount();
        if (RecNo >= 1 && running + count >= RecNo) {
            RecordID = TORQRecordID::FromBytes(leaf->ValueAt(static_cast<int32_t>(RecNo - running - 1)));
            return;
        }
        running += count;
        pageNo = leaf->NextPageNo();
    }
    RaiseNative(20075, "Cannot set RecNo greater than RecordCount");
}

void TORQBTreeRecordIndex::RemoveDuplicates(int32_t SessionID, TORQRecordBitmap& Bitmap, int32_t ColumnCount) {
    TActiveColumns active(FKeyRef, ColumnCount);
    TORQKeyPath path;
    if (!First(SessionID, path)) return;
    // Of every run of marked records with equal leading keys only the first in index
    // order keeps its bit.
    TORQKeyBuffer kept(FKeyRef.KeySize);
    uint8_t keptValue[TORQRecordID::ByteSize] = {};
    bool remembered = false;
    std::vector<uint8_t> key(static_cast<size_t>(FKeyRef.KeySize));
    uint8_t value[TORQRecordID::ByteSize];
    do {
        if (!Bitmap.IsSetAtPath(IndexDef->ObjectID, path)) continue;
        {
            const TORQKeyPathLevel& at = path.Levels[path.LevelCount - 1];
            TORQBTreePageHolder leaf = TORQBTreePage::Load(PageManager(), FKeyRef, SessionID, at.PageNo);
            std::memcpy(key.data(), leaf->KeyAt(at.EntryNo), key.size());
            std::memcpy(value, leaf->ValueAt(at.EntryNo), sizeof value);
        }
        if (remembered && FKeyRef.CompareKeys(key.data(), kept.Get(), keptValue, value, SessionID, true) == 0) {
            Bitmap.ClearBitAtPath(IndexDef->ObjectID, path);
            continue;
        }
        std::memcpy(kept.Get(), key.data(), key.size());
        std::memcpy(keptValue, value, sizeof value);
        remembered = true;
    } while (Next(SessionID, path));
}

TORQIndexScanPosition* TORQBTreeRecordIndex::CreateScanPosition() { return new TORQIndexScanPosition(); }

void TORQBTreeRecordIndex::FreeScanPosition(TORQIndexScanPosition*& Position) {
    delete Position;
    Position = nullptr;
}

bool TORQBTreeRecordIndex::FindCondition(int32_t SessionID, bool Forward, TORQKeyPath& Path,
                                         const TORQScanSearchCondition& Condition,
                                         const TORQScanSearchCondition& PartialFrom) {
    Path.Clear();
    TORQBTreePageHolder root = LoadRoot(SessionID, 20293);
    TActiveColumns active(FKeyRef, Condition.FieldCount);
    struct TPartialReset {
        TORQRecordKeyRef& Ref;
        ~TPartialReset() { Ref.SetPartialLengths(nullptr, false); }
    } reset{FKeyRef};
    TORQKeyBuffer key(FKeyRef.KeySize);
    FKeyRef.BuildKey(Condition.Key, key.Get());
    FKeyRef.SetPartialLengths(Condition.Key, PartialFrom.PartialCompare);
    return root->FindKey(SessionID, Forward, Path, Condition.Operator, key.Get());
}

bool TORQBTreeRecordIndex::EntryWithinBound(int32_t SessionID, const TORQKeyPath& Path,
                                            TORQIndexScanPosition& Position, const TORQScanSearchCondition& Bound) {
    RecordIdAtPath(SessionID, Path, &Position.Leaf, 0);
    const TORQIndexPositionCache& leaf = Position.Leaf;
    const uint8_t* entry =
        leaf.LeafValues.data() + static_cast<size_t>(Path.Levels[Path.LevelCount - 1].EntryNo) *
                                     static_cast<size_t>(leaf.LeafValueSize);
    // Compared as the search for the bound's end compares: over the condition's columns,
    // its partial lengths, full values from the bound's own record on a tied prefix.
    TActiveColumns active(FKeyRef, Bound.FieldCount);
    struct TPartialReset {
        TORQRecordKeyRef& Ref;
        ~TPartialReset() { Ref.SetPartialLengths(nullptr, false); }
    } reset{FKeyRef};
    FKeyRef.SetPartialLengths(Bound.Key, Bound.PartialCompare);
    FKeyRef.CurrentRecord = Bound.Key;
    const int c = FKeyRef.CompareKeys(Position.BoundKey.data(), entry, entry + FKeyRef.KeySize, nullptr, SessionID,
                                      true);
    switch (Bound.Operator) {
        case scoLess: return c > 0;
        case scoLessOrEqual: return c >= 0;
        case scoGreater: return c < 0;
        case scoGreaterOrEqual: return c <= 0;
        default: RaiseNative(20078, "Index error: invalid params");
    }
}

bool TORQBTreeRecordIndex::ScanNext(int32_t SessionID, bool Restart, TORQIndexScanPosition& Position,
                                    TORQRecordID& RecordID, uint8_t* Record,
                                    const TORQScanSearchCondition* EndCondition,
                                    const TORQScanSearchCondition* StartCondition, bool Forward) {
    if (Restart && Position.Started != 0) RaiseNative(20078, "Index error: invalid params");
    TORQKeyPath& current = Position.CurrentPath;
    bool found = true;
    // A lone bound the scan moves towards (below it going forward, above it going back)
    // starts the scan at the tree's own end, which no record lies before: the step from a
    // record starts at the record, and the search for the bound's far end below says
    // whether any entry holds.
    const uint8_t startOp = StartCondition != nullptr ? StartCondition->Operator : uint8_t{scoNone};
    const bool startsAtTreeEnd =
        EndCondition == nullptr && (Forward ? startOp == scoLess || startOp == scoLessOrEqual
                                            : startOp == scoGreater || startOp == scoGreaterOrEqual);
    if (Restart || Position.Started == 0) {
        if (StartCondition != nullptr && !Restart && startsAtTreeEnd) {
            found = FindRecordPath(SessionID, RecordID, current, Record);
        } else if (StartCondition != nullptr) {
            found = FindCondition(SessionID, Forward, current, *StartCondition, *StartCondition);
            if (found && !Restart) {
                TORQKeyPath own;
                if (!FindRecordPath(SessionID, RecordID, own, Record)) {
                    found = false;
                } else {
                    const int32_t c = ComparePositions(own, current);
                    if (Forward ? c < 0 : c > 0) {
                        // Step back so that the step below lands on the start (the record
                        // lies before it, so there is an entry to step back to).
                        if (Forward)
                            Prior(SessionID, current);
                        else
                            Next(SessionID, current);
                    } else {
                        current.Assign(own);
                    }
                }
            }
        } else if (Restart) {
            found = Forward ? First(SessionID, current) : Last(SessionID, current);
        } else {
            found = FindRecordPath(SessionID, RecordID, current, Record);
        }
    }
    if (found && Position.Started == 0) {
        Position.EndPath.reset();
        Position.BoundKey.clear();
        // A lone bound the scan moves away from holds up to the tree's end: no end to find.
        const bool openEnded =
            EndCondition == nullptr && (Forward ? startOp == scoGreater || startOp == scoGreaterOrEqual
                                                : startOp == scoLess || startOp == scoLessOrEqual);
        if (StartCondition != nullptr && startsAtTreeEnd) {
            // The bound's far end is its last entry in the tree's order: each step asks its
            // own entry instead of searching that end from the root, which a scan started
            // again after every delete did at every step.
            Position.BoundKey.assign(static_cast<size_t>(FKeyRef.KeySize), 0);
            TActiveColumns active(FKeyRef, StartCondition->FieldCount);
            FKeyRef.BuildKey(StartCondition->Key, Position.BoundKey.data());
        } else if (StartCondition != nullptr && !openEnded) {
            auto end = std::make_unique<TORQKeyPath>();
            const TORQScanSearchCondition& bound = EndCondition != nullptr ? *EndCondition : *StartCondition;
            found = FindCondition(SessionID, !Forward, *end, bound, *StartCondition);
            Position.EndPath = std::move(end);
        }
    }
    if (found) {
        if (!Restart) found = Forward ? Next(SessionID, current) : Prior(SessionID, current);
        if (found && Position.EndPath) {
            const int32_t c = ComparePositions(current, *Position.EndPath);
            found = Forward ? c <= 0 : c >= 0;
        } else if (found && !Position.BoundKey.empty()) {
            found = EntryWithinBound(SessionID, current, Position, *StartCondition);
        }
    }
    if (!found) return false;
    RecordID = RecordIdAtPath(SessionID, current, &Position.Leaf, 0);
    if (Position.Started == 0) {
        Position.Forward = Forward ? 1 : 0;
        Position.Started = 1;
    }
    return true;
}

int32_t TORQBTreeRecordIndex::CompareRecordKeys(const uint8_t* Record1, const uint8_t* Record2, int32_t ColumnCount) {
    // An update mostly leaves an index's fields as they were.
    if (FKeyRef.SameKeyBytes(Record1, Record2, ColumnCount)) return 0;
    const auto compare = [&](uint8_t* Key1, uint8_t* Key2) {
        FKeyRef.BuildFullKey(Record1, Key1);
        FKeyRef.BuildFullKey(Record2, Key2);
        TActiveColumns active(FKeyRef, ColumnCount);
        return FKeyRef.CompareFullKeys(Key1, Key2);
    };
    // Every update compares a record's keys before and after for each index: small keys
    // are built on the stack (zero-filled, as the engine's blocks are) instead.
    constexpr int32_t kInline = 512;
    if (FKeyRef.FullKeySize <= kInline) {
        uint8_t key1[kInline] = {}, key2[kInline] = {};
        return compare(key1, key2);
    }
    TORQKeyBuffer key1(FKeyRef.FullKeySize);
    TORQKeyBuffer key2(FKeyRef.FullKeySize);
    return compare(key1.Get(), key2.Get());
}

int32_t TORQBTreeRecordIndex::CompareConditions(const TORQScanSearchCondition& A, const TORQScanSearchCondition&) {
    if (A.Operator == scGreater || A.Operator == scGreaterOrEqual) return -1;
    if (A.Operator == scLess || A.Operator == scLessOrEqual) return 1;
    return 0;
}

int64_t TORQBTreeRecordIndex::EstimateRangeCount(int32_t SessionID, const TORQScanSearchCondition* A,
                                                 const TORQScanSearchCondition* B, int64_t RecordCount) {
    if (RootPageNo() == -1) RaiseNoRoot(20125);
    if (A == nullptr || B == nullptr) RaiseNative(20076, "Pointer is nil");
    const bool aIsLower = CompareConditions(*A, *B) < 0;
    const TORQScanSearchCondition& lower = aIsLower ? *A : *B;
    const TORQScanSearchCondition& upper = aIsLower ? *B : *A;
    TORQBTreePageHolder root = LoadRoot(SessionID, 20125);
    TActiveColumns active(FKeyRef, lower.FieldCount);
    TORQKeyBuffer key(FKeyRef.KeySize);
    TORQKeyPath path;
    FKeyRef.BuildKey(lower.Key, key.Get());
    if (!root->FindKey(SessionID, true, path, lower.Operator, key.Get())) return 0;
    const double p1 = path.RelativePosition();
    path.Clear();
    FKeyRef.BuildKey(upper.Key, key.Get());
    if (!root->FindKey(SessionID, false, path, upper.Operator, key.Get())) return 0;
    const double p2 = path.RelativePosition();
    const double estimate = std::nearbyint((p2 - p1) * static_cast<double>(RecordCount));
    if (estimate < 0) return 0;
    if (estimate > static_cast<double>(RecordCount)) return RecordCount;
    return static_cast<int64_t>(estimate);
}

bool TORQBTreeRecordIndex::IsKeyFree(int32_t SessionID, const uint8_t* Record) {
    if (RootPageNo() == -1) RaiseNoRoot(20126);
    if (IndexDef->Unique == 0 && IndexDef->Primary == 0) return true;
    TORQKeyBuffer key(FKeyRef.KeySize);
    FKeyRef.BuildKey(Record, key.Get());
    {
        TORQBTreePageHolder edge;
        if (LoadEdgeLeaf(SessionID, edge) && edge->KeyAboveAll(SessionID, key.Get())) {
            EdgeLeafUseCount.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    TORQBTreePageHolder root = LoadRoot(SessionID, 20126);
    // Keys arriving in order lie above the tree's last key: the right edge shows it.
    if (FKeyRef.LastInsertAtEnd && root->KeyAboveAll(SessionID, key.Get())) return true;
    TORQKeyPath path;
    return !root->FindKey(SessionID, true, path, scEqual, key.Get());
}

bool TORQBTreeRecordIndex::CanUpdateKey(int32_t SessionID, const uint8_t* OldRecord, const uint8_t* NewRecord) {
    if (CompareRecordKeys(OldRecord, NewRecord, FKeyRef.ColumnCount()) != 0) return IsKeyFree(SessionID, NewRecord);
    return true;
}

void TORQBTreeRecordIndex::InsertKey(TORQCursor* Cursor) {
    const int32_t session = CursorSession(Cursor);
    TORQKeyBuffer key(FKeyRef.KeySize);
    FKeyRef.BuildKey(Cursor->CurrentRecord, key.Get());
    uint8_t value[TORQRecordID::ByteSize];
    Cursor->CurrentRecordID.ToBytes(value);
    TORQKeyPath path;
    const bool repeat = KeysRepeat();
    if (!repeat) {
        // Above the last leaf's last entry a search from the root ends at that leaf's end,
        // its way down the last entry of every level.
        TORQBTreePageHolder edge;
        if (LoadEdgeLeaf(session, edge) && edge->Controller().BeyondLastEntry(true, session, 0, value, key.Get())) {
            const TLeafPath levels = FEdge.Path;
            // Dropped first: an insert that fails half-way leaves no edge to trust.
            ForgetEdgeLeaf();
            for (int32_t l = 0; l + 1 < levels.LevelCount; ++l)
                path.Push(levels.Levels[l].PageNo, levels.Levels[l].EntryNo, levels.Levels[l].EntryCount);
            edge->InsertLeafEntryAt(session, key.Get(), value, edge->EntryCount(), path);
            EdgeLeafUseCount.fetch_add(1, std::memory_order_relaxed);
            KeepEdgeLeaf(session, path, edge.get());
            return;
        }
    }
    ForgetEdgeLeaf();
    TORQBTreePageHolder root = LoadRoot(session, 20127);
    TLeafPath* kept = repeat ? FInsertRuns.Find(key.Get(), static_cast<std::size_t>(FKeyRef.KeySize)) : nullptr;
    if (kept == nullptr || !InsertAtRunLeaf(session, *root, key.Get(), value, *kept, path)) {
        path.Clear();
        root->Insert(session, key.Get(), path, value);
    }
    if (!repeat) {
        KeepEdgeLeaf(session, path, nullptr);
        return;
    }
    // After a split the path ends above the leaf: its next use finds no leaf there and
    // searches, which keeps the new leaf. The key's slot found above still stands: the
    // tree's change does not touch the paths.
    if (kept != nullptr)
        kept->Assign(path);
    else
        FInsertRuns.Remember(key.Get(), static_cast<std::size_t>(FKeyRef.KeySize), path);
}

bool TORQBTreeRecordIndex::LoadEdgeLeaf(int32_t SessionID, TORQBTreePageHolder& Leaf) {
    const TEdgeLeaf& e = FEdge;
    if (e.Path.LevelCount <= 0 || e.SessionID != SessionID || e.RootPageNo != RootPageNo()) return false;
    TORQPageManager& pm = PageManager();
    if (pm.SharedAccess != 0 || e.View != pm.ViewGeneration()) return false;
    TORQBTreePageHolder leaf =
        TORQBTreePage::Load(pm, FKeyRef, SessionID, e.Path.Levels[e.Path.LevelCount - 1].PageNo);
    if (!leaf->IsLeaf() || leaf->NextPageNo() != -1 || leaf->EntryCount() != e.Count || e.Count == 0) return false;
    Leaf = std::move(leaf);
    return true;
}

void TORQBTreeRecordIndex::KeepEdgeLeaf(int32_t SessionID, const TORQKeyPath& Path, TORQBTreePage* Leaf) {
    ForgetEdgeLeaf();
    const int32_t n = Path.LevelCount;
    if (n <= 0 || n > TLeafPath::MaxLevels) return;
    // The last entry of every level: the way to the tree's last entry (a split leaves a
    // path that stops above its leaf, which the leaf's own check below turns down).
    for (int32_t l = 0; l < n; ++l)
        if (Path.Levels[l].EntryNo != Path.Levels[l].EntryCount - 1) return;
    const TORQKeyPathLevel& at = Path.Levels[n - 1];
    TORQPageManager& pm = PageManager();
    if (pm.SharedAccess != 0) return;
    TORQBTreePageHolder loaded;
    if (Leaf == nullptr || Leaf->GetPageNo() != at.PageNo) {
        loaded = TORQBTreePage::Load(pm, FKeyRef, SessionID, at.PageNo);
        Leaf = loaded.get();
    }
    if (!Leaf->IsLeaf() || Leaf->NextPageNo() != -1 || Leaf->EntryCount() != at.EntryCount) return;
    FEdge.Path.Assign(Path);
    FEdge.SessionID = SessionID;
    FEdge.RootPageNo = RootPageNo();
    FEdge.Count = at.EntryCount;
    FEdge.View = pm.ViewGeneration();
}

bool TORQBTreeRecordIndex::InsertAtRunLeaf(int32_t SessionID, TORQBTreePage& Root, const uint8_t* Key,
                                           const uint8_t* Value, const TLeafPath& KeptPath, TORQKeyPath& Path) {
    // Only keys that order whole are placed by their neighbours' order alone.
    if (!FKeyRef.OrdersWholeKept()) return false;
    const auto keySize = static_cast<std::size_t>(FKeyRef.KeySize);
    const TLeafPath* kept = &KeptPath;
    if (kept->LevelCount <= 0 || kept->Levels[0].PageNo != Root.GetPageNo()) return false;
    if (Root.IsRoot()) CheckKeyRefFitsPage(FKeyRef, Root.GetDataSize());
    // Each level is checked against the pages as they are now, from the root down: the
    // path is then the one a search reaching that leaf would push. The pages stay held.
    const int32_t leafLevel = kept->LevelCount - 1;
    TORQBTreePageHolder held[TLeafPath::MaxLevels];
    TORQBTreePage* page = FollowKeptPath(SessionID, Root, kept->Levels, kept->LevelCount, held, Path);
    if (page == nullptr) return false;
    const int32_t count = page->EntryCount();
    if (count == 0) return false;
    // The sign of (Key, Value) against leaf entry I, as the leaf's search orders them.
    const bool sameBytesEqual = FKeyRef.SameBytesCompareEqual(Key, true);
    const auto order = [&](int32_t I) {
        const uint8_t* entry = page->KeyAt(I);
        const int c = sameBytesEqual && std::memcmp(entry, Key, keySize) == 0
                          ? 0
                          : FKeyRef.CompareKeys(Key, entry, entry + keySize, nullptr, SessionID, true);
        return c != 0 ? c : CompareValues(Value, entry + keySize, FKeyRef.ValueSize);
    };
    // Keys arriving in record order go just after their key's last entry.
    int32_t pos = kept->Levels[leafLevel].EntryNo + 1;
    if (!(pos >= 1 && pos <= count && order(pos - 1) > 0 && (pos == count || order(pos) < 0))) {
        int32_t outcome = 0;
        pos = page->Controller().FindEntry(true, SessionID, feAny, 0, Value, Key, outcome);
        if (outcome != feNotFound) return false;
    }
    // Between two entries of the leaf a search reaches no other leaf. Before the first
    // entry it may reach the previous leaf: left to it.
    if (pos == 0) return false;
    if (pos == count) {
        // Past the last entry: here only when the nearest separator on the right, on the
        // way down, lies above the key (on a tie the next leaf's first entry decides).
        for (int32_t l = leafLevel - 1; l >= 0; --l) {
            const TORQKeyPathLevel& at = Path.Levels[l];
            if (at.EntryNo + 1 >= at.EntryCount) continue;
            TORQBTreePage& parent = l == 0 ? Root : *held[l - 1];
            const uint8_t* separator = parent.KeyAt(at.EntryNo + 1);
            if (FKeyRef.CompareKeys(Key, separator, separator + keySize, nullptr, SessionID, false) >= 0) return false;
            break;
        }
    }
    page->InsertLeafEntryAt(SessionID, Key, Value, pos, Path);
    DirectInsertCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void TORQBTreeRecordIndex::DeleteKey(TORQCursor* Cursor) {
    ForgetEdgeLeaf();
    const int32_t session = CursorSession(Cursor);
    TORQBTreePageHolder root = LoadRoot(session, 20127);
    TORQKeyBuffer key(FKeyRef.KeySize);
    FKeyRef.BuildKey(Cursor->CurrentRecord, key.Get());
    uint8_t value[TORQRecordID::ByteSize];
    Cursor->CurrentRecordID.ToBytes(value);
    TORQKeyPath path;
    LastDelete = {};
    bool direct = DeleteAtKeptPath(session, *Cursor, *root, key.Get(), value, path);
    if (!direct && FHintValid && FHintRecord == Cursor->CurrentRecordID)
        direct = DeleteAtPath(session, FHintPath, *root, key.Get(), value, path);
    FHintValid = false;
    if (!direct) direct = DeleteAtRecentLeaf(session, *root, key.Get(), value, path);
    if (!direct) {
        path.Clear();
        if (!root->Delete(session, key.Get(), path, value))
            RaiseNative(20027, "Index error: cannot delete entry. Entry not found");
    }
    if (path.LevelCount > 0) {
        const TORQKeyPathLevel& leaf = path.Levels[path.LevelCount - 1];
        LastDelete = {leaf.PageNo, leaf.EntryNo, leaf.EntryCount};
        RememberDeleteLeaf(key.Get(), path);
    }
}

bool TORQBTreeRecordIndex::DeleteAtRecentLeaf(int32_t SessionID, TORQBTreePage& Root, const uint8_t* Key,
                                              const uint8_t* Value, TORQKeyPath& Path) {
    if (const TLeafPath* run = FindRunLeaf(Key)) {
        TORQKeyPath kept;
        for (int32_t l = 0; l < run->LevelCount; ++l)
            kept.Push(run->Levels[l].PageNo, run->Levels[l].EntryNo, run->Levels[l].EntryCount);
        // The key's run went on in another leaf: the last leaf of all holds another key.
        return DeleteAtPath(SessionID, kept, Root, Key, Value, Path, true);
    }
    if (FLastLeaf.LevelCount <= 0) return false;
    if (FLastLeafScore <= 0 && (++FLastLeafSkips & 15U) != 0) return false;
    if (DeleteAtPath(SessionID, FLastLeaf, Root, Key, Value, Path, true)) {
        FLastLeafScore = std::min(FLastLeafScore + 2, 8);
        return true;
    }
    FLastLeafScore = std::max(FLastLeafScore - 1, 0);
    return false;
}

void TORQBTreeRecordIndex::ForgetDeleteLeaves() {
    ForgetEdgeLeaf();
    FLastLeaf.Clear();
    FRuns.Clear();
    FInsertRuns.Clear();
}

void TORQBTreeRecordIndex::TRunLeaves::Clear() {
    Slots.clear();
    Keys.clear();
    Count = 0;
}

std::size_t TORQBTreeRecordIndex::TRunLeaves::Slot(const uint8_t* Key, std::size_t KeySize) const {
    const std::string_view bytes(reinterpret_cast<const char*>(Key), KeySize);
    return std::hash<std::string_view>{}(bytes) & (Slots.size() - 1);
}

TORQBTreeRecordIndex::TLeafPath* TORQBTreeRecordIndex::TRunLeaves::Find(const uint8_t* Key, std::size_t KeySize) {
    if (Count == 0) return nullptr;
    for (std::size_t i = Slot(Key, KeySize);; i = (i + 1) & (Slots.size() - 1)) {
        TLeafPath& slot = Slots[i];
        if (slot.LevelCount == 0) return nullptr;
        if (std::memcmp(Keys.data() + i * KeySize, Key, KeySize) == 0) return &slot;
    }
}

void TORQBTreeRecordIndex::TRunLeaves::Remember(const uint8_t* Key, std::size_t KeySize, const TORQKeyPath& Path) {
    TLeafPath leaf;
    if (!leaf.Assign(Path)) return;
    if (TLeafPath* known = Find(Key, KeySize)) {
        *known = leaf;
        return;
    }
    // Open addressing, at most half full; bounded (about 256 KB), so that an index of
    // mostly distinct keys starts over instead of growing.
    constexpr std::size_t kFirstSlots = 64, kMostSlots = 2048, kMostBytes = 256 * 1024;
    std::size_t maxSlots = kFirstSlots;
    while (maxSlots < kMostSlots && maxSlots * 2 * (sizeof(TLeafPath) + KeySize) <= kMostBytes) maxSlots *= 2;
    if (Slots.empty() || (Count + 1) * 2 > Slots.size()) {
        const bool grow = !Slots.empty() && Slots.size() < maxSlots;
        std::vector<TLeafPath> runs = std::move(Slots);
        std::vector<uint8_t> keys = std::move(Keys);
        const std::size_t slots = runs.empty() ? kFirstSlots : (grow ? runs.size() * 2 : runs.size());
        Slots.assign(slots, TLeafPath{});
        Keys.assign(slots * KeySize, 0);
        Count = 0;
        if (grow)
            for (std::size_t i = 0; i < runs.size(); ++i)
                if (runs[i].LevelCount != 0) Store(keys.data() + i * KeySize, KeySize, runs[i]);
    }
    Store(Key, KeySize, leaf);
}

void TORQBTreeRecordIndex::TRunLeaves::Store(const uint8_t* Key, std::size_t KeySize, const TLeafPath& Leaf) {
    for (std::size_t i = Slot(Key, KeySize);; i = (i + 1) & (Slots.size() - 1)) {
        TLeafPath& slot = Slots[i];
        uint8_t* key = Keys.data() + i * KeySize;
        if (slot.LevelCount == 0) {
            std::memcpy(key, Key, KeySize);
            ++Count;
        } else if (std::memcmp(key, Key, KeySize) != 0) {
            continue;
        }
        slot = Leaf;
        return;
    }
}

void TORQBTreeRecordIndex::RememberDeleteLeaf(const uint8_t* Key, const TORQKeyPath& Path) {
    FLastLeaf.Assign(Path);
    // Only where keys repeat does a key come back after other keys' deletes.
    if (KeysRepeat()) FRuns.Remember(Key, static_cast<std::size_t>(FKeyRef.KeySize), Path);
}

bool TORQBTreeRecordIndex::KeysRepeat() const {
    return IndexDef != nullptr && IndexDef->Unique == 0 && IndexDef->Primary == 0;
}

bool TORQBTreeRecordIndex::DeleteAtKeptPath(int32_t SessionID, const TORQCursor& Cursor, TORQBTreePage& Root,
                                            const uint8_t* Key, const uint8_t* Value, TORQKeyPath& Path) {
    const TORQIndexPositionCache& cache = Cursor.IndexPositionCache;
    const TORQKeyPath& kept = cache.KeyPath;
    // Only a position kept since the table's last change is tried: an older one mostly
    // names another record's entry, and trying it would cost the loads for nothing.
    const TORQTableData* table = IndexManager != nullptr ? IndexManager->TableData : nullptr;
    if (IndexDef == nullptr || table == nullptr || table->RecordManager == nullptr ||
        cache.PositionStamp != table->RecordManager->ChangeStamp || cache.IndexID != IndexDef->ObjectID ||
        kept.LevelCount <= 0)
        return false;
    return DeleteAtPath(SessionID, kept, Root, Key, Value, Path);
}

void TORQBTreeRecordIndex::HintEntryPath(const TORQRecordID& RecordID, const TORQKeyPath& Path) {
    FHintRecord = RecordID;
    FHintPath.Assign(Path);
    FHintValid = true;
}

TORQBTreePage* TORQBTreeRecordIndex::FollowKeptPath(int32_t SessionID, TORQBTreePage& Root,
                                                    const TORQKeyPathLevel* Levels, int32_t LevelCount,
                                                    TORQBTreePageHolder* Held, TORQKeyPath& Path) {
    TORQBTreePage* page = &Root;
    Path.Clear();
    for (int32_t l = 0; l + 1 < LevelCount; ++l) {
        if (page->IsLeaf()) return nullptr;
        // Splits or merges beside the child since the path was kept moved its entry a place
        // or two; a child stands at one entry only, so the one pointing at it is its entry.
        const int32_t keptEntry = Levels[l].EntryNo, count = page->EntryCount(), child = Levels[l + 1].PageNo;
        int32_t e = -1;
        for (const int32_t at : {keptEntry, keptEntry - 1, keptEntry + 1, keptEntry + 2})
            if (at >= 0 && at < count && page->ChildAt(at) == child) {
                e = at;
                break;
            }
        if (e < 0) return nullptr;
        Path.Push(page->GetPageNo(), e, count);
        Held[l] = page->LoadPage(SessionID, child);
        page = Held[l].get();
    }
    return page->IsLeaf() ? page : nullptr;
}

TORQBTreePage* TORQBTreeRecordIndex::FollowKeptEntry(int32_t SessionID, const TORQKeyPath& Kept, TORQBTreePage& Root,
                                                     const uint8_t* Key, const uint8_t* Value,
                                                     TORQBTreePageHolder* Held, TORQKeyPath& Path, int32_t& Pos) {
    Pos = -1;
    if (Kept.LevelCount <= 0 || Kept.LevelCount > TORQKeyPath::MaxLevels || Kept.Levels[0].PageNo != Root.GetPageNo())
        return nullptr;
    TORQBTreePage* leaf = FollowKeptPath(SessionID, Root, Kept.Levels, Kept.LevelCount, Held, Path);
    if (leaf == nullptr) return nullptr;
    // One entry per record (its key's bytes and its id): at most one of these holds it.
    const int32_t e = Kept.Levels[Kept.LevelCount - 1].EntryNo, count = leaf->EntryCount();
    for (const int32_t at : {e, e - 1, e + 1})
        if (at >= 0 && at < count && EntryHolds(*leaf, at, Key, Value)) {
            Pos = at;
            break;
        }
    return leaf;
}

bool TORQBTreeRecordIndex::DeleteAtPath(int32_t SessionID, const TORQKeyPath& kept, TORQBTreePage& Root,
                                        const uint8_t* Key, const uint8_t* Value, TORQKeyPath& Path,
                                        bool SearchLeaf) {
    // Each level is checked against the pages as they are now, from the root down: the
    // path is then the one a search for the entry would push, whatever happened since
    // the position was kept. The pages stay held, as a search holds them. A scan keeps the
    // position of the record it reached last, mostly the deleted one's neighbour.
    TORQBTreePageHolder held[TORQKeyPath::MaxLevels];
    int32_t pos = -1;
    TORQBTreePage* page = FollowKeptEntry(SessionID, kept, Root, Key, Value, held, Path, pos);
    if (page == nullptr) return false;
    const int32_t leafLevel = kept.LevelCount - 1;
    const auto holds = [&](const TORQBTreePage& Leaf, int32_t Pos) { return EntryHolds(Leaf, Pos, Key, Value); };
    const auto remove = [&](int32_t Pos) {
        page->DeleteLeafEntryAt(SessionID, Pos, Path);
        DirectDeleteCount.fetch_add(1, std::memory_order_relaxed);
        return true;
    };
    if (pos >= 0) return remove(pos);
    const int32_t count = page->EntryCount();
    if (!SearchLeaf) return false;
    // Elsewhere in the leaf: the leaf's own search over key and record id, without the
    // walk its record search falls back to, which would cost more than the search from
    // the root this spares.
    int32_t outcome = 0;
    pos = page->Controller().FindEntry(true, SessionID, feAny, 0, Value, Key, outcome);
    if (outcome == feFound) return pos >= 0 && pos < count && holds(*page, pos) && remove(pos);
    // Above the leaf's last entry: a run going on, or deletes in key order, continue in
    // the next leaf under the same parent.
    if (pos < count || leafLevel == 0) return false;
    TORQBTreePage* parent = leafLevel >= 2 ? held[leafLevel - 2].get() : &Root;
    const int32_t next = Path.Levels[leafLevel - 1].EntryNo + 1;
    if (next >= parent->EntryCount()) return false;
    Path.Pop();
    Path.Push(parent->GetPageNo(), next, parent->EntryCount());
    held[leafLevel - 1] = parent->LoadPage(SessionID, parent->ChildAt(next));
    page = held[leafLevel - 1].get();
    if (!page->IsLeaf()) return false;
    pos = page->Controller().FindEntry(true, SessionID, feAny, 0, Value, Key, outcome);
    return outcome == feFound && pos >= 0 && pos < page->EntryCount() && holds(*page, pos) && remove(pos);
}

// The record before the change is the cursor's OldRecord (the index manager reads the
// stored record into it): KeyBuffer is the table data's stepping scratch and nil here.
void TORQBTreeRecordIndex::UpdateKey(TORQCursor* Cursor, bool RemoveOld) {
    if (Cursor->OldRecord == nullptr) RaiseNative(30922, "No buffer for the record before its update");
    if (!KeyChanges(Cursor->OldRecord, Cursor->CurrentRecord)) return;
    ForgetEdgeLeaf();
    const int32_t session = CursorSession(Cursor);
    TORQBTreePageHolder root = LoadRoot(session, 20127);
    TORQKeyBuffer key(FKeyRef.KeySize);
    uint8_t value[TORQRecordID::ByteSize];
    Cursor->CurrentRecordID.ToBytes(value);
    TORQKeyPath path;
    if (RemoveOld) {
        FKeyRef.BuildKey(Cursor->OldRecord, key.Get());
        if (!root->Delete(session, key.Get(), path, value))
            RaiseNative(20250, "Index error: cannot delete entry. Entry not found");
    } else {
        FKeyRef.BuildKey(Cursor->CurrentRecord, key.Get());
        root->Insert(session, key.Get(), path, value);
    }
}

bool TORQBTreeRecordIndex::KeyChanges(const uint8_t* OldRecord, const uint8_t* NewRecord) {
    return CompareRecordKeys(OldRecord, NewRecord, FKeyRef.ColumnCount()) != 0;
}

int32_t TORQBTreeRecordIndex::MaxEntriesPerPage() { return PageManager().DataSize / (FKeyRef.KeySize + 4); }

}  // namespace orq
