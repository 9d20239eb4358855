// Where a process's waits go, for diagnosing long ones (environment TILO_LOCK_TRACE, read
// once): each span (a lock request, a sleep, a look, a header lock) is kept with its start
// on the system-wide monotonic clock, so that the spans of several processes line up.
// Off, a span costs one test of a flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace orq {

namespace trace_detail {
// -1 until the environment was read, then 0 or 1.
extern std::atomic<int> GState;
bool ReadState();
}  // namespace trace_detail

inline bool LockTraceOn() {
    const int state = trace_detail::GState.load(std::memory_order_relaxed);
    return state < 0 ? trace_detail::ReadState() : state != 0;
}

class TORQWaitSpan {
public:
    explicit TORQWaitSpan(const char* What, int64_t Detail = 0) : FWhat(What), FDetail(Detail) {
        if (LockTraceOn()) Start();
    }
    ~TORQWaitSpan() {
        if (FStart >= 0) Stop();
    }
    TORQWaitSpan(const TORQWaitSpan&) = delete;
    TORQWaitSpan& operator=(const TORQWaitSpan&) = delete;
    void SetDetail(int64_t Detail) { FDetail = Detail; }

private:
    void Start();
    void Stop();

    const char* FWhat;
    int64_t FDetail;
    int64_t FStart = -1;
    int FDepth = 0;
};

// A point in the trace (a sync about to reach the kernel, say).
void LockTraceNote(const char* What, int64_t Detail = 0);

struct TORQWaitRecord {
    const char* What;
    int64_t Detail;
    int64_t StartNs, EndNs;  // steady clock; equal for a point
    int Depth;
};

// The spans kept since the last call, in the order they ended; the trace is emptied.
std::vector<TORQWaitRecord> TakeLockTrace();
int64_t LockTraceNow();

// The longest wait of this process for a post lock, from a cursor's first request to its
// grant or its giving up, in microseconds (kept whether tracing or not: one clock read a
// post).
void NotePostLockWait(int64_t Microseconds);
int64_t LongestPostLockWait();

}  // namespace orq
