// Commits cut short on a disk database. A forked child runs one change and, at the N-th
// write, size change or sync of any file of the database, is killed, or has that call
// fail once, or has every call fail from there on; a power cut also drops what each file
// took after its last sync. The reopened database then holds the table wholly as before
// or wholly as after the change (every row, memo and index, checked against a model),
// opens without asking for repair, and takes a change again. A failure that was reported
// leaves the table as before, a success as after, in the failing process too.
//
// For a change made in one commit, the free-space map a fresh open reads is also checked at
// every point: the pages marked used are exactly those of the file before the change (the
// pages its transaction had allocated never reached the file's map, or were given back) or
// exactly those of the change completed.
//
// Every point is swept when there are few; otherwise a seeded sample of them, all of them
// with TILO_JOURNAL_SWEEP=1.
#include "CommitJournalFixture.h"

#include <sys/sysmacros.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

namespace {

class CommitJournalWorks : public CommitJournal, public ::testing::WithParamInterface<int> {};

TEST_P(CommitJournalWorks, KilledCommitIsWholeOrAbsent) { Sweep(Works()[GetParam()], TFault::Kill, 14); }
TEST_P(CommitJournalWorks, PowerCutCommitIsWholeOrAbsent) { Sweep(Works()[GetParam()], TFault::PowerCut, 14); }
// Every write since the last sync torn after its first sector instead of lost whole.
TEST_P(CommitJournalWorks, TornPowerCutCommitIsWholeOrAbsent) { Sweep(Works()[GetParam()], TFault::TornCut, 6); }
// Some of the writes since the last sync kept whole, others lost, whatever their order: a
// commit's pages kept without the state mark written before them, a journal's seal kept
// without the records before it.
TEST_P(CommitJournalWorks, ScatteredPowerCutCommitIsWholeOrAbsent) {
    Sweep(Works()[GetParam()], TFault::ScatteredCut, 8);
}
TEST_P(CommitJournalWorks, FailingCallReportsWhatHappened) {
    Sweep(Works()[GetParam()], TFault::FailOnce, 8);
    Sweep(Works()[GetParam()], TFault::FailOn, 8);
}
// The same with the file shared (multi-user): allocations marked at once and listed.
TEST_P(CommitJournalWorks, SharedKilledCommitIsWholeOrAbsent) { Sweep(Works()[GetParam()], TFault::Kill, 14, true); }
TEST_P(CommitJournalWorks, SharedPowerCutCommitIsWholeOrAbsent) {
    Sweep(Works()[GetParam()], TFault::PowerCut, 10, true);
}
// Every state a power cut leaves copied into new files (a folder copied, restored or moved
// to another disk) before the reopen: the journal and the lists still belong to the file.
TEST_P(CommitJournalWorks, PowerCutCommitInACopiedFolderIsWholeOrAbsent) {
    Sweep(Works()[GetParam()], TFault::TornCut, 5, false, true);
    Sweep(Works()[GetParam()], TFault::ScatteredCut, 8, false, true);
}
TEST_P(CommitJournalWorks, SharedPowerCutCommitInACopiedFolderIsWholeOrAbsent) {
    Sweep(Works()[GetParam()], TFault::PowerCut, 6, true, true);
}
TEST_P(CommitJournalWorks, SharedFailingCallReportsWhatHappened) {
    Sweep(Works()[GetParam()], TFault::FailOnce, 5, true);
    Sweep(Works()[GetParam()], TFault::FailOn, 5, true);
}

// A transaction that allocated pages (rows and memos enough to grow the file) and never
// committed: killed before its commit, or rolled back. A fresh open's map shows exactly the
// pages used that it showed before, and the table is as before. Sharing the file, the killed
// writer left its allocation list: the next open, multi-user (as the next connection to get
// its session number) or single-user, gives the pages back and removes the list.
TEST_F(CommitJournal, PagesOfATransactionThatNeverCommitsAreGivenBack) {
    struct TCase {
        const char* Name;
        bool MultiUser;
        bool Kill;
        bool ReopenShared;
    };
    const TCase cases[] = {
        {"killed", false, true, false},
        {"rolled back", false, false, false},
        {"shared, rolled back", true, false, false},
        {"shared, killed, opened shared again", true, true, true},
        {"shared, killed, opened alone", true, true, false},
    };
    const TModel before = Baseline();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Restore();
        std::set<int32_t> beforeMap;
        int64_t beforeCount = 0;
        {
            auto db = Open(Path);
            db->Open();
            beforeMap = UsedPages(*db);
            beforeCount = static_cast<int64_t>(std::filesystem::file_size(Path));
            db->Close();
        }
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            try {
                auto db = Open(Path);
                db->MultiUser = c.MultiUser;
                db->Open();
                db->StartTransaction();
                TORQTable t;
                t.SetDatabaseName(kDb);
                t.SetTableName("T");
                t.Open();
                for (int a = kRows + 1; a <= kRows + 300; ++a) {
                    t.Append();
                    t.FieldByName("A")->SetAsInteger(a);
                    t.FieldByName("B")->SetAsInteger(a % 37);
                    t.FieldByName("M")->SetAsString(Memo(97) + std::to_string(a));
                    t.Post();
                }
                t.Close();
                if (c.Kill) _exit(kKilled);
                db->Rollback();
                db->Close();
                _exit(kSucceeded);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
            }
            _exit(30);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.Kill ? kKilled : kSucceeded)) << status;
        // The transaction had grown the file: its pages went past the map's end.
        if (c.Kill) {
            EXPECT_GT(static_cast<int64_t>(std::filesystem::file_size(Path)), beforeCount + 300 * 4096);
        }
        if (c.Kill && c.MultiUser) {
            const std::vector<std::string> lists = ListFiles(Path);
            ASSERT_EQ(lists.size(), 1u);
            EXPECT_GT(ListedPages(lists[0]).size(), 300u);
        }
        ReopenShared = c.ReopenShared;
        ExpectState(before, before, "before", &beforeMap);
        ReopenShared = false;
    }
}

// The allocation list a shared writer left when killed before its commit, then made
// unusable: damaged, cut in an entry, or beside a file that is no longer the one it was
// written for (a copy under the same name). The open gives back no page the list does not
// name whole and valid, removes it, and leaves a file of that name that is no list alone.
TEST_F(CommitJournal, DamagedOrForeignAllocationListGivesBackNothingItCannotVouchFor) {
    const TModel before = Baseline();
    Restore();
    const std::set<int32_t> beforeMap = UsedPagesAtPath();
    const std::string killedCopy = Dir.File("killed.ORQ");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            auto db = Open(Path);
            db->MultiUser = true;
            db->Open();
            db->StartTransaction();
            AppendRows(kRows + 1, kRows + 20, [](int) { return Memo(97); });
            _exit(kKilled);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
        }
        _exit(30);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kKilled) << status;
    const std::vector<std::string> lists = ListFiles(Path);
    ASSERT_EQ(lists.size(), 1u);
    const std::string list = lists[0];
    const std::vector<uint8_t> left = disktest::ReadAll(list);
    const std::vector<int32_t> listed = ListedPages(list);
    ASSERT_GE(listed.size(), 4u);
    std::filesystem::copy_file(Path, killedCopy);
    const std::string notAList = Path + "-journal-7";
    struct TCase {
        const char* Name;
        std::function<void(std::vector<uint8_t>&)> Change;
        std::set<int32_t> Expected;
    };
    const std::vector<int32_t> tail(listed.begin() + 2, listed.end());
    const std::vector<TCase> cases = {
        {"whole", [](std::vector<uint8_t>&) {}, beforeMap},
        {"header damaged", [](std::vector<uint8_t>& b) { b[61] ^= 1; }, Joined(beforeMap, listed)},
        {"last entry cut", [](std::vector<uint8_t>& b) { b.erase(b.end() - 3, b.end()); },
         Joined(beforeMap, {listed.back()})},
        {"third entry damaged", [](std::vector<uint8_t>& b) { b[TORQAllocationList::HeaderSize + 2 * 8 + 5] ^= 4; },
         Joined(beforeMap, tail)},
        {"another database's",
         [](std::vector<uint8_t>& b) {
             // Its random identity changed, the header's sum made right again.
             b[24] ^= 1;
             const uint32_t sum = ~static_cast<uint32_t>(::crc32(0xFFFFFFFFu, b.data(), 60));
             for (int k = 0; k < 4; ++k) b[60 + k] = static_cast<uint8_t>(sum >> (8 * k));
         },
         Joined(beforeMap, listed)},
        // A list belongs to its database wherever the file goes.
        {"beside a copy of its file",
         [&](std::vector<uint8_t>&) {
             std::filesystem::copy_file(Path, Dir.File("copy.ORQ"));
             std::filesystem::rename(Dir.File("copy.ORQ"), Path);
         },
         beforeMap},
        {"on a disk mounted anew",
         [&](std::vector<uint8_t>&) {
             SetFileIdentitySeam([this](const std::string& Name, TORQFile::TIdentity& Identity) {
                 if (Name == Path) Identity.Device ^= 0x100;
             });
         },
         beforeMap},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::copy_file(killedCopy, Path, std::filesystem::copy_options::overwrite_existing);
        std::vector<uint8_t> bytes = left;
        c.Change(bytes);
        {
            FILE* f = std::fopen(list.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            std::fclose(f);
        }
        {
            FILE* f = std::fopen(notAList.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs("not a list", f);
            std::fclose(f);
        }
        Notices.clear();
        ExpectState(before, before, "before", &c.Expected);
        SetFileIdentitySeam(nullptr);
        EXPECT_FALSE(std::filesystem::exists(list));
        // A list that names nothing it can vouch for is told of, once.
        const std::string told = "Allocation list '" + list + "'";
        const bool refused = std::string(c.Name) == "header damaged" || std::string(c.Name) == "another database's";
        EXPECT_EQ(Notices.find(told) != std::string::npos, refused) << Notices;
        EXPECT_EQ(Notices.find(told), Notices.rfind(told)) << Notices;
        ASSERT_TRUE(std::filesystem::exists(notAList));
        EXPECT_EQ(disktest::ReadAll(notAList).size(), 10u);
        std::filesystem::remove(notAList);
    }
}

// A shared writer rolls back a transaction that took pages and stays open; another program
// then takes those pages and commits; the first is killed. The open after that gives back
// nothing of the taker's: the map is the one the taker alone would have left.
TEST_F(CommitJournal, PagesARolledBackWriterGaveBackStayWithTheNextTaker) {
    const auto addRows = [](int From, int To) {
        TORQTable t;
        t.SetDatabaseName(kDb);
        t.SetTableName("T");
        t.Open();
        for (int a = From; a <= To; ++a) {
            t.Append();
            t.FieldByName("A")->SetAsInteger(a);
            t.FieldByName("B")->SetAsInteger(a % 37);
            t.FieldByName("M")->SetAsString(Memo(97));
            t.Post();
        }
        t.Close();
    };
    const auto inChild = [&](const std::function<void(TORQDatabase&)>& Part, int Ready = -1) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid != 0) return pid;
        try {
            auto db = Open(Path);
            db->MultiUser = true;
            db->Open();
            Part(*db);
            if (Ready >= 0) {
                if (::write(Ready, "x", 1) != 1) _exit(92);
                pause();
            }
            db->Close();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            _exit(30);
        }
        _exit(0);
    };
    TModel expected = Baseline();
    for (int a = kRows + 1; a <= kRows + 40; ++a) expected.Rows[a] = {std::to_string(a % 37), Memo(97)};
    // The taker alone.
    Restore();
    int status = 0;
    waitpid(inChild([&](TORQDatabase&) { addRows(kRows + 1, kRows + 40); }), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::set<int32_t> takerMap;
    {
        auto db = Open(Path);
        db->Open();
        takerMap = UsedPages(*db);
        db->Close();
    }
    Restore();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t rolledBack = inChild(
        [&](TORQDatabase& Db) {
            Db.StartTransaction();
            addRows(kRows + 101, kRows + 140);
            Db.Rollback();
        },
        ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    waitpid(inChild([&](TORQDatabase&) { addRows(kRows + 1, kRows + 40); }), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::kill(rolledBack, SIGKILL);
    waitpid(rolledBack, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ExpectState(expected, expected, "before", &takerMap);
}

// Two programs share the file, each with a transaction adding rows and memos; one is killed
// before its commit. A third program's open gives back the killed one's pages and none of
// the live one's, which goes on adding rows (taking pages that were given back) and commits:
// the map then shows exactly the pages before and those the live one took.
TEST_F(CommitJournal, SharedWriterKilledBesideALiveOneGivesBackOnlyItsOwn) {
    {
        auto db = Open(Base);
        db->Open();
        Exec("create table u (k integer not null, m memo, primary key (k))");
        db->Close();
    }
    Restore();
    const std::set<int32_t> beforeMap = UsedPagesAtPath();
    auto openShared = [&] {
        auto db = Open(Path);
        db->MultiUser = true;
        db->Open();
        return db;
    };
    // Each child waits for a byte on its pipe, does its part and answers with one.
    auto child = [&](int (&To)[2], int (&From)[2], const std::function<void()>& Part) {
        if (pipe(To) != 0 || pipe(From) != 0) std::abort();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid != 0) {
            ::close(To[0]);
            ::close(From[1]);
            return pid;
        }
        ::close(To[1]);
        ::close(From[0]);
        char byte = 0;
        if (::read(To[0], &byte, 1) != 1) _exit(91);
        try {
            Part();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            _exit(30);
        }
        if (::write(From[1], "x", 1) != 1) _exit(92);
        pause();
        _exit(0);
    };
    int toKilled[2], fromKilled[2], toOpener[2], fromOpener[2];
    const pid_t killed = child(toKilled, fromKilled, [&] {
        auto db = openShared();
        db->StartTransaction();
        for (int k = 1; k <= 150; ++k) Exec("insert into u (k, m) values (" + std::to_string(k) + ", '" + Memo(97) + "')");
        db.release();  // killed with it open
    });
    const pid_t opener = child(toOpener, fromOpener, [&] {
        auto db = openShared();
        db->Close();
    });
    TModel expected = Baseline();
    auto add = [&](int From, int To) {
        TORQTable t;
        t.SetDatabaseName(kDb);
        t.SetTableName("T");
        t.Open();
        for (int a = From; a <= To; ++a) {
            t.Append();
            t.FieldByName("A")->SetAsInteger(a);
            t.FieldByName("B")->SetAsInteger(a % 37);
            t.FieldByName("M")->SetAsString(Memo(97) + std::to_string(a));
            t.Post();
            expected.Rows[a] = {std::to_string(a % 37), Memo(97) + std::to_string(a)};
        }
        t.Close();
    };
    std::set<int32_t> afterMap;
    {
        auto db = openShared();
        db->StartTransaction();
        add(kRows + 1, kRows + 100);
        const std::string mine = TORQAllocationList::ListFileName(Path, 0);
        ASSERT_TRUE(std::filesystem::exists(mine));
        char byte = 0;
        ASSERT_EQ(::write(toKilled[1], "x", 1), 1);
        ASSERT_EQ(::read(fromKilled[0], &byte, 1), 1);
        ::kill(killed, SIGKILL);
        int status = 0;
        waitpid(killed, &status, 0);
        const std::vector<std::string> lists = ListFiles(Path);
        ASSERT_EQ(lists.size(), 2u);
        const std::string theirs = lists[0] == mine ? lists[1] : lists[0];
        const std::vector<int32_t> theirPages = ListedPages(theirs);
        const std::vector<int32_t> myPages = ListedPages(mine);
        ASSERT_GT(theirPages.size(), 100u);
        ASSERT_GT(myPages.size(), 30u);
        ASSERT_EQ(::write(toOpener[1], "x", 1), 1);
        ASSERT_EQ(::read(fromOpener[0], &byte, 1), 1);
        ::kill(opener, SIGKILL);
        waitpid(opener, &status, 0);
        EXPECT_FALSE(std::filesystem::exists(theirs));
        const std::set<int32_t> used = UsedPages(*db);
        EXPECT_TRUE(std::includes(used.begin(), used.end(), myPages.begin(), myPages.end()));
        EXPECT_TRUE(std::none_of(theirPages.begin(), theirPages.end(), [&](int32_t p) { return used.count(p) != 0; }));
        // Going on takes pages the killed one had.
        add(kRows + 101, kRows + 250);
        const std::vector<int32_t> allMine = ListedPages(mine);
        EXPECT_TRUE(std::any_of(theirPages.begin(), theirPages.end(),
                                [&](int32_t p) { return std::count(allMine.begin(), allMine.end(), p) != 0; }));
        db->Commit(true);
        db->Close();
        afterMap = Joined(beforeMap, allMine);
    }
    ExpectState(expected, expected, "before", &afterMap);
    for (int* end : {toKilled + 1, fromKilled, toOpener + 1, fromOpener}) ::close(*end);
}

// A commit killed after its journal was sealed, part of the way through writing the file;
// then its recovery killed at each of its own writes and syncs: every open after that
// finds the change whole.
TEST_F(CommitJournal, RecoveryKilledAnywhereRecoversAgain) {
    const TWork work = Works()[0];
    const TModel before = Baseline();
    const TModel after = work.After(before);
    // Kills the change at the third write of the database file after the journal's sync.
    auto interrupted = [&] {
        Restore();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            auto db = Open(Path);
            db->Open();
            bool sealed = false;
            int writes = 0;
            SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
                const bool journal = File == TORQCommitJournal::JournalFileName(Path);
                if (Call == TORQFileCall::Sync && journal) sealed = true;
                if (sealed && Call == TORQFileCall::Write && File == Path && ++writes == 3) _exit(kKilled);
                return 0;
            });
            try {
                work.Run(*db);
            } catch (...) {
            }
            _exit(31);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kKilled);
        ASSERT_TRUE(std::filesystem::exists(TORQCommitJournal::JournalFileName(Path)));
    };
    // Opens the database in a child, killed at call N of the open's own (0: never); the
    // number of calls.
    auto openKilledAt = [&](int N) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) std::abort();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(pipeEnds[0]);
            int calls = 0;
            SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
                if ((Call != TORQFileCall::Write && Call != TORQFileCall::Sync && Call != TORQFileCall::Truncate) ||
                    File.rfind(Path, 0) != 0)
                    return 0;
                ++calls;
                if (::write(pipeEnds[1], &calls, sizeof calls) < 0) _exit(94);
                if (calls == N) _exit(kKilled);
                return 0;
            });
            try {
                auto db = Open(Path);
                db->Open();
                SetFileFaultHook(nullptr);
                db->Close();
            } catch (...) {
                _exit(32);
            }
            _exit(0);
        }
        ::close(pipeEnds[1]);
        int last = 0, value = 0;
        while (::read(pipeEnds[0], &value, sizeof value) == sizeof value) last = value;
        ::close(pipeEnds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (N == 0 ? 0 : kKilled)) << "open ended " << status;
        return last;
    };
    interrupted();
    const int calls = openKilledAt(0);
    ExpectState(before, after, "after");
    ASSERT_GT(calls, 2);
    for (const int n : Points(calls, 16, 7)) {
        SCOPED_TRACE("recovery killed at call " + std::to_string(n) + " of " + std::to_string(calls));
        interrupted();
        openKilledAt(n);
        // Killed once more, at a later call of the next recovery.
        if (n + 1 < calls) openKilledAt(n + 1);
        ExpectState(before, after, "after");
        if (HasFailure()) return;
    }
}

// A journal that does not belong to the file (another file's, a damaged one, one cut
// short) is removed and nothing of it is applied.
TEST_F(CommitJournal, ForeignOrBrokenJournalIsIgnored) {
    const TWork work = Works()[1];
    const TModel before = Baseline();
    const TModel after = work.After(before);
    // A sealed journal of the change, kept before the file was touched.
    Restore();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        auto db = Open(Path);
        db->Open();
        bool sealed = false;
        SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
            if (Call == TORQFileCall::Sync && File == TORQCommitJournal::JournalFileName(Path)) sealed = true;
            if (sealed && Call == TORQFileCall::Write && File == Path) _exit(kKilled);
            return 0;
        });
        try {
            work.Run(*db);
        } catch (...) {
        }
        _exit(31);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kKilled);
    const std::string journal = TORQCommitJournal::JournalFileName(Path);
    const std::vector<uint8_t> sealed = disktest::ReadAll(journal);
    ASSERT_GT(sealed.size(), 200u);
    auto put = [&](const std::vector<uint8_t>& Bytes) {
        Restore();
        FILE* f = std::fopen(journal.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(Bytes.data(), 1, Bytes.size(), f), Bytes.size());
        std::fclose(f);
    };
    struct TCase {
        const char* Name;
        std::function<std::vector<uint8_t>()> Bytes;
        const char* Expected;
    };
    const std::vector<TCase> cases = {
        {"whole", [&] { return sealed; }, "after"},
        {"without its commit mark", [&] { return std::vector<uint8_t>(sealed.begin(), sealed.end() - 16); }, "before"},
        {"cut in a record", [&] { return std::vector<uint8_t>(sealed.begin(), sealed.begin() + 300); }, "before"},
        {"a data byte changed",
         [&] {
             auto b = sealed;
             b[b.size() / 2] ^= 0x40;
             return b;
         },
         "before"},
        {"header damaged",
         [&] {
             auto b = sealed;
             b[20] ^= 1;
             return b;
         },
         "before"},
        {"empty", [&] { return std::vector<uint8_t>(1, 0); }, "before"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        put(c.Bytes());
        ExpectState(before, after, c.Expected);
    }
    // Not this file's: the journal beside a file whose commits went on without it.
    SCOPED_TRACE("beside a file that committed since");
    put(sealed);
    std::filesystem::rename(journal, Dir.File("saved-journal"));
    {
        auto db = Open(Path);
        db->Open();
        Exec("update t set b = 1 where a = 1");
        Exec("update t set b = 0 where a = 1");
        db->Close();
    }
    std::filesystem::rename(Dir.File("saved-journal"), journal);
    TModel changed = before;
    changed.Rows[1].first = "0";
    ExpectState(changed, changed, "before");
}

// The file layer's share of a commit: a one-row change costs two syncs with barriers on,
// and the database file keeps no journal once closed.
TEST_F(CommitJournal, OneRowCommitSyncsTwice) {
    Restore();
    auto db = Open(Path);
    db->Open();
    int dbSyncs = 0, journalSyncs = 0;
    SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
        if (Call == TORQFileCall::Sync) ++(File == Path ? dbSyncs : journalSyncs);
        return 0;
    });
    Exec("update t set b = b + 1 where a = 10");
    dbSyncs = journalSyncs = 0;
    Exec("update t set b = b + 1 where a = 10");
    SetFileFaultHook(nullptr);
    EXPECT_EQ(dbSyncs, 1);
    EXPECT_EQ(journalSyncs, 1);
    db->Close();
    EXPECT_FALSE(std::filesystem::exists(TORQCommitJournal::JournalFileName(Path)));
}

// A sealed journal's header lies where its layout puts each field, read at the seal
// against the database file and the folder's own word for its identity; the commit stamp
// of the file before and the one the commit draws lie where the layout puts them.
TEST_F(CommitJournal, ASealedHeaderLiesWhereItsLayoutSays) {
    Restore();
    auto db = Open(Path);
    db->Open();
    const std::string journal = TORQCommitJournal::JournalFileName(Path);
    auto bytesOf = [](const std::string& Name) {
        std::ifstream in(Name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::vector<uint8_t> sealed, file;
    SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
        if (Call == TORQFileCall::Sync && File == journal && sealed.empty()) {
            sealed = bytesOf(journal);
            file = bytesOf(Path);
        }
        return 0;
    });
    Exec("update t set b = b + 1 where a = 10");
    SetFileFaultHook(nullptr);
    ASSERT_GE(sealed.size(), 192u + 20u + 16u);
    ASSERT_GE(file.size(), 76u);
    auto le = [&](size_t At, int Bytes) {
        uint64_t v = 0;
        for (int k = Bytes - 1; k >= 0; --k) v = v << 8 | sealed[At + static_cast<size_t>(k)];
        return v;
    };
    struct stat st {};
    ASSERT_EQ(::stat(Path.c_str(), &st), 0);
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 8), "ORQJRNL2");
    EXPECT_EQ(le(8, 4), 192u);
    EXPECT_EQ(le(16, 8), 0u);  // the header base
    const uint64_t sizeBefore = le(24, 8);
    EXPECT_TRUE(sizeBefore == ~uint64_t{0} || sizeBefore == file.size()) << sizeBefore;
    // Part 1 before: the signature, its length and the random identity as the file holds them.
    EXPECT_EQ(std::string(sealed.begin() + 32, sealed.begin() + 48), "ORQUANT0DATABASE");
    EXPECT_EQ(le(48, 2), 76u);
    EXPECT_TRUE(std::equal(sealed.begin() + 32 + 44, sealed.begin() + 32 + 60, file.begin() + 44));
    EXPECT_EQ(le(108, 4), 0u);  // a sole writer keeps no allocation list
    EXPECT_EQ(le(120, 8), uint64_t{major(st.st_dev)} << 32 | minor(st.st_dev));
    EXPECT_EQ(le(128, 8), static_cast<uint64_t>(st.st_ino));
    EXPECT_TRUE(std::all_of(sealed.begin() + 148, sealed.begin() + 188, [](uint8_t b) { return b == 0; }));
    // The engine's sum: the CRC-32 register with neither inversion, zlib's crc32 without them.
    EXPECT_EQ(le(188, 4), ~static_cast<uint32_t>(::crc32(0xFFFFFFFFu, sealed.data(), 188)));
    // The first record follows the header: a write of the commit.
    EXPECT_EQ(le(192, 4), 1u);
    // The commit stamp: the state the file is in before (part 1 bytes 60..67), and in the
    // part 1 the commit writes (its last record, before the 16-byte mark) one drawn anew,
    // which the file holds once the commit is through.
    const std::vector<uint8_t> stampBefore(file.begin() + 60, file.begin() + 68);
    EXPECT_TRUE(std::equal(sealed.begin() + 32 + 60, sealed.begin() + 32 + 68, stampBefore.begin()));
    const size_t written = sealed.size() - 16 - 76;
    EXPECT_EQ(le(written - 20, 4), 1u);
    EXPECT_EQ(le(written - 16, 4), 76u);
    EXPECT_EQ(le(written - 12, 8), 0u);
    const std::vector<uint8_t> stampAfter(sealed.begin() + static_cast<long>(written) + 60,
                                          sealed.begin() + static_cast<long>(written) + 68);
    EXPECT_NE(stampAfter, stampBefore);
    EXPECT_NE(stampAfter, std::vector<uint8_t>(8, 0));
    const std::vector<uint8_t> now = bytesOf(Path);
    EXPECT_EQ(std::vector<uint8_t>(now.begin() + 60, now.begin() + 68), stampAfter);
    db->Close();
}

// A record rewritten with its own bytes changes no page: only the pages a real change
// touched are journalled and written in place.
TEST_F(CommitJournal, UpdateToTheSameValuesWritesNoRecordPage) {
    Restore();
    auto db = Open(Path);
    db->Open();
    Exec("create table w (k integer not null, s char(200), primary key (k))");
    db->StartTransaction();
    for (int k = 1; k <= 300; ++k)
        Exec("insert into w (k, s) values (" + std::to_string(k) + ", '" + (k <= 150 ? "old" : "new") + "')");
    db->Commit(true);
    int32_t pageSize = 0;
    if (auto* disk = dynamic_cast<TORQDiskDatabaseData*>(db->Handle()->DatabaseData)) pageSize = disk->DiskPageManager()->PageSize;
    ASSERT_GT(pageSize, 0);
    std::set<int64_t> written;
    SetFileWriteObserver([&](TORQFileCall Call, const std::string& File, int, int64_t Position, int64_t Count) {
        if (Call == TORQFileCall::Write && File == Path && Count == pageSize) written.insert(Position);
    });
    auto pagesWritten = [&](const std::string& Text) {
        written.clear();
        Exec(Text);
        return written.size();
    };
    const size_t none = pagesWritten("update w set s = s");
    const size_t firstHalf = pagesWritten("update w set s = 'new' where k <= 150");
    const size_t again = pagesWritten("update w set s = 'new'");
    const size_t all = pagesWritten("update w set s = 'last'");
    SetFileWriteObserver(nullptr);
    // 300 records of 200 bytes take well over ten pages; the changes counted besides them
    // (the table's state, the map) are a few.
    EXPECT_LT(none + 10, all);
    EXPECT_EQ(again, none);
    EXPECT_GT(firstHalf, none + 4);
    EXPECT_LT(firstHalf + 4, all);
    db->Close();
    db.reset();
    auto check = Open(Path);
    check->Open();
    TORQQuery q;
    q.SetDatabaseName(kDb);
    q.SQL().SetText("select count(*) from w where s = 'last'");
    q.Open();
    EXPECT_EQ(q.Fields()[0]->AsInteger(), 300);
    q.Close();
    check->Close();
}

// Two processes share the file in multi-user mode. One updates every row to the same
// generation in a loop and is killed at random moments; the other, open all along, then
// finds every row at one generation, no older than the last one reported committed, and
// commits rows of its own, none of which is ever lost.
TEST_F(CommitJournal, MultiUserKilledWriterNeverTearsOrLoses) {
    int rounds = 8;
    if (const char* e = std::getenv("TILO_JOURNAL_ROUNDS")) rounds = std::max(1, std::atoi(e));
    {
        auto db = Open(Base);
        db->Open();
        Exec("create table u (k integer not null, primary key (k))");
        db->Close();
    }
    Restore();
    auto openShared = [&] {
        auto db = Open(Path);
        db->MultiUser = true;
        db->Open();
        return db;
    };
    int toChecker[2], fromChecker[2];
    if (pipe(toChecker) != 0 || pipe(fromChecker) != 0) std::abort();
    std::fflush(nullptr);
    const pid_t checker = fork();
    if (pid_t(checker) == 0) {
        ::close(toChecker[1]);
        ::close(fromChecker[0]);
        int rc = 0;
        try {
            auto db = openShared();
            int reported = 0, round = 0;
            // Each message: the last generation the killed writer reported committed.
            while (::read(toChecker[0], &reported, sizeof reported) == sizeof reported) {
                TORQQuery q;
                q.SetDatabaseName(kDb);
                q.SQL().SetText("select min(b), max(b), count(*) from t");
                q.Open();
                const int low = q.Fields()[0]->AsInteger(), high = q.Fields()[1]->AsInteger();
                const int count = q.Fields()[2]->AsInteger();
                q.Close();
                if (low != high || count != kRows || low < reported) {
                    std::fprintf(stderr, "round %d: b from %d to %d in %d rows, %d reported\n", round, low, high,
                                 count, reported);
                    rc = 40;
                    break;
                }
                Exec("insert into u (k) values (" + std::to_string(++round) + ")");
                if (::write(fromChecker[1], &round, sizeof round) != sizeof round) _exit(93);
            }
            db->Close();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "checker: %s\n", e.what());
            rc = 41;
        }
        _exit(rc);
    }
    ::close(toChecker[0]);
    ::close(fromChecker[1]);
    std::mt19937 rng(11);
    int last = 0;
    for (int r = 0; r < rounds; ++r) {
        int generations[2];
        if (pipe(generations) != 0) std::abort();
        std::fflush(nullptr);
        const pid_t writer = fork();
        if (writer == 0) {
            ::close(generations[0]);
            try {
                auto db = openShared();
                for (int g = last + 1;; ++g) {
                    Exec("update t set b = " + std::to_string(g));
                    if (::write(generations[1], &g, sizeof g) != sizeof g) _exit(92);
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "writer: %s\n", e.what());
            }
            _exit(43);
        }
        ::close(generations[1]);
        // Killed after a few of its commits, at a moment of the next one.
        int g = 0, seen = 0;
        const int commits = 1 + static_cast<int>(rng() % 3);
        while (seen < commits && ::read(generations[0], &g, sizeof g) == sizeof g) {
            last = g;
            ++seen;
        }
        usleep(static_cast<useconds_t>(rng() % 20000));
        ::kill(writer, SIGKILL);
        int status = 0;
        waitpid(writer, &status, 0);
        while (::read(generations[0], &g, sizeof g) == sizeof g) last = g;
        ::close(generations[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended " << WEXITSTATUS(status);
        ASSERT_EQ(::write(toChecker[1], &last, sizeof last), static_cast<ssize_t>(sizeof last));
        int done = 0;
        ASSERT_EQ(::read(fromChecker[0], &done, sizeof done), static_cast<ssize_t>(sizeof done)) << "round " << r;
        ASSERT_EQ(done, r + 1);
    }
    ::close(toChecker[1]);
    int status = 0;
    waitpid(checker, &status, 0);
    ::close(fromChecker[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "checker ended " << status;
    AskedRepair = false;
    auto db = Open(Path);
    db->Open();
    EXPECT_FALSE(AskedRepair);
    TORQQuery q;
    q.SetDatabaseName(kDb);
    q.SQL().SetText("select count(*), min(k), max(k) from u");
    q.Open();
    EXPECT_EQ(q.Fields()[0]->AsInteger(), rounds);
    EXPECT_EQ(q.Fields()[2]->AsInteger(), rounds);
    q.Close();
    db->Close();
}

// A writer sharing the file is killed between its journal's seal and the state mark that
// tells the others: the process that had the file open all along takes the header lock for
// its next change and finds the commit completed first, and so does a fresh open after it.
TEST_F(CommitJournal, MultiUserWriterKilledAfterSealIsCompletedByTheNextLockTaker) {
    Restore();
    auto openShared = [&] {
        auto db = Open(Path);
        db->MultiUser = true;
        db->Open();
        return db;
    };
    int go[2];
    if (pipe(go) != 0) std::abort();
    std::fflush(nullptr);
    const pid_t writer = fork();
    if (writer == 0) {
        ::close(go[1]);
        try {
            auto db = openShared();
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) _exit(91);
            bool sealed = false;
            SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
                if (Call == TORQFileCall::Sync && File != Path && File.rfind(Path, 0) == 0) sealed = true;
                else if (sealed && Call == TORQFileCall::Write && File == Path) _exit(kKilled);
                return 0;
            });
            Exec("update t set b = b + 1");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "writer: %s\n", e.what());
        }
        _exit(30);
    }
    ::close(go[0]);
    TModel expected = Baseline();
    for (auto& [a, v] : expected.Rows) v.first = std::to_string(std::stoi(v.first) + 1);
    expected.Rows[1].second = "mine";
    {
        auto db = openShared();
        EXPECT_EQ(Compare(Baseline()), "");
        ASSERT_EQ(::write(go[1], "x", 1), 1);
        int status = 0;
        waitpid(writer, &status, 0);
        ::close(go[1]);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kKilled) << "writer ended " << status;
        ASSERT_TRUE(TORQCommitJournal::HeaderPresent(Path)) << "killed elsewhere than after the seal";
        Exec("update t set m = 'mine' where a = 1");
        EXPECT_EQ(Compare(expected), "");
        db->Close();
    }
    AskedRepair = false;
    auto db = Open(Path);
    db->Open();
    EXPECT_FALSE(AskedRepair);
    EXPECT_EQ(Compare(expected), "");
    db->Close();
    EXPECT_FALSE(std::filesystem::exists(TORQCommitJournal::JournalFileName(Path)));
}

// A change through a table, in a shared file, whose commit was sealed and then could write
// nothing in place (every call from the first after the seal fails): the commit is decided,
// and completes at the next open. The post or delete reports it done, although the read of
// the window after it fails until the file is whole; a caller told it failed would make the
// change a second time.
TEST_F(CommitJournal, SharedChangeSealedButNotWrittenInPlaceIsReportedDone) {
    auto onTable = [](const std::function<void(TORQTable&)>& Change) {
        return [Change](TORQDatabase&) {
            TORQTable t;
            t.SetDatabaseName(kDb);
            t.SetTableName("T");
            t.Open();
            Change(t);
            t.Close();
        };
    };
    const TWork works[] = {
        {"post", onTable([](TORQTable& t) { PostNewRow(t, "new"); }),
         [](TModel M) {
             M.Rows[kRows + 1] = {"5", "new"};
             return M;
         }},
        {"edit", onTable([](TORQTable& t) {
             t.Edit();
             t.FieldByName("M")->SetAsString("changed");
             t.Post();
         }),
         [](TModel M) {
             M.Rows[1].second = "changed";
             return M;
         }},
        {"delete", onTable([](TORQTable& t) { t.Delete(); }),
         [](TModel M) {
             M.Rows.erase(1);
             return M;
         }},
    };
    const TModel before = Baseline();
    for (const TWork& work : works) {
        SCOPED_TRACE(work.Name);
        const TModel after = work.After(before);
        Restore();
        TCalls clean;
        ASSERT_EQ(RunChild(work, TFault::FailOn, 0, &clean, nullptr, nullptr, true), kSucceeded);
        ASSERT_EQ(clean.JournalSyncs, 1);
        Restore();
        EXPECT_EQ(RunChild(work, TFault::FailOn, clean.LastJournalSync + 1, nullptr, &before, &after, true),
                  kSucceeded);
        ExpectState(before, after, "after");
    }
}

std::string ChangeName(const ::testing::TestParamInfo<int>& Info) {
    static const char* const names[] = {"UpdateInTransaction", "UpdateAutocommit", "DeleteHalf",
                                        "PostBigMemo",         "CreateIndex",      "Restructure"};
    return names[Info.param];
}

// The one-row post of a writer that the next two tests kill in its commit.
TWork KilledPost() {
    return {"one-row post", [](TORQDatabase&) { PostNewRow("killed in its commit"); }, nullptr};
}

// A program sharing the file posts its own row after the killed writer's: the fresh open
// must show both, with no repair asked.
void PostAfter(TORQTable& T) {
    T.Append();
    T.FieldByName("A")->SetAsInteger(kRows + 2);
    T.FieldByName("B")->SetAsInteger(6);
    T.FieldByName("M")->SetAsString("posted after");
    T.Post();
}

// A shared writer killed after its journal was whole gives up its post lock with its
// commit not yet in the file. A program that had the table open before must finish that
// commit before it posts: built on the table as it was, its own commit would write over
// the killed one's pages once that was applied under it.
TEST_F(CommitJournal, APostAfterAWriterKilledInItsCommitFinishesThatCommitFirst) {
    const TWork post = KilledPost();
    Restore();
    TCalls calls;
    ASSERT_EQ(RunChild(post, TFault::Kill, 0, &calls, nullptr, nullptr, true), kSucceeded);
    ASSERT_GT(calls.LastJournalSync, 0);
    Restore();

    auto other = Open(Path, "EARLIER");
    other->MultiUser = true;
    other->Open();
    TORQTable t;
    t.SetDatabaseName("EARLIER");
    t.SetTableName("T");
    t.Open();
    t.Last();
    ASSERT_EQ(t.FieldByName("A")->AsInteger(), kRows);
    // Killed at the first call after the journal's last sync: the journal is whole.
    ASSERT_EQ(RunChild(post, TFault::Kill, calls.LastJournalSync + 1, nullptr, nullptr, nullptr, true), kKilled);
    ASSERT_TRUE(TORQCommitJournal::HeaderPresent(Path));
    PostAfter(t);
    t.Close();
    other->Close();

    ExpectBothPosts();
}

// Readers that take no lock tell a commit under way by the header's state mark: the
// commit a killed writer left whole in its journal is applied under that mark too, by the
// next post of a program that had the file open and by the next open.
TEST_F(CommitJournal, AKilledWritersCommitIsAppliedUnderTheStateMark) {
    const TWork post = KilledPost();
    Restore();
    TCalls calls;
    ASSERT_EQ(RunChild(post, TFault::Kill, 0, &calls, nullptr, nullptr, true), kSucceeded);
    ASSERT_GT(calls.LastJournalSync, 0);
    for (const bool openBefore : {true, false}) {
        SCOPED_TRACE(openBefore ? "applied by the next post" : "applied by the next open");
        Restore();
        // Every page written in place before the journal's header (which ends the mark)
        // finds the mark set in the file.
        int pageWrites = 0, unmarked = 0;
        int64_t state = -1;
        int32_t pageSize = 0;
        auto observe = [&] {
            SetFileWriteObserver(
                [&](TORQFileCall Call, const std::string& File, int Handle, int64_t Position, int64_t Count) {
                    if (Call != TORQFileCall::Write || File != Path || Count < pageSize || Position <= state) return;
                    uint8_t byte = 0;
                    if (::pread(Handle, &byte, 1, state) != 1 || byte != 1) ++unmarked;
                    ++pageWrites;
                });
        };
        {
            auto probe = Open(Path, "PROBE");
            probe->MultiUser = true;
            probe->Open();
            auto* disk = dynamic_cast<TORQDiskDatabaseData*>(probe->Handle()->DatabaseData);
            ASSERT_NE(disk, nullptr);
            state = disk->DiskPageManager()->HeaderOffset() + TORQDiskPageManager::hState;
            pageSize = disk->DiskPageManager()->PageSize;
            probe->Close();
        }
        auto other = Open(Path, "EARLIER");
        other->MultiUser = true;
        if (openBefore) other->Open();
        ASSERT_EQ(RunChild(post, TFault::Kill, calls.LastJournalSync + 1, nullptr, nullptr, nullptr, true), kKilled);
        ASSERT_TRUE(TORQCommitJournal::HeaderPresent(Path));
        observe();
        if (!openBefore) other->Open();
        TORQTable t;
        t.SetDatabaseName("EARLIER");
        t.SetTableName("T");
        t.Open();
        PostAfter(t);
        SetFileWriteObserver(nullptr);
        t.Close();
        other->Close();
        EXPECT_GT(pageWrites, 0);
        EXPECT_EQ(unmarked, 0);

        ExpectBothPosts();
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, CommitJournalWorks, ::testing::Range(0, 6), ChangeName);

// A shared writer whose transaction took pages (rows with large memos, a journal of several
// megabytes) killed while its commit's journal is still being written, past its first
// megabyte: the journal's header and the map pages its allocations changed are in the
// journal file, and those map pages in the database file too. Nothing of the commit was
// written in place, so the file opens as before and asks for no repair, its pages given
// back.
TEST_F(CommitJournal, ASharedCommitKilledWhileItsJournalIsWrittenLeavesTheFileAsBefore) {
    Restore();
    const std::set<int32_t> beforeMap = UsedPagesAtPath();
    const std::string journal = TORQCommitJournal::JournalFileName(Path);
    const int rc = disktest::InChild([&] {
        auto db = Open(Path);
        db->MultiUser = true;
        db->Open();
        db->StartTransaction();
        AppendRows(kRows + 1, kRows + 30, [](int) { return BigMemo(); });
        int writes = 0;
        SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
            if (Call == TORQFileCall::Write && File == journal && ++writes == 2) _exit(kKilled);
            return 0;
        });
        db->Commit(true);
        return 31;
    });
    ASSERT_EQ(rc, kKilled);
    const std::vector<uint8_t> left = disktest::ReadAll(journal);
    ASSERT_GT(left.size(), size_t{1} << 20) << "the journal's first megabyte is in its file";
    ReopenShared = true;
    ExpectState(Baseline(), Baseline(), "before", &beforeMap, nullptr, true);
}

// A shared writer whose transaction takes the free pages left in the file and then grows it,
// killed at every call of its change (its allocations, each marked, listed and counted, and
// its commit): the next open gives back what the dead writer's list names and what a growth
// marked before listing it, and the header's counts describe the file, the highest used page
// one below the page count, also after later appends grow the file again. The table is as
// before the change or as after it.
TEST_F(CommitJournal, ASharedWriterKilledWhileItGrowsTheFileLeavesCountsThatDescribeIt) {
    // The header's page count, i32 at 30.
    auto pageCount = [this] {
        const std::vector<uint8_t> h = disktest::ReadAll(Path);
        return static_cast<int32_t>(h[30] | h[31] << 8 | h[32] << 16 | h[33] << 24);
    };
    Restore();
    const int32_t count = pageCount();
    const int32_t free = count - static_cast<int32_t>(UsedPagesAtPath().size());
    ASSERT_GE(free, 1) << "the change takes free pages before it grows the file";
    // A memo of letters no compression shortens, taking every free page and three more.
    std::string memo;
    for (uint32_t x = 12345; memo.size() < static_cast<size_t>(free + 3) * 4096;)
        memo += static_cast<char>('a' + (x = x * 1103515245u + 12345u) % 26);
    const TWork grow{"memo update growing the file",
                     [&memo](TORQDatabase& Db) {
                         Db.StartTransaction();
                         Exec("update t set m = '" + memo + "' where a = 7");
                         Db.Commit(true);
                     },
                     [&memo](TModel M) {
                         M.Rows[7].second = memo;
                         return M;
                     }};
    const TModel before = Baseline(), after = grow.After(before);
    TCalls clean;
    ASSERT_EQ(RunChild(grow, TFault::Kill, 0, &clean, nullptr, nullptr, true), kSucceeded);
    ASSERT_GT(pageCount(), count) << "the file grew";
    ReopenShared = true;
    std::printf("[ points   ] %s, shared, kill: %d calls\n", grow.Name, clean.Count);
    for (int n = 1; n <= clean.Count; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(clean.Count));
        Restore();
        const int code = RunChild(grow, TFault::Kill, n, nullptr, nullptr, nullptr, true);
        ASSERT_TRUE(code == kKilled || code == kSucceeded) << "child ended " << code;
        ExpectState(before, after, code == kKilled ? "either" : "after");
        // Rows appended in one transaction until the file grew again: a count left past the
        // pages would show.
        const int32_t counted = pageCount();
        {
            auto db = Open(Path);
            db->MultiUser = true;
            db->Open();
            db->StartTransaction();
            AppendRows(kRows + 1, kRows + 20, [](int A) { return BigMemo().substr(0, 4000 + static_cast<size_t>(A)); });
            db->Commit(true);
            db->Close();
        }
        EXPECT_GT(pageCount(), counted) << "the appends grew the file";
        EXPECT_EQ(VerifyCounts(Path), "");
        if (HasFailure()) return;
    }
}

// A recovery by another program empties a live owner's list when it completes a commit of
// that owner's. The pages the owner takes after that must still be named by the list, or
// they would not go back when it dies.
TEST(AllocationList, PagesTakenAfterAnotherProgramEmptiedTheListStillCount) {
    disktest::TempDir dir;
    const std::string db = dir.File("A.ORQ");
    disktest::WriteAll(db, std::vector<uint8_t>(4096, 0));
    const TORQAllocationList::TIdentity id = TORQAllocationList::IdentityOf(db, 0);
    TORQAllocationList list;
    list.Create(db, id, 0);
    list.Add(11);
    list.Add(12);
    ASSERT_TRUE(TORQAllocationList::EmptyNamed(db, list.Ref(), false));
    list.Add(13);
    list.Add(14);
    // Gone without removing its list, as a killed owner.
    list.Close(false);
    std::vector<TORQAllocationList::TDead> dead = TORQAllocationList::TakeDead(db, id);
    ASSERT_EQ(dead.size(), 1u);
    const std::vector<int32_t> pages = dead[0].Pages;
    TORQAllocationList::RemoveDead(dead);
    EXPECT_EQ(pages, (std::vector<int32_t>{13, 14}));
}

}  // namespace
