#include "engine/storage/ORQTableCopy.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "engine/foundation/ORQContainers.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQConst.h"
#include "engine/storage/ORQBTreeRecordIndex.h"
#include "engine/storage/ORQConstraints.h"
#include "engine/storage/ORQDiskTable.h"
#include "engine/storage/ORQTableCursor.h"

namespace orq {

namespace {

// What a table's constraints demand, independent of object ids: two tables of equal
// signatures and fields accept the same records.
std::string ConstraintSignature(const TORQConstraintDefs& Defs) {
    std::string s;
    for (int32_t i = 0; i < Defs.GetCount(); ++i) {
        const TORQConstraintDef* c = Defs.GetItem(i);
        s += std::to_string(c->ConstraintType);
        s += '\x1f';
        s += c->TargetName;
        if (const auto* u = dynamic_cast<const TORQConstraintDefUnique*>(c))
            for (const TORQConstraintColumn& col : u->Columns) {
                s += '\x1f';
                s += col.FieldName;
            }
        if (const auto* k = dynamic_cast<const TORQConstraintDefCheck*>(c)) {
            for (const TORQVariant* bound : {&k->MinValue, &k->MaxValue}) {
                s += '\x1f';
                s += bound->IsNull() ? std::string("\x1e") : bound->GetAsString();
            }
        }
        s += '\x1d';
    }
    return s;
}

bool SameField(const TORQFieldDef& A, const TORQFieldDef& B) {
    return SameName(A.Name, B.Name) && A.BaseType == B.BaseType && A.FieldType == B.FieldType && A.Size == B.Size &&
           A.MemoryOffset == B.MemoryOffset && A.MemorySize == B.MemorySize;
}

// A page taken from a page manager, released on every road out.
class TTakenPage {
public:
    TTakenPage(TORQPageManager& Manager, TORQPage* Page) : FManager(Manager), FPage(Page) {}
    ~TTakenPage() { FManager.ReleasePage(FPage); }
    TTakenPage(const TTakenPage&) = delete;
    TTakenPage& operator=(const TTakenPage&) = delete;
    TORQPage* get() const { return FPage; }

private:
    TORQPageManager& FManager;
    TORQPage* FPage;
};

// A page manager's shared cache held to Bytes of pages for a scope, then given back what
// it had: a copy reads and writes each page once, and its caches would otherwise fill to
// their limit on both sides.
class TCacheBound {
public:
    TCacheBound(TORQPageManager& Manager, int64_t Bytes) : FManager(Manager), FSaved(Manager.Capacity()) {
        const int64_t pages = std::max<int64_t>(Bytes / std::max<int64_t>(Manager.PageSize, 1), 64);
        Manager.SetCapacity(static_cast<int32_t>(std::min<int64_t>(FSaved, pages)));
    }
    ~TCacheBound() { FManager.SetCapacity(FSaved); }
    TCacheBound(const TCacheBound&) = delete;
    TCacheBound& operator=(const TCacheBound&) = delete;

private:
    TORQPageManager& FManager;
    int32_t FSaved;
};

// Whether the two records' values under the key reference's columns are equal in full.
bool SameFullKeys(TORQRecordKeyRef& KeyRef, int32_t SessionID, const TORQRecordID& A, const TORQRecordID& B) {
    if (KeyRef.FullKeySize <= 0) return true;
    uint8_t* a = KeyRef.AllocFullKey();
    uint8_t* b = nullptr;
    try {
        b = KeyRef.AllocFullKey();
        KeyRef.LoadRecordFullKey(A, a, SessionID);
        KeyRef.LoadRecordFullKey(B, b, SessionID);
        const bool same = KeyRef.CompareFullKeys(a, b) == 0;
        TORQBTreeKeyRef::FreeKey(a);
        TORQBTreeKeyRef::FreeKey(b);
        return same;
    } catch (...) {
        TORQBTreeKeyRef::FreeKey(a);
        TORQBTreeKeyRef::FreeKey(b);
        throw;
    }
}

// The violation an insert of the second record would have met: the index's constraint.
[[noreturn]] void RaiseDuplicate(const TORQDiskTableData& Table, const TORQIndexDef& Index) {
    const TORQConstraintDefs& defs = Table.ConstraintManager->ConstraintDefs;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
        const TORQConstraintDef& c = *defs.GetItem(i);
        if (c.TargetID != Index.ObjectID) continue;
        if (c.ConstraintType == ctPrimaryKey)
            RaiseNativeFmt(30319, "Primary Key constraint '%s' violated. Duplicate found.", {c.Name});
        if (c.ConstraintType == ctUnique)
            RaiseNativeFmt(30320, "Constraint unique '%s' violated. Duplicate found.", {c.Name});
    }
    RaiseNativeFmt(30320, "Constraint unique '%s' violated. Duplicate found.", {Index.Name});
}

// The number of the field named Name in Defs, -1 when none.
int32_t FieldNumber(const TORQFieldDefs& Defs, const std::string& Name) {
    for (int32_t i = 0; i < Defs.GetCount(); ++i)
        if (SameName(Defs.GetItem(i)->Name, Name)) return i;
    return -1;
}

// A refusal of Plan's, its reason in Why.
bool Refuse(std::string& Why, const char* Reason) {
    Why = Reason;
    return false;
}

[[noreturn]] void RaiseCannotCopy(const std::string& Table, const std::string& Why) {
    RaiseNativeFmt(31470, "Cannot copy table '%s' by pages: %s", {Table, Why});
}

using Clock = std::chrono::steady_clock;

}  // namespace

TORQTableCopy::~TORQTableCopy() = default;

TORQTableCopy::TORQTableCopy(TORQTableData& Source, int32_t SourceSessionID, TORQTableData& Dest,
                             TORQBaseSession* DestSession, std::vector<int32_t> FieldMap)
    : FSourceData(Source), FSourceSession(SourceSessionID), FDestData(Dest), FDestSession(DestSession),
      FFieldMap(std::move(FieldMap)) {}

bool TORQTableCopy::Plan(std::string& Why) {
    FPlanned = false;
    FSource = dynamic_cast<TORQDiskTableData*>(&FSourceData);
    FDest = dynamic_cast<TORQDiskTableData*>(&FDestData);
    if (FSource == nullptr || FDest == nullptr) return Refuse(Why, "not two disk tables");
    if (FSource->FieldManager == nullptr || FSource->RecordManager == nullptr || FSource->BlobManager == nullptr ||
        FDest->FieldManager == nullptr || FDest->RecordManager == nullptr || FDest->BlobManager == nullptr ||
        FDest->IndexManager == nullptr || FDest->ConstraintManager == nullptr)
        return Refuse(Why, "a table is not open");
    if (FSource->IsMultiUser() || FDest->IsMultiUser()) return Refuse(Why, "multi-user tables");
    if (FSource->DiskRecordManager()->SkipUnreadable) return Refuse(Why, "a repair's read");
    if (FDest->RecordManager->RecordCount != 0) return Refuse(Why, "the destination holds records");
    if (FDestSession != nullptr && FDestSession->InTransaction != 0) return Refuse(Why, "a transaction");
    for (const TORQCursor* c : FDest->Cursors)
        if (c->Session != FDestSession) return Refuse(Why, "the destination is open in another session");
    if (!PlanFields(Why)) return false;
    PlanBulkIndexes();
    PlanConstraints();
    FPlanned = true;
    return true;
}

bool TORQTableCopy::PlanFields(std::string& Why) {
    const TORQFieldDefs& from = FSource->FieldManager->FieldDefs;
    const TORQFieldDefs& to = FDest->FieldManager->FieldDefs;
    if (static_cast<int32_t>(FFieldMap.size()) != from.GetCount()) return Refuse(Why, "a field map of another table");
    std::vector<bool> fed(static_cast<size_t>(to.GetCount()), false);
    bool identity = from.GetCount() == to.GetCount();
    for (int32_t i = 0; i < from.GetCount(); ++i) {
        const int32_t d = FFieldMap[static_cast<size_t>(i)];
        if (d != i) identity = false;
        if (d < 0) continue;
        if (d >= to.GetCount() || fed[static_cast<size_t>(d)]) return Refuse(Why, "a field map of another table");
        fed[static_cast<size_t>(d)] = true;
        const TORQFieldDef& s = *from.GetItem(i);
        const TORQFieldDef& t = *to.GetItem(d);
        if (s.BaseType != t.BaseType) return Refuse(Why, "a field changes its type");
        if (IsBlobBaseType(s.BaseType)) {
            if (s.BlobCompressionAlgorithm != t.BlobCompressionAlgorithm ||
                (s.BlobCompressionAlgorithm != 0 &&
                 (s.BlobCompressionMode != t.BlobCompressionMode || s.BlobBlockSize != t.BlobBlockSize)))
                return Refuse(Why, "a BLOB field changes its compression");
        } else if (IsStringBaseType(s.BaseType) ? t.MemorySize < s.MemorySize : t.MemorySize != s.MemorySize) {
            return Refuse(Why, "a field changes its size");
        }
    }
    FAllFed = true;
    FHasAutoinc = false;
    for (int32_t k = 0; k < to.GetCount(); ++k) {
        const TORQFieldDef& t = *to.GetItem(k);
        if (IsAutoincAdvancedType(t.FieldType)) FHasAutoinc = true;
        if (fed[static_cast<size_t>(k)]) continue;
        FAllFed = false;
        // Such a default is written through a stream by the dataset's insert.
        if (IsBlobBaseType(t.BaseType) && !t.DefaultValue.IsNull())
            return Refuse(Why, "a new BLOB field with a default");
    }
    FSameLayout = identity && from.GetMemoryRecordSize() == to.GetMemoryRecordSize();
    for (int32_t i = 0; FSameLayout && i < from.GetCount(); ++i)
        FSameLayout = SameField(*from.GetItem(i), *to.GetItem(i));
    return true;
}

void TORQTableCopy::PlanBulkIndexes() {
    const TORQFieldDefs& from = FSource->FieldManager->FieldDefs;
    const TORQFieldDefs& to = FDest->FieldManager->FieldDefs;
    // Indexes whose keys the source holds in order already.
    std::vector<int32_t> sourceOf(static_cast<size_t>(to.GetCount()), -1);
    for (int32_t i = 0; i < from.GetCount(); ++i)
        if (const int32_t d = FFieldMap[static_cast<size_t>(i)]; d >= 0) sourceOf[static_cast<size_t>(d)] = i;
    FBulkIndexes.clear();
    const TORQIndexDefs* sourceIndexes = FSource->IndexManager != nullptr ? &FSource->IndexManager->IndexDefs : nullptr;
    const TORQIndexDefs& destIndexes = FDest->IndexManager->IndexDefs;
    for (int32_t x = 0; sourceIndexes != nullptr && x < destIndexes.GetCount(); ++x) {
        const TORQIndexDef& d = *destIndexes.GetItem(x);
        if (d.Temporary != 0) continue;
        for (int32_t y = 0; y < sourceIndexes->GetCount(); ++y) {
            const TORQIndexDef& s = *sourceIndexes->GetItem(y);
            bool same = s.Temporary == 0 && s.GetColumnCount() == d.GetColumnCount() && d.GetColumnCount() > 0;
            for (int32_t k = 0; same && k < d.GetColumnCount(); ++k) {
                const TORQIndexColumn& dc = d.GetColumn(k);
                const TORQIndexColumn& sc = s.GetColumn(k);
                const int32_t df = FieldNumber(to, dc.FieldName);
                const int32_t sf = df >= 0 ? sourceOf[static_cast<size_t>(df)] : -1;
                same = sf >= 0 && SameName(from.GetItem(sf)->Name, sc.FieldName) &&
                       dc.Descending == sc.Descending && dc.CaseInsensitive == sc.CaseInsensitive &&
                       dc.MaxIndexedSize == sc.MaxIndexedSize && from.GetItem(sf)->BaseType == to.GetItem(df)->BaseType &&
                       from.GetItem(sf)->Size == to.GetItem(df)->Size &&
                       from.GetItem(sf)->FieldType == to.GetItem(df)->FieldType;
            }
            if (!same) continue;
            FBulkIndexes.emplace_back(d.ObjectID, s.ObjectID);
            break;
        }
    }
}

void TORQTableCopy::PlanConstraints() {
    const TORQConstraintDefs& destConstraints = FDest->ConstraintManager->ConstraintDefs;
    FCheckConstraints = destConstraints.GetCount() > 0 &&
                        !(FSameLayout && FSource->ConstraintManager != nullptr &&
                          ConstraintSignature(FSource->ConstraintManager->ConstraintDefs) ==
                              ConstraintSignature(destConstraints));
    FChecker.reset();
    if (!FCheckConstraints) return;
    // A unique key whose index is built from the bottom up is checked there, in one
    // pass over its ordered entries: the index is empty while records are placed.
    FChecker = std::make_unique<TORQBaseConstraintManager>(FDest);
    FChecker->ConstraintDefs.Assign(destConstraints);
    for (int32_t i = FChecker->ConstraintDefs.GetCount() - 1; i >= 0; --i) {
        const TORQConstraintDef& c = *FChecker->ConstraintDefs.GetItem(i);
        if (c.ConstraintType != ctUnique) continue;
        for (const auto& b : FBulkIndexes)
            if (b.first == c.TargetID) {
                FChecker->ConstraintDefs.Delete(i);
                break;
            }
    }
    FCheckConstraints = FChecker->ConstraintDefs.GetCount() > 0;
}

// ---------------------------------------------------------------------------------
// One run

class TORQTableCopy::TRun {
public:
    // Takes both tables' locks and bounds both caches until it is destroyed; reads each
    // table's counters as its session sees them and opens the destination's key cursor.
    TRun(TORQTableCopy& Copy, const std::function<bool(int64_t, int64_t)>& Progress, int64_t Every);
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

    // Every record, then the indexes built from the bottom up, committed; the number of
    // records copied. A failure rolls back what was not committed and passes on.
    int64_t Copy();

private:
    // A field's value from the source's memory record to the destination's.
    struct TMove {
        int32_t From, To, FromOffset, ToOffset, FromSize, ToSize;
        bool Blob;
    };
    // One table's managers.
    struct TSide {
        explicit TSide(const TORQDiskTableData& Table)
            : Records(*Table.DiskRecordManager()), Blobs(*Table.BlobManager), Pages(*Table.DiskPageManager()) {}
        TORQDiskRecordManager& Records;
        TORQDiskBlobManager& Blobs;
        TORQDiskPageManager& Pages;
    };
    // An index built from the bottom up, and what its build is checked against: the digest
    // of each placed record's key (by its place in the copy's order), built by a key
    // reference of the copy's own over the destination's records into Built.
    struct TBulk {
        int32_t DestID = -1;
        int32_t SourceID = -1;
        std::unique_ptr<TORQRecordKeyRef> Keys;
        std::vector<uint8_t> Built;
        std::vector<uint64_t> Digests;
    };
    // A bottom-up build's state along the source's entries.
    struct TFeed {
        const TORQIndexDef* Index = nullptr;
        bool Unique = false;
        // The new record id of the entry fed last; unset after an entry left out.
        TORQRecordID To;
        bool Held = false;
        int64_t Fed = 0;
        const std::vector<uint64_t>* Digests = nullptr;
        // The entries whose key bytes are not their records' (places, keys): each is
        // compared with its record's key as the index compares keys once the build is done.
        std::vector<int64_t> UnlikePlaces;
        std::vector<uint8_t> UnlikeKeys;
    };
    // FMarks, one byte a record in the copy's order.
    static constexpr uint8_t FedMark = 1;  // the index being built has its entry

    void PlanMoves();
    void CopyRecords();
    // The used slots of the source's record page PageNo (none when the page is not the
    // table's) read into FStored and FSlots; their count. The page is given back at once.
    int32_t ReadSourcePage(int32_t PageNo);
    // Stored record K of the page read last appended to the destination with its keys.
    void PlaceRecord(int32_t PageNo, int32_t K);
    // The destination's memory form of the stored source record, in FRecord.
    [[gnu::always_inline]] inline void ShapeRecord(const uint8_t* StoredRecord);
    // Where the source record at (PageNo, Slot) went, and the digest of each bulk index's
    // key of it (FRecord), for the bottom-up builds.
    [[gnu::always_inline]] inline void NoteSourcePlace(int32_t PageNo, uint16_t Slot, const TORQRecordID& To);
    // The commits and progress reports due after a record.
    [[gnu::always_inline]] inline void AfterRecord();
    // The bulk indexes' key references, from the destination's definitions.
    void PlanBulk();
    // The index fed from the source's leaves in order, each entry checked as it goes (Feed).
    // A mismatch raises 31470: the caller takes the record road, which builds the index
    // from the records themselves.
    void BuildIndex(TBulk& Bulk);
    // One source entry checked: it names a record placed and no other entry did; it stands
    // after the entry before it in the new index's order (a unique key repeated in full
    // raises the duplicate an insert would have met); its key has its record's digest, or
    // it is kept for CheckUnlike. The new record id when it is fed, nil for an entry of a
    // record the stopped copy did not reach.
    // Previous is the entry before it (key, then value), nil for the first.
    [[gnu::always_inline]] inline const TORQRecordID* Feed(TORQRecordKeyRef& KeyRef, TFeed& State,
                                                           const uint8_t* Key, const uint8_t* Previous);
    // An entry whose key does not stand above the previous one's (Order <= 0).
    void CheckTie(TORQRecordKeyRef& KeyRef, TFeed& State, int Order, const uint8_t* Key, const uint8_t* Previous,
                  const TORQRecordID& To, int64_t Place);
    // The entries Feed kept, each against the key its record (read back from the
    // destination) gives: they must compare equal as the index compares keys (a text
    // changed only in case under a case-insensitive column, say, whose entry an update
    // left as it stood).
    void CheckUnlike(TBulk& Bulk, TFeed& State);
    [[noreturn]] void Disagree(const TORQIndexDef& Index, const std::string& How) const;
    void BetweenLeaves();
    // The record's place in the copy's order, -1 when it was not copied.
    [[gnu::always_inline]] inline int64_t PlaceOf(const TORQRecordID& From) const;
    // The appends ended and the table's state saved into the session's pages.
    void Settle();
    void Commit();
    void CommitIfDue();
    bool ReportDue() const { return Clock::now() - FLastReport >= std::chrono::milliseconds(ProgressEveryMs); }
    void Report();
    void Abandon();

    TORQTableCopy& FCopy;
    const std::function<bool(int64_t, int64_t)>& FProgress;
    const int64_t FEvery;
    TORQTableLock FSourceLock;
    TORQTableLock FDestLock;
    // The two sessions' ids (-2 for no session).
    const int32_t FSourceID;
    const int32_t FDestID;
    const TSide FSourceSide;
    const TSide FDestSide;
    const TCacheBound FSourceCache;
    const TCacheBound FDestCache;
    const TORQFieldDefs& FFrom;
    const TORQFieldDefs& FTo;
    TORQBaseIndexManager& FDestIndexes;
    std::vector<TMove> FMoves;
    int32_t FBitmap = 0;
    int32_t FDestSize = 0;
    // The indexes that take each record's keys as it is placed.
    std::vector<int32_t> FKeyed;
    std::vector<TBulk> FBulk;
    // Source record id -> destination record id, for the bulk builds: each source page's
    // records by slot, from where its first one stands in the copy's order.
    std::vector<int32_t> FPageFirst;
    std::vector<uint16_t> FPageCount;
    std::vector<uint16_t> FFromSlots;
    std::vector<TORQRecordID> FToIds;
    std::vector<uint8_t> FMarks;
    // The destination's own cursor carries the record into the key maintenance.
    TORQTableCursor FKeys;
    uint8_t* FRecord = nullptr;
    TORQMemoryBlock FSourceRecord;
    uint8_t* FSourceMemory = nullptr;
    int32_t FStoredSize = 0;
    int32_t FPerPage = 0;
    std::vector<uint8_t> FStored;
    std::vector<uint16_t> FSlots;
    // A destination record read back for CheckUnlike.
    TORQMemoryBlock FReadBack;
    int64_t FTotal = 0;
    int64_t FDone = 0;
    Clock::time_point FLastReport;
};

TORQTableCopy::TRun::TRun(TORQTableCopy& Copy, const std::function<bool(int64_t, int64_t)>& Progress, int64_t Every)
    : FCopy(Copy),
      FProgress(Progress),
      FEvery(Every),
      FSourceLock(*Copy.FSource),
      FDestLock(*Copy.FDest),
      FSourceID(Copy.FSourceSession),
      FDestID(Copy.FDestSession != nullptr ? Copy.FDestSession->SessionID : -2),
      FSourceSide(*Copy.FSource),
      FDestSide(*Copy.FDest),
      FSourceCache(FSourceSide.Pages, CacheBytes),
      FDestCache(FDestSide.Pages, CacheBytes),
      FFrom(Copy.FSource->FieldManager->FieldDefs),
      FTo(Copy.FDest->FieldManager->FieldDefs),
      FDestIndexes(*Copy.FDest->IndexManager) {
    // Each table's counters as this session sees them.
    FCopy.FSource->ReadMostUpdatedFile(FSourceID);
    FCopy.FDest->ReadMostUpdatedFile(FDestID);
    PlanMoves();
    for (int32_t x = 0; x < FDestIndexes.IndexDefs.GetCount(); ++x) {
        const int32_t id = FDestIndexes.IndexDefs.GetItem(x)->ObjectID;
        bool bulk = false;
        for (const auto& b : FCopy.FBulkIndexes) bulk = bulk || b.first == id;
        if (!bulk) FKeyed.push_back(id);
    }
    PlanBulk();
    if (!FCopy.FBulkIndexes.empty()) {
        FPageFirst.assign(static_cast<size_t>(std::max(FSourceSide.Pages.GetPageCount(), 0)) + 1, -1);
        FPageCount.assign(FPageFirst.size(), 0);
    }
    FKeys.Session = FCopy.FDestSession;
    FKeys.OpenTable(*FCopy.FDest);
    FRecord = FKeys.CurrentRecord;
    FSourceRecord = TORQMemoryBlock(FFrom.GetMemoryRecordSize() + TORQRecordID::ByteSize + 1, true);
    FSourceMemory = static_cast<uint8_t*>(FSourceRecord.Data());
    FStoredSize = FSourceSide.Records.StoredRecordSize();
    FPerPage = FSourceSide.Records.RecordsPerPage();
    FStored.resize(static_cast<size_t>(FStoredSize) * static_cast<size_t>(FPerPage));
    FSlots.resize(static_cast<size_t>(FPerPage));
    FTotal = FSourceSide.Records.RecordCount;
    // A damaged state may claim any count: no more than the file's pages can hold.
    const int64_t room = std::min<int64_t>(std::max<int64_t>(FTotal, 0),
                                           static_cast<int64_t>(FPageFirst.size()) * std::max(FPerPage, 0));
    for (TBulk& b : FBulk) b.Digests.reserve(static_cast<size_t>(room));
    FLastReport = Clock::now();
}

void TORQTableCopy::TRun::PlanBulk() {
    for (const auto& [destID, sourceID] : FCopy.FBulkIndexes) {
        const auto* def = static_cast<const TORQIndexDef*>(FDestIndexes.IndexDefs.FindByID(destID));
        if (def == nullptr) RaiseCannotCopy(FCopy.FSourceData.TableName, "an index without its definition");
        TBulk& b = FBulk.emplace_back();
        b.DestID = destID;
        b.SourceID = sourceID;
        b.Keys = std::make_unique<TORQRecordKeyRef>();
        b.Keys->BuildFromIndexDef(*def, FCopy.FDest);
        b.Built.resize(static_cast<size_t>(std::max(b.Keys->KeySize, 1)));
    }
}

void TORQTableCopy::TRun::PlanMoves() {
    for (int32_t i = 0; i < FFrom.GetCount(); ++i) {
        const int32_t d = FCopy.FFieldMap[static_cast<size_t>(i)];
        if (d < 0) continue;
        const TORQFieldDef& s = *FFrom.GetItem(i);
        const TORQFieldDef& t = *FTo.GetItem(d);
        FMoves.push_back(
            {i, d, s.MemoryOffset, t.MemoryOffset, s.MemorySize, t.MemorySize, IsBlobBaseType(s.BaseType)});
    }
    FBitmap = FTo.GetNullBitmapSize();
    FDestSize = FTo.GetMemoryRecordSize();
}

int64_t TORQTableCopy::TRun::Copy() {
    try {
        CopyRecords();
        Settle();
        // The indexes built from the source's, entry by entry in its order. A stop asked
        // for meanwhile ends the copy once they are whole.
        for (TBulk& b : FBulk) BuildIndex(b);
        Commit();
        FDestSide.Records.CancelAppend();
        FDestSide.Blobs.CancelAppend();
    } catch (...) {
        Abandon();
        throw;
    }
    FKeys.CloseTable();
    return FDone;
}

void TORQTableCopy::TRun::Abandon() {
    FDestSide.Records.CancelAppend();
    FDestSide.Blobs.CancelAppend();
    try {
        FCopy.FDest->RollbackSessionPages(FDestID, false);
    } catch (...) {
        // The session stays marked; the caller drops the table it was filling.
    }
}

void TORQTableCopy::TRun::CopyRecords() {
    int32_t pageNo = -1;
    bool more = FSourceSide.Records.PageIndex().RootPageNo() != -1 &&
                FSourceSide.Records.PageIndex().FirstPage(FSourceID, pageNo);
    while (more && !FCopy.FStopped) {
        // The page's records are taken out first: no page stays taken while the
        // destination's pages are made or committed (they may be the same file's).
        const int32_t count = ReadSourcePage(pageNo);
        for (int32_t k = 0; k < count && !FCopy.FStopped; ++k) PlaceRecord(pageNo, k);
        int32_t next = -1;
        more = FSourceSide.Records.PageIndex().NextPage(FSourceID, pageNo, next);
        pageNo = next;
    }
}

int32_t TORQTableCopy::TRun::ReadSourcePage(int32_t PageNo) {
    TTakenPage page(FSourceSide.Pages, FSourceSide.Pages.GetPage(FSourceID, PageNo, true, ptTableRecord));
    if (!FSourceSide.Records.PageBelongsToTable(*page.get())) return 0;
    TORQSmallRecordPage view(page.get(), FStoredSize, FPerPage);
    int32_t count = 0;
    for (int32_t slot = 0; slot < FPerPage; ++slot)
        if (view.IsSlotUsed(slot)) {
            FSlots[static_cast<size_t>(count)] = static_cast<uint16_t>(slot);
            view.ReadRecord(TORQRecordID{PageNo, static_cast<uint16_t>(slot)},
                            FStored.data() + static_cast<size_t>(count++) * FStoredSize);
        }
    return count;
}

void TORQTableCopy::TRun::PlaceRecord(int32_t PageNo, int32_t K) {
    ShapeRecord(FStored.data() + static_cast<size_t>(K) * FStoredSize);
    FCopy.FFailedRecord = FDone + 1;
    if (FCopy.BeforeInsert) FCopy.BeforeInsert(FRecord);
    if (FCopy.FHasAutoinc) FCopy.FDest->FieldManager->ApplyAutoincValues(FCopy.FDestSession, FRecord);
    if (FCopy.FCheckConstraints) FCopy.FChecker->CheckRecord(FDestID, FRecord, true, TORQRecordID{}, true, nullptr);
    TORQRecordID id;
    FDestSide.Records.AppendRecord(FDestID, FRecord, id);
    FKeys.CurrentRecordID = id;
    id.ToBytes(FRecord + FDestSide.Records.RecordSize);
    for (const int32_t index : FKeyed) {
        TORQIndex& into = FDestIndexes.GetIndex(index);
        into.InsertKey(&FKeys);
        TORQBaseIndexManager::NoteKeysUpdated(*static_cast<TORQIndexDef*>(FDestIndexes.IndexDefs.FindByID(index)),
                                              into);
    }
    FCopy.FFailedRecord = 0;
    NoteSourcePlace(PageNo, FSlots[static_cast<size_t>(K)], id);
    ++FDone;
    AfterRecord();
}

void TORQTableCopy::TRun::ShapeRecord(const uint8_t* StoredRecord) {
    FCopy.FSource->FieldManager->DiskToMemoryRecord(StoredRecord, FSourceMemory);
    if (FCopy.FSameLayout) {
        std::memcpy(FRecord, FSourceMemory, static_cast<size_t>(FDestSize));
    } else {
        std::memset(FRecord, 0xFF, static_cast<size_t>(FBitmap));
        std::memset(FRecord + FBitmap, 0, static_cast<size_t>(FDestSize - FBitmap));
        if (!FCopy.FAllFed) FCopy.FDest->FieldManager->ApplyDefaults(FRecord);
    }
    for (const TMove& m : FMoves) {
        uint8_t* at = FRecord + m.ToOffset;
        const bool null = GetBit(FSourceMemory, m.From);
        if (m.Blob) {
            // The value moves in its stored form onto the destination's BLOB pages.
            TORQBlobReference ref = TORQBlobReference::FromBytes(FSourceMemory + m.FromOffset);
            std::memset(at, 0, static_cast<size_t>(m.ToSize));
            // A value whose null bit is clear and whose reference names no stored value
            // is one the open cannot read (20162): the record's failure, never a Null.
            if (!null && !ref.IsStored()) {
                FCopy.FFailedRecord = FDone + 1;
                RaiseNative(20162, "Cannot read BLOB field value");
            }
            if (!null) {
                ref = FSourceSide.Blobs.CopyStoredValue(FSourceID, ref, FDestSide.Blobs, FDestID);
                ref.ToBytes(at);
                SetBit(FRecord, m.To, false);
            } else {
                SetBit(FRecord, m.To, true);
            }
            continue;
        }
        if (FCopy.FSameLayout) continue;
        SetBit(FRecord, m.To, null);
        std::memset(at, 0, static_cast<size_t>(m.ToSize));
        if (!null) std::memcpy(at, FSourceMemory + m.FromOffset, static_cast<size_t>(m.FromSize));
    }
}

void TORQTableCopy::TRun::NoteSourcePlace(int32_t PageNo, uint16_t Slot, const TORQRecordID& To) {
    if (FCopy.FBulkIndexes.empty() || static_cast<size_t>(PageNo) >= FPageFirst.size()) return;
    if (FPageFirst[static_cast<size_t>(PageNo)] < 0)
        FPageFirst[static_cast<size_t>(PageNo)] = static_cast<int32_t>(FFromSlots.size());
    ++FPageCount[static_cast<size_t>(PageNo)];
    FFromSlots.push_back(Slot);
    FToIds.push_back(To);
    FMarks.push_back(0);
    // Every record's keys, as the record gives them: an entry whose key is not its
    // record's (a record changed in place, an entry's key or record id changed) would
    // leave the record where a search on its key never looks.
    for (TBulk& b : FBulk) {
        b.Keys->BuildKey(FRecord, b.Built.data());
        b.Digests.push_back(b.Keys->KeyDigest(b.Built.data()));
    }
}

void TORQTableCopy::TRun::AfterRecord() {
    const bool step = (FDone - 1) % FEvery == 0;
    if (!step && (FDone & 31) != 0) return;
    CommitIfDue();
    if (FProgress && (step || ReportDue())) {
        // The program may work on the database inside its progress event.
        Settle();
        Report();
    }
}

void TORQTableCopy::TRun::BuildIndex(TBulk& Bulk) {
    auto* into = dynamic_cast<TORQBTreeRecordIndex*>(&FDestIndexes.GetIndex(Bulk.DestID));
    auto* walk = dynamic_cast<TORQBTreeRecordIndex*>(&FCopy.FSource->IndexManager->GetIndex(Bulk.SourceID));
    if (into == nullptr || walk == nullptr || into->KeyRef().KeySize != walk->KeyRef().KeySize ||
        Bulk.Keys->KeySize != walk->KeyRef().KeySize)
        RaiseCannotCopy(FCopy.FSourceData.TableName, "an index of another key layout");
    auto* def = static_cast<TORQIndexDef*>(FDestIndexes.IndexDefs.FindByID(Bulk.DestID));
    TORQRecordKeyRef& keyRef = walk->KeyRef();
    TFeed state;
    state.Index = def;
    state.Unique = def->Unique != 0 || def->Primary != 0;
    state.Digests = &Bulk.Digests;
    for (uint8_t& m : FMarks) m &= static_cast<uint8_t>(~FedMark);
    uint8_t value[TORQRecordID::ByteSize];
    into->BulkLoad(FDestID, [&](const std::function<void(const uint8_t*, const uint8_t*)>& Sink) {
        walk->ForEachEntry(
            FSourceID,
            [&](const uint8_t* Entries, int32_t Count, int32_t EntrySize, const uint8_t* Before) {
                const uint8_t* previous = Before;
                for (int32_t k = 0; k < Count; ++k, previous = Entries, Entries += EntrySize) {
                    const TORQRecordID* to = Feed(keyRef, state, Entries, previous);
                    if (to == nullptr) continue;
                    to->ToBytes(value);
                    Sink(Entries, value);
                }
            },
            [this] { BetweenLeaves(); });
    });
    // One entry for each record placed, none twice (above): every record has its entry.
    if (state.Fed != FDone)
        Disagree(*def, "it holds " + std::to_string(state.Fed) + " entries for " + std::to_string(FDone) + " records");
    CheckUnlike(Bulk, state);
    // A bottom-up build keeps its root page; the stamp moves on by the records copied.
    TORQBaseIndexManager::NoteKeysUpdated(
        *def, *into, static_cast<int32_t>(static_cast<uint32_t>(def->RecordStamp) + static_cast<uint32_t>(FDone)));
}

const TORQRecordID* TORQTableCopy::TRun::Feed(TORQRecordKeyRef& KeyRef, TFeed& State, const uint8_t* Key,
                                              const uint8_t* Previous) {
    const uint8_t* value = Key + KeyRef.KeySize;
    const int64_t place = PlaceOf(TORQRecordID::FromBytes(value));
    if (place < 0) {
        // A record the copy did not reach (it was stopped) has no entry.
        if (!FCopy.FStopped) Disagree(*State.Index, "an entry names no record of the table");
        State.Held = false;
        return nullptr;
    }
    uint8_t& mark = FMarks[static_cast<size_t>(place)];
    if ((mark & FedMark) != 0) Disagree(*State.Index, "a record has two entries");
    mark |= FedMark;
    const TORQRecordID& to = FToIds[static_cast<size_t>(place)];
    if (State.Held) {
        // The new index's order: keys ascending as the index compares them, equal keys by
        // their new record ids.
        const int order = KeyRef.CompareNeighbours(Key, Previous, Previous + KeyRef.KeySize, value, FSourceID);
        if (order <= 0) CheckTie(KeyRef, State, order, Key, Previous, to, place);
    }
    if (KeyRef.KeyDigest(Key) != (*State.Digests)[static_cast<size_t>(place)]) {
        State.UnlikePlaces.push_back(place);
        State.UnlikeKeys.insert(State.UnlikeKeys.end(), Key, value);
    }
    State.To = to;
    State.Held = true;
    ++State.Fed;
    return &to;
}

void TORQTableCopy::TRun::CheckTie(TORQRecordKeyRef& KeyRef, TFeed& State, int Order, const uint8_t* Key,
                                   const uint8_t* Previous, const TORQRecordID& To, int64_t Place) {
    if (Order < 0) Disagree(*State.Index, "its keys are out of order");
    const uint8_t* value = Key + KeyRef.KeySize;
    const uint8_t* previousValue = Previous + KeyRef.KeySize;
    if (State.Unique) {
        // The insert of the later of the two is the one that would have failed.
        if (!SameFullKeys(KeyRef, FSourceID, TORQRecordID::FromBytes(previousValue), TORQRecordID::FromBytes(value)))
            Disagree(*State.Index, "its keys are not its records' keys");
        FCopy.FFailedRecord = std::max(Place, PlaceOf(TORQRecordID::FromBytes(previousValue))) + 1;
        RaiseDuplicate(*FCopy.FDest, *State.Index);
    }
    if (CompareRecordIDs(To, State.To) <= 0) Disagree(*State.Index, "its entries of one key are out of order");
}

void TORQTableCopy::TRun::CheckUnlike(TBulk& Bulk, TFeed& State) {
    if (State.UnlikePlaces.empty()) return;
    const auto keySize = static_cast<size_t>(Bulk.Keys->KeySize);
    if (FReadBack.Size() == 0) FReadBack = TORQMemoryBlock(FDestSize + TORQRecordID::ByteSize + 1, true);
    auto* record = static_cast<uint8_t*>(FReadBack.Data());
    for (size_t k = 0; k < State.UnlikePlaces.size(); ++k) {
        TORQGetRecordRequest read;
        read.Mode = gmCurrent;
        read.RecordID = FToIds[static_cast<size_t>(State.UnlikePlaces[k])];
        read.RecordBuffer = record;
        read.Result = grError;
        FDestSide.Records.ReadRecord(FDestID, read);
        if (read.Result != grOK) Disagree(*State.Index, "a record it names cannot be read back");
        Bulk.Keys->BuildKey(record, Bulk.Built.data());
        // A kept prefix that ties is the record's own value: nothing further to compare.
        if (Bulk.Keys->CompareKeys(State.UnlikeKeys.data() + k * keySize, Bulk.Built.data(), nullptr, nullptr,
                                   FDestID, false) != 0)
            Disagree(*State.Index, "its keys are not its records' keys");
    }
}

void TORQTableCopy::TRun::Disagree(const TORQIndexDef& Index, const std::string& How) const {
    RaiseCannotCopy(FCopy.FSourceData.TableName, "index '" + Index.Name + "' does not agree with its records: " + How);
}

void TORQTableCopy::TRun::BetweenLeaves() {
    // The new tree's pages go out as the records' do: between two of the source's leaves
    // no page of either tree is taken.
    CommitIfDue();
    if (FProgress && ReportDue()) Report();
}

int64_t TORQTableCopy::TRun::PlaceOf(const TORQRecordID& From) const {
    if (From.PageNo < 0 || static_cast<size_t>(From.PageNo) >= FPageFirst.size()) return -1;
    const int32_t first = FPageFirst[static_cast<size_t>(From.PageNo)];
    if (first < 0) return -1;
    const auto begin = FFromSlots.begin() + first;
    const auto end = begin + FPageCount[static_cast<size_t>(From.PageNo)];
    const auto at = std::lower_bound(begin, end, From.SlotNo);
    if (at == end || *at != From.SlotNo) return -1;
    return at - FFromSlots.begin();
}

void TORQTableCopy::TRun::Settle() {
    FDestSide.Records.EndAppend(FDestID);
    FDestSide.Blobs.EndAppend(FDestID);
    FCopy.FDest->SaveState(FDestID);
}

void TORQTableCopy::TRun::Commit() {
    Settle();
    FCopy.FDest->CommitSessionPages(FDestID, false);
}

void TORQTableCopy::TRun::CommitIfDue() {
    if (const TORQSortedPageList* own = FDestSide.Pages.PrivateList(FDestID);
        own != nullptr && own->Count() >= CommitEvery)
        Commit();
}

void TORQTableCopy::TRun::Report() {
    FLastReport = Clock::now();
    if (!FProgress(FDone, FTotal)) FCopy.FStopped = true;
}

// ---------------------------------------------------------------------------------

int64_t TORQTableCopy::Run(const std::function<bool(int64_t, int64_t)>& Progress, int64_t Every) {
    if (Every < 1) Every = 1;
    std::string why;
    if (!FPlanned && !Plan(why)) RaiseCannotCopy(FSourceData.TableName, why);
    FStopped = false;
    FFailedRecord = 0;
    TRun run(*this, Progress, Every);
    return run.Copy();
}

}  // namespace orq
