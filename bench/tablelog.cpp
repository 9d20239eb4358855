// The message log through the table component, side by side with SQLite in the same run,
// on a disk-backed folder: log-shaped records (ten fields, the memo among them, the date
// key IDX_DT and a station index) appended through TORQTable each committed, then as many
// in transactions of 1,000; the receiver's station-and-period filter and its text search
// on MSGTEXT, walked reading every field; every record's MSGTEXT read in date order (the
// memo through the field's AsString, the fastest of TILO_BENCH_MEMO_WALKS walks, 3); and
// the restructure of a 100,000-record station
// table widening a VARCHAR(100) to 300 with two indexes, against SQLite's rebuild (CREATE,
// INSERT ... SELECT, DROP, RENAME, the indexes; one transaction).
//
// Modes: SQLite with journal DELETE + synchronous FULL and with WAL + synchronous NORMAL,
// the engine with commit barriers (fdatasync) on and off. Counters are seconds per phase.
// At exit a table gives each phase's engine / SQLite ratio (barriers on against DELETE +
// FULL, off against WAL + NORMAL). bench_disklog runs the same appends at the storage
// level: its per-record figures beside these give the table component's share.
//
// TILO_BENCH_DIR names the folder (the current directory); TILO_BENCH_ROWS the records of
// each append phase (20,000); TILO_BENCH_RESTRUCTURE_ROWS the restructured table's size
// (100,000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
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
using benchkit::AddAdv;
using benchkit::AddAdvIndex;
using benchkit::ExecSqlite;
using benchkit::IdText;
using benchkit::Numbered;

// Reads an integer setting from the environment with std::atoi, so text that isn't a number reads
// as 0. The result is then raised to Min: TILO_BENCH_ROWS="abc" gives 0, which becomes 1000.
int EnvInt(const char* Name, int Default, int Min) {
    const char* e = std::getenv(Name);
    const int n = e != nullptr ? std::atoi(e) : Default;
    return n < Min ? Min : n;
}

// The count is rounded down to whole batches, e.g. 25,500 becomes 25,000. The batched phase can
// then end on i % Batch == Batch - 1 and commit every transaction it began.
const int Rows = EnvInt("TILO_BENCH_ROWS", 20000, 1000) / 1000 * 1000;
// Only held at 1000 or more, not rounded. The station table is filled and restructured whole, not
// in this file's own batches.
const int RestructureRows = EnvInt("TILO_BENCH_RESTRUCTURE_ROWS", 100000, 1000);
constexpr int Batch = 1000;
// At least one walk, so walk 0 always sets ReadMemo before any minimum is taken.
const int MemoWalks = EnvInt("TILO_BENCH_MEMO_WALKS", 3, 1);

// Each mode works in its own "tablelog-<mode>" folder, so SQLite's files and the engine's never
// share one.
std::filesystem::path BenchDir(const std::string& Mode) { return FreshBenchDir("tablelog-" + Mode); }

// Elapsed seconds on the steady clock, as a double, so a change to the wall clock can't skew a
// phase.
double Since(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

// 2026-01-01 00:00 as days since 1899-12-30; records are a minute apart.
constexpr double FirstDay = 46023.0;
// Turns a record number into a day number, 1440 minutes to a day. For example, Minute 60 gives
// FirstDay + 0.041666…, and Minute 1440 gives FirstDay + 1. Distinct minutes give distinct values,
// which the unique IDX_DT key needs.
double Days(int64_t Minute) { return FirstDay + static_cast<double>(Minute) / 1440.0; }

// One message: 40 stations over 21 NAVAREAs, letters A..Z, both frequencies, texts of 80
// to 700 bytes; every 97th carries a gale warning (what the text search looks for).
struct Message {
    // Day number as Days returns it; the engine stores it in a date-time field and SQLite in a
    // REAL.
    double Utc;
    int32_t Freq;
    double Qual;
    std::string Letter, Type, Number;
    // 0 to 20, from M % 21.
    int16_t Area;
    std::string Station, Text;
    int32_t Dist;
};

// Built only from M, so both engines append the same records. Worked for M = 30: Freq 490 (30 % 3
// == 0), Qual 30, Letter 'E' (30 % 26 == 4), Number "30", Area 9, Dist 210. Station and Text come
// from LogMessageOf.
Message MessageOf(int64_t M) {
    Message m;
    m.Utc = Days(M);
    m.Freq = M % 3 == 0 ? 490 : 518;
    m.Qual = static_cast<double>(M % 101);
    m.Letter = std::string(1, static_cast<char>('A' + M % 26));
    m.Type = "E";
    m.Number = std::to_string(M % 100);
    m.Area = static_cast<int16_t>(M % 21);
    benchkit::LogMessage text = benchkit::LogMessageOf(M);
    m.Station = std::move(text.Station);
    m.Text = std::move(text.Text);
    m.Dist = static_cast<int32_t>(M * 7 % 5000);
    return m;
}

// The receiver's station-and-period filter: FREQ, NAVAREA and letter over days 5 to 20.
constexpr int FilterFreq = 490, FilterArea = 3;
constexpr char FilterLetter = 'C';
const char* const FilterFrom = "2026-01-05";
const char* const FilterTo = "2026-01-20 23:59:59";
// The same bounds as FilterFrom and FilterTo, as day numbers for SQLite's bound parameters. The
// start is four days after FirstDay, and the end is one second before the end of the nineteenth
// day after it.
constexpr double FilterFromDays = FirstDay + 4, FilterToDays = FirstDay + 19 + 86399.0 / 86400.0;
const char* const SearchText = "GALE WARNING";

// Seconds for each phase, plus the counts that show each side walked the same records. Checksum
// gathers the values read but is never reported.
struct Result {
    double AppendEach = 0, AppendBatched = 0, BrowseStation = 0, BrowseText = 0, ReadMemo = 0, Restructure = 0;
    int64_t StationRows = 0, TextRows = 0, MemoRows = 0, MemoBytes = 0, Checksum = 0, Restructured = 0;
};

// Hands the phase seconds and record counts to Google Benchmark as counters; Checksum is left out.
void Report(benchmark::State& State, const Result& R) {
    State.counters["append_each_s"] = R.AppendEach;
    State.counters["append_tx1000_s"] = R.AppendBatched;
    State.counters["browse_station_s"] = R.BrowseStation;
    State.counters["browse_text_s"] = R.BrowseText;
    State.counters["read_memo_s"] = R.ReadMemo;
    State.counters["memo_rows"] = static_cast<double>(R.MemoRows);
    State.counters["memo_bytes"] = static_cast<double>(R.MemoBytes);
    State.counters["restructure_s"] = R.Restructure;
    State.counters["station_rows"] = static_cast<double>(R.StationRows);
    State.counters["text_rows"] = static_cast<double>(R.TextRows);
    State.counters["restructured_rows"] = static_cast<double>(R.Restructured);
}

// Every mode's result, and the ratio table printed at exit.
struct TResults {
    std::map<std::string, Result> ByMode;
    // Runs when static objects are destroyed, after every benchmark has stored its Result. The
    // table prints only if at least one engine/SQLite pair is present.
    ~TResults() {
        auto has = [&](const char* M) { return ByMode.count(M) != 0; };
        if (!(has("engine_barriers") && has("sqlite_delete_full")) && !(has("engine_nobarriers") && has("sqlite_wal")))
            return;
        struct Phase {
            const char* Name;
            // Pointer to the Result member holding this phase's seconds, read for each mode with
            // .*.
            double Result::*Field;
            // The browse and read phases see 2 * Rows, because each of the two append phases adds
            // Rows records.
            int Records;
        } phases[] = {{"append each committed", &Result::AppendEach, Rows},
                      {"append in tx of 1,000", &Result::AppendBatched, Rows},
                      {"browse station+period", &Result::BrowseStation, 2 * Rows},
                      {"browse text search", &Result::BrowseText, 2 * Rows},
                      {"read every memo", &Result::ReadMemo, 2 * Rows},
                      {"restructure 100->300", &Result::Restructure, RestructureRows}};
        std::printf("\n%-24s %11s %11s %7s   %11s %11s %7s\n", "phase (seconds)", "barriers", "DEL+FULL", "ratio",
                    "no barrier", "WAL+NORM", "ratio");
        for (const Phase& p : phases) {
            std::printf("%-24s", p.Name);
            for (auto [engine, sqlite] : {std::pair{"engine_barriers", "sqlite_delete_full"},
                                          std::pair{"engine_nobarriers", "sqlite_wal"}}) {
                // A pair with either side missing prints dashes, so one table serves runs filtered
                // to some modes.
                if (!has(engine) || !has(sqlite)) {
                    std::printf(" %11s %11s %7s  ", "-", "-", "-");
                    continue;
                }
                // has() was checked just above, so operator[] here never inserts an empty Result.
                const double e = ByMode[engine].*p.Field, s = ByMode[sqlite].*p.Field;
                // Engine time over SQLite time; 0 is printed when SQLite took no measurable time.
                // With e = 2.0 and s = 0.5, the ratio 4.00 means the engine took four times as
                // long.
                std::printf(" %11.3f %11.3f %7.2f  ", e, s, s > 0 ? e / s : 0.0);
            }
            std::printf("  (%d records)\n", p.Records);
        }
    }
} GResults;

// ---- SQLite --------------------------------------------------------------------------

void Exec(sqlite3* Db, const char* Sql) { ExecSqlite(Db, Sql); }

// Binds the ten values in NAVTEXLOG's column order. SQLITE_TRANSIENT makes SQLite copy each
// string, since m goes out of scope at return. Outside BEGIN, each step is its own committed
// transaction.
void SqliteInsert(sqlite3_stmt* Insert, int64_t Minute) {
    const Message m = MessageOf(Minute);
    sqlite3_bind_double(Insert, 1, m.Utc);
    sqlite3_bind_int(Insert, 2, m.Freq);
    sqlite3_bind_double(Insert, 3, m.Qual);
    sqlite3_bind_text(Insert, 4, m.Letter.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(Insert, 5, m.Type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(Insert, 6, m.Number.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(Insert, 7, m.Area);
    sqlite3_bind_text(Insert, 8, m.Station.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(Insert, 9, m.Text.c_str(), static_cast<int>(m.Text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(Insert, 10, m.Dist);
    // Any failed insert ends the run, for example a repeated UTCRECEIVED against the unique
    // IDX_DT.
    if (sqlite3_step(Insert) != SQLITE_DONE) std::abort();
    // Reset so the same prepared statement serves the next record; every parameter is bound again
    // on each call.
    sqlite3_reset(Insert);
}

// Steps a query reading every column in its own type; the rows and a checksum.
int64_t SqliteWalk(sqlite3* Db, const char* Sql, const std::vector<double>& Args, int64_t& Checksum) {
    // Args bind in order to ?1, ?2 and so on, all as doubles.
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(Db, Sql, -1, &q, nullptr) != SQLITE_OK) std::abort();
    for (size_t i = 0; i < Args.size(); ++i) sqlite3_bind_double(q, static_cast<int>(i) + 1, Args[i]);
    int64_t rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < sqlite3_column_count(q); ++c) {
            // Integers add their value and floats their truncated value. Text and anything else,
            // NULL included (0 bytes), adds its byte length.
            switch (sqlite3_column_type(q, c)) {
                case SQLITE_INTEGER: Checksum += sqlite3_column_int(q, c); break;
                case SQLITE_FLOAT: Checksum += static_cast<int64_t>(sqlite3_column_double(q, c)); break;
                // column_text is called first so column_bytes gives the length of the text form.
                default: sqlite3_column_text(q, c); Checksum += sqlite3_column_bytes(q, c);
            }
        }
    }
    sqlite3_finalize(q);
    return rows;
}

// Builds and fills STATIONS with IDTEXT as VARCHAR(Width). All N rows go in one transaction, and
// both indexes are built after the fill. NAVAREA runs 1 to 16 (r % 16 + 1).
void SqliteStations(sqlite3* Db, int N, int Width) {
    const std::string create = "CREATE TABLE STATIONS (NAVAREA SMALLINT, IDLETTER VARCHAR(1), LOCATION VARCHAR(50), "
                               "IDTEXT VARCHAR(" + std::to_string(Width) + "), UNIQUEID VARCHAR(100), FREQ INTEGER)";
    Exec(Db, create.c_str());
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO STATIONS VALUES (?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
    Exec(Db, "BEGIN");
    for (int r = 0; r < N; ++r) {
        const std::string letter(1, static_cast<char>('A' + r % 26)), loc = Numbered("LOC", r),
            id = IdText(r), uid = Numbered("U", r);
        sqlite3_bind_int(ins, 1, r % 16 + 1);
        sqlite3_bind_text(ins, 2, letter.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, loc.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 5, uid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 6, r);
        if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
        sqlite3_reset(ins);
    }
    Exec(Db, "COMMIT");
    sqlite3_finalize(ins);
    Exec(Db, "CREATE INDEX IDX_NAVLOC ON STATIONS (NAVAREA, IDLETTER, LOCATION); "
             "CREATE UNIQUE INDEX IDX_UID ON STATIONS (UNIQUEID)");
}

void Sqlite(benchmark::State& State) {
    // Arg 0 runs journal DELETE with synchronous FULL; arg 1 runs WAL with synchronous NORMAL.
    const bool wal = State.range(0) != 0;
    const std::string mode = wal ? "sqlite_wal" : "sqlite_delete_full";
    const std::filesystem::path dir = BenchDir(mode);
    Result r;
    // Registered with Iterations(1), so the body runs once and r holds that single run.
    for (auto _ : State) {
        sqlite3* db = nullptr;
        sqlite3_open((dir / "log.sqlite").string().c_str(), &db);
        // The journal mode and sync level are set before any table exists, so every phase runs
        // under them.
        Exec(db, wal ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"
                     : "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
        Exec(db,
             "CREATE TABLE NAVTEXLOG (UTCRECEIVED REAL, FREQ INTEGER, SIGQUAL REAL, IDLETTER VARCHAR(1), "
             "MSGTYPE VARCHAR(1), MSGNUMBER VARCHAR(4), NAVAREA SMALLINT, STATION VARCHAR(75), MSGTEXT TEXT, "
             "DIST INTEGER);"
             "CREATE UNIQUE INDEX IDX_DT ON NAVTEXLOG (UTCRECEIVED);"
             "CREATE INDEX IDX_ST ON NAVTEXLOG (STATION)");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO NAVTEXLOG VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
        auto t = Clock::now();
        // No BEGIN is issued, so each insert commits on its own.
        for (int64_t i = 0; i < Rows; ++i) SqliteInsert(insert, i);
        r.AppendEach = Since(t);
        t = Clock::now();
        // Minutes continue from Rows, so the second phase's UTCRECEIVED values follow the first's
        // and stay unique.
        for (int64_t i = 0; i < Rows; ++i) {
            if (i % Batch == 0) Exec(db, "BEGIN");
            SqliteInsert(insert, Rows + i);
            if (i % Batch == Batch - 1) Exec(db, "COMMIT");
        }
        r.AppendBatched = Since(t);
        sqlite3_finalize(insert);
        t = Clock::now();
        // The fixed filter values go into the SQL text; only the two date bounds are bound, as ?1
        // and ?2.
        const std::string station = "SELECT * FROM NAVTEXLOG WHERE FREQ=" + std::to_string(FilterFreq) +
                                    " AND NAVAREA=" + std::to_string(FilterArea) + " AND IDLETTER='" +
                                    std::string(1, FilterLetter) + "' AND UTCRECEIVED>=?1 AND UTCRECEIVED<=?2";
        r.StationRows = SqliteWalk(db, station.c_str(), {FilterFromDays, FilterToDays}, r.Checksum);
        r.BrowseStation = Since(t);
        // The search is an exact, case-sensitive substring test, as the receiver's.
        t = Clock::now();
        const std::string text = std::string("SELECT * FROM NAVTEXLOG WHERE instr(MSGTEXT, '") + SearchText + "') > 0";
        r.TextRows = SqliteWalk(db, text.c_str(), {}, r.Checksum);
        r.BrowseText = Since(t);
        // Each walk reads the same rows, so rows and bytes are simply overwritten. ReadMemo keeps
        // the fastest walk.
        for (int walk = 0; walk < MemoWalks; ++walk) {
            t = Clock::now();
            sqlite3_stmt* q = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT MSGTEXT FROM NAVTEXLOG ORDER BY UTCRECEIVED", -1, &q, nullptr) !=
                SQLITE_OK)
                std::abort();
            int64_t rows = 0, bytes = 0;
            while (sqlite3_step(q) == SQLITE_ROW) {
                sqlite3_column_text(q, 0);
                bytes += sqlite3_column_bytes(q, 0);
                ++rows;
            }
            sqlite3_finalize(q);
            const double s = Since(t);
            if (walk == 0 || s < r.ReadMemo) r.ReadMemo = s;
            r.MemoRows = rows;
            r.MemoBytes = bytes;
        }
        // The station table is built and filled before the clock starts, so only the rebuild is
        // timed.
        SqliteStations(db, RestructureRows, 100);
        t = Clock::now();
        // Dropping STATIONS also drops its indexes, so both are created again on the renamed
        // table, all inside the one transaction.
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
        r.Restructure = Since(t);
        int64_t ignored = 0;
        // Counts the rows that survived the rebuild; the checksum from this walk is thrown away.
        r.Restructured = SqliteWalk(db, "SELECT FREQ FROM STATIONS", {}, ignored);
        // In WAL mode the log is copied back into the database and truncated before closing.
        if (wal) Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
    }
    Report(State, r);
    GResults.ByMode[mode] = r;
    // The folder is removed after the run, so nothing carries over to the next invocation.
    std::filesystem::remove_all(dir);
}

// ---- The engine ----------------------------------------------------------------------


// Reads every field of the current record in its own type, the memo included.
int64_t ReadAll(classlib::TDataSet& Ds) {
    // Integers and smallints add their value; floats and date-times add their truncated value, so
    // 46023.5 adds 46023. Every other type, the memo included, adds the length of AsString.
    int64_t sum = 0;
    for (classlib::TField* f : Ds.Fields()) {
        switch (f->DataType()) {
            case classlib::ftInteger:
            case classlib::ftSmallint: sum += f->AsInteger(); break;
            case classlib::ftFloat: sum += static_cast<int64_t>(f->AsFloat()); break;
            case classlib::ftDateTime: sum += static_cast<int64_t>(f->AsDateTime()); break;
            default: sum += static_cast<int64_t>(f->AsString().size());
        }
    }
    return sum;
}

// Field positions 0 to 9 follow the AddAdv order in Engine, so the order here and there must
// change together. Each Post stores one record.
void Fill(TORQTable& T, int64_t Minute) {
    const Message m = MessageOf(Minute);
    T.Append();
    T.Fields()[0]->SetAsDateTime(m.Utc);
    T.Fields()[1]->SetAsInteger(m.Freq);
    T.Fields()[2]->SetAsFloat(m.Qual);
    T.Fields()[3]->SetAsString(m.Letter);
    T.Fields()[4]->SetAsString(m.Type);
    T.Fields()[5]->SetAsString(m.Number);
    T.Fields()[6]->SetAsInteger(m.Area);
    T.Fields()[7]->SetAsString(m.Station);
    T.Fields()[8]->SetAsString(m.Text);
    T.Fields()[9]->SetAsInteger(m.Dist);
    T.Post();
}

void Engine(benchmark::State& State) {
    // Arg 1 runs with commit barriers, arg 0 without; both are compared against the SQLite modes
    // in GResults.
    const bool barriers = State.range(0) != 0;
    const std::string mode = barriers ? "engine_barriers" : "engine_nobarriers";
    const std::filesystem::path dir = BenchDir(mode);
    Result r;
    for (auto _ : State) {
        // The engine is started and stopped around each iteration, and all tables and the database
        // are scoped inside those two calls.
        StartEngine();
        {
            // The session lives only in this block, so it is gone before TORQDatabase opens the
            // same file.
            TORQLocalSession s;
            s.DatabaseName = "ORQDB";
            s.DatabaseFileName = (dir / "TILO_DB.ORQ").string();
            s.CreateDatabase();
        }
        {
            TORQDatabase db(nullptr);
            db.SetDatabaseName("ORQDB");
            db.SetDatabaseFileName((dir / "TILO_DB.ORQ").string());
            db.Open();
            // The page manager took its barrier setting at the open.
            if (auto* d = dynamic_cast<TORQDiskDatabaseData*>(db.Handle()->DatabaseData)) {
                d->CommitBarriers = barriers;
                if (d->DiskPageManager() != nullptr) d->DiskPageManager()->CommitBarriers = barriers;
            }
            {
                // This table object only defines NAVTEXLOG and is destroyed after CreateTable; the
                // data is handled through log below.
                TORQTable t;
                t.SetDatabaseName("ORQDB");
                t.SetTableName("NAVTEXLOG");
                AddAdv(t, "UTCRECEIVED", aftDateTime);
                AddAdv(t, "FREQ", aftInteger);
                AddAdv(t, "SIGQUAL", aftDouble);
                AddAdv(t, "IDLETTER", aftVarChar, 1);
                AddAdv(t, "MSGTYPE", aftVarChar, 1);
                AddAdv(t, "MSGNUMBER", aftVarChar, 4);
                AddAdv(t, "NAVAREA", aftSmallInt);
                AddAdv(t, "STATION", aftVarChar, 75);
                AddAdv(t, "MSGTEXT", aftMemo);
                AddAdv(t, "DIST", aftInteger);
                // The primary, unique date key; duplicate UTCRECEIVED values are refused, as in
                // SQLite's IDX_DT.
                AddAdvIndex(t, "IDX_DT", "UTCRECEIVED", classlib::ixPrimary | classlib::ixUnique);
                AddAdvIndex(t, "IDX_ST", "STATION", 0);
                t.CreateTable();
            }
            TORQTable log;
            log.SetDatabaseName("ORQDB");
            log.SetTableName("NAVTEXLOG");
            // Opening on IDX_DT makes First/Next walk in date order, matching SQLite's ORDER BY
            // UTCRECEIVED in the memo phase.
            log.SetIndexName("IDX_DT");
            log.Open();
            auto t = Clock::now();
            for (int64_t i = 0; i < Rows; ++i) Fill(log, i);
            r.AppendEach = Since(t);
            t = Clock::now();
            for (int64_t i = 0; i < Rows; ++i) {
                // A transaction opens every 1,000 records and commits at the 1,000th. Rows is a
                // whole number of batches, so none is left open.
                if (i % Batch == 0) db.StartTransaction();
                Fill(log, Rows + i);
                if (i % Batch == Batch - 1) db.Commit(false);
            }
            r.AppendBatched = Since(t);
            t = Clock::now();
            // The engine's filter takes the date bounds as text, the same instants as
            // FilterFromDays and FilterToDays.
            log.SetFilterText("FREQ=" + std::to_string(FilterFreq) + " AND NAVAREA=" + std::to_string(FilterArea) +
                              " AND IDLETTER='" + std::string(1, FilterLetter) + "' AND UTCRECEIVED>='" + FilterFrom +
                              "' AND UTCRECEIVED<='" + FilterTo + "'");
            log.SetFiltered(true);
            for (log.First(); !log.Eof(); log.Next()) {
                r.Checksum += ReadAll(log);
                ++r.StationRows;
            }
            r.BrowseStation = Since(t);
            // The filter is switched off and its text cleared, so the next filtered walk applies
            // only the record event.
            log.SetFiltered(false);
            log.SetFilterText("");
            t = Clock::now();
            // The field pointer is fetched once and used by both the filter event and the memo
            // walks while log stays open.
            classlib::TField* text = log.FieldByName("MSGTEXT");
            log.SetOnFilterRecord([&](classlib::TDataSet*, bool& Accept) {
                // std::string::find is an exact, case-sensitive substring test, like SQLite's
                // instr above.
                Accept = text->AsString().find(SearchText) != std::string::npos;
            });
            log.SetFiltered(true);
            for (log.First(); !log.Eof(); log.Next()) {
                r.Checksum += ReadAll(log);
                ++r.TextRows;
            }
            r.BrowseText = Since(t);
            log.SetFiltered(false);
            log.SetOnFilterRecord(nullptr);
            // Paired with EnableControls after the walks, so the memo walks run with controls
            // disabled.
            log.DisableControls();
            for (int walk = 0; walk < MemoWalks; ++walk) {
                t = Clock::now();
                int64_t rows = 0, bytes = 0;
                for (log.First(); !log.Eof(); log.Next()) {
                    // The memo is read through the field's AsString and counted by byte length, as
                    // SQLite counts column_bytes.
                    bytes += static_cast<int64_t>(text->AsString().size());
                    ++rows;
                }
                const double s = Since(t);
                if (walk == 0 || s < r.ReadMemo) r.ReadMemo = s;
                r.MemoRows = rows;
                r.MemoBytes = bytes;
            }
            log.EnableControls();
            // log is closed before the station table is created and filled.
            log.Close();
            // The station table, filled in transactions (not timed), then widened as the
            // receiver does at start-up.
            benchkit::CreateEngineStations("ORQDB");
            benchkit::FillEngineStations(db, RestructureRows, Batch);
            TORQTable st;
            st.SetDatabaseName("ORQDB");
            st.SetTableName("STATIONS");
            // Timing starts before FieldDefs().Update(), so reading the current definitions is
            // part of the restructure time.
            t = Clock::now();
            st.FieldDefs().Update();
            st.RestructureFieldDefs().Find("IDTEXT")->Size = 300;
            // A failed restructure ends the run rather than reporting a time.
            if (!st.RestructureTableSimple()) std::abort();
            r.Restructure = Since(t);
            st.Open();
            r.Restructured = st.RecordCount();
            // The widened size is checked after reopening, so a restructure that left IDTEXT
            // unchanged aborts.
            if (st.FieldByName("IDTEXT")->Size() != 300) std::abort();
            st.Close();
            db.Close();
        }
        StopEngine();
    }
    Report(State, r);
    GResults.ByMode[mode] = r;
    std::filesystem::remove_all(dir);
}

}  // namespace

// Both registrations run once per argument with results in milliseconds. SQLite runs DELETE then
// WAL, and the engine runs barriers on then off, all before GResults prints.
BENCHMARK(Sqlite)->ArgName("wal")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Engine)->ArgName("barriers")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
