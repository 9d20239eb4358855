// Multi-user steps of a cursor that nothing was committed around take no read lock: the
// table's state and pages read under the last lock period still stand while the header's
// change counter does, and after a commit the state is read again between two readings of
// the counter. A commit of another process before a step, or while one runs, is seen by
// that step, which is tried again once the commit is over.
#include <gtest/gtest.h>

#include <functional>

#include "LocalCursorFixture.h"
#include "engine/storage/ORQDiskTable.h"
#include "engine/storage/ORQDiskTableTestAccess.h"
#include "engine/storage/ORQTableLocks.h"

namespace lctest {
namespace {

constexpr int64_t Rows = 40;
constexpr int64_t Target = 17;

int64_t DistOf(int64_t Minute) { return Minute * 10; }
std::string TextOf(int64_t Minute) { return "ZCZC " + std::to_string(Minute) + std::string(150, 'Q') + " NNNN"; }

// Sets Target's distance and memo through a cursor of C and commits.
int ChangeTarget(TConnection& C, int64_t Dist, const std::string& Text) {
    TCursor w(C, "NAVTEXLOG");
    w.Open();
    if (!w.Seek(Target)) return 1;
    if (w.BeginEdit() != 0) return 2;
    w.SetInt(fDist, Dist);
    w.SetText(fText, Text, false);
    return w.Post(false) == 0 ? 0 : 3;
}

// The memo as a browsing reader reads it, by value.
std::string Memo(TCursor& R) {
    std::string bytes;
    bool opened = false;
    R.ReadBlobValue(false, false, true, fText, bytes, opened);
    return opened ? bytes : "<nil>";
}

class UnlockedStep : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestEngine();
        Path = CreateDatabaseFile(Dir);
        Reader = TConnection::Disk(Path, true);
        CreateLog(*Reader, ekDisk);
        TCursor a(*Reader, "NAVTEXLOG");
        a.Open();
        for (int64_t m = 0; m < Rows; ++m) {
            a.FillLog(m, 1, "A", "UNID", 518, static_cast<int32_t>(DistOf(m)));
            a.SetText(fText, TextOf(m));
            ASSERT_EQ(a.Post(true), 0);
        }
    }
    void TearDown() override {
        TORQDiskTableTestAccess::UnlockedReadProbe() = nullptr;
        TORQDiskTableTestAccess::UnlockedStateProbe() = nullptr;
        Reader.reset();
        StopTestEngine();
    }

    int64_t LockRequests() const { return Reader->DiskData()->TableLockManager()->Counters().Requests; }

    disktest::TempDir Dir;
    std::string Path;
    std::unique_ptr<TConnection> Reader;
};

TEST_F(UnlockedStep, AScanNothingWasCommittedAroundTakesTheReadLockOnlyToLoadTheTable) {
    TCursor r(*Reader, "NAVTEXLOG");
    r.Open();
    const int64_t before = LockRequests();
    r.First();
    int64_t rows = 0;
    while (r.GetRecord(gmNext) == grOK) {
        EXPECT_EQ(r.GetInt(fDist), DistOf(rows));
        EXPECT_EQ(Memo(r), TextOf(rows));
        ++rows;
    }
    EXPECT_EQ(rows, Rows);
    // The first step and the first memo read load the table's state under a lock; every
    // later step and memo read stands on them (one bracket a row before: 40 and more).
    EXPECT_LE(LockRequests() - before, 4);
    // And backwards the same.
    const int64_t back = LockRequests();
    EXPECT_EQ(r.Walk(fDist, true).size(), static_cast<size_t>(Rows));
    EXPECT_LE(LockRequests() - back, 2);
    // Look-ups by key too.
    const int64_t lookups = LockRequests();
    for (int64_t m = 3; m < Rows; m += 7) {
        ASSERT_TRUE(r.Locate({"UTCRECEIVED"}, classlib::Variant::FromDate(MinuteDate(m)), 0));
        EXPECT_EQ(r.GetInt(fDist), DistOf(m));
        EXPECT_EQ(Memo(r), TextOf(m));
    }
    EXPECT_FALSE(r.Locate({"UTCRECEIVED"}, classlib::Variant::FromDate(MinuteDate(Rows + 5)), 0));
    EXPECT_LE(LockRequests() - lookups, 2);
}

TEST_F(UnlockedStep, ACommitOfAnotherProcessBetweenTwoStepsOnOnePageIsSeenByTheNextStep) {
    TCursor r(*Reader, "NAVTEXLOG");
    r.Open();
    ASSERT_TRUE(r.Seek(Target - 1));
    EXPECT_EQ(Memo(r), TextOf(Target - 1));
    // Unlocked from here on: the steps within the page take no lock.
    const int64_t unlocked = TORQDiskTableTestAccess::UnlockedReads();
    ASSERT_EQ(r.GetRecord(gmNext), grOK);
    ASSERT_EQ(r.GetRecord(gmPrior), grOK);
    EXPECT_EQ(r.Minute(), Target - 1);
    EXPECT_GE(TORQDiskTableTestAccess::UnlockedReads() - unlocked, 2);
    EXPECT_EQ(Memo(r), TextOf(Target - 1));
    ASSERT_EQ(InChild(Path, [](TConnection& C) { return ChangeTarget(C, 2, "CHANGED"); }), 0);
    // The step reads the table's state again without a lock, and the changed page with it.
    const int64_t before = LockRequests();
    const int64_t states = TORQDiskTableTestAccess::UnlockedStateReads();
    ASSERT_EQ(r.GetRecord(gmNext), grOK);
    EXPECT_EQ(r.Minute(), Target);
    EXPECT_EQ(r.GetInt(fDist), 2);
    EXPECT_EQ(Memo(r), "CHANGED");
    EXPECT_EQ(LockRequests() - before, 0);
    EXPECT_EQ(TORQDiskTableTestAccess::UnlockedStateReads() - states, 1);
    // The rest of the scan goes on unlocked again and reads what the file holds.
    const int64_t again = TORQDiskTableTestAccess::UnlockedReads();
    for (int64_t m = Target + 1; m < Rows; ++m) {
        ASSERT_EQ(r.GetRecord(gmNext), grOK);
        EXPECT_EQ(r.GetInt(fDist), DistOf(m));
        EXPECT_EQ(Memo(r), TextOf(m));
    }
    EXPECT_GE(TORQDiskTableTestAccess::UnlockedReads() - again, Rows - Target - 2);
}

TEST_F(UnlockedStep, ACommitWhileAStepRunsUnlockedHasTheStepReadAgainAfterIt) {
    TCursor r(*Reader, "NAVTEXLOG");
    r.Open();
    ASSERT_TRUE(r.Seek(Target - 1));
    EXPECT_EQ(Memo(r), TextOf(Target - 1));
    ASSERT_EQ(r.GetRecord(gmNext), grOK);
    ASSERT_EQ(r.GetRecord(gmPrior), grOK);
    // The next step reads the record as it was, then another process commits a change of
    // it before the step is over: what it read does not stand.
    int child = -1;
    TORQDiskTableTestAccess::UnlockedReadProbe() = [&] {
        if (child >= 0) return;
        child = InChild(Path, [](TConnection& C) { return ChangeTarget(C, 3, "DURING"); });
    };
    const int64_t refused = TORQDiskTableTestAccess::UnlockedReadsRefused();
    const int64_t before = LockRequests();
    ASSERT_EQ(r.GetRecord(gmNext), grOK);
    TORQDiskTableTestAccess::UnlockedReadProbe() = nullptr;
    ASSERT_EQ(child, 0);
    EXPECT_EQ(TORQDiskTableTestAccess::UnlockedReadsRefused() - refused, 1);
    // The commit is over when the step finds it: tried again at once, still unlocked.
    EXPECT_EQ(LockRequests() - before, 0);
    EXPECT_EQ(r.Minute(), Target);
    EXPECT_EQ(r.GetInt(fDist), 3);
    EXPECT_EQ(Memo(r), "DURING");
    // Where the refused step left the cursor: the next one goes on from the record.
    ASSERT_EQ(r.GetRecord(gmNext), grOK);
    EXPECT_EQ(r.Minute(), Target + 1);
    EXPECT_EQ(Memo(r), TextOf(Target + 1));
}

TEST_F(UnlockedStep, ACommitAcrossAStepThatReadsTheStateAgainHasItReadAgainAfterIt) {
    // A first commit makes the next step read the state again; a second one comes while it
    // reads it (or, once the state stands, while the step reads on). What was read across
    // the second never stands: the step is tried again after it, still without a lock,
    // and gives the second commit's record.
    struct TCase {
        const char* Name;
        std::function<void()>& Probe;
        int64_t StatesRefused, StepsRefused;
    };
    const TCase cases[] = {
        {"during the state's read", TORQDiskTableTestAccess::UnlockedStateProbe(), 1, 0},
        {"during the step after it", TORQDiskTableTestAccess::UnlockedReadProbe(), 0, 1},
    };
    int round = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ++round;
        TCursor r(*Reader, "NAVTEXLOG");
        r.Open();
        ASSERT_TRUE(r.Seek(Target - 1));
        ASSERT_EQ(r.GetRecord(gmNext), grOK);
        ASSERT_EQ(r.GetRecord(gmPrior), grOK);
        ASSERT_EQ(InChild(Path, [&](TConnection& C) { return ChangeTarget(C, 10 * round, "FIRST"); }), 0);
        int child = -1;
        c.Probe = [&] {
            if (child >= 0) return;
            child = InChild(Path, [&](TConnection& C) { return ChangeTarget(C, 10 * round + 1, "SECOND"); });
        };
        const int64_t states = TORQDiskTableTestAccess::UnlockedStateReadsRefused();
        const int64_t steps = TORQDiskTableTestAccess::UnlockedReadsRefused();
        const int64_t before = LockRequests();
        ASSERT_EQ(r.GetRecord(gmNext), grOK);
        c.Probe = nullptr;
        ASSERT_EQ(child, 0);
        EXPECT_EQ(TORQDiskTableTestAccess::UnlockedStateReadsRefused() - states, c.StatesRefused);
        EXPECT_EQ(TORQDiskTableTestAccess::UnlockedReadsRefused() - steps, c.StepsRefused);
        EXPECT_EQ(LockRequests() - before, 0);
        EXPECT_EQ(r.Minute(), Target);
        EXPECT_EQ(r.GetInt(fDist), 10 * round + 1);
        EXPECT_EQ(Memo(r), "SECOND");
        ASSERT_EQ(r.GetRecord(gmNext), grOK);
        EXPECT_EQ(r.Minute(), Target + 1);
        EXPECT_EQ(Memo(r), TextOf(Target + 1));
    }
}

TEST_F(UnlockedStep, ReadersStepUnlockedAcrossEveryCommitOfAnotherProcess) {
    // One commit between every two steps of a scan: each step reads the new state and the
    // changed record without a lock, so no commit sends a reader to queue for one.
    TCursor r(*Reader, "NAVTEXLOG");
    r.Open();
    ASSERT_TRUE(r.Seek(0));
    EXPECT_EQ(Memo(r), TextOf(0));
    ASSERT_EQ(r.GetRecord(gmNext), grOK);
    EXPECT_EQ(Memo(r), TextOf(1));
    const int64_t before = LockRequests();
    const int64_t states = TORQDiskTableTestAccess::UnlockedStateReads();
    for (int64_t m = 2; m < Rows; ++m) {
        const auto change = [&](TConnection& C) { return ChangeTarget(C, 1000 + m, "AT " + std::to_string(m)); };
        ASSERT_EQ(InChild(Path, change), 0);
        ASSERT_EQ(r.GetRecord(gmNext), grOK);
        ASSERT_EQ(r.Minute(), m);
        EXPECT_EQ(r.GetInt(fDist), m == Target ? 1000 + m : DistOf(m));
        EXPECT_EQ(Memo(r), m == Target ? "AT " + std::to_string(m) : TextOf(m));
    }
    EXPECT_EQ(LockRequests() - before, 0);
    EXPECT_EQ(TORQDiskTableTestAccess::UnlockedStateReads() - states, Rows - 2);
}

TEST_F(UnlockedStep, ASessionWithAChangeOfItsOwnStepsUnderTheLock) {
    TCursor r(*Reader, "NAVTEXLOG");
    r.Open();
    ASSERT_TRUE(r.Seek(Target - 1));
    Reader->S.StartTransaction();
    ASSERT_EQ(ChangeTarget(*Reader, 4, "OWN"), 0);
    const int64_t unlocked = TORQDiskTableTestAccess::UnlockedReads();
    ASSERT_EQ(r.GetRecord(gmNext), grOK);
    EXPECT_EQ(r.GetInt(fDist), 4);
    EXPECT_EQ(Memo(r), "OWN");
    EXPECT_EQ(TORQDiskTableTestAccess::UnlockedReads(), unlocked);
    Reader->S.Rollback();
    ASSERT_EQ(r.GetRecord(gmPrior), grOK);
    ASSERT_EQ(r.GetRecord(gmNext), grOK);
    EXPECT_EQ(r.GetInt(fDist), DistOf(Target));
    EXPECT_EQ(Memo(r), TextOf(Target));
}

}  // namespace
}  // namespace lctest
