// Compacting the message log database, side by side with SQLite's VACUUM in the same run,
// on a disk-backed folder: 20,000 log-shaped records (date key IDX_DT, station index, texts
// of 80 to 700 bytes, as bench_disklog makes them), the oldest half deleted, then the file
// rebuilt: TORQDatabase::CompactDatabase against VACUUM of the same rows. Then the engine's
// repair of the same file (marked as not closed properly) by RepairDatabase.
//
// Counters: compact_s, repair_s (engine), vacuum_s (SQLite), the sizes before and after in
// MB. At exit one line gives the compact / VACUUM ratio and the size ratio after.
//
// TILO_BENCH_DIR names the folder (the current directory): a tmpfs measures nothing.
// TILO_BENCH_ROWS sets the record count (20,000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchFolder.h"
#include "LogKit.h"
#include "classlib/DB.h"
#include "classlib/DBFields.h"
#include "engine/access/ORQLocalEngine.h"
#include "engine/access/ORQMain.h"
#include "engine/access/ORQTable.h"
#include "engine/storage/ORQDiskEngine.h"

namespace {

using namespace orq;
using Clock = std::chrono::steady_clock;

constexpr int Batch = 1000;

int Rows() {
    const char* e = std::getenv("TILO_BENCH_ROWS");
    const int n = e != nullptr ? std::atoi(e) : 20000;
    return n < Batch ? Batch : n / Batch * Batch;
}

std::filesystem::path BenchDir(const std::string& Mode) { return FreshBenchDir("compact-" + Mode); }

double Since(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }


double MB(const std::filesystem::path& File) { return static_cast<double>(std::filesystem::file_size(File)) / 1e6; }

struct Figures {
    double Compact = 0, Repair = 0, Vacuum = 0;
    double EngineBefore = 0, EngineAfter = 0, SqliteBefore = 0, SqliteAfter = 0;
} GFigures;

// ---- the engine ----------------------------------------------------------------------

void Engine(benchmark::State& State) {
    const std::filesystem::path dir = BenchDir("engine");
    const std::string file = (dir / "TILO_DB.ORQ").string();
    const int rows = Rows();
    for (auto _ : State) {
        std::filesystem::remove(file);
        StartEngine();
        {
            TORQLocalSession s;
            s.DatabaseName = "ORQDB";
            s.DatabaseFileName = file;
            s.CreateDatabase();
        }
        TORQDatabase db(nullptr);
        db.SetDatabaseName("ORQDB");
        db.SetDatabaseFileName(file);
        db.SilentMode = true;
        db.Open();
        benchkit::FillEngineHalfDeletedLog(db, rows, Batch);
        db.Close();
        GFigures.EngineBefore = MB(file);
        auto t = Clock::now();
        if (!db.CompactDatabase()) std::abort();
        GFigures.Compact = Since(t);
        GFigures.EngineAfter = MB(file);
        // The same file marked as not closed properly (its header's state byte).
        {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(42);
            f.put(1);
        }
        t = Clock::now();
        std::string errorText;
        db.RepairDatabase(errorText);
        GFigures.Repair = Since(t);
        db.Open();
        TORQTable log;
        log.SetDatabaseName("ORQDB");
        log.SetTableName("NAVTEXLOG");
        log.Open();
        if (log.RecordCount() != rows - rows / 2) std::abort();
        log.Close();
        db.Close();
        StopEngine();
    }
    State.counters["compact_s"] = GFigures.Compact;
    State.counters["repair_s"] = GFigures.Repair;
    State.counters["MB_before"] = GFigures.EngineBefore;
    State.counters["MB_after"] = GFigures.EngineAfter;
    std::filesystem::remove_all(dir);
}

// ---- SQLite --------------------------------------------------------------------------

void Sqlite(benchmark::State& State) {
    const std::filesystem::path dir = BenchDir("sqlite");
    const std::string file = (dir / "log.sqlite").string();
    const int rows = Rows();
    for (auto _ : State) {
        std::filesystem::remove(file);
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        benchkit::FillSqliteHalfDeletedLog(db, rows);
        GFigures.SqliteBefore = MB(file);
        auto t = Clock::now();
        benchkit::ExecSqlite(db, "VACUUM");
        GFigures.Vacuum = Since(t);
        sqlite3_close(db);
        GFigures.SqliteAfter = MB(file);
    }
    State.counters["vacuum_s"] = GFigures.Vacuum;
    State.counters["MB_before"] = GFigures.SqliteBefore;
    State.counters["MB_after"] = GFigures.SqliteAfter;
    std::filesystem::remove_all(dir);
}

BENCHMARK(Engine)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Sqlite)->Iterations(1)->Unit(benchmark::kSecond);

// The ratios, once both ran.
struct TRatios {
    ~TRatios() {
        if (GFigures.Vacuum <= 0 || GFigures.Compact <= 0) return;
        std::printf(
            "compact %.3f s / VACUUM %.3f s = %.2f; repair %.3f s; MB engine %.2f -> %.2f, SQLite %.2f -> %.2f; "
            "engine after / SQLite after = %.2f\n",
            GFigures.Compact, GFigures.Vacuum, GFigures.Compact / GFigures.Vacuum, GFigures.Repair,
            GFigures.EngineBefore, GFigures.EngineAfter, GFigures.SqliteBefore, GFigures.SqliteAfter,
            GFigures.SqliteAfter > 0 ? GFigures.EngineAfter / GFigures.SqliteAfter : 0.0);
    }
} GRatios;

}  // namespace
