// The log filters and bulk deletions: the filter texts, every filter's and deletion's
// records against brute force over a seeded log with Nulls, the distance check, and
// deletions that stop rather than widen when the filter changes under them.
#include "DataModuleKit.h"

#include <cmath>
#include <optional>
#include <set>

#include "ScriptedPrompts.h"
#include "engine/access/ORQDatabase.h"

using namespace tilo_test;
using classlib::EncodeDate;
using classlib::EncodeTime;
using classlib::TDateTime;

namespace {

// One seeded log record; an empty optional leaves that field Null in the table, and an optional
// holding 0 is still written. Minute is unique per record, so the tests use it as the record's
// identity.
struct TSeed {
    int Minute;
    int32_t Freq;
    std::optional<std::string> Letter;
    std::optional<int> NavArea;
    std::optional<std::string> Station;
    std::optional<int> Dist;
};

// At turns a minute count into a TDateTime by dividing by 1440 minutes a day; for example,
// At(1440) is midnight of the second day.
TDateTime Base() { return EncodeDate(2026, 1, 1); }
TDateTime At(int Minute) { return Base() + Minute / 1440.0; }

class DataModuleLog : public DataModuleFixture {
protected:
    // Appends Count records in one transaction and records each one in Seeds. The modulo rules
    // give a known mix of values: i=0 has every optional Null and FREQ 490, and i=1 gets 518,
    // letter B, area 2, station ST1 PLACE,CC and distance 17.
    void Seed(int Count) {
        Make();
        classlib::TDataSet& L = *Module->LogTable;
        // With the update hook off, posting writes the fields exactly as set. The hook is restored
        // after the commit, so later appends go through DsLogUpdateData again.
        Module->DsLog->OnUpdateData = nullptr;  // the records as seeded, unidentified
        Module->ORQDB->StartTransaction();
        for (int i = 0; i < Count; ++i) {
            TSeed s{i, i % 3 ? 518 : 490, {}, {}, {}, {}};
            if (i % 17) s.Letter = std::string(1, char('A' + i % 4));
            // `if (s.NavArea)` tests whether a value is present, so the area 0 that multiples of
            // 19 get is still written.
            if (i % 13) s.NavArea = i % 19 == 0 ? 0 : 1 + i % 5;
            if (i % 7) s.Station = i % 5 == 0 ? "UNID" : "ST" + std::to_string(i % 9) + " PLACE,CC";
            // Distances run from -20 to 2979, so both the negative and the small values reach the
            // "closer than" checks.
            if (i % 11) s.Dist = (i * 37) % 3000 - 20;
            L.Append();
            L.FieldByName("UTCRECEIVED")->SetAsDateTime(At(i));
            L.FieldByName("FREQ")->SetAsInteger(s.Freq);
            if (s.Letter) L.FieldByName("IDLETTER")->SetAsString(*s.Letter);
            if (s.NavArea) L.FieldByName("NAVAREA")->SetAsInteger(*s.NavArea);
            if (s.Station) L.FieldByName("STATION")->SetAsString(*s.Station);
            if (s.Dist) L.FieldByName("DIST")->SetAsInteger(*s.Dist);
            L.Post();
            Seeds.push_back(s);
        }
        Module->ORQDB->Commit(true);
        Module->DsLog->OnUpdateData = [this](classlib::TPersistent* S) { Module->DsLogUpdateData(S); };
    }
    // The minutes of the records the table shows (under its filter).
    std::vector<int> Shown() {
        // Walks the table from First to Eof, which leaves the cursor at Eof. lround absorbs the
        // floating error of turning the day fraction back into a minute.
        std::vector<int> m;
        classlib::TDataSet& L = *Module->LogTable;
        for (L.First(); !L.Eof(); L.Next())
            m.push_back(static_cast<int>(std::lround((L.FieldByName("UTCRECEIVED")->AsDateTime() - Base()) * 1440)));
        return m;
    }
    template <typename F>
    std::vector<int> Brute(F&& Meets) {
        std::vector<int> m;
        for (const TSeed& s : Seeds)
            if (Meets(s)) m.push_back(s.Minute);
        return m;
    }
    std::vector<TSeed> Seeds;
};

TEST_F(DataModuleLog, FilterTextsQuoteTheirValuesAndLeaveMidnightOut) {
    Make();
    classlib::TDataSet& L = *Module->LogTable;
    struct Case {
        int32_t Freq;
        const char* NavArea;
        const char* Letter;
        const char* Filter;
    };
    const Case cases[] = {
        {-1, "3", "K", "IDLETTER = 'K' AND NAVAREA='3'"},
        {518, "3", "K", "FREQ=518 AND NAVAREA='3' AND IDLETTER = 'K'"},
        {-1, "*", "K", "IDLETTER = 'K'"},
        {490, "*", "K", "FREQ=490 AND IDLETTER = 'K'"},
        {518, "UNID", "*", "FREQ=518 AND NAVAREA='0'"},
        {518, "*", "*", "FREQ=518"},
        {-1, "UNID", "*", "NAVAREA='0'"},
        {-1, "*", "'", "IDLETTER = ''''"},
    };
    // Each case must keep the table filtered. The last case shows that a quote inside the letter
    // is doubled.
    for (const Case& c : cases) {
        Module->SetLogFilter(c.Freq, c.NavArea, c.Letter);
        EXPECT_EQ(L.Filter(), c.Filter);
        EXPECT_TRUE(L.Filtered());
    }
    // Wildcards in all three places take the filter off instead of leaving an empty text.
    Module->SetLogFilter(-1, "*", "*");
    EXPECT_FALSE(L.Filtered());
    const TDateTime day = EncodeDate(2026, 5, 6);
    // Unlike SetLogFilter, the station-period filter writes NAVAREA unquoted, and its IDLETTER has
    // no spaces around the equals sign.
    Module->SetLogFilterStationPeriod('K', 7, day, day + EncodeTime(23, 59, 59, 0), 518);
    EXPECT_EQ(L.Filter(), "FREQ=518 AND NAVAREA=7 AND IDLETTER='K' AND UTCRECEIVED>='2026-05-06' AND "
                          "UTCRECEIVED<='2026-05-06 23:59:59'");
    Module->SetLogFilterPeriod(day + EncodeTime(0, 0, 1, 0), day + 1);
    EXPECT_EQ(L.Filter(), "UTCRECEIVED>='2026-05-06 00:00:01' AND UTCRECEIVED<='2026-05-07'");
    // A day's end keeps its milliseconds: the log stores them.
    Module->SetLogFilterPeriod(day, day + EncodeTime(23, 59, 59, 999));
    EXPECT_EQ(L.Filter(), "UTCRECEIVED>='2026-05-06' AND UTCRECEIVED<='2026-05-06 23:59:59.999'");
    EXPECT_TRUE(L.Filtered());
}

TEST_F(DataModuleLog, FiltersAndDeletionsTakeExactlyTheirRecordsWithTheEnginesNullRules) {
    Seed(2000);
    classlib::TDataSet& L = *Module->LogTable;
    // A Null never equals a value, which matches the engine's comparison.
    auto is = [](const std::optional<std::string>& V, const char* W) { return V && *V == W; };
    Module->SetLogFilter(518, "3", "C");
    EXPECT_EQ(Shown(), Brute([&](const TSeed& s) { return s.Freq == 518 && s.NavArea == 3 && is(s.Letter, "C"); }));
    Module->SetLogFilter(-1, "UNID", "*");
    // Comparing a Null optional with 0 is false, so records with a Null area are not counted as
    // UNID.
    EXPECT_EQ(Shown(), Brute([&](const TSeed& s) { return s.NavArea == 0; }));
    Module->SetLogFilter(490, "*", "*");
    EXPECT_EQ(Shown(), Brute([&](const TSeed& s) { return s.Freq == 490; }));
    Module->SetLogFilterStationPeriod('B', 2, At(100), At(900), 518);
    EXPECT_EQ(Shown(), Brute([&](const TSeed& s) {
                  return s.Freq == 518 && s.NavArea == 2 && is(s.Letter, "B") && s.Minute >= 100 && s.Minute <= 900;
              }));
    Module->SetLogFilterPeriod(At(1440), At(1500));
    EXPECT_EQ(Shown(), Brute([&](const TSeed& s) { return s.Minute >= 1440 && s.Minute <= 1500; }));
    // A deletion works on the whole log whatever view the filter controls left.
    Module->SetLogFilter(-1, "*", "C");

    // Deletions in turn; after each the records left are those no deletion so far took.
    std::set<int> gone;
    // Gives the minutes no deletion has taken so far, in seed order.
    auto left = [&] { return Brute([&](const TSeed& s) { return !gone.count(s.Minute); }); };
    // The engine's Null rules: a Null STATION is not 'UNID'; a Null distance is below nothing.
    auto identified = [](const TSeed& s) { return !s.Station || *s.Station != "UNID"; };
    // Marks and counts the still-present records a deletion should take. The deletions run
    // cumulatively, so each expected count leaves out what earlier deletions already removed.
    auto take = [&](auto&& Meets) {
        int n = 0;
        for (const TSeed& s : Seeds)
            if (!gone.count(s.Minute) && Meets(s)) {
                gone.insert(s.Minute);
                ++n;
            }
        return n;
    };
    int expected = take([&](const TSeed& s) { return s.Minute < 300 && identified(s); });
    // Seconds past the minute are cut: the filter's text is the date to the second.
    EXPECT_EQ(Module->DeleteIdentifiedBefore(At(300) + EncodeTime(0, 0, 0, 700)), expected);
    // The deletion takes the filter off afterwards, so Shown sees the whole remaining log.
    EXPECT_FALSE(L.Filtered());
    EXPECT_EQ(Shown(), left());
    expected = take([&](const TSeed& s) { return s.Dist && *s.Dist < 5 && identified(s); });
    std::string during;
    // The deletion calls ProcessMessages while it runs; the hook records the filter in force at
    // that moment.
    OnProcess = [&] { during = L.Filter(); };
    // "+05" is accepted as the number 5. A record with a Null distance is not deleted.
    EXPECT_EQ(Module->DeleteCloserThan("+05"), expected);
    EXPECT_EQ(during, "DIST < 5 AND STATION<>'UNID'");
    EXPECT_EQ(Shown(), left());
    expected = take([&](const TSeed& s) { return s.Minute < 1200 && s.Dist && *s.Dist < 900 && identified(s); });
    EXPECT_EQ(Module->DeleteIdentifiedBeforeCloserThan("900", At(1200)), expected);
    EXPECT_EQ(Shown(), left());
    // Only the exact text UNID counts here; records with a Null station stay.
    expected = take([&](const TSeed& s) { return is(s.Station, "UNID"); });
    EXPECT_EQ(Module->DeleteUnidentified(), expected);
    EXPECT_EQ(Shown(), left());
    // Checks that enough records survive for the comparisons above to mean something.
    EXPECT_GT(left().size(), 500u);
    EXPECT_EQ(Module->DeleteUnidentified(), 0);
}

// Every combination of the page's filters, each read through one of the log's view
// indexes: the rows in reception order, their count and the position in the view as a
// scan of the whole log gives them; clearing the filter shows the whole log again in
// IDX_DT's order.
TEST_F(DataModuleLog, EveryFilterCombinationShowsItsRowsInReceptionOrderWithTheirCount) {
    Seed(1200);
    orq::TORQTable& L = *Module->LogTable;
    auto is = [](const std::optional<std::string>& V, const char* W) { return V && *V == W; };
    struct Case {
        int32_t Freq;
        const char* NavArea;
        const char* Letter;
        const char* Index;
    };
    const Case cases[] = {
        {-1, "*", "B", "IDX_LETTER"},   {-1, "4", "*", "IDX_AREA"},     {518, "*", "*", "IDX_FREQ"},
        {518, "2", "*", "IDX_AREA"},    {490, "*", "D", "IDX_LETTER"},  {-1, "UNID", "A", "IDX_LETTER"},
        {490, "3", "C", "IDX_LETTER"},  {-1, "*", "c", "IDX_LETTER"},   {-1, "03", "*", "IDX_DT"},
        {490, "03", "*", "IDX_FREQ"},   {-1, "UNID", "*", "IDX_AREA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Freq) + " " + c.NavArea + " " + c.Letter);
        // The area is compared as a text with the number's decimal form: "03" is no area.
        const std::string area = std::string(c.NavArea) == "UNID" ? "0" : c.NavArea;
        const std::vector<int> want = Brute([&](const TSeed& s) {
            return (c.Freq == -1 || s.Freq == c.Freq) && (area == "*" || (s.NavArea && std::to_string(*s.NavArea) == area)) &&
                   (std::string(c.Letter) == "*" || is(s.Letter, c.Letter));
        });
        Module->SetLogFilter(c.Freq, c.NavArea, c.Letter);
        // Each filter combination picks its own view index, as given in the case table.
        EXPECT_EQ(L.IndexName(), c.Index);
        // The view stands on its newest record, the last of the count.
        ASSERT_FALSE(want.empty() && std::string(c.Letter) != "c" && area != "03");
        EXPECT_EQ(L.RecordCount(), static_cast<int32_t>(want.size()));
        if (!want.empty()) {
            // The cursor stands on the last row of the view, which is the newest matching record.
            EXPECT_EQ(L.RecNo(), static_cast<int32_t>(want.size()));
            EXPECT_EQ(std::lround((L.FieldByName("UTCRECEIVED")->AsDateTime() - Base()) * 1440), want.back());
        }
        EXPECT_EQ(Shown(), want);
    }
    Module->SetLogFilter(-1, "*", "*");
    EXPECT_EQ(L.IndexName(), "IDX_DT");
    EXPECT_EQ(L.RecordCount(), 1200);
    EXPECT_EQ(Shown(), Brute([](const TSeed&) { return true; }));
}

TEST_F(DataModuleLog, ADistanceThatIsNoDecimalIntegerDeletesNothing) {
    Seed(50);
    TScriptedPrompts prompts;
    // The nine texts are each tried with both deletions, and every call gives one prompt: 18 in
    // all.
    for (const char* bad : {"5 OR 1=1", "0x10", "", " 5", "5 ", "$10", "--5", "+", "99999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Module->DeleteCloserThan(bad), 0);
        EXPECT_EQ(Module->DeleteIdentifiedBeforeCloserThan(bad, At(100)), 0);
    }
    ASSERT_EQ(prompts.Log.size(), 18u);
    // Entry 0 comes from DeleteCloserThan and entry 1 from DeleteIdentifiedBeforeCloserThan; the
    // two calls alternate.
    EXPECT_EQ(prompts.Log[0].Kind, "ShowMessage");
    EXPECT_EQ(prompts.Log[0].Text, "Distance NOT a valid number!");
    EXPECT_EQ(prompts.Log[1].Text, "Distance NOT a valid number, operation cancelled.");
    EXPECT_EQ(LogCount(), 50);
}

TEST_F(DataModuleLog, ADeletionStopsWhenItsFilterChangesAndMessagesMeanwhileWait) {
    // Each of the three cases changes the filter in a different way: clearing its text, installing
    // a record callback, or setting a different text.
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        // Seed appends to Seeds, so the list is emptied before each round.
        Seeds.clear();
        Reports.clear();
        Seed(200);
        // This station lets the record added during the deletion be matched as STA1 ALPHA, as the
        // final report shows.
        AddStation({1, 518, "S", "STA1", "ALPHA", "AA", 0, 45, "ALPHA", ""});
        classlib::TDataSet& L = *Module->LogTable;
        int deletes = 0;
        OnProcess = [&] {
            // Fires on the third ProcessMessages call. The record added then must be queued rather
            // than stored, and the filter change should stop the deletion after that third record.
            if (++deletes != 3) return;
            Module->AddLogRecord('S', "A", At(5000), "77", "ZCZC ALPHA", 518, 1);
            EXPECT_EQ(Module->QueuedCount(), 1);
            if (how == 0) L.SetFilterText("");
            if (how == 1) L.SetOnFilterRecord([](classlib::TDataSet*, bool& Accept) { Accept = true; });
            if (how == 2) L.SetFilterText("FREQ=518");
        };
        EXPECT_EQ(Module->DeleteUnidentified(), 3);
        EXPECT_NE(std::find(Reports.begin(), Reports.end(), "deletion stopped after 3 records: the log filter changed"),
                  Reports.end());
        EXPECT_EQ(Reports.back(), "message SA77/1/STA1 ALPHA,AA STORED (GID)") << "stored after the deletion";
        EXPECT_FALSE(L.Filtered());
        // Removes the callback the second case installed, so Shown lists every record.
        L.SetOnFilterRecord(nullptr);
        // Gone: the first three unidentified; every other record stays, the new one too.
        std::vector<int> unid = Brute([](const TSeed& s) { return s.Station && *s.Station == "UNID"; });
        // The first three UNID seeds are minutes 5, 10 and 15: multiples of 5 that are not
        // multiples of 7.
        std::set<int> first3(unid.begin(), unid.begin() + 3);
        std::vector<int> want = Brute([&](const TSeed& s) { return !first3.count(s.Minute); });
        // The queued record was stored at minute 5000, the last in reception order.
        want.push_back(5000);
        EXPECT_EQ(Shown(), want);
        EXPECT_EQ(Module->QueuedCount(), 0);
        OnProcess = nullptr;
        Module.reset();
        // The working directory is the test folder, so this removes that round's database and the
        // next round starts from an empty log.
        ASSERT_EQ(::unlink("TILO_DB.ORQ"), 0);
    }
}

}  // namespace
