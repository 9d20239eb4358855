// TORQQuery end to end: SELECT through the processor and the operator tree, the live and
// read-only results, ORDER BY through an index or a temporary one, the query's life
// cycle, parameters, master-detail, RowsAffected and the component's own errors, and
// the transaction statements.
#include <algorithm>

#include "RelationalAlgebraFixture.h"

#include "engine/access/ORQQuery.h"
#include "engine/foundation/ORQMemory.h"
#include "engine/storage/ORQTableData.h"
#include "engine/storage/ORQTempEngine.h"
#include "engine/sql/ORQExprNodesExt.h"
#include "engine/sql/ORQSQLSelect.h"

using namespace ratest;
using dstest::ekDisk;
using dstest::ekMemory;

namespace {

// Builds a query bound to the environment's database but does not open it. RequestLive is set
// before the text, and the caller owns the returned query, so its result table goes when the
// pointer is destroyed.
std::unique_ptr<TORQQuery> Query(TEngineEnv& Env, const std::string& Text, bool Live = false) {
    auto q = std::make_unique<TORQQuery>();
    q->SetDatabaseName(Env.Name());
    q->RequestLive = Live;
    q->SQL().SetText(Text);
    return q;
}

// Opens the query and passes the whole result to Read, so every case compares rows through Show,
// not through cursor calls.
Rows Open(TORQQuery& Q) {
    Q.Open();
    Rows r = Read(Q);
    return r;
}

// Four people, and dan's DEPT is Null. An inner join on dept therefore drops dan, while a left
// join keeps him with a Null title. Dept 10 has two people, and dept 30 in Depts has none.
const TData People = {{{"ID", aftInteger}, {"NAME", aftVarChar, 10}, {"DEPT", aftInteger}},
                      {{"1", "ann", "10"}, {"2", "bob", "20"}, {"3", "cid", "10"}, {"4", "dan", Null}}};
const TData Depts = {{{"DEPT", aftInteger}, {"TITLE", aftVarChar, 10}}, {{"10", "ops"}, {"20", "dev"}, {"30", "law"}}};

class QueryTest : public EngineTest, public ::testing::WithParamInterface<TEngineKind> {};

// Each case drives one operator through the query component. Cases without ORDER BY give only one
// row or rely on the operator's own order.
TEST_P(QueryTest, SelectRunsEveryOperatorThroughTheQuery) {
    TEngineEnv env(GetParam());
    MakeTable(env, "P", People);
    MakeTable(env, "D", Depts);
    struct Case {
        const char* Text;
        Rows Want;
    };
    // Worked answers: GROUP BY with HAVING count(*) > 1 leaves only dept 10 (ann, cid). UNION
    // merges depts from both tables into Null, 10, 20, 30, with Null sorting first. For "> all",
    // the subquery yields 10, 20, 10, and only dept 30 exceeds them all, giving law.
    const Case cases[] = {
        {"select name from p where dept = 10 order by name desc", {{"cid"}, {"ann"}}},
        {"select p.name, d.title from p, d where p.dept = d.dept order by 1", {{"ann", "ops"}, {"bob", "dev"}, {"cid", "ops"}}},
        {"select name, title from p left join d on p.dept = d.dept order by name",
         {{"ann", "ops"}, {"bob", "dev"}, {"cid", "ops"}, {"dan", Null}}},
        {"select dept, count(*) from p group by dept having count(*) > 1", {{"10", "2"}}},
        {"select top 2 name from p order by id desc", {{"dan"}, {"cid"}}},
        {"select dept from p union select dept from d order by dept", {{Null}, {"10"}, {"20"}, {"30"}}},
        {"select x.n from (select name as n, id from p where id > 2) x order by x.n", {{"cid"}, {"dan"}}},
        {"select name from p where dept in (select dept from d where title = 'ops') order by name", {{"ann"}, {"cid"}}},
        {"select name from p where exists (select * from d where d.dept = p.dept and d.title = 'dev')", {{"bob"}}},
        {"select title from d where dept > all (select dept from p where dept is not null) ", {{"law"}}},
        {"select name, (select title from d where d.dept = p.dept) from p where id < 3 order by id",
         {{"ann", "ops"}, {"bob", "dev"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        auto q = Query(env, c.Text);
        Rows got;
        // On failure, Raised reruns the open to put the engine's message into the assertion text.
        ASSERT_NO_THROW(got = Open(*q)) << Raised([&] { q->Close(); q->Open(); });
        EXPECT_EQ(Show(got), Show(c.Want));
    }
    // Each query is destroyed at the end of its iteration, so a nonzero count here means some
    // operator left a result table behind.
    EXPECT_EQ(ResultTablesLeft(), 0);
}

// Editable needs both a live request and a result that is one table's own columns. A join, a
// grouping, a computed column or a union stays read-only even when live is asked for.
TEST_P(QueryTest, OnlyALiveRequestOverOneTableIsEditable) {
    TEngineEnv env(GetParam());
    MakeTable(env, "P", People);
    MakeTable(env, "D", Depts);
    struct Case {
        const char* Text;
        bool Live;
        bool Editable;
    };
    const Case cases[] = {
        {"select * from p where id > 1 order by name", true, true},
        {"select * from p where id > 1 order by name", false, false},
        {"select * from p, d where p.dept = d.dept", true, false},
        {"select dept, count(*) from p group by dept", true, false},
        {"select id + 1 from p", true, false},
        {"select id from p union select dept from d", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        auto q = Query(env, c.Text, c.Live);
        q->Open();
        EXPECT_EQ(q->CanModify(), c.Editable);
        q->Close();
    }
    // The live result is the table itself: an edit through it lands in the table.
    auto q = Query(env, "select * from p where id > 1 order by name", true);
    q->Open();
    EXPECT_EQ(q->FieldByName("NAME")->AsString(), "bob");
    q->Edit();
    q->FieldByName("NAME")->SetAsString("bea");
    q->Post();
    q->CloseDataSet();
    auto check = Query(env, "select name from p where id = 2");
    EXPECT_EQ(Show(Open(*check)), Show({{"bea"}}));
}

// K has an index on A only. Because 37 and 50 share no factor, (k * 37) % 50 for k = 0..49 gives
// each value 0..49 once. A and B = 49 - A are therefore both permutations, and the strict
// EXPECT_GT and the count of 50 hold.
TEST_P(QueryTest, OrderByUsesTheTablesIndexOrATemporaryOne) {
    TEngineEnv env(GetParam());
    {
        TORQTable t;
        t.SetDatabaseName(env.Name());
        t.SetTableName("K");
        TORQAdvFieldDef* f = t.AdvFieldDefs().Add();
        f->Name = "A";
        f->DataType = aftInteger;
        f = t.AdvFieldDefs().Add();
        f->Name = "B";
        f->DataType = aftInteger;
        TORQAdvIndexDef* i = t.AdvIndexDefs().Add();
        i->Name = "IDX_A";
        i->Fields = "A";
        t.CreateTable();
        t.Open();
        for (int k = 0; k < 50; ++k) {
            t.Append();
            t.Fields()[0]->SetAsInteger((k * 37) % 50);
            t.Fields()[1]->SetAsInteger(49 - (k * 37) % 50);
            t.Post();
        }
        t.Close();
    }
    for (const char* column : {"A", "B"}) {
        SCOPED_TRACE(column);
        auto q = Query(env, std::string("select a, b from k order by ") + column);
        q->Open();
        int previous = -1;
        int n = 0;
        for (q->First(); !q->Eof(); q->Next(), ++n) {
            const int v = q->FieldByName(column)->AsInteger();
            EXPECT_GT(v, previous);
            previous = v;
        }
        EXPECT_EQ(n, 50);
        // The result table's index name shows how the order was served. A name with the
        // TEMPORARY_INDEX_ prefix means an index was built for this ORDER BY, and any other name
        // means an existing index was used.
        TORQTable* result = q->Processor()->Statement()->GetResultTable();
        const bool temporary = result->IndexName().rfind("TEMPORARY_INDEX_", 0) == 0;
        // The indexed column is read through its index: the copy needs none of its own.
        EXPECT_EQ(temporary, std::string(column) == "B");
        q->CloseDataSet();
    }
    EXPECT_EQ(ResultTablesLeft(), 0);

    // A live result is the table itself: an unindexed order takes a temporary index of
    // the table's, which on disk goes when the table's last user closes (a MEMORY
    // table keeps its own for later queries).
    auto temporaryIndexes = [&] {
        TORQTable t;
        t.SetDatabaseName(env.Name());
        t.SetTableName("K");
        t.Open();
        int n = 0;
        const TORQIndexDefs& defs = t.Cursor()->TableData->IndexManager->IndexDefs;
        for (int32_t i = 0; i < defs.GetCount(); ++i)
            if (defs.GetItem(i)->Name.rfind("TEMPORARY_INDEX_", 0) == 0) ++n;
        return n;
    };
    auto live = Query(env, "select a, b from k order by b", true);
    live->Open();
    // Ordered by b, the first row is the one with B = 0, where A = 49.
    EXPECT_EQ(live->FieldByName("B")->AsInteger(), 0);
    EXPECT_EQ(temporaryIndexes(), 1);
    live->CloseDataSet();
    // Only the disk engine is expected to drop the temporary index once the live query closes. The
    // memory engine keeps it for later queries.
    if (GetParam() == ekDisk) {
        EXPECT_EQ(temporaryIndexes(), 0);
    }
}

// 7919 does not divide 5000 and is prime, so a = (i * 7919) % n is a permutation of 0..4999.
// Within each group g = i % 7 the values of a are therefore distinct, which the strictly
// descending check below needs.
TEST_P(QueryTest, OrderAndGroupSpillPastTheMemoryLimit) {
    TEngineEnv env(GetParam());
    const int n = 5000;
    std::vector<int64_t> sums(7, 0);
    std::vector<int> counts(7, 0);
    {
        TORQTable t;
        t.SetDatabaseName(env.Name());
        t.SetTableName("R");
        for (const char* name : {"A", "G"}) {
            TORQAdvFieldDef* f = t.AdvFieldDefs().Add();
            f->Name = name;
            f->DataType = aftInteger;
        }
        // Wide records: few of them fit a result table's share of the memory.
        TORQAdvFieldDef* f = t.AdvFieldDefs().Add();
        f->Name = "WIDE";
        f->DataType = aftVarChar;
        f->Size = 400;
        t.CreateTable();
        t.Open();
        for (int i = 0; i < n; ++i) {
            const int a = (i * 7919) % n, g = i % 7;
            t.Append();
            t.Fields()[0]->SetAsInteger(a);
            t.Fields()[1]->SetAsInteger(g);
            t.Post();
            sums[static_cast<size_t>(g)] += a;
            ++counts[static_cast<size_t>(g)];
        }
        t.Close();
    }
    // A result table keeps a tenth of the available memory in records, the rest in its
    // spill file: with a limit a few MB above what is in use, that is fewer records
    // than the table has.
    const int64_t limit = GlobalMemoryManager().UsedMemory() + 4 * 1024 * 1024;
    ASSERT_LT(limit / 10 / 400, n);
    GlobalMemoryManager().SetMemoryLimit(limit);
    // Resets the memory limit to 0 when the test leaves this scope by any path, so later tests do
    // not inherit the tight limit. It is declared after the ASSERT, so an early return there never
    // sets a limit.
    struct TRestore {
        ~TRestore() { GlobalMemoryManager().SetMemoryLimit(0); }
    } restore;
    auto q = Query(env, "select a, g, wide from r order by g, a desc");
    q->Open();
    // The starting values g = -1 and a = n let the first row pass the check. After that, each row
    // must raise g or keep g and lower a, which matches "order by g, a desc".
    int rows = 0, g = -1, a = n;
    for (q->First(); !q->Eof(); q->Next(), ++rows) {
        const int ng = q->Fields()[1]->AsInteger(), na = q->Fields()[0]->AsInteger();
        EXPECT_TRUE(ng > g || (ng == g && na < a)) << rows;
        g = ng;
        a = na;
    }
    EXPECT_EQ(rows, n);
    q->CloseDataSet();
    // The grouped totals are checked against the counts and sums tallied while inserting. k
    // doubles as the expected group value because the groups 0..6 come out in order.
    auto group = Query(env, "select g, count(*), sum(a) from r group by g order by g");
    group->Open();
    int k = 0;
    for (group->First(); !group->Eof(); group->Next(), ++k) {
        EXPECT_EQ(group->Fields()[0]->AsInteger(), k);
        EXPECT_EQ(group->Fields()[1]->AsInteger(), counts[static_cast<size_t>(k)]);
        EXPECT_EQ(group->Fields()[2]->AsLargeInt(), sums[static_cast<size_t>(k)]);
    }
    EXPECT_EQ(k, 7);
}

// A copied result takes its rows from the fill in batches, each in one lock period of the
// result table's: a copy of one table's rows (the range) and a join's rows, against the
// rows they must hold.
TEST_P(QueryTest, CopiedResultsTakeTheirRowsInBatches) {
    // ID runs from 0 to 99, V is "v" plus the id, and N is Null when id % 7 == 0, otherwise id %
    // 10. The Nulls test that they survive the copy.
    TEngineEnv env(GetParam());
    TData r{{{"ID", aftInteger}, {"V", aftVarChar, 10}, {"N", aftInteger}}, {}};
    for (int i = 0; i < 100; ++i)
        r.Data.push_back({std::to_string(i), "v" + std::to_string(i), i % 7 == 0 ? Null : Cell(std::to_string(i % 10))});
    MakeTable(env, "R", r);
    struct Case {
        const char* Text;
        int Rows;
        int64_t MostPeriods;  // a lock period per row would be Rows
    };
    // Three batches of at most 32 rows each.
    const Case cases[] = {
        {"select id, v, n from r where id >= 5 and id < 75", 70, 3},
        {"select a.id, b.v, b.n from r a, r b where a.id = b.id and a.id < 65", 65, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const int64_t periods = TORQTemporaryTableData::InsertLockPeriods();
        auto q = Query(env, c.Text);
        Rows got = Open(*q);
        const int64_t took = TORQTemporaryTableData::InsertLockPeriods() - periods;
        EXPECT_LE(took, c.MostPeriods);
        // Neither statement has ORDER BY, so the rows are sorted by id before comparing. The id
        // cell is never Null, so dereferencing it holds.
        std::sort(got.begin(), got.end(), [](const Row& A, const Row& B) { return std::stoi(*A[0]) < std::stoi(*B[0]); });
        ASSERT_EQ(got.size(), static_cast<size_t>(c.Rows));
        // The row count tells the cases apart: the range case starts at id 5, while the join case
        // starts at id 0 and covers ids 0..64.
        const int first = c.Rows == 70 ? 5 : 0;
        for (int k = 0; k < c.Rows; ++k) {
            const Row& want = r.Data[static_cast<size_t>(first + k)];
            EXPECT_EQ(got[static_cast<size_t>(k)], (Row{want[0], want[1], want[2]})) << k;
        }
    }
}

// Names each instance by engine kind rather than by index, so failures read as memory or disk.
INSTANTIATE_TEST_SUITE_P(Engines, QueryTest, ::testing::Values(ekMemory, ekDisk),
                         [](const auto& Info) { return std::string(dstest::KindName(Info.param)); });

class QueryComponent : public EngineTest {};

// Close and a second Open give the same count. Setting a new text deactivates and unprepares the
// query, so the next Open parses the new statement, which returns cid and dan. The query is then
// destroyed while still open, and its result table must still be freed.
TEST_F(QueryComponent, LifeCycleLeavesNoResultTables) {
    TEngineEnv env(ekMemory);
    MakeTable(env, "P", People);
    {
        auto q = Query(env, "select name from p where id > 1");
        q->Open();
        EXPECT_EQ(q->RecordCount(), 3);
        q->Close();
        q->Open();
        EXPECT_EQ(q->RecordCount(), 3);
        q->SQL().SetText("select name from p where id > 2");
        EXPECT_FALSE(q->Active());
        EXPECT_FALSE(q->Prepared());
        q->Open();
        EXPECT_EQ(q->RecordCount(), 2);
        // Destroyed while open.
    }
    EXPECT_EQ(ResultTablesLeft(), 0);
}

// The copied result is a snapshot: the appended row (id 7, other fields Null, matching id > 3)
// does not show until Refresh runs the statement again.
TEST_F(QueryComponent, RefreshRunsACopiedResultAgain) {
    TEngineEnv env(ekMemory);
    MakeTable(env, "P", People);
    auto q = Query(env, "select name from p where id > 3");
    q->Open();
    EXPECT_EQ(q->RecordCount(), 1);
    TORQTable t;
    t.SetDatabaseName(env.Name());
    t.SetTableName("P");
    t.Open();
    t.Append();
    t.Fields()[0]->SetAsInteger(7);
    t.Post();
    t.Close();
    EXPECT_EQ(q->RecordCount(), 1);
    q->Refresh();
    EXPECT_EQ(q->RecordCount(), 2);
}

// A depth-first, preorder search that returns the first subquery node under Node. A null Node, or
// a tree without a subquery, gives nullptr.
TORQExprNodeSubquery* FindSubquery(TORQExprNode* Node) {
    if (Node == nullptr) return nullptr;
    if (auto* s = dynamic_cast<TORQExprNodeSubquery*>(Node)) return s;
    for (int32_t i = 0; i < Node->ChildCount(); ++i)
        if (TORQExprNodeSubquery* s = FindSubquery(Node->Child(i))) return s;
    return nullptr;
}

// q is prepared only so the statements below have a query to parse against. Correlation follows
// whether the subquery refers to the outer query's tables: a constant filter or an aggregate over
// its own table is uncorrelated.
TEST_F(QueryComponent, ASubqueryIsCorrelatedWhenItsTreeCannotStandAlone) {
    TEngineEnv env(ekMemory);
    MakeTable(env, "P", People);
    MakeTable(env, "D", Depts);
    auto q = Query(env, "select 1 from d");
    q->Prepare();
    struct Case {
        const char* Text;
        bool InSelectList;
        uint8_t Correlated;
    };
    const Case cases[] = {
        {"select * from p where dept in (select dept from d)", false, 0},
        {"select * from p where exists (select * from d where dept = 10)", false, 0},
        {"select * from p where exists (select * from d where d.dept = p.dept)", false, 1},
        {"select * from p x where exists (select * from p y where y.id <> x.id and y.dept = x.dept)", false, 1},
        {"select * from p where id = (select max(id) from p)", false, 0},
        {"select (select title from d where d.dept = p.dept) from p", true, 1},
        {"select (select count(*) from d) from p", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        // NextCommand positions the lexer on the first statement before TORQSQLUnion parses it.
        // This parse bypasses the query's own text entirely.
        TORQLexer lexer(c.Text, nullptr);
        lexer.NextCommand();
        TORQSQLUnion statement(lexer, q.get());
        TORQSQLSelect& select = *statement.Root->Select;
        // The subquery is in the select list for the InSelectList cases and in the WHERE clause
        // for all the others.
        TORQExprNode* root = c.InSelectList ? select.SelectList[0].Expression->Root() : select.Where->Root();
        TORQExprNodeSubquery* node = FindSubquery(root);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->IsCorrelated, c.Correlated);
    }
    q->UnPrepare();
}

TEST_F(QueryComponent, ATableOfAnotherFileOpensThroughADatabaseOfItsOwn) {
    TEngineEnv env(ekMemory);
    MakeTable(env, "P", People);
    disktest::TempDir dir;
    // A separate database file holding table X with ids 2 and 4, created and closed before the
    // query runs.
    const std::string file = dir.File("OTHER.ORQ");
    {
        TORQDatabase other(nullptr);
        other.SetDatabaseName("OTHER_DB");
        other.SetDatabaseFileName(file);
        other.CreateDatabase();
        other.Open();
        TORQTable t;
        t.SetDatabaseName("OTHER_DB");
        t.SetTableName("X");
        TORQAdvFieldDef* f = t.AdvFieldDefs().Add();
        f->Name = "ID";
        f->DataType = aftInteger;
        t.CreateTable();
        t.Open();
        for (int i : {2, 4}) {
            t.Append();
            t.Fields()[0]->SetAsInteger(i);
            t.Post();
        }
        t.Close();
        other.Close();
    }
    auto tempDatabases = [] {
        int n = 0;
        for (int32_t i = 0; i < DefaultSession().DatabaseCount(); ++i)
            if (DefaultSession().Databases(i)->DatabaseName().rfind("TEMP_DB", 0) == 0) ++n;
        return n;
    };
    {
        // The file name in quotes qualifies table x. Joined on id, it matches p's ids 2 and 4,
        // which are bob and dan.
        auto q = Query(env, "select p.name from p, \"" + file + "\".x where p.id = x.id order by p.name");
        EXPECT_EQ(Show(Open(*q)), Show({{"bob"}, {"dan"}}));
        EXPECT_EQ(tempDatabases(), 1);
    }
    // The database component made for the file goes with the statement.
    EXPECT_EQ(tempDatabases(), 0);
}

TEST_F(QueryComponent, ParametersFollowTheirNames) {
    TEngineEnv env(ekMemory);
    MakeTable(env, "P", People);
    // The colon inside the quoted literal is not taken as a parameter, so only :low counts.
    auto q = Query(env, "select name from p where id >= :low and name <> \":\" order by id");
    ASSERT_EQ(q->Params().Count(), 1);
    q->ParamByName("low")->SetAsInteger(3);
    EXPECT_EQ(Show(Open(*q)), Show({{"cid"}, {"dan"}}));
    q->Close();
    // A new text keeps the value of a parameter of the same name.
    q->SQL().SetText("select name from p where id < :low order by id");
    EXPECT_EQ(q->ParamByName("low")->AsInteger(), 3);
    EXPECT_EQ(Show(Open(*q)), Show({{"ann"}, {"bob"}}));
}

TEST_F(QueryComponent, DetailReopensWhenTheMasterMoves) {
    TEngineEnv env(ekMemory);
    MakeTable(env, "P", People);
    MakeTable(env, "D", Depts);
    // The master, ordered by dept, yields 10, 20, 30. The detail's :dept takes its value from the
    // master field of the same name. Moving the master reopens the detail: dept 10 gives ann and
    // cid, dept 20 gives bob, and dept 30 gives nothing.
    auto master = Query(env, "select dept, title from d order by dept");
    master->Open();
    classlib::TDataSource source(nullptr);
    source.SetDataSet(master.get());
    auto detail = Query(env, "select name from p where dept = :dept order by name");
    detail->SetDataSource(&source);
    EXPECT_EQ(Show(Open(*detail)), Show({{"ann"}, {"cid"}}));
    master->Next();
    EXPECT_EQ(Show(Read(*detail)), Show({{"bob"}}));
    master->Next();
    EXPECT_EQ(detail->RecordCount(), 0);
    std::vector<classlib::TField*> m, d;
    // A query links through its parameters, so the master side names dept and the detail side has
    // no fields.
    detail->GetDetailLinkFields(m, d);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]->FieldName(), "dept");
    EXPECT_TRUE(d.empty());
    // Linking the detail to a source over itself is refused with the circular-link message.
    classlib::TDataSource self(nullptr);
    self.SetDataSet(detail.get());
    EXPECT_NE(Raised([&] { detail->SetDataSource(&self); }).find("Circular datalinks are not allowed"),
              std::string::npos);
}

// The master here is a table, so SetKey puts it into key editing without moving its current
// record.
TEST_F(QueryComponent, DetailStaysWhileTheMasterEditsAKey) {
    TEngineEnv env(ekMemory);
    MakeTable(env, "P", People);
    MakeTable(env, "D", Depts);
    TORQTable master;
    master.SetDatabaseName(env.Name());
    master.SetTableName("D");
    master.Open();
    classlib::TDataSource source(nullptr);
    source.SetDataSet(&master);
    auto detail = Query(env, "select name from p where dept = :dept order by name");
    detail->SetDataSource(&source);
    int opens = 0;
    detail->AfterOpen = [&](classlib::TDataSet*) { ++opens; };
    detail->Open();
    EXPECT_EQ(opens, 1);
    // Setting the key field changes no current record, so the detail is not reopened and opens
    // stays at 1.
    master.SetKey();
    master.FieldByName("DEPT")->SetAsInteger(20);
    // Editing the key changes no current record: the detail keeps its rows.
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(Show(Read(*detail)), Show({{"ann"}, {"cid"}}));
    // Cancel leaves key editing. First followed by Next lands on the second row in table order,
    // dept 20, which reopens the detail and shows bob.
    master.Cancel();
    master.First();
    master.Next();
    EXPECT_GT(opens, 1);
    EXPECT_EQ(Show(Read(*detail)), Show({{"bob"}}));
}

TEST_F(QueryComponent, ParameterTypesReachTheStatement) {
    TEngineEnv env(ekMemory);
    const TData days = {{{"ID", aftInteger}, {"DDAY", aftDate}, {"TTIME", aftTimeStamp}},
                        {{"1", "2024-03-01", "2024-03-01 10:00:00"}, {"2", "2024-03-02", "2024-03-02 11:30:00"}}};
    MakeTable(env, "DAYS", days);
    auto q = Query(env, "select id from days where dday = :d and ttime > :t");
    // Only row 2 has dday 2024-03-02 and ttime after 11:00 (11:30), so the answer is id 2.
    q->ParamByName("d")->SetAsDateTime(classlib::EncodeDate(2024, 3, 2));
    q->ParamByName("t")->SetAsDateTime(classlib::EncodeDate(2024, 3, 2) + classlib::EncodeTime(11, 0, 0, 0));
    EXPECT_EQ(Show(Open(*q)), Show({{"2"}}));
    q->Close();
    // A Null date parameter asks for a Null date: none here.
    q->ParamByName("d")->Clear();
    EXPECT_EQ(Open(*q).size(), 0u);
}

TEST_F(QueryComponent, ErrorsAndRowsAffected) {
    TEngineEnv env(ekMemory);
    MakeTable(env, "P", People);
    TORQQuery empty;
    empty.SetDatabaseName(env.Name());
    // Opening with no text fails with 20034. RowsAffected stays -1 while nothing has run.
    EXPECT_EQ(NativeCode([&] { empty.Open(); }), 20034);
    EXPECT_EQ(empty.RowsAffected(), -1);
    // Preparing without a text: nothing for the processor.
    EXPECT_EQ(NativeCode([&] { empty.Prepare(); }), 30142);
    auto q = Query(env, "select * from p");
    q->Open();
    // Preparing a query that is already open fails with 30141.
    EXPECT_EQ(NativeCode([&] { q->Prepare(); }), 30141);
    q->Close();
    // ExecSQL on a SELECT runs it without leaving the query open, and adds nothing to
    // RowsAffected.
    q->ExecSQL();
    // A SELECT adds nothing to the rows affected; its count goes with the result.
    EXPECT_EQ(q->RowsAffected(), 0);
    // A total beyond the Int32 range shows as its largest value, never wrapped.
    q->Processor()->RowsAffected = INT64_C(1) << 32;
    EXPECT_EQ(q->RowsAffected(), 2147483647);
    // Unpreparing a SELECT drops its count back to -1.
    q->UnPrepare();
    EXPECT_EQ(q->RowsAffected(), -1);
    // A text without a result keeps its count when unprepared.
    auto t = Query(env, "start transaction; commit");
    t->ExecSQL();
    t->UnPrepare();
    EXPECT_EQ(t->RowsAffected(), 0);
}

TEST_F(QueryComponent, ThreeStatementsRunInOrderUntilOneFails) {
    // The disk engine is used so the transaction is real. The first statement commits to a
    // transaction, and the third names a missing table and throws. The test rolls back so it
    // leaves no open transaction behind.
    TEngineEnv env(ekDisk);
    MakeTable(env, "P", People);
    auto q = Query(env, "start transaction; select * from p; select * from nowhere");
    EXPECT_NE(NativeCode([&] { q->ExecSQL(); }), 0);
    // The first statement stays done: the transaction is open.
    EXPECT_TRUE(env.Db->InTransaction());
    env.Db->Rollback();
}

// Rows are added through a table component while the statements run on the same database. Rolling
// back removes id 10, so the count returns to 4. Committing keeps id 11, giving 5.
TEST_F(QueryComponent, TransactionStatementsRunOnTheDatabase) {
    TEngineEnv env(ekDisk);
    MakeTable(env, "P", People);
    auto run = [&](const std::string& Text) {
        auto q = Query(env, Text);
        q->ExecSQL();
    };
    auto count = [&] {
        auto q = Query(env, "select count(*) from p");
        q->Open();
        return q->Fields()[0]->AsInteger();
    };
    auto add = [&](int Id) {
        TORQTable t;
        t.SetDatabaseName(env.Name());
        t.SetTableName("P");
        t.Open();
        t.Append();
        t.Fields()[0]->SetAsInteger(Id);
        t.Post();
    };
    run("start transaction");
    add(10);
    EXPECT_EQ(count(), 5);
    EXPECT_EQ(Raised([&] { run("start transaction"); }), "Database is already within a transaction");
    run("rollback work");
    EXPECT_EQ(count(), 4);
    run("start transaction");
    add(11);
    run("commit work flush");
    EXPECT_EQ(count(), 5);
    // Once no transaction is open, both commit and rollback fail with 20229.
    EXPECT_EQ(NativeCode([&] { run("commit"); }), 20229);
    EXPECT_EQ(NativeCode([&] { run("rollback"); }), 20229);
}

// The memory engine does not undo posted rows on rollback: the appended row (id 9) stays, giving 5
// rows rather than 4.
TEST_F(QueryComponent, MemoryTablesKeepTheirRowsAfterARollback) {
    TEngineEnv env(ekMemory);
    MakeTable(env, "P", People);
    auto q = Query(env, "start transaction");
    q->ExecSQL();
    TORQTable t;
    t.SetDatabaseName(env.Name());
    t.SetTableName("P");
    t.Open();
    t.Append();
    t.Fields()[0]->SetAsInteger(9);
    t.Post();
    t.Close();
    q->SQL().SetText("rollback");
    q->ExecSQL();
    auto c = Query(env, "select count(*) from p");
    c->Open();
    EXPECT_EQ(c->Fields()[0]->AsInteger(), 5);
}

}  // namespace
