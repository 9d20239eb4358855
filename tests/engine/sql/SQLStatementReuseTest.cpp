// What one statement leaves for the next: the page room summary of a disk table lives on
// from one statement's open of the table to the next while nothing changed the table in
// between, and is built again when something did (a rollback, another process); a
// prepared INSERT is parsed once and runs again with new parameter values, parsing again
// where a value could change the parse or the statement cannot be kept; a prepared
// SELECT over one table builds its operator tree once, fills its copied result again for
// each execution, and builds afresh when the table's definitions changed.
#include <sys/wait.h>
#include <cstring>
#include <functional>
#include <unistd.h>

#include "ForkPipe.h"
#include "SharedDatabase.h"
#include "RelationalAlgebraFixture.h"

#include "engine/access/ORQQuery.h"
#include "engine/access/ORQSessions.h"
#include "engine/access/ORQTable.h"
#include "engine/sql/ORQSQLSelect.h"
#include "engine/storage/ORQBTreePageIndex.h"

using namespace ratest;

namespace {

class StatementReuse : public EngineTest {
protected:
    static int64_t Exec(const std::string& Database, const std::string& Text) {
        TORQQuery q;
        q.SetDatabaseName(Database);
        q.SQL().SetText(Text);
        q.ExecSQL();
        return q.RowsAffected();
    }
    static int64_t Count(const std::string& Database, const std::string& Text = "select count(*) from t") {
        TORQQuery q;
        q.SetDatabaseName(Database);
        q.SQL().SetText(Text);
        q.Open();
        return q.Fields()[0]->AsInteger();
    }
    // Q prepared with Text on Database.
    static void PrepareOn(TORQQuery& Q, const std::string& Database, const std::string& Text) {
        Q.SetDatabaseName(Database);
        Q.SQL().SetText(Text);
        Q.Prepare();
    }
    static std::string Insert(int Id) {
        return "insert into t (id, v) values (" + std::to_string(Id) + ", 'row " + std::to_string(Id) + "')";
    }
    // A new file in Dir holding table t with rows 0..Rows-1, closed for the processes to share.
    static std::string SharedFile(disktest::TempDir& Dir, int Rows) {
        const std::string path = Dir.File("SHARED.ORQ");
        TORQDatabase db(nullptr);
        db.SetDatabaseName("SETUP");
        db.SetDatabaseFileName(path);
        db.CreateDatabase();
        db.Open();
        Exec("SETUP", "create table t (id integer, v varchar(40), primary key (id))");
        for (int i = 0; i < Rows; ++i) Exec("SETUP", Insert(i));
        db.Close();
        return path;
    }
};

TEST_F(StatementReuse, RoomSummaryIsBuiltOncePerTableWhileNothingElseChangesIt) {
    TEngineEnv env(dstest::ekDisk);
    Exec(env.Name(), "create table t (id integer, v varchar(40), primary key (id))");
    const int64_t before = TORQBTreePageIndex::SummaryBuilds();
    // Each statement opens and closes the table: enough rows for many record pages.
    for (int i = 0; i < 400; ++i) Exec(env.Name(), Insert(i));
    EXPECT_EQ(TORQBTreePageIndex::SummaryBuilds() - before, 1);
    // Reads and deletes keep it too; the room freed is used again.
    EXPECT_EQ(Exec(env.Name(), "delete from t where id < 200"), 200);
    EXPECT_EQ(Count(env.Name()), 200);
    for (int i = 0; i < 200; ++i) Exec(env.Name(), Insert(i));
    EXPECT_EQ(TORQBTreePageIndex::SummaryBuilds() - before, 1);
    EXPECT_EQ(Count(env.Name()), 400);

    // A rollback may have taken pages back: the summary is built again, and the rows
    // are those committed.
    env.Db->StartTransaction();
    for (int i = 400; i < 450; ++i) Exec(env.Name(), Insert(i));
    env.Db->Rollback();
    const int64_t afterRollback = TORQBTreePageIndex::SummaryBuilds();
    Exec(env.Name(), Insert(400));
    EXPECT_EQ(TORQBTreePageIndex::SummaryBuilds() - afterRollback, 1);
    EXPECT_EQ(Count(env.Name()), 401);
    EXPECT_EQ(Count(env.Name(), "select count(*) from t where id >= 400"), 1);
}

TEST_F(StatementReuse, PreparedInsertParsesOnceAcrossNewValues) {
    TEngineEnv env(dstest::ekDisk);
    Exec(env.Name(), "create table t (id integer, v varchar(40), f float, primary key (id))");
    TORQQuery q;
    PrepareOn(q, env.Name(), "insert into t (id, v, f) values (:id, :v, :f + 1)");
    for (int i = 0; i < 1000; ++i) {
        q.ParamByName("id")->SetAsInteger(i);
        // Texts of every length but the empty one, which the engine takes for Null.
        q.ParamByName("v")->SetAsString(std::string(static_cast<size_t>(i % 40 + 1), static_cast<char>('a' + i % 26)));
        q.ParamByName("f")->SetAsFloat(i / 4.0);
        q.ExecSQL();
        ASSERT_EQ(q.RowsAffected(), 1);
    }
    EXPECT_EQ(q.Processor()->ParseCount(), 1);
    EXPECT_EQ(Count(env.Name()), 1000);
    EXPECT_EQ(Count(env.Name(), "select count(*) from t where id = 998 and v = '" + std::string(39, 'k') +
                                    "' and f = 250.5"),
              1);

    // Values that could have parsed otherwise (another type, Null, a trailing '%' or '*')
    // parse again; each is stored as given.
    struct Case {
        const char* Value;  // nullptr: Null
        bool Parses;
    };
    const Case cases[] = {{"plain", false},  {"ends in %", true}, {"ends in *", true}, {"plain again", true},
                          {nullptr, true},   {nullptr, false},    {"plain", true},     {"%", true}};
    int id = 2000;
    for (const Case& c : cases) {
        const int64_t parses = q.Processor()->ParseCount();
        q.ParamByName("id")->SetAsInteger(id);
        if (c.Value == nullptr) q.ParamByName("v")->Clear();
        else q.ParamByName("v")->SetAsString(c.Value);
        q.ExecSQL();
        const std::string what = c.Value == nullptr ? "Null" : c.Value;
        EXPECT_EQ(q.Processor()->ParseCount() - parses, c.Parses ? 1 : 0) << what;
        const std::string match = c.Value == nullptr ? "v is null" : "v = '" + std::string(c.Value) + "'";
        EXPECT_EQ(Count(env.Name(), "select count(*) from t where id = " + std::to_string(id) + " and " + match), 1)
            << what;
        ++id;
    }
}

// A prepared query keeps its processor's parameter objects from one execution to the
// next, and each takes its new value as a new one would: whatever kind of value came
// before (another type, Null, a text of another length), its type, Null-ness and bytes
// are those a query prepared for that execution alone holds, and so is the outcome.
TEST_F(StatementReuse, KeptParameterObjectsTakeEachValueAsNewOnesWould) {
    TEngineEnv env(dstest::ekDisk);
    Exec(env.Name(), "create table t (id integer, v varchar(40), primary key (id))");
    const std::string text = "insert into t (id, v) values (:id, :v)";
    using classlib::TParam;
    const std::vector<std::pair<const char*, std::function<void(TParam&)>>> values = {
        {"text", [](TParam& p) { p.SetAsString("abc"); }},
        {"longer text", [](TParam& p) { p.SetAsString("abcdef"); }},
        {"text of the first's size", [](TParam& p) { p.SetAsString("xyz"); }},
        {"integer after text", [](TParam& p) { p.SetAsInteger(42); }},
        {"integer", [](TParam& p) { p.SetAsInteger(-43); }},
        {"Null of an integer", [](TParam& p) { p.Clear(); }},
        {"integer after Null", [](TParam& p) { p.SetAsInteger(44); }},
        {"float", [](TParam& p) { p.SetAsFloat(2.5); }},
        {"text after float", [](TParam& p) { p.SetAsString("2.5"); }},
        {"date and time", [](TParam& p) { p.SetAsDateTime(45000.25); }},
        {"date and time again", [](TParam& p) { p.SetAsDateTime(45001.5); }},
        {"boolean", [](TParam& p) { p.SetAsBoolean(true); }},
        {"large integer", [](TParam& p) { p.SetAsLargeInt(int64_t{1} << 40); }},
        {"currency", [](TParam& p) { p.SetAsCurrency(12.25); }},
        {"BLOB", [](TParam& p) { p.SetAsBlob(std::string("b\0b", 3)); }},
        {"memo", [](TParam& p) { p.SetAsMemo("memo"); }},
        {"empty text", [](TParam& p) { p.SetAsString(""); }},
        {"text after empty", [](TParam& p) { p.SetAsString("q"); }},
        {"text again", [](TParam& p) { p.SetAsString("r"); }},
    };
    TORQQuery kept;
    PrepareOn(kept, env.Name(), text);
    std::vector<const TORQSQLParam*> objects;
    int id = 0;
    for (const auto& [what, set] : values) {
        TORQQuery once;
        PrepareOn(once, env.Name(), text);
        bool failed[2] = {false, false};
        int k = 0;
        // The new query's parameter as the kept one's stands now (type and value).
        set(*kept.ParamByName("v"));
        once.ParamByName("v")->Assign(kept.ParamByName("v"));
        for (TORQQuery* q : {&kept, &once}) {
            q->ParamByName("id")->SetAsInteger(id++);
            try {
                q->ExecSQL();
            } catch (const std::exception&) {
                failed[k] = true;
            }
            ++k;
        }
        EXPECT_EQ(failed[0], failed[1]) << what;
        const TORQSQLParams& a = kept.Processor()->Params();
        const TORQSQLParams& b = once.Processor()->Params();
        ASSERT_EQ(a.Count(), 2);
        ASSERT_EQ(b.Count(), 2);
        if (objects.empty()) objects = {a.Items(0), a.Items(1)};
        EXPECT_EQ(a.Items(0), objects[0]) << what;
        EXPECT_EQ(a.Items(1), objects[1]) << what;
        const TORQSQLParam& x = *a.Items(1);
        const TORQSQLParam& y = *b.Items(1);
        EXPECT_EQ(x.Name, "v");
        EXPECT_EQ(x.DataType(), y.DataType()) << what;
        EXPECT_EQ(x.IsNull(), y.IsNull()) << what;
        EXPECT_EQ(x.Data() == nullptr, y.Data() == nullptr) << what;
        if (!x.IsNull() && !y.IsNull()) {
            ASSERT_EQ(x.DataSize(), y.DataSize()) << what;
            EXPECT_EQ(std::memcmp(x.Data(), y.Data(), static_cast<size_t>(x.DataSize())), 0) << what;
        }
        // The rows as stored, or none: what the text of v reads (Null apart).
        const auto row = [&](int Id) {
            TORQQuery r;
            r.SetDatabaseName(env.Name());
            r.SQL().SetText("select v from t where id = " + std::to_string(Id));
            r.Open();
            if (r.RecordCount() == 0) return std::string("no row");
            return r.Fields()[0]->IsNull() ? std::string("Null") : "'" + r.Fields()[0]->AsString() + "'";
        };
        EXPECT_EQ(row(id - 2), row(id - 1)) << what;
    }
}

TEST_F(StatementReuse, PreparedInsertSeesADefinitionChange) {
    TEngineEnv env(dstest::ekDisk);
    Exec(env.Name(), "create table t (id integer, v varchar(10))");
    TORQQuery q;
    PrepareOn(q, env.Name(), "insert into t values (:id, :v)");
    q.ParamByName("id")->SetAsInteger(1);
    q.ParamByName("v")->SetAsString("short");
    q.ExecSQL();
    // The column grows: the kept statement writes the whole value by the new layout.
    Exec(env.Name(), "drop table t");
    Exec(env.Name(), "create table t (id integer, v varchar(30))");
    q.ParamByName("id")->SetAsInteger(2);
    q.ParamByName("v")->SetAsString("twenty characters...");
    q.ExecSQL();
    EXPECT_EQ(q.Processor()->ParseCount(), 1);
    EXPECT_EQ(Count(env.Name(), "select count(*) from t where id = 2 and v = 'twenty characters...'"), 1);
    // The columns swap: the values go by position into the new order.
    Exec(env.Name(), "drop table t");
    Exec(env.Name(), "create table t (v varchar(30), id integer)");
    q.ParamByName("id")->SetAsInteger(3);
    q.ParamByName("v")->SetAsString("4");
    q.ExecSQL();
    EXPECT_EQ(q.Processor()->ParseCount(), 1);
    EXPECT_EQ(Count(env.Name(), "select count(*) from t where v = '3' and id = 4"), 1);
}

// The rows a prepared query shows, each as "field=value" texts ("field=null" for a Null).
std::vector<std::string> Shown(TORQQuery& Q) {
    std::vector<std::string> rows;
    for (Q.First(); !Q.Eof(); Q.Next()) {
        std::string row;
        for (int i = 0; i < Q.Fields().Count(); ++i) {
            classlib::TField* f = Q.Fields()[i];
            row += (i > 0 ? " " : "") + f->FieldName() + "=" + (f->IsNull() ? "null" : f->AsString());
        }
        rows.push_back(row);
    }
    return rows;
}

// What table T below holds for one id: v "row <id>", n Null for every fifth.
std::string ModelRow(int Id, bool WithN) {
    std::string row = "id=" + std::to_string(Id) + " v=row " + std::to_string(Id);
    if (WithN) row += std::string(" n=") + (Id % 5 == 0 ? "null" : std::to_string(Id * 3));
    return row;
}

TEST_F(StatementReuse, PreparedSelectBuildsItsTreeOnceAcrossNewValues) {
    for (TEngineKind kind : {dstest::ekMemory, dstest::ekDisk}) {
        SCOPED_TRACE(dstest::KindName(kind));
        TEngineEnv env(kind);
        Exec(env.Name(), "create table t (id integer, v varchar(20), n integer, primary key (id))");
        TORQQuery insert;
        PrepareOn(insert, env.Name(), "insert into t (id, v, n) values (:id, :v, :n)");
        for (int i = 0; i < 300; ++i) {
            insert.ParamByName("id")->SetAsInteger(i);
            insert.ParamByName("v")->SetAsString("row " + std::to_string(i));
            if (i % 5 == 0) {
                insert.ParamByName("n")->Clear();
                insert.ParamByName("n")->SetDataType(classlib::ftInteger);
            } else {
                insert.ParamByName("n")->SetAsInteger(i * 3);
            }
            insert.ExecSQL();
        }

        // Each query with the rows it must show for a key k.
        struct Case {
            const char* Text;
            bool Live;
            std::function<std::vector<std::string>(int)> Want;
        };
        const Case cases[] = {
            {"select * from t where id = :k", false,
             [](int k) { return k < 300 ? std::vector{ModelRow(k, true)} : std::vector<std::string>{}; }},
            {"select id, v from t where id >= :k and id < :e", false,
             [](int k) {
                 std::vector<std::string> r;
                 for (int i = k; i < k + 4 && i < 300; ++i) r.push_back(ModelRow(i, false));
                 return r;
             }},
            {"select id, v, n from t where id > :k order by id desc", false,
             [](int k) {
                 std::vector<std::string> r;
                 for (int i = 299; i > k; --i) r.push_back(ModelRow(i, true));
                 return r;
             }},
            {"select * from t where id = :k", true,
             [](int k) { return k < 300 ? std::vector{ModelRow(k, true)} : std::vector<std::string>{}; }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Text);
            TORQQuery q;
            q.SetDatabaseName(env.Name());
            q.RequestLive = c.Live;
            q.SQL().SetText(c.Text);
            q.Prepare();
            const int64_t builds = TORQSQLCursorCommand::TreeBuilds();
            // Keys out of the table's range too, which show no row or fewer.
            for (int i = 0; i < 1000; ++i) {
                const int k = (i * 37) % 310;
                q.ParamByName("k")->SetAsInteger(k);
                if (classlib::TParam* e = q.Params().FindParam("e")) e->SetAsInteger(k + 4);
                q.Open();
                ASSERT_EQ(Shown(q), c.Want(k)) << "k=" << k;
                EXPECT_EQ(q.CanModify(), c.Live);
                q.Close();
            }
            EXPECT_EQ(q.Processor()->ParseCount(), 1);
            EXPECT_EQ(TORQSQLCursorCommand::TreeBuilds() - builds, 1);
        }

        // A result filled again is still a copy: a row added while it is open shows only
        // when the query runs again.
        TORQQuery range;
        PrepareOn(range, env.Name(), "select id, v from t where id >= :k");
        range.ParamByName("k")->SetAsInteger(290);
        range.Open();
        range.Close();
        range.ParamByName("k")->SetAsInteger(295);
        range.Open();
        EXPECT_EQ(range.RecordCount(), 5);
        Exec(env.Name(), "insert into t (id, v) values (400, 'row 400')");
        EXPECT_EQ(Shown(range).size(), 5u);
        range.Close();
        range.Open();
        EXPECT_EQ(Shown(range).size(), 6u);
        range.Close();
        // Refilled inside a transaction, and again after its rollback.
        env.Db->StartTransaction();
        Exec(env.Name(), "insert into t (id, v) values (401, 'row 401')");
        range.Open();
        EXPECT_EQ(Shown(range).size(), 7u);
        range.Close();
        env.Db->Rollback();
        range.Open();
        EXPECT_EQ(Shown(range).size(), kind == dstest::ekDisk ? 6u : 7u);
        range.Close();
        EXPECT_EQ(range.Processor()->ParseCount(), 1);
    }
}

TEST_F(StatementReuse, PreparedSelectSeesADefinitionChangeBetweenExecutions) {
    TEngineEnv env(dstest::ekDisk);
    Exec(env.Name(), "create table t (id integer, v varchar(10))");
    Exec(env.Name(), "insert into t values (1, 'one')");
    TORQQuery copy, live;
    for (TORQQuery* q : {&copy, &live}) {
        q->SetDatabaseName(env.Name());
        q->SQL().SetText("select * from t where id = :id");
        q->RequestLive = q == &live;
        q->Prepare();
        q->ParamByName("id")->SetAsInteger(1);
        q->Open();
        EXPECT_EQ(Shown(*q), std::vector<std::string>{"id=1 v=one"});
        q->Close();
    }
    // Made again with the same fields: the kept trees read the new table.
    Exec(env.Name(), "drop table t");
    Exec(env.Name(), "create table t (id integer, v varchar(10))");
    Exec(env.Name(), "insert into t values (1, 'uno')");
    for (TORQQuery* q : {&copy, &live}) {
        q->Open();
        EXPECT_EQ(Shown(*q), std::vector<std::string>{"id=1 v=uno"});
        EXPECT_EQ(q->Processor()->ParseCount(), 1);
        q->Close();
    }
    // A column added (while both are prepared and closed): both parse and build again.
    Exec(env.Name(), "alter table t add (c integer)");
    Exec(env.Name(), "update t set c = 7");
    for (TORQQuery* q : {&copy, &live}) {
        q->Open();
        EXPECT_EQ(Shown(*q), std::vector<std::string>{"id=1 v=uno c=7"});
        EXPECT_EQ(q->Processor()->ParseCount(), 2);
        q->Close();
    }
    // The same names in another order, and a wider text.
    Exec(env.Name(), "drop table t");
    Exec(env.Name(), "create table t (v varchar(20), id integer, c integer)");
    Exec(env.Name(), "insert into t values ('twenty characters..', 1, 8)");
    for (TORQQuery* q : {&copy, &live}) {
        q->Open();
        EXPECT_EQ(Shown(*q), std::vector<std::string>{"v=twenty characters.. id=1 c=8"});
        EXPECT_EQ(q->Processor()->ParseCount(), 3);
        q->Close();
    }
    // The table gone: the next execution reports it.
    Exec(env.Name(), "drop table t");
    EXPECT_ANY_THROW(live.Open());
    EXPECT_FALSE(live.Active());
}

// A prepared INSERT and a prepared SELECT keep their table component from one execution
// to the next, holding nothing of the table in between: whatever this process does to
// the table meanwhile (an exclusive open, an index, a column, a rollback, a drop, the
// database closed) goes through, and the next execution opens the table again exactly
// when it must and shows what the table holds.
TEST_F(StatementReuse, PreparedStatementsKeepTheirTableBetweenExecutionsAndLetItGo) {
    TEngineEnv env(dstest::ekDisk);
    const std::string db = env.Name();
    Exec(db, "create table t (id integer, v varchar(20), primary key (id))");
    TORQQuery q;
    PrepareOn(q, db, "insert into t (id, v) values (:id, :v)");
    int next = 0;
    std::vector<std::string> model;  // v by id
    auto insert = [&](const std::string& V) {
        q.ParamByName("id")->SetAsInteger(next++);
        q.ParamByName("v")->SetAsString(V);
        q.ExecSQL();
        if (q.RowsAffected() == 1) model.resize(static_cast<size_t>(next)), model.back() = V;
        return q.RowsAffected();
    };
    const int64_t opens = TORQTable::CursorOpens();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(insert("v" + std::to_string(i % 3)), 1);
    EXPECT_EQ(TORQTable::CursorOpens() - opens, 1);
    EXPECT_EQ(Count(db), 300);

    // The last three rows through a prepared copy, with new bounds each time.
    TORQQuery last;
    PrepareOn(last, db, "select id, v from t where id >= :lo and id < :hi");
    auto lastRows = [&] {
        last.ParamByName("lo")->SetAsInteger(next - 3);
        last.ParamByName("hi")->SetAsInteger(next);
        last.Open();
        std::vector<std::string> rows = Shown(last);
        last.Close();
        return rows;
    };
    auto modelRows = [&] {
        std::vector<std::string> rows;
        for (int id = next - 3; id < next; ++id)
            rows.push_back("id=" + std::to_string(id) + " v=" + model[static_cast<size_t>(id)]);
        return rows;
    };
    ASSERT_EQ(lastRows(), modelRows());
    const int64_t selectOpens = TORQTable::CursorOpens();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(lastRows(), modelRows());
    EXPECT_EQ(TORQTable::CursorOpens() - selectOpens, 0);

    struct Step {
        const char* What;
        std::function<void()> Between;
        int64_t Opens;       // table opens of the next execution: 1 where the definitions changed
        int64_t RowsAfter;   // after the next execution
        int64_t SelectOpens; // of the SELECT after it: 1 where the definitions changed, -1 unchecked
    };
    const Step steps[] = {
        {"an exclusive open",
         [&] {
             TORQTable t;
             t.SetDatabaseName(db);
             t.SetTableName("t");
             t.SetExclusive(true);
             t.Open();
             t.Close();
         },
         0, 301, 0},
        {"an index", [&] { Exec(db, "create index t_v on t (v)"); }, 1, 302, 1},
        {"a column", [&] { Exec(db, "alter table t add (c integer)"); }, 1, 303, -1},
        {"a rolled-back transaction of both statements",
         [&] {
             env.Db->StartTransaction();
             for (int i = 0; i < 5; ++i) insert("rolled back");
             EXPECT_EQ(lastRows(), modelRows());
             env.Db->Rollback();
             next -= 5;
         },
         0, 304, 0},
        {"the database closed and opened",
         [&] {
             env.Db->Close();
             env.Db->Open();
         },
         1, 305, -1},
        {"nothing", [] {}, 0, 306, 0},
    };
    for (const Step& step : steps) {
        step.Between();
        const int64_t before = TORQTable::CursorOpens();
        ASSERT_EQ(insert("new"), 1) << step.What;
        EXPECT_EQ(TORQTable::CursorOpens() - before, step.Opens) << step.What;
        EXPECT_EQ(Count(db), step.RowsAfter) << step.What;
        const int64_t beforeSelect = TORQTable::CursorOpens();
        EXPECT_EQ(lastRows(), modelRows()) << step.What;
        if (step.SelectOpens >= 0) {
            EXPECT_EQ(TORQTable::CursorOpens() - beforeSelect, step.SelectOpens) << step.What;
        }
    }
    EXPECT_EQ(last.Processor()->ParseCount(), 2);  // the column
    // Every row kept by the index: the rows of the kept statement went into it too.
    EXPECT_EQ(Count(db, "select count(*) from t where v = 'new'"), 6);
    EXPECT_EQ(Count(db, "select count(*) from t where v = 'rolled back'"), 0);
    EXPECT_EQ(Count(db, "select count(*) from t where c is null"), 306);
    EXPECT_EQ(q.Processor()->ParseCount(), 1);

    // A dropped table: the kept statement fails as a new one does, and goes on once the
    // table is there again.
    Exec(db, "drop table t");
    std::string kept, fresh;
    try {
        insert("gone");
    } catch (const classlib::Exception& e) {
        kept = e.Message();
    }
    try {
        Exec(db, "insert into t (id, v) values (1, 'gone')");
    } catch (const classlib::Exception& e) {
        fresh = e.Message();
    }
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept, fresh);
    std::string keptSelect, freshSelect;
    try {
        lastRows();
    } catch (const classlib::Exception& e) {
        keptSelect = e.Message();
    }
    try {
        Count(db, "select id, v from t where id >= 1 and id < 2");
    } catch (const classlib::Exception& e) {
        freshSelect = e.Message();
    }
    EXPECT_FALSE(keptSelect.empty());
    EXPECT_EQ(keptSelect, freshSelect);
    EXPECT_FALSE(last.Active());
    Exec(db, "create table t (v varchar(20), id integer)");
    ASSERT_EQ(insert("again"), 1);
    EXPECT_EQ(Count(db, "select count(*) from t where v = 'again'"), 1);
    last.ParamByName("lo")->SetAsInteger(next - 1);
    last.ParamByName("hi")->SetAsInteger(next);
    last.Open();
    EXPECT_EQ(Shown(last), std::vector<std::string>{"id=" + std::to_string(next - 1) + " v=again"});
    last.Close();
}

TEST_F(StatementReuse, AnotherProcessChangeMakesTheRoomSummaryCatchUpNotBuildAgain) {
    disktest::TempDir dir;
    const std::string path = SharedFile(dir, 100);
    const auto connect = [&](const std::string& Name) { return OpenShared(Name, path); };
    TRoundChild child([&](TRoundChild& C) {
        if (C.Go.Wait() != 1) return 2;
        auto db = connect("CHILD");
        // Rows deleted and added: pages the parent's summary knows change their room.
        Exec("CHILD", "delete from t where id < 50");
        for (int i = 1000; i < 1030; ++i) Exec("CHILD", Insert(i));
        db->Close();
        C.Done.Send();
        return 0;
    });
    auto db = connect("PARENT");
    const TORQSummaryCounters before = TORQBTreePageIndex::SummaryCounters();
    for (int i = 100; i < 110; ++i) Exec("PARENT", Insert(i));
    EXPECT_EQ(TORQBTreePageIndex::SummaryCounters().Builds - before.Builds, 1);
    EXPECT_EQ(child.Round(), 1);
    ASSERT_EQ(child.Finish(), 0);
    // The parent's next insert finds the table changed: its summary catches up with the
    // leaves the child rewrote instead of being built again.
    for (int i = 110; i < 120; ++i) Exec("PARENT", Insert(i));
    const TORQSummaryCounters after = TORQBTreePageIndex::SummaryCounters();
    EXPECT_EQ(after.Builds - before.Builds, 1);
    EXPECT_GE(after.CatchUps - before.CatchUps, 1);
    EXPECT_EQ(Count("PARENT"), 120 - 50 + 30);
    EXPECT_EQ(Count("PARENT", "select count(*) from t where id >= 1000"), 30);
    db->Close();
}

TEST_F(StatementReuse, PreparedStatementsAndAnotherProcessSeeEachOthersRows) {
    disktest::TempDir dir;
    const std::string path = SharedFile(dir, 0);
    const auto connect = [&](const std::string& Name) { return OpenShared(Name, path); };
    constexpr int Rounds = 5;
    TRoundChild child([&](TRoundChild& C) {
        // Each round: one row through the prepared INSERT, then the parent's rows of the
        // rounds before must be there through a prepared SELECT, with the value the
        // parent gave them.
        auto db = connect("CHILD");
        TORQQuery q, parents;
        PrepareOn(q, "CHILD", "insert into t (id, v) values (:id, :v)");
        PrepareOn(parents, "CHILD", "select id, v from t where id >= :lo and id < :hi");
        for (int k = 0; k < Rounds; ++k) {
            if (C.Go.Wait() != 1) return 2;
            q.ParamByName("id")->SetAsInteger(100 + k);
            q.ParamByName("v")->SetAsString("child");
            q.ExecSQL();
            parents.ParamByName("lo")->SetAsInteger(200);
            parents.ParamByName("hi")->SetAsInteger(200 + k);
            parents.Open();
            std::vector<std::string> want;
            for (int i = 0; i < k; ++i) want.push_back("id=" + std::to_string(200 + i) + " v=changed");
            const bool held = Shown(parents) == want;
            parents.Close();
            C.Done.Send(held ? 1 : 0);
            if (!held) return 4;
        }
        if (q.Processor()->ParseCount() != 1 || parents.Processor()->ParseCount() != 1) return 5;
        db->Close();
        return 0;
    });
    auto db = connect("PARENT");
    TORQQuery childs;
    PrepareOn(childs, "PARENT", "select id, v from t where id >= :lo and id < 200");
    for (int k = 0; k < Rounds; ++k) {
        ASSERT_EQ(child.Round(), 1) << "round " << k;
        // The child's committed rows through a kept SELECT (the older ones changed here),
        // and a row of ours that the child changes to see.
        childs.ParamByName("lo")->SetAsInteger(100 + (k > 0 ? k - 1 : 0));
        childs.Open();
        std::vector<std::string> want;
        if (k > 0) want.push_back("id=" + std::to_string(100 + k - 1) + " v=seen");
        want.push_back("id=" + std::to_string(100 + k) + " v=child");
        EXPECT_EQ(Shown(childs), want) << "round " << k;
        childs.Close();
        Exec("PARENT", Insert(200 + k));
        EXPECT_EQ(Exec("PARENT", "update t set v = 'changed' where id = " + std::to_string(200 + k)), 1);
        // The child's rows change too: the table is shared, not a copy.
        EXPECT_EQ(Exec("PARENT", "update t set v = 'seen' where id = " + std::to_string(100 + k)), 1);
    }
    EXPECT_EQ(child.Finish(), 0);
    EXPECT_EQ(Count("PARENT", "select count(*) from t where v = 'seen'"), Rounds);
    EXPECT_EQ(childs.Processor()->ParseCount(), 1);
    childs.Close();
    childs.UnPrepare();
    db->Close();
}

// Two processes append ascending keys through prepared INSERTs by turns: a key the other
// process took meanwhile, above every key this one inserted, is refused, and the next
// free one goes in; both see every row.
TEST_F(StatementReuse, PreparedInsertsOfTwoProcessesRefuseTheKeysTheOtherTook) {
    disktest::TempDir dir;
    const std::string path = SharedFile(dir, 0);
    const auto connect = [&](const std::string& Name) { return OpenShared(Name, path); };
    // Inserts ids From..To-1 in order through Q; how many were refused as taken.
    const auto insertRun = [](TORQQuery& Q, int From, int To) {
        int refused = 0;
        for (int id = From; id < To; ++id) {
            Q.ParamByName("id")->SetAsInteger(id);
            Q.ParamByName("v")->SetAsString("row " + std::to_string(id));
            try {
                Q.ExecSQL();
            } catch (const EORQEngineError&) {
                ++refused;
            }
        }
        return refused;
    };
    constexpr int Rounds = 4, Run = 300;
    TRoundChild child([&](TRoundChild& C) {
        // Each round: the parent's run ended at (2k+1) Run; the child's overlaps its last
        // half, and only the keys above it go in.
        auto db = connect("CHILD");
        TORQQuery q;
        PrepareOn(q, "CHILD", "insert into t (id, v) values (:id, :v)");
        for (int k = 0; k < Rounds; ++k) {
            if (C.Go.Wait() != 1) return 2;
            const int from = (2 * k + 1) * Run - Run / 2;
            const bool held = insertRun(q, from, from + Run) == Run / 2;
            C.Done.Send(held ? 1 : 0);
            if (!held) return 4;
        }
        db->Close();
        return 0;
    });
    auto db = connect("PARENT");
    TORQQuery q;
    PrepareOn(q, "PARENT", "insert into t (id, v) values (:id, :v)");
    int next = 0;
    for (int k = 0; k < Rounds; ++k) {
        // Our run starts where the child's last one overlapped: the keys it took are refused.
        const int from = k == 0 ? 0 : next - Run / 2;
        EXPECT_EQ(insertRun(q, from, (2 * k + 1) * Run), k == 0 ? 0 : Run / 2) << "round " << k;
        ASSERT_EQ(child.Round(), 1) << "round " << k;
        next = (2 * k + 1) * Run + Run / 2;
    }
    EXPECT_EQ(child.Finish(), 0);
    // Every key once, each from whichever process took it first.
    EXPECT_EQ(Count("PARENT"), next);
    EXPECT_EQ(Count("PARENT", "select count(distinct id) from t where id >= 0 and id < " + std::to_string(next)), next);
    db->Close();
}

}  // namespace
