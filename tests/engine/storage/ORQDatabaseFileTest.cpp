// The database file: Windows byte-lock and share-mode semantics on open-file-description
// locks (one table of cases, run against a second handle in this process and again in a
// forked child), the header scan, reads, writes, errors and reconnecting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DiskTestUtil.h"
#include "engine/storage/ORQDiskEngine.h"
#include "engine/storage/ORQEngineState.h"
#include "foundation/ExpectNative.h"

using namespace orq;
using disktest::InChild;
using disktest::TempDir;

namespace {

// Sentinel for a second open that OpenFile refused. It differs from the 0 and 1 a probe returns,
// so a case's Expected can tell a refused open from a refused lock or a false probe.
constexpr int Refused = 2;

// Returns the path of a fresh file of Size bytes, each 0x5A. Later tests compare against that fill
// to show that a failed call changed nothing.
std::string MakeFile(const TempDir& Dir, std::size_t Size = 1000) {
    const std::string name = Dir.File("db.orq");
    disktest::WriteAll(name, std::vector<uint8_t>(Size, 0x5A));
    return name;
}

// Opens a second handle and runs Probe on it: 1 or 0 for its answer, Refused when the open
// itself was refused.
int SecondHandle(const std::string& Name, uint8_t Access, uint8_t Share, const std::function<bool(TORQDatabaseFile&)>& Probe) {
    // The second handle lives only for this call, whether that runs in this process or in the
    // child InChild forks.
    TORQDatabaseFile second;
    try {
        // OpenFile reports a refusal by throwing. Native error 30364 is the one it raises for a
        // file it cannot open, as StateModesAndNames shows, so only that maps to Refused. Any
        // other exception yields 97, which no case expects.
        second.OpenFile(Name, Access, Share);
    } catch (const EORQException& e) {
        return e.NativeError() == 30364 ? Refused : 97;
    }
    return Probe(second) ? 1 : 0;
}

// One row of the table: the first handle opens with FirstAccess and FirstShare and runs First. A
// second handle then opens with SecondAccess and SecondShare, and its Second answer, or Refused,
// must equal Expected. The case names show access 0 as read-only and 1 as read-write, and share 0
// as exclusive, 1 as shared and 2 as deny-write.
struct LockCase {
    const char* Name;
    uint8_t FirstAccess, FirstShare;
    std::function<void(TORQDatabaseFile&)> First;
    uint8_t SecondAccess, SecondShare;
    std::function<bool(TORQDatabaseFile&)> Second;
    int Expected;
};

// Builds a First step that must take Count bytes at Offset. It asserts rather than returns,
// because a first handle failing its own lock would make the row meaningless.
const auto LockAt = [](int32_t Count, int64_t Offset) {
    return [=](TORQDatabaseFile& f) { ASSERT_TRUE(f.LockByte(Count, Offset)); };
};
// Counterpart for the second handle: it returns whether the lock was taken, so a row can expect
// either answer.
const auto TryLockAt = [](int32_t Count, int64_t Offset) {
    return [=](TORQDatabaseFile& f) { return f.LockByte(Count, Offset); };
};
// Share-mode rows lock nothing. The first handle only stays open, and the second's open is the
// whole probe: Opened answers 1 whenever OpenFile did not throw.
const auto Nothing = [](TORQDatabaseFile&) {};
const auto Opened = [](TORQDatabaseFile&) { return true; };

// Built on first use and returned by reference, so both instantiations walk the same rows.
const std::vector<LockCase>& LockCases() {
    static const std::vector<LockCase> cases = {
        {"held byte conflicts", 1, 1, LockAt(1, 10), 1, 1, TryLockAt(1, 10), 0},
        {"overlapping range conflicts", 1, 1, LockAt(10, 100), 1, 1, TryLockAt(1, 109), 0},
        {"neighbouring range is free", 1, 1, LockAt(10, 100), 1, 1, TryLockAt(1, 110), 1},
        {"range beyond the end of file", 1, 1, LockAt(1, 1'000'000'000'000), 1, 1, TryLockAt(1, 1'000'000'000'000), 0},
        {"probe sees another's range", 1, 1, LockAt(1, 10), 1, 1, [](TORQDatabaseFile& f) { return f.IsRegionLocked(5, 8); }, 1},
        {"probe of a free byte", 1, 1, LockAt(1, 10), 1, 1, [](TORQDatabaseFile& f) { return f.IsByteLocked(11); }, 0},
        {"holder's probes release nothing", 1, 1,
         [](TORQDatabaseFile& f) {
             // The holder's own probes must see its byte held. Since the row expects 0, they must
             // also leave the byte held against the second handle.
             ASSERT_TRUE(f.LockByte(1, 10));
             EXPECT_TRUE(f.IsByteLocked(10));
             EXPECT_TRUE(f.IsRegionLocked(3, 9));
         },
         1, 1, TryLockAt(1, 10), 0},
        {"other's probe releases nothing", 1, 1, LockAt(1, 10), 1, 1,
         [](TORQDatabaseFile& f) { return f.IsByteLocked(10) && !f.LockByte(1, 10) && f.IsByteLocked(10); }, 1},
        {"exact unlock frees the range", 1, 1,
         [](TORQDatabaseFile& f) {
             // An unlock with the same count and offset as the lock releases the range, so the
             // second handle then gets both bytes (expected 1).
             ASSERT_TRUE(f.LockByte(2, 10));
             ASSERT_TRUE(f.UnlockByte(2, 10));
         },
         1, 1, TryLockAt(2, 10), 1},
        {"wrong-range unlock keeps the lock", 1, 1,
         [](TORQDatabaseFile& f) {
             // An unlock must match a held range exactly. One byte of it, or the same count
             // shifted by one, fails and leaves bytes 10 and 11 held, so the second handle's lock
             // on byte 11 is refused.
             ASSERT_TRUE(f.LockByte(2, 10));
             EXPECT_FALSE(f.UnlockByte(1, 10));
             EXPECT_FALSE(f.UnlockByte(2, 11));
         },
         1, 1, TryLockAt(1, 11), 0},
        {"read-only handles exclude each other", 0, 1, LockAt(1, 10), 0, 1, TryLockAt(1, 10), 0},
        {"read-only lock excludes a writer", 0, 1, LockAt(1, 10), 1, 1, TryLockAt(1, 10), 0},
        {"writer's lock excludes a read-only handle", 1, 1, LockAt(1, 10), 0, 1, TryLockAt(1, 10), 0},
        {"read-only handle sees a writer's lock", 1, 1, LockAt(1, 10), 0, 1,
         [](TORQDatabaseFile& f) { return f.IsByteLocked(10); }, 1},
        {"exclusive blocks a second open", 1, 0, Nothing, 1, 1, Opened, Refused},
        {"exclusive blocks a read-only open", 1, 0, Nothing, 0, 1, Opened, Refused},
        {"an open blocks an exclusive one", 0, 1, Nothing, 1, 0, Opened, Refused},
        {"read-only opens coexist", 0, 1, Nothing, 0, 1, Opened, 1},
        {"shared writers coexist", 1, 1, Nothing, 1, 1, Opened, 1},
        {"deny-write refused while someone writes", 1, 1, Nothing, 1, 2, Opened, Refused},
        {"deny-write beside a reader", 0, 1, Nothing, 1, 2, Opened, 1},
        {"writer refused while someone denies writing", 0, 2, Nothing, 1, 1, Opened, Refused},
        {"reader beside a deny-write open", 1, 2, Nothing, 0, 1, Opened, 1},
        {"two read-only deny-write opens coexist", 0, 2, Nothing, 0, 2, Opened, 1},
    };
    return cases;
}

// The bool places the second handle: false runs it in this process, true in a forked child. The
// same table thus checks two handles in one process and two processes.
class LockSemantics : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(LockSemantics, SecondHandleSeesWindowsSemantics) {
    const bool forked = GetParam();
    for (const LockCase& c : LockCases()) {
        SCOPED_TRACE(c.Name);
        // A fresh directory and file per row, so no lock or open from one row reaches the next.
        TempDir dir;
        const std::string name = MakeFile(dir);
        TORQDatabaseFile first;
        first.OpenFile(name, c.FirstAccess, c.FirstShare);
        c.First(first);
        auto second = [&] { return SecondHandle(name, c.SecondAccess, c.SecondShare, c.Second); };
        // InChild's result is compared with the same Expected as a direct call, so the probe's int
        // must come back unchanged from the child.
        EXPECT_EQ(forked ? InChild(second) : second(), c.Expected);
        first.CloseFile();
    }
}

// Turns the bool into the readable suffixes SameProcess and ForkedChild.
INSTANTIATE_TEST_SUITE_P(SameProcessAndForkedChild, LockSemantics, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ForkedChild" : "SameProcess"; });

TEST(DatabaseFileLocks, OneHandleKeepsItsOwnTable) {
    TempDir dir;
    TORQDatabaseFile f;
    f.OpenFile(MakeFile(dir), 1, 1);
    // Holds bytes 20 to 23. The calls below probe the edges of that range from the same handle.
    ASSERT_TRUE(f.LockByte(4, 20));
    EXPECT_FALSE(f.LockByte(4, 20)) << "relocking a held range";
    EXPECT_FALSE(f.LockByte(1, 23)) << "a range overlapping a held one";
    EXPECT_TRUE(f.LockByte(1, 24)) << "the byte behind it";
    EXPECT_FALSE(f.UnlockByte(2, 20)) << "part of a held range";
    EXPECT_FALSE(f.UnlockByte(5, 20)) << "more than a held range";
    EXPECT_FALSE(f.UnlockByte(1, 30)) << "a range never locked";
    // Byte 23 is the held range's last. Byte 25 lies past both held ranges, 20–23 and 24.
    EXPECT_TRUE(f.IsRegionLocked(1, 23));
    EXPECT_FALSE(f.IsRegionLocked(1, 25));
    EXPECT_TRUE(f.UnlockByte(4, 20));
    EXPECT_FALSE(f.UnlockByte(4, 20)) << "unlocking twice";
    EXPECT_FALSE(f.IsRegionLocked(4, 20));
    EXPECT_TRUE(f.UnlockByte(1, 24));
    // Stays 0 because every refusal above was a real conflict, not byte locks missing from the
    // file system (see OnlyMissingByteLocksLetLocksPass).
    EXPECT_EQ(f.LockFailuresPass, 0);
}

TEST(DatabaseFileLocks, ClosingASecondHandleLeavesTheFirstHandlesLocks) {
    TempDir dir;
    const std::string name = MakeFile(dir);
    TORQDatabaseFile first;
    first.OpenFile(name, 1, 1);
    ASSERT_TRUE(first.LockByte(1, 10));
    {
        // With classic per-process POSIX record locks, closing any descriptor of the file would
        // drop this process's locks. The probe runs in a child so that it is a genuinely different
        // owner.
        TORQDatabaseFile second;
        second.OpenFile(name, 1, 1);
        second.CloseFile();
    }
    EXPECT_EQ(InChild([&] {
                  TORQDatabaseFile probe;
                  probe.OpenFile(name, 0, 1);
                  return probe.IsByteLocked(10) ? 1 : 0;
              }),
              1);
}

TEST(DatabaseFileLocks, AnExecdChildInheritsNoDescriptor) {
    TempDir dir;
    const std::string name = MakeFile(dir);
    TORQDatabaseFile f;
    f.OpenFile(name, 1, 1);
    // Opened without O_CLOEXEC, so it must survive an exec. This shows the check below can see an
    // inherited descriptor.
    const int inheritable = ::open(name.c_str(), O_RDONLY);  // the control: no O_CLOEXEC
    ASSERT_GE(inheritable, 0);
    // Execs a shell in a forked child that tests whether descriptor fd still exists after exec.
    // Exit 0 means it was inherited and 1 that it was closed. execl returns only on failure,
    // giving 97.
    auto seenByExecdShell = [](int fd) {
        return InChild([fd] {
            const std::string test = "test -e /proc/self/fd/" + std::to_string(fd);
            execl("/bin/sh", "sh", "-c", test.c_str(), static_cast<char*>(nullptr));
            return 97;
        });
    };
    EXPECT_EQ(seenByExecdShell(inheritable), 0);
    // The engine's own handle must be gone after exec, so the shell's test fails with 1.
    EXPECT_EQ(seenByExecdShell(f.Handle()), 1);
    ::close(inheritable);
}

TEST(DatabaseFileHeader, FindHeaderScansOverlappingWindows) {
    const std::string sig = "ORQUANT0DATABASE";
    struct Case {
        int64_t At;
        int64_t FileSize;
    } cases[] = {{0, 400}, {100, 500}, {9982, 12000}, {9983, 12000}, {9984, 12000}, {19964, 25000},
                 {19965, 25000}, {29982, 30000} /* its last 18 bytes */};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.At);
        TempDir dir;
        std::vector<uint8_t> bytes(static_cast<std::size_t>(c.FileSize), 0);
        // A decoy first: the signature with the wrong length is no header.
        if (c.At >= 40) {
            std::memcpy(&bytes[10], sig.data(), 16);
            bytes[26] = 75;
        }
        std::memcpy(&bytes[static_cast<std::size_t>(c.At)], sig.data(), 16);
        // Byte 76 after the signature marks the real header. The decoy's 75 must make FindHeader
        // pass over it.
        bytes[static_cast<std::size_t>(c.At) + 16] = 76;
        const std::string name = dir.File("h.orq");
        disktest::WriteAll(name, bytes);
        TORQDatabaseFile f;
        f.OpenFile(name, 0, 1);
        // A non-zero start position makes the restore check meaningful.
        ASSERT_TRUE(f.Seek(7));
        EXPECT_EQ(f.FindHeader(), c.At);
        EXPECT_EQ(f.GetPosition(), 7) << "the position is restored";
    }
    TempDir dir;
    TORQDatabaseFile none;
    none.OpenFile(MakeFile(dir, 25000), 0, 1);
    // A file of 0x5A alone has no signature, and the answer is 0, the same value as for a header
    // at offset 0.
    EXPECT_EQ(none.FindHeader(), 0);
}

TEST(DatabaseFileIO, ReadsShortReadsAndWrites) {
    TempDir dir;
    const std::string name = MakeFile(dir, 10);
    TORQDatabaseFile f;
    f.OpenFile(name, 1, 1);
    std::vector<uint8_t> buf(20, 0);
    // The 10-byte file holds only 6 bytes from position 4, so a 20-byte read falls short. Given an
    // error code, the short read raises that code, with position, count and file size in the
    // message.
    const auto [code, msg] = Raised([&] { f.ReadBuffer(buf.data(), 4, 20, 12345); });
    EXPECT_EQ(code, 12345);
    EXPECT_NE(msg.find("Cannot Read from file: '" + name + "' Position = 4, Count = 20"), std::string::npos) << msg;
    EXPECT_NE(msg.find("FileSize = 10"), std::string::npos) << msg;
    // The trailing true accepts a short read and returns the 6 bytes got instead of raising.
    EXPECT_EQ(f.ReadBuffer(buf.data(), 4, 20, 12345, true), 6);
    // Without a code, failure is a false result. The overload with an int32_t pointer returns true
    // and stores the 6 bytes read.
    EXPECT_FALSE(f.ReadBuffer(buf.data(), 4, 20));
    int32_t got = -1;
    EXPECT_TRUE(f.ReadBuffer(buf.data(), 4, 20, &got));
    EXPECT_EQ(got, 6);
    const uint8_t data[3] = {1, 2, 3};
    // Writing 3 bytes at 20, past the 10-byte end, grows the file to 23.
    f.WriteBuffer(data, 20, 3, 30001);
    EXPECT_EQ(f.GetSize(), 23);
    f.SetSize(12);
    EXPECT_EQ(f.GetSize(), 12);
    f.FlushFileBuffers();
    // A negative position raises the code passed, or 30372 when that code is 0.
    ExpectNative([&] { f.SetPosition(-1, 0); }, 30372);
    ExpectNative([&] { f.SetPosition(-1, 777); }, 777);

    TORQDatabaseFile ro;
    ro.OpenFile(name, 0, 1);
    // The kernel refuses a write through a read-only handle with EBADF, errno 9. The message
    // carries the errno and its text under the caller's code.
    const auto [wcode, wmsg] = Raised([&] { ro.WriteBuffer(data, 0, 3, 30002); });
    EXPECT_EQ(wcode, 30002);
    EXPECT_NE(wmsg.find("ErrorCode:9. ErrorMessage: Bad file descriptor"), std::string::npos) << wmsg;
}

TEST(DatabaseFileErrors, StateModesAndNames) {
    TempDir dir;
    const std::string name = MakeFile(dir);
    TORQDatabaseFile f;
    uint8_t b = 0;
    // On an object never opened, reads, locks and closes raise 30376, naming the operation.
    ExpectNative([&] { f.ReadBuffer(&b, 0, 1, 1); }, 30376,
                 "Cannot perform this operation (ReadBuffer) on a closed file - Native error: 30376");
    ExpectNative([&] { f.LockByte(1, 0); }, 30376);
    ExpectNative([&] { f.CloseFile(); }, 30376);
    // Only access modes 0 and 1 and share modes 0 to 2 are accepted, each refusal with its own
    // code.
    ExpectNative([&] { f.OpenFile(name, 2, 0); }, 30366, "Unknown Access mode: '2' - Native error: 30366");
    ExpectNative([&] { f.OpenFile(name, 0, 3); }, 30367, "Unknown Share mode: '3' - Native error: 30367");
    ExpectNative([&] { f.OpenFile(dir.File("missing"), 0, 1); }, 30364,
                 "Cannot open file:'" + dir.File("missing") +
                     "' Error code: 2. ErrorMessage: No such file or directory - Native error: 30364");
    ExpectNative([&] { f.CreateFile("  "); }, 30374);
    f.OpenFile(name, 1, 1);
    // An already open object refuses both a second open and a create with 30377.
    ExpectNative([&] { f.OpenFile(name, 1, 1); }, 30377,
                 "Cannot perform this operation (OpenFile) on a opened file - Native error: 30377");
    ExpectNative([&] { f.CreateFile(name); }, 30377);
}

TEST(DatabaseFileCreate, RefusesAFileAnotherProcessHoldsOpen) {
    TempDir dir;
    const std::string name = MakeFile(dir, 50);
    for (uint8_t access : {0, 1}) {
        SCOPED_TRACE(int(access));
        disktest::HoldingChild holder([&] {
            static TORQDatabaseFile held;  // lives until the child exits
            held.OpenFile(name, access, 1);
            return 0;
        });
        ASSERT_EQ(holder.SetupResult, 0);
        TORQDatabaseFile f;
        // CreateFile reports EBUSY (16) rather than truncate a file another process holds, whether
        // that process reads or writes it.
        const auto [code, msg] = Raised([&] { f.CreateFile(name); });
        EXPECT_EQ(code, 30361);
        EXPECT_NE(msg.find("Error code: 16. ErrorMessage: Device or resource busy"), std::string::npos) << msg;
        EXPECT_EQ(disktest::ReadAll(name).size(), 50u) << "the held file is left alone";
    }
    // Nobody holds it now: it is replaced, read-only permission or not.
    ::chmod(name.c_str(), 0444);
    TORQDatabaseFile f;
    // With no holder, CreateFile replaces the file despite mode 0444. It leaves an empty file open
    // read-write and exclusive (access 1, share 0).
    f.CreateFile(name);
    EXPECT_EQ(f.GetSize(), 0);
    EXPECT_EQ(f.AccessMode(), 1);
    EXPECT_EQ(f.ShareMode(), 0);
}

TEST(DatabaseFileReconnect, ReopensTheSameFileAndTakesItsRangesAgain) {
    TempDir dir;
    const std::string name = MakeFile(dir);
    TORQDatabaseFile f;
    f.OpenFile(name, 1, 1);
    ASSERT_TRUE(f.LockByte(2, 10));
    ::close(f.Handle());  // the handle dies under the file object, and its locks with it
    // Reconnect opens the path again and takes back the ranges the object still records.
    EXPECT_TRUE(f.Reconnect());
    EXPECT_EQ(InChild([&] {
                  TORQDatabaseFile probe;
                  probe.OpenFile(name, 1, 1);
                  // Byte 11 seen held adds 1; taking byte 10 would add 2. Exactly 1 therefore
                  // proves the whole two-byte range is held again.
                  return (probe.IsByteLocked(11) ? 1 : 0) + (probe.LockByte(1, 10) ? 2 : 0);
              }),
              1);
    EXPECT_TRUE(f.UnlockByte(2, 10)) << "the range is held again, exactly";
}

TEST(DatabaseFileReconnect, FailsWhenTheFileWasReplaced) {
    TempDir dir;
    const std::string name = MakeFile(dir, 100);
    TORQDatabaseFile f;
    f.OpenFile(name, 1, 1);
    const std::string other = dir.File("other");
    disktest::WriteAll(other, std::vector<uint8_t>(100, 0x11));
    // The rename puts a different file at the same path. After closing, Reconnect must refuse it,
    // and later writes must raise and leave it untouched.
    ASSERT_EQ(::rename(other.c_str(), name.c_str()), 0);
    ::close(f.Handle());
    EXPECT_FALSE(f.Reconnect());
    const uint8_t data[4] = {1, 2, 3, 4};
    ExpectNative([&] { f.WriteBuffer(data, 0, 4, 30003); }, 30003);
    EXPECT_EQ(disktest::ReadAll(name), std::vector<uint8_t>(100, 0x11)) << "nothing reached the new file";
}

TEST(DatabaseFileReconnect, GivesUpAfterThreeOpensOneSecondApart) {
    TempDir dir;
    const std::string name = MakeFile(dir);
    std::vector<int32_t> sleeps;
    // The sleeper records each delay instead of sleeping, so the retry timing is checked without
    // waiting.
    SetEngineSleeper([&](int32_t ms) { sleeps.push_back(ms); });
    TORQDatabaseFile f;
    f.OpenFile(name, 1, 1);
    ::unlink(name.c_str());
    ::close(f.Handle());
    EXPECT_FALSE(f.Reconnect());
    SetEngineSleeper({});
    // Three failed opens give two waits of 1000 ms. There is no wait after the last attempt.
    EXPECT_EQ(sleeps, (std::vector<int32_t>{1000, 1000}));
}

namespace {

// Installs a fault hook for the test's lifetime; Calls counts the calls it was asked about.
struct FaultHook {
    explicit FaultHook(std::function<int(TORQFileCall, int)> Rule) {
        // The per-kind counter rises before Rule runs, so Rule sees 1 on the first call of a kind.
        // A non-zero result is the errno that call then fails with.
        SetFileFaultHook([this, Rule](TORQFileCall call, const std::string&) { return Rule(call, ++Calls[int(call)]); });
    }
    ~FaultHook() { SetFileFaultHook({}); }
    // Indexed by int(TORQFileCall), one slot per call kind.
    int Calls[6] = {};
};

}  // namespace

TEST(DatabaseFileLocks, OnlyMissingByteLocksLetLocksPass) {
    struct Case {
        int Error;
        bool Passes;
    } cases[] = {{EAGAIN, false}, {EACCES, false}, {EINTR, false}, {ENOLCK, true}, {EOPNOTSUPP, true}, {EINVAL, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Error);
        TempDir dir;
        const std::string name = MakeFile(dir);
        TORQDatabaseFile f, other;
        f.OpenFile(name, 1, 1);
        other.OpenFile(name, 1, 1);
        // The other handle holds byte 20, so a real conflict remains once the hook is gone.
        ASSERT_TRUE(other.LockByte(1, 20));
        {
            FaultHook hook([&](TORQFileCall call, int) { return call == TORQFileCall::Lock ? c.Error : 0; });
            EXPECT_EQ(f.LockByte(1, 10), c.Passes);
            EXPECT_EQ(f.LockFailuresPass, c.Passes ? 1 : 0);
        }
        // Once byte locks are known to be missing, every failing lock and unlock passes.
        EXPECT_EQ(f.LockByte(1, 20), c.Passes);
        // Byte 30 was never locked, so this unlock truly fails. It passes only once
        // LockFailuresPass is set.
        EXPECT_EQ(f.UnlockByte(1, 30), c.Passes);
    }
}

TEST(DatabaseFileLocks, DesignTimeUnlocksAlwaysPass) {
    TempDir dir;
    TORQDatabaseFile f;
    f.OpenFile(MakeFile(dir), 1, 1);
    // Design time is global state, so it is switched off again before the test ends.
    SetDesignTime(true);
    EXPECT_TRUE(f.UnlockByte(1, 99));
    SetDesignTime(false);
    EXPECT_FALSE(f.UnlockByte(1, 99));
}

TEST(DatabaseFileIO, AFailedCallIsTriedOnceMoreThenReported) {
    TempDir dir;
    const std::string name = MakeFile(dir, 100);
    TORQDatabaseFile f;
    f.OpenFile(name, 1, 1);
    uint8_t buf[10] = {};
    {
        // Only the first read fails. The second try succeeds, so the caller gets all 10 bytes from
        // two calls.
        FaultHook once([](TORQFileCall call, int n) { return call == TORQFileCall::Read && n == 1 ? EIO : 0; });
        EXPECT_EQ(f.ReadBuffer(buf, 0, 10, 30005), 10);
        EXPECT_EQ(buf[9], 0x5A);
        EXPECT_EQ(once.Calls[int(TORQFileCall::Read)], 2);
    }
    {
        // Reads, writes, flushes and resizes all fail; locks alone succeed.
        FaultHook always([](TORQFileCall call, int) { return call == TORQFileCall::Lock ? 0 : EIO; });
        const auto [code, msg] = Raised([&] { f.ReadBuffer(buf, 0, 10, 30005); });
        EXPECT_EQ(code, 30005);
        EXPECT_NE(msg.find("ErrorCode:5. ErrorMessage: Input/output error"), std::string::npos) << msg;
        // Without a code, the same double failure returns false instead of raising.
        EXPECT_FALSE(f.ReadBuffer(buf, 0, 10));
        EXPECT_EQ(always.Calls[int(TORQFileCall::Read)], 4) << "one try and one more, twice";
        ExpectNative([&] { f.WriteBuffer(buf, 0, 10, 30006); }, 30006);
        EXPECT_EQ(always.Calls[int(TORQFileCall::Write)], 2);
        ExpectNative([&] { f.FlushFileBuffers(); }, 30379);
        ExpectNative([&] { f.SetSize(0); }, 30370);
    }
    EXPECT_EQ(disktest::ReadAll(name), std::vector<uint8_t>(100, 0x5A)) << "no failed call changed the file";
}

// A run of pieces reaches the file end to end from its position. A write the kernel cuts
// short goes on from the first byte not written and, failing there, is reported from that
// byte, never taken as done. With a fault hook each piece is its own write: the pieces
// before a failing one are in the file, none after it.
TEST(DatabaseFileIO, ARunOfPiecesIsWrittenWholeOrReportedWhereItStopped) {
    std::vector<std::vector<uint8_t>> pieces;
    // The pieces hold 4096, 4096, 100 and 4096 bytes, filled 1 to 4. They land after the file's 50
    // bytes, making 12,438 in all.
    for (const size_t size : {4096u, 4096u, 100u, 4096u}) pieces.emplace_back(size, static_cast<uint8_t>(pieces.size() + 1));
    std::vector<struct iovec> run;
    std::vector<uint8_t> expected(50, 0x5A);
    for (auto& p : pieces) {
        run.push_back({p.data(), p.size()});
        expected.insert(expected.end(), p.begin(), p.end());
    }
    {
        TempDir dir;
        const std::string name = MakeFile(dir, 50);
        TORQDatabaseFile f;
        f.OpenFile(name, 1, 1);
        f.WriteRunDirect(run.data(), static_cast<int32_t>(run.size()), 50, 30006);
        // The run went out without a flush, so the handle reports it unsynced.
        EXPECT_TRUE(f.Unsynced());
        EXPECT_EQ(disktest::ReadAll(name), expected);
    }
    {
        // The file may grow to 6000 bytes: the kernel writes the run up to there, then refuses.
        TempDir dir;
        const std::string name = MakeFile(dir, 50);
        const int rc = InChild([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit {6000, 6000};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
            TORQDatabaseFile f;
            f.OpenFile(name, 1, 1);
            const auto [code, msg] = Raised([&] { f.WriteRunDirect(run.data(), static_cast<int32_t>(run.size()), 50, 30006); });
            if (code != 30006) return 91;
            // Position 6000 falls in the second piece, which spans bytes 4146 to 8241. The report
            // counts from there to that piece's end: 8242 − 6000 = 2242. Codes 90 to 92 tell which
            // step in the child failed.
            if (msg.find("Position = 6000, Count = 2242") == std::string::npos) return 92;
            return 0;
        });
        EXPECT_EQ(rc, 0);
        const std::vector<uint8_t> written = disktest::ReadAll(name);
        EXPECT_EQ(written, std::vector<uint8_t>(expected.begin(), expected.begin() + 6000));
    }
    {
        TempDir dir;
        const std::string name = MakeFile(dir, 50);
        TORQDatabaseFile f;
        f.OpenFile(name, 1, 1);
        // Write calls 1 and 2 succeed, one per piece. The third piece fails on its try and on its
        // retry.
        FaultHook third([](TORQFileCall call, int n) { return call == TORQFileCall::Write && n >= 3 ? EIO : 0; });
        ExpectNative([&] { f.WriteRunDirect(run.data(), static_cast<int32_t>(run.size()), 50, 30006); }, 30006);
        EXPECT_EQ(third.Calls[int(TORQFileCall::Write)], 4) << "two pieces, the third tried twice";
        EXPECT_EQ(disktest::ReadAll(name), std::vector<uint8_t>(expected.begin(), expected.begin() + 50 + 8192));
    }
}

// Small reads near the start of the file are served from a shared mapping of it: they see
// another handle's writes at once, still meet the fault hook, and a handle that shrinks
// the file lets the mapping go first (a mapped page past the end would fault).
TEST(DatabaseFileIO, HeadReadsSeeOtherHandlesWritesAndSurviveAShrink) {
    TempDir dir;
    const std::string name = MakeFile(dir, 70000);
    TORQDatabaseFile f, other;
    f.OpenFile(name, 1, 1);
    other.OpenFile(name, 1, 1);
    uint8_t bytes[5] = {};
    // Three rounds with different bytes, so each read must see the latest write, not a copy kept
    // from before.
    for (uint8_t round = 1; round <= 3; ++round) {
        const uint8_t written[5] = {round, 0, 0, 0, uint8_t(round + 1)};
        other.WriteBuffer(written, 38, 5, 30001);
        EXPECT_EQ(f.ReadBuffer(bytes, 38, 5, 30005), 5);
        EXPECT_EQ(std::memcmp(bytes, written, 5), 0) << int(round);
    }
    {
        FaultHook fail([](TORQFileCall call, int) { return call == TORQFileCall::Read ? EIO : 0; });
        // A read served from the mapping still meets the fault hook and fails.
        EXPECT_FALSE(f.ReadBuffer(bytes, 38, 5));
    }
    f.SetSize(0);
    // After the shrink to 0, the mapped range is gone, and a read that accepts a short result gets
    // 0 bytes rather than faulting.
    EXPECT_EQ(f.ReadBuffer(bytes, 38, 5, 30005, true), 0);
    const uint8_t back[5] = {7, 7, 7, 7, 7};
    // The other handle's write at 38 grows the file to 43 again. The next read must see those
    // bytes.
    other.WriteBuffer(back, 38, 5, 30001);
    EXPECT_EQ(f.ReadBuffer(bytes, 38, 5, 30005), 5);
    EXPECT_EQ(bytes[4], 7);
}
