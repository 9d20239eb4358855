// The cost of one commit: one changed 4096-byte page committed, beside SQLite doing the
// same (one 4000-byte row rewritten and committed, journal DELETE, synchronous FULL) in
// the same run; and of a bulk append: 256 new pages (1 MB) in one commit, beside SQLite
// appending 256 rows of 4000 bytes in one transaction. The engine's commit goes through its journal: with barriers, two
// fdatasync calls (the journal's, then the database file's); without, none. Single-user
// and multi-user opens. The database lives in a folder of the current directory, so run it
// from a disk-backed folder (TILO_BENCH_DIR overrides) for figures that mean anything.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/ORQDiskEngine.h"

namespace {

std::filesystem::path Folder(const char* Kind) {
    const char* where = std::getenv("TILO_BENCH_DIR");
    const std::filesystem::path dir = std::filesystem::path(where != nullptr ? where : ".") /
                                      (std::string("orq-bench-") + Kind + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Runs Step once an iteration on a fresh file holding one committed page, whose number
// it is given. Args: barriers (1 on), multi-user (1).
template <typename TStep>
void RunCommits(benchmark::State& State, const char* FolderName, TStep Step) {
    const std::filesystem::path dir = Folder(FolderName);
    const std::string name = (dir / "commit.orq").string();
    {
        orq::TORQDiskPageManager m;
        m.CreateDatabaseFile(name, {}, 8, 4096);
        m.CloseDatabaseFile();
    }
    {
        orq::TORQDiskPageManager m;
        bool multi = State.range(1) != 0;
        bool readOnly = false;
        m.OpenDatabaseFile(name, {}, multi, false, readOnly);
        m.CommitBarriers = State.range(0) != 0;
        // As a database opens it: a sole writer holds its map changes until the commit.
        m.HoldMapChanges = true;
        orq::TORQPage* page = m.AddNewPage(1, orq::ptTableRecord);
        int32_t number = page->PageNo;
        m.ReleasePage(page);
        m.CommitSession(1);
        uint8_t fill = 0;
        for (auto _ : State) Step(m, number, ++fill);
        m.CloseDatabaseFile();
    }
    std::filesystem::remove_all(dir);
}

// One page rewritten and committed.
void Commit(benchmark::State& State) {
    RunCommits(State, "commit", [](orq::TORQDiskPageManager& M, int32_t& Number, uint8_t Fill) {
        orq::TORQPage* page = M.GetPage(1, Number, true, orq::ptTableRecord);
        std::memset(page->GetData(), Fill, static_cast<std::size_t>(page->GetDataSize()));
        page->Modified = 1;
        M.ReleasePage(page);
        M.CommitSession(1);
    });
}

// A commit whose transaction takes a new page and frees the one the last commit took (a
// row moving to a fresh page): in multi-user mode the page is listed as taken until the
// commit, which then empties the list.
void NewPageCommit(benchmark::State& State) {
    RunCommits(State, "newpage", [](orq::TORQDiskPageManager& M, int32_t& Last, uint8_t Fill) {
        orq::TORQPage* page = M.AddNewPage(1, orq::ptTableRecord);
        std::memset(page->GetData(), Fill, static_cast<std::size_t>(page->GetDataSize()));
        const int32_t next = page->PageNo;
        M.ReleasePage(page);
        M.FreePageForSession(1, Last);
        M.CommitSession(1);
        Last = next;
    });
}

constexpr int kBulkPages = 256;

// 256 new pages written and committed in one transaction.
void BulkAppend(benchmark::State& State) {
    RunCommits(State, "bulk", [](orq::TORQDiskPageManager& M, int32_t&, uint8_t Fill) {
        for (int k = 0; k < kBulkPages; ++k) {
            orq::TORQPage* page = M.AddNewPage(1, orq::ptTableRecord);
            std::memset(page->GetData(), Fill, static_cast<std::size_t>(page->GetDataSize()));
            M.ReleasePage(page);
        }
        M.CommitSession(1);
    });
}

void Exec(sqlite3* Db, const char* Sql) {
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void Sqlite(benchmark::State& State) {
    const std::filesystem::path dir = Folder("commit-sqlite");
    sqlite3* db = nullptr;
    sqlite3_open((dir / "commit.sqlite").string().c_str(), &db);
    Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
    Exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
    std::vector<uint8_t> value(4000, 0);
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t VALUES (1, ?)", -1, &put, nullptr);
    uint8_t fill = 0;
    for (auto _ : State) {
        std::memset(value.data(), ++fill, value.size());
        sqlite3_bind_blob(put, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        if (sqlite3_step(put) != SQLITE_DONE) std::abort();
        sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
}

void SqliteBulk(benchmark::State& State) {
    const std::filesystem::path dir = Folder("bulk-sqlite");
    sqlite3* db = nullptr;
    sqlite3_open((dir / "bulk.sqlite").string().c_str(), &db);
    Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
    Exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
    std::vector<uint8_t> value(4000, 0);
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES (?)", -1, &put, nullptr);
    uint8_t fill = 0;
    for (auto _ : State) {
        std::memset(value.data(), ++fill, value.size());
        Exec(db, "BEGIN");
        for (int k = 0; k < kBulkPages; ++k) {
            sqlite3_bind_blob(put, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
            if (sqlite3_step(put) != SQLITE_DONE) std::abort();
            sqlite3_reset(put);
        }
        Exec(db, "COMMIT");
    }
    sqlite3_finalize(put);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(Sqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(Commit)->ArgNames({"barriers", "multi"})->Args({1, 0})->Args({1, 1})->Args({0, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(NewPageCommit)->ArgNames({"barriers", "multi"})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(SqliteBulk)->Unit(benchmark::kMillisecond);
BENCHMARK(BulkAppend)->ArgNames({"barriers", "multi"})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
