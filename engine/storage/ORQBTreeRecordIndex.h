// The B-tree record index: every index of a table is a B+ tree whose keys are built from
// the index columns by a TORQRecordKeyRef and whose leaf values are 6-byte record ids.
// It maintains the keys as records change and serves ordered navigation, key searches
// and record positions.
//
// Rules kept here:
// - The tree's root page number lives in the index definition (own copy and, on
//   creation, the caller's): -1 until the tree exists; an operation on a missing tree
//   raises its own "Invalid page number" code.
// - A temporary index keeps its pages in the index manager's temporary page manager,
//   every other index in the table's.
// - Every page, path and key buffer an operation takes is released before it returns;
//   the key reference's active column count and partial lengths are restored on every
//   exit of the operations that change them.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/storage/ORQBTreePage.h"
#include "engine/storage/ORQIndexManager.h"
#include "engine/storage/ORQKeyRef.h"

namespace orq {

// A range scan's state between ScanNext calls.
class TORQIndexScanPosition {
public:
    uint8_t Forward = 0;  // set on the first successful step
    uint8_t Started = 0;
    std::unique_ptr<TORQKeyPath> EndPath;  // nil until started, and for a scan without a start condition
    // For a lone bound the scan moves towards: the bound's key, built at the start, which
    // each step's entry is compared with instead of an end path (empty otherwise).
    std::vector<uint8_t> BoundKey;
    TORQKeyPath CurrentPath;
    // The values of the leaf the scan stands in; a position lives no longer than the state
    // of the tree it was started in.
    TORQIndexPositionCache Leaf;
};

class TORQBTreeRecordIndex : public TORQIndex {
public:
    explicit TORQBTreeRecordIndex(TORQBaseIndexManager* IndexManager) : TORQIndex(IndexManager) {}

    void CreateIndex(TORQCursor* Cursor, TORQIndexDef& Definition) override;
    void DropIndex(int32_t SessionID) override;
    void EmptyIndex(int32_t SessionID) override;
    void OpenIndex(const TORQIndexDef& Definition) override;
    void RebuildIndex(TORQCursor* Cursor) override;
    void GetRecord(int32_t SessionID, TORQGetRecordRequest& Request, int32_t ChangeStamp,
                   TORQIndexPositionCache* PositionCache) override;
    void GetNearestRecord(int32_t SessionID, TORQGetRecordRequest& Request, int32_t ChangeStamp,
                          TORQIndexPositionCache* PositionCache) override;
    TORQKeyPath* CreateKeyPath() override;
    void FreeKeyPath(TORQKeyPath*& KeyPath) override;
    bool FindRecordPath(int32_t SessionID, const TORQRecordID& RecordID, TORQKeyPath& KeyPath,
                        const uint8_t* Record) override;
    int32_t ComparePositions(const TORQKeyPath& A, const TORQKeyPath& B) override;
    int64_t GetRecNo(int32_t SessionID, const TORQRecordID& RecordID, const uint8_t* Record) override;
    void GetRecordIdByRecNo(int32_t SessionID, TORQRecordID& RecordID, int64_t RecNo) override;
    void RemoveDuplicates(int32_t SessionID, TORQRecordBitmap& Bitmap, int32_t ColumnCount) override;
    TORQIndexScanPosition* CreateScanPosition() override;
    void FreeScanPosition(TORQIndexScanPosition*& Position) override;
    bool ScanNext(int32_t SessionID, bool Restart, TORQIndexScanPosition& Position, TORQRecordID& RecordID,
                  uint8_t* Record, const TORQScanSearchCondition* EndCondition,
                  const TORQScanSearchCondition* StartCondition, bool Forward) override;
    int32_t CompareRecordKeys(const uint8_t* Record1, const uint8_t* Record2, int32_t ColumnCount) override;
    int32_t CompareConditions(const TORQScanSearchCondition& A, const TORQScanSearchCondition& B) override;
    int64_t EstimateRangeCount(int32_t SessionID, const TORQScanSearchCondition* A,
                               const TORQScanSearchCondition* B, int64_t RecordCount) override;
    bool IsKeyFree(int32_t SessionID, const uint8_t* Record) override;
    bool CanUpdateKey(int32_t SessionID, const uint8_t* OldRecord, const uint8_t* NewRecord) override;
    void InsertKey(TORQCursor* Cursor) override;
    void DeleteKey(TORQCursor* Cursor) override;
    void UpdateKey(TORQCursor* Cursor, bool RemoveOld) override;
    bool KeyChanges(const uint8_t* OldRecord, const uint8_t* NewRecord) override;
    int32_t MaxEntriesPerPage() override;
    void GetRecordIdAtPath(int32_t SessionID, const TORQKeyPath& KeyPath, TORQRecordID& RecordID) override;
    bool PathHoldsRecord(int32_t SessionID, const TORQKeyPath& KeyPath, const TORQRecordID& RecordID) override;

    // Path navigation over the leaf level.
    bool First(int32_t SessionID, TORQKeyPath& Path);
    bool Last(int32_t SessionID, TORQKeyPath& Path);
    bool Next(int32_t SessionID, TORQKeyPath& Path);
    bool Prior(int32_t SessionID, TORQKeyPath& Path);
    // The record id of the entry recorded at the path's deepest level (20068 for an empty
    // path or an entry outside its page).
    TORQRecordID RecordIdAtPath(int32_t SessionID, const TORQKeyPath& Path);
    // The path of the entry nearest to where record Gone's entry stood (Record holds its
    // last values) in the direction: unlike GetNearestRecord, other entries of an equal
    // key count, in their record-id order. False when there is none that way.
    bool FindNearestPath(int32_t SessionID, const TORQRecordID& Gone, const uint8_t* Record, bool Forward,
                         TORQKeyPath& Path);
    // The same through the leaf's values kept in PositionCache (read into it when they are
    // not those of the path's leaf at ChangeStamp); nil reads the page.
    TORQRecordID RecordIdAtPath(int32_t SessionID, const TORQKeyPath& Path, TORQIndexPositionCache* PositionCache,
                                int32_t ChangeStamp);
    // Root FindKey with the key built from Record, over the first ColumnCount columns.
    bool FindKey(int32_t SessionID, bool Forward, TORQKeyPath& Path, int32_t Condition, const uint8_t* Record,
                 int32_t ColumnCount);

    // Every leaf entry in index order, a leaf at a time along the leaf chain: Visit gets the
    // leaf's Count entries (each EntrySize bytes: the key, then the value) and the entry
    // before the first (nil at the start of the walk), the leaf held meanwhile;
    // BetweenPages (when given) runs after each, with no page of the walk taken.
    using TLeafVisit =
        std::function<void(const uint8_t* Entries, int32_t Count, int32_t EntrySize, const uint8_t* Before)>;
    void ForEachEntry(int32_t SessionID, const TLeafVisit& Visit, const std::function<void()>& BetweenPages = {});
    // Fills this index, empty, from the bottom up: Feed hands Sink every entry in ascending
    // (key, value) order; leaves are filled in turn and chained, each inner level above
    // them likewise, and the top level's entries go into the root page, whose number never
    // changes. No key is compared: the order is the caller's promise. No page stays taken
    // between two entries. 31471 when the index holds entries.
    void BulkLoad(int32_t SessionID,
                  const std::function<void(const std::function<void(const uint8_t* Key, const uint8_t* Value)>& Sink)>&
                      Feed);

    // Where the last DeleteKey took its entry out, when no pages merged: the leaf, the
    // entry's number (the entries after it moved one place down) and the count left.
    // LeafPageNo -1 when pages merged or before the first delete.
    struct TDeletedEntry {
        int32_t LeafPageNo = -1;
        int32_t EntryNo = -1;
        int32_t EntryCount = 0;
    };
    TDeletedEntry LastDelete;

    int32_t RootPageNo() const { return IndexDef ? IndexDef->RootPage : -1; }
    // Searches and walks started from a root page, by every index of the process: what a
    // test counts to see repeated searches go.
    static int64_t RootLoads();
    // Key deletes that went straight to their entry along a kept path.
    static int64_t DirectDeletes();
    // Key inserts that went into their key's last leaf without a search from the root.
    static int64_t DirectInserts();
    // Uniqueness checks and key inserts answered at the tree's last leaf without a walk
    // from the root.
    static int64_t EdgeLeafUses();
    // Record entries found beside the last delete's place without a search (process-wide).
    static int64_t KeptFinds();
    // The path a search just found for record RecordID's entry: the next DeleteKey of that
    // record tries it before searching (checked as the cursor's kept path is).
    void HintEntryPath(const TORQRecordID& RecordID, const TORQKeyPath& Path);
    TORQRecordKeyRef& KeyRef() { return FKeyRef; }
    TORQPageManager& PageManager() const;

private:
    void BuildKeyRef();
    // Inserts the key of every record of the table, read through a table cursor in
    // Cursor's session; 30320 for a unique index over rows with equal keys.
    void Fill(TORQCursor* Cursor);
    TORQBTreePageHolder LoadRoot(int32_t SessionID, int32_t Code);
    // Removes the entry (Key, Value) where the cursor's kept position in this index says it
    // stands (at the kept entry or beside it in its leaf), when every level of the kept
    // path is still the way from Root down to it; false, with nothing changed, otherwise.
    bool DeleteAtKeptPath(int32_t SessionID, const TORQCursor& Cursor, TORQBTreePage& Root, const uint8_t* Key,
                          const uint8_t* Value, TORQKeyPath& Path);
    // The leaf at the end of Levels[0..LevelCount), every level checked against the pages
    // as they are now from Root down (an entry moved a place or two by a split or merge
    // beside it is found): the levels are pushed onto Path as a search would push them and
    // the pages below Root stay held in Held. Nullptr when the path leads to no leaf now.
    TORQBTreePage* FollowKeptPath(int32_t SessionID, TORQBTreePage& Root, const TORQKeyPathLevel* Levels,
                                  int32_t LevelCount, TORQBTreePageHolder* Held, TORQKeyPath& Path);
    // The leaf entry at Pos holds exactly Key's bytes and Value (a record's one entry).
    bool EntryHolds(const TORQBTreePage& Leaf, int32_t Pos, const uint8_t* Key, const uint8_t* Value) const {
        const uint8_t* entry = Leaf.KeyAt(Pos);
        return std::memcmp(entry + FKeyRef.KeySize, Value, static_cast<std::size_t>(FKeyRef.ValueSize)) == 0 &&
               std::memcmp(entry, Key, static_cast<std::size_t>(FKeyRef.KeySize)) == 0;
    }
    // The leaf Kept leads to from Root (FollowKeptPath) and, in Pos, the entry holding Key
    // and Value at Kept's entry or next to it (-1: not there); nullptr when Kept does not
    // start at Root or leads to no leaf now.
    TORQBTreePage* FollowKeptEntry(int32_t SessionID, const TORQKeyPath& Kept, TORQBTreePage& Root,
                                   const uint8_t* Key, const uint8_t* Value, TORQBTreePageHolder* Held,
                                   TORQKeyPath& Path, int32_t& Pos);
    // The path a search for (Key, Value) would push, found at or beside the entry of the
    // leaf the last delete left; false when it is not there.
    bool FindAtLastLeaf(int32_t SessionID, TORQBTreePage& Root, const uint8_t* Key, const uint8_t* Value,
                        TORQKeyPath& Path);
    // SearchLeaf: the entry is looked for anywhere in the path's leaf, not only beside the
    // path's entry.
    bool DeleteAtPath(int32_t SessionID, const TORQKeyPath& Kept, TORQBTreePage& Root, const uint8_t* Key,
                      const uint8_t* Value, TORQKeyPath& Path, bool SearchLeaf = false);
    // Removes the entry in a leaf an earlier delete of this index took an entry out of:
    // the last one of the entry's key (indexes whose keys repeat) or else the last one of
    // all; false, with nothing changed, when the entry is not there.
    bool DeleteAtRecentLeaf(int32_t SessionID, TORQBTreePage& Root, const uint8_t* Key, const uint8_t* Value,
                            TORQKeyPath& Path);
    void RememberDeleteLeaf(const uint8_t* Key, const TORQKeyPath& Path);
    void ForgetDeleteLeaves();
    // Root FindKey under a scan condition: its columns, its value record, partial lengths
    // by PartialFrom's flag.
    bool FindCondition(int32_t SessionID, bool Forward, TORQKeyPath& Path, const TORQScanSearchCondition& Condition,
                       const TORQScanSearchCondition& PartialFrom);
    // Whether the entry at Path holds under Bound, whose key Position keeps: what lying
    // within the bound's far end means for a lone bound, answered from the leaf's cache.
    bool EntryWithinBound(int32_t SessionID, const TORQKeyPath& Path, TORQIndexScanPosition& Position,
                          const TORQScanSearchCondition& Bound);
    void HintNextRecords(TORQTableData& Table, const TORQIndexPositionCache& Cache, const TORQKeyPath& Path,
                         bool Forward);
    void ReadAtPath(int32_t SessionID, TORQGetRecordRequest& Request, int32_t ChangeStamp,
                    TORQIndexPositionCache* PositionCache, const TORQKeyPath& Path);

    TORQRecordKeyRef FKeyRef;
    bool FHintValid = false;
    TORQRecordID FHintRecord;
    TORQKeyPath FHintPath;

    // Leaves recent deletes took entries out of. A bulk delete mostly takes the next
    // entry from the leaf it took the last one from (in a key's run, for an index whose
    // keys repeat): going there along the remembered path spares the search, whose way
    // through a run of equal keys loads children to compare record ids. Every use checks
    // the path against the pages as they are, so a stale one only costs its loads.
    struct TLeafPath {
        static constexpr int32_t MaxLevels = 6;
        int32_t LevelCount = 0;
        TORQKeyPathLevel Levels[MaxLevels];
        // False, with nothing changed, for an empty path or one deeper than kept here.
        bool Assign(const TORQKeyPath& Path) {
            if (Path.LevelCount <= 0 || Path.LevelCount > MaxLevels) return false;
            LevelCount = Path.LevelCount;
            for (int32_t l = 0; l < LevelCount; ++l) Levels[l] = Path.Levels[l];
            return true;
        }
    };
    TORQKeyPath FLastLeaf;
    // Tried while it pays: raised by a hit, lowered by a miss; at 0 only every 16th delete
    // tries it, so deletes in no order lose little.
    int32_t FLastLeafScore = 1;
    uint32_t FLastLeafSkips = 0;
    // The same for the look-up of a record's entry there.
    int32_t FFindLastLeafScore = 1;
    uint32_t FFindLastLeafSkips = 0;
    // A leaf path for each key, by the key's bytes (slot I's key at I * KeySize in Keys;
    // an empty slot has no levels); bounded, starting over when full.
    struct TRunLeaves {
        std::vector<TLeafPath> Slots;
        std::vector<uint8_t> Keys;
        std::size_t Count = 0;
        TLeafPath* Find(const uint8_t* Key, std::size_t KeySize);
        void Remember(const uint8_t* Key, std::size_t KeySize, const TORQKeyPath& Path);
        void Clear();

    private:
        std::size_t Slot(const uint8_t* Key, std::size_t KeySize) const;
        void Store(const uint8_t* Key, std::size_t KeySize, const TLeafPath& Leaf);
    };
    // For an index whose keys repeat: the last leaf of each key's run a delete took an
    // entry out of, and the leaf each key's last insert went into.
    TRunLeaves FRuns;
    TRunLeaves FInsertRuns;
    TLeafPath* FindRunLeaf(const uint8_t* Key) { return FRuns.Find(Key, static_cast<std::size_t>(FKeyRef.KeySize)); }
    bool KeysRepeat() const;
    // Inserts (Key, Value) into the leaf the last insert of its key went into (Kept),
    // when every level of that path is still the way from Root down to it and the entry's
    // place in the leaf is the one a search from the root would find; false, with nothing
    // changed, otherwise.
    bool InsertAtRunLeaf(int32_t SessionID, TORQBTreePage& Root, const uint8_t* Key, const uint8_t* Value,
                         const TLeafPath& Kept, TORQKeyPath& Path);

    // The tree's last leaf as this object's last insert at the tree's end left it: keys
    // arriving in ascending order are checked for uniqueness and inserted there without
    // the walk down the right edge. Trusted only for the session that left it, while the
    // page manager's view has not moved (no commit, no rollback), without shared access
    // (no other process changes pages), for the same root, and while the leaf still
    // holds the count that insert left; every other change through this object drops it.
    struct TEdgeLeaf {
        TLeafPath Path;
        int32_t SessionID = 0;
        int32_t RootPageNo = -1;
        int32_t Count = 0;
        uint64_t View = 0;
    };
    TEdgeLeaf FEdge;
    void ForgetEdgeLeaf() { FEdge.Path.LevelCount = 0; }
    // The edge leaf, loaded into Leaf, when it may be trusted; false otherwise.
    bool LoadEdgeLeaf(int32_t SessionID, TORQBTreePageHolder& Leaf);
    // Keeps Path as the edge leaf when it ends at the last entry of the tree's last leaf
    // (Leaf, when given, is that leaf, still held); forgets the edge leaf otherwise.
    void KeepEdgeLeaf(int32_t SessionID, const TORQKeyPath& Path, TORQBTreePage* Leaf);
};

}  // namespace orq
