// Many processes on one message log, the engine beside SQLite in the same run. The table:
// TILO_BENCH_ROWS rows (110,000) with a 200-2,000 byte text and the date key IDX_DT.
//   scan_us_row, lookup_us: a full scan through a table cursor reading every field and
//     the memo, and look-ups by key, in one process (the engine single- and multi-user);
//   writer alone: commits a second of one process appending one row per commit;
//   reader alone: rows a second of one process scanning round the table;
//   1w3r: the writer beside three scanning readers: its commits a second, its longest
//     single wait, and the three readers' rows a second against one alone;
//   4w: four appending writers: their commits a second together against one alone, and
//     the longest single wait.
//   longest_wait_s is a whole commit's (its syncs included, which a loaded disk can hold up
//   for a tenth of a second and more); longest_lock_wait_s the engine's post lock wait alone.
// Each role is a process of its own; TILO_BENCH_SECONDS sets each phase's length (5).
// SQLite runs with journal WAL + synchronous NORMAL and with DELETE + FULL.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchFolder.h"
#include "classlib/Variant.h"
#include "engine/access/ORQLocalCursor.h"
#include "engine/foundation/ORQVariant.h"
#include "engine/storage/ORQBTreePageIndex.h"
#include "engine/storage/ORQDatabaseFile.h"
#include "engine/sql/ORQExpression.h"
#include "engine/storage/ORQDiskEngine.h"
#include "engine/storage/ORQDiskTable.h"
#include "engine/storage/ORQDiskTableTestAccess.h"
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQTableLocks.h"
#include "engine/storage/ORQWaitTrace.h"
#include "tests/engine/storage/LogSchema.h"

namespace {

using namespace orq;
using namespace logschema;
using Clock = std::chrono::steady_clock;

// The number of key look-ups in the in-process phase; the look-up figure is their total time
// divided by it.
constexpr int Lookups = 2000;

// Rows come from TILO_BENCH_ROWS, default 110,000, and never fewer than 1,000. For example, "500"
// or a value atoi cannot read (0) both give 1,000.
int Rows() {
    const char* e = std::getenv("TILO_BENCH_ROWS");
    const int n = e != nullptr ? std::atoi(e) : 110000;
    return n < 1000 ? 1000 : n;
}

// Each phase lasts TILO_BENCH_SECONDS seconds, default 5, with a floor of 0.5. A value atof cannot
// read yields 0 and so also gives 0.5.
double Seconds() {
    const char* e = std::getenv("TILO_BENCH_SECONDS");
    const double s = e != nullptr ? std::atof(e) : 5.0;
    return s < 0.5 ? 0.5 : s;
}

// Wall-clock seconds since Start, on the steady clock, so a clock change cannot skew a phase.
double Since(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }
// The process's CPU seconds: on a loaded machine the scan's wall time also holds the waits
// for a processor.
double CpuSeconds() {
    // CLOCK_PROCESS_CPUTIME_ID counts the CPU time of every thread of this process and nothing
    // spent waiting.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
// TILO_BENCH_SCAN_ONLY=1: the in-process scan and look-ups alone (for profiling).
bool ScanOnly() {
    // The value is read with atoi, so any non-zero number turns the mode on and text that is not a
    // number leaves it off.
    const char* e = std::getenv("TILO_BENCH_SCAN_ONLY");
    return e != nullptr && std::atoi(e) != 0;
}
// Row i is stamped i minutes after day 46000; for example, minute 1440 gives 46001.0. Distinct i
// always give distinct keys, which the unique date index in SQLite requires.
double Days(int64_t Minute) { return 46000.0 + static_cast<double>(Minute) / 1440.0; }

// Message text for row i: "ZCZC i", then letters cycling from an offset of i, then "\nNNNN". The
// body has 200 + (i·7919 mod 1800) characters, which is 200 to 1,999. For example, i = 1 gives 200
// + 719 = 919 characters before the trailer.
std::string TextOf(int64_t i) {
    std::string t = "ZCZC " + std::to_string(i) + "\n";
    const size_t size = 200 + static_cast<size_t>(i * 7919 % 1800);
    while (t.size() < size) t += static_cast<char>('A' + (t.size() + static_cast<size_t>(i)) % 26);
    return t + "\nNNNN";
}

// TILO_LOCK_TRACE: every writer's wait over TILO_LOCK_TRACE_MS (100) is printed with the
// spans it was made of (lock requests, sleeps, looks, header locks, syncs), and each
// reader's lock brackets over 5 ms, times on the system-wide monotonic clock.
double TraceMs() {
    // A wait this many milliseconds long or longer is printed in full; TILO_LOCK_TRACE_MS
    // overrides the default of 100 ms.
    const char* e = std::getenv("TILO_LOCK_TRACE_MS");
    return e != nullptr ? std::atof(e) : 100.0;
}

// Only when lock tracing is on, an observer marks each file sync, truncate and write in the trace.
// Calls on a name ending ".ORQ" count as the database; every other name counts as the journal.
void NoteSyncs() {
    if (!LockTraceOn()) return;
    SetFileWriteObserver([](TORQFileCall Call, const std::string& Name, int, int64_t, int64_t) {
        if (Call == TORQFileCall::Sync) LockTraceNote(Name.ends_with(".ORQ") ? "sync-db" : "sync-journal");
        if (Call == TORQFileCall::Truncate) LockTraceNote("truncate");
        if (Call == TORQFileCall::Write) LockTraceNote(Name.ends_with(".ORQ") ? "write-db" : "write-journal");
    });
}

// One writer's slow append is reported from From to To, both in trace nanoseconds. The report is
// built into one string and written with a single fputs, not line by line.
void PrintTrace(const char* Role, int Writer, const std::vector<TORQWaitRecord>& Trace, int64_t From, int64_t To) {
    std::string out = std::string(Role) + " " + std::to_string(Writer) + " pid " + std::to_string(getpid()) +
                      ": wait of " + std::to_string((To - From) / 1000000.0) + " ms from " +
                      std::to_string(From / 1000000.0) + " ms\n";
    // Every span of a millisecond or more and every point; the rest summed by kind.
    struct TSum {
        int Count = 0;
        int64_t Ns = 0;
    };
    std::vector<std::pair<std::string, TSum>> sums;
    std::vector<const TORQWaitRecord*> shown;
    for (const TORQWaitRecord& r : Trace) {
        // Records that ended before this append began belong to earlier stretches and are skipped.
        if (r.EndNs < From) continue;
        const int64_t ns = r.EndNs - r.StartNs;
        // A linear search is used for the kind's running sum; a new kind is appended with zero
        // count and time.
        auto at = std::find_if(sums.begin(), sums.end(), [&](const auto& p) { return p.first == r.What; });
        if (at == sums.end()) {
            sums.emplace_back(r.What, TSum{});
            at = sums.end() - 1;
        }
        ++at->second.Count;
        // A nested sleep-until is counted but its time is not summed, since its enclosing span's
        // time already covers it.
        if (r.Depth == 0 || std::string(r.What) != "sleep-until") at->second.Ns += ns;
        // A span is listed only if it lasts 1 ms or more, or is a point of zero length; every
        // other record shows only in the sums.
        if (ns >= 1000000 || ns == 0) shown.push_back(&r);
    }
    // The listed records are ordered by start time so the indented nesting reads in time order.
    std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->StartNs < b->StartNs; });
    size_t n = 0;
    for (const TORQWaitRecord* r : shown) {
        // At most 60 spans are listed; more are cut short with "...".
        if (++n > 60) {
            out += "  ...\n";
            break;
        }
        char line[200];
        // Each line is indented two spaces per nesting depth and shows the detail value. The start
        // is given as an offset from From and the length in milliseconds.
        std::snprintf(line, sizeof line, "  %*s%s(%lld) at +%.3f ms for %.3f ms\n", r->Depth * 2, "", r->What,
                      static_cast<long long>(r->Detail), (r->StartNs - From) / 1e6, (r->EndNs - r->StartNs) / 1e6);
        out += line;
    }
    out += "  sums:";
    for (const auto& [what, sum] : sums)
        out += " " + what + " " + std::to_string(sum.Count) + "x " + std::to_string(sum.Ns / 1000000.0) + " ms;";
    out += "\n";
    std::fputs(out.c_str(), stderr);
}

// What one role process reports: operations done, seconds, longest single wait.
struct TRole {
    // Times are in seconds. The struct is sent through a pipe as raw bytes, so it must stay a
    // plain block of doubles.
    double Ops = 0, Seconds = 0, LongestWait = 0;
    // Of a writer: its longest wait for the post lock alone (a commit's syncs are not in it).
    double LongestLockWait = 0;
};

// Runs every role in a process of its own, started together; each writes its TRole back.
std::vector<TRole> RunRoles(const std::vector<std::function<TRole()>>& Roles) {
    // A single start pipe serves all children. Each child blocks reading one byte from it, so no
    // role begins until every process has been forked.
    int go[2];
    if (pipe(go) != 0) std::abort();
    std::vector<std::pair<pid_t, int>> children;
    for (const auto& role : Roles) {
        int back[2];
        if (pipe(back) != 0) std::abort();
        // Buffered stdio output is flushed before fork, so the child does not print a copy of the
        // parent's pending output.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(back[0]);
            char c;
            // If the start byte never comes, for example because the parent closed the pipe, the
            // child exits with code 2 without running its role.
            if (read(go[0], &c, 1) != 1) _exit(2);
            TRole r;
            // A role that throws exits with code 3 and writes nothing back, so the parent records
            // an all-zero result for it.
            try {
                r = role();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "role: %s\n", e.what());
                _exit(3);
            }
            // The result is written as raw bytes on the child's own pipe. _exit then ends the
            // child without running static destructors or flushing stdio.
            if (write(back[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(4);
            _exit(0);
        }
        // The parent keeps only the read end of each result pipe, so a child that dies without
        // writing gives a short read instead of a hang.
        close(back[1]);
        children.emplace_back(pid, back[0]);
    }
    close(go[0]);
    // One byte is written per child, and each child reads exactly one, so every child is released
    // by the single write.
    const std::string start(Roles.size(), 'g');
    if (write(go[1], start.data(), start.size()) != static_cast<ssize_t>(start.size())) std::abort();
    close(go[1]);
    std::vector<TRole> results;
    for (auto& [pid, fd] : children) {
        TRole r;
        // A short or failed read leaves a zeroed TRole, whose Rate is 0.
        if (read(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = TRole{};
        close(fd);
        int status = 0;
        // Each child is reaped after its result is read; its exit status is not examined.
        waitpid(pid, &status, 0);
        results.push_back(r);
    }
    return results;
}

// Operations per second; a role that reported no time, such as a failed child, rates 0.
double Rate(const TRole& R) { return R.Seconds > 0 ? R.Ops / R.Seconds : 0; }

// Rates are per second, waits are in seconds, and scan and look-up costs are in microseconds.
struct TFigures {
    double ScanUs = 0, LookupUs = 0, ScanCpuUs = 0;
    double WriterAlone = 0, ReaderAlone = 0;
    double Writer1w3r = 0, Wait1w3r = 0, Readers1w3r = 0, LockWait1w3r = 0;
    double Writers4 = 0, Wait4 = 0, LockWait4 = 0;
};

void Report(benchmark::State& State, const TFigures& F) {
    State.counters["scan_us_row"] = F.ScanUs;
    State.counters["scan_cpu_us_row"] = F.ScanCpuUs;
    State.counters["lookup_us"] = F.LookupUs;
    State.counters["writer_alone_cps"] = F.WriterAlone;
    State.counters["reader_alone_rps"] = F.ReaderAlone;
    State.counters["1w3r_writer_cps"] = F.Writer1w3r;
    // The writer's rate beside three readers as a share of its rate alone. For example, 150
    // commits a second against 200 alone gives 0.75.
    State.counters["1w3r_writer_share"] = F.WriterAlone > 0 ? F.Writer1w3r / F.WriterAlone : 0;
    State.counters["1w3r_longest_wait_s"] = F.Wait1w3r;
    State.counters["1w3r_longest_lock_wait_s"] = F.LockWait1w3r;
    // The three readers' summed rate against one reader alone; three readers each matching the
    // solo rate give 3.
    State.counters["1w3r_readers_x"] = F.ReaderAlone > 0 ? F.Readers1w3r / F.ReaderAlone : 0;
    State.counters["4w_cps"] = F.Writers4;
    State.counters["4w_x"] = F.WriterAlone > 0 ? F.Writers4 / F.WriterAlone : 0;
    State.counters["4w_longest_wait_s"] = F.Wait4;
    State.counters["4w_longest_lock_wait_s"] = F.LockWait4;
}

// The roles of one system, and how it scans and looks up in one process.
struct TSystem {
    // InProcess fills its three outputs in this order: scan µs per row, look-up µs, scan CPU µs
    // per row.
    std::function<void(double&, double&, double&)> InProcess;  // scan µs a row, look-up µs, scan CPU µs a row
    std::function<TRole(int Writer)> Write;
    std::function<TRole()> Read;
};

// TILO_BENCH_PHASE=1w3r or 4w: that phase alone beside its rates alone (for profiling).
std::string OnlyPhase() {
    const char* e = std::getenv("TILO_BENCH_PHASE");
    return e != nullptr ? e : "";
}

// The phases run in turn on the same file: in-process, writer alone, reader alone, 1w3r, then 4w.
// Rows appended in one phase stay for the next. Each writer gets its own number, 0 to 5, so no
// phase reuses another's keys.
void RunPhases(const TSystem& S, TFigures& F) {
    const std::string only = OnlyPhase();
    // When TILO_BENCH_PHASE names a phase, the in-process scan and look-ups are skipped.
    if (only.empty()) S.InProcess(F.ScanUs, F.LookupUs, F.ScanCpuUs);
    if (ScanOnly()) return;
    // The writer-alone rate always runs because both the 1w3r share and the 4w multiple are
    // measured against it.
    F.WriterAlone = Rate(RunRoles({[&] { return S.Write(0); }})[0]);
    if (only != "4w") F.ReaderAlone = Rate(RunRoles({[&] { return S.Read(); }})[0]);
    if (only != "4w") {
        const std::vector<TRole> r = RunRoles({[&] { return S.Write(1); }, [&] { return S.Read(); },
                                               [&] { return S.Read(); }, [&] { return S.Read(); }});
        F.Writer1w3r = Rate(r[0]);
        F.Wait1w3r = r[0].LongestWait;
        F.LockWait1w3r = r[0].LongestLockWait;
        // The readers' rates are summed, not averaged, to compare against one reader alone.
        F.Readers1w3r = Rate(r[1]) + Rate(r[2]) + Rate(r[3]);
    }
    if (only != "1w3r") {
        const std::vector<TRole> r = RunRoles({[&] { return S.Write(2); }, [&] { return S.Write(3); },
                                               [&] { return S.Write(4); }, [&] { return S.Write(5); }});
        for (const TRole& w : r) {
            F.Writers4 += Rate(w);
            // The worst wait among the four writers is kept, not their mean.
            F.Wait4 = std::max(F.Wait4, w.LongestWait);
            F.LockWait4 = std::max(F.LockWait4, w.LongestLockWait);
        }
    }
}

// ---------------------------------------------------------------------------------
// Engine

class BenchSession : public TORQBaseSession {
public:
    // StartTransaction only sets the flag. Commit hands this session's id and the flush choice to
    // the database data, then clears the flag.
    void StartTransaction() override { InTransaction = 1; }
    void Commit(bool Flush) override {
        DatabaseData->Commit(SessionID, Flush);
        InTransaction = 0;
    }
};

// One connection: database object, session, cursor on the log with two record buffers.
struct TConnection {
    // The connection owns its database object, session and cursor. The constructor links the
    // session to the database and the cursor to the session. Open must run before Append or
    // ReadRow.
    TORQDiskDatabaseData Db;
    BenchSession Session;
    TORQLocalCursor Cursor;
    uint8_t* Record = nullptr;
    uint8_t* Old = nullptr;

    TConnection(const std::string& Path, bool MultiUser) {
        Db.DatabaseName = Path;
        Session.MultiUser = MultiUser ? 1 : 0;
        Session.DatabaseData = &Db;
        Db.ConnectSession(&Session);
        Cursor.Session = &Session;
        Cursor.TableName = "NAVTEXLOG";
    }
    // Two record buffers are allocated: one serves as the current record and one as the old record
    // for posts.
    void Open() {
        Cursor.OpenTable(nullptr, nullptr, nullptr);
        Record = Cursor.AllocRecordBuffer();
        Old = Cursor.AllocRecordBuffer();
        Cursor.CurrentRecord = Record;
        Cursor.OldRecord = Old;
    }
    // Buffers are freed only if Open allocated them. The table is then closed and the session
    // disconnected, in the reverse of the order they were set up.
    ~TConnection() {
        if (Record != nullptr) Cursor.FreeRecordBuffer(Record);
        if (Old != nullptr) Cursor.FreeRecordBuffer(Old);
        Cursor.CloseTable();
        Db.DisconnectSession(&Session);
    }

    // Fills the buffer with row i and posts it; answers the result code.
    int32_t Append(int64_t i) {
        TORQLocalCursor& c = Cursor;
        // The buffer's blob state left by the previous append is cleared before InitRecord resets
        // the fields.
        dynamic_cast<TORQDiskTableData*>(c.TableData)->ClearRecordBlobs(Record);
        c.InitRecord(Record, true);
        // This helper builds a variant, lets the given lambda assign it, and stores it into field
        // F of the record buffer.
        const auto set = [&](int32_t F, auto Assign) {
            TORQVariant v;
            Assign(v);
            c.SetFieldValue(v, F, Record, true);
        };
        set(fUtc, [&](TORQVariant& v) { v.SetAsDateTime(Days(i)); });
        set(fFreq, [&](TORQVariant& v) { v.SetAsLargeInt(i % 2 == 0 ? 518 : 490); });
        set(fQual, [&](TORQVariant& v) { v.SetAsDouble(static_cast<double>(i % 101)); });
        set(fLetter, [&](TORQVariant& v) { v.SetAsString(std::string(1, static_cast<char>('A' + i % 26))); });
        set(fType, [&](TORQVariant& v) { v.SetAsString("E"); });
        set(fNumber, [&](TORQVariant& v) { v.SetAsString(std::to_string(i % 10000)); });
        set(fArea, [&](TORQVariant& v) { v.SetAsLargeInt(i % 21); });
        set(fStation, [&](TORQVariant& v) { v.SetAsString("STATION " + std::to_string(i % 40)); });
        set(fDist, [&](TORQVariant& v) { v.SetAsLargeInt(i * 3); });
        const std::string text = TextOf(i);
        // The memo is written through a write-only blob stream on the text field and closed before
        // the post.
        TORQLocalBLOBStream* blob = c.OpenBlob(true, false, false, TORQLocalBLOBStream::bmWriteOnly, fText);
        blob->Write(text.data(), static_cast<int64_t>(text.size()));
        c.CloseBlob(fText);
        c.PostRecord(true);
        // The post's result code is returned; 0 means success, which FillEngine requires and
        // writers count.
        return c.ResultCode;
    }

    // Reads every field of the current record, the memo included; answers its length.
    int64_t ReadRow() {
        // Every field except the memo is fetched through a variant. The memo is read whole, and
        // its length is returned so a scan can tell that text was actually read.
        TORQVariant v;
        for (int32_t f = 0; f < fFieldCount; ++f)
            if (f != fText) Cursor.GetFieldValue(v, f, true);
        std::string text;
        bool opened = false;
        Cursor.ReadBlobValue(false, false, true, fText, text, opened);
        return static_cast<int64_t>(text.size());
    }
};

// A fresh database is created with room for 16 connections and given the log's fields and date
// index. N rows are then appended in batches of 1,000. For example, N = 1,500 commits at i = 999
// and at the last row, i = 1,499.
void FillEngine(const std::string& Path, int N) {
    {
        TORQDiskDatabaseData creator;
        creator.DatabaseName = Path;
        creator.MaxConnections = 16;
        creator.CreateDatabase();
    }
    // The fill uses a single-user connection, which lives until the function ends.
    TConnection c(Path, false);
    {
        TORQFieldDefs fields;
        LogFields(fields);
        TORQIndexDefs indexes;
        DateIndex(indexes);
        c.Cursor.CreateTable(fields, indexes, TORQConstraintDefs());
    }
    c.Open();
    for (int i = 0; i < N; ++i) {
        if (i % 1000 == 0) c.Cursor.BeginUpdateBatch();
        if (c.Append(i) != 0) std::abort();
        if (i % 1000 == 999 || i == N - 1) c.Cursor.CommitBatch();
    }
}

TSystem EngineSystem(const std::string& Path, int N, bool MultiUser) {
    const double seconds = Seconds();
    TSystem s;
    // The lambdas capture by value, so each forked role process works from its own copies of the
    // path, N and the phase length.
    s.InProcess = [=](double& ScanUs, double& LookupUs, double& ScanCpuUs) {
        TConnection c(Path, MultiUser);
        c.Open();
        int64_t rows = 0, bytes = 0;
        auto t = Clock::now();
        const double cpu = CpuSeconds();
        c.Cursor.First();
        while (c.Cursor.GetRecord(gmNext) == grOK) {
            bytes += c.ReadRow();
            ++rows;
        }
        // The row count is floored at 1 so an empty scan cannot divide by zero.
        ScanUs = Since(t) * 1e6 / static_cast<double>(std::max<int64_t>(rows, 1));
        ScanCpuUs = (CpuSeconds() - cpu) * 1e6 / static_cast<double>(std::max<int64_t>(rows, 1));
        // A scan that reads fewer than N rows, or no memo text at all, is reported on stderr but
        // still timed.
        if (rows < N || bytes == 0) std::fprintf(stderr, "engine scan read %lld rows\n", static_cast<long long>(rows));
        // Look-ups go through IDX_DT, the index on UTCRECEIVED.
        c.Cursor.SetIndexName("IDX_DT");
        int found = 0;
        t = Clock::now();
        for (int k = 0; k < Lookups; ++k) {
            // Keys are spread by stepping 7919 modulo N. For example, with N = 110,000, k = 20
            // gives 158,380 mod 110,000 = 48,380.
            const int i = static_cast<int>((static_cast<int64_t>(k) * 7919) % N);
            // Row i was stamped Days(i), so each look-up should find exactly one record; a miss
            // shows in the stderr check below.
            if (c.Cursor.Locate({"UTCRECEIVED"}, classlib::Variant::FromDate(Days(i)), 0)) {
                c.ReadRow();
                ++found;
            }
        }
        LookupUs = Since(t) * 1e6 / Lookups;
        if (found != Lookups) std::fprintf(stderr, "engine look-ups found %d\n", found);
    };
    s.Write = [=](int Writer) {
        // Every role process starts the storage engine and the expression factory itself before it
        // connects.
        StartStorageEngine();
        InstallExpressionFactory();
        TConnection c(Path, true);
        c.Open();
        // The sync observer is installed only after Open, so the opening's file calls do not
        // appear in the trace.
        NoteSyncs();
        TRole r;
        const auto start = Clock::now();
        int64_t k = 0;
        const double traceS = TraceMs() / 1000.0;
        while (Since(start) < seconds) {
            const auto t = Clock::now();
            // Before the append, the trace is taken and dropped, discarding what earlier appends
            // left. The take after the append then holds only this append's spans.
            const int64_t from = LockTraceOn() ? LockTraceNow() : 0;
            if (LockTraceOn()) TakeLockTrace();
            // The key is N + Writer·10,000,000 + k, which keeps each writer's rows clear of the
            // filled rows and of every other writer.
            const int32_t code = c.Append(int64_t{N} + int64_t{Writer} * 10000000 + k);
            // The wait covers the whole append, its commit and syncs included.
            r.LongestWait = std::max(r.LongestWait, Since(t));
            if (LockTraceOn() && Since(t) >= traceS) PrintTrace("writer", Writer, TakeLockTrace(), from, LockTraceNow());
            ++k;
            // A failed post is not counted, but k still advances, so its key is never retried.
            if (code == 0) r.Ops += 1;
        }
        r.Seconds = Since(start);
        // The engine's longest post-lock wait is converted from microseconds to seconds.
        r.LongestLockWait = static_cast<double>(LongestPostLockWait()) * 1e-6;
        // TILO_BENCH_LOCKS prints this writer's lock-manager and page-index counters to stderr.
        if (std::getenv("TILO_BENCH_LOCKS") != nullptr && c.Db.TableLockManager() != nullptr) {
            const TORQLockCounters n = c.Db.TableLockManager()->Counters();
            const TORQSummaryCounters m = TORQBTreePageIndex::SummaryCounters();
            rusage u{};
            getrusage(RUSAGE_SELF, &u);
            // The commit count is floored at 1 so the per-commit figures never divide by zero.
            const double commits = std::max(r.Ops, 1.0);
            std::fprintf(stderr, "writer %d: %.2f sleeps a commit (voluntary switches), %.0f CPU us a commit\n", Writer,
                         static_cast<double>(u.ru_nvcsw) / commits, CpuSeconds() * 1e6 / commits);
            std::fprintf(stderr,
                         "writer %d: %.0f commits, requests %lld rounds %lld early %lld writer turns %lld reader turns "
                         "%lld pending %lld; room summaries: builds %lld catch-ups %lld leaves read %lld\n",
                         Writer, r.Ops, static_cast<long long>(n.Requests), static_cast<long long>(n.Rounds),
                         static_cast<long long>(n.EarlyRounds), static_cast<long long>(n.WriterTurns),
                         static_cast<long long>(n.ReaderTurns), static_cast<long long>(n.PendingMarks),
                         static_cast<long long>(m.Builds),
                         static_cast<long long>(m.CatchUps), static_cast<long long>(m.LeavesRead));
        }
        return r;
    };
    // The reader scans in bursts of 64 steps and checks the clock only between bursts. At the end
    // of the table it goes back to First and carries on round.
    s.Read = [=]() {
        StartStorageEngine();
        InstallExpressionFactory();
        TConnection c(Path, true);
        c.Open();
        TRole r;
        const auto start = Clock::now();
        c.Cursor.First();
        std::vector<TORQWaitRecord> longs;
        while (Since(start) < seconds) {
            for (int k = 0; k < 64; ++k) {
                // A step that finds no record is not counted as a row; it only restarts the scan.
                if (c.Cursor.GetRecord(gmNext) != grOK) {
                    c.Cursor.First();
                    continue;
                }
                c.ReadRow();
                r.Ops += 1;
            }
            if (LockTraceOn())
                for (const TORQWaitRecord& w : TakeLockTrace())
                    if (w.EndNs - w.StartNs >= 5000000) longs.push_back(w);
        }
        for (const TORQWaitRecord& w : longs)
            std::fprintf(stderr, "reader pid %d: %s(%lld) from %.3f ms for %.3f ms\n", getpid(), w.What,
                         static_cast<long long>(w.Detail), w.StartNs / 1e6, (w.EndNs - w.StartNs) / 1e6);
        r.Seconds = Since(start);
        if (std::getenv("TILO_BENCH_LOCKS") != nullptr && c.Db.TableLockManager() != nullptr) {
            const TORQLockCounters n = c.Db.TableLockManager()->Counters();
            std::fprintf(stderr,
                         "reader: %.0f rows, requests %lld rounds %lld early %lld refused for a pending writer %lld; "
                         "unlocked steps %lld refused %lld; states read unlocked %lld refused %lld; commits waited "
                         "out %lld\n",
                         r.Ops, static_cast<long long>(n.Requests), static_cast<long long>(n.Rounds),
                         static_cast<long long>(n.EarlyRounds), static_cast<long long>(n.PendingRefusals),
                         static_cast<long long>(TORQDiskTableTestAccess::UnlockedReads()),
                         static_cast<long long>(TORQDiskTableTestAccess::UnlockedReadsRefused()),
                         static_cast<long long>(TORQDiskTableTestAccess::UnlockedStateReads()),
                         static_cast<long long>(TORQDiskTableTestAccess::UnlockedStateReadsRefused()),
                         static_cast<long long>(TORQDiskTableTestAccess::CommitWaits()));
        }
        return r;
    };
    return s;
}

// The argument chooses a single-user engine, which runs only the in-process scan and look-ups, or
// a multi-user engine, which runs every phase. All the work happens before the empty benchmark
// loop; the figures go out as counters.
void Engine(benchmark::State& State) {
    const bool multiUser = State.range(0) != 0;
    const int n = Rows();
    const std::filesystem::path dir = FreshBenchDir(std::string("multiuser-") + (multiUser ? "mu" : "su"));
    const std::string path = (dir / "TILO_DB.ORQ").string();
    StartStorageEngine();
    InstallExpressionFactory();
    FillEngine(path, n);
    TFigures f;
    const TSystem s = EngineSystem(path, n, multiUser);
    if (multiUser)
        RunPhases(s, f);
    else
        s.InProcess(f.ScanUs, f.LookupUs, f.ScanCpuUs);
    // The storage engine is stopped after the phases finish, and only then is the folder removed.
    StopStorageEngine();
    std::filesystem::remove_all(dir);
    // The loop body is empty because everything has already been measured; with one iteration, the
    // benchmark's own time measures nothing.
    for (auto _ : State) {
    }
    Report(State, f);
}

// ---------------------------------------------------------------------------------
// SQLite

void Exec(sqlite3* Db, const char* Sql) {
    char* error = nullptr;
    if (sqlite3_exec(Db, Sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // sqlite3_exec may leave the message null, so "?" is printed then, and the message is
        // freed before aborting.
        std::fprintf(stderr, "sqlite: %s\n", error != nullptr ? error : "?");
        sqlite3_free(error);
        std::abort();
    }
}

sqlite3_stmt* Prepare(sqlite3* Db, const char* Sql) {
    sqlite3_stmt* s = nullptr;
    // A statement that fails to prepare aborts without printing a message.
    if (sqlite3_prepare_v2(Db, Sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
}

// With a 60-second busy timeout, a process that meets a lock held by another waits and retries
// instead of failing at once with SQLITE_BUSY. The flag selects WAL with NORMAL sync or DELETE
// with FULL sync.
sqlite3* OpenSqlite(const std::string& Path, bool Wal) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(Path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_timeout(db, 60000);
    Exec(db, Wal ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"
                 : "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
    return db;
}

// The strings are locals bound as SQLITE_TRANSIENT, so SQLite copies them before they go out of
// scope; the literal "E" can be bound as static.
void BindRow(sqlite3_stmt* Insert, int64_t i) {
    const std::string letter(1, static_cast<char>('A' + i % 26));
    const std::string number = std::to_string(i % 10000);
    const std::string station = "STATION " + std::to_string(i % 40);
    const std::string text = TextOf(i);
    sqlite3_bind_double(Insert, 1, Days(i));
    sqlite3_bind_int(Insert, 2, i % 2 == 0 ? 518 : 490);
    sqlite3_bind_double(Insert, 3, static_cast<double>(i % 101));
    sqlite3_bind_text(Insert, 4, letter.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(Insert, 5, "E", -1, SQLITE_STATIC);
    sqlite3_bind_text(Insert, 6, number.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(Insert, 7, static_cast<int>(i % 21));
    sqlite3_bind_text(Insert, 8, station.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(Insert, 9, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(Insert, 10, i * 3);
}

constexpr char InsertSql[] = "INSERT INTO NAVTEXLOG VALUES (?,?,?,?,?,?,?,?,?,?)";
constexpr char Columns[] =
    "SELECT UTCRECEIVED, FREQ, SIGQUAL, IDLETTER, MSGTYPE, MSGNUMBER, NAVAREA, STATION, MSGTEXT, DIST FROM "
    "NAVTEXLOG";

// Ten columns are read. Text columns are fetched and their byte lengths summed; every other
// column, including NULL, is read as a double.
int64_t ReadColumns(sqlite3_stmt* S) {
    int64_t bytes = 0;
    for (int col = 0; col < 10; ++col) {
        if (sqlite3_column_type(S, col) == SQLITE_TEXT) {
            // The text is fetched before its byte count is taken, so the count is of the text
            // form.
            sqlite3_column_text(S, col);
            bytes += sqlite3_column_bytes(S, col);
        } else {
            sqlite3_column_double(S, col);
        }
    }
    return bytes;
}

TSystem SqliteSystem(const std::string& Path, int N, bool Wal) {
    const double seconds = Seconds();
    TSystem s;
    s.InProcess = [=](double& ScanUs, double& LookupUs, double& ScanCpuUs) {
        sqlite3* db = OpenSqlite(Path, Wal);
        sqlite3_stmt* scan = Prepare(db, Columns);
        int64_t rows = 0;
        auto t = Clock::now();
        const double cpu = CpuSeconds();
        while (sqlite3_step(scan) == SQLITE_ROW) {
            ReadColumns(scan);
            ++rows;
        }
        ScanUs = Since(t) * 1e6 / static_cast<double>(std::max<int64_t>(rows, 1));
        ScanCpuUs = (CpuSeconds() - cpu) * 1e6 / static_cast<double>(std::max<int64_t>(rows, 1));
        sqlite3_finalize(scan);
        // A WHERE on UTCRECEIVED lets the unique index IDX_DT find each row.
        sqlite3_stmt* byDate = Prepare(db, (std::string(Columns) + " WHERE UTCRECEIVED = ?").c_str());
        t = Clock::now();
        for (int k = 0; k < Lookups; ++k) {
            // These are the same keys, in the same order, as the engine's look-ups.
            const int i = static_cast<int>((static_cast<int64_t>(k) * 7919) % N);
            sqlite3_bind_double(byDate, 1, Days(i));
            // A missing key is skipped without being counted, and the statement is reset either
            // way for the next bind.
            if (sqlite3_step(byDate) == SQLITE_ROW) ReadColumns(byDate);
            sqlite3_reset(byDate);
        }
        LookupUs = Since(t) * 1e6 / Lookups;
        sqlite3_finalize(byDate);
        sqlite3_close(db);
    };
    s.Write = [=](int Writer) {
        sqlite3* db = OpenSqlite(Path, Wal);
        sqlite3_stmt* insert = Prepare(db, InsertSql);
        TRole r;
        const auto start = Clock::now();
        int64_t k = 0;
        // Each insert runs in its own automatic transaction, so every row is one commit, as it is
        // with the engine's writer.
        while (Since(start) < seconds) {
            const auto t = Clock::now();
            // This uses the engine writer's key scheme, so a key clash on the unique date index
            // between writers cannot occur.
            BindRow(insert, int64_t{N} + int64_t{Writer} * 10000000 + k);
            const int rc = sqlite3_step(insert);
            sqlite3_reset(insert);
            r.LongestWait = std::max(r.LongestWait, Since(t));
            ++k;
            // An insert that fails, for example when the busy timeout runs out, is not counted,
            // and k still advances.
            if (rc == SQLITE_DONE) r.Ops += 1;
        }
        r.Seconds = Since(start);
        sqlite3_finalize(insert);
        sqlite3_close(db);
        return r;
    };
    s.Read = [=]() {
        sqlite3* db = OpenSqlite(Path, Wal);
        // One row per statement step, as a cursor reads; a fresh read transaction every
        // 64 rows so that the writer's commits show.
        sqlite3_stmt* step = Prepare(db, (std::string(Columns) + " WHERE rowid > ? ORDER BY rowid LIMIT 64").c_str());
        TRole r;
        int64_t last = 0;
        const auto start = Clock::now();
        while (Since(start) < seconds) {
            sqlite3_bind_int64(step, 1, last);
            int got = 0;
            while (sqlite3_step(step) == SQLITE_ROW) {
                ReadColumns(step);
                ++got;
            }
            sqlite3_reset(step);
            // Row ids run without gaps: nothing is deleted.
            last = got == 0 ? 0 : last + got;
            r.Ops += got;
        }
        r.Seconds = Since(start);
        sqlite3_finalize(step);
        sqlite3_close(db);
        return r;
    };
    return s;
}

// The table is filled in transactions of 1,000 rows, with the unique date index created before the
// first insert. The result of each fill step is not checked.
void Sqlite(benchmark::State& State) {
    const bool wal = State.range(0) != 0;
    const int n = Rows();
    const std::filesystem::path dir = FreshBenchDir(std::string("multiuser-") + (wal ? "wal" : "delete"));
    const std::string path = (dir / "log.db").string();
    {
        sqlite3* db = OpenSqlite(path, wal);
        // The table has no declared primary key, so rows get implicit rowids; the reader pages by
        // these.
        Exec(db,
             "CREATE TABLE NAVTEXLOG (UTCRECEIVED REAL, FREQ INTEGER, SIGQUAL REAL, IDLETTER TEXT, MSGTYPE TEXT, "
             "MSGNUMBER TEXT, NAVAREA INTEGER, STATION TEXT, MSGTEXT TEXT, DIST INTEGER);"
             "CREATE UNIQUE INDEX IDX_DT ON NAVTEXLOG(UTCRECEIVED)");
        sqlite3_stmt* insert = Prepare(db, InsertSql);
        Exec(db, "BEGIN");
        for (int i = 0; i < n; ++i) {
            BindRow(insert, i);
            sqlite3_step(insert);
            sqlite3_reset(insert);
            // "COMMIT; BEGIN" closes one batch and opens the next. The final COMMIT closes the
            // last transaction, even an empty one when n is a multiple of 1,000.
            if (i % 1000 == 999) Exec(db, "COMMIT; BEGIN");
        }
        Exec(db, "COMMIT");
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    TFigures f;
    // SQLite always runs every phase; there is no single-process variant as there is for the
    // engine.
    RunPhases(SqliteSystem(path, n, wal), f);
    std::filesystem::remove_all(dir);
    for (auto _ : State) {
    }
    Report(State, f);
}

}  // namespace

// WAL with NORMAL sync runs first, then DELETE with FULL sync.
BENCHMARK(Sqlite)->ArgName("wal")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
// The single-user engine runs first, with only the in-process scan and look-ups, then the
// multi-user engine with every phase.
BENCHMARK(Engine)->ArgName("multiuser")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
