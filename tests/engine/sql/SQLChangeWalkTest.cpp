// UPDATE and DELETE over an index range and under a filter change exactly the rows a
// model of the table names: a row whose key the update moves, ahead of the walk or
// behind it, into or out of the range, is changed once and never skipped. Every index
// finds the rows afterwards. And the walk does linear work: the candidates the scans
// examine grow with the rows, not with their square.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "RelationalAlgebraFixture.h"

#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQQuery.h"
#include "engine/access/ORQSessions.h"
#include "engine/storage/ORQBTreePageIndex.h"
#include "engine/storage/ORQBTreeRecordIndex.h"
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQRecordPages.h"
#include "engine/storage/ORQTableData.h"
#include "engine/storage/ORQTableScan.h"

using namespace ratest;

namespace {

enum TWalkMode { wmMemory, wmDisk, wmDiskInTransaction };

const char* WalkModeName(TWalkMode M) {
    return M == wmMemory ? "Memory" : M == wmDisk ? "Disk" : "DiskInTransaction";
}

struct TRow {
    int A, B, C;
};

class ChangeWalk : public EngineTest {
protected:
    void Start(TWalkMode M) {
        Mode = M;
        SetEngineSleeper([](int32_t) {});
        Env = std::make_unique<TEngineEnv>(M == wmMemory ? dstest::ekMemory : dstest::ekDisk);
    }
    void TearDown() override {
        Env.reset();
        SetEngineSleeper(nullptr);
        EngineTest::TearDown();
    }

    int32_t Exec(const std::string& Text) {
        TORQQuery q;
        q.SetDatabaseName(Env->Name());
        q.SQL().SetText(Text);
        q.ExecSQL();
        return q.RowsAffected();
    }
    std::string Dump(const std::string& Text) {
        TORQQuery q;
        q.SetDatabaseName(Env->Name());
        q.SQL().SetText(Text);
        q.Open();
        std::string out;
        for (q.First(); !q.Eof(); q.Next()) {
            for (int i = 0; i < q.FieldCount(); ++i) out += (i > 0 ? "|" : "") + q.Fields()[i]->AsString();
            out += ";";
        }
        return out;
    }
    // T(A primary key, B indexed, C plain): A = 10 i, B = i mod 7, C = 37 i mod 100.
    void MakeTable(int Count) {
        Exec("create table t (a integer not null, b integer, c integer, primary key (a), index (b))");
        for (int first = 0; first < Count; first += 500) {
            std::string values;
            for (int i = first; i < std::min(Count, first + 500); ++i) {
                Model.push_back({10 * i, i % 7, (37 * i) % 100});
                values += (i > first ? ", (" : "(") + std::to_string(10 * i) + ", " + std::to_string(i % 7) + ", " +
                          std::to_string((37 * i) % 100) + ")";
            }
            Exec("insert into t values " + values);
        }
    }
    // The model's rows as the three reads below give them.
    std::string Expected(bool ByB) const {
        std::vector<TRow> rows = Model;
        std::sort(rows.begin(), rows.end(), [&](const TRow& x, const TRow& y) {
            return ByB ? (x.B != y.B ? x.B < y.B : x.A < y.A) : x.A < y.A;
        });
        std::string out;
        for (const TRow& r : rows)
            out += std::to_string(r.A) + "|" + std::to_string(r.B) + "|" + std::to_string(r.C) + ";";
        return out;
    }
    void ExpectTableIsModel() {
        // A sort of every record, a walk of the primary key and one of the B index.
        EXPECT_EQ(Dump("select a, b, c from t order by a"), Expected(false));
        EXPECT_EQ(Dump("select a, b, c from t where a >= 0 order by a"), Expected(false));
        EXPECT_EQ(Dump("select a, b, c from t where b >= 0 order by b, a"), Expected(true));
    }

    // The table's data, through a component the caller keeps open while it looks.
    const TORQTableData& OpenProbe(TORQTable& Probe) {
        Probe.SetDatabaseName(Env->Name());
        Probe.SetTableName("T");
        Probe.Open();
        return *Probe.Cursor()->TableData;
    }

    TWalkMode Mode = wmMemory;
    std::unique_ptr<TEngineEnv> Env;
    std::vector<TRow> Model;
};

class ChangeWalkModes : public ChangeWalk, public ::testing::WithParamInterface<TWalkMode> {
protected:
    void SetUp() override {
        ChangeWalk::SetUp();
        Start(GetParam());
    }
};

TEST_P(ChangeWalkModes, UpdateAndDeleteChangeExactlyTheModelsRows) {
    MakeTable(400);
    if (Mode == wmDiskInTransaction) Env->Db->StartTransaction();
    struct Case {
        const char* Text;
        std::function<bool(const TRow&)> Where;
        // Empty: the rows are deleted.
        std::function<void(TRow&)> Change;
    };
    const Case cases[] = {
        // Keys moved ahead of a forward walk, staying in the range.
        {"update t set a = a + 5 where a >= 1000 and a < 2000", [](const TRow& r) { return r.A >= 1000 && r.A < 2000; },
         [](TRow& r) { r.A += 5; }},
        // Keys moved behind, which a backward walk would meet again.
        {"update t set a = a - 7 where a >= 3000", [](const TRow& r) { return r.A >= 3000; },
         [](TRow& r) { r.A -= 7; }},
        // Keys moved out of the range and beyond every other key.
        {"update t set a = a + 10000 where a > 2000 and a <= 2500", [](const TRow& r) { return r.A > 2000 && r.A <= 2500; },
         [](TRow& r) { r.A += 10000; }},
        // Keys moved into the range from below it.
        {"update t set a = a + 1502 where a < 400", [](const TRow& r) { return r.A < 400; },
         [](TRow& r) { r.A += 1502; }},
        // An indexed column moved ahead within its range, and one set under a plain filter.
        {"update t set b = b + 1 where b >= 2 and b <= 4", [](const TRow& r) { return r.B >= 2 && r.B <= 4; },
         [](TRow& r) { r.B += 1; }},
        {"update t set c = c + 1, b = 0 where c < 20", [](const TRow& r) { return r.C < 20; },
         [](TRow& r) {
             r.C += 1;
             r.B = 0;
         }},
        {"delete from t where a >= 1200 and a < 1800", [](const TRow& r) { return r.A >= 1200 && r.A < 1800; }, {}},
        {"delete from t where b = 3", [](const TRow& r) { return r.B == 3; }, {}},
        {"delete from t where c > 60 and a < 3000", [](const TRow& r) { return r.C > 60 && r.A < 3000; }, {}},
        {"delete from t where a >= 12000 or b = 6", [](const TRow& r) { return r.A >= 12000 || r.B == 6; }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        int32_t expected = 0;
        std::vector<TRow> next;
        for (TRow r : Model) {
            if (!c.Where(r)) {
                next.push_back(r);
                continue;
            }
            ++expected;
            if (c.Change) {
                c.Change(r);
                next.push_back(r);
            }
        }
        ASSERT_GT(expected, 0);
        Model = std::move(next);
        EXPECT_EQ(Exec(c.Text), expected);
        ExpectTableIsModel();
    }
    if (Mode == wmDiskInTransaction) {
        Env->Db->Commit(false);
        ExpectTableIsModel();
    }
}

// An update that leaves every index's fields alone touches no index; the next update
// of an indexed field, of the same rows, must still move their entries, in each index
// and within one statement, and a rolled-back run of both leaves the entries as before.
TEST_P(ChangeWalkModes, IndexesFollowAnIndexedChangeAfterUpdatesThatLeftTheirFields) {
    MakeTable(300);
    struct Case {
        const char* Text;
        std::function<bool(const TRow&)> Where;
        std::function<void(TRow&)> Change;
    };
    const Case cases[] = {
        {"update t set c = c + 1 where a >= 500 and a < 1500", [](const TRow& r) { return r.A >= 500 && r.A < 1500; },
         [](TRow& r) { r.C += 1; }},
        // Both indexes' keys move (the primary key's ahead of the walk).
        {"update t set b = b + 10, a = a + 3 where a >= 500 and a < 1500",
         [](const TRow& r) { return r.A >= 500 && r.A < 1500; },
         [](TRow& r) {
             r.B += 10;
             r.A += 3;
         }},
        {"update t set c = c - 1 where b >= 10", [](const TRow& r) { return r.B >= 10; }, [](TRow& r) { r.C -= 1; }},
        // Only the primary key moves.
        {"update t set a = a + 1 where b >= 10", [](const TRow& r) { return r.B >= 10; }, [](TRow& r) { r.A += 1; }},
        // Only the second index's key moves; rows whose b is 0 already keep every key.
        {"update t set b = 0, c = c where a >= 1000 and a < 2500", [](const TRow& r) { return r.A >= 1000 && r.A < 2500; },
         [](TRow& r) { r.B = 0; }},
    };
    // Each index looked up at each of its values, then deletes through each: a stale
    // entry shows as a row missing or found under its old key, or a delete that cannot
    // find its entry.
    auto expectIndexesFollow = [&] {
        for (int b = 0; b < 17; ++b) {
            std::string expected;
            for (const TRow& r : Model)
                if (r.B == b) expected += std::to_string(r.A) + ";";
            EXPECT_EQ(Dump("select a from t where b = " + std::to_string(b) + " order by a"), expected) << b;
        }
        std::string expected;
        for (const TRow& r : Model)
            if (r.A >= 490 && r.A < 1600) expected += std::to_string(r.A) + "|" + std::to_string(r.B) + ";";
        EXPECT_EQ(Dump("select a, b from t where a >= 490 and a < 1600 order by a"), expected);
        ExpectTableIsModel();
    };
    auto run = [&](std::vector<TRow>& Rows) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Text);
            int32_t expected = 0;
            for (TRow& r : Rows)
                if (c.Where(r)) {
                    c.Change(r);
                    ++expected;
                }
            EXPECT_EQ(Exec(c.Text), expected);
        }
        expectIndexesFollow();
        const auto moved = std::count_if(Rows.begin(), Rows.end(), [](const TRow& r) { return r.B >= 10; });
        EXPECT_EQ(Exec("delete from t where b >= 10"), moved);
        const auto inRange =
            std::count_if(Rows.begin(), Rows.end(), [](const TRow& r) { return r.B < 10 && r.A >= 1000 && r.A < 2000; });
        EXPECT_EQ(Exec("delete from t where a >= 1000 and a < 2000"), inRange);
        std::erase_if(Rows, [](const TRow& r) { return r.B >= 10 || (r.A >= 1000 && r.A < 2000); });
        ExpectTableIsModel();
    };
    if (Mode != wmMemory) {
        SCOPED_TRACE("rolled back");
        const std::vector<TRow> kept = Model;
        Env->Db->StartTransaction();
        run(Model);
        Env->Db->Rollback();
        Model = kept;
        expectIndexesFollow();
    }
    if (Mode == wmDiskInTransaction) Env->Db->StartTransaction();
    run(Model);
    if (Mode == wmDiskInTransaction) {
        Env->Db->Commit(false);
        ExpectTableIsModel();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ChangeWalkModes, ::testing::Values(wmMemory, wmDisk, wmDiskInTransaction),
                         [](const ::testing::TestParamInfo<TWalkMode>& I) { return WalkModeName(I.param); });

// A DELETE of half the table through an index range used to walk the range again from
// its start after every record; an UPDATE of the same size walks it once, and each
// changed record is read a bounded number of times.
TEST_P(ChangeWalkModes, ChangesOfManyRowsExamineEachCandidateAFewTimes) {
    constexpr int kRows = 4000;
    MakeTable(kRows);
    if (Mode == wmDiskInTransaction) Env->Db->StartTransaction();
    const auto count = [&](const std::function<bool(const TRow&)>& Where) {
        return static_cast<int32_t>(std::count_if(Model.begin(), Model.end(), Where));
    };
    const auto inRange = [](const TRow& r) { return r.A >= 10000 && r.A < 30000; };
    struct Case {
        const char* Text;
        int32_t Rows;
    };
    const Case cases[] = {
        {"update t set c = c + 1 where a >= 10000 and a < 30000", count(inRange)},
        {"update t set c = c + 1 where b = 2", count([](const TRow& r) { return r.B == 2; })},
        {"delete from t where a >= 10000 and a < 30000", count(inRange)},
        {"delete from t where b = 1", count([&](const TRow& r) { return r.B == 1 && !inRange(r); })},
    };
    const int32_t left = kRows - cases[2].Rows - cases[3].Rows;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const int64_t before = TORQTableScan::CandidatesExamined();
        int64_t reads = 0;
        SetRecordReadFaultHook([&](int32_t, int32_t) { ++reads; });
        EXPECT_EQ(Exec(c.Text), c.Rows);
        SetRecordReadFaultHook(nullptr);
        // Quadratic work would be about Rows * Rows / 2 candidates.
        EXPECT_LE(TORQTableScan::CandidatesExamined() - before, 4 * kRows);
        // Per changed record: two candidate reads (counting the set, walking it), the
        // move to it, and the post's or delete's own reads (the stored record, its keys
        // or its neighbours). Reading the window again after each post or delete, and a
        // neighbour looked for by the dataset as well as by the table, were two more.
        EXPECT_LE(reads, 6 * int64_t{c.Rows} + 2);
    }
    if (Mode == wmDiskInTransaction) Env->Db->Commit(false);
    EXPECT_EQ(Dump("select count(*) from t"), std::to_string(left) + ";");
}

// Text keys as long as the indexed prefix hold their values whole: deleting their keys
// reads no more records than deleting number keys does. Keys longer than the prefix
// still compare by the whole value, so values alike in the prefix stay apart.
TEST_P(ChangeWalkModes, TextKeysFillingThePrefixAreComparedInTheIndex) {
    const auto padded = [](std::string Text, std::size_t Size) {
        Text.resize(Size, '.');
        return Text;
    };
    // N: the number key; S: every value exactly 20 characters; L: 24, alike in their
    // first 20. Each with 12 values over the rows.
    Exec("create table n (a integer not null, v integer, primary key (a), index (v))");
    Exec("create table s (a integer not null, v varchar(20), primary key (a), index (v))");
    Exec("create table l (a integer not null, v varchar(24), primary key (a), index (v))");
    constexpr int kRows = 1200, kNames = 12;
    const auto Tail = [&](int I) { return std::string(4, static_cast<char>('A' + I % kNames)); };
    const auto value = [&](const std::string& Table, int I) {
        const std::string k = std::to_string(I % kNames);
        if (Table == "n") return k;
        return "'" + (Table == "s" ? padded("STATION " + k, 20) : padded("STATION", 20) + Tail(I)) + "'";
    };
    for (const std::string table : {"n", "s", "l"})
        for (int first = 0; first < kRows; first += 400) {
            std::string values;
            for (int i = first; i < first + 400; ++i)
                values += (i > first ? ", (" : "(") + std::to_string(i) + ", " + value(table, i) + ")";
            Exec("insert into " + table + " values " + values);
        }
    if (Mode == wmDiskInTransaction) Env->Db->StartTransaction();
    std::map<std::string, int64_t> reads;
    for (const std::string table : {"n", "s", "l"}) {
        int64_t& count = reads[table];
        SetRecordReadFaultHook([&](int32_t, int32_t) { ++count; });
        EXPECT_EQ(Exec("delete from " + table + " where a >= 300 and a < 900"), 600);
        SetRecordReadFaultHook(nullptr);
    }
    // Reading the records to compare would take several reads per key.
    EXPECT_LE(reads["s"], reads["n"] + 60);
    if (Mode == wmDiskInTransaction) Env->Db->Commit(false);
    for (const std::string table : {"n", "s", "l"})
        for (int k = 0; k < kNames; ++k) {
            SCOPED_TRACE(table + " " + std::to_string(k));
            std::string expected;
            for (int i = k; i < kRows; i += kNames)
                if (i < 300 || i >= 900) expected += std::to_string(i) + ";";
            EXPECT_EQ(Dump("select a from " + table + " where v = " + value(table, k) + " order by a"), expected);
        }
    // L's index orders the values by their tails beyond the prefix.
    std::string expected, walked;
    for (int k = 0; k < kNames; ++k)
        for (int i = k; i < kRows; i += kNames)
            if (i < 300 || i >= 900) expected += std::to_string(i) + ";";
    TORQTable l;
    l.SetDatabaseName(Env->Name());
    l.SetTableName("L");
    l.SetIndexFieldNames("V");
    l.Open();
    for (l.First(); !l.Eof(); l.Next()) walked += l.Fields()[0]->AsString() + ";";
    EXPECT_EQ(walked, expected);
}

// A walk keeps its plan without deriving keys from fixed constants again at each step,
// while keys taken from an outer row are derived again at each use and follow that row.
TEST_P(ChangeWalkModes, KeysFromConstantsAreNotDerivedAgainWhileOuterRowsAreFollowed) {
    MakeTable(2000);
    std::string expected;
    for (const TRow& r : Model)
        if (r.A >= 5000 && r.A < 8000) expected += std::to_string(r.A) + ";";
    const int64_t before = TORQTableScan::PlanKeyDerivations();
    EXPECT_EQ(Dump("select a from t where a >= 5000 and a < 8000 order by a"), expected);
    // Deriving at every step would count the 300 rows.
    EXPECT_LE(TORQTableScan::PlanKeyDerivations() - before, 10);
    expected.clear();
    for (const TRow& r : Model) {
        if (r.A >= 400) continue;
        int most = -1;
        for (const TRow& u : Model)
            if (u.B == r.B && u.A < 400) most = std::max(most, u.C);
        if (r.C == most) expected += std::to_string(r.A) + ";";
    }
    EXPECT_EQ(Dump("select a from t where a < 400 and c = (select max(c) from t u where u.b = t.b and u.a < 400) "
                   "order by a"),
              expected);
}

}  // namespace

// An UPDATE moves to each record it changes, which reads it, and the post takes the
// record as that move read it: no read of it again to see it unchanged, and none more
// for its old keys. Once the first change is made the records are all found, so every
// read after it is the move to the next record.
TEST_P(ChangeWalkModes, UpdateReadsEachChangedRecordOnceAfterFindingIt) {
    MakeTable(400);
    TORQTable probe;
    const TORQTableData& data = OpenProbe(probe);
    if (Mode == wmDiskInTransaction) Env->Db->StartTransaction();
    struct Case {
        const char* Text;
        std::function<bool(const TRow&)> Where;
        int Delta;
    };
    const Case cases[] = {
        {"update t set c = c + 1 where a >= 1000 and a < 3000", [](const TRow& r) { return r.A >= 1000 && r.A < 3000; },
         1},
        {"update t set c = c + 1 where c < 30", [](const TRow& r) { return r.C < 30; }, 1},
        {"update t set c = c - 1, b = b", [](const TRow&) { return true; }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const int32_t stamp = data.RecordManager->ChangeStamp;
        int64_t before = 0, after = 0;
        SetRecordReadFaultHook([&](int32_t, int32_t) { ++(data.RecordManager->ChangeStamp == stamp ? before : after); });
        const int32_t rows = Exec(c.Text);
        SetRecordReadFaultHook(nullptr);
        int32_t expected = 0;
        for (TRow& r : Model)
            if (c.Where(r)) {
                r.C += c.Delta;
                ++expected;
            }
        EXPECT_EQ(rows, expected);
        // The first record's move and post come before its change: rows - 1 moves after
        // it. The two reads at each post were 2 * rows more.
        EXPECT_GE(before, 1);
        EXPECT_LE(after, int64_t{rows});
    }
    if (Mode == wmDiskInTransaction) Env->Db->Commit(false);
    ExpectTableIsModel();
}

// A DELETE moves to each record it deletes, which reads it, and the delete takes the
// record as that move read it, looking for no neighbour to stand on: its next move goes
// to a position of its own. Each record's entries go out where the last delete of the
// entry's key (the primary key: of the index) took one out, not by a search from the
// root, whose way through a run of equal keys loads pages to compare record ids.
TEST_P(ChangeWalkModes, DeleteReadsEachRecordOnceAndTakesItsEntriesOutWhereTheLastWent) {
    MakeTable(4000);
    TORQTable probe;
    const TORQTableData& data = OpenProbe(probe);
    if (Mode == wmDiskInTransaction) Env->Db->StartTransaction();
    struct Case {
        const char* Text;
        std::function<bool(const TRow&)> Where;
    };
    const Case cases[] = {
        {"delete from t where a >= 10000 and a < 30000", [](const TRow& r) { return r.A >= 10000 && r.A < 30000; }},
        // Scattered: every third or so of each B run, far apart in the primary key.
        {"delete from t where c < 30", [](const TRow& r) { return r.C < 30; }},
        {"delete from t where b = 2", [](const TRow& r) { return r.B == 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const int32_t stamp = data.RecordManager->ChangeStamp;
        int64_t before = 0, after = 0;
        SetRecordReadFaultHook([&](int32_t, int32_t) { ++(data.RecordManager->ChangeStamp == stamp ? before : after); });
        const int64_t directBefore = TORQBTreeRecordIndex::DirectDeletes();
        const int32_t rows = Exec(c.Text);
        const int64_t direct = TORQBTreeRecordIndex::DirectDeletes() - directBefore;
        SetRecordReadFaultHook(nullptr);
        const auto gone = std::remove_if(Model.begin(), Model.end(), c.Where);
        const auto expected = static_cast<int32_t>(Model.end() - gone);
        Model.erase(gone, Model.end());
        EXPECT_EQ(rows, expected);
        // After the first delete, on disk: the move to each next record alone (a MEMORY
        // table's move counts two). Reading the record again to compare, reading it as
        // stored, and stepping to its neighbours were one more each.
        const int64_t perRow = Mode == wmMemory ? 2 : 1;
        EXPECT_LE(after, perRow * rows + 2) << after << " reads for " << rows << " deletes";
        // Two entries a record; a search where leaves merged.
        EXPECT_GE(direct, 2 * int64_t{rows} * 9 / 10) << direct << " of " << 2 * rows << " entries taken out in place";
        ExpectTableIsModel();
    }
    if (Mode == wmDiskInTransaction) Env->Db->Commit(false);
    ExpectTableIsModel();
}

// Where the last delete of a key took its entry out is only a hint: inserts of that key
// between two deletes split its leaves, and deletes elsewhere merge them, so the next
// delete of the key finds its entries moved. Each is taken out all the same, and only it.
TEST_P(ChangeWalkModes, DeletesOfAKeyWhoseLeavesSplitOrMergedMeanwhileTakeOutTheirOwnEntries) {
    MakeTable(2000);
    if (Mode == wmDiskInTransaction) Env->Db->StartTransaction();
    int next = 2000;
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE("b = " + std::to_string(b));
        const auto remove = [&](const std::string& Text, const std::function<bool(const TRow&)>& Where) {
            const auto gone = std::remove_if(Model.begin(), Model.end(), Where);
            const auto expected = static_cast<int32_t>(Model.end() - gone);
            Model.erase(gone, Model.end());
            EXPECT_EQ(Exec(Text), expected) << Text;
        };
        const std::string key = std::to_string(b);
        remove("delete from t where b = " + key + " and c < 40", [&](const TRow& r) { return r.B == b && r.C < 40; });
        // The key's run grows at its end, and in its middle where a new record takes a
        // deleted one's place.
        std::string values;
        for (int i = 0; i < 300; ++i) {
            const int a = 10 * next++;
            Model.push_back({a, b, i % 100});
            values += (i > 0 ? ", (" : "(") + std::to_string(a) + ", " + key + ", " + std::to_string(i % 100) + ")";
        }
        Exec("insert into t values " + values);
        // Other keys' deletes merge leaves the key's entries share pages or parents with.
        remove("delete from t where b = " + std::to_string(b + 3) + " and a < 12000",
               [&](const TRow& r) { return r.B == b + 3 && r.A < 12000; });
        remove("delete from t where b = " + key + " and c >= 40 and c < 80",
               [&](const TRow& r) { return r.B == b && r.C >= 40 && r.C < 80; });
        ExpectTableIsModel();
    }
    if (Mode == wmDiskInTransaction) Env->Db->Commit(false);
    ExpectTableIsModel();
}

// A key's next insert goes into the leaf its last one went into when the pages say that
// is where a search would put it. Every entry must then be found where a search looks:
// each name's equality look-up and delete find all of its rows, also after other names'
// inserts split the leaves, deletes merged them and a rolled-back transaction gave pages
// back.
TEST_P(ChangeWalkModes, InsertsOfRepeatingKeysGoWhereASearchWouldPutThem) {
    Exec("create table w (a integer not null, name varchar(20), primary key (a), index (name))");
    std::map<std::string, std::vector<int>> model;
    const auto nameOf = [](int I) {
        std::string s = "STATION " + std::to_string((I * 7) % 13);
        s.resize(20, '.');
        return s;
    };
    TORQQuery insert;
    insert.SetDatabaseName(Env->Name());
    insert.SQL().SetText("insert into w (a, name) values (:a, :name)");
    insert.Prepare();
    int next = 0;
    const auto insertRows = [&](int Count, bool Keep) {
        for (int i = 0; i < Count; ++i, ++next) {
            insert.ParamByName("a")->SetAsInteger(next);
            insert.ParamByName("name")->SetAsString(nameOf(next));
            insert.ExecSQL();
            if (Keep) model[nameOf(next)].push_back(next);
        }
    };
    // Each name's rows through its look-up (new records take deleted ones' places, so
    // the index order is not the rows' order).
    const auto expectModel = [&] {
        for (const auto& [name, rows] : model) {
            const std::string found = Dump("select a from w where name = '" + name + "'");
            std::vector<int> got;
            for (std::size_t at = 0; at < found.size();) {
                const std::size_t end = found.find(';', at);
                got.push_back(std::stoi(found.substr(at, end - at)));
                at = end + 1;
            }
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, rows) << name;
        }
    };
    if (Mode == wmDiskInTransaction) Env->Db->StartTransaction();
    const int64_t directBefore = TORQBTreeRecordIndex::DirectInserts();
    insertRows(3000, true);
    const int64_t direct = TORQBTreeRecordIndex::DirectInserts() - directBefore;
    // All but each name's first insert and those after its leaf split.
    EXPECT_GE(direct, 3000 * 9 / 10) << direct << " of 3000 inserts went into their key's last leaf";
    expectModel();

    // Other names' deletes merge the leaves the remembered paths name.
    for (const int k : {1, 4, 9}) {
        const std::string name = nameOf(k);
        EXPECT_EQ(Exec("delete from w where name = '" + name + "'"), static_cast<int32_t>(model[name].size()));
        model.erase(name);
    }
    insertRows(1000, true);
    expectModel();

    if (Mode == wmDisk) {
        // Paths kept inside a transaction name pages its rollback takes back.
        Env->Db->StartTransaction();
        insertRows(1500, false);
        Env->Db->Rollback();
        insertRows(500, true);
        expectModel();
    }
    for (auto& [name, rows] : model) {
        EXPECT_EQ(Exec("delete from w where name = '" + name + "'"), static_cast<int32_t>(rows.size())) << name;
        rows.clear();
    }
    if (Mode == wmDiskInTransaction) Env->Db->Commit(false);
    EXPECT_EQ(Dump("select count(*) from w"), "0;");
}

// A key above the last leaf's last entry is free, and goes in at that leaf's end, without
// the walk down the right edge. Only the tree's last leaf answers so: a key placed at the
// end of an inner leaf leaves another leaf after it, whose keys are still taken; a key
// equal to the last one is taken; and after deletes and a rollback the leaf is found anew.
TEST_P(ChangeWalkModes, AscendingKeysAreCheckedAndPlacedAtTheLastLeafOnly) {
    Exec("create table u (a integer not null, c integer, primary key (a))");
    TORQQuery insert;
    insert.SetDatabaseName(Env->Name());
    insert.SQL().SetText("insert into u (a, c) values (:a, :c)");
    insert.Prepare();
    std::vector<int> model;
    // Whether the row went in; a refused one must be a key that is taken.
    const auto tryInsert = [&](int A) {
        insert.ParamByName("a")->SetAsInteger(A);
        insert.ParamByName("c")->SetAsInteger(A % 100);
        try {
            insert.ExecSQL();
        } catch (const EORQEngineError&) {
            return false;
        }
        model.insert(std::upper_bound(model.begin(), model.end(), A), A);
        return true;
    };
    const auto expectModel = [&] {
        std::string expected;
        for (const int a : model) expected += std::to_string(a) + ";";
        EXPECT_EQ(Dump("select a from u order by a"), expected);
        EXPECT_EQ(Dump("select a from u where a >= 0 order by a"), expected);
    };
    if (Mode == wmDiskInTransaction) Env->Db->StartTransaction();
    const int64_t edgeBefore = TORQBTreeRecordIndex::EdgeLeafUses();
    const int64_t searchesBefore = TORQBTreePageIndex::EntrySearches();
    // Ascending keys 0, 10, 20, ... through many splits of the last leaf.
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(tryInsert(10 * i)) << 10 * i;
    const int64_t edge = TORQBTreeRecordIndex::EdgeLeafUses() - edgeBefore;
    const int64_t searches = TORQBTreePageIndex::EntrySearches() - searchesBefore;
    // Within a transaction (a commit lets the leaves go): the check and the insert of each
    // key but those after a split; and the record page that took the last record is found
    // in the page index's leaf that listed it, searched for only when a page is added.
    if (Mode == wmDiskInTransaction) {
        EXPECT_GE(edge, 2 * 3000 * 9 / 10) << edge << " of 6000 checks and inserts at the last leaf";
        EXPECT_LE(searches, 3000 / 10) << searches << " page index searches for 3000 inserts";
    }
    EXPECT_FALSE(tryInsert(29990));
    EXPECT_FALSE(tryInsert(0));
    // Every third odd key, so that the leaves do not fill up: each lands inside some leaf,
    // some at its end, and the key after it is taken all the same.
    for (int i = 0; i + 1 < 3000; i += 3) {
        ASSERT_TRUE(tryInsert(10 * i + 1)) << 10 * i + 1;
        ASSERT_FALSE(tryInsert(10 * i + 10)) << 10 * i + 10;
    }
    expectModel();
    // The top keys deleted: their leaves merge away, and the keys are free again.
    const auto top = std::lower_bound(model.begin(), model.end(), 25000);
    EXPECT_EQ(Exec("delete from u where a >= 25000"), static_cast<int32_t>(model.end() - top));
    model.erase(top, model.end());
    EXPECT_FALSE(tryInsert(24990));
    for (int a = 25000; a < 26000; a += 5) ASSERT_TRUE(tryInsert(a)) << a;
    EXPECT_FALSE(tryInsert(25995));
    expectModel();
    if (Mode == wmDisk) {
        // Keys inserted and rolled back are free again; the ones before stay taken.
        Env->Db->StartTransaction();
        const std::vector<int> kept = model;
        for (int a = 26000; a < 30000; ++a) ASSERT_TRUE(tryInsert(a)) << a;
        Env->Db->Rollback();
        model = kept;
        EXPECT_FALSE(tryInsert(25995));
        for (int a = 26000; a < 26500; a += 2) ASSERT_TRUE(tryInsert(a)) << a;
        EXPECT_FALSE(tryInsert(26498));
        expectModel();
    }
    if (Mode == wmDiskInTransaction) Env->Db->Commit(false);
    expectModel();
}

namespace {

// W(A key, C = 37 A mod 100 but Null where 13 divides A, T a text of 200) on disk: many
// records a page, many pages.
// The parameter: the database opened for several programs, whose reads trust a page only
// inside a lock period of its table.
class ScanWalk : public ChangeWalk, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr int kRows = 3000;
    void SetUp() override {
        ChangeWalk::SetUp();
        Start(wmDisk);
        if (GetParam()) {
            Env.reset();
            Env = std::make_unique<TEngineEnv>(dstest::ekDisk, true);
        }
        Exec("create table w (a integer not null, c integer, t varchar(200), primary key (a))");
        for (int first = 0; first < kRows; first += 500) {
            std::string values;
            for (int i = first; i < first + 500; ++i)
                values += (i > first ? ", (" : "(") + std::to_string(i) + ", " +
                          (HasC(i) ? std::to_string(C(i)) : std::string("null")) + ", 'ROW " + std::to_string(i) +
                          " " + std::string(150, 'X') + "')";
            Exec("insert into w values " + values);
        }
        Table.SetDatabaseName(Env->Name());
        Table.SetTableName("W");
        Table.Open();
        const auto* records = dynamic_cast<const TORQDiskRecordManager*>(Table.Cursor()->TableData->RecordManager.get());
        ASSERT_NE(records, nullptr);
        Pages = (kRows + records->RecordsPerPage() - 1) / records->RecordsPerPage();
        ASSERT_GE(Pages, 20);
    }
    void TearDown() override {
        Table.Close();
        ChangeWalk::TearDown();
    }
    static bool HasC(int A) { return A % 13 != 0; }
    static int C(int A) { return (37 * A) % 100; }
    // The filter's A values, walked forward or back.
    std::vector<int> Walk(bool Forward) {
        std::vector<int> out;
        if (Forward) {
            for (Table.First(); !Table.Eof(); Table.Next()) out.push_back(Table.FieldByName("A")->AsInteger());
        } else {
            for (Table.Last(); !Table.Bof(); Table.Prior()) out.push_back(Table.FieldByName("A")->AsInteger());
        }
        return out;
    }
    void Filter(const std::string& Text) {
        Table.SetFiltered(false);
        Table.SetFilterText(Text);
        Table.SetFiltered(true);
    }

    TORQTable Table;
    int Pages = 0;
};

}  // namespace

// A filter's scan of a table in record order takes each page once and shows the condition
// each record there: one that the condition reads where it lies is converted only when a
// step lands on it, and one it must read converted is converted once. Every record still
// answers as the evaluator would, forward and back, counted or stepped through.
TEST_P(ScanWalk, AFilterTakesEachPageOnceAndConvertsOnlyWhatItHandsOn) {
    // Shared: the same answers; the reads may go record by record outside a lock period.
    const bool counted = !GetParam();
    struct Case {
        const char* Filter;
        std::function<bool(int)> Where;
        bool InPlace;  // compiled to steps on the record's bytes
    };
    const Case cases[] = {
        {"C < 10", [](int A) { return HasC(A) && C(A) < 10; }, true},
        {"C IN (3, 77) OR A = 2999", [](int A) { return (HasC(A) && (C(A) == 3 || C(A) == 77)) || A == 2999; }, true},
        {"T LIKE 'ROW 12%'", [](int A) { return std::to_string(A).rfind("12", 0) == 0; }, true},
        // Arithmetic is asked of the tree: those records are converted first.
        {"C + 0 < 10", [](int A) { return HasC(A) && C(A) < 10; }, false},
        {"C > 100", [](int) { return false; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Filter);
        std::vector<int> expected;
        for (int a = 0; a < kRows; ++a)
            if (c.Where(a)) expected.push_back(a);
        const int matches = static_cast<int>(expected.size());
        // Stepping from record to record without a set: each match is read again by the
        // step that lands on it, and nothing else is converted for the in-place cases.
        Filter(c.Filter);
        int64_t converted = TORQDiskRecordManager::RecordsConverted();
        EXPECT_EQ(Walk(true), expected);
        const int64_t stepped = TORQDiskRecordManager::RecordsConverted() - converted;
        if (counted && c.InPlace) {
            EXPECT_LE(stepped, 2 * matches + 4);
        }
        if (counted && !c.InPlace) {
            EXPECT_GE(stepped, kRows);
        }
        Filter(c.Filter);
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(Walk(false), expected);
        // Counting collects the set in one walk over the pages.
        Filter(c.Filter);
        converted = TORQDiskRecordManager::RecordsConverted();
        const int64_t pages = TORQDiskPageManager::PageRequests();
        EXPECT_EQ(Table.RecordCount(), matches);
        if (!counted) continue;
        EXPECT_EQ(TORQDiskRecordManager::RecordsConverted() - converted, c.InPlace ? 0 : kRows);
        // Each record page, and the page index's pages a few times: a page taken for each
        // record, or the index searched for each page, was twice this at least.
        EXPECT_LE(TORQDiskPageManager::PageRequests() - pages, Pages + 20);
    }
}

// Seeded filters (comparisons of every operator, IN, IS NULL, LIKE with '%' and '_', parts
// that do not compile, joined by AND, OR and NOT) select the same records through the walk
// over pages as through reads record by record, which a read hook keeps the scan to.
TEST_P(ScanWalk, SeededFiltersSelectWhatReadsRecordByRecordSelect) {
    std::mt19937 rng(20261212);
    const auto pick = [&](int N) { return static_cast<int>(rng() % static_cast<unsigned>(N)); };
    const char* const ops[] = {"=", "<>", "<", ">", "<=", ">="};
    const char* const patterns[] = {"ROW 1%", "%9 X%", "ROW _2 %", "%", "ROW 2999%", "_OW%", "NOPE%", "%X"};
    std::function<std::string(int)> condition = [&](int Depth) -> std::string {
        if (Depth > 0 && pick(3) != 0) {
            switch (pick(3)) {
                case 0: return "NOT (" + condition(Depth - 1) + ")";
                case 1: return "(" + condition(Depth - 1) + ") OR (" + condition(Depth - 1) + ")";
                default: return "(" + condition(Depth - 1) + ") AND (" + condition(Depth - 1) + ")";
            }
        }
        switch (pick(7)) {
            case 0: return std::string("C ") + ops[pick(6)] + " " + std::to_string(pick(110) - 5);
            case 1: return std::string("A ") + ops[pick(6)] + " " + std::to_string(pick(3100));
            case 2: return std::string("T ") + (pick(4) == 0 ? "NOT LIKE '" : "LIKE '") + patterns[pick(8)] + "'";
            case 3: return "C IN (" + std::to_string(pick(100)) + ", " + std::to_string(pick(100)) + ")";
            case 4: return pick(2) == 0 ? "C IS NULL" : "C IS NOT NULL";
            case 5: return std::string("C + 1 ") + ops[pick(6)] + " " + std::to_string(pick(100));
            default: return std::string("UPPER(T) LIKE '") + patterns[pick(8)] + "'";
        }
    };
    std::string text;
    const auto select = [&](bool RecordByRecord) {
        if (RecordByRecord) SetRecordReadFaultHook([](int32_t, int32_t) {});
        // Each from a filter set anew: two walks step from record to record, the count
        // collects the set.
        std::vector<int> out = Walk(true);
        Filter(text);
        std::vector<int> back = Walk(false);
        Filter(text);
        const int count = Table.RecordCount();
        SetRecordReadFaultHook(nullptr);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, out);
        EXPECT_EQ(count, static_cast<int>(out.size()));
        return out;
    };
    int nonEmpty = 0;
    for (int k = 0; k < 40; ++k) {
        text = condition(2);
        SCOPED_TRACE(text);
        Filter(text);
        const std::vector<int> expected = select(true);
        Filter(text);
        EXPECT_EQ(select(false), expected);
        nonEmpty += expected.empty() || static_cast<int>(expected.size()) == kRows ? 0 : 1;
    }
    EXPECT_GT(nonEmpty, 10);
}

INSTANTIATE_TEST_SUITE_P(Access, ScanWalk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Shared" : "Alone"; });
