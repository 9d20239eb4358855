/*
 * Holds the engine's process-wide state, each part behind its own mutex: the database list and
 * session component manager that StartStorageEngine builds and StopStorageEngine frees, the
 * design-time flag, one shared random generator, and the replaceable sleeper and clock. The wait
 * helpers copy the installed sleeper or clock out under GTimeMutex and call it after letting go,
 * and open a TORQWaitSpan whose records gather in a bounded trace until TakeLockTrace swaps it
 * out. Commit writes are counted so MayRetryAfter can refuse to rerun an attempt once a commit
 * began.
 */
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQWaitTrace.h"
#include "engine/storage/ORQMemEngine.h"
#include "engine/storage/ORQTempEngine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQCursor.h"
#include "engine/storage/ORQDatabaseData.h"
#include "engine/storage/ORQDefinitions.h"

namespace orq {

namespace {

// std::mutex has a constant initialiser, so none of these needs code before main.
constinit std::mutex GStateMutex;
// Owned raw pointers, read and changed only under GStateMutex; StorageEngineStarted and
// SessionComponentManager look at the manager alone, which StopStorageEngine clears first.
constinit TORQDatabaseList* GDatabases = nullptr;
constinit TORQSessionComponentManager* GSessionComponentManager = nullptr;
constinit std::atomic<bool> GDesignTime{false};

constinit std::mutex GRandomMutex;
// Read and advanced only under GRandomMutex; starts from seed 0 until SetEngineRandomSeed.
constinit TORQRandom GRandom;

constinit std::mutex GTimeMutex;
// Made on first use (std::function has no constant initialiser).
TORQSleeper& GSleeper() {
    // A function-local static, built thread-safely on its first call; assigning to it is guarded
    // by GTimeMutex.
    static TORQSleeper sleeper;
    return sleeper;
}
TORQClock& GClock() {
    static TORQClock clock;
    return clock;
}

[[noreturn]] void RaiseNotInitialized() { RaiseNative(20007, "Database Engine is not initialized"); }

}  // namespace

// ---------------------------------------------------------------------------------
// TORQDatabaseList

TORQDatabaseList::~TORQDatabaseList() {
    // Each database is taken off the list before it is freed; its destructor then finds
    // nothing to remove.
    for (;;) {
        TORQDatabaseData* d;
        {
            // Each database is deleted after FMutex is let go: its destructor reaches Remove,
            // which takes this same non-recursive mutex.
            std::lock_guard guard(FMutex);
            if (FItems.empty()) break;
            d = FItems.back();
            FItems.pop_back();
        }
        delete d;
    }
}

void TORQDatabaseList::Add(TORQDatabaseData* Database) {
    std::lock_guard guard(FMutex);
    // The duplicate check keeps one pointer from being deleted twice by the destructor.
    if (std::find(FItems.begin(), FItems.end(), Database) == FItems.end()) FItems.push_back(Database);
}

bool TORQDatabaseList::Remove(TORQDatabaseData* Database) {
    std::lock_guard guard(FMutex);
    auto it = std::find(FItems.begin(), FItems.end(), Database);
    if (it == FItems.end()) return false;
    FItems.erase(it);
    return true;
}

bool TORQDatabaseList::Free(TORQDatabaseData* Database) {
    // Removing first means a pointer that is not listed, or was taken out by another thread
    // meanwhile, is never deleted here.
    if (!Remove(Database)) return false;
    delete Database;
    return true;
}

TORQDatabaseData* TORQDatabaseList::Find(std::string_view Name) const {
    std::lock_guard guard(FMutex);
    for (TORQDatabaseData* d : FItems)
        if (SameName(d->DatabaseName, Name)) return d;
    return nullptr;
}

TORQDatabaseData* TORQDatabaseList::FindIf(const std::function<bool(const TORQDatabaseData&)>& Predicate) const {
    std::lock_guard guard(FMutex);
    for (TORQDatabaseData* d : FItems)
        if (Predicate(*d)) return d;
    return nullptr;
}

bool TORQDatabaseList::Contains(const TORQDatabaseData* Database) const {
    std::lock_guard guard(FMutex);
    return std::find(FItems.begin(), FItems.end(), Database) != FItems.end();
}

int32_t TORQDatabaseList::Count() const {
    std::lock_guard guard(FMutex);
    return static_cast<int32_t>(FItems.size());
}

// ---------------------------------------------------------------------------------
// Start and stop

void StartStorageEngine() {
    std::lock_guard guard(GStateMutex);
    if (GDatabases != nullptr) return;
    // Held in unique_ptrs until both are complete, so if a constructor or Add throws, the list
    // frees what it already holds and the globals stay null.
    auto databases = std::make_unique<TORQDatabaseList>();
    auto manager = std::make_unique<TORQSessionComponentManager>();
    GDesignTime = false;
    // The process-wide in-memory and temporary databases are listed from the start.
    databases->Add(new TORQMemoryDatabaseData);
    databases->Add(new TORQTemporaryDatabaseData);
    GDatabases = databases.release();
    GSessionComponentManager = manager.release();
}

void StopStorageEngine() {
    TORQDatabaseList* databases;
    TORQSessionComponentManager* manager;
    {
        std::lock_guard guard(GStateMutex);
        databases = GDatabases;
        manager = GSessionComponentManager;
        GSessionComponentManager = nullptr;
    }
    // The databases go while the list is still reachable, so each one's destructor can
    // take itself off it.
    delete databases;
    {
        std::lock_guard guard(GStateMutex);
        GDatabases = nullptr;
    }
    delete manager;
}

bool StorageEngineStarted() {
    std::lock_guard guard(GStateMutex);
    return GSessionComponentManager != nullptr;
}

TORQDatabaseList& DatabaseList() {
    std::lock_guard guard(GStateMutex);
    // Both are checked, so during a stop the list is not handed out once the manager is gone.
    if (GDatabases == nullptr || GSessionComponentManager == nullptr) RaiseNotInitialized();
    return *GDatabases;
}

TORQSessionComponentManager& SessionComponentManager() {
    std::lock_guard guard(GStateMutex);
    if (GSessionComponentManager == nullptr) RaiseNotInitialized();
    return *GSessionComponentManager;
}

void RemoveFromDatabaseList(TORQDatabaseData* Database) {
    std::lock_guard guard(GStateMutex);
    // Remove, not Free: the caller is a destructor already freeing Database.
    if (GDatabases != nullptr) GDatabases->Remove(Database);
}

bool IsDesignTime() { return GDesignTime.load(); }
void SetDesignTime(bool Value) { GDesignTime.store(Value); }

// ---------------------------------------------------------------------------------
// Random numbers

int32_t TORQRandom::Random(int32_t Range) {
    // The seed is advanced even for Range 0 or less, so every call uses up one draw; uint32_t
    // arithmetic wraps modulo 2^32.
    FSeed = FSeed * 134775813u + 1u;
    if (Range <= 0) return 0;
    // Scales the seed into the range without a modulo: seed 0x80000000 with Range 10 gives (2^31 *
    // 10) >> 32 = 5.
    return static_cast<int32_t>((static_cast<uint64_t>(FSeed) * static_cast<uint64_t>(Range)) >> 32);
}

int32_t EngineRandom(int32_t Range) {
    std::lock_guard guard(GRandomMutex);
    return GRandom.Random(Range);
}

void SetEngineRandomSeed(uint32_t Seed) {
    std::lock_guard guard(GRandomMutex);
    GRandom.SetSeed(Seed);
}

// ---------------------------------------------------------------------------------
// Sleeping and the clock

void SetEngineSleeper(TORQSleeper Sleeper) {
    std::lock_guard guard(GTimeMutex);
    // An empty function is stored as is, and EngineSleep and EngineSleepUntil test it, so the real
    // sleep returns.
    GSleeper() = std::move(Sleeper);
}

void SetEngineClock(TORQClock Clock) {
    std::lock_guard guard(GTimeMutex);
    GClock() = std::move(Clock);
}

void EngineSleep(int32_t Milliseconds) {
    if (Milliseconds <= 0) return;
    const TORQWaitSpan span("sleep", Milliseconds);
    // Copied out so a slow sleeper never holds GTimeMutex, which would block SetEngineClock and
    // EngineTickCount.
    TORQSleeper sleeper;
    {
        std::lock_guard guard(GTimeMutex);
        sleeper = GSleeper();
    }
    if (sleeper)
        sleeper(Milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

int64_t EngineTickCount() {
    TORQClock clock;
    {
        std::lock_guard guard(GTimeMutex);
        clock = GClock();
    }
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void EngineSleepRandom(int32_t Delay) {
    // Delay 100 sleeps 50 + [0, 50), that is 50 to 99 ms; Delay 1 gives half 0, and EngineSleep(0)
    // returns at once.
    const int32_t half = Delay / 2;
    EngineSleep(half + EngineRandom(half));
}

bool EngineSpinUntil(int64_t Microseconds, const std::function<bool()>& Ready) {
    using namespace std::chrono;
    // One processor: the holder cannot let go while this one spins.
    static const bool spins = std::thread::hardware_concurrency() > 1;
    // With no Ready function there is nothing to ask, so it fails at once rather than spinning to
    // the deadline.
    if (Microseconds <= 0 || !Ready || !spins) return false;
    const TORQWaitSpan span("spin", Microseconds);
    const auto deadline = steady_clock::now() + microseconds(Microseconds);
    for (;;) {
        if (Ready()) return true;
        const auto now = steady_clock::now();
        if (now >= deadline) return false;
        // A short gap keeps the looks from crowding the lock calls of the processes looked at.
        const auto next = std::min(deadline, now + microseconds(EngineSpinGap));
        // Busy-waits up to the next look; on x86 the pause instruction eases the spin.
        while (steady_clock::now() < next) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

int64_t EngineSleepUntil(int64_t Microseconds, const std::function<bool()>& Ready, bool LookFirst) {
    if (Microseconds <= 0) return 0;
    const TORQWaitSpan span("sleep-until", Microseconds);
    TORQSleeper sleeper;
    {
        std::lock_guard guard(GTimeMutex);
        sleeper = GSleeper();
    }
    if (sleeper) {
        // Rounded up so a wait never shrinks to nothing: 1500 µs becomes 2 ms, 1 µs becomes 1 ms.
        sleeper(static_cast<int32_t>((Microseconds + 999) / 1000));
        return 0;
    }
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + microseconds(Microseconds);
    if (LookFirst && Ready && Ready())
        return std::max<int64_t>(duration_cast<microseconds>(deadline - steady_clock::now()).count(), 1);
    for (;;) {
        const int64_t left = duration_cast<microseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return 0;
        // Slices are at most EngineWakeSlice, so a 1000 µs wait asks Ready after each of up to
        // four sleeps.
        std::this_thread::sleep_for(microseconds(std::min(left, EngineWakeSlice)));
        const int64_t after = duration_cast<microseconds>(deadline - steady_clock::now()).count();
        // Checked before Ready, so a look made after the deadline still reports 0.
        if (after <= 0) return 0;
        if (Ready && Ready()) return after;
    }
}

// ---------------------------------------------------------------------------------
// Wait trace

namespace {

std::mutex GTraceMutex;
std::vector<TORQWaitRecord>& GTrace() {
    static std::vector<TORQWaitRecord> trace;
    return trace;
}
// Nesting depth of open spans on this thread: Start takes the current depth and raises it, Stop
// lowers it.
thread_local int GTraceDepth = 0;
// A process that never takes its trace keeps the latest ones only.
constexpr size_t TraceLimit = 200000;

void Keep(const TORQWaitRecord& Record) {
    std::lock_guard guard(GTraceMutex);
    std::vector<TORQWaitRecord>& trace = GTrace();
    // At the limit the oldest 100000 records go, leaving 100000 plus the new one.
    if (trace.size() >= TraceLimit) trace.erase(trace.begin(), trace.begin() + TraceLimit / 2);
    trace.push_back(Record);
}

}  // namespace

namespace trace_detail {

// -1 until ReadState stores 1 or 0, according to whether TILO_LOCK_TRACE is set at all.
std::atomic<int> GState{-1};

bool ReadState() {
    const bool on = std::getenv("TILO_LOCK_TRACE") != nullptr;
    GState.store(on ? 1 : 0, std::memory_order_relaxed);
    return on;
}

}  // namespace trace_detail

int64_t LockTraceNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TORQWaitSpan::Start() {
    FDepth = GTraceDepth++;
    FStart = LockTraceNow();
}

void TORQWaitSpan::Stop() {
    --GTraceDepth;
    // One record per span: start and end in steady-clock nanoseconds and the depth taken at Start.
    Keep({FWhat, FDetail, FStart, LockTraceNow(), FDepth});
}

void LockTraceNote(const char* What, int64_t Detail) {
    if (!LockTraceOn()) return;
    const int64_t now = LockTraceNow();
    // A point event: start and end are the same instant.
    Keep({What, Detail, now, now, GTraceDepth});
}

namespace {
std::atomic<int64_t> GLongestPostLockWait{0};
}  // namespace

void NotePostLockWait(int64_t Microseconds) {
    int64_t seen = GLongestPostLockWait.load();
    // On failure compare_exchange_weak reloads seen; the loop ends when Microseconds is stored or
    // another thread stored a value at least as large, so only the maximum survives.
    while (Microseconds > seen && !GLongestPostLockWait.compare_exchange_weak(seen, Microseconds)) {
    }
}

int64_t LongestPostLockWait() { return GLongestPostLockWait.load(); }

std::vector<TORQWaitRecord> TakeLockTrace() {
    std::lock_guard guard(GTraceMutex);
    std::vector<TORQWaitRecord> taken;
    // The swap hands back everything gathered and leaves the shared trace empty.
    taken.swap(GTrace());
    return taken;
}

namespace {

std::atomic<uint64_t> GCommitWrites{0};

// The codes of a database file failing: reads, writes, syncs, size changes, the commit
// journal, and a file left needing repair.
bool IsFileFailure(int32_t Code) {
    return (Code >= 10459 && Code <= 10477) || Code == 20154 || Code == 20197 || Code == 20198 || Code == 20300 ||
           (Code >= 30361 && Code <= 30379) || (Code >= 30399 && Code <= 30404) || (Code >= 31480 && Code <= 31483);
}

}  // namespace

uint64_t CommitWriteCount() { return GCommitWrites.load(); }
void NoteCommitWrite() { GCommitWrites.fetch_add(1); }

bool MayRetryAfter(const std::exception_ptr& Failure, uint64_t Before) {
    // Any commit begun in the process since Before blocks the retry, including commits on other
    // threads.
    if (GCommitWrites.load() != Before) return false;
    try {
        std::rethrow_exception(Failure);
    } catch (const EORQException& e) {
        return !IsFileFailure(e.NativeError());
    } catch (...) {
        // Exceptions other than EORQException count as retryable.
        return true;
    }
}

}  // namespace orq
