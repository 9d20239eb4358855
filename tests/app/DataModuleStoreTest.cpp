// The message store: identification of the transmitting station before each post, the
// do-not-log list, reception times, and the queue that keeps every message through bulk
// work, closed tables, an operator's edit and failed writes.
#include "DataModuleKit.h"
#include "app/MesUtilD4.h"

#include <QTest>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "engine/storage/ORQDatabaseFile.h"

using namespace tilo_test;
using classlib::EncodeDate;
using classlib::TDateTime;

namespace {

// Fixture helpers for the store tests: AddStations seeds the station table, Minute builds
// reception times, Hash renders TextHash the way the queue file spells it, and Stored, Find and
// StoredMs read the log table back by serial.
class DataModuleStore : public DataModuleFixture {
protected:
    // Invented stations; receiver at 0/0. Distances on a sphere of 6378 km: 45 degrees
    // 5009, 60 degrees 6679, 90 degrees 10019.
    void AddStations() {
        // As the cases below read them: area, frequency, letter, callsign, name, the second name,
        // latitude, longitude, keyword list, unique keyword. The stored STATION text is callsign,
        // space, name, comma, second name, as in "STA1 ALPHA,AA".
        AddStation({1, 518, "S", "STA1", "ALPHA", "AA", 0, 45, "ALPHA,BRAVO", ""});
        // Same letter and area as STA1 but on 490, so the frequency alone picks STA2 (case SA05,
        // 6679 km).
        AddStation({1, 490, "S", "STA2", "ALPHA", "AA", 0, 60, "ALPHA", ""});
        // At the pole, 10019 km away. Its unique keyword identifies it on 518 even under letter Q,
        // with K stored (case KA02, "(UID)"), but not on 490 (case QA03 stays UNID).
        AddStation({2, 518, "K", "STU3", "KILO", "KK", 90, 0, "KILO", "UNIQUEKILO"});
        // Same letter and frequency, both lists match: YANKEE comes first in IDX_NAVLOC.
        AddStation({3, 518, "T", "ZUL", "ZULU", "ZZ", 0, 45, "SEA", ""});
        AddStation({3, 518, "T", "YAN", "YANKEE", "YY", 0, 60, "SEA", ""});
        // With "STRONG GALE" the case LA06 finds LIMA, and with "NEARGALE" the case LA07 stays
        // UNID, so GALE matches only as a separate word, space after the comma or not.
        AddStation({4, 518, "L", "LIM", "LIMA", "LL", 0, 45, "LIMAPORT, GALE", ""});
        // The station the first test puts on the exclusion list.
        AddStation({5, 518, "E", "EXC", "ECHO", "EE", 0, 45, "ECHO", ""});
        // Placed where the ROMEO case moves the receiver, so its distance fails and is stored as
        // -1.
        AddStation({6, 518, "R", "RCV", "ROMEO", "RR", 20, 1, "ROMEO", ""});
        // Leaves the cursor on STA1, where the first test expects the identification's walks to
        // leave it.
        Module->StationTable->First();
    }
    // M minutes after the first of January 2026, in days. For example, Minute(5) is that date plus
    // 5/1440, about 0.00347.
    TDateTime Minute(int M) { return EncodeDate(2026, 1, 1) + M / 1440.0; }
    static std::string Hash(const std::string& Text) {
        // Sixteen hex digits and the terminator. The zero padding keeps the width fixed, as the
        // queue file's MSG2 lines need.
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(tilo::TDataModule1::TextHash(Text)));
        return buf;
    }
    // Counts every log row carrying this serial, so a duplicate left by a repeated store shows as
    // 2 rather than hiding behind Locate.
    int Stored(const std::string& Serial) {
        int n = 0;
        classlib::TDataSet& l = *Module->LogTable;
        // The comparison adds 1 for a match and 0 otherwise.
        for (l.First(); !l.Eof(); l.Next()) n += Field("MSGNUMBER") == Serial;
        return n;
    }
    // Rounds days to whole milliseconds, so floating error cannot put two equal times 1 ms apart.
    // For example, 0.5 days gives 43,200,000.
    static long long Ms(TDateTime T) { return std::llround(T * classlib::MSecsPerDay); }
    // Reads the row the log cursor is on, so call it after Find.
    long long StoredMs() { return Ms(Module->LogTable->FieldByName("UTCRECEIVED")->AsDateTime()); }
    bool Find(const std::string& Serial) {
        // Moves the log cursor to the first row with that serial. The Field reads that follow see
        // that row.
        return Module->LogTable->Locate("MSGNUMBER", classlib::Variant::FromString(Serial), 0);
    }
};

TEST_F(DataModuleStore, IdentifiesStationsByUniqueKeywordAndLetterAndDropsDoNotLogStations) {
    Make();
    AddStations();
    std::string excluded;
    // The exclusion line for EXC comes out of the module's own formatter, so its format matches
    // the one the module checks against.
    tilo::TDataModule1::FormatStationLine("518", "5", "E", "EXC", "ECHO", "EE", excluded);
    // A line naming no station in the table. Case ZA11, "NOTHING" on Z, is still stored as UNID.
    Module->FExclusionList.Add("518 9Z NOTHING HERE,XX");
    Module->FExclusionList.Add(excluded);
    struct Case {
        char Letter;
        int32_t Freq;
        const char* Text;
        bool AtReceiver;
        // Dist -1 marks a failed distance. StationText says whether a station text callback is
        // expected.
        const char* Station;  // nullptr: dropped
        const char* StoredLetter;
        int NavArea, Dist;
        const char* Report;
        bool StationText;
    };
    const Case cases[] = {
        {'?', 518, "ZCZC ?A01 ALPHA", false, "UNID", "?", 0, 0, " no valid ID-char for ?A01/0, message stored. (GID)", false},
        {'Q', 518, "ZCZC UNIQUEKILO", false, "STU3 KILO,KK", "K", 2, 10019, "message KA02/2/STU3 KILO,KK STORED (UID)", false},
        {'Q', 490, "ZCZC UNIQUEKILO", false, "UNID", "Q", 0, 0, "message QA03/UNID stored, station could not be identified. (GID)", false},
        {'S', 518, "ZCZC ALPHA", false, "STA1 ALPHA,AA", "S", 1, 5009, "message SA04/1/STA1 ALPHA,AA STORED (GID)", true},
        {'S', 490, "ZCZC ALPHA", false, "STA2 ALPHA,AA", "S", 1, 6679, "message SA05/1/STA2 ALPHA,AA STORED (GID)", true},
        {'L', 518, "STRONG GALE", false, "LIM LIMA,LL", "L", 4, 5009, "message LA06/4/LIM LIMA,LL STORED (GID)", true},
        {'L', 518, "NEARGALE", false, "UNID", "L", 0, 0, "message LA07/UNID stored, station could not be identified. (GID)", false},
        {'T', 518, "SEA", false, "YAN YANKEE,YY", "T", 3, 6679, "message TA08/3/YAN YANKEE,YY STORED (GID)", true},
        {'E', 518, "ECHO", false, nullptr, "E", 5, 0, "message EA09/5/EXC ECHO,EE on exclusion list, DELETED", true},
        {'R', 518, "ROMEO", true, "RCV ROMEO,RR", "R", 6, -1, "message RA10/6/RCV ROMEO,RR STORED (GID)", true},
        {'Z', 518, "NOTHING", false, "UNID", "Z", 0, 0, "message ZA11/UNID stored, station could not be identified. (GID)", false},
    };
    // Serial n gives message number "0n" or "nn", time Minute(n) and signal quality 40+n, so each
    // row can be found and checked on its own.
    int serial = 0;
    for (const Case& c : cases) {
        ++serial;
        char number[4];
        std::snprintf(number, sizeof number, "%02d", serial);
        SCOPED_TRACE(number);
        // The receiver sits on RCV only for the ROMEO case and at 0/0 for every other case.
        tilo::RxLat = c.AtReceiver ? 20 : 0;
        tilo::RxLon = c.AtReceiver ? 1 : 0;
        const int before = LogCount();
        // Taken before each call, so each message is checked for exactly one report and at most
        // one station text.
        const size_t reports = Reports.size(), texts = StationTexts.size();
        Module->AddLogRecord(c.Letter, "A", Minute(serial), number, c.Text, c.Freq, 40 + serial);
        ASSERT_EQ(Reports.size(), reports + 1);
        EXPECT_EQ(Reports.back(), c.Report);
        EXPECT_EQ(StationTexts.size(), texts + (c.StationText ? 1 : 0));
        // A dropped message still reports and, as case EA09 shows, still emits its station text,
        // but leaves no row.
        if (c.Station == nullptr) {
            EXPECT_EQ(LogCount(), before);
            EXPECT_FALSE(Find(number));
            continue;
        }
        EXPECT_EQ(LogCount(), before + 1);
        ASSERT_TRUE(Find(number));
        EXPECT_EQ(Field("STATION"), c.Station);
        EXPECT_EQ(Field("IDLETTER"), c.StoredLetter);
        EXPECT_EQ(Module->LogTable->FieldByName("NAVAREA")->AsInteger(), c.NavArea);
        EXPECT_EQ(Module->LogTable->FieldByName("DIST")->AsInteger(), c.Dist);
        EXPECT_EQ(Field("MSGTEXT"), c.Text);
        EXPECT_EQ(Field("MSGTYPE"), "A");
        EXPECT_EQ(Module->LogTable->FieldByName("FREQ")->AsInteger(), c.Freq);
        EXPECT_EQ(Module->LogTable->FieldByName("SIGQUAL")->AsFloat(), 40 + serial);
        // None of these texts starts with a time, so the caller's time is stored.
        EXPECT_EQ(StoredMs(), Ms(Minute(serial)));
        if (c.StationText) {
            EXPECT_EQ(StationTexts.back(), c.Station);
        }
    }
    // The walks leave the station table where it was, controls enabled, unfiltered.
    EXPECT_EQ(Module->StationTable->FieldByName("CALLSIGN")->AsString(), "STA1");
    EXPECT_FALSE(Module->StationTable->ControlsDisabled());
    EXPECT_FALSE(Module->StationTable->Filtered());
}

// The fixture's two area 3 T stations on 518 and a third one. The found stations are joined with
// "/", and dist and bearing are left as the last one's.
TEST_F(DataModuleStore, FindStationsByAreaJoinsTheStationsAndLeavesNoMatchUntouched) {
    Make();
    AddStations();
    AddStation({3, 518, "T", "XRA", "XRAY", "XX", 0, 45, "", ""});
    int32_t dist = 7, bearing = 8;
    std::string station;
    Module->FindStationsByArea("3", "T", 518, dist, bearing, station);
    EXPECT_EQ(station, "XRA XRAY,XX/YAN YANKEE,YY/ZUL ZULU,ZZ");
    // ZUL at 0/45 seen from 0/0: 45 degrees due east, so 5009 km at bearing 90.
    EXPECT_EQ(dist, 5009);  // the last one's
    EXPECT_EQ(bearing, 90);
    dist = 7;
    bearing = 8;
    // No area 3 T station on 490. The outputs are preset to 7 and 8 to show they are left alone.
    Module->FindStationsByArea("3", "T", 490, dist, bearing, station);
    EXPECT_EQ(station, "UNID");
    EXPECT_EQ(dist, 7);
    EXPECT_EQ(bearing, 8);
    // A station at the receiver: the distance fails.
    tilo::RxLat = 20;
    tilo::RxLon = 1;
    Module->FindStationsByArea("6", "R", 518, dist, bearing, station);
    EXPECT_EQ(station, "RCV ROMEO,RR");
    // The station is still named. Only the distance is marked as failed.
    EXPECT_EQ(dist, -1);
}

TEST_F(DataModuleStore, AGridEditIsIdentifiedAgainAndKeptEvenForADoNotLogStation) {
    Make();
    AddStations();
    // First stored as UNID, before any exclusion exists.
    Module->AddLogRecord('Z', "A", Minute(1), "01", "ZCZC NOTHING", 518, 50);
    ASSERT_TRUE(Find("01"));
    std::string excluded;
    tilo::TDataModule1::FormatStationLine("518", "5", "E", "EXC", "ECHO", "EE", excluded);
    Module->FExclusionList.Add(excluded);
    classlib::TDataSet& L = *Module->LogTable;
    // The operator sets letter E and area 5 by hand. The post runs the identification again, which
    // now finds EXC.
    L.Edit();
    L.FieldByName("MSGTEXT")->SetAsString("ZCZC EDITED");
    L.FieldByName("IDLETTER")->SetAsString("E");
    L.FieldByName("NAVAREA")->SetAsInteger(5);
    L.Post();
    // The exclusion list is checked, but an edited record is kept and the report says so.
    EXPECT_EQ(Reports.back(), "message EA01/5/EXC ECHO,EE on exclusion list, edited record kept");
    ASSERT_TRUE(Find("01"));
    EXPECT_EQ(Field("STATION"), "EXC ECHO,EE");
    EXPECT_EQ(L.FieldByName("DIST")->AsInteger(), 5009);
    EXPECT_EQ(Field("MSGTEXT"), "ZCZC EDITED") << "the operator's text survives the identification";
    // An edit of the text alone, read back by the identification before the post.
    L.Edit();
    L.FieldByName("MSGTEXT")->SetAsString("ZCZC EDITED AGAIN");
    L.Post();
    ASSERT_TRUE(Find("01"));
    EXPECT_EQ(Field("MSGTEXT"), "ZCZC EDITED AGAIN");
    // Both edits change the one row in place, and no record is added.
    EXPECT_EQ(LogCount(), 1);
}

TEST_F(DataModuleStore, ReceptionTimeComesFromALongTextAndMessagesOfOneSecondTakeFreeMilliseconds) {
    Make();
    const TDateTime caller = Minute(5);
    // Exactly 20 characters: the caller's time stands even though it reads as a time.
    Module->AddLogRecord('A', "A", caller, "01", "2026-02-02 02:02:02>", 518, 1);
    ASSERT_TRUE(Find("01"));
    EXPECT_EQ(StoredMs(), Ms(caller));
    // Three messages of one second: 1 ms apart, in order.
    const std::string text = "2026-03-04 05:06:07> ZCZC AA0";
    // Three messages with the same caller time and the same text second.
    for (int i = 2; i <= 4; ++i) Module->AddLogRecord('A', "A", caller, "0" + std::to_string(i), text + std::to_string(i), 518, 1);
    const TDateTime second = EncodeDate(2026, 3, 4) + classlib::EncodeTime(5, 6, 7, 0);
    for (int i = 2; i <= 4; ++i) {
        ASSERT_TRUE(Find("0" + std::to_string(i)));
        // Message 02 gets the second itself, 03 gets +1 ms and 04 gets +2 ms, so the order of
        // arrival survives in the time.
        EXPECT_EQ(StoredMs(), Ms(second) + (i - 2));
    }
    // An unreadable time: stored with the caller's, and said so.
    Module->AddLogRecord('A', "A", Minute(9), "05", "not a time at all > ZCZC", 518, 1);
    EXPECT_NE(std::find(Reports.begin(), Reports.end(),
                        "message AA05: reception time not readable, stored with the decoder's time"),
              Reports.end());
    ASSERT_TRUE(Find("05"));
    EXPECT_EQ(StoredMs(), Ms(Minute(9)));
    // Nothing was dropped: the 20-character text, the three of one second and the unreadable one.
    EXPECT_EQ(LogCount(), 5);
}

TEST_F(DataModuleStore, MessagesWaitWhileBulkWorkRunsOrTheTablesAreClosedOrAnEditIsOpen) {
    Make();
    AddStations();
    // Nested bulk work: the message store waits until the count returns to zero.
    Module->BeginBulkWork("outer");
    Module->BeginBulkWork("inner");
    Module->AddLogRecord('S', "A", Minute(1), "01", "ALPHA", 518, 1);
    Module->AddLogRecord('S', "A", Minute(2), "02", "ALPHA", 518, 1);
    EXPECT_EQ(Module->QueuedCount(), 2);
    // The queue is written to a file while messages wait, so they outlive the module, as a later
    // test shows.
    EXPECT_TRUE(Exists("TILO_QUEUE.TXT"));
    EXPECT_EQ(LogCount(), 0);
    Module->EndBulkWork();
    EXPECT_EQ(Module->QueuedCount(), 2) << "only the outermost end stores";
    Module->EndBulkWork();
    EXPECT_EQ(Module->QueuedCount(), 0);
    EXPECT_EQ(LogCount(), 2);
    EXPECT_FALSE(Exists("TILO_QUEUE.TXT"));
    // Closed log table: stored once it opens again.
    Module->LogTable->Close();
    Module->AddLogRecord('S', "A", Minute(3), "03", "ALPHA", 518, 1);
    EXPECT_EQ(Module->QueuedCount(), 1);
    // Opening the table flushes the queue, with no FlushQueue call.
    Module->LogTable->Open();
    EXPECT_EQ(Module->QueuedCount(), 0);
    EXPECT_TRUE(Find("03"));
    // An operator's edit: the message lands after its post, the edit intact.
    ASSERT_TRUE(Find("01"));
    Module->LogTable->Edit();
    Module->LogTable->FieldByName("MSGTYPE")->SetAsString("X");
    // Arrives while row 01 is open in dsEdit. It must not post through the operator's edit, so it
    // waits.
    Module->AddLogRecord('S', "A", Minute(4), "04", "ALPHA", 518, 1);
    EXPECT_EQ(Module->LogTable->State(), classlib::dsEdit);
    EXPECT_EQ(Module->QueuedCount(), 1);
    // The operator's post flushes the waiting message after it.
    Module->LogTable->Post();
    EXPECT_EQ(Module->QueuedCount(), 0);
    ASSERT_TRUE(Find("01"));
    EXPECT_EQ(Field("MSGTYPE"), "X");
    ASSERT_TRUE(Find("04"));
    EXPECT_EQ(Field("STATION"), "STA1 ALPHA,AA");
    EXPECT_EQ(LogCount(), 4);
}

// A receiver run as a service is watched on standard error: each cause of failing stores
// (a full disk, then an I/O error) is said there once, however many messages and retries
// meet it, and so is the end of it.
TEST_F(DataModuleStore, AFailedWriteIsReportedQueuedAndStoredOnceInOrderAfterTheFaultClears) {
    Make();
    AddStations();
    // Read by the hook on every write, so changing it later switches the fault from ENOSPC to EIO
    // and then off.
    int fail = ENOSPC;
    // Only writes to the database file fail, so the queue file can still be written.
    orq::SetFileFaultHook([&](orq::TORQFileCall Call, const std::string& File) {
        return Call == orq::TORQFileCall::Write && File.find("TILO_DB.ORQ") != std::string::npos ? fail : 0;
    });
    testing::internal::CaptureStderr();
    Module->AddLogRecord('S', "A", Minute(1), "01", "ALPHA", 518, 1);
    Module->AddLogRecord('S', "A", Minute(2), "02", "ALPHA", 518, 1);
    // A retry that meets the same cause adds no report and no stderr line.
    Module->FlushQueue();  // still failing: no second report
    EXPECT_EQ(Module->QueuedCount(), 2);
    int failures = 0;
    for (const std::string& r : Reports)
        if (r.rfind("message SA01 NOT stored, kept for retry: ", 0) == 0) ++failures;
    EXPECT_EQ(failures, 1);
    // The failed post does not leave the log table stuck in an insert.
    EXPECT_EQ(Module->LogTable->State(), classlib::dsBrowse);
    // A new cause: one more stderr line, as the three expected below show.
    fail = EIO;
    Module->AddLogRecord('S', "A", Minute(3), "03", "ALPHA", 518, 1);
    Module->FlushQueue();
    fail = 0;
    Module->FlushQueue();
    orq::SetFileFaultHook(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string head = "tilo: database file " + tilo::ApplicationFolder() +
                             "TILO_DB.ORQ takes no messages now, they wait in TILO_QUEUE.TXT: ";
    std::vector<std::string> said;
    // Splits the captured stderr into lines and keeps only those starting "tilo:".
    for (size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
        if (err.compare(at, 5, "tilo:") == 0) said.push_back(err.substr(at, end - at));
    ASSERT_EQ(said.size(), 3u) << err;
    EXPECT_EQ(said[0].rfind(head, 0), 0u) << said[0];
    // Each line carries the system's text for its error code.
    EXPECT_NE(said[0].find("No space left on device"), std::string::npos) << said[0];
    EXPECT_EQ(said[1].rfind(head, 0), 0u) << said[1];
    EXPECT_NE(said[1].find("Input/output error"), std::string::npos) << said[1];
    EXPECT_EQ(said[2], "tilo: database file " + tilo::ApplicationFolder() + "TILO_DB.ORQ takes messages again");
    EXPECT_EQ(Module->QueuedCount(), 0);
    EXPECT_EQ(LogCount(), 3);
    Module->LogTable->First();
    EXPECT_EQ(Field("MSGNUMBER"), "01");
    Module->LogTable->Next();
    EXPECT_EQ(Field("MSGNUMBER"), "02");
    Module->LogTable->Next();
    EXPECT_EQ(Field("MSGNUMBER"), "03");
    // Each message reported stored once, after its post went through.
    const std::vector<std::string> stored(Reports.end() - 3, Reports.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"message SA01/1/STA1 ALPHA,AA STORED (GID)",
                                                "message SA02/1/STA1 ALPHA,AA STORED (GID)",
                                                "message SA03/1/STA1 ALPHA,AA STORED (GID)"}));
    // Prints the reports into the test output for reading.
    for (const std::string& r : Reports) std::printf("  log: %s\n", r.c_str());
}

TEST_F(DataModuleStore, TheRetryTimerStoresTheQueueInOrderOnceTheFaultClears) {
    Make();
    AddStations();
    bool fail = true;
    orq::SetFileFaultHook([&](orq::TORQFileCall Call, const std::string& File) {
        // Any write to the database file fails while fail is true.
        return fail && Call == orq::TORQFileCall::Write && File.find("TILO_DB.ORQ") != std::string::npos ? 28 : 0;
    });
    // The timer exists from the start but runs only while something waits.
    QTimer* timer = Module->RetryTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->isActive());
    Module->AddLogRecord('S', "A", Minute(1), "01", "ALPHA", 518, 1);
    Module->AddLogRecord('S', "A", Minute(2), "02", "ALPHA", 518, 1);
    ASSERT_EQ(Module->QueuedCount(), 2);
    EXPECT_TRUE(timer->isActive());
    // The module's retry period is 10 seconds.
    EXPECT_EQ(timer->interval(), 10000);
    // The timer's own ticks, sped up; nothing else flushes in this test.
    timer->setInterval(5);
    int ticks = 0;
    QObject::connect(timer, &QTimer::timeout, [&] { ++ticks; });
    // Ticks while the disk still fails: kept, in the queue file, reported once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, 5000));
    EXPECT_EQ(Module->QueuedCount(), 2);
    EXPECT_TRUE(Exists("TILO_QUEUE.TXT"));
    EXPECT_TRUE(timer->isActive());
    int failures = 0;
    for (const std::string& r : Reports)
        if (r.find("NOT stored, kept for retry") != std::string::npos) ++failures;
    EXPECT_EQ(failures, 1);
    // The fault clears: the next tick stores both, in order, and the timer stops.
    const size_t before = Reports.size();
    fail = false;
    // The wait ends once a tick finds the fault gone and empties the queue.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Module->QueuedCount() == 0; }, 5000));
    orq::SetFileFaultHook(nullptr);
    // With the queue empty, the timer stops.
    EXPECT_FALSE(timer->isActive());
    EXPECT_FALSE(Exists("TILO_QUEUE.TXT"));
    EXPECT_EQ(LogCount(), 2);
    Module->LogTable->First();
    EXPECT_EQ(Field("MSGNUMBER"), "01");
    Module->LogTable->Next();
    EXPECT_EQ(Field("MSGNUMBER"), "02");
    // Only the two stores follow the cleared fault, with no extra failure reports and no
    // duplicates.
    EXPECT_EQ(std::vector<std::string>(Reports.begin() + std::ptrdiff_t(before), Reports.end()),
              (std::vector<std::string>{"message SA01/1/STA1 ALPHA,AA STORED (GID)",
                                        "message SA02/1/STA1 ALPHA,AA STORED (GID)"}));
}

TEST_F(DataModuleStore, QueuedMessagesSurviveTheModuleAndADamagedQueueFileIsSetAside) {
    Make();
    AddStations();
    // Holds both messages in the queue file.
    Module->BeginBulkWork("export");
    // CRLF line breaks and a leading time, to show that both survive the queue file.
    const std::string text = "2026-03-04 05:06:07> ZCZC SA01\r\nALPHA #1\r\nNNNN";
    Module->AddLogRecord('S', "A", Minute(1), "01", text, 518, 11);
    Module->AddLogRecord('S', "B", Minute(2), "02", "ALPHA", 490, 12);
    // Each record is MSG2#letter#type#serial#time with ms#freq#quality#length#hash#, then CRLF,
    // the text and CRLF. Message 01 takes its time from its text, and 02 takes Minute(2), which is
    // 00:02:00.
    EXPECT_EQ(ReadFile("TILO_QUEUE.TXT"),
              "MSG2#S#A#01#2026-03-04 05:06:07.000#518#11#" + std::to_string(text.size()) + "#" + Hash(text) +
                  "#\r\n" + text + "\r\nMSG2#S#B#02#2026-01-01 00:02:00.000#490#12#5#" + Hash("ALPHA") +
                  "#\r\nALPHA\r\n");
    // The queue file stays on disk.
    Module.reset();  // bulk work never ended
    Make();
    // A new module does not store the queue on its own. The flush below does.
    EXPECT_EQ(LogCount(), 0);
    Module->FlushQueue();
    EXPECT_EQ(LogCount(), 2);
    EXPECT_FALSE(Exists("TILO_QUEUE.TXT"));
    ASSERT_TRUE(Find("01"));
    EXPECT_EQ(Field("MSGTEXT"), text);
    EXPECT_EQ(Field("STATION"), "STA1 ALPHA,AA");
    ASSERT_TRUE(Find("02"));
    EXPECT_EQ(Field("STATION"), "STA2 ALPHA,AA");
    // The signal quality is carried through the file.
    EXPECT_EQ(Module->LogTable->FieldByName("SIGQUAL")->AsFloat(), 12);
    Module.reset();
    // A damaged file: its bytes set aside, never deleted, reported once a callback is there.
    const std::string damaged = "MSG#S#A#01#2026-03-04 05:06:07.000#518#11#999#\r\nshort\r\n";
    WriteFile("TILO_QUEUE.TXT", damaged);
    // Cleared so that the back of the list is this load's report.
    Reports.clear();
    Make();
    Module->FlushQueue();
    EXPECT_FALSE(Exists("TILO_QUEUE.TXT"));
    EXPECT_EQ(ReadFile("TILO_QUEUE.TXT.bad"), damaged);
    ASSERT_FALSE(Reports.empty());
    EXPECT_NE(Reports.back().find("set aside in TILO_QUEUE.TXT.bad"), std::string::npos) << Reports.back();
    // The two rows stored earlier remain. Nothing from the damaged file is added.
    EXPECT_EQ(LogCount(), 2);
}

TEST(QueueTextHash, IsFnv1a64) {
    // The published FNV-1a 64-bit vectors.
    EXPECT_EQ(tilo::TDataModule1::TextHash(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(tilo::TDataModule1::TextHash("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(tilo::TDataModule1::TextHash("foobar"), 0x85944171f73967e8ull);
}

TEST_F(DataModuleStore, AQueueFileOfAnEarlierVersionWithoutTheHashStillFlushes) {
    // Old MSG headers without a hash field: the length alone frames each text.
    WriteFile("TILO_QUEUE.TXT", "MSG#S#A#01#2026-03-04 05:06:07.000#518#11#5#\r\nALPHA\r\n"
                                "MSG#K#B#02#2026-03-04 05:07:07.000#518#12#4#\r\nKILO\r\n");
    Make();
    AddStations();
    Module->FlushQueue();
    EXPECT_EQ(LogCount(), 2);
    EXPECT_EQ(Stored("01"), 1);
    EXPECT_EQ(Stored("02"), 1);
    EXPECT_FALSE(Exists("TILO_QUEUE.TXT"));
}

TEST_F(DataModuleStore, AQueueRecordWhoseTextDoesNotMatchItsHashIsSetAside) {
    // The length 5 fits the text, but the hash is that of another text.
    const std::string bad = "MSG2#S#A#01#2026-03-04 05:06:07.000#518#11#5#" + Hash("ALPHB") + "#\r\nALPHA\r\n";
    WriteFile("TILO_QUEUE.TXT", bad);
    Make();
    Module->FlushQueue();
    EXPECT_EQ(LogCount(), 0);
    // Nothing stored, and the file is set aside byte for byte.
    EXPECT_EQ(ReadFile("TILO_QUEUE.TXT.bad"), bad);
}

// A child flushes a queue of three and is killed after the Kill-th step (a message
// stored, or the queue file rewritten without the messages stored: after the second,
// when half of what it held is stored, and at the end); the next flush stores the
// rest. Whenever the kill came, each message is in the log once.
TEST_F(DataModuleStore, AKillAtAnyStepOfTheFlushLeavesEachMessageStoredOnce) {
    Make();
    AddStations();
    // Keeps all three in the queue file for the kills below.
    Module->BeginBulkWork("export");
    // One of them identified by its unique keyword, which replaces its letter.
    Module->AddLogRecord('S', "A", Minute(1), "01", "ALPHA ONE", 518, 10);
    // Letter W, but the unique keyword identifies STU3, as it does in the first test.
    Module->AddLogRecord('W', "B", Minute(1), "02", "UNIQUEKILO", 518, 10);
    Module->AddLogRecord('S', "C", Minute(2), "03", "ALPHA THREE", 518, 10);
    // The queue file stays behind, which is what each round restores.
    Module.reset();
    // The folder as the flush finds it, put back before every round.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(Folder))
        if (e.is_regular_file()) files[e.path().filename().string()] = ReadFile(e.path().string());
    ASSERT_TRUE(files.count("TILO_QUEUE.TXT"));
    // The steps: stored, stored, rewritten, stored, rewritten; what the log holds and the
    // file still holds at each kill.
    const int foundAfter[] = {0, 1, 2, 0, 1, 0};
    for (int kill = 1; kill <= 5; ++kill) {
        SCOPED_TRACE("killed after step " + std::to_string(kill));
        // Each round starts from the same folder, with no leftovers from the last round's restart.
        for (const auto& e : std::filesystem::directory_iterator(Folder))
            if (e.is_regular_file()) std::filesystem::remove(e.path());
        for (const auto& [name, data] : files) WriteFile(name, data);
        ASSERT_NO_FATAL_FAILURE(KillThenRestart([&] {
            int steps = 0;
            Module->OnFlushStep = [&](const char*) {
                // SIGKILL cannot be caught, so no cleanup runs after the chosen step.
                if (++steps == kill) ::raise(SIGKILL);
            };
            Module->FlushQueue();
        }));
        // After the restart's flush, each message is stored exactly once, whichever step the kill
        // came after.
        EXPECT_EQ(LogCount(), 3);
        for (const char* serial : {"01", "02", "03"}) EXPECT_EQ(Stored(serial), 1) << serial;
        EXPECT_FALSE(Exists("TILO_QUEUE.TXT"));
        // A kill between a store and the rewrite leaves that message to be found.
        const int found = int(std::count_if(Reports.begin(), Reports.end(), [](const std::string& r) {
            return r.find("is in the log already, not stored again") != std::string::npos;
        }));
        EXPECT_EQ(found, foundAfter[kill]) << testing::PrintToString(Reports);
        Module.reset();
    }
}

}  // namespace

namespace {

// Uses the shared fixture with no helpers of its own.
class DataModuleCompaction : public DataModuleFixture {};

TEST_F(DataModuleCompaction, AMessageArrivingDuringACompactionIsStoredAfterTheReopen) {
    Make();
    AddStation({1, 518, "S", "STA1", "ALPHA", "AA", 0, 45, "ALPHA", ""});
    Module->AddLogRecord('S', "A", 46000, "01", "ALPHA", 518, 1);
    orq::TORQDatabase& db = *Module->ORQDB;
    // The tables and the database are closed before compacting them.
    Module->LogTable->Close();
    Module->StationTable->Close();
    db.Close();
    int progress = 0;
    // Continue set to true lets the compaction run on. The first progress step stores a message
    // while everything is closed, so it is queued.
    db.OnCompactProgress = [&](classlib::TPersistent*, int32_t, bool& Continue) {
        Continue = true;
        if (progress++ == 0) Module->AddLogRecord('S', "A", 46001, "02", "ALPHA", 518, 1);
    };
    ASSERT_TRUE(db.CompactDatabase());
    EXPECT_GT(progress, 0);
    // Compaction alone stores nothing from the queue.
    EXPECT_EQ(Module->QueuedCount(), 1);
    db.Open();
    Module->LogTable->Open();
    EXPECT_EQ(Module->QueuedCount(), 1) << "the station table is still closed";
    Module->StationTable->Open();
    // Opening the station table flushes: both tables have to be open.
    EXPECT_EQ(Module->QueuedCount(), 0);
    EXPECT_EQ(LogCount(), 2);
    // The queued message is identified like any other once it is stored.
    EXPECT_EQ(Reports.back(), "message SA02/1/STA1 ALPHA,AA STORED (GID)");
}

}  // namespace
