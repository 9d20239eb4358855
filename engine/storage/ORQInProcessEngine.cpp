/*
 * Implements the in-process table and database data shared by the two in-process engines. A table
 * sets up its own field manager and an index manager over its page store when its definitions are
 * applied. It reads BLOB values and opens BLOB streams under the table lock, and leaves where the
 * stored bytes live to the engine's LoadStoredBlob and ReadStoredBlob. The database hands out
 * object ids under its lock and passes each commit or rollback on to every table's page manager.
 */
#include "engine/storage/ORQInProcessEngine.h"

#include <mutex>

#include "engine/foundation/ORQContainers.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/storage/ORQIndexManager.h"
#include "engine/storage/ORQLocalBLOBStream.h"
#include "engine/storage/ORQPage.h"

namespace orq {

// ---------------------------------------------------------------------------------
// Table data

TORQInProcessTableData::TORQInProcessTableData(TORQDatabaseData* DatabaseData) : TORQTableData(DatabaseData) {
    TemporaryStorage = 1;
}

void TORQInProcessTableData::SetFieldDefs(const TORQFieldDefs& Defs) {
    // A new field manager is made before the base applies Defs, so each call replaces the previous
    // manager rather than adding to it.
    FieldManager = std::make_unique<TORQBaseFieldManager>(this);
    TORQTableData::SetFieldDefs(Defs);
}

void TORQInProcessTableData::SetIndexDefs(const TORQIndexDefs& Defs) {
    // PageManager is given both as the temporary page manager and as TablePageManager, so
    // GetIndexPageManager returns the same store for temporary and permanent indexes.
    IndexManager = std::make_unique<TORQBaseIndexManager>(this, PageManager);
    IndexManager->TablePageManager = PageManager;
    TORQTableData::SetIndexDefs(Defs);
}

void TORQInProcessTableData::DefineTable(const TORQFieldDefs& Fields, const TORQIndexDefs& Indexes,
                                         const TORQConstraintDefs& Constraints) {
    // Fields first, then indexes and constraints; the record manager is created only once all
    // three definitions are in place.
    SetFieldDefs(Fields);
    SetIndexDefs(Indexes);
    SetConstraintDefs(Constraints);
    CreateRecordManager();
    // With no fields, no table information is computed.
    if (Fields.GetCount() > 0) {
        TORQTableInfo info;
        GetTableInfo(info);
    }
}

void TORQInProcessTableData::EmptyBeforeFreeing() noexcept {
    try {
        EmptyTable(nullptr);
        DropTemporaryIndexes(nullptr);
        // Session -2 is the id used when no cursor or session is at hand; nothing is committed
        // when the table has no page manager.
        if (PageManager != nullptr) PageManager->CommitSession(-2);
    } catch (...) {
        // Freeing goes on: the stores are released whatever the checks found.
    }
    // Outside the try block, so the index manager is released even when a step above threw.
    IndexManager.reset();
}

void TORQInProcessTableData::DeleteTable(TORQCursor* Cursor, bool Force) { DeleteAndFree(Cursor, Force); }

void TORQInProcessTableData::AddCursor(TORQCursor* Cursor) {
    // A cursor bound to the table directly may not carry a name yet: it keeps the table's.
    if (!Cursor->TableName.empty()) TableName = Cursor->TableName;
    TORQTableData::AddCursor(Cursor);
}

void TORQInProcessTableData::DeleteIndex(int32_t IndexID, TORQCursor* Cursor) {
    // The lock is held across the delete and the commit, so the cursor's session pages are taken
    // before another caller sees the table.
    TORQTableLock lock(*this);
    TORQTableData::DeleteIndex(IndexID, Cursor);
    CommitCursorPages(Cursor);
}

void TORQInProcessTableData::DeleteBlob(uint8_t*& Data) { GlobalMemoryManager().FreeAndNillMem(Data); }

bool TORQInProcessTableData::HasBlobFields() const {
    // False before SetFieldDefs has made a field manager.
    return FieldManager != nullptr && FieldManager->HasBlobFields();
}

const TORQFieldDef& TORQInProcessTableData::BlobField(int32_t FieldNo) const { return FieldManager->FieldAt(FieldNo); }

TORQBLOBDescriptor TORQInProcessTableData::BlobDescriptor(int32_t FieldNo) const {
    const TORQFieldDef& f = BlobField(FieldNo);
    if (f.BlobBlockSize == 0) RaiseNative(10420, "Stream block size = 0 is not allowed");
    TORQBLOBDescriptor descriptor;
    descriptor.BlockSize = f.BlobBlockSize;
    descriptor.CompressionAlgorithm = f.BlobCompressionAlgorithm;
    descriptor.CompressionMode = f.BlobCompressionMode;
    return descriptor;
}

void TORQInProcessTableData::CheckBlobStore(int32_t) const {}

void TORQInProcessTableData::ReadBlob(TORQCursor*, int32_t FieldNo, uint8_t*& Data, TORQBlobDataHeader& Header,
                                      const uint8_t* Record) {
    TORQTableLock lock(*this);
    const TORQFieldDef& f = BlobField(FieldNo);
    Data = nullptr;
    Header = TORQBlobDataHeader{};
    // A set bit for FieldNo means Null: Data and Header stay cleared, and the store is not
    // checked.
    if (GetBit(Record, FieldNo)) return;
    // Code 10509 is raised for a read; stream creation passes 10140.
    CheckBlobStore(10509);
    ReadStoredBlob(f, Record, Data, Header);
}

std::unique_ptr<TORQLocalBLOBStream> TORQInProcessTableData::CreateBlobStream(TORQCursor* Cursor, bool Truncate,
                                                                             uint8_t Mode, int32_t FieldNo) {
    TORQTableLock lock(*this);
    CheckBlobStore(10140);
    TORQBLOBDescriptor descriptor = BlobDescriptor(FieldNo);
    // With KeepInMemory nonzero, the stored stream stays in memory.
    auto stored = std::make_unique<TORQTemporaryStream>(KeepInMemory != 0);
    const uint8_t* record = Cursor != nullptr ? Cursor->CurrentRecord : nullptr;
    // For example, a bmWriteOnly stream over a non-Null stored value still starts empty, and
    // nothing is loaded.
    const bool isNew =
        Truncate || Mode == TORQLocalBLOBStream::bmWriteOnly || record == nullptr || GetBit(record, FieldNo);
    if (!isNew) {
        LoadStoredBlob(record, FieldNo, *stored, descriptor);
        // Rewound after loading, so the compressed stream reads the value from its start.
        stored->Seek(0, soBeginning);
    }
    // The compressed stream works over *stored; moving the unique_ptrs into the local stream does
    // not move the stream objects, so that reference stays valid.
    auto compressed = std::make_unique<TORQCompressedBLOBStream>(*stored, descriptor, isNew, false);
    return std::make_unique<TORQLocalBLOBStream>(std::move(stored), std::move(compressed), FieldNo, Mode, Cursor);
}

void TORQInProcessTableData::NoteInserted(TORQCursor* Cursor, const TORQRecordID& RecordID, int32_t Stamp) {
    Cursor->CurrentRecordID = RecordID;
    // The id is written just past the RecordSize bytes of the record, so the cursor's buffer must
    // have room for it after the record.
    RecordID.ToBytes(Cursor->CurrentRecord + RecordManager->RecordSize);
    // The bitmap is kept before the keys go in, with the stamp the record had before it was
    // placed.
    KeepRecordBitmap(Cursor, RecordID, false, Stamp);
    InsertIndexKeys(Cursor);
    Cursor->Bof = 0;
    Cursor->Eof = 0;
}

// ---------------------------------------------------------------------------------
// Database

int32_t TORQInProcessDatabaseData::GetNextObjectID() {
    std::lock_guard guard(LockSection());
    // Pre-increment under the lock: the first id handed out is 1, and no two callers get the same
    // id.
    return ++FObjectID;
}

void TORQInProcessDatabaseData::Commit(int32_t SessionID, bool Flush) {
    std::lock_guard guard(LockSection());
    TORQDatabaseData::Commit(SessionID, Flush);
    // The base commit runs first; then the table page managers take the session's pages.
    CommitTablePages(SessionID);
}

void TORQInProcessDatabaseData::Rollback(int32_t SessionID) {
    std::lock_guard guard(LockSection());
    // The pages are committed, not dropped, and this happens before the base rollback runs.
    CommitTablePages(SessionID);
    TORQDatabaseData::Rollback(SessionID);
}

TORQTableData* TORQInProcessDatabaseData::EnterTable(std::unique_ptr<TORQTableData> Table, TORQCursor* Cursor) {
    std::lock_guard guard(LockSection());
    if (Cursor != nullptr) Table->TableName = Cursor->TableName;
    TORQTableData* result = Table.get();
    // After release, the unique_ptr no longer frees the table; AddTableData receives the raw
    // pointer, and the same pointer is returned.
    AddTableData(Table.release());
    return result;
}

}  // namespace orq
