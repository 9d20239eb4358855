/*
 * Adapts the engine cursor (TORQCursor) to the classlib dataset framework. It covers record
 * buffers and bookmarks, conversion of field data between the framework's and the engine's forms,
 * editing, filters, locate, BLOB streams, provider transactions and the record-by-record copy
 * between datasets. Every record buffer has the same layout: the record ID's bytes at R(), the
 * bookmark flag at R()+6 and the calculated fields from R()+7. Calculated wide strings live in a
 * process-wide cell pool that buffers point into by handle. Post and delete leave window markers
 * and a neighbour-read offer that the next Resync and GetRecord use, so those calls depend on that
 * order.
 */
#include "engine/access/ORQDataSet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include "classlib/DBFields.h"
#include "classlib/SysUtils.h"
#include "engine/access/ORQBLOBStream.h"
#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQQuery.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/access/ORQCopyFieldValue.h"
#include "engine/access/ORQTable.h"
#include "engine/access/ORQLocalCursor.h"
#include "engine/access/ORQLocalSession.h"
#include "engine/access/ORQUserInterface.h"
#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQLocalBLOBStream.h"

namespace orq {

using namespace classlib;

namespace {

// A date field takes only a day it can give back (a number stored as a day count may lie
// anywhere); refused with the conversion error a text that is no date gets.
void RequireDateInRange(TDateTime Value, uint8_t Type) {
    // The error always names the timestamp type as the source; Type only supplies the target's
    // name, so a date field and a timestamp field give messages that differ only in the target.
    if (!IsDateTimeInRange(Value))
        RaiseNativeFmt(30051, "Cannot cast from '%s' to '%s'",
                       {BaseFieldTypeName(bdtTimeStamp), BaseFieldTypeName(Type)});
}

// One message serves every missing-cursor or missing-buffer error in this file; the numeric code
// passed with it is what tells the call sites apart.
constexpr const char* SNilPointer = "Nil pointer occured";

// Folds only ASCII a-z to upper case, so the result never depends on the locale; strings of
// different length never match. Used to recognise the MEMORY database name in any case, e.g.
// "memory" or "Memory".
bool SameTextAscii(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        const auto a = static_cast<unsigned char>(A[i]), b = static_cast<unsigned char>(B[i]);
        if ((a >= 'a' && a <= 'z' ? a - 32 : a) != (b >= 'a' && b <= 'z' ? b - 32 : b)) return false;
    }
    return true;
}

// Splits a semicolon list, trimming spaces only, not tabs, and dropping entries that are empty or
// all spaces. For example "A; B;;" gives {"A","B"}, and an empty string gives an empty list.
std::vector<std::string> SplitNames(const std::string& Names) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t p = Names.find(';', start);
        std::string name = Names.substr(start, p == std::string::npos ? std::string::npos : p - start);
        const auto b = name.find_first_not_of(' ');
        const auto e = name.find_last_not_of(' ');
        if (b != std::string::npos) out.push_back(name.substr(b, e - b + 1));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

// The wide-string cells of calculated fields: a 4-byte slot in a record buffer holds a
// 1-based index here. A cell remembers the buffer it was made for.
struct TWideCell {
    // Emptied when the owning buffer releases its cells, so a freed cell carries no text into its
    // next owner.
    std::u16string Value;
    // nullptr marks a free cell. A handle found in a slot is reused only when this owner is the
    // same buffer; a handle that was byte-copied into another buffer therefore gets a fresh cell
    // on its next write instead of sharing one.
    const uint8_t* Owner = nullptr;
};

// One pool shared by every dataset and guarded by Mutex. Cells never shrink; released handles are
// pushed on Free and taken back last-in-first-out before Cells grows.
class TWideCellTable {
public:
    std::mutex Mutex;
    std::vector<TWideCell> Cells;   // index + 1 is the handle
    std::vector<uint32_t> Free;     // handles of unused cells
    // Cells that currently have an owner: incremented on each allocation in SetCalcWideString and
    // decremented for each cell FreeOwnedCells releases.
    int32_t Live = 0;
};

// A function-local static, built on first use; every dataset in the process shares this one table.
TWideCellTable& WideCells() {
    static TWideCellTable table;
    return table;
}

// Releases every cell Owner holds.
void FreeOwnedCells(const uint8_t* Owner) {
    // Scans the whole pool under the lock and releases every cell whose owner is this buffer. The
    // buffer's slots keep their old handles, and the owner check in SetCalcWideString makes such a
    // stale handle take a new cell on its next write.
    TWideCellTable& t = WideCells();
    std::lock_guard lock(t.Mutex);
    for (size_t i = 0; i < t.Cells.size(); ++i) {
        if (t.Cells[i].Owner != Owner) continue;
        t.Cells[i].Owner = nullptr;
        t.Cells[i].Value.clear();
        t.Free.push_back(static_cast<uint32_t>(i + 1));
        --t.Live;
    }
}

// A zeroed scratch of N bytes: on the stack for the sizes most fields have.
class TScratch {
public:
    // A negative N counts as 0. Sizes up to 256 bytes use FLocal and larger ones a heap vector;
    // either way all FSize bytes start at zero.
    explicit TScratch(int32_t N) : FSize(static_cast<size_t>(std::max(N, 0))) {
        if (FSize > sizeof(FLocal)) FHeap.assign(FSize, 0);
        else std::memset(FLocal, 0, FSize);
    }
    // Chooses the storage with the same size test the constructor used, so it returns the bytes
    // that were zeroed.
    uint8_t* data() { return FSize > sizeof(FLocal) ? FHeap.data() : FLocal; }

private:
    size_t FSize;
    uint8_t FLocal[256];
    std::vector<uint8_t> FHeap;
};

// The saved position of a cursor, put back on every path.
class TPositionKeeper {
public:
    // The position's three parts are kept here, not in a block of the memory manager that
    // every delete's look for its neighbour took and gave back.
    explicit TPositionKeeper(TORQCursor& Cursor)
        : FCursor(Cursor), FRecord(Cursor.CurrentRecord), FRecordID(Cursor.CurrentRecordID), FBof(Cursor.Bof),
          FEof(Cursor.Eof) {}
    // Runs on normal return and on exceptions alike. Callers that point the cursor at scratch
    // buffers or other record IDs (GetRecNo, BookmarkValid, OpenBlob, the delete's neighbour
    // search) therefore leave the cursor's record, ID and Bof/Eof as they found them.
    ~TPositionKeeper() {
        FCursor.Bof = FBof;
        FCursor.Eof = FEof;
        FCursor.CurrentRecordID = FRecordID;
        FCursor.CurrentRecord = FRecord;
    }
    // Not copyable: two keepers would each write the position back when destroyed.
    TPositionKeeper(const TPositionKeeper&) = delete;
    TPositionKeeper& operator=(const TPositionKeeper&) = delete;

private:
    TORQCursor& FCursor;
    uint8_t* FRecord;
    TORQRecordID FRecordID;
    uint8_t FBof;
    uint8_t FEof;
};

}  // namespace

// The count of cells with an owner across all datasets, read under the pool's lock.
int32_t WideStringCellCount() {
    TWideCellTable& t = WideCells();
    std::lock_guard lock(t.Mutex);
    return t.Live;
}

// ---------------------------------------------------------------------------------
// TORQExportToSqlOptions

void TORQExportToSqlOptions::Assign(const TPersistent* Source) {
    // Only another export-options object is copied field by field; any other source goes to the
    // base Assign, which decides whether it can take it.
    if (const auto* o = dynamic_cast<const TORQExportToSqlOptions*>(Source)) {
        Structure = o->Structure;
        AddDropTable = o->AddDropTable;
        BlobSettings = o->BlobSettings;
        Data = o->Data;
        FieldNamesInInserts = o->FieldNamesInInserts;
        return;
    }
    TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------
// Construction and properties

TORQDataSet::TORQDataSet(TComponent* AOwner) : TDataSet(AOwner) {
    // An owner in design mode puts the dataset into design time as well, before any cursor exists.
    if (AOwner != nullptr && AOwner->IsDesigning()) SetDesignTime(true);
}

// Nothing may escape the destructor. Close's errors go to the user interface handler, then the
// spare old record is freed, then the cursor is dropped. Each of the 16 database flags still set
// is cleared, and clearing the last one releases the database.
TORQDataSet::~TORQDataSet() {
    Destroying();
    try {
        Close();
    } catch (...) {
        UserInterface().HandleException(std::current_exception());
    }
    FreeSpareOldRecord();
    try {
        DestroyCursor();
        for (int32_t f = 0; f < 16; ++f)
            if ((FDatabaseFlags & (1u << f)) != 0) SetDatabaseFlag(f, false);
    } catch (...) {
        UserInterface().HandleException(std::current_exception());
    }
}

// While loading, the name is stored without the inactive check or a change notice. Otherwise an
// unchanged name does nothing, and a new one needs a closed dataset and no database held. In both
// paths FInMemory follows the name: "MEMORY" in any ASCII case turns it on and any other name
// turns it off.
void TORQDataSet::SetDatabaseName(const std::string& Value) {
    if (IsLoading()) {
        FDatabaseName = Value;
        FInMemory = SameTextAscii(Value, "MEMORY");
        return;
    }
    if (Value == FDatabaseName) return;
    CheckInactive();
    if (FDatabase != nullptr) DatabaseError("Cannot perform this operation on an open database", this);
    FDatabaseName = Value;
    FInMemory = SameTextAscii(Value, "MEMORY");
    DataEvent(dePropertyChange, 0);
}

// Requires a closed dataset. There is no equality test, so even an unchanged name sends the
// property-change notice.
void TORQDataSet::SetSessionName(const std::string& Value) {
    CheckInactive();
    FSessionName = Value;
    DataEvent(dePropertyChange, 0);
}

// Turning it on also sets the database name to MEMORY, which keeps FInMemory on. Turning it off
// leaves the database name unchanged.
void TORQDataSet::SetInMemory(bool Value) {
    CheckInactive();
    FInMemory = Value;
    if (Value) SetDatabaseName("MEMORY");
}

// Raises with the caller's own code when no cursor is set, so the failing call site shows in the
// error code; otherwise returns the cursor.
TORQCursor& TORQDataSet::CheckCursor(int32_t Code) const {
    if (FCursor == nullptr) RaiseNative(Code, SNilPointer);
    return *FCursor;
}

// Drops the previous cursor first. A cursor that is not shared is handed to FOwnedCursor; a shared
// one is only pointed to, and DestroyCursor will not reset it.
void TORQDataSet::SetCursor(TORQCursor* Cursor, bool Shared) {
    CheckInactive();
    DestroyCursor();
    FCursor = Cursor;
    FSharedCursor = Shared;
    if (!Shared) FOwnedCursor.reset(Cursor);
}

// The record ID is taken from the bytes at R() of Buffer. A nullptr buffer clears the current
// record but leaves the previous ID in place.
void TORQDataSet::PointCursorAt(uint8_t* Buffer) {
    FCursor->CurrentRecord = Buffer;
    if (Buffer != nullptr) FCursor->CurrentRecordID = TORQRecordID::FromBytes(Buffer + R());
}

// ---------------------------------------------------------------------------------
// The database

void TORQDataSet::ReconcileDatabase() {
    // A database opened under "Default" before its named session existed moves there.
    if (FSessionName.empty() || FDatabaseName.empty()) return;
    // Nothing moves when the named session does not exist, is the default one itself, or already
    // holds a database of this name for the owner.
    TORQSession* named = SessionList().FindSession(FSessionName);
    if (named == nullptr || named->IsDefault()) return;
    if (named->FindOwnerDatabase(FDatabaseName, Owner()) != nullptr) return;
    // Only a database that is not yet connected changes session; a connected one stays in the
    // default session.
    TORQDatabase* db = DefaultSession().FindOwnerDatabase(FDatabaseName, Owner());
    if (db != nullptr && !db->Connected()) db->SetSessionName(FSessionName);
}

// The 16-bit flag set acts as a use count for the database, and Flag is taken modulo 16. The first
// flag set opens the database and registers this dataset; the last flag cleared releases it. The
// result says whether the flag changed, so callers undo only a set they made themselves. Example:
// set dfCursor, then dfProvider: the database opens once. Clearing dfCursor keeps it open, and
// clearing dfProvider releases it.
bool TORQDataSet::SetDatabaseFlag(int32_t Flag, bool On) {
    const auto bit = static_cast<uint16_t>(1u << (Flag & 15));
    const bool set = (FDatabaseFlags & bit) != 0;
    if (On == set) return false;
    if (On) {
        if (FDatabaseFlags == 0) {
            ReconcileDatabase();
            TORQDatabase* db = OpenDatabase();
            // If registration throws, the database just opened is closed again. Neither FDatabase
            // nor the flag bit is recorded, so the flag set stays empty.
            try {
                if (db != nullptr) db->AddDataSet(this);
            } catch (...) {
                CloseDatabase(db);
                throw;
            }
            FDatabase = db;
        }
        FDatabaseFlags |= bit;
        return true;
    }
    FDatabaseFlags &= static_cast<uint16_t>(~bit);
    if (FDatabaseFlags == 0) ReleaseDatabase();
    return true;
}

// FDatabase is cleared before anything that can throw, so a failing close never leaves a stale
// pointer. With a session, removal and close run under the session's lock; without one, the
// dataset is only removed.
void TORQDataSet::ReleaseDatabase() {
    TORQDatabase* db = FDatabase;
    FDatabase = nullptr;
    if (db == nullptr) return;
    TORQSession* session = db->Session();
    if (session == nullptr) {
        db->RemoveDataSet(this);
        return;
    }
    TORQSessionLock lock(*session);
    db->RemoveDataSet(this);
    CloseDatabase(db);
}

// Opened through the session named FSessionName, under this dataset's owner, so databases are
// matched per owner.
TORQDatabase* TORQDataSet::OpenDatabase() {
    return &SessionList().GetSession(FSessionName).OpenDatabase(FDatabaseName, Owner());
}

// A database without a session is left alone here; ReleaseDatabase has already removed the dataset
// from it.
void TORQDataSet::CloseDatabase(TORQDatabase* Database) {
    if (Database == nullptr) return;
    if (Database->Session() != nullptr) Database->Session()->CloseDatabase(Database);
}

// ---------------------------------------------------------------------------------
// Cursor lifetime

TORQCursor* TORQDataSet::CreateCursor() { return nullptr; }

// Unhooks everything the cursor calls back into before letting go: the projection, the dataset
// pointer, the BLOB detach handler and the filter handler. A shared cursor that outlives this
// dataset then calls none of it. FOwnedCursor is reset only when it holds this very cursor and the
// cursor was not shared.
void TORQDataSet::DestroyCursor() {
    if (FCursor == nullptr) return;
    FCursor->Projected = 0;
    FCursor->DataSet = nullptr;
    if (auto* local = dynamic_cast<TORQLocalCursor*>(FCursor)) local->OnDetachBlobStream = nullptr;
    FCursor->OnFilterRecord = nullptr;
    TORQCursor* cursor = FCursor;
    FCursor = nullptr;
    if (!FSharedCursor) {
        if (FOwnedCursor.get() == cursor) FOwnedCursor.reset();
    }
    FSharedCursor = false;
}

void TORQDataSet::AfterCursorOpened() {}

void TORQDataSet::CloseDataSet() { Close(); }

// The dfCursor flag comes first, so the database is open when CreateCursor runs. A cursor set by
// SetCursor is kept; otherwise one is created and owned here. A stored projection is applied right
// after the field definitions are initialised, so it survives a close and reopen.
void TORQDataSet::OpenCursor(bool InfoQuery) {
    if (FDatabaseName.empty()) DatabaseError("DatabaseName property is blank", this);
    SetDatabaseFlag(dfCursor, true);
    if (FCursor == nullptr) {
        TORQCursor* c = CreateCursor();
        if (c == nullptr) RaiseNative(20001, "Error creating table handle");
        FCursor = c;
        FSharedCursor = false;
        FOwnedCursor.reset(c);
        if (!FProjectionFields.empty()) {
            c->InitFieldDefs();
            c->SetProjection(FProjectionFields, FProjectionAliases);
        }
    }
    TDataSet::OpenCursor(InfoQuery);
}

// Reverse of OpenCursor: the base close first, then the cursor, then the flag, and clearing the
// flag may release the database.
void TORQDataSet::CloseCursor() {
    TDataSet::CloseCursor();
    DestroyCursor();
    SetDatabaseFlag(dfCursor, false);
}

void TORQDataSet::SetActive(bool Value) {
    // The framework cancels an edit or insert before it closes: the cursor's record
    // lock goes with that cancel.
    TDataSet::SetActive(Value);
}

// Engine definitions are taken into three forms. Framework FieldDefs come from the projected
// definitions. The advanced definitions come from the full ones, and a restructure copy of them is
// what CopyFieldPairs reads object IDs from. Design time is pushed to the cursor unless
// KeepsCursorDesignTime says the cursor keeps its own.
void TORQDataSet::InternalInitFieldDefs() {
    FieldDefs().Clear();
    if (FCursor == nullptr) return;
    if (!KeepsCursorDesignTime()) FCursor->DesignTime = IsDesignTime() ? 1 : 0;
    FCursor->InitFieldDefs();
    FEngineFieldDefs.Assign(FCursor->FieldDefs);
    FEngineConstraintDefs.Assign(FCursor->ConstraintDefs);
    EngineFieldDefsToFieldDefs(FCursor->ProjectedFieldDefs, FCursor->ConstraintDefs, FieldDefs());
    EngineFieldDefsToAdvFieldDefs(FEngineFieldDefs, FEngineFieldDefs, FEngineConstraintDefs, FAdvFieldDefs);
    FRestructureFieldDefs.Assign(FAdvFieldDefs);
}

// Fields are created and bound before the cursor learns the calculated-field size. The calculated
// area then begins at RecordBufferSize, and FullBufferSize covers both parts.
void TORQDataSet::InternalOpen() {
    if (FCursor == nullptr) return;
    SetBookmarkSize(7);
    FieldDefs().SetUpdated(false);
    FieldDefs().Update();
    BuildIndexFieldList();
    FreeOldRecord();
    // GUID fields get size 38 whatever size the engine definition gave.
    for (int i = 0; i < FieldDefs().Count(); ++i)
        if (FieldDefs().Items(i)->DataType() == ftGuid) FieldDefs().Items(i)->SetSize(38);
    if (DefaultFields()) CreateFields();
    BindFields(true);
    FCursor->DataSet = this;
    FCursor->CalcFieldsSize = CalcFieldsSize();
    FCursor->CalcFieldsOffset = FCursor->RecordBufferSize;
    FCursor->FullBufferSize = FCursor->RecordBufferSize + CalcFieldsSize();
    // When the local cursor detaches a BLOB stream, the dataset-side stream attached to it is
    // detached as well, so it stops using the engine stream.
    if (auto* local = dynamic_cast<TORQLocalCursor*>(FCursor)) {
        local->OnDetachBlobStream = [](TORQLocalBLOBStream& Stream) {
            if (Stream.DataSetStream != nullptr) static_cast<TORQBLOBStream*>(Stream.DataSetStream)->Detach();
        };
    }
    // The filter state the dataset already has is applied to the newly opened cursor.
    if (Filtered())
        ApplyFilter();
    else
        CancelFilter();
    // Each key buffer gets a new cleared record. If any allocation throws, all of them are freed,
    // so none is left half set up.
    try {
        for (TKeyBuffer& k : FKeyBuffers) {
            k = TKeyBuffer{};
            k.Record = FCursor->AllocRecordBuffer();
            FCursor->ClearRecordBuffer(k.Record);
        }
    } catch (...) {
        FreeKeyBuffers();
        throw;
    }
    ResetRange();
    AfterCursorOpened();
}

// The old record and the key buffers are freed only while a cursor exists to free them. All engine
// and advanced definitions and the index field list are cleared, so the next open rebuilds them
// from the cursor.
void TORQDataSet::InternalClose() {
    if (FCursor != nullptr) {
        FreeOldRecord();
        FreeKeyBuffers();
    }
    FreeSpareOldRecord();
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    FEngineFieldDefs.Clear();
    FEngineIndexDefs.Clear();
    FEngineConstraintDefs.Clear();
    FAdvFieldDefs.Clear();
    FAdvIndexDefs.Clear();
    FIndexFields.clear();
    FIndexFieldsSize = 0;
}

// After a successful edit post, the old-record block is kept as a spare for the next InternalEdit
// instead of being freed. With no cursor, or with a spare already held, it is freed. The cursor's
// pointer to it is cleared so the cursor no longer treats it as an old record.
void TORQDataSet::ParkOldRecord() {
    if (FOldRecord == nullptr || FCursor == nullptr || FSpareOldRecord != nullptr) {
        FreeOldRecord();
        return;
    }
    if (FCursor->OldRecord == FOldRecord) FCursor->OldRecord = nullptr;
    FSpareOldRecord = FOldRecord;
    FOldRecord = nullptr;
}

// noexcept because the destructor calls it: a failure in the memory manager is swallowed, and the
// pointer is already cleared before the free.
void TORQDataSet::FreeSpareOldRecord() noexcept {
    if (FSpareOldRecord == nullptr) return;
    void* block = FSpareOldRecord;
    FSpareOldRecord = nullptr;
    try {
        GlobalMemoryManager().FreeAndNillMem(block);
    } catch (...) {
    }
}

void TORQDataSet::FreeOldRecord() {
    if (FOldRecord == nullptr) return;
    if (FCursor != nullptr) {
        if (FCursor->OldRecord == FOldRecord) FCursor->OldRecord = nullptr;
        // The image is a byte copy: the BLOB cache handles in it are the active buffer's.
        TORQCursor* c = FCursor;
        // The base class's FreeRecordBuffer is called non-virtually, so no override releases the
        // BLOB handles this image shares with the active buffer.
        c->TORQCursor::FreeRecordBuffer(FOldRecord);
    }
    FOldRecord = nullptr;
}

// FCurrentKey pointed into one of these buffers, so it is cleared along with them.
void TORQDataSet::FreeKeyBuffers() {
    for (TKeyBuffer& k : FKeyBuffers) {
        if (k.Record != nullptr && FCursor != nullptr) FCursor->FreeRecordBuffer(k.Record);
        k = TKeyBuffer{};
    }
    FCurrentKey = nullptr;
}

void TORQDataSet::InternalHandleException() { UserInterface().HandleException(std::current_exception()); }

// ---------------------------------------------------------------------------------
// Record buffers and bookmarks

TRecordBuffer TORQDataSet::AllocRecordBuffer() { return CheckCursor(nilcode::AllocRecordBuffer).AllocRecordBuffer(); }

// Wide-string cells owned by the buffer are released before the buffer itself, and the caller's
// pointer is nulled so a second call does nothing.
void TORQDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
    if (Buffer == nullptr) return;
    TORQCursor& c = CheckCursor(nilcode::FreeRecordBuffer);
    FreeBufferCells(Buffer);
    c.FreeRecordBuffer(Buffer);
    Buffer = nullptr;
}

int32_t TORQDataSet::GetRecordSize() { return CheckCursor(nilcode::GetRecordSize).RecordSize; }

// A new record gets the inserted flag at R()+6 and the ID {-1, 0xFFFF} at R(). A successful
// InternalPost of an insert overwrites that ID with the cursor's.
void TORQDataSet::InitRecord(TRecordBuffer Buffer) {
    CheckCursor(nilcode::InitRecord);
    TDataSet::InitRecord(Buffer);
    Buffer[R() + 6] = bfInserted;
    TORQRecordID{-1, 0xFFFF}.ToBytes(Buffer + R());
}

void TORQDataSet::InternalInitRecord(TRecordBuffer Buffer) {
    CheckCursor(nilcode::InternalInitRecord).InitRecord(Buffer, true);
}

void TORQDataSet::GetBookmarkData(const uint8_t* Buffer, void* Data) {
    CheckCursor(nilcode::GetBookmarkData);
    std::memcpy(Data, Buffer + R(), TORQRecordID::ByteSize);
}

// A nullptr Data leaves the buffer's ID bytes untouched.
void TORQDataSet::SetBookmarkData(TRecordBuffer Buffer, const void* Data) {
    CheckCursor(nilcode::SetBookmarkData);
    if (Data != nullptr) std::memcpy(Buffer + R(), Data, TORQRecordID::ByteSize);
}

// Any byte other than BOF, EOF or inserted reads as current, so a zeroed flag byte counts as a
// current record.
TBookmarkFlag TORQDataSet::GetBookmarkFlag(const uint8_t* Buffer) {
    CheckCursor(nilcode::GetBookmarkFlag);
    const uint8_t f = Buffer[R() + 6];
    return f == bfBOF || f == bfEOF || f == bfInserted ? static_cast<TBookmarkFlag>(f) : bfCurrent;
}

void TORQDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
    CheckCursor(nilcode::SetBookmarkFlag);
    Buffer[R() + 6] = static_cast<uint8_t>(Value);
}

// Cells are released by owner, then every calculated byte from R()+7 is zeroed. Each calculated
// field's leading has-value byte becomes 0, so all of them read as Null.
void TORQDataSet::ClearCalcFields(TRecordBuffer Buffer) {
    CheckCursor(nilcode::ClearCalcFields);
    if (CalcFieldsSize() <= 0) return;
    FreeBufferCells(Buffer);
    std::memset(Buffer + R() + 7, 0, static_cast<size_t>(CalcFieldsSize()));
}

// One scan of the pool covers the whole buffer, so it runs once and only if some calculated field
// is a wide string.
void TORQDataSet::FreeBufferCells(uint8_t* Buffer) {
    if (CalcFieldsSize() <= 0) return;
    for (TField* f : Fields())
        if (f->InCalcArea() && f->DataType() == ftWideString) {
            FreeOwnedCells(Buffer);
            return;
        }
}

// Counts the pool's cells whose owner is Buffer, under the lock.
int32_t TORQDataSet::WideStringCells(const uint8_t* Buffer) const {
    TWideCellTable& t = WideCells();
    std::lock_guard lock(t.Mutex);
    return static_cast<int32_t>(std::count_if(t.Cells.begin(), t.Cells.end(),
                                              [Buffer](const TWideCell& c) { return c.Owner == Buffer; }));
}

// The slot keeps its little-endian handle while that handle is in range and owned by this buffer,
// so rewriting a field reuses its cell. Otherwise a free handle, or a newly appended cell, is
// taken and its handle stored in the slot. Example: a zeroed slot (handle 0) with an empty pool
// gets cell 1 and stores 1.
void TORQDataSet::SetCalcWideString(uint8_t* Slot, const uint8_t* Buffer, const std::u16string& Value) {
    TWideCellTable& t = WideCells();
    std::lock_guard lock(t.Mutex);
    uint32_t handle = LoadLE32(Slot);
    if (handle == 0 || handle > t.Cells.size() || t.Cells[handle - 1].Owner != Buffer) {
        if (!t.Free.empty()) {
            handle = t.Free.back();
            t.Free.pop_back();
        } else {
            t.Cells.emplace_back();
            handle = static_cast<uint32_t>(t.Cells.size());
        }
        t.Cells[handle - 1].Owner = Buffer;
        ++t.Live;
        StoreLE32(Slot, handle);
    }
    t.Cells[handle - 1].Value = Value;
}

// ---------------------------------------------------------------------------------
// Field data

uint8_t* TORQDataSet::GetActiveRecordBuffer() {
    // The buffer field reads and writes use depends on the state. Browse on an empty dataset gives
    // none; set-key gives the current key record; filter gives FFilterBuffer as a filter or locate
    // set it; new-value gives the old record image.
    switch (State()) {
        case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
        case dsEdit:
        case dsInsert: return ActiveBuffer();
        case dsSetKey: return FCurrentKey != nullptr ? FCurrentKey->Record : nullptr;
        case dsCalcFields: return CalcBuffer();
        case dsFilter: return FFilterBuffer;
        case dsNewValue: return FOldRecord;
        default: return nullptr;
    }
}

// Turns a field's 0-based projected number into the base table's field number. A number outside
// the projected definitions comes back unchanged, e.g. -1 for FieldNo 0.
int32_t TORQDataSet::BaseFieldNo(const TField* Field) const {
    const int32_t no = Field->FieldNo() - 1;
    if (no < 0 || no >= FCursor->ProjectedFieldDefs.GetCount()) return no;
    return FCursor->ProjectedFieldDefs.GetItem(no)->BaseFieldNo;
}

// Calculated fields are read from R()+7+Offset: a has-value byte, then the value. A wide string's
// slot holds a handle, and its text is copied out cut to Size characters plus a terminator; a
// handle not in the pool yields an empty string.
bool TORQDataSet::GetFieldData(TField* Field, void* Buffer) {
    if (!Active() && State() != dsOpening) return false;
    uint8_t* rec = GetActiveRecordBuffer();
    if (rec == nullptr) return false;
    TORQCursor& c = CheckCursor(nilcode::GetFieldData);
    if (Field->InCalcArea()) {
        const uint8_t* p = rec + R() + 7 + Field->Offset();
        const bool has = p[0] != 0;
        if (!has || Buffer == nullptr) return has;
        if (Field->DataType() == ftWideString) {
            const uint32_t handle = LoadLE32(p + 1);
            std::u16string value;
            {
                TWideCellTable& t = WideCells();
                std::lock_guard lock(t.Mutex);
                if (handle >= 1 && handle <= t.Cells.size()) value = t.Cells[handle - 1].Value;
            }
            const size_t n = std::min(value.size(), static_cast<size_t>(std::max(Field->Size(), 0)));
            auto* out = static_cast<char16_t*>(Buffer);
            std::memcpy(out, value.data(), n * 2);
            out[n] = 0;
        } else {
            std::memcpy(Buffer, p + 1, static_cast<size_t>(Field->DataSize()));
        }
        return true;
    }
    // Data fields are addressed by 0-based projected number; a field outside the projection raises
    // rather than reading another column.
    const int32_t no = Field->FieldNo() - 1;
    if (no < 0 || no >= c.ProjectedFieldDefs.GetCount())
        RaiseNativeFmt(10005, "Invalid field number - FieldNo = %d, FieldCount = %d",
                       {no, c.ProjectedFieldDefs.GetCount()});
    const TORQFieldDef& def = *c.ProjectedFieldDefs.GetItem(no);
    // A nullptr Buffer only asks whether the field is non-Null. BLOB contents are never copied
    // here; they pass through the BLOB streams.
    if (Buffer == nullptr || IsBlobAdvancedType(def.FieldType)) return c.GetFieldData(no, nullptr, rec);
    // The engine form is read into a scratch of its own size: the caller's buffer has
    // the framework's size.
    TScratch native(std::max(def.MemorySize, Field->DataSize()) + 8);
    if (!c.GetFieldData(no, native.data(), rec)) return false;
    switch (Field->DataType()) {
        // The engine's day count becomes a TDateTime, and its whole part is shifted by
        // DayNumberDelta into the framework's day number.
        case ftDate: {
            const TDateTime dt = DaysToDateTime(static_cast<int32_t>(LoadLE32(native.data())));
            const int32_t days = static_cast<int32_t>(std::trunc(dt)) + DayNumberDelta;
            std::memcpy(Buffer, &days, 4);
            break;
        }
        // Only the fraction of the day is kept, rounded to whole milliseconds, so the framework
        // value is milliseconds since midnight.
        case ftTime: {
            const TDateTime dt = MillisecondsToTime(static_cast<int32_t>(LoadLE32(native.data())));
            const auto ms = static_cast<int32_t>(std::nearbyint((dt - std::trunc(dt)) * MillisecondsPerDay));
            std::memcpy(Buffer, &ms, 4);
            break;
        }
        // Two little-endian 32-bit values (days, milliseconds) are turned into the framework's
        // form: a double counting milliseconds from the shifted day number.
        case ftDateTime: {
            const TORQTimeStamp ts{static_cast<int32_t>(LoadLE32(native.data())),
                                   static_cast<int32_t>(LoadLE32(native.data() + 4))};
            const double ms = (TimeStampToDateTime(ts) + DayNumberDelta) * MillisecondsPerDay;
            std::memcpy(Buffer, &ms, 8);
            break;
        }
        // Every other type is copied as DataSize bytes of the engine form unchanged.
        default:
            std::memcpy(Buffer, native.data(), static_cast<size_t>(std::max(Field->DataSize(), 0)));
    }
    return true;
}

// Writable states include key, calculated, filter and new-value states as well as edit and insert;
// any other state raises before anything is written.
void TORQDataSet::SetFieldData(TField* Field, const void* Buffer) {
    const TDataSetState st = State();
    if (st != dsEdit && st != dsInsert && st != dsSetKey && st != dsCalcFields && st != dsFilter &&
        st != dsNewValue && st != dsInternalCalc)
        RaiseNative(10007, "Dataset not in edit or insert mode");
    // In set-key mode, calculated fields are always refused, and so is a field outside the current
    // index. With no index fields, any data field passes.
    if (st == dsSetKey && (Field->InCalcArea() || (!FIndexFields.empty() && !GetIsIndexField(Field))))
        RaiseNativeFmt(20019, "Field %s is not in the current index", {Field->DisplayName()});
    TORQCursor& c = CheckCursor(nilcode::SetFieldData);
    uint8_t* rec = GetActiveRecordBuffer();
    if (rec == nullptr) RaiseNative(nilcode::SetFieldData, SNilPointer);
    // A nullptr Buffer sets the has-value byte to 0 (Null) and leaves the value bytes as they
    // were. A wide string is stored up to Size characters or its terminator, whichever comes
    // first.
    if (Field->InCalcArea()) {
        uint8_t* p = rec + R() + 7 + Field->Offset();
        p[0] = Buffer != nullptr ? 1 : 0;
        if (Buffer != nullptr) {
            if (Field->DataType() == ftWideString) {
                const auto* in = static_cast<const char16_t*>(Buffer);
                size_t n = 0;
                const auto size = static_cast<size_t>(std::max(Field->Size(), 0));
                while (n < size && in[n] != 0) ++n;
                SetCalcWideString(p + 1, rec, std::u16string(in, n));
            } else {
                std::memcpy(p + 1, Buffer, static_cast<size_t>(Field->DataSize()));
            }
        }
    } else {
        // Validate runs before the number check and the conversion, so its checks see the
        // framework form, and a Null as nullptr.
        Field->Validate(Buffer);
        const int32_t no = Field->FieldNo() - 1;
        if (no < 0 || no >= c.ProjectedFieldDefs.GetCount())
            RaiseNativeFmt(10006, "Invalid field number - FieldNo = %d, FieldCount = %d",
                           {no, c.ProjectedFieldDefs.GetCount()});
        if (Buffer == nullptr) {
            c.SetFieldData(no, nullptr, rec);
        } else {
            const TORQFieldDef& def = *c.ProjectedFieldDefs.GetItem(no);
            // Converted in a copy of the engine form's size: the caller's buffer is
            // never written and never read past its own size.
            TScratch native(std::max(def.MemorySize, Field->DataSize()) + 8);
            switch (Field->DataType()) {
                // The framework day number is shifted back to a TDateTime and checked, then stored
                // as the engine day count. A day outside the range raises instead of being stored.
                case ftDate: {
                    int32_t days;
                    std::memcpy(&days, Buffer, 4);
                    const TDateTime dt = static_cast<double>(days) - DayNumberDelta;
                    RequireDateInRange(dt, bdtDate);
                    StoreLE32(native.data(), static_cast<uint32_t>(DateTimeToDays(dt)));
                    break;
                }
                // Milliseconds since midnight are scaled to a fraction of a day for
                // TimeToMilliseconds; unlike dates, there is no range check here.
                case ftTime: {
                    int32_t ms;
                    std::memcpy(&ms, Buffer, 4);
                    StoreLE32(native.data(), static_cast<uint32_t>(TimeToMilliseconds(
                                                 static_cast<double>(ms) / MillisecondsPerDay)));
                    break;
                }
                // Milliseconds become a TDateTime by dividing by MillisecondsPerDay and removing
                // DayNumberDelta. After the range check, it is stored as two little-endian 32-bit
                // values, days then milliseconds.
                case ftDateTime: {
                    double ms;
                    std::memcpy(&ms, Buffer, 8);
                    RequireDateInRange(ms / MillisecondsPerDay - DayNumberDelta, bdtTimeStamp);
                    const TORQTimeStamp ts = DateTimeToTimeStamp(ms / MillisecondsPerDay - DayNumberDelta);
                    StoreLE32(native.data(), static_cast<uint32_t>(ts.Days));
                    StoreLE32(native.data() + 4, static_cast<uint32_t>(ts.Milliseconds));
                    break;
                }
                default:
                    std::memcpy(native.data(), Buffer, static_cast<size_t>(std::max(Field->DataSize(), 0)));
            }
            c.SetFieldData(no, native.data(), rec);
        }
    }
    // Calculated, filter and new-value writes send no field-change event; edit, insert, set-key
    // and internal-calc writes do.
    if (st != dsCalcFields && st != dsFilter && st != dsNewValue) DataEvent(deFieldChange, FieldInfo(Field));
}

// Only timestamps are handled here: 8 little-endian bytes (days, milliseconds) convert to and from
// TSQLTimeStamp through TDateTime. Every other type goes to the base conversion.
void TORQDataSet::DataConvert(TField* Field, const void* Source, void* Dest, bool ToNative) {
    // Wide strings convert as the framework does (the first Size characters, then the terminator).
    switch (Field->DataType()) {
        case ftTimeStamp: {
            auto* bytes = static_cast<uint8_t*>(Dest);
            if (ToNative) {
                const TORQTimeStamp ts =
                    DateTimeToTimeStamp(SQLTimeStampToDateTime(*static_cast<const TSQLTimeStamp*>(Source)));
                StoreLE32(bytes, static_cast<uint32_t>(ts.Days));
                StoreLE32(bytes + 4, static_cast<uint32_t>(ts.Milliseconds));
            } else {
                const auto* in = static_cast<const uint8_t*>(Source);
                const TORQTimeStamp ts{static_cast<int32_t>(LoadLE32(in)), static_cast<int32_t>(LoadLE32(in + 4))};
                *static_cast<TSQLTimeStamp*>(Dest) = DateTimeToSQLTimeStamp(TimeStampToDateTime(ts));
            }
            break;
        }
        default: TDataSet::DataConvert(Field, Source, Dest, ToNative);
    }
}

// Compares the 1-based FieldNo with the 1-based projected positions that BuildIndexFieldList
// stored.
bool TORQDataSet::GetIsIndexField(TField* Field) {
    return std::find(FIndexFields.begin(), FIndexFields.end(), Field->FieldNo()) != FIndexFields.end();
}

bool TORQDataSet::GetCanModify() { return TDataSet::GetCanModify() && !FReadOnly; }

// ---------------------------------------------------------------------------------
// Reading records

TGetResult TORQDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
    // Any neighbour offer is consumed on every call, whether it is used or not. A gmCurrent read
    // into the very buffer the delete filled, at the same ID, with neither Bof nor Eof set and the
    // records stamp matching the expected one, is answered as success without reading.
    TORQCursor& c = CheckCursor(nilcode::GetRecord);
    const TNeighbourRead neighbour = FNeighbourRead;
    FNeighbourRead = {};
    c.CurrentRecord = Buffer;
    // The delete's read of its neighbour into this buffer, when nothing changed the
    // records since but the delete: a read now would give the same bytes and answer.
    int32_t stamp = 0;
    const bool read = neighbour.Valid && GetMode == classlib::gmCurrent && Buffer == neighbour.Buffer &&
                      c.CurrentRecordID == neighbour.Record && c.Bof == 0 && c.Eof == 0 && c.RecordsStamp(stamp) &&
                      stamp == neighbour.Stamp;
    // Engine results map as 0 to a record, 1 to BOF and 2 to EOF. Anything else raises when
    // DoCheck is set and otherwise returns grError.
    const uint8_t r = read ? uint8_t{0} : c.GetRecord(static_cast<uint8_t>(GetMode));
    switch (r) {
        case 0:
            c.CurrentRecordID.ToBytes(Buffer + R());
            Buffer[R() + 6] = bfCurrent;
            // Calculated fields are recomputed on every successful read, including one answered
            // from the neighbour offer.
            GetCalcFields(Buffer);
            return classlib::grOK;
        case 1: return classlib::grBOF;
        case 2: return classlib::grEOF;
        default:
            if (DoCheck) RaiseNative(10026, "Cannot retrieve record");
            return classlib::grError;
    }
}

// Only a current active record is re-read: not an inserted, BOF or EOF one, and not when the
// dataset is empty. The cursor is repositioned through UpdateCursorPos. No calculated fields are
// computed for Buffer.
bool TORQDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
    FNeighbourRead = {};
    if (FCursor == nullptr || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
    UpdateCursorPos();
    FCursor->CurrentRecord = Buffer;
    if (FCursor->GetRecord(0) != 0) return false;
    FCursor->CurrentRecordID.ToBytes(Buffer + R());
    Buffer[R() + 6] = bfCurrent;
    return true;
}

int32_t TORQDataSet::GetRecordCount() {
    if (!Active()) return 0;
    return static_cast<int32_t>(CheckCursor(nilcode::GetRecordCount).GetRecordCount());
}

// Insert mode, and having no buffer, both give -1. The record number is asked at the ID stored in
// the buffer, and the keeper puts the cursor's position back afterwards.
int32_t TORQDataSet::GetRecNo() {
    if (State() == dsInsert) return -1;
    uint8_t* b = State() == dsCalcFields ? CalcBuffer() : GetActiveRecordBuffer();
    if (b == nullptr) return -1;
    TORQCursor& c = CheckCursor(nilcode::GetRecNo);
    TPositionKeeper keep(c);
    c.CurrentRecordID = TORQRecordID::FromBytes(b + R());
    c.Bof = 0;
    c.Eof = 0;
    return static_cast<int32_t>(c.GetRecNo());
}

void TORQDataSet::SetRecNo(int32_t Value) {
    TORQCursor& c = CheckCursor(nilcode::SetRecNo);
    // A pending edit is posted first, as every other move does.
    CheckBrowseMode();
    DoBeforeScroll();
    c.SetRecNo(Value);
    Resync(rmCenter);
    DoAfterScroll();
}

void TORQDataSet::InternalFirst() { CheckCursor(nilcode::InternalFirst).First(); }
void TORQDataSet::InternalLast() { CheckCursor(nilcode::InternalLast).Last(); }

// Sets only the cursor's ID and clears Bof/Eof, without reading; a later read at this ID finds out
// whether the record still exists.
void TORQDataSet::InternalGotoBookmark(const void* Bookmark) {
    TORQCursor& c = CheckCursor(nilcode::InternalGotoBookmark);
    c.CurrentRecordID = TORQRecordID::FromBytes(static_cast<const uint8_t*>(Bookmark));
    c.Bof = 0;
    c.Eof = 0;
}

void TORQDataSet::InternalSetToRecord(TRecordBuffer Buffer) {
    CheckCursor(nilcode::InternalSetToRecord);
    InternalGotoBookmark(Buffer + R());
}

// A bookmark is valid when a read at its ID into a scratch buffer succeeds. The keeper restores
// the position, and the scratch is freed on both paths.
bool TORQDataSet::BookmarkValid(const TBookmark& Bookmark) {
    if (Bookmark.empty() || FCursor == nullptr) return false;
    // The cursor is about to be moved here, so the framework is told its cursor position no longer
    // matches the active record.
    CursorPosChanged();
    TPositionKeeper keep(*FCursor);
    uint8_t* scratch = FCursor->AllocRecordBuffer();
    bool valid = false;
    try {
        FCursor->CurrentRecord = scratch;
        FCursor->CurrentRecordID = TORQRecordID::FromBytes(Bookmark.data());
        FCursor->Bof = 0;
        FCursor->Eof = 0;
        valid = FCursor->GetRecord(0) == 0;
    } catch (...) {
        FreeRecordBuffer(scratch);
        throw;
    }
    FreeRecordBuffer(scratch);
    return valid;
}

// Empty bookmarks sort after every other bookmark, and two empty ones are equal. Others compare by
// the record number read at each ID; a bookmark whose record cannot be read counts as -1 and sorts
// first. Example: records 5 and 3 give 1.
int32_t TORQDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
    if (Bookmark1.empty() && Bookmark2.empty()) return 0;
    if (Bookmark1.empty()) return 1;
    if (Bookmark2.empty()) return -1;
    TORQCursor& c = CheckCursor(nilcode::CompareBookmarks);
    CursorPosChanged();
    auto recNo = [&](const TBookmark& B) -> int64_t {
        TPositionKeeper keep(c);
        uint8_t* scratch = c.AllocRecordBuffer();
        int64_t n = -1;
        try {
            c.CurrentRecord = scratch;
            c.CurrentRecordID = TORQRecordID::FromBytes(B.data());
            c.Bof = 0;
            c.Eof = 0;
            if (c.GetRecord(0) == 0) n = c.GetRecNo();
        } catch (...) {
            FreeRecordBuffer(scratch);
            throw;
        }
        FreeRecordBuffer(scratch);
        return n;
    };
    const int64_t a = recNo(Bookmark1), b = recNo(Bookmark2);
    return a == b ? 0 : (a > b ? 1 : -1);
}

// ---------------------------------------------------------------------------------
// Editing

void TORQDataSet::InternalInsert() {
    TORQCursor& c = CheckCursor(nilcode::InternalInsert);
    // A read-only dataset starts no engine insert; InternalPost then refuses the post.
    if (!FReadOnly) c.BeginInsert();
}

// The window markers from an earlier post are dropped. A read-only dataset edits nothing in the
// engine and keeps no old image.
void TORQDataSet::InternalEdit() {
    FUnreadWindow = 0;
    FChangedWindow = 0;
    if (FReadOnly) return;
    TORQCursor& c = CheckCursor(nilcode::InternalEdit);
    uint8_t* active = ActiveBuffer();
    if (active == nullptr || IsEmpty()) RaiseNative(10067, SNilPointer);
    FreeOldRecord();
    // The old image needs room for the calculated area too, so a spare is reused only when its
    // block is exactly this size. Only RecordBufferSize bytes are copied in, so the calculated
    // area of the image stays zero.
    const int64_t size = std::max(c.FullBufferSize, c.RecordBufferSize);
    if (FSpareOldRecord != nullptr && GlobalMemoryManager().GetBlockSize(FSpareOldRecord) == size) {
        // Zero-filled as a new block would be.
        FOldRecord = FSpareOldRecord;
        FSpareOldRecord = nullptr;
        std::memset(FOldRecord, 0, static_cast<size_t>(size));
    } else {
        FreeSpareOldRecord();
        FOldRecord = c.AllocRecordBuffer();
    }
    std::memcpy(FOldRecord, active, static_cast<size_t>(c.RecordBufferSize));
    try {
        PointCursorAt(active);
        c.Edit();
        // The engine reports a failed edit through ResultCode and does not throw, so the result is
        // raised here; the catch then frees the old image.
        RaiseEngineResult(c.ResultCode, c.ResultText);
    } catch (...) {
        FreeOldRecord();
        throw;
    }
}

// The base InternalPost runs first, then the state checks. For an edit the cursor gets the old
// image, marked as stored only when EditsFreshReads is set. Both old-record fields are cleared on
// every path, so the cursor never keeps the image past the post.
void TORQDataSet::InternalPost() {
    TDataSet::InternalPost();
    if (!Active()) RaiseNative(10029, "Dataset is not opened");
    if (State() != dsEdit && State() != dsInsert) RaiseNative(10030, "Dataset is not in insert or edit mode");
    if (FReadOnly) RaiseNative(10032, "Dataset is in read only mode");
    TORQCursor& c = CheckCursor(nilcode::InternalPost);
    const bool inserting = State() == dsInsert;
    uint8_t* buffer = GetActiveRecordBuffer();
    PointCursorAt(buffer);
    c.OldRecord = inserting ? nullptr : FOldRecord;
    c.OldRecordIsStored = !inserting && FOldRecord != nullptr && EditsFreshReads ? 1 : 0;
    try {
        c.PostRecord(inserting);
    } catch (...) {
        c.OldRecord = nullptr;
        c.OldRecordIsStored = 0;
        throw;
    }
    c.OldRecord = nullptr;
    c.OldRecordIsStored = 0;
    // A successful insert writes the cursor's new ID at R(), so the buffer now bookmarks the
    // stored record.
    if (c.ResultCode == 0 && inserting && buffer != nullptr) c.CurrentRecordID.ToBytes(buffer + R());
    // Only a successful edit parks its image as the spare; a failed one keeps FOldRecord for the
    // retry or cancel.
    if (!inserting && c.ResultCode == 0) ParkOldRecord();
    RaiseEngineResult(c.ResultCode, c.ResultText);
    // Marks the window for the next Resync: unread for a statement-owned dataset, changed
    // otherwise, both with value 1 (a post).
    if (buffer != nullptr) (StatementOwned ? FUnreadWindow : FChangedWindow) = 1;
}

// The markers are consumed on entry. Mode bits, a non-browse state or no marks give the base
// Resync. With only the changed mark, the base Resync runs with the neighbour offer; if it raises
// a classlib Exception, the changed value is handled as unread. Value 2 (a delete) clears the
// buffers. Value 1 (a post) keeps the posted record as the window.
void TORQDataSet::Resync(uint8_t Mode) {
    uint8_t unread = FUnreadWindow;
    const uint8_t changed = FChangedWindow;
    const TNeighbourRead neighbour = FNeighbourRead;
    FUnreadWindow = 0;
    FChangedWindow = 0;
    FNeighbourRead = {};
    if (Mode != 0 || State() != dsBrowse || (unread == 0 && changed == 0)) {
        TDataSet::Resync(Mode);
        return;
    }
    if (unread == 0) {
        try {
            // Offered to the window's first read only; any read takes it away.
            FNeighbourRead = neighbour;
            TDataSet::Resync(Mode);
            FNeighbourRead = {};
            return;
        } catch (const classlib::Exception&) {
            FNeighbourRead = {};
            unread = changed;
        } catch (...) {
            FNeighbourRead = {};
            throw;
        }
    }
    if (unread == 2) {
        ClearBuffers();
        return;
    }
    // The posted record stays as the window: an inserted one is now current.
    uint8_t* active = ActiveBuffer();
    if (active != nullptr && active[R() + 6] == bfInserted) active[R() + 6] = bfCurrent;
}

// The old image is freed before the engine cancel; the cursor is told whether an insert or an edit
// is being undone.
void TORQDataSet::InternalCancel() {
    FUnreadWindow = 0;
    FChangedWindow = 0;
    TORQCursor& c = CheckCursor(nilcode::InternalCancel);
    FreeOldRecord();
    uint8_t* buffer = GetActiveRecordBuffer();
    PointCursorAt(buffer);
    c.CancelRecord(State() == dsInsert);
    RaiseEngineResult(c.ResultCode, c.ResultText);
}

void TORQDataSet::InternalDelete() {
    if (!Active()) RaiseNative(10068, "Dataset is not opened");
    if (FReadOnly) RaiseNative(10069, "Dataset is in read only mode");
    TORQCursor& c = CheckCursor(nilcode::InternalDelete);
    FNeighbourRead = {};
    uint8_t* active = GetActiveRecordBuffer();
    if (active == nullptr) RaiseNative(10071, SNilPointer);
    // The framework reads the window again from the cursor's position, and a deleted
    // record's position has no next one: the record after it (before it, at the end)
    // is found first and becomes the position once the delete succeeded. The search
    // leaves the position as it was: a step that met the end or the beginning sets
    // the cursor's flag, and the delete's re-read of the record would then find none.
    if (StatementOwned) {
        // A statement-owned dataset has the cursor delete the record without a neighbour search.
        // Mark 2 makes the next Resync clear the buffers.
        PointCursorAt(active);
        c.DeletedRecordIsStored = EditsFreshReads ? 1 : 0;
        c.DeleteNeedsNoPlace = 1;
        try {
            c.DeleteRecord();
        } catch (...) {
            c.DeletedRecordIsStored = c.DeleteNeedsNoPlace = 0;
            throw;
        }
        c.DeletedRecordIsStored = c.DeleteNeedsNoPlace = 0;
        RaiseEngineResult(c.ResultCode, c.ResultText);
        FUnreadWindow = 2;
        return;
    }
    const TORQRecordID target = TORQRecordID::FromBytes(active + R());
    TORQRecordID neighbour;
    bool found = false;
    // From the deleted record's ID, tries the next record (mode 1) and then the prior one (mode
    // 2), each from a fresh position with Bof/Eof cleared. The first record found becomes the
    // neighbour.
    const auto stepInto = [&](uint8_t* Buffer) {
        TPositionKeeper keep(c);
        c.CurrentRecord = Buffer;
        for (uint8_t mode : {uint8_t{1}, uint8_t{2}}) {
            c.CurrentRecordID = target;
            c.Bof = 0;
            c.Eof = 0;
            if (c.GetRecord(mode) == 0) {
                neighbour = c.CurrentRecordID;
                found = true;
                break;
            }
        }
    };
    // The Resync after the delete reads the neighbour into the window's spare buffer, as
    // the first thing it does: read there now, the read stands for that one while nothing
    // but this delete changed the records (the stamp moved by one). Only in browse mode,
    // where nothing runs between the two, and without a filter handler, which a read
    // calls and which could see the spare's old calculated fields.
    uint8_t* spare = TempBuffer();
    int32_t stamp = 0;
    const bool intoSpare =
        spare != nullptr && State() == dsBrowse && !(Filtered() && OnFilterRecord()) && c.RecordsStamp(stamp);
    if (intoSpare) {
        stepInto(spare);
    } else {
        // Zero-filled as a buffer of AllocRecordBuffer; what the read left in it is let go
        // of as FreeRecordBuffer would.
        const TORQScratchBytes<512> bytes(std::max(c.FullBufferSize, c.RecordBufferSize), true);
        uint8_t* scratch = bytes.Data();
        const auto release = [&] {
            FreeBufferCells(scratch);
            c.ReleaseRecordBuffer(scratch);
        };
        try {
            stepInto(scratch);
        } catch (...) {
            release();
            throw;
        }
        release();
    }
    PointCursorAt(active);
    c.DeleteRecord();
    // The cursor moves to the neighbour only after a successful delete; a failed delete keeps the
    // record's position.
    if (c.ResultCode == 0 && found) {
        c.CurrentRecordID = neighbour;
        c.Bof = 0;
        c.Eof = 0;
    }
    RaiseEngineResult(c.ResultCode, c.ResultText);
    FChangedWindow = 2;
    // The stamp is incremented as unsigned so a wrap past the int32 maximum stays defined.
    // Example: stamp 41 expects 42 at the Resync's read.
    if (intoSpare && found)
        FNeighbourRead = {spare, neighbour, static_cast<int32_t>(static_cast<uint32_t>(stamp) + 1u), true};
}

// Posts the caller's buffer directly as a new record; Append changes nothing. Result -1 gives a
// generic error, and any other failure code goes through RaiseEngineResult.
void TORQDataSet::InternalAddRecord(const void* Buffer, bool Append) {
    (void)Append;
    if (!Active()) RaiseNative(10075, "Dataset is not opened");
    if (State() != dsInsert) RaiseNative(10076, "Dataset is not in insert or edit mode");
    if (FReadOnly) RaiseNative(10077, "Dataset is in read only mode");
    TORQCursor& c = CheckCursor(nilcode::InternalAddRecord);
    c.CurrentRecord = static_cast<uint8_t*>(const_cast<void*>(Buffer));
    c.OldRecord = nullptr;
    c.PostRecord(true);
    if (c.ResultCode == -1) DatabaseError("Error adding record", this);
    // A violated constraint or a lock time-out must not pass as a success.
    RaiseEngineResult(c.ResultCode, c.ResultText);
}

void TORQDataSet::InternalRefresh() {
    TORQCursor& c = CheckCursor(nilcode::InternalRefresh);
    // Only when a filter handler is set is the kept filtered set reset, so each record is offered
    // to the handler again.
    if (Active() && OnFilterRecord()) c.ResetRecordBitmap();
}

// ---------------------------------------------------------------------------------
// Filters

bool TORQDataSet::FilterCallback(const uint8_t* Record) {
    // The cursor calls this for each candidate record. FFilterBuffer points at the candidate while
    // the handler runs, so field reads in filter state see it, and it is restored on both paths.
    if (!Filtered() || !OnFilterRecord()) return true;
    uint8_t* saved = FFilterBuffer;
    FFilterBuffer = const_cast<uint8_t*>(Record);
    // The candidate's position travels at R, so a BLOB read in the handler is its own.
    if (Record == FCursor->CurrentRecord) FCursor->CurrentRecordID.ToBytes(FFilterBuffer + R());
    bool accept = true;
    try {
        accept = DoFilterRecord();
    } catch (...) {
        FFilterBuffer = saved;
        throw;
    }
    FFilterBuffer = saved;
    return accept;
}

// The filter text maps case-insensitivity from foCaseInsensitive, and partial compare is on unless
// foNoPartialCompare is set. The bitmap reset drops any filtered set built under the earlier
// filter.
void TORQDataSet::ApplyFilter() {
    TORQCursor& c = CheckCursor(nilcode::ApplyFilter);
    if (!Filter().empty())
        c.SetFilter(Filter(), (FilterOptions() & foCaseInsensitive) != 0, (FilterOptions() & foNoPartialCompare) == 0);
    else
        c.CancelFilter();
    if (OnFilterRecord())
        c.OnFilterRecord = [this](const uint8_t* Record) { return FilterCallback(Record); };
    else
        c.OnFilterRecord = nullptr;
    c.ResetRecordBitmap();
}

void TORQDataSet::CancelFilter() {
    TORQCursor& c = CheckCursor(nilcode::CancelFilter);
    c.CancelFilter();
    c.OnFilterRecord = nullptr;
    c.ResetRecordBitmap();
}

// On a closed dataset only the property changes. On an open one, a pending edit is posted and the
// cursor's filter switched before the property. The dataset then moves to the first record even
// when the value did not change.
void TORQDataSet::SetFiltered(bool Value) {
    if (!Active()) {
        TDataSet::SetFiltered(Value);
        return;
    }
    CheckCursor(nilcode::SetFiltered);
    CheckBrowseMode();
    if (Value != Filtered()) {
        if (Value)
            ApplyFilter();
        else
            CancelFilter();
        TDataSet::SetFiltered(Value);
    }
    First();
}

// The new text takes effect only while Filtered is set. If it fails to apply, the previous text is
// put back before the error goes on.
void TORQDataSet::SetFilterText(const std::string& Value) {
    if (!Active()) {
        TDataSet::SetFilterText(Value);
        return;
    }
    CheckCursor(nilcode::SetFilterText);
    CheckBrowseMode();
    const std::string old = Filter();
    TDataSet::SetFilterText(Value);
    if (!Filtered()) return;
    try {
        ApplyFilter();
    } catch (...) {
        // A text that does not parse leaves the filter there was, text included.
        TDataSet::SetFilterText(old);
        throw;
    }
    First();
}

// Same order as SetFilterText: the options take effect only while filtered, and if they fail to
// apply the previous options are restored.
void TORQDataSet::SetFilterOptions(TFilterOptions Value) {
    if (!Active()) {
        TDataSet::SetFilterOptions(Value);
        return;
    }
    CheckCursor(nilcode::SetFilterText);
    CheckBrowseMode();
    const TFilterOptions old = FilterOptions();
    TDataSet::SetFilterOptions(Value);
    if (!Filtered()) return;
    try {
        ApplyFilter();
    } catch (...) {
        TDataSet::SetFilterOptions(old);
        throw;
    }
    First();
}

// A handler added or removed changes how the cursor filters, so the filter is applied or cancelled
// again. A replacement handler only needs the cached result reset. The dataset moves to the first
// record only while filtered.
void TORQDataSet::SetOnFilterRecord(const TFilterRecordEvent& Value) {
    if (!Active()) {
        TDataSet::SetOnFilterRecord(Value);
        return;
    }
    CheckCursor(nilcode::SetOnFilterRecord);
    CheckBrowseMode();
    const bool had = bool(OnFilterRecord());
    TDataSet::SetOnFilterRecord(Value);
    if (had != bool(Value)) {
        if (Filtered())
            ApplyFilter();
        else
            CancelFilter();
    } else if (Filtered() && Value) {
        // Another handler: the filtered set the cursor keeps is the old handler's.
        CheckCursor(nilcode::SetOnFilterRecord).ResetRecordBitmap();
    }
    if (Filtered()) First();
}

// Search uses the filter machinery. When the dataset is not filtered, the filter is applied for
// this one read and cancelled on both paths. The next or prior matching record is read into a
// scratch buffer; on success the window is rebuilt, centred on the cursor's new position.
bool TORQDataSet::FindRecord(bool Restart, bool GoForward) {
    TORQCursor& c = CheckCursor(nilcode::FindRecord);
    CheckBrowseMode();
    DoBeforeScroll();
    SetFound(false);
    UpdateCursorPos();
    CursorPosChanged();
    const bool searchOnly = !Filtered();
    if (searchOnly) ApplyFilter();
    TGetResult result = classlib::grError;
    uint8_t* scratch = nullptr;
    try {
        scratch = c.AllocRecordBuffer();
        if (GoForward) {
            if (Restart) InternalFirst();
            result = GetRecord(scratch, classlib::gmNext, true);
        } else {
            if (Restart) InternalLast();
            result = GetRecord(scratch, classlib::gmPrior, true);
        }
    } catch (...) {
        FreeRecordBuffer(scratch);
        if (searchOnly) CancelFilter();
        throw;
    }
    FreeRecordBuffer(scratch);
    if (searchOnly) CancelFilter();
    if (result == classlib::grOK) {
        Resync(rmExact | rmCenter);
        SetFound(true);
        DoAfterScroll();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------
// Locate and Lookup

bool TORQDataSet::LocateRecord(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
    // Runs in filter state with FFilterBuffer set to the spare buffer, so the cursor's locate
    // reads candidates there and field reads during matching see them. Option bits are 1 for
    // case-insensitive and 2 for partial key. Both the state and the buffer pointer are restored
    // on every path.
    TORQCursor& c = CheckCursor(nilcode::LocateRecord);
    if (!Active()) RaiseNative(nilcode::LocateRecord, "Cannot perform LOCATE on a closed dataset");
    CheckBrowseMode();
    CursorPosChanged();
    uint8_t* savedFilter = FFilterBuffer;
    FFilterBuffer = TempBuffer();
    const TDataSetState old = SetTempState(dsFilter);
    bool found = false;
    try {
        c.CurrentRecord = FFilterBuffer;
        uint8_t options = 0;
        if (Options & loCaseInsensitive) options |= 1;
        if (Options & loPartialKey) options |= 2;
        found = c.Locate(SplitNames(KeyFields), KeyValues, options);
        if (found) c.CurrentRecordID.ToBytes(FFilterBuffer + R());
    } catch (...) {
        RestoreState(old);
        FFilterBuffer = savedFilter;
        throw;
    }
    RestoreState(old);
    FFilterBuffer = savedFilter;
    return found;
}

// DoBeforeScroll runs even when nothing is found; the window moves, and DoAfterScroll runs, only
// when a record is found.
bool TORQDataSet::Locate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
    if (FCursor == nullptr) RaiseNative(nilcode::LocateRecord, "Cannot perform LOCATE on a closed dataset");
    DoBeforeScroll();
    const bool found = LocateRecord(KeyFields, KeyValues, Options);
    SetFound(found);
    if (found) {
        Resync(rmExact | rmCenter);
        DoAfterScroll();
    }
    return found;
}

// The located record does not become the active one. It is read into the spare buffer with its
// calculated fields, and the result fields are read from there in filter state. No match returns
// Null.
Variant TORQDataSet::Lookup(const std::string& KeyFields, const Variant& KeyValues, const std::string& ResultFields) {
    if (FCursor == nullptr) RaiseNative(nilcode::LocateRecord, "Cannot perform LOCATE on a closed dataset");
    if (!LocateRecord(KeyFields, KeyValues, 0)) return Variant::Null();
    uint8_t* buffer = TempBuffer();
    GetRecord(buffer, classlib::gmCurrent, false);
    // The located record's calculated fields, then its values, read from its buffer.
    uint8_t* savedFilter = FFilterBuffer;
    FFilterBuffer = buffer;
    const TDataSetState old = SetTempState(dsFilter);
    Variant result;
    try {
        result = GetFieldValues(ResultFields);
    } catch (...) {
        RestoreState(old);
        FFilterBuffer = savedFilter;
        throw;
    }
    RestoreState(old);
    FFilterBuffer = savedFilter;
    return result;
}

// ---------------------------------------------------------------------------------
// Index helpers

void TORQDataSet::BuildIndexFieldList() {
    // For the cursor's current index, each column in the projection is recorded by its 1-based
    // projected position, and MemorySize is added to the total. Columns the projection lacks are
    // skipped. Without an index name the list stays empty.
    TORQCursor& c = CheckCursor(nilcode::BuildIndexFieldList);
    FIndexFields.clear();
    FIndexFieldsSize = 0;
    if (c.IndexName.empty()) return;
    const TORQIndexDef* index = c.GetIndexDefs().FindByName(c.IndexName);
    if (index == nullptr) RaiseNativeFmt(10325, "Cannot find index %s", {c.IndexName});
    for (int32_t i = 0; i < index->GetColumnCount(); ++i) {
        const int32_t p = c.ProjectedFieldDefs.IndexOfName(index->GetColumn(i).FieldName);
        if (p < 0) continue;
        FIndexFields.push_back(p + 1);
        FIndexFieldsSize += c.ProjectedFieldDefs.GetItem(p)->MemorySize;
    }
}

// The range is dropped and the cursor position synced before the index changes, so the position is
// not taken under the new order with the old range.
void TORQDataSet::SwitchToIndex(const std::string& IndexName) {
    TORQCursor& c = CheckCursor(nilcode::SwitchToIndex);
    ResetRange();
    UpdateCursorPos();
    c.SetIndexName(IndexName);
    BuildIndexFieldList();
}

// Reports whether a range had been set. Both range key buffers are cleared and unmarked, and the
// cursor's range is cancelled in either case.
bool TORQDataSet::ResetRange() {
    TORQCursor& c = CheckCursor(nilcode::ResetRange);
    TKeyBuffer& start = KeyBuffer(kiCurRangeStart);
    TKeyBuffer& end = KeyBuffer(kiCurRangeEnd);
    if (!start.Modified && !end.Modified) {
        c.CancelRange();
        return false;
    }
    for (TKeyBuffer* k : {&start, &end}) {
        if (k->Record != nullptr) c.ClearRecordBuffer(k->Record);
        k->Modified = false;
        k->Exclusive = false;
        k->FieldCount = 0;
    }
    c.CancelRange();
    return true;
}

// ---------------------------------------------------------------------------------
// What the SQL layer and the table component use

void TORQDataSet::GetFieldValue(TORQVariant& Value, int32_t FieldNo, bool Projected) {
    // BLOB values are read through a stream on the dataset field with the same base number; when
    // several match, the last one wins. With no such field, or an empty BLOB, Value stays Null of
    // the base type. Other types are read by the cursor.
    TORQCursor& c = CheckCursor(nilcode::GetFieldValue);
    c.CurrentRecord = GetActiveRecordBuffer();
    const TORQFieldDefs& defs = Projected ? c.ProjectedFieldDefs : c.FieldDefs;
    if (FieldNo >= 0 && FieldNo < defs.GetCount() && IsBlobAdvancedType(defs.GetItem(FieldNo)->FieldType)) {
        // The dataset field the number stands for: a projected number maps through its
        // base definition.
        const int32_t base = Projected ? defs.GetItem(FieldNo)->BaseFieldNo : FieldNo;
        classlib::TBlobField* field = nullptr;
        for (TField* f : Fields())
            if (!f->InCalcArea() && BaseFieldNo(f) == base) field = dynamic_cast<classlib::TBlobField*>(f);
        Value.Clear(defs.GetItem(FieldNo)->BaseType);
        if (field == nullptr) return;
        TORQBLOBStream stream(field, bmRead);
        const int64_t size = stream.Size();
        if (size <= 0) return;
        std::vector<uint8_t> data(static_cast<size_t>(size));
        stream.SetPosition(0);
        stream.ReadBuffer(data.data(), size);
        // The BLOB's size is passed to SetData narrowed to 32 bits.
        Value.SetData(data.data(), static_cast<int32_t>(size), defs.GetItem(FieldNo)->BaseType, true);
        return;
    }
    c.GetFieldValue(Value, FieldNo, !Projected);
}

// Null values and non-BLOB fields are set by the cursor. A BLOB value is written through a stream
// on the first matching BLOB field; if none matches, nothing is written and no error is raised.
void TORQDataSet::SetFieldValue(TORQVariant& Value, int32_t FieldNo, bool Projected) {
    TORQCursor& c = CheckCursor(nilcode::SetFieldValue);
    uint8_t* rec = GetActiveRecordBuffer();
    c.CurrentRecord = rec;
    const TORQFieldDefs& defs = Projected ? c.ProjectedFieldDefs : c.FieldDefs;
    const bool blob =
        FieldNo >= 0 && FieldNo < defs.GetCount() && IsBlobAdvancedType(defs.GetItem(FieldNo)->FieldType);
    if (!blob || Value.IsNull()) {
        c.SetFieldValue(Value, FieldNo, rec, !Projected);
        return;
    }
    const int32_t base = Projected ? defs.GetItem(FieldNo)->BaseFieldNo : FieldNo;
    for (TField* f : Fields())
        if (!f->InCalcArea() && BaseFieldNo(f) == base)
            if (auto* field = dynamic_cast<classlib::TBlobField*>(f)) {
                TORQBLOBStream stream(field, bmWrite);
                if (Value.DataSize() > 0) stream.WriteBuffer(Value.Data(), Value.DataSize());
                stream.Close();
                return;
            }
}

// Both cursors are pointed at their datasets' active buffers before the engine copies the value
// from one to the other.
void TORQDataSet::CopyFieldValue(int32_t FieldNo, bool Projected, TORQDataSet* Dest, int32_t DestFieldNo) {
    TORQCursor& c = CheckCursor(nilcode::CopyFieldValue);
    if (Dest == nullptr) RaiseNative(nilcode::CopyFieldValueDest, SNilPointer);
    if (Dest->FCursor == nullptr) RaiseNative(nilcode::CopyFieldValueDestCursor, SNilPointer);
    c.CurrentRecord = GetActiveRecordBuffer();
    Dest->FCursor->CurrentRecord = Dest->GetActiveRecordBuffer();
    c.CopyFieldValue(FieldNo, Projected, *Dest->FCursor, DestFieldNo);
}

void TORQDataSet::SetFilterExpression(TORQBaseExpression* Expression, TORQBaseOperator* Operator,
                                      TORQCursor* SecondCursor) {
    CheckCursor(nilcode::SetFilterExpression).SetFilterExpression(Expression, Operator, SecondCursor);
}

// The projection is stored, so OpenCursor applies it again on each reopen. If the reopen fails,
// the stored projection is dropped, the dataset reopens on the whole table and the original error
// is rethrown.
void TORQDataSet::SetProjection(const std::vector<std::string>& Fields, const std::vector<std::string>& Aliases) {
    TORQCursor& c = CheckCursor(nilcode::SetProjection);
    c.SetProjection(Fields, Aliases);
    FProjectionFields = Fields;
    FProjectionAliases = Aliases;
    if (!Active()) return;
    // The fields are rebuilt by a close and an open; the open that fails falls back to
    // the whole table.
    Close();
    try {
        Open();
    } catch (...) {
        FProjectionFields.clear();
        FProjectionAliases.clear();
        try {
            Close();
        } catch (...) {
        }
        Open();
        throw;
    }
    if (FCursor != nullptr && FDatabase != nullptr && FDatabase->Handle() != nullptr)
        FCursor->Session = FDatabase->Handle();
}

bool TORQDataSet::HasRecords() {
    TORQCursor& c = CheckCursor(nilcode::HasRecords);
    if (auto* local = dynamic_cast<TORQLocalCursor*>(&c)) return local->KeyFieldCount > 0;
    return c.LinkedKeyFieldCount > 0;
}

// ---------------------------------------------------------------------------------
// BLOBs

TORQLocalBLOBStream* TORQDataSet::OpenBlob(TBlobField* Field, TBlobStreamMode Mode) {
    // Only reads are allowed outside edit or insert. With no active buffer the result is nullptr.
    // The cursor is pointed at the active buffer for the open and put back by the keeper; the
    // three state flags tell it which record form to open.
    if (Mode != bmRead && State() != dsEdit && State() != dsInsert)
        RaiseNative(10111, "Dataset not in edit or insert mode");
    TORQCursor& c = CheckCursor(nilcode::Blob);
    uint8_t* buffer = GetActiveRecordBuffer();
    if (buffer == nullptr) return nullptr;
    TPositionKeeper keep(c);
    PointCursorAt(buffer);
    return c.OpenBlob(State() == dsInsert, State() == dsEdit, State() == dsBrowse, BlobStreamEngineMode(Mode),
                      BaseFieldNo(Field));
}

// The cursor's current record is pointed at the active buffer for the close, and the previous one
// is restored on both paths.
void TORQDataSet::CloseBlob(TField* Field) {
    TORQCursor& c = CheckCursor(nilcode::Blob);
    uint8_t* saved = c.CurrentRecord;
    c.CurrentRecord = GetActiveRecordBuffer();
    try {
        c.CloseBlob(BaseFieldNo(Field));
    } catch (...) {
        c.CurrentRecord = saved;
        throw;
    }
    c.CurrentRecord = saved;
}

void TORQDataSet::CloseBlobStream(TField* Field, TORQLocalBLOBStream& Stream) {
    TORQCursor& c = CheckCursor(nilcode::Blob);
    (void)Field;
    uint8_t* saved = c.CurrentRecord;
    c.CurrentRecord = GetActiveRecordBuffer();
    try {
        c.CloseBlobStream(Stream);
    } catch (...) {
        c.CurrentRecord = saved;
        throw;
    }
    c.CurrentRecord = saved;
}

// The outputs are reset first, so with no active buffer the call returns true with empty bytes and
// Opened false.
bool TORQDataSet::ReadBlobValue(TBlobField* Field, std::string& Bytes, bool& Opened) {
    Bytes.clear();
    Opened = false;
    TORQCursor& c = CheckCursor(nilcode::Blob);
    uint8_t* buffer = GetActiveRecordBuffer();
    if (buffer == nullptr) return true;
    TPositionKeeper keep(c);
    PointCursorAt(buffer);
    return c.ReadBlobValue(State() == dsInsert, State() == dsEdit, State() == dsBrowse, BaseFieldNo(Field), Bytes,
                           Opened);
}

void TORQDataSet::RefreshUnopenedBlob() {
    // A BLOB that cannot be opened while browsing: the record may be gone, so the
    // window is read again once. In an edit a refresh would post it, so nothing.
    if (FRefreshGuard || State() != dsBrowse) return;
    // The guard keeps a refresh that itself meets an unopened BLOB from starting another refresh.
    FRefreshGuard = true;
    try {
        Refresh();
    } catch (...) {
        FRefreshGuard = false;
        throw;
    }
    FRefreshGuard = false;
}

// Write modes are refused on a read-only dataset before a stream exists. A stream that could not
// open triggers one refresh while browsing, and the stream is still returned.
std::unique_ptr<TStream> TORQDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
    if (Mode != bmRead && FReadOnly) RaiseNative(10107, "Dataset is in read only mode");
    auto* blob = dynamic_cast<TBlobField*>(Field);
    if (blob == nullptr) DatabaseErrorFmt("Field '%s' is not a BLOB field", {Field->DisplayName()}, this);
    auto stream = std::make_unique<TORQBLOBStream>(blob, Mode);
    if (!stream->Opened()) RefreshUnopenedBlob();
    return std::make_unique<TORQBLOBStreamOwner>(std::move(stream));
}

// A field belonging to another dataset gives false. A field object not in this dataset's list is
// replaced by this dataset's field of the same name when there is one.
bool TORQDataSet::GetBlobValue(TField* Field, std::string& Value) {
    Value.clear();
    auto* blob = dynamic_cast<TBlobField*>(Field);
    if (blob == nullptr) DatabaseErrorFmt("Field '%s' is not a BLOB field", {Field->DisplayName()}, this);
    if (blob->DataSet() != this) return false;
    // The field of that name in this dataset, as the stream takes it: the field itself
    // when it is one of the dataset's.
    TBlobField* field = blob;
    if (Fields().IndexOf(blob) < 0) {
        field = dynamic_cast<TBlobField*>(FieldByName(blob->FieldName()));
        if (field == nullptr) field = blob;
    }
    bool opened = false;
    if (!ReadBlobValue(field, Value, opened)) return false;
    if (!opened) RefreshUnopenedBlob();
    return true;
}

// ---------------------------------------------------------------------------------
// Provider support

void TORQDataSet::PSReset() {
    // An open dataset is closed and reopened, so cursor, fields and buffers are all rebuilt.
    TDataSet::PSReset();
    if (Active()) {
        Close();
        Open();
    }
}

// Without a handler the provider applies the update itself. An action the handler leaves untouched
// counts as a failure (uaFail).
bool TORQDataSet::PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) {
    if (!OnUpdateRecord) return false;
    TUpdateAction action = uaFail;
    OnUpdateRecord(Delta, UpdateKind, action);
    return action == uaApplied;
}

// The provider flag keeps the database open across the transaction. If starting fails, the flag is
// cleared only when this call set it.
void TORQDataSet::PSStartTransaction() {
    const bool set = SetDatabaseFlag(dfProvider, true);
    try {
        if (FDatabase == nullptr) DatabaseError("Cannot perform this operation on a closed database", this);
        FDatabase->StartTransaction();
    } catch (...) {
        if (set) SetDatabaseFlag(dfProvider, false);
        throw;
    }
}

// The provider flag is cleared whether the commit or rollback succeeds or throws, which may
// release the database.
void TORQDataSet::PSEndTransaction(bool Commit) {
    try {
        if (FDatabase != nullptr) {
            if (Commit)
                FDatabase->Commit(true);
            else
                FDatabase->Rollback();
        }
    } catch (...) {
        SetDatabaseFlag(dfProvider, false);
        throw;
    }
    SetDatabaseFlag(dfProvider, false);
}

// Runs the statement in a temporary query on the same session and database (in-memory included).
// The provider flag keeps the database open meanwhile and is cleared only if this call set it.
int32_t TORQDataSet::PSExecuteStatement(const std::string& ASQL, TParams* AParams) {
    const bool set = SetDatabaseFlag(dfProvider, true);
    int32_t rows = 0;
    try {
        TORQQuery query(nullptr);
        query.SetSessionName(FSessionName);
        query.SetDatabaseName(FDatabaseName);
        if (FInMemory) query.SetInMemory(true);
        TStringList text;
        text.SetText(ASQL);
        query.SetSQL(text);
        if (AParams != nullptr) query.Params().Assign(AParams);
        query.ExecSQL();
        rows = query.RowsAffected();
    } catch (...) {
        if (set) SetDatabaseFlag(dfProvider, false);
        throw;
    }
    if (set) SetDatabaseFlag(dfProvider, false);
    return rows;
}

bool TORQDataSet::PSInTransaction() { return FCursor != nullptr && FCursor->SessionInTransaction(); }

}  // namespace orq

namespace orq {

// ---------------------------------------------------------------------------------
// Copying records between datasets

std::vector<TORQDataSet::TCopyFieldPair> TORQDataSet::CopyFieldPairs(classlib::TDataSet& Source,
                                                                     classlib::TDataSet& Dest, bool MapByFieldIds) {
    using namespace classlib;
    // Matching by object ID needs engine datasets on both sides. Source fields are taken by
    // position when there is one field per definition, otherwise by name. With IDs, the source
    // field's index gives an object ID from its advanced definitions; that ID's position in the
    // restructure definitions picks the destination field by index. ID -1 never matches, and an
    // unmatched field falls back to the destination field of the same name.
    auto* sourceDs = dynamic_cast<TORQDataSet*>(&Source);
    auto* destDs = dynamic_cast<TORQDataSet*>(&Dest);
    const bool byIds = MapByFieldIds && sourceDs != nullptr && destDs != nullptr;
    const int32_t defCount = Source.FieldDefs().Count();
    const bool byPosition = Source.Fields().Count() == defCount;
    // The same for every record: found once by name (or object id) rather than once per
    // record and field.
    std::vector<TCopyFieldPair> pairs(static_cast<std::size_t>(std::max(defCount, 0)));
    for (int32_t i = 0; i < defCount; ++i) {
        TCopyFieldPair& p = pairs[static_cast<std::size_t>(i)];
        p.DefName = Source.FieldDefs().Items(i)->Name();
        p.From = byPosition ? Source.Fields().Fields(i) : Source.FindField(p.DefName);
        if (p.From == nullptr) continue;
        if (byIds) {
            const int32_t at = sourceDs->Fields().IndexOf(p.From);
            if (at >= 0 && at < sourceDs->AdvFieldDefs().Count()) {
                const int32_t id = sourceDs->AdvFieldDefs().GetItem(at)->ObjectID;
                TORQAdvFieldDefs& target = sourceDs->RestructureFieldDefs();
                for (int32_t k = 0; k < target.Count(); ++k)
                    if (target.GetItem(k)->ObjectID == id && id != -1) {
                        if (k < Dest.Fields().Count()) p.To = Dest.Fields().Fields(k);
                        break;
                    }
            }
            if (p.To == nullptr) p.To = Dest.FindField(p.From->FieldName());
        } else {
            p.To = Dest.FindField(p.From->FieldName());
        }
    }
    return pairs;
}

// Copies each source record by inserting into Dest, copying the mapped fields and posting. Field
// and post errors are logged; with IgnoreErrors they are skipped and the result becomes false,
// otherwise they are rethrown. The source's bookmark and controls are restored on every exit.
bool TORQDataSet::CopyTableData(classlib::TDataSet* NameTable, classlib::TDataSet& Source, classlib::TDataSet& Dest,
                                int32_t ProgressMax, int32_t ProgressMin, const TORQTableProgressEvent& OnProgress,
                                bool MapByFieldIds, bool IgnoreErrors, bool& Continue, std::string& Log,
                                bool Batched, bool WholeValues) {
    using namespace classlib;
    bool result = true;
    std::string tableName = "unknown";
    if (auto* table = dynamic_cast<TORQTable*>(NameTable)) tableName = table->TableName();
    Source.CheckBrowseMode();
    int64_t counter = 1;
    const int64_t count = Source.RecordCount();
    const int64_t span = static_cast<int64_t>(ProgressMax) - ProgressMin;
    // Example: 1000 records over a span of 100 give step 11, so progress fires every 11 records.
    // 10000 records give 101, capped at 30. A zero span gives 1.
    const int64_t step = span == 0 ? 1 : count / span + 1;
    const int64_t every = std::max<int64_t>(1, std::min<int64_t>(step, 30));
    auto* sourceDs = dynamic_cast<TORQDataSet*>(&Source);
    auto* destDs = dynamic_cast<TORQDataSet*>(&Dest);
    // Batching happens only when asked for and when Dest is an engine dataset, through its cursor.
    TORQCursor* batch = Batched && destDs != nullptr ? destDs->Cursor() : nullptr;
    Source.DisableControls();
    TBookmark bookmark = Source.GetBookmark();
    // The saved bookmark is restored only while it is still valid, and any error there is
    // swallowed. The bookmark is freed and controls are enabled again in every case.
    auto restore = [&]() {
        try {
            if (!bookmark.empty() && Source.BookmarkValid(bookmark)) Source.GotoBookmark(bookmark);
        } catch (...) {
        }
        Source.FreeBookmark(bookmark);
        Source.EnableControls();
    };
    try {
        if (batch != nullptr) batch->BeginUpdateBatch();
        auto* sourceCursor = sourceDs != nullptr ? dynamic_cast<TORQLocalCursor*>(sourceDs->Cursor()) : nullptr;
        // The records the source's repair read went past.
        auto noteSkipped = [&]() {
            if (sourceCursor == nullptr) return;
            for (const TORQSkippedRecord& s : sourceCursor->TakeSkippedRecords())
                Log += classlib::Format("table '%s': the record at page %d, slot %d could not be read: %s\r\n",
                                        {tableName, s.PageNo, s.SlotNo, s.Reason});
        };
        Source.First();
        noteSkipped();
        const int32_t defCount = Source.FieldDefs().Count();
        const std::vector<TCopyFieldPair> pairs = CopyFieldPairs(Source, Dest, MapByFieldIds);
        while (!Source.Eof()) {
            Dest.Insert();
            for (int32_t i = 0; i < defCount; ++i) {
                const TCopyFieldPair& p = pairs[static_cast<std::size_t>(i)];
                TField* from = p.From;
                // A definition with no source field is logged; it raises unless IgnoreErrors is
                // set, and otherwise the remaining fields of the record are still copied.
                if (from == nullptr) {
                    const std::string text = classlib::Format(
                        "Error copying table \"%s\". Field '%s' has a data type that is not supported\r\n",
                        {tableName, p.DefName});
                    Log += text;
                    if (!IgnoreErrors) RaiseNative(10499, text);
                    result = false;
                    continue;
                }
                TField* to = p.To;
                if (to == nullptr) continue;
                try {
                    // A value that fails to copy leaves the destination field Null and is logged
                    // with the record number.
                    orq::CopyFieldValue(*from, *to, WholeValues);
                } catch (const std::exception& e) {
                    Log += classlib::Format("Error copying table \"%s\". Record #%d, field '%s' was copied with Null value "
                                      "due to error: %s\r\n",
                                      {tableName, counter, from->FieldName(), std::string(e.what())});
                    to->Clear();
                    if (!IgnoreErrors) throw;
                    result = false;
                }
            }
            try {
                // A failed post cancels the insert, so the next record starts from browse state.
                Dest.Post();
            } catch (const std::exception& e) {
                Log += classlib::Format("Error copying table \"%s\". Record #%d was not imported due to error: %s\r\n",
                                  {tableName, counter, std::string(e.what())});
                Log += "\r\n";
                Dest.Cancel();
                if (!IgnoreErrors) throw;
                result = false;
            }
            ++counter;
            // counter-1 is the number of records done, so the batch is committed and a new one
            // begun after every 1000 records.
            if (batch != nullptr && (counter - 1) % 1000 == 0) {
                batch->CommitBatch();
                batch->BeginUpdateBatch();
            }
            Source.Next();
            noteSkipped();
            // The counter has already moved past the record just copied, so the first report comes
            // after record 1 and then after every `every` records. Example: every 11 reports after
            // records 1, 12 and 23, at ProgressMin + round(done * span / count).
            if ((counter - 2) % every == 0 && OnProgress) {
                const int32_t pos =
                    ProgressMin + (count > 0 ? static_cast<int32_t>(std::nearbyint(static_cast<double>(counter - 1) *
                                                                                 static_cast<double>(span) /
                                                                                 static_cast<double>(count)))
                                             : 0);
                OnProgress(&Source, pos, Continue);
                if (!Continue) {
                    Log += "Terminated by User.\r\n";
                    result = false;
                    break;
                }
            }
        }
        // The final partial batch is committed. On any error the batch is rolled back, with
        // rollback errors swallowed, and the source is restored before the rethrow.
        if (batch != nullptr) batch->CommitBatch();
    } catch (...) {
        if (batch != nullptr) {
            try {
                batch->RollbackBatch();
            } catch (...) {
            }
        }
        restore();
        throw;
    }
    restore();
    return result;
}

}  // namespace orq
