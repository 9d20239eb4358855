/*
 * Finds the records of a table that meet a cursor's range, filter, condition, linked key and any
 * extra search, either stepping to the next match or marking every match in a record bitmap.
 * ScanRecords gathers these as search conditions and folds the key conditions on each index
 * together through a table of merge outcomes. It then picks one index condition, or a pair, by
 * cost, or none, and ScanWithConditions sends the work to a physical walk, an index scan in
 * record-ID order, a scan of the cursor's own index, or a scan of another index ordered by the
 * cursor's. Plain steps reuse a plan kept on the cursor, which is checked against the table's
 * state before each use. The cursor's IndexPositionCache carries the current record's key path
 * from one step to the next and across deletes. The table data's filtered reads, record numbers,
 * FindRecord and FindKey all drive this scan.
 */
#include "engine/storage/ORQTableScan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQBTreeRecordIndex.h"
#include "engine/storage/ORQPage.h"
#include "engine/storage/ORQRecordBitmap.h"
#include "engine/storage/ORQTableData.h"

namespace orq {

// ---------------------------------------------------------------------------------
// Merging key conditions

namespace {

// Clamps a comparison to -1, 0 or 1 so that, plus one, it indexes the last dimension of
// MergeTable.
int32_t Sign(int32_t C) { return C < 0 ? -1 : (C > 0 ? 1 : 0); }

// What a merge of r with s comes to, per operator pair and key order.
enum TOutcome : uint8_t {
    oE,    // empty
    oN,    // no merge
    oR,    // r
    oS,    // s
    oSh,   // shorter
    oLo,   // longer
    oRL,   // r if r is longer, else no merge
    oSL,   // s if s is longer, else no merge
    oERS,  // empty if r is shorter, else no merge
    oESS,  // empty if s is shorter, else no merge
    oEq1,  // equal-length keys: longer with operator 1, else no merge
};

// [r operator - 1][s operator - 1][c < 0, c = 0, c > 0]
constexpr TOutcome MergeTable[5][5][3] = {
    // r: =
    {{oE, oLo, oE}, {oR, oE, oE}, {oE, oE, oR}, {oR, oRL, oE}, {oE, oRL, oR}},
    // r: <
    {{oE, oE, oS}, {oR, oSh, oS}, {oE, oE, oN}, {oR, oR, oS}, {oE, oERS, oN}},
    // r: >
    {{oS, oE, oE}, {oN, oE, oE}, {oS, oSh, oR}, {oN, oERS, oE}, {oS, oR, oR}},
    // r: <=
    {{oE, oSL, oS}, {oR, oN, oS}, {oE, oESS, oN}, {oR, oLo, oS}, {oE, oEq1, oN}},
    // r: >=
    {{oS, oSL, oE}, {oN, oESS, oE}, {oS, oS, oR}, {oN, oEq1, oE}, {oS, oLo, oR}},
};

// Gives R From's key and the given operator. R ends up owning a copy of the key, never borrowing
// it.
void TakeKey(TORQScanSearchCondition& R, const TORQScanSearchCondition& From, uint8_t Operator) {
    // When R is From, only the operator changes: freeing R's key first would leave nothing to
    // copy.
    if (&R == &From) {
        R.Operator = Operator;
        return;
    }
    uint8_t* key = nullptr;
    // A null or zero-size key leaves R with a null key; the copy is made before R's old key is
    // freed.
    if (From.Key != nullptr && From.KeySize > 0) {
        key = static_cast<uint8_t*>(GlobalMemoryManager().GetMem(From.KeySize));
        std::memcpy(key, From.Key, static_cast<size_t>(From.KeySize));
    }
    R.FreeKey();
    R.Key = key;
    R.KeyIsBorrowed = false;
    R.KeySize = From.KeySize;
    R.FieldCount = From.FieldCount;
    R.Operator = Operator;
}

// Strict operators exclude the key itself, unlike = and the inclusive bounds.
bool IsStrict(uint8_t Operator) { return Operator == scoLess || Operator == scoGreater; }

}  // namespace

// Keeps the merge table from answering for an equality that is shorter than a strict bound. The
// table compares only the shorter key's columns, so = (5) against < (5, 3) would look like c = 0
// and come out empty, though records whose second field is below 3 meet both.
bool ConditionsMayMerge(const TORQScanSearchCondition& A, const TORQScanSearchCondition& B) {
    if (A.Operator == scoEqual && IsStrict(B.Operator)) return A.FieldCount >= B.FieldCount;
    if (B.Operator == scoEqual && IsStrict(A.Operator)) return B.FieldCount >= A.FieldCount;
    return true;
}

// Folds S into R in place. It returns Empty when no record can meet both, Merged when R alone now
// stands for both, and NoMerge when both must stay. Example: R is < 5 and S is < 7 on one field,
// so c < 0; the table's r:< row, s:< column gives oR, and R stays as the stricter < 5.
TORQMergeResult MergeConditionPair(TORQIndex& Index, TORQScanSearchCondition& R, const TORQScanSearchCondition& S) {
    // Operators outside = .. >= (such as scoNone) have no row in the table.
    if (R.Operator < scoEqual || R.Operator > scoGreaterOrEqual || S.Operator < scoEqual ||
        S.Operator > scoGreaterOrEqual)
        return TORQMergeResult::NoMerge;
    // Only the columns both keys have are compared, so keys of different lengths can still be
    // ranked.
    const int32_t columns = std::min(R.FieldCount, S.FieldCount);
    const int32_t c = Sign(Index.CompareRecordKeys(R.Key, S.Key, columns));
    // With equal field counts all four flags are true, so the table's length cases settle on r.
    const bool rLonger = R.FieldCount >= S.FieldCount;
    const bool rShorter = R.FieldCount <= S.FieldCount;
    const bool sLonger = S.FieldCount >= R.FieldCount;
    const bool sShorter = S.FieldCount <= R.FieldCount;
    // Equal counts name r as both the shorter and the longer.
    const TORQScanSearchCondition& shorter = rShorter ? R : S;
    const TORQScanSearchCondition& longer = rLonger ? R : S;
    // Rows and columns are the operators minus one, and the last index is the sign plus one.
    switch (MergeTable[R.Operator - 1][S.Operator - 1][c + 1]) {
        case oE: return TORQMergeResult::Empty;
        case oN: return TORQMergeResult::NoMerge;
        // TakeKey with R as its own source only rewrites the operator, so R's key is left as it
        // is.
        case oR: TakeKey(R, R, R.Operator); return TORQMergeResult::Merged;
        case oS: TakeKey(R, S, S.Operator); return TORQMergeResult::Merged;
        case oSh: TakeKey(R, shorter, shorter.Operator); return TORQMergeResult::Merged;
        case oLo: TakeKey(R, longer, longer.Operator); return TORQMergeResult::Merged;
        // R is kept unchanged, but only when it covers at least as many columns as S.
        case oRL:
            if (!rLonger) return TORQMergeResult::NoMerge;
            return TORQMergeResult::Merged;
        case oSL:
            if (!sLonger) return TORQMergeResult::NoMerge;
            TakeKey(R, S, S.Operator);
            return TORQMergeResult::Merged;
        case oERS: return rShorter ? TORQMergeResult::Empty : TORQMergeResult::NoMerge;
        case oESS: return sShorter ? TORQMergeResult::Empty : TORQMergeResult::NoMerge;
        // Both keys are equal over equal column counts, e.g. <= 5 with >= 5, which together become
        // = 5.
        case oEq1:
            if (R.FieldCount != S.FieldCount) return TORQMergeResult::NoMerge;
            TakeKey(R, longer, scoEqual);
            return TORQMergeResult::Merged;
    }
    // Reached only for a table value outside the enum.
    return TORQMergeResult::NoMerge;
}

// Compares the record's leading FieldCount key columns with C's key and reads the sign for C's
// operator. Any other operator, such as scoNone, lets every record pass.
bool KeyConditionHolds(TORQIndex& Index, const TORQScanSearchCondition& C, const uint8_t* Record) {
    const int32_t c = Index.CompareRecordKeys(Record, C.Key, C.FieldCount);
    switch (C.Operator) {
        case scoEqual: return c == 0;
        case scoLess: return c < 0;
        case scoGreater: return c > 0;
        case scoLessOrEqual: return c <= 0;
        case scoGreaterOrEqual: return c >= 0;
        default: return true;
    }
}

// ---------------------------------------------------------------------------------
// The search

namespace {

// A cursor record buffer released on every path.
class TScanBuffer {
public:
    // Zero-filled as AllocRecordBuffer's; a filtered step after each delete makes one.
    explicit TScanBuffer(TORQCursor* Cursor)
        : FCursor(Cursor), FBytes(std::max(Cursor->FullBufferSize, Cursor->RecordBufferSize), true) {}
    // The bytes go back to the cursor on each exit, including an exception thrown out of a scan.
    ~TScanBuffer() { FCursor->ReleaseRecordBuffer(FBytes.Data()); }
    TScanBuffer(const TScanBuffer&) = delete;
    TScanBuffer& operator=(const TScanBuffer&) = delete;
    uint8_t* Get() const { return FBytes.Data(); }

private:
    TORQCursor* FCursor;
    TORQScratchBytes<512> FBytes;
};

// An index scan position released on every path.
class TScanPosition {
public:
    // The scan position is created with the wrapper and freed with it.
    explicit TScanPosition(TORQIndex& Index) : FIndex(Index), FPosition(Index.CreateScanPosition()) {}
    ~TScanPosition() { FIndex.FreeScanPosition(FPosition); }
    TScanPosition(const TScanPosition&) = delete;
    TScanPosition& operator=(const TScanPosition&) = delete;
    // Raises rather than hand out a null position the index failed to create.
    TORQIndexScanPosition& Get() const {
        if (FPosition == nullptr) RaiseNative(20273, "Pointer is nil");
        return *FPosition;
    }

private:
    TORQIndex& FIndex;
    TORQIndexScanPosition* FPosition;
};

// An index entry, or a step along the index, that reads no record: the index names one its
// page does not hold (a damaged page). A scan that skipped it or ended there would answer
// a count or a search short without a word.
[[noreturn]] void RaiseNamedRecordMissing(const TORQRecordID& ID) {
    // The message carries the record's page number; the record count in it is passed as 0.
    RaiseNativeFmt(20143, "Record not found. PageNo=%d, PageRecordCount=%d", {ID.PageNo, 0});
}

// The Code argument tells apart which check failed; the message gives the index and the record's
// page and slot.
[[noreturn]] void RaisePosition(int32_t Code, int32_t IndexID, const TORQRecordID& ID) {
    RaiseNativeFmt(Code, "Cannot find record position in index %d, RecordID = %d %d",
                   {IndexID, ID.PageNo, static_cast<int32_t>(ID.SlotNo)});
}

}  // namespace

namespace {

// A process-wide total of the records that scans examined, over all tables and threads. Relaxed
// order is enough because only the total is read.
std::atomic<int64_t> CandidateCount{0};
// Counts how often a kept plan with derived keys had its conditions rebuilt to check it.
std::atomic<int64_t> GPlanKeyDerivations{0};

void CountCandidate() { CandidateCount.fetch_add(1, std::memory_order_relaxed); }

// A physical scan's test of each record the record manager's walk shows it: the record
// filter's conditions in their order (those that filter nothing left out once), then the
// bitmap's bit of a match. A fill takes every record; a step stops at the first match.
class TPhysicalCheck final : public TORQRecordCheck {
public:
    // Buffer is the scan buffer that ScanWithConditions has already pointed every expression at.
    // With FillBitmap, Accepts marks a match and answers false so that the walk goes on.
    TPhysicalCheck(bool FillBitmap, TORQRecordBitmap* Bitmap, uint8_t* Buffer)
        : FFillBitmap(FillBitmap), FBitmap(Bitmap), FBuffer(Buffer) {}
    // The conditions in the order they are asked; Index for a key condition, nil else.
    void Add(TORQScanSearchCondition& Condition, TORQIndex* Index) {
        // An expression that filters nothing is dropped; key conditions are always kept, as they
        // have no expression to ask.
        if (Index == nullptr && Condition.Expression->IsEmptyCondition()) return;
        FItems.push_back({&Condition, Index});
        // Stays true only while every condition added is an expression that reads nothing but
        // field bytes. A single key condition turns it false for the whole walk.
        FStoredWillDo = FStoredWillDo && Index == nullptr && Condition.Expression->ReadsOnlyFieldBytes();
    }
    // Adds this walk's count to the global total once, rather than once per record.
    ~TPhysicalCheck() override {
        if (FExamined != 0) CandidateCount.fetch_add(FExamined, std::memory_order_relaxed);
    }
    TPhysicalCheck(const TPhysicalCheck&) = delete;
    TPhysicalCheck& operator=(const TPhysicalCheck&) = delete;

    bool StoredWillDo() const { return FStoredWillDo; }

    // Conditions are asked in the order they were added and the first one that fails rejects the
    // record. A record that passes sets its bitmap bit, then stops a step (true) or lets a fill go
    // on (false).
    bool Accepts(const TORQRecordID& RecordID, uint8_t* Record) override {
        ++FExamined;
        // A record shown where it lies on its page: the conditions read it there.
        const bool elsewhere = Record != FBuffer;
        for (const TItem& item : FItems) {
            TORQScanSearchCondition& c = *item.Condition;
            if (item.Index != nullptr) {
                if (!KeyConditionHolds(*item.Index, c, Record)) return false;
                continue;
            }
            // A record shown in the scan buffer needs no call, as the expressions were pointed
            // there before the walk.
            if (elsewhere) c.Expression->SetRecordBuffer(Record, 0);
            if (!c.Expression->GetBooleanValue()) return false;
        }
        if (FBitmap != nullptr) FBitmap->SetBits(RecordID);
        return !FFillBitmap;
    }

private:
    struct TItem {
        TORQScanSearchCondition* Condition;
        TORQIndex* Index;
    };
    bool FFillBitmap;
    TORQRecordBitmap* FBitmap;
    uint8_t* FBuffer;
    std::vector<TItem> FItems;
    bool FStoredWillDo = true;
    int64_t FExamined = 0;
};

}  // namespace

// Process-wide totals, read without resetting them.
int64_t TORQTableScan::CandidatesExamined() { return CandidateCount.load(std::memory_order_relaxed); }
int64_t TORQTableScan::PlanKeyDerivations() { return GPlanKeyDerivations.load(std::memory_order_relaxed); }

// The session is taken from the cursor once and used for every read in this scan.
TORQTableScan::TORQTableScan(TORQTableData& TableData, TORQCursor* Cursor)
    : FTable(TableData), FCursor(Cursor), FSession(SessionIDOf(Cursor)) {}

// IndexOrder 1 numbers bits by key position in the cursor's index and 0 by record; the stamp
// records the table's change stamp as of this restart.
void TORQTableScan::RestartBitmap(TORQRecordBitmap& Bitmap, bool IndexOrder) const {
    // Emptied, not shrunk: the size set for the table's record numbers still holds.
    const int64_t size = Bitmap.Size();
    Bitmap.Reset();
    Bitmap.SetSize(size);
    Bitmap.IndexOrder = IndexOrder ? 1 : 0;
    Bitmap.ChangeStamp = FTable.RecordManager->ChangeStamp;
}

// Reads the current version of the record into Buffer and writes the ID's bytes just after its
// RecordSize bytes, the layout that the conditions and OnFilterRecord read. It returns false when
// the read does not answer grOK, for example when the record is gone.
bool TORQTableScan::ReadByID(const TORQRecordID& RecordID, uint8_t* Buffer) {
    TORQGetRecordRequest request;
    request.Mode = gmCurrent;
    request.RecordID = RecordID;
    request.RecordBuffer = Buffer;
    request.Result = grError;
    FTable.ReadRecord(FSession, request, FTable.RecordManager->ChangeStamp, nullptr);
    if (request.Result != grOK) return false;
    RecordID.ToBytes(Buffer + FTable.RecordManager->RecordSize);
    return true;
}

// Null when the table has no index manager or no definition with that ID.
const TORQIndexDef* TORQTableScan::IndexDefOf(int32_t IndexID) const {
    if (FTable.IndexManager == nullptr) return nullptr;
    return static_cast<const TORQIndexDef*>(FTable.IndexManager->IndexDefs.FindByID(IndexID));
}

// ExtraNode is an extra expression (FindRecord's), KeyCondition a search key (FindKey's). With
// FillBitmap every match goes to Bitmap and the scan walks past each one; otherwise the first
// match in the given direction is returned through RecordID.
bool TORQTableScan::ScanRecords(TORQBaseExpression* ExtraNode, bool FillBitmap, TORQRecordBitmap* Bitmap,
                                TORQRecordID* RecordID, bool Forward, bool FromStart,
                                const TORQScanSearchCondition* KeyCondition) {
    const TORQBaseRecordManager* records = FTable.RecordManager.get();
    // An empty table finds nothing at once. Inside a read that has a record manager, its own count
    // is used in place of the physical count.
    if ((InRead && records != nullptr ? records->RecordCount : FTable.GetPhysicalRecordCount(FCursor)) == 0)
        return false;
    // A bitmap kept in another order than the cursor's now is no use either.
    if (Bitmap != nullptr &&
        (FillBitmap || Bitmap->IsStale() || (Bitmap->IndexOrder != 0) != FCursor->HasIndex()))
        RestartBitmap(*Bitmap, FCursor->HasIndex());
    // A complete bitmap answers the step itself, without reading the table.
    if (Bitmap != nullptr && Bitmap->Complete != 0) {
        TORQRecordID id;
        if (!SeekInRecordBitmap(FromStart, Forward, *Bitmap, id)) return false;
        if (RecordID != nullptr) *RecordID = id;
        return true;
    }
    // A step limited only by the cursor's range, filter and condition goes through the kept plan.
    // A fill, an extra search or a linked key, whose condition follows the current record, builds
    // its conditions afresh.
    if (ExtraNode == nullptr && KeyCondition == nullptr && !FillBitmap && !FCursor->HasLinkedKey())
        return StepWithPlan(Bitmap, RecordID, Forward, FromStart);
    TORQScanSearchConditionArray conditions;
    // Builds the conditions and lets each key condition pick the index it can use.
    BuildScanConditions(conditions, Forward, ExtraNode, KeyCondition);
    if (FTable.IndexManager != nullptr) conditions.ChooseIndexes(FTable.IndexManager->IndexDefs, false);
    bool found = false;
    // False means the key conditions contradict each other, so no record is read.
    if (MergeScanConditions(conditions)) {
        int32_t main = -1, paired = -1;
        ChooseScanConditions(conditions, Forward, main, paired);
        conditions.RemoveMergedConditions(main, paired);
        if (main >= 0) conditions.DetachConditions(main, paired);
        // The conditions are detached only for the scan; the catch attaches them again before
        // rethrowing, so the array leaves in the same state whether the scan ends or throws.
        try {
            found = ScanWithConditions(conditions, main, paired, FillBitmap, Bitmap, RecordID, Forward, FromStart);
        } catch (...) {
            if (main >= 0) conditions.AttachConditions(main, paired);
            throw;
        }
        if (main >= 0) conditions.AttachConditions(main, paired);
    }
    // A merge that proves nothing matches has examined every record as well.
    if (Bitmap != nullptr && FillBitmap) Bitmap->Complete = 1;
    // Once a bitmap taken from the start is complete under a linked key on an index, the index's
    // RemoveDuplicates goes over it for the linked key's leading LinkedKeyFieldCount columns.
    if (Bitmap != nullptr && FromStart && Bitmap->Complete != 0 && FCursor->HasLinkedKey() && FCursor->HasIndex())
        FTable.OpenIndex(FCursor->IndexID).RemoveDuplicates(FSession, *Bitmap, FCursor->LinkedKeyFieldCount);
    return found;
}

// ---------------------------------------------------------------------------------
// The kept plan

TORQScanPlan::TORQScanPlan() = default;
TORQScanPlan::~TORQScanPlan() = default;

// The deleter is defined here, so the plan's type need only be complete in this file.
void TORQScanPlanDelete::operator()(TORQScanPlan* Plan) const noexcept { delete Plan; }

// Each index the plan used must still have a definition, with the root page and record stamp it
// had when planned. Any change drops the plan.
bool TORQScanPlan::IndexesHold(const TORQIndexDefs& Defs) const {
    for (const TUsedIndex& u : Indexes) {
        const auto* d = static_cast<const TORQIndexDef*>(Defs.FindByID(u.IndexID));
        if (d == nullptr || d->RootPage != u.RootPage || d->RecordStamp != u.RecordStamp) return false;
    }
    return true;
}

namespace {

// Compares every field a plan depends on. Keys are compared by their KeySize bytes; when a key is
// missing or has no size, both pointers must be equal.
bool SameKeyConditions(const TORQScanSearchCondition& A, const TORQScanSearchCondition& B) {
    if (A.Expression != B.Expression || A.Operator != B.Operator || A.IndexID != B.IndexID ||
        A.FieldCount != B.FieldCount || A.KeySize != B.KeySize || A.PartialCompare != B.PartialCompare ||
        A.Nodes != B.Nodes || A.Expressions != B.Expressions)
        return false;
    if (A.KeySize <= 0 || A.Key == nullptr || B.Key == nullptr) return A.Key == B.Key;
    return std::memcmp(A.Key, B.Key, static_cast<size_t>(A.KeySize)) == 0;
}

// The same conditions in any order: putting detached nodes back reorders an expression.
bool SameConditionSets(const TORQScanSearchConditionArray& A, const TORQScanSearchConditionArray& B) {
    if (A.Count() != B.Count()) return false;
    // Each item of B answers for at most one item of A, so repeats must match in number: A holding
    // x twice does not match B holding x and y.
    std::vector<bool> used(static_cast<size_t>(B.Count()), false);
    for (int32_t i = 0; i < A.Count(); ++i) {
        bool matched = false;
        for (int32_t k = 0; k < B.Count() && !matched; ++k) {
            if (used[static_cast<size_t>(k)] || !SameKeyConditions(A.Items(i), B.Items(k))) continue;
            used[static_cast<size_t>(k)] = true;
            matched = true;
        }
        if (!matched) return false;
    }
    return true;
}

// A null key matches only an empty kept copy; otherwise sizes and bytes must agree.
bool SameRangeKey(const std::vector<uint8_t>& Kept, const uint8_t* Key, int32_t Size) {
    if (Key == nullptr) return Kept.empty();
    return Kept.size() == static_cast<size_t>(Size) && (Size == 0 || std::memcmp(Kept.data(), Key, Kept.size()) == 0);
}

// Range keys are record-shaped, so Size is the cursor's record size; a null key becomes an empty
// vector.
std::vector<uint8_t> CopyRangeKey(const uint8_t* Key, int32_t Size) {
    if (Key == nullptr) return {};
    return std::vector<uint8_t>(Key, Key + Size);
}

}  // namespace

// Checks the cheap things first (the view, both range keys, the count of index definitions, each
// used index). Only a plan with derived keys then has its conditions rebuilt and compared.
bool TORQTableScan::PlanHolds(TORQScanPlan& Plan, bool Forward) {
    const TORQCursor& c = *FCursor;
    if (!FTable.ViewHolds(FCursor, Plan.View) || !SameRangeKey(Plan.RangeStart, c.RangeStartKey, c.RecordSize) ||
        !SameRangeKey(Plan.RangeEnd, c.RangeEndKey, c.RecordSize))
        return false;
    const TORQIndexDefs* defs = FTable.IndexManager != nullptr ? &FTable.IndexManager->IndexDefs : nullptr;
    // Any index added or dropped since planning drops the plan, since ChooseIndexes could now
    // choose differently.
    if (Plan.DefinitionCount != (defs != nullptr ? defs->GetCount() : 0)) return false;
    // Without an index manager, a plan holds only if it used no index.
    if (defs != nullptr ? !Plan.IndexesHold(*defs) : !Plan.Indexes.empty()) return false;
    // A plan whose keys do not follow values needs no rebuild.
    if (!Plan.HasDerived) return true;
    // Keys taken from the expressions follow their values (an outer record's, a
    // parameter's): the plan holds only while they come out the same.
    GPlanKeyDerivations.fetch_add(1, std::memory_order_relaxed);
    TORQScanSearchConditionArray now;
    // Built from the same inputs MakePlan used, so matching sets mean the same conditions.
    BuildScanConditions(now, Forward, nullptr, nullptr);
    if (FTable.IndexManager != nullptr) now.ChooseIndexes(FTable.IndexManager->IndexDefs, false);
    // Compared with Derived, the conditions as they stood before merging.
    return SameConditionSets(now, Plan.Derived);
}

// Records everything PlanHolds later checks: the view, copies of the range keys, the definition
// count, each index used, and the unmerged conditions when a derived key follows values. It then
// merges and picks the index pair, but leaves the order of the two ends to each step. Empty marks
// a plan whose merge proved that nothing matches.
std::unique_ptr<TORQScanPlan, TORQScanPlanDelete> TORQTableScan::MakePlan(bool Forward) {
    std::unique_ptr<TORQScanPlan, TORQScanPlanDelete> plan(new TORQScanPlan());
    TORQScanPlan& p = *plan;
    const TORQCursor& c = *FCursor;
    p.View = FTable.ViewOf(FCursor);
    p.RangeStart = CopyRangeKey(c.RangeStartKey, c.RecordSize);
    p.RangeEnd = CopyRangeKey(c.RangeEndKey, c.RecordSize);
    p.DefinitionCount = FTable.IndexManager != nullptr ? FTable.IndexManager->IndexDefs.GetCount() : 0;
    TORQScanSearchConditionArray& conditions = p.Conditions;
    BuildScanConditions(conditions, Forward, nullptr, nullptr);
    if (FTable.IndexManager != nullptr) conditions.ChooseIndexes(FTable.IndexManager->IndexDefs, false);
    for (int32_t i = 0; i < conditions.Count(); ++i) {
        const TORQScanSearchCondition& k = conditions.Items(i);
        // One derived condition whose key follows values is enough to make the plan rebuild its
        // conditions on each check.
        if (IsDerivedCondition(k) && k.KeyFollowsValues) p.HasDerived = true;
        if (!IsKeyCondition(k)) continue;
        // Each index is listed once, however many conditions use it.
        const bool listed = std::any_of(p.Indexes.begin(), p.Indexes.end(),
                                        [&](const TORQScanPlan::TUsedIndex& u) { return u.IndexID == k.IndexID; });
        if (listed) continue;
        const TORQIndexDef* d = IndexDefOf(k.IndexID);
        // A missing definition is listed with root -1 and stamp 0. IndexesHold then fails while it
        // stays missing, so the plan is remade at each step.
        p.Indexes.push_back({k.IndexID, d != nullptr ? d->RootPage : -1, d != nullptr ? d->RecordStamp : 0});
    }
    // The copy is taken before MergeScanConditions rewrites the array, so it matches what
    // PlanHolds rebuilds.
    if (p.HasDerived)
        for (int32_t i = 0; i < conditions.Count(); ++i) p.Derived.AddCondition(conditions.Items(i));
    // An empty plan is still returned and kept, so each step answers not found without a scan
    // while it holds.
    if (!MergeScanConditions(conditions)) {
        p.Empty = true;
        return plan;
    }
    // Only the pair is fixed here; OrderScanEnds runs at each step, as the start end depends on
    // direction.
    ChooseScanPair(conditions, p.Main, p.Paired);
    conditions.RemoveMergedConditions(p.Main, p.Paired);
    return plan;
}

bool TORQTableScan::StepWithPlan(TORQRecordBitmap* Bitmap, TORQRecordID* RecordID, bool Forward, bool FromStart) {
    // Held here while it runs, so that a callback resetting the cursor's plan cannot free
    // it under the scan; a plan that failed part way is not kept.
    std::unique_ptr<TORQScanPlan, TORQScanPlanDelete> kept = std::move(FCursor->ScanPlan);
    // A plan that no longer holds is dropped and a new one made in its place.
    if (kept && !PlanHolds(*kept, Forward)) kept.reset();
    if (!kept) kept = MakePlan(Forward);
    TORQScanPlan& plan = *kept;
    bool found = false;
    if (!plan.Empty) {
        int32_t main = plan.Main, paired = plan.Paired;
        // Main and Paired are local copies, so a backward step's swap leaves the plan's stored
        // pair as it was.
        OrderScanEnds(plan.Conditions, Forward, main, paired);
        if (main >= 0) plan.Conditions.DetachConditions(main, paired);
        try {
            // The plan is passed on so that ScanCursorIndex can keep one scan position per
            // direction in it.
            found =
                ScanWithConditions(plan.Conditions, main, paired, false, Bitmap, RecordID, Forward, FromStart, &plan);
        } catch (...) {
            if (main >= 0) plan.Conditions.AttachConditions(main, paired);
            throw;
        }
        if (main >= 0) plan.Conditions.AttachConditions(main, paired);
    }
    // Whatever the scan's callbacks changed is checked when the plan is next used.
    if (!FCursor->ScanPlan) FCursor->ScanPlan = std::move(kept);
    return found;
}

// Adds conditions in this order: the search key, the extra node, the filter, the condition, the
// range start, the range end, then the linked key. Range ends and the linked key become key
// conditions on the cursor's index, whose keys are record buffers, so KeySize is the record size.
void TORQTableScan::BuildScanConditions(TORQScanSearchConditionArray& Conditions, bool Forward,
                                        TORQBaseExpression* ExtraNode, const TORQScanSearchCondition* KeyCondition) {
    if (KeyCondition != nullptr) {
        // A key search has no index to compare its key with, so it raises.
        if (KeyCondition->IndexID == -1)
            RaiseNative(20258,
                        "No active index is set for Key search. Set Table.IndexName to the index on search fields.");
        Conditions.AddCondition(*KeyCondition);
    }
    if (ExtraNode != nullptr) Conditions.AddNode(ExtraNode);
    if (FCursor->FilterExpression != nullptr) Conditions.AddNode(FCursor->FilterExpression.get());
    if (FCursor->ConditionExpression != nullptr) Conditions.AddNode(FCursor->ConditionExpression);
    auto addKey = [&](uint8_t* Key, int32_t Columns, uint8_t Operator) {
        TORQScanSearchCondition c(true);
        c.Key = Key;
        c.KeySize = FCursor->RecordSize;
        c.FieldCount = Columns;
        c.IndexID = FCursor->IndexID;
        c.Operator = Operator;
        Conditions.AddCondition(c);
    };
    // An exclusive start becomes > and an inclusive one >=; the end works the same way with < and
    // <=.
    if (FCursor->RangeStartKey != nullptr)
        addKey(FCursor->RangeStartKey, FCursor->RangeStartFieldCount,
               FCursor->RangeStartExclusive != 0 ? scoGreater : scoGreaterOrEqual);
    if (FCursor->RangeEndKey != nullptr)
        addKey(FCursor->RangeEndKey, FCursor->RangeEndFieldCount,
               FCursor->RangeEndExclusive != 0 ? scoLess : scoLessOrEqual);
    // Only a cursor standing on a record adds this: the next record must lie strictly past its key
    // in the step's direction.
    if (FCursor->HasLinkedKey() && FCursor->Bof == 0 && FCursor->Eof == 0) {
        // The record stepped from; outside a step that is the cursor's own record.
        uint8_t* key = FCursor->KeyBuffer != nullptr ? FCursor->KeyBuffer : FCursor->CurrentRecord;
        addKey(key, FCursor->LinkedKeyFieldCount, Forward ? scoGreater : scoLess);
    }
}

// Groups key conditions by index in the order the indexes first appear, and folds each into the
// ones already kept for that index. One empty merge ends the whole call with false. The rebuilt
// array holds each index's key conditions first and all other conditions after them.
bool TORQTableScan::MergeScanConditions(TORQScanSearchConditionArray& Conditions) {
    std::vector<int32_t> indexes;
    for (int32_t i = 0; i < Conditions.Count(); ++i) {
        const TORQScanSearchCondition& c = Conditions.Items(i);
        if (IsKeyCondition(c) && std::find(indexes.begin(), indexes.end(), c.IndexID) == indexes.end())
            indexes.push_back(c.IndexID);
    }
    // Without key conditions there is nothing to merge and the array stays as it was.
    if (indexes.empty()) return true;
    TORQScanSearchConditionArray result;
    for (int32_t id : indexes) {
        TORQIndex& index = FTable.OpenIndex(id);
        const int32_t first = result.Count();
        for (int32_t i = 0; i < Conditions.Count(); ++i) {
            TORQScanSearchCondition& c = Conditions.Items(i);
            if (!IsKeyCondition(c) || c.IndexID != id) continue;
            bool absorbed = false;
            // A condition can merge into more than one kept condition; every kept one it narrows
            // is updated.
            for (int32_t k = first; k < result.Count(); ++k) {
                TORQScanSearchCondition& m = result.Items(k);
                if (!ConditionsMayMerge(m, c)) continue;
                const TORQMergeResult r = MergeConditionPair(index, m, c);
                // A single contradictory pair means that no record can match.
                if (r == TORQMergeResult::Empty) return false;
                if (r == TORQMergeResult::Merged && !absorbed && !c.Nodes.empty() && !c.PartialCompare &&
                    !m.PartialCompare && m.Operator == c.Operator && m.FieldCount == c.FieldCount &&
                    index.CompareRecordKeys(m.Key, c.Key, c.FieldCount) == 0) {
                    // The merge came to exactly c's condition (a filter that restates the
                    // cursor's range): c's expression nodes are met wherever a scan on m
                    // goes and leave the record check with it, as they would with c. Only
                    // an exact match may take them, as a condition with nodes counts as
                    // checked by its expression; and only one. A node both list (a
                    // condition that names a key column twice) stays listed once.
                    for (std::size_t n = 0; n < c.Nodes.size() && n < c.Expressions.size(); ++n)
                        m.CoverNode(c.Expressions[n], c.Nodes[n]);
                }
                // An absorbed condition is marked merged and left out of the result.
                if (r == TORQMergeResult::Merged) absorbed = true;
            }
            if (absorbed)
                c.Merged = 1;
            else
                result.AddCondition(c);
        }
        // Repeats of one condition.
        int32_t k = first;
        // Conditions the table left unmerged can still repeat one another. A copy is deleted while
        // another equal one remains, and k stays put after a delete, so exactly one copy is left.
        while (result.Count() - first > 1 && k < result.Count()) {
            const TORQScanSearchCondition& a = result.Items(k);
            bool repeated = false;
            for (int32_t o = first; o < result.Count() && !repeated; ++o) {
                const TORQScanSearchCondition& b = result.Items(o);
                // scoNone never counts as a repeat.
                repeated = o != k && a.Operator != scoNone && b.Operator == a.Operator &&
                           b.FieldCount == a.FieldCount &&
                           index.CompareRecordKeys(a.Key, b.Key, a.FieldCount) == 0;
            }
            if (repeated)
                result.Delete(k);
            else
                ++k;
        }
    }
    // Non-key conditions follow all key conditions, in their original order.
    for (int32_t i = 0; i < Conditions.Count(); ++i)
        if (!IsKeyCondition(Conditions.Items(i))) result.AddCondition(Conditions.Items(i));
    // Only the merged and deduplicated result goes back into the caller's array.
    Conditions.Clear();
    for (int32_t i = 0; i < result.Count(); ++i) Conditions.AddCondition(result.Items(i));
    return true;
}

// Picks the index pair and then orders its ends for this direction.
void TORQTableScan::ChooseScanConditions(TORQScanSearchConditionArray& Conditions, bool Forward, int32_t& Main,
                                         int32_t& Paired) {
    ChooseScanPair(Conditions, Main, Paired);
    OrderScanEnds(Conditions, Forward, Main, Paired);
}

// With two bounds on one index, Main becomes the end the scan starts from. Example: >= 5 paired
// with <= 9 forward starts at >= 5, and backward the two are swapped so the scan starts at <= 9.
void TORQTableScan::OrderScanEnds(TORQScanSearchConditionArray& Conditions, bool Forward, int32_t& Main,
                                  int32_t& Paired) {
    // A single condition, or none, has no ends to order.
    if (Main < 0 || Paired < 0) return;
    // The index is looked up among the open ones only; the call raises when none is found.
    TORQIndex* index =
        FTable.IndexManager != nullptr ? FTable.IndexManager->FindOpenIndex(Conditions.Items(Main).IndexID) : nullptr;
    if (index == nullptr) RaiseNative(20273, "Pointer is nil");
    const int32_t c = index->CompareConditions(Conditions.Items(Main), Conditions.Items(Paired));
    // Moving forward the scan starts at the lower end, backward at the higher.
    if (Forward ? c > 0 : c < 0) std::swap(Main, Paired);
}

// Prefers, in turn: an equality on a one-column index that is unique, primary or on an
// auto-increment field (the first such wins); then the only key condition when it is on the
// cursor's index; then the cheapest index by IndexCost. Main stays -1 when no index beats a full
// scan.
void TORQTableScan::ChooseScanPair(TORQScanSearchConditionArray& Conditions, int32_t& Main, int32_t& Paired) {
    Main = -1;
    Paired = -1;
    int32_t keys = 0, onlyKey = -1;
    for (int32_t i = 0; i < Conditions.Count(); ++i) {
        const TORQScanSearchCondition& c = Conditions.Items(i);
        if (!IsKeyCondition(c)) continue;
        ++keys;
        onlyKey = i;
        // Once a unique equality is chosen, later conditions are only counted.
        if (c.Operator != scoEqual || Main != -1) continue;
        const TORQIndexDef* d = IndexDefOf(c.IndexID);
        // Only single-column indexes qualify here.
        if (d == nullptr || d->GetColumnCount() != 1) continue;
        bool unique = d->Unique != 0 || d->Primary != 0;
        if (!unique) {
            const TORQFieldDef* f = FTable.FieldManager->FieldDefs.FindByName(d->GetColumn(0).FieldName);
            unique = f != nullptr && IsAutoincAdvancedType(f->FieldType);
        }
        if (unique) Main = i;
    }
    if (Main != -1) return;
    // A lone key condition on the cursor's own index is taken without costing, as the scan then
    // follows the cursor's order.
    if (keys == 1 && FCursor->HasIndex() && Conditions.Items(onlyKey).IndexID == FCursor->IndexID) {
        Main = onlyKey;
        return;
    }
    const double records = static_cast<double>(FTable.GetPhysicalRecordCount(FCursor));
    // An index must cost less than the physical record count to be chosen.
    double best = records;
    for (int32_t i = 0; i < Conditions.Count(); ++i) {
        const TORQScanSearchCondition& c = Conditions.Items(i);
        if (!IsKeyCondition(c)) continue;
        // Merging grouped each index's key conditions together, so a condition pairs only with the
        // very next one, and only on the same index.
        int32_t j = i;
        if (i + 1 < Conditions.Count() && IsKeyCondition(Conditions.Items(i + 1)) &&
            Conditions.Items(i + 1).IndexID == c.IndexID)
            j = i + 1;
        const double cost = IndexCost(Conditions, i, j);
        if (cost < best) {
            best = cost;
            Main = i;
            Paired = j != i ? j : -1;
        }
        // Skips the condition just paired.
        i = j;
    }
    if (Main == -1) return;
    // Needs a nonzero DataSize, which FullScanCost divides by.
    if (FTable.PageManager != nullptr && FTable.PageManager->DataSize != 0 && FullScanCost() < best) {
        Main = -1;
        Paired = -1;
    }
}

// Estimates the pages read through one index. For example, 1000 entries with a 12-byte B-tree key
// cost 1000 * 16 / 4096, about 3.9 pages of 4096 bytes. A record check with 200-byte records adds
// 1000 * 200 / 4096, about 48.8, about 52.7 in all.
double TORQTableScan::IndexCost(TORQScanSearchConditionArray& Conditions, int32_t I, int32_t J) {
    const TORQScanSearchCondition& a = Conditions.Items(I);
    const TORQScanSearchCondition& b = Conditions.Items(J);
    TORQIndex& index = FTable.OpenIndex(a.IndexID);
    const double n =
        static_cast<double>(index.EstimateRangeCount(FSession, &a, &b, FTable.GetPhysicalRecordCount(FCursor)));
    const double page = FTable.PageManager != nullptr && FTable.PageManager->DataSize != 0
                            ? static_cast<double>(FTable.PageManager->DataSize)
                            : 1.0;
    // Stays 0 for an index that is neither a B-tree nor gives an entries-per-page count, so such
    // an index adds no entry cost.
    double entry = 0;
    if (auto* tree = dynamic_cast<TORQBTreeRecordIndex*>(&index))
        entry = static_cast<double>(tree->KeyRef().KeySize) + 4.0;  // the key and its page link
    else if (index.MaxEntriesPerPage() > 0)
        entry = page / static_cast<double>(index.MaxEntriesPerPage());
    const double recordSize = static_cast<double>(FTable.RecordManager->RecordSize);
    const bool otherIndex = FCursor->HasIndex() && FCursor->IndexID != a.IndexID;
    // Records are read when other conditions must be checked, or to find each one's place in
    // another index, which then costs a second index walk.
    double cost = n * entry / page;
    if (NeedsRecordCheck(Conditions, I, J) || otherIndex) cost += n * recordSize / page;
    if (otherIndex) cost += n * entry / page;
    return cost;
}

// Counts only the records after the cursor's current one. With an index the cost is a record
// count; without one it is pages, e.g. 10000 records of 200 bytes on 4096-byte pages, about 488.
double TORQTableScan::FullScanCost() {
    const double before = static_cast<double>(FTable.RecordManager->EstimateRecordsBefore(FSession, FCursor->CurrentRecordID));
    const double r = static_cast<double>(FTable.GetPhysicalRecordCount(FCursor)) - before;
    if (FCursor->HasIndex()) return r;
    return r * static_cast<double>(FTable.RecordManager->RecordSize) / static_cast<double>(FTable.PageManager->DataSize);
}

bool TORQTableScan::NeedsRecordCheck(const TORQScanSearchConditionArray& Conditions, int32_t I, int32_t J) const {
    if (FCursor->OnFilterRecord) return true;
    for (int32_t k = 0; k < Conditions.Count(); ++k) {
        if (k == I || k == J) continue;
        const TORQScanSearchCondition& c = Conditions.Items(k);
        if (IsDerivedCondition(c)) continue;
        if (!IsKeyCondition(c) && c.Expression->IsEmptyCondition()) continue;
        return true;
    }
    return false;
}

bool TORQTableScan::RecordMatches(TORQScanSearchConditionArray& Conditions, int32_t I, int32_t J,
                                  const TORQRecordID& RecordID, const uint8_t* Record) {
    for (int32_t k = 0; k < Conditions.Count(); ++k) {
        if (k == I || k == J) continue;
        TORQScanSearchCondition& c = Conditions.Items(k);
        if (IsKeyCondition(c)) {
            if (!KeyConditionHolds(FTable.OpenIndex(c.IndexID), c, Record)) return false;
        } else if (!c.Expression->IsEmptyCondition() && !c.Expression->GetBooleanValue()) {
            return false;
        }
    }
    // OnFilterRecord gets its own cursor buffer holding a copy of the record with its ID after it.
    // Its blobs and the buffer are freed whether the callback returns or throws.
    if (!FCursor->OnFilterRecord) return true;
    uint8_t* buffer = FCursor->AllocRecordBuffer();
    bool accepted = false;
    try {
        const int32_t size = FTable.RecordManager->RecordSize;
        std::memcpy(buffer, Record, static_cast<size_t>(size));
        RecordID.ToBytes(buffer + size);
        accepted = FCursor->OnFilterRecord(buffer);
    } catch (...) {
        FTable.FreeRecordBlobs(buffer);
        FCursor->FreeRecordBuffer(buffer);
        throw;
    }
    FTable.FreeRecordBlobs(buffer);
    FCursor->FreeRecordBuffer(buffer);
    return accepted;
}

// Points every expression at a scan buffer and sends the work on: no index goes to the physical
// walk, a cursor without an index to ScanUnordered, Main on the cursor's index to ScanCursorIndex,
// and any other index to ScanOtherIndex.
bool TORQTableScan::ScanWithConditions(TORQScanSearchConditionArray& Conditions, int32_t Main, int32_t Paired,
                                       bool FillBitmap, TORQRecordBitmap* Bitmap, TORQRecordID* RecordID,
                                       bool Forward, bool FromStart, TORQScanPlan* Plan) {
    // A negative Main is allowed and means a physical scan.
    if (Main >= Conditions.Count())
        RaiseNativeFmt(10382, "Invalid condition number = %d, count = %d", {Main, Conditions.Count()});
    TScanBuffer buffer(FCursor);
    // Declared after the buffer, so it is destroyed first: the expressions point back at the
    // cursor's record before the buffer is released.
    struct TRebind {
        TORQScanSearchConditionArray& Conditions;
        TORQCursor* Cursor;
        // The expressions read the cursor's record again once the scan buffer is gone.
        ~TRebind() {
            for (int32_t i = 0; i < Conditions.Count(); ++i)
                if (TORQBaseExpression* e = Conditions.Items(i).Expression) e->SetRecordBuffer(Cursor->CurrentRecord, 0);
        }
    } rebind{Conditions, FCursor};
    for (int32_t i = 0; i < Conditions.Count(); ++i)
        if (TORQBaseExpression* e = Conditions.Items(i).Expression) e->SetRecordBuffer(buffer.Get(), 0);
    if (Main < 0) return ScanPhysical(Conditions, FillBitmap, Bitmap, RecordID, Forward, FromStart, buffer.Get());
    if (!FCursor->HasIndex())
        return ScanUnordered(Conditions, Main, Paired, FillBitmap, Bitmap, RecordID, Forward, FromStart, buffer.Get());
    if (Conditions.Items(Main).IndexID == FCursor->IndexID)
        return ScanCursorIndex(Conditions, Main, Paired, FillBitmap, Bitmap, RecordID, Forward, FromStart,
                               buffer.Get(), Plan);
    return ScanOtherIndex(Conditions, Main, Paired, FillBitmap, Bitmap, RecordID, Forward, FromStart, buffer.Get());
}

// Finds matches without a chosen index in one of three ways: all bits at once, a page walk by the
// record manager, or record-at-a-time reads along the cursor's index or physical order.
bool TORQTableScan::ScanPhysical(TORQScanSearchConditionArray& Conditions, bool FillBitmap, TORQRecordBitmap* Bitmap,
                                 TORQRecordID* RecordID, bool Forward, bool FromStart, uint8_t* Buffer) {
    // Every record passes: all bits at once, but only while every number below the
    // bitmap's size is a record (a table with freed slots has holes there).
    if (Bitmap != nullptr && FillBitmap && Conditions.Count() == 0 && !FCursor->OnFilterRecord &&
        !FCursor->HasIndex() && Bitmap->Size() == FTable.GetPhysicalRecordCount(FCursor)) {
        // A fill reports no single record, so this answers false.
        Bitmap->SetAll();
        return false;
    }
    // Without the cursor's index the records come in physical order: the record manager
    // walks them a page at a time and shows each one to the conditions, where it lies on
    // its page when they read nothing but its fields, so a record they reject is neither
    // looked up on its own nor converted.
    if (FCursor->IndexID == -1 && !FCursor->OnFilterRecord && FTable.IndexManager != nullptr &&
        (Bitmap == nullptr || Bitmap->IndexOrder == 0)) {
        // Each key condition is checked through its own index's key comparison.
        TPhysicalCheck check(FillBitmap, Bitmap, Buffer);
        for (int32_t k = 0; k < Conditions.Count(); ++k) {
            TORQScanSearchCondition& c = Conditions.Items(k);
            check.Add(c, IsKeyCondition(c) ? &FTable.OpenIndex(c.IndexID) : nullptr);
        }
        // Starts at the cursor's record and, on Found, holds the record the walk stopped at.
        TORQRecordID position = FCursor->CurrentRecordID;
        switch (FTable.RecordManager->WalkRecords(FSession, position, Forward, FromStart, Buffer, check.StoredWillDo(),
                                                  check)) {
            case TORQWalkResult::Found:
                if (RecordID != nullptr) *RecordID = position;
                return true;
            case TORQWalkResult::End: return false;
            // The record manager cannot walk this way, so the reads below do the work.
            case TORQWalkResult::Unavailable: break;
        }
    }
    // The cursor's own place in its index: a step from the record it stands on goes on
    // from the kept key path, and the record found leaves its path there.
    TORQIndexPositionCache& cache = FCursor->IndexPositionCache;
    // Each read overwrites request.RecordID with the record just read, so the next pass steps on
    // from it.
    TORQGetRecordRequest request;
    request.Mode = Forward ? gmNext : gmPrior;
    request.IndexID = FCursor->IndexID;
    request.RecordID = FCursor->CurrentRecordID;
    request.RecordBuffer = Buffer;
    // Reading from the start is asked for by flag at the direction's own end.
    request.AtBeginning = Forward && FromStart ? 1 : 0;
    request.AtEnd = !Forward && FromStart ? 1 : 0;
    // A step from a record the scan just read, or the first one of a table that holds
    // records, must read one when it answers no end: the first step from the cursor's own
    // record may find it gone, and an empty table's index has no first entry.
    for (bool stepped = FromStart && FTable.GetPhysicalRecordCount(FCursor) > 0;; stepped = true) {
        // Reset before each read, so a read that answers nothing is taken as an error.
        request.Result = grError;
        FTable.ReadRecord(FSession, request, FTable.RecordManager->ChangeStamp, &cache);
        // Once the scan has moved through the index, a read error means an entry with no record
        // behind it, so it raises.
        if (request.Result == grError && stepped && request.IndexID != -1) RaiseNamedRecordMissing(request.RecordID);
        // End of data, or the first step failing from the cursor's own record, ends the scan.
        if (request.Result != grOK) return false;
        CountCandidate();
        request.RecordID.ToBytes(Buffer + FTable.RecordManager->RecordSize);
        // A rejected record still moves the position, so the loop steps on past it.
        if (!RecordMatches(Conditions, -1, -1, request.RecordID, Buffer)) continue;
        if (Bitmap != nullptr) {
            // Record-numbered bitmaps take every match, key-ordered ones only during a fill, at
            // the path the read left in the cache.
            if (Bitmap->IndexOrder == 0)
                Bitmap->SetBits(request.RecordID);
            else if (FillBitmap)
                Bitmap->SetBitAtPath(FCursor->IndexID, cache.KeyPath);
        }
        // A fill goes on to the end.
        if (FillBitmap) continue;
        if (RecordID != nullptr) *RecordID = request.RecordID;
        return true;
    }
}

// Steps through the cursor's own index between Main (where it starts) and Paired (where it stops).
// Plan->Scans keeps one position per direction, index 1 forward and 0 backward, so a later step
// can resume instead of searching from the key again.
bool TORQTableScan::ScanCursorIndex(TORQScanSearchConditionArray& Conditions, int32_t Main, int32_t Paired,
                                    bool FillBitmap, TORQRecordBitmap* Bitmap, TORQRecordID* RecordID, bool Forward,
                                    bool FromStart, uint8_t* Buffer, TORQScanPlan* Plan) {
    const TORQScanSearchCondition& main = Conditions.Items(Main);
    const TORQScanSearchCondition* paired = Paired >= 0 ? &Conditions.Items(Paired) : nullptr;
    TORQIndex& index = FTable.OpenIndex(main.IndexID);
    // Null when there is no plan, as for fills and searches; each call then uses a fresh position
    // only.
    std::unique_ptr<TORQIndexScanPosition>* kept = Plan != nullptr ? &Plan->Scans[Forward ? 1 : 0] : nullptr;
    // This direction's scan knows its end already and the cursor's kept path names its
    // record as the table stands: the step goes on from there.
    const bool resume = !FromStart && kept != nullptr && *kept && (*kept)->Started != 0 && HoldsCursorPosition(index);
    // Without a resume the current record is read into Buffer, so the scan can start from its key.
    // A record gone since then ends the step with nothing found.
    TORQRecordID id = FCursor->CurrentRecordID;
    if (!FromStart && !resume && !ReadByID(id, Buffer)) return false;
    std::unique_ptr<TORQIndexScanPosition> fresh;
    TORQIndexScanPosition* position = nullptr;
    if (resume) {
        position = kept->get();
        // The kept position continues from the cursor's own path, which may have moved since that
        // position last ran.
        position->CurrentPath.Assign(FCursor->IndexPositionCache.KeyPath);
    } else {
        fresh.reset(index.CreateScanPosition());
        if (fresh == nullptr) RaiseNative(20273, "Pointer is nil");
        position = fresh.get();
    }
    // Worked out once, as the conditions do not change during the scan.
    const bool check = NeedsRecordCheck(Conditions, Main, Paired);
    bool restart = FromStart;
    bool found = false;
    // The first call (re)starts from the condition when FromStart; later calls step on.
    while (index.ScanNext(FSession, restart, *position, id, Buffer, paired, &main, Forward)) {
        restart = false;
        CountCandidate();
        // The record is read only when something beyond the index's own bounds must be checked.
        if (check && !ReadByID(id, Buffer)) RaiseNamedRecordMissing(id);
        if (check && !RecordMatches(Conditions, Main, Paired, id, Buffer)) continue;
        // A bitmap is read only once complete: a step marks nothing in one numbered by key
        // position, which would grow to the position's number at every record.
        if (Bitmap != nullptr) {
            if (Bitmap->IndexOrder == 0)
                Bitmap->SetBits(id);
            else if (FillBitmap)
                Bitmap->SetBitAtPath(main.IndexID, position->CurrentPath);
        }
        // A fill goes on to the end.
        if (FillBitmap) continue;
        found = true;
        break;
    }
    if (found) {
        // The found record's path goes into the cursor's cache, which lets the next step resume
        // from it.
        KeepPosition(index, id, position->CurrentPath);
        if (RecordID != nullptr) *RecordID = id;
    }
    // A started scan has found its far end: the next step this way starts from it.
    if (kept != nullptr && fresh != nullptr && fresh->Started != 0) *kept = std::move(fresh);
    return found;
}

// The cursor has no index, so records are ordered by ID. The whole index range is read and the
// nearest matching ID past the current one is kept. Example: going forward from ID 5, matches 9, 3
// and 7 in index order leave 9 and 7 eligible and 7 is returned.
bool TORQTableScan::ScanUnordered(TORQScanSearchConditionArray& Conditions, int32_t Main, int32_t Paired,
                                  bool FillBitmap, TORQRecordBitmap* Bitmap, TORQRecordID* RecordID, bool Forward,
                                  bool FromStart, uint8_t* Buffer) {
    const TORQScanSearchCondition& main = Conditions.Items(Main);
    const TORQScanSearchCondition* paired = Paired >= 0 ? &Conditions.Items(Paired) : nullptr;
    TORQIndex& index = FTable.OpenIndex(main.IndexID);
    const TORQIndexDef* def = IndexDefOf(main.IndexID);
    // Equality without a partial compare on a one-column index: a forward step or one from the
    // start stops at the first eligible match.
    const bool uniqueEqual =
        main.Operator == scoEqual && !main.PartialCompare && def != nullptr && def->GetColumnCount() == 1;
    // A scan from the start refills a record-numbered bitmap from empty.
    if (Bitmap != nullptr && FromStart) RestartBitmap(*Bitmap, false);
    const bool check = NeedsRecordCheck(Conditions, Main, Paired);
    TORQBaseRecordManager& records = *FTable.RecordManager;
    const TORQRecordID current = FCursor->CurrentRecordID;
    TScanPosition position(index);
    TORQRecordID id, best;
    bool have = false, stopped = false;
    bool restart = true;
    while (index.ScanNext(FSession, restart, position.Get(), id, Buffer, paired, &main, Forward)) {
        restart = false;
        CountCandidate();
        if (check && !ReadByID(id, Buffer)) RaiseNamedRecordMissing(id);
        if (check && !RecordMatches(Conditions, Main, Paired, id, Buffer)) continue;
        // Every match is marked, eligible or not, as the bitmap covers the whole range.
        if (Bitmap != nullptr) Bitmap->SetBits(id);
        if (FillBitmap) continue;
        // From the start every match is eligible; otherwise only IDs past the current one in the
        // step's direction.
        const bool eligible = FromStart || (Forward ? records.CompareRecordIds(id, current) > 0
                                                    : records.CompareRecordIds(id, current) < 0);
        if (eligible &&
            (!have || (Forward ? records.CompareRecordIds(id, best) < 0 : records.CompareRecordIds(id, best) > 0))) {
            best = id;
            have = true;
        }
        if (have && uniqueEqual && (Forward || FromStart)) {
            stopped = true;
            break;
        }
    }
    // Only a full run from the start, not cut short and not an equality scan, has marked every
    // match, so only that one completes the bitmap.
    if (Bitmap != nullptr && !FillBitmap && FromStart && !uniqueEqual && !stopped) Bitmap->Complete = 1;
    if (have && RecordID != nullptr) *RecordID = best;
    return have;
}

// Finds the current record's key path in Index by reading the record and searching for its key. It
// raises when the record cannot be read, the read returns another ID, no path is found, or the
// path leads to another record; each case has its own code.
void TORQTableScan::LocateCurrent(TORQIndex& Index, TORQKeyPath& Path, uint8_t* Buffer) {
    const TORQRecordID id = FCursor->CurrentRecordID;
    const int32_t indexID = Index.IndexDef != nullptr ? Index.IndexDef->ObjectID : -1;
    TORQGetRecordRequest request;
    request.Mode = gmCurrent;
    request.RecordID = id;
    request.RecordBuffer = Buffer;
    request.Result = grError;
    // Reads straight through the record manager rather than through the table's read.
    FTable.RecordManager->ReadRecord(FSession, request);
    if (request.Result != grOK) RaisePosition(10387, indexID, id);
    if (!(request.RecordID == id)) RaisePosition(10415, indexID, id);
    if (!Index.FindRecordPath(FSession, id, Path, Buffer)) RaisePosition(10386, indexID, id);
    TORQRecordID at;
    Index.GetRecordIdAtPath(FSession, Path, at);
    if (!(at == id)) RaisePosition(10414, indexID, id);
}

// Finds matches through one index while the cursor is ordered by another. Each match is placed by
// its path in the cursor's index and the nearest path past the current one wins. The bitmap is
// numbered by those paths.
bool TORQTableScan::ScanOtherIndex(TORQScanSearchConditionArray& Conditions, int32_t Main, int32_t Paired,
                                   bool FillBitmap, TORQRecordBitmap* Bitmap, TORQRecordID* RecordID, bool Forward,
                                   bool FromStart, uint8_t* Buffer) {
    const TORQScanSearchCondition& main = Conditions.Items(Main);
    const TORQScanSearchCondition* paired = Paired >= 0 ? &Conditions.Items(Paired) : nullptr;
    TORQIndex& index = FTable.OpenIndex(main.IndexID);
    TORQIndex& order = FTable.OpenIndex(FCursor->IndexID);
    TORQKeyPath current, best, path;
    // The current path is needed only to compare with; a held one is used when it still names the
    // record, and otherwise it is searched for.
    if (!FromStart && !HeldPathOfCurrent(order, current)) LocateCurrent(order, current, Buffer);
    if (Bitmap != nullptr && FromStart) RestartBitmap(*Bitmap, true);
    const bool check = NeedsRecordCheck(Conditions, Main, Paired);
    TScanPosition position(index);
    TORQRecordID id, bestID;
    bool have = false;
    bool restart = true;
    while (index.ScanNext(FSession, restart, position.Get(), id, Buffer, paired, &main, Forward)) {
        restart = false;
        CountCandidate();
        // The record is needed for its path in the cursor's index either way.
        if (!ReadByID(id, Buffer)) RaiseNamedRecordMissing(id);
        if (check && !RecordMatches(Conditions, Main, Paired, id, Buffer)) continue;
        // A matching record missing from the cursor's index raises, since its place cannot be
        // compared.
        if (!order.FindRecordPath(FSession, id, path, Buffer)) RaisePosition(10432, FCursor->IndexID, id);
        if (Bitmap != nullptr) Bitmap->SetBitAtPath(FCursor->IndexID, path);
        if (FillBitmap) continue;
        // From the start every match is eligible; otherwise only paths past the current one in the
        // step's direction.
        const bool eligible = FromStart || (Forward ? order.ComparePositions(path, current) > 0
                                                    : order.ComparePositions(path, current) < 0);
        if (eligible &&
            (!have || (Forward ? order.ComparePositions(path, best) < 0 : order.ComparePositions(path, best) > 0))) {
            best.Assign(path);
            bestID = id;
            have = true;
        }
    }
    // Every match in the range was marked, so a from-start step completes the bitmap.
    if (Bitmap != nullptr && !FillBitmap && FromStart) Bitmap->Complete = 1;
    // The winner's path in the cursor's index is cached so that the next step can start from it.
    if (have && !FillBitmap) KeepPosition(order, bestID, best);
    if (have && RecordID != nullptr) *RecordID = bestID;
    return have;
}

// A record-numbered bitmap searches from the cursor's record ID; a path-numbered one needs the
// cursor's path in its index, found with a buffer of its own when none is held.
bool TORQTableScan::SeekInRecordBitmap(bool FromStart, bool Forward, TORQRecordBitmap& Bitmap,
                                       TORQRecordID& RecordID) {
    if (Bitmap.IndexOrder == 0) return Bitmap.FindNext(FromStart, Forward, RecordID, FCursor->CurrentRecordID);
    TORQIndex& order = FTable.OpenIndex(FCursor->IndexID);
    TORQKeyPath current, found;
    if (!FromStart && !HeldPathOfCurrent(order, current)) {
        TScanBuffer buffer(FCursor);
        LocateCurrent(order, current, buffer.Get());
    }
    if (!Bitmap.FindNextAtPath(FromStart, Forward, FCursor->IndexID, found, current)) return false;
    // The bitmap's path names entries by number only (no pages): it is no path to keep.
    order.GetRecordIdAtPath(FSession, found, RecordID);
    return true;
}

// The cache is stamped with the table's change stamp, and HoldsCursorPosition later compares it
// with the stamp then. An index without a definition is not cached.
void TORQTableScan::KeepPosition(TORQIndex& Index, const TORQRecordID& RecordID, const TORQKeyPath& Path) {
    if (Index.IndexDef == nullptr) return;
    TORQIndexPositionCache& cache = FCursor->IndexPositionCache;
    cache.IndexID = Index.IndexDef->ObjectID;
    cache.PositionStamp = FTable.RecordManager->ChangeStamp;
    cache.RecordPageNo = RecordID.PageNo;
    cache.RecordSlotNo = RecordID.SlotNo;
    cache.KeyPath.Assign(Path);
}

// Called before a delete. It returns the B-tree index holding the cursor's cached path when the
// cache is current as of Stamp, the cursor is not on the deleted record, and the index is still
// defined; otherwise it returns null.
TORQBTreeRecordIndex* TORQTableData::PositionIndexBeforeDelete(TORQCursor* Cursor, int32_t Stamp,
                                                                const TORQRecordID& Deleted) {
    const TORQIndexPositionCache& cache = Cursor->IndexPositionCache;
    if (IndexManager == nullptr || cache.IndexID < 0 || cache.PositionStamp != Stamp ||
        (cache.RecordPageNo == Deleted.PageNo && cache.RecordSlotNo == Deleted.SlotNo) ||
        IndexManager->IndexDefs.FindByID(cache.IndexID) == nullptr)
        return nullptr;
    auto* index = dynamic_cast<TORQBTreeRecordIndex*>(&OpenIndex(cache.IndexID));
    if (index == nullptr) return nullptr;
    // The delete's own trace only: an index the delete did not reach tells nothing.
    index->LastDelete = {};
    // CarryPositionOverDelete reads the trace this index records for the delete.
    return index;
}

// Brings the cursor's cached path past the delete and restamps it. Example: a leaf of 10 entries
// with the cursor at entry 7 and entry 3 deleted leaves 9 entries with the cursor at 6.
void TORQTableData::CarryPositionOverDelete(TORQCursor* Cursor, TORQBTreeRecordIndex* Index) {
    if (Index == nullptr) return;
    TORQIndexPositionCache& cache = Cursor->IndexPositionCache;
    const TORQBTreeRecordIndex::TDeletedEntry gone = Index->LastDelete;
    TORQKeyPath& path = cache.KeyPath;
    // With no trace or a path of no usable depth, the cache keeps its old stamp and is not used
    // again.
    if (gone.LeafPageNo < 0 || path.LevelCount <= 0 || path.LevelCount > TORQKeyPath::MaxLevels) return;
    // No merge: only the deleted entry's leaf changed, its later entries one place down.
    TORQKeyPathLevel& leaf = path.Levels[path.LevelCount - 1];
    // A delete on another leaf leaves this path's entries where they were.
    if (leaf.PageNo == gone.LeafPageNo) {
        // The cursor's own entry gone, or counts that show more than one removal, leave the cache
        // unstamped.
        if (leaf.EntryNo == gone.EntryNo || leaf.EntryCount != gone.EntryCount + 1) return;
        if (leaf.EntryNo > gone.EntryNo) --leaf.EntryNo;
        leaf.EntryCount = gone.EntryCount;
    }
    // Only a path that was carried, or that the delete left alone, gets the new stamp.
    cache.PositionStamp = RecordManager->ChangeStamp;
}

// True only when the cursor stands on a record and the index accepts the cache for that record at
// the table's current stamp.
bool TORQTableScan::HoldsCursorPosition(TORQIndex& Index) const {
    return FCursor->Bof == 0 && FCursor->Eof == 0 &&
           Index.HoldsPosition(&FCursor->IndexPositionCache, FCursor->CurrentRecordID, FTable.RecordManager->ChangeStamp);
}

bool TORQTableScan::HeldPathOfCurrent(TORQIndex& Index, TORQKeyPath& Path) {
    // The entry there must still name the record: an index that lost the key, which the
    // search from the record reports, is not stepped over unseen.
    if (!HoldsCursorPosition(Index) ||
        !Index.PathHoldsRecord(FSession, FCursor->IndexPositionCache.KeyPath, FCursor->CurrentRecordID))
        return false;
    // A copy, so the caller can compare with it while the cache changes.
    Path.Assign(FCursor->IndexPositionCache.KeyPath);
    return true;
}

// ---------------------------------------------------------------------------------
// The table data's filtered reads

bool TORQTableData::RecordInRange(TORQCursor* Cursor) {
    // Tests the cursor's current record, not a scan buffer; each bound is compared over its own
    // field count. Example: an exclusive start (5) rejects a record whose key is 5 (c = 0), and an
    // inclusive one accepts it.
    if (!Cursor->HasRange()) return true;
    TORQIndex& index = OpenIndex(Cursor->IndexID);
    if (Cursor->RangeStartKey != nullptr) {
        const int32_t c = index.CompareRecordKeys(Cursor->CurrentRecord, Cursor->RangeStartKey,
                                                  Cursor->RangeStartFieldCount);
        if (Cursor->RangeStartExclusive != 0 ? c <= 0 : c < 0) return false;
    }
    if (Cursor->RangeEndKey != nullptr) {
        const int32_t c =
            index.CompareRecordKeys(Cursor->CurrentRecord, Cursor->RangeEndKey, Cursor->RangeEndFieldCount);
        if (Cursor->RangeEndExclusive != 0 ? c >= 0 : c > 0) return false;
    }
    return true;
}

// All of the cursor's tests on its current record: range, filter, condition, then OnFilterRecord.
bool TORQTableData::RecordAccepted(TORQCursor* Cursor) {
    if (!RecordInRange(Cursor)) return false;
    // Both expressions are left pointing at the cursor's record.
    for (TORQBaseExpression* e : {Cursor->FilterExpression.get(), Cursor->ConditionExpression}) {
        if (e == nullptr) continue;
        e->SetRecordBuffer(Cursor->CurrentRecord, 0);
        if (!e->GetBooleanValue()) return false;
    }
    return !Cursor->OnFilterRecord || Cursor->OnFilterRecord(Cursor->CurrentRecord);
}

// Mode gmNext steps forward and any other mode backward. A found record is read into the cursor,
// which then stands on it with Bof and Eof cleared and the ID's bytes after the record.
uint8_t TORQTableData::GetFilteredRecord(TORQCursor* Cursor, uint8_t Mode) {
    const bool forward = Mode == gmNext;
    // Only the end a move starts from restarts the search: moving on past the far end
    // finds nothing, as an unfiltered read does.
    const bool fromStart = forward ? Cursor->Bof != 0 : Cursor->Eof != 0;
    // Already past the far end in this direction, so there is nothing more to find.
    if (forward ? Cursor->Eof != 0 : Cursor->Bof != 0) return forward ? grEOF : grBOF;
    // The scan keeps and reads this bitmap.
    if (Cursor->RecordBitmap == nullptr) Cursor->CreateRecordBitmap();
    TORQRecordID id;
    bool found = false;
    // A move from the start always scans; otherwise SearchFromGonePlace is tried first and the
    // scan runs only when it gives no answer.
    if (fromStart || !SearchFromGonePlace(Cursor, forward, found, id)) {
        TORQTableScan scan(*this, Cursor);
        // Lets the emptiness check use the record manager's own count.
        scan.InRead = true;
        found = scan.ScanRecords(nullptr, false, Cursor->RecordBitmap.get(), &id, forward, fromStart, nullptr);
    }
    if (!found) return forward ? grEOF : grBOF;
    TORQGetRecordRequest request;
    request.Mode = gmCurrent;
    request.RecordID = id;
    request.RecordBuffer = Cursor->CurrentRecord;
    request.Result = grError;
    // A failed read returns its result, and the cursor's ID and Bof and Eof flags are left as they
    // were.
    ReadRecord(SessionIDOf(Cursor), request, RecordManager->ChangeStamp, nullptr);
    if (request.Result != grOK) return request.Result;
    Cursor->CurrentRecordID = id;
    Cursor->Bof = 0;
    Cursor->Eof = 0;
    id.ToBytes(Cursor->CurrentRecord + RecordManager->RecordSize);
    return grOK;
}

// A complete bitmap is refilled when stale, an incomplete one when the cursor filters. An
// unfiltered cursor's incomplete bitmap is left alone.
void TORQTableData::EnsureRecordBitmap(TORQCursor* Cursor) {
    if (Cursor->RecordBitmap == nullptr) Cursor->CreateRecordBitmap();
    TORQRecordBitmap& bitmap = *Cursor->RecordBitmap;
    // The choice of test depends on whether the bitmap is complete.
    if (bitmap.Complete != 0 ? bitmap.IsStale() : Cursor->IsFiltered()) FillRecordBitmap(Cursor);
}

void TORQTableData::FillRecordBitmap(TORQCursor* Cursor) {
    if (Cursor->RecordBitmap == nullptr) Cursor->CreateRecordBitmap();
    TORQRecordBitmap& bitmap = *Cursor->RecordBitmap;
    bitmap.Reset();
    bitmap.IndexOrder = Cursor->HasIndex() ? 1 : 0;
    // Sized to the table's highest record number so that every record has a bit.
    bitmap.SetSize(GetMaxRecordNumber(SessionIDOf(Cursor)));
    TORQTableScan scan(*this, Cursor);
    // An empty table gives an empty, complete bitmap without a scan.
    if (GetPhysicalRecordCount(Cursor) == 0) {
        scan.RestartBitmap(bitmap, Cursor->HasIndex());
        bitmap.Complete = 1;
        return;
    }
    // The scan reads into buffers of its own and starts from the beginning; the
    // cursor's record and position are put back on every path.
    uint8_t* record = Cursor->CurrentRecord;
    // TRestore gives back the record pointer and the saved position and frees the position,
    // whether the scan returns or throws.
    uint8_t* position = Cursor->SavePosition();
    struct TRestore {
        TORQCursor* Cursor;
        uint8_t* Record;
        uint8_t*& Position;
        ~TRestore() {
            Cursor->CurrentRecord = Record;
            Cursor->RestorePosition(Position);
            Cursor->FreePosition(Position);
        }
    } restore{Cursor, record, position};
    // With Bof set and no current record, the scan adds no linked-key condition and holds no
    // cursor position.
    Cursor->CurrentRecord = nullptr;
    Cursor->Bof = 1;
    Cursor->Eof = 0;
    // A forward fill from the start marks every match.
    scan.ScanRecords(nullptr, true, &bitmap, nullptr, true, true, nullptr);
}

// After a record is written or deleted, sets or clears its bit. OldStamp is the table's stamp
// before the change: a bitmap that was current then moves to the new stamp and stays usable.
void TORQTableData::KeepRecordBitmap(TORQCursor* Cursor, const TORQRecordID& RecordID, bool Deleted,
                                     int32_t OldStamp) {
    if (!Cursor->HasActiveRecordBitmap()) return;
    TORQRecordBitmap& bitmap = *Cursor->RecordBitmap;
    // Worked out before any bit changes.
    const bool current = bitmap.ChangeStamp == OldStamp;
    // An incomplete bitmap is read only after a restart empties it: an unfiltered
    // cursor's bits (every record passes) need no keeping until a fill.
    if (bitmap.Complete != 0 || Cursor->IsFiltered()) {
        // A deleted record loses its bit; a written one gets it only if it passes the cursor's
        // tests.
        if (!Deleted && RecordAccepted(Cursor))
            bitmap.SetBits(RecordID);
        else
            bitmap.ClearBits(RecordID);
    }
    // A cursor with a linked key keeps its old stamp.
    if (current && !Cursor->HasLinkedKey()) bitmap.ChangeStamp = RecordManager->ChangeStamp;
}

// Without an index the number comes from the record's ID. With an index it comes from the record's
// path in that index, which needs the record's key; -1 when the record cannot be read or placed.
int64_t TORQTableData::GetFilteredRecNo(TORQCursor* Cursor) {
    EnsureRecordBitmap(Cursor);
    TORQRecordBitmap& bitmap = *Cursor->RecordBitmap;
    if (!Cursor->HasIndex()) return bitmap.GetRecNo(Cursor->CurrentRecordID);
    TORQIndex& index = OpenIndex(Cursor->IndexID);
    // Room for the record, the ID's bytes after it and one byte more, zero-filled.
    TORQMemoryBlock buffer(RecordManager->RecordSize + TORQRecordID::ByteSize + 1, true);
    TORQGetRecordRequest request;
    request.RecordID = Cursor->CurrentRecordID;
    request.RecordBuffer = static_cast<uint8_t*>(buffer.Data());
    request.Result = grError;
    ReadRecord(SessionIDOf(Cursor), request, RecordManager->ChangeStamp, nullptr);
    if (request.Result != grOK) return -1;
    TORQKeyPath path;
    if (!index.FindRecordPath(SessionIDOf(Cursor), Cursor->CurrentRecordID, path, request.RecordBuffer)) return -1;
    return bitmap.GetRecNoAtPath(Cursor->IndexID, path);
}

// Moves only CurrentRecordID; the record is not read here. A number the bitmap does not reach
// leaves the cursor where it was.
void TORQTableData::SetFilteredRecNo(TORQCursor* Cursor, int64_t RecNo) {
    EnsureRecordBitmap(Cursor);
    TORQRecordBitmap& bitmap = *Cursor->RecordBitmap;
    if (!Cursor->HasIndex()) {
        TORQRecordID id;
        if (bitmap.GotoRecNo(RecNo, id)) Cursor->CurrentRecordID = id;
        return;
    }
    TORQKeyPath path;
    if (!bitmap.GotoRecNoAtPath(Cursor->IndexID, path, RecNo)) return;
    TORQRecordID id;
    OpenIndex(Cursor->IndexID).GetRecordIdAtPath(SessionIDOf(Cursor), path, id);
    Cursor->CurrentRecordID = id;
}

// Searches forward from the start, under the table lock, for the first record that meets Condition
// and the cursor's own tests.
bool TORQTableData::FindRecord(TORQCursor* Cursor, TORQBaseExpression* Condition) {
    if (Condition == nullptr) RaiseNative(10272, "Nil pointer occured");
    TORQTableLock lock(*this);
    uint8_t* position = Cursor->SavePosition();
    try {
        TORQRecordID id;
        TORQTableScan scan(*this, Cursor);
        const bool found = scan.ScanRecords(Condition, false, nullptr, &id, true, true, nullptr);
        if (found) {
            Cursor->Bof = 0;
            Cursor->Eof = 0;
            Cursor->CurrentRecordID = id;
            // The cursor's record buffer is reloaded for the record found.
            GetRecord(Cursor, gmCurrent);
        } else {
            // Not found leaves the cursor where it was; the saved position is freed in both cases.
            Cursor->RestorePosition(position);
        }
        Cursor->FreePosition(position);
        return found;
    } catch (...) {
        Cursor->RestorePosition(position);
        Cursor->FreePosition(position);
        throw;
    }
}

// Builds a key condition from the cursor's search key on the cursor's index, with the caller's
// operator, and searches forward from the start. A cursor without an index raises in
// BuildScanConditions.
bool TORQTableData::FindKey(TORQCursor* Cursor, uint8_t Operator) {
    TORQTableLock lock(*this);
    TORQScanSearchCondition key(true);
    key.Key = Cursor->SearchKey;
    key.KeySize = Cursor->SearchKeySize;
    key.FieldCount = Cursor->SearchKeyFieldCount;
    key.Operator = Operator;
    key.IndexID = Cursor->IndexID;
    uint8_t* position = Cursor->SavePosition();
    try {
        TORQRecordID id;
        TORQTableScan scan(*this, Cursor);
        const bool found = scan.ScanRecords(nullptr, false, nullptr, &id, true, true, &key);
        if (found) {
            Cursor->Bof = 0;
            Cursor->Eof = 0;
            // Only the record ID moves; unlike FindRecord, the record is not read here.
            Cursor->CurrentRecordID = id;
        } else {
            Cursor->RestorePosition(position);
        }
        Cursor->FreePosition(position);
        return found;
    } catch (...) {
        Cursor->RestorePosition(position);
        Cursor->FreePosition(position);
        throw;
    }
}

}  // namespace orq
