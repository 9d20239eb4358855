#include "engine/storage/ORQKeyRef.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "engine/foundation/ORQCollation.h"
#include "engine/foundation/ORQConvert.h"
#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQCursor.h"
#include "engine/storage/ORQTableData.h"

namespace orq {

void TORQBTreeKeyRef::SetColumnCount(int32_t Count) {
    Columns.resize(static_cast<std::size_t>(Count < 0 ? 0 : Count));
}

uint8_t* TORQBTreeKeyRef::AllocKey() const {
    // A key reference without key bytes still hands out a block the callers can free.
    return static_cast<uint8_t*>(GlobalMemoryManager().AllocMem(KeySize > 0 ? KeySize : 1));
}

uint8_t* TORQBTreeKeyRef::AllocFullKey() const {
    return static_cast<uint8_t*>(GlobalMemoryManager().AllocMem(FullKeySize > 0 ? FullKeySize : 1));
}

void TORQBTreeKeyRef::FreeKey(uint8_t*& Key) { GlobalMemoryManager().FreeAndNillMem(Key); }

TORQKeyBuffer::TORQKeyBuffer(int32_t Size) : FKey(FInline) {
    if (Size <= kInlineSize) {
        std::memset(FInline, 0, static_cast<std::size_t>(Size > 0 ? Size : 1));
        return;
    }
    FKey = static_cast<uint8_t*>(GlobalMemoryManager().AllocMem(Size));
}

TORQKeyBuffer::~TORQKeyBuffer() {
    if (FKey == FInline) return;
    try {
        TORQBTreeKeyRef::FreeKey(FKey);
    } catch (...) {
        // An overrun found while freeing: the block is released all the same, and a
        // destructor has no caller to tell.
    }
}

int CompareValues(const uint8_t* Value1, const uint8_t* Value2, int32_t Size) {
    if (Size == 6) {
        const auto page1 = static_cast<int32_t>(LoadLE32(Value1));
        const auto page2 = static_cast<int32_t>(LoadLE32(Value2));
        if (page1 != page2) return page1 < page2 ? -1 : 1;
        const uint16_t slot1 = LoadLE16(Value1 + 4);
        const uint16_t slot2 = LoadLE16(Value2 + 4);
        return slot1 == slot2 ? 0 : (slot1 < slot2 ? -1 : 1);
    }
    for (int32_t i = 0; i < Size; ++i)
        if (Value1[i] != Value2[i]) return Value1[i] < Value2[i] ? -1 : 1;
    return 0;
}

TORQPageKeyRef::TORQPageKeyRef() {
    SetColumnCount(1);
    TORQKeyColumn& c = Columns[0];
    c.StoredLength = 4;
    c.FullLength = 4;
    c.DataType = 7;
    ActiveColumnCount = 1;
    KeySize = 4;
    FullKeySize = 4;
    ValueSize = 2;
    OrdersWhole = true;
}

int TORQPageKeyRef::CompareKeys(const uint8_t* Key1, const uint8_t* Key2, const uint8_t*, const uint8_t*, int32_t,
                                bool) {
    const auto a = static_cast<int32_t>(LoadLE32(Key1));
    const auto b = static_cast<int32_t>(LoadLE32(Key2));
    return a == b ? 0 : (a < b ? -1 : 1);
}

int TORQPageKeyRef::CompareFullKeys(const uint8_t* FullKey1, const uint8_t* FullKey2) {
    return CompareKeys(FullKey1, FullKey2, nullptr, nullptr, -1, false);
}

}  // namespace orq

namespace orq {

namespace {

bool RecordFieldIsNull(const uint8_t* Record, int32_t FieldNo) {
    return (Record[FieldNo / 8] >> (FieldNo % 8)) & 1;
}

bool IsStringType(uint8_t Type) { return Type >= 1 && Type <= 4; }
bool IsWideStringType(uint8_t Type) { return Type == 2 || Type == 4; }

// Whether a stored prefix of Chars characters holds no terminator.
bool FillsPrefix(const uint8_t* Value, int32_t Chars, int32_t Width) {
    for (int32_t i = 0; i < Chars; ++i) {
        if (Width == 1 ? Value[i] == 0 : (Value[2 * i] | Value[2 * i + 1]) == 0) return false;
    }
    return true;
}

int Signed(int32_t c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// A key's text, bounded by its terminator and by Length when that is not -1.
std::string_view BoundedText(const uint8_t* P, int32_t Length) {
    const char* s = reinterpret_cast<const char*>(P);
    return {s, ::strnlen(s, Length < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(Length))};
}

template <typename T>
int Order(const uint8_t* A, const uint8_t* B) {
    T x, y;
    std::memcpy(&x, A, sizeof x);
    std::memcpy(&y, B, sizeof y);
    return x < y ? -1 : y < x ? 1 : 0;
}

// Two non-Null key values of a fixed-size type, ordered where they stand as
// CompareKeyValues orders them; false for a type left to it.
[[gnu::always_inline]] inline bool OrderFixed(const uint8_t* A, const uint8_t* B, uint8_t Type, int& Result) {
    switch (Type) {
        case bdtShortInt: Result = Order<int8_t>(A, B); return true;
        case bdtSmallInt: Result = Order<int16_t>(A, B); return true;
        case bdtInteger: case bdtDate: case bdtTime: Result = Order<int32_t>(A, B); return true;
        case bdtLargeInt: Result = Order<int64_t>(A, B); return true;
        case bdtByte: Result = Order<uint8_t>(A, B); return true;
        case bdtWord: Result = Order<uint16_t>(A, B); return true;
        case bdtCardinal: Result = Order<uint32_t>(A, B); return true;
        case bdtDouble: case bdtCurrency: Result = Order<double>(A, B); return true;
        case bdtTimeStamp:
            Result = Order<int32_t>(A, B);
            if (Result == 0) Result = Order<int32_t>(A + 4, B + 4);
            return true;
        default: return false;
    }
}

}  // namespace

void TORQRecordKeyRef::SetColumnCount(int32_t Count) {
    TORQBTreeKeyRef::SetColumnCount(Count);
    PartialLengths.assign(Columns.size(), -1);
}

void TORQRecordKeyRef::BuildFromIndexDef(const TORQIndexDef& IndexDef, TORQTableData* Table) {
    TableData = Table;
    SetColumnCount(IndexDef.GetColumnCount());
    ActiveColumnCount = IndexDef.GetColumnCount();
    KeySize = 0;
    FullKeySize = 0;
    OrdersWhole = false;
    LastInsertAtEnd = false;
    int32_t keyOffset = 0, fullOffset = 0;
    if (!Table || !Table->FieldManager) RaiseNative(20044, "Pointer is nil");
    const TORQFieldDefs& defs = Table->FieldManager->FieldDefs;
    for (int32_t i = 0; i < IndexDef.GetColumnCount(); ++i) {
        const TORQIndexColumn& ic = IndexDef.GetColumn(i);
        const int32_t fieldNo = defs.IndexOfName(ic.FieldName);
        if (fieldNo < 0) RaiseNativeFmt(20043, "Cannot find index field '%s'", {ic.FieldName});
        const TORQFieldDef* f = defs.GetItem(fieldNo);
        if (f->BaseType >= 18 && f->BaseType <= 20)
            RaiseNativeFmt(20295,
                           "Cannot index BLOB field '%s'. Direct indexing of BLOB fields is not supported yet, please "
                           "use CAST(blob_field, string) function to convert BLOB field to a string expression before "
                           "indexing.",
                           {ic.FieldName});
        // A stored size below one would copy a negative length.
        if (ic.MaxIndexedSize < 1)
            RaiseNativeFmt(30921, "Invalid indexed size %d of column '%s' in index '%s'",
                           {ic.MaxIndexedSize, ic.FieldName, IndexDef.Name});
        TORQKeyColumn& c = Columns[static_cast<std::size_t>(i)];
        c.KeyOffset = keyOffset;
        c.FullOffset = fullOffset;
        c.RecordOffset = f->MemoryOffset;
        c.FieldNo = fieldNo;
        if (ic.MaxIndexedSize < f->MemorySize) {
            c.Spare = 2;
            c.StoredLength = ic.MaxIndexedSize + 3;
        } else {
            c.Spare = 0;
            c.StoredLength = f->MemorySize + 1;
        }
        keyOffset += c.StoredLength;
        KeySize += c.StoredLength;
        c.FullLength = f->MemorySize + 1;
        fullOffset += c.FullLength;
        FullKeySize += c.FullLength;
        c.DataType = f->BaseType;
        c.Descending = ic.Descending;
        c.CaseInsensitive = ic.CaseInsensitive;
        const int32_t width = IsWideStringType(c.DataType) ? 2 : 1;
        c.PrefixWhole = c.Spare != 0 && (c.StoredLength - c.Spare - 1) / width >= (c.FullLength - 1) / width - 1;
    }
    // A prefix's order need not be its value's, and a floating Not-a-Number is equal to
    // every number: only other keys order the same from any entry they are compared with.
    OrdersWhole = std::none_of(Columns.begin(), Columns.end(), [](const TORQKeyColumn& c) {
        return c.Spare != 0 || c.DataType == bdtSingle || c.DataType == bdtDouble || c.DataType == bdtExtended ||
               c.DataType == bdtCurrency;
    });
}

void TORQRecordKeyRef::BuildKey(const uint8_t* Record, uint8_t* Key) {
    CurrentRecord = Record;
    for (const TORQKeyColumn& c : Columns) {
        uint8_t* dest = Key + c.KeyOffset;
        std::memset(dest, 0, static_cast<std::size_t>(c.StoredLength));
        if (RecordFieldIsNull(Record, c.FieldNo)) {
            dest[0] = 1;
            continue;
        }
        std::memcpy(dest + 1, Record + c.RecordOffset, static_cast<std::size_t>(c.StoredLength - c.Spare - 1));
    }
}

void TORQRecordKeyRef::BuildFullKey(const uint8_t* Record, uint8_t* FullKey) {
    for (const TORQKeyColumn& c : Columns) {
        uint8_t* dest = FullKey + c.FullOffset;
        std::memset(dest, 0, static_cast<std::size_t>(c.FullLength));
        if (RecordFieldIsNull(Record, c.FieldNo)) {
            dest[0] = 1;
            continue;
        }
        std::memcpy(dest + 1, Record + c.RecordOffset, static_cast<std::size_t>(c.FullLength - 1));
    }
}

namespace {

// The key digest: a multiply and an exclusive or per eight bytes (64-bit FNV over words).
constexpr uint64_t DigestPrime = 0x100000001B3ull * 0x9E3779B97F4A7C15ull | 1;

inline uint64_t MixWord(uint64_t Digest, uint64_t Word) { return (Digest ^ Word) * DigestPrime; }

inline uint64_t LoadWord(const uint8_t* P) {
    uint64_t w;
    std::memcpy(&w, P, 8);
    return w;
}

// Count (1 to 7) bytes as the low bytes of a word, the rest zero.
inline uint64_t LoadTail(const uint8_t* P, std::size_t Count) {
    if (Count >= 4) {
        uint32_t a, b;
        std::memcpy(&a, P, 4);
        std::memcpy(&b, P + Count - 4, 4);
        return a | uint64_t{b} << (8 * (Count - 4));
    }
    return P[0] | uint64_t{P[Count / 2]} << (8 * (Count / 2)) | uint64_t{P[Count - 1]} << (8 * (Count - 1));
}

}  // namespace

uint64_t TORQRecordKeyRef::KeyDigest(const uint8_t* Key) const {
    const auto size = static_cast<std::size_t>(KeySize);
    uint64_t digest = 0xCBF29CE484222325ull;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) digest = MixWord(digest, LoadWord(Key + at));
    if (at < size) digest = MixWord(digest, LoadTail(Key + at, size - at) ^ uint64_t{size - at} << 56);
    return digest;
}

int TORQRecordKeyRef::CompareNeighbours(const uint8_t* Key, const uint8_t* Previous, const uint8_t* PreviousValue,
                                        const uint8_t* Value, int32_t SessionID) {
    // The first byte at which the keys differ (KeySize when none), eight at a time.
    const auto size = static_cast<std::size_t>(KeySize);
    std::size_t d = 0;
    for (;; d += 8) {
        if (d + 8 > size) {
            while (d < size && Key[d] == Previous[d]) ++d;
            break;
        }
        if (const uint64_t x = LoadWord(Key + d) ^ LoadWord(Previous + d); x != 0) {
            d += static_cast<std::size_t>(std::countr_zero(x) / 8);
            break;
        }
    }
    // Columns wholly before it hold the same bytes in both, equal in every type; a kept
    // prefix is compared all the same, its tie being the records' to settle. Fixed-size
    // and whole 8-bit text columns are compared here as CompareColumns compares them.
    const int32_t active = std::min<int32_t>(ActiveColumnCount, ColumnCount());
    for (int32_t i = 0; i < active; ++i) {
        const TORQKeyColumn& c = Columns[static_cast<std::size_t>(i)];
        const bool prefix = c.Spare == 2 && c.PrefixWhole == 0;
        if (static_cast<std::size_t>(c.KeyOffset + c.StoredLength) <= d && !prefix) continue;
        const uint8_t* k1 = Key + c.KeyOffset;
        const uint8_t* k2 = Previous + c.KeyOffset;
        if (k1[0] == 1 || k2[0] == 1) return CompareColumns(Key, Previous, PreviousValue, Value, SessionID, true, active, i);
        int order = 0;
        if (!OrderFixed(k1 + 1, k2 + 1, c.DataType, order)) {
            if ((c.DataType != bdtFixedChar && c.DataType != bdtVarChar) || ColumnLimit(i, c) >= 0)
                return CompareColumns(Key, Previous, PreviousValue, Value, SessionID, true, active, i);
            order = CompareAnsiKeyText(k1 + 1, k2 + 1, static_cast<std::size_t>(c.StoredLength - c.Spare - 1),
                                       c.CaseInsensitive != 0);
            if (order == 0 && prefix) {
                const int tie = CompareKeptPrefixTie(c, k1, k2, -1, PreviousValue, Value, SessionID);
                if (tie != kPrefixesDecide) return tie;
            }
        }
        if (order != 0) return c.Descending ? -order : order;
    }
    return 0;
}

bool TORQRecordKeyRef::SameKeyBytes(const uint8_t* Record1, const uint8_t* Record2, int32_t Count) const {
    const int32_t n = std::min<int32_t>(Count, ColumnCount());
    for (int32_t i = 0; i < n; ++i) {
        const TORQKeyColumn& c = Columns[static_cast<std::size_t>(i)];
        const bool null1 = RecordFieldIsNull(Record1, c.FieldNo), null2 = RecordFieldIsNull(Record2, c.FieldNo);
        if (null1 != null2) return false;
        if (null1) continue;
        if (std::memcmp(Record1 + c.RecordOffset, Record2 + c.RecordOffset, static_cast<std::size_t>(c.FullLength - 1)) != 0)
            return false;
    }
    return true;
}

void TORQRecordKeyRef::LoadRecordFullKey(const TORQRecordID& RecordID, uint8_t* FullKey, int32_t SessionID) {
    if (!TableData || !TableData->RecordManager || !TableData->FieldManager)
        RaiseNative(20170, "Cannot retrieve record for index");
    std::vector<uint8_t> buffer(
        static_cast<std::size_t>(std::max(1, TableData->FieldManager->FieldDefs.GetMemoryRecordSize())), 0);
    TORQGetRecordRequest request;
    request.Mode = gmCurrent;
    request.RecordID = RecordID;
    request.RecordBuffer = buffer.data();
    TableData->RecordManager->ReadRecord(SessionID, request);
    if (request.Result != grOK) RaiseNative(20170, "Cannot retrieve record for index");
    BuildFullKey(buffer.data(), FullKey);
}

void TORQRecordKeyRef::SetPartialLengths(const uint8_t* Record, bool Partial) {
    PartialLengths.assign(Columns.size(), -1);
    if (!Partial) return;
    for (std::size_t i = 0; i < Columns.size(); ++i) {
        const TORQKeyColumn& c = Columns[i];
        if (RecordFieldIsNull(Record, c.FieldNo) || !IsStringType(c.DataType)) continue;
        const uint8_t* v = Record + c.RecordOffset;
        const int32_t size = c.FullLength - 1;
        int32_t n = 0;
        if (IsWideStringType(c.DataType)) {
            while ((n + 1) * 2 <= size && (v[n * 2] | v[n * 2 + 1]) != 0) ++n;
        } else {
            while (n < size && v[n] != 0) ++n;
        }
        PartialLengths[i] = n;
    }
}

int TORQRecordKeyRef::CompareKeys(const uint8_t* Key1, const uint8_t* Key2, const uint8_t* Value2,
                                  const uint8_t* Value1, int32_t SessionID, bool FullCompare) {
    const int32_t active = std::min<int32_t>(ActiveColumnCount, ColumnCount());
    // A first column of a fixed-size type (a numeric key) or of whole 8-bit text mostly
    // settles the order alone: compared here before the general walk, which a tie the
    // walk settles otherwise still takes.
    if (active > 0) {
        const TORQKeyColumn& col = Columns[0];
        const uint8_t* k1 = Key1 + col.KeyOffset;
        const uint8_t* k2 = Key2 + col.KeyOffset;
        int c = 0;
        if (k1[0] != 1 && k2[0] != 1 && OrderFixed(k1 + 1, k2 + 1, col.DataType, c)) {
            if (c != 0) return col.Descending ? -c : c;
            if (active == 1 && col.Spare != 2) return 0;
        } else if (k1[0] != 1 && k2[0] != 1 && (col.DataType == bdtFixedChar || col.DataType == bdtVarChar) &&
                   (PartialLengths.empty() || PartialLengths[0] < 0)) {
            c = CompareAnsiKeyText(k1 + 1, k2 + 1, static_cast<std::size_t>(col.StoredLength - col.Spare - 1),
                                   col.CaseInsensitive != 0);
            if (c != 0) return col.Descending ? -c : c;
            // A tie on a kept prefix ends the comparison unless the records are to settle it.
            if (col.Spare == 2 && (!FullCompare || Value2 == nullptr)) return 0;
            if (active == 1 && (col.Spare != 2 || col.PrefixWhole != 0)) return 0;
        }
    }
    return CompareColumns(Key1, Key2, Value2, Value1, SessionID, FullCompare, active, 0);
}

int TORQRecordKeyRef::CompareColumns(const uint8_t* Key1, const uint8_t* Key2, const uint8_t* Value2,
                                     const uint8_t* Value1, int32_t SessionID, bool FullCompare, int32_t active,
                                     int32_t First) {
    for (int32_t i = First; i < active; ++i) {
        const TORQKeyColumn& col = Columns[static_cast<std::size_t>(i)];
        const uint8_t* k1 = Key1 + col.KeyOffset;
        const uint8_t* k2 = Key2 + col.KeyOffset;
        const bool null1 = k1[0] == 1, null2 = k2[0] == 1;
        const int32_t kept = col.StoredLength - col.Spare;
        const int32_t limit = ColumnLimit(i, col);
        int c = 0;
        if (null1 || null2 || !OrderFixed(k1 + 1, k2 + 1, col.DataType, c)) {
            const bool ansi = !null1 && !null2 && (col.DataType == bdtFixedChar || col.DataType == bdtVarChar);
            if (ansi && limit < 0) {
                // The whole kept 8-bit text: its equal bytes and its first difference are
                // found in one pass.
                c = CompareAnsiKeyText(k1 + 1, k2 + 1, static_cast<std::size_t>(kept - 1), col.CaseInsensitive != 0);
            } else if (!null1 && !null2 && IsStringType(col.DataType) &&
                       std::memcmp(k1 + 1, k2 + 1, static_cast<std::size_t>(kept - 1)) == 0) {
                // Identical text is equal under any collation, and in a run of equal keys
                // most keys compared are.
            } else if (ansi) {
                // 8-bit text, as CompareKeyValues compares it, without its dispatch.
                c = CompareAnsiText(BoundedText(k1 + 1, limit), BoundedText(k2 + 1, limit), col.CaseInsensitive != 0);
            } else {
                c = Signed(CompareKeyValues(k1 + 1, k2 + 1, col.DataType, col.DataType, null1, null2, limit,
                                            col.CaseInsensitive != 0));
            }
        }
        if (col.Spare == 2 && c == 0) {
            if (!FullCompare || !Value2) return 0;
            if (col.PrefixWhole != 0) continue;
            const int t = CompareKeptPrefixTie(col, k1, k2, limit, Value2, Value1, SessionID);
            if (t == kPrefixesDecide) continue;
            return t;
        }
        if (col.Descending) c = -c;
        if (c != 0) return c;
    }
    return 0;
}

int32_t TORQRecordKeyRef::ColumnLimit(int32_t Index, const TORQKeyColumn& Column) const {
    const int32_t partial =
        PartialLengths.size() > static_cast<std::size_t>(Index) ? PartialLengths[static_cast<std::size_t>(Index)] : -1;
    return partial < 0 ? -1 : std::min(partial, Column.StoredLength - Column.Spare);
}

bool TORQRecordKeyRef::PrefixesDecideTie(const TORQKeyColumn& col, const uint8_t* k1, const uint8_t* k2,
                                         int32_t limit) const {
    // Values ending within the kept prefix (or a search limited to it) are equal here;
    // only when a value fills the whole prefix do the records decide. Marking the spare
    // byte and comparing again cannot tell this: the text collation gives a control
    // character no weight.
    const int32_t kept = col.StoredLength - col.Spare;
    const int32_t width = IsWideStringType(col.DataType) ? 2 : 1;
    const int32_t prefixChars = (kept - 1) / width;
    const bool limited = limit >= 0 && limit <= prefixChars;
    // A prefix as long as the field's longest value (a field one character past the
    // indexed size keeps a spare all the same) holds every value whole.
    const bool whole = prefixChars >= (col.FullLength - 1) / width - 1;
    return limited || whole || (!FillsPrefix(k1 + 1, prefixChars, width) && !FillsPrefix(k2 + 1, prefixChars, width));
}

bool TORQRecordKeyRef::OrdersWholeKept() const {
    if (std::any_of(PartialLengths.begin(), PartialLengths.end(), [](int32_t n) { return n >= 0; })) return false;
    return std::none_of(Columns.begin(), Columns.end(), [](const TORQKeyColumn& c) {
        return (c.Spare != 0 && c.PrefixWhole == 0) || c.DataType == bdtSingle || c.DataType == bdtDouble ||
               c.DataType == bdtExtended || c.DataType == bdtCurrency;
    });
}

bool TORQRecordKeyRef::SameBytesCompareEqual(const uint8_t* Key, bool FullCompare) const {
    const int32_t active = std::min<int32_t>(ActiveColumnCount, ColumnCount());
    if (active < 1) return false;
    // A lone numeric column compares in a few instructions: no byte compare first.
    int ignored = 0;
    const TORQKeyColumn& first = Columns[0];
    const uint8_t* k0 = Key + first.KeyOffset + 1;
    if (active == 1 && first.Spare != 2 && OrderFixed(k0, k0, first.DataType, ignored)) return false;
    // Equal bytes are equal values in every column (identical text under any collation);
    // only a tie of kept prefixes under a full compare may go on to the records.
    if (!FullCompare) return true;
    for (int32_t i = 0; i < active; ++i) {
        const TORQKeyColumn& col = Columns[static_cast<std::size_t>(i)];
        const uint8_t* k = Key + col.KeyOffset;
        if (col.Spare == 2 && !PrefixesDecideTie(col, k, k, ColumnLimit(i, col))) return false;
    }
    return true;
}

int TORQRecordKeyRef::CompareKeptPrefixTie(const TORQKeyColumn& col, const uint8_t* k1, const uint8_t* k2,
                                           int32_t limit, const uint8_t* Value2, const uint8_t* Value1,
                                           int32_t SessionID) {
    if (PrefixesDecideTie(col, k1, k2, limit)) return kPrefixesDecide;
    TORQKeyBuffer full1(FullKeySize), full2(FullKeySize);
    if (Value1)
        LoadRecordFullKey(TORQRecordID::FromBytes(Value1), full1.Get(), SessionID);
    else
        BuildFullKey(CurrentRecord, full1.Get());
    LoadRecordFullKey(TORQRecordID::FromBytes(Value2), full2.Get(), SessionID);
    return CompareFullKeys(full1.Get(), full2.Get());
}

int TORQRecordKeyRef::CompareFullKeys(const uint8_t* FullKey1, const uint8_t* FullKey2) {
    const int32_t active = std::min<int32_t>(ActiveColumnCount, ColumnCount());
    for (int32_t i = 0; i < active; ++i) {
        const TORQKeyColumn& col = Columns[static_cast<std::size_t>(i)];
        const uint8_t* a = FullKey1 + col.FullOffset;
        const uint8_t* b = FullKey2 + col.FullOffset;
        const int32_t partial = PartialLengths.size() > static_cast<std::size_t>(i)
                                    ? PartialLengths[static_cast<std::size_t>(i)]
                                    : -1;
        int c = Signed(CompareKeyValues(a + 1, b + 1, col.DataType, col.DataType, a[0] == 1, b[0] == 1, partial,
                                        col.CaseInsensitive != 0));
        if (col.Descending) c = -c;
        if (c != 0) return c;
    }
    return 0;
}

}  // namespace orq
