// Advanced field definitions and the field converters: the two type tables as the
// converters apply them (every row, the round trips that are not identities, the types
// without a row), the settings an advanced definition carries into the engine and back,
// Required from not-null constraints, and the list operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "classlib/DBDefs.h"
#include "engine/access/ORQAdvDefs.h"
#include "engine/access/ORQSessions.h"
#include "foundation/ExpectNative.h"

using namespace orq;
using namespace classlib;

namespace {

// Advanced type, its name and base type, and the class library's type it converts to.
struct AdvRow {
    // The advanced type code. In the table below the codes run from 1 to 36 in order, so row i
    // holds code i+1. The tests that index the table by position depend on that order.
    uint8_t adv;
    const char* name;
    // The base type the engine definition must report once converted. Several advanced codes share
    // one base type: INTEGER and AUTOINC both have base 7.
    uint8_t base;
    // The class library type that AdvFieldDefsToFieldDefs gives for this code.
    // EngineFieldDefsToFieldDefs must give the same type for the same code.
    TFieldType ft;
};

// This table maps many codes to one type. WIDECHAR and WIDESTRING both become ftWideString, and
// five auto-increment codes become ftAutoInc. Converting such a code there and back therefore
// cannot always return it.
const std::vector<AdvRow> kAdvancedToFieldType = {
    {1, "CHAR", 1, ftFixedChar},        {2, "STRING", 3, ftString},
    {3, "WIDECHAR", 2, ftWideString},   {4, "WIDESTRING", 4, ftWideString},
    {5, "SHORTINT", 5, ftSmallint},     {6, "SMALLINT", 6, ftSmallint},
    {7, "INTEGER", 7, ftInteger},       {8, "LARGEINT", 8, ftLargeint},
    {9, "BYTE", 9, ftWord},             {10, "WORD", 10, ftWord},
    {11, "CARDINAL", 11, ftLargeint},   {12, "AUTOINC", 7, ftAutoInc},
    {13, "AUTOINCSHORTINT", 5, ftAutoInc}, {14, "AUTOINCSMALLINT", 6, ftAutoInc},
    {15, "AUTOINCINTEGER", 7, ftAutoInc},  {16, "AUTOINCLARGEINT", 8, ftLargeint},
    {17, "AUTOINCBYTE", 9, ftAutoInc},  {18, "AUTOINCWORD", 10, ftAutoInc},
    {19, "AUTOINCCARDINAL", 11, ftAutoInc}, {20, "SINGLE", 12, ftFloat},
    {21, "FLOAT", 13, ftFloat},         {22, "EXTENDED", 14, ftFloat},
    {23, "LOGICAL", 21, ftBoolean},     {24, "CURRENCY", 22, ftCurrency},
    {25, "DATE", 15, ftDate},           {26, "TIME", 16, ftTime},
    {27, "DATETIME", 17, ftDateTime},   {28, "TIMESTAMP", 17, ftTimeStamp},
    {29, "BYTES", 23, ftBytes},         {30, "VARBYTES", 24, ftVarBytes},
    {31, "BLOB", 18, ftBlob},           {32, "GRAPHIC", 18, ftGraphic},
    {33, "MEMO", 19, ftMemo},           {34, "FORMATTEDMEMO", 19, ftFmtMemo},
    {35, "WIDEMEMO", 20, ftBlob},       {36, "GUID", 1, ftGuid},
};

// A class library type and the advanced code that both FieldDefsToAdvFieldDefs and
// FieldDefsToEngineFieldDefs are expected to give it.
struct FtRow {
    TFieldType ft;
    uint8_t adv;
};

// Eight types collapse onto BLOB (31), and ftBCD collapses onto FLOAT (21). Going back through
// kAdvancedToFieldType, these give ftBlob and ftFloat, not their own types.
const std::vector<FtRow> kFieldTypeToAdvanced = {
    {ftString, 2},      {ftSmallint, 6},   {ftInteger, 7},     {ftWord, 10},       {ftBoolean, 23},
    {ftFloat, 21},      {ftCurrency, 24},  {ftBCD, 21},        {ftDate, 25},       {ftTime, 26},
    {ftDateTime, 27},   {ftBytes, 29},     {ftVarBytes, 30},   {ftAutoInc, 12},    {ftBlob, 31},
    {ftMemo, 33},       {ftGraphic, 32},   {ftFmtMemo, 34},    {ftParadoxOle, 31}, {ftDBaseOle, 31},
    {ftTypedBinary, 31}, {ftFixedChar, 1}, {ftWideString, 3},  {ftLargeint, 8},    {ftOraBlob, 31},
    {ftOraClob, 31},    {ftGuid, 36},      {ftTimeStamp, 28},
};

// Class library types with no row in either table. Each must raise 30289 in both converters
// towards advanced and engine definitions.
const std::vector<TFieldType> kFieldTypesWithoutRow = {ftUnknown,   ftCursor,    ftADT,       ftArray,
                                                        ftReference, ftDataSet,   ftVariant,   ftInterface,
                                                        ftIDispatch, ftFMTBcd};

// Builds a distinct name from a number. A TFieldType converts to its number here, so field names
// in the tests follow the enum values.
std::string FieldName(int i) { return "F" + std::to_string(i); }

// Appends an engine definition with a name, an object id and a type set through SetDataType. The
// ids let constraints find the field by TargetID.
TORQFieldDef* AddEngineField(TORQFieldDefs& defs, const std::string& name, uint8_t adv, int32_t size, int32_t id) {
    TORQFieldDef* f = defs.Add();
    f->Name = name;
    f->ObjectID = id;
    f->SetDataType(adv, size);
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The type tables

TEST(AdvTypeTables, EveryAdvancedRowReachesTheDataSetAndTheEngine) {
    // One advanced definition per row, added in table order, so item i of every converted list
    // lines up with row i.
    TORQAdvFieldDefs adv;
    for (const AdvRow& r : kAdvancedToFieldType) {
        TORQAdvFieldDef* d = adv.Add();
        d->Name = r.name;
        d->DataType = r.adv;
    }
    TFieldDefs ds(nullptr);
    // The same advanced list is converted both ways. The class library list gets the ft column,
    // and the engine list gets the code and base columns.
    AdvFieldDefsToFieldDefs(adv, ds);
    TORQFieldDefs engine;
    TORQIndexDefs noIndexes;
    TORQConstraintDefs constraints;
    AdvFieldDefsToEngineDefs(adv, engine, noIndexes, false, constraints);
    // Equal counts mean no row is skipped or merged by either converter.
    ASSERT_EQ(ds.Count(), static_cast<int>(kAdvancedToFieldType.size()));
    ASSERT_EQ(engine.GetCount(), ds.Count());
    for (int i = 0; i < ds.Count(); ++i) {
        const AdvRow& r = kAdvancedToFieldType[static_cast<size_t>(i)];
        EXPECT_EQ(ds.Items(i)->DataType(), r.ft) << r.name;
        EXPECT_EQ(engine.GetItem(i)->FieldType, r.adv) << r.name;
        EXPECT_EQ(engine.GetItem(i)->BaseType, r.base) << r.name;
        // The name function must return the table's spelling for the code, upper case as listed.
        EXPECT_EQ(AdvancedFieldTypeName(r.adv), r.name);
    }
    // Engine definitions go the same way to the class library.
    TFieldDefs fromEngine(nullptr);
    // The engine list from above is converted on to the class library. It must reach the same ft
    // as the direct advanced path, row by row.
    EngineFieldDefsToFieldDefs(engine, constraints, fromEngine);
    for (int i = 0; i < fromEngine.Count(); ++i)
        EXPECT_EQ(fromEngine.Items(i)->DataType(), kAdvancedToFieldType[static_cast<size_t>(i)].ft);
}

TEST(AdvTypeTables, EveryDataSetRowReachesTheAdvancedAndTheEngineType) {
    TFieldDefs ds(nullptr);
    // Size 0 for every type. The field name comes from the enum number, so names stay distinct.
    for (const FtRow& r : kFieldTypeToAdvanced) ds.Add(FieldName(r.ft), r.ft, 0);
    TORQAdvFieldDefs adv;
    FieldDefsToAdvFieldDefs(ds, adv);
    TORQFieldDefs engine;
    // The engine's FieldType must equal the advanced code for the same row. The two converters
    // towards advanced and engine agree.
    FieldDefsToEngineFieldDefs(ds, engine);
    ASSERT_EQ(adv.Count(), static_cast<int32_t>(kFieldTypeToAdvanced.size()));
    for (int32_t i = 0; i < adv.Count(); ++i) {
        const FtRow& r = kFieldTypeToAdvanced[static_cast<size_t>(i)];
        EXPECT_EQ(adv.GetItem(i)->DataType, r.adv) << int(r.ft);
        EXPECT_EQ(engine.GetItem(i)->FieldType, r.adv) << int(r.ft);
    }
}

TEST(AdvTypeTables, RoundTripsFollowTheFirstMatchingRow) {
    // Advanced -> class library -> advanced; every type not listed comes back as itself.
    const std::vector<std::pair<uint8_t, uint8_t>> changed = {
        {4, 3},   // WIDESTRING -> WIDECHAR
        {5, 6},   // SHORTINT -> SMALLINT
        {9, 10},  // BYTE -> WORD
        {11, 8},  // CARDINAL -> LARGEINT
        {13, 12}, {14, 12}, {15, 12}, {17, 12}, {18, 12}, {19, 12},  // the auto-increments -> AUTOINC
        {16, 8},  // AUTOINCLARGEINT -> LARGEINT
        {20, 21}, {22, 21},  // SINGLE, EXTENDED -> FLOAT
        {35, 31},            // WIDEMEMO -> BLOB
    };
    TORQAdvFieldDefs adv;
    // All 36 codes in order, so item t-1 holds code t when the result is checked.
    for (uint8_t t = 1; t <= 36; ++t) {
        TORQAdvFieldDef* d = adv.Add();
        d->Name = FieldName(t);
        d->DataType = t;
    }
    TFieldDefs ds(nullptr);
    AdvFieldDefsToFieldDefs(adv, ds);
    TORQAdvFieldDefs back;
    FieldDefsToAdvFieldDefs(ds, back);
    ASSERT_EQ(back.Count(), 36);
    for (uint8_t t = 1; t <= 36; ++t) {
        // Each code keeps itself unless the changed list names it. For example, 9 (BYTE) goes to
        // ftWord, whose row in kFieldTypeToAdvanced is 10, so 9 comes back as 10. Code 16 goes to
        // ftLargeint and comes back as 8. Code 3 (WIDECHAR) goes to ftWideString, whose row is 3,
        // so it returns unchanged.
        uint8_t expected = t;
        for (auto [from, to] : changed)
            if (from == t) expected = to;
        EXPECT_EQ(back.GetItem(t - 1)->DataType, expected) << int(t);
    }
    // And the class library's types that share a row with another.
    TFieldDefs src(nullptr), again(nullptr);
    // These six types share a row with another type. ftBCD becomes 21 and then ftFloat. The other
    // five become 31 and then ftBlob, so none comes back as itself.
    for (TFieldType ft : {ftBCD, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftOraBlob, ftOraClob})
        src.Add(FieldName(ft), ft, 0);
    TORQAdvFieldDefs mid;
    FieldDefsToAdvFieldDefs(src, mid);
    AdvFieldDefsToFieldDefs(mid, again);
    EXPECT_EQ(again.Items(0)->DataType(), ftFloat);
    for (int i = 1; i < again.Count(); ++i) EXPECT_EQ(again.Items(i)->DataType(), ftBlob) << i;
}

TEST(AdvTypeTables, TypesWithoutARowRaise30289) {
    // Each type is checked in a list of its own. The expected message contains the enum's number,
    // so it differs from type to type.
    for (TFieldType ft : kFieldTypesWithoutRow) {
        TFieldDefs ds(nullptr);
        ds.Add("X", ft, 0);
        TORQAdvFieldDefs adv;
        const std::string message = "Unknown DataType: '" + std::to_string(int(ft)) + "' - Native error: 30289";
        ExpectNative([&] { FieldDefsToAdvFieldDefs(ds, adv); }, 30289, message);
        TORQFieldDefs engine;
        ExpectNative([&] { FieldDefsToEngineFieldDefs(ds, engine); }, 30289, message);
    }
    // Advanced codes outside the table, towards the class library.
    for (uint8_t code : {uint8_t(0), uint8_t(37), uint8_t(255)}) {
        TORQAdvFieldDefs adv;
        adv.Add()->DataType = code;
        adv.GetItem(0)->Name = "X";
        TFieldDefs ds(nullptr);
        ExpectNative([&] { AdvFieldDefsToFieldDefs(adv, ds); }, 30289,
                     "Unknown DataType: '" + std::to_string(int(code)) + "' - Native error: 30289");
    }
    // An engine FieldType with no row raises the same code from EngineFieldDefsToFieldDefs. Only
    // the code is checked, not the message.
    TORQFieldDefs engine;
    TORQFieldDef* odd = engine.Add();
    odd->Name = "X";
    odd->FieldType = 40;
    TFieldDefs ds(nullptr);
    ExpectNative([&] { EngineFieldDefsToFieldDefs(engine, TORQConstraintDefs(), ds); }, 30289);
}

// ---------------------------------------------------------------------------------
// The definition and its list

TEST(AdvFieldDef, StartsWithTheDocumentedDefaults) {
    // A fresh definition from the list, checked member by member against its defaults.
    TORQAdvFieldDefs defs;
    const TORQAdvFieldDef* d = defs.Add();
    EXPECT_EQ(d->Name, "");
    EXPECT_EQ(d->ObjectID, -1);
    EXPECT_EQ(d->DataType, 0);
    EXPECT_FALSE(d->Required);
    EXPECT_EQ(d->Size, 0);
    EXPECT_TRUE(d->DefaultValue.IsNull());
    EXPECT_TRUE(d->MinValue.IsNull());
    EXPECT_TRUE(d->MaxValue.IsNull());
    EXPECT_EQ(d->AutoincIncrement, 1);
    EXPECT_EQ(d->AutoincInitialValue, 0);
    EXPECT_EQ(d->AutoincMinValue, 0);
    // The largest 64-bit value, so an auto-increment has no upper bound unless one is set.
    EXPECT_EQ(d->AutoincMaxValue, INT64_C(9223372036854775807));
    EXPECT_FALSE(d->AutoincCycled);
    EXPECT_EQ(d->BlobCompressionAlgorithm, 0);
    EXPECT_EQ(d->BlobCompressionMode, 0);
    // The same block size the engine converter puts in place of 0 or -1, as a later test shows.
    EXPECT_EQ(d->BlobBlockSize, 102400);
}

namespace {

// Gives every member a value different from its default, so a member that a copy or conversion
// drops shows up as a failed check.
void FillEveryField(TORQAdvFieldDef& d) {
    d.Name = "AMOUNT";
    d.ObjectID = 17;
    d.DataType = 7;
    d.Required = true;
    d.Size = 3;
    d.DefaultValue.SetAsInteger(5);
    d.MinValue.SetAsInteger(1);
    d.MaxValue.SetAsInteger(99);
    d.AutoincIncrement = 2;
    d.AutoincInitialValue = 10;
    d.AutoincMinValue = 4;
    d.AutoincMaxValue = 1000;
    d.AutoincCycled = true;
    d.BlobCompressionAlgorithm = 2;
    d.BlobCompressionMode = 9;
    d.BlobBlockSize = 4096;
}

// Mirrors FillEveryField member by member.
void ExpectEveryField(const TORQAdvFieldDef& d) {
    EXPECT_EQ(d.Name, "AMOUNT");
    EXPECT_EQ(d.ObjectID, 17);
    EXPECT_EQ(d.DataType, 7);
    EXPECT_TRUE(d.Required);
    EXPECT_EQ(d.Size, 3);
    EXPECT_EQ(d.DefaultValue.GetAsInteger(), 5);
    EXPECT_EQ(d.MinValue.GetAsInteger(), 1);
    EXPECT_EQ(d.MaxValue.GetAsInteger(), 99);
    EXPECT_EQ(d.AutoincIncrement, 2);
    EXPECT_EQ(d.AutoincInitialValue, 10);
    EXPECT_EQ(d.AutoincMinValue, 4);
    EXPECT_EQ(d.AutoincMaxValue, 1000);
    EXPECT_TRUE(d.AutoincCycled);
    EXPECT_EQ(d.BlobCompressionAlgorithm, 2);
    EXPECT_EQ(d.BlobCompressionMode, 9);
    EXPECT_EQ(d.BlobBlockSize, 4096);
}

}  // namespace

TEST(AdvFieldDef, AssignCopiesEveryFieldAndTheValuesByValue) {
    TORQAdvFieldDef source, copy;
    FillEveryField(source);
    // The source is changed after the copy. The copy keeps the old values only if the variants
    // were copied by value and not shared.
    copy.Assign(source);
    source.DefaultValue.SetAsInteger(6);
    source.MinValue.SetNull();
    source.MaxValue.SetAsInteger(100);
    ExpectEveryField(copy);
    EXPECT_FALSE(copy.DefaultValue.IsReference());

    // The list's Assign replaces what was there, in the source's order.
    TORQAdvFieldDefs list, other;
    // The target holds OLD beforehand. After Assign only the source's two items remain, in order.
    other.Add()->Name = "OLD";
    FillEveryField(*list.Add());
    list.Add()->Name = "SECOND";
    other.Assign(list);
    ASSERT_EQ(other.Count(), 2);
    ExpectEveryField(*other.GetItem(0));
    EXPECT_EQ(other.GetItem(1)->Name, "SECOND");
    // The target holds new items, not the source's pointers.
    EXPECT_NE(other.GetItem(0), list.GetItem(0));
}

TEST(AdvFieldDefs, FindAndDeleteIgnoreCase) {
    TORQAdvFieldDefs defs;
    // The first and third names differ only in case, so a case-blind lookup has two matches.
    for (const char* n : {"IDText", "UniqueID", "idtext"}) defs.Add()->Name = n;
    EXPECT_EQ(defs.Find("IDTEXT"), defs.GetItem(0));  // the first of two matches
    EXPECT_EQ(defs.Find("uniqueid"), defs.GetItem(1));
    EXPECT_EQ(defs.Find("UNIQUE"), nullptr);
    EXPECT_EQ(defs.Find(""), nullptr);

    // The receiver widens a field through Find.
    defs.Find("uniqueID")->Size = 300;
    EXPECT_EQ(defs.GetItem(1)->Size, 300);

    defs.Delete("IDTEXT");  // only the first match goes
    ASSERT_EQ(defs.Count(), 2);
    EXPECT_EQ(defs.GetItem(0)->Name, "UniqueID");
    EXPECT_EQ(defs.GetItem(1)->Name, "idtext");
    // A missing name raises 30349 and leaves the list as it was.
    ExpectNative([&] { defs.Delete("Station"); }, 30349, "Field 'Station' not found - Native error: 30349");
    EXPECT_EQ(defs.Count(), 2);
    defs.Clear();
    EXPECT_EQ(defs.Count(), 0);
}

TEST(BlobCompressionCode, OnlyTheThreeAlgorithmsSurvive) {
    // Codes 1 to 3 pass unchanged and every other byte becomes 0. For example, 7 gives 0, which
    // matches the TEXT field's algorithm in the engine-to-advanced test.
    for (int code = 0; code <= 255; ++code) {
        const uint8_t expected = (code >= 1 && code <= 3) ? static_cast<uint8_t>(code) : 0;
        EXPECT_EQ(ConvertBlobCompressionAlgorithm(static_cast<uint8_t>(code)), expected) << code;
    }
}

// ---------------------------------------------------------------------------------
// Converters

TEST(AdvFieldDefsToEngineDefs, CarriesEverySettingAndMakesTheFieldConstraints) {
    TORQAdvFieldDefs adv;
    TORQAdvFieldDef* id = adv.Add();
    id->Name = "ID";
    id->DataType = aftAutoInc;
    id->Required = true;
    id->AutoincIncrement = 5;
    id->AutoincInitialValue = 100;
    id->AutoincMinValue = 50;
    id->AutoincMaxValue = 1000;
    id->AutoincCycled = true;
    TORQAdvFieldDef* name = adv.Add();
    // A 300-character name. The engine definition keeps only the first 255 characters.
    name->Name = std::string(300, 'N');
    name->DataType = aftVarChar;
    name->Size = 40;
    name->DefaultValue.SetAsString("UNID");
    TORQAdvFieldDef* dist = adv.Add();
    dist->Name = "DIST";
    dist->DataType = aftInteger;
    dist->MaxValue.SetAsInteger(20000);
    TORQAdvFieldDef* text = adv.Add();
    text->Name = "TEXT";
    text->DataType = aftMemo;
    text->BlobCompressionAlgorithm = 1;
    text->BlobCompressionMode = 6;
    // A block size of 0, replaced with 102400 in the engine definition. A block size of -1 below
    // is replaced with the same value, while 4096 is kept.
    text->BlobBlockSize = 0;
    TORQAdvFieldDef* pic = adv.Add();
    pic->Name = "PIC";
    pic->DataType = aftBlob;
    pic->BlobBlockSize = 4096;
    TORQAdvFieldDef* raw = adv.Add();
    raw->Name = "RAW";
    raw->DataType = aftBlob;
    raw->BlobBlockSize = -1;

    TORQFieldDefs engine;
    // The engine list and the constraints hold a leftover field and its not-null constraint. The
    // checks that follow show both lists are replaced, not appended to.
    AddEngineField(engine, "STALE", aftInteger, 0, 1);
    TORQConstraintDefs constraints;
    constraints.AddNotNull()->TargetName = "STALE";
    TORQIndexDefs indexes;
    AdvFieldDefsToEngineDefs(adv, engine, indexes, false, constraints);

    // Six is the advanced count, so STALE is gone.
    ASSERT_EQ(engine.GetCount(), 6);
    const TORQFieldDef* e = engine.GetItem(0);
    EXPECT_EQ(e->Name, "ID");
    EXPECT_EQ(e->FieldType, aftAutoInc);
    EXPECT_EQ(e->BaseType, bdtInteger);
    EXPECT_EQ(e->AutoincIncrement, 5);
    EXPECT_EQ(e->AutoincInitialValue, 100);
    EXPECT_EQ(e->AutoincMinValue, 50);
    EXPECT_EQ(e->AutoincMaxValue, 1000);
    EXPECT_EQ(e->AutoincCycled, 1);
    EXPECT_TRUE(e->DefaultValue.IsNull());
    e = engine.GetItem(1);
    EXPECT_EQ(e->Name, std::string(255, 'N'));
    EXPECT_EQ(e->FieldType, aftVarChar);
    EXPECT_EQ(e->Size, 40);
    EXPECT_EQ(e->DefaultValue.GetAsString(), "UNID");
    // A field with no auto-increment settings gets the defaults in the engine: the largest value
    // and not cycled.
    EXPECT_EQ(e->AutoincMaxValue, INT64_MAX);
    EXPECT_EQ(e->AutoincCycled, 0);
    e = engine.GetItem(3);
    EXPECT_EQ(e->BlobCompressionAlgorithm, 1);
    EXPECT_EQ(e->BlobCompressionMode, 6);
    EXPECT_EQ(e->BlobBlockSize, 102400);
    EXPECT_EQ(engine.GetItem(4)->BlobBlockSize, 4096);
    EXPECT_EQ(engine.GetItem(5)->BlobBlockSize, 102400);

    // The default is the definition's own copy.
    name->DefaultValue.SetAsString("XXXX");
    EXPECT_EQ(engine.GetItem(1)->DefaultValue.GetAsString(), "UNID");

    // Only ID's Required and DIST's maximum produce constraints. The not-null comes first, in
    // field order, and the check carries a null minimum because none was set.
    ASSERT_EQ(constraints.GetCount(), 2);
    EXPECT_EQ(constraints.GetItem(0)->ConstraintType, ctNotNull);
    EXPECT_EQ(constraints.GetItem(0)->TargetName, "ID");
    EXPECT_EQ(constraints.GetItem(0)->Name, "");  // the table names it
    const auto* check = dynamic_cast<const TORQConstraintDefCheck*>(constraints.GetItem(1));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->TargetName, "DIST");
    EXPECT_TRUE(check->MinValue.IsNull());
    EXPECT_EQ(check->MaxValue.GetAsInteger(), 20000);
}

TEST(AdvFieldDefsToEngineDefs, ATemporaryTableGetsNoFieldConstraints) {
    TORQAdvFieldDefs adv;
    TORQAdvFieldDef* d = adv.Add();
    d->Name = "A";
    d->DataType = aftInteger;
    d->Required = true;
    d->MinValue.SetAsInteger(0);
    TORQFieldDefs engine;
    TORQIndexDefs indexes;
    TORQConstraintDefs constraints;
    // With the temporary flag set, fields are still converted but Required and the minimum produce
    // nothing.
    AdvFieldDefsToEngineDefs(adv, engine, indexes, true, constraints);
    EXPECT_EQ(engine.GetCount(), 1);
    EXPECT_EQ(constraints.GetCount(), 0);
    // The same list without the flag gives one field again (the list is replaced) and two
    // constraints: a not-null from Required and a check from MinValue.
    AdvFieldDefsToEngineDefs(adv, engine, indexes, false, constraints);
    EXPECT_EQ(engine.GetCount(), 1);
    EXPECT_EQ(constraints.GetCount(), 2);
}

TEST(AdvFieldDefsToEngineDefs, AnUnsupportedTypeStopsTheConversion) {
    TORQAdvFieldDefs adv;
    adv.Add()->Name = "A";
    adv.GetItem(0)->DataType = aftInteger;
    // DataType 0 is outside the table. This converter raises 30007 for it, where the converter to
    // the class library raises 30289.
    adv.Add()->Name = "B";  // DataType 0
    TORQFieldDefs engine;
    TORQIndexDefs indexes;
    TORQConstraintDefs constraints;
    ExpectNative([&] { AdvFieldDefsToEngineDefs(adv, engine, indexes, false, constraints); }, 30007);
}

TEST(EngineFieldDefsToFieldDefs, SizesOnlyForSizedTypesAndRequiredFromNotNull) {
    TORQFieldDefs engine;
    AddEngineField(engine, "ID", aftAutoInc, 0, 10);
    AddEngineField(engine, "NAME", aftVarChar, 40, 11);
    AddEngineField(engine, "KEY", aftGuid, 38, 12);
    AddEngineField(engine, "RAW", aftBytes, 16, 13);
    AddEngineField(engine, "BIG", aftAutoIncLargeInt, 0, 14);
    // Sizes set on a memo and an integer must not reach the class library. Only sized types keep a
    // size.
    AddEngineField(engine, "TEXT", aftMemo, 0, 15)->Size = 7;  // a size a BLOB does not carry
    AddEngineField(engine, "N", aftInteger, 0, 16)->Size = 4;
    TORQConstraintDefs constraints;
    // Not-null constraints on ID, NAME and BIG, plus one on an id no field has. The unmatched id
    // raises nothing here, unlike in EngineFieldDefsToAdvFieldDefs.
    for (int32_t id : {10, 11, 14, 99}) {  // 99: no such field
        TORQConstraintDefNotNull* c = constraints.AddNotNull();
        c->TargetID = id;
    }
    // A check constraint does not make RAW required.
    TORQConstraintDefCheck* check = constraints.AddCheck();
    check->TargetID = 13;
    TFieldDefs ds(nullptr);
    // The leftover STALE must be replaced by the seven converted fields.
    ds.Add("STALE", ftInteger);
    EngineFieldDefsToFieldDefs(engine, constraints, ds);

    struct Expect {
        const char* name;
        TFieldType ft;
        int32_t size;
        bool required;
    };
    // NAME comes back as ftString. The GUID's size of 38 comes back as 0, while the byte field
    // keeps 16.
    const Expect expected[] = {
        {"ID", ftAutoInc, 0, false},  // auto-increment: never required from its constraint
        {"NAME", ftString, 40, true},   {"KEY", ftGuid, 0, false},   {"RAW", ftBytes, 16, false},
        {"BIG", ftLargeint, 0, true},  // AUTOINCLARGEINT shows as a plain large integer
        {"TEXT", ftMemo, 0, false},     {"N", ftInteger, 0, false},
    };
    ASSERT_EQ(ds.Count(), 7);
    for (int i = 0; i < ds.Count(); ++i) {
        const Expect& x = expected[i];
        EXPECT_EQ(ds.Items(i)->Name(), x.name);
        EXPECT_EQ(ds.Items(i)->DataType(), x.ft) << x.name;
        EXPECT_EQ(ds.Items(i)->Size(), x.size) << x.name;
        EXPECT_EQ(ds.Items(i)->Required(), x.required) << x.name;
    }
}

TEST(EngineFieldDefsToAdvFieldDefs, CarriesEverySettingAndReadsTheFieldConstraints) {
    TORQFieldDefs engine;
    TORQFieldDef* id = AddEngineField(engine, "ID", aftAutoInc, 0, 10);
    id->AutoincIncrement = 3;
    id->AutoincInitialValue = 7;
    id->AutoincMinValue = 2;
    id->AutoincMaxValue = 500;
    id->AutoincCycled = 1;
    TORQFieldDef* station = AddEngineField(engine, "STATION", aftVarChar, 30, 11);
    station->DefaultValue.SetAsString("UNID");
    AddEngineField(engine, "KEY", aftGuid, 38, 12);
    TORQFieldDef* text = AddEngineField(engine, "TEXT", aftMemo, 0, 13);
    // Algorithm 7 comes back as 0, matching what ConvertBlobCompressionAlgorithm gives for 7. The
    // mode and block size pass unchanged.
    text->BlobCompressionAlgorithm = 7;  // no such algorithm
    text->BlobCompressionMode = 5;
    text->BlobBlockSize = 8192;
    TORQFieldDef* pic = AddEngineField(engine, "PIC", aftGraphic, 0, 14);
    pic->BlobCompressionAlgorithm = 2;
    AddEngineField(engine, "DIST", aftInteger, 0, 15);

    TORQConstraintDefs constraints;
    // Primary and unique constraints are passed over without their target being looked up. An id
    // of 999 or -5 raises nothing.
    constraints.AddPrimary()->TargetID = 999;  // key constraints are passed over
    constraints.AddNotNull()->TargetID = 11;
    TORQConstraintDefCheck* check = constraints.AddCheck();
    check->TargetID = 15;
    check->MinValue.SetAsInteger(0);
    check->MaxValue.SetAsInteger(20000);
    constraints.AddUnique()->TargetID = -5;

    TORQAdvFieldDefs adv;
    adv.Add()->Name = "STALE";
    // The same list serves as both the definitions and the id list, so each constraint's field is
    // found at its own position.
    EngineFieldDefsToAdvFieldDefs(engine, engine, constraints, adv);
    ASSERT_EQ(adv.Count(), 6);
    const TORQAdvFieldDef* d = adv.GetItem(0);
    EXPECT_EQ(d->Name, "ID");
    EXPECT_EQ(d->ObjectID, 10);
    EXPECT_EQ(d->DataType, aftAutoInc);
    EXPECT_EQ(d->AutoincIncrement, 3);
    EXPECT_EQ(d->AutoincInitialValue, 7);
    EXPECT_EQ(d->AutoincMinValue, 2);
    EXPECT_EQ(d->AutoincMaxValue, 500);
    EXPECT_TRUE(d->AutoincCycled);
    EXPECT_FALSE(d->Required);
    d = adv.GetItem(1);
    EXPECT_EQ(d->Size, 30);
    EXPECT_TRUE(d->Required);
    EXPECT_EQ(d->DefaultValue.GetAsString(), "UNID");
    EXPECT_TRUE(d->MinValue.IsNull());
    // The GUID's engine size of 38 comes back as 0 in the advanced list too.
    EXPECT_EQ(adv.GetItem(2)->Size, 0);  // GUID
    d = adv.GetItem(3);
    EXPECT_EQ(d->BlobCompressionAlgorithm, 0);
    EXPECT_EQ(d->BlobCompressionMode, 5);
    EXPECT_EQ(d->BlobBlockSize, 8192);
    EXPECT_EQ(adv.GetItem(4)->BlobCompressionAlgorithm, 2);
    // A check on DIST gives it a minimum and a maximum but does not make it Required.
    d = adv.GetItem(5);
    EXPECT_FALSE(d->Required);
    EXPECT_EQ(d->MinValue.GetAsInteger(), 0);
    EXPECT_EQ(d->MaxValue.GetAsInteger(), 20000);
}

TEST(EngineFieldDefsToAdvFieldDefs, ConstraintsFindTheirFieldByIdInTheIdList) {
    // A projected list: the definitions stand at the id list's positions, not their own.
    TORQFieldDefs projected, ids;
    AddEngineField(projected, "A", aftInteger, 0, 1);
    AddEngineField(projected, "B", aftInteger, 0, 2);
    AddEngineField(ids, "B", aftInteger, 0, 2);
    AddEngineField(ids, "A", aftInteger, 0, 1);
    TORQConstraintDefs constraints;
    constraints.AddNotNull()->TargetID = 1;
    TORQAdvFieldDefs adv;
    // The not-null targets id 1, which stands at position 1 of the id list. So item 1 of the
    // result (projected B) becomes Required, not the field named A.
    EngineFieldDefsToAdvFieldDefs(projected, ids, constraints, adv);
    EXPECT_FALSE(adv.GetItem(0)->Required);
    EXPECT_TRUE(adv.GetItem(1)->Required);
}

namespace {

// A constraint of a kind the converters do not know.
class TOddConstraint : public TORQConstraintDef {
public:
    // A constraint whose class is none of those the converters handle.
    TOddConstraint() : TORQConstraintDef(1) {}
};

}  // namespace

TEST(EngineFieldDefsToAdvFieldDefs, UnknownFieldsAndKindsRaise) {
    TORQFieldDefs engine;
    AddEngineField(engine, "A", aftInteger, 0, 1);
    TORQAdvFieldDefs adv;

    TORQConstraintDefs notNull;
    notNull.AddNotNull()->TargetID = 42;
    // Not-null and check constraints on an unknown id raise different codes, 30032 and 30031, each
    // with the id in the message.
    ExpectNative([&] { EngineFieldDefsToAdvFieldDefs(engine, engine, notNull, adv); }, 30032,
                 "Field #42 not found - Native error: 30032");
    TORQConstraintDefs check;
    check.AddCheck()->TargetID = 43;
    ExpectNative([&] { EngineFieldDefsToAdvFieldDefs(engine, engine, check, adv); }, 30031,
                 "Field #43 not found - Native error: 30031");
    TORQConstraintDefs odd;
    // A constraint of unknown kind raises 30039 rather than being passed over, as key constraints
    // are.
    odd.AddItem(new TOddConstraint);
    ExpectNative([&] { EngineFieldDefsToAdvFieldDefs(engine, engine, odd, adv); }, 30039,
                 "Not implemented yet - Native error: 30039");

    // An id list that names a field beyond the converted ones is as absent.
    TORQFieldDefs longer;
    AddEngineField(longer, "Z", aftInteger, 0, 9);
    AddEngineField(longer, "A", aftInteger, 0, 1);
    TORQFieldDefs one;
    AddEngineField(one, "A", aftInteger, 0, 1);
    TORQConstraintDefs onA;
    onA.AddNotNull()->TargetID = 1;
    // Id 1 sits at position 1 of the longer id list, but only one definition was converted.
    // Position 1 lies beyond it, so the field counts as absent and 30032 is raised.
    ExpectNative([&] { EngineFieldDefsToAdvFieldDefs(one, longer, onA, adv); }, 30032);
}

TEST(AdvFieldConverters, SettingsSurviveTheWayThroughTheEngine) {
    TORQAdvFieldDefs adv;
    FillEveryField(*adv.Add());
    TORQFieldDefs engine;
    TORQIndexDefs indexes;
    TORQConstraintDefs constraints;
    // The forward conversion turns Required into a not-null constraint and the minimum and maximum
    // into a check, all bound to the field name only.
    AdvFieldDefsToEngineDefs(adv, engine, indexes, false, constraints);
    // What the table does on creation: give ids and bind the constraints to them.
    engine.GetItem(0)->ObjectID = 17;
    for (int32_t i = 0; i < constraints.GetCount(); ++i) constraints.GetItem(i)->TargetID = 17;
    TORQAdvFieldDefs back;
    EngineFieldDefsToAdvFieldDefs(engine, engine, constraints, back);
    ASSERT_EQ(back.Count(), 1);
    // The Required flag and the range are rebuilt from the constraints, so every setting survives
    // the trip through the engine.
    ExpectEveryField(*back.GetItem(0));
}

TEST(AdvFieldConverters, NameTypeSizeAndRequiredBetweenTheClassLibraryAndTheAdvancedList) {
    TFieldDefs ds(nullptr);
    ds.Add("STATION", ftString, 30, true);
    ds.Add("COUNT", ftInteger, 0, false);
    // A 260-character name. The advanced list keeps it whole; the engine list cuts it to 255
    // characters.
    ds.Add(std::string(260, 'L'), ftFixedChar, 4, false);
    TORQAdvFieldDefs adv;
    // The leftover item goes, and the list then holds the three class library fields in order.
    adv.Add()->Name = "STALE";
    FieldDefsToAdvFieldDefs(ds, adv);
    ASSERT_EQ(adv.Count(), 3);
    EXPECT_EQ(adv.GetItem(0)->Name, "STATION");
    EXPECT_EQ(adv.GetItem(0)->Size, 30);
    EXPECT_TRUE(adv.GetItem(0)->Required);
    EXPECT_FALSE(adv.GetItem(1)->Required);
    EXPECT_EQ(adv.GetItem(2)->Name.size(), 260u);

    // Required set in the advanced list must reach the class library definition.
    adv.GetItem(1)->Required = true;
    TFieldDefs back(nullptr);
    back.Add("STALE", ftInteger);
    AdvFieldDefsToFieldDefs(adv, back);
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(back.Items(0)->Name(), "STATION");
    EXPECT_EQ(back.Items(0)->DataType(), ftString);
    EXPECT_EQ(back.Items(0)->Size(), 30);
    EXPECT_TRUE(back.Items(0)->Required());
    EXPECT_TRUE(back.Items(1)->Required());
    EXPECT_EQ(back.Items(2)->DataType(), ftFixedChar);
    EXPECT_EQ(back.Items(2)->Size(), 4);

    // The engine's list takes the names cut to 255 characters.
    TORQFieldDefs engine;
    AddEngineField(engine, "STALE", aftInteger, 0, 1);
    // The same class library list goes straight to the engine, replacing STALE. Strings keep their
    // size of 30 and fixed chars their size of 4.
    FieldDefsToEngineFieldDefs(ds, engine);
    ASSERT_EQ(engine.GetCount(), 3);
    EXPECT_EQ(engine.GetItem(0)->FieldType, aftVarChar);
    EXPECT_EQ(engine.GetItem(0)->Size, 30);
    EXPECT_EQ(engine.GetItem(2)->Name, std::string(255, 'L'));
    EXPECT_EQ(engine.GetItem(2)->Size, 4);
}

TEST(FieldDefExists, ComparesAfterTheEngines8BitUpperCasing) {
    TFieldDefs ds(nullptr);
    ds.Add("Station", ftString, 10);
    ds.Add("Ort\xe9", ftString, 10);   // Windows-1252 e acute
    ds.Add("Stra\xdf" "e", ftString, 10);  // sharp s has no upper case in the code page
    EXPECT_TRUE(FieldDefExists(ds, "STATION"));
    EXPECT_TRUE(FieldDefExists(ds, "station"));
    // The engine's 8-bit upper casing maps this lower-case letter to its upper-case form, so the
    // lookup matches.
    EXPECT_TRUE(FieldDefExists(ds, "ORT\xc9"));
    // A character with no upper case stays as it is, so only that exact byte matches. The
    // two-letter spelling below does not.
    EXPECT_TRUE(FieldDefExists(ds, "STRA\xdf" "E"));
    EXPECT_FALSE(FieldDefExists(ds, "STRASSE"));
    // Only whole names match, not prefixes, and an empty name matches nothing.
    EXPECT_FALSE(FieldDefExists(ds, "Statio"));
    EXPECT_FALSE(FieldDefExists(ds, ""));
}
