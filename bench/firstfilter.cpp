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
TLogRow Row(int I) {
    const bool e = int64_t(I + 1) * LetterE / Messages > int64_t(I) * LetterE / Messages;
    static const char others[] = "ABCDFGHIJKLMNOPQRSTUVWXYZ";
    return GaleWarningRow(I, Messages, e ? 'E' : others[I % 25], I % 3 ? 518 : 490, "");
}

// The log's files, written once through the data module's own files, 5,000 messages a
// commit, and kept.
std::filesystem::path CachedLog() {
    const std::filesystem::path dir = ReceiverBenchCache() / "firstfilter_300000";
    if (std::filesystem::exists(dir / "done")) return dir;
    std::filesystem::remove_all(dir);
    {
        TBenchHome home(FreshTmpFolder("ff", "home"), "bench_firstfilter");
        {
            tilo::TDataModule1 m;
            WriteReceiverLog(m, 0, Messages, 5000, [](int64_t I) { return Row(int(I)); });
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
        TBenchHome home(FreshTmpFolder("ff", "home"), "bench_firstfilter");
        for (const char* name : {"TILO_DB.ORQ", "LEX.ORQ"}) std::filesystem::copy_file(cache / name, name);
        auto module = std::make_unique<tilo::TDataModule1>();
        tilo::TDataModule1& m = *module;
        auto w = MessagesWindow(m);
        tilo::TDBGrid& g = *w->DBLogGridView;
        ShowNewestMessage(*w, m);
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
