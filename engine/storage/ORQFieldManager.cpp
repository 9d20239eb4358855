/*
 * Implements a table's record work. Single fields are read and written between a record's stored
 * widths and the dataset layer's value widths, new records get their defaults and autoincrement
 * counters, and records are converted between the stored and the memory form. The conversions run
 * on a cached TLayout that BuildLayout rebuilds whenever FieldDefs reports a new generation.
 * LoadFromStream resets one counter per field, and LoadAutoincValues then takes the saved counters
 * and keeps the reset ones for fields beyond the saved count.
 */
#include "engine/storage/ORQFieldManager.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/foundation/ORQContainers.h"
#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQCursor.h"

namespace orq {

namespace {

constexpr std::string_view SInvalidFieldNo = "Invalid field number - FieldNo = %d, FieldCount = %d";

// Only these string types can be made Null by an empty value in WriteFieldData: one zero byte for
// one-byte strings, two for wide strings.
bool IsOneByteStringType(uint8_t FieldType) { return FieldType == aftChar || FieldType == aftVarChar; }
bool IsWideStringType(uint8_t FieldType) { return FieldType == aftWideChar || FieldType == aftWideVarChar; }

}  // namespace

bool ReadFieldData(int32_t FieldNo, const TORQFieldDefs& FieldDefs, void* Buffer, const uint8_t* Record) {
    if (FieldNo < 0 || FieldNo >= FieldDefs.GetCount())
        RaiseNativeFmt(10000, SInvalidFieldNo, {FieldNo, FieldDefs.GetCount()});
    const TORQFieldDef& f = *FieldDefs.GetItem(FieldNo);
    if (Record == nullptr)
        RaiseNativeFmt(10002, "Error getting field data - FieldNo = %d, MemoryOffset = %d, MemoryDataSize = %d",
                       {FieldNo, f.MemoryOffset, f.MemorySize});
    // A set bit means Null, so the answer is false before Buffer or the type is looked at.
    if (GetBit(Record, FieldNo)) return false;
    // With a nil Buffer, or a BLOB field, only the Null test is made: BLOB bytes are never copied
    // here.
    if (Buffer == nullptr || IsBlobAdvancedType(f.FieldType)) return true;
    const uint8_t* src = Record + f.MemoryOffset;
    switch (f.FieldType) {
        // The stored byte is signed and widened to two bytes, so 0xFF reads as -1.
        case aftShortInt: {
            const int16_t v = static_cast<int8_t>(src[0]);
            std::memcpy(Buffer, &v, sizeof v);
            break;
        }
        // Four little-endian bytes are given as an eight-byte unsigned value, so FF FF FF FF reads
        // as 4294967295.
        case aftCardinal: {
            const uint64_t v = LoadLE32(src);
            std::memcpy(Buffer, &v, sizeof v);
            break;
        }
        // A four-byte float is given as a double.
        case aftSingle: {
            float s;
            std::memcpy(&s, src, sizeof s);
            const double v = s;
            std::memcpy(Buffer, &v, sizeof v);
            break;
        }
        case aftExtended: {
            const double v = static_cast<double>(UnpackExtended(src));
            std::memcpy(Buffer, &v, sizeof v);
            break;
        }
        // Other types are copied as their MemorySize bytes, unchanged.
        default:
            std::memcpy(Buffer, src, static_cast<size_t>(f.MemorySize));
    }
    return true;
}

void WriteFieldData(int32_t FieldNo, const TORQFieldDefs& FieldDefs, const void* Buffer, uint8_t* Record) {
    if (FieldNo < 0 || FieldNo >= FieldDefs.GetCount())
        RaiseNativeFmt(10004, SInvalidFieldNo, {FieldNo, FieldDefs.GetCount()});
    const TORQFieldDef& f = *FieldDefs.GetItem(FieldNo);
    const auto* src = static_cast<const uint8_t*>(Buffer);
    // Only the bitmap bit is set on Null: the field's bytes keep whatever they held.
    const bool setNull = src == nullptr || (IsOneByteStringType(f.FieldType) && src[0] == 0) ||
                         (IsWideStringType(f.FieldType) && src[0] == 0 && src[1] == 0);
    if (setNull) {
        SetBit(Record, FieldNo, true);
        return;
    }
    uint8_t* dest = Record + f.MemoryOffset;
    switch (f.FieldType) {
        case aftShortInt: {
            int16_t v;
            std::memcpy(&v, src, sizeof v);
            // Only the low byte of the Int16 is kept: 300 (0x12C) is stored as 0x2C and reads back
            // as 44.
            dest[0] = static_cast<uint8_t>(v);
            break;
        }
        case aftCardinal:
            // The caller's first four bytes are taken as they lie.
            std::memcpy(dest, src, 4);
            break;
        case aftSingle: {
            double v;
            std::memcpy(&v, src, sizeof v);
            // The double is narrowed to float and may lose precision.
            const float s = static_cast<float>(v);
            std::memcpy(dest, &s, sizeof s);
            break;
        }
        case aftExtended: {
            double v;
            std::memcpy(&v, src, sizeof v);
            PackExtended(v, dest);
            break;
        }
        default:
            std::memcpy(dest, src, static_cast<size_t>(f.MemorySize));
    }
    // The Null bit is cleared only after the bytes are written.
    SetBit(Record, FieldNo, false);
}

bool BuffersEqual(const void* A, const void* B, int64_t N) {
    if (A == nullptr) RaiseNative(10122, "Nil pointer occured");
    if (B == nullptr) RaiseNative(10123, "Nil pointer occured");
    // A size of 0 or less compares equal, but only after both nil checks have passed.
    return N <= 0 || std::memcmp(A, B, static_cast<size_t>(N)) == 0;
}

// ---------------------------------------------------------------------------------
// TORQBaseFieldManager

TORQBaseFieldManager::TORQBaseFieldManager(TORQTableData* TableData) : TableData(TableData) {}

TORQBaseFieldManager::~TORQBaseFieldManager() = default;

// 30402 is raised for a number outside the definitions. 30403 is raised when the counter vector is
// shorter than the definitions, as before ResetAutoincValues has run.
void TORQBaseFieldManager::CheckAutoincField(int32_t FieldNo) const {
    if (FieldNo < 0 || FieldNo >= FieldDefs.GetCount()) RaiseNativeFmt(30402, "Field #%d not found", {FieldNo});
    if (FieldNo >= static_cast<int32_t>(AutoincValues.size())) RaiseNativeFmt(30403, "Field #%d not found", {FieldNo});
}

int64_t TORQBaseFieldManager::GetNextAutoincValue(int32_t FieldNo) {
    CheckAutoincField(FieldNo);
    const TORQFieldDef& f = *FieldDefs.GetItem(FieldNo);
    int64_t& counter = AutoincValues[static_cast<size_t>(FieldNo)];
    // An increment of 0 counts as a step of 1.
    const int64_t step = f.AutoincIncrement != 0 ? f.AutoincIncrement : 1;
    // The step is taken in full range: one that would leave Int64 counts as passing the
    // maximum (a wrapped counter would hand out values already used).
    int64_t next;
    const bool overflow = __builtin_add_overflow(counter, step, &next);
    // A maximum of 0 means no maximum. With counter 10, step 1 and maximum 10, next is 11, which
    // passes the maximum: a cycled field restarts at AutoincMinValue, and any other field raises
    // 20160.
    const bool passed = overflow || (f.AutoincMaxValue != 0 && next > f.AutoincMaxValue);
    if (passed) {
        // A negative step that leaves the Int64 range raises even for a cycled field.
        if (f.AutoincCycled == 0 || (overflow && step < 0))
            RaiseNativeFmt(20160, "Autoinc max value exceeded for field '%s'", {f.Name});
        next = f.AutoincMinValue;
    }
    counter = next;
    return counter;
}

void TORQBaseFieldManager::ApplyDefaults(uint8_t* Record) {
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        TORQFieldDef& f = *FieldDefs.GetItem(i);
        // A field whose DefaultValue is Null gets no default, even if it has an expression.
        if (IsBlobBaseType(f.BaseType) || f.DefaultValue.IsNull()) continue;
        TORQVariant value;
        if (f.DefaultExpression) {
            const TORQVariant* v = f.DefaultExpression->GetValue(true);
            // An expression that yields Null leaves the field Null rather than marking
            // zero bytes as a value.
            if (v == nullptr || v->IsNull()) continue;
            value.Assign(*v, true);
        } else {
            value.Assign(f.DefaultValue, true);
        }
        value.CastTo(f.BaseType);
        uint8_t* dest = Record + f.MemoryOffset;
        // The bytes are zeroed first, so a value shorter than MemorySize leaves zeros after it.
        std::memset(dest, 0, static_cast<size_t>(f.MemorySize));
        value.CopyToBuffer(dest, f.MemorySize);
        SetBit(Record, i, false);
    }
}

namespace {

// The field's MemorySize bytes of an Int64, little-endian.
void StoreCounter(uint8_t* Dest, int32_t Size, int64_t Value) {
    // A field narrower than eight bytes keeps the low bytes: with Size 4, the value 0x100000005 is
    // stored as 5.
    uint8_t b[8];
    StoreLE64(b, static_cast<uint64_t>(Value));
    std::memcpy(Dest, b, static_cast<size_t>(std::min(Size, 8)));
}

int64_t LoadCounter(const uint8_t* Source, int32_t Size) {
    // The bytes are zero-filled first, so a four-byte field holding FF FF FF FF loads as
    // 4294967295, never as -1.
    uint8_t b[8] = {};
    std::memcpy(b, Source, static_cast<size_t>(std::min(Size, 8)));
    return static_cast<int64_t>(LoadLE64(b));
}

}  // namespace

void TORQBaseFieldManager::ApplyAutoincValues(TORQBaseSession* Session, uint8_t* Record) {
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        TORQFieldDef& f = *FieldDefs.GetItem(i);
        if (!IsAutoincAdvancedType(f.FieldType)) continue;
        // A Null autoincrement field takes the next counter value and loses its Null bit.
        if (GetBit(Record, i)) {
            const int64_t v = NextAutoincForSession(Session, i);
            StoreCounter(Record + f.MemoryOffset, f.MemorySize, v);
            SetBit(Record, i, false);
            continue;
        }
        CheckAutoincField(i);
        const int64_t given = LoadCounter(Record + f.MemoryOffset, f.MemorySize);
        int64_t& counter = AutoincValues[static_cast<size_t>(i)];
        // Counters only move up: a given value at or below the counter changes neither the counter
        // nor the session's last value.
        if (given > counter) {
            counter = given;
            if (Session != nullptr) Session->SetNamedObject(new TORQSessionNamedObjectSequenceValue(f.ObjectID, given));
        }
    }
}

int64_t TORQBaseFieldManager::NextAutoincForSession(TORQBaseSession* Session, int32_t FieldNo) {
    const int64_t v = GetNextAutoincValue(FieldNo);
    // The value is recorded under the field's ObjectID, where GetLastAutoincValue finds it.
    if (Session != nullptr)
        Session->SetNamedObject(new TORQSessionNamedObjectSequenceValue(FieldDefs.GetItem(FieldNo)->ObjectID, v));
    return v;
}

int64_t TORQBaseFieldManager::GetLastAutoincValue(TORQBaseSession* Session, int32_t FieldNo) {
    CheckAutoincField(FieldNo);
    const TORQFieldDef& f = *FieldDefs.GetItem(FieldNo);
    if (Session != nullptr) {
        // An object of another type under that ID counts as no last value.
        if (auto* obj = dynamic_cast<TORQSessionNamedObjectSequenceValue*>(Session->FindNamedObjectByID(f.ObjectID)))
            return obj->LastValue;
        if (Session->StrictSequences != 0)
            RaiseNativeFmt(30012, "No SequenceLastValue in session for sequence '%s'. Call GetNextVal first", {f.Name});
    }
    return IsAutoincAdvancedType(f.FieldType) ? AutoincValues[static_cast<size_t>(FieldNo)] : 0;
}

void TORQBaseFieldManager::LoadFromStream(TORQStream& Stream) {
    FieldDefs.LoadFromStream(Stream);
    RebuildLayout();
    ResetAutoincValues();
}

void TORQBaseFieldManager::SaveToStream(TORQStream& Stream) const { FieldDefs.SaveToStream(Stream); }

void TORQBaseFieldManager::LoadAutoincValues(const uint8_t* Buffer, int32_t& Position, int32_t BufferSize) {
    // The four bytes of the count must lie inside the buffer.
    if (Position < 0 || BufferSize - Position < 4) RaiseNative(20164, "Invalid table header data");
    const auto count = static_cast<int32_t>(LoadLE32(Buffer + Position));
    // This is worked in 64 bits so that count times 8 cannot overflow. With BufferSize 100 and
    // Position 10, 86 bytes are left, so a count of 11 (88 bytes) is refused.
    const int64_t left = int64_t{BufferSize} - Position - 4;
    if (count < 0 || count > FieldDefs.GetCount() || int64_t{count} * 8 > left)
        RaiseNative(20164, "Invalid table header data");
    std::vector<int64_t> values(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        values[static_cast<size_t>(i)] = static_cast<int64_t>(LoadLE64(Buffer + Position + 4 + 8 * i));
    // A shorter saved state (fields added since) keeps the reset counters of the rest.
    if (values.size() < AutoincValues.size())
        values.insert(values.end(), AutoincValues.begin() + count, AutoincValues.end());
    // The counters are replaced only after every check has passed, so a refused state raises
    // before anything changes.
    AutoincValues = std::move(values);
    Position += 4 + 8 * count;
}

void TORQBaseFieldManager::SaveAutoincValues(uint8_t* Buffer, int32_t& Position) const {
    // The saved count is the counter vector's size, which LoadAutoincValues later checks against
    // the field count.
    StoreLE32(Buffer + Position, static_cast<uint32_t>(AutoincValues.size()));
    Position += 4;
    for (int64_t v : AutoincValues) {
        StoreLE64(Buffer + Position, static_cast<uint64_t>(v));
        Position += 8;
    }
}

void TORQBaseFieldManager::RebuildLayout() {
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) FieldDefs.GetItem(i)->CalculateSizes();
    FieldDefs.CalculateOffsets();
}

void TORQBaseFieldManager::ResetAutoincValues() {
    // Fields that are not autoincrement fields keep 0; the others start at their
    // AutoincInitialValue.
    AutoincValues.assign(static_cast<size_t>(FieldDefs.GetCount()), 0);
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TORQFieldDef& f = *FieldDefs.GetItem(i);
        if (IsAutoincAdvancedType(f.FieldType)) AutoincValues[static_cast<size_t>(i)] = f.AutoincInitialValue;
    }
}

const TORQBaseFieldManager::TLayout& TORQBaseFieldManager::BuildLayout() const {
    const int32_t count = FieldDefs.GetCount();
    TLayout layout;
    FieldDefs.GetRecordSizes(layout.Stored, layout.Memory);
    const int32_t bitmap = FieldDefs.GetNullBitmapSize();
    // The null bitmap lies at offset 0 in both forms and is always the first move.
    layout.Moves.push_back({0, 0, bitmap});
    layout.InOrder = true;
    layout.Same = layout.Stored == layout.Memory;
    int32_t end = bitmap;
    for (int32_t i = 0; i < count; ++i) {
        const TORQFieldDef& f = *FieldDefs.GetItem(i);
        layout.HasBlobs = layout.HasBlobs || IsBlobBaseType(f.BaseType);
        layout.Same = layout.Same && !IsBlobBaseType(f.BaseType) && f.DataOffset == f.MemoryOffset &&
                      f.DataSize == f.MemorySize;
        // A field without stored bytes gives no move.
        if (f.DataSize <= 0) continue;
        // A field starting below the memory end reached so far stops all merging and sends
        // DiskToMemoryRecord to its field-by-field path.
        if (f.MemoryOffset < end) layout.InOrder = false;
        end = std::max(end, f.MemoryOffset + f.DataSize);
        TMove& last = layout.Moves.back();
        // Example: with a 1-byte bitmap, a 4-byte field at 1/1 makes {0,0,5}, and a 10-byte field
        // at 5/5 makes {0,0,15}. A 6-byte stored BLOB at 15/15 merges to {0,0,21}, but a field
        // after it at memory 25, stored 21, starts a new move.
        if (layout.InOrder && last.To + last.Size == f.MemoryOffset && last.From + last.Size == f.DataOffset)
            last.Size += f.DataSize;
        else
            layout.Moves.push_back({f.MemoryOffset, f.DataOffset, f.DataSize});
    }
    // Layout() reuses this until FieldDefs reports another generation.
    layout.Generation = FieldDefs.Generation();
    FLayout = std::move(layout);
    return FLayout;
}

bool TORQBaseFieldManager::HasBlobFields() const { return Layout().HasBlobs; }

const TORQFieldDef& TORQBaseFieldManager::FieldAt(int32_t FieldNo) const {
    if (FieldNo < 0 || FieldNo >= FieldDefs.GetCount())
        RaiseNativeFmt(10000, SInvalidFieldNo, {FieldNo, FieldDefs.GetCount()});
    return *FieldDefs.GetItem(FieldNo);
}

void TORQBaseFieldManager::DiskToMemoryRecord(const uint8_t* Stored, uint8_t* Memory) const {
    DiskToMemoryRecord(Stored, Memory, FieldDefs.GetMemoryRecordSize());
}

void TORQBaseFieldManager::LayoutSizes(int32_t& Stored, int32_t& Memory) const {
    // This reads the cached layout, so the fields are walked only when their generation has
    // changed.
    const TLayout& layout = Layout();
    Stored = layout.Stored;
    Memory = layout.Memory;
}

void TORQBaseFieldManager::DiskToMemoryRecord(const uint8_t* Stored, uint8_t* Memory, int32_t MemorySize) const {
    const TLayout& layout = Layout();
    if (layout.InOrder) {
        // The same bytes as clearing the record and copying field by field.
        int32_t at = 0;
        for (const TMove& m : layout.Moves) {
            // Each gap before a move is cleared, clipped at MemorySize.
            if (m.To > at && at < MemorySize) std::memset(Memory + at, 0, static_cast<size_t>(std::min(m.To, MemorySize) - at));
            std::memcpy(Memory + m.To, Stored + m.From, static_cast<size_t>(m.Size));
            at = m.To + m.Size;
        }
        // The bytes after the last move are cleared, up to MemorySize.
        if (at < MemorySize) std::memset(Memory + at, 0, static_cast<size_t>(MemorySize - at));
        return;
    }
    // The out-of-order path clears everything first and copies each field in turn, so a later
    // field overwrites an earlier one where they overlap.
    std::memset(Memory, 0, static_cast<size_t>(MemorySize));
    std::memcpy(Memory, Stored, static_cast<size_t>(FieldDefs.GetNullBitmapSize()));
    const int32_t count = FieldDefs.GetCount();
    for (int32_t i = 0; i < count; ++i) {
        const TORQFieldDef& f = *FieldDefs.GetItem(i);
        std::memcpy(Memory + f.MemoryOffset, Stored + f.DataOffset, static_cast<size_t>(f.DataSize));
    }
}

void TORQBaseFieldManager::MemoryToDiskRecord(const uint8_t* Memory, uint8_t* Stored) const {
    // The read's moves backwards: the null bitmap and every field's bytes, in field order.
    const TLayout& layout = Layout();
    // The stored record is zeroed first, so bytes that no move covers read as 0.
    std::memset(Stored, 0, static_cast<size_t>(layout.Stored));
    for (const TMove& m : layout.Moves) std::memcpy(Stored + m.From, Memory + m.To, static_cast<size_t>(m.Size));
}

bool TORQBaseFieldManager::RecordBuffersEqual(const uint8_t* A, const uint8_t* B) const {
    // A nil A or B raises here, through BuffersEqual.
    if (!BuffersEqual(A, B, FieldDefs.GetNullBitmapSize())) return false;
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TORQFieldDef& f = *FieldDefs.GetItem(i);
        // Each field's DataSize bytes at its memory offset are compared, Null fields included.
        if (std::memcmp(A + f.MemoryOffset, B + f.MemoryOffset, static_cast<size_t>(f.DataSize)) != 0) return false;
    }
    return true;
}

bool TORQBaseFieldManager::CheckBlobBlockSizes() const {
    for (int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TORQFieldDef& f = *FieldDefs.GetItem(i);
        if (!IsBlobBaseType(f.BaseType)) continue;
        // Only the first BLOB field decides the answer: later BLOB fields are not looked at.
        if (f.BlobBlockSize > 0) return true;
        RaiseNativeFmt(10421, "BLOB block size should be > 0 for field %s", {f.Name});
    }
    return false;
}

}  // namespace orq
