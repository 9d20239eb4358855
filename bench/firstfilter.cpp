// The "Messages" page's first filter on a large log: a log of 300,000 messages (two years
// of traffic, 13,446 of them under identification letter E) built once and kept in
// TILO_BENCH_CACHE (or /tmp/tilo_bench_cache); each iteration opens a fresh copy through
// the real data module and main window, shows the grid on the newest message as the start
// leaves it, and times the first filter, ID letter E, through the page's FILTER button
// with the grid's repaint and the count. The figure is milliseconds per first filter.
//
// The cache holds files of the engine that wrote them: give each build of the engine a
// cache of its own when builds are compared.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/Controls.h"
#include "app/DBCtrls.h"
#include "app/DBGrids.h"
#include "app/DataModule.h"
#include "app/U_Main.h"
#include "bench/AppBench.h"
#include "classlib/DB.h"
#include "classlib/DateUtils.h"
#include "engine/access/ORQMain.h"
#include "engine/storage/ORQDiskTableTestAccess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Messages = 300000;
constexpr int LetterE = 13446;

// Record I of the log: two years from 2024-01-01, evenly spaced; LetterE records under E
// spread evenly, the rest over the other 25 letters in turn; both frequencies; every tenth
// record UNID.
struct TRow {
    double Utc;
    int Freq, SigQual, NavArea, Dist;
    std::string Letter, Type, Number, Station, Text;
};
TRow Row(int I) {
    static const classlib::TDateTime base = classlib::EncodeDate(2024, 1, 1);
    TRow r;
    r.Utc = base + std::floor(I * (730.0 * 86400 / Messages)) / 86400;
    r.Freq = I % 3 ? 518 : 490;
    r.SigQual = I % 101;
    const bool e = int64_t(I + 1) * LetterE / Messages > int64_t(I) * LetterE / Messages;
    static const char others[] = "ABCDFGHIJKLMNOPQRSTUVWXYZ";
    r.Letter = std::string(1, e ? 'E' : others[I % 25]);
    r.Type = std::string(1, "ABDE"[I % 4]);
    r.Number = std::to_string(10 + I % 90);
    const bool unid = I % 10 == 0;
    r.NavArea = unid ? 0 : 1 + I % 21;
    r.Station = unid ? "UNID" : "GBR12 NITON,G";
    r.Dist = unid ? 0 : I % 3000;
    r.Text = "ZCZC " + r.Letter + r.Type + r.Number + "\r\n" + std::to_string(I) +
             " UTC\r\nGALE WARNING DOVER THAMES WIGHT\r\nSOUTHWEST 6 TO GALE 8, OCCASIONALLY SEVERE GALE 9 LATER\r\nNNNN";
    return r;
}

std::filesystem::path Folder() {
    char tmpl[] = "/tmp/tilo_bench_ff_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    const std::filesystem::path p = std::filesystem::path(d) / "home";
    std::filesystem::create_directories(p);
    return p;
}

// The log's files, written once through the data module's own files, 5,000 messages a
// commit, and kept.
std::filesystem::path CachedLog() {
    const char* root = std::getenv("TILO_BENCH_CACHE");
    const std::filesystem::path dir =
        std::filesystem::path(root && *root ? root : "/tmp/tilo_bench_cache") / "firstfilter_300000";
    if (std::filesystem::exists(dir / "done")) return dir;
    std::filesystem::remove_all(dir);
    {
        TBenchHome home(Folder(), "bench_firstfilter");
        {
            tilo::TDataModule1 m;
            orq::TORQTable t(nullptr);
            t.SetDatabaseName("NAVTEX");
            t.SetTableName("NAVTEXLOG");
            t.Open();
            for (int i = 0; i < Messages; ++i) {
                if (i % 5000 == 0) m.ORQDB->StartTransaction();
                const TRow r = Row(i);
                t.Append();
                t.FieldByName("UTCRECEIVED")->SetAsDateTime(r.Utc);
                t.FieldByName("FREQ")->SetAsInteger(r.Freq);
                t.FieldByName("SIGQUAL")->SetAsFloat(r.SigQual);
                t.FieldByName("IDLETTER")->SetAsString(r.Letter);
                t.FieldByName("MSGTYPE")->SetAsString(r.Type);
                t.FieldByName("MSGNUMBER")->SetAsString(r.Number);
                t.FieldByName("NAVAREA")->SetAsInteger(r.NavArea);
                t.FieldByName("STATION")->SetAsString(r.Station);
                t.FieldByName("MSGTEXT")->SetAsString(r.Text);
                t.FieldByName("DIST")->SetAsInteger(r.Dist);
                t.Post();
                if (i % 5000 == 4999 || i == Messages - 1) m.ORQDB->Commit(true);
            }
            t.Close();
        }
        std::filesystem::create_directories(dir);
        for (const char* name : {"TILO_DB.ORQ", "LEX.ORQ"}) std::filesystem::copy_file(name, dir / name);
    }
    std::ofstream(dir / "done") << Messages;
    return dir;
}

long long LabelCount(const QLabel& Label) {
    const std::string t = Label.text().toStdString();
    return std::atoll(t.substr(t.find(':') + 1).c_str());
}

void FirstFilterByLetter(benchmark::State& State) {
    const std::filesystem::path cache = CachedLog();
    long long rows = 0;
    int64_t countReads = 0;
    for (auto _ : State) {
        TBenchHome home(Folder(), "bench_firstfilter");
        for (const char* name : {"TILO_DB.ORQ", "LEX.ORQ"}) std::filesystem::copy_file(cache / name, name);
        auto module = std::make_unique<tilo::TDataModule1>();
        tilo::TDataModule1& m = *module;
        auto w = std::make_unique<tilo::TfrmMain>();
        w->DataModule1 = &m;
        w->cbNav->clear();
        w->cbNav->addItems({"*", "UNID"});
        for (int n = 1; n <= 21; ++n) w->cbNav->addItem(QString::number(n));
        w->resize(1100, 1000);
        w->show();
        w->TimOpenDB->stop();
        w->PageControl1->setCurrentWidget(w->tsMessages);
        tilo::TDBGrid& g = *w->DBLogGridView;
        m.LogTable->Open();
        m.LogTable->Last();
        g.SetDataSource(m.DsLog);
        w->DBMemo1->SetDataSource(m.DsLog);
        w->DBNavigator1->SetDataSource(m.DsLog);
        g.repaint();
        QCoreApplication::processEvents();

        w->edtID->setText("E");
        const int64_t reads = orq::TORQDiskTableTestAccess::RecordCountReads();
        const auto t = Clock::now();
        w->sbFilterClick();
        g.repaint();
        State.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
        countReads = orq::TORQDiskTableTestAccess::RecordCountReads() - reads;
        rows = LabelCount(*w->lblRecCount);
        w.reset();
        module.reset();
    }
    State.counters["rows"] = double(rows);
    // The table's record count read by the engine (each a read bracket) in the filter.
    State.counters["count_reads"] = double(countReads);
    if (rows != LetterE) std::fprintf(stderr, "the filter shows %lld rows, not %d\n", rows, LetterE);
}
BENCHMARK(FirstFilterByLetter)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
