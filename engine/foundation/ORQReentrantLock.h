// TORQReentrantLock: a mutex its holder may take again, nested. A record step enters the
// database's lock at several levels (the cursor, the engine's table, the base table), so
// a nested entry is the common case: it costs a comparison with the holder and a count,
// no atomic exchange. Only the outermost entry and the last leave touch the mutex: one
// word taken by a compare-and-swap and given back by an exchange, the kernel asked (futex)
// only when a thread waits. The page cache takes the lock at every page get, where the
// C library's mutex cost more than the look-up it guarded.
//
// Rules kept here:
// - Another thread waits until the holder has left as often as it entered.
// - Unlock by a thread that does not hold the lock is a caller's mistake, as for any mutex.
// - Meets Lockable, so std::lock_guard and std::unique_lock take it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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
        uint32_t free = 0;
        if (!FWord.compare_exchange_strong(free, 1, std::memory_order_acquire)) Wait(free);
        FHolder.store(self, std::memory_order_relaxed);
        FDepth = 1;
    }

    bool try_lock() {
        const std::thread::id self = std::this_thread::get_id();
        if (FHolder.load(std::memory_order_relaxed) == self) {
            ++FDepth;
            return true;
        }
        uint32_t free = 0;
        if (!FWord.compare_exchange_strong(free, 1, std::memory_order_acquire)) return false;
        FHolder.store(self, std::memory_order_relaxed);
        FDepth = 1;
        return true;
    }

    void unlock() {
        if (--FDepth > 0) return;
        FHolder.store(std::thread::id(), std::memory_order_relaxed);
        // 2: some thread may sleep on the word.
        if (FWord.exchange(0, std::memory_order_release) == 2) Wake();
    }

    // Whether the calling thread holds the lock.
    bool HeldHere() const { return FHolder.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    // The word: 0 free, 1 held, 2 held with possible sleepers. A thread that finds it
    // taken marks it 2 before it sleeps, so the holder's leave knows to wake one; a woken
    // thread takes it as 2, since others may still sleep.
    void Wait(uint32_t Seen) {
        if (Seen != 2) Seen = FWord.exchange(2, std::memory_order_acquire);
        while (Seen != 0) {
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&FWord), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
            Seen = FWord.exchange(2, std::memory_order_acquire);
        }
    }
    void Wake() { syscall(SYS_futex, reinterpret_cast<uint32_t*>(&FWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

    std::atomic<uint32_t> FWord{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    std::atomic<std::thread::id> FHolder{};
    int64_t FDepth = 0;
};

}  // namespace orq
