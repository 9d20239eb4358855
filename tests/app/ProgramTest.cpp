// The built program end to end, in child processes: a synthesised recording replayed
// unpaced through the whole receiver into its message store, read by a feed client;
// then a second start while the first runs; then SIGTERM. A fresh folder provisioned
// from the default data, a restart that keeps the log, the signals, a real X server,
// and the starts that cannot use their folder, lock or database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include "MainTestKit.h"
#include "NavtexSynth.h"
#include "ProgramKit.h"
#include "app/DataModule.h"
#include "app/UCommon.h"
#include "classlib/DB.h"
#include "classlib/DateUtils.h"
#include "engine/access/ORQMain.h"
#include "engine/access/ORQTable.h"
#include "platform/WavFile.h"

namespace fs = std::filesystem;
using namespace tilo;
using tilo_test::ReadAll;
using namespace tilo_prog;

namespace {

// Invented stations on 518 kHz, the receiver at 0/0: two found by letter and place
// name, 45 E and 90 E on the equator; one by its unique keyword, 60 N on the meridian;
// one on the do-not-log list.
const char* const StationFile =
    "VERSION5\r\n"
    "1#518#E#EQE#EQUATOR EAST#EE#EASTLAND#0#45#######EQUATOR EAST##\r\n"
    "2#518#F#EQF#EQUATOR FAR#EF#FARLAND#0#90#######EQUATOR FAR##\r\n"
    "3#518#G#MRN#MERIDIAN NORTH#MN#NORTHLAND#60#0########MERIDIAN NORTH#\r\n"
    "4#518#H#EXC#EXCLUDED#XX#NOLAND#10#10#######EXCLUDED STATION##\r\n";

// The broadcasts, each short: two by letter and keyword, one by a unique keyword (sent
// under another letter), one from the station not to be logged, one of a letter no
// station has.
const std::vector<TMessage> Broadcasts = {
    {"EA01", {"EQUATOR EAST RADIO", "GALE WARNING AREA ONE"}},
    {"FB02", {"EQUATOR FAR RADIO", "ICE REPORT"}},
    {"WA03", {"MERIDIAN NORTH", "BUOY ADRIFT"}},
    {"HA04", {"EXCLUDED STATION", "SHOULD NOT BE LOGGED"}},
    {"ZA05", {"NOBODY SENDS THIS", "UNKNOWN LETTER"}},
};

}  // namespace

TEST(Program, ARecordingIsDecodedStoredWithItsStationsAndFedAndASecondStartMakesNothing) {
    const fs::path home = NewFolder("home");
    const fs::path second = NewFolder("second");
    const fs::path runtime = NewFolder("runtime");
    const fs::path defaults = NewFolder("defaults");
    const std::string excluded = FormatStationLine("518", "4", "H", "EXC", "EXCLUDED", "XX");
    std::ofstream(home / "Tilo.ini") << "[OPTIONS]\r\nRX_LAT=0\r\nRX_LON=0\r\n"
                                        "[DO_NOT_LOG]\r\n1=" + excluded + "\r\n";
    // The database as a first start makes it, from the invented station file.
    Provision(home, defaults, StationFile, "GALE\r\nWARNING\r\n");
    ASSERT_TRUE(fs::exists(home / "TILO_DB.ORQ"));
    // About 10 s of silence first, so that a client connecting from the program's start
    // is accepted before the first message.
    const fs::path wav = home / "replay.wav";
    WriteRecording(wav, Broadcasts, 10);
    const uint16_t port = FreePort();

    // No display variable at all: the program picks the offscreen platform itself.
    const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    const pid_t first = StartProgram({{"TILO_HOME", home.string()},
                                      {"TILO_AUDIO_FILE", wav.string()},
                                      {"TILO_AUDIO_PACE", "0"},
                                      {"TILO_FEED_PORT", std::to_string(port)},
                                      {"XDG_RUNTIME_DIR", runtime.string()}},
                                     noDisplay, home / "first.log");
    ASSERT_GT(first, 0);
    std::unique_ptr<tilo_test::TFeedClient> client = Connect(first, port);
    ASSERT_TRUE(client) << ReadAll(home / "first.log");
    const bool ended = ReadToEndOfAudio(*client);
    const std::vector<std::string> records = Records(client->Received);

    // The second start, while the first holds the lock.
    const pid_t again = StartProgram({{"TILO_HOME", second.string()}, {"XDG_RUNTIME_DIR", runtime.string()},
                                      {"QT_QPA_PLATFORM", "offscreen"}},
                                     {}, runtime / "second.log");
    const int againStatus = WaitExit(again, 20000);

    const int firstStatus = EndProgram(first);
    const std::string firstLog = ReadAll(home / "first.log");

    ASSERT_TRUE(ended) << "no end of the recording in the feed; program output:\n" << firstLog;
    EXPECT_EQ(firstStatus, 0) << firstLog;
    EXPECT_NE(firstLog.find("running on the offscreen platform"), std::string::npos) << firstLog;
    // Its output is its own lines: nothing of Qt's (size hints the offscreen platform
    // cannot pass on) reaches standard error.
    {
        std::stringstream out(firstLog);
        for (std::string line; std::getline(out, line);)
            EXPECT_EQ(line.rfind("tilo: ", 0), 0u) << line;
    }

    // Every record is one tag, '#', its text; the status rounds keep their order.
    std::vector<std::string> lines, stores;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& r = records[i];
        ASSERT_TRUE(r.size() >= 2 && r[1] == '#' && std::string("SLAFYEUTMZ").find(r[0]) != std::string::npos)
            << "record " << i << ": " << r;
        if (r[0] == 'L') {
            ASSERT_TRUE(i >= 1 && i + 4 < records.size());
            std::string round;
            for (std::size_t k = i - 1; k <= i + 4; ++k) round += records[k][0];
            EXPECT_EQ(round, "SLAFYE") << "status round at record " << i;
        }
        if (r[0] == 'M' && r.size() > 12 && r.compare(10, 2, "> ") == 0) lines.push_back(r.substr(12));
        if (r[0] == 'Z' && r.find("Database: ") != std::string::npos) stores.push_back(r.substr(11));
    }
    // Every message's lines, in order, header first.
    std::vector<std::string> expected;
    for (const TMessage& m : Broadcasts) {
        expected.push_back("ZCZC " + m.Header);
        for (const auto& l : m.Lines) expected.push_back(l);
    }
    std::size_t at = 0;
    for (const std::string& l : lines)
        if (at < expected.size() && l == expected[at]) ++at;
    EXPECT_EQ(at, expected.size()) << "missing from the feed: " << (at < expected.size() ? expected[at] : "")
                                   << "\nM lines:\n"
                                   << testing::PrintToString(lines);
    // The store's reports, one per message, in order.
    EXPECT_EQ(stores, (std::vector<std::string>{
                          "Database: message EA01/1/EQE EQUATOR EAST,EE STORED (GID)",
                          "Database: message FB02/2/EQF EQUATOR FAR,EF STORED (GID)",
                          "Database: message GA03/3/MRN MERIDIAN NORTH,MN STORED (UID)",
                          "Database: message HA04/4/EXC EXCLUDED,XX on exclusion list, DELETED",
                          "Database: message ZA05/UNID stored, station could not be identified. (GID)",
                      }));

    // The log holds exactly the four kept, with their stations and distances: 6378 km
    // times pi/4, pi/2 and pi/3.
    const std::vector<TStored> log = StoredLog(home);
    ASSERT_EQ(log.size(), 4u);
    struct Want {
        const char *Letter, *Type, *Serial, *NavArea, *Station, *Dist;
        std::size_t Broadcast;
    };
    const Want want[] = {
        {"E", "A", "01", "1", "EQE EQUATOR EAST,EE", "5009", 0},
        {"F", "B", "02", "2", "EQF EQUATOR FAR,EF", "10019", 1},
        {"G", "A", "03", "3", "MRN MERIDIAN NORTH,MN", "6679", 2},
        {"Z", "A", "05", "0", "UNID", "0", 4},
    };
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(want[i].Serial);
        EXPECT_EQ(log[i].IdLetter, want[i].Letter);
        EXPECT_EQ(log[i].MsgType, want[i].Type);
        EXPECT_EQ(log[i].MsgNumber, want[i].Serial);
        EXPECT_EQ(log[i].NavArea, want[i].NavArea);
        EXPECT_EQ(log[i].Station, want[i].Station);
        EXPECT_EQ(log[i].Dist, want[i].Dist);
        EXPECT_EQ(log[i].Freq, "518");
        const TMessage& m = Broadcasts[want[i].Broadcast];
        std::vector<std::string> text = {"ZCZC " + m.Header};
        text.insert(text.end(), m.Lines.begin(), m.Lines.end());
        text.push_back("NNNN");
        EXPECT_EQ(log[i].Lines, text);
    }

    // The tuning is saved at the end; the NAVAREAs were written at the start.
    const std::string ini = ReadAll(home / "Tilo.ini");
    EXPECT_NE(ini.find("FREQ=1200"), std::string::npos) << ini;
    EXPECT_NE(ini.find("SAMPRATE=11025"), std::string::npos) << ini;
    EXPECT_NE(ini.find("NAVAREAS=111111111111111111111"), std::string::npos) << ini;
    EXPECT_NE(ini.find("1=" + excluded), std::string::npos) << "the start-up read wrote the file back: " << ini;
    EXPECT_FALSE(fs::exists(home / "TILO_QUEUE.TXT"));

    EXPECT_EQ(againStatus, 0);
    const std::string againLog = ReadAll(runtime / "second.log");
    EXPECT_NE(againLog.find("Tilo is already running."), std::string::npos) << againLog;
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(second)) made.push_back(e.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"LOG"});

    for (const fs::path& p : {home, second, runtime, defaults}) fs::remove_all(p);
}

// A fresh folder: the program makes both database files from the default data beside
// it, stores what it decodes, and a restart keeps the log and adds to it.
TEST(Program, AFreshFolderIsProvisionedFromTheDefaultDataAndARestartKeepsTheLog) {
    const fs::path home = NewFolder("fresh");
    const fs::path runtime = NewFolder("freshrt");
    // Two stations of the default list (NAVAREA 1, 518 kHz), found by their place names.
    const std::vector<TMessage> first = {{"EA01", {"NITON RADIO", "GALE WARNING WIGHT"}}};
    const std::vector<TMessage> then = {{"DA02", {"TORSHAVN RADIO", "FAROE ICE"}}};
    WriteRecording(runtime / "first.wav", first, 1);
    WriteRecording(runtime / "then.wav", then, 1);
    std::vector<std::string> stores;
    for (const fs::path& wav : {runtime / "first.wav", runtime / "then.wav"}) {
        SCOPED_TRACE(wav.string());
        std::vector<std::string> feed;
        ASSERT_TRUE(PlayToTheEnd(home, runtime, wav, feed));
        for (const std::string& r : feed)
            if (r.size() > 11 && r[0] == 'Z' && r.find("Database: message ") != std::string::npos)
                stores.push_back(r.substr(11));
    }
    EXPECT_EQ(stores, (std::vector<std::string>{"Database: message EA01/1/ NITON,GB STORED (GID)",
                                                "Database: message DA02/1/ TORSHAVN,FO STORED (GID)"}));
    for (const char* f : {"TILO_DB.ORQ", "LEX.ORQ", "Tilo.ini", "LOG", "DUMPS"})
        EXPECT_TRUE(fs::exists(home / f)) << f;
    // The default data's counts: 110 stations, 3,656 words.
    int32_t stations = 0, words = 0;
    const std::vector<TStored> log = StoredLog(home, &stations, &words);
    EXPECT_EQ(stations, 110);
    EXPECT_EQ(words, 3656);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Station, " NITON,GB");
    EXPECT_EQ(log[1].Station, " TORSHAVN,FO");
    EXPECT_EQ(log[0].Lines.at(1), "NITON RADIO");
    fs::remove_all(home);
    fs::remove_all(runtime);
}

// Stopped from a terminal or a service manager, the receiver still saves its tuning.
// The input here is a file that does not exist: start-up reports it and goes on.
TEST(Program, InterruptAndHangUpEndItWithStatusZeroAndTheTuningSaved) {
    for (int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        const fs::path home = NewFolder("sig" + std::to_string(sig));
        const fs::path runtime = NewFolder("sigrt" + std::to_string(sig));
        const uint16_t port = FreePort();
        const pid_t pid = StartProgram({{"TILO_HOME", home.string()},
                                        {"TILO_AUDIO_FILE", (home / "missing.wav").string()},
                                        {"TILO_FEED_PORT", std::to_string(port)},
                                        {"XDG_RUNTIME_DIR", runtime.string()},
                                        {"QT_QPA_PLATFORM", "offscreen"}},
                                       {}, runtime / "out.log");
        ASSERT_GT(pid, 0);
        std::unique_ptr<tilo_test::TFeedClient> client;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!client || !client->Connected) {
            if (std::chrono::steady_clock::now() > until || WaitExit(pid, 0) != -1) break;
            client = std::make_unique<tilo_test::TFeedClient>(port);
            if (!client->Connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(client && client->Connected) << ReadAll(runtime / "out.log");
        const int status = EndProgram(pid, sig);
        EXPECT_EQ(status, 0) << ReadAll(runtime / "out.log");
        const std::string ini = ReadAll(home / "Tilo.ini");
        EXPECT_NE(ini.find("[SETTINGS]\r\nFREQ=1200\r\nSAMPRATE=11025\r\n"), std::string::npos) << ini;
        fs::remove_all(home);
        fs::remove_all(runtime);
    }
}

// A display that is named but not there (an X server that is gone or never answers, a
// compositor that never was, also with the platform asked for by name): Qt does not
// abort or hold the start. The
// receiver runs offscreen as without a display, says which display it could not reach,
// opens the feed and ends at SIGTERM with status 0.
TEST(Program, ADisplayThatCannotBeReachedIsSaidAndTheReceiverRunsWithoutIt) {
    // A display number no X server here has: no socket, lock file or abstract socket.
    const std::string sockets = ReadAll("/proc/net/unix");
    int n = 90;
    for (;; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (!fs::exists(socket) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
            sockets.find(socket + "\n") == std::string::npos)
            break;
    }
    const std::string display = ":" + std::to_string(n);
    // A server that takes the connection and never answers: a listening socket on the
    // port of an X display over TCP (6000 + the display number) that accepts nothing.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    int silentDisplay = 50;
    for (;; ++silentDisplay) {
        ASSERT_LT(silentDisplay, 400);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(6000 + silentDisplay));
        if (::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    }
    ASSERT_EQ(::listen(silent, 8), 0);
    const std::string silentX = "127.0.0.1:" + std::to_string(silentDisplay);
    struct Case {
        std::map<std::string, std::string> Set;
        std::string Says;
    };
    const Case cases[] = {
        {{{"DISPLAY", display}}, "DISPLAY=" + display + "; tried xcb"},
        {{{"WAYLAND_DISPLAY", "tilo-no-compositor"}}, "WAYLAND_DISPLAY=tilo-no-compositor; tried wayland, xcb"},
        {{{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}}, "DISPLAY=" + display + "; tried xcb"},
        {{{"DISPLAY", silentX}}, "DISPLAY=" + silentX + "; tried xcb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Says);
        const fs::path home = NewFolder("unreachable");
        const fs::path runtime = NewFolder("unreachable_rt");
        const uint16_t port = FreePort();
        std::map<std::string, std::string> set = {{"TILO_HOME", home.string()},
                                                  {"TILO_AUDIO_FILE", (home / "none.wav").string()},
                                                  {"TILO_FEED_PORT", std::to_string(port)},
                                                  {"XDG_RUNTIME_DIR", runtime.string()}};
        set.insert(c.Set.begin(), c.Set.end());
        const pid_t pid =
            StartProgram(set, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}, runtime / "out.log");
        ASSERT_GT(pid, 0);
        const bool listening = Connect(pid, port) != nullptr;
        const int status = EndProgram(pid);
        const std::string out = ReadAll(runtime / "out.log");
        EXPECT_TRUE(listening) << out;
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("tilo: the display cannot be reached (" + c.Says + "): running on the offscreen platform\n"),
                  std::string::npos)
            << out;
        fs::remove_all(home);
        fs::remove_all(runtime);
    }
    ::close(silent);
}

namespace {

// The words of a shell command line: blanks part them, double quotes keep them together.
std::vector<std::string> ShellWords(const std::string& Line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (const char c : Line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

}  // namespace

// The README's synthesiser example, read from README.md and run as written (the built
// tool in place of its path), played through the receiver at its defaults (a fresh
// folder, no settings file): the message is stored under its header with its lines.
TEST(Program, TheReadmesSynthesiserExampleIsStoredUnderItsHeaderAtTheReceiversDefaults) {
    const std::string readme = ReadAll(fs::path(TILO_SOURCE_DIR) / "README.md");
    const std::size_t at = readme.find("tools/navtex-synth --text");
    ASSERT_NE(at, std::string::npos);
    const std::size_t begin = readme.rfind('\n', at) + 1;
    std::vector<std::string> words = ShellWords(readme.substr(begin, readme.find('\n', at) - begin));
    ASSERT_GE(words.size(), 2u);
    ASSERT_EQ(words[0], "build/release/tools/navtex-synth");
    words[0] = TILO_NAVTEX_SYNTH;
    std::string header, text;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "--header") header = words[i + 1];
        if (words[i] == "--text") text = words[i + 1];
    }
    const fs::path home = NewFolder("readme");
    const fs::path runtime = NewFolder("readme_rt");
    const pid_t synth = ::fork();
    if (synth == 0) {
        const int fd = ::open((runtime / "synth.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (::chdir(home.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ASSERT_EQ(WaitExit(synth, 20000), 0) << ReadAll(runtime / "synth.log");
    const fs::path wav = home / words.back();
    ASSERT_TRUE(fs::exists(wav)) << ReadAll(runtime / "synth.log");

    std::vector<std::string> feed;
    ASSERT_TRUE(PlayToTheEnd(home, runtime, wav, feed));

    std::vector<std::string> lines = {"ZCZC " + header};
    for (std::size_t b = 0, e; b <= text.size(); b = e + 2) {
        e = text.find("\\n", b);
        if (e == std::string::npos) e = text.size();
        lines.push_back(text.substr(b, e - b));
    }
    lines.push_back("NNNN");
    const std::vector<TStored> log = StoredLog(home);
    ASSERT_EQ(log.size(), 1u) << ReadAll(runtime / "out.log");
    EXPECT_EQ(log[0].IdLetter + log[0].MsgType + log[0].MsgNumber, "EA01");
    EXPECT_EQ(log[0].Lines, lines);
    fs::remove_all(home);
    fs::remove_all(runtime);
}

// Under a real X server (Xvfb) on the xcb platform: the program starts, its window is
// grabbed from the root window by a small grabber on that display, and it ends at
// SIGTERM with status 0. Leak detection is off there: the X libraries keep memory.
TEST(Program, UnderARealXServerTheWindowIsGrabbed) {
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
    const fs::path home = NewFolder("x11");
    const fs::path runtime = NewFolder("x11rt");
    const fs::path grabs = fs::path(TILO_BINARY_DIR) / "grabs";
    fs::create_directories(grabs);
    const fs::path out = grabs / "main_window_x11.png";
    fs::remove(out);
    const uint16_t port = FreePort();
    const std::string script =
        "\"$0\" & P=$!; \"$1\" \"$2\" \"$3\"; G=$?; kill -TERM $P; wait $P; S=$?; "
        "if [ $G -ne 0 ]; then exit 99; fi; exit $S";
    const pid_t pid = StartCommand("/usr/bin/xvfb-run",
                                   {"xvfb-run", "-a", "-s", "-screen 0 1100x850x24", "sh", "-c", script, TILO_PROGRAM,
                                    TILO_XGRAB, std::to_string(port), out.string()},
                                   {{"TILO_HOME", home.string()},
                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                    {"QT_QPA_PLATFORM", "xcb"},
                                    {"TILO_FEED_PORT", std::to_string(port)},
                                    {"TILO_AUDIO_FILE", (home / "none.wav").string()},
                                    {"ASAN_OPTIONS", "detect_leaks=0"}},
                                   {}, runtime / "x11.log");
    ASSERT_GT(pid, 0);
    const int status = WaitOrKill(pid, 28000);
    const std::string log = ReadAll(runtime / "x11.log");
    EXPECT_EQ(status, 0) << log;
    const QImage grab(QString::fromStdString(out.string()));
    ASSERT_FALSE(grab.isNull()) << log;
    EXPECT_EQ(grab.size(), QSize(1100, 850));
    // The window's light frame over Xvfb's black root: most of the grab is painted.
    int painted = 0;
    for (int y = 0; y < grab.height(); y += 10)
        for (int x = 0; x < grab.width(); x += 10) painted += grab.pixelColor(x, y).lightness() > 100;
    EXPECT_GT(painted, (grab.width() / 10) * (grab.height() / 10) / 2) << log;
    EXPECT_EQ(log.find("running on the offscreen platform"), std::string::npos) << log;
    EXPECT_NE(ReadAll(home / "Tilo.ini").find("FREQ=1200"), std::string::npos);
    fs::remove_all(home);
    fs::remove_all(runtime);
}

// Under a display a start that cannot use its folder does not just vanish: the reason
// is on standard error and in a box that waits for the user (here until SIGTERM).
TEST(Program, UnderARealXServerAnUnusableFolderIsShownInABox) {
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
    const fs::path runtime = NewFolder("x11box");
    std::ofstream(runtime / "file") << "not a folder";
    const fs::path home = runtime / "file" / "tilo";
    const fs::path grabs = fs::path(TILO_BINARY_DIR) / "grabs";
    fs::create_directories(grabs);
    const fs::path out = grabs / "unusable_folder_x11.png";
    fs::remove(out);
    // The program must still be there (in its box) when the grab is taken.
    const std::string script =
        "\"$0\" & P=$!; \"$1\" 0 \"$2\"; G=$?; kill -0 $P || exit 98; kill -TERM $P; wait $P; "
        "if [ $G -ne 0 ]; then exit 99; fi; exit 0";
    const pid_t pid = StartCommand("/usr/bin/xvfb-run",
                                   {"xvfb-run", "-a", "-s", "-screen 0 1100x850x24", "sh", "-c", script, TILO_PROGRAM,
                                    TILO_XGRAB, out.string()},
                                   {{"TILO_HOME", home.string()},
                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                    {"QT_QPA_PLATFORM", "xcb"},
                                    {"ASAN_OPTIONS", "detect_leaks=0"}},
                                   {}, runtime / "x11.log");
    ASSERT_GT(pid, 0);
    const int status = WaitOrKill(pid, 28000);
    const std::string log = ReadAll(runtime / "x11.log");
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("tilo: cannot use the application folder " + home.string() + "/: " +
                       (runtime / "file").string() + ": " + std::strerror(ENOTDIR)),
              std::string::npos)
        << log;
    const QImage grab(QString::fromStdString(out.string()));
    ASSERT_FALSE(grab.isNull()) << log;
    // A box over Xvfb's black root: a patch of painted pixels, far from the whole screen.
    int painted = 0, all = 0;
    for (int y = 0; y < grab.height(); y += 4)
        for (int x = 0; x < grab.width(); x += 4) painted += grab.pixelColor(x, y).lightness() > 100, ++all;
    EXPECT_GT(painted, all / 100) << log;
    EXPECT_LT(painted, all / 2) << log;
    fs::remove_all(runtime);
}

// A start that cannot use its folder, its lock or its database ends at once with status
// 1 and says why.
TEST(Program, AnUnusableFolderOrLockEndsTheStartWithALine) {
    const fs::path runtime = NewFolder("badrt");
    const fs::path home = NewFolder("badhome");
    fs::create_symlink(home / "elsewhere", runtime / "NAVTEX_CAN_ONLY_RUN_ONCE");
    std::ofstream(home / "file") << "not a folder";
    // A database file that is not one: never replaced, the start ends with its message.
    fs::create_directories(home / "baddb");
    const std::string garbage(8192, 'Z');
    std::ofstream(home / "baddb" / "TILO_DB.ORQ", std::ios::binary) << garbage;
    const fs::path freeRuntime = NewFolder("badrt2");
    struct Case {
        std::string home;
        fs::path runtime;
        std::string says;
    };
    // A database file of random bytes: its name and a readable reason, never its bytes.
    fs::create_directories(home / "randomdb");
    std::string random(8192, '\0');
    uint32_t x = 99;
    for (char& c : random) x = x * 1103515245u + 12345u, c = char(x >> 16);
    std::ofstream(home / "randomdb" / "TILO_DB.ORQ", std::ios::binary) << random;
    const std::string notDatabase =
        ": it is not a database file: it does not begin with the database signature - Native error: 10470\n";
    const Case cases[] = {
        {(home / "file" / "tilo").string(), runtime,
         "tilo: cannot use the application folder " + (home / "file" / "tilo").string() + "/: " +
             (home / "file").string() + ": " + std::strerror(ENOTDIR) + "\n"},
        {(home / "ok").string(), runtime, "symbolic link"},
        {(home / "baddb").string(), freeRuntime,
         "tilo: cannot open the message store: database file " + (home / "baddb" / "TILO_DB.ORQ").string() +
             notDatabase},
        {(home / "randomdb").string(), freeRuntime,
         "tilo: cannot open the message store: database file " + (home / "randomdb" / "TILO_DB.ORQ").string() +
             notDatabase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        const pid_t pid = StartProgram({{"TILO_HOME", c.home}, {"XDG_RUNTIME_DIR", c.runtime.string()},
                                        {"QT_QPA_PLATFORM", "offscreen"}},
                                       {}, home / "out.log");
        EXPECT_EQ(WaitExit(pid, 20000), 1);
        const std::string out = ReadAll(home / "out.log");
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        for (const char ch : out) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << out;
    }
    EXPECT_EQ(ReadAll(home / "baddb" / "TILO_DB.ORQ"), garbage);
    EXPECT_FALSE(fs::exists(home / "elsewhere")) << "the link was followed";
    EXPECT_FALSE(fs::exists(home / "ok" / "Tilo.ini"));
    fs::remove_all(home);
    fs::remove_all(runtime);
    fs::remove_all(freeRuntime);
}

// Without a screen the audio file's problems are read on standard error: a file of
// another format is named with its fault, and a file whose data ends early is played as
// far as it goes, with the warning, its first message stored and the next one decoded
// up to the cut.
TEST(Program, AudioFileProblemsReachStandardErrorAndACutFilePlaysToItsEnd) {
    const fs::path home = NewFolder("wavproblems");
    const fs::path runtime = NewFolder("wavproblems_rt");
    const fs::path defaults = NewFolder("wavproblems_def");
    Provision(home, defaults, StationFile, "GALE\r\n");

    // 8-bit stereo: a header of its own, then a little data.
    const fs::path stereo = home / "stereo.wav";
    {
        std::string h = "RIFF";
        auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h += char(v >> (8 * i)); };
        auto u16 = [&](uint16_t v) { h += char(v), h += char(v >> 8); };
        u32(36 + 100);
        h += "WAVEfmt ";
        u32(16), u16(1), u16(2), u32(11025), u32(22050), u16(2), u16(8);
        h += "data";
        u32(100);
        h += std::string(100, '\x80');
        std::ofstream(stereo, std::ios::binary) << h;
    }
    // Two messages, the file cut in the second one's text after its first lines.
    const fs::path cut = home / "cut.wav";
    const std::vector<TMessage> two = {{"EA01", {"EQUATOR EAST RADIO", "GALE WARNING AREA ONE"}},
                                       {"FB02", {"EQUATOR FAR RADIO", "ICE REPORT", "THIRD LINE", "FOURTH LINE",
                                                 "FIFTH LINE", "SIXTH LINE"}}};
    WriteRecording(cut, two, 3);
    const std::size_t whole = fs::file_size(cut);
    fs::resize_file(cut, whole - (whole - 44) * 2 / 10 / 2 * 2);

    {
        const pid_t pid = StartProgramApart(ReceiverEnvironment(home, runtime, stereo, 0), home / "out1.log",
                                            home / "err1.log");
        const std::string says = "tilo: Could not open the input device for recording: errorcode = 00000016 WAV file \"" +
                                 stereo.string() +
                                 "\": format tag 1, 2 channel(s), 8 bits; only 16-bit PCM mono is supported\n";
        const bool seen = tilo_test::WaitFor(
            [&] { return ReadAll(home / "err1.log").find(says) != std::string::npos || WaitExit(pid, 0) != -1; },
            20000);
        EXPECT_EQ(EndProgram(pid), 0);
        EXPECT_TRUE(seen);
        EXPECT_NE(ReadAll(home / "err1.log").find(says), std::string::npos) << ReadAll(home / "err1.log");
        EXPECT_EQ(ReadAll(home / "out1.log"), "");
    }
    {
        const uint16_t port = FreePort();
        const pid_t pid = StartProgramApart(ReceiverEnvironment(home, runtime, cut, port), home / "out2.log",
                                            home / "err2.log");
        std::unique_ptr<tilo_test::TFeedClient> client = Connect(pid, port);
        ASSERT_TRUE(client) << ReadAll(home / "err2.log");
        const bool ended = ReadToEndOfAudio(*client);
        EXPECT_EQ(EndProgram(pid), 0);
        ASSERT_TRUE(ended) << ReadAll(home / "err2.log");
        const std::string err = ReadAll(home / "err2.log");
        const std::size_t declared = (whole - 44) / 2, kept = (fs::file_size(cut) - 44) / 2;
        EXPECT_NE(err.find("tilo: WAV file \"" + cut.string() + "\": the data ends after " + std::to_string(kept) +
                           " of " + std::to_string(declared) + " samples; played as far as it goes\n"),
                  std::string::npos)
            << err;
        std::vector<std::string> lines;
        for (const std::string& r : Records(client->Received))
            if (r[0] == 'M' && r.size() > 12 && r.compare(10, 2, "> ") == 0) lines.push_back(r.substr(12));
        EXPECT_NE(std::find(lines.begin(), lines.end(), "ZCZC FB02"), lines.end()) << testing::PrintToString(lines);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "ICE REPORT"), lines.end()) << testing::PrintToString(lines);
        // The shutdown stores the message in progress after it.
        const std::vector<TStored> log = StoredLog(home);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].IdLetter + log[0].MsgType + log[0].MsgNumber, "EA01");
        EXPECT_EQ(log[0].Lines.back(), "NNNN");
        EXPECT_EQ(log[1].IdLetter, "?");
        EXPECT_EQ(log[1].Lines.at(0), "ZCZC FB02");
    }
    for (const fs::path& p : {home, runtime, defaults}) fs::remove_all(p);
}

namespace {

double WallNow() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return 25569.0 + double(ms.count()) / 86400000.0;
}

double StoredTime(const std::string& Text) {
    double t = 0;
    EXPECT_TRUE(classlib::TryStrToDateTime(Text, t)) << Text;
    return t;
}

// Seconds of a day as "hh:mm:ss".
std::string ClockText(double Days) {
    const long s = std::lround((Days - std::floor(Days)) * 86400) % 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

}  // namespace

// An unpaced replay runs a minute and more of audio in a few seconds: its messages keep
// the times they had in the recording, ahead of the wall clock, but once the file has
// ended the clock the feed shows is the wall clock again (a message that comes after it
// is stored at that time: Replay.AfterAReplayTheSoundCardsMessagesAreStoredAtTheWallClock).
TEST(Program, AfterAnUnpacedReplayTheClockIsTheWallClockAndTheFilesMessagesKeepTheirTimes) {
    const fs::path home = NewFolder("wallclock");
    const fs::path runtime = NewFolder("wallclock_rt");
    const fs::path defaults = NewFolder("wallclock_def");
    Provision(home, defaults, StationFile, "GALE\r\n");
    // 60 s of silence, a whole message, then one the file ends in (cut in its text).
    const fs::path wav = home / "ahead.wav";
    {
        TSynthOptions o;
        o.Centre = 1200;
        std::vector<int16_t> audio(size_t(60 * o.SampleRate), 0);
        std::vector<int16_t> s = SynthesiseNavtex({"EQUATOR EAST RADIO\nGALE\n", "EA01"}, o);
        audio.insert(audio.end(), s.begin(), s.end());
        s = SynthesiseNavtex({"EQUATOR FAR RADIO\nICE REPORT\nTHIRD LINE\nFOURTH LINE\nFIFTH LINE\n", "FB02"}, o);
        audio.insert(audio.end(), s.begin(), s.begin() + std::ptrdiff_t(s.size() * 8 / 10));
        WriteWavFile(wav.string(), o.SampleRate, audio);
    }
    const uint16_t port = FreePort();
    const double launched = WallNow();
    const pid_t pid = StartProgramApart(ReceiverEnvironment(home, runtime, wav, port), home / "out.log",
                                        home / "err.log");
    std::unique_ptr<tilo_test::TFeedClient> client = Connect(pid, port);
    ASSERT_TRUE(client) << ReadAll(home / "err.log");
    const bool ended = ReadToEndOfAudio(*client);
    const double end = WallNow();
    // Two clock ticks after the end.
    const std::size_t seen = client->Received.size();
    tilo_test::WaitFor([&] {
        client->Read();
        return false;
    }, 2500);
    const double ticked = WallNow();
    const std::string after = client->Received.substr(seen);
    EXPECT_EQ(EndProgram(pid), 0);
    ASSERT_TRUE(ended) << ReadAll(home / "err.log");
    const double second = 1.0 / 86400;

    // The clock ticks after the end show the wall time.
    std::string lastTick;
    for (const std::string& r : Records(after))
        if (r.rfind("U#", 0) == 0) lastTick = r.substr(2);
    EXPECT_TRUE(lastTick == ClockText(ticked) + " UTC" || lastTick == ClockText(ticked - second) + " UTC" ||
                lastTick == ClockText(ticked - 2 * second) + " UTC")
        << "clock " << lastTick << " at " << ClockText(ticked);

    const std::vector<TStored> log = StoredLog(home);
    ASSERT_EQ(log.size(), 2u);
    // The file's messages, the one it ends in too: their times in the recording, over
    // 60 s after the file started and so ahead of the wall clock when they were stored.
    EXPECT_EQ(log[0].IdLetter + log[0].MsgType + log[0].MsgNumber, "EA01");
    EXPECT_EQ(log[1].IdLetter, "?");
    EXPECT_EQ(log[1].Lines.at(0), "ZCZC FB02");
    for (const TStored& r : log) {
        EXPECT_GT(StoredTime(r.Time), launched + 60 * second) << r.Time;
        EXPECT_LT(StoredTime(r.Time), end + 90 * second) << r.Time;
    }
    for (const fs::path& p : {home, runtime, defaults}) fs::remove_all(p);
}

// A folder the program cannot write in is named with the system's reason; a settings
// file of random bytes is said to be one, kept aside and replaced by a fresh one.
TEST(Program, AnUnwritableFolderAndASettingsFileOfRandomBytesAreNamed) {
    const fs::path runtime = NewFolder("named_rt");
    fs::permissions(runtime, fs::perms::all, fs::perm_options::replace);
    {
        // Read-only for whoever runs it: root is made someone else for this.
        const fs::path home = NewFolder("readonly");
        fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
        const pid_t pid = StartProgramApart({{"TILO_HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()},
                                             {"QT_QPA_PLATFORM", "offscreen"}},
                                            runtime / "out.log", runtime / "err.log", ::geteuid() == 0 ? 65534 : -1);
        EXPECT_EQ(WaitExit(pid, 20000), 1);
        const std::string err = ReadAll(runtime / "err.log");
        EXPECT_NE(err.find("tilo: Cannot write in folder " + home.string() + "/: " + std::strerror(EACCES) + "\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("does not exist"), std::string::npos) << err;
        // A folder to be made in it: the one that cannot be made, and why.
        const fs::path below = home / "radio" / "tilo";
        const pid_t made = StartProgramApart({{"TILO_HOME", below.string()}, {"XDG_RUNTIME_DIR", runtime.string()},
                                              {"QT_QPA_PLATFORM", "offscreen"}},
                                             runtime / "out.log", runtime / "err.log", ::geteuid() == 0 ? 65534 : -1);
        EXPECT_EQ(WaitExit(made, 20000), 1);
        const std::string madeErr = ReadAll(runtime / "err.log");
        EXPECT_EQ(madeErr, "tilo: cannot use the application folder " + below.string() + "/: cannot create " +
                               (home / "radio").string() + ": " + std::strerror(EACCES) + "\n");
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
        fs::remove_all(home);
    }
    {
        const fs::path home = NewFolder("badini");
        std::string garbage(4096, '\0');
        uint32_t x = 12345;
        for (char& c : garbage) x = x * 1103515245u + 12345u, c = char(x >> 16);
        std::ofstream(home / "Tilo.ini", std::ios::binary) << garbage;
        const pid_t pid = StartProgramApart({{"TILO_HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()},
                                             {"TILO_AUDIO_FILE", (home / "none.wav").string()},
                                             {"TILO_FEED_PORT", "0"}, {"QT_QPA_PLATFORM", "offscreen"}},
                                            home / "out.log", home / "err.log");
        const std::string says = "tilo: " + home.string() + "/Tilo.ini cannot be read as a settings file (";
        const bool seen = tilo_test::WaitFor(
            [&] { return ReadAll(home / "err.log").find(says) != std::string::npos || WaitExit(pid, 0) != -1; },
            20000);
        EXPECT_EQ(EndProgram(pid), 0);
        const std::string err = ReadAll(home / "err.log");
        EXPECT_TRUE(seen) << err;
        EXPECT_NE(err.find("): kept as " + home.string() + "/Tilo.ini.bad, a fresh one written\n"), std::string::npos)
            << err;
        EXPECT_EQ(ReadAll(home / "Tilo.ini.bad"), garbage);
        const std::string fresh = ReadAll(home / "Tilo.ini");
        EXPECT_EQ(fresh.rfind("[SETTINGS]\r\n", 0), 0u) << fresh;
        EXPECT_NE(fresh.find("FREQ=1200\r\n"), std::string::npos) << fresh;
        EXPECT_NE(fresh.find("NAVAREAS=111111111111111111111\r\n"), std::string::npos) << fresh;
        fs::remove_all(home);
    }
    fs::remove_all(runtime);
}

// Without a display no question waits: a start whose message store asks the repair
// question takes its default answer (Yes: repair), writes the question and the answer
// on standard error, and opens the feed; so are the repair's warning and the boxes after
// it answered. A first-start file marked as not closed properly repairs whole; one cut
// to 64 KiB cannot be read whole: the repair leaves it as it was and warns, the file
// opens for reading only, its tables do not open (the severe box, naming the file), and
// the receiver runs all the same. Both with no display variable at all and offscreen.
TEST(Program, WithoutADisplayEveryQuestionTakesItsDefaultAnswerAndTheFeedOpens) {
    const fs::path runtime = NewFolder("nodisplay_rt");
    const std::string question =
        "tilo: Confirm: Database file was not correctly closed last time. Do you want to repair it? -> Yes (no "
        "display: the default answer)\n";
    struct Case {
        const char* Name;
        bool NoVariables;  // no display variable; else QT_QPA_PLATFORM=offscreen
        std::function<void(const fs::path&)> Damage;
        std::vector<std::string> Says;  // lines after the question, in order
        bool Whole;                     // the repair copied everything
    };
    const Case cases[] = {
        {"marked as not closed", true,
         [](const fs::path& File) {
             std::fstream f(File, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(42);  // the header's state byte: 1, open
             f.put('\x01');
         },
         {"tilo: Warning: Table 'NAVTEXLOG': 0 of 0 records copied Table 'STATIONS': 110 of 110 records copied\n"},
         true},
        {"cut to 64 KiB", false, [](const fs::path& File) { fs::resize_file(File, 65536); },
         {"tilo: Warning: Table 'NAVTEXLOG': 0 of 0 records copied Problem occured while copying table 'STATIONS': ",
          " The database file is left as it was.\n",
          "tilo: SEVERE DATABASEPROBLEM DETECTED CANNOT OPEN TILO_DB.ORQ!!\n"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path home = NewFolder("nodisplay");
        // The files of a first start from the default data.
        InFolder(home, std::string(TILO_SOURCE_DIR) + "/data", [] { TDataModule1 dm; });
        c.Damage(home / "TILO_DB.ORQ");
        const uint16_t port = FreePort();
        std::map<std::string, std::string> set = {{"TILO_HOME", home.string()},
                                                  {"TILO_FEED_PORT", std::to_string(port)},
                                                  {"TILO_AUDIO_FILE", (home / "none.wav").string()},
                                                  {"XDG_RUNTIME_DIR", runtime.string()}};
        if (!c.NoVariables) set["QT_QPA_PLATFORM"] = "offscreen";
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (const char* n : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(n);
            for (const auto& [k, v] : set) ::setenv(k.c_str(), v.c_str(), 1);
            const int out = ::open((home / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((home / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execl(TILO_PROGRAM, TILO_PROGRAM, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // Connect gives up after 20 s, or when the program ends.
        std::unique_ptr<tilo_test::TFeedClient> client = Connect(pid, port);
        const bool listening = client != nullptr;
        client.reset();
        const int status = EndProgram(pid);
        const std::string err = ReadAll(home / "err.log");
        EXPECT_TRUE(listening) << err;
        EXPECT_EQ(status, 0) << err;
        const std::size_t asked = err.find(question);
        ASSERT_NE(asked, std::string::npos) << err;
        std::size_t at = asked + question.size();
        for (const std::string& line : c.Says) {
            at = err.find(line, at);
            ASSERT_NE(at, std::string::npos) << "missing: " << line << "\n" << err;
        }
        if (c.Whole) {
            // Repaired whole: the stations are all there, and nothing asks again.
            int32_t stations = 0;
            StoredLog(home, &stations);
            EXPECT_EQ(stations, 110);
        }
        fs::remove_all(home);
    }
    fs::remove_all(runtime);
}
