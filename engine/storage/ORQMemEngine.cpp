/*
 * Implements the in-memory table and database: records live in a slot store, index pages in a
 * memory page store, and each BLOB value in its own engine-memory block reached through a
 * per-table handle table. Record methods take the table lock and snapshot the stored record when
 * its blocks may have to be freed. They then run the record manager, and only after it succeeds do
 * they mark, free or commit, so a failed step leaves stored blocks in place. BLOB writers put a
 * fresh pending handle into a record buffer; InsertRecord and UpdateRecord first give that buffer
 * private copies of blocks another stored record holds, then mark its handles stored.
 */
#include "engine/storage/ORQMemEngine.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/ORQContainers.h"
#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/foundation/ORQStreams.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQEngineState.h"

namespace orq {

// ---------------------------------------------------------------------------------
// BLOB handles

TORQBlobHandleTable::~TORQBlobHandleTable() {
    // Blocks released by Free are no longer in the map, so each remaining block is freed once
    // here.
    for (auto& [handle, entry] : FEntries) {
        try {
            GlobalMemoryManager().FreeAndNillMem(entry.Block);
        } catch (...) {
            // An overrun is counted by the memory manager; a destructor raises nothing.
        }
    }
}

uint32_t TORQBlobHandleTable::Add(uint8_t* Block) {
    // Raises 10118 once the map holds UINT32_MAX - 1 entries; below that, at least two of the 2^32
    // - 1 nonzero handles are free, so the search below always ends.
    if (FEntries.size() >= UINT32_MAX - 1u) RaiseNative(10118, "Nil pointer occured");
    uint32_t h = FLastHandle;
    do {
        ++h;
        // Zero is never handed out: after FLastHandle 0xFFFFFFFF the counter wraps to 0, moves on
        // to 1, and then skips every handle that is still live.
        if (h == NoHandle) h = 1;
    } while (FEntries.contains(h));
    // A new handle always starts pending; it becomes stored only through SetStored, which this
    // file calls from MarkStored.
    FEntries.emplace(h, TEntry{Block, false});
    FLastHandle = h;
    return h;
}

uint8_t* TORQBlobHandleTable::Block(uint32_t Handle) const {
    auto it = FEntries.find(Handle);
    // An unknown handle gives nil, and so does NoHandle, since Add never issues it.
    return it == FEntries.end() ? nullptr : it->second.Block;
}

bool TORQBlobHandleTable::IsStored(uint32_t Handle) const {
    auto it = FEntries.find(Handle);
    // An unknown handle counts as not stored, so ReplaceHandle may pass it on to Free, which then
    // just returns false.
    return it != FEntries.end() && it->second.Stored;
}

void TORQBlobHandleTable::SetStored(uint32_t Handle, bool Stored) {
    auto it = FEntries.find(Handle);
    // Handles the table does not know are ignored.
    if (it != FEntries.end()) it->second.Stored = Stored;
}

bool TORQBlobHandleTable::Free(uint32_t Handle) {
    auto it = FEntries.find(Handle);
    if (it == FEntries.end()) return false;
    uint8_t* block = it->second.Block;
    // The entry leaves the map before its block is freed, and FreeAndNillMem clears only the local
    // copy, so the map never holds a freed pointer.
    FEntries.erase(it);
    GlobalMemoryManager().FreeAndNillMem(block);
    return true;
}

// ---------------------------------------------------------------------------------
// Table data

TORQMemoryTableData::TORQMemoryTableData(TORQDatabaseData* DatabaseData, int32_t RecordGrowth)
    : TORQInProcessTableData(DatabaseData),
      MemoryPageManager(std::make_unique<TORQMemoryPageManager>()),
      RecordGrowth(RecordGrowth) {
    // The base's PageManager only borrows the page store that MemoryPageManager owns.
    PageManager = MemoryPageManager.get();
    KeepInMemory = 1;
}

TORQMemoryTableData::~TORQMemoryTableData() {
    // Emptying runs while the page store still exists; the borrowed pointer is cleared before the
    // store is destroyed, so the base never refers to a destroyed manager.
    EmptyBeforeFreeing();
    PageManager = nullptr;
    MemoryPageManager.reset();
}

void TORQMemoryTableData::CreateRecordManager() {
    // Slots are sized from the field defs' in-memory record size, and the store gets RecordGrowth,
    // which is 1000 when called from CreateTableData.
    RecordManager = std::make_unique<TORQMemoryRecordManager>(FieldManager->FieldDefs.GetMemoryRecordSize(),
                                                              RecordGrowth);
}

void TORQMemoryTableData::SetConstraintDefs(const TORQConstraintDefs& Defs) {
    // Every definition is checked before the base sees any of them: for kinds 0, 2, 1 the call
    // raises 30040 at the third, and nothing is set.
    for (int32_t i = 0; i < Defs.GetCount(); ++i) {
        const uint8_t kind = Defs.GetItem(i)->ConstraintType;
        if (kind == 1 || kind > ctCheck) RaiseNative(30040, "Not implemented yet");
    }
    TORQTableData::SetConstraintDefs(Defs);
}

void TORQMemoryTableData::CreateTable(TORQCursor* Cursor, const TORQFieldDefs& Fields, const TORQIndexDefs& Indexes,
                                      const TORQConstraintDefs& Constraints) {
    TORQTableLock lock(*this);
    if (Fields.GetCount() == 0 && !IsDesignTime())
        RaiseNative(10025, "Error creating table - no fields were specified");
    if (Cursor != nullptr) TableName = Cursor->TableName;
    KeepInMemory = 1;
    // Indexes are built on the newly defined table, and the pages they dirtied are committed for
    // the cursor's session last.
    DefineTable(Fields, Indexes, Constraints);
    IndexManager->BuildAllIndexes(Cursor);
    CommitCursorPages(Cursor);
}

void TORQMemoryTableData::EmptyTable(TORQCursor* Cursor) {
    TORQTableLock lock(*this);
    TORQTableData::EmptyTable(Cursor);
    TORQMemoryRecordManager* rm = MemoryRecordManager();
    if (rm == nullptr) return;
    if (rm->RecordCount > 0 && HasBlobFields()) {
        // Each stored record's blocks go with it; a copy is read so the slots stay as
        // they are until the store empties.
        TORQMemoryBlock copy(rm->RecordSize, true);
        auto* record = static_cast<uint8_t*>(copy.Data());
        // After deletions, slots between MinSlot and MaxSlot may be dead; only live slots hold
        // handles to free.
        for (int32_t s = rm->MinSlot; s <= rm->MaxSlot; ++s) {
            if (!rm->IsLive(s)) continue;
            std::memcpy(record, rm->SlotData(s), static_cast<size_t>(rm->RecordSize));
            FreeBlobFields(record);
        }
    }
    // The slot store is emptied only after the blocks held by its live records have been freed.
    rm->EmptyRecords(SessionIDOf(Cursor));
    // The indexes were emptied for the cursor's session: its pages are the ones to commit.
    if (MemoryPageManager != nullptr) MemoryPageManager->CommitSession(SessionIDOf(Cursor));
}

int32_t TORQMemoryTableData::AddIndex(const TORQIndexDef& IndexDef, TORQCursor* Cursor) {
    TORQTableLock lock(*this);
    int32_t id = -1;
    try {
        id = TORQTableData::AddIndex(IndexDef, Cursor);
    } catch (...) {
        // The pages of a refused index (a duplicate key, a key too wide) go back at once.
        RollbackSessionPages(SessionIDOf(Cursor), InTransaction(Cursor));
        throw;
    }
    // Pages are committed only when the base accepted the index; the catch above rolls them back
    // otherwise.
    CommitCursorPages(Cursor);
    return id;
}

// Physical numbers are slot numbers, so a bitmap over them needs MaxSlot + 1 bits, which
// after deletions is more than the live count.
int64_t TORQMemoryTableData::GetMaxRecordNumber(int32_t) {
    TORQMemoryRecordManager* rm = MemoryRecordManager();
    // An empty table gives 0 whatever MaxSlot says; slots 0..9 holding three live records give 10.
    if (rm == nullptr || rm->RecordCount == 0) return 0;
    return static_cast<int64_t>(rm->MaxSlot) + 1;
}

int64_t TORQMemoryTableData::RecordIdToNumber(const TORQRecordID& RecordID) { return RecordID.PageNo; }

TORQRecordID TORQMemoryTableData::NumberToRecordId(int64_t Number) {
    // Only the low 32 bits become the slot number in PageNo, with 0 beside it: 0x100000005 maps to
    // slot 5.
    return TORQRecordID{static_cast<int32_t>(static_cast<uint32_t>(Number & 0xFFFFFFFF)), 0};
}

// ---------------------------------------------------------------------------------
// BLOBs

uint32_t TORQMemoryTableData::HandleOf(const uint8_t* Record, const TORQFieldDef& Field) const {
    // The handle sits little-endian in the field's first 4 bytes, at MemoryOffset.
    return LoadLE32(Record + Field.MemoryOffset);
}

void TORQMemoryTableData::SetHandle(uint8_t* Record, int32_t FieldNo, uint32_t Handle) {
    const TORQFieldDef& f = BlobField(FieldNo);
    StoreLE32(Record + f.MemoryOffset, Handle);
    // The null bit is set exactly when the handle is NoHandle, so writing NoHandle makes the field
    // null and any other handle clears the bit.
    SetBit(Record, FieldNo, Handle == TORQBlobHandleTable::NoHandle);
}

void TORQMemoryTableData::ReplaceHandle(uint8_t* Record, int32_t FieldNo, uint32_t Handle) {
    const TORQFieldDef& f = BlobField(FieldNo);
    // A null field holds no handle to release.
    if (!GetBit(Record, FieldNo)) {
        // Example: a buffer holding pending handle 7 that receives 8 frees 7; if 7 is stored it
        // stays; receiving 7 again frees nothing.
        const uint32_t old = HandleOf(Record, f);
        // A stored block stays until the update that replaces it has succeeded.
        if (old != Handle && !FBlobs.IsStored(old)) FBlobs.Free(old);
    }
    SetHandle(Record, FieldNo, Handle);
}

void TORQMemoryTableData::MarkStored(const uint8_t* Record, bool Stored) {
    const TORQFieldDefs& defs = FieldManager->FieldDefs;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
        const TORQFieldDef& f = *defs.GetItem(i);
        // Null fields are skipped, and handles the table does not know are ignored.
        if (IsBlobBaseType(f.BaseType) && !GetBit(Record, i)) FBlobs.SetStored(HandleOf(Record, f), Stored);
    }
}

void TORQMemoryTableData::OwnBlobs(uint8_t* Record, const uint8_t* OldRecord) {
    const TORQFieldDefs& defs = FieldManager->FieldDefs;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
        const TORQFieldDef& f = *defs.GetItem(i);
        // Null fields and pending handles are left alone; only stored handles can be shared with
        // another record.
        if (!IsBlobBaseType(f.BaseType) || GetBit(Record, i)) continue;
        const uint32_t h = HandleOf(Record, f);
        if (!FBlobs.IsStored(h)) continue;
        // On update, the same handle in the same field of the record being replaced is this
        // record's own block, so it is kept.
        if (OldRecord != nullptr && !GetBit(OldRecord, i) && HandleOf(OldRecord, f) == h) continue;
        // Another stored record holds this block (a buffer copied from it): this record
        // gets a copy of its own, so freeing either never takes the other's value.
        const uint8_t* block = FBlobs.Block(h);
        // The copy spans the whole block, the 12-byte header included, sized by what the memory
        // manager reports for it.
        const int64_t size = GlobalMemoryManager().GetBlockSize(block);
        TORQMemoryBlock copy(size);
        std::memcpy(copy.Data(), block, static_cast<size_t>(size));
        // Release hands the copy to the handle table as a new pending handle. A buffer copied from
        // a stored record holding handle 5 gets another handle, while that record keeps 5.
        SetHandle(Record, i, FBlobs.Add(static_cast<uint8_t*>(copy.Release())));
    }
}

void TORQMemoryTableData::FreeReplacedBlobs(const uint8_t* OldRecord, const uint8_t* NewRecord) {
    const TORQFieldDefs& defs = FieldManager->FieldDefs;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
        const TORQFieldDef& f = *defs.GetItem(i);
        if (!IsBlobBaseType(f.BaseType) || GetBit(OldRecord, i)) continue;
        const uint32_t old = HandleOf(OldRecord, f);
        // With NewRecord nil, as after a delete, every nonnull block is freed; otherwise a block
        // is freed when the new record has the field null or holds a different handle.
        if (NewRecord == nullptr || GetBit(NewRecord, i) || HandleOf(NewRecord, f) != old) FBlobs.Free(old);
    }
}

void TORQMemoryTableData::FreeRecordBlobs(uint8_t* Record) {
    // Nothing is done without a buffer or before any fields are defined.
    if (Record == nullptr || FieldManager == nullptr) return;
    TORQTableLock lock(*this);
    const TORQFieldDefs& defs = FieldManager->FieldDefs;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
        const TORQFieldDef& f = *defs.GetItem(i);
        if (!IsBlobBaseType(f.BaseType) || GetBit(Record, i)) continue;
        const uint32_t h = HandleOf(Record, f);
        // Only what this buffer made: the stored record keeps its blocks.
        if (FBlobs.Block(h) != nullptr && !FBlobs.IsStored(h)) {
            FBlobs.Free(h);
            // The handle is reset so the buffer keeps no reference to the freed block.
            SetHandle(Record, i, TORQBlobHandleTable::NoHandle);
        }
    }
}

void TORQMemoryTableData::StoreBlobStream(TORQCursor* Cursor, int32_t FieldNo, TORQLocalBLOBStream& Stream) {
    TORQTableLock lock(*this);
    // An unmodified stream leaves the field as it is.
    if (!Stream.Modified()) return;
    uint8_t* record = Cursor->CurrentRecord;
    if (record == nullptr) RaiseNative(10018, "Nil pointer occured");
    BlobField(FieldNo);
    // An empty stream nulls the field, releasing a pending block it held.
    if (Stream.Size() == 0) {
        ReplaceHandle(record, FieldNo, TORQBlobHandleTable::NoHandle);
        return;
    }
    TORQCompressedBLOBStream& compressed = Stream.CompressedStream();
    TORQStream& stored = Stream.BaseStream();
    const int64_t storedSize = stored.Size();
    // Layout: block count at offset 0 (4 bytes), uncompressed size at 4 (8 bytes), stored bytes
    // from 12; a 100-byte stored stream gives a 112-byte block.
    TORQMemoryBlock block(BlobHeaderSize + storedSize, true);
    auto* data = block.Data();
    StoreLE32(data, static_cast<uint32_t>(compressed.Descriptor().BlockCount));
    StoreLE64(data + 4, static_cast<uint64_t>(compressed.Size()));
    stored.Seek(0, soBeginning);
    // A short read raises 10117 before Release, while the local TORQMemoryBlock still holds the
    // block.
    const int64_t read = storedSize > 0 ? stored.Read(data + BlobHeaderSize, storedSize) : 0;
    if (read != storedSize)
        RaiseNativeFmt(10117,
                       "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d",
                       {stored.Position(), storedSize, BlobHeaderSize + storedSize, read});
    // The new handle is pending until the record is inserted or updated.
    const uint32_t h = FBlobs.Add(static_cast<uint8_t*>(block.Release()));
    ReplaceHandle(record, FieldNo, h);
}

void TORQMemoryTableData::FreeBlob(uint8_t* Record, int32_t FieldNo) {
    TORQTableLock lock(*this);
    // Unlike ReplaceHandle, this frees the block whether it is pending or stored; a handle that is
    // not live raises 10118.
    if (!HasBlobFields() || GetBit(Record, FieldNo)) return;
    const uint32_t h = HandleOf(Record, BlobField(FieldNo));
    if (!FBlobs.Free(h)) RaiseNative(10118, "Nil pointer occured");
    SetHandle(Record, FieldNo, TORQBlobHandleTable::NoHandle);
}

void TORQMemoryTableData::LoadStoredBlob(const uint8_t* Record, int32_t FieldNo, TORQTemporaryStream& Stored,
                                         TORQBLOBDescriptor& Descriptor) {
    const uint8_t* block = FBlobs.Block(HandleOf(Record, BlobField(FieldNo)));
    if (block == nullptr) RaiseNative(10112, "Nil pointer occured");
    // The stored byte count comes from the block size: a 112-byte block carries 100 bytes.
    const int64_t storedSize = GlobalMemoryManager().GetBlockSize(block) - BlobHeaderSize;
    if (storedSize > 0) Stored.Write(block + BlobHeaderSize, storedSize);
    Descriptor.BlockCount = static_cast<int32_t>(LoadLE32(block));
    Descriptor.UncompressedSize = static_cast<int64_t>(LoadLE64(block + 4));
}

void TORQMemoryTableData::ReadStoredBlob(const TORQFieldDef& Field, const uint8_t* Record, uint8_t*& Data,
                                         TORQBlobDataHeader& Header) {
    const uint8_t* block = FBlobs.Block(HandleOf(Record, Field));
    if (block == nullptr) RaiseNative(10511, "Nil pointer occured");
    Header.BlockCount = static_cast<int32_t>(LoadLE32(block));
    Header.UncompressedSize = static_cast<int64_t>(LoadLE64(block + 4));
    Header.StoredSize = GlobalMemoryManager().GetBlockSize(block) - BlobHeaderSize;
    if (Header.StoredSize > 0) {
        // Data is allocated only when there are stored bytes, and the caller takes it; with none,
        // Data is left as it was.
        Data = static_cast<uint8_t*>(GlobalMemoryManager().GetMem(Header.StoredSize));
        std::memcpy(Data, block + BlobHeaderSize, static_cast<size_t>(Header.StoredSize));
    }
}

void TORQMemoryTableData::WriteBlob(TORQCursor* Cursor, int32_t FieldNo, const uint8_t* Data,
                                    const TORQBlobDataHeader& Header, uint8_t* Record) {
    TORQTableLock lock(*this);
    // An explicit Record takes precedence over the cursor's current record.
    if (Record == nullptr && Cursor != nullptr) Record = Cursor->CurrentRecord;
    if (Record == nullptr) RaiseNative(10018, "Nil pointer occured");
    BlobField(FieldNo);
    // A zero or negative stored size nulls the field, and Data is not read.
    if (Header.StoredSize <= 0) {
        ReplaceHandle(Record, FieldNo, TORQBlobHandleTable::NoHandle);
        return;
    }
    // A positive stored size with no data raises 10511 before anything is allocated.
    if (Data == nullptr) RaiseNative(10511, "Nil pointer occured");
    TORQMemoryBlock block(BlobHeaderSize + Header.StoredSize, true);
    auto* d = block.Data();
    StoreLE32(d, static_cast<uint32_t>(Header.BlockCount));
    StoreLE64(d + 4, static_cast<uint64_t>(Header.UncompressedSize));
    std::memcpy(d + BlobHeaderSize, Data, static_cast<size_t>(Header.StoredSize));
    // Same 12-byte layout as StoreBlobStream; the new handle starts pending.
    const uint32_t h = FBlobs.Add(static_cast<uint8_t*>(block.Release()));
    ReplaceHandle(Record, FieldNo, h);
}

// ---------------------------------------------------------------------------------
// Records

bool TORQMemoryTableData::InsertRecord(TORQCursor* Cursor) {
    TORQTableLock lock(*this);
    if (RecordManager == nullptr) RaiseNative(10010, "Nil pointer occured");
    if (Cursor->CurrentRecord == nullptr) RaiseNative(10018, "Nil pointer occured");
    // Shared blocks are copied before the insert, so the new stored record owns every block it
    // names.
    OwnBlobs(Cursor->CurrentRecord, nullptr);
    TORQRecordID id;
    // The change stamp is read before the insert and passed to NoteInserted.
    const int32_t stamp = RecordManager->ChangeStamp;
    if (!RecordManager->InsertRecord(SessionIDOf(Cursor), Cursor->CurrentRecord, id)) return false;
    // Handles become stored only after the record manager accepted the record; on false, nothing
    // is marked and no pages are committed.
    MarkStored(Cursor->CurrentRecord, true);
    NoteInserted(Cursor, id, stamp);
    CommitCursorPages(Cursor);
    return true;
}

bool TORQMemoryTableData::UpdateRecord(TORQCursor* Cursor, TORQRecordChange Change) {
    int32_t stamp = 0;
    TORQTableLock lock(*this);
    TORQMemoryRecordManager* rm = MemoryRecordManager();
    if (rm == nullptr) RaiseNative(10014, "Nil pointer occured");
    if (Cursor->CurrentRecord == nullptr) RaiseNative(10017, "Nil pointer occured");
    const int32_t slot = Cursor->CurrentRecordID.PageNo;
    // The stored record as it was: its blocks are released only once the update held.
    TORQMemoryBlock old;
    // A slot that is not live gets no snapshot, so nothing is freed after the update.
    if (rm->IsLive(slot) && rm->RecordSize > 0) {
        old = TORQMemoryBlock(rm->RecordSize);
        std::memcpy(old.Data(), rm->SlotData(slot), static_cast<size_t>(rm->RecordSize));
    }
    const bool indexed = IndexManager != nullptr && IndexManager->IndexDefs.GetCount() > 0;
    // An indexed record must exist: its old keys are taken from the stored record.
    if (indexed && !rm->IsLive(slot)) return false;
    // Passing the snapshot keeps the record's own blocks out of the copying.
    if (rm->IsLive(slot)) OwnBlobs(Cursor->CurrentRecord, static_cast<const uint8_t*>(old.Data()));
    bool ok = false;
    {
        // The index upkeep reads the stored record into the cursor's OldRecord, unless the
        // post found it there already; a cursor without one lends a scratch buffer.
        TORQMemoryBlock scratch;
        uint8_t* const ownOld = Cursor->OldRecord;
        const bool stored = ownOld != nullptr && Change.Stored;
        if (ownOld == nullptr && indexed) {
            scratch = TORQMemoryBlock(std::max(rm->RecordSize, Cursor->RecordBufferSize), true);
            Cursor->OldRecord = static_cast<uint8_t*>(scratch.Data());
        }
        try {
            // Old keys go first, with stored telling the index upkeep that OldRecord already holds
            // the stored record; new keys are added after the record manager's update.
            UpdateIndexKeys(Cursor, true, stored);
            // This stamp, taken just before the record changes, is what KeepRecordBitmap receives.
            stamp = rm->ChangeStamp;
            ok = rm->UpdateRecord(SessionIDOf(Cursor), Cursor->CurrentRecord, Cursor->CurrentRecordID);
            UpdateIndexKeys(Cursor, false);
        } catch (...) {
            // The cursor's own OldRecord pointer is restored on both paths, so the scratch buffer
            // never stays in the cursor past this block.
            Cursor->OldRecord = ownOld;
            throw;
        }
        Cursor->OldRecord = ownOld;
    }
    if (!ok) return false;
    // Blocks are freed only after success, and only those of the old record that the new one no
    // longer names.
    if (old.Data() != nullptr) FreeReplacedBlobs(static_cast<const uint8_t*>(old.Data()), Cursor->CurrentRecord);
    MarkStored(Cursor->CurrentRecord, true);
    // false marks an update rather than a delete.
    KeepRecordBitmap(Cursor, Cursor->CurrentRecordID, false, stamp);
    CommitCursorPages(Cursor);
    return true;
}

bool TORQMemoryTableData::DeleteRecord(TORQCursor* Cursor, TORQRecordChange Change) {
    TORQTableLock lock(*this);
    TORQMemoryRecordManager* rm = MemoryRecordManager();
    if (rm == nullptr) RaiseNative(10013, "Nil pointer occured");
    const TORQRecordID id = Cursor->CurrentRecordID;
    const int32_t slot = id.PageNo;
    TORQMemoryBlock stored;
    if (rm->IsLive(slot) && rm->RecordSize > 0) {
        stored = TORQMemoryBlock(rm->RecordSize);
        std::memcpy(stored.Data(), rm->SlotData(slot), static_cast<size_t>(rm->RecordSize));
    }
    // Neighbours are probed while the record and its index keys still exist, to place the cursor
    // after the delete.
    const TNeighbours neighbours = ProbeNeighbours(Cursor, nullptr, Change.NoPlace);
    DeleteIndexKeys(Cursor);
    TORQRecordID deleted = id;
    const int32_t stamp = rm->ChangeStamp;
    if (!rm->DeleteRecord(SessionIDOf(Cursor), deleted)) return false;
    // true marks a delete, with the stamp read before it.
    KeepRecordBitmap(Cursor, id, true, stamp);
    PlaceAfterDelete(Cursor, neighbours, static_cast<const uint8_t*>(stored.Data()), Change.NoPlace);
    CommitCursorPages(Cursor);
    // The record is gone: its blocks with it, and the cursor's copy forgets them.
    if (stored.Data() != nullptr) {
        FreeReplacedBlobs(static_cast<const uint8_t*>(stored.Data()), nullptr);
        // Fields whose handle no longer names a live block are set to NoHandle, so the buffer
        // reads them as null; a pending block still live keeps its handle.
        if (Cursor->CurrentRecord != nullptr) {
            const TORQFieldDefs& defs = FieldManager->FieldDefs;
            for (int32_t i = 0; i < defs.GetCount(); ++i)
                if (IsBlobBaseType(defs.GetItem(i)->BaseType) && !GetBit(Cursor->CurrentRecord, i) &&
                    FBlobs.Block(HandleOf(Cursor->CurrentRecord, *defs.GetItem(i))) == nullptr)
                    SetHandle(Cursor->CurrentRecord, i, TORQBlobHandleTable::NoHandle);
        }
    }
    return true;
}

void TORQMemoryTableData::SetPhysicalRecNo(TORQCursor* Cursor, int64_t RecNo) {
    TORQTableLock lock(*this);
    TORQMemoryRecordManager* rm = MemoryRecordManager();
    if (rm == nullptr) RaiseNative(10074, "Nil pointer occured");
    // A negative slot means the number has no slot; the cursor then stays where it was.
    const int32_t slot = rm->SlotOfNumber(RecNo);
    if (slot >= 0) Cursor->CurrentRecordID = TORQMemoryRecordManager::SlotID(slot);
}

int64_t TORQMemoryTableData::GetPhysicalRecNo(TORQCursor* Cursor) {
    TORQTableLock lock(*this);
    TORQMemoryRecordManager* rm = MemoryRecordManager();
    if (rm == nullptr) RaiseNative(10033, "Nil pointer occured");
    // The slot number held in PageNo is mapped back to a record number.
    return rm->NumberOfSlot(Cursor->CurrentRecordID.PageNo);
}

int64_t TORQMemoryTableData::GetPhysicalRecordCount(TORQCursor*) {
    TORQTableLock lock(*this);
    if (RecordManager == nullptr) RaiseNative(10009, "Nil pointer occured");
    // This counts live records, not MaxSlot + 1.
    return RecordManager->RecordCount;
}

int64_t TORQMemoryTableData::GetLastAutoincValue(int32_t FieldNo, TORQCursor* Cursor) {
    // Without a cursor, the field manager is asked with no session.
    return FieldManager->GetLastAutoincValue(Cursor != nullptr ? Cursor->Session : nullptr, FieldNo);
}

// ---------------------------------------------------------------------------------
// Database

TORQMemoryDatabaseData::TORQMemoryDatabaseData() { DatabaseName = "MEMORY"; }

// The base frees the tables without any check; DropAllTables is the checked road.
TORQMemoryDatabaseData::~TORQMemoryDatabaseData() = default;

void TORQMemoryDatabaseData::ConnectSession(TORQBaseSession* Session) {
    // Every session of the memory database gets session id 0, set before the base connects it.
    Session->SessionID = 0;
    TORQDatabaseData::ConnectSession(Session);
}

TORQTableData* TORQMemoryDatabaseData::CreateTableData(TORQCursor* Cursor) {
    // Each memory table is created with a record growth of 1000 and registered through EnterTable.
    return EnterTable(std::make_unique<TORQMemoryTableData>(this, 1000), Cursor);
}

// 10258 is the code DeleteAllTables receives for an empty entry.
void TORQMemoryDatabaseData::DropAllTables() { DeleteAllTables(10258); }

// The database is looked up in the in-process database list under the name "MEMORY".
TORQMemoryDatabaseData& MemoryDatabase() { return ListedInProcessDatabase<TORQMemoryDatabaseData>("MEMORY"); }

}  // namespace orq
