// What the two in-process engines (MEMORY, ORQMemEngine.h; TEMP, ORQTempEngine.h) share:
// tables whose records and index pages live only as long as the process, and databases
// with no pages of their own.
//
// Rules kept here:
// - Every change to a table's structure or records commits the changing session's index
//   pages at once (session -2 without a cursor): these engines keep no transaction log.
// - A rollback keeps the session's pages too: the trees are changed in place and the
//   records, which are not transactional, stay as they are with their keys.
// - The object-id counter runs under the database lock from 1.
// - A BLOB value is read and opened here, the null bit and the lock kept the same way for
//   both; where the stored bytes live (a memory block, a stream) is the engine's.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/foundation/ORQCompressedStream.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQStreams.h"
#include "engine/storage/ORQDatabaseData.h"
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQTableData.h"

namespace orq {

class TORQInProcessTableData : public TORQTableData {
public:
    explicit TORQInProcessTableData(TORQDatabaseData* DatabaseData);

    void SetFieldDefs(const TORQFieldDefs& Defs) override;
    // An index manager over the table's page store, then as the base.
    void SetIndexDefs(const TORQIndexDefs& Defs) override;
    // The base check, then the object frees itself (unless forced with cursors left).
    void DeleteTable(TORQCursor* Cursor, bool Force) override;
    void AddCursor(TORQCursor* Cursor) override;
    void DeleteIndex(int32_t IndexID, TORQCursor* Cursor) override;
    void DeleteBlob(uint8_t*& Data) override;
    // Nothing (Data nil, an empty header) for a Null value; else ReadStoredBlob's.
    void ReadBlob(TORQCursor* Cursor, int32_t FieldNo, uint8_t*& Data, TORQBlobDataHeader& Header,
                  const uint8_t* Record) override;
    // A stream that starts empty (truncated, write-only, no record, Null) or from the
    // stored value (LoadStoredBlob); 10420 for a block size of 0.
    std::unique_ptr<TORQLocalBLOBStream> CreateBlobStream(TORQCursor* Cursor, bool Truncate, uint8_t Mode,
                                                          int32_t FieldNo) override;

    bool HasBlobFields() const;

    // BLOB streams, and a TEMP table's stores, stay in memory and never spill to a file.
    uint8_t KeepInMemory = 0;

protected:
    const TORQFieldDef& BlobField(int32_t FieldNo) const;
    // The stream descriptor of BLOB field FieldNo; 10420 for a block size of 0.
    TORQBLOBDescriptor BlobDescriptor(int32_t FieldNo) const;
    // Raises Code ("Nil pointer occured") when the table has no store for BLOB values.
    virtual void CheckBlobStore(int32_t Code) const;
    // The stored value of the non-Null BLOB field FieldNo of Record: its stored bytes
    // appended to Stored, its block count and uncompressed size into Descriptor.
    virtual void LoadStoredBlob(const uint8_t* Record, int32_t FieldNo, TORQTemporaryStream& Stored,
                                TORQBLOBDescriptor& Descriptor) = 0;
    // The stored value of the non-Null BLOB field Field of Record: a copy of its stored
    // bytes in engine memory (nil when there are none) and its header.
    virtual void ReadStoredBlob(const TORQFieldDef& Field, const uint8_t* Record, uint8_t*& Data,
                                TORQBlobDataHeader& Header) = 0;
    // SetFieldDefs, SetIndexDefs, SetConstraintDefs, the record manager, and the table
    // information computed when there are fields: the steps every CreateTable shares.
    void DefineTable(const TORQFieldDefs& Fields, const TORQIndexDefs& Indexes,
                     const TORQConstraintDefs& Constraints);
    // A destructor's first step: the table emptied, its temporary indexes dropped and
    // session -2's pages committed, whatever those checks find; then no index manager.
    void EmptyBeforeFreeing() noexcept;
    // After the record manager placed the cursor's record as RecordID (its change stamp
    // was Stamp before): the id in the cursor and behind the record, the bitmap and the
    // keys kept, the cursor on the record.
    void NoteInserted(TORQCursor* Cursor, const TORQRecordID& RecordID, int32_t Stamp);
    void CommitCursorPages(TORQCursor* Cursor) { CommitSessionPages(SessionIDOf(Cursor), InTransaction(Cursor)); }
};

class TORQInProcessDatabaseData : public TORQDatabaseData {
public:
    int32_t GetNextObjectID() override;
    // The base commit, then every table's page manager takes the session's pages.
    void Commit(int32_t SessionID, bool Flush) override;
    // Dropping the session's page list would give back the pages its splits took while
    // the tree, changed in place, still points at them: the pages are kept, like the
    // records. A stale temporary index is then rebuilt over them.
    void Rollback(int32_t SessionID) override;

protected:
    // Lists Table (named after the cursor's table when there is a cursor) and returns it.
    TORQTableData* EnterTable(std::unique_ptr<TORQTableData> Table, TORQCursor* Cursor);

private:
    int32_t FObjectID = 0;
};

// The process-wide database Name, of type TDatabase, that StartStorageEngine entered in
// the database list; 20007 while the engine is stopped.
template <class TDatabase>
TDatabase& ListedInProcessDatabase(const char* Name) {
    auto* db = dynamic_cast<TDatabase*>(DatabaseList().Find(Name));
    if (db == nullptr) RaiseNative(20007, "Database Engine is not initialized");
    return *db;
}

}  // namespace orq
