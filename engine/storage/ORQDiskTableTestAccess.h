// The test-only seam of TORQDiskTableData (ORQDiskTable.h): what this process's disk
// tables counted, and hooks into their unlocked reads. Only tests and benchmarks include
// this file; ORQDiskTable.cpp defines it beside the counters.
#pragma once

#include <cstdint>
#include <functional>

namespace orq {

struct TORQDiskTableTestAccess {
    // How many first opens took kept managers, and how many read the definitions from
    // the file.
    static int64_t KeptOpenReuses();
    static int64_t DefinitionLoads();
    // How often a table's stored state (counters, record count) was read from its file.
    static int64_t StateReads();
    // The record counts read (each in a bracket of its own).
    static int64_t RecordCountReads();
    // The waits of AwaitCommitOver.
    static int64_t CommitWaits();
    // How many unlocked reads ran, and how many of them did not stand.
    static int64_t UnlockedReads();
    static int64_t UnlockedReadsRefused();
    // How many states BeginUnlockedRead read again after a commit and loaded, and how many
    // it read and left because a commit came while it read them.
    static int64_t UnlockedStateReads();
    static int64_t UnlockedStateReadsRefused();
    // Runs in every unlocked read after its reads, before the counter is read again.
    static std::function<void()>& UnlockedReadProbe();
    // Runs in BeginUnlockedRead's read of the state again, before the counter is read again.
    static std::function<void()>& UnlockedStateProbe();
};

}  // namespace orq
