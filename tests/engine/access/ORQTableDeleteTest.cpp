// Deleting through the table component until nothing is left: every position of a small
// view in physical order, by an ascending or a descending index, under a filter and
// under a range, on the in-memory engine and on a disk file of a single-user and a
// multi-user session, with and without a data link reading ahead; the view empty at the
// end, the records outside it kept, and the table taking appends again.
#include <algorithm>
#include <numeric>

#include "ORQDataSetTestFixture.h"

#include "classlib/DBFields.h"
#include "classlib/DateUtils.h"
#include "engine/access/ORQTable.h"
#include "engine/sql/ORQExpression.h"
#include "engine/storage/ORQBTreeRecordIndex.h"

using namespace dstest;
using namespace classlib;

namespace {

struct TEnvKind {
    TEngineKind Kind;
    bool MultiUser;
    const char* Name;
};

class TableDelete : public EngineTest, public ::testing::WithParamInterface<TEnvKind> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Env = std::make_unique<TEngineEnv>(GetParam().Kind, GetParam().MultiUser);
    }
    void TearDown() override {
        Env.reset();
        EngineTest::TearDown();
    }

    // STATIONS with N stored in the order given; IDX_N ascending, IDX_ND descending.
    void CreateStations(const std::vector<int>& Ns) {
        CreateNumberTable(Env->Name(), "STATIONS");
        TORQTable t;
        t.SetDatabaseName(Env->Name());
        t.SetTableName("STATIONS");
        t.Open();
        for (int n : Ns) Append(t, n);
    }
    static void Append(TORQTable& T, int N) {
        T.Append();
        T.FieldByName("N")->SetAsInteger(N);
        T.Post();
    }
    static int N(TORQTable& T) { return T.FieldByName("N")->AsInteger(); }
    static std::vector<int> Walk(TORQTable& T) {
        std::vector<int> out;
        for (T.First(); !T.Eof(); T.Next()) out.push_back(N(T));
        return out;
    }

    std::unique_ptr<TEngineEnv> Env;
};

// How the table is looked at; Shown is the view's order of the stored 20, 10, 30 (and
// the 5 and 40 a filter or range hides).
struct TView {
    const char* Name;
    const char* Index;
    const char* Filter;
    bool Range;
    std::vector<int> Shown;
};

const TView kViews[] = {
    {"physical order", "", "", false, {20, 10, 30}},
    {"ascending index", "IDX_N", "", false, {10, 20, 30}},
    {"descending index", "IDX_ND", "", false, {30, 20, 10}},
    {"filter", "", "N >= 10 AND N <= 30", false, {20, 10, 30}},
    {"filter on an index", "IDX_N", "N >= 10 AND N <= 30", false, {10, 20, 30}},
    // A lone bound on the index, the other end checked on the records: the index scan
    // starts at the tree's first (last) entry.
    {"lone upper bound on an index", "IDX_N", "N < 35 AND N <> 5", false, {10, 20, 30}},
    {"lone lower bound on an index", "IDX_N", "N > 7 AND N <> 40", false, {10, 20, 30}},
    {"lone bound on a descending index", "IDX_ND", "N <= 30 AND N <> 5", false, {30, 20, 10}},
    {"range", "IDX_N", "", true, {10, 20, 30}},
};

TEST_P(TableDelete, EveryPositionDeletesDownToAnEmptyViewThatTakesAppendsAgain) {
    for (const TView& v : kViews)
        for (size_t first = 0; first < 3; ++first)
            for (int linked : {0, 1}) {
                SCOPED_TRACE(std::string(v.Name) + ", deleting position " + std::to_string(first) +
                             (linked ? ", linked" : ""));
                const bool hides = *v.Filter != '\0' || v.Range;
                {
                    TORQTable drop;
                    drop.SetDatabaseName(Env->Name());
                    drop.SetTableName("STATIONS");
                    if (drop.Exists()) drop.DeleteTable();
                }
                CreateStations(hides ? std::vector<int>{20, 5, 10, 40, 30} : std::vector<int>{20, 10, 30});
                TORQTable t;
                t.SetDatabaseName(Env->Name());
                t.SetTableName("STATIONS");
                t.SetIndexName(v.Index);
                t.Open();
                TDataSource source(nullptr);
                TDataLink link;
                if (linked) {
                    source.SetDataSet(&t);
                    link.SetBufferCount(4);
                    link.SetDataSource(&source);
                }
                if (*v.Filter != '\0') {
                    t.SetFilterText(v.Filter);
                    t.SetFiltered(true);
                }
                if (v.Range) t.SetRange({Variant::FromInteger(10)}, {Variant::FromInteger(30)});
                ASSERT_EQ(Walk(t), v.Shown);

                std::vector<int> left = v.Shown;
                t.First();
                t.MoveBy(static_cast<int32_t>(first));
                size_t at = first;
                while (!left.empty()) {
                    ASSERT_EQ(N(t), left[at]);
                    ASSERT_EQ(Raised([&] { t.Delete(); }), "") << "deleting " << left[at];
                    left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
                    // The record after the deleted one, the one before it at the end.
                    if (at == left.size() && at > 0) --at;
                    if (left.empty()) break;
                    EXPECT_EQ(N(t), left[at]);
                    EXPECT_EQ(t.RecordCount(), static_cast<int32_t>(left.size()));
                    const std::vector<int> walked = Walk(t);
                    EXPECT_EQ(walked, left);
                    t.First();
                    t.MoveBy(static_cast<int32_t>(at));
                }
                EXPECT_TRUE(t.IsEmpty());
                EXPECT_TRUE(t.Bof());
                EXPECT_TRUE(t.Eof());
                EXPECT_EQ(t.RecordCount(), 0);
                EXPECT_EQ(t.State(), dsBrowse);
                EXPECT_NE(Raised([&] { t.Delete(); }).find("empty dataset"), std::string::npos);

                // The view takes an append and shows it; what it hid is still there.
                Append(t, 15);
                EXPECT_EQ(Walk(t), std::vector<int>{15});
                t.SetFiltered(false);
                if (v.Range) t.CancelRange();
                std::vector<int> all = Walk(t);
                std::sort(all.begin(), all.end());
                EXPECT_EQ(all, hides ? (std::vector<int>{5, 15, 40}) : std::vector<int>{15});
                t.Close();
                t.Open();
                EXPECT_EQ(t.RecordCount(), hides ? 3 : 1);
            }
}

// The receiver's clean-up: a log filtered on its date index below a date written as text
// (a lone bound: no Null bound joins it), the first record deleted until none is left; and
// the same from the other end, the last record deleted under a lower bound, where each
// delete steps back. The delete takes the record's key out of the index: one search from
// the root. The step to the next record goes on from the position the previous delete
// carried over its own entry; finding the record it steps from again made two searches,
// and searching at every step for where the scan starts (the tree's first entry) and for
// the bound's last entry made four. The filter, one indexed comparison, is prepared once
// for the whole clean-up, not again after each step's scan.
TEST_P(TableDelete, DeletingFromTheEndOfALoneBoundSearchesNoStart) {
    if (GetParam().Kind != ekDisk) GTEST_SKIP() << "the disk B-tree counts its searches";
    constexpr int kRows = 600, kKept = 200;
    const double day0 = 46000.0;
    {
        TORQTable t;
        t.SetDatabaseName(Env->Name());
        t.SetTableName("LOG");
        TORQAdvFieldDef* f = t.AdvFieldDefs().Add();
        f->Name = "RECEIVED";
        f->DataType = aftDateTime;
        TORQAdvIndexDef* i = t.AdvIndexDefs().Add();
        i->Name = "IDX_DT";
        i->Fields = "RECEIVED";
        i->Options = ixPrimary | ixUnique;
        t.CreateTable();
    }
    TORQTable t;
    t.SetDatabaseName(Env->Name());
    t.SetTableName("LOG");
    t.SetIndexName("IDX_DT");
    t.Open();
    for (int i = 0; i < kRows; ++i) {
        t.Append();
        t.FieldByName("RECEIVED")->SetAsDateTime(day0 + i);
        t.Post();
    }
    const auto day = [&] { return static_cast<int>(t.FieldByName("RECEIVED")->AsDateTime() - day0); };
    const auto bound = [&](int Day) { return "'" + FormatDateTime("yyyy-mm-dd hh:nn:ss", day0 + Day) + "'"; };
    for (const bool fromStart : {true, false}) {
        SCOPED_TRACE(fromStart ? "oldest first, below a bound" : "newest first, above a bound");
        // The first pass keeps days 400 .. 599; the second deletes 500 .. 599 of them.
        const int first = fromStart ? 0 : 599, count = fromStart ? kRows - kKept : 100;
        t.SetFilterText(fromStart ? "RECEIVED < " + bound(kRows - kKept) : "RECEIVED > " + bound(499));
        t.SetFiltered(true);
        Env->Db->StartTransaction();
        if (fromStart) t.First();
        else t.Last();
        const int64_t before = TORQBTreeRecordIndex::RootLoads();
        const int64_t directBefore = TORQBTreeRecordIndex::DirectDeletes();
        const int64_t preparesBefore = TORQExpression::Prepares();
        int deleted = 0;
        while (!t.IsEmpty()) {
            ASSERT_EQ(day(), fromStart ? first + deleted : first - deleted);
            t.Delete();
            ++deleted;
        }
        const int64_t searches = TORQBTreeRecordIndex::RootLoads() - before;
        const int64_t prepares = TORQExpression::Prepares() - preparesBefore;
        const int64_t direct = TORQBTreeRecordIndex::DirectDeletes() - directBefore;
        Env->Db->Commit(true);
        EXPECT_EQ(deleted, count);
        if (fromStart) {
            EXPECT_LE(searches, deleted + 20) << searches << " searches for " << deleted << " deletes";
        }
        // Each record's entry is taken out where the step left the cursor, without a search.
        EXPECT_GE(direct, deleted - 2) << direct << " of " << deleted << " entries removed in place";
        EXPECT_LE(prepares, 10) << prepares << " filter preparations for " << deleted << " deletes";
        t.SetFiltered(false);
    }
    std::vector<int> left;
    std::vector<TBookmark> marks;
    for (t.First(); !t.Eof(); t.Next()) {
        left.push_back(day());
        marks.push_back(t.GetBookmark());
    }
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), kRows - kKept);
    EXPECT_EQ(left, expected);
    // Records reached by their bookmarks, every other one: the entry goes out where the
    // delete's look for its neighbours found it, without a second search.
    const int64_t directBefore = TORQBTreeRecordIndex::DirectDeletes();
    for (std::size_t i = 0; i < marks.size(); i += 2) {
        t.GotoBookmark(marks[i]);
        ASSERT_EQ(day(), expected[i]);
        t.Delete();
    }
    EXPECT_GE(TORQBTreeRecordIndex::DirectDeletes() - directBefore, 48);
    left.clear();
    for (t.First(); !t.Eof(); t.Next()) left.push_back(day());
    expected.clear();
    for (int d = kRows - kKept + 1; d < kRows - kKept + 100; d += 2) expected.push_back(d);
    EXPECT_EQ(left, expected);
}

// Deleting hundreds of records one after the other through a view on an index, each
// delete's step going on from the position the previous delete carried over its entry:
// forward from the first record under a lone bound on an index of equal keys, backward
// from the last one, forward from the middle without a filter, on a descending index.
// Leaves empty and merge on the way. Each delete must land on the record the view showed
// after (before, at its end) the deleted one, and the indexes must agree with the records
// left after a reopen.
TEST_P(TableDelete, LongDeleteRunsThroughMergingLeavesLandOnTheViewsNextRecord) {
    constexpr int kRows = 900;
    struct TCase {
        const char* Name;
        const char* Index;
        const char* Filter;
        bool FromEnd;
        int StartAt;  // position in the view the deletes start at (FromEnd: counted from the end)
        int Deletes;  // -1: until the view is empty
    };
    const TCase cases[] = {
        {"equal keys under a lone bound, oldest first", "IDX_G", "G < 4", false, 0, -1},
        {"lower bound, newest first", "IDX_N", "N > 250", true, 0, -1},
        {"no filter, from the middle onwards", "IDX_N", "", false, 400, 450},
        {"descending index under a lone bound", "IDX_ND", "N < 700", false, 0, -1},
    };
    // N in a scattered order, so that record ids and keys go different ways.
    std::vector<int> order(kRows);
    std::iota(order.begin(), order.end(), 0);
    for (int i = 0; i < kRows; ++i) std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>((i * 7919) % kRows)]);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            TORQTable drop;
            drop.SetDatabaseName(Env->Name());
            drop.SetTableName("LOG");
            if (drop.Exists()) drop.DeleteTable();
            TORQTable t;
            t.SetDatabaseName(Env->Name());
            t.SetTableName("LOG");
            for (const char* name : {"N", "G"}) {
                TORQAdvFieldDef* f = t.AdvFieldDefs().Add();
                f->Name = name;
                f->DataType = aftInteger;
            }
            const struct {
                const char *Name, *Field;
                int Options;
            } indexes[] = {{"IDX_N", "N", ixPrimary | ixUnique}, {"IDX_ND", "N", ixDescending}, {"IDX_G", "G", 0}};
            for (const auto& x : indexes) {
                TORQAdvIndexDef* i = t.AdvIndexDefs().Add();
                i->Name = x.Name;
                i->Fields = x.Field;
                i->Options = x.Options;
            }
            t.CreateTable();
        }
        TORQTable t;
        t.SetDatabaseName(Env->Name());
        t.SetTableName("LOG");
        t.SetIndexName(c.Index);
        t.Open();
        for (int n : order) {
            t.Append();
            t.FieldByName("N")->SetAsInteger(n);
            t.FieldByName("G")->SetAsInteger(n % 9);
            t.Post();
        }
        if (*c.Filter != '\0') {
            t.SetFilterText(c.Filter);
            t.SetFiltered(true);
        }
        std::vector<int> view = Walk(t);
        ASSERT_GT(view.size(), 200u);
        const auto key = [&](int Of) { return std::string(c.Index) == "IDX_G" ? Of % 9 : Of; };
        EXPECT_TRUE(std::is_sorted(view.begin(), view.end(), [&](int A, int B) {
            return std::string(c.Index) == "IDX_ND" ? key(A) > key(B) : key(A) < key(B);
        }));
        std::vector<int> left = view;
        size_t at = c.FromEnd ? left.size() - 1 - static_cast<size_t>(c.StartAt) : static_cast<size_t>(c.StartAt);
        if (c.FromEnd) t.Last();
        else t.First();
        t.MoveBy(c.FromEnd ? -c.StartAt : c.StartAt);
        Env->Db->StartTransaction();
        const int deletes = c.Deletes < 0 ? static_cast<int>(left.size()) : c.Deletes;
        for (int d = 0; d < deletes; ++d) {
            ASSERT_EQ(N(t), left[at]) << "before delete " << d;
            t.Delete();
            left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
            if (left.empty()) break;
            // The record after the deleted one, the one before it at the end.
            if (at == left.size()) --at;
            ASSERT_EQ(N(t), left[at]) << "after delete " << d;
        }
        Env->Db->Commit(true);
        EXPECT_EQ(left.empty(), t.IsEmpty());
        EXPECT_EQ(Walk(t), left);
        // Every index holds the records left, and only them, after a reopen.
        std::vector<int> kept(order);
        for (int n : view)
            if (std::find(left.begin(), left.end(), n) == left.end()) kept.erase(std::find(kept.begin(), kept.end(), n));
        std::sort(kept.begin(), kept.end());
        t.Close();
        for (const char* index : {"IDX_N", "IDX_ND", "IDX_G"}) {
            SCOPED_TRACE(index);
            t.SetIndexName(index);
            t.SetFiltered(false);
            t.Open();
            std::vector<int> walked = Walk(t);
            EXPECT_EQ(walked.size(), kept.size());
            std::sort(walked.begin(), walked.end());
            EXPECT_EQ(walked, kept);
            t.Close();
        }
    }
}

// A delete checks the record against the table once more: after a delete of its own, one
// component's next record changed or deleted through another is not deleted, and stays
// as the other left it.
TEST_P(TableDelete, ARecordChangedOrGoneSinceItWasReadIsNotDeletedAfterADelete) {
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "deleted by the other" : "changed by the other");
        {
            TORQTable drop;
            drop.SetDatabaseName(Env->Name());
            drop.SetTableName("STATIONS");
            if (drop.Exists()) drop.DeleteTable();
        }
        CreateStations({10, 20, 30});
        TORQTable a, b;
        for (TORQTable* t : {&a, &b}) {
            t->SetDatabaseName(Env->Name());
            t->SetTableName("STATIONS");
            t->SetIndexName("IDX_N");
            t->Open();
        }
        a.First();
        ASSERT_EQ(Raised([&] { a.Delete(); }), "");
        ASSERT_EQ(N(a), 20);
        b.First();
        ASSERT_EQ(N(b), 20);
        if (gone) {
            b.Delete();
        } else {
            b.Edit();
            b.FieldByName("N")->SetAsInteger(25);
            b.Post();
        }
        EXPECT_NE(Raised([&] { a.Delete(); }).find(gone ? "# -7 " : "# -5 "), std::string::npos);
        b.Refresh();
        const std::vector<int> left = gone ? std::vector<int>{30} : std::vector<int>{25, 30};
        EXPECT_EQ(Walk(b), left);
    }
}

// A table whose delete runs its two halves apart: the delete, then the window's read
// again, with Between run where another thread's change could land.
class TSplitDeleteTable : public TORQTable {
public:
    void DeleteThen(const std::function<void()>& Between) {
        UpdateCursorPos();
        InternalDelete();
        Between();
        Resync(0);
    }
};

// The delete reads the record that becomes the position into the buffer the window's read
// after it reads into, and that read takes those bytes while nothing but the delete changed
// the records. A change of another component between the two is what the window shows.
TEST_P(TableDelete, AChangeBetweenADeleteAndTheWindowsReadIsShown) {
    struct TCase {
        const char* Name;
        const char* Filter;
        std::function<void(TORQTable&)> Change;
        int Shown;
        std::vector<int> Left;
    };
    const auto setN = [](int From, int To) {
        return [From, To](TORQTable& B) {
            ASSERT_TRUE(B.Locate("N", Variant::FromInteger(From), {}));
            B.Edit();
            B.FieldByName("N")->SetAsInteger(To);
            B.Post();
        };
    };
    const TCase cases[] = {
        {"nothing", "", [](TORQTable&) {}, 20, {20, 30}},
        {"the next record changed", "", setN(20, 25), 25, {25, 30}},
        {"the next record deleted",
         "",
         [](TORQTable& B) {
             ASSERT_TRUE(B.Locate("N", Variant::FromInteger(20), {}));
             B.Delete();
         },
         30,
         {30}},
        {"another record added", "", [](TORQTable& B) { Append(B, 40); }, 20, {20, 30, 40}},
        // The filter skips the 5 between them; the change leaves the next one outside.
        {"the filter's next record changed out of it", "N <> 5 AND N < 100", setN(20, 200), 30, {30}},
    };
    for (const TCase& k : cases) {
        SCOPED_TRACE(k.Name);
        {
            TORQTable drop;
            drop.SetDatabaseName(Env->Name());
            drop.SetTableName("STATIONS");
            if (drop.Exists()) drop.DeleteTable();
        }
        CreateStations({10, 5, 20, 30});
        TSplitDeleteTable a;
        TORQTable b;
        for (TORQTable* t : {static_cast<TORQTable*>(&a), &b}) {
            t->SetDatabaseName(Env->Name());
            t->SetTableName("STATIONS");
            t->SetIndexName("IDX_N");
            t->Open();
        }
        a.SetFilterText(*k.Filter != '\0' ? k.Filter : "N <> 5");
        a.SetFiltered(true);
        a.First();
        ASSERT_EQ(N(a), 10);
        ASSERT_EQ(Raised([&] { a.DeleteThen([&] { k.Change(b); }); }), "");
        EXPECT_EQ(N(a), k.Shown);
        EXPECT_EQ(Walk(a), k.Left);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, TableDelete,
                         ::testing::Values(TEnvKind{ekMemory, false, "Memory"}, TEnvKind{ekDisk, false, "Disk"},
                                           TEnvKind{ekDisk, true, "DiskMultiUser"}),
                         [](const ::testing::TestParamInfo<TEnvKind>& I) { return std::string(I.param.Name); });

}  // namespace
