// The date pickers pick whole UTC days, whatever time of day the page was opened at:
// one table of clean-up and statistics boundaries on a small log (messages at the first
// and last second of the picked day and of the day before, and in between), each run
// with the pickers holding another time beside their date, as a page opened then holds
// it when the user picks a date in its calendar.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QPushButton>

#include <algorithm>
#include <set>

#include "MessageLogKit.h"

using namespace tilo;
using namespace tilo_test;

namespace {

// The picked day is the last of April, so that the month's end is the day's end too.
const QDate Day(2026, 4, 30);

classlib::TDateTime AtMs(int Y, int M, int D, int H, int N, int S, int Ms) {
    return classlib::EncodeDate(uint16_t(Y), uint16_t(M), uint16_t(D)) +
           classlib::EncodeTime(uint16_t(H), uint16_t(N), uint16_t(S), uint16_t(Ms));
}

TFixRecord Niton(classlib::TDateTime Utc, int32_t SigQual) {
    return {Utc, 518, SigQual, "A", "B", "01", 1, "GBR12 NITON,G", "ZCZC AB01\r\nWIND\r\nNNNN", 240};
}

TFixRecord Unid(classlib::TDateTime Utc) {
    return {Utc, 518, 10, "A", "B", "02", 0, "UNID", "ZCZC AB02\r\nGARBLE\r\nNNNN", 0};
}

// The day before (29th), the day (30th), the next day's first second (1 May); two
// unidentified messages the clean-up keeps whatever its date.
std::vector<TFixRecord> BoundaryLog() {
    return {Niton(At(2026, 4, 29, 0, 0, 0), 10),          Niton(At(2026, 4, 29, 8, 0, 0), 20),
            Niton(At(2026, 4, 29, 23, 59, 59), 30),       Unid(At(2026, 4, 29, 12, 0, 0)),
            Niton(At(2026, 4, 30, 0, 0, 0), 40),          Niton(At(2026, 4, 30, 8, 0, 0), 50),
            Niton(At(2026, 4, 30, 23, 59, 59), 60),       Niton(AtMs(2026, 4, 30, 23, 59, 59, 750), 70),
            Unid(At(2026, 4, 30, 12, 0, 0)),              Niton(At(2026, 5, 1, 0, 0, 0), 80)};
}

class PickedDays : public LogPagesFixture {
protected:
    // A picker as a page opened at Opened leaves it once the user picked Picked in its
    // calendar: the date changes, the time of day it held stays.
    static void Pick(QDateTimeEdit* Picker, const QTime& Opened, const QDate& Picked) {
        Picker->setDateTime(QDateTime(QDate(2026, 1, 15), Opened, Picker->timeSpec()));
        Picker->setDate(Picked);
    }
    std::vector<std::string> Shows() {
        std::vector<std::string> v;
        for (const auto& e : Prompts.Log)
            if (e.Kind == "ShowMessage") v.push_back(e.Text);
        return v;
    }
    // Date, count and mean of each entry of the last plot.
    std::vector<std::string> Entries() const {
        std::vector<std::string> v;
        for (const TStatisticsEntry& e : W->FStatistics)
            v.push_back(e.Date + " " + std::to_string(e.Count) + " " + std::to_string(e.Mean));
        return v;
    }
    void Plot(int DayOrMonth) {
        ClickItem(W->rgDayMonth, DayOrMonth);
        Click(W->sbPlotStats);
    }
    TScriptedPrompts Prompts;
};

TEST_F(PickedDays, CleanUpAndStatisticsTakeThePickedDaysWhole) {
    const auto log = BoundaryLog();
    // Each opening: the times of day the start, end and clean-up pickers hold.
    struct TOpened {
        const char* Name;
        QTime Start, End, CleanUp;
    };
    const TOpened openings[] = {
        {"at midnight", QTime(0, 0, 0), QTime(0, 0, 0), QTime(0, 0, 0)},
        {"in the morning", QTime(8, 0, 0), QTime(8, 0, 0), QTime(8, 0, 0)},
        {"at the last second", QTime(23, 59, 59), QTime(23, 59, 59), QTime(23, 59, 59)},
        // The start picker set late in the day, the end one early: still one day.
        {"at two times", QTime(23, 59, 59, 999), QTime(0, 0, 0), QTime(17, 34, 0)},
    };
    // Means are the sums of the day's SIGQUAL over its identified messages, divided.
    const std::vector<std::string> oneDay = {"2026-04-30 4 55"};                        // 40+50+60+70
    const std::vector<std::string> twoDays = {"2026-04-29 3 20", "2026-04-30 4 55"};    // 10+20+30
    const std::vector<std::string> theMonth = {"2026-04-01 7 40"};                     // 280 / 7
    // "OLDER than" the 30th: the 29th's identified messages, nothing of the 30th.
    const std::set<int64_t> deleted = {Ms(At(2026, 4, 29, 0, 0, 0)), Ms(At(2026, 4, 29, 8, 0, 0)),
                                       Ms(At(2026, 4, 29, 23, 59, 59))};
    for (const TOpened& o : openings) {
        for (const int option : {0, 2}) {
            SCOPED_TRACE(std::string(o.Name) + ", clean-up option " + std::to_string(option));
            ASSERT_NO_FATAL_FAILURE(MakeAfresh(&log));
            Prompts.Log.clear();
            ASSERT_EQ(W->cbNavStations->currentText().toStdString(), "A:GBR12 NITON,G");

            Pick(W->DtpStart, o.Start, Day);
            Pick(W->DtpEnd, o.End, Day);
            Plot(0);
            EXPECT_EQ(Entries(), oneDay);
            Plot(1);
            EXPECT_EQ(Entries(), theMonth);
            Pick(W->DtpStart, o.Start, Day.addDays(-1));
            Plot(0);
            EXPECT_EQ(Entries(), twoDays);
            EXPECT_TRUE(Shows().empty()) << testing::PrintToString(Shows());

            Pick(W->DTPCleanup, o.CleanUp, Day);
            W->edtDist->setText("20000");
            ClickItem(W->rgCleanUp, option);
            Prompts.Answers.push_back(mrYes);
            Click(W->sbCleanup);
            EXPECT_EQ(Shows(), std::vector<std::string>{std::to_string(deleted.size()) + " records deleted."});
            std::vector<int64_t> kept;
            for (const TFixRecord& r : log)
                if (!deleted.count(Ms(r.Utc))) kept.push_back(Ms(r.Utc));
            std::sort(kept.begin(), kept.end());
            EXPECT_EQ(Shown(), kept);
        }
    }
}

}  // namespace
