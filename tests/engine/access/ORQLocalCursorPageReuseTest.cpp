// Reads of several records of one record page take the page from the cache once or twice
// and then read the record manager's copy of its bytes. Whatever changes what a session
// sees of the page between two reads (a write of any cursor, another session's commit,
// a rollback, another process's commit) is seen by the next read.
#include <gtest/gtest.h>


#include "LocalCursorFixture.h"
#include "engine/storage/ORQDiskPageManager.h"
#include "engine/storage/ORQRecordPages.h"

namespace lctest {
namespace {

constexpr int64_t Rows = 12;  // a few records, all on the table's first record page
constexpr int64_t Target = 7;

int64_t DistOf(int64_t Minute) { return Minute * 10; }

class PageReuse : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestEngine();
        Path = CreateDatabaseFile(Dir);
    }
    void TearDown() override { StopTestEngine(); }

    void MakeLog(TConnection& C) {
        CreateLog(C, ekDisk);
        TCursor a(C, "NAVTEXLOG");
        a.Open();
        for (int64_t m = 0; m < Rows; ++m) {
            a.FillLog(m, 1, "A", "UNID", 518, static_cast<int32_t>(DistOf(m)));
            ASSERT_EQ(a.Post(true), 0);
        }
    }

    // The record of Target read three times where it stands: the later reads come from
    // the kept copy of its page.
    static int64_t ReadThrice(TCursor& R) {
        const int64_t before = TORQDiskRecordManager::KeptPageReads();
        int64_t dist = -1;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(R.GetRecord(gmCurrent), grOK);
            dist = R.GetInt(fDist);
        }
        EXPECT_GE(TORQDiskRecordManager::KeptPageReads() - before, 1) << "the page copy was not read";
        return dist;
    }

    // Sets Target's distance through a cursor of C.
    static int SetDist(TConnection& C, int64_t Dist) {
        TCursor w(C, "NAVTEXLOG");
        w.Open();
        if (!w.Seek(Target)) return 1;
        if (w.BeginEdit() != 0) return 2;
        w.SetInt(fDist, Dist);
        return w.Post(false) == 0 ? 0 : 3;
    }

    disktest::TempDir Dir;
    std::string Path;
};

TEST_F(PageReuse, ReadsFromOnePageTakeThePageOnlyUntilTheCopyIsMade) {
    auto c = TConnection::Disk(Path, false);
    MakeLog(*c);
    TCursor r(*c, "NAVTEXLOG");
    r.Open();
    const int64_t kept = TORQDiskRecordManager::KeptPageReads();
    const int64_t pages = TORQDiskPageManager::PageRequests();
    std::vector<int64_t> dists = r.Walk(fDist);
    ASSERT_EQ(dists.size(), static_cast<size_t>(Rows));
    for (int64_t m = 0; m < Rows; ++m) EXPECT_EQ(dists[static_cast<size_t>(m)], DistOf(m));
    // The first step finds the page by the index of pages; the next two take it, the rest
    // read the copy.
    EXPECT_GE(TORQDiskRecordManager::KeptPageReads() - kept, Rows - 3);
    EXPECT_LE(TORQDiskPageManager::PageRequests() - pages, 8);
}

// A delete reads its record once more without keeping a copy of the page it changes at
// once (the cursor's check of the record before it too); reads after it keep their copy
// again.
TEST_F(PageReuse, ReadsAfterADeleteReadTheirPageCopyAgain) {
    for (const bool byCursor : {false, true}) {
        SCOPED_TRACE(byCursor ? "the cursor's delete" : "the table's delete");
        disktest::TempDir dir;
        auto c = TConnection::Disk(CreateDatabaseFile(dir), false);
        MakeLog(*c);
        TCursor r(*c, "NAVTEXLOG");
        r.Open();
        ASSERT_TRUE(r.Seek(Target));
        if (byCursor)
            ASSERT_EQ(r.Delete(), 0);
        else  // the table's own delete, which reads the record itself (as a clean-up by record does)
            ASSERT_TRUE(r.TableData->DeleteRecord(&r));
        const int64_t kept = TORQDiskRecordManager::KeptPageReads();
        const std::vector<int64_t> dists = r.Walk(fDist);
        ASSERT_EQ(dists.size(), static_cast<size_t>(Rows - 1));
        EXPECT_GE(TORQDiskRecordManager::KeptPageReads() - kept, Rows - 4);
        ASSERT_TRUE(r.Seek(Target + 1));
        EXPECT_EQ(ReadThrice(r), DistOf(Target + 1));
    }
}

// The changes another cursor, session or process makes between reads of one page.
enum TChange { chOwnCursorUncommitted, chOtherSessionCommitsLater, chOwnRollback, chOtherSession, chOtherProcess };

struct TCase {
    const char* Name;
    TChange Change;
    bool MultiUser;
};

class PageReuseChange : public PageReuse, public ::testing::WithParamInterface<TCase> {};

TEST_P(PageReuseChange, TheNextReadSeesWhatTheSessionWouldSeeOfThePage) {
    const TCase& p = GetParam();
    auto a = TConnection::Disk(Path, p.MultiUser);
    MakeLog(*a);
    auto b = TConnection::Disk(Path, p.MultiUser);  // another session of the same database
    TCursor r(*a, "NAVTEXLOG");
    r.Open();
    ASSERT_TRUE(r.Seek(Target));
    ASSERT_EQ(ReadThrice(r), DistOf(Target));
    switch (p.Change) {
        case chOwnCursorUncommitted:
            // A write through another cursor of the reader's own session, in its transaction.
            a->S.StartTransaction();
            ASSERT_EQ(SetDist(*a, 1), 0);
            EXPECT_EQ(ReadThrice(r), 1);
            a->S.Rollback();
            break;
        case chOtherSessionCommitsLater:
            // The reader keeps seeing the committed page while the other session's change
            // is its own, then the change once committed.
            b->S.StartTransaction();
            ASSERT_EQ(SetDist(*b, 2), 0);
            EXPECT_EQ(ReadThrice(r), DistOf(Target));
            b->S.Commit(false);
            break;
        case chOwnRollback:
            // The reader's session's own change, read from the copy, then rolled back.
            a->S.StartTransaction();
            ASSERT_EQ(SetDist(*a, 3), 0);
            EXPECT_EQ(ReadThrice(r), 3);
            a->S.Rollback();
            break;
        case chOtherSession:
            ASSERT_EQ(SetDist(*b, 2), 0);
            break;
        case chOtherProcess:
            ASSERT_EQ(InChild(Path, [](TConnection& C) { return SetDist(C, 2); }), 0);
            break;
    }
    const int64_t expected = p.Change == chOwnCursorUncommitted || p.Change == chOwnRollback ? DistOf(Target) : 2;
    EXPECT_EQ(r.GetRecord(gmCurrent), grOK);
    EXPECT_EQ(r.GetInt(fDist), expected);
    // And so do steps from the record's neighbour.
    ASSERT_TRUE(r.Seek(Target - 1));
    EXPECT_EQ(r.GetRecord(gmNext), grOK);
    EXPECT_EQ(r.Minute(), Target);
    EXPECT_EQ(r.GetInt(fDist), expected);
}

INSTANTIATE_TEST_SUITE_P(Changes, PageReuseChange,
                         ::testing::Values(TCase{"OwnCursorUncommitted", chOwnCursorUncommitted, false},
                                           TCase{"OtherSessionCommitsLater", chOtherSessionCommitsLater, false},
                                           TCase{"OwnRollback", chOwnRollback, false},
                                           TCase{"OtherSession", chOtherSession, false},
                                           TCase{"OtherSessionMultiUser", chOtherSession, true},
                                           TCase{"OtherProcess", chOtherProcess, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace lctest
