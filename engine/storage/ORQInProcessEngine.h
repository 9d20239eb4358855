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
#pragma once

#include <cstdint>
#include <memory>

#include "engine/foundation/ORQCompressedStream.h"
#include "engine/foundation/ORQStreams.h"
#include "engine/storage/ORQDatabaseData.h"
#include "engine/storage/ORQTableData.h"

namespace orq {

class TORQInProcessTableData : public TORQTableData {
public:
    explicit TORQInProcessTableData(TORQDatabaseData* DatabaseData);

    void SetFieldDefs(const TORQFieldDefs& Defs) override;
    // The base check, then the object frees itself (unless forced with cursors left).
    void DeleteTable(TORQCursor* Cursor, bool Force) override;
    void AddCursor(TORQCursor* Cursor) override;
    void DeleteIndex(int32_t IndexID, TORQCursor* Cursor) override;
    void DeleteBlob(uint8_t*& Data) override;

    bool HasBlobFields() const;

protected:
    const TORQFieldDef& BlobField(int32_t FieldNo) const;
    // The stream descriptor of BLOB field FieldNo; 10420 for a block size of 0.
    TORQBLOBDescriptor BlobDescriptor(int32_t FieldNo) const;
    // Whether a BLOB stream on the field starts empty rather than from the stored value.
    bool BlobStreamStartsEmpty(const uint8_t* Record, bool Truncate, uint8_t Mode, int32_t FieldNo) const;
    // The cursor's BLOB stream over Stored, the value's stored bytes (empty when IsNew).
    static std::unique_ptr<TORQLocalBLOBStream> WrapBlobStream(std::unique_ptr<TORQTemporaryStream> Stored,
                                                               const TORQBLOBDescriptor& Descriptor, bool IsNew,
                                                               int32_t FieldNo, uint8_t Mode, TORQCursor* Cursor);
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

}  // namespace orq
