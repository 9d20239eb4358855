// A message log whose file was damaged under it (pages zeroed by a disk fault): what the
// pages read from it is said to be damaged and possibly incomplete, once per cause, the
// file is marked for repair, the next start offers the repair, and the repair keeps every
// message that can still be read.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QXYSeries>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MessageLogKit.h"
#include "app/DBCtrls.h"
#include "app/ModalBoxes.h"
#include "app/ReceptionStatistics.h"
#include "ScriptedPrompts.h"
#include "engine/access/ORQDatabase.h"
#include "engine/access/ORQLocalSession.h"
#include "engine/access/ORQScriptedUserInterface.h"
#include "engine/access/ORQTable.h"
#include "engine/storage/ORQConst.h"
#include "engine/storage/ORQDiskDatabase.h"

using namespace tilo;
using namespace tilo_test;

namespace {

constexpr int64_t HeaderSize = 380;
constexpr int64_t PageSize = 4096;

uint32_t Le32(const std::string& B, size_t At) {
    return uint32_t(uint8_t(B[At])) | uint32_t(uint8_t(B[At + 1])) << 8 | uint32_t(uint8_t(B[At + 2])) << 16 |
           uint32_t(uint8_t(B[At + 3])) << 24;
}
uint16_t Le16(const std::string& B, size_t At) { return uint16_t(uint8_t(B[At]) | uint8_t(B[At + 1]) << 8); }

std::string ReadBytes(const std::string& Name) {
    std::ifstream in(Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteBytes(const std::string& Name, const std::string& Data) {
    std::ofstream(Name, std::ios::binary | std::ios::trunc) << Data;
}

// A month of traffic, 3,000 messages: every 97th a gale warning, the rest navigational
// warnings and weather, stations and areas as a European receiver logs them.
std::vector<TFixRecord> MonthOfTraffic() {
    static const char* const stations[] = {"GBR12 NITON,G", "FRA3 CROSS CORSEN,F", "UNID", "NOR1 ROGALAND,NOR"};
    static const int32_t areas[] = {1, 2, 0, 1};
    std::vector<TFixRecord> v;
    for (int i = 0; i < 3000; ++i) {
        TFixRecord r;
        r.Utc = At(2026, 3, 1) + i * (30.0 / 3000.0) + 0.0001;
        r.Freq = i % 5 == 0 ? 490 : 518;
        r.SigQual = 20 + i % 80;
        const int s = i % 4;
        r.NavArea = areas[s];
        r.Station = stations[s];
        r.IdLetter = std::string(1, "EAKL"[s]);
        r.MsgType = std::string(1, i % 97 == 0 ? 'B' : "ADE"[i % 3]);
        char serial[4];
        std::snprintf(serial, sizeof serial, "%02d", i % 100);
        r.MsgNumber = serial;
        const std::string body = i % 97 == 0 ? "GALE WARNING NR " + std::to_string(i) + " WIND SW 8 INCREASING 9"
                                             : "NAV WARNING " + std::to_string(i) + " BUOY UNLIT POSITION 50-" +
                                                   std::to_string(i % 60) + "N 001-" + std::to_string(i % 60) + "W";
        r.MsgText = "ZCZC " + r.IdLetter + r.MsgType + r.MsgNumber + "\r\n" + body + "\r\nNNNN";
        r.Dist = s == 2 ? 0 : 100 + i % 900;
        v.push_back(r);
    }
    return v;
}

class DamagedLog : public LogPagesFixture {
protected:
    // The record pages of table TableId, in file order.
    static std::vector<int64_t> RecordPages(const std::string& Bytes, int32_t TableId) {
        std::vector<int64_t> pages;
        for (int64_t p = 0; HeaderSize + (p + 1) * PageSize <= int64_t(Bytes.size()); ++p) {
            const size_t at = size_t(HeaderSize + p * PageSize);
            if (Bytes.compare(at, 4, "ORQP") != 0) continue;
            if (Le16(Bytes, at + 8) == orq::ptTableRecord && int32_t(Le32(Bytes, at + 22)) == TableId)
                pages.push_back(p);
        }
        return pages;
    }
    int32_t LogTableId() {
        int32_t id = -1, locks = -1, state = -1, meta = -1;
        Module->ORQDB->Handle()->DiskDatabaseData()->FindTable("NAVTEXLOG", id, locks, state, meta);
        return id;
    }

    // The log of Records written, then three of its record pages (a quarter, a half and
    // three quarters into the table's pages, in file order) zeroed as a disk fault zeroes
    // them: the file's bytes and the messages (their places in Records) those pages held.
    struct TZeroed {
        std::string Bytes;
        std::set<int> Lost;
        std::vector<int64_t> Pages;  // the log's record pages
    };
    TZeroed ZeroThreeRecordPages(const std::vector<TFixRecord>& Records) {
        TZeroed z;
        {
            TScriptedPrompts prompts;
            Make(&Records);
        }
        const int32_t table = LogTableId();
        // Where each message lies: its bookmark is its record's page (4 bytes) and slot.
        std::map<int64_t, int> number;
        for (int i = 0; i < int(Records.size()); ++i) number[Ms(Records[size_t(i)].Utc)] = i;
        std::map<int64_t, std::set<int>> onPage;
        for (Log().First(); !Log().Eof(); Log().Next()) {
            const classlib::TBookmark mark = Log().GetBookmark();
            EXPECT_GE(mark.size(), 4u);
            if (mark.size() < 4) return z;
            onPage[int64_t(Le32(std::string(mark.begin(), mark.end()), 0))].insert(
                number.at(Ms(Log().FieldByName("UTCRECEIVED")->AsDateTime())));
        }
        W.reset();
        Module.reset();
        z.Bytes = ReadBytes("TILO_DB.ORQ");
        const auto pages = RecordPages(z.Bytes, table);
        z.Pages = pages;
        EXPECT_GT(pages.size(), 40u);
        if (pages.size() < 4) return z;
        // The bookmarks name the table's record pages as the file lays them out.
        for (const auto& [page, on] : onPage)
            EXPECT_NE(std::find(pages.begin(), pages.end(), page), pages.end()) << page;
        for (size_t k : {pages.size() / 4, pages.size() / 2, pages.size() * 3 / 4}) {
            z.Lost.insert(onPage[pages[k]].begin(), onPage[pages[k]].end());
            std::fill_n(z.Bytes.begin() + std::ptrdiff_t(HeaderSize + pages[k] * PageSize), PageSize, '\0');
        }
        return z;
    }
};

// The body search, the filter, the clean-up and the grid's reads each on a log with three
// record pages zeroed (a disk fault): said once, as the log's damage and not as trapped reads, in a box, on standard
// error and in the system log; the count carries the word that it may be incomplete; the
// file is marked, the next start asks the repair question, and the repair keeps every
// message whose page was not lost.
TEST_F(DamagedLog, SearchAndFilterSayItTheNextStartOffersTheRepairThatKeepsEveryReadableMessage) {
    const auto log = MonthOfTraffic();
    const TZeroed zeroed = ZeroThreeRecordPages(log);
    const std::string& damaged = zeroed.Bytes;
    const std::set<int>& lost = zeroed.Lost;
    ASSERT_GT(lost.size(), 30u);  // three pages' worth of messages
    int galeLost = 0;
    for (int i : lost) galeLost += i % 97 == 0;
    ASSERT_GE(galeLost, 1);       // a gale warning among them, as in the field

    const std::string said = "the message log in database file " + Folder + "/TILO_DB.ORQ is damaged (";
    struct TCase {
        const char* Name;
        std::function<void(TScriptedPrompts&)> Read;
    };
    const TCase cases[] = {
        {"body search", [this](TScriptedPrompts&) { Type(W->edtSrchtext, "GALE"), Click(W->sbTextSearch); }},
        {"filter", [this](TScriptedPrompts&) { Type(W->edtID, "E"), Click(W->sbFilter); }},
        // The clean-up of every UNID: its deletion is rolled back, the log as it was.
        {"clean-up",
         [this](TScriptedPrompts& P) {
             ClickItem(W->rgCleanUp, 3);
             P.Answers.push_back(mrYes);
             Click(W->sbCleanup);
         }},
        // The grid's reads: a walk over the whole log failing inside a control's handler.
        {"grid",
         [this](TScriptedPrompts&) {
             GuardedAction(W->DBLogGridView, [this] {
                 for (Log().First(); !Log().Eof();) Log().Next();
             });
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteBytes("TILO_DB.ORQ", damaged);
        TScriptedPrompts prompts;
        Make(nullptr);
        testing::internal::CaptureStderr();
        c.Read(prompts);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();  // the box waits for the loop
        W->ShowRecordCount();
        const std::string err = testing::internal::GetCapturedStderr();
        size_t boxes = 0;
        for (const auto& e : prompts.Log) boxes += e.Text.rfind(said, 0) == 0;
        EXPECT_EQ(boxes, 1u) << prompts.Log.size();
        size_t lines = 0;
        for (size_t at = err.find("tilo: " + said); at != std::string::npos; at = err.find("tilo: " + said, at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << err;
        size_t logged = 0, trapped = 0;
        for (const std::string& l : SysLogLines()) {
            logged += l.find("Database: " + said) != std::string::npos;
            trapped += l.find("EXCEPTION trapped") != std::string::npos;
        }
        EXPECT_EQ(logged, 1u);
        EXPECT_EQ(trapped, 0u);
        EXPECT_TRUE(Label().size() > 40 && Label().compare(Label().size() - 40, 40,
                                                           " (may be incomplete: the log is damaged)") == 0)
            << Label();
        // Marked durably: the header's state byte (offset 42) says the file needs repair.
        W.reset();
        Module.reset();
        EXPECT_EQ(ReadBytes("TILO_DB.ORQ").at(42), 1);
    }

    // The next start asks the repair question; the repair keeps every message whose page
    // was not lost, and the log reads whole again.
    orq::TORQScriptedUserInterface ui;
    ui.ConfirmAnswers = {true};
    TScriptedPrompts prompts;
    Make(nullptr);
    const std::string question = "Confirm(" + std::string(orq::TORQDatabase::RepairQuestion) + ")";
    EXPECT_NE(std::find(ui.Log.begin(), ui.Log.end(), question), ui.Log.end());
    std::vector<int64_t> kept, want;
    for (int i = 0; i < int(log.size()); ++i)
        if (!lost.count(i)) want.push_back(Ms(log[size_t(i)].Utc));
    for (Log().First(); !Log().Eof(); Log().Next()) kept.push_back(Ms(Log().FieldByName("UTCRECEIVED")->AsDateTime()));
    EXPECT_EQ(kept.size(), want.size());
    EXPECT_EQ(kept, want);
    Type(W->edtSrchtext, "GALE");
    Click(W->sbTextSearch);
    EXPECT_EQ(Label(), "RECORDS: " + std::to_string(31 - galeLost));
}

// ---- the statistics and the clean-up on a damaged log ----

// Each PLOT and each EXECUTE on a log with three record pages zeroed, in both orders, under
// a display and without one. A plot whose station has a message on a lost page is not
// drawn: the chart emptied, its title and a line saying so; one whose records all read is
// drawn whole, its title marked incomplete. The clean-up "OLDER than" a day with older
// messages on lost pages is not done and changes no page of the file. Each is said at the
// action itself, every time: a box under a display, standard error and the system log
// either way; the damage itself once.
TEST_F(DamagedLog, EachPlotAndEachCleanUpDrawsWhatItReadsOrSaysItWasNotDone) {
    const auto log = MonthOfTraffic();
    const TZeroed zeroed = ZeroThreeRecordPages(log);
    ASSERT_FALSE(zeroed.Lost.empty());
    // The station plotted: NITON on 518 kHz, NAVAREA 1, letter E (every fourth message
    // but those on 490 kHz).
    auto ofStation = [](const TFixRecord& R) { return R.NavArea == 1 && R.IdLetter == "E" && R.Freq == 518; };
    const classlib::TDateTime cleanUpDay = At(2026, 3, 20), controlFrom = At(2026, 3, 2), controlTo = At(2026, 3, 4);
    int stationLost = 0, olderLost = 0;
    for (int i : zeroed.Lost) {
        const TFixRecord& r = log[size_t(i)];
        stationLost += ofStation(r);
        olderLost += r.Utc < cleanUpDay && r.Station != "UNID";
        ASSERT_GE(r.Utc, controlTo) << "the control plot's days must keep all their messages";
    }
    ASSERT_GT(stationLost, 0);
    ASSERT_GT(olderLost, 0);
    // The control plot, per day over 2 and 3 March: each day's count and mean SIGQUAL
    // (sum div count) over the station's messages.
    std::map<std::string, std::pair<int, int>> days;
    for (const TFixRecord& r : log)
        if (ofStation(r) && r.Utc >= controlFrom && r.Utc < controlTo) {
            char date[16];
            std::snprintf(date, sizeof date, "2026-03-%02d", 1 + int(r.Utc - At(2026, 3, 1)));
            days[date].first += 1;
            days[date].second += r.SigQual;
        }
    std::map<std::string, std::string> control;
    for (const auto& [date, cs] : days)
        control[date] = std::to_string(cs.first) + " " + std::to_string(cs.second / cs.first);
    ASSERT_EQ(control.size(), 2u);

    const std::string notDrawn = "statistics not drawn: the log is damaged; repair first";
    const std::string notDone = "clean-up not done: the log is damaged; repair first";
    const std::string damage = "the message log in database file " + Folder + "/TILO_DB.ORQ is damaged (";
    struct TRun {
        const char* Name;
        TBoxDisplay Display;
        bool CleanUpFirst;
    };
    const TRun runs[] = {{"under a display, the plots first", TBoxDisplay::Shown, false},
                         {"offscreen, the clean-ups first", TBoxDisplay::NotShown, true}};
    for (const TRun& run : runs) {
        SCOPED_TRACE(run.Name);
        struct TDisplay {
            TBoxDisplay Before;
            ~TDisplay() { SetBoxDisplay(Before); }
        } display{SetBoxDisplay(run.Display)};
        WriteBytes("TILO_DB.ORQ", zeroed.Bytes);
        TScriptedPrompts prompts;
        Make(nullptr);
        AddStation({1, 518, "E", "GBR2", "NITON", "G", 50.58, -1.3});
        W->cbNavStatChange();
        const int station = W->cbNavStations->findText("E:GBR2 NITON,G");
        ASSERT_GE(station, 0);
        W->cbNavStations->setCurrentIndex(station);
        const bool shown = run.Display == TBoxDisplay::Shown;

        // Word said at this action, once more than before: a box (under a display), a line
        // on standard error and one in the system log.
        auto act = [&](const std::function<void()>& Action, const std::string& Word, int Times) {
            testing::internal::CaptureStderr();
            Action();
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();  // boxes wait for the loop
            const std::string err = testing::internal::GetCapturedStderr();
            size_t lines = 0;
            for (size_t at = err.find("tilo: " + Word + "\n"); at != std::string::npos;
                 at = err.find("tilo: " + Word + "\n", at + 1))
                ++lines;
            EXPECT_EQ(lines, Word.empty() ? 0u : 1u) << err;
            if (Word.empty()) return;
            int boxes = 0, logged = 0;
            for (const auto& e : prompts.Log) boxes += e.Kind == "ShowMessage" && e.Text == Word;
            for (const std::string& l : SysLogLines()) logged += l.find("Database: " + Word) != std::string::npos;
            EXPECT_EQ(boxes, shown ? Times : 0);
            EXPECT_EQ(logged, Times);
        };
        auto title = [&] { return W->StatChart->chart()->title().toStdString(); };
        auto endsWith = [](const std::string& Text, const std::string& End) {
            return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
        };
        int plots = 0, cleanUps = 0;
        auto plotMonth = [&] {
            ClickItem(W->rgDayMonth, 1);
            SetPickedDay(*W->DtpStart, At(2026, 3, 1));
            SetPickedDay(*W->DtpEnd, At(2026, 3, 31));
            act([&] { Click(W->sbPlotStats); }, notDrawn, ++plots);
            EXPECT_TRUE(W->FStatistics.empty());
            EXPECT_TRUE(endsWith(title(), " - not drawn: the log is damaged; repair first")) << title();
            EXPECT_NE(title().find("NITON"), std::string::npos) << title();
            const auto series = W->StatChart->chart()->series();
            ASSERT_EQ(series.size(), 2);
            for (QAbstractSeries* s : series) EXPECT_EQ(qobject_cast<QXYSeries*>(s)->count(), 0);
        };
        auto cleanUp = [&] {
            ClickItem(W->rgCleanUp, 0);
            SetPickedDay(*W->DTPCleanup, cleanUpDay);
            // The question is asked only while the damage is not known yet.
            if (run.CleanUpFirst && cleanUps == 0) prompts.Answers.push_back(mrYes);
            act([&] { Click(W->sbCleanup); }, notDone, ++cleanUps);
            EXPECT_TRUE(prompts.Answers.empty());
            EXPECT_TRUE(endsWith(Label(), TDataModule1::IncompleteWord)) << Label();
            EXPECT_EQ(Label().rfind("DELETED RECORDS: ", 0), 0u) << Label();
            for (const auto& e : prompts.Log) EXPECT_EQ(e.Text.find("records deleted"), std::string::npos) << e.Text;
        };
        if (run.CleanUpFirst) cleanUp(), cleanUp();
        plotMonth();
        plotMonth();
        // A period whose messages all read: drawn whole, marked incomplete, nothing said.
        ClickItem(W->rgDayMonth, 0);
        SetPickedDay(*W->DtpStart, controlFrom);
        SetPickedDay(*W->DtpEnd, controlTo - 1);
        act([&] { Click(W->sbPlotStats); }, "", 0);
        std::map<std::string, std::string> drawn;  // a date the walk lists twice: its last entry
        for (const TStatisticsEntry& e : W->FStatistics)
            drawn[e.Date] = std::to_string(e.Count) + " " + std::to_string(e.Mean);
        EXPECT_EQ(drawn, control);
        EXPECT_TRUE(endsWith(title(), TDataModule1::IncompleteWord)) << title();
        if (!run.CleanUpFirst) cleanUp(), cleanUp();

        int damageBoxes = 0;
        for (const auto& e : prompts.Log) damageBoxes += e.Text.rfind(damage, 0) == 0;
        EXPECT_EQ(damageBoxes, shown ? 1 : 0);
        W.reset();
        Module.reset();
        // Nothing deleted: every record page of the log as it was; the file marked.
        const std::string after = ReadBytes("TILO_DB.ORQ");
        for (const int64_t page : zeroed.Pages) {
            const size_t at = size_t(HeaderSize + page * PageSize);
            ASSERT_LE(at + PageSize, after.size());
            EXPECT_TRUE(after.compare(at, PageSize, zeroed.Bytes, at, PageSize) == 0) << "page " << page;
        }
        EXPECT_EQ(after.at(42), 1);
    }
}

// A failed compaction's error carries the error that stopped it: damage of the file there
// is the log's damage (said, and the file marked for repair), any other cause is not.
TEST(DamagedLogCause, AFailedCompactionIsDamageWhenWhatStoppedItIs) {
    const auto compactionFailedBy = [](int32_t Cause) {
        try {
            try {
                orq::RaiseNative(Cause, "cause");
            } catch (...) {
                std::throw_with_nested(orq::EORQException::CreateNative(
                    20199, "Problem occured while copying table 'NAVTEXLOG': 'cause'"));
            }
        } catch (const std::exception& e) {
            return TDataModule1::IsDamage(e);
        }
        return false;
    };
    EXPECT_TRUE(compactionFailedBy(20162));
    EXPECT_FALSE(compactionFailedBy(30320)) << "a duplicate key is no damage";
    EXPECT_FALSE(TDataModule1::IsDamage(orq::EORQException::CreateNative(20199, "no cause")));
}

}  // namespace
