// The built program and its message store across runs: one receiver per application
// folder, a full disk at a stop, and a long queue worked off while the feed runs and the
// receiver is killed or stopped halfway.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdio>

#include "ProgramKit.h"

using namespace tilo_prog;

namespace {

// Reads the feed until Done answers true on what arrived, at most Ms; the answer.
bool FeedUntil(tilo_test::TFeedClient& C, const std::function<bool(const std::string&)>& Done, int Ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    for (;;) {
        C.Read();
        if (Done(C.Received)) return true;
        if (C.Closed || std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int Occurrences(const std::string& Text, const std::string& Part) {
    int n = 0;
    for (size_t at = 0; (at = Text.find(Part, at)) != std::string::npos; at += Part.size()) ++n;
    return n;
}

// Invented stations on 518 kHz, the receiver at 0/0.
const char* const StationFile =
    "VERSION5\r\n"
    "1#518#E#EQE#EQUATOR EAST#EE#EASTLAND#0#45#######EQUATOR EAST##\r\n"
    "2#518#F#EQF#EQUATOR FAR#EF#FARLAND#0#90#######EQUATOR FAR##\r\n";

// A log made in Home from the invented stations, and its settings.
void Provision(const fs::path& Home, const fs::path& Defaults) {
    std::ofstream(Home / "Tilo.ini") << "[OPTIONS]\r\nRX_LAT=0\r\nRX_LON=0\r\n";
    tilo_prog::Provision(Home, Defaults, StationFile, "GALE\r\n");
}

// Serial (MSGNUMBER) -> how often the log in Home holds it.
std::map<std::string, int> StoredSerials(const fs::path& Home) {
    std::map<std::string, int> out;
    for (const TStored& m : StoredLog(Home)) ++out[m.MsgNumber];
    return out;
}

}  // namespace

// A second receiver on a folder in use (its own XDG_RUNTIME_DIR, so the per-user check
// does not see the first) ends at its start with status 0 and a line naming the folder,
// touching nothing; the first killed with SIGKILL, a new receiver on the folder starts.
TEST(ProgramStore, OneReceiverPerApplicationFolderWhateverItsRuntimeFolder) {
    const fs::path home = NewFolder("onehome");
    const fs::path rtA = NewFolder("rtA"), rtB = NewFolder("rtB");
    const TRun first = StartReceiver(home, rtA, rtA / "out.log");
    ASSERT_GT(first.Pid, 0);
    std::unique_ptr<tilo_test::TFeedClient> client = Connect(first);
    ASSERT_TRUE(client) << ReadAll(first.Log);
    EXPECT_TRUE(fs::exists(home / "TILO_RECEIVER.LOCK"));

    const TRun second = StartReceiver(home, rtB, rtB / "out.log");
    const int secondStatus = WaitOrKill(second.Pid, 20000);
    const std::string secondLog = ReadAll(second.Log);
    EXPECT_EQ(secondStatus, 0) << secondLog;
    EXPECT_EQ(secondLog, "tilo: the application folder " + home.string() +
                             " is in use by another receiver: Tilo is already running there, this start ends\n");
    EXPECT_FALSE(fs::exists(home / "TILO_QUEUE.TXT"));
    // The first runs on, untouched.
    EXPECT_EQ(WaitExit(first.Pid, 0), -1);

    EXPECT_EQ(EndProgram(first, SIGKILL), 128 + SIGKILL);
    const TRun third = StartReceiver(home, rtB, rtB / "third.log");
    client = Connect(third);
    EXPECT_TRUE(client) << ReadAll(third.Log);
    EXPECT_EQ(EndProgram(third), 0) << ReadAll(third.Log);
    for (const fs::path& p : {home, rtA, rtB}) fs::remove_all(p);
}

// The application folder on a small file system, filled: three messages decoded can be
// neither stored nor queued. Standard error never says they wait in the queue file; at
// SIGTERM their number is said and each is written whole, and the receiver ends with
// status 1. With space returned, those records put back as the queue file are each
// stored once.
TEST(ProgramStore, AFullDiskAtAStopSaysTheMessagesLostAndWritesEachOutWhole) {
    const fs::path home = NewFolder("fullhome");
    const fs::path rt = NewFolder("fullrt"), defaults = NewFolder("fulldefaults");
    if (::geteuid() != 0 || ::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
        for (const fs::path& p : {home, rt, defaults}) fs::remove_all(p);
        GTEST_SKIP() << "a small file system needs root to mount; the stop's path is tested in process too";
    }
    struct TUnmount {
        fs::path P;
        ~TUnmount() { ::umount2(P.c_str(), MNT_DETACH); }
    } unmount{home};
    Provision(home, defaults);
    // Three messages after a second of silence.
    WriteRecording(rt / "three.wav",
                   {{"EA01", {"EQUATOR EAST RADIO", "GALE ONE"}},
                    {"FA02", {"EQUATOR FAR RADIO", "GALE TWO"}},
                    {"EA03", {"EQUATOR EAST RADIO", "GALE THREE"}}},
                   1);
    // Full to the last byte.
    {
        const int fd = ::open((home / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(65536, 'F');
        for (size_t size = block.size(); size > 0; size /= 2)
            while (::write(fd, block.data(), size) == ssize_t(size)) {
            }
        ::close(fd);
    }
    const TRun run = StartReceiver(home, rt, rt / "full.log", rt / "three.wav");
    std::unique_ptr<tilo_test::TFeedClient> client = Connect(run);
    ASSERT_TRUE(client) << ReadAll(run.Log);
    const bool decoded = FeedUntil(*client, [](const std::string& R) {
        return R.find(" End of audio file ") != std::string::npos;
    });
    const int status = EndProgram(run);
    const std::string err = ReadAll(run.Log);
    ASSERT_TRUE(decoded) << err;
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(err.find("they wait in TILO_QUEUE.TXT"), std::string::npos) << err;
    EXPECT_NE(err.find("takes no messages now, and TILO_QUEUE.TXT cannot be written either"), std::string::npos)
        << err;
    const std::string head = "tilo: 3 messages could be neither stored in " + home.string() +
                             "/TILO_DB.ORQ nor written to " + home.string() +
                             "/TILO_QUEUE.TXT at the stop; they follow whole, as records of the queue file:\n";
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    const size_t end = err.find("tilo: end of the 3 messages not kept\n", at);
    ASSERT_NE(end, std::string::npos) << err;
    const std::string records = err.substr(at + head.size(), end - at - head.size());
    for (const char* line : {"GALE ONE", "GALE TWO", "GALE THREE", "ZCZC EA01", "ZCZC FA02", "ZCZC EA03", "NNNN"})
        EXPECT_NE(records.find(line), std::string::npos) << line << "\n" << records;
    EXPECT_EQ(Occurrences(records, "MSG2#"), 3) << records;

    // Space back; what standard error kept becomes the queue file of the next start.
    fs::remove(home / "filler");
    std::ofstream(home / "TILO_QUEUE.TXT", std::ios::binary) << records;
    const TRun again = StartReceiver(home, rt, rt / "again.log");
    client = Connect(again);
    ASSERT_TRUE(client) << ReadAll(again.Log);
    EXPECT_TRUE(tilo_test::WaitFor([&] { return !fs::exists(home / "TILO_QUEUE.TXT"); }, 20000))
        << ReadAll(again.Log);
    EXPECT_EQ(EndProgram(again), 0) << ReadAll(again.Log);
    EXPECT_EQ(StoredSerials(home), (std::map<std::string, int>{{"01", 1}, {"02", 1}, {"03", 1}}));
    EXPECT_FALSE(fs::exists(home / "TILO_QUEUE.TXT"));
    ::umount2(home.c_str(), MNT_DETACH);
    for (const fs::path& p : {home, rt, defaults}) fs::remove_all(p);
}

// Thousands of messages waiting from an earlier run: the feed opens while they are
// stored (its clients see them stored), a kill halfway and a SIGTERM halfway (answered)
// double and lose nothing, and the third run stores the rest: each message once.
TEST(ProgramStore, ALongQueueIsStoredWhileTheFeedRunsAndAKillHalfwayDoublesNothing) {
    constexpr int N = 1000;
    const fs::path home = NewFolder("longhome");
    const fs::path rt = NewFolder("longrt"), defaults = NewFolder("longdefaults");
    Provision(home, defaults);
    std::string queue;
    for (int i = 0; i < N; ++i) {
        TDataModule1::TQueuedMessage m;
        m.IdLetter = 'E';
        m.MsgType = "A";
        char serial[12];
        std::snprintf(serial, sizeof serial, "%04d", i);  // the log's field holds four
        m.MsgNumber = serial;
        m.UtcTime = 46000 + i / 1440.0;
        m.MsgText = "EQUATOR EAST RADIO\r\nWAITING MESSAGE " + std::to_string(i);
        m.Freq = 518;
        m.SigQual = 10;
        queue += TDataModule1::QueueRecord(m);
    }
    std::ofstream(home / "TILO_QUEUE.TXT", std::ios::binary) << queue;
    const auto stored = [](const std::string& R) { return Occurrences(R, "Database: message EA"); };

    // Killed once a third is stored: the feed was open meanwhile.
    const TRun killed = StartReceiver(home, rt, rt / "killed.log");
    std::unique_ptr<tilo_test::TFeedClient> client = Connect(killed);
    ASSERT_TRUE(client) << ReadAll(killed.Log);
    EXPECT_TRUE(FeedUntil(*client, [&](const std::string& R) { return stored(R) >= N / 3; })) << ReadAll(killed.Log);
    EXPECT_EQ(EndProgram(killed, SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(home / "TILO_QUEUE.TXT"));

    // Stopped with SIGTERM while the rest is stored: it ends at once, status 0.
    const TRun stopped = StartReceiver(home, rt, rt / "stopped.log");
    client = Connect(stopped);
    ASSERT_TRUE(client) << ReadAll(stopped.Log);
    EXPECT_TRUE(FeedUntil(*client, [&](const std::string& R) { return stored(R) >= 50; })) << ReadAll(stopped.Log);
    EXPECT_EQ(EndProgram(stopped), 0) << ReadAll(stopped.Log);
    ASSERT_TRUE(fs::exists(home / "TILO_QUEUE.TXT"));

    const TRun last = StartReceiver(home, rt, rt / "last.log");
    client = Connect(last);
    ASSERT_TRUE(client) << ReadAll(last.Log);
    EXPECT_TRUE(tilo_test::WaitFor([&] { return !fs::exists(home / "TILO_QUEUE.TXT"); }, 25000));
    EXPECT_EQ(EndProgram(last), 0) << ReadAll(last.Log);
    const std::map<std::string, int> serials = StoredSerials(home);
    EXPECT_EQ(serials.size(), size_t(N));
    int twice = 0;
    for (const auto& [serial, n] : serials) twice += n != 1;
    EXPECT_EQ(twice, 0);
    for (const fs::path& p : {home, rt, defaults}) fs::remove_all(p);
}
