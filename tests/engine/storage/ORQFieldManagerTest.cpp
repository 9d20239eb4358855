// The field manager: field data conversions, the autoincrement counters and their saved
// state, defaults, record forms, record comparison and the BLOB block-size check.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "FakeExpression.h"
#include "GoldenBytes.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQBaseEngine.h"
#include "foundation/ExpectNative.h"

using namespace orq;
using golden::operator+;

namespace {

// Tests how the field manager handles records: it converts field values between record buffers and
// caller forms, compares records, and maps the stored and in-memory layouts. It also checks BLOB
// block sizes, draws, saves and loads autoincrement counters, and applies defaults. The local
// Manager builds a field list with object IDs counting up from 100, works out the layout, resets
// the counters and hands out blank records. Each test writes bytes at the fields' MemoryOffset and
// compares the results with literal byte lists. Refusals are checked through ExpectNative against
// their native codes and messages.
struct FieldSpec {
    const char* Name;
    uint8_t Type;
    int32_t Size = 0;
};

// A field manager over the given fields, layout built and counters reset.
struct Manager : TORQBaseFieldManager {
    // RebuildLayout must come after every field has its type, because MemoryOffset and the record
    // sizes come from it. ResetAutoincValues then gives one counter per field, and a plain field's
    // counter is 0, as the Autoinc tests show.
    explicit Manager(std::initializer_list<FieldSpec> Fields) : TORQBaseFieldManager(nullptr) {
        int32_t id = 100;
        for (const FieldSpec& s : Fields) {
            TORQFieldDef* f = FieldDefs.Add();
            f->Name = s.Name;
            f->ObjectID = id++;
            f->SetDataType(s.Type, s.Size);
        }
        RebuildLayout();
        ResetAutoincValues();
    }
    TORQFieldDef& Field(int32_t i) { return *FieldDefs.GetItem(i); }
    // The buffer is the memory-record size and is zeroed, then its null bitmap bytes are set to
    // 0xFF. A set bit means Null, so every field starts Null with zero bytes behind it.
    std::vector<uint8_t> Record() const {
        std::vector<uint8_t> r(static_cast<size_t>(FieldDefs.GetMemoryRecordSize()), 0);
        std::memset(r.data(), 0xFF, static_cast<size_t>(FieldDefs.GetNullBitmapSize()));
        return r;
    }
};

// ---------------------------------------------------------------------------------
// Field data

TEST(FieldData, ReadConvertsToTheDatasetForms) {
    Manager m({{"S", aftShortInt}, {"C", aftCardinal}, {"F", aftSingle}, {"E", aftExtended}, {"I", aftInteger},
               {"M", aftMemo}});
    std::vector<uint8_t> r = m.Record();
    // All six fields fit in the first bitmap byte, with bit i for field i; the later r[0] = 0x10
    // makes field 4 Null.
    r[0] = 0;  // all six present
    const int32_t s = m.Field(0).MemoryOffset, c = m.Field(1).MemoryOffset, f = m.Field(2).MemoryOffset,
                  e = m.Field(3).MemoryOffset, i = m.Field(4).MemoryOffset;
    // ShortInt holds one signed byte. Reading widens it to a two-byte Int16, so -3 comes back as
    // FD FF and the third output byte keeps its 0xAA fill.
    r[s] = 0xFD;  // -3
    // A Cardinal of four 0xFF bytes is read out as eight bytes, zero-extended rather than
    // sign-extended.
    std::memset(&r[c], 0xFF, 4);
    const uint8_t oneAndAHalf[4] = {0x00, 0x00, 0xC0, 0x3F};  // 1.5f
    std::memcpy(&r[f], oneAndAHalf, 4);
    const uint8_t twoAndAHalf[10] = {0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0x40};  // 2.5, 80-bit
    std::memcpy(&r[e], twoAndAHalf, 10);
    const uint8_t i32[4] = {0x78, 0x56, 0x34, 0x12};
    std::memcpy(&r[i], i32, 4);

    uint8_t out[16];
    std::memset(out, 0xAA, sizeof out);
    ASSERT_TRUE(ReadFieldData(0, m.FieldDefs, out, r.data()));
    EXPECT_EQ(golden::Bytes(out, out + 3), (golden::Bytes{0xFD, 0xFF, 0xAA})) << "Int16, two bytes";
    ASSERT_TRUE(ReadFieldData(1, m.FieldDefs, out, r.data()));
    EXPECT_EQ(golden::Bytes(out, out + 8), (golden::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    // Single and Extended fields are both handed out as a double.
    double d;
    ASSERT_TRUE(ReadFieldData(2, m.FieldDefs, &d, r.data()));
    EXPECT_EQ(d, 1.5);
    ASSERT_TRUE(ReadFieldData(3, m.FieldDefs, &d, r.data()));
    EXPECT_EQ(d, 2.5);
    int32_t v;
    ASSERT_TRUE(ReadFieldData(4, m.FieldDefs, &v, r.data()));
    EXPECT_EQ(v, 0x12345678);
    std::memset(out, 0xAA, sizeof out);
    // A BLOB field answers as present but copies nothing into the buffer.
    EXPECT_TRUE(ReadFieldData(5, m.FieldDefs, out, r.data()));
    EXPECT_EQ(out[0], 0xAA) << "BLOB fields are not copied";

    EXPECT_TRUE(ReadFieldData(4, m.FieldDefs, nullptr, r.data())) << "a Null test";
    r[0] = 0x10;
    // With bit 4 set the Integer field is Null, and the answer is false whether or not a buffer is
    // given.
    EXPECT_FALSE(ReadFieldData(4, m.FieldDefs, &v, r.data()));
    EXPECT_FALSE(ReadFieldData(4, m.FieldDefs, nullptr, r.data()));
    // Six fields hold numbers 0 to 5, so 6 is refused.
    ExpectNative([&] { ReadFieldData(6, m.FieldDefs, &v, r.data()); }, 10000,
                 "Invalid field number - FieldNo = 6, FieldCount = 6 - Native error: 10000");
}

TEST(FieldData, WriteConvertsBackAndEmptyTextIsNull) {
    Manager m({{"S", aftShortInt}, {"C", aftCardinal}, {"F", aftSingle}, {"E", aftExtended}, {"T", aftVarChar, 4},
               {"W", aftWideVarChar, 3}});
    std::vector<uint8_t> r = m.Record();
    const int16_t s = -3;
    // The Int16 -3 is narrowed back to the field's one byte, 0xFD.
    WriteFieldData(0, m.FieldDefs, &s, r.data());
    EXPECT_EQ(r[m.Field(0).MemoryOffset], 0xFD);
    const uint64_t c = 0x1122334455667788ull;
    // Only the low four bytes of the 64-bit value reach the Cardinal field, stored little-endian.
    WriteFieldData(1, m.FieldDefs, &c, r.data());
    EXPECT_EQ(golden::Bytes(&r[m.Field(1).MemoryOffset], &r[m.Field(1).MemoryOffset] + 4),
              (golden::Bytes{0x88, 0x77, 0x66, 0x55}));
    const double f = 1.5, e = 2.5;
    WriteFieldData(2, m.FieldDefs, &f, r.data());
    EXPECT_EQ(golden::Bytes(&r[m.Field(2).MemoryOffset], &r[m.Field(2).MemoryOffset] + 4),
              (golden::Bytes{0x00, 0x00, 0xC0, 0x3F}));
    WriteFieldData(3, m.FieldDefs, &e, r.data());
    EXPECT_EQ(golden::Bytes(&r[m.Field(3).MemoryOffset], &r[m.Field(3).MemoryOffset] + 10),
              (golden::Bytes{0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0x40}));
    // The record starts at 0xFF, and each write clears its field's bit. Bits 0 to 3 are now clear
    // while bits 4 to 7 stay set, giving 0xF0.
    EXPECT_EQ(r[0], 0xF0) << "four fields now present";

    // Null: a nil buffer, an empty text, an empty wide text; nothing else written.
    const char text[5] = "abc";
    WriteFieldData(4, m.FieldDefs, text, r.data());
    EXPECT_FALSE(GetBit(r.data(), 4));
    const char empty[5] = "";
    WriteFieldData(4, m.FieldDefs, empty, r.data());
    // The empty text sets the Null bit, and the 'a' of the earlier write stays in the field's
    // bytes.
    EXPECT_TRUE(GetBit(r.data(), 4));
    EXPECT_EQ(r[m.Field(4).MemoryOffset], 'a');
    const char16_t wide[4] = {0, 'x', 0, 0};
    WriteFieldData(5, m.FieldDefs, wide, r.data());
    EXPECT_TRUE(GetBit(r.data(), 5));
    WriteFieldData(0, m.FieldDefs, nullptr, r.data());
    EXPECT_TRUE(GetBit(r.data(), 0));
    EXPECT_EQ(r[m.Field(0).MemoryOffset], 0xFD);
    // The write path raises 10004 for a field number out of range, where the read path raises
    // 10000.
    ExpectNative([&] { WriteFieldData(6, m.FieldDefs, &s, r.data()); }, 10004);
}

TEST(FieldData, BuffersEqualRefusesNilBuffers) {
    const uint8_t a[3] = {0, 1, 2}, b[3] = {0, 1, 3};
    // The buffers differ only at byte 2, so comparing two bytes finds them equal and comparing
    // three does not.
    EXPECT_TRUE(BuffersEqual(a, b, 2));
    EXPECT_FALSE(BuffersEqual(a, b, 3));
    // A nil first buffer raises 10122 and a nil second buffer raises 10123.
    ExpectNative([&] { BuffersEqual(nullptr, b, 3); }, 10122, "Nil pointer occured - Native error: 10122");
    ExpectNative([&] { BuffersEqual(a, nullptr, 3); }, 10123);
}

// ---------------------------------------------------------------------------------
// Record comparison and forms

TEST(RecordBuffersEqual, ComparesEveryByteOfEachField) {
    Manager m({{"I", aftInteger}, {"T", aftVarChar, 6}, {"M", aftMemo}});
    std::vector<uint8_t> a = m.Record(), b = m.Record();
    // Clearing the bitmap makes all three fields present in both records, so their data bytes are
    // compared.
    a[0] = b[0] = 0;
    EXPECT_TRUE(m.RecordBuffersEqual(a.data(), b.data()));
    // 256 against 512: both start with a zero byte.
    a[m.Field(0).MemoryOffset + 1] = 1;
    b[m.Field(0).MemoryOffset + 1] = 2;
    EXPECT_FALSE(m.RecordBuffersEqual(a.data(), b.data()));
    b[m.Field(0).MemoryOffset + 1] = 1;
    EXPECT_TRUE(m.RecordBuffersEqual(a.data(), b.data()));
    // Bytes after a shared zero inside a text take part too.
    a[m.Field(1).MemoryOffset + 3] = 'x';
    EXPECT_FALSE(m.RecordBuffersEqual(a.data(), b.data()));
    a[m.Field(1).MemoryOffset + 3] = 0;
    // The null bitmap alone.
    a[0] = 0x04;
    EXPECT_FALSE(m.RecordBuffersEqual(a.data(), b.data()));
    a[0] = 0;
    // A BLOB's in-memory cache handle (after its 6 stored bytes) is no part of the value.
    a[m.Field(2).MemoryOffset + 7] = 9;
    EXPECT_TRUE(m.RecordBuffersEqual(a.data(), b.data()));
    // Offset 5 is the last of the BLOB's six stored bytes, so a change there counts.
    a[m.Field(2).MemoryOffset + 5] = 9;
    EXPECT_FALSE(m.RecordBuffersEqual(a.data(), b.data()));
}

TEST(RecordForms, StoredAndMemoryFormsDifferOnlyInBlobWidth) {
    Manager m({{"A", aftInteger}, {"M", aftBlob}, {"B", aftSmallInt}});
    // memory: bitmap 1, A 1..4, M 5..14, B 15..16; stored: A 1..4, M 5..10, B 11..12
    ASSERT_EQ(m.FieldDefs.GetMemoryRecordSize(), 17);
    ASSERT_EQ(m.FieldDefs.GetRecordDataSize(), 13);
    // The first stored byte 0x02 marks field M as Null. Reading the record copies the BLOB's six
    // stored bytes and zeroes the four cache-handle bytes at 11 to 14.
    const golden::Bytes stored{0x02, 1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 0x21, 0x43};
    std::vector<uint8_t> memory(17, 0xEE);
    m.DiskToMemoryRecord(stored.data(), memory.data());
    EXPECT_EQ(memory, (std::vector<uint8_t>{0x02, 1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0x21, 0x43}));
    // Byte 12 lies in the cache handle at 11 to 14, which MemoryToDiskRecord drops; the stored
    // form comes back unchanged.
    memory[12] = 0x77;  // a cache handle never reaches the stored form
    golden::Bytes back(13, 0xEE);
    m.MemoryToDiskRecord(memory.data(), back.data());
    EXPECT_EQ(back, stored);
}

TEST(RecordForms, ADefinitionChangedInPlaceIsReadByItsNewLayoutOnceTheOffsetsAreWorkedOut) {
    Manager m({{"A", aftInteger}, {"B", aftSmallInt}});
    const golden::Bytes before{0x00, 1, 2, 3, 4, 0x21, 0x43};
    std::vector<uint8_t> memory(7, 0xEE);
    m.DiskToMemoryRecord(before.data(), memory.data());
    EXPECT_EQ(memory, (std::vector<uint8_t>{0x00, 1, 2, 3, 4, 0x21, 0x43}));
    EXPECT_FALSE(m.HasBlobFields());
    // A becomes a BLOB (6 bytes stored, 10 in memory): the list itself is unchanged.
    m.Field(0).SetDataType(aftBlob, 0);
    m.RebuildLayout();
    int32_t stored = 0, size = 0;
    m.LayoutSizes(stored, size);
    // The stored size is 1 bitmap byte + 6 BLOB bytes + 2 SmallInt bytes = 9, and the memory size
    // is 1 + 10 + 2 = 13.
    EXPECT_EQ(stored, 9);
    EXPECT_EQ(size, 13);
    EXPECT_TRUE(m.HasBlobFields());
    const golden::Bytes after{0x00, 1, 2, 3, 4, 5, 6, 0x21, 0x43};
    memory.assign(13, 0xEE);
    // The new memory size is passed so the buffer is filled by the rebuilt layout. B's bytes move
    // from offsets 5 and 6 to offsets 11 and 12.
    m.DiskToMemoryRecord(after.data(), memory.data(), size);
    EXPECT_EQ(memory, (std::vector<uint8_t>{0x00, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0x21, 0x43}));
}

TEST(CheckBlobBlockSizes, AnswersByTheFirstBlobField) {
    Manager none({{"A", aftInteger}});
    // A table with no BLOB field answers false rather than raising.
    EXPECT_FALSE(none.CheckBlobBlockSizes());
    Manager good({{"A", aftInteger}, {"M", aftMemo}, {"G", aftGraphic}});
    good.Field(2).BlobBlockSize = 0;  // only the first BLOB field is looked at
    EXPECT_TRUE(good.CheckBlobBlockSizes());
    Manager bad({{"A", aftInteger}, {"MEMO", aftMemo}});
    bad.Field(1).BlobBlockSize = 0;
    ExpectNative([&] { bad.CheckBlobBlockSizes(); }, 10421,
                 "BLOB block size should be > 0 for field MEMO - Native error: 10421");
}

// ---------------------------------------------------------------------------------
// Autoincrement

struct AutoincCase {
    const char* what;
    // From the cases below, min is the value a cycled counter restarts at once it passes max.
    int64_t increment, initial, min, max;
    uint8_t cycled;
    std::vector<int64_t> values;  // what successive draws give
    bool raisesNext;              // the draw after them raises 20160
};

TEST(Autoinc, CountersFollowIncrementMaximumAndCycle) {
    // Each draw adds the increment to the counter. For example, initial 10 with increment 5 gives
    // 15 and then 20. A max of 0 sets no limit below INT64_MAX, so INT64_MAX - 2 draws up to
    // INT64_MAX and then raises. With cycling on, a draw past the limit restarts at min: max 3
    // goes to 7, and INT64_MAX goes to -5. A step of INT64_MAX from 1 would overflow, so the very
    // first draw raises.
    const AutoincCase cases[] = {
        {"defaults", 1, 0, 0, INT64_MAX, 0, {1, 2, 3}, false},
        {"increment 0 counts by 1", 0, 0, 0, INT64_MAX, 0, {1, 2}, false},
        {"increment and initial", 5, 10, 0, INT64_MAX, 0, {15, 20}, false},
        {"maximum without cycle", 1, 0, 0, 3, 0, {1, 2, 3}, true},
        {"maximum with cycle", 1, 0, 7, 3, 1, {1, 2, 3, 7}, false},
        {"maximum 0 is none", 1, INT64_MAX - 2, 0, 0, 0, {INT64_MAX - 1, INT64_MAX}, true},
        {"Int64 limit with cycle", 1, INT64_MAX - 1, -5, 0, 1, {INT64_MAX, -5, -4}, false},
        {"a step past the limit", INT64_MAX, 1, 0, INT64_MAX, 0, {}, true},
    };
    for (const AutoincCase& c : cases) {
        SCOPED_TRACE(c.what);
        Manager m({{"X", aftInteger}, {"ID", aftAutoIncLargeInt}});
        TORQFieldDef& f = m.Field(1);
        f.AutoincIncrement = c.increment;
        f.AutoincInitialValue = c.initial;
        f.AutoincMinValue = c.min;
        f.AutoincMaxValue = c.max;
        f.AutoincCycled = c.cycled;
        m.ResetAutoincValues();
        // After a reset, the plain field X holds 0 and ID holds its initial value, which the first
        // draw then steps from.
        EXPECT_EQ(m.AutoincValues, (std::vector<int64_t>{0, c.initial}));
        for (int64_t v : c.values) EXPECT_EQ(m.GetNextAutoincValue(1), v);
        if (c.raisesNext) {
            const int64_t before = m.AutoincValues[1];
            ExpectNative([&] { m.GetNextAutoincValue(1); }, 20160,
                         "Autoinc max value exceeded for field 'ID' - Native error: 20160");
            EXPECT_EQ(m.AutoincValues[1], before) << "a refused draw leaves the counter";
        }
    }
}

TEST(Autoinc, FieldNumbersAreChecked) {
    Manager m({{"ID", aftAutoInc}});
    // The table has one field, so both field number 1 and -1 are out of range.
    ExpectNative([&] { m.GetNextAutoincValue(1); }, 30402, "Field #1 not found - Native error: 30402");
    ExpectNative([&] { m.GetNextAutoincValue(-1); }, 30402);
    m.FieldDefs.Add()->SetDataType(aftInteger, 0);  // a field the counters do not know yet
    // Field 1 now exists in the definitions, but the counters were sized before it was added, so
    // the code is 30403 instead of 30402.
    ExpectNative([&] { m.GetNextAutoincValue(1); }, 30403, "Field #1 not found - Native error: 30403");
}

TEST(Autoinc, ExplicitAndGeneratedValuesAndTheSessionsLastValue) {
    Manager m({{"ID", aftAutoIncInteger}, {"N", aftInteger}});
    TORQBaseSession session;
    std::vector<uint8_t> r = m.Record();
    const int32_t off = m.Field(0).MemoryOffset;

    // Null: the next value, written in the field's four bytes.
    m.ApplyAutoincValues(&session, r.data());
    EXPECT_FALSE(GetBit(r.data(), 0));
    EXPECT_TRUE(GetBit(r.data(), 1));
    EXPECT_EQ(golden::Bytes(&r[off], &r[off] + 4), (golden::Bytes{1, 0, 0, 0}));
    EXPECT_EQ(m.GetLastAutoincValue(&session, 0), 1);

    // A value above the counter moves it and becomes the session's last value.
    r[off] = 50;
    m.ApplyAutoincValues(&session, r.data());
    EXPECT_EQ(m.AutoincValues[0], 50);
    EXPECT_EQ(m.GetLastAutoincValue(&session, 0), 50);
    // A lower one leaves both.
    r[off] = 10;
    m.ApplyAutoincValues(&session, r.data());
    EXPECT_EQ(m.AutoincValues[0], 50);
    EXPECT_EQ(m.GetLastAutoincValue(&session, 0), 50);
    // The several applies for field ID left a single named object in the session.
    EXPECT_EQ(session.NamedObjectCount(), 1) << "one sequence object per field";

    // ID is Null again, so the next draw is 50 + 1 = 51.
    SetBit(r.data(), 0, true);
    m.ApplyAutoincValues(&session, r.data());
    EXPECT_EQ(r[off], 51);

    // Another session never drew: the counter, unless it is strict.
    TORQBaseSession other;
    // This session never drew, so it is answered with the table counter of 51. A strict session
    // raises 30012 instead.
    EXPECT_EQ(m.GetLastAutoincValue(&other, 0), 51);
    EXPECT_EQ(m.GetLastAutoincValue(&other, 1), 0) << "not an autoincrement field";
    other.StrictSequences = 1;
    ExpectNative([&] { m.GetLastAutoincValue(&other, 0); }, 30012,
                 "No SequenceLastValue in session for sequence 'ID'. Call GetNextVal first - Native error: 30012");
}

TEST(Autoinc, SavedStateRoundTripsAndCorruptCountsAreRefused) {
    Manager m({{"ID", aftAutoInc}, {"N", aftInteger}});
    m.AutoincValues = {0x0102030405060708, 0};
    golden::Bytes buf(3 + 4 + 16, 0xEE);
    int32_t pos = 3;
    // The state is written from pos as an Int32 count followed by one Int64 per counter, so pos
    // moves from 3 to 3 + 4 + 2 * 8 = 23.
    m.SaveAutoincValues(buf.data(), pos);
    EXPECT_EQ(pos, 23);
    EXPECT_EQ(golden::Bytes(buf.begin() + 3, buf.end()),
              golden::I32(2) + golden::I64(0x0102030405060708) + golden::I64(0));

    Manager back({{"ID", aftAutoInc}, {"N", aftInteger}});
    pos = 3;
    back.LoadAutoincValues(buf.data(), pos, 23);
    EXPECT_EQ(pos, 23);
    EXPECT_EQ(back.AutoincValues, m.AutoincValues);

    struct Bad {
        const char* what;
        golden::Bytes bytes;
    } bad[] = {
        {"more than the fields", golden::I32(3) + golden::I64(1) + golden::I64(2) + golden::I64(3)},
        {"more than the bytes left", golden::I32(2) + golden::I64(1)},
        {"negative", golden::I32(-1)},
        {"no count", golden::Bytes{1, 0}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        Manager target({{"ID", aftAutoInc}, {"N", aftInteger}});
        target.AutoincValues = {7, 0};
        int32_t p = 0;
        ExpectNative([&] { target.LoadAutoincValues(b.bytes.data(), p, static_cast<int32_t>(b.bytes.size())); }, 20164,
                     "Invalid table header data - Native error: 20164");
        EXPECT_EQ(p, 0);
        EXPECT_EQ(target.AutoincValues, (std::vector<int64_t>{7, 0}));
    }

    // A state saved before a field was added keeps the new field's reset counter.
    Manager grown({{"ID", aftAutoInc}, {"N", aftInteger}, {"ID2", aftAutoInc}});
    grown.Field(2).AutoincInitialValue = 40;
    grown.ResetAutoincValues();
    const golden::Bytes old = golden::I32(1) + golden::I64(9);
    pos = 0;
    // The saved count of 1 fills only the first counter. The fields added later keep their reset
    // values, 0 for N and 40 for ID2.
    grown.LoadAutoincValues(old.data(), pos, static_cast<int32_t>(old.size()));
    EXPECT_EQ(grown.AutoincValues, (std::vector<int64_t>{9, 0, 40}));
}

// ---------------------------------------------------------------------------------
// Defaults

TEST(Defaults, LiteralsAndExpressionsFillTheirFields) {
    Manager m({{"I", aftInteger}, {"T", aftVarChar, 5}, {"M", aftMemo}, {"N", aftSmallInt}, {"E", aftInteger}});
    m.Field(0).DefaultValue.SetAsInteger(7);
    m.Field(1).DefaultValue.SetAsString("ab");
    m.Field(2).DefaultValue.SetAsString("never");  // BLOB fields take no default
    // N has no default.
    auto expr = std::make_unique<orq_test::FakeExpression>();
    // The expression's value is used rather than the "NOW()" text, and the LargeInt 1234 is stored
    // in the Integer's four bytes.
    expr->Value.SetAsLargeInt(1234);  // converted to the field's Integer
    m.Field(4).DefaultValue.SetAsString("NOW()");
    m.Field(4).DefaultExpression = std::move(expr);

    std::vector<uint8_t> r = m.Record();
    m.ApplyDefaults(r.data());
    // 0x0C is bits 2 and 3, fields M and N. Bits 0, 1 and 4 were cleared by the defaults for I, T
    // and E.
    EXPECT_EQ(r[0] & 0x1F, 0x0C) << "M and N stay Null";
    int32_t i;
    std::memcpy(&i, &r[m.Field(0).MemoryOffset], 4);
    EXPECT_EQ(i, 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(&r[m.Field(1).MemoryOffset]), "ab");
    std::memcpy(&i, &r[m.Field(4).MemoryOffset], 4);
    EXPECT_EQ(i, 1234);

    // An expression that yields Null leaves its field Null.
    static_cast<orq_test::FakeExpression*>(m.Field(4).DefaultExpression.get())->Value.SetNull();
    r = m.Record();
    m.ApplyDefaults(r.data());
    EXPECT_TRUE(GetBit(r.data(), 4));
}

}  // namespace
