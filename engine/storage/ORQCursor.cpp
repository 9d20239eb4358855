/*
 * Provides the base behaviour of the storage layer's cursor and session: record-id encoding and
 * ordering, a session's list of named objects, and the cursor's field access, buffer sizing, saved
 * positions, projection, range and filter setup. Most virtual operations of both classes have no
 * base behaviour and raise 30339 naming the method, so a concrete class must supply them. Field
 * access maps a projected field number through its BaseFieldNo to a FieldDefs entry, whose
 * MemoryOffset and MemorySize place the value in a record buffer and whose number is its bit in
 * the null bitmap. Changing the index, range or filter calls ResetRecordBitmap, which drops
 * everything learned under the old view. CalculateRecordSizes must run before buffers are
 * allocated or cleared.
 */
#include "engine/storage/ORQCursor.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQFieldManager.h"

namespace orq {

namespace {
// One message format is shared by every field-number check below; only the error code differs
// (10005, 10006, 10317, 20191, 20192, 20193), so the code tells which check failed.
constexpr std::string_view SInvalidFieldNo = "Invalid field number - FieldNo = %d, FieldCount = %d";
}  // namespace

// Writes 6 bytes little-endian, page first: PageNo 258 and SlotNo 3 give 02 01 00 00 03 00.
// FromBytes reads the same layout back, so the pair round-trips.
void TORQRecordID::ToBytes(uint8_t* Dest) const {
    StoreLE32(Dest, static_cast<uint32_t>(PageNo));
    StoreLE16(Dest + 4, SlotNo);
}

TORQRecordID TORQRecordID::FromBytes(const uint8_t* Source) {
    return TORQRecordID{static_cast<int32_t>(LoadLE32(Source)), LoadLE16(Source + 4)};
}

// Orders by page, compared as signed, then by slot: {-1, 9} sorts before {0, 0}, and {4, 2} before
// {4, 7}.
int32_t CompareRecordIDs(const TORQRecordID& A, const TORQRecordID& B) {
    if (A.PageNo != B.PageNo) return A.PageNo < B.PageNo ? -1 : 1;
    if (A.SlotNo != B.SlotNo) return A.SlotNo < B.SlotNo ? -1 : 1;
    return 0;
}

void RaiseNotOverridden(std::string_view Method, std::string_view ClassName) {
    // The header declares this [[noreturn]], which is what lets the stubs of non-void methods
    // below end without a return.
    RaiseNativeFmt(30339, "The method '%s' not overrided in class '%s'", {Method, ClassName});
}

// ---------------------------------------------------------------------------------
// TORQBaseSession

TORQBaseSession::TORQBaseSession() = default;
TORQBaseSession::~TORQBaseSession() = default;

namespace {
constexpr std::string_view SSession = "TORQBaseSession";
}  // namespace

// Session stubs name the class through the fixed SSession string, while cursor stubs use the
// virtual ClassName(), so a subclass's name shows in their message.
bool TORQBaseSession::GetConnected() { RaiseNotOverridden("GetConnected", SSession); }
void TORQBaseSession::SetConnected(bool) { RaiseNotOverridden("SetConnected", SSession); }
bool TORQBaseSession::GetRecoveryMode() { RaiseNotOverridden("GetRecoveryMode", SSession); }
void TORQBaseSession::SetRecoveryMode(bool) { RaiseNotOverridden("SetRecoveryMode", SSession); }
void TORQBaseSession::CreateDatabase() { RaiseNotOverridden("CreateDatabase", SSession); }
void TORQBaseSession::DropDatabase() { RaiseNotOverridden("DropDatabase", SSession); }
void TORQBaseSession::SetDatabaseName(const std::string&) { RaiseNotOverridden("SetDatabaseName", SSession); }
void TORQBaseSession::GetTablesList(std::vector<std::string>&) { RaiseNotOverridden("GetTablesList", SSession); }
bool TORQBaseSession::TableExists(const std::string&) { RaiseNotOverridden("TableExists", SSession); }
void TORQBaseSession::StartTransaction() { RaiseNotOverridden("StartTransaction", SSession); }
void TORQBaseSession::Commit(bool) { RaiseNotOverridden("Commit", SSession); }
void TORQBaseSession::Rollback() { RaiseNotOverridden("Rollback", SSession); }
void TORQBaseSession::FlushBuffers() { RaiseNotOverridden("FlushBuffers", SSession); }

// Only the first entry with the same identity is replaced: by name when Obj's ObjectID is -1,
// otherwise by id. Re-adding the very object already held returns early, so it is not removed and
// then added back.
void TORQBaseSession::SetNamedObject(TORQSessionNamedObject* Obj) {
    if (Obj == nullptr) return;
    for (int32_t i = 0; i < NamedObjects.Count(); ++i) {
        TORQSessionNamedObject* old = NamedObjects[i];
        const bool same = Obj->ObjectID == -1 ? SameName(old->Name, Obj->Name) : old->ObjectID == Obj->ObjectID;
        if (!same) continue;
        if (old == Obj) return;  // already held
        // The list was built to own its entries, so the replaced object goes with it before Obj is
        // added.
        NamedObjects.Delete(i);
        break;
    }
    NamedObjects.Add(Obj);
}

// A linear scan that answers the first match by SameName, or nil; the result stays owned by the
// session.
TORQSessionNamedObject* TORQBaseSession::FindNamedObjectByName(std::string_view Name) {
    for (int32_t i = 0; i < NamedObjects.Count(); ++i)
        if (SameName(NamedObjects[i]->Name, Name)) return NamedObjects[i];
    return nullptr;
}

TORQSessionNamedObject* TORQBaseSession::FindNamedObjectByID(int32_t ID) {
    for (int32_t i = 0; i < NamedObjects.Count(); ++i)
        if (NamedObjects[i]->ObjectID == ID) return NamedObjects[i];
    return nullptr;
}

// Removes only the first entry with this id; an id no entry has does nothing.
void TORQBaseSession::DeleteNamedObject(int32_t ID) {
    for (int32_t i = 0; i < NamedObjects.Count(); ++i)
        if (NamedObjects[i]->ObjectID == ID) {
            NamedObjects.Delete(i);
            return;
        }
}

// ---------------------------------------------------------------------------------
// TORQCursor: the slots without base code

TORQCursor::~TORQCursor() = default;

// Every cursor slot from here down has no base behaviour and raises 30339, with one exception:
// ReadBlobValue, which answers false.
void TORQCursor::CreateTable(const TORQFieldDefs&, const TORQIndexDefs&, const TORQConstraintDefs&) {
    RaiseNotOverridden("CreateTable", ClassName());
}
void TORQCursor::DeleteTable() { RaiseNotOverridden("DeleteTable", ClassName()); }
void TORQCursor::EmptyTable() { RaiseNotOverridden("EmptyTable", ClassName()); }
void TORQCursor::RenameTable(const std::string&) { RaiseNotOverridden("RenameTable", ClassName()); }
void TORQCursor::InitFieldDefs() { RaiseNotOverridden("InitFieldDefs", ClassName()); }
void TORQCursor::OpenTable(const TORQFieldDefs*, const TORQIndexDefs*, const TORQConstraintDefs*) {
    RaiseNotOverridden("OpenTable", ClassName());
}
void TORQCursor::CloseTable() { RaiseNotOverridden("CloseTable", ClassName()); }
void TORQCursor::LockTableData() { RaiseNotOverridden("LockTableData", ClassName()); }
void TORQCursor::UnlockTableData() { RaiseNotOverridden("UnlockTableData", ClassName()); }
bool TORQCursor::LockTable(uint8_t, int32_t, uint8_t, int32_t) { RaiseNotOverridden("LockTable", ClassName()); }
bool TORQCursor::UnlockTable(uint8_t, uint8_t) { RaiseNotOverridden("UnlockTable", ClassName()); }
void TORQCursor::AddIndex(const TORQIndexDef&) { RaiseNotOverridden("AddIndex", ClassName()); }
void TORQCursor::DeleteIndex(const std::string&) { RaiseNotOverridden("DeleteIndex", ClassName()); }
void TORQCursor::DeleteAllIndexes() { RaiseNotOverridden("DeleteAllIndexes", ClassName()); }
std::string TORQCursor::CreateTemporaryIndex(const std::vector<std::string>&, const std::vector<std::string>&,
                                             const std::vector<std::string>&) {
    RaiseNotOverridden("CreateTemporaryIndex", ClassName());
}
bool TORQCursor::HasIndexForFields(const std::vector<std::string>&, const std::vector<std::string>&,
                                   const std::vector<std::string>&) {
    RaiseNotOverridden("HasIndexForFields", ClassName());
}
void TORQCursor::CopyFieldValue(int32_t, bool, TORQCursor&, int32_t) {
    RaiseNotOverridden("CopyFieldValue", ClassName());
}
void TORQCursor::InitRecord(uint8_t*, bool) { RaiseNotOverridden("InitRecord", ClassName()); }
int64_t TORQCursor::GetRecordCount() { RaiseNotOverridden("GetRecordCount", ClassName()); }
uint8_t TORQCursor::GetRecord(uint8_t) { RaiseNotOverridden("GetRecord", ClassName()); }
void TORQCursor::SetRecNo(int64_t) { RaiseNotOverridden("SetRecNo", ClassName()); }
int64_t TORQCursor::GetRecNo() { RaiseNotOverridden("GetRecNo", ClassName()); }
void TORQCursor::First() { RaiseNotOverridden("First", ClassName()); }
void TORQCursor::Last() { RaiseNotOverridden("Last", ClassName()); }
void TORQCursor::BeginInsert() { RaiseNotOverridden("BeginInsert", ClassName()); }
void TORQCursor::Edit() { RaiseNotOverridden("Edit", ClassName()); }
void TORQCursor::CancelRecord(bool) { RaiseNotOverridden("CancelRecord", ClassName()); }
void TORQCursor::PostRecord(bool) { RaiseNotOverridden("PostRecord", ClassName()); }
void TORQCursor::DeleteRecord() { RaiseNotOverridden("DeleteRecord", ClassName()); }
void TORQCursor::SetTemporaryIndex(const std::vector<std::string>&, const std::vector<std::string>&,
                                   const std::vector<std::string>&) {
    RaiseNotOverridden("SetTemporaryIndex", ClassName());
}
void TORQCursor::SetFilter(const std::string&, bool, bool) { RaiseNotOverridden("SetFilter", ClassName()); }
void TORQCursor::CancelFilter() { RaiseNotOverridden("CancelFilter", ClassName()); }
bool TORQCursor::Locate(const std::vector<std::string>&, const classlib::Variant&, uint8_t) {
    RaiseNotOverridden("Locate", ClassName());
}
bool TORQCursor::GotoBookmark(const TORQRecordID&) { RaiseNotOverridden("GotoBookmark", ClassName()); }
bool TORQCursor::FindKey(const std::string&, bool, const classlib::Variant&) {
    RaiseNotOverridden("FindKey", ClassName());
}
TORQLocalBLOBStream* TORQCursor::OpenBlob(bool, bool, bool, uint8_t, int32_t) {
    RaiseNotOverridden("OpenBlob", ClassName());
}
void TORQCursor::CloseBlob(int32_t) { RaiseNotOverridden("CloseBlob", ClassName()); }
void TORQCursor::CloseBlobStream(TORQLocalBLOBStream&) { RaiseNotOverridden("CloseBlobStream", ClassName()); }
// False with empty Bytes and Opened false tells the caller this cursor has no direct route, so it
// opens a stream through OpenBlob instead.
bool TORQCursor::ReadBlobValue(bool, bool, bool, int32_t, std::string& Bytes, bool& Opened) {
    Bytes.clear();
    Opened = false;
    return false;
}
void TORQCursor::FreeBlobs(bool) { RaiseNotOverridden("FreeBlobs", ClassName()); }
int64_t TORQCursor::GetLastAutoincValue(int32_t) { RaiseNotOverridden("GetLastAutoincValue", ClassName()); }
void TORQCursor::BeginUpdateBatch() { RaiseNotOverridden("BeginUpdateBatch", ClassName()); }
void TORQCursor::CommitBatch() { RaiseNotOverridden("CommitBatch", ClassName()); }
void TORQCursor::RollbackBatch() { RaiseNotOverridden("RollbackBatch", ClassName()); }
bool TORQCursor::CheckConstraints(bool) { RaiseNotOverridden("CheckConstraints", ClassName()); }

// ---------------------------------------------------------------------------------
// TORQCursor: base code

void TORQCursor::RenameField(const std::string& OldName, const std::string& NewName) {
    // Both lookups run before anything changes, so a failed rename leaves the field as it was. A
    // NewName equal to OldName finds the field itself and raises 30346.
    TORQFieldDef* f = FieldDefs.FindByName(OldName);
    if (f == nullptr) RaiseNativeFmt(30345, "Field '%s' not found", {OldName});
    if (FieldDefs.FindByName(NewName) != nullptr)
        RaiseNativeFmt(30346, "Cannot rename field '%s'. Field '%s' already exists", {OldName, NewName});
    // The stored name is cut by FitName to the longest name kept.
    f->Name = FitName(NewName);
}

TORQIndexDefs& TORQCursor::GetIndexDefs() { return IndexDefs; }

// FreeAndNillMem also sets the caller's pointer to nil. The base ReleaseRecordBuffer below has
// nothing to let go of, and the base RecordsStamp offers no stamp.
void TORQCursor::FreeRecordBuffer(uint8_t*& Buffer) { GlobalMemoryManager().FreeAndNillMem(Buffer); }
void TORQCursor::ReleaseRecordBuffer(uint8_t*) {}
bool TORQCursor::RecordsStamp(int32_t&) { return false; }

void TORQCursor::SetIndexName(const std::string& Name) {
    // IndexName is kept even when no index has that name; IndexID is then -1 and HasIndex answers
    // false.
    IndexName = Name;
    const int32_t i = IndexDefs.IndexOfName(Name);
    IndexID = i < 0 ? -1 : IndexDefs.GetItem(i)->ObjectID;
    // The filtered set is numbered in the index's order.
    ResetRecordBitmap();
}

bool TORQCursor::GetFieldData(int32_t FieldNo, void* Buffer, const uint8_t* Record) const {
    // The check counts in the projection, not in FieldDefs; ReadFieldData then works on the mapped
    // base field over the full definitions.
    if (FieldNo < 0 || FieldNo >= ProjectedFieldDefs.GetCount())
        RaiseNativeFmt(10005, SInvalidFieldNo, {FieldNo, ProjectedFieldDefs.GetCount()});
    return ReadFieldData(ProjectedFieldDefs.GetItem(FieldNo)->BaseFieldNo, FieldDefs, Buffer, Record);
}

void TORQCursor::SetFieldData(int32_t FieldNo, const void* Buffer, uint8_t* Record) const {
    if (FieldNo < 0 || FieldNo >= ProjectedFieldDefs.GetCount())
        RaiseNativeFmt(10006, SInvalidFieldNo, {FieldNo, ProjectedFieldDefs.GetCount()});
    WriteFieldData(ProjectedFieldDefs.GetItem(FieldNo)->BaseFieldNo, FieldDefs, Buffer, Record);
}

const TORQFieldDef& TORQCursor::BaseFieldOf(int32_t FieldNo, bool UseBaseFields) const {
    // Only the base number is range-checked here; a projected FieldNo must already have been
    // checked by the caller, since GetItem runs first.
    const int32_t base = UseBaseFields ? FieldNo : ProjectedFieldDefs.GetItem(FieldNo)->BaseFieldNo;
    if (base < 0 || base >= FieldDefs.GetCount())
        RaiseNativeFmt(20191, SInvalidFieldNo, {base, FieldDefs.GetCount()});
    return *FieldDefs.GetItem(base);
}

// FieldNo is the base field number and the bit index in the null bitmap at the start of Record.
bool TORQCursor::IsFieldNull(const uint8_t* Record, int32_t FieldNo) const { return GetBit(Record, FieldNo); }

void TORQCursor::GetFieldValue(TORQVariant& Value, int32_t FieldNo, bool UseBaseFields) const {
    if (UseBaseFields) {
        if (FieldNo < 0 || FieldNo >= FieldDefs.GetCount())
            RaiseNativeFmt(20191, SInvalidFieldNo, {FieldNo, FieldDefs.GetCount()});
    } else if (FieldNo < 0 || FieldNo >= ProjectedFieldDefs.GetCount()) {
        RaiseNativeFmt(10317, SInvalidFieldNo, {FieldNo, ProjectedFieldDefs.GetCount()});
    }
    // The null bit is looked up by base number even when FieldNo is projected.
    const int32_t base = UseBaseFields ? FieldNo : ProjectedFieldDefs.GetItem(FieldNo)->BaseFieldNo;
    const TORQFieldDef& f = BaseFieldOf(FieldNo, UseBaseFields);
    // Only CurrentRecord is read; a caller with another buffer must point CurrentRecord at it
    // first.
    if (CurrentRecord == nullptr) RaiseNative(20151, "Pointer is nil");
    if (GetBit(CurrentRecord, base)) {
        Value.Clear(f.BaseType);
        Value.SetNull();
        return;
    }
    uint8_t* data = CurrentRecord + f.MemoryOffset;
    int32_t size = f.MemorySize;
    // A text value ends at its terminator: the bytes after it are no part of it.
    if (f.BaseType == bdtFixedChar || f.BaseType == bdtVarChar) {
        // Narrow text: for MemorySize 11 holding "abc" then zeros, memchr finds index 3 and size
        // becomes 4, terminator included. Without any zero byte the whole MemorySize is taken.
        const void* end = std::memchr(data, 0, static_cast<size_t>(size));
        if (end != nullptr) size = static_cast<int32_t>(static_cast<const uint8_t*>(end) - data) + 1;
    } else if (f.BaseType == bdtFixedWideChar || f.BaseType == bdtWideVarChar) {
        // Wide text looks only at aligned byte pairs: "ab" as 61 00 62 00 00 00 stops at i = 4,
        // giving size 6. An odd trailing byte is never tested.
        for (int32_t i = 0; i + 1 < size; i += 2)
            if (data[i] == 0 && data[i + 1] == 0) {
                size = i + 2;
                break;
            }
    }
    Value.SetData(data, size, f.BaseType, true);
}

void TORQCursor::SetFieldValue(TORQVariant& Value, int32_t FieldNo, uint8_t* Record, bool UseBaseFields) const {
    // Defaulting first lets the single nil check below cover both a nil argument and a nil
    // CurrentRecord.
    if (Record == nullptr) Record = CurrentRecord;
    if (UseBaseFields) {
        if (FieldNo < 0 || FieldNo >= FieldDefs.GetCount())
            RaiseNativeFmt(20192, SInvalidFieldNo, {FieldNo, FieldDefs.GetCount()});
    } else if (FieldNo < 0 || FieldNo >= ProjectedFieldDefs.GetCount()) {
        RaiseNativeFmt(20193, SInvalidFieldNo, {FieldNo, ProjectedFieldDefs.GetCount()});
    }
    if (Record == nullptr) RaiseNative(20151, "Pointer is nil");
    const int32_t base = UseBaseFields ? FieldNo : ProjectedFieldDefs.GetItem(FieldNo)->BaseFieldNo;
    const TORQFieldDef& f = BaseFieldOf(FieldNo, UseBaseFields);
    // A Null value only sets the bit; the field's old bytes stay until ClearUnusedFieldBytes
    // zeroes them.
    if (Value.IsNull()) {
        SetBit(Record, base, true);
        return;
    }
    // The caller's Value is converted in place, and it stays converted after the call.
    Value.CastTo(f.BaseType);
    // Checked before copying, so an oversized value leaves the record unchanged.
    if (Value.DataSize() > f.MemorySize) RaiseNative(20056, "Buffer size exceeded");
    uint8_t* dest = Record + f.MemoryOffset;
    // A false answer is read here as an empty text: the terminator, two zero bytes for wide types,
    // is the whole value.
    if (!Value.CopyToBuffer(dest, f.MemorySize)) {
        // An empty text: its terminator is the whole value.
        dest[0] = 0;
        if (IsWideStringBaseType(f.BaseType) && f.MemorySize > 1) dest[1] = 0;
    }
    // The null bit is cleared only after the bytes are written, so a raise above leaves a Null
    // field still Null.
    SetBit(Record, base, false);
}

void TORQCursor::ClearUnusedFieldBytes(uint8_t* Record) const {
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TORQFieldDef& f = *FieldDefs.GetItem(i);
        // Base types from bdtFixedChar to bdtWideVarChar are treated as text; the inner branches
        // split narrow from wide.
        if (f.BaseType < bdtFixedChar || f.BaseType > bdtWideVarChar) continue;
        uint8_t* data = Record + f.MemoryOffset;
        const auto size = static_cast<size_t>(f.MemorySize);
        if (GetBit(Record, i)) {
            // A Null text field is zeroed entirely, so its bytes do not depend on the value it
            // held before.
            std::memset(data, 0, size);
        } else if (f.BaseType == bdtFixedChar || f.BaseType == bdtVarChar) {
            const void* end = std::memchr(data, 0, size);
            if (end != nullptr) {
                const size_t used = static_cast<size_t>(static_cast<const uint8_t*>(end) - data) + 1;
                // For MemorySize 8 holding "ab", a zero and five stale bytes, used is 3 and the
                // last 5 bytes are zeroed.
                std::memset(data + used, 0, size - used);
            }
        } else {
            for (size_t j = 0; j + 1 < size; j += 2)
                if (data[j] == 0 && data[j + 1] == 0) {
                    std::memset(data + j + 2, 0, size - j - 2);
                    break;
                }
        }
    }
}

// With RecordSize 40 and CalcFieldsSize 12: RecordIDBufferSize 46, RecordBufferSize 47 (the id
// plus a flag byte), CalcFieldsOffset 47, FullBufferSize 59. FirstFieldOffset skips the null
// bitmap, or is 0 without fields.
void TORQCursor::CalculateRecordSizes() {
    RecordSize = FieldDefs.GetMemoryRecordSize();
    FirstFieldOffset = FieldDefs.GetCount() == 0 ? 0 : FieldDefs.GetNullBitmapSize();
    RecordIDBufferSize = RecordSize + TORQRecordID::ByteSize;
    RecordBufferSize = RecordSize + TORQRecordID::ByteSize + 1;
    CalcFieldsOffset = RecordBufferSize;
    FullBufferSize = RecordBufferSize + CalcFieldsSize;
}

uint8_t* TORQCursor::AllocRecordBuffer() const {
    // The larger of the two sizes, so the buffer holds at least the record, its id and the flag
    // byte.
    return static_cast<uint8_t*>(GlobalMemoryManager().AllocMem(std::max(FullBufferSize, RecordBufferSize)));
}

uint8_t* TORQCursor::AllocRecordIDBuffer() const {
    return static_cast<uint8_t*>(GlobalMemoryManager().AllocMem(RecordIDBufferSize));
}

void TORQCursor::ClearRecordBuffer(uint8_t* Buffer) {
    // Only the record and its id are zeroed; the flag byte and calculated fields are left as they
    // were. InitRecord is a slot, so this needs a concrete cursor.
    std::memset(Buffer, 0, static_cast<size_t>(RecordIDBufferSize));
    InitRecord(Buffer, false);
}

uint8_t* TORQCursor::SavePosition() const {
    // Layout: byte 0 Bof, byte 1 Eof, bytes 2 to 7 the record id as ToBytes writes it. The block
    // must go back through FreePosition.
    auto* block = static_cast<uint8_t*>(GlobalMemoryManager().AllocMem(8));
    block[0] = Bof;
    block[1] = Eof;
    CurrentRecordID.ToBytes(block + 2);
    return block;
}

// Only the flags and the id are restored; no record is read into CurrentRecord here.
void TORQCursor::RestorePosition(const uint8_t* Block) {
    Bof = Block[0];
    Eof = Block[1];
    CurrentRecordID = TORQRecordID::FromBytes(Block + 2);
}

void TORQCursor::FreePosition(uint8_t*& Block) const { GlobalMemoryManager().FreeAndNillMem(Block); }

void TORQCursor::ResetRecordBitmap() {
    // Dropping the neighbour, the step and the scan plan with the bitmap keeps all of them from
    // outliving the view they were taken under.
    KnownNeighbour.Valid = false;
    KnownStep.Valid = false;
    ScanPlan.reset();
    // The bitmap object itself is kept and only forgets its contents; without one there is nothing
    // to reset.
    if (RecordBitmap != nullptr) RecordBitmap->Reset();
}

// Any bitmap held before is destroyed when it is replaced.
void TORQCursor::CreateRecordBitmap() { RecordBitmap = std::make_unique<TORQRecordBitmap>(TableData); }

void TORQCursor::SetProjection(const std::vector<std::string>& FieldNames, const std::vector<std::string>& Aliases) {
    if (FieldNames.size() != Aliases.size())
        RaiseNativeFmt(10321, "Error - different list lengths. L1 = %d, L2 = %d", {FieldNames.size(), Aliases.size()});
    if (FieldNames.empty()) RaiseNative(10322, "No fields were specified while setting projection");
    // Every name is found before the projection changes.
    std::vector<int32_t> positions;
    // All names are resolved before ProjectedFieldDefs is cleared, so a missing name (10323)
    // leaves the old projection intact.
    for (const std::string& name : FieldNames) {
        const int32_t p = FieldDefs.IndexOfName(name);
        if (p < 0) RaiseNativeFmt(10323, "Cannot find field %s", {name});
        positions.push_back(p);
    }
    ProjectedFieldDefs.Clear();
    // One more attempt than there are fields: at most that many earlier names can collide.
    const auto attempts = static_cast<int32_t>(FieldNames.size()) + 1;
    for (size_t i = 0; i < positions.size(); ++i) {
        TORQFieldDef* f = ProjectedFieldDefs.Add();
        f->Assign(*FieldDefs.GetItem(positions[i]));
        // BaseFieldNo is what GetFieldData, SetFieldData and GetFieldValue map through.
        f->BaseFieldNo = positions[i];
        if (Aliases[i].empty()) continue;
        // The name copied from the base field is cleared first, so the alias search cannot match
        // the new entry itself.
        f->Name.clear();
        // Names are told apart as they are kept (cut to the longest name): a suffix makes
        // room for itself at the alias's end.
        std::string name = FitName(Aliases[i]);
        // Repeating alias "Total": the first entry keeps "Total", the second finds it taken and
        // becomes "Total_1", and the third passes "Total" and "Total_1" to get "Total_2".
        for (int32_t n = 1; n <= attempts && ProjectedFieldDefs.IndexOfName(name) >= 0; ++n) {
            const std::string suffix = "_" + std::to_string(n);
            name = FitName(Aliases[i]).substr(0, static_cast<std::size_t>(MaxNameLength) - suffix.size()) + suffix;
        }
        f->Name = name;
    }
    Projected = 1;
}

void TORQCursor::SetRange(uint8_t* StartKey, uint8_t* EndKey, bool StartExclusive, bool EndExclusive,
                          int32_t StartFieldCount, int32_t EndFieldCount) {
    // Only the pointers are kept: the key buffers must stay alive until CancelRange or the next
    // SetRange.
    RangeStartKey = StartKey;
    RangeEndKey = EndKey;
    RangeStartExclusive = StartExclusive ? 1 : 0;
    RangeEndExclusive = EndExclusive ? 1 : 0;
    RangeStartFieldCount = StartFieldCount;
    RangeEndFieldCount = EndFieldCount;
    // The filtered set and everything learned under the old range are dropped.
    ResetRecordBitmap();
}

void TORQCursor::CancelRange() {
    RangeStartKey = nullptr;
    RangeEndKey = nullptr;
    RangeStartExclusive = 0;
    RangeEndExclusive = 0;
    RangeStartFieldCount = 0;
    RangeEndFieldCount = 0;
    ResetRecordBitmap();
}

void TORQCursor::SetFilterExpression(TORQBaseExpression* Expression, TORQBaseOperator* Operator,
                                     TORQCursor* SecondCursor) {
    // A nil Expression removes the condition and binds nothing.
    ConditionExpression = Expression;
    // Fields are bound before the reset, so the first read of the rebuilt set already uses this
    // cursor's fields.
    if (Expression != nullptr) Expression->BindFields(this, Operator, SecondCursor);
    ResetRecordBitmap();
}

bool TORQCursor::LockTableForSession(uint8_t LockType, int32_t Tries, int32_t Delay) {
    if (TableData == nullptr) return true;
    // Passes Flag 1 to LockTable; without table data there is nothing to lock, so the answer is
    // true.
    return LockTable(LockType, Tries, 1, Delay);
}

bool TORQCursor::UnlockTableForSession(uint8_t LockType) {
    if (TableData == nullptr) return true;
    return UnlockTable(LockType, 1);
}

}  // namespace orq
