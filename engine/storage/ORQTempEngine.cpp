/*
 * Keeps the rows, index pages and BLOB values of temporary tables. TORQTemporaryRecordManager
 * appends fixed-size records to one growing memory block up to a limit and puts later records in a
 * spill file; it never updates or deletes them. TORQTemporaryPageManager gives pages to an inner
 * memory page store up to a page limit and writes later pages to its own spill file.
 * TORQTemporaryTableData owns one of each plus a BLOB stream, takes the table lock in its public
 * calls and commits session pages after changes. TORQTemporaryDatabaseData creates these tables
 * under the name "TEMP".
 */
#include "engine/storage/ORQTempEngine.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "engine/foundation/ORQCompressedStream.h"
#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQLocalBLOBStream.h"

namespace orq {

// Each call opens a new file stream, in fmCreate mode, on the name GetTemporaryFileName returns.
std::unique_ptr<TORQStream> CreateSpillFile() {
    return std::make_unique<TORQFileStream>(GetTemporaryFileName(), fmCreate, true);
}

namespace {

// Negative values become 0 and values above INT32_MAX become INT32_MAX, e.g. -5 gives 0 and
// 3,000,000,000 gives 2,147,483,647.
int32_t ClampToInt32(int64_t Value) { return static_cast<int32_t>(std::clamp<int64_t>(Value, 0, INT32_MAX)); }

}  // namespace

// ---------------------------------------------------------------------------------
// Record manager

TORQTemporaryRecordManager::TORQTemporaryRecordManager(int32_t RecordSize, bool KeepInMemory, int32_t RecordGrowth,
                                                       int32_t WriteBufferRecords, int64_t AvailableMemory)
    : WriteBufferRecords(std::max(WriteBufferRecords, 1)),
      WriteBufferSize(0),
      MemoryLimit(0),
      RecordGrowth(std::max(RecordGrowth, 1)),
      KeepInMemory(KeepInMemory ? 1 : 0) {
    // Checked first, because the buffer size and the memory limit below are both derived from it.
    if (RecordSize <= 0) RaiseNativeFmt(10124, "Invalid record size = %d", {RecordSize});
    this->RecordSize = RecordSize;
    // Computed in 64 bits, e.g. 10 buffered records of 200 bytes give 2000 bytes; the initializer
    // already raised WriteBufferRecords and RecordGrowth to at least 1.
    WriteBufferSize = static_cast<int64_t>(this->WriteBufferRecords) * RecordSize;
    MemoryLimit = ComputeMemoryLimit(AvailableMemory, RecordSize);
}

TORQTemporaryRecordManager::~TORQTemporaryRecordManager() {
    try {
        GlobalMemoryManager().FreeAndNillMem(MemoryBlock);
        GlobalMemoryManager().FreeAndNillMem(WriteBuffer);
    } catch (...) {
        // An overrun is counted by the memory manager; a destructor raises nothing.
    }
}

// Counts how many records may stay in memory: a tenth of the available bytes divided by the record
// size. For example, 100,000,000 bytes with 100-byte records gives 100,000. A result of 0 sends
// every record to the spill file unless KeepInMemory is set.
int32_t TORQTemporaryRecordManager::ComputeMemoryLimit(int64_t AvailableMemory, int32_t RecordSize) {
    if (AvailableMemory <= 0 || RecordSize <= 0) return 0;
    return ClampToInt32(AvailableMemory / 10 / RecordSize);
}

// Packs PageNo into the low 32 bits (read as unsigned) and SlotNo into the bits above. PageNo 5
// with SlotNo 1 gives 5 + 2^32. NumberToId is the inverse for numbers below 2^48.
int64_t TORQTemporaryRecordManager::IdToNumber(const TORQRecordID& RecordID) {
    return static_cast<int64_t>(static_cast<uint32_t>(RecordID.PageNo)) |
           (static_cast<int64_t>(RecordID.SlotNo) << 32);
}

TORQRecordID TORQTemporaryRecordManager::NumberToId(int64_t Number) {
    const auto n = static_cast<uint64_t>(Number);
    return TORQRecordID{static_cast<int32_t>(static_cast<uint32_t>(n)), static_cast<uint16_t>(n >> 32)};
}

// Returns the manager to its just-constructed state, so the next insert gets number 0 again.
void TORQTemporaryRecordManager::EmptyRecords(int32_t) {
    // The spill file goes with its stream; the blocks go back to the memory manager.
    SpillStream.reset();
    // Bitmaps and temporary indexes of the old records must see the table change.
    ++ChangeStamp;
    RecordCount = 0;
    MemoryRecords = 0;
    BufferedRecords = 0;
    MemoryCapacity = 0;
    GlobalMemoryManager().FreeAndNillMem(MemoryBlock);
    GlobalMemoryManager().FreeAndNillMem(WriteBuffer);
}

// Returns false only when the block cannot grow at all: the memory limit is reached or the
// capacity would pass INT32_MAX. With capacity 4000, RecordGrowth 1000 and MemoryLimit 5500, the
// wide step is 4000 + 2000 = 6000, cut to 5500; the narrow step is 5000. The block is first
// resized to 5500.
bool TORQTemporaryRecordManager::StoreInMemory(const uint8_t* Record) {
    if (MemoryRecords >= MemoryCapacity) {
        // The block grows by half its size, at least RecordGrowth records: a fixed step
        // copies the whole block again every RecordGrowth records. When the larger block
        // cannot be had, one step of RecordGrowth is tried still.
        auto capacityAfter = [&](int64_t Step) {
            int64_t capacity = static_cast<int64_t>(MemoryCapacity) + Step;
            if (KeepInMemory == 0) capacity = std::min<int64_t>(capacity, MemoryLimit);
            return capacity;
        };
        const int64_t wide = capacityAfter(std::max<int64_t>(RecordGrowth, MemoryCapacity / 2));
        int64_t capacity = capacityAfter(RecordGrowth);
        // With KeepInMemory off, capacity is capped at MemoryLimit, so record numbers below
        // MemoryLimit are in memory and the rest are spilled. ReadRecordData relies on this.
        if (capacity > INT32_MAX || capacity <= MemoryRecords) return false;
        // The block is replaced only when the larger one could be had.
        if (wide > capacity && wide <= INT32_MAX) {
            try {
                GlobalMemoryManager().ReallocMem(MemoryBlock, wide * RecordSize);
                capacity = wide;
            } catch (const EORQException&) {
                // Should this smaller resize also throw, the exception reaches InsertRecord, which
                // reports failure, and MemoryCapacity is left unchanged.
                GlobalMemoryManager().ReallocMem(MemoryBlock, capacity * RecordSize);
            }
        } else {
            GlobalMemoryManager().ReallocMem(MemoryBlock, capacity * RecordSize);
        }
        MemoryCapacity = static_cast<int32_t>(capacity);
    }
    std::memcpy(MemoryBlock + static_cast<int64_t>(MemoryRecords) * RecordSize, Record,
                static_cast<size_t>(RecordSize));
    ++MemoryRecords;
    return true;
}

// The spill stream and the write buffer are created on first use. The new record's number is
// RecordCount, which the caller increments afterwards.
void TORQTemporaryRecordManager::StoreSpilled(const uint8_t* Record) {
    if (SpillStream == nullptr) SpillStream = SpillStreamFactory();
    if (WriteBuffer == nullptr) WriteBuffer = static_cast<uint8_t*>(GlobalMemoryManager().AllocMem(WriteBufferSize));
    FlushWriteBuffer();
    std::memcpy(WriteBuffer + static_cast<int64_t>(BufferedRecords) * RecordSize, Record,
                static_cast<size_t>(RecordSize));
    ++BufferedRecords;
}

// The buffered records are the last BufferedRecords counted in RecordCount, so the first of them
// has number RecordCount - BufferedRecords. BufferedRecords is cleared only after a complete
// write, so a failed write leaves them still buffered.
void TORQTemporaryRecordManager::FlushWriteBuffer() {
    if (BufferedRecords == 0) return;
    if (BufferedRecords > WriteBufferRecords)
        RaiseNativeFmt(10126, "Invalid record count = %d. Limit is %d", {BufferedRecords, WriteBufferRecords});
    SeekStreamChecked(*SpillStream, 10128, SpillOffset(RecordCount - BufferedRecords, MemoryLimit, RecordSize));
    const int64_t bytes = static_cast<int64_t>(BufferedRecords) * RecordSize;
    if (SpillStream->Write(WriteBuffer, bytes) != bytes) RaiseNative(10125, "Error writing to stream");
    BufferedRecords = 0;
}

// A record goes to memory while the block has room, in keep-in-memory mode, or while the block may
// still grow toward MemoryLimit; otherwise it goes to the spill file. Any exception is turned into
// a false result.
bool TORQTemporaryRecordManager::InsertRecord(int32_t, const uint8_t* Record, TORQRecordID& RecordID) {
    try {
        const bool inMemory = MemoryRecords < MemoryCapacity || KeepInMemory != 0 || MemoryCapacity < MemoryLimit;
        if (inMemory) {
            if (!StoreInMemory(Record)) return false;
        } else {
            StoreSpilled(Record);
        }
    } catch (...) {
        // The record was not placed: the count and the stamp stay.
        return false;
    }
    // The ID is taken before the increment, so the first record is number 0 and numbers stay
    // dense.
    RecordID = NumberToId(RecordCount);
    ++RecordCount;
    ++ChangeStamp;
    return true;
}

// Records here are append-only: changing or removing one always reports failure.
bool TORQTemporaryRecordManager::UpdateRecord(int32_t, const uint8_t*, const TORQRecordID&) { return false; }
bool TORQTemporaryRecordManager::DeleteRecord(int32_t, TORQRecordID&) { return false; }

// N is a 0-based record number. A bad number, a null buffer or any EORQException raised inside is
// reported as error 10127.
void TORQTemporaryRecordManager::ReadRecordData(int64_t N, uint8_t* Buffer) {
    try {
        if (N < 0 || N >= RecordCount || Buffer == nullptr) RaiseNative(10127, "Error retrieving record");
        if (KeepInMemory == 0 && N >= MemoryLimit) {
            if (SpillStream == nullptr) RaiseNative(10127, "Error retrieving record");
            // A record still in the write buffer reaches the file first.
            FlushWriteBuffer();
            SeekStreamChecked(*SpillStream, 10129, SpillOffset(N, MemoryLimit, RecordSize));
            ReadStreamChecked(Buffer, RecordSize, *SpillStream, 10130);
        } else {
            std::memcpy(Buffer, MemoryBlock + N * RecordSize, static_cast<size_t>(RecordSize));
        }
    } catch (const EORQException&) {
        RaiseNative(10127, "Error retrieving record");
    }
}

// Result starts as grError, so every early return without another result reports an error. An
// empty table answers grEOF in every mode. At the beginning only gmNext moves, to record 0. At the
// end only gmPrior moves, to the last record. Otherwise the move is relative to the number packed
// in RecordID.
void TORQTemporaryRecordManager::ReadRecord(int32_t, TORQGetRecordRequest& Request) {
    Request.Result = grError;
    if (RecordCount == 0) {
        Request.Result = grEOF;
        return;
    }
    int64_t n;
    if (Request.AtBeginning) {
        if (Request.Mode != gmNext) {
            if (Request.Mode == gmPrior) Request.Result = grBOF;
            return;
        }
        n = 0;
        Request.AtBeginning = 0;
    } else if (Request.AtEnd) {
        if (Request.Mode != gmPrior) {
            if (Request.Mode == gmNext) Request.Result = grEOF;
            return;
        }
        n = RecordCount - 1;
        Request.AtEnd = 0;
    } else {
        const int64_t current = IdToNumber(Request.RecordID);
        if (Request.Mode == gmCurrent) {
            // A current position past the end cannot be reread.
            if (current >= RecordCount) return;
            n = current;
        } else if (Request.Mode == gmNext) {
            if (current >= RecordCount - 1) {
                Request.Result = grEOF;
                return;
            }
            n = current + 1;
        } else if (Request.Mode == gmPrior) {
            if (current == 0) {
                Request.Result = grBOF;
                return;
            }
            // A position past the end steps back to the last record, e.g. current 10 in a 5-record
            // table gives 4.
            n = std::min(current - 1, RecordCount - 1);
        } else {
            return;
        }
    }
    try {
        ReadRecordData(n, Request.RecordBuffer);
    } catch (const EORQException&) {
        // When the read fails, RecordID keeps its old value and Result stays grError.
        return;
    }
    Request.RecordID = NumberToId(n);
    Request.Result = grOK;
}

int32_t TORQTemporaryRecordManager::CompareRecordIds(const TORQRecordID& A, const TORQRecordID& B) {
    const int64_t a = IdToNumber(A), b = IdToNumber(B);
    if (a == b) return 0;
    return a > b ? 1 : -1;
}

int64_t TORQTemporaryRecordManager::EstimateRecordsBefore(int32_t, const TORQRecordID& RecordID) {
    return GetRecordPosition(RecordID);
}

// Returns a 1-based position, or -1 for a number past the end. This position is exact because
// record numbers are dense, which is why EstimateRecordsBefore can return it.
int64_t TORQTemporaryRecordManager::GetRecordPosition(const TORQRecordID& RecordID) const {
    const int64_t n = IdToNumber(RecordID);
    return n < RecordCount ? n + 1 : -1;
}

// ---------------------------------------------------------------------------------
// Page manager

TORQTemporaryPageManager::TORQTemporaryPageManager(bool KeepInMemory, int64_t AvailableMemory)
    : TORQPageManager(AvailableMemory),
      KeepInMemory(KeepInMemory ? 1 : 0),
      MemoryPageLimit(AvailableMemory > 0 ? ClampToInt32(AvailableMemory / 10 / TemporaryPageSize) : 0),
      MemoryPages(std::make_unique<TORQMemoryPageManager>(AvailableMemory)) {
    // Temporary pages have no header, so the whole page holds data.
    PageSize = TemporaryPageSize;
    HeaderSize = 0;
    DataSize = TemporaryPageSize;
}

TORQTemporaryPageManager::~TORQTemporaryPageManager() {
    // Page objects may borrow the inner store's blocks: drop them first.
    FreeAll();
}

// A number is allocated only if it is inside both the high-water mark and the bitmap and its bit
// is set.
bool TORQTemporaryPageManager::IsAllocated(int32_t PageNo) const {
    return PageNo >= 0 && PageNo < PageNumberCount && PageNo < PageBits.BitCount() && PageBits.GetBit(PageNo);
}

// PageNumberCount is one past the highest number ever marked, and FreePage never lowers it.
// PageCount counts the pages currently allocated.
void TORQTemporaryPageManager::MarkAllocated(int32_t PageNo) {
    if (PageNo >= PageBits.BitCount()) {
        // Grown by half again, so handing out numbers one by one stays linear.
        const int64_t size = std::max<int64_t>(int64_t{PageNo} + 1, int64_t{PageBits.BitCount()} * 3 / 2 + 64);
        PageBits.SetSize(ClampToInt32(size));
    }
    PageBits.SetBit(PageNo, true);
    PageNumberCount = std::max(PageNumberCount, PageNo + 1);
    ++PageCount;
}

// The inner store picks the number of a memory page. If marking that number fails, the inner page
// is released, so the two stores never disagree. A spilled page always takes the next number after
// the high-water mark, and the spill file is lengthened when it ends before that page does.
void TORQTemporaryPageManager::AllocatePage(TORQPage* Page) {
    if (KeepInMemory != 0 || PageNumberCount < MemoryPageLimit) {
        MemoryPages->AllocatePage(Page);
        try {
            MarkAllocated(Page->PageNo);
        } catch (...) {
            MemoryPages->FreePage(Page->PageNo);
            throw;
        }
        return;
    }
    // Keeps number + 1 below from overflowing.
    if (PageNumberCount == INT32_MAX) RaiseNative(20064, "Invalid page number");
    const int32_t number = PageNumberCount;
    if (SpillStream == nullptr) SpillStream = SpillStreamFactory();
    if (SpillStream->Size() < PageOffset(number + 1)) SpillStream->SetSize(SpillGrowthSize(number + 1));
    // A page that borrows its buffer gets its own, since the spilled copy is read and written
    // through this buffer.
    if (Page->Buffer == nullptr || Page->OwnsBuffer == 0) Page->AllocBuffer();
    MarkAllocated(number);
    Page->PageNo = number;
}

// The bit is cleared, but the number stays counted in PageNumberCount, so AllocatePage never hands
// out a freed spilled number again.
void TORQTemporaryPageManager::FreePage(int32_t PageNo) {
    // Freeing a free number would make the counts lie.
    if (!IsAllocated(PageNo)) RaiseNativeFmt(30984, "Page %d is not allocated", {PageNo});
    if (IsInner(PageNo)) MemoryPages->FreePage(PageNo);
    PageBits.SetBit(PageNo, false);
    --PageCount;
}

// A seek or read that falls short returns false, while an unknown number or a missing spill stream
// raises an error.
bool TORQTemporaryPageManager::ReadPage(TORQPage* Page) {
    const int32_t number = Page->PageNo;
    if (!IsAllocated(number)) RaiseNative(10396, "Page allocation not released");
    if (IsInner(number)) return MemoryPages->ReadPage(Page);
    if (SpillStream == nullptr) RaiseNative(30482, "Invalid pointer");
    if (Page->Buffer == nullptr || Page->OwnsBuffer == 0) Page->AllocBuffer();
    const int64_t at = PageOffset(number);
    if (SpillStream->Seek(at, soBeginning) != at) return false;
    return SpillStream->Read(Page->Buffer, TemporaryPageSize) == TemporaryPageSize;
}

void TORQTemporaryPageManager::WritePage(TORQPage* Page) {
    const int32_t number = Page->PageNo;
    if (!IsAllocated(number)) RaiseNative(10397, "Page allocation not released");
    if (IsInner(number)) {
        MemoryPages->WritePage(Page);
        return;
    }
    // Unlike ReadPage, a missing buffer is an error here, because there would be nothing to write.
    if (Page->Buffer == nullptr) RaiseNative(30482, "Invalid pointer");
    if (SpillStream == nullptr) SpillStream = SpillStreamFactory();
    SeekStreamChecked(*SpillStream, 30981, PageOffset(number));
    WriteStreamChecked(Page->Buffer, TemporaryPageSize, *SpillStream, 30982);
}

// ---------------------------------------------------------------------------------
// Table data

TORQTemporaryTableData::TORQTemporaryTableData(TORQDatabaseData* DatabaseData, int32_t RecordGrowth,
                                               int32_t WriteBufferRecords)
    : TORQInProcessTableData(DatabaseData), RecordGrowth(RecordGrowth), WriteBufferRecords(WriteBufferRecords) {}

// The table is emptied while its stores still exist. PageManager only borrows
// TemporaryPageManager, so it is cleared before the owner is destroyed.
TORQTemporaryTableData::~TORQTemporaryTableData() {
    EmptyBeforeFreeing();
    RecordManager.reset();
    BlobStream.reset();
    PageManager = nullptr;
    TemporaryPageManager.reset();
}

int64_t TORQTemporaryTableData::CurrentAvailableMemory() const {
    // A negative AvailableMemory means "ask the memory manager now".
    return AvailableMemory >= 0 ? AvailableMemory : GlobalMemoryManager().GetAvailableMemory();
}

void TORQTemporaryTableData::CreateRecordManager() {
    RecordManager = std::make_unique<TORQTemporaryRecordManager>(FieldManager->FieldDefs.GetMemoryRecordSize(),
                                                                 KeepInMemory != 0, RecordGrowth, WriteBufferRecords,
                                                                 CurrentAvailableMemory());
}

void TORQTemporaryTableData::SetConstraintDefs(const TORQConstraintDefs& Defs) {
    // A fresh constraint manager replaces any earlier one before the base class applies the
    // definitions.
    ConstraintManager = std::make_unique<TORQBaseConstraintManager>(this);
    TORQTableData::SetConstraintDefs(Defs);
}

void TORQTemporaryTableData::CreateTable(TORQCursor* Cursor, const TORQFieldDefs& Fields,
                                         const TORQIndexDefs& Indexes, const TORQConstraintDefs& Constraints) {
    TORQTableLock lock(*this);
    if (Fields.GetCount() == 0) RaiseNative(10132, "Error creating table - no fields were specified");
    if (Cursor != nullptr) {
        // An empty cursor name keeps the current table name. The cursor's InMemory flag decides
        // whether the new stores ever spill.
        if (!Cursor->TableName.empty()) TableName = Cursor->TableName;
        KeepInMemory = Cursor->InMemory != 0 ? 1 : 0;
    }
    // An index manager of an earlier definition would still name the old store.
    IndexManager.reset();
    TemporaryPageManager = std::make_unique<TORQTemporaryPageManager>(KeepInMemory != 0, CurrentAvailableMemory());
    // PageManager is a non-owning alias of the store created just above.
    PageManager = TemporaryPageManager.get();
    DefineTable(Fields, Indexes, Constraints);
    // The BLOB stream exists only while the definition has BLOB fields; every BLOB call raises if
    // it is null.
    BlobStream = HasBlobFields() ? std::make_unique<TORQTemporaryStream>(KeepInMemory != 0) : nullptr;
    IndexManager->BuildAllIndexes(Cursor);
    // Without a cursor the trees were built for session -2, whose pages are committed too.
    CommitCursorPages(Cursor);
}

void TORQTemporaryTableData::EmptyTable(TORQCursor* Cursor) {
    TORQTableLock lock(*this);
    // The BLOB values are dropped only with the records that point into them: should
    // emptying the indexes fail, every record still reads its own value.
    std::unique_ptr<TORQTemporaryStream> blobs;
    // The new stream is created before anything is emptied, so failing to create it leaves the
    // table untouched.
    if (HasBlobFields()) blobs = std::make_unique<TORQTemporaryStream>(KeepInMemory != 0);
    TORQTableData::EmptyTable(Cursor);
    if (RecordManager != nullptr) RecordManager->EmptyRecords(SessionIDOf(Cursor));
    if (blobs != nullptr) BlobStream = std::move(blobs);
    // The indexes were emptied for the cursor's session: its pages are the ones to commit.
    if (TemporaryPageManager != nullptr) TemporaryPageManager->CommitSession(SessionIDOf(Cursor));
}

int32_t TORQTemporaryTableData::AddIndex(const TORQIndexDef& IndexDef, TORQCursor* Cursor) {
    TORQTableLock lock(*this);
    const int32_t id = TORQTableData::AddIndex(IndexDef, Cursor);
    // The pages the new index tree wrote for the cursor's session are committed before the caller
    // sees the index id.
    CommitCursorPages(Cursor);
    return id;
}

int64_t TORQTemporaryTableData::GetMaxRecordNumber(int32_t) {
    // Because numbers are dense, the highest record number is the count itself; with no record
    // manager yet it is 0.
    return RecordManager != nullptr ? RecordManager->RecordCount : 0;
}

int64_t TORQTemporaryTableData::RecordIdToNumber(const TORQRecordID& RecordID) {
    return TORQTemporaryRecordManager::IdToNumber(RecordID);
}

TORQRecordID TORQTemporaryTableData::NumberToRecordId(int64_t Number) {
    return TORQTemporaryRecordManager::NumberToId(Number);
}

// ---------------------------------------------------------------------------------
// BLOBs

int64_t TORQTemporaryTableData::AppendBlob(int32_t BlockCount, int64_t UncompressedSize, int64_t StoredSize,
                                           const std::function<void()>& WriteStored, int32_t SeekCode,
                                           int32_t WriteCode) {
    // Values are only ever appended. The header goes at the current end of the stream: block count
    // in bytes 0-3, uncompressed size in bytes 4-11, stored size in bytes 12-19, all
    // little-endian. The stored bytes follow it. The returned offset is where the header starts.
    TORQStream& s = *BlobStream;
    const int64_t position = s.Size();
    SeekStreamChecked(s, SeekCode, position);
    uint8_t header[BlobHeaderSize];
    StoreLE32(header, static_cast<uint32_t>(BlockCount));
    StoreLE64(header + 4, static_cast<uint64_t>(UncompressedSize));
    StoreLE64(header + 12, static_cast<uint64_t>(StoredSize));
    WriteStreamChecked(header, BlobHeaderSize, s, WriteCode);
    WriteStored();
    return position;
}

// Reads the header written by AppendBlob and leaves the stream just past it, where the stored
// bytes begin.
TORQBlobDataHeader TORQTemporaryTableData::ReadBlobHeader(int64_t Position, int32_t SeekCode, int32_t ReadCode) {
    TORQStream& s = *BlobStream;
    SeekStreamChecked(s, SeekCode, Position);
    uint8_t bytes[BlobHeaderSize];
    ReadStreamChecked(bytes, BlobHeaderSize, s, ReadCode);
    TORQBlobDataHeader header;
    header.BlockCount = static_cast<int32_t>(LoadLE32(bytes));
    header.UncompressedSize = static_cast<int64_t>(LoadLE64(bytes + 4));
    header.StoredSize = static_cast<int64_t>(LoadLE64(bytes + 12));
    // A header that points past the stream would have the reads below run off its end.
    if (header.StoredSize < 0 || header.StoredSize > s.Size() - s.Position())
        RaiseNativeFmt(ReadCode, SCannotReadFromStream, {s.Position(), s.Size(), header.StoredSize, int64_t{0}});
    return header;
}

void TORQTemporaryTableData::StoreBlobStream(TORQCursor* Cursor, int32_t FieldNo, TORQLocalBLOBStream& Stream) {
    TORQTableLock lock(*this);
    // An unchanged value keeps its current offset. An empty value only sets the field's bit, and
    // nothing is appended.
    if (!Stream.Modified()) return;
    if (BlobStream == nullptr) RaiseNative(10144, "Nil pointer occured");
    uint8_t* record = Cursor->CurrentRecord;
    if (record == nullptr) RaiseNative(10144, "Nil pointer occured");
    const TORQFieldDef& f = BlobField(FieldNo);
    if (Stream.Size() == 0) {
        SetBit(record, FieldNo, true);
        return;
    }
    TORQCompressedBLOBStream& compressed = Stream.CompressedStream();
    TORQStream& stored = Stream.BaseStream();
    // The compressed stream's size is recorded as the uncompressed size and the base stream's size
    // as the stored size; only the base stream's bytes are copied.
    const int64_t position =
        AppendBlob(static_cast<int32_t>(compressed.Descriptor().BlockCount), compressed.Size(), stored.Size(),
                   [&] { stored.SaveToStream(*BlobStream); }, 10422, 10145);
    // The record points at the value only once all of it was written.
    StoreLE64(record + f.MemoryOffset, static_cast<uint64_t>(position));
    SetBit(record, FieldNo, false);
}

void TORQTemporaryTableData::CheckBlobStore(int32_t Code) const {
    if (BlobStream == nullptr) RaiseNative(Code, "Nil pointer occured");
}

void TORQTemporaryTableData::LoadStoredBlob(const uint8_t* Record, int32_t FieldNo, TORQTemporaryStream& Stored,
                                            TORQBLOBDescriptor& Descriptor) {
    // The record field holds the 64-bit offset of the value's header in BlobStream.
    const auto position = static_cast<int64_t>(LoadLE64(Record + BlobField(FieldNo).MemoryOffset));
    const TORQBlobDataHeader header = ReadBlobHeader(position, 10141, 10142);
    if (header.StoredSize > 0) Stored.LoadFromStreamRange(*BlobStream, position + BlobHeaderSize, header.StoredSize);
    Descriptor.BlockCount = header.BlockCount;
    Descriptor.UncompressedSize = header.UncompressedSize;
}

// Hands back the stored bytes of one value together with its header, and puts the BLOB stream back
// at the position it had before the read.
void TORQTemporaryTableData::ReadStoredBlob(const TORQFieldDef& Field, const uint8_t* Record, uint8_t*& Data,
                                            TORQBlobDataHeader& Header) {
    TORQStream& s = *BlobStream;
    const int64_t kept = s.Position();
    const TORQBlobDataHeader header =
        ReadBlobHeader(static_cast<int64_t>(LoadLE64(Record + Field.MemoryOffset)), 10509, 10510);
    TORQMemoryBlock bytes;
    if (header.StoredSize > 0) {
        bytes = TORQMemoryBlock(header.StoredSize);
        ReadStreamChecked(bytes.Data(), header.StoredSize, s, 10510);
    }
    s.Seek(kept, soBeginning);
    Header = header;
    // The block gives up its bytes to the caller, who then owns Data.
    Data = static_cast<uint8_t*>(bytes.Release());
}

void TORQTemporaryTableData::WriteBlob(TORQCursor* Cursor, int32_t FieldNo, const uint8_t* Data,
                                       const TORQBlobDataHeader& Header, uint8_t* Record) {
    TORQTableLock lock(*this);
    if (BlobStream == nullptr) RaiseNative(10506, "Nil pointer occured");
    // An explicit record wins; otherwise the cursor's current record is used.
    if (Record == nullptr && Cursor != nullptr) Record = Cursor->CurrentRecord;
    if (Record == nullptr) RaiseNative(10506, "Nil pointer occured");
    const TORQFieldDef& f = BlobField(FieldNo);
    if (Header.UncompressedSize == 0) {
        SetBit(Record, FieldNo, true);
        return;
    }
    // A negative stored size, or stored bytes with no data pointer, is refused before anything is
    // appended.
    if (Header.StoredSize < 0 || (Header.StoredSize > 0 && Data == nullptr))
        RaiseNative(30980, "Nil pointer occured");
    const int64_t position = AppendBlob(
        Header.BlockCount, Header.UncompressedSize, Header.StoredSize,
        [&] {
            if (Header.StoredSize > 0) WriteStreamChecked(Data, Header.StoredSize, *BlobStream, 10508);
        },
        10507, 10508);
    StoreLE64(Record + f.MemoryOffset, static_cast<uint64_t>(position));
    SetBit(Record, FieldNo, false);
}

// ---------------------------------------------------------------------------------
// Records

namespace {
// Counts, across all tables, the calls that took the table lock to insert at least one record;
// relaxed order suffices for a plain counter.
std::atomic<int64_t> GInsertLockPeriods{0};
}  // namespace

int64_t TORQTemporaryTableData::InsertLockPeriods() { return GInsertLockPeriods.load(std::memory_order_relaxed); }

bool TORQTemporaryTableData::InsertRecord(TORQCursor* Cursor) {
    uint8_t* const record = Cursor->CurrentRecord;
    int32_t inserted = 0;
    return InsertRecords(Cursor, &record, 1, inserted);
}

// Stops at the first record the record manager refuses and returns false. The records placed
// before that stay, and Inserted says how many. The change stamp is read before each insert and
// given to NoteInserted with that record's ID. Cursor->CurrentRecord is left on the last record
// tried.
bool TORQTemporaryTableData::InsertRecords(TORQCursor* Cursor, uint8_t* const* Records, int32_t Count,
                                           int32_t& Inserted) {
    Inserted = 0;
    if (Count <= 0) return true;
    TORQTableLock lock(*this);
    GInsertLockPeriods.fetch_add(1, std::memory_order_relaxed);
    if (RecordManager == nullptr) RaiseNative(10134, "Nil pointer occured");
    const int32_t session = SessionIDOf(Cursor);
    const bool inTransaction = InTransaction(Cursor);
    bool placed = true;
    try {
        for (int32_t i = 0; i < Count; ++i) {
            uint8_t* const record = Records[i];
            if (record == nullptr) RaiseNative(10135, "Nil pointer occured");
            Cursor->CurrentRecord = record;
            TORQRecordID id;
            const int32_t stamp = RecordManager->ChangeStamp;
            if (!RecordManager->InsertRecord(session, record, id)) {
                placed = false;
                break;
            }
            NoteInserted(Cursor, id, stamp);
            ++Inserted;
        }
    } catch (...) {
        // The records placed before the fault keep their pages, as their own inserts
        // would have committed them; the fault is the one reported.
        try {
            if (Inserted > 0) CommitSessionPages(session, inTransaction);
        } catch (...) {
        }
        throw;
    }
    // Pages are committed once per call, not once per record.
    if (Inserted > 0) CommitSessionPages(session, inTransaction);
    return placed;
}

bool TORQTemporaryTableData::DeleteRecord(TORQCursor*, TORQRecordChange) { return false; }
bool TORQTemporaryTableData::UpdateRecord(TORQCursor*, TORQRecordChange) { return false; }

void TORQTemporaryTableData::SetPhysicalRecNo(TORQCursor* Cursor, int64_t RecNo) {
    TORQTableLock lock(*this);
    if (RecordManager == nullptr) RaiseNative(10136, "Nil pointer occured");
    // RecNo is 1-based, and 0 or 1 both select the first record, e.g. RecNo 5 selects record
    // number 4.
    Cursor->CurrentRecordID = TORQTemporaryRecordManager::NumberToId(RecNo < 2 ? 0 : RecNo - 1);
}

int64_t TORQTemporaryTableData::GetPhysicalRecNo(TORQCursor* Cursor) {
    TORQTableLock lock(*this);
    if (RecordManager == nullptr) RaiseNative(10137, "Nil pointer occured");
    // Gives back the 1-based number, so a value set through SetPhysicalRecNo with RecNo 2 or more
    // reads back unchanged.
    return TORQTemporaryRecordManager::IdToNumber(Cursor->CurrentRecordID) + 1;
}

int64_t TORQTemporaryTableData::GetPhysicalRecordCount(TORQCursor*) {
    TORQTableLock lock(*this);
    if (RecordManager == nullptr) RaiseNative(10133, "Nil pointer occured");
    return RecordManager->RecordCount;
}

// ---------------------------------------------------------------------------------
// Database

TORQTemporaryDatabaseData::TORQTemporaryDatabaseData() { DatabaseName = "TEMP"; }

// The base frees the tables without any check; DropAllTables is the checked road.
TORQTemporaryDatabaseData::~TORQTemporaryDatabaseData() = default;

TORQTableData* TORQTemporaryDatabaseData::CreateTableData(TORQCursor* Cursor) {
    // Every temporary table grows its record block by at least 1000 records and has a 10-record
    // write buffer.
    return EnterTable(std::make_unique<TORQTemporaryTableData>(this, 1000, 10), Cursor);
}

// Error code 10379 is the one DeleteAllTables is given for this database.
void TORQTemporaryDatabaseData::DropAllTables() { DeleteAllTables(10379); }

TORQTemporaryDatabaseData& TemporaryDatabase() {
    // All callers share the single in-process database listed under "TEMP".
    return ListedInProcessDatabase<TORQTemporaryDatabaseData>("TEMP");
}

}  // namespace orq
