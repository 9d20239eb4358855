// The rebuilds' record copy at the storage level (record and BLOB pages filled in turn,
// keys placed as each record is) against the dataset road it stands in for: tables of
// every field type with Nulls, memos of every size around the page limits, compressed
// BLOB fields, several indexes, plain and encrypted files of different keys and page
// sizes; restructures that rename, widen, drop and add fields; the copies it leaves to
// the dataset road; constraint failures; progress and the operator's stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AccessFixture.h"
#include "classlib/DBFields.h"
#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQTable.h"
#include "engine/storage/ORQCommitJournal.h"

namespace {

using namespace accesstest;
using classlib::TField;
using classlib::TFieldType;

struct TFieldSpec {
    const char* Name;
    uint8_t Type;
    int32_t Size;
};

// Every advanced type the engine stores, ID first (the row's identity).
const std::vector<TFieldSpec> AllTypes = {
    {"ID", aftInteger, 0},         {"CH", aftChar, 10},          {"VC", aftVarChar, 40},
    {"WVC", aftWideVarChar, 20},   {"SHORTI", aftShortInt, 0},   {"SMALLI", aftSmallInt, 0},
    {"LARGEI", aftLargeInt, 0},    {"BYTEV", aftByte, 0},        {"WORDV", aftWord, 0},
    {"CARD", aftCardinal, 0},      {"AUTO", aftAutoIncInteger, 0}, {"SINGLEV", aftSingle, 0},
    {"DOUBLEV", aftDouble, 0},     {"EXTV", aftExtended, 0},     {"BOOLV", aftBoolean, 0},
    {"CURR", aftCurrency, 0},      {"DATEV", aftDate, 0},        {"TIMEV", aftTime, 0},
    {"DT", aftDateTime, 0},        {"TS", aftTimeStamp, 0},      {"BYTESV", aftBytes, 8},
    {"VBYTES", aftVarBytes, 16},   {"BLOBV", aftBlob, 0},        {"MEMO", aftMemo, 0},
    {"WMEMO", aftWideMemo, 0},     {"GRAPH", aftGraphic, 0},     {"GUIDV", aftGuid, 38},
};

// Memo sizes around a 4096-byte page's limits (4056 bytes of data: a value of S stored
// bytes is shared while S + 24 < 4056) and across several pages.
const std::vector<size_t> MemoSizes = {0, 1, 37, 1000, 4031, 4032, 4033, 4056, 4100, 8111, 12169, 30000};

std::string Bytes(int Row, size_t N) {
    std::string s(N, '\0');
    for (size_t i = 0; i < N; ++i) s[i] = static_cast<char>((Row * 131 + static_cast<int>(i) * 7 + (i / 61)) & 0xFF);
    return s;
}
std::string Text(int Row, size_t N) {
    std::string s;
    while (s.size() < N) s += "ROW " + std::to_string(Row) + " LINE " + std::to_string(s.size()) + "\r\n";
    s.resize(N);
    return s;
}

// Field F of row R: Null on a diagonal (never the identity, never the counter, which
// draws its own value), else a value of its type.
void SetValue(TField& F, int R, int Column) {
    if (Column > 0 && F.DataType() != classlib::ftAutoInc && (R + Column) % 6 == 0) {
        F.Clear();
        return;
    }
    const std::string name = F.FieldName();
    switch (F.DataType()) {
        case classlib::ftAutoInc:
            return;
        case classlib::ftBoolean:
            F.SetAsBoolean(R % 2 == 1);
            return;
        case classlib::ftFloat:
            F.SetAsFloat(R / 3.0 + 0.1 * Column - 40);
            return;
        case classlib::ftCurrency:
            F.SetAsCurrency(R * 1.25 - 40);
            return;
        case classlib::ftDate:
            F.SetAsDateTime(46000 + R);
            return;
        case classlib::ftTime:
            F.SetAsDateTime((R * 997 % 86400) / 86400.0);
            return;
        case classlib::ftDateTime:
        case classlib::ftTimeStamp:
            F.SetAsDateTime(46000 + R + (R * 613 % 1440) / 1440.0 + R * 0.00000123);
            return;
        case classlib::ftBytes:
        case classlib::ftVarBytes:
            F.SetAsString(Bytes(R, name == "BYTESV" ? 8 : static_cast<size_t>(R % 17)));
            return;
        case classlib::ftBlob:
        case classlib::ftGraphic:
            F.SetAsString(Bytes(R + Column, MemoSizes[static_cast<size_t>(R + Column) % MemoSizes.size()]));
            return;
        case classlib::ftMemo:
            F.SetAsString(Text(R, MemoSizes[static_cast<size_t>(R) % MemoSizes.size()]));
            return;
        case classlib::ftGuid: {
            char g[40];
            std::snprintf(g, sizeof g, "{%08X-0000-4000-8000-%012X}", R * 2654435761u, R);
            F.SetAsString(g);
            return;
        }
        case classlib::ftString:
        case classlib::ftFixedChar:
        case classlib::ftWideString:
            // Mixed case, so case-insensitive keys have ties to order.
            F.SetAsString((R % 2 ? "abc" : "ABC") + std::to_string(R % 23) + std::string(static_cast<size_t>(R % 5), 'z'));
            return;
        case classlib::ftLargeint:
            F.SetAsLargeInt(static_cast<int64_t>(R) * 1234567891LL - 77);
            return;
        default:
            F.SetAsInteger(name == "ID" ? R : R * 37 % 120 - (name == "BYTEV" || name == "WORDV" ? 0 : 60));
            return;
    }
}

// A field's value as text that tells any two stored values apart: floating values by
// their bits, BLOBs by their bytes.
std::string ValueOf(const TField& F) {
    if (F.IsNull()) return "<null>";
    switch (F.DataType()) {
        case classlib::ftFloat:
        case classlib::ftCurrency:
        case classlib::ftDate:
        case classlib::ftTime:
        case classlib::ftDateTime:
        case classlib::ftTimeStamp: {
            double v = 0;
            try {
                v = F.AsFloat();
            } catch (const std::exception&) {
                v = F.AsDateTime();
            }
            uint64_t bits = 0;
            std::memcpy(&bits, &v, sizeof bits);
            return std::to_string(bits);
        }
        default:
            return F.AsString();
    }
}

using TRows = std::vector<std::vector<std::string>>;

// Empty when A and B are equal, else where they first differ (values cut short).
std::string FirstDifference(const TRows& A, const TRows& B) {
    auto cut = [](const std::string& V) { return V.size() > 40 ? V.substr(0, 40) + "..." : V; };
    for (size_t r = 0; r < std::min(A.size(), B.size()); ++r)
        for (size_t c = 0; c < std::max(A[r].size(), B[r].size()); ++c) {
            const std::string a = c < A[r].size() ? A[r][c] : "<none>";
            const std::string b = c < B[r].size() ? B[r][c] : "<none>";
            if (a != b)
                return "row " + std::to_string(r) + ", field " + std::to_string(c) + ": " + cut(a) + " / " + cut(b);
        }
    if (A.size() != B.size()) return std::to_string(A.size()) + " rows / " + std::to_string(B.size());
    return {};
}

// Every record in the order of Index (none: the table's natural order), every field.
TRows Walk(TORQDatabase& Db, const std::string& Table, const std::string& Index) {
    TORQTable t(nullptr);
    t.SetDatabaseName(Db.DatabaseName());
    t.SetTableName(Table);
    t.SetIndexName(Index);
    t.Open();
    TRows rows;
    for (t.First(); !t.Eof(); t.Next()) {
        std::vector<std::string> row;
        for (int32_t i = 0; i < t.Fields().Count(); ++i) row.push_back(ValueOf(*t.Fields().Fields(i)));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::unique_ptr<TORQDatabase> OpenDb(const std::string& Path, const std::string& Name, const std::string& Password) {
    auto db = std::make_unique<TORQDatabase>(nullptr);
    db->SetDatabaseName(Name);
    db->SetDatabaseFileName(Path);
    db->Password = Password;
    db->SilentMode = true;
    db->Open();
    return db;
}

std::unique_ptr<TORQTable> TableOn(TORQDatabase& Db, const std::string& Name) {
    auto t = std::make_unique<TORQTable>(nullptr);
    t->SetDatabaseName(Db.DatabaseName());
    t->SetTableName(Name);
    return t;
}

void AddFields(TORQTable& T, const std::vector<TFieldSpec>& Fields) {
    for (const TFieldSpec& f : Fields) {
        TORQAdvFieldDef* d = T.AdvFieldDefs().Add();
        d->Name = f.Name;
        d->DataType = f.Type;
        d->Size = f.Size;
    }
}

void AddIndex(TORQTable& T, const char* Name, const char* Fields, classlib::TIndexOptions Options = {},
              const char* Desc = "", const char* CaseIns = "") {
    TORQAdvIndexDef* i = T.AdvIndexDefs().Add();
    i->Name = Name;
    i->Fields = Fields;
    i->Options = Options;
    i->DescFields = Desc;
    i->CaseInsFields = CaseIns;
}

const std::vector<std::string> AllTypesIndexes = {"", "IDX_ID", "IDX_VC_DT", "IDX_DT_DESC", "IDX_VC_CI", "IDX_GUID"};

// ALLTYPES with Rows rows, every fifth deleted so pages have holes; BLOB fields compressed
// as Algorithm says (0 none).
void MakeAllTypes(TORQDatabase& Db, int Rows, uint8_t Algorithm) {
    auto t = TableOn(Db, "ALLTYPES");
    for (const TFieldSpec& f : AllTypes) {
        TORQAdvFieldDef* d = t->AdvFieldDefs().Add();
        d->Name = f.Name;
        d->DataType = f.Type;
        d->Size = f.Size;
        if (Algorithm != 0 && (f.Type == aftMemo || f.Type == aftBlob)) {
            d->BlobCompressionAlgorithm = Algorithm;
            d->BlobCompressionMode = 6;
        }
    }
    AddIndex(*t, "IDX_ID", "ID", classlib::ixPrimary | classlib::ixUnique);
    AddIndex(*t, "IDX_VC_DT", "VC;DT");
    AddIndex(*t, "IDX_DT_DESC", "DT", {}, "DT");
    AddIndex(*t, "IDX_VC_CI", "VC", {}, "", "VC");
    AddIndex(*t, "IDX_GUID", "GUIDV");
    t->CreateTable();
    t->Open();
    for (int r = 0; r < Rows; ++r) {
        t->Append();
        for (int32_t c = 0; c < t->Fields().Count(); ++c) SetValue(*t->Fields().Fields(c), r, c);
        t->Post();
    }
    t->SetIndexName("IDX_ID");
    for (t->First(); !t->Eof();) {
        if (t->FieldByName("ID")->AsInteger() % 5 == 2)
            t->Delete();
        else
            t->Next();
    }
}

// An empty table Name in Db shaped as Source's restructure definitions, open, counting the
// posts its dataset sees.
std::unique_ptr<TORQTable> EmptyCopyOf(TORQTable& Source, TORQDatabase& Db, const std::string& Name, int& Posts) {
    auto t = TableOn(Db, Name);
    t->AdvFieldDefs().Assign(Source.RestructureFieldDefs());
    t->AdvIndexDefs().Assign(Source.RestructureIndexDefs(), true);
    t->CreateTable();
    t->BeforePost = [&Posts](classlib::TDataSet*) { ++Posts; };
    t->Open();
    return t;
}

class TableCopyByPages : public EngineTest {};

TEST_F(TableCopyByPages, GivesTheTableTheDatasetRoadGivesInEveryIndexOrder) {
    struct Case {
        const char* What;
        FileOptions From, To;
        uint8_t Algorithm;
    };
    const std::vector<Case> cases = {
        {"plain files", {}, {}, 0},
        {"encrypted files of different keys and ciphers", {"secret", 3, 4096, 8, 500}, {"other", 1, 4096, 8, 500}, 0},
        {"ZLIB-compressed BLOB fields", {}, {}, 1},
        {"BZIP2-compressed BLOB fields", {}, {}, 2},
        {"8192-byte pages into 4096-byte pages", {"", 0, 8192, 4, 500}, {}, 0},
        {"4096-byte pages into 8192-byte pages, compressed", {}, {"", 0, 8192, 4, 500}, 1},
    };
    const int rows = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string from = Dir.File(std::string("FROM") + std::to_string(&c - cases.data()) + ".ORQ");
        const std::string to = Dir.File(std::string("TO") + std::to_string(&c - cases.data()) + ".ORQ");
        CreateFile(from, c.From);
        CreateFile(to, c.To);
        auto source = OpenDb(from, "SOURCE", c.From.Password);
        auto dest = OpenDb(to, "DEST", c.To.Password);
        MakeAllTypes(*source, rows, c.Algorithm);
        auto table = TableOn(*source, "ALLTYPES");
        table->Open();
        int pagePosts = 0, datasetPosts = 0;
        auto byPages = EmptyCopyOf(*table, *dest, "BYPAGES", pagePosts);
        auto byDataset = EmptyCopyOf(*table, *dest, "BYDATASET", datasetPosts);
        bool go = true;
        std::string pageLog, datasetLog;
        EXPECT_TRUE(TORQDataSet::CopyTableRecords(table.get(), *table, *byPages, 100, 0, {}, false, false, go,
                                                  pageLog, true));
        EXPECT_TRUE(TORQDataSet::CopyTableData(table.get(), *table, *byDataset, 100, 0, {}, false, false, go,
                                               datasetLog, true));
        EXPECT_EQ(pagePosts, 0) << "the storage level copies without the dataset's posts";
        EXPECT_EQ(datasetPosts, rows - rows / 5);
        EXPECT_EQ(pageLog, datasetLog);
        byPages->Close();
        byDataset->Close();
        for (const std::string& index : AllTypesIndexes) {
            const TRows expected = Walk(*source, "ALLTYPES", index);
            ASSERT_EQ(expected.size(), static_cast<size_t>(rows - rows / 5));
            EXPECT_EQ(FirstDifference(Walk(*dest, "BYPAGES", index), Walk(*dest, "BYDATASET", index)), "") << index;
            EXPECT_EQ(FirstDifference(Walk(*dest, "BYPAGES", index), expected), "") << index;
        }
        // The copy takes further records as any table does: its counter goes on.
        auto more = TableOn(*dest, "BYPAGES");
        more->Open();
        more->Append();
        more->FieldByName("ID")->SetAsInteger(100000);
        more->Post();
        EXPECT_EQ(more->FieldByName("AUTO")->AsInteger(), rows + 1);
        EXPECT_EQ(more->RecordCount(), rows - rows / 5 + 1);
        more->Close();
        table->Close();
        source->Close();
        dest->Close();
    }
}

// STATIONS as the receiver restructures it, with a counter, a memo and a unique index.
void MakeStations(TORQDatabase& Db, int Rows) {
    auto t = TableOn(Db, "STATIONS");
    AddFields(*t, {{"NAVAREA", aftSmallInt, 0},
                   {"IDLETTER", aftVarChar, 1},
                   {"LOCATION", aftVarChar, 50},
                   {"IDTEXT", aftVarChar, 100},
                   {"UNIQUEID", aftVarChar, 100},
                   {"FREQ", aftInteger, 0},
                   {"SEQ", aftAutoIncInteger, 0},
                   {"NOTES", aftMemo, 0}});
    AddIndex(*t, "IDX_NAVLOC", "NAVAREA;IDLETTER;LOCATION");
    AddIndex(*t, "IDX_UID", "UNIQUEID", classlib::ixUnique);
    t->CreateTable();
    t->Open();
    for (int r = 0; r < Rows; ++r) {
        t->Append();
        t->FieldByName("NAVAREA")->SetAsInteger(r % 16 + 1);
        t->FieldByName("IDLETTER")->SetAsString(std::string(1, static_cast<char>('A' + r % 26)));
        t->FieldByName("LOCATION")->SetAsString("LOC" + std::to_string(r % 40));
        if (r % 9 != 0) t->FieldByName("IDTEXT")->SetAsString(std::string(90, 'x') + std::to_string(r));
        t->FieldByName("UNIQUEID")->SetAsString("U" + std::to_string(r));
        t->FieldByName("FREQ")->SetAsInteger(r % 3 == 0 ? 490 : 518);
        if (r % 4 != 0) t->FieldByName("NOTES")->SetAsString(Text(r, MemoSizes[static_cast<size_t>(r) % MemoSizes.size()]));
        t->Post();
    }
}

// The restructure road by hand, as RestructureTable runs it: a new table from the
// restructure definitions, records mapped by field id.
TEST_F(TableCopyByPages, ARestructureMapsFieldsByIdAsTheDatasetRoadDoes) {
    const std::string file = Dir.File("ST.ORQ");
    CreateFile(file);
    auto db = OpenDb(file, "NAVTEX", "");
    const int rows = 120;
    MakeStations(*db, rows);
    auto table = TableOn(*db, "STATIONS");
    table->FieldDefs().Update();
    table->IndexDefs().Update();
    TORQAdvFieldDefs& target = table->RestructureFieldDefs();
    target.Find("IDTEXT")->Size = 300;        // widened
    target.Find("LOCATION")->Name = "PLACE";  // renamed: keeps its data by id
    target.Delete("FREQ");                    // dropped: the fields after it move up
    TORQAdvFieldDef* added = target.Add();    // new, with a default
    added->Name = "REMARK";
    added->DataType = aftVarChar;
    added->Size = 20;
    added->DefaultValue.SetAsString("NONE");
    for (int32_t i = 0; i < table->RestructureIndexDefs().Count(); ++i) {
        TORQAdvIndexDef* d = table->RestructureIndexDefs().GetItem(i);
        if (d->Name == "IDX_NAVLOC") d->Fields = "NAVAREA;IDLETTER;PLACE";
    }
    int pagePosts = 0, datasetPosts = 0;
    auto byPages = EmptyCopyOf(*table, *db, "BYPAGES", pagePosts);
    auto byDataset = EmptyCopyOf(*table, *db, "BYDATASET", datasetPosts);
    TORQAdvFieldDefs kept;
    kept.Assign(target);
    table->Open();
    table->RestructureFieldDefs().Assign(kept);
    bool go = true;
    std::string pageLog, datasetLog;
    EXPECT_TRUE(TORQDataSet::CopyTableRecords(table.get(), *table, *byPages, 99, 0, {}, true, false, go, pageLog, true));
    EXPECT_TRUE(
        TORQDataSet::CopyTableData(table.get(), *table, *byDataset, 99, 0, {}, true, false, go, datasetLog, true));
    EXPECT_EQ(pagePosts, 0);
    EXPECT_EQ(datasetPosts, rows);
    byPages->Close();
    byDataset->Close();
    table->Close();
    for (const char* index : {"", "IDX_NAVLOC", "IDX_UID"}) {
        const TRows pages = Walk(*db, "BYPAGES", index);
        ASSERT_EQ(pages.size(), static_cast<size_t>(rows)) << index;
        EXPECT_EQ(FirstDifference(pages, Walk(*db, "BYDATASET", index)), "") << index;
    }
    // Values by name, against the source: moved, renamed, widened, defaulted.
    auto check = TableOn(*db, "BYPAGES");
    check->SetIndexName("IDX_UID");
    check->Open();
    EXPECT_EQ(check->FieldByName("IDTEXT")->Size(), 300);
    EXPECT_EQ(check->FindField("FREQ"), nullptr);
    ASSERT_TRUE(check->Locate("UNIQUEID", classlib::Variant::FromString("U10"), 0));
    EXPECT_EQ(check->FieldByName("PLACE")->AsString(), "LOC10");
    EXPECT_EQ(check->FieldByName("IDTEXT")->AsString(), std::string(90, 'x') + "10");
    EXPECT_EQ(check->FieldByName("REMARK")->AsString(), "NONE");
    EXPECT_EQ(check->FieldByName("SEQ")->AsInteger(), 11);
    ASSERT_TRUE(check->Locate("UNIQUEID", classlib::Variant::FromString("U9"), 0));
    EXPECT_TRUE(check->FieldByName("IDTEXT")->IsNull());
    check->Close();
}

TEST_F(TableCopyByPages, CopiesItCannotMakeByteForByteTakeTheDatasetRoad) {
    struct Case {
        const char* What;
        std::function<void(TORQAdvFieldDefs&)> Change;
    };
    const std::vector<Case> cases = {
        {"a narrowed text", [](TORQAdvFieldDefs& D) { D.Find("IDTEXT")->Size = 95; }},
        {"a type change", [](TORQAdvFieldDefs& D) { D.Find("FREQ")->DataType = aftLargeInt; }},
        {"a memo compressed anew",
         [](TORQAdvFieldDefs& D) {
             D.Find("NOTES")->BlobCompressionAlgorithm = 1;
             D.Find("NOTES")->BlobCompressionMode = 5;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string file = Dir.File(std::string("F") + std::to_string(&c - cases.data()) + ".ORQ");
        CreateFile(file);
        auto db = OpenDb(file, "NAVTEX", "");
        MakeStations(*db, 30);
        auto table = TableOn(*db, "STATIONS");
        table->FieldDefs().Update();
        table->IndexDefs().Update();
        c.Change(table->RestructureFieldDefs());
        int pagePosts = 0, datasetPosts = 0;
        auto a = EmptyCopyOf(*table, *db, "A", pagePosts);
        auto b = EmptyCopyOf(*table, *db, "B", datasetPosts);
        TORQAdvFieldDefs kept;
        kept.Assign(table->RestructureFieldDefs());
        table->Open();
        table->RestructureFieldDefs().Assign(kept);
        bool go = true;
        std::string logA, logB;
        TORQDataSet::CopyTableRecords(table.get(), *table, *a, 99, 0, {}, true, false, go, logA, true);
        TORQDataSet::CopyTableData(table.get(), *table, *b, 99, 0, {}, true, false, go, logB, true);
        EXPECT_EQ(pagePosts, 30);
        a->Close();
        b->Close();
        EXPECT_EQ(FirstDifference(Walk(*db, "A", "IDX_UID"), Walk(*db, "B", "IDX_UID")), "");
        EXPECT_EQ(logA, logB);
        table->Close();
    }
    // A filtered source copies what the filter lets through, as a dataset reads it.
    const std::string file = Dir.File("FILTERED.ORQ");
    CreateFile(file);
    auto db = OpenDb(file, "NAVTEX", "");
    MakeStations(*db, 30);
    auto table = TableOn(*db, "STATIONS");
    table->Open();
    table->SetFilterText("FREQ = 490");
    table->SetFiltered(true);
    int posts = 0;
    auto copy = EmptyCopyOf(*table, *db, "COPY", posts);
    bool go = true;
    std::string log;
    EXPECT_TRUE(TORQDataSet::CopyTableRecords(table.get(), *table, *copy, 100, 0, {}, false, false, go, log, true));
    EXPECT_EQ(posts, 10);
    EXPECT_EQ(copy->RecordCount(), 10);
}

TEST_F(TableCopyByPages, ARecordTheNewConstraintsRefuseEndsTheCopyWithTheDatasetRoadsError) {
    struct Case {
        const char* What;
        std::function<void(TORQTable&)> Change;
    };
    const std::vector<Case> cases = {
        {"a Null in a field made required", [](TORQTable& T) { T.RestructureFieldDefs().Find("IDTEXT")->Required = true; }},
        {"a duplicate under a new unique index",
         [](TORQTable& T) {
             TORQAdvIndexDef* d = T.RestructureIndexDefs().Add();
             d->Name = "IDX_FREQ";
             d->Fields = "FREQ";
             d->Options = classlib::ixUnique;
         }},
        {"a value outside a new bound",
         [](TORQTable& T) { T.RestructureFieldDefs().Find("FREQ")->MaxValue.SetAsInteger(500); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string file = Dir.File(std::string("C") + std::to_string(&c - cases.data()) + ".ORQ");
        CreateFile(file);
        auto db = OpenDb(file, "NAVTEX", "");
        MakeStations(*db, 40);
        auto table = TableOn(*db, "STATIONS");
        table->FieldDefs().Update();
        table->IndexDefs().Update();
        c.Change(*table);
        int pagePosts = 0, datasetPosts = 0;
        auto a = EmptyCopyOf(*table, *db, "A", pagePosts);
        auto b = EmptyCopyOf(*table, *db, "B", datasetPosts);
        TORQAdvFieldDefs kept;
        kept.Assign(table->RestructureFieldDefs());
        table->Open();
        table->RestructureFieldDefs().Assign(kept);
        bool go = true;
        std::string logA, logB;
        // The same error and log line, but for the names of the two tables' constraints.
        std::string byPages = Raised(
            [&] { TORQDataSet::CopyTableRecords(table.get(), *table, *a, 99, 0, {}, true, false, go, logA, true); });
        const std::string byDataset = Raised(
            [&] { TORQDataSet::CopyTableData(table.get(), *table, *b, 99, 0, {}, true, false, go, logB, true); });
        auto named = [](std::string Text) {
            for (size_t at = Text.find("$A$"); at != std::string::npos; at = Text.find("$A$")) Text.replace(at, 3, "$B$");
            return Text;
        };
        EXPECT_EQ(pagePosts, 0);
        EXPECT_FALSE(byDataset.empty());
        EXPECT_EQ(named(byPages), byDataset);
        EXPECT_NE(logB.find("Record #"), std::string::npos);
        EXPECT_EQ(named(logA), logB);
        // Nothing of the failed copy stays: a small copy commits nothing before the end.
        EXPECT_EQ(a->RecordCount(), 0);
        a->Close();
        b->Close();
        table->Close();
    }
}

// Indexes whose keys come in long runs: K takes Distinct values (mixed case, so the
// case-insensitive index merges runs) of Width characters, so that at the page size the
// trees have several levels of inner pages; N is Null but for every ninth row. Rows are
// posted out of key order.
struct TRunsCase {
    const char* What;
    int32_t PageSize;
    int32_t Width;
    int Distinct;
    int Rows;
    std::string Password = "";
    uint8_t Cipher = 0;
};

std::string RunKey(const TRunsCase& C, int Row) {
    const int k = Row * 7919 % C.Distinct;
    std::string s = (k % 2 != 0 ? "run" : "RUN") + std::to_string(k / 2);
    s.resize(static_cast<size_t>(C.Width) - 1, k % 3 == 0 ? '.' : 'x');
    return s;
}

void MakeRuns(TORQDatabase& Db, const TRunsCase& C) {
    auto t = TableOn(Db, "RUNS");
    AddFields(*t, {{"ID", aftInteger, 0},
                   {"K", aftVarChar, C.Width},
                   {"N", aftSmallInt, 0},
                   {"FREQ", aftInteger, 0}});
    AddIndex(*t, "IDX_ID", "ID", classlib::ixPrimary | classlib::ixUnique);
    AddIndex(*t, "IDX_K", "K");
    AddIndex(*t, "IDX_K_DESC", "K", {}, "K");
    AddIndex(*t, "IDX_K_CI", "K", {}, "", "K");
    AddIndex(*t, "IDX_FREQ_K", "FREQ;K");
    AddIndex(*t, "IDX_N", "N");
    AddIndex(*t, "IDX_K_ID", "K;ID", classlib::ixUnique);
    t->CreateTable();
    t->Open();
    Db.StartTransaction();
    for (int r = 0; r < C.Rows; ++r) {
        t->Append();
        t->FieldByName("ID")->SetAsInteger(r);
        t->FieldByName("K")->SetAsString(RunKey(C, r));
        if (r % 9 == 0) t->FieldByName("N")->SetAsInteger(r % 2);
        t->FieldByName("FREQ")->SetAsInteger(r % 3 == 0 ? 490 : 518);
        t->Post();
    }
    Db.Commit(false);
}

const std::vector<std::string> RunsIndexes = {"", "IDX_ID", "IDX_K", "IDX_K_DESC", "IDX_K_CI", "IDX_FREQ_K", "IDX_N",
                                              "IDX_K_ID"};

// How many rows a search from the root finds under each key of Field in Index: ranges
// over a run go down the inner pages, where a wrong separator sends them astray.
std::map<std::string, int> CountByKey(TORQDatabase& Db, const std::string& Table, const std::string& Index,
                                      const std::vector<std::string>& Keys) {
    TORQTable t(nullptr);
    t.SetDatabaseName(Db.DatabaseName());
    t.SetTableName(Table);
    t.SetIndexName(Index);
    t.Open();
    std::map<std::string, int> counts;
    for (const std::string& k : Keys) {
        t.SetRange({classlib::Variant::FromString(k)}, {classlib::Variant::FromString(k)});
        int n = 0;
        for (t.First(); !t.Eof(); t.Next()) ++n;
        counts[k] = n;
    }
    return counts;
}

TEST_F(TableCopyByPages, LongRunsOfOneKeyCopyAsTheRecordRoadCopiesThem) {
    // 1024-byte pages hold 14 keys of 61 bytes, 4096-byte ones 13 of 301, 32768-byte ones
    // 10 of 3001: a few thousand rows make trees of three and four levels.
    const std::vector<TRunsCase> cases = {
        {"2 keys, 1024-byte pages", 1024, 60, 2, 2500},
        {"26 keys, 1024-byte pages", 1024, 60, 26, 3000},
        {"40 keys, 1024-byte pages", 1024, 60, 40, 3000},
        {"2 keys, 32768-byte pages", 32768, 3000, 2, 1200},
        {"40 keys, 32768-byte pages", 32768, 3000, 40, 1200},
        {"26 keys, 4096-byte encrypted pages", 4096, 300, 26, 1500, "secret", 3},
    };
    for (const TRunsCase& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string tag = std::to_string(&c - cases.data());
        const std::string from = Dir.File("RFROM" + tag + ".ORQ");
        const std::string to = Dir.File("RTO" + tag + ".ORQ");
        const FileOptions options{c.Password, c.Cipher, c.PageSize, 8, 500};
        CreateFile(from, options);
        CreateFile(to, options);
        auto source = OpenDb(from, "SOURCE", c.Password);
        auto dest = OpenDb(to, "DEST", c.Password);
        MakeRuns(*source, c);
        // Some keys changed in case only: the case-insensitive index keeps their entries as
        // they stood (the keys compare equal), so those entries' bytes are not their
        // records' and the copy still serves the table.
        {
            auto edit = TableOn(*source, "RUNS");
            edit->Open();
            int n = 0;
            for (edit->First(); !edit->Eof(); edit->Next()) {
                if (n++ % 97 != 0) continue;
                std::string k = edit->FieldByName("K")->AsString();
                for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                edit->Edit();
                edit->FieldByName("K")->SetAsString(k);
                edit->Post();
            }
            edit->Close();
        }
        auto table = TableOn(*source, "RUNS");
        table->Open();
        int pagePosts = 0, datasetPosts = 0;
        auto byPages = EmptyCopyOf(*table, *dest, "BYPAGES", pagePosts);
        auto byDataset = EmptyCopyOf(*table, *dest, "BYDATASET", datasetPosts);
        bool go = true;
        std::string pageLog, datasetLog;
        EXPECT_EQ(Raised([&] {
                      TORQDataSet::CopyTableRecords(table.get(), *table, *byPages, 100, 0, {}, false, false, go, pageLog,
                                                    true);
                  }),
                  "");
        EXPECT_TRUE(TORQDataSet::CopyTableData(table.get(), *table, *byDataset, 100, 0, {}, false, false, go,
                                               datasetLog, true));
        EXPECT_EQ(pagePosts, 0);
        EXPECT_EQ(pageLog, datasetLog);
        byPages->Close();
        byDataset->Close();
        table->Close();
        for (const std::string& index : RunsIndexes) {
            const TRows expected = Walk(*source, "RUNS", index);
            ASSERT_EQ(expected.size(), static_cast<size_t>(c.Rows));
            EXPECT_EQ(FirstDifference(Walk(*dest, "BYPAGES", index), expected), "") << index;
            EXPECT_EQ(FirstDifference(Walk(*dest, "BYDATASET", index), expected), "") << index;
        }
        std::vector<std::string> keys;
        for (int r = 0; r < c.Distinct; ++r) keys.push_back(RunKey(c, r));
        for (const char* index : {"IDX_K", "IDX_K_DESC", "IDX_K_CI"})
            EXPECT_EQ(CountByKey(*dest, "BYPAGES", index, keys), CountByKey(*source, "RUNS", index, keys)) << index;
        // The copy's trees take further changes as any tree does: new rows inside the runs,
        // rows deleted from them.
        auto more = TableOn(*dest, "BYPAGES");
        more->SetIndexName("IDX_K");
        more->Open();
        for (int r = c.Rows; r < c.Rows + 40; ++r) {
            more->Append();
            more->FieldByName("ID")->SetAsInteger(r);
            more->FieldByName("K")->SetAsString(RunKey(c, r));
            more->FieldByName("FREQ")->SetAsInteger(518);
            more->Post();
        }
        more->First();
        for (int n = 0; n < 60 && !more->Eof(); ++n) more->Delete();
        EXPECT_EQ(more->RecordCount(), c.Rows - 20);
        more->Close();
        for (const char* index : {"IDX_K", "IDX_K_CI", "IDX_K_ID"})
            EXPECT_EQ(Walk(*dest, "BYPAGES", index).size(), static_cast<size_t>(c.Rows - 20)) << index;
        source->Close();
        dest->Close();
    }
}

// Memos that fill a shared BLOB page to its last byte, the page listed in the BLOB page
// index while half full (a progress step came between): the copy must not take the page
// for one with room it has not got, nor refuse the value that fills it.
TEST_F(TableCopyByPages, MemosThatFillAPageToItsLastByteCopy) {
    for (const int32_t pageSize : {1024, 4096, 32768}) {
        SCOPED_TRACE(pageSize);
        const std::string file = Dir.File("FULL" + std::to_string(pageSize) + ".ORQ");
        CreateFile(file, {"", 0, pageSize, 8, 500});
        auto db = OpenDb(file, "NAVTEX", "");
        auto t = TableOn(*db, "MEMOS");
        AddFields(*t, {{"ID", aftInteger, 0}, {"MEMO", aftMemo, 0}});
        AddIndex(*t, "IDX_ID", "ID", classlib::ixPrimary | classlib::ixUnique);
        t->CreateTable();
        t->Open();
        // A page's data area is its size less 40 bytes, of which a shared page keeps 2 for
        // its count; a value takes its stored bytes and a 22-byte header. Pairs of values
        // fill a page exactly, three and one fill one too.
        const int32_t room = pageSize - 40 - 2;
        const std::vector<int32_t> sizes = {room / 3 - 22,  room - room / 3 - 22, 100 - 22, room - 3 * 100 - 22, 100 - 22,
                                            100 - 22,       7,                     room / 2 - 22, room - room / 2 - 22};
        const int rows = 60;
        for (int r = 0; r < rows; ++r) {
            t->Append();
            t->FieldByName("ID")->SetAsInteger(r);
            t->FieldByName("MEMO")->SetAsString(Text(r, static_cast<size_t>(sizes[static_cast<size_t>(r) % sizes.size()])));
            t->Post();
        }
        int posts = 0;
        auto copy = EmptyCopyOf(*t, *db, "COPY", posts);
        bool go = true;
        std::string log;
        // A step after every record: the page being filled is listed after each value.
        EXPECT_EQ(Raised([&] {
                      TORQDataSet::CopyTableRecords(t.get(), *t, *copy, 100, 0,
                                                    [](classlib::TDataSet*, int32_t, bool&) {}, false, false, go, log,
                                                    true);
                  }),
                  "");
        EXPECT_EQ(posts, 0);
        // The copy takes further memos onto pages with room, as any table does.
        for (int r = rows; r < rows + 20; ++r) {
            copy->Append();
            copy->FieldByName("ID")->SetAsInteger(r);
            copy->FieldByName("MEMO")->SetAsString(Text(r, static_cast<size_t>(sizes[static_cast<size_t>(r) % sizes.size()])));
            copy->Post();
        }
        copy->Close();
        t->Close();
        TRows rowsFrom = Walk(*db, "MEMOS", "IDX_ID");
        TRows rowsTo = Walk(*db, "COPY", "IDX_ID");
        ASSERT_EQ(rowsTo.size(), static_cast<size_t>(rows + 20));
        rowsTo.resize(static_cast<size_t>(rows));
        EXPECT_EQ(FirstDifference(rowsTo, rowsFrom), "");
        db->Close();
    }
}

// A table the page copy cannot serve (here: the leaf chain of one of its indexes, which
// only the page copy walks, leads off the file) is copied by the record road, which builds
// that index anew: the compaction succeeds with every record, in every index's order.
TEST_F(TableCopyByPages, ATableThePageCopyCannotServeGoesByTheRecordRoad) {
    const std::string file = Dir.File("CHAIN.ORQ");
    const TRunsCase c{"2 keys", 1024, 60, 2, 400};
    CreateFile(file, {"", 0, c.PageSize, 8, 500});
    std::map<std::string, TRows> before;
    {
        auto db = OpenDb(file, "NAVTEX", "");
        MakeRuns(*db, c);
        for (const std::string& index : RunsIndexes) before[index] = Walk(*db, "RUNS", index);
        db->Close();
    }
    int32_t root = -1;
    {
        TORQLocalSession s;
        s.DatabaseName = "ORQDB";
        s.DatabaseFileName = file;
        s.SetConnected(true);
        RowCursor runs(s, "RUNS");
        for (int32_t i = 0; i < runs.Disk->IndexManager->IndexDefs.GetCount(); ++i)
            if (runs.Disk->IndexManager->IndexDefs.GetItem(i)->Name == "IDX_K")
                root = runs.Disk->IndexManager->IndexDefs.GetItem(i)->RootPage;
    }
    ASSERT_GE(root, 0);
    // The root's first child, a leaf (the page's data area follows its 40-byte header; an
    // inner entry is the key, then the child's number), gets a next link past the file.
    const std::vector<uint8_t> bytes = disktest::ReadAll(file);
    auto data = [&](int32_t PageNo) { return static_cast<size_t>(380) + static_cast<size_t>(PageNo) * 1024 + 40; };
    ASSERT_EQ(bytes[data(root) + 1], 0) << "the root is an inner page";
    const size_t keySize = bytes[data(root) + 12] | (bytes[data(root) + 13] << 8);
    const size_t child = data(root) + 18 + keySize;
    const int32_t leaf = bytes[child] | (bytes[child + 1] << 8) | (bytes[child + 2] << 16) | (bytes[child + 3] << 24);
    ASSERT_EQ(bytes[data(leaf) + 1], 1) << "its first child is a leaf";
    disktest::Patch(file, static_cast<int64_t>(data(leaf) + 6), {0xF0, 0xFF, 0xFF, 0x7F});

    auto db = OpenDb(file, "NAVTEX", "");
    db->Close();
    EXPECT_TRUE(db->CompactDatabase());
    db->Open();
    for (const std::string& index : RunsIndexes)
        EXPECT_EQ(FirstDifference(Walk(*db, "RUNS", index), before[index]), "") << index;
}

// ---------------------------------------------------------------------------------
// A damaged source under compaction

// The receiver's log, small: NAVTEXLOG's date key (IDX_DT, primary) and its station
// (IDX_ST: eight stations, runs of 100 rows across several leaves), a frequency and a
// memo, on 1024-byte pages so that both trees have many leaves.
const std::vector<std::string> LogStations = {"PBK NETHERLANDS CG,NL", "GNI NITON,GB",     "OST OOSTENDE,BE",
                                              "DDH HAMBURG,DE",        "TWO TALLINN,EE",  "XSV SVALBARD,NO",
                                              "CUL ROGALAND,NO",       "LGQ BODO,NO"};
constexpr double LogDay0 = 46000.0;
constexpr int LogRows = 800;

struct TLogRow {
    int Minute = 0;
    std::string Station, Text;
    bool operator==(const TLogRow&) const = default;
};

TLogRow WrittenRow(int M) {
    TLogRow r;
    r.Minute = M;
    r.Station = LogStations[static_cast<size_t>((M * 5 + M / 7) % 8)];
    r.Text = "ZCZC " + std::to_string(M) + (M % 25 == 0 ? std::string(1800, static_cast<char>('A' + M % 26)) : "");
    return r;
}

void MakeLog(TORQDatabase& Db) {
    auto t = TableOn(Db, "NAVTEXLOG");
    AddFields(*t, {{"UTCRECEIVED", aftDateTime, 0},
                   {"FREQ", aftInteger, 0},
                   {"STATION", aftVarChar, 75},
                   {"MSGTEXT", aftMemo, 0}});
    AddIndex(*t, "IDX_DT", "UTCRECEIVED", classlib::ixPrimary | classlib::ixUnique);
    AddIndex(*t, "IDX_ST", "STATION");
    t->CreateTable();
    t->Open();
    Db.StartTransaction();
    for (int m = 0; m < LogRows; ++m) {
        const TLogRow r = WrittenRow(m);
        t->Append();
        t->FieldByName("UTCRECEIVED")->SetAsDateTime(LogDay0 + m / 1440.0);
        t->FieldByName("FREQ")->SetAsInteger(m % 3 == 0 ? 490 : 518);
        t->FieldByName("STATION")->SetAsString(r.Station);
        t->FieldByName("MSGTEXT")->SetAsString(r.Text);
        t->Post();
    }
    Db.Commit(false);
}

// The log's rows in Index's order (none: the table's own), forward or backward; within
// [From, To] of the index's first field when those are given.
std::vector<TLogRow> ReadLog(TORQDatabase& Db, const std::string& Index, bool Backward = false,
                             const std::vector<classlib::Variant>& From = {},
                             const std::vector<classlib::Variant>& To = {}) {
    TORQTable t(nullptr);
    t.SetDatabaseName(Db.DatabaseName());
    t.SetTableName("NAVTEXLOG");
    t.SetIndexName(Index);
    t.Open();
    if (!From.empty()) t.SetRange(From, To);
    std::vector<TLogRow> rows;
    auto row = [&] {
        return TLogRow{static_cast<int>(std::lround((t.FieldByName("UTCRECEIVED")->AsDateTime() - LogDay0) * 1440)),
                       t.FieldByName("STATION")->AsString(), t.FieldByName("MSGTEXT")->AsString()};
    };
    if (Backward) {
        for (t.Last(); !t.Bof(); t.Prior()) rows.insert(rows.begin(), row());
    } else {
        for (t.First(); !t.Eof(); t.Next()) rows.push_back(row());
    }
    return rows;
}

std::vector<TLogRow> ByMinute(std::vector<TLogRow> Rows) {
    std::sort(Rows.begin(), Rows.end(), [](const TLogRow& A, const TLogRow& B) { return A.Minute < B.Minute; });
    return Rows;
}

std::vector<int> MinutesOf(const std::vector<TLogRow>& Rows) {
    std::vector<int> out;
    for (const TLogRow& r : Rows) out.push_back(r.Minute);
    return out;
}

// Empty when every index walk (both ways) and range search of the log finds what its scan
// finds and the scan finds Expected (in minute order); else the first thing that differs.
std::string LogDisagreement(TORQDatabase& Db, const std::vector<TLogRow>& Expected) {
    if (ByMinute(ReadLog(Db, "")) != Expected) return "the scan";
    const std::vector<int> minutes = MinutesOf(Expected);
    for (const bool backward : {false, true}) {
        if (MinutesOf(ReadLog(Db, "IDX_DT", backward)) != minutes) return backward ? "IDX_DT backward" : "IDX_DT";
        const std::vector<TLogRow> walk = ReadLog(Db, "IDX_ST", backward);
        if (ByMinute(walk) != Expected) return backward ? "IDX_ST's rows backward" : "IDX_ST's rows";
        for (size_t k = 1; k < walk.size(); ++k)
            if (walk[k].Station < walk[k - 1].Station) return "IDX_ST's order at row " + std::to_string(k);
    }
    for (const std::string& station : LogStations) {
        std::vector<int> expected;
        for (const TLogRow& r : Expected)
            if (r.Station == station) expected.push_back(r.Minute);
        const auto key = classlib::Variant::FromString(station);
        if (MinutesOf(ByMinute(ReadLog(Db, "IDX_ST", false, {key}, {key}))) != expected) return "range " + station;
    }
    // Ranges from one letter to the next: a key no record holds finds nothing.
    for (char c = 'A'; c < 'Z'; ++c) {
        std::vector<int> expected;
        for (const TLogRow& r : Expected)
            if (r.Station[0] == c) expected.push_back(r.Minute);
        const auto from = classlib::Variant::FromString(std::string(1, c));
        const auto to = classlib::Variant::FromString(std::string(1, static_cast<char>(c + 1)));
        if (MinutesOf(ByMinute(ReadLog(Db, "IDX_ST", false, {from}, {to}))) != expected)
            return std::string("range ") + c + ".." + static_cast<char>(c + 1);
    }
    for (const auto& [lo, hi] : std::vector<std::pair<int, int>>{{0, 9}, {400, 473}, {790, 799}, {-5, 3}}) {
        std::vector<int> expected;
        for (const int m : minutes)
            if (m >= lo && m <= hi) expected.push_back(m);
        const auto from = classlib::Variant::FromDate(LogDay0 + (lo - 0.1) / 1440.0);
        const auto to = classlib::Variant::FromDate(LogDay0 + (hi + 0.1) / 1440.0);
        if (MinutesOf(ReadLog(Db, "IDX_DT", false, {from}, {to})) != expected)
            return "range " + std::to_string(lo) + ".." + std::to_string(hi);
    }
    return {};
}

int32_t Le32(const std::vector<uint8_t>& B, size_t At) {
    return static_cast<int32_t>(B[At] | B[At + 1] << 8 | B[At + 2] << 16 | static_cast<uint32_t>(B[At + 3]) << 24);
}

// Where the log lies in its file of 1024-byte pages: each index's leaves in chain order,
// the table's record pages.
struct TLogPages {
    static constexpr size_t PageSize = 1024;
    static size_t At(int32_t Page) { return 380 + static_cast<size_t>(Page) * PageSize; }
    static size_t DataAt(int32_t Page) { return At(Page) + 40; }
    std::vector<int32_t> DtLeaves, StLeaves, Records;
    size_t StKeySize = 0;

    explicit TLogPages(const std::string& File) {
        int32_t dtRoot = -1, stRoot = -1, table = -1;
        {
            TORQLocalSession s;
            s.DatabaseName = "ORQDB";
            s.DatabaseFileName = File;
            s.SetConnected(true);
            RowCursor log(s, "NAVTEXLOG");
            table = log.Disk->TableID;
            for (int32_t i = 0; i < log.Disk->IndexManager->IndexDefs.GetCount(); ++i) {
                const TORQIndexDef& d = *log.Disk->IndexManager->IndexDefs.GetItem(i);
                (d.Name == "IDX_DT" ? dtRoot : stRoot) = d.RootPage;
            }
        }
        const std::vector<uint8_t> b = disktest::ReadAll(File);
        DtLeaves = Leaves(b, dtRoot);
        StLeaves = Leaves(b, stRoot);
        StKeySize = b[DataAt(stRoot) + 12] | b[DataAt(stRoot) + 13] << 8;
        for (int32_t p = 1; At(p + 1) <= b.size(); ++p)
            if (std::memcmp(&b[At(p)], "ORQP", 4) == 0 && (b[At(p) + 8] | b[At(p) + 9] << 8) == 10 &&
                Le32(b, At(p) + 22) == table)
                Records.push_back(p);
    }
    // Down the first entries to the first leaf, then along the next links.
    static std::vector<int32_t> Leaves(const std::vector<uint8_t>& B, int32_t Root) {
        int32_t page = Root;
        while (B[DataAt(page) + 1] == 0) {
            const size_t keySize = B[DataAt(page) + 12] | B[DataAt(page) + 13] << 8;
            page = Le32(B, DataAt(page) + 18 + keySize);
        }
        std::vector<int32_t> out;
        for (; page != -1 && out.size() < 10000; page = Le32(B, DataAt(page) + 6)) out.push_back(page);
        return out;
    }
    // Entry E of a leaf of IDX_ST: its key's text, and its record id.
    size_t StKeyText(int32_t Leaf, int32_t E) const { return DataAt(Leaf) + 18 + E * (StKeySize + 6) + 1; }
    size_t StValue(int32_t Leaf, int32_t E) const { return DataAt(Leaf) + 18 + E * (StKeySize + 6) + StKeySize; }
    static int32_t EntryCount(const std::vector<uint8_t>& B, int32_t Page) {
        return B[DataAt(Page) + 14] | B[DataAt(Page) + 15] << 8;
    }
};

// The record pages' layout, from where the station names stand on a page holding two
// records or more: the slot size R is the distance between two neighbouring names, the
// page holds N = trunc((1024 - 40 - 1) / (R + 0.125)) slots behind a bitmap of
// ceil(N / 8) bytes.
struct TLogRecords {
    size_t R = 0, N = 0, Bitmap = 0, StationAt = 0;

    TLogRecords(const std::vector<uint8_t>& B, int32_t FullPage) {
        std::vector<size_t> at;
        const size_t data = TLogPages::DataAt(FullPage);
        for (size_t i = data; i < data + 984 && at.size() < 2; ++i)
            for (const std::string& station : LogStations)
                if (std::memcmp(&B[i], station.data(), station.size() + 1) == 0) at.push_back(i);
        if (at.size() < 2) return;
        R = at[1] - at[0];
        N = static_cast<size_t>((1024 - 40 - 1) / (static_cast<double>(R) + 0.125));
        Bitmap = (N + 7) / 8;
        StationAt = at[0] - data - Bitmap;
    }
    std::vector<size_t> UsedSlots(const std::vector<uint8_t>& B, int32_t Page) const {
        std::vector<size_t> used;
        for (size_t s = 0; s < N; ++s)
            if ((B[TLogPages::DataAt(Page) + s / 8] >> (s % 8) & 1) != 0) used.push_back(s);
        return used;
    }
    size_t Station(int32_t Page, size_t Slot) const { return TLogPages::DataAt(Page) + Bitmap + Slot * R + StationAt; }
    // Whether the record a 6-byte id at At names stands between the first and the last
    // record of its page.
    bool Middle(const std::vector<uint8_t>& B, size_t At) const {
        const int32_t page = Le32(B, At);
        const size_t slot = B[At + 4] | B[At + 5] << 8;
        const std::vector<size_t> used = UsedSlots(B, page);
        return used.size() > 2 && slot > used.front() && slot < used.back();
    }
};

// The last character of the text at At one higher: "GNI NITON,GB" becomes "GNI NITON,GC",
// which sorts after every "GNI NITON,GB" and before the next station.
void NextText(std::vector<uint8_t>& B, size_t At) {
    size_t end = At;
    while (B[end] != 0) ++end;
    ++B[end - 1];
}

void SwapPages(std::vector<uint8_t>& B, int32_t P, int32_t Q) {
    std::swap_ranges(B.begin() + static_cast<ptrdiff_t>(TLogPages::At(P)),
                     B.begin() + static_cast<ptrdiff_t>(TLogPages::At(P) + TLogPages::PageSize),
                     B.begin() + static_cast<ptrdiff_t>(TLogPages::At(Q)));
}

// A log damaged where compaction copies it by pages: an index's leaves (a sector zeroed,
// keys and record ids changed, leaves swapped) and its record pages (swapped, a slot
// bitmap changed); then, in the third part, what neither the entries' order nor a
// record page's first and last records show: entries' keys and record ids changed in
// place, records' keys changed in place. The copy checks what it copies and takes the
// record road where the source's indexes do not agree with its records: the compacted
// file's (in place, and into another file) every index walk and range search then finds
// what its scan finds, and that is every row the damaged file's scan finds. Or the
// compaction fails and the file stays byte for byte as it was.
class DamagedLogCompaction : public TableCopyByPages, public ::testing::WithParamInterface<int> {};

TEST_P(DamagedLogCompaction, GivesIndexesThatFindWhatTheScanFindsOrChangesNothing) {
    const std::string pristine = Dir.File("PRISTINE.ORQ");
    CreateFile(pristine, {"", 0, 1024, 8, 500});
    {
        auto db = OpenDb(pristine, "MAKER", "");
        MakeLog(*db);
        db->Close();
    }
    std::vector<TLogRow> written;
    for (int m = 0; m < LogRows; ++m) written.push_back(WrittenRow(m));
    const TLogPages pages(pristine);
    ASSERT_GT(pages.StLeaves.size(), 20u);
    ASSERT_GT(pages.DtLeaves.size(), 8u);
    ASSERT_GT(pages.Records.size(), 20u);
    const int32_t middle = pages.StLeaves[pages.StLeaves.size() / 2];

    const std::vector<uint8_t> whole = disktest::ReadAll(pristine);
    const TLogRecords layout(whole, pages.Records[1]);
    ASSERT_GE(layout.N, 4u);
    // A record inside a page (neither its first nor its last) and a page's first record.
    const int32_t recordPage = pages.Records[pages.Records.size() / 2];
    const std::vector<size_t> used = layout.UsedSlots(whole, recordPage);
    ASSERT_GE(used.size(), 3u);
    const size_t middleStation = layout.Station(recordPage, used[used.size() / 2]);
    const size_t firstStation = layout.Station(recordPage, used.front());
    ASSERT_EQ(whole[middleStation + 3], ' ') << "a station's name stands there";
    // IDX_ST's entries in order, as (leaf, entry).
    std::vector<std::pair<int32_t, int32_t>> entries;
    for (const int32_t leaf : pages.StLeaves)
        for (int32_t e = 0; e < TLogPages::EntryCount(whole, leaf); ++e) entries.emplace_back(leaf, e);
    ASSERT_EQ(entries.size(), static_cast<size_t>(LogRows));
    const auto text = [&](size_t K) {
        return std::string(reinterpret_cast<const char*>(&whole[pages.StKeyText(entries[K].first, entries[K].second)]));
    };
    const auto middleRecord = [&](size_t K) {
        return layout.Middle(whole, pages.StValue(entries[K].first, entries[K].second));
    };
    // Two entries of different stations, each naming a record inside its page; the last
    // entry of a run of one station naming a record inside its page.
    size_t early = 1, late = entries.size() - 2, runEnd = 0;
    while (!middleRecord(early)) ++early;
    while (!middleRecord(late) || text(late) == text(early)) --late;
    for (size_t k = entries.size() / 2; k + 1 < entries.size() && runEnd == 0; ++k)
        if (text(k) != text(k + 1) && middleRecord(k)) runEnd = k;
    ASSERT_GT(runEnd, 0u);
    ASSERT_LT(early, late);

    enum class TRows { AsWritten, AsScanned, MayFail };
    struct TCase {
        const char* What;
        std::function<void(std::vector<uint8_t>&)> Damage;
        // AsWritten: the records are whole, AsScanned: a record's key was changed where it
        // stands; either way the compaction must succeed with every row the scan finds.
        TRows Rows;
        int Part = 0;
    };
    const std::vector<TCase> cases = {
        {"a zeroed sector inside a leaf of IDX_ST",
         [&](std::vector<uint8_t>& B) { std::fill_n(B.begin() + static_cast<ptrdiff_t>(TLogPages::At(middle) + 512), 512, 0); },
         TRows::AsWritten},
        {"a zeroed sector at the head of a leaf of IDX_ST",
         [&](std::vector<uint8_t>& B) { std::fill_n(B.begin() + static_cast<ptrdiff_t>(TLogPages::At(middle)), 512, 0); },
         TRows::AsWritten},
        {"the first key of a leaf of IDX_ST changed",
         [&](std::vector<uint8_t>& B) { std::memcpy(&B[pages.StKeyText(middle, 0)], "AAAA", 4); }, TRows::AsWritten},
        {"an entry of IDX_ST naming another record",
         [&](std::vector<uint8_t>& B) { B[pages.StValue(middle, 3) + 4] ^= 1; }, TRows::AsWritten},
        {"two leaves of IDX_ST swapped",
         [&](std::vector<uint8_t>& B) { SwapPages(B, pages.StLeaves[1], pages.StLeaves[pages.StLeaves.size() - 2]); },
         TRows::AsWritten, 1},
        {"a leaf of IDX_DT and one of IDX_ST swapped",
         [&](std::vector<uint8_t>& B) { SwapPages(B, pages.DtLeaves[pages.DtLeaves.size() / 2], middle); },
         TRows::AsWritten, 1},
        {"two record pages swapped",
         [&](std::vector<uint8_t>& B) { SwapPages(B, pages.Records[1], pages.Records[pages.Records.size() / 2]); },
         TRows::AsWritten, 1},
        {"a record page's slot bitmap changed",
         [&](std::vector<uint8_t>& B) { B[TLogPages::DataAt(pages.Records[pages.Records.size() / 3])] ^= 0x05; },
         TRows::MayFail, 1},
        // What neither the order of the entries nor a page's first and last records show.
        {"two entries of IDX_ST of different stations exchange their record ids",
         [&](std::vector<uint8_t>& B) {
             std::swap_ranges(&B[pages.StValue(entries[early].first, entries[early].second)],
                              &B[pages.StValue(entries[early].first, entries[early].second)] + 6,
                              &B[pages.StValue(entries[late].first, entries[late].second)]);
         },
         TRows::AsWritten, 2},
        {"the last entry of a run of IDX_ST changed to a key between its neighbours",
         [&](std::vector<uint8_t>& B) { NextText(B, pages.StKeyText(entries[runEnd].first, entries[runEnd].second)); },
         TRows::AsWritten, 2},
        {"a record inside a page changed to a station between its neighbours",
         [&](std::vector<uint8_t>& B) { NextText(B, middleStation); }, TRows::AsScanned, 2},
        {"a record inside a page changed to a station far out of order",
         [&](std::vector<uint8_t>& B) { B[middleStation] = 'A'; }, TRows::AsScanned, 2},
        {"a page's first record changed to a station far out of order",
         [&](std::vector<uint8_t>& B) { B[firstStation] = 'A'; }, TRows::AsScanned, 2},
    };
    TNoticeCapture captured;
    std::string& notices = captured.Text;
    const std::string file = Dir.File("TILO_DB.ORQ");
    const std::string other = Dir.File("OTHER.ORQ");
    std::map<std::string, int> outcomes;
    for (const TCase& c : cases) {
        if (c.Part != GetParam()) continue;
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> bytes = whole;
        c.Damage(bytes);
        ASSERT_NE(bytes, whole);
        disktest::WriteAll(file, bytes);
        // What the damaged file's scan finds, which is what the compacted file must hold.
        std::vector<TLogRow> expected;
        {
            auto db = OpenDb(file, "NAVTEX", "");
            expected = ByMinute(ReadLog(*db, ""));
            db->Close();
        }
        if (c.Rows == TRows::AsWritten) {
            ASSERT_EQ(expected, written);
        } else if (c.Rows == TRows::AsScanned) {
            ASSERT_NE(expected, written);
            ASSERT_EQ(MinutesOf(expected), MinutesOf(ByMinute(written)));
        }
        auto db = OpenDb(file, "NAVTEX", "");
        db->Close();
        // Into another file first, then in place; each succeeds by the record road with
        // indexes that find every row, or fails and leaves the file as it was.
        std::filesystem::remove(other);
        notices.clear();
        const std::string raisedTo = Raised([&] { db->CompactDatabaseTo(other); });
        EXPECT_EQ(disktest::ReadAll(file), bytes);
        if (raisedTo.empty()) {
            EXPECT_NE(notices.find("Table 'NAVTEXLOG' is copied record by record: "), std::string::npos) << notices;
            auto copy = OpenDb(other, "OTHER", "");
            EXPECT_EQ(LogDisagreement(*copy, expected), "") << "compacted into another file";
            copy->Close();
        } else {
            EXPECT_EQ(c.Rows, TRows::MayFail) << raisedTo;
            EXPECT_FALSE(std::filesystem::exists(other)) << raisedTo;
        }
        notices.clear();
        const std::string raised = Raised([&] { db->CompactDatabase(); });
        EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
        if (!raised.empty()) {
            EXPECT_EQ(c.Rows, TRows::MayFail) << raised;
            EXPECT_EQ(disktest::ReadAll(file), bytes) << raised;
            ++outcomes["failed, the file as it was"];
            continue;
        }
        EXPECT_NE(notices.find("Table 'NAVTEXLOG' is copied record by record: "), std::string::npos) << notices;
        db->Open();
        EXPECT_EQ(LogDisagreement(*db, expected), "");
        // Its trees take changes as any tree does: every row deletes, each key found where
        // the record's values say it stands.
        auto log = TableOn(*db, "NAVTEXLOG");
        log->SetIndexName("IDX_ST");
        log->Open();
        EXPECT_EQ(Raised([&] {
                      for (log->First(); !log->Eof();) log->Delete();
                  }),
                  "");
        EXPECT_EQ(log->RecordCount(), 0);
        log->Close();
        db->Close();
        ++outcomes["compacted"];
    }
    for (const auto& [o, k] : outcomes) std::printf("[ damaged  ] %s: %d\n", o.c_str(), k);
}

INSTANTIATE_TEST_SUITE_P(Parts, DamagedLogCompaction, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& I) {
                             return std::string(I.param == 0 ? "LeafBytes" : I.param == 1 ? "PagesSwapped" : "KeysInPlace");
                         });

// The stored references of a BLOB field's values in a file of 1024-byte pages, read from
// the bytes: each live record page of the table, each used slot whose null bit for the
// field is clear; the offset of its 6-byte reference and the BLOB id there (-1: a value on
// pages of its own). Also the table's record pages.
struct TStoredRefs {
    struct TRef {
        size_t At;
        int16_t Id;
    };
    std::vector<TRef> Refs;
    std::vector<int32_t> RecordPages;

    TStoredRefs(const std::string& File, const std::string& Table, const std::string& Field) {
        int32_t table = -1, r = 0, n = 0, field = -1, offset = 0;
        {
            TORQLocalSession s;
            s.DatabaseName = "ORQDB";
            s.DatabaseFileName = File;
            s.SetConnected(true);
            RowCursor c(s, Table);
            table = c.Disk->TableID;
            r = c.Disk->DiskRecordManager()->StoredRecordSize();
            n = c.Disk->DiskRecordManager()->RecordsPerPage();
            const TORQFieldDefs& defs = c.Disk->FieldManager->FieldDefs;
            for (int32_t i = 0; i < defs.GetCount(); ++i)
                if (defs.GetItem(i)->Name == Field) {
                    field = i;
                    offset = defs.GetItem(i)->DataOffset;
                }
        }
        const std::vector<uint8_t> b = disktest::ReadAll(File);
        const size_t bitmap = static_cast<size_t>(n + 7) / 8;
        for (int32_t p = 1; TLogPages::At(p + 1) <= b.size(); ++p) {
            const size_t at = TLogPages::At(p);
            if (std::memcmp(&b[at], "ORQP", 4) != 0 || (b[at + 8] | b[at + 9] << 8) != 10 || Le32(b, at + 22) != table ||
                Le32(b, at + 4) > 0x7FFFFFFD)
                continue;
            RecordPages.push_back(p);
            const size_t data = TLogPages::DataAt(p);
            for (int32_t slot = 0; slot < n; ++slot) {
                if ((b[data + static_cast<size_t>(slot) / 8] >> (slot % 8) & 1) == 0) continue;
                const size_t record = data + bitmap + static_cast<size_t>(slot) * static_cast<size_t>(r);
                if ((b[record + static_cast<size_t>(field) / 8] >> (field % 8) & 1) != 0) continue;
                const size_t ref = record + static_cast<size_t>(offset);
                if (Le32(b, ref) > 0) Refs.push_back({ref, static_cast<int16_t>(b[ref + 4] | b[ref + 5] << 8)});
            }
        }
    }
};

// The native code of the error a compaction's failure carries as its cause (nested), 0
// when none.
int CauseCode(const std::function<void()>& F) {
    try {
        F();
    } catch (const std::exception& e) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        if (nested == nullptr || nested->nested_ptr() == nullptr) return 0;
        try {
            std::rethrow_exception(nested->nested_ptr());
        } catch (const EORQException& c) {
            return c.NativeError();
        } catch (...) {
            return -1;
        }
    }
    return 0;
}

// A memo of the log and a BLOB of a second table whose reference names no value the open
// can read (its null bit clear): page 0, page -1, and a page of another kind (one of the
// table's record pages), for a value shared on a page and one on pages of its own. The
// open cannot read it; the compaction, in place and into another file, fails and leaves
// the file byte for byte, with the open's 20162 as its cause where the reference names no
// page (a receiver takes that for damage and offers the repair); it never writes the
// value as a Null that the compacted file would show as sound. The repair, which reads by
// records, names the field it carries over as Null.
TEST_F(TableCopyByPages, AValueTheOpenCannotReadFailsTheCompactionAndLeavesTheFile) {
    const std::string pristine = Dir.File("PRISTINE.ORQ");
    CreateFile(pristine, {"", 0, 1024, 8, 500});
    {
        auto db = OpenDb(pristine, "MAKER", "");
        MakeLog(*db);
        auto t = TableOn(*db, "SNAPSHOTS");
        AddFields(*t, {{"ID", aftInteger, 0}, {"SHOT", aftBlob, 0}});
        AddIndex(*t, "IDX_ID", "ID", classlib::ixPrimary | classlib::ixUnique);
        t->CreateTable();
        t->Open();
        for (int k = 0; k < 12; ++k) {
            t->Append();
            t->FieldByName("ID")->SetAsInteger(k);
            t->FieldByName("SHOT")->SetAsString(Bytes(k, k % 3 == 0 ? 3000 : 200));
            t->Post();
        }
        t->Close();
        db->Close();
    }
    const std::vector<uint8_t> whole = disktest::ReadAll(pristine);
    // A page of another kind ends the page copy; the record road then meets the value.
    TNoticeCapture captured;
    struct TBlobField {
        const char* Table;
        const char* Name;
    };
    const std::string file = Dir.File("TILO_DB.ORQ");
    const std::string other = Dir.File("OTHER.ORQ");
    for (const TBlobField& f : {TBlobField{"NAVTEXLOG", "MSGTEXT"}, TBlobField{"SNAPSHOTS", "SHOT"}}) {
        const TStoredRefs refs(pristine, f.Table, f.Name);
        ASSERT_FALSE(refs.RecordPages.empty());
        for (const bool large : {false, true}) {
            const auto ref = std::find_if(refs.Refs.begin(), refs.Refs.end(), [&](const TStoredRefs::TRef& R) {
                return (R.Id == -1) == large;
            });
            ASSERT_NE(ref, refs.Refs.end()) << f.Name << (large ? " large" : " shared");
            for (const int32_t page : {0, -1, refs.RecordPages.back()}) {
                SCOPED_TRACE(std::string(f.Table) + "." + f.Name + (large ? ", a large value" : ", a shared value") +
                             ", reference to page " + std::to_string(page));
                std::vector<uint8_t> bytes = whole;
                for (int k = 0; k < 4; ++k)
                    bytes[ref->At + static_cast<size_t>(k)] = static_cast<uint8_t>(static_cast<uint32_t>(page) >> (8 * k));
                for (const auto& e : std::filesystem::directory_iterator(Dir.Path))
                    if (e.path().filename() != "PRISTINE.ORQ") std::filesystem::remove(e.path());
                disktest::WriteAll(file, bytes);
                {
                    auto db = OpenDb(file, "NAVTEX", "");
                    auto t = TableOn(*db, f.Table);
                    t->Open();
                    EXPECT_NE(Raised([&] {
                                  for (t->First(); !t->Eof(); t->Next()) t->FieldByName(f.Name)->AsString();
                              }),
                              "")
                        << "the open cannot read the value";
                    t->Close();
                    db->Close();
                }
                auto db = OpenDb(file, "NAVTEX", "");
                db->Close();
                const std::string problem = std::string("Problem occured while copying table '") + f.Table + "'";
                const std::string raisedTo = Raised([&] { db->CompactDatabaseTo(other); });
                EXPECT_NE(raisedTo.find(problem), std::string::npos) << raisedTo;
                EXPECT_EQ(disktest::ReadAll(file), bytes);
                EXPECT_FALSE(std::filesystem::exists(other));
                const std::string raised = Raised([&] { db->CompactDatabase(); });
                EXPECT_NE(raised.find(problem), std::string::npos) << raised;
                EXPECT_EQ(disktest::ReadAll(file), bytes) << "the file byte for byte";
                const int cause = CauseCode([&] { db->CompactDatabase(); });
                if (page == 0 || page == -1) {
                    EXPECT_NE(raised.find("Cannot read BLOB field value - Native error: 20162"), std::string::npos)
                        << raised;
                    EXPECT_EQ(cause, 20162);
                } else {
                    EXPECT_GT(cause, 0) << "the page's error";
                    EXPECT_NE(captured.Text.find(std::string("Table '") + f.Table + "' is copied record by record: "),
                              std::string::npos)
                        << captured.Text;
                }
                EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
                std::string text;
                EXPECT_TRUE(db->RepairDatabaseTo(Dir.File("REPAIRED.ORQ"), text)) << text;
                EXPECT_NE(text.find(std::string("field '") + f.Name + "' was copied with Null value due to error: "),
                          std::string::npos)
                    << text;
            }
        }
    }
}

TEST_F(TableCopyByPages, ProgressStepsAndTheOperatorsStopAreTheDatasetRoads) {
    const std::string file = Dir.File("P.ORQ");
    CreateFile(file);
    auto db = OpenDb(file, "NAVTEX", "");
    MakeStations(*db, 100);
    auto table = TableOn(*db, "STATIONS");
    table->Open();
    struct Case {
        const char* What;
        int32_t Min, Max;
        int StopAt;  // the call that answers stop, 0 none
    };
    // Spans below and above the record count: a step after every record, or every few.
    for (const Case& c : std::vector<Case>{{"30 to 70", 30, 70, 0}, {"0 to 100 by 1", 0, 1, 0},
                                           {"stopped at the third step", 0, 100, 3}, {"stopped at once", 0, 20, 1}}) {
        SCOPED_TRACE(c.What);
        struct TRoad {
            std::vector<int32_t> Seen;
            bool Done = false, Go = true;
            std::string Log;
            int64_t Copied = 0;
        };
        TRoad roads[2];
        for (int road = 0; road < 2; ++road) {
            TRoad& r = roads[road];
            int posts = 0;
            auto copy = EmptyCopyOf(*table, *db, std::string(road == 0 ? "PAGES" : "DATASET") + std::to_string(c.Min) +
                                                     "_" + std::to_string(c.StopAt),
                                    posts);
            TORQTableProgressEvent progress = [&](classlib::TDataSet* Sender, int32_t Percent, bool& Continue) {
                EXPECT_EQ(Sender, table.get());
                r.Seen.push_back(Percent);
                if (static_cast<int>(r.Seen.size()) == c.StopAt) Continue = false;
            };
            r.Done = road == 0 ? TORQDataSet::CopyTableRecords(table.get(), *table, *copy, c.Max, c.Min, progress, false,
                                                               false, r.Go, r.Log, true)
                               : TORQDataSet::CopyTableData(table.get(), *table, *copy, c.Max, c.Min, progress, false,
                                                            false, r.Go, r.Log, true);
            EXPECT_EQ(posts == 0, road == 0);
            r.Copied = copy->RecordCount();
        }
        EXPECT_EQ(roads[0].Seen, roads[1].Seen);
        EXPECT_EQ(roads[0].Done, roads[1].Done);
        EXPECT_EQ(roads[0].Go, roads[1].Go);
        EXPECT_EQ(roads[0].Log, roads[1].Log);
        EXPECT_EQ(roads[0].Copied, roads[1].Copied);
        EXPECT_EQ(roads[0].Done, c.StopAt == 0);
        EXPECT_EQ(roads[0].Seen.size() > 3, c.StopAt == 0 || c.StopAt > 3);
    }
}

}  // namespace
