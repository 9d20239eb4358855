// The built program and its message store across runs: one receiver per application
// folder, a full disk at a stop, and a long queue worked off while the feed runs and the
// receiver is killed or stopped halfway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MainTestKit.h"
#include "NavtexSynth.h"
#include "app/DataModule.h"
#include "app/UCommon.h"
#include "classlib/DB.h"
#include "engine/access/ORQMain.h"
#include "platform/WavFile.h"

namespace fs = std::filesystem;
using tilo_test::ReadAll;

namespace {

fs::path NewFolder(const std::string& Name) {
    const fs::path p = fs::temp_directory_path() / ("tilo_pstore_" + std::to_string(::getpid()) + "_" + Name);
    fs::remove_all(p);
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    return p;
}

uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The receiver offscreen on Home with its own runtime folder and feed port; Audio: the
// recording to play unpaced ("" for none: a file that is not there, said and passed).
struct TRun {
    pid_t Pid = -1;
    uint16_t Port = 0;
    fs::path Log;
};

TRun Start(const fs::path& Home, const fs::path& Runtime, const fs::path& Log, const fs::path& Audio = {}) {
    TRun r;
    r.Port = FreePort();
    r.Log = Log;
    const std::map<std::string, std::string> set = {
        {"TILO_HOME", Home.string()},
        {"TILO_AUDIO_FILE", Audio.empty() ? (Runtime / "no-audio.wav").string() : Audio.string()},
        {"TILO_AUDIO_PACE", "0"},
        {"TILO_FEED_PORT", std::to_string(r.Port)},
        {"XDG_RUNTIME_DIR", Runtime.string()},
        {"QT_QPA_PLATFORM", "offscreen"}};
    r.Pid = ::fork();
    if (r.Pid == 0) {
        for (const auto& [k, v] : set) ::setenv(k.c_str(), v.c_str(), 1);
        const int fd = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(TILO_PROGRAM, TILO_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return r;
}

// The exit status (128 + signal for a signal), or -1 when it has not ended within Ms.
int WaitExit(pid_t Pid, int Ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    for (;;) {
        int status = 0;
        if (::waitpid(Pid, &status, WNOHANG) == Pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Signal sent, the status within 20 s; past that the program is killed and -1 answered.
int End(const TRun& R, int Signal = SIGTERM) {
    ::kill(R.Pid, Signal);
    const int status = WaitExit(R.Pid, 20000);
    if (status == -1) ::kill(R.Pid, SIGKILL), WaitExit(R.Pid, 5000);
    return status;
}

// A feed client connected as soon as the program listens; null when it ended first or
// did not listen within 20 s.
std::unique_ptr<tilo_test::TFeedClient> Connect(const TRun& R) {
    std::unique_ptr<tilo_test::TFeedClient> client;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!client || !client->Connected) {
        if (std::chrono::steady_clock::now() > until || WaitExit(R.Pid, 0) != -1) return nullptr;
        client = std::make_unique<tilo_test::TFeedClient>(R.Port);
        if (!client->Connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return client;
}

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
    std::ofstream(Defaults / "TILO_STATIONS.TXT", std::ios::binary) << StationFile;
    std::ofstream(Defaults / "lexicon.txt", std::ios::binary) << "GALE\r\n";
    std::ofstream(Home / "Tilo.ini") << "[OPTIONS]\r\nRX_LAT=0\r\nRX_LON=0\r\n";
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(Home.c_str()), 0);
    orq::StartEngine();
    tilo::TDataModule1::DefaultDataFolder = Defaults.string();
    { tilo::TDataModule1 dm; }
    tilo::TDataModule1::DefaultDataFolder.clear();
    orq::StopEngine();
    ASSERT_EQ(::chdir(before), 0);
}

// Serial (MSGNUMBER) -> how often the log in Home holds it.
std::map<std::string, int> StoredSerials(const fs::path& Home) {
    std::map<std::string, int> out;
    char before[4096];
    if (!::getcwd(before, sizeof before) || ::chdir(Home.c_str()) != 0) return out;
    orq::StartEngine();
    tilo::TDataModule1::DefaultDataFolder = (Home / "no-default-data").string();
    {
        tilo::TDataModule1 dm;
        classlib::TDataSet& l = *dm.LogTable;
        l.Open();
        for (l.First(); !l.Eof(); l.Next()) ++out[l.FieldByName("MSGNUMBER")->AsString()];
    }
    tilo::TDataModule1::DefaultDataFolder.clear();
    orq::StopEngine();
    (void)!::chdir(before);
    return out;
}

}  // namespace

// A second receiver on a folder in use (its own XDG_RUNTIME_DIR, so the per-user check
// does not see the first) ends at its start with status 0 and a line naming the folder,
// touching nothing; the first killed with SIGKILL, a new receiver on the folder starts.
TEST(ProgramStore, OneReceiverPerApplicationFolderWhateverItsRuntimeFolder) {
    const fs::path home = NewFolder("onehome");
    const fs::path rtA = NewFolder("rtA"), rtB = NewFolder("rtB");
    const TRun first = Start(home, rtA, rtA / "out.log");
    ASSERT_GT(first.Pid, 0);
    std::unique_ptr<tilo_test::TFeedClient> client = Connect(first);
    ASSERT_TRUE(client) << ReadAll(first.Log);
    EXPECT_TRUE(fs::exists(home / "TILO_RECEIVER.LOCK"));

    const TRun second = Start(home, rtB, rtB / "out.log");
    const int secondStatus = WaitExit(second.Pid, 20000);
    if (secondStatus == -1) End(second, SIGKILL);
    const std::string secondLog = ReadAll(second.Log);
    EXPECT_EQ(secondStatus, 0) << secondLog;
    EXPECT_EQ(secondLog, "tilo: the application folder " + home.string() +
                             " is in use by another receiver: Tilo is already running there, this start ends\n");
    EXPECT_FALSE(fs::exists(home / "TILO_QUEUE.TXT"));
    // The first runs on, untouched.
    EXPECT_EQ(WaitExit(first.Pid, 0), -1);

    EXPECT_EQ(End(first, SIGKILL), 128 + SIGKILL);
    const TRun third = Start(home, rtB, rtB / "third.log");
    client = Connect(third);
    EXPECT_TRUE(client) << ReadAll(third.Log);
    EXPECT_EQ(End(third), 0) << ReadAll(third.Log);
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
    tilo::TSynthOptions o;
    o.Centre = 1200;
    std::vector<int16_t> audio(size_t(o.SampleRate), 0);
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"EA01", "EQUATOR EAST RADIO\nGALE ONE\n"}, {"FA02", "EQUATOR FAR RADIO\nGALE TWO\n"},
        {"EA03", "EQUATOR EAST RADIO\nGALE THREE\n"}};
    for (const auto& [header, text] : sent) {
        const std::vector<int16_t> s = tilo::SynthesiseNavtex({text, header}, o);
        audio.insert(audio.end(), s.begin(), s.end());
    }
    tilo::WriteWavFile((rt / "three.wav").string(), o.SampleRate, audio);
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
    const TRun run = Start(home, rt, rt / "full.log", rt / "three.wav");
    std::unique_ptr<tilo_test::TFeedClient> client = Connect(run);
    ASSERT_TRUE(client) << ReadAll(run.Log);
    const bool decoded = FeedUntil(*client, [](const std::string& R) {
        return R.find(" End of audio file ") != std::string::npos;
    });
    const int status = End(run);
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
    const TRun again = Start(home, rt, rt / "again.log");
    client = Connect(again);
    ASSERT_TRUE(client) << ReadAll(again.Log);
    EXPECT_TRUE(tilo_test::WaitFor([&] { return !fs::exists(home / "TILO_QUEUE.TXT"); }, 20000))
        << ReadAll(again.Log);
    EXPECT_EQ(End(again), 0) << ReadAll(again.Log);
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
        tilo::TDataModule1::TQueuedMessage m;
        m.IdLetter = 'E';
        m.MsgType = "A";
        char serial[8];
        std::snprintf(serial, sizeof serial, "%04d", i);  // the log's field holds four
        m.MsgNumber = serial;
        m.UtcTime = 46000 + i / 1440.0;
        m.MsgText = "EQUATOR EAST RADIO\r\nWAITING MESSAGE " + std::to_string(i);
        m.Freq = 518;
        m.SigQual = 10;
        queue += tilo::TDataModule1::QueueRecord(m);
    }
    std::ofstream(home / "TILO_QUEUE.TXT", std::ios::binary) << queue;
    const auto stored = [](const std::string& R) { return Occurrences(R, "Database: message EA"); };

    // Killed once a third is stored: the feed was open meanwhile.
    const TRun killed = Start(home, rt, rt / "killed.log");
    std::unique_ptr<tilo_test::TFeedClient> client = Connect(killed);
    ASSERT_TRUE(client) << ReadAll(killed.Log);
    EXPECT_TRUE(FeedUntil(*client, [&](const std::string& R) { return stored(R) >= N / 3; })) << ReadAll(killed.Log);
    EXPECT_EQ(End(killed, SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(home / "TILO_QUEUE.TXT"));

    // Stopped with SIGTERM while the rest is stored: it ends at once, status 0.
    const TRun stopped = Start(home, rt, rt / "stopped.log");
    client = Connect(stopped);
    ASSERT_TRUE(client) << ReadAll(stopped.Log);
    EXPECT_TRUE(FeedUntil(*client, [&](const std::string& R) { return stored(R) >= 50; })) << ReadAll(stopped.Log);
    EXPECT_EQ(End(stopped), 0) << ReadAll(stopped.Log);
    ASSERT_TRUE(fs::exists(home / "TILO_QUEUE.TXT"));

    const TRun last = Start(home, rt, rt / "last.log");
    client = Connect(last);
    ASSERT_TRUE(client) << ReadAll(last.Log);
    EXPECT_TRUE(tilo_test::WaitFor([&] { return !fs::exists(home / "TILO_QUEUE.TXT"); }, 25000));
    EXPECT_EQ(End(last), 0) << ReadAll(last.Log);
    const std::map<std::string, int> serials = StoredSerials(home);
    EXPECT_EQ(serials.size(), size_t(N));
    int twice = 0;
    for (const auto& [serial, n] : serials) twice += n != 1;
    EXPECT_EQ(twice, 0);
    for (const fs::path& p : {home, rt, defaults}) fs::remove_all(p);
}
