/*
 * Checks a reentrant lock's entry counting: the holder may enter again, and other threads get in
 * only after it has left as often as it entered. Three threads take it nested without overlapping,
 * and threads blocked on it all get through once the holder leaves. TakenFromAnotherThread does
 * the outside probing from a fresh thread.
 */
#include "engine/foundation/ORQReentrantLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

namespace {

using orq::TORQReentrantLock;

// Probes from a new thread that is joined before returning, so the answer says whether a thread
// other than the caller could enter at that moment. Any entry the probe gets is undone at once,
// leaving the lock's count as it was.
bool TakenFromAnotherThread(TORQReentrantLock& Lock) {
    bool got = false;
    std::thread other([&] {
        got = Lock.try_lock();
        if (got) Lock.unlock();
    });
    other.join();
    return got;
}

TEST(ReentrantLock, TheHolderEntersAgainAndOthersWaitUntilItLeftAsOftenAsItEntered) {
    TORQReentrantLock lock;
    EXPECT_FALSE(lock.HeldHere());
    lock.lock();
    {
        std::lock_guard nested(lock);
        // Entries so far: lock, lock_guard and this try_lock make three. One unlock below leaves
        // two, leaving the scope leaves one, and only the final unlock frees it.
        EXPECT_TRUE(lock.try_lock());  // a third entry
        EXPECT_TRUE(lock.HeldHere());
        EXPECT_FALSE(TakenFromAnotherThread(lock));
        lock.unlock();
        EXPECT_FALSE(TakenFromAnotherThread(lock));
    }
    EXPECT_TRUE(lock.HeldHere());
    EXPECT_FALSE(TakenFromAnotherThread(lock));
    lock.unlock();
    EXPECT_FALSE(lock.HeldHere());
    EXPECT_TRUE(TakenFromAnotherThread(lock));
}

TEST(ReentrantLock, ThreadsTakingItNestedNeverOverlap) {
    TORQReentrantLock lock;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    int64_t counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            std::lock_guard outer(lock);
            std::lock_guard inner(lock);
            // A non-zero result from fetch_add means another thread was already between the
            // guards, which the lock must never allow.
            if (inside.fetch_add(1) != 0) overlapped = true;
            // A plain counter guarded only by the lock: 3 threads x 20000 rounds must total
            // exactly 60000 if no increment was lost.
            ++counter;
            inside.fetch_sub(1);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, 60000);
}

// Threads that find the lock held sleep in the kernel; each leave must wake one, or the
// later ones sleep on after it is free.
TEST(ReentrantLock, ThreadsAsleepOnItAreWokenOneByOneAsItIsLeft) {
    using namespace std::chrono_literals;
    // Shared, so that threads left asleep by a fault outlive the test without a dangling lock.
    auto lock = std::make_shared<TORQReentrantLock>();
    auto through = std::make_shared<std::atomic<int>>(0);
    lock->lock();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([lock, through] {
            std::lock_guard held(*lock);
            std::this_thread::sleep_for(5ms);  // the others wait meanwhile
            ++*through;
        });
    // Gives the three waiters time to block; none can pass while this thread still holds the lock.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(through->load(), 0);
    lock->unlock();
    // Each waiter holds the lock for 5 ms, so 10 s leaves ample room; the loop ends early once all
    // three are through.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (through->load() < 3 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(through->load(), 3);
    for (std::thread& t : waiters) {
        // Joining a thread that is still blocked would hang the test, so such threads are
        // detached; their shared_ptr copies keep the lock and counter alive.
        if (through->load() == 3) t.join();
        else t.detach();
    }
}

}  // namespace
