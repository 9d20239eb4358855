// A join on an indexed text key gives the model's rows in the model's order, on MEMORY
// and on disk, and a prepared join executed again after its tables changed gives the
// changed tables' rows. The order without ORDER BY is part of the result: the smaller
// table drives in key order (equal keys in the order their rows were stored), and each
// of its rows takes the larger table's rows of its key in the order they were stored.
// Keys that share a prefix ("B1", "B10"), Nulls on both sides, keys on one side only,
// repeated keys on both sides and empty tables are among the cases.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "RelationalAlgebraFixture.h"

#include "engine/access/ORQQuery.h"

using namespace ratest;

namespace {

struct TWRow {
    int Id;
    std::optional<std::string> Name;
};
struct TDRow {
    std::optional<std::string> Name;
    std::string Region;
};

std::string Quoted(const std::optional<std::string>& Name) { return Name ? "'" + *Name + "'" : "null"; }

class IndexedJoin : public EngineTest, public ::testing::WithParamInterface<dstest::TEngineKind> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Env = std::make_unique<TEngineEnv>(GetParam());
        Exec("create table w (id integer, name varchar(20), primary key (id))");
        Exec("create index w_name on w (name)");
        Exec("create table d (name varchar(20), region varchar(20))");
        Exec("create index d_name on d (name)");
    }
    void TearDown() override {
        Env.reset();
        EngineTest::TearDown();
    }

    void Exec(const std::string& Text) {
        TORQQuery q;
        q.SetDatabaseName(Env->Name());
        q.SQL().SetText(Text);
        q.ExecSQL();
    }
    void AddW(int Id, const std::optional<std::string>& Name) {
        Exec("insert into w (id, name) values (" + std::to_string(Id) + ", " + Quoted(Name) + ")");
        W.push_back({Id, Name});
    }
    void AddD(const std::optional<std::string>& Name, const std::string& Region) {
        Exec("insert into d (name, region) values (" + Quoted(Name) + ", '" + Region + "')");
        D.push_back({Name, Region});
    }
    void RenameW(int Id, const std::optional<std::string>& Name) {
        Exec("update w set name = " + Quoted(Name) + " where id = " + std::to_string(Id));
        for (TWRow& r : W)
            if (r.Id == Id) r.Name = Name;
    }
    void DeleteW(int Id) {
        Exec("delete from w where id = " + std::to_string(Id));
        W.erase(std::remove_if(W.begin(), W.end(), [&](const TWRow& r) { return r.Id == Id; }), W.end());
    }

    // The model's rows, in order: D drives (it is kept the smaller table).
    std::string Expected() const {
        std::vector<TDRow> drivers;
        for (const TDRow& d : D)
            if (d.Name) drivers.push_back(d);
        std::stable_sort(drivers.begin(), drivers.end(),
                         [](const TDRow& a, const TDRow& b) { return *a.Name < *b.Name; });
        std::string out;
        for (const TDRow& d : drivers)
            for (const TWRow& w : W)
                if (w.Name == d.Name) out += std::to_string(w.Id) + "|" + d.Region + ";";
        return out;
    }
    static std::string Read(TORQQuery& Q) {
        Q.Open();
        std::string out;
        for (Q.First(); !Q.Eof(); Q.Next()) out += Q.Fields()[0]->AsString() + "|" + Q.Fields()[1]->AsString() + ";";
        Q.Close();
        return out;
    }

    std::unique_ptr<TORQQuery> Prepared(const std::string& Text) const {
        auto q = std::make_unique<TORQQuery>();
        q->SetDatabaseName(Env->Name());
        q->SQL().SetText(Text);
        q->Prepare();
        return q;
    }

    std::unique_ptr<TEngineEnv> Env;
    std::vector<TWRow> W;
    std::vector<TDRow> D;
};

const char* const JoinText = "select w.id, d.region from w, d where w.name = d.name";

TEST_P(IndexedJoin, GivesTheModelsRowsInTheModelsOrderAcrossChangesBetweenExecutions) {
    TORQQuery q;
    q.SetDatabaseName(Env->Name());
    q.SQL().SetText(JoinText);
    q.Prepare();
    EXPECT_EQ(Read(q), "") << "both tables empty";

    // Runs of each key stored interleaved, so that index order differs from storage order.
    const std::vector<std::optional<std::string>> names = {"B1", "A", "B10", std::nullopt, "B2", "AB", "C", "B"};
    for (int i = 0; i < 48; ++i) AddW(i, names[static_cast<size_t>(i * 5 % 8)]);
    EXPECT_EQ(Read(q), "") << "the driving table empty";

    AddD("B10", "R1");
    AddD("B1", "R2");
    AddD(std::nullopt, "R3");
    AddD("AB", "R4");
    AddD("B1", "R5");  // a key twice: its rows come once for each
    AddD("Z", "R6");   // no partner
    AddD("B", "R7");
    const std::string first = Read(q);
    EXPECT_EQ(first, Expected());
    EXPECT_EQ(std::count(first.begin(), first.end(), ';'), 5 * 6) << first;

    // A row moved into another run, rows added inside runs and as Nulls, a row gone, a
    // driving row added at the front: the same prepared statement sees all of it.
    RenameW(5, "B10");
    RenameW(6, std::nullopt);
    AddW(100, "B1");
    AddW(101, "AB");
    AddW(102, std::nullopt);
    DeleteW(13);
    AddD("A", "R8");
    EXPECT_EQ(Read(q), Expected());

    // And a fresh statement over the same tables answers as the prepared one.
    TORQQuery fresh;
    fresh.SetDatabaseName(Env->Name());
    fresh.SQL().SetText(JoinText);
    EXPECT_EQ(Read(fresh), Expected());
}

TEST_P(IndexedJoin, RunsOfOneKeyAcrossIndexLeavesAndAFilterOnTheLargerTableGiveTheModelsRows) {
    // Keys of the full width, so that each run of one key fills several index leaves.
    const std::vector<std::optional<std::string>> names = {std::string(20, 'K'), std::string(19, 'K') + "L",
                                                           std::nullopt, std::string(20, 'M')};
    Env->Db->StartTransaction();
    for (int i = 0; i < 1500; ++i) AddW(i, names[static_cast<size_t>(i * 7 % 4)]);
    Env->Db->Commit(true);
    AddD(names[1], "R1");
    AddD(names[0], "R2");
    AddD(std::nullopt, "R3");
    EXPECT_EQ(Read(*Prepared(JoinText)), Expected());

    // The select list in another order than the tables' columns, a condition on W beside
    // the join, and a LEFT JOIN whose unmatched rows read their right side as Null.
    auto model = [&](int From, bool Left) {
        std::vector<std::string> rows;
        for (const TWRow& w : W) {
            if (w.Id < From) continue;
            bool matched = false;
            for (const TDRow& d : D)
                if (w.Name && d.Name == w.Name) {
                    rows.push_back(d.Region + "|" + std::to_string(w.Id) + "|" + *w.Name);
                    matched = true;
                }
            if (Left && !matched) rows.push_back("|" + std::to_string(w.Id) + "|" + w.Name.value_or(""));
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    auto run = [&](TORQQuery& Q) {
        Q.Open();
        std::vector<std::string> rows;
        for (Q.First(); !Q.Eof(); Q.Next())
            rows.push_back(Q.Fields()[0]->AsString() + "|" + Q.Fields()[1]->AsString() + "|" +
                           Q.Fields()[2]->AsString());
        Q.Close();
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    auto inner = Prepared("select d.region, w.id, w.name from w, d where w.name = d.name and w.id >= 700");
    auto left = Prepared("select d.region, w.id, w.name from w left join d on w.name = d.name where w.id >= 1100");
    EXPECT_EQ(run(*inner), model(700, false));
    EXPECT_EQ(run(*left), model(1100, true));

    // Rows gone from the middle of a run and from its ends, one moved to another key, and
    // new ones: the prepared statements see the tables as they are now.
    Exec("delete from w where id >= 800 and id < 1000");
    W.erase(std::remove_if(W.begin(), W.end(), [](const TWRow& r) { return r.Id >= 800 && r.Id < 1000; }), W.end());
    RenameW(1200, names[3]);
    RenameW(1201, names[1]);
    AddW(5000, names[0]);
    AddW(5001, std::nullopt);
    EXPECT_EQ(run(*inner), model(700, false));
    EXPECT_EQ(run(*left), model(1100, true));
    EXPECT_EQ(Read(*Prepared(JoinText)), Expected());
}

INSTANTIATE_TEST_SUITE_P(Engines, IndexedJoin, ::testing::Values(dstest::ekMemory, dstest::ekDisk),
                         [](const ::testing::TestParamInfo<dstest::TEngineKind>& I) {
                             return I.param == dstest::ekMemory ? std::string("Memory") : std::string("Disk");
                         });

}  // namespace
