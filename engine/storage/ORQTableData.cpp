/*
 * Implements the storage-independent part of a table: it holds the field, index, record and
 * constraint managers, keeps the list of cursors open on it, and sends each cursor request to the
 * record manager or, for a move under an index, to the index manager, while the storage-specific
 * slots raise until an engine overrides them. Reads and moves take the table lock and fill a
 * TORQGetRecordRequest, whose record id, Bof/Eof flags and Result are copied back onto the cursor.
 * Around a delete, ProbeNeighbours finds the record's neighbours before it goes. PlaceAfterDelete
 * then places the cursor and keeps the gap as KnownNeighbour, and KeepNeighboursOnStep keeps each
 * plain forward move as KnownStep; both are trusted only while the cursor's view (session, change
 * stamp, index, filters, ranges) is unchanged. SearchFromGonePlace uses the kept values of a
 * record this cursor deleted to go on through the index from where that record stood.
 */
#include "engine/storage/ORQTableData.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQBTreeRecordIndex.h"
#include "engine/storage/ORQDatabaseData.h"
#include "engine/storage/ORQLocalBLOBStream.h"
#include "engine/storage/ORQPage.h"
#include "engine/storage/ORQTableScan.h"

namespace orq {

TORQTableData::TORQTableData(TORQDatabaseData* DatabaseData) : DatabaseData(DatabaseData) {}

TORQTableData::~TORQTableData() {
    // The managers go in the order indexes, records, constraints, fields: an index may
    // still read the layout while it closes.
    IndexManager.reset();
    RecordManager.reset();
    ConstraintManager.reset();
    FieldManager.reset();
    // A table made without a database skips the unregistering; with one, the database forgets this
    // object after its managers are gone.
    if (DatabaseData != nullptr) DatabaseData->RemoveTableData(this);
}

// Every def gets a fresh id from the database, replacing whatever id it carried, so defs set twice
// are numbered twice; DatabaseData must not be null here.
void TORQTableData::AssignObjectIDs(TORQMetaObjectDefs& Defs) {
    for (int32_t i = 0; i < Defs.GetCount(); ++i) Defs.Item(i)->ObjectID = DatabaseData->GetNextObjectID();
}

// Raises 10131 when there is no field manager or no field def; otherwise returns the memory record
// size, which GetTableInfo reports as the record buffer size.
int32_t TORQTableData::CheckFieldsForCreate() const {
    if (FieldManager == nullptr || FieldManager->FieldDefs.GetCount() == 0)
        RaiseNative(10131, "Error creating table - no fields were specified");
    return FieldManager->FieldDefs.GetMemoryRecordSize();
}

bool TORQTableData::HasCursor(const TORQCursor* Cursor) const {
    return std::find(Cursors.begin(), Cursors.end(), Cursor) != Cursors.end();
}

// -2 stands for a missing cursor or a cursor with no session, and is passed on as the session id
// of requests made without one.
int32_t SessionIDOf(const TORQCursor* Cursor) {
    return Cursor != nullptr && Cursor->Session != nullptr ? Cursor->Session->SessionID : -2;
}

// A null cursor counts as outside any transaction, so the page commits and rollbacks below go
// ahead for it.
bool InTransaction(const TORQCursor* Cursor) { return Cursor != nullptr && Cursor->SessionInTransaction(); }

// ---------------------------------------------------------------------------------
// Slots

void TORQTableData::CreateRecordManager() { RaiseNotOverridden("CreateRecordManager", ClassName()); }

// Works on a copy so the caller's defs keep their own ids; the layout is rebuilt from the new defs
// before the autoincrement values are reset for them.
void TORQTableData::SetFieldDefs(const TORQFieldDefs& Defs) {
    TORQFieldDefs copy;
    copy.Assign(Defs);
    AssignObjectIDs(copy);
    FieldManager->FieldDefs.Assign(copy);
    FieldManager->RebuildLayout();
    FieldManager->ResetAutoincValues();
}

void TORQTableData::SetIndexDefs(const TORQIndexDefs& Defs) {
    TORQIndexDefs copy;
    copy.Assign(Defs);
    AssignObjectIDs(copy);
    IndexManager->AssignDefs(copy);
}

// Every def's kind is checked before anything changes: kind 1 and any kind above ctCheck raise
// 30058 and leave the table's constraints as they were.
void TORQTableData::SetConstraintDefs(const TORQConstraintDefs& Defs) {
    for (int32_t i = 0; i < Defs.GetCount(); ++i) {
        const uint8_t kind = Defs.GetItem(i)->ConstraintType;
        if (kind == 1 || kind > ctCheck) RaiseNative(30058, "Not implemented yet");
    }
    TORQConstraintDefs copy;
    copy.Assign(Defs);
    AssignObjectIDs(copy);
    // Each def is stamped with this table's current name.
    for (int32_t i = 0; i < copy.GetCount(); ++i) copy.GetItem(i)->TableName = TableName;
    // Made on first use so that the final Assign has a target even for a table that never had
    // constraints.
    if (ConstraintManager == nullptr) ConstraintManager = std::make_unique<TORQBaseConstraintManager>(this);
    // Resolved and named on the side, so a refused list leaves the table's as it was.
    TORQBaseConstraintManager fresh(this);
    fresh.ConstraintDefs.Assign(copy);
    fresh.ResolveAllConstraints();
    fresh.NameUnnamedConstraints();
    ConstraintManager->ConstraintDefs.Assign(fresh.ConstraintDefs);
}

void TORQTableData::GetTableInfo(TORQTableInfo& Info) {
    // Raises through CheckFieldsForCreate on a table without fields; field data starts right after
    // the null bitmap, hence FirstFieldOffset equals the bitmap's size.
    Info.RecordBufferSize = CheckFieldsForCreate();
    Info.FirstFieldOffset = FieldManager->FieldDefs.GetNullBitmapSize();
}

// Inside a transaction, and without a page manager, the session's pages are left untouched.
void TORQTableData::CommitSessionPages(int32_t SessionID, bool InTransaction) {
    if (!InTransaction && PageManager != nullptr) PageManager->CommitSession(SessionID);
}

void TORQTableData::RollbackSessionPages(int32_t SessionID, bool InTransaction) {
    if (!InTransaction && PageManager != nullptr) PageManager->RollbackSession(SessionID);
}

void TORQTableData::CreateTable(TORQCursor*, const TORQFieldDefs&, const TORQIndexDefs&, const TORQConstraintDefs&) {
    RaiseNotOverridden("CreateTable", ClassName());
}

// The base only guards against open cursors; with Force it never raises, whatever is registered.
void TORQTableData::DeleteTable(TORQCursor*, bool Force) {
    if (!Force && !Cursors.empty())
        RaiseNativeFmt(20017, "Cannot delete table '%s'. Table is open by another dataset", {TableName});
}

// Only counters and index entries are reset here, the latter under the cursor's session (-2
// without one); the records themselves are an engine's business.
void TORQTableData::EmptyTable(TORQCursor* Cursor) {
    if (FieldManager != nullptr) FieldManager->ResetAutoincValues();
    EmptyIndexes(SessionIDOf(Cursor));
}

void TORQTableData::RenameTable(const std::string& NewName, TORQCursor*) {
    // Any cursor in the list refuses the rename with 10150; the cursor passed in is not excluded.
    if (!Cursors.empty())
        RaiseNativeFmt(10150, "Cannot rename table '%s'. Table is open by another dataset", {TableName});
    TableName = NewName;
}

void TORQTableData::AddCursor(TORQCursor* Cursor) {
    // Duplicates are ignored, so each cursor appears once and RemoveCursor's erase takes it out
    // whole.
    if (!HasCursor(Cursor)) Cursors.push_back(Cursor);
}

void TORQTableData::RemoveCursor(TORQCursor* Cursor) { std::erase(Cursors, Cursor); }

// Raises 30343 for an unknown old name and 30344 when the new name belongs to another field.
void TORQTableData::RenameField(const std::string& OldName, const std::string& NewName) {
    TORQFieldDef* f = FieldManager->FieldDefs.FindByName(OldName);
    if (f == nullptr) RaiseNativeFmt(30343, "Field '%s' not found", {OldName});
    TORQFieldDef* other = FieldManager->FieldDefs.FindByName(NewName);
    // Renaming a field to a name it already matches passes, since the found field is the same one.
    if (other != nullptr && other != f)
        RaiseNativeFmt(30344, "Cannot rename field '%s'. Field '%s' already exists", {OldName, NewName});
    // The fitted name is what the field, its indexes and its constraints all take; the old name is
    // kept to find the columns and constraint fields to rename.
    const std::string name = FitName(NewName);
    const std::string old = f->Name;
    f->Name = name;
    if (IndexManager != nullptr) IndexManager->RenameColumn(old, name);
    // Constraints name their fields too; left behind they would not resolve on the
    // next load.
    if (ConstraintManager != nullptr) ConstraintManager->RenameField(old, name);
}

namespace {

// Saves a cursor's position and puts it back on every path.
class TSavedPosition {
public:
    // A null cursor makes the guard do nothing, both here and in the destructor.
    explicit TSavedPosition(TORQCursor* Cursor) : FCursor(Cursor) {
        if (FCursor != nullptr) FBlock = FCursor->SavePosition();
    }
    ~TSavedPosition() {
        if (FCursor == nullptr) return;
        FCursor->RestorePosition(FBlock);
        FCursor->FreePosition(FBlock);
    }
    // Not copyable: two guards would restore and free the same position block twice.
    TSavedPosition(const TSavedPosition&) = delete;
    TSavedPosition& operator=(const TSavedPosition&) = delete;

private:
    TORQCursor* FCursor;
    uint8_t* FBlock = nullptr;
};

}  // namespace

int32_t TORQTableData::AddIndex(const TORQIndexDef& IndexDef, TORQCursor* Cursor) {
    // Lock first, then the saved position, so the position is put back before the lock is released
    // when the scope ends.
    TORQTableLock lock(*this);
    TSavedPosition position(Cursor);
    TORQIndexDef def;
    def.Assign(IndexDef);
    const int32_t id = IndexManager->AddIndex(Cursor, def);
    // Temporary indexes, and tables without a constraint manager, get the index alone.
    if (def.Temporary == 0 && ConstraintManager != nullptr) {
        try {
            ConstraintManager->AddIndexConstraint(def);
        } catch (...) {
            // An index whose constraint cannot stand is not kept either.
            try {
                // A failure of the drop itself is swallowed so the constraint's error is the one
                // that reaches the caller.
                IndexManager->DropIndex(SessionIDOf(Cursor), id);
            } catch (...) {
            }
            throw;
        }
    }
    return id;
}

void TORQTableData::DeleteIndex(int32_t IndexID, TORQCursor* Cursor) {
    TORQTableLock lock(*this);
    // Raises 20018 when the id names no index def.
    const auto* def = static_cast<const TORQIndexDef*>(IndexManager->IndexDefs.FindByID(IndexID));
    if (def == nullptr) RaiseNative(20018, "Index not found");
    // The index's constraint is removed only when a cursor is given; a null cursor drops the index
    // and nothing else.
    if (Cursor != nullptr && def->Temporary == 0 && ConstraintManager != nullptr)
        ConstraintManager->RemoveIndexConstraint(IndexID);
    IndexManager->DropIndex(SessionIDOf(Cursor), IndexID);
}

int64_t TORQTableData::GetMaxRecordNumber(int32_t) { RaiseNotOverridden("GetMaxRecordNumber", ClassName()); }
int64_t TORQTableData::RecordIdToNumber(const TORQRecordID&) { RaiseNotOverridden("RecordIdToNumber", ClassName()); }
TORQRecordID TORQTableData::NumberToRecordId(int64_t) { RaiseNotOverridden("NumberToRecordId", ClassName()); }
void TORQTableData::FreeRecordBlobs(uint8_t*) {}

// Returns grEOF on an empty table before looking at the cursor's position, and otherwise a result
// of GetRecordInternal, or grError when distinct stepping cannot read the record it steps from.
uint8_t TORQTableData::GetRecord(TORQCursor* Cursor, uint8_t Mode) {
    TORQTableLock lock(*this);
    // The kept move is the cursor's last one only.
    if (Mode != gmCurrent) Cursor->KnownStep.Valid = false;
    // Every engine's count is its record manager's, read inside the engine's own bracket,
    // which a disk read holds here already.
    if ((RecordManager != nullptr ? RecordManager->RecordCount : GetPhysicalRecordCount(Cursor)) == 0) return grEOF;
    // The plain road is taken unless distinct stepping applies: a linked key, a real move, and a
    // cursor standing on a record.
    if (!(Cursor->HasLinkedKey() && Mode != gmCurrent && !Cursor->Bof && !Cursor->Eof)) {
        Cursor->KeyBuffer = nullptr;
        // Only a move from a record is kept as a known step; the start id and change stamp are
        // taken before the move so KeepNeighboursOnStep can tell whether anything changed under
        // it.
        const bool placed = Cursor->Bof == 0 && Cursor->Eof == 0;
        const TORQRecordID from = Cursor->CurrentRecordID;
        const int32_t stamp = RecordManager->ChangeStamp;
        const uint8_t result = GetRecordInternal(Cursor, Mode);
        if (placed) KeepNeighboursOnStep(Cursor, Mode, from, result, stamp);
        return result;
    }
    // Distinct stepping: the record stepped from is held in KeyBuffer, so that the
    // record fetched differs from it in the first LinkedKeyFieldCount key columns.
    struct TKeyHolder {
        TORQCursor* Cursor;
        ~TKeyHolder() {
            Cursor->FreeRecordBuffer(Cursor->KeyBuffer);
            Cursor->KeyBuffer = nullptr;
        }
    } holder{Cursor};
    Cursor->KeyBuffer = Cursor->AllocRecordBuffer();
    TORQGetRecordRequest current;
    current.RecordID = Cursor->CurrentRecordID;
    current.RecordBuffer = Cursor->KeyBuffer;
    current.Result = grError;
    // Read straight by record id through the record manager, not through the cursor's index; the
    // cursor's own buffer and position are untouched.
    RecordManager->ReadRecord(SessionIDOf(Cursor), current);
    // A record stepped from that can no longer be read fails the move; the cursor stays where it
    // was.
    if (current.Result != grOK) return grError;
    return GetRecordInternal(Cursor, Mode);
}

uint8_t TORQTableData::GetRecordInternal(TORQCursor* Cursor, uint8_t Mode) {
    // A filtered cursor asking for the current record reads it directly, since that needs no
    // filter search.
    if (Cursor->IsFiltered() && Mode != gmCurrent) return GetFilteredRecord(Cursor, Mode);
    TORQGetRecordRequest request;
    request.Mode = Mode;
    request.IndexID = Cursor->IndexID;
    request.RecordID = Cursor->CurrentRecordID;
    request.RecordBuffer = Cursor->CurrentRecord;
    request.AtBeginning = Cursor->Bof;
    request.AtEnd = Cursor->Eof;
    request.Result = grError;
    ReadRecord(SessionIDOf(Cursor), request, RecordManager->ChangeStamp, &Cursor->IndexPositionCache);
    // A record the filters refuse leaves the position where it was.
    if (request.Result == grOK && Cursor->IsFiltered() && !RecordAccepted(Cursor)) return grError;
    Cursor->CurrentRecordID = request.RecordID;
    Cursor->Bof = request.AtBeginning;
    Cursor->Eof = request.AtEnd;
    // The record id is written just past the RecordSize bytes of the record, so the cursor's
    // buffer must hold RecordSize plus TORQRecordID::ByteSize bytes.
    if (request.Result == grOK) request.RecordID.ToBytes(Cursor->CurrentRecord + RecordManager->RecordSize);
    return request.Result;
}

void TORQTableData::StoreBlobStream(TORQCursor*, int32_t, TORQLocalBLOBStream&) {
    RaiseNotOverridden("StoreBlobStream", ClassName());
}
void TORQTableData::FreeBlob(uint8_t*, int32_t) {}

void TORQTableData::FreeBlobFields(uint8_t* Record) {
    // Nothing is freed without a field manager or when CheckBlobBlockSizes answers false;
    // otherwise FreeBlob runs for each BLOB field, which this base leaves as a no-op.
    if (FieldManager == nullptr || !FieldManager->CheckBlobBlockSizes()) return;
    const TORQFieldDefs& defs = FieldManager->FieldDefs;
    for (int32_t i = 0; i < defs.GetCount(); ++i)
        if (IsBlobBaseType(defs.GetItem(i)->BaseType)) FreeBlob(Record, i);
}

std::unique_ptr<TORQLocalBLOBStream> TORQTableData::CreateBlobStream(TORQCursor*, bool, uint8_t, int32_t) {
    RaiseNotOverridden("CreateBlobStream", ClassName());
}

void TORQTableData::ReadBlobValue(TORQCursor* Cursor, int32_t FieldNo, std::string& Bytes) {
    // An engine that makes no stream yields an empty value.
    Bytes.clear();
    std::unique_ptr<TORQLocalBLOBStream> stream = CreateBlobStream(Cursor, false, TORQLocalBLOBStream::bmReadOnly, FieldNo);
    if (!stream) return;
    stream->Seek(0, soBeginning);
    const int64_t size = stream->Size();
    int64_t got = 0;
    // First exactly the stated size is read in as many Read calls as it takes; a Read of 0 or less
    // stops it and the string is cut to what came, e.g. size 10 with reads of 6 and 4 gives 10
    // bytes.
    if (size > 0) {
        Bytes.resize(static_cast<size_t>(size));
        while (got < size) {
            const int64_t n = stream->Read(Bytes.data() + got, size - got);
            if (n <= 0) break;
            got += n;
        }
        Bytes.resize(static_cast<size_t>(got));
    }
    // Whatever the stream holds beyond the size it gave.
    char chunk[4096];
    // Then any bytes past the stated size are appended in 4096-byte pieces until a Read returns 0
    // or less; a size of 0 or less leaves the whole value to this loop.
    for (int64_t n = stream->Read(chunk, sizeof chunk); n > 0; n = stream->Read(chunk, sizeof chunk))
        Bytes.append(chunk, static_cast<size_t>(n));
}

void TORQTableData::ReadBlob(TORQCursor*, int32_t, uint8_t*&, TORQBlobDataHeader&, const uint8_t*) {
    RaiseNotOverridden("ReadBlob", ClassName());
}
void TORQTableData::WriteBlob(TORQCursor*, int32_t, const uint8_t*, const TORQBlobDataHeader&, uint8_t*) {
    RaiseNotOverridden("WriteBlob", ClassName());
}
void TORQTableData::DeleteBlob(uint8_t*&) { RaiseNotOverridden("DeleteBlob", ClassName()); }
bool TORQTableData::InsertRecord(TORQCursor*) { RaiseNotOverridden("InsertRecord", ClassName()); }
bool TORQTableData::DeleteRecord(TORQCursor*, TORQRecordChange) { RaiseNotOverridden("DeleteRecord", ClassName()); }
bool TORQTableData::UpdateRecord(TORQCursor*, TORQRecordChange) { RaiseNotOverridden("UpdateRecord", ClassName()); }

void TORQTableData::SetRecNo(TORQCursor* Cursor, int64_t RecNo) {
    TORQTableLock lock(*this);
    const int64_t count = GetRecordCount(Cursor);
    // A number past the end is pulled back to the count, e.g. count 5 and RecNo 9 give 5; an empty
    // table leaves RecNo as given.
    if (count > 0 && RecNo >= count) RecNo = count;
    // The flags are cleared first; a filter then takes precedence over an index, and an index over
    // physical order.
    Cursor->Bof = 0;
    Cursor->Eof = 0;
    if (Cursor->IsFiltered()) {
        SetFilteredRecNo(Cursor, RecNo);
        return;
    }
    if (Cursor->HasIndex()) {
        TORQRecordID id = Cursor->CurrentRecordID;
        OpenIndex(Cursor->IndexID).GetRecordIdByRecNo(SessionIDOf(Cursor), id, RecNo);
        Cursor->CurrentRecordID = id;
        return;
    }
    SetPhysicalRecNo(Cursor, RecNo);
}

int64_t TORQTableData::GetRecNo(TORQCursor* Cursor) {
    TORQTableLock lock(*this);
    // -1 means no position: at either end, or with no records visible to the cursor.
    if (Cursor->Bof || Cursor->Eof) return -1;
    if (GetRecordCount(Cursor) == 0) return -1;
    if (Cursor->IsFiltered()) return GetFilteredRecNo(Cursor);
    if (Cursor->HasIndex()) {
        // The index places a record by its key, so the stored record is read first into a zeroed
        // buffer of RecordSize plus the id bytes plus one.
        TORQMemoryBlock buffer(RecordManager->RecordSize + TORQRecordID::ByteSize + 1, true);
        TORQGetRecordRequest request;
        request.RecordID = Cursor->CurrentRecordID;
        request.RecordBuffer = static_cast<uint8_t*>(buffer.Data());
        ReadRecord(SessionIDOf(Cursor), request, RecordManager->ChangeStamp, nullptr);
        if (request.Result != grOK) return -1;
        return OpenIndex(Cursor->IndexID).GetRecNo(SessionIDOf(Cursor), Cursor->CurrentRecordID, request.RecordBuffer);
    }
    return GetPhysicalRecNo(Cursor);
}

void TORQTableData::SetPhysicalRecNo(TORQCursor*, int64_t) { RaiseNotOverridden("SetPhysicalRecNo", ClassName()); }
int64_t TORQTableData::GetPhysicalRecNo(TORQCursor*) { RaiseNotOverridden("GetPhysicalRecNo", ClassName()); }
int64_t TORQTableData::GetPhysicalRecordCount(TORQCursor*) {
    RaiseNotOverridden("GetPhysicalRecordCount", ClassName());
}
// The base has no autoincrement counters and answers 0 for every field.
int64_t TORQTableData::GetLastAutoincValue(int32_t, TORQCursor*) { return 0; }

void TORQTableData::RollbackSession(int32_t SessionID) {
    // Without both an index and a record manager there is nothing to rebuild.
    if (IndexManager == nullptr || RecordManager == nullptr) return;
    // A copy: a rebuild registers its own reading cursor with the table.
    const std::vector<TORQCursor*> cursors = Cursors;
    // Only the cursors of the rolled-back session have their stale temporary indexes rebuilt;
    // whether one was rebuilt is not used.
    for (TORQCursor* c : cursors) {
        if (SessionIDOf(c) != SessionID) continue;
        bool rebuilt = false;
        IndexManager->RebuildStaleTemporaryIndexes(c, rebuilt);
    }
}

// ---------------------------------------------------------------------------------
// Record access

uint8_t TORQTableData::ReadStoredRecord(int32_t SessionID, const TORQRecordID& RecordID, uint8_t* Buffer) {
    // Always a direct read by id through the record manager; Result stays grError unless the
    // manager sets it.
    TORQGetRecordRequest request;
    request.Mode = gmCurrent;
    request.RecordID = RecordID;
    request.RecordBuffer = Buffer;
    request.Result = grError;
    RecordManager->ReadRecord(SessionID, request);
    return request.Result;
}

// On a failed read the cursor's id and flags are left as they were, although the record manager
// may already have written into its buffer.
bool TORQTableData::GotoRecord(TORQCursor* Cursor, const TORQRecordID& RecordID) {
    TORQTableLock lock(*this);
    TORQGetRecordRequest request;
    request.Mode = gmCurrent;
    request.RecordID = RecordID;
    request.RecordBuffer = Cursor->CurrentRecord;
    request.Result = grError;
    ReadRecord(SessionIDOf(Cursor), request, RecordManager->ChangeStamp, &Cursor->IndexPositionCache);
    if (request.Result != grOK) return false;
    Cursor->CurrentRecordID = RecordID;
    Cursor->Bof = 0;
    Cursor->Eof = 0;
    // As in GetRecordInternal, the id follows the record bytes so the buffer carries its own
    // record id.
    RecordID.ToBytes(Cursor->CurrentRecord + RecordManager->RecordSize);
    return true;
}

int64_t TORQTableData::GetRecordCount(TORQCursor* Cursor) {
    TORQTableLock lock(*this);
    // A filtered count is the number of records in the cursor's record bitmap; an unfiltered one
    // is the engine's physical count.
    if (Cursor->IsFiltered()) {
        // First the engine's own bracket: the bitmap's stamp is compared with the state
        // the cursor's session sees.
        GetPhysicalRecordCount(Cursor);
        EnsureRecordBitmap(Cursor);
        return Cursor->RecordBitmap->Count();
    }
    return GetPhysicalRecordCount(Cursor);
}

void TORQTableData::ReadRecord(int32_t SessionID, TORQGetRecordRequest& Request, int32_t ChangeStamp,
                               TORQIndexPositionCache* PositionCache) {
    // Each missing piece raises its own error number: 10015 for the record manager, 10016 for the
    // index manager, 10380 for the buffer.
    if (RecordManager == nullptr) RaiseNative(10015, "Nil pointer occured");
    if (IndexManager == nullptr) RaiseNative(10016, "Nil pointer occured");
    if (Request.RecordBuffer == nullptr) RaiseNative(10380, "Nil pointer occured");
    // A request under an index for the current record is read straight by id: the index matters
    // only for moves.
    if (Request.IndexID != -1 && Request.Mode != gmCurrent)
        IndexManager->NavigateByIndex(SessionID, Request, ChangeStamp, PositionCache);
    else
        RecordManager->ReadRecord(SessionID, Request);
}

bool TORQTableData::HasDuplicateKey(int32_t SessionID, int32_t IndexID, const TORQRecordID&, bool IsInsert,
                                    const uint8_t* OldRecord, const uint8_t* NewRecord) {
    // An empty table, or one without managers, can hold no duplicate; an insert asks whether the
    // new key is free, an update whether the old key may become the new one.
    if (RecordManager == nullptr || RecordManager->RecordCount == 0 || IndexManager == nullptr) return false;
    TORQIndex& index = OpenIndex(IndexID);
    if (IsInsert) return !index.IsKeyFree(SessionID, NewRecord);
    return !index.CanUpdateKey(SessionID, OldRecord, NewRecord);
}

int32_t TORQTableData::CreateTemporaryIndex(TORQCursor* Cursor, const std::vector<std::string>& FieldNames,
                                            std::string& IndexName, const std::vector<std::string>& CaseInsensitive,
                                            const std::vector<std::string>& Descending) {
    TORQTableLock lock(*this);
    TSavedPosition position(Cursor);
    const int32_t session = SessionIDOf(Cursor);
    const bool inTransaction = InTransaction(Cursor);
    // On success the session's pages are committed and, on any failure, rolled back before the
    // error is rethrown; inside a transaction neither happens.
    try {
        bool created = false;
        const int32_t id =
            IndexManager->FindOrCreateTemporaryIndex(Cursor, FieldNames, Descending, CaseInsensitive, created);
        const TORQMetaObjectDef* def = IndexManager->IndexDefs.FindByID(id);
        // An id the manager returned without a def raises 10324, and the pages are rolled back.
        if (def == nullptr) RaiseNativeFmt(10324, "Cannot find index by ID = %d", {id});
        IndexName = def->Name;
        CommitSessionPages(session, inTransaction);
        return id;
    } catch (...) {
        RollbackSessionPages(session, inTransaction);
        throw;
    }
}

bool TORQTableData::HasIndexForFields(TORQCursor* Cursor, const std::vector<std::string>& FieldNames,
                                      const std::vector<std::string>& CaseInsensitive,
                                      const std::vector<std::string>& Descending) {
    TORQTableLock lock(*this);
    return IndexManager->HasIndexForFields(FieldNames, Descending, CaseInsensitive, FieldManager->FieldDefs,
                                           SessionIDOf(Cursor));
}

bool TORQTableData::LocateRecordInIndex(int32_t SessionID, int32_t IndexID, TORQKeyPath& KeyPath,
                                        const TORQRecordID& RecordID) {
    TORQTableLock lock(*this);
    // At least one byte is allocated, so a zero record size still gives a valid buffer.
    TORQMemoryBlock buffer(std::max(1, RecordManager->RecordSize), true);
    auto* stored = static_cast<uint8_t*>(buffer.Data());
    // An unreadable record answers false, but a readable one that the index cannot find raises
    // 20253.
    if (ReadStoredRecord(SessionID, RecordID, stored) != grOK) return false;
    if (!OpenIndex(IndexID).FindRecordPath(SessionID, RecordID, KeyPath, stored))
        RaiseNative(20253, "Cannot retrieve record for index");
    return true;
}

void TORQTableData::RecordIdAtKeyPath(int32_t SessionID, int32_t IndexID, TORQRecordID& RecordID,
                                      const TORQKeyPath& KeyPath) {
    TORQTableLock lock(*this);
    OpenIndex(IndexID).GetRecordIdAtPath(SessionID, KeyPath, RecordID);
}

int64_t TORQTableData::KeyPathToPosition(int32_t IndexID, const TORQKeyPath& KeyPath) {
    TORQTableLock lock(*this);
    // The key path and the position convert through the index's entries per page, so a position is
    // an estimate, not a record number.
    return KeyPath.ToApproxPosition(OpenIndex(IndexID).MaxEntriesPerPage());
}

void TORQTableData::PositionToKeyPath(int32_t IndexID, TORQKeyPath& KeyPath, int64_t Position) {
    TORQTableLock lock(*this);
    KeyPath.FromApproxPosition(Position, OpenIndex(IndexID).MaxEntriesPerPage());
}

void TORQTableData::DropTemporaryIndexes(TORQCursor* Cursor) {
    if (IndexManager == nullptr) return;
    // Walks from the last def down: DeleteIndex removes defs from the list, and walking backwards
    // keeps the remaining ones at their indices.
    for (int32_t i = IndexManager->IndexDefs.GetCount() - 1; i >= 0; --i) {
        const TORQIndexDef* d = IndexManager->IndexDefs.GetItem(i);
        if (d->Temporary) DeleteIndex(d->ObjectID, Cursor);
    }
}

void TORQTableData::DeleteAllIndexes(TORQCursor* Cursor) {
    if (IndexManager == nullptr) return;
    while (IndexManager->IndexDefs.GetCount() > 0) DeleteIndex(IndexManager->IndexDefs.GetItem(0)->ObjectID, Cursor);
}

void TORQTableData::EmptyIndexes(int32_t SessionID) {
    if (IndexManager != nullptr) IndexManager->EmptyAllIndexes(SessionID);
}

void TORQTableData::InsertIndexKeys(TORQCursor* Cursor) {
    if (IndexManager != nullptr) IndexManager->InsertRecordKeys(Cursor);
}

void TORQTableData::DeleteIndexKeys(TORQCursor* Cursor, const uint8_t* Stored) {
    if (IndexManager != nullptr) IndexManager->DeleteRecordKeys(Cursor, Stored);
}

void TORQTableData::UpdateIndexKeys(TORQCursor* Cursor, bool RemoveOld, bool OldRead) {
    if (IndexManager != nullptr) IndexManager->UpdateRecordKeys(Cursor, RemoveOld, OldRead);
}

TORQIndex& TORQTableData::OpenIndex(int32_t IndexID) const {
    // Raises 10324 when there is no index manager or the id names no def.
    if (IndexManager == nullptr || IndexManager->IndexDefs.FindByID(IndexID) == nullptr)
        RaiseNativeFmt(10324, "Cannot find index by ID = %d", {IndexID});
    return IndexManager->GetIndex(IndexID);
}

void TORQTableData::DeleteAndFree(TORQCursor* Cursor, bool Force) {
    // The database's lock, not the table's: the object is gone when it is released.
    TORQDatabaseData* database = DatabaseData;
    std::lock_guard guard(database->LockSection());
    TORQTableData::DeleteTable(Cursor, Force);
    // With Force, DeleteTable never raises; while cursors remain, the table is kept rather than
    // freed.
    if (Force && !Cursors.empty()) return;
    database->FreeTableData(this);
}

bool TORQTableData::MayKeepNeighbour(const TORQCursor* Cursor) {
    // A callback may answer differently from one call to the next, and distinct
    // stepping compares with the record stepped from: both are probed every time.
    return Cursor->IsFiltered() && !Cursor->HasLinkedKey() && !Cursor->OnFilterRecord;
}

TORQCursorView TORQTableData::ViewOf(const TORQCursor* Cursor) const {
    // The view gathers everything a kept answer depends on; the change stamp makes any record
    // change, by any session, invalidate it.
    TORQCursorView v;
    v.Table = this;
    v.SessionID = SessionIDOf(Cursor);
    v.Stamp = RecordManager->ChangeStamp;
    v.IndexID = Cursor->IndexID;
    v.Filter = Cursor->FilterExpression.get();
    v.Condition = Cursor->ConditionExpression;
    v.Callback = static_cast<bool>(Cursor->OnFilterRecord);
    v.RangeStart = Cursor->RangeStartKey;
    v.RangeEnd = Cursor->RangeEndKey;
    v.RangeStartExclusive = Cursor->RangeStartExclusive;
    v.RangeEndExclusive = Cursor->RangeEndExclusive;
    v.RangeStartFieldCount = Cursor->RangeStartFieldCount;
    v.RangeEndFieldCount = Cursor->RangeEndFieldCount;
    return v;
}

bool TORQTableData::ViewHolds(const TORQCursor* Cursor, const TORQCursorView& Kept) const {
    // Views compare equal only while a record manager exists; without one nothing kept holds.
    return RecordManager != nullptr && Kept == ViewOf(Cursor);
}

bool TORQTableData::ScanPlanCurrent(const TORQCursor* Cursor) const {
    const TORQScanPlan* p = Cursor->ScanPlan.get();
    // A plan holds only while its view is current and every index it used still has what it was
    // planned on.
    return p != nullptr && IndexManager != nullptr && ViewHolds(Cursor, p->View) &&
           p->IndexesHold(IndexManager->IndexDefs);
}

void TORQTableData::CarryScanPlan(TORQCursor* Cursor) {
    // The conditions and the indexes chosen for them do not depend on the records: a plan
    // that held before this cursor's own change holds after it. A started scan whose end
    // is a path may have had it moved by the change, so it starts again; one whose end
    // is a key (or the tree's end) goes on from the cursor's kept path when that holds,
    // its leaf's values read again.
    TORQScanPlan* p = Cursor->ScanPlan.get();
    if (p == nullptr) return;
    for (std::unique_ptr<TORQIndexScanPosition>& scan : p->Scans) {
        if (scan && scan->EndPath)
            scan.reset();
        else if (scan)
            scan->Leaf.Invalidate();
    }
    for (TORQScanPlan::TUsedIndex& u : p->Indexes) {
        const auto* d = static_cast<const TORQIndexDef*>(IndexManager->IndexDefs.FindByID(u.IndexID));
        // One vanished index drops the whole plan, and the next scan plans again.
        if (d == nullptr) {
            Cursor->ScanPlan.reset();
            return;
        }
        // The surviving indexes take their current root page and record stamp, and the view its
        // current change stamp, so ScanPlanCurrent holds again after this cursor's own change.
        u.RootPage = d->RootPage;
        u.RecordStamp = d->RecordStamp;
    }
    p->View.Stamp = RecordManager->ChangeStamp;
}

bool TORQTableData::KnowsStepFrom(const TORQCursor* Cursor, const TORQRecordID& From) const {
    const TORQKnownStep& k = Cursor->KnownStep;
    return k.Valid && k.From == From && KeptViewHolds(Cursor, k.View);
}

bool TORQTableData::KnowsNeighbours(const TORQCursor* Cursor) const {
    const TORQKnownNeighbour& k = Cursor->KnownNeighbour;
    return k.Valid && KeptViewHolds(Cursor, k.View);
}

bool TORQTableData::KeptViewHolds(const TORQCursor* Cursor, const TORQCursorView& Kept) const {
    return MayKeepNeighbour(Cursor) && Cursor->Bof == 0 && Cursor->Eof == 0 && ViewHolds(Cursor, Kept);
}

bool TORQTableData::ProbeInIndex(TORQCursor* Cursor, const uint8_t* Stored, TNeighbours& Neighbours) {
    // Only an unfiltered cursor on a record under a B-tree index is probed here; false sends
    // ProbeNeighbours down its own road.
    if (Cursor->IsFiltered() || !Cursor->HasIndex() || Cursor->Bof != 0 || Cursor->Eof != 0 ||
        RecordManager == nullptr || IndexManager == nullptr)
        return false;
    auto* index = dynamic_cast<TORQBTreeRecordIndex*>(&OpenIndex(Cursor->IndexID));
    if (index == nullptr) return false;
    const int32_t session = SessionIDOf(Cursor);
    const TORQRecordID at = Cursor->CurrentRecordID;
    TORQKeyPath own;
    // A position cache still valid for this record and stamp gives the path without a search.
    if (index->HoldsPosition(&Cursor->IndexPositionCache, at, RecordManager->ChangeStamp)) {
        own.Assign(Cursor->IndexPositionCache.KeyPath);
    } else {
        TORQMemoryBlock block;
        if (Stored == nullptr) {
            block = TORQMemoryBlock(RecordManager->RecordSize + TORQRecordID::ByteSize + 1, true);
            auto* read = static_cast<uint8_t*>(block.Data());
            if (ReadStoredRecord(session, at, read) != grOK) return false;
            Stored = read;
        }
        // A record the index cannot find answers false, and the general road probes instead.
        if (!index->FindRecordPath(session, at, own, Stored)) return false;
        // The delete that follows takes the entry out there instead of searching again.
        index->HintEntryPath(at, own);
    }
    TORQKeyPath path;
    path.Assign(own);
    // Both moves run on a copy of the record's path; Reached is where the cursor ends up after the
    // delete: the next record when there is no prior, the prior one when there is one, and the
    // record itself when nothing follows.
    Neighbours.NextFound = index->Next(session, path);
    if (Neighbours.NextFound) Neighbours.Next = index->RecordIdAtPath(session, path);
    Neighbours.Reached = Neighbours.NextFound ? Neighbours.Next : at;
    if (Neighbours.NextFound) {
        path.Assign(own);
        // The prior is looked for only when a next exists; without a next the cursor stays on the
        // deleted record's id.
        Neighbours.PriorFound = index->Prior(session, path);
        Neighbours.Reached = Neighbours.PriorFound ? index->RecordIdAtPath(session, path) : at;
    }
    return true;
}

TORQTableData::TNeighbours TORQTableData::ProbeNeighbours(TORQCursor* Cursor, const uint8_t* Stored, bool NoPlace) {
    TNeighbours n;
    const TORQRecordID at = Cursor->CurrentRecordID;
    n.Reached = at;
    // Nothing to stand on is asked for: PlaceAfterDelete leaves the place to be looked up.
    if (NoPlace) return n;
    if (ProbeInIndex(Cursor, Stored, n)) return n;
    // The ends of the kept gap as they are now, without the kept place's values (a copy
    // of those cost an allocation each delete).
    const struct {
        bool LowFound, LowIsPlace, HighFound;
        TORQRecordID Low, High;
    } kept{Cursor->KnownNeighbour.LowFound, Cursor->KnownNeighbour.LowIsPlace, Cursor->KnownNeighbour.HighFound,
           Cursor->KnownNeighbour.Low, Cursor->KnownNeighbour.High};
    const bool known = KnowsNeighbours(Cursor);
    // The record is the low end of a kept gap, or the cursor's last move forward started
    // from it: what follows it is known; the high end: what precedes it.
    const bool stepKnown = KnowsStepFrom(Cursor, at);
    // The next is known from the last forward step, or from a kept gap whose low end is this
    // record and not the deleted place.
    const bool knowsNext = stepKnown || (known && kept.LowFound && !kept.LowIsPlace && kept.Low == at);
    const TORQKnownStep step = Cursor->KnownStep;
    const bool knowsPrior = known && kept.HighFound && kept.High == at;
    // A clean-up deleting one record after the other knows both sides: nothing to read,
    // and no scratch buffer or saved position to make.
    if (stepKnown && (!step.ToFound || knowsPrior)) {
        n.NextFound = step.ToFound;
        n.Next = step.To;
        n.Reached = step.ToFound ? step.To : at;
        if (n.NextFound) {
            n.PriorFound = kept.LowFound;
            n.Reached = kept.LowFound ? kept.Low : at;
        }
        return n;
    }
    // The moves run on a scratch buffer so the cursor's current record bytes are not overwritten;
    // buffer and position are put back on both exits.
    uint8_t* buffer = Cursor->CurrentRecord;
    uint8_t* position = Cursor->SavePosition();
    uint8_t* scratch = nullptr;
    const auto restore = [&] {
        Cursor->CurrentRecord = buffer;
        Cursor->RestorePosition(position);
        Cursor->FreePosition(position);
        Cursor->FreeRecordBuffer(scratch);
    };
    try {
        scratch = Cursor->AllocRecordBuffer();
        Cursor->CurrentRecord = scratch;
        if (stepKnown) {
            n.NextFound = step.ToFound;
            n.Next = step.To;
            n.Reached = step.ToFound ? step.To : at;
        } else if (knowsNext) {
            // What the next probe would answer: a filtered move that finds nothing
            // leaves the position where it was.
            n.NextFound = kept.HighFound;
            n.Next = kept.High;
            n.Reached = kept.HighFound ? kept.High : at;
        } else {
            // The real probe: a forward move from the record, whose id is kept as the next.
            n.NextFound = GetRecordInternal(Cursor, gmNext) == grOK;
            n.Reached = Cursor->CurrentRecordID;
            n.Next = Cursor->CurrentRecordID;
        }
        if (n.NextFound && knowsPrior) {
            n.PriorFound = kept.LowFound;
            n.Reached = kept.LowFound ? kept.Low : at;
        } else if (n.NextFound) {
            // The forward move shifted the position, so it is restored before probing backwards.
            Cursor->RestorePosition(position);
            n.PriorFound = GetRecordInternal(Cursor, gmPrior) == grOK;
            n.Reached = Cursor->CurrentRecordID;
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return n;
}

void TORQTableData::PlaceAfterDelete(TORQCursor* Cursor, const TNeighbours& Neighbours, const uint8_t* Stored,
                                     bool NoPlace) {
    TORQKnownNeighbour& k = Cursor->KnownNeighbour;
    k.PlaceRecord.clear();
    if (NoPlace) {
        // No neighbour was probed: nothing is known, and the next move places the cursor.
        k.Valid = false;
        Cursor->Eof = 0;
        Cursor->Bof = 1;
        return;
    }
    // A filtered cursor keeps the deleted record's values when at least one side is missing, so
    // SearchFromGonePlace can later search from the gone place.
    if (Cursor->IsFiltered() && Stored != nullptr && RecordManager != nullptr &&
        !(Neighbours.NextFound && Neighbours.PriorFound)) {
        k.Place = Cursor->CurrentRecordID;
        k.PlaceRecord.assign(Stored, Stored + RecordManager->RecordSize);
    }
    k.Valid = MayKeepNeighbour(Cursor) && RecordManager != nullptr;
    if (k.Valid) {
        // With the record gone its neighbours are adjacent; without a next one, nothing
        // accepted follows its place.
        k.View = ViewOf(Cursor);
        k.HighFound = Neighbours.NextFound;
        k.High = Neighbours.NextFound ? Neighbours.Next : TORQRecordID{};
        // The low end is known when a prior was found, or when nothing follows, in which case it
        // is the deleted place itself; e.g. no next gives LowFound true, LowIsPlace true and Low
        // the deleted id.
        k.LowFound = !Neighbours.NextFound || Neighbours.PriorFound;
        k.LowIsPlace = !Neighbours.NextFound;
        k.Low = k.LowFound ? Neighbours.Reached : TORQRecordID{};
    }
    Cursor->Eof = 0;
    // With both neighbours the cursor is left at Bof to look its place up again; otherwise it
    // stands on Reached, which is the deleted record's own id when the record had no next or no
    // prior.
    if (Neighbours.NextFound && Neighbours.PriorFound) {
        // Both neighbours exist: the cursor looks its place up again.
        Cursor->Bof = 1;
    } else {
        Cursor->Bof = 0;
        Cursor->CurrentRecordID = Neighbours.Reached;
    }
}

void TORQTableData::KeepNeighboursOnStep(TORQCursor* Cursor, uint8_t Mode, const TORQRecordID& From,
                                         uint8_t Result, int32_t StampBefore) {
    // A move that found the next accepted record, or found none, answers the same move
    // from the same record while nothing changed: the probe of a delete that follows it.
    if (Mode == gmNext && (Result == grOK || Result == grEOF) && MayKeepNeighbour(Cursor) &&
        RecordManager != nullptr && RecordManager->ChangeStamp == StampBefore) {
        TORQKnownStep& s = Cursor->KnownStep;
        s.Valid = true;
        s.View = ViewOf(Cursor);
        s.From = From;
        s.ToFound = Result == grOK;
        s.To = Result == grOK ? Cursor->CurrentRecordID : TORQRecordID{};
    }
    // Stepping back from the deleted record's place passes refused records only: nothing
    // accepted follows the record reached either.
    TORQKnownNeighbour& k = Cursor->KnownNeighbour;
    // Only a successful backward move from the deleted place of a valid gap qualifies, and only
    // while the gap's view still holds.
    if (Result != grOK || Mode != gmPrior || !k.Valid || !k.LowIsPlace || !(k.Low == From)) return;
    if (!KnowsNeighbours(Cursor)) return;
    // The record reached becomes the gap's low end, no longer the place itself.
    k.Low = Cursor->CurrentRecordID;
    k.LowIsPlace = false;
}

bool TORQTableData::SearchFromGonePlace(TORQCursor* Cursor, bool Forward, bool& Found, TORQRecordID& RecordID) {
    // Only the place this cursor's own delete left it on, whose values it kept; a record
    // another cursor deleted under it stays refused as a position the index cannot place.
    const TORQKnownNeighbour& k = Cursor->KnownNeighbour;
    // False means the search does not apply and the caller proceeds as usual: no index, an end of
    // the table, another place or no kept values of the right size.
    const int32_t size = RecordManager->RecordSize;
    if (!Cursor->HasIndex() || Cursor->Bof != 0 || Cursor->Eof != 0 || !(k.Place == Cursor->CurrentRecordID) ||
        static_cast<int32_t>(k.PlaceRecord.size()) != size)
        return false;
    const int32_t session = SessionIDOf(Cursor);
    TORQMemoryBlock block(std::max(size + TORQRecordID::ByteSize + 1, Cursor->RecordBufferSize), true);
    auto* scratch = static_cast<uint8_t*>(block.Data());
    // The record must really be gone: any read result other than grError means it is still there
    // to move from.
    if (ReadStoredRecord(session, Cursor->CurrentRecordID, scratch) != grError) return false;
    // The index finds the nearest record by the gone record's kept values, counting the
    // records of an equal key (unlike an unfiltered move), which may be accepted ones: the
    // filters judge them.
    Found = false;
    auto* index = dynamic_cast<TORQBTreeRecordIndex*>(&OpenIndex(Cursor->IndexID));
    if (index == nullptr) return false;
    // The kept values fill the scratch buffer so the index searches by the deleted record's key.
    std::memcpy(scratch, k.PlaceRecord.data(), static_cast<size_t>(size));
    TORQKeyPath path;
    // Returning true with Found false reports that nothing lies in that direction.
    if (!index->FindNearestPath(session, Cursor->CurrentRecordID, scratch, Forward, path)) return true;
    TORQRecordID nearest;
    index->GetRecordIdAtPath(session, path, nearest);
    if (ReadStoredRecord(session, nearest, scratch) != grOK) return true;
    const TORQRecordID from = Cursor->CurrentRecordID;
    uint8_t* buffer = Cursor->CurrentRecord;
    // Every exit puts the cursor's buffer and id back and points the filter and condition
    // expressions at the cursor's own buffer.
    const auto rebind = [&] {
        Cursor->CurrentRecord = buffer;
        Cursor->CurrentRecordID = from;
        for (TORQBaseExpression* e : {Cursor->FilterExpression.get(), Cursor->ConditionExpression})
            if (e != nullptr) e->SetRecordBuffer(buffer, 0);
    };
    try {
        // The id follows the record bytes, as in the cursor's own buffer, before the filters judge
        // the nearest record in scratch.
        nearest.ToBytes(scratch + size);
        Cursor->CurrentRecord = scratch;
        if (RecordAccepted(Cursor)) {
            Found = true;
            RecordID = nearest;
        } else {
            // On from that record as from any other.
            Cursor->CurrentRecordID = nearest;
            Cursor->CurrentRecord = buffer;
            TORQTableScan scan(*this, Cursor);
            Found = scan.ScanRecords(nullptr, false, Cursor->RecordBitmap.get(), &RecordID, Forward, false, nullptr);
        }
    } catch (...) {
        rebind();
        throw;
    }
    rebind();
    return true;
}

}  // namespace orq
