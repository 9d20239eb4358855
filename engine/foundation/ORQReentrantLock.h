// TORQReentrantLock: a mutex its holder may take again, nested. A record step enters the
// database's lock at several levels (the cursor, the engine's table, the base table), so
// a nested entry is the common case: it costs a comparison with the holder and a count,
// no atomic exchange. Only the outermost entry and the last leave touch the mutex.
//
// Rules kept here:
// - Another thread waits until the holder has left as often as it entered.
// - Unlock by a thread that does not hold the lock is a caller's mistake, as for any mutex.
// - Meets Lockable, so std::lock_guard and std::unique_lock take it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orq {

class TORQReentrantLock {
public:
    TORQReentrantLock() = default;
    TORQReentrantLock(const TORQReentrantLock&) = delete;
    TORQReentrantLock& operator=(const TORQReentrantLock&) = delete;

    void lock() {
        const std::thread::id self = std::this_thread::get_id();
        // Only this thread can have stored its own id, and only it clears it again.
        if (FHolder.load(std::memory_order_relaxed) == self) {
            ++FDepth;
            return;
        }
        FMutex.lock();
        FHolder.store(self, std::memory_order_relaxed);
        FDepth = 1;
    }

    bool try_lock() {
        const std::thread::id self = std::this_thread::get_id();
        if (FHolder.load(std::memory_order_relaxed) == self) {
            ++FDepth;
            return true;
        }
        if (!FMutex.try_lock()) return false;
        FHolder.store(self, std::memory_order_relaxed);
        FDepth = 1;
        return true;
    }

    void unlock() {
        if (--FDepth > 0) return;
        FHolder.store(std::thread::id(), std::memory_order_relaxed);
        FMutex.unlock();
    }

    // Whether the calling thread holds the lock.
    bool HeldHere() const { return FHolder.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::mutex FMutex;
    std::atomic<std::thread::id> FHolder{};
    int64_t FDepth = 0;
};

}  // namespace orq
