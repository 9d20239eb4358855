// A database component compacting its file under the receiver's Qt dialogs, offscreen:
// the operator's Abort in the wait window stops the compaction and keeps the file; the
// receiver's compaction beside the event loop obeys it too, and the loop turns meanwhile.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DataModuleKit.h"
#include "QtTestApp.h"
#include "app/ORQDlgWait.h"
#include "app/QtUserInterface.h"
#include "app/U_Main.h"
#include "classlib/DBFields.h"
#include "classlib/DateUtils.h"
#include "engine/access/ORQLocalEngine.h"
#include "engine/access/ORQMain.h"
#include "engine/access/ORQTable.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQEngineState.h"

using namespace tilo;

namespace {

std::vector<char> Bytes(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DatabaseCompact, AbortInTheWaitWindowKeepsTheFile) {
    orq::StartEngine();
    TQtUserInterface ui;
    orq::TORQUserInterface* before = orq::SetUserInterface(&ui);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string file = dir.filePath("TILO_DB.ORQ").toStdString();
    {
        orq::TORQLocalSession s;
        s.DatabaseName = "ORQDB";
        s.DatabaseFileName = file;
        s.CreateDatabase();
    }
    orq::TORQDatabase db(nullptr);
    db.SetDatabaseName("ORQDB");
    db.SetDatabaseFileName(file);
    db.Open();
    {
        orq::TORQTable t;
        t.SetDatabaseName("ORQDB");
        t.SetTableName("NAVTEXLOG");
        orq::TORQAdvFieldDef* d = t.AdvFieldDefs().Add();
        d->Name = "MSGTEXT";
        d->DataType = orq::aftMemo;
        t.CreateTable();
        t.Open();
        for (int i = 0; i < 50; ++i) {
            t.Append();
            t.FieldByName("MSGTEXT")->SetAsString("MESSAGE " + std::to_string(i));
            t.Post();
        }
    }
    db.Close();
    const std::vector<char> original = Bytes(file);
    int clicked = 0;
    // Served by the compaction's first progress step.
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* wait = qobject_cast<TfrmWait*>(w)) {
                wait->btnCancel->click();
                ++clicked;
            }
    });
    int code = 0;
    std::string text;
    try {
        db.CompactDatabase();
    } catch (const orq::EORQException& e) {
        code = e.NativeError();
        text = e.what();
    }
    EXPECT_EQ(clicked, 1);
    EXPECT_EQ(code, 30456);
    EXPECT_EQ(text, "Operation CompactDatabase failed:  - Native error: 30456");
    EXPECT_EQ(Bytes(file), original);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<TfrmWait*>(w), nullptr);
    EXPECT_TRUE(db.CompactDatabase()) << "no timer, no abort";
    orq::SetUserInterface(before);
    orq::StopEngine();
}

// The receiver's compaction runs on a thread of its own: this thread's loop keeps turning
// through all of it (its last write and the swap of the files included), the wait
// window's Abort stops it with the engine's error and the file kept, and a compaction
// left alone shrinks the file and keeps every record.
TEST(DatabaseCompact, BesideTheLoopTheLoopTurnsAndAbortKeepsTheFile) {
    orq::StartEngine();
    TQtUserInterface ui;
    orq::TORQUserInterface* before = orq::SetUserInterface(&ui);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string file = dir.filePath("TILO_DB.ORQ").toStdString();
    {
        orq::TORQLocalSession s;
        s.DatabaseName = "ORQDB";
        s.DatabaseFileName = file;
        s.CreateDatabase();
    }
    orq::TORQDatabase db(nullptr);
    db.SetDatabaseName("ORQDB");
    db.SetDatabaseFileName(file);
    db.Open();
    const int records = 6000;
    {
        orq::TORQTable t;
        t.SetDatabaseName("ORQDB");
        t.SetTableName("NAVTEXLOG");
        orq::TORQAdvFieldDef* d = t.AdvFieldDefs().Add();
        d->Name = "MSGTEXT";
        d->DataType = orq::aftMemo;
        t.CreateTable();
        t.Open();
        db.StartTransaction();
        for (int i = 0; i < 2 * records; ++i) {
            t.Append();
            t.FieldByName("MSGTEXT")->SetAsString("MESSAGE " + std::to_string(i));
            t.Post();
        }
        db.Commit(true);
        // Half of them gone: the compaction has space to give back.
        db.StartTransaction();
        t.First();
        for (int i = 0; i < records; ++i) t.Delete();
        db.Commit(true);
    }
    db.Close();
    const std::vector<char> original = Bytes(file);

    int clicked = 0;
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* wait = qobject_cast<TfrmWait*>(w)) {
                wait->btnCancel->click();
                ++clicked;
            }
    });
    int code = 0;
    try {
        CompactBesideTheLoop(db);
    } catch (const orq::EORQException& e) {
        code = e.NativeError();
    }
    EXPECT_EQ(clicked, 1);
    EXPECT_EQ(code, 30456);
    EXPECT_EQ(Bytes(file), original);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<TfrmWait*>(w), nullptr);
    EXPECT_FALSE(db.OnCompactProgress) << "the events as they were before";

    int turns = 0;
    QTimer turn;
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
    turn.start();
    CompactBesideTheLoop(db);
    turn.stop();
    EXPECT_GT(turns, 0);
    EXPECT_LT(Bytes(file).size(), original.size());
    db.Open();
    orq::TORQTable t;
    t.SetDatabaseName("ORQDB");
    t.SetTableName("NAVTEXLOG");
    t.Open();
    EXPECT_EQ(t.RecordCount(), records);
    t.Close();
    db.Close();
    orq::SetUserInterface(before);
    orq::StopEngine();
}

}  // namespace

// The message log as the receiver fills it: messages stored one by one through the data
// module's store path (identification included) from a few dozen stations over three
// years, texts of 20 to 700 characters, then compacted with nothing deleted: every filter
// of the Messages page shows the rows it showed before, and the file is no larger.
// TILO_COMPACT_LOG_RECORDS sets the count (20,000 here; 100,000 and more by hand).
namespace {

struct DataModuleCompact : tilo_test::DataModuleFixture {};

std::string LogText(int I) {
    static const char* const Words[] = {"GALE", "WARNING", "NAVIGATIONAL", "BUOY", "UNLIT", "ICE", "SEARCH",
                                        "RESCUE", "POSITION", "NORTH", "SOUTH", "DRILLING", "WRECK", "CABLE"};
    const size_t size =
        I % 5 == 0 ? 20 + static_cast<size_t>(I * 7 % 31) : 60 + static_cast<size_t>(int64_t{I} * 7919 % 640);
    std::string s = "MSG " + std::to_string(I);
    for (unsigned w = static_cast<unsigned>(I); s.size() < size; w = w * 31 + 7) s += std::string(" ") + Words[w % 14];
    s.resize(size);
    return s;
}

// The rows a filter shows, in the view's order: reception time, station, area and text.
std::vector<std::string> Shown(tilo::TDataModule1& M, int32_t Freq, const char* Area, const char* Letter) {
    M.SetLogFilter(Freq, Area, Letter);
    classlib::TDataSet& L = *M.LogTable;
    std::vector<std::string> rows;
    for (L.First(); !L.Eof(); L.Next())
        rows.push_back(std::to_string(std::llround(L.FieldByName("UTCRECEIVED")->AsDateTime() * 86400000.0)) + "|" +
                       L.FieldByName("STATION")->AsString() + "|" + L.FieldByName("NAVAREA")->AsString() + "|" +
                       L.FieldByName("MSGTEXT")->AsString());
    return rows;
}

}  // namespace

TEST_F(DataModuleCompact, AStoredLogCompactsAndEveryFilterShowsTheSameRows) {
    const char* e = std::getenv("TILO_COMPACT_LOG_RECORDS");
    const int n = e != nullptr && std::atoi(e) > 0 ? std::atoi(e) : 20000;
    Make();
    static const char* const Places[] = {"NITON", "CULLERCOATS", "PORTPATRICK", "MALIN", "VALENTIA", "OOSTENDE",
                                         "CORSEN", "TALLINN", "BODO", "ROGALAND", "SITGES", "TARIFA", "HORTA",
                                         "MONSANTO", "KERKYRA", "SAMSUN", "ISTANBUL", "CADIZ", "LA GARDE",
                                         "ROMA", "TRIESTE", "VARNA", "ODESSA", "HAIFA", "CYPRUS", "IRAKLION"};
    for (int s = 0; s < 26; ++s)
        AddStation({1 + s % 21, s % 3 == 0 ? 490.0 : 518.0, std::string(1, char('A' + s)).c_str(),
                    ("ST" + std::to_string(s)).c_str(), Places[s], "XX", 40.0 + s, s - 10.0});
    tilo::TDataModule1& m = *Module;
    const classlib::TDateTime start = classlib::EncodeDate(2023, 1, 1);
    for (int i = 0; i < n; ++i) {
        if (i % 1000 == 0) m.ORQDB->StartTransaction();
        const int s = i * 7 % 29;  // a few letters no station sends: those stay UNID
        const std::string text = (s < 26 ? std::string(Places[s]) + " " : std::string()) + LogText(i);
        m.AddLogRecord(char('A' + s % 26), std::string(1, "ABDE"[i % 4]), start + i * (1095.0 / n),
                       std::to_string(10 + i % 90), text, s % 3 == 0 ? 490 : 518, i % 101);
        if (i % 1000 == 999 || i == n - 1) m.ORQDB->Commit(true);
    }
    ASSERT_EQ(LogCount(), n);
    struct Filter {
        int32_t Freq;
        const char* Area;
        const char* Letter;
    };
    const std::vector<Filter> filters = {{-1, "*", "*"},  {518, "*", "*"}, {490, "*", "*"},  {-1, "5", "*"},
                                         {-1, "UNID", "*"}, {-1, "*", "Q"}, {518, "5", "*"}, {490, "*", "D"},
                                         {-1, "4", "D"},  {490, "4", "D"},  {518, "UNID", "C"}};
    std::vector<std::vector<std::string>> before;
    for (const Filter& f : filters) before.push_back(Shown(m, f.Freq, f.Area, f.Letter));
    ASSERT_EQ(before[0].size(), static_cast<size_t>(n));
    m.SetLogFilter(-1, "*", "*");
    m.LogTable->Close();
    m.StationTable->Close();
    m.ORQDB->Close();
    const std::string file = m.ORQDB->DatabaseFileName();
    const auto sizeBefore = std::filesystem::file_size(file);
    m.ORQDB->SilentMode = true;
    EXPECT_TRUE(m.ORQDB->CompactDatabase());
    EXPECT_LE(std::filesystem::file_size(file), sizeBefore) << "nothing was deleted";
    m.ORQDB->Open();
    m.LogTable->Open();
    m.StationTable->Open();
    for (size_t k = 0; k < filters.size(); ++k) {
        SCOPED_TRACE(std::to_string(filters[k].Freq) + " " + filters[k].Area + " " + filters[k].Letter);
        const std::vector<std::string> after = Shown(m, filters[k].Freq, filters[k].Area, filters[k].Letter);
        EXPECT_EQ(after.size(), before[k].size());
        EXPECT_TRUE(after == before[k]);
    }
}
