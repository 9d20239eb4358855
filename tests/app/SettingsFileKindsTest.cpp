// The settings file as editors and users leave it: saved with a UTF-8 byte-order mark,
// or something that is no file at all under its name (a named pipe, a folder, a device).
// The first is read whole and written back as it was; the others are never opened, the
// start says what stands there, runs on the defaults and writes nothing over it.
#include <QListWidget>
#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "MainTestKit.h"
#include "QtTestApp.h"
#include "app/CfgFiles.h"
#include "app/Settings.h"
#include "decoder/UCommon.h"
#include "decoder/uModem.h"
#include "platform/AudioSource.h"

namespace fs = std::filesystem;
using namespace tilo;
using tilo_test::ReadAll;

namespace {

const std::string Bom = "\xEF\xBB\xBF";

}  // namespace

// Written by an editor that puts a byte-order mark first: the first section is found,
// the position read, and the writes of the start and the shutdown land in the sections
// there are, the mark kept in front.
TEST(SettingsFileKinds, AByteOrderMarkIsNoPartOfTheFirstSection) {
    const std::string path = tilo_test::TempFolder() + "/Tilo.ini";
    std::ofstream(path, std::ios::binary) << Bom + "[OPTIONS]\r\nRX_LAT=53.5\r\nRX_LON=-4.25\r\n"
                                                   "[SETTINGS]\r\nFREQ=1000\r\n";
    {
        const TSettingsFile ini(path);
        EXPECT_EQ(ini.RxLat().Value, 53.5);
        EXPECT_EQ(ini.RxLon().Value, -4.25);
        EXPECT_EQ(ini.RxLat().Message, "");
        EXPECT_EQ(ini.Freq(11025).Value, 1000);
        EXPECT_TRUE(ini.File().SectionExists("OPTIONS"));
    }
    TSettingsFile ini(path);
    ini.WriteNavAreas(DefaultNavAreas);
    ini.WriteShutdown(1200, 11025);
    ini.Save();
    EXPECT_EQ(ReadAll(path), Bom + "[OPTIONS]\r\nRX_LAT=53.5\r\nRX_LON=-4.25\r\nNAVAREAS=111111111111111111111\r\n"
                                   "[SETTINGS]\r\nFREQ=1200\r\nSAMPRATE=11025\r\n");
    // A mark later in the file is text like any other: only the file's first bytes are one.
    std::ofstream(path, std::ios::binary) << "[SETTINGS]\r\n" + Bom + "[OPTIONS]\r\n";
    EXPECT_FALSE(TCfgFile(path).SectionExists("OPTIONS"));
}

// What is no regular file is named for what it is and never opened: a pipe without a
// writer would hold the caller for good.
TEST(SettingsFileKinds, WhatIsNoRegularFileIsNamedAndRefusedWithoutWaiting) {
    const std::string dir = tilo_test::TempFolder();
    const std::string pipe = dir + "/pipe.ini", folder = dir + "/folder.ini", file = dir + "/file.ini";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directory(folder);
    std::ofstream(file) << "[SETTINGS]\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {pipe, "a named pipe"}, {folder, "a folder"}, {"/dev/null", "a device"}, {file, ""}, {dir + "/none.ini", ""}};
    for (const auto& [path, kind] : cases) EXPECT_EQ(NotASettingsFile(path), kind) << path;
    for (const std::string& path : {pipe, folder, std::string("/dev/null")}) {
        const auto before = std::chrono::steady_clock::now();
        try {
            TCfgFile f(path);
            ADD_FAILURE() << "read " << path;
        } catch (const ECfgFileError& e) {
            EXPECT_EQ(e.Message(), "TCfgFile - kan niet openen: " + path);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2)) << path;
    }
    // Not loaded at all: every key its default, as from a missing file.
    const TSettingsFile defaults(pipe, false);
    EXPECT_EQ(defaults.Freq(11025).Value, DefaultCentre);
    EXPECT_EQ(defaults.NavAreas().Value, DefaultNavAreas);
}

// The start with a named pipe or a folder as "Tilo.ini": said in the system log, the
// defaults run (the demodulator at its tuning, the feed started), and neither the
// NAVAREA preferences at the start nor the shutdown replace it by a file.
TEST(SettingsFileKinds, TheStartSaysWhatStandsThereAndRunsOnTheDefaults) {
    struct THome {
        std::string Saved;
        bool Had = false;
        THome() {
            if (const char* h = std::getenv("TILO_HOME")) Had = true, Saved = h;
        }
        ~THome() {
            if (Had) ::setenv("TILO_HOME", Saved.c_str(), 1);
            else ::unsetenv("TILO_HOME");
            ::unsetenv("TILO_FEED_PORT");
            SetSampleRate(11025);
        }
    } restore;
    for (const char* kind : {"a named pipe", "a folder"}) {
        SCOPED_TRACE(kind);
        const fs::path home = tilo_test::TempFolder();
        ::setenv("TILO_HOME", home.c_str(), 1);
        ::setenv("TILO_FEED_PORT", "0", 1);
        const fs::path ini = home / "Tilo.ini";
        if (std::string(kind) == "a folder")
            fs::create_directory(ini);
        else
            ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);
        TfrmMain w;
        w.AudioSourceFactory = [] { return std::unique_ptr<TAudioSource>(new tilo_test::TNoDevice); };
        w.TimOpenDBTimer();
        bool said = false, readError = false;
        for (int i = 0; i < w.meSysLogLineCount(); ++i) {
            const std::string line = w.meSysLogLine(i);
            said = said || line.find(ini.string() + " is " + kind +
                                     ", not a settings file: the defaults are used and no setting is saved") !=
                               std::string::npos;
            readError = readError || line.find("error while reading Tilo.ini") != std::string::npos;
        }
        EXPECT_TRUE(said);
        EXPECT_FALSE(readError);
        ASSERT_NE(w.FModem, nullptr);
        EXPECT_EQ(w.FModem->FCenter, DefaultCentre);
        EXPECT_TRUE(w.ServSock->Active());
        EXPECT_EQ(w.NavareaString(), DefaultNavAreas);
        EXPECT_TRUE(w.FormCloseQuery(false));
        struct stat st {};
        ASSERT_EQ(::stat(ini.c_str(), &st), 0);
        EXPECT_EQ(NotASettingsFile(ini.string()), kind);
    }
}
