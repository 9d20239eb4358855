// The built program against what it reads from outside: a named pipe as its audio file
// (no writer yet; a writer playing a broadcast into it while the feed is flooded past
// its bounds under a low limit of open files) and as its settings file, and a feed port
// another program holds. The start never hangs, SIGTERM always ends it, and what is
// received is stored.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "ProgramKit.h"

using namespace tilo_prog;

namespace {

// A WAV stream of Messages as a program writing into a pipe sends it: the data size
// unknown (0xFFFFFFFF), so the reader takes it to the writer's end.
std::string StreamBytes(const fs::path& Scratch, const std::vector<TMessage>& Messages) {
    WriteRecording(Scratch, Messages, 1);
    std::string bytes = ReadAll(Scratch);
    for (const std::size_t at : {std::size_t{4}, std::size_t{40}}) bytes.replace(at, 4, "\xFF\xFF\xFF\xFF");
    return bytes;
}

// Writes Bytes into the pipe at Path once a reader has it open (giving up after 20 s),
// then closes it.
std::thread PipeWriter(const fs::path& Path, std::string Bytes) {
    return std::thread([Path, Bytes = std::move(Bytes)] {
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 2000; ++tries) {
            fd = ::open(Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: no reader yet
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (std::size_t at = 0; at < Bytes.size();) {
            const ssize_t n = ::write(fd, Bytes.data() + at, Bytes.size() - at);
            if (n <= 0) break;
            at += std::size_t(n);
        }
        ::close(fd);
    });
}

bool IsPipe(const fs::path& P) {
    struct stat st {};
    return ::stat(P.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

// A named pipe where the program reads a file, with nothing writing into it: the start
// goes on (the feed opens), the pipe is said where it is the settings file, and SIGTERM
// ends the program with its status 0, the pipe left as it was.
TEST(ProgramInputs, ANamedPipeWithoutAWriterNeverHoldsTheStartOrTheEnd) {
    struct Case {
        const char* Name;
        bool AudioPipe, SettingsPipe;
    };
    for (const Case& c : {Case{"the audio file", true, false}, Case{"the settings file", false, true}}) {
        SCOPED_TRACE(c.Name);
        const fs::path home = NewFolder("pipe_home");
        const fs::path runtime = NewFolder("pipe_rt");
        const fs::path audio = c.AudioPipe ? runtime / "radio.pipe" : home / "none.wav";
        if (c.AudioPipe) {
            ASSERT_EQ(::mkfifo(audio.c_str(), 0600), 0);
        }
        if (c.SettingsPipe) {
            ASSERT_EQ(::mkfifo((home / "Tilo.ini").c_str(), 0600), 0);
        }
        const uint16_t port = FreePort();
        const pid_t pid = StartProgramApart(ReceiverEnvironment(home, runtime, audio, port, /*Unpaced=*/false),
                                            runtime / "out.log", runtime / "err.log");
        ASSERT_GT(pid, 0);
        const bool listening = Connect(pid, port) != nullptr;
        const int status = EndProgram(pid);
        const std::string err = ReadAll(runtime / "err.log");
        EXPECT_TRUE(listening) << err;
        EXPECT_EQ(status, 0) << err;
        if (c.SettingsPipe) {
            EXPECT_NE(err.find("tilo: " + home.string() +
                               "/Tilo.ini is a named pipe, not a settings file: the defaults are used and no setting "
                               "is saved\n"),
                      std::string::npos)
                << err;
            EXPECT_TRUE(IsPipe(home / "Tilo.ini"));
        }
        if (c.AudioPipe) {
            EXPECT_TRUE(IsPipe(audio));
        }
        fs::remove_all(home);
        fs::remove_all(runtime);
    }
}

// A radio program writes a broadcast into the pipe while 300 feed clients connect, most
// of them never reading, and the program may open 160 files: the clients beyond the
// bounds are refused or dropped, and every message of the broadcast is stored, none left
// waiting in the queue.
TEST(ProgramInputs, APipedBroadcastIsStoredWhileTheFeedIsFloodedPastItsBounds) {
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path home = NewFolder("flood_home");
    const fs::path runtime = NewFolder("flood_rt");
    const fs::path audio = runtime / "radio.pipe";
    ASSERT_EQ(::mkfifo(audio.c_str(), 0600), 0);
    const std::vector<TMessage> broadcast = {{"EA01", {"NITON RADIO", "GALE WARNING WIGHT"}},
                                             {"DA02", {"TORSHAVN RADIO", "FAROE ICE"}}};
    const std::string bytes = StreamBytes(runtime / "scratch.wav", broadcast);
    const uint16_t port = FreePort();
    const pid_t pid = StartProgramApart(ReceiverEnvironment(home, runtime, audio, port, /*Unpaced=*/false),
                                        runtime / "out.log", runtime / "err.log", -1, [] {
                                            rlimit r{};
                                            ::getrlimit(RLIMIT_NOFILE, &r);
                                            r.rlim_cur = 160;
                                            ::setrlimit(RLIMIT_NOFILE, &r);
                                        });
    ASSERT_GT(pid, 0);
    std::unique_ptr<tilo_test::TFeedClient> reader = Connect(pid, port);
    ASSERT_TRUE(reader) << ReadAll(runtime / "err.log");
    std::vector<std::unique_ptr<tilo_test::TFeedClient>> flood;
    for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<tilo_test::TFeedClient>(port, 4096));
    std::thread writer = PipeWriter(audio, bytes);
    const bool ended = ReadToEndOfAudio(*reader);
    const int status = EndProgram(pid);
    writer.join();
    const std::string err = ReadAll(runtime / "err.log");
    ASSERT_TRUE(ended) << err;
    EXPECT_EQ(status, 0) << err;
    int refused = 0;
    for (auto& c : flood) {
        c->Read();
        refused += c->Closed && c->Received.empty();
    }
    EXPECT_GT(refused, 300 - 64);
    EXPECT_EQ(err.find("Too many open files"), std::string::npos) << err;
    const std::vector<TStored> log = StoredLog(home);
    ASSERT_EQ(log.size(), 2u) << err;
    EXPECT_EQ(log[0].IdLetter + log[0].MsgType + log[0].MsgNumber, "EA01");
    EXPECT_EQ(log[0].Station, " NITON,GB");
    EXPECT_EQ(log[1].IdLetter + log[1].MsgType + log[1].MsgNumber, "DA02");
    EXPECT_EQ(log[1].Station, " TORSHAVN,FO");
    EXPECT_FALSE(fs::exists(home / "TILO_QUEUE.TXT"));
    fs::remove_all(home);
    fs::remove_all(runtime);
}

// The feed's port held by another program: said on standard error, naming the port, and
// the receiver runs on without its feed until SIGTERM.
TEST(ProgramInputs, AFeedPortHeldByAnotherProgramIsSaidOnStandardError) {
    const fs::path home = NewFolder("port_home");
    const fs::path runtime = NewFolder("port_rt");
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const uint16_t port = ntohs(a.sin_port);
    const pid_t pid = StartProgramApart(ReceiverEnvironment(home, runtime, home / "none.wav", port, /*Unpaced=*/false),
                                        runtime / "out.log", runtime / "err.log");
    ASSERT_GT(pid, 0);
    const std::string says = "tilo: the feed cannot listen on port " + std::to_string(port) + ": " +
                             std::strerror(EADDRINUSE) + "; the receiver runs without it\n";
    const bool said = tilo_test::WaitFor(
        [&] { return ReadAll(runtime / "err.log").find(says) != std::string::npos || WaitExit(pid, 0) != -1; },
        20000);
    const int status = EndProgram(pid);
    ::close(holder);
    const std::string err = ReadAll(runtime / "err.log");
    EXPECT_TRUE(said && err.find(says) != std::string::npos) << err;
    EXPECT_EQ(status, 0) << err;
    fs::remove_all(home);
    fs::remove_all(runtime);
}
