// Navigation and editing through the dataset: record numbers, bookmarks, a 20-row data
// link, the cursor's result codes raised as engine errors in one process and against a
// forked process holding locks or changing records, and the missing-cursor guards.
#include "ORQDataSetTestFixture.h"

#include "LocalCursorFixture.h"
#include "classlib/VarUtils.h"

using namespace dstest;
using namespace classlib;

namespace {

// The log rows of this file carry their number in FREQ and their time in UTCRECEIVED,
// minute M at lctest's day zero.
void AppendLog(TTestDataSet& Ds, int M, const char* Station = "ST") {
    // Each call adds one posted row whose FREQ is M, so later checks can tell rows apart by FREQ
    // alone. Two calls with the same M give the same UTCRECEIVED, which the -8 test below relies
    // on as a duplicate key.
    Ds.Append();
    Ds.FieldByName("UTCRECEIVED")->SetAsDateTime(lctest::MinuteDate(M));
    Ds.FieldByName("FREQ")->SetAsInteger(M);
    Ds.FieldByName("STATION")->SetAsString(Station);
    Ds.Post();
}

// Reads the current record's FREQ, which is the row's number as AppendLog wrote it.
int Freq(TTestDataSet& Ds) { return Ds.FieldByName("FREQ")->AsInteger(); }

// The log with its primary key's constraint, and the extra constraints given.
void CreateLog(TEngineEnv& Env, TORQConstraintDefs* Constraints = nullptr) {
    TORQFieldDefs f;
    NavtexLogFields(f);
    TORQIndexDefs i;
    NavtexLogIndexes(i);
    TORQConstraintDefs none;
    // With no constraint set given, a local empty set stands in, so the table then carries only
    // the key's constraint made from the first index definition.
    TORQConstraintDefs& c = Constraints != nullptr ? *Constraints : none;
    IndexDefToConstraintDefs(*i.GetItem(0), c);
    Env.CreateTable("NAVTEXLOG", f, &i, &c);
}

// A link that records the first field of each row it sees.
class TRowLink : public TDataLink {
public:
    // Walks every row the link buffers (at most its buffer count), moving the link's active record
    // over each one. It then puts the active record back, so reading the window does not shift
    // what the link shows.
    std::vector<int> Rows() {
        std::vector<int> out;
        const int32_t old = ActiveRecord();
        for (int32_t r = 0; r < RecordCount(); ++r) {
            SetActiveRecord(r);
            out.push_back(DataSet()->FieldByName("FREQ")->AsInteger());
        }
        SetActiveRecord(old);
        return out;
    }
};

class Navigation : public EngineTest, public ::testing::WithParamInterface<TEngineKind> {};

// Fifty rows with FREQ 1..50 behind a link of twenty buffered rows; each step checks which twenty
// rows the window holds.
TEST_P(Navigation, ALinkOfTwentyRowsFollowsMovesAppendsDeletesAndFilters) {
    TEngineEnv env(GetParam());
    CreateLog(env);
    auto ds = env.Open("NAVTEXLOG");
    for (int m = 1; m <= 50; ++m) AppendLog(*ds, m);
    TDataSource source(nullptr);
    source.SetDataSet(ds.get());
    TRowLink link;
    link.SetBufferCount(20);
    link.SetDataSource(&source);
    // Each row of the link is the table's record at its number.
    auto rowsAt = [](int First, int N) {
        // Numbers First to First+N-1; for example, rowsAt(31, 20) gives 31..50, the window when
        // the last of fifty records sits at its bottom.
        std::vector<int> v;
        for (int i = 0; i < N; ++i) v.push_back(First + i);
        return v;
    };
    ds->First();
    EXPECT_EQ(link.Rows(), rowsAt(1, 20));
    EXPECT_EQ(ds->RecNo(), 1);
    ds->Last();
    EXPECT_EQ(link.Rows(), rowsAt(31, 20));
    EXPECT_EQ(ds->RecNo(), 50);
    // From record 50, a move of -25 lands on record 25. Only the contiguity of the window is
    // checked here, not where it starts.
    ds->MoveBy(-25);
    EXPECT_EQ(Freq(*ds), 25);
    EXPECT_EQ(ds->RecNo(), 25);
    const std::vector<int> seen = link.Rows();
    ASSERT_EQ(seen.size(), 20u);
    for (size_t r = 0; r < seen.size(); ++r) EXPECT_EQ(seen[r], seen[0] + static_cast<int>(r));
    ds->Prior();
    EXPECT_EQ(Freq(*ds), 24);

    // Appends through a second dataset show after a refresh.
    auto other = env.Open("NAVTEXLOG");
    // Rows 51..55 come from another dataset, so ds counts them only after its Refresh; Last then
    // shows 36..55.
    for (int m = 51; m <= 55; ++m) AppendLog(*other, m);
    ds->Refresh();
    ds->Last();
    EXPECT_EQ(link.Rows(), rowsAt(36, 20));
    EXPECT_EQ(ds->RecordCount(), 55);
    // Deletes close the window up.
    ds->SetRecNo(40);
    EXPECT_EQ(Freq(*ds), 40);
    // Deleting record 40 leaves the cursor on 41. At Last the window still ends at 55 with twenty
    // rows, so 35 comes in at the top: 35..39, then 41..55.
    ds->Delete();
    EXPECT_EQ(Freq(*ds), 41);
    EXPECT_EQ(ds->RecordCount(), 54);
    ds->Last();
    std::vector<int> tail = rowsAt(36, 20);
    tail.erase(std::find(tail.begin(), tail.end(), 40));
    tail.insert(tail.begin(), 35);
    EXPECT_EQ(link.Rows(), tail);
    // A filter change reads the window afresh.
    ds->SetFilter("FREQ>45");
    ds->SetFiltered(true);
    EXPECT_EQ(link.Rows(), rowsAt(46, 10));
    EXPECT_EQ(ds->RecordCount(), 10);
    EXPECT_EQ(Freq(*ds), 46);
    ds->SetFiltered(false);
    EXPECT_EQ(link.Rows(), rowsAt(1, 20));
}

TEST_P(Navigation, BookmarksSurviveInsertsAndDeletesAround) {
    TEngineEnv env(GetParam());
    CreateLog(env);
    auto ds = env.Open("NAVTEXLOG");
    // Ten rows, FREQ 10, 20, ... 100.
    for (int m = 10; m <= 100; m += 10) AppendLog(*ds, m);
    ASSERT_TRUE(ds->Locate("FREQ", Variant::FromInteger(50), 0));
    const TBookmark b50 = ds->GetBookmark();
    ASSERT_TRUE(ds->Locate("FREQ", Variant::FromInteger(80), 0));
    const TBookmark b80 = ds->GetBookmark();
    EXPECT_EQ(ds->CompareBookmarks(b50, b80), -1);
    EXPECT_EQ(ds->CompareBookmarks(b80, b50), 1);
    EXPECT_EQ(ds->CompareBookmarks(b50, b50), 0);
    // An empty bookmark compares after a set one, and two empty bookmarks compare equal.
    EXPECT_EQ(ds->CompareBookmarks({}, b50), 1);
    EXPECT_EQ(ds->CompareBookmarks(b50, {}), -1);
    EXPECT_EQ(ds->CompareBookmarks({}, {}), 0);
    // Rows are added and removed around the bookmarked records, and both bookmarks must still land
    // on their own records.
    for (int m : {45, 55, 5, 101}) AppendLog(*ds, m);
    ASSERT_TRUE(ds->Locate("FREQ", Variant::FromInteger(40), 0));
    ds->Delete();
    ASSERT_TRUE(ds->Locate("FREQ", Variant::FromInteger(60), 0));
    ds->Delete();
    ds->First();
    ds->GotoBookmark(b50);
    EXPECT_EQ(Freq(*ds), 50);
    ds->GotoBookmark(b80);
    EXPECT_EQ(Freq(*ds), 80);
    EXPECT_TRUE(ds->BookmarkValid(b50));
    // The bookmarked record goes: invalid, and it compares as record number -1.
    ds->GotoBookmark(b50);
    ds->Delete();
    EXPECT_FALSE(ds->BookmarkValid(b50));
    EXPECT_EQ(ds->CompareBookmarks(b50, b80), -1);
    EXPECT_EQ(ds->CompareBookmarks(b80, b50), 1);
    // The record after 50 is 70 here, not the appended 55, so 45 and 55 do not sit between them in
    // this order.
    EXPECT_EQ(Freq(*ds), 70) << "the delete moved on to the next record (60 is gone)";
    // Going to the invalid bookmark raises 10026 instead of moving.
    EXPECT_EQ(NativeCode([&] { ds->GotoBookmark(b50); }), 10026);
}

TEST_P(Navigation, SetRecNoPostsAPendingEditFirst) {
    TEngineEnv env(GetParam());
    CreateLog(env);
    auto ds = env.Open("NAVTEXLOG");
    for (int m = 1; m <= 10; ++m) AppendLog(*ds, m);
    int posts = 0;
    // Counts posts, which shows that moving by record number posted the pending edit exactly once.
    ds->AfterPost = [&](TDataSet*) { ++posts; };
    ds->SetRecNo(3);
    EXPECT_EQ(Freq(*ds), 3);
    ds->Edit();
    ds->FieldByName("STATION")->SetAsString("CHANGED");
    ds->SetRecNo(7);
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(ds->State(), dsBrowse);
    EXPECT_EQ(Freq(*ds), 7);
    ds->SetRecNo(3);
    EXPECT_EQ(ds->FieldByName("STATION")->AsString(), "CHANGED");
    EXPECT_EQ(ds->RecNo(), 3);
}

// TEMP tables take inserts only (query results): their edits are the results' tests.
INSTANTIATE_TEST_SUITE_P(Engines, Navigation, ::testing::Values(ekMemory, ekDisk),
                         [](const auto& I) { return KindName(I.param); });

// ---------------------------------------------------------------------------------
// Result codes in one process

using Results = EngineTest;

TEST_F(Results, AViolationRaisesMinus8WithItsTextAndTheInsertStays) {
    TEngineEnv env(ekDisk);
    TORQConstraintDefs constraints;
    constraints.AddNotNull()->TargetName = "STATION";
    CreateLog(env, &constraints);
    auto ds = env.Open("NAVTEXLOG");
    AppendLog(*ds, 1);
    // A NOT NULL field is a required field: the framework refuses before the engine.
    ds->Append();
    ds->FieldByName("UTCRECEIVED")->SetAsDateTime(lctest::MinuteDate(2));
    EXPECT_EQ(Raised([&] { ds->Post(); }), "Field 'STATION' must have a value");
    // A second record of the same key: the engine's -8 with the constraint's text.
    ds->FieldByName("UTCRECEIVED")->SetAsDateTime(lctest::MinuteDate(1));
    ds->FieldByName("STATION")->SetAsString("TWICE");
    std::string text;
    EXPECT_EQ(EngineCode([&] {
                  try {
                      ds->Post();
                  } catch (const EORQEngineError& e) {
                      text = e.what();
                      throw;
                  }
              }),
              -8);
    EXPECT_NE(text.find("Native error: 30"), std::string::npos) << text;
    // The refused insert stays open, so changing the key to minute 2 and posting again stores the
    // row.
    EXPECT_EQ(ds->State(), dsInsert);
    ds->FieldByName("UTCRECEIVED")->SetAsDateTime(lctest::MinuteDate(2));
    ds->Post();
    EXPECT_EQ(ds->RecordCount(), 2);
    // The framework's add hook: a violating record raises rather than passing as added.
    ds->Append();
    ds->FieldByName("UTCRECEIVED")->SetAsDateTime(lctest::MinuteDate(1));
    ds->FieldByName("STATION")->SetAsString("ADDED");
    // The add hook is given a duplicate key (minute 1) and raises -8. With minute 3 it succeeds,
    // and after Cancel the count of 3 shows that the hook's row stayed.
    EXPECT_EQ(EngineCode([&] { ds->InternalAddRecord(ds->Active(), true); }), -8);
    ds->FieldByName("UTCRECEIVED")->SetAsDateTime(lctest::MinuteDate(3));
    ds->InternalAddRecord(ds->Active(), true);
    ds->Cancel();
    ds->Refresh();
    EXPECT_EQ(ds->RecordCount(), 3);
    // The add hook outside an insert.
    EXPECT_EQ(NativeCode([&] { ds->InternalAddRecord(ds->Active(), true); }), 10076);
}

// A component that may have read its record long before its edit has the post read it
// again: another component's change in between is found (-4), on every engine, and the
// edit's values do not overwrite it.
TEST_F(Results, APostFindsAnotherComponentsChangeSinceItsRead) {
    // The same check runs once on each engine, each time with a fresh environment.
    for (TEngineKind kind : {ekMemory, ekDisk}) {
        SCOPED_TRACE(KindName(kind));
        TEngineEnv env(kind);
        CreateLog(env);
        auto mine = env.Open("NAVTEXLOG");
        for (int m = 1; m <= 3; ++m) AppendLog(*mine, m);
        auto theirs = env.Open("NAVTEXLOG");
        mine->First();
        theirs->First();
        // theirs changes the first record after mine has already read it. mine's post must find
        // that change (-4), and theirs still reads 100, not mine's 200.
        theirs->Edit();
        theirs->FieldByName("FREQ")->SetAsInteger(100);
        theirs->Post();
        mine->Edit();
        mine->FieldByName("FREQ")->SetAsInteger(200);
        EXPECT_EQ(EngineCode([&] { mine->Post(); }), -4);
        mine->Cancel();
        theirs->Refresh();
        EXPECT_EQ(Freq(*theirs), 100);
    }
}

TEST_F(Results, TemporaryTablesRefuseEditAndDeleteAndCancelPasses) {
    TEngineEnv env(ekTemp);
    CreateLog(env);
    TTestDataSet ds;
    ds.SetDatabaseName("TEMP");
    ds.TableName = "NAVTEXLOG";
    ds.Temporary = true;
    ds.Open();
    AppendLog(ds, 1);
    // On a TEMP table, Edit raises -9 and leaves the dataset browsing, and Delete raises -10.
    // Cancelling an Append raises nothing and leaves the one row.
    EXPECT_EQ(EngineCode([&] { ds.Edit(); }), -9);
    EXPECT_EQ(ds.State(), dsBrowse);
    EXPECT_EQ(EngineCode([&] { ds.Delete(); }), -10);
    ds.Append();
    EXPECT_EQ(EngineCode([&] { ds.Cancel(); }), 0);
    EXPECT_EQ(ds.RecordCount(), 1);
}

TEST_F(Results, ReadOnlyAndClosedDatasetsRefuseAndMissingCursorsAreNamed) {
    TEngineEnv env(ekMemory);
    CreateLog(env);
    auto ds = env.Open("NAVTEXLOG");
    AppendLog(*ds, 1);
    ds->Close();
    ds->SetReadOnly(true);
    ds->Open();
    EXPECT_FALSE(ds->CanModify());
    EXPECT_THROW(ds->Edit(), EDatabaseError);
    // On a read-only dataset, opening a blob stream for writing is refused with 10107.
    EXPECT_EQ(NativeCode([&] { ds->CreateBlobStream(ds->FieldByName("MSGTEXT"), bmWrite); }), 10107);
    ds->Close();
    // Nothing to reach the table through: each guard has its own code.
    TTestDataSet bare;
    // A dataset with no cursor reports zero records without raising, while each other call raises
    // its own code.
    EXPECT_EQ(bare.RecordCount(), 0);
    EXPECT_EQ(NativeCode([&] { bare.SwitchToIndex("IDX_DT"); }), 10059);
    EXPECT_EQ(NativeCode([&] { bare.HasRecords(); }), 10326);
    TORQVariant v;
    EXPECT_EQ(NativeCode([&] { bare.GetFieldValue(v, 0, false); }), 10315);
    EXPECT_EQ(NativeCode([&] { bare.SetFieldValue(v, 0, false); }), 10316);
    EXPECT_EQ(NativeCode([&] { bare.SetFilterExpression(nullptr); }), 10300);
    EXPECT_EQ(NativeCode([&] { bare.CopyFieldValue(0, false, ds.get(), 0); }), 10500);
    EXPECT_EQ(NativeCode([&] { bare.Locate("FREQ", Variant::FromInteger(1), 0); }), 10271);
    EXPECT_EQ(Raised([&] { bare.Open(); }), "DatabaseName property is blank");
    // A cursor that cannot be made.
    bare.SetDatabaseName("MEMORY");
    bare.TableName = "NAVTEXLOG";
    // Cursor creation fails with 20001, and the dataset is left inactive with no database and no
    // flags.
    bare.FailCursor = true;
    EXPECT_EQ(NativeCode([&] { bare.Open(); }), 20001);
    EXPECT_FALSE(bare.Active());
    EXPECT_EQ(bare.DatabaseFlags(), 0);
    EXPECT_EQ(bare.Database(), nullptr);
    // Another dataset as a copy destination must have a cursor.
    ds->Open();
    // A null copy destination raises 10503, and a destination dataset without a cursor raises
    // 10504.
    EXPECT_EQ(NativeCode([&] { ds->CopyFieldValue(0, false, nullptr, 0); }), 10503);
    EXPECT_EQ(NativeCode([&] { ds->CopyFieldValue(0, false, &bare, 0); }), 10504);
}

// ---------------------------------------------------------------------------------
// Result codes against a forked process

class ForkedResults : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        Env = std::make_unique<TEngineEnv>(ekDisk, true);
        CreateLog(*Env);
        Ds = Env->Open("NAVTEXLOG");
        // Each test starts from ten rows, FREQ 1..10, in a disk table that the child processes
        // open by its path.
        for (int m = 1; m <= 10; ++m) AppendLog(*Ds, m);
    }
    void TearDown() override {
        // The dataset was opened through Env, so it is released before the environment.
        Ds.reset();
        Env.reset();
        EngineTest::TearDown();
    }
    // Runs Action in a child with a connection of its own (another process's locks).
    int Child(const std::function<int(lctest::TCursor&)>& Action) {
        const std::string path = Env->Path;
        // The path and Action are captured by value for the child; the child's own connection
        // makes its locks another process's locks. The child's result is returned.
        return disktest::InChild([path, Action] {
            auto c = lctest::TConnection::Disk(path, true, "CHILD");
            lctest::TCursor cursor(*c, "NAVTEXLOG");
            cursor.Open();
            return Action(cursor);
        });
    }
    std::unique_ptr<disktest::HoldingChild> Holding(const std::function<int(lctest::TCursor&)>& Action) {
        const std::string path = Env->Path;
        return std::make_unique<disktest::HoldingChild>([path, Action] {
            // The connection and cursor are released or made with new and never freed. Whatever
            // Action takes therefore stays held after it returns, until the HoldingChild goes
            // away.
            auto* c = lctest::TConnection::Disk(path, true, "CHILD").release();
            auto* cursor = new lctest::TCursor(*c, "NAVTEXLOG");
            cursor->Open();
            return Action(*cursor);
        });
    }
    static int TakePostLock(lctest::TCursor& C) {
        auto* d = dynamic_cast<TORQDiskTableData*>(C.TableData);
        // Returns 0 when the post lock was taken and 1 when it was refused.
        return d->SetTableLock(C.Session->SessionID, ltPost, 1, 0, 1) ? 0 : 1;
    }
    static int TakeRecordLock(lctest::TCursor& C, int M) {
        // Returns 2 when row M is missing, 1 when the lock is refused (someone else holds it), and
        // 0 when the lock was taken. A taken lock is released at once, so the probe leaves nothing
        // held.
        if (!C.Seek(M)) return 2;
        auto* d = dynamic_cast<TORQDiskTableData*>(C.TableData);
        const bool had = d->LockRecord(C.Session->SessionID, C.CurrentRecordID, 0, 1);
        if (had) d->UnlockRecord(C.Session->SessionID, C.CurrentRecordID);
        return had ? 0 : 1;
    }

    lctest::TFakeTime Time;
    lctest::TTuningScope Tuning{lctest::ShortTuning()};
    std::unique_ptr<TEngineEnv> Env;
    std::unique_ptr<TTestDataSet> Ds;
};

TEST_F(ForkedResults, APostAgainstTheOthersPostLockRaisesMinus13AndARetryStoresIt) {
    ASSERT_TRUE(Ds->Locate("FREQ", Variant::FromInteger(4), 0));
    Ds->Edit();
    Ds->FieldByName("STATION")->SetAsString("RETRIED");
    // The child holds the post lock for as long as hold lives; SetupResult 0 confirms the lock was
    // taken.
    auto hold = Holding(TakePostLock);
    ASSERT_EQ(hold->SetupResult, 0);
    std::string text;
    EXPECT_EQ(EngineCode([&] {
                  try {
                      Ds->Post();
                  } catch (const EORQEngineError& e) {
                      text = e.what();
                      throw;
                  }
              }),
              -13);
    EXPECT_NE(text.find("Table is locked"), std::string::npos) << text;
    // The failed post keeps the edit open, so the retry below can store it.
    EXPECT_EQ(Ds->State(), dsEdit);
    int errors = 0;
    // On the first error the handler frees the other side and asks for a retry. The second Post
    // therefore succeeds with exactly one error reported.
    Ds->OnPostError = [&](TDataSet*, EDatabaseError&, TDataAction& Action) {
        ++errors;
        hold.reset();  // the other side lets go
        Action = daRetry;
    };
    Ds->Post();
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(Ds->State(), dsBrowse);
    // The child counts the rows whose field 7 reads RETRIED; exactly one shows that the retry
    // stored the edit once.
    EXPECT_EQ(Child([](lctest::TCursor& C) {
                  int n = 0;
                  C.First();
                  while (C.GetRecord(1) == 0) n += C.GetString(7) == "RETRIED";
                  return n;
              }),
              1);
}

TEST_F(ForkedResults, EditAndDeleteOfARecordTheOtherChangedOrDeleted) {
    struct Case {
        int M;
        bool Deletes;  // the other side deletes, else changes the record
        bool WeDelete;
        int32_t Code;
    };
    // The other side changes and we edit: -4. It deletes and we edit: -6. It changes and we
    // delete: -5. It deletes and we delete: -7.
    for (const Case& c : {Case{2, false, false, -4}, Case{3, true, false, -6}, Case{4, false, true, -5},
                          Case{5, true, true, -7}}) {
        SCOPED_TRACE(c.Code);
        ASSERT_TRUE(Ds->Locate("FREQ", Variant::FromInteger(c.M), 0));
        const int m = c.M;
        const bool deletes = c.Deletes;
        ASSERT_EQ(Child([m, deletes](lctest::TCursor& C) {
                      // Return codes 1 to 4 name the step that failed in the child, and 0 means
                      // its change went in.
                      if (!C.Seek(m)) return 1;
                      if (deletes) return C.Delete() == 0 ? 0 : 2;
                      if (C.BeginEdit() != 0) return 3;
                      C.SetString(7, "THEIRS");
                      return C.Post(false) == 0 ? 0 : 4;
                  }),
                  0);
        EXPECT_EQ(EngineCode([&] {
                      if (c.WeDelete)
                          Ds->Delete();
                      else
                          Ds->Edit();
                  }),
                  c.Code);
        // Each refusal leaves the dataset browsing. The Refresh makes the next case start from the
        // table as it now stands.
        EXPECT_EQ(Ds->State(), dsBrowse);
        Ds->Refresh();
    }
}

TEST_F(ForkedResults, ABookmarkOfARecordAnotherProcessDeletedIsInvalidAndComparesAsMinusOne) {
    ASSERT_TRUE(Ds->Locate("FREQ", Variant::FromInteger(8), 0));
    const TBookmark b8 = Ds->GetBookmark();
    Ds->Next();
    const TBookmark b9 = Ds->GetBookmark();
    EXPECT_TRUE(Ds->BookmarkValid(b8));
    // Another process deletes record 8. Its bookmark turns invalid while record 9's bookmark stays
    // valid.
    ASSERT_EQ(Child([](lctest::TCursor& C) { return C.Seek(8) && C.Delete() == 0 ? 0 : 1; }), 0);
    EXPECT_FALSE(Ds->BookmarkValid(b8));
    EXPECT_TRUE(Ds->BookmarkValid(b9));
    EXPECT_EQ(Ds->CompareBookmarks(b8, b9), -1);
    EXPECT_EQ(Freq(*Ds), 9) << "the position is kept";
}

TEST_F(ForkedResults, ClosingInEditReleasesTheRecordLock) {
    ASSERT_TRUE(Ds->Locate("FREQ", Variant::FromInteger(6), 0));
    Ds->Edit();
    // The open edit holds row 6's lock, so the child's probe is refused. Once the dataset closes,
    // the probe gets the lock.
    EXPECT_EQ(Child([](lctest::TCursor& C) { return TakeRecordLock(C, 6); }), 1) << "the edit holds it";
    Ds->Close();
    EXPECT_EQ(Child([](lctest::TCursor& C) { return TakeRecordLock(C, 6); }), 0);
}

}  // namespace

namespace {

using IndexHelpers = EngineTest;

TEST_F(IndexHelpers, TheKeyStateTakesOnlyIndexFieldsAndTheHelpersFollowTheIndex) {
    TEngineEnv env(ekMemory);
    CreateLog(env);
    auto ds = env.Open("NAVTEXLOG");
    AppendLog(*ds, 1);
    // With no index chosen there are no index fields; IDX_DT has a single field, numbered 1, that
    // is 8 bytes long.
    EXPECT_TRUE(ds->IndexFieldNumbers().empty());
    ds->SwitchToIndex("IDX_DT");
    ASSERT_EQ(ds->IndexFieldNumbers(), std::vector<int32_t>{1});
    EXPECT_EQ(ds->IndexFieldsSize(), 8);
    EXPECT_FALSE(ds->HasRecords());
    // The set-key state writes the current key buffer; a field outside the index, or a
    // calculated one, is refused with its display name.
    TORQDataSet::TKeyBuffer& key = ds->KeyBuffer(TORQDataSet::kiLookup);
    // In the set-key state, field writes go to the lookup key buffer rather than the record.
    // UTCRECEIVED is accepted there, while FREQ is refused.
    ds->SetCurrentKeyBuffer(&key);
    const TDataSetState old = ds->SetTempState(dsSetKey);
    // The display label is set so that the refusal's text names the field as Frequency.
    ds->FieldByName("FREQ")->SetDisplayLabel("Frequency");
    EXPECT_EQ(Raised([&] { ds->FieldByName("FREQ")->SetAsInteger(5); }),
              "Field Frequency is not in the current index - Native error: 20019");
    ds->FieldByName("UTCRECEIVED")->SetAsDateTime(lctest::MinuteDate(9));
    EXPECT_NEAR(ds->FieldByName("UTCRECEIVED")->AsDateTime(), lctest::MinuteDate(9), 1e-9);
    // The old state comes back and the key buffer is cleared. The record still holds minute 1, not
    // the minute 9 written as a key.
    ds->RestoreState(old);
    ds->SetCurrentKeyBuffer(nullptr);
    EXPECT_NEAR(ds->FieldByName("UTCRECEIVED")->AsDateTime(), lctest::MinuteDate(1), 1e-9) << "the record is untouched";
    // A range marked in the current range buffers is reset once.
    ds->KeyBuffer(TORQDataSet::kiCurRangeStart).Modified = true;
    EXPECT_TRUE(ds->ResetRange());
    EXPECT_FALSE(ds->ResetRange());
    // An index the cursor does not know.
    ds->Cursor()->IndexName = "IDX_NONE";
    // The cursor names an index it does not have, so building the field list raises 10325.
    // Switching to the empty name returns to no index fields.
    EXPECT_EQ(NativeCode([&] { ds->BuildIndexFieldList(); }), 10325);
    ds->SwitchToIndex("");
    EXPECT_TRUE(ds->IndexFieldNumbers().empty());
}

}  // namespace
