// What the system says about memory: the figure the memory manager's GetAvailableMemory
// refreshes from. Each call reads files under /proc and /sys; callers keep the figure.
#pragma once

#include <cstdint>
#include <string>

namespace orq {

// Bytes the process may still use: MemAvailable of /proc/meminfo, or the room under the
// process's cgroup limits where that is smaller (or where meminfo cannot be read); 0
// when neither is known. Not clamped.
int64_t SystemAvailableMemory();

// Room left under the memory limits of the process's own cgroup and its ancestors, read
// from ProcCgroupFile (/proc/self/cgroup) and the hierarchy mounted at CgroupRoot
// (/sys/fs/cgroup; v2 there, v1 under its "memory" folder); -1 when none applies.
int64_t CgroupMemoryRoom(const std::string& ProcCgroupFile, const std::string& CgroupRoot);

}  // namespace orq
