// The process's resident size, and its peak sampled while an operation runs: what the
// compaction and clean-up benchmarks report beside their times.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

// The resident size in MB, from /proc/self/statm.
inline double ResidentMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// The resident size sampled every 10 ms from construction to Stop: its peak, and what the
// process held before.
class TMemory {
public:
    TMemory() : Before(ResidentMB()), Peak(Before) {
        FSampler = std::thread([this] {
            while (!FStop.load()) {
                Peak = std::max(Peak.load(), ResidentMB());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~TMemory() { Stop(); }
    void Stop() {
        if (!FSampler.joinable()) return;
        FStop = true;
        FSampler.join();
        Peak = std::max(Peak.load(), ResidentMB());
    }
    const double Before;
    std::atomic<double> Peak;

private:
    std::atomic<bool> FStop{false};
    std::thread FSampler;
};
