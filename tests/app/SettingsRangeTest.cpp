// The settings file read at start against what the receiver works with: each case
// starts the real window over a real store on a Tilo.ini and plays it one broadcast,
// sent where the receiver should then be tuned. The broadcast is stored, whatever the
// file says, and every value refused is said in its own box (the test's prompts) with
// the key, the value found and what is used instead; a value kept is used without a word.
#include <QCheckBox>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HomeFolder.h"
#include "MainTestKit.h"
#include "NavtexSynth.h"
#include "ScriptedPrompts.h"
#include "app/DataModule.h"
#include "app/UCommon.h"
#include "classlib/DB.h"
#include "decoder/UCommon.h"
#include "decoder/UWavein4.h"
#include "decoder/uModem.h"
#include "platform/WavFile.h"
#include "platform/WavFileSource.h"

namespace fs = std::filesystem;
using namespace tilo;

namespace {

// What the receiver ran on.
struct TUsed {
    int32_t Tuned = 1200;  // the middle of the tracking band, which only the operator moves
    int32_t Rate = 11025;
    double Baud = 100;
    double Lat = 0;
    int32_t MinLen = 0;
    bool ConfirmDelete = false;
    std::string NavAreas = "111111111111111111111";
};

struct TCase {
    std::string Ini;
    std::vector<std::string> Boxes;  // in the order of the keys' reading
    TUsed Used;
};

struct SettingsRange : testing::Test {
    tilo_test::THomeFolder Folder;
    tilo_test::TScriptedPrompts Prompts;

    void SetUp() override {
        Folder.Enter();
        Folder.Defaults(tilo_test::OneStationFile, "GALE\r\n");
    }
    void TearDown() override { Folder.Leave(); }

    // A fresh receiver on Ini, playing a broadcast of the one station sent at the tuning
    // and rate C expects; checks what it stored, said and ran on.
    void Check(const TCase& C) {
        SCOPED_TRACE(C.Ini);
        for (const char* f : {"TILO_DB.ORQ", "LEX.ORQ", "Tilo.ini"}) fs::remove(Folder.Path / f);
        std::ofstream(Folder.Path / "Tilo.ini", std::ios::binary) << C.Ini;
        const fs::path wav = Folder.Path / "broadcast.wav";
        TSynthOptions o;
        o.SampleRate = C.Used.Rate;
        o.Centre = C.Used.Tuned;
        o.SnrDb = 10;
        WriteWavFile(wav.string(), o.SampleRate, SynthesiseNavtex({"EQUATOR EAST\nGALE WARNING\n", "EA01"}, o));
        Prompts.Log.clear();

        auto module = std::make_unique<TDataModule1>();
        auto w = std::make_unique<TfrmMain>();
        w->DataModule1 = module.get();
        w->AudioSourceFactory = [wav] { return std::make_unique<TWavFileSource>(wav.string(), false); };
        w->TimOpenDBTimer();
        ASSERT_TRUE(w->FWaveIn && w->FWaveIn->Recording());
        EXPECT_TRUE(tilo_test::WaitFor([&] { return !w->FWaveIn->Recording(); }, 20000));

        std::vector<std::string> stored;
        classlib::TDataSet& log = *module->LogTable;
        for (log.First(); !log.Eof(); log.Next())
            stored.push_back(log.FieldByName("IDLETTER")->AsString() + log.FieldByName("MSGTYPE")->AsString() +
                             log.FieldByName("MSGNUMBER")->AsString() + " " + log.FieldByName("STATION")->AsString());
        EXPECT_EQ(stored, std::vector<std::string>{"EA01 EQE EQUATOR EAST,EE"})
            << w->meSysLog->toPlainText().toStdString();
        std::vector<std::string> boxes;
        for (const auto& e : Prompts.Log) boxes.push_back(e.Text);
        EXPECT_EQ(boxes, C.Boxes);
        EXPECT_EQ(w->meSysLog->toPlainText().indexOf("error while reading Tilo.ini"), -1);

        EXPECT_EQ((w->Decoder.FAfcLow + w->Decoder.FAfcHigh) / 2, C.Used.Tuned);
        EXPECT_EQ(SampleRate, C.Used.Rate);
        EXPECT_NEAR(w->FModem->Baud(), C.Used.Baud, 1e-9);
        EXPECT_DOUBLE_EQ(RxLat, C.Used.Lat);
        EXPECT_EQ(w->FMinUnidLen(), C.Used.MinLen);
        EXPECT_EQ(w->cbConfirmDelete->isChecked(), C.Used.ConfirmDelete);
        EXPECT_EQ(w->NavareaString(), C.Used.NavAreas);

        module->FOnMessage = nullptr;
        module->FOnStationText = nullptr;
        w.reset();
        module.reset();
    }
};

std::string FreqRefused(const std::string& Value) {
    return "Illegal value in Tilo.ini: FREQ=" + Value + " (allowed: 251 to 2505 Hz at 11025 samples per second); 1200 used";
}

}  // namespace

// The tuning must keep both tones and the tracking band (250 Hz each side) within the
// spectrum the rate gives, 0 .. rate / 4: 251 to 2505 Hz at 11025, to 2749 at 12000. The
// rate is settled first, so a tuning is judged by the rate the receiver will run at.
TEST_F(SettingsRange, TheTuningIsUsedWhereTheReceiverDecodesAndRefusedWhereItCannot) {
    const TCase cases[] = {
        {"[SETTINGS]\r\nFREQ=2400\r\n", {}, {.Tuned = 2400}},
        {"[SETTINGS]\r\nFREQ=400\r\n", {}, {.Tuned = 400}},
        {"[SETTINGS]\r\nFREQ=2700\r\nSAMPRATE=12000\r\n", {}, {.Tuned = 2700, .Rate = 12000}},
        {"[SETTINGS]\r\nFREQ=0\r\n", {FreqRefused("0")}, {}},
        {"[SETTINGS]\r\nFREQ=-5\r\n", {FreqRefused("-5")}, {}},
        {"[SETTINGS]\r\nFREQ=250\r\n", {FreqRefused("250")}, {}},
        {"[SETTINGS]\r\nFREQ=2700\r\n", {FreqRefused("2700")}, {}},
        {"[SETTINGS]\r\nFREQ=99999\r\n", {FreqRefused("99999")}, {}},
        {"[SETTINGS]\r\nFREQ=abc\r\n", {FreqRefused("abc")}, {}},
        {"[SETTINGS]\r\nFREQ=1200.5\r\n", {FreqRefused("1200.5")}, {}},
        {"[SETTINGS]\r\nFREQ=2700\r\nSAMPRATE=44100\r\n",
         {"SAMPLE RATE AS FOUND IN TILO.INI NOT ALLOWED, USING DEFAULTS! SAMPRATE=44100 (allowed: 11025 or 12000); "
          "11025 used",
          FreqRefused("2700")},
         {}},
    };
    for (const TCase& c : cases) Check(c);
}

TEST_F(SettingsRange, EveryOtherValueOutsideItsRangeIsRefusedWithItsMessageAndTheDefaultRuns) {
    const TCase cases[] = {
        {"[OPTIONS]\r\nRX_LAT=52.25\r\nRX_LON=-4.5\r\nCORFAC=1.0010\r\nMINLEN=40\r\nMINLEN_ON=N\r\nCONFIRM_DELETE=Y\r\n"
         "NAVAREAS=101010101010101010101\r\n[SETTINGS]\r\nFREQ=1200\r\nSAMPRATE=11025\r\nSPLITTER=300\r\n",
         {},
         {.Baud = 100.1, .Lat = 52.25, .MinLen = 40, .ConfirmDelete = true, .NavAreas = "101010101010101010101"}},
        {"[OPTIONS]\r\nCORFAC=5\r\n",
         {"Illegal value for CorFac in Tilo.ini, default 1.000 set! CORFAC=5 (allowed: 0.975 to 1.025); 1.0000 used"},
         {}},
        {"[OPTIONS]\r\nCORFAC=0\r\n",
         {"Illegal value for CorFac in Tilo.ini, default 1.000 set! CORFAC=0 (allowed: 0.975 to 1.025); 1.0000 used"},
         {}},
        {"[OPTIONS]\r\nRX_LAT=95\r\nRX_LON=east\r\n",
         {"iilegal value for RX_LAT in tilo.ini, RX_LAT set to 0! RX_LAT=95 (allowed: -90 to 90); 0 used",
          "iilegal value for RX_LON in tilo.ini, RX_LON set to 0! RX_LON=east (allowed: -180 to 180); 0 used"},
         {}},
        {"[OPTIONS]\r\nMINLEN=-1\r\nMINLEN_ON=yes\r\nCONFIRM_DELETE=1\r\n",
         {"Illegal value in Tilo.ini: CONFIRM_DELETE=1 (allowed: Y or N); N used",
          "Illegal value in Tilo.ini: MINLEN=-1 (allowed: 0 or more characters); 0 used",
          "Illegal value in Tilo.ini: MINLEN_ON=yes (allowed: Y or N); N used"},
         {}},
        {"[OPTIONS]\r\nMINLEN=ten\r\nNAVAREAS=1010\r\n[SETTINGS]\r\nSPLITTER=-20\r\n",
         {"Illegal value in Tilo.ini: MINLEN=ten (allowed: 0 or more characters); 0 used",
          "Illegal value in Tilo.ini: NAVAREAS=1010 (allowed: 21 characters, one for each NAVAREA); "
          "111111111111111111111 used",
          "Illegal value in Tilo.ini: SPLITTER=-20 (allowed: 0 to 65535 pixels); 0 used"},
         {}},
    };
    for (const TCase& c : cases) Check(c);
}
