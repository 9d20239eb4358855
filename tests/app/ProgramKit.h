// The built program in child processes, for the tests that run it whole: fresh folders,
// a database provisioned from default data of the test's own, a free feed port,
// starting it with an environment of its own (and, where a case needs it, a step in the
// child before the program replaces it), its end within a bound that kills it past that,
// its feed's records, and its message log read back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MainTestKit.h"
#include "NavtexSynth.h"
#include "app/DataModule.h"
#include "app/UCommon.h"
#include "classlib/DB.h"
#include "engine/access/ORQMain.h"
#include "engine/access/ORQTable.h"
#include "platform/WavFile.h"

namespace tilo_prog {

namespace fs = std::filesystem;
using namespace tilo;
using tilo_test::ReadAll;

inline fs::path NewFolder(const std::string& Name) {
    const fs::path p = fs::temp_directory_path() / ("tilo_prog_" + std::to_string(::getpid()) + "_" + Name);
    fs::remove_all(p);
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    return p;
}

// A free TCP port on the loopback interface.
inline uint16_t FreePort() {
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

// Starts File with the arguments Argv (its name first) and the environment given (Unset
// names removed, the rest inherited), standard output and error into Log.
inline pid_t StartCommand(const fs::path& File, const std::vector<std::string>& Argv,
                          const std::map<std::string, std::string>& Set, const std::vector<std::string>& Unset,
                          const fs::path& Log) {
    // Made before the fork: the child only sets up and replaces itself.
    std::vector<char*> argv;
    for (const std::string& a : Argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& n : Unset) ::unsetenv(n.c_str());
        for (const auto& [k, v] : Set) ::setenv(k.c_str(), v.c_str(), 1);
        const int fd = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(File.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Starts the program with the environment given (Unset names removed, the rest
// inherited), standard output and error into Log.
inline pid_t StartProgram(const std::map<std::string, std::string>& Set, const std::vector<std::string>& Unset,
                          const fs::path& Log) {
    return StartCommand(TILO_PROGRAM, {TILO_PROGRAM}, Set, Unset, Log);
}

// The environment of the receiver offscreen on Home with Runtime as its runtime folder,
// its feed on Port, playing Audio unpaced (Unpaced false: at the program's own pace).
inline std::map<std::string, std::string> ReceiverEnvironment(const fs::path& Home, const fs::path& Runtime,
                                                              const fs::path& Audio, uint16_t Port,
                                                              bool Unpaced = true) {
    std::map<std::string, std::string> set = {{"TILO_HOME", Home.string()},
                                              {"TILO_AUDIO_FILE", Audio.string()},
                                              {"TILO_FEED_PORT", std::to_string(Port)},
                                              {"XDG_RUNTIME_DIR", Runtime.string()},
                                              {"QT_QPA_PLATFORM", "offscreen"}};
    if (Unpaced) set["TILO_AUDIO_PACE"] = "0";
    return set;
}

// A receiver started by StartReceiver: its process, its feed port and the file its
// output goes to.
struct TRun {
    pid_t Pid = -1;
    uint16_t Port = 0;
    fs::path Log;
};

// The receiver as ReceiverEnvironment has it, on a free feed port, standard output and
// error into Log; Audio "" for none (a file in Runtime that is not there, said and
// passed over).
inline TRun StartReceiver(const fs::path& Home, const fs::path& Runtime, const fs::path& Log,
                          const fs::path& Audio = {}) {
    TRun r;
    r.Port = FreePort();
    r.Log = Log;
    r.Pid = StartProgram(ReceiverEnvironment(Home, Runtime, Audio.empty() ? Runtime / "no-audio.wav" : Audio, r.Port),
                         {}, Log);
    return r;
}

// As StartProgram, with standard output and standard error apart, run as user Uid when
// it is not -1, InChild run in the child just before the program replaces it.
inline pid_t StartProgramApart(const std::map<std::string, std::string>& Set, const fs::path& Out, const fs::path& Err,
                               int Uid = -1, const std::function<void()>& InChild = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : Set) ::setenv(k.c_str(), v.c_str(), 1);
        const int out = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (Uid != -1 && (::setgid(gid_t(Uid)) != 0 || ::setuid(uid_t(Uid)) != 0)) ::_exit(126);
        if (InChild) InChild();
        ::execl(TILO_PROGRAM, TILO_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The exit status (128 + signal for a signal), or -1 when it has not ended within Ms.
inline int WaitExit(pid_t Pid, int Ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    for (;;) {
        int status = 0;
        if (::waitpid(Pid, &status, WNOHANG) == Pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The exit status within Ms; past that the process is killed, so that no test leaves a
// program behind, and -1 is answered.
inline int WaitOrKill(pid_t Pid, int Ms) {
    const int status = WaitExit(Pid, Ms);
    if (status == -1) ::kill(Pid, SIGKILL), WaitExit(Pid, 5000);
    return status;
}

// Signal sent to the program, its exit status within 20 s, as WaitOrKill.
inline int EndProgram(pid_t Pid, int Signal = SIGTERM) {
    ::kill(Pid, Signal);
    return WaitOrKill(Pid, 20000);
}

inline int EndProgram(const TRun& R, int Signal = SIGTERM) { return EndProgram(R.Pid, Signal); }

inline std::vector<std::string> Records(const std::string& Feed) {
    std::vector<std::string> out;
    std::size_t b = 0;
    for (std::size_t e; (e = Feed.find('@', b)) != std::string::npos; b = e + 1) out.push_back(Feed.substr(b, e - b));
    return out;
}

struct TMessage {
    std::string Header;
    std::vector<std::string> Lines;
};

// Runs Body with the engine started and Folder the current folder (where the store
// resolves its files), default data from Defaults.
inline void InFolder(const fs::path& Folder, const std::string& Defaults, const std::function<void()>& Body) {
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(Folder.c_str()), 0);
    orq::StartEngine();
    TDataModule1::DefaultDataFolder = Defaults;
    RxLat = RxLon = 0;
    Body();
    TDataModule1::DefaultDataFolder.clear();
    orq::StopEngine();
    ASSERT_EQ(::chdir(before), 0);
}

// Stations and Lexicon as the default data in Defaults, and the database a first start
// makes from them in Home.
inline void Provision(const fs::path& Home, const fs::path& Defaults, const std::string& Stations,
                      const std::string& Lexicon) {
    std::ofstream(Defaults / "TILO_STATIONS.TXT", std::ios::binary) << Stations;
    std::ofstream(Defaults / "lexicon.txt", std::ios::binary) << Lexicon;
    InFolder(Home, Defaults.string(), [] { TDataModule1 dm; });
}

struct TStored {
    std::string Time, IdLetter, MsgType, MsgNumber, NavArea, Station, Dist, Freq;
    std::vector<std::string> Lines;  // the text's lines without their date-time and "> "
};

// The message log of the database file in Folder, in its index order (reception time).
inline std::vector<TStored> StoredLog(const fs::path& Folder, int32_t* Stations = nullptr, int32_t* Words = nullptr) {
    std::vector<TStored> out;
    InFolder(Folder, (Folder / "no-default-data").string(), [&] {
        TDataModule1 dm;
        classlib::TDataSet& l = *dm.LogTable;
        l.Open();
        for (l.First(); !l.Eof(); l.Next()) {
            TStored r;
            auto f = [&](const char* Name) { return l.FieldByName(Name)->AsString(); };
            r.Time = f("UTCRECEIVED");
            r.IdLetter = f("IDLETTER");
            r.MsgType = f("MSGTYPE");
            r.MsgNumber = f("MSGNUMBER");
            r.NavArea = f("NAVAREA");
            r.Station = f("STATION");
            r.Dist = f("DIST");
            r.Freq = f("FREQ");
            std::stringstream text(f("MSGTEXT"));
            for (std::string line; std::getline(text, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const std::size_t at = line.find("> ");
                r.Lines.push_back(at == std::string::npos ? "?" + line : line.substr(at + 2));
            }
            out.push_back(r);
        }
        if (Stations) {
            dm.StationTable->Open();
            *Stations = dm.StationTable->RecordCount();
        }
        if (Words) {
            dm.WordTable->Open();
            *Words = dm.WordTable->RecordCount();
        }
    });
    return out;
}

// A recording of Messages at 1200 Hz without noise after Lead seconds of silence.
inline void WriteRecording(const fs::path& Wav, const std::vector<TMessage>& Messages, double Lead) {
    TSynthOptions o;
    o.Centre = 1200;
    o.LeadSeconds = 0.5;
    o.TailSeconds = 0.5;
    std::vector<int16_t> audio(size_t(Lead * o.SampleRate), 0);
    for (const TMessage& m : Messages) {
        std::string text;
        for (const auto& l : m.Lines) text += l + "\n";
        const std::vector<int16_t> s = SynthesiseNavtex({text, m.Header}, o);
        audio.insert(audio.end(), s.begin(), s.end());
    }
    WriteWavFile(Wav.string(), o.SampleRate, audio);
}

// A feed client of the program Pid on Port, connected as soon as it listens; null when
// the program ended or did not listen within 20 s.
inline std::unique_ptr<tilo_test::TFeedClient> Connect(pid_t Pid, uint16_t Port) {
    std::unique_ptr<tilo_test::TFeedClient> client;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!client || !client->Connected) {
        if (std::chrono::steady_clock::now() > until || WaitExit(Pid, 0) != -1) return nullptr;
        client = std::make_unique<tilo_test::TFeedClient>(Port);
        if (!client->Connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return client;
}

inline std::unique_ptr<tilo_test::TFeedClient> Connect(const TRun& R) { return Connect(R.Pid, R.Port); }

inline bool ReadToEndOfAudio(tilo_test::TFeedClient& Client) {
    return tilo_test::WaitFor([&] {
        Client.Read();
        return Client.Received.find(" End of audio file ") != std::string::npos || Client.Closed;
    }, 25000);
}

// Wav played through the built program in Home, offscreen and unpaced, to the
// recording's end; then SIGTERM. Its feed's records, or a failure that names the output.
inline testing::AssertionResult PlayToTheEnd(const fs::path& Home, const fs::path& Runtime, const fs::path& Wav,
                                      std::vector<std::string>& Feed) {
    const TRun run = StartReceiver(Home, Runtime, Runtime / "out.log", Wav);
    const fs::path& out = run.Log;
    if (run.Pid <= 0) return testing::AssertionFailure() << "the program did not start";
    std::unique_ptr<tilo_test::TFeedClient> client = Connect(run);
    const bool ended = client && ReadToEndOfAudio(*client);
    const int status = EndProgram(run);
    if (!client) return testing::AssertionFailure() << "no feed; program output:\n" << ReadAll(out);
    if (!ended) return testing::AssertionFailure() << "no end of the recording; program output:\n" << ReadAll(out);
    if (status != 0) return testing::AssertionFailure() << "status " << status << "; program output:\n" << ReadAll(out);
    Feed = Records(client->Received);
    return testing::AssertionSuccess();
}

}  // namespace tilo_prog
