// The rebuilds beside SQLite in one run, on a disk-backed folder:
// - compaction of the message log (TORQDatabase::CompactDatabase against VACUUM) at
//   100,000 and 1,000,000 messages: the receiver's NAVTEXLOG with its four indexes (IDX_DT,
//   IDX_LETTER, IDX_AREA, IDX_FREQ), 40 stations over three years, texts of 80 to 700
//   bytes, the oldest half deleted, then the file rebuilt; SQLite has the same rows and
//   indexes;
// - restructure of a 100,000-row station table widening IDTEXT from VARCHAR(100) to 300
//   with two indexes (RestructureTableSimple against SQLite's rebuild in one transaction:
//   CREATE, INSERT ... SELECT, DROP, RENAME, the indexes), as bench_tablelog does it.
//
// Each source file is built once and kept in the cache folder across runs (building the
// 1,000,000-message files takes minutes); every timed run works on a fresh copy of it.
// Figures are medians of TILO_BENCH_REPEAT runs (3). Peak memory is the process's resident
// size at its highest while the operation runs (sampled every 10 ms), and its rise over
// what the process held before it. At exit a table gives each figure beside SQLite's and
// the ratio.
//
// TILO_BENCH_DIR names the folder (the current directory): a tmpfs measures nothing.
// TILO_BENCH_CACHE the cache folder (<TILO_BENCH_DIR>/orq-bench-rebuild-cache).
// TILO_BENCH_COMPACT_ROWS a comma-separated list of message counts (100000,1000000).
// TILO_BENCH_RESTRUCTURE_ROWS the station table's size (100,000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BenchFolder.h"
#include "LogKit.h"
#include "PeakMemory.h"
#include "classlib/DB.h"
#include "classlib/DBFields.h"
#include "engine/access/ORQLocalEngine.h"
#include "engine/access/ORQMain.h"
#include "engine/access/ORQTable.h"
#include "engine/storage/ORQDiskEngine.h"

namespace {

using namespace orq;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Rows per transaction for the engine fills; CompactRows also rounds message counts down to a
// multiple of it and drops counts below two of them.
constexpr int Batch = 1000;

// A value that atoi cannot read gives 0, and any result under Min, that 0 included, is raised to
// Min; for example TILO_BENCH_REPEAT=0 or "abc" gives 1.
int EnvInt(const char* Name, int Default, int Min) {
    const char* e = std::getenv(Name);
    const int n = e != nullptr ? std::atoi(e) : Default;
    return n < Min ? Min : n;
}

// Set during static initialisation, before any benchmark runs, so every benchmark does at least
// one timed run.
const int Repeat = EnvInt("TILO_BENCH_REPEAT", 3, 1);
// Never fewer than 1000 stations.
const int RestructureRows = EnvInt("TILO_BENCH_RESTRUCTURE_ROWS", 100000, 1000);

// Items below 2 * Batch (2000) are dropped without notice and the rest are rounded down to whole
// batches: "150500,1500" yields only 150000. A list with no usable item registers no compaction
// benchmarks.
std::vector<int> CompactRows() {
    const char* e = std::getenv("TILO_BENCH_COMPACT_ROWS");
    std::stringstream list(e != nullptr ? e : "100000,1000000");
    std::vector<int> rows;
    for (std::string item; std::getline(list, item, ',');)
        if (const int n = std::atoi(item.c_str()); n >= 2 * Batch) rows.push_back(n / Batch * Batch);
    return rows;
}

// TILO_BENCH_CACHE wins over TILO_BENCH_DIR. The folder is created on every call, so callers can
// rely on it existing.
fs::path CacheDir() {
    const char* cache = std::getenv("TILO_BENCH_CACHE");
    const char* where = std::getenv("TILO_BENCH_DIR");
    fs::path dir = cache != nullptr ? fs::path(cache)
                                    : fs::path(where != nullptr ? where : ".") / "orq-bench-rebuild-cache";
    fs::create_directories(dir);
    return dir;
}

// Elapsed wall time in seconds on the steady clock, which is unaffected by changes to the system
// clock.
double Since(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }
// Decimal megabytes (1e6 bytes), matching the MB in the report columns.
double MB(const fs::path& File) { return static_cast<double>(fs::file_size(File)) / 1e6; }

// ---- peak memory ------------------------------------------------------------------


// ---- figures ----------------------------------------------------------------------

struct TFigure {
    // One entry per timed run, in run order; the medians are taken over them.
    std::vector<double> Seconds, PeakMB, RiseMB;
    // Overwritten on each run, so these hold the last run's file sizes.
    double SizeBefore = 0, SizeAfter = 0;
    // Stops the memory sampler before reading its peak, so the figure covers only the span since
    // the TMemory was made. The rise is clamped at zero, so a peak below the starting size records
    // 0 rather than a negative value.
    void Add(double S, TMemory& M) {
        M.Stop();
        Seconds.push_back(S);
        PeakMB.push_back(M.Peak);
        RiseMB.push_back(std::max(0.0, M.Peak - M.Before));
    }
    // Sorts a copy, so the recorded order is kept. With an even count it returns the upper of the
    // two middle values: {1,2,3,4} gives 3. With no runs it gives 0.
    static double Median(std::vector<double> V) {
        if (V.empty()) return 0;
        std::sort(V.begin(), V.end());
        return V[V.size() / 2];
    }
};
// Keyed by (work, "engine" / "sqlite").
std::map<std::pair<std::string, std::string>, TFigure> GFigures;

// ---- the message log ----------------------------------------------------------------



void CreateEngineFile(const std::string& File) {
    // The path is cleared first so the session creates the database on an empty path.
    fs::remove(File);
    TORQLocalSession s;
    s.DatabaseName = "ORQDB";
    s.DatabaseFileName = File;
    s.CreateDatabase();
}

// Only names the database and file; each caller decides whether to Open before acting, and
// CompactEngine compacts without opening.
void OpenEngine(TORQDatabase& Db, const std::string& File) {
    Db.SetDatabaseName("ORQDB");
    Db.SetDatabaseFileName(File);
    Db.SilentMode = true;
}

// The engine's log of Rows messages, the oldest half deleted.
void BuildEngineLog(const std::string& File, int Rows) {
    // The engine is started and stopped around each build. The braces below end the database
    // object's life before StopEngine runs.
    StartEngine();
    CreateEngineFile(File);
    {
        TORQDatabase db(nullptr);
        OpenEngine(db, File);
        db.Open();
        // Inserts Rows messages, deletes Rows / 2 of them, and passes Batch along with them.
        benchkit::FillEngineReceiverLog(db, Rows, Rows / 2, Batch);
        db.Close();
    }
    StopEngine();
}

using benchkit::ExecSqlite;
// A short alias used by every SQLite step in this file.
void Exec(sqlite3* Db, const char* Sql) { ExecSqlite(Db, Sql); }

void BuildSqliteLog(const std::string& File, int Rows) {
    // Removing first makes sqlite3_open create a new file, so the fill never lands on top of an
    // older database at the same path.
    fs::remove(File);
    sqlite3* db = nullptr;
    sqlite3_open(File.c_str(), &db);
    benchkit::FillSqliteReceiverLog(db, Rows, Rows / 2);
    sqlite3_close(db);
}

// The cached source: built into a temporary name and renamed, so a cut build is never
// taken for a finished one.
fs::path CachedSource(const std::string& Name, const std::function<void(const std::string&)>& Build) {
    // Any existing file of that name is reused without checking its contents. Delete the cache
    // folder after changing a builder or the fill rules.
    const fs::path file = CacheDir() / Name;
    if (fs::exists(file)) return file;
    const fs::path building = CacheDir() / (Name + ".building");
    const auto t = Clock::now();
    Build(building.string());
    // Only a build that returned is renamed. A leftover ".building" file from an interrupted run
    // is simply rebuilt, because every builder here removes its target first.
    fs::rename(building, file);
    std::fprintf(stderr, "built %s in %.1f s\n", file.string().c_str(), Since(t));
    return file;
}

void CompactEngine(benchmark::State& State) {
    // The message count given with Arg in RegisterAll.
    const int rows = static_cast<int>(State.range(0));
    // The count is part of the cache name, so each size keeps its own source file.
    const fs::path source = CachedSource("receiverlog-" + std::to_string(rows) + ".orq",
                                         [rows](const std::string& F) { BuildEngineLog(F, rows); });
    const fs::path dir = FreshBenchDir("rebuild-compact-engine");
    const std::string file = (dir / "TILO_DB.ORQ").string();
    // A reference into the global map. It stays valid while other entries are added, because
    // std::map never moves its nodes.
    TFigure& f = GFigures[{"compact " + std::to_string(rows), "engine"}];
    // Iterations(1) makes this body run once. The inner loop supplies the Repeat runs that the
    // medians use.
    for (auto _ : State) {
        for (int run = 0; run < Repeat; ++run) {
            // copy_file with default options fails if the target exists, so the previous run's
            // file is removed first.
            fs::remove(file);
            fs::copy_file(source, file);
            f.SizeBefore = MB(file);
            // The engine is started fresh for each run, so no engine state carries over from the
            // previous run into the timing.
            StartEngine();
            {
                TORQDatabase db(nullptr);
                OpenEngine(db, file);
                // Memory sampling spans from here to f.Add, so the verification that follows is
                // not counted in the peak.
                TMemory m;
                const auto t = Clock::now();
                // A failed compaction aborts the whole process instead of recording a time.
                if (!db.CompactDatabase()) std::abort();
                const double s = Since(t);
                    f.Add(s, m);
                // Opened only after timing, to check that the compaction kept exactly the
                // surviving messages.
                db.Open();
                TORQTable log;
                log.SetDatabaseName("ORQDB");
                log.SetTableName("NAVTEXLOG");
                log.Open();
                // Surviving messages are rows - rows / 2; for 100000 that is 50000. Counts are
                // whole batches, so the halving is exact.
                if (log.RecordCount() != rows - rows / 2) std::abort();
                log.Close();
                db.Close();
            }
            StopEngine();
            f.SizeAfter = MB(file);
        }
    }
    // Time and peak are medians; MB_after is the last run's size.
    State.counters["compact_s"] = TFigure::Median(f.Seconds);
    State.counters["peak_MB"] = TFigure::Median(f.PeakMB);
    State.counters["MB_after"] = f.SizeAfter;
}

void CompactSqlite(benchmark::State& State) {
    const int rows = static_cast<int>(State.range(0));
    const fs::path source = CachedSource("receiverlog-" + std::to_string(rows) + ".sqlite",
                                         [rows](const std::string& F) { BuildSqliteLog(F, rows); });
    const fs::path dir = FreshBenchDir("rebuild-compact-sqlite");
    const std::string file = (dir / "log.sqlite").string();
    TFigure& f = GFigures[{"compact " + std::to_string(rows), "sqlite"}];
    for (auto _ : State) {
        for (int run = 0; run < Repeat; ++run) {
            fs::remove(file);
            fs::copy_file(source, file);
            f.SizeBefore = MB(file);
            sqlite3* db = nullptr;
            sqlite3_open(file.c_str(), &db);
            // A rollback journal and full sync are set on every run, the same settings the station
            // builder uses.
            Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
            TMemory m;
            const auto t = Clock::now();
            Exec(db, "VACUUM");
            const double s = Since(t);
            f.Add(s, m);
            sqlite3_close(db);
            // Read after sqlite3_close, once the connection is closed.
            f.SizeAfter = MB(file);
        }
    }
    State.counters["vacuum_s"] = TFigure::Median(f.Seconds);
    State.counters["peak_MB"] = TFigure::Median(f.PeakMB);
    State.counters["MB_after"] = f.SizeAfter;
}

// ---- the station table --------------------------------------------------------------

using benchkit::IdText;
using benchkit::Numbered;

// Same sequence as BuildEngineLog, with the station table created by name before it is filled.
void BuildEngineStations(const std::string& File, int Rows) {
    StartEngine();
    CreateEngineFile(File);
    {
        TORQDatabase db(nullptr);
        OpenEngine(db, File);
        db.Open();
        benchkit::CreateEngineStations("ORQDB");
        benchkit::FillEngineStations(db, Rows, Batch);
        db.Close();
    }
    StopEngine();
}

// Row r gets NAVAREA r % 16 + 1, IDLETTER cycling from A to Z, and FREQ r. For r = 27 that is
// NAVAREA 12, letter 'B', FREQ 27.
void BuildSqliteStations(const std::string& File, int Rows) {
    fs::remove(File);
    sqlite3* db = nullptr;
    sqlite3_open(File.c_str(), &db);
    Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
    Exec(db, "CREATE TABLE STATIONS (NAVAREA SMALLINT, IDLETTER VARCHAR(1), LOCATION VARCHAR(50), "
             "IDTEXT VARCHAR(100), UNIQUEID VARCHAR(100), FREQ INTEGER)");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO STATIONS VALUES (?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
    // All rows go in one transaction, so the fill costs one commit rather than one per row.
    Exec(db, "BEGIN");
    for (int r = 0; r < Rows; ++r) {
        const std::string letter(1, static_cast<char>('A' + r % 26)), loc = Numbered("LOC", r), id = IdText(r),
                                                                        uid = Numbered("U", r);
        sqlite3_bind_int(ins, 1, r % 16 + 1);
        // SQLITE_TRANSIENT makes SQLite copy each text, because the strings are destroyed at the
        // end of every loop pass.
        sqlite3_bind_text(ins, 2, letter.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, loc.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 5, uid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 6, r);
        if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
        // Resetting lets the one prepared statement be reused; all six parameters are rebound
        // before the next step.
        sqlite3_reset(ins);
    }
    Exec(db, "COMMIT");
    sqlite3_finalize(ins);
    // The indexes are built after the fill, so the inserts do not maintain them row by row.
    Exec(db, "CREATE INDEX IDX_NAVLOC ON STATIONS (NAVAREA, IDLETTER, LOCATION); "
             "CREATE UNIQUE INDEX IDX_UID ON STATIONS (UNIQUEID)");
    sqlite3_close(db);
}

void RestructureEngine(benchmark::State& State) {
    const fs::path source = CachedSource("stations-" + std::to_string(RestructureRows) + ".orq",
                                         [](const std::string& F) { BuildEngineStations(F, RestructureRows); });
    const fs::path dir = FreshBenchDir("rebuild-restructure-engine");
    const std::string file = (dir / "TILO_DB.ORQ").string();
    TFigure& f = GFigures[{"restructure " + std::to_string(RestructureRows), "engine"}];
    for (auto _ : State) {
        for (int run = 0; run < Repeat; ++run) {
            fs::remove(file);
            fs::copy_file(source, file);
            StartEngine();
            {
                TORQDatabase db(nullptr);
                OpenEngine(db, file);
                // Only the database is opened. The table stays closed while it is restructured and
                // is opened afterwards for the checks.
                db.Open();
                TORQTable st;
                st.SetDatabaseName("ORQDB");
                st.SetTableName("STATIONS");
                TMemory m;
                const auto t = Clock::now();
                // Reading the current definitions falls inside the timed span. Only IDTEXT's size
                // is then changed in the restructure definitions.
                st.FieldDefs().Update();
                st.RestructureFieldDefs().Find("IDTEXT")->Size = 300;
                if (!st.RestructureTableSimple()) std::abort();
                const double s = Since(t);
                    f.Add(s, m);
                st.Open();
                // Aborts unless every row survived and IDTEXT now reports width 300.
                if (st.RecordCount() != RestructureRows || st.FieldByName("IDTEXT")->Size() != 300) std::abort();
                st.Close();
                db.Close();
            }
            StopEngine();
        }
    }
    State.counters["restructure_s"] = TFigure::Median(f.Seconds);
    State.counters["peak_MB"] = TFigure::Median(f.PeakMB);
}

void RestructureSqlite(benchmark::State& State) {
    const fs::path source = CachedSource("stations-" + std::to_string(RestructureRows) + ".sqlite",
                                         [](const std::string& F) { BuildSqliteStations(F, RestructureRows); });
    const fs::path dir = FreshBenchDir("rebuild-restructure-sqlite");
    const std::string file = (dir / "stations.sqlite").string();
    TFigure& f = GFigures[{"restructure " + std::to_string(RestructureRows), "sqlite"}];
    for (auto _ : State) {
        for (int run = 0; run < Repeat; ++run) {
            fs::remove(file);
            fs::copy_file(source, file);
            sqlite3* db = nullptr;
            sqlite3_open(file.c_str(), &db);
            // The same journal and sync settings as the build, so the rebuild commits durably.
            Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
            TMemory m;
            const auto t = Clock::now();
            // DROP TABLE also drops the old table's indexes, which frees their names so they can
            // be created again on the renamed table. The single BEGIN and COMMIT make the whole
            // rebuild one transaction.
            Exec(db,
                 "BEGIN;"
                 "CREATE TABLE STATIONS_NEW (NAVAREA SMALLINT, IDLETTER VARCHAR(1), LOCATION VARCHAR(50), "
                 "IDTEXT VARCHAR(300), UNIQUEID VARCHAR(100), FREQ INTEGER);"
                 "INSERT INTO STATIONS_NEW SELECT * FROM STATIONS;"
                 "DROP TABLE STATIONS;"
                 "ALTER TABLE STATIONS_NEW RENAME TO STATIONS;"
                 "CREATE INDEX IDX_NAVLOC ON STATIONS (NAVAREA, IDLETTER, LOCATION);"
                 "CREATE UNIQUE INDEX IDX_UID ON STATIONS (UNIQUEID);"
                 "COMMIT");
            const double s = Since(t);
            f.Add(s, m);
            sqlite3_close(db);
        }
    }
    State.counters["restructure_s"] = TFigure::Median(f.Seconds);
    State.counters["peak_MB"] = TFigure::Median(f.PeakMB);
}

// Each compaction size registers an engine and SQLite pair, both with a single iteration and
// seconds as the unit.
void RegisterAll() {
    for (const int rows : CompactRows()) {
        benchmark::RegisterBenchmark("CompactEngine", CompactEngine)->Arg(rows)->Iterations(1)->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark("CompactSqlite", CompactSqlite)->Arg(rows)->Iterations(1)->Unit(benchmark::kSecond);
    }
    benchmark::RegisterBenchmark("RestructureEngine", RestructureEngine)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("RestructureSqlite", RestructureSqlite)->Iterations(1)->Unit(benchmark::kSecond);
}
// The comma operator runs RegisterAll during static initialisation, before the benchmark main
// starts. The bool's value only serves to trigger the call.
const bool GRegistered = (RegisterAll(), true);

// The table, once every benchmark ran.
struct TReport {
    // Runs when GReport is destroyed at program exit, after every benchmark has finished. It pairs
    // the engine and SQLite figures of each work by name; a side with no figure prints 0. The
    // ratio is engine seconds over SQLite seconds: 2.4 against 1.2 gives 2.00, and 0 when the
    // SQLite median is 0.
    ~TReport() {
        std::map<std::string, std::pair<const TFigure*, const TFigure*>> rows;
        for (const auto& [key, figure] : GFigures)
            (key.second == "engine" ? rows[key.first].first : rows[key.first].second) = &figure;
        // Nothing is printed when no benchmark ran, for example when a filter excluded all of
        // them.
        if (rows.empty()) return;
        std::printf("\n%-22s %10s %10s %7s %12s %12s %12s %12s\n", "work (median s)", "engine", "SQLite", "ratio",
                    "eng peak MB", "eng rise MB", "sql peak MB", "sql rise MB");
        for (const auto& [work, pair] : rows) {
            const double e = pair.first ? TFigure::Median(pair.first->Seconds) : 0;
            const double s = pair.second ? TFigure::Median(pair.second->Seconds) : 0;
            std::printf("%-22s %10.3f %10.3f %7.2f %12.1f %12.1f %12.1f %12.1f\n", work.c_str(), e, s,
                        s > 0 ? e / s : 0.0, pair.first ? TFigure::Median(pair.first->PeakMB) : 0.0,
                        pair.first ? TFigure::Median(pair.first->RiseMB) : 0.0,
                        pair.second ? TFigure::Median(pair.second->PeakMB) : 0.0,
                        pair.second ? TFigure::Median(pair.second->RiseMB) : 0.0);
        }
    }
} GReport;

}  // namespace
