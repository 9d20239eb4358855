// Page input and output of the disk page manager: the page header on disk, change stamps
// and their wrap, short reads after another handle cut the file, failing stamp reads,
// raw regions, map pages, the page count under the header lock, encrypted pages, and the
// commit bracket with its barriers and its faults (failed writes, a process killed inside
// a commit).
#include <gtest/gtest.h>

#include <cstring>

#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <string>
#include <vector>

#include "DiskPageFixture.h"
#include "GoldenBytes.h"
#include "foundation/ExpectNative.h"

using namespace orq;
using diskpages::AddPage;
using diskpages::Database;
using diskpages::HookScope;
using diskpages::LE32;
using golden::Bytes;
using golden::I32;
using golden::Txt;
using golden::operator+;

namespace {

uint32_t EngineCrc(const uint8_t* p, std::size_t n) {
    return ~static_cast<uint32_t>(crc32(0xFFFFFFFFu, p, static_cast<uInt>(n)));
}

std::string Native(const std::string& Message, int Code) {
    return Message + " - Native error: " + std::to_string(Code);
}

// Counts the file layer's calls of one kind; fails them with Error while armed.
struct CallCounter {
    int Writes = 0;
    int Syncs = 0;
    int Reads = 0;
};

}  // namespace

TEST(DiskPages, ACommittedPageHoldsTheLayoutsHeader) {
    Database db;
    auto m = db.Open();
    const int32_t n = AddPage(*m, 1, 0xA5);
    ASSERT_EQ(n, 2);
    m->CommitSession(1);
    Bytes page = db.PageBytes(n);
    const int32_t stamp = LE32(page, 4);
    // A new page starts at a random stamp from 0 to 1073741822; the write adds one.
    EXPECT_GE(stamp, 1);
    EXPECT_LE(stamp, 1073741823);
    const Bytes expected = Txt("ORQP") + I32(stamp) + Bytes{10, 0} + I32(-1) + I32(0) + Bytes{0, 0, 0, 0} + I32(-1) +
                           I32(-1) + Bytes{0, 0} + Bytes(8, 0) + Bytes(4056, 0xA5);
    EXPECT_EQ(page, expected) << "no CRC, no cipher id, reserved bytes zero";
    EXPECT_EQ(db.StateByte(), 2);
    EXPECT_EQ(db.HeaderI32(38), 1) << "change counter";
    // Another manager reads what was written.
    auto other = db.Open();
    EXPECT_EQ(diskpages::FirstDataByte(*other, 1, n), 0xA5);
}

TEST(DiskPages, StampsRunToTheirLimitThenStartAgainAtZero) {
    struct Case {
        int32_t Before;
        int32_t Written;
    };
    const Case cases[] = {{0, 1},           {2147483643, 2147483644}, {2147483644, 0}, {2147483645, 0},
                          {INT32_MAX, 0},   {-1, 0},                  {INT32_MIN, 0},  {1073741822, 1073741823}};
    Database db;
    auto m = db.Open(false);
    const int32_t n = AddPage(*m, 1, 1);
    m->CommitSession(1);
    for (const Case& c : cases) {
        TORQPage* page = m->GetPage(1, n, true, ptTableRecord);
        page->SetChangeStamp(c.Before);
        m->WritePage(page);
        EXPECT_EQ(page->GetChangeStamp(), c.Written) << c.Before;
        EXPECT_EQ(LE32(db.PageBytes(n), 4), c.Written) << c.Before;
        m->ReleasePage(page);
    }
}

TEST(DiskPages, AShortReadAfterAnotherHandleCutTheFileFails) {
    Database db;
    auto m = db.Open();
    AddPage(*m, 1, 7);
    m->CommitSession(1);  // pages 0 to 5 in the file
    {
        TORQDatabaseFile other;
        other.OpenFile(db.Name, 1, 1);
        other.SetSize(diskpages::Page0 + 5 * 4096 + 2);  // page 5 keeps two bytes
        other.CloseFile();
    }
    TORQPage page(m.get());
    page.PageNo = 5;
    EXPECT_FALSE(m->ReadPage(&page));
    EXPECT_EQ(page.GetChangeStamp(), INT32_MAX) << "marked invalid";
    uint8_t buffer[16];
    EXPECT_EQ(Raised([&] { m->ReadPageRegion(buffer, 5, 16, 0); }).first, 10474);
    EXPECT_EQ(Raised([&] { m->ReadPageChangeCounter(5); }).first, 20197);
    // A page that could not be read is never served, cached or written.
    EXPECT_EQ(Raised([&] { m->GetPage(1, 5, true, ptTableRecord); }).first, 20154);
    EXPECT_EQ(m->SharedList().IndexOf(5), -1);
    int writes = 0;
    HookScope hook([&](TORQFileCall call, const std::string&) {
        writes += call == TORQFileCall::Write;
        return 0;
    });
    m->CommitSession(1);
    EXPECT_EQ(writes, 0);
}

TEST(DiskPages, AFailingStampReadRaisesInsteadOfLookingForeign) {
    Database db;
    auto m = db.Open();
    const int32_t n = AddPage(*m, 1, 7);
    m->CommitSession(1);
    EXPECT_EQ(m->ReadPageChangeCounter(n), LE32(db.PageBytes(n), 4));
    // Outside multi-user mode nothing is read.
    auto single = db.Open(false);
    HookScope hook([](TORQFileCall call, const std::string&) { return call == TORQFileCall::Read ? EIO : 0; });
    const auto [code, message] = Raised([&] { m->ReadPageChangeCounter(n); });
    EXPECT_EQ(code, 20197);
    EXPECT_NE(message.find("Input/output error"), std::string::npos) << message;
    // The page cache's check of a cached page raises the same.
    EXPECT_EQ(Raised([&] { m->GetPage(1, n, true, ptTableRecord); }).first, 20197);
    EXPECT_EQ(single->ReadPageChangeCounter(n), 0);
}

TEST(DiskPages, RegionsOffsetsAndMapPages) {
    Database db;
    auto m = db.Open();
    const int32_t n = AddPage(*m, 1, 0);
    m->CommitSession(1);
    EXPECT_EQ(m->GetPageOffset(0), 380);
    EXPECT_EQ(m->GetPageOffset(3), 380 + 3 * 4096);
    ExpectNative([&] { m->GetPageOffset(-1); }, 10471, Native("Invalid PageNo = -1", 10471));
    uint8_t buffer[200] = {};
    ExpectNative([&] { m->ReadPageRegion(buffer, n, 200, 4000); }, 10476,
                 Native("Error - invalid page offset = 4200, page size = 4096", 10476));
    ExpectNative([&] { m->WritePageRegion(buffer, n, 200, 3897); }, 10477,
                 Native("Error - invalid page offset = 4097, page size = 4096", 10477));
    const Bytes text = Txt("raw bytes");
    m->WritePageRegion(text.data(), n, static_cast<int32_t>(text.size()), 4087);
    const Bytes onDisk = db.PageBytes(n);
    EXPECT_EQ(Bytes(onDisk.end() - 9, onDisk.end()), text);
    uint8_t back[9] = {};
    m->ReadPageRegion(back, n, 9, 4087);
    EXPECT_EQ(Bytes(back, back + 9), text);
    // Map pages never go through the page cache.
    for (int32_t map : {0, 1}) {
        ExpectNative([&] { m->GetPage(1, map, true, AnyPageType); }, 30434,
                     Native("Cannot delete PFS or EAM page. PageNo=" + std::to_string(map), 30434));
        EXPECT_EQ(Raised([&] { m->FreePageForSession(1, map); }).first, 30434);
    }
    // Page byte locks lie inside the page.
    ASSERT_TRUE(m->LockPageByte(n, 10));
    auto other = db.Open();
    EXPECT_TRUE(other->IsPageByteLocked(n, 10));
    EXPECT_TRUE(other->IsPageRegionLocked(n, 5, 6));
    EXPECT_FALSE(other->IsPageRegionLocked(n, 11, 100));
    EXPECT_FALSE(other->LockPageByte(n, 10));
    TORQDatabaseFile probe;
    probe.OpenFile(db.Name, 0, 1);
    EXPECT_TRUE(probe.IsByteLocked(380 + 2 * 4096 + 10));
    EXPECT_TRUE(m->UnlockPageByte(n, 10));
    EXPECT_FALSE(other->IsPageByteLocked(n, 10));
}

TEST(DiskPages, AFreedPageIsStampedOnDiskBeforeItsNumberIsReleased) {
    Database db;
    auto m = db.Open();
    const int32_t first = AddPage(*m, 1, 1);
    AddPage(*m, 1, 2);
    m->CommitSession(1);
    m->FreePageForSession(1, first);
    m->CommitSession(1);
    EXPECT_EQ(LE32(db.PageBytes(first), 4), INT32_MAX);
    EXPECT_EQ(db.PageBytes(0).at(40), 0x0B) << "pages 0, 1 and 3 used";
    EXPECT_EQ(AddPage(*m, 1, 3), first);
    m->RollbackSession(1);
}

// A page number one process freed and another took again is read again by a process that
// cached the page's earlier life, also when both writers were forked from a process that
// had already stamped new pages: had they drawn the same stamp, the cached copy would
// pass for current and serve the first writer's bytes.
TEST(DiskPages, APageNumberTakenAgainByAnotherForkedWriterIsReadAgainWhereItWasCached) {
    Database db;
    auto reader = db.Open();
    AddPage(*reader, 1, 0x11);  // stamps drawn here before the writers are forked
    reader->CommitSession(1);
    const auto writer = [&](uint8_t Fill) {
        return disktest::InChild([&] {
            auto m = db.Open();
            const int32_t n = AddPage(*m, 1, Fill);
            m->CommitSession(1);
            return n;
        });
    };
    const int32_t n = writer(0xA1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(diskpages::FirstDataByte(*reader, 1, n), 0xA1);
    ASSERT_EQ(disktest::InChild([&] {
                  auto m = db.Open();
                  m->FreePageForSession(1, n);
                  m->CommitSession(1);
                  return 0;
              }),
              0);
    ASSERT_EQ(writer(0xB2), n) << "the freed number is handed out again";
    EXPECT_EQ(diskpages::FirstDataByte(*reader, 1, n), 0xB2);
}

// Writers forked from a process that already committed tell their journals apart. Under
// one nonce, a writer killed after writing its header and list of pages would leave them
// ahead of a sibling's older records, which check out under that nonce: a journal that
// replays the sibling's commit over later ones.
TEST(DiskCommit, JournalsOfWritersForkedFromOneThatCommittedCarryNoncesOfTheirOwn) {
    Database db;
    auto m = db.Open();
    AddPage(*m, 1, 0x11);
    m->CommitSession(1);  // a nonce drawn here before the writers are forked
    const uint8_t part[TORQCommitJournal::PartSize] = {};
    const auto nonceOfWriter = [&](const std::string& Name) {
        EXPECT_EQ(disktest::InChild([&] {
                      TORQCommitJournal journal(Name);
                      journal.Begin(0, part, -1, false, false, {7});
                      journal.WriteList();  // the header reaches the file, and stays
                      return 0;
                  }),
                  0);
        return LE32(disktest::ReadAll(TORQCommitJournal::JournalFileName(Name)), 12);
    };
    EXPECT_NE(nonceOfWriter(db.Dir.File("a.orq")), nonceOfWriter(db.Dir.File("b.orq")));
}

TEST(DiskPages, PageCountRetriesTheHeaderLock) {
    Database db;
    auto a = db.Open();
    auto b = db.Open();
    AddPage(*b, 1, 1);
    b->CommitSession(1);
    ASSERT_TRUE(b->LockHeader());
    {
        diskpages::SleepCounter sleeper;
        ExpectNative([&] { a->GetPageCount(); }, 20236, Native("Database is locked", 20236));
        EXPECT_EQ(sleeper.Count, 4500);
    }
    // Freed after a few tries: the count comes back.
    int tries = 0;
    SetEngineSleeper([&](int32_t) {
        if (++tries == 3) b->UnlockHeader();
    });
    EXPECT_EQ(a->GetPageCount(), 6);
    SetEngineSleeper({});
    EXPECT_EQ(tries, 3);
}

TEST(DiskPages, EncryptedPagesCarryTheCrcOfTheirPlainData) {
    Database db({"harbour", 4});
    auto m = db.Open();
    const int32_t n = AddPage(*m, 1, 0x5A);
    m->CommitSession(1);
    const Bytes plain(4056, 0x5A);
    Bytes page = db.PageBytes(n);
    EXPECT_EQ(Bytes(page.begin(), page.begin() + 4), Txt("ORQP"));
    EXPECT_EQ(page.at(8), 10) << "the header stays plain";
    EXPECT_EQ(page.at(20), 4) << "cipher id";
    EXPECT_EQ(static_cast<uint32_t>(LE32(page, 14)), EngineCrc(plain.data(), plain.size()));
    Bytes data(page.begin() + 40, page.end());
    EXPECT_NE(data, plain);
    ASSERT_TRUE(DecryptBuffer(4, data.data(), 4056, "harbour"));
    EXPECT_EQ(data, plain);
    // Map pages stay plain: the PFS page shows pages 0 to 2 used, the EAM page extent 0 open.
    EXPECT_EQ(db.PageBytes(0).at(40), 0x07);
    EXPECT_EQ(db.PageBytes(0).at(20), 0);
    EXPECT_EQ(db.PageBytes(1).at(40), 0x01);
    // The cached copy stayed plain, and a fresh manager deciphers the page.
    EXPECT_EQ(diskpages::FirstDataByte(*m, 1, n), 0x5A);
    EXPECT_EQ(diskpages::FirstDataByte(*db.Open(), 1, n), 0x5A);
}

TEST(DiskPages, ATamperedEncryptedPageIsRefused) {
    struct Case {
        const char* What;
        int64_t Offset;  // within the page
        uint8_t Value;
        std::string Message;
    };
    const Case cases[] = {
        {"a data byte", 100, 0x00, "Decrypt page error. Check CRC failed. PageNo: 2"},
        {"the CRC", 14, 0x00, "Decrypt page error. Check CRC failed. PageNo: 2"},
        {"a cipher id the table lacks", 20, 9, "Decrypt page error. Cannot decipher page. PageNo: 2"},
    };
    for (const Case& c : cases) {
        Database db({"harbour", 0});
        {
            auto m = db.Open();
            AddPage(*m, 1, 0x33);
            m->CommitSession(1);
        }
        Bytes page = db.PageBytes(2);
        disktest::Patch(db.Name, diskpages::Page0 + 2 * 4096 + c.Offset,
                        {static_cast<uint8_t>(page.at(static_cast<std::size_t>(c.Offset)) == c.Value ? c.Value + 1 : c.Value)});
        auto m = db.Open();
        ExpectNative([&] { m->GetPage(1, 2, true, ptTableRecord); }, 30446, Native(c.Message, 30446));
        EXPECT_EQ(m->SharedList().IndexOf(2), -1) << c.What;
    }
}

// A cached copy whose page changed on disk into something unreadable keeps its bytes and
// is refused again at every use, never served garbled.
TEST(DiskPages, ACachedPageWhoseRereadFailsIsNeverServed) {
    Database db({"harbour", 0});
    auto m = db.Open();
    const int32_t n = AddPage(*m, 1, 0x33);
    m->CommitSession(1);
    const int64_t at = diskpages::Page0 + int64_t{n} * 4096;
    const Bytes page = db.PageBytes(n);
    disktest::Patch(db.Name, at + 4, I32(LE32(page, 4) + 1));  // a newer stamp ...
    disktest::Patch(db.Name, at + 100, {static_cast<uint8_t>(page.at(100) ^ 0xFF)});  // ... and a broken page
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(Raised([&] { m->GetPage(1, n, true, ptTableRecord); }).first, 30446) << attempt;
    const TORQPage* cached = m->SharedList().GetPage(n);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->GetData()[0], 0x33);
    EXPECT_EQ(cached->GetChangeStamp(), INT32_MAX);
}

TEST(DiskPages, AFailedEncryptedWriteLeavesTheCachedPagePlain) {
    Database db({"harbour", 6});
    auto m = db.Open();
    const int32_t n = AddPage(*m, 1, 0x5A);
    m->CommitSession(1);
    TORQPage* page = m->GetPage(1, n, true, ptTableRecord);
    const int32_t stamp = page->GetChangeStamp();
    const Bytes before(page->GetBuffer(), page->GetBuffer() + 4096);
    {
        HookScope hook([](TORQFileCall call, const std::string&) { return call == TORQFileCall::Write ? EIO : 0; });
        EXPECT_EQ(Raised([&] { m->WritePage(page); }).first, 10469);
    }
    EXPECT_EQ(Bytes(page->GetBuffer(), page->GetBuffer() + 4096), before) << "plain, stamp unchanged";
    m->WritePage(page);
    EXPECT_EQ(page->GetChangeStamp(), stamp + 1);
    m->ReleasePage(page);
    Bytes data = db.PageBytes(n);
    data.erase(data.begin(), data.begin() + 40);
    ASSERT_TRUE(DecryptBuffer(6, data.data(), 4056, "harbour"));
    EXPECT_EQ(data, Bytes(4056, 0x5A)) << "enciphered once";
}

// What the files hold at each barrier: the journal is synced before the database file
// takes a byte of the commit, and the page is in the database file at its sync; in
// multi-user mode the file says a commit is being applied (state 1) until that is done,
// and the session's allocation list, emptied, is synced before the journal is let go.
// Without barriers the same writes in the same order.
TEST(DiskCommit, TheJournalIsSyncedBeforeTheFileAndInvalidatedAfter) {
    for (const bool multi : {true, false}) {
        for (const bool barriers : {true, false}) {
            Database db;
            auto m = db.Open(multi);
            m->CommitBarriers = barriers;
            AddPage(*m, 1, 0x11);
            m->CommitSession(1);
            const int32_t n = AddPage(*m, 1, 0xC3);
            std::vector<std::string> calls;
            {
                HookScope hook([&](TORQFileCall call, const std::string& File) {
                    const std::string file = File == db.Name                                   ? "database"
                                             : File == TORQCommitJournal::JournalFileName(db.Name) ? "journal"
                                                                                                   : "list";
                    std::string what;
                    if (call == TORQFileCall::Write) what = "write " + file;
                    if (call == TORQFileCall::Sync)
                        what = "sync " + file + ", state " + std::to_string(db.StateByte()) +
                               (db.PageBytes(n).at(40) == 0xC3 ? ", page" : ", no page");
                    if (!what.empty() && (calls.empty() || calls.back() != what)) calls.push_back(what);
                    return 0;
                });
                m->CommitSession(1);
            }
            std::vector<std::string> expected;
            if (barriers && multi)
                expected = {"write journal", "sync journal, state 2, no page", "write database",
                            "sync database, state 2, page", "sync list, state 2, page", "write journal"};
            else if (barriers)
                expected = {"write journal", "sync journal, state 2, no page", "write database",
                            std::string("sync database, state 2, page"), "write journal"};
            else
                expected = {"write journal", "write database", "write journal"};
            EXPECT_EQ(calls, expected) << "multi-user " << multi << ", barriers " << barriers;
            EXPECT_EQ(db.StateByte(), 2);
            EXPECT_EQ(db.PageBytes(n).at(40), 0xC3);
            m->CloseDatabaseFile();
            EXPECT_FALSE(std::filesystem::exists(TORQCommitJournal::JournalFileName(db.Name)));
        }
    }
}

TEST(DiskCommit, ACommitOfNothingLeavesTheHeaderAlone) {
    Database db;
    auto m = db.Open();
    AddPage(*m, 1, 1);
    m->CommitSession(1);
    const Bytes before = db.File();
    int calls = 0;
    HookScope hook([&](TORQFileCall, const std::string&) {
        ++calls;
        return 0;
    });
    m->CommitSession(1);
    m->CommitSession(5);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(db.File(), before);
}

// A write failing inside a commit: before the journal is sealed the file keeps every byte
// it had and the commit raises; after, the commit is done (its journal is on disk) and is
// completed in the file at once, or by the next change when the disk still fails. The
// file never needs repair.
TEST(DiskCommit, AWriteFailingInsideACommitNeverLeavesTheFileNeedingRepair) {
    struct Case {
        const char* What;
        int Answer;  // the hook's answer for a failing write
        bool Journal;  // fails a write of the journal, else of the database after the seal
        bool Again;    // the next writes fail too
    };
    const Case cases[] = {{"journal, EIO", EIO, true, false},
                          {"journal, a short write", -100, true, false},
                          {"database, EIO once", EIO, false, false},
                          {"database, ENOSPC from there on", ENOSPC, false, true},
                          {"database, a short write from there on", -100, false, true}};
    for (const Case& c : cases) {
        Database db;
        auto m = db.Open(false);
        AddPage(*m, 1, 0x11);
        m->CommitSession(1);
        const int32_t counter = db.HeaderI32(38);
        const int32_t n = AddPage(*m, 1, 0x22);
        bool sealed = false;
        int failed = 0;
        HookScope hook([&](TORQFileCall call, const std::string& File) {
            const bool journal = File != db.Name;
            if (call == TORQFileCall::Sync && journal) sealed = true;
            if (call != TORQFileCall::Write || journal != c.Journal || (!c.Journal && !sealed)) return 0;
            if (failed > 0 && !c.Again) return 0;
            ++failed;
            return c.Answer;
        });
        if (c.Journal) {
            EXPECT_EQ(Raised([&] { m->CommitSession(1); }).first, 31480) << c.What;
            EXPECT_NE(db.PageBytes(n).at(40), 0x22) << c.What;
            EXPECT_EQ(db.HeaderI32(38), counter) << c.What;
            SetFileFaultHook(nullptr);
            // Nothing of the failed commit stays behind to be committed later.
            m->CommitSession(1);
            EXPECT_NE(db.PageBytes(n).at(40), 0x22) << c.What;
            EXPECT_EQ(db.HeaderI32(38), counter) << c.What;
        } else {
            m->CommitSession(1);  // done: the journal holds it
            EXPECT_EQ(m->RecoveryPending(), c.Again) << c.What;
            if (c.Again) {
                // Marked as being written only where the mark's own write got through; the
                // journal that completes it is then beside it.
                EXPECT_EQ(db.StateByte(), c.Answer < 0 ? 1 : 2) << c.What;
                EXPECT_TRUE(TORQCommitJournal::HeaderPresent(db.Name)) << c.What;
                EXPECT_NE(Raised([&] { AddPage(*m, 1, 0x33); }).first, 0) << c.What;
                SetFileFaultHook(nullptr);
            }
            AddPage(*m, 1, 0x33);
            m->CommitSession(1);
            EXPECT_EQ(db.PageBytes(n).at(40), 0x22) << c.What;
            EXPECT_EQ(db.HeaderI32(38), counter + 2) << c.What;
        }
        EXPECT_EQ(db.StateByte(), 2) << c.What;
        m->CloseDatabaseFile();
        EXPECT_FALSE(db.NeedsRepair()) << c.What;
    }
}

// A process killed inside its commit after the seal: the next process to change the file
// completes that commit first, and the file never needs repair. A state 1 that no journal
// explains (an older engine's crash, damage) still refuses every change.
TEST(DiskCommit, AProcessKilledInsideItsCommitIsCompletedByTheNext) {
    Database db;
    auto m = db.Open();
    AddPage(*m, 1, 0x11);
    m->CommitSession(1);
    const int child = disktest::InChild([&] {
        auto mine = db.Open();
        AddPage(*mine, 1, 0x44);
        bool sealed = false;
        int writes = 0;
        SetFileFaultHook([&](TORQFileCall call, const std::string& File) {
            if (call == TORQFileCall::Sync && File != db.Name) sealed = true;
            if (sealed && call == TORQFileCall::Write && File == db.Name && ++writes == 3) kill(getpid(), SIGKILL);
            return 0;
        });
        mine->CommitSession(1);
        return 0;
    });
    ASSERT_EQ(child, -1) << "killed";
    EXPECT_EQ(db.StateByte(), 1);
    const int32_t counter = db.HeaderI32(38);
    const int32_t n = AddPage(*m, 1, 0x55);
    m->CommitSession(1);
    EXPECT_EQ(db.PageBytes(n).at(40), 0x55);
    EXPECT_EQ(db.StateByte(), 2);
    EXPECT_EQ(db.HeaderI32(38), counter + 2) << "the dead process's commit, then ours";

    Bytes torn = db.File();
    torn.at(42) = 1;
    disktest::WriteAll(db.Name, torn);
    EXPECT_EQ(Raised([&] { AddPage(*m, 1, 0x66); }).first, 20300);
    EXPECT_EQ(db.File(), torn);
    m->CloseDatabaseFile();
    EXPECT_TRUE(db.NeedsRepair());
}

// The journal's bytes as laid out: each record's sum is the CRC of its data started from
// the header's nonce, the mark's the CRC of every record's header and data started from
// it, whatever the record lengths in turn (journals of another build must still check out),
// and whether a write was handed over or laid out in the journal's buffer (one dropped
// there leaves no trace).
TEST(DiskCommit, AJournalsSumsAreTheCrcsOfItsBytesFromItsNonce) {
    disktest::TempDir dir;
    const std::string name = dir.File("sums.orq");
    const uint8_t part[TORQCommitJournal::PartSize] = {};
    const int32_t sizes[] = {4096, 76, 4096, 4096, 1, 8192};
    {
        TORQCommitJournal journal(name);
        journal.Begin(0, part, -1, false, false);
        for (size_t k = 0; k < std::size(sizes); ++k) {
            Bytes data(static_cast<size_t>(sizes[k]));
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + k * 13 + i / 251);
            const int64_t position = int64_t{4096} * static_cast<int64_t>(k + 1);
            if (k % 2 == 0) {
                journal.Capture(position, data.data(), sizes[k]);
                continue;
            }
            std::memset(journal.BeginCapture(position + 1, sizes[k] + 3), 0xEE, static_cast<size_t>(sizes[k]) + 3);
            journal.DropCapture();
            std::memcpy(journal.BeginCapture(position, sizes[k]), data.data(), data.size());
            journal.EndCapture();
        }
        journal.Seal(false);
    }
    const Bytes j = disktest::ReadAll(TORQCommitJournal::JournalFileName(name));
    ASSERT_GE(j.size(), 192u);
    const auto seeded = [](uint32_t Seed, const uint8_t* P, size_t N) {
        return ~static_cast<uint32_t>(crc32(~Seed & 0xFFFFFFFFu, P, static_cast<uInt>(N)));
    };
    const auto nonce = static_cast<uint32_t>(LE32(j, 12));
    EXPECT_EQ(LE32(j, 8), 192);
    EXPECT_EQ(static_cast<uint32_t>(LE32(j, 188)), EngineCrc(j.data(), 188));
    uint32_t running = nonce;
    size_t at = 192;
    for (size_t k = 0; k < std::size(sizes); ++k) {
        SCOPED_TRACE(k);
        ASSERT_LE(at + 20 + static_cast<size_t>(sizes[k]), j.size());
        EXPECT_EQ(LE32(j, at), 1);
        EXPECT_EQ(LE32(j, at + 4), sizes[k]);
        EXPECT_EQ(LE32(j, at + 8), 4096 * static_cast<int32_t>(k + 1));
        EXPECT_EQ(static_cast<uint32_t>(LE32(j, at + 16)), seeded(nonce, j.data() + at + 20, static_cast<size_t>(sizes[k])));
        size_t differing = 0;
        for (size_t i = 0; i < static_cast<size_t>(sizes[k]); ++i)
            differing += j[at + 20 + i] != static_cast<uint8_t>(i * 7 + k * 13 + i / 251) ? 1 : 0;
        EXPECT_EQ(differing, 0u);
        running = seeded(running, j.data() + at, 20 + static_cast<size_t>(sizes[k]));
        at += 20 + static_cast<size_t>(sizes[k]);
    }
    ASSERT_EQ(j.size(), at + 16);
    EXPECT_EQ(LE32(j, at), 3);
    EXPECT_EQ(LE32(j, at + 4), static_cast<int32_t>(std::size(sizes)));
    EXPECT_EQ(static_cast<uint32_t>(LE32(j, at + 8)), running);
    EXPECT_EQ(LE32(j, at + 12), 0);
}

// A journal keeps its length between commits, so a shorter commit's journal lies over the
// tail of a longer one's. That tail never counts: whole, the shorter commit is applied and
// no more; torn before its mark where the older journal's records go on from the same
// pages, nothing is applied (not the older commit, over the changes made since).
TEST(DiskCommit, AnOlderLongerJournalsTailNeverCountsForALaterCommit) {
    constexpr int32_t kPage = 4096;
    // A database of eight pages (part 1 as laid out, page k at 380 + (k - 1) x 4096): a
    // journal is applied only to a file whose header it names.
    Bytes part(TORQCommitJournal::PartSize, 0);
    std::memcpy(part.data(), "ORQUANT0DATABASE", 16);
    part[16] = 76;
    part[26] = kPage & 0xFF;
    part[27] = kPage >> 8;
    part[28] = 8;
    part[30] = 9;
    part[42] = 2;
    const auto pageAt = [](int32_t K) { return int64_t{380} + int64_t{kPage} * (K - 1); };
    const auto fill = [](uint8_t Value) { return Bytes(kPage, Value); };
    for (const bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn before its mark" : "whole");
        disktest::TempDir dir;
        const std::string name = dir.File("tail.orq");
        Bytes image(static_cast<size_t>(pageAt(10)), 0);
        std::copy(part.begin(), part.end(), image.begin());
        disktest::WriteAll(name, image);
        const TORQFileIdentity identity = TORQAllocationList::IdentityOf(name, 0);
        TORQDatabaseFile file;
        file.OpenFile(name, 1, 1);
        {
            // The older commit: pages 1 to 8, applied; the journal invalidated, its length kept.
            TORQCommitJournal journal(name);
            journal.Begin(0, part.data(), -1, false, false, {}, {}, &identity);
            for (int32_t k = 1; k <= 8; ++k) journal.Capture(pageAt(k), fill(0xA0).data(), kPage);
            journal.Seal(false);
            journal.Apply(file);
            journal.Invalidate();
        }
        const size_t longer = disktest::ReadAll(TORQCommitJournal::JournalFileName(name)).size();
        // Changed since, as later commits would have.
        for (int32_t k = 5; k <= 8; ++k) file.WriteBufferDirect(fill(0xC0).data(), pageAt(k), kPage, 1);
        {
            // The later commit: pages 1 to 4, sealed and never applied (its writer died).
            // Torn, the seal's write stops short of the mark, and its records are the
            // older ones byte for byte but for each page's change stamp (bytes 4 to 7),
            // which every commit advances: only their nonce tells the older tail apart.
            TORQCommitJournal journal(name);
            journal.Begin(0, part.data(), -1, false, false, {}, {}, &identity);
            for (int32_t k = 1; k <= 4; ++k) {
                Bytes page = fill(k == 1 && !torn ? 0xB0 : 0xA0);
                page[4] ^= 1;
                journal.Capture(pageAt(k), page.data(), kPage);
            }
            const int64_t marked = 192 + 4 * (20 + kPage) + 16;
            HookScope hook([&](TORQFileCall Call, const std::string& File) {
                return torn && Call == TORQFileCall::Write && File != name ? -static_cast<int>(marked - 16) : 0;
            });
            if (torn)
                EXPECT_EQ(Raised([&] { journal.Seal(false); }).first, 31480);
            else
                journal.Seal(false);
            ASSERT_GT(longer, static_cast<size_t>(marked));
            EXPECT_EQ(disktest::ReadAll(TORQCommitJournal::JournalFileName(name)).size(), longer);
        }
        EXPECT_EQ(TORQCommitJournal::Recover(file, 0, false),
                  torn ? TORQCommitJournal::TRecovery::Discarded : TORQCommitJournal::TRecovery::Applied);
        file.CloseFile();
        const Bytes after = disktest::ReadAll(name);
        for (int32_t k = 1; k <= 8; ++k) {
            const uint8_t expected = k >= 5 ? 0xC0 : k == 1 && !torn ? 0xB0 : 0xA0;
            EXPECT_EQ(after.at(static_cast<size_t>(pageAt(k))), expected) << "page " << k;
            EXPECT_EQ(after.at(static_cast<size_t>(pageAt(k)) + kPage - 1), expected) << "page " << k;
        }
    }
}

// A commit bigger than the journal holds in memory writes its pages in place partly from
// memory, partly read back from the journal: every page arrives with its own bytes.
TEST(DiskCommit, ACommitBeyondWhatTheJournalHoldsInMemoryWritesEveryPage) {
    Database db;
    auto m = db.Open(false);
    std::vector<int32_t> pages;
    for (int k = 0; k < 10240; ++k) pages.push_back(AddPage(*m, 1, 0));
    m->CommitSession(1);
    // 40 MB of changed pages (new ones go straight to the file): past the 32 MB held.
    for (int k = 0; k < 10240; ++k) diskpages::ChangePage(*m, 1, pages[static_cast<size_t>(k)], static_cast<uint8_t>(k * 37 + 1));
    m->CommitSession(1);
    const Bytes file = db.File();
    for (int k = 0; k < 10240; ++k) {
        const size_t at = static_cast<size_t>(diskpages::Page0 + int64_t{pages[static_cast<size_t>(k)]} * 4096);
        ASSERT_EQ(file.at(at + 40), static_cast<uint8_t>(k * 37 + 1)) << "page " << pages[static_cast<size_t>(k)];
        ASSERT_EQ(file.at(at + 4095), static_cast<uint8_t>(k * 37 + 1)) << "page " << pages[static_cast<size_t>(k)];
    }
    m->CloseDatabaseFile();
    EXPECT_FALSE(db.NeedsRepair());
}

// A recovery that applied a journal and cannot remove it zeroes its header instead: left
// whole, it would be applied again over the commits after it. When that fails too, the
// change that met it is refused, and the next one completes the recovery.
// A commit cut short before its seal leaves a journal that names the pages its transaction
// marked used. The next open gives them back and removes that journal; when it can neither
// remove nor zero it, the open fails: left valid, the journal would give the pages back
// again after others had taken them.
TEST(DiskCommit, AnAbandonedJournalThatCannotBeRemovedFailsTheOpenUntilItCan) {
    Database db;
    {
        auto m = db.Open(false);
        AddPage(*m, 1, 0x11);
        m->CommitSession(1);
        m->CloseDatabaseFile();
    }
    const std::string journal = TORQCommitJournal::JournalFileName(db.Name);
    std::vector<int32_t> taken;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int child = disktest::InChild([&] {
        ::close(pipeEnds[0]);
        auto mine = db.Open(false);
        for (int i = 0; i < 3; ++i) {
            const int32_t n = AddPage(*mine, 1, 0x22);
            if (::write(pipeEnds[1], &n, sizeof n) != sizeof n) return 2;
        }
        bool cut = false;
        SetFileFaultHook([&](TORQFileCall call, const std::string& File) {
            if (cut) kill(getpid(), SIGKILL);
            // Its head and the list of pages, not the page images and the seal.
            if (call == TORQFileCall::Write && File == journal) cut = true;
            return cut ? -1024 : 0;
        });
        mine->CommitSession(1);
        return 0;
    });
    ::close(pipeEnds[1]);
    for (int32_t n = 0; ::read(pipeEnds[0], &n, sizeof n) == sizeof n;) taken.push_back(n);
    ::close(pipeEnds[0]);
    ASSERT_EQ(child, -1) << "killed";
    ASSERT_EQ(taken.size(), 3u);
    ASSERT_TRUE(std::filesystem::exists(journal));
    {
        HookScope hook([&](TORQFileCall Call, const std::string& File) {
            return File == journal && Call != TORQFileCall::Read ? EACCES : 0;
        });
        const auto [code, message] = Raised([&] { db.Open(false); });
        EXPECT_EQ(code, 31480) << message;
        EXPECT_TRUE(std::filesystem::exists(journal));
    }
    auto m = db.Open(false);
    EXPECT_FALSE(std::filesystem::exists(journal));
    for (const int32_t n : taken) EXPECT_FALSE(m->FreeSpaceManager()->IsPageUsed(n)) << n;
    m->CloseDatabaseFile();
    EXPECT_FALSE(db.NeedsRepair());
}

TEST(DiskCommit, ARecoveryThatCannotRemoveItsJournalLeavesNoneToApplyAgain) {
    for (const bool zeroingFails : {false, true}) {
        SCOPED_TRACE(zeroingFails ? "its header cannot be zeroed either" : "its header zeroed");
        Database db;
        auto m = db.Open();
        const int32_t n = AddPage(*m, 1, 0x11);
        m->CommitSession(1);
        const int32_t counter = db.HeaderI32(38);
        // Killed after its seal, before its page reached the file: the journal is whole.
        const int child = disktest::InChild([&] {
            auto mine = db.Open();
            diskpages::ChangePage(*mine, 1, n, 0x44);
            bool sealed = false;
            SetFileFaultHook([&](TORQFileCall call, const std::string& File) {
                if (call == TORQFileCall::Sync && File != db.Name) sealed = true;
                if (sealed && call == TORQFileCall::Write && File == db.Name) kill(getpid(), SIGKILL);
                return 0;
            });
            mine->CommitSession(1);
            return 0;
        });
        ASSERT_EQ(child, -1) << "killed";
        const std::string journal = TORQCommitJournal::JournalFileName(db.Name);
        ASSERT_TRUE(TORQCommitJournal::HeaderPresent(db.Name));
        const auto newer = [&] {
            diskpages::ChangePage(*m, 1, n, 0x55);
            m->CommitSession(1);
        };
        {
            HookScope hook([&](TORQFileCall Call, const std::string& File) {
                if (File != journal) return 0;
                if (Call == TORQFileCall::Unlink) return EACCES;
                return zeroingFails && (Call == TORQFileCall::Write || Call == TORQFileCall::Sync) ? EIO : 0;
            });
            // The header lock taken afresh applies the journal.
            const auto [code, message] = Raised([&] { m->GetPageCount(); });
            EXPECT_EQ(code, zeroingFails ? 31480 : 0) << message;
            EXPECT_TRUE(std::filesystem::exists(journal));
            EXPECT_EQ(TORQCommitJournal::HeaderPresent(db.Name), zeroingFails) << "left to be applied again";
        }
        newer();
        // The newer commit stands on a fresh open, after the killed one.
        m->CloseDatabaseFile();
        auto fresh = db.Open();
        EXPECT_EQ(diskpages::FirstDataByte(*fresh, 1, n), 0x55);
        EXPECT_EQ(db.HeaderI32(38), counter + 2);
        fresh->CloseDatabaseFile();
        EXPECT_FALSE(db.NeedsRepair());
    }
}

// A rollback whose page frees fail partway (the map cannot be read for a moment) is finished
// by the next rollback: no page is freed twice, and the pages come back to the next
// allocations.
TEST(DiskPages, ARollbackCutShortByAFailingFreeIsFinishedByTheNext) {
    int cuts = 0;
    for (int failAt = 1; failAt <= 12; ++failAt) {
        SCOPED_TRACE(failAt);
        Database db;
        auto m = db.Open();
        std::vector<int32_t> added;
        for (int i = 0; i < 5; ++i) added.push_back(AddPage(*m, 1, static_cast<uint8_t>(i)));
        bool failed = false;
        {
            int reads = 0;
            diskpages::HookScope hook([&](TORQFileCall call, const std::string&) {
                // Two failures in a row: the file layer retries a single one.
                if (call != TORQFileCall::Read) return 0;
                ++reads;
                return reads == failAt || reads == failAt + 1 ? 5 /* EIO */ : 0;
            });
            try {
                m->RollbackSession(1);
            } catch (const EORQException&) {
                failed = true;
            }
        }
        if (failed) {
            ++cuts;
            m->RollbackSession(1);
        }
        std::vector<int32_t> again;
        for (int i = 0; i < 5; ++i) again.push_back(m->FreeSpaceManager()->AllocatePageNumber());
        std::sort(again.begin(), again.end());
        EXPECT_EQ(again, added) << "every page of the rollback is free once more";
    }
    EXPECT_GE(cuts, 1) << "a free reads the map";
}
