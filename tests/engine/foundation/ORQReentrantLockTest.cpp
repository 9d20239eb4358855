#include "engine/foundation/ORQReentrantLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using orq::TORQReentrantLock;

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
            if (inside.fetch_add(1) != 0) overlapped = true;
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

}  // namespace
