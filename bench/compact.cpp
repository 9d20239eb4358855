// The receiver's clean-up with "Compact database afterwards", through the real main
// window and data module (offscreen), on message logs of 300,000 and 1,000,000 messages
// (the receiver's NAVTEXLOG with its four indexes, 40 stations over three years, texts of
// 80 to 700 bytes, every 40th UNID): the oldest third's identified messages deleted in
// one transaction, then the file compacted beside the event loop, as the operator's
// click does it.
//
// Figures: the deletion and the compaction in seconds, the longest gap between the event
// loop's turns in each (a timer of interval 0 counts them), the process's peak resident
// memory over the whole clean-up (sampled every 10 ms) and what it held before, the
// file's size before, after, and that of a fresh file written with the same rows.
//
// TILO_BENCH_CLEANUP_ROWS: a comma-separated list of message counts (300000,1000000).
// TILO_BENCH_CACHE: where the logs are kept between runs (/tmp/tilo_bench_cache); each
// run works on a copy in a fresh folder under /tmp (a tmpfs there measures less I/O).
#include <benchmark/benchmark.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Controls.h"
#include "app/DBCtrls.h"
#include "app/DBGrids.h"
#include "app/DataModule.h"
#include "app/Prompts.h"
#include "app/QtUserInterface.h"
#include "app/U_Main.h"
#include "app/UCommon.h"
#include "bench/AppBench.h"
#include "bench/LogKit.h"
#include "bench/PeakMemory.h"
#include "classlib/DB.h"
#include "classlib/DateUtils.h"
#include "engine/access/ORQLocalEngine.h"
#include "engine/access/ORQMain.h"
#include "engine/access/ORQTable.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point T) { return std::chrono::duration<double>(Clock::now() - T).count(); }
double MB(const fs::path& File) { return static_cast<double>(fs::file_size(File)) / 1e6; }

std::vector<int> CleanupRows() {
    const char* e = std::getenv("TILO_BENCH_CLEANUP_ROWS");
    std::stringstream list(e != nullptr ? e : "300000,1000000");
    std::vector<int> rows;
    for (std::string item; std::getline(list, item, ',');)
        if (const int n = std::atoi(item.c_str()); n >= 3000) rows.push_back(n);
    return rows;
}


struct TYesPrompts : tilo::TPrompts {
    tilo::TModalResult MessageDlg(const std::string&, tilo::TMsgDlgType, tilo::TMsgDlgButtons) override {
        return tilo::mrYes;
    }
    void ShowMessage(const std::string&) override {}
    bool InputQuery(const std::string&, const std::string&, std::string&) override { return false; }
};

struct TFolder : TBenchHome {
    explicit TFolder(const char* Name) : TBenchHome(FreshTmpFolder("compact", Name), "bench_compact") {}
};

// The database files of the data module holding rows [From, To) of a log of N, kept in
// the cache under Name and copied into the current folder.
void CachedFiles(const std::string& Name, int64_t From, int64_t To, int64_t N) {
    const fs::path dir = ReceiverBenchCache() / Name;
    if (!fs::exists(dir / "done")) {
        fs::remove_all(dir);
        const auto t = Clock::now();
        {
            auto module = std::make_unique<tilo::TDataModule1>();
            WriteReceiverLog(*module, From, To, 5000, [N](int64_t I) { return benchkit::ReceiverRowOf(I, N); });
        }
        fs::create_directories(dir);
        for (const char* name : {"TILO_DB.ORQ", "LEX.ORQ"}) fs::rename(name, dir / name);
        std::ofstream(dir / "done") << To - From;
        std::fprintf(stderr, "built %s in %.1f s\n", dir.string().c_str(), Seconds(t));
    }
    for (const char* name : {"TILO_DB.ORQ", "LEX.ORQ"}) {
        fs::remove(name);
        fs::copy_file(dir / name, name);
    }
}

void CleanUpAndCompact(benchmark::State& State) {
    const int n = static_cast<int>(State.range(0));
    // The clean-up's limit: the reception time of the first message after the oldest third.
    const int64_t third = n / 3;
    double deleteS = 0, compactS = -1, peak = 0, before = 0, sizeBefore = 0, sizeAfter = 0, sizeFresh = 0;
    // The peak up to the compaction's start, and what the process held then.
    double deletePeak = 0, compactFrom = 0;
    qint64 deleteStall = 0, compactStall = 0;
    int64_t deleted = 0, left = 0;
    for (auto _ : State) {
        {
            TFolder folder("log");
            tilo::TQtUserInterface ui;
            orq::TORQUserInterface* previousUi = orq::SetUserInterface(&ui);
            CachedFiles("compact_log_" + std::to_string(n), 0, n, n);
            auto module = std::make_unique<tilo::TDataModule1>();
            tilo::TDataModule1& m = *module;
            auto w = std::make_unique<tilo::TfrmMain>();
            w->DataModule1 = &m;
            w->TimOpenDB->stop();
            m.LogTable->Open();
            m.StationTable->Open();
            m.LogTable->Last();
            w->DBLogGridView->SetDataSource(m.DsLog);
            w->DBMemo1->SetDataSource(m.DsLog);
            QCoreApplication::processEvents();
            TYesPrompts yes;
            tilo::TPrompts* previousPrompts = tilo::SetPrompts(&yes);
            w->rgCleanUp->SetItemIndex(0);
            {
                uint16_t y, mo, d, h, mi, sec, ms;
                const classlib::TDateTime limit = benchkit::ReceiverRowOf(third, n).Utc;
                classlib::DecodeDate(limit, y, mo, d);
                classlib::DecodeTime(limit, h, mi, sec, ms);
                w->DTPCleanup->setDateTime(QDateTime(QDate(y, mo, d), QTime(h, mi, sec)));
            }
            w->cbCompact->setChecked(true);
            std::unique_ptr<TStallMeter> meter;
            std::unique_ptr<TMemory> memory;
            const auto compact = w->CompactLogDatabase;
            w->CompactLogDatabase = [&](orq::TORQDatabase& Db) {
                deletePeak = memory->Peak;
                compactFrom = ResidentMB();
                const auto c = Clock::now();
                meter->Compacting = meter->Touched = true;
                compact(Db);
                meter->Compacting = false;
                meter->Touched = true;
                compactS = Seconds(c);
            };
            sizeBefore = MB("TILO_DB.ORQ");
            const int64_t records = m.LogTable->RecordCount();
            const auto t = Clock::now();
            {
                memory = std::make_unique<TMemory>();
                meter = std::make_unique<TStallMeter>();
                try {
                    w->sbCleanupClick();
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "clean-up: %s\n", e.what());
                }
                QCoreApplication::processEvents();
                memory->Stop();
                peak = memory->Peak;
                before = memory->Before;
                memory.reset();
                deleteStall = meter->Longest[0];
                compactStall = meter->Longest[1];
                meter.reset();
            }
            const double all = Seconds(t);
            deleteS = compactS >= 0 ? all - compactS : all;
            sizeAfter = MB("TILO_DB.ORQ");
            left = m.LogTable->RecordCount();
            deleted = records - left;
            tilo::SetPrompts(previousPrompts);
            w.reset();
            module.reset();
            orq::SetUserInterface(previousUi);
        }
        {
            // A fresh file holding the same rows: those the clean-up kept (the UNID ones
            // before the limit and every one from it on), written as the log is.
            TFolder folder("fresh");
            std::vector<int64_t> kept;
            for (int64_t i = 0; i < n; ++i)
                if (i >= third || benchkit::ReceiverRowOf(i, n).Station == "UNID") kept.push_back(i);
            auto module = std::make_unique<tilo::TDataModule1>();
            orq::TORQTable t(nullptr);
            t.SetDatabaseName("NAVTEX");
            t.SetTableName("NAVTEXLOG");
            t.Open();
            for (size_t k = 0; k < kept.size(); ++k) {
                if (k % 5000 == 0) module->ORQDB->StartTransaction();
                t.Append();
                benchkit::SetReceiverRow(t, benchkit::ReceiverRowOf(kept[k], n));
                t.Post();
                if (k % 5000 == 4999 || k + 1 == kept.size()) module->ORQDB->Commit(true);
            }
            t.Close();
            module.reset();
            sizeFresh = MB("TILO_DB.ORQ");
        }
    }
    std::printf("\nclean-up of the oldest third of %d messages (%lld deleted, %lld left) with compaction:\n", n,
                static_cast<long long>(deleted), static_cast<long long>(left));
    std::printf("  deletion %.2f s, longest stall %lld ms; compaction %.2f s, longest stall %lld ms\n", deleteS,
                static_cast<long long>(deleteStall), compactS, static_cast<long long>(compactStall));
    std::printf("  peak resident %.1f MB (%.1f MB before the clean-up, %.1f MB at most while deleting, %.1f MB "
                "when the compaction began)\n",
                peak, before, deletePeak, compactFrom);
    std::printf("  file %.2f MB before, %.2f MB after; a fresh file of the same rows %.2f MB\n", sizeBefore, sizeAfter,
                sizeFresh);
    State.counters["delete_s"] = deleteS;
    State.counters["compact_s"] = compactS;
    State.counters["delete_stall_ms"] = static_cast<double>(deleteStall);
    State.counters["compact_stall_ms"] = static_cast<double>(compactStall);
    State.counters["peak_MB"] = peak;
    State.counters["MB_after"] = sizeAfter;
    State.counters["MB_fresh"] = sizeFresh;
}

const bool GRegistered = [] {
    for (const int rows : CleanupRows())
        benchmark::RegisterBenchmark("CleanUpAndCompact", CleanUpAndCompact)
            ->Arg(rows)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace
