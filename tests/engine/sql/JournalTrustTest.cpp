// What the commit journal and the allocation lists may do to the file beside them. A
// journal is applied only to the database it was written for, wherever that file went
// (copied, mounted anew), and only when its records are what one commit of that database
// writes; one that is foreign, crafted with right checksums, damaged, or no file at all (a
// pipe, a link) is set aside under a name of its own, never applied at an open, and nothing
// is written through it. A file that holds some of the pages of a journal not applied
// needs repair, whatever its state byte says; a repair completes the commit of the file's
// own whole journal first; a file needing repair where nothing can be written is refused,
// and a read-only open that cannot read the journal refuses. A list gives back no page
// that holds a live page, and says so once. A page count beyond the file's length makes
// the file need repair, and repair and compaction work from the length.
//
// Journals are crafted from the layout in ORQCommitJournal.h: header of 192 bytes (CRC32 of
// bytes 0..187 at 188), records of tag, count, position and the CRC32 of the data seeded
// with the nonce, a mark carrying the running CRC32 over every record. The CRC32 is the
// engine's (zlib's register without its inversions).
#include <sys/stat.h>
#include <sys/types.h>
#include <grp.h>
#include <zlib.h>

#include <csignal>

#include "CommitJournalFixture.h"

namespace {

uint32_t Crc(uint32_t Seed, const uint8_t* P, size_t N) {
    if (N == 0) return Seed;  // zlib answers its initial value for no buffer
    return ~static_cast<uint32_t>(crc32(~Seed, P, static_cast<uInt>(N)));
}
uint32_t Le32(const uint8_t* P) { return P[0] | P[1] << 8 | P[2] << 16 | static_cast<uint32_t>(P[3]) << 24; }
uint64_t Le64(const uint8_t* P) { return Le32(P) | static_cast<uint64_t>(Le32(P + 4)) << 32; }
void Put32(uint8_t* P, uint32_t V) {
    for (int k = 0; k < 4; ++k) P[k] = static_cast<uint8_t>(V >> (8 * k));
}
void Put64(uint8_t* P, uint64_t V) {
    Put32(P, static_cast<uint32_t>(V));
    Put32(P + 4, static_cast<uint32_t>(V >> 32));
}

constexpr uint32_t kWrite = 1, kSize = 2, kMark = 3, kAllocated = 4;
constexpr int kHeader = 192;

// A journal read by its layout and written back with every sum made right.
struct TJournal {
    std::vector<uint8_t> Header;
    struct TRecord {
        uint32_t Tag;
        int64_t Position;
        std::vector<uint8_t> Data;
    };
    std::vector<TRecord> Records;
    bool Mark = true;

    explicit TJournal(const std::vector<uint8_t>& Bytes) {
        const uint32_t size = Le32(Bytes.data() + 8);
        Header.assign(Bytes.begin(), Bytes.begin() + size);
        for (size_t at = size;;) {
            const uint32_t tag = Le32(Bytes.data() + at);
            if (tag == kMark) break;
            const uint32_t count = Le32(Bytes.data() + at + 4);
            Records.push_back({tag, static_cast<int64_t>(Le64(Bytes.data() + at + 8)),
                               std::vector<uint8_t>(Bytes.begin() + static_cast<long>(at + 20),
                                                    Bytes.begin() + static_cast<long>(at + 20 + count))});
            at += 20 + count;
        }
    }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out = Header;
        Put32(out.data() + out.size() - 4, Crc(0, out.data(), out.size() - 4));
        const uint32_t nonce = Le32(out.data() + 12);
        uint32_t running = nonce;
        for (const TRecord& r : Records) {
            uint8_t head[20] = {};
            Put32(head, r.Tag);
            Put32(head + 4, static_cast<uint32_t>(r.Data.size()));
            Put64(head + 8, static_cast<uint64_t>(r.Position));
            Put32(head + 16, Crc(nonce, r.Data.data(), r.Data.size()));
            running = Crc(running, head, 20);
            running = Crc(running, r.Data.data(), r.Data.size());
            out.insert(out.end(), head, head + 20);
            out.insert(out.end(), r.Data.begin(), r.Data.end());
        }
        if (Mark) {
            uint8_t mark[16] = {};
            Put32(mark, kMark);
            Put32(mark + 4, static_cast<uint32_t>(Records.size()));
            Put32(mark + 8, running);
            out.insert(out.end(), mark, mark + 16);
        }
        return out;
    }
};

// The update every case journals: b + 1 on every row, one commit.
TModel Updated() {
    TModel m = Baseline();
    for (auto& [a, v] : m.Rows) v.first = std::to_string(std::stoi(v.first) + 1);
    return m;
}

class JournalTrust : public CommitJournal {
protected:
    void SetUp() override {
        CommitJournal::SetUp();
        Journal = TORQCommitJournal::JournalFileName(Path);
        SetAside = Journal + TORQCommitJournal::SetAsideSuffix;
    }

    // The journals set aside beside the database: their names begin with SetAside.
    std::vector<std::string> SetAsideFiles() const { return TORQCommitJournal::SetAsideNames(Path); }
    void RemoveSetAside() const {
        for (const std::string& name : SetAsideFiles()) std::filesystem::remove(name);
    }

    // Restores the file and runs the update in a child killed at its Kill-th write to the
    // database file after the journal's seal (1: the state mark, before any page): the
    // journal is left sealed beside a file untouched (1) or half applied (2 on). Answers
    // the journal's bytes.
    std::vector<uint8_t> SealedUpdate(int Kill = 1, bool Shared = false) {
        Restore();
        return SealedChange([] { Exec("update t set b = b + 1"); }, Kill, Shared);
    }

    // Runs Change on the database as it is in a child killed so (see SealedUpdate).
    std::vector<uint8_t> SealedChange(const std::function<void()>& Change, int Kill = 1, bool Shared = false) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            auto db = Open(Path);
            db->MultiUser = Shared;
            db->Open();
            bool sealed = false;
            int writes = 0;
            SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
                if (Call == TORQFileCall::Sync && File == Journal) sealed = true;
                if (sealed && Call == TORQFileCall::Write && File == Path && ++writes == Kill) _exit(kKilled);
                return 0;
            });
            try {
                Change();
            } catch (...) {
            }
            _exit(31);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kKilled) << status;
        return disktest::ReadAll(Journal);
    }

    // The writes the update makes to the database file after its journal's seal (the state
    // mark, its pages in runs, part 1), counted in a child.
    int WritesAfterSeal() {
        Restore();
        return disktest::InChild([&] {
            auto db = Open(Path);
            db->Open();
            bool sealed = false;
            int writes = 0;
            SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
                if (Call == TORQFileCall::Sync && File == Journal) sealed = true;
                if (sealed && Call == TORQFileCall::Write && File == Path) ++writes;
                return 0;
            });
            Exec("update t set b = b + 1");
            SetFileFaultHook(nullptr);
            db->Close();
            return std::min(writes, 97);
        });
    }

    // Opens the database (single-user, or read-only), compares it with M and closes it;
    // the difference, or the error the open raised with its code.
    std::string OpenAndCompare(const TModel& M, bool ReadOnly = false, int* Code = nullptr) {
        NeedsRepair = false;
        try {
            auto db = Open(Path);
            db->SetReadOnly(ReadOnly);
            db->Open();
            NeedsRepair = db->Handle()->NeedsRepair != 0;
            std::string diff = Compare(M);
            db->Close();
            return diff;
        } catch (const EORQException& e) {
            if (Code != nullptr) *Code = e.NativeError();
            return std::string("raised: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("raised: ") + e.what();
        }
    }

    // Runs the update in a child whose journal's first sync fails after the journal did
    // reach the disk (the power-cut log counts it synced); the child ends at once after the
    // commit returns, as a power cut would end it. Its exit code.
    int RunChildWithSealFailure() {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            try {
                auto db = Open(Path);
                db->Open();
                Cut.Install(Path);
                bool failed = false;
                SetFileFaultHook([&](TORQFileCall Call, const std::string& File) {
                    if (Call != TORQFileCall::Sync || File != Journal || failed) return 0;
                    failed = true;
                    Cut.NoteSync(File);
                    return EIO;
                });
                bool ok = true;
                try {
                    Exec("update t set b = b + 1");
                } catch (const std::exception&) {
                    ok = false;
                }
                _exit(ok ? kSucceeded : kFailed);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
            }
            _exit(30);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

    // Non-map pages the map shows used whose page header carries a live stamp: pages of
    // the committed content.
    std::vector<int32_t> LivePages(int Count) {
        auto db = Open(Path);
        db->MultiUser = true;
        db->Open();
        auto* disk = dynamic_cast<TORQDiskDatabaseData*>(db->Handle()->DatabaseData);
        TORQDiskPageManager& pages = *disk->DiskPageManager();
        std::vector<int32_t> live;
        const std::set<int32_t> used = UsedPages(*db);
        const std::vector<uint8_t> file = disktest::ReadAll(Path);
        for (auto p = used.rbegin(); p != used.rend() && static_cast<int>(live.size()) < Count; ++p) {
            if (pages.FreeSpaceManager()->IsMapPage(*p)) continue;
            const auto at = static_cast<size_t>(pages.GetPageOffset(*p));
            if (at + 8 <= file.size() && std::memcmp(file.data() + at, "ORQP", 4) == 0 &&
                Le32(file.data() + at + 4) != static_cast<uint32_t>(TORQDiskPageManager::InvalidStamp))
                live.push_back(*p);
        }
        db->Close();
        return live;
    }

    std::string Journal, SetAside;
    bool NeedsRepair = false;
};

// A journal that is not this database's own, or whose records one commit of it cannot have
// written (with every checksum right), is never applied: the file reads as before and
// asks for no repair (nothing was written in place), and the journal is set aside, named
// in a notice. A file reduced to nothing, or grown to a terabyte, would be the damage.
TEST_F(JournalTrust, AJournalNotWrittenForThisDatabaseIsSetAsideNeverApplied) {
    const std::vector<uint8_t> sealed = SealedUpdate();
    ASSERT_GT(sealed.size(), static_cast<size_t>(kHeader));
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(Base));
    struct TCase {
        const char* Name;
        // Puts the database to test at Path (as BASE was) and answers the journal to lay beside it.
        std::function<std::vector<uint8_t>()> Make;
    };
    // Whole, the journal completes its own commit: the checks refuse only what is wrong.
    Restore();
    disktest::WriteAll(Journal, sealed);
    EXPECT_EQ(OpenAndCompare(Updated()), "");
    auto crafted = [&](const std::function<void(TJournal&)>& Change) {
        return [&sealed, Change] {
            TJournal j(sealed);
            Change(j);
            return j.Bytes();
        };
    };
    // The file keeps its identity through Restore (the copy is written over it): the cases
    // that replace it come last.
    const std::vector<TCase> cases = {
        {"a size record of 0", crafted([](TJournal& J) { J.Records.push_back({kSize, 0, {}}); })},
        {"a size record of 1 TB", crafted([](TJournal& J) { J.Records.push_back({kSize, int64_t{1} << 40, {}}); })},
        {"a write at 1 TB",
         crafted([](TJournal& J) { J.Records.push_back({kWrite, int64_t{1} << 40, std::vector<uint8_t>(16, 7)}); })},
        {"a write at 2^62",
         crafted([](TJournal& J) { J.Records.push_back({kWrite, int64_t{1} << 62, std::vector<uint8_t>(16, 7)}); })},
        {"a write into the header's part 2",
         crafted([](TJournal& J) { J.Records.front().Position = 80; })},
        {"a part 1 of another geometry",
         crafted([](TJournal& J) {
             for (auto& r : J.Records)
                 if (r.Position == 0 && r.Data.size() == 76) r.Data[26] ^= 0x10;
         })},
        {"beside its compacted copy",
         [&] {
             std::filesystem::remove(Path);
             EXPECT_TRUE(Open(Base)->CompactDatabaseTo(Path));
             return sealed;
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Restore();
        RemoveSetAside();
        Notices.clear();
        disktest::WriteAll(Journal, c.Make());
        EXPECT_EQ(OpenAndCompare(Baseline()), "");
        EXPECT_FALSE(NeedsRepair);
        EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(Path)), 2 * size);
        EXPECT_FALSE(std::filesystem::exists(Journal));
        ASSERT_EQ(SetAsideFiles().size(), 1u) << "set aside, not removed";
        EXPECT_NE(Notices.find("set aside as '" + SetAsideFiles()[0] + "'"), std::string::npos) << Notices;
        const bool foreign = std::string(c.Name).rfind("beside", 0) == 0;
        EXPECT_NE(Notices.find(foreign ? "another database" : "not what one commit"), std::string::npos) << Notices;
    }
}

// A journal beside a file whose commit was being applied (the state mark written, some
// pages in place) that cannot be applied, damaged or replaced by another database's: the
// file is reported as needing repair, with the reason, and the journal set aside; the
// file is never served as whole.
TEST_F(JournalTrust, AJournalThatCannotBeAppliedBesideAHalfAppliedFileLeavesItNeedingRepair) {
    const std::vector<uint8_t> foreign = [&] {
        // The same update's journal for the compacted copy of the database.
        const std::string copy = Dir.File("COPY.ORQ");
        EXPECT_TRUE(Open(Base)->CompactDatabaseTo(copy));
        const std::string saved = Path;
        Path = copy;
        Journal = TORQCommitJournal::JournalFileName(copy);
        std::filesystem::copy_file(copy, Dir.File("COPY-BASE.ORQ"));
        const std::string savedBase = Base;
        Base = Dir.File("COPY-BASE.ORQ");
        std::vector<uint8_t> bytes = SealedUpdate();
        Path = saved;
        Base = savedBase;
        Journal = TORQCommitJournal::JournalFileName(Path);
        return bytes;
    }();
    struct TCase {
        const char* Name;
        std::function<void(std::vector<uint8_t>&)> Change;
    };
    const std::vector<TCase> cases = {
        {"a data byte flipped", [](std::vector<uint8_t>& B) { B[B.size() / 2] ^= 0x40; }},
        {"its header damaged", [](std::vector<uint8_t>& B) { B[20] ^= 1; }},
        {"cut before its mark", [](std::vector<uint8_t>& B) { B.resize(B.size() - 16); }},
        {"another database's", [&](std::vector<uint8_t>& B) { B = foreign; }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> bytes = SealedUpdate(2);
        ASSERT_EQ(disktest::ReadAll(Path)[42], 1) << "the state mark is in the file";
        c.Change(bytes);
        disktest::WriteAll(Journal, bytes);
        RemoveSetAside();
        Notices.clear();
        {
            auto db = Open(Path);
            db->Open();
            EXPECT_NE(db->Handle()->NeedsRepair, 0);
            EXPECT_TRUE(db->ReadOnly());
            db->Close();
        }
        ASSERT_EQ(SetAsideFiles().size(), 1u);
        EXPECT_NE(Notices.find("needs repair"), std::string::npos) << Notices;
        EXPECT_NE(Notices.find(SetAsideFiles()[0]), std::string::npos) << Notices;
    }
}

// A read-only open never serves a file whose journal it cannot read: it refuses, naming
// the journal. One whose journal a power cut brought back after its commit was complete
// (the invalidation is not synced) is served: the file holds every write of it already.
TEST_F(JournalTrust, AReadOnlyOpenRefusesAnUnreadableJournalAndServesACompleteFile) {
    const std::vector<uint8_t> sealed = SealedUpdate(2);
    ::chmod(Journal.c_str(), 0);
    ::chmod(Path.c_str(), 0644);
    ::chmod(Dir.Path.c_str(), 0755);
    const int rc = disktest::InChild([&] {
        if (::geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return 90;
        int code = 0;
        const std::string result = OpenAndCompare(Updated(), true, &code);
        if (code != 31482) {
            std::fprintf(stderr, "read-only open: %s\n", result.c_str());
            return 1;
        }
        return result.find(Journal) != std::string::npos ? 0 : 2;
    });
    if (rc == 90) GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(rc, 0);
    // The writer completes the commit; a power cut then brings the sealed journal back.
    ::chmod(Journal.c_str(), 0644);
    EXPECT_EQ(OpenAndCompare(Updated()), "");
    ASSERT_FALSE(std::filesystem::exists(Journal));
    disktest::WriteAll(Journal, sealed);
    EXPECT_EQ(OpenAndCompare(Updated(), true), "");
    EXPECT_FALSE(NeedsRepair);
}

// Two copies of one database (cp f g) that took different commits since, and the journal of
// one laid beside the other (a folder synced or restored by file name): at any change count
// the journal is set aside and the file is left byte for byte as it was, served read-only
// and opened for writing without a repair. The same for a file's own journal whose commit
// it holds whole and has moved past: a completed commit's journal a power cut brought back
// after later commits, and one whose last sector the next commit's torn journal write
// replaced (its invalidation lost). Two copies still in one state take each other's
// commit: it is as much one's as the other's.
TEST_F(JournalTrust, AJournalMeetsOnlyTheFileStateItWasWrittenFor) {
    auto commit = [&](const std::function<void()>& Change) {
        auto db = Open(Path);
        db->Open();
        Change();
        db->Close();
    };
    const std::function<void()> update = [] { Exec("update t set b = b + 1"); };
    const std::function<void()> remove304 = [] { Exec("delete from t where a > 696"); };
    const std::function<void()> nothing = [] {};
    // One row appended as a second receiver logging from a copy would: A, B = A mod 37, a memo.
    auto append = [](int A) -> std::function<void()> {
        return [A] {
            TORQTable t;
            t.SetDatabaseName(kDb);
            t.SetTableName("T");
            t.Open();
            t.Append();
            t.FieldByName("A")->SetAsInteger(A);
            t.FieldByName("B")->SetAsInteger(A % 37);
            t.FieldByName("M")->SetAsString("logged as row " + std::to_string(A));
            t.Post();
            t.Close();
        };
    };
    auto appended = [](TModel M, std::initializer_list<int> Rows) {
        for (const int a : Rows) M.Rows[a] = {std::to_string(a % 37), "logged as row " + std::to_string(a)};
        return M;
    };
    TModel removed = Baseline();
    removed.Rows.erase(removed.Rows.upper_bound(696), removed.Rows.end());
    // The journal of Journaled, sealed on one copy after its commits Before; the file is the
    // other copy after its commits Other.
    using TChanges = std::vector<std::function<void()>>;
    auto copies = [&](TChanges Before, std::function<void()> Journaled, TChanges Other) {
        return [&, Before, Journaled, Other] {
            Restore();
            for (const auto& c : Before) commit(c);
            std::vector<uint8_t> journal = SealedChange(Journaled);
            Restore();
            for (const auto& c : Other) commit(c);
            return journal;
        };
    };
    struct TCase {
        const char* Name;
        // Leaves the file at Path and answers the journal to lay beside it.
        std::function<std::vector<uint8_t>()> Lay;
        TModel Holds;
        // The journal completes its commit (the copies are in one state).
        bool Applied = false;
    };
    const std::vector<TCase> cases = {
        {"an UPDATE's journal beside a DELETE of 304 rows, both the first commit",
         copies({}, update, {remove304}), removed},
        {"an appended row's journal beside an UPDATE, both the first commit",
         copies({}, append(1001), {update}), Updated()},
        {"an UPDATE's journal beside an appended row, both the first commit",
         copies({}, update, {append(1001)}), appended(Baseline(), {1001})},
        {"a journal of the second commit beside the first's state taken another way",
         copies({update}, remove304, {append(1001)}), appended(Baseline(), {1001})},
        {"a journal of the first commit beside a copy one commit further",
         copies({}, update, {remove304, append(1001)}), appended(removed, {1001})},
        // Two receivers logging the same message: the copy holds pages of the journal's commit
        // byte for byte, and has rewritten others since.
        {"an appended row's journal beside a copy that appended the same row and one more",
         copies({}, append(1001), {append(1001), append(1002)}), appended(Baseline(), {1001, 1002})},
        {"an appended row's journal beside a copy that appended the same row and two more",
         copies({}, append(1001), {append(1001), append(1002), append(1003)}),
         appended(Baseline(), {1001, 1002, 1003})},
        {"a journal of the first commit beside a copy two commits further",
         copies({}, update, {remove304, append(1001), append(1002)}), appended(removed, {1001, 1002})},
        {"a completed UPDATE's journal beside its file after three appends",
         [&] {
             Restore();
             std::vector<uint8_t> journal = SealedChange(update);
             commit(nothing);  // the open completes it
             for (const int a : {1001, 1002, 1003}) commit(append(a));
             return journal;
         },
         appended(Updated(), {1001, 1002, 1003})},
        {"a completed commit's journal whose last sector the next commit's torn journal replaced",
         [&] {
             Restore();
             std::vector<uint8_t> first = SealedChange(append(1001));
             commit(nothing);
             // The next commit sealed and killed before its writes in place, then cut: of its
             // journal's write only the last sector stays, over the first journal revived.
             const std::vector<uint8_t> next = SealedChange(append(1002));
             std::filesystem::remove(Journal);
             const size_t from = (next.size() - 1) / 512 * 512;
             if (first.size() < next.size()) first.resize(next.size());
             std::copy(next.begin() + static_cast<long>(from), next.end(), first.begin() + static_cast<long>(from));
             return first;
         },
         appended(Baseline(), {1001})},
        {"an UPDATE's journal beside a copy in the state it expects", copies({}, update, {}), Updated(), true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<uint8_t> journal = c.Lay();
        const std::vector<uint8_t> file = disktest::ReadAll(Path);
        disktest::WriteAll(Journal, journal);
        RemoveSetAside();
        Notices.clear();
        int code = 0;
        const std::string readOnly = OpenAndCompare(c.Holds, true, &code);
        if (c.Applied) {
            EXPECT_EQ(code, 31482) << readOnly;
        } else {
            EXPECT_EQ(readOnly, "") << "read-only";
            EXPECT_FALSE(NeedsRepair) << "read-only";
            EXPECT_EQ(disktest::ReadAll(Journal), journal) << "a read-only open moves nothing";
        }
        EXPECT_EQ(disktest::ReadAll(Path), file);
        AskedRepair = false;
        EXPECT_EQ(OpenAndCompare(c.Holds), "");
        EXPECT_FALSE(NeedsRepair) << Notices;
        EXPECT_FALSE(AskedRepair);
        EXPECT_FALSE(std::filesystem::exists(Journal));
        if (c.Applied) {
            EXPECT_TRUE(SetAsideFiles().empty());
            continue;
        }
        EXPECT_EQ(disktest::ReadAll(Path), file) << "the file is left as it was";
        const std::vector<std::string> setAside = SetAsideFiles();
        EXPECT_EQ(setAside.size(), 1u);
        if (setAside.size() == 1) {
            EXPECT_EQ(disktest::ReadAll(setAside[0]), journal);
        }
        EXPECT_NE(Notices.find("was not applied"), std::string::npos) << Notices;
        EXPECT_EQ(Notices.find("some of that commit's pages"), std::string::npos) << Notices;
        // The next open finds nothing to say.
        Notices.clear();
        EXPECT_EQ(OpenAndCompare(c.Holds), "");
        EXPECT_EQ(Notices, "");
    }
}

// Something in the journal's place that is no file of the engine's: a named pipe does not
// hang an open (read-only or not), and a symbolic link is never written through, also by
// a user who may write the database but not its folder (the link then cannot go). The
// link's target, the database itself or another file of the user's, keeps its bytes.
TEST_F(JournalTrust, AJournalNameThatIsNoRegularFileIsNeverReadOrWrittenThrough) {
    Restore();
    ASSERT_EQ(::mkfifo(Journal.c_str(), 0666), 0);
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "pipe, read-only open" : "pipe, open for writing");
        const int rc = disktest::InChild([&] {
            ::alarm(20);  // a hang ends the child, not the test run
            return OpenAndCompare(Baseline(), readOnly).empty() ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
    }
    std::filesystem::remove(Journal);
    RemoveSetAside();
    const std::string other = Dir.File("notes.txt");
    for (const bool toDatabase : {true, false}) {
        SCOPED_TRACE(toDatabase ? "link to the database" : "link to another file");
        Restore();
        disktest::WriteAll(other, std::vector<uint8_t>(64, 'n'));
        std::filesystem::remove(Journal);
        ASSERT_EQ(::symlink((toDatabase ? Path : other).c_str(), Journal.c_str()), 0);
        ::chmod(Path.c_str(), 0666);
        ::chmod(other.c_str(), 0666);
        const std::vector<uint8_t> database = disktest::ReadAll(Path);
        const int rc = disktest::InChild([&] {
            if (::geteuid() == 0) {
                // Root writes any folder: the case needs a user who cannot.
                if (::chmod(Dir.Path.c_str(), 0755) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                    setuid(65534) != 0)
                    return 90;
            } else if (::chmod(Dir.Path.c_str(), 0555) != 0) {
                return 90;
            }
            int code = 0;
            const std::string result = OpenAndCompare(Baseline(), false, &code);
            if (!result.empty()) std::fprintf(stderr, "open: %s\n", result.c_str());
            // A change cannot have its journal: refused, with nothing written.
            try {
                auto db = Open(Path);
                db->Open();
                Exec("update t set b = b + 1 where a = 1");
                db->Close();
            } catch (const std::exception&) {
            }
            return 0;
        });
        ::chmod(Dir.Path.c_str(), 0700);
        if (rc == 90) GTEST_SKIP() << "cannot drop to an unprivileged user";
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(disktest::ReadAll(other), std::vector<uint8_t>(64, 'n'));
        EXPECT_EQ(disktest::ReadAll(Path), database);
        EXPECT_EQ(OpenAndCompare(Baseline()), "");
    }
}

// A commit whose seal's sync fails is reported failed; the journal, which may have reached
// the disk whole all the same, is invalidated durably before that report: a power cut
// right after it (everything unsynced lost) cannot bring the commit back.
TEST_F(JournalTrust, ACommitWhoseSealFailedNeverComesBackAfterAPowerCut) {
    Restore();
    const int code = RunChildWithSealFailure();
    ASSERT_EQ(code, kFailed);
    Cut.Cut();
    EXPECT_EQ(OpenAndCompare(Baseline()), "");
    EXPECT_FALSE(NeedsRepair);
}

// An allocation list (as this engine writes it, and of the earlier layout that named the
// file by its identity on disk), or the list of allocations in a journal cut before its
// seal, with right checksums, that names every live page of the file gives none of them
// back: the map keeps them used, and rows added afterwards (which would take pages given
// back) leave every row as it was. One notice says so for the list, however many pages it
// names.
TEST_F(JournalTrust, AListNamingLivePagesGivesNoneOfThemBack) {
    // A list of either layout naming Pages, with its header and entries laid out by hand.
    auto writeList = [&](const std::vector<int32_t>& Pages, bool Old) {
        const uint64_t owner = 0x1234567890ABCDEFull;
        std::vector<uint8_t> list(64, 0);
        std::memcpy(list.data(), Old ? "ORQALST1" : "ORQALST2", 8);
        Put32(list.data() + 8, 64);
        Put32(list.data() + 12, 5);
        Put64(list.data() + 16, owner);
        if (Old) {
            const TORQFileIdentity id = TORQAllocationList::IdentityOf(Path, 0);
            Put64(list.data() + 24, id.Device);
            Put64(list.data() + 32, id.Inode);
            Put64(list.data() + 40, static_cast<uint64_t>(id.BirthSeconds));
            Put32(list.data() + 48, id.BirthNanoseconds);
            Put64(list.data() + 52, 0);
        } else {
            // The database's random identity, from its header; the header base 0.
            const std::vector<uint8_t> file = disktest::ReadAll(Path);
            std::copy(file.begin() + 44, file.begin() + 60, list.begin() + 24);
            Put64(list.data() + 40, 0);
        }
        Put32(list.data() + 60, Crc(0, list.data(), 60));
        for (size_t k = 0; k < Pages.size(); ++k) {
            uint8_t sum[16], entry[8];
            Put64(sum, owner);
            Put32(sum + 8, static_cast<uint32_t>(k));
            Put32(sum + 12, static_cast<uint32_t>(Pages[k]));
            Put32(entry, static_cast<uint32_t>(Pages[k]));
            Put32(entry + 4, Crc(0, sum, 16));
            list.insert(list.end(), entry, entry + 8);
        }
        disktest::WriteAll(TORQAllocationList::ListFileName(Path, 5), list);
    };
    struct TCase {
        const char* Name;
        std::function<void(const std::vector<int32_t>&)> Lay;
    };
    const std::vector<TCase> cases = {
        {"an allocation list", [&](const std::vector<int32_t>& Pages) { writeList(Pages, false); }},
        {"an allocation list of the earlier layout",
         [&](const std::vector<int32_t>& Pages) { writeList(Pages, true); }},
        {"a journal cut before its seal",
         [&](const std::vector<int32_t>& Pages) {
             TJournal j(SealedUpdate());
             Restore();
             j.Mark = false;
             std::vector<uint8_t> numbers(Pages.size() * 4);
             for (size_t k = 0; k < Pages.size(); ++k) Put32(numbers.data() + 4 * k, static_cast<uint32_t>(Pages[k]));
             j.Records.insert(j.Records.begin(), {kAllocated, 0, numbers});
             disktest::WriteAll(Journal, j.Bytes());
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Restore();
        const std::vector<int32_t> live = LivePages(1 << 20);
        ASSERT_GT(live.size(), 40u);
        c.Lay(live);
        Notices.clear();
        TModel grown = Baseline();
        {
            auto db = Open(Path);
            db->MultiUser = true;
            db->Open();
            const std::set<int32_t> used = UsedPages(*db);
            for (const int32_t p : live) EXPECT_EQ(used.count(p), 1u) << "page " << p << " given back";
            TORQTable t;
            t.SetDatabaseName(kDb);
            t.SetTableName("T");
            t.Open();
            for (int a = kRows + 1; a <= kRows + 200; ++a) {
                t.Append();
                t.FieldByName("A")->SetAsInteger(a);
                t.FieldByName("B")->SetAsInteger(a % 37);
                t.FieldByName("M")->SetAsString(Memo(97));
                t.Post();
                grown.Rows[a] = {std::to_string(a % 37), Memo(97)};
            }
            t.Close();
            db->Close();
        }
        EXPECT_EQ(OpenAndCompare(grown), "");
        const std::string line = std::to_string(live.size()) + " pages for give-back that hold live data";
        EXPECT_EQ(std::count(Notices.begin(), Notices.end(), '\n'), 1) << Notices;
        EXPECT_NE(Notices.find(line), std::string::npos) << Notices;
    }
}

// A page count raised by one damaged byte far beyond what the file's length holds: the open
// reports the file as needing repair, saying why, and repair and compaction, which work
// from the length, bring back every row (a walk or a map sized by the count would run for
// an hour or take gigabytes).
TEST_F(JournalTrust, APageCountBeyondTheFilesLengthNeedsRepairAndSizesNothing) {
    for (const uint8_t high : {uint8_t{0x20}, uint8_t{0x7F}, uint8_t{0x80}}) {
        for (const bool repair : {true, false}) {
            SCOPED_TRACE(std::to_string(high) + (repair ? ", repair" : ", compaction"));
            Restore();
            disktest::Patch(Path, 33, {high});
            Notices.clear();
            {
                auto db = Open(Path);
                db->Open();
                EXPECT_NE(db->Handle()->NeedsRepair, 0);
                EXPECT_TRUE(db->ReadOnly());
                EXPECT_EQ(Compare(Baseline()), "");
                db->Close();
            }
            EXPECT_NE(Notices.find("pages in its header but its length holds"), std::string::npos) << Notices;
            {
                auto db = Open(Path);
                if (repair) {
                    std::string text;
                    db->RepairDatabase(text);
                } else {
                    EXPECT_TRUE(db->CompactDatabase());
                }
            }
            EXPECT_EQ(OpenAndCompare(Baseline()), "");
            EXPECT_FALSE(NeedsRepair);
        }
    }
}

// A file written before databases carried an identity or a commit stamp (the reserved bytes
// zero) opens as before: read-only it is left as it is; the first open that may write gives
// it an identity, its next commit a stamp. A journal of the earlier layout, which names
// neither, completes its commit on such a file and on no other.
TEST_F(JournalTrust, AFileWithoutAnIdentityOpensAndIsGivenOne) {
    const std::vector<uint8_t> sealed = SealedUpdate();
    TJournal old(sealed);
    // The earlier layout: 128 bytes of header, no identity anywhere.
    std::memcpy(old.Header.data(), "ORQJRNL1", 8);
    Put32(old.Header.data() + 8, 128);
    old.Header.resize(128);
    std::fill(old.Header.begin() + 120, old.Header.end(), 0);
    // Nor a commit stamp (part 1 bytes 60..67): zero before and after, as in its file.
    std::fill(old.Header.begin() + 32 + 44, old.Header.begin() + 32 + 68, 0);
    for (auto& r : old.Records)
        if (r.Tag == kWrite && r.Position == 0 && r.Data.size() == 76) std::fill(r.Data.begin() + 44, r.Data.begin() + 68, 0);
    auto makeOld = [&] {
        Restore();
        disktest::Patch(Path, 44, std::vector<uint8_t>(24, 0));
    };
    auto identity = [&] {
        const std::vector<uint8_t> file = disktest::ReadAll(Path);
        return std::vector<uint8_t>(file.begin() + 44, file.begin() + 60);
    };
    const std::vector<uint8_t> none(16, 0);
    makeOld();
    EXPECT_EQ(OpenAndCompare(Baseline(), true), "");
    EXPECT_EQ(identity(), none) << "a read-only open writes nothing";
    EXPECT_EQ(OpenAndCompare(Baseline()), "");
    EXPECT_NE(identity(), none);
    makeOld();
    disktest::WriteAll(Journal, old.Bytes());
    EXPECT_EQ(OpenAndCompare(Updated()), "") << "an old journal completes an old file's commit";
    EXPECT_NE(identity(), none);
    // The next commit draws the file its first stamp.
    {
        auto db = Open(Path);
        db->Open();
        Exec("update t set b = b - 1");
        db->Close();
    }
    const std::vector<uint8_t> stamped = disktest::ReadAll(Path);
    EXPECT_NE(std::vector<uint8_t>(stamped.begin() + 60, stamped.begin() + 68), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(OpenAndCompare(Baseline()), "");
    Restore();
    disktest::WriteAll(Journal, old.Bytes());
    EXPECT_EQ(OpenAndCompare(Baseline()), "") << "never a file with an identity";
    EXPECT_FALSE(SetAsideFiles().empty());
}

// The update killed while its pages were being written in place: some pages of it in the
// file, others not, its journal whole beside it. Wherever the file goes (copied into new
// files, on a disk mounted anew, its state mark lost to a power cut) the journal is the
// file's own and completes the commit; where it cannot be told the file's own (a byte of
// the identity damaged in the file or in the journal), the file holds some of its pages
// and not others and needs repair, and says so again at the next open. It is never served
// as whole with half the update in it. Killed after the seal and before any write in
// place, the copied folder completes the commit as the folder in place does, and a
// journal that cannot be told its own leaves the file whole as before.
TEST_F(JournalTrust, AHalfAppliedFileOpensCompleteOrNeedingRepairWhereverItGoes) {
    const int writes = WritesAfterSeal();
    ASSERT_GE(writes, 4) << "the mark, pages in two runs or more, part 1";
    auto flip = [](const std::string& File, int64_t At) {
        disktest::Patch(File, At, {static_cast<uint8_t>(disktest::ReadAll(File).at(static_cast<size_t>(At)) ^ 1)});
    };
    auto markLost = [&] { disktest::Patch(Path, 42, {2}); };
    auto remounted = [&] {
        SetFileIdentitySeam([this](const std::string& Name, TORQFile::TIdentity& Identity) {
            if (Name == Path) Identity.Device ^= 0x100;
        });
    };
    struct TCase {
        const char* Name;
        std::function<void()> Move;
        bool Own;
        bool Moved;
    };
    const std::vector<TCase> cases = {
        {"in place, the mark lost", markLost, true, false},
        {"copied into new files", [&] { CopyToNewFiles(Path); }, true, true},
        {"copied into new files, the mark lost",
         [&] {
             markLost();
             CopyToNewFiles(Path);
         },
         true, true},
        {"on a disk mounted anew, the mark lost",
         [&] {
             markLost();
             remounted();
         },
         true, true},
        {"a byte of the file's identity damaged", [&] { flip(Path, 44); }, false, false},
        {"a byte of the file's identity damaged, the mark lost",
         [&] {
             flip(Path, 44);
             markLost();
         },
         false, false},
        // Part 1 lies at 32 in the journal's header, its identity at 44 in part 1.
        {"a byte of the journal's identity damaged, the mark lost",
         [&] {
             flip(Journal, 32 + 44);
             markLost();
         },
         false, false},
    };
    for (const int kill : {1, 3, (writes + 3) / 2, writes}) {
        const std::vector<uint8_t> journal = SealedUpdate(kill);
        const std::vector<uint8_t> half = disktest::ReadAll(Path);
        ASSERT_EQ(half[42], kill == 1 ? 2 : 1);
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + ", killed at write " + std::to_string(kill) + " of " +
                         std::to_string(writes) + " after the seal");
            disktest::WriteAll(Path, half);
            disktest::WriteAll(Journal, journal);
            RemoveSetAside();
            Notices.clear();
            c.Move();
            const std::string diff = OpenAndCompare(Updated());
            if (kill == 1 && !c.Own) {
                EXPECT_FALSE(NeedsRepair);
                EXPECT_EQ(OpenAndCompare(Baseline()), "");
            } else if (c.Own) {
                EXPECT_EQ(diff, "");
                EXPECT_FALSE(NeedsRepair);
                EXPECT_EQ(Notices.find("copied, moved or mounted anew") != std::string::npos, c.Moved) << Notices;
            } else {
                EXPECT_TRUE(NeedsRepair) << diff;
                EXPECT_NE(Notices.find("some of that commit's pages and not others"), std::string::npos) << Notices;
                // The journal is set aside now: the file says so itself.
                OpenAndCompare(Updated());
                EXPECT_TRUE(NeedsRepair) << "at the next open";
            }
            SetFileIdentitySeam(nullptr);
        }
    }
}

// The update killed while its pages were being written in place, its state mark lost as a
// power cut may lose it (unsynced): the file holds the first records of its sealed
// journal's commit and lacks the rest. Whatever is damaged beside it (the journal cut at
// any record's end or inside one, the records the file lacks damaged, its first record
// damaged, a byte of the commit stamp or of the identity damaged in the file or in the
// journal, raw or with the journal's sums made right), the file is never served as whole:
// the open asks for repair, read-only media refuse it, and where the journal still holds
// the commit whole (with the file, for a damaged record whose write is in place) the
// repair completes it. Only a journal left with no whole record to
// compare leaves the file as it is. Whole and untouched, the journal simply completes it.
TEST_F(JournalTrust, AFileHoldingPartOfItsOwnCommitIsNeverServedAsWhole) {
    const int writes = WritesAfterSeal();
    const std::vector<uint8_t> sealed = SealedUpdate((writes + 3) / 2);
    std::vector<uint8_t> half = disktest::ReadAll(Path);
    ASSERT_EQ(half[42], 1) << "the state mark is in the file";
    const std::vector<uint8_t> marked = half;
    half[42] = 2;
    const TJournal journal(sealed);
    const size_t records = journal.Records.size();
    // Where each record starts in the journal, and whether the file holds its bytes.
    std::vector<size_t> start;
    size_t inPlace = 0;
    for (size_t at = kHeader, k = 0; k < records; ++k) {
        start.push_back(at);
        const TJournal::TRecord& r = journal.Records[k];
        at += 20 + r.Data.size();
        const auto from = static_cast<size_t>(r.Position);
        const bool held = r.Tag == kWrite && from + r.Data.size() <= half.size() &&
                          std::equal(r.Data.begin(), r.Data.end(), half.begin() + static_cast<long>(from));
        if (held && inPlace == k) ++inPlace;
    }
    start.push_back(sealed.size() - 16);
    const size_t pageSize = half[26] | half[27] << 8;
    ASSERT_EQ(journal.Records.front().Data.size(), pageSize) << "the first record is a page";
    ASSERT_GT(inPlace, 1u);
    ASSERT_LT(inPlace + 1, records) << "pages in place and pages lacking";
    std::printf("[ holding  ] %zu of %zu records in place\n", inPlace, records);
    enum TOutcome { Completed, Repair, RepairCompletes, AsItIs };
    struct TCase {
        std::string Name;
        std::vector<uint8_t> File, Journal;
        TOutcome Outcome;
    };
    std::vector<TCase> cases;
    cases.push_back({"the journal whole", half, sealed, Completed});
    for (size_t k = 0; k <= records; ++k)
        cases.push_back({"the journal cut after its record " + std::to_string(k), half,
                         std::vector<uint8_t>(sealed.begin(), sealed.begin() + static_cast<long>(start[k])),
                         k == 0 ? AsItIs : Repair});
    for (const size_t k : {size_t{0}, inPlace - 1, inPlace}) {
        const size_t cut = start[k] + 20 + journal.Records[k].Data.size() / 2;
        cases.push_back({"the journal cut inside its record " + std::to_string(k + 1), half,
                         std::vector<uint8_t>(sealed.begin(), sealed.begin() + static_cast<long>(cut)),
                         k == 0 ? AsItIs : Repair});
    }
    auto damaged = [&](const std::vector<size_t>& Records) {
        std::vector<uint8_t> bytes = sealed;
        for (const size_t k : Records) bytes[start[k] + 20 + journal.Records[k].Data.size() / 2] ^= 0x10;
        return bytes;
    };
    std::vector<size_t> lacking;
    for (size_t k = inPlace; k < records; ++k) lacking.push_back(k);
    cases.push_back({"every record the file lacks damaged", half, damaged(lacking), Repair});
    // The file holds that record's write: the journal gives the rest of the commit.
    cases.push_back({"the first record damaged", half, damaged({0}), RepairCompletes});
    auto flipped = [](std::vector<uint8_t> Bytes, size_t At) {
        Bytes[At] ^= 0x01;
        return Bytes;
    };
    // Part 1 lies at 32 in the journal's header: its identity at 44, its commit stamp at 60.
    auto resealed = [&](size_t At) {
        TJournal j(sealed);
        j.Header[32 + At] ^= 0x01;
        return j.Bytes();
    };
    cases.push_back({"the file's commit stamp damaged (byte 60)", flipped(half, 60), sealed, RepairCompletes});
    cases.push_back({"the file's commit stamp damaged (byte 67)", flipped(half, 67), sealed, RepairCompletes});
    cases.push_back({"the file's commit stamp damaged, the mark kept", flipped(marked, 63), sealed, RepairCompletes});
    cases.push_back({"the journal's commit stamp damaged", half, flipped(sealed, 32 + 61), RepairCompletes});
    cases.push_back({"the journal's commit stamp changed, its sums made right", half, resealed(61), RepairCompletes});
    cases.push_back({"the file's identity damaged", flipped(half, 45), sealed, RepairCompletes});
    cases.push_back({"the journal's identity damaged", half, flipped(sealed, 32 + 45), RepairCompletes});
    cases.push_back({"the journal's identity changed, its sums made right", half, resealed(45), RepairCompletes});
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        RemoveSetAside();
        disktest::WriteAll(Path, c.File);
        disktest::WriteAll(Journal, c.Journal);
        // On read-only media it cannot be completed or repaired: refused, nothing written.
        ::chmod(Path.c_str(), 0444);
        int code = 0;
        std::string result = OpenAndCompare(Updated(), true, &code);
        ::chmod(Path.c_str(), 0644);
        if (c.Outcome == AsItIs) {
            EXPECT_EQ(code, 0) << result;
            EXPECT_FALSE(NeedsRepair);
        } else {
            EXPECT_EQ(code, c.Outcome == Completed ? 31482 : 31483) << result;
        }
        EXPECT_EQ(disktest::ReadAll(Path), c.File);
        EXPECT_EQ(disktest::ReadAll(Journal), c.Journal);
        // Opened for writing by a program that asks its user (answered no: it opens for
        // reading).
        AskedRepair = false;
        Notices.clear();
        {
            auto db = Open(Path);
            db->SilentMode = false;
            db->Open();
            NeedsRepair = db->Handle()->NeedsRepair != 0;
            result = Compare(Updated());
            db->Close();
        }
        if (c.Outcome == Completed || c.Outcome == AsItIs) {
            EXPECT_EQ(result.empty(), c.Outcome == Completed) << result;
            EXPECT_FALSE(NeedsRepair) << Notices;
            EXPECT_FALSE(AskedRepair);
            continue;
        }
        EXPECT_TRUE(AskedRepair) << Notices;
        EXPECT_TRUE(NeedsRepair) << Notices;
        EXPECT_FALSE(std::filesystem::exists(Journal));
        EXPECT_EQ(SetAsideFiles().size(), 1u) << "set aside, not removed";
        {
            auto db = Open(Path);
            std::string text;
            db->RepairDatabase(text);
        }
        AskedRepair = false;
        result = OpenAndCompare(Updated());
        EXPECT_FALSE(NeedsRepair);
        EXPECT_FALSE(AskedRepair);
        if (c.Outcome == RepairCompletes) {
            EXPECT_EQ(result, "") << "the repair completes the commit";
            EXPECT_TRUE(SetAsideFiles().empty());
        }
    }
}

// A repair of a file that holds part of a commit whose whole journal, the file's own, lies
// beside it (under its name, or set aside by an earlier version of the engine, or after a
// byte of the file's identity was damaged) completes that commit from the journal before
// it copies anything: the repaired file holds the whole update.
TEST_F(JournalTrust, ARepairCompletesTheCommitOfTheFilesOwnWholeJournalFirst) {
    const int writes = WritesAfterSeal();
    const std::vector<uint8_t> journal = SealedUpdate((writes + 3) / 2);
    const std::vector<uint8_t> half = disktest::ReadAll(Path);
    struct TCase {
        const char* Name;
        std::function<void()> Lay;
    };
    const std::vector<TCase> cases = {
        {"beside it", [&] { disktest::WriteAll(Journal, journal); }},
        {"set aside as an earlier version named it", [&] { disktest::WriteAll(SetAside, journal); }},
        {"set aside after a byte of the file's identity was damaged",
         [&] {
             disktest::WriteAll(Journal, journal);
             disktest::Patch(Path, 44, {static_cast<uint8_t>(half[44] ^ 1)});
             disktest::Patch(Path, 42, {2});
             OpenAndCompare(Updated());
             EXPECT_TRUE(NeedsRepair);
             EXPECT_EQ(SetAsideFiles().size(), 1u);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        disktest::WriteAll(Path, half);
        std::filesystem::remove(Journal);
        RemoveSetAside();
        c.Lay();
        Notices.clear();
        {
            auto db = Open(Path);
            std::string text;
            db->RepairDatabase(text);
        }
        EXPECT_NE(Notices.find("completed its commit"), std::string::npos) << Notices;
        EXPECT_EQ(OpenAndCompare(Updated()), "");
        EXPECT_FALSE(NeedsRepair);
        EXPECT_TRUE(SetAsideFiles().empty());
    }
}

// A file that needs repair where nothing can be written is refused, saying why, read-only or
// not: it can neither be repaired nor served. Its permissions say read-only (which the
// engine honours for every user, root too); a folder that takes no new file is a folder
// whose write test the file layer fails with EROFS, as a read-only mount fails it. Nothing
// of the file or its journal is touched.
TEST_F(JournalTrust, AFileThatNeedsRepairWhereNothingCanBeWrittenIsRefused) {
    const int writes = WritesAfterSeal();
    const std::vector<uint8_t> journal = SealedUpdate((writes + 3) / 2);
    const std::vector<uint8_t> half = disktest::ReadAll(Path);
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "opened read-only" : "opened for writing");
        // Its own journal, which nothing here can apply.
        ::chmod(Path.c_str(), 0444);
        int code = 0;
        std::string result = OpenAndCompare(Updated(), readOnly, &code);
        EXPECT_EQ(code, 31482) << result;
        EXPECT_NE(result.find("the file is read-only"), std::string::npos) << result;
        EXPECT_EQ(disktest::ReadAll(Path), half);
        EXPECT_EQ(disktest::ReadAll(Journal), journal);
        // A journal that is not its own: the file holds part of its commit.
        ::chmod(Path.c_str(), 0644);
        disktest::Patch(Path, 44, {static_cast<uint8_t>(half[44] ^ 1)});
        disktest::Patch(Path, 42, {2});
        const std::vector<uint8_t> damaged = disktest::ReadAll(Path);
        ::chmod(Path.c_str(), 0444);
        code = 0;
        result = OpenAndCompare(Updated(), readOnly, &code);
        EXPECT_EQ(code, 31483) << result;
        EXPECT_NE(result.find("cannot be repaired where it lies (the file is read-only)"), std::string::npos) << result;
        EXPECT_EQ(disktest::ReadAll(Path), damaged);
        EXPECT_EQ(disktest::ReadAll(Journal), journal);
        ::chmod(Path.c_str(), 0644);
        disktest::WriteAll(Path, half);
    }
    // A page count beyond the length, in a folder that takes no new file.
    Restore();
    disktest::Patch(Path, 33, {0x20});
    SetFileFaultHook([](TORQFileCall Call, const std::string& File) {
        return Call == TORQFileCall::Write && File.find(".write-test-") != std::string::npos ? EROFS : 0;
    });
    int code = 0;
    const std::string result = OpenAndCompare(Baseline(), true, &code);
    EXPECT_EQ(code, 31483) << result;
    EXPECT_NE(result.find("takes no new file: Read-only file system"), std::string::npos) << result;
    SetFileFaultHook(nullptr);
    // Where the folder takes its repair, the file opens needing it, for reading.
    EXPECT_EQ(OpenAndCompare(Baseline(), true), "");
    EXPECT_TRUE(NeedsRepair);
    for (const auto& entry : std::filesystem::directory_iterator(Dir.Path))
        EXPECT_EQ(entry.path().string().find(".write-test-"), std::string::npos) << entry.path();
}

// A thousand journals set aside beside the file (as an earlier version numbered them, up
// to the last name it would try) stand in no one's way: the next journal set aside takes
// a name of its own, one notice tells of it, and the file opens and commits.
TEST_F(JournalTrust, AThousandSetAsideJournalsBesideTheFileStandInNoOnesWay) {
    TJournal crafted(SealedUpdate());
    crafted.Records.push_back({kWrite, int64_t{1} << 40, std::vector<uint8_t>(16, 7)});
    Restore();
    disktest::WriteAll(SetAside, {1});
    for (int k = 2; k <= 1000; ++k) disktest::WriteAll(SetAside + "-" + std::to_string(k), {1});
    disktest::WriteAll(Journal, crafted.Bytes());
    Notices.clear();
    EXPECT_EQ(OpenAndCompare(Baseline()), "");
    EXPECT_FALSE(NeedsRepair);
    EXPECT_EQ(SetAsideFiles().size(), 1001u);
    EXPECT_EQ(std::count(Notices.begin(), Notices.end(), '\n'), 1) << Notices;
    {
        auto db = Open(Path);
        db->Open();
        Exec("update t set b = b + 1");
        db->Close();
    }
    EXPECT_EQ(OpenAndCompare(Updated()), "");
}

}  // namespace
