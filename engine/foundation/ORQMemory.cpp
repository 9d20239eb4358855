// Guarded block layout (16-byte header keeps the user bytes 16-byte aligned):
//   [0..8)   user size, 64-bit signed little-endian
//   [8]      allocation method (2: the system heap, released with free; 3: a slot of a
//            page region, see TRegionPool)
//   [9..12)  zero
//   [12..16) start signature 0xACCACCAC
//   user bytes
//   4 bytes  end signature 0xACCEACCE (unaligned)
#include "engine/foundation/ORQMemory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define ORQ_POISON(At, Count) ASAN_POISON_MEMORY_REGION(At, Count)
#define ORQ_UNPOISON(At, Count) ASAN_UNPOISON_MEMORY_REGION(At, Count)
// Objects in a region point at heap blocks: the leak checker must look there too.
#define ORQ_ROOTS_ADD(At, Count) __lsan_register_root_region(At, Count)
#define ORQ_ROOTS_REMOVE(At, Count) __lsan_unregister_root_region(At, Count)
#else
#define ORQ_POISON(At, Count) ((void)(At), (void)(Count))
#define ORQ_UNPOISON(At, Count) ((void)(At), (void)(Count))
#define ORQ_ROOTS_ADD(At, Count) ((void)(At), (void)(Count))
#define ORQ_ROOTS_REMOVE(At, Count) ((void)(At), (void)(Count))
#endif

#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"

namespace orq {

namespace {

constexpr uint32_t StartSignature = 0xACCACCACu;
constexpr uint32_t EndSignature = 0xACCEACCEu;
constexpr int64_t HeaderSize = 16;
constexpr int64_t Overhead = HeaderSize + 4;
constexpr uint8_t MethodHeap = 0, MethodVirtual = 1, MethodGlobal = 2, MethodRegion = 3;
constexpr int64_t AvailableMemoryCeiling = INT64_C(0xFFFFFFFF);

uint8_t* HeaderOf(const void* p) { return static_cast<uint8_t*>(const_cast<void*>(p)) - HeaderSize; }

int64_t Load64(const uint8_t* p) { return int64_t(LoadLE64(p)); }

bool HasStartSignature(const void* p) { return LoadLE32(HeaderOf(p) + 12) == StartSignature; }

// Reads a number from the first line of a file; false when absent or not a number
// (cgroup files say "max" for no limit).
bool ReadNumberFile(const char* path, int64_t& value) {
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line) || line.empty()) return false;
    int64_t v = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return false;
        if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

// MemAvailable of /proc/meminfo in bytes; -1 when unreadable.
int64_t MemInfoAvailable() {
    std::ifstream f("/proc/meminfo");
    std::string key;
    int64_t kb = 0;
    std::string unit;
    while (f >> key >> kb) {
        std::getline(f, unit);
        if (key == "MemAvailable:") return kb > std::numeric_limits<int64_t>::max() / 1024 ? -1 : kb * 1024;
    }
    return -1;
}

// Room under the limit of one cgroup directory; -1 when it sets none or has no files.
int64_t DirectoryRoom(const std::string& dir, bool v2) {
    int64_t limit = 0, used = 0;
    const std::string limitFile = dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes");
    const std::string usageFile = dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes");
    if (!ReadNumberFile(limitFile.c_str(), limit)) return -1;  // absent, or "max"
    if (!v2 && limit >= (INT64_C(1) << 60)) return -1;        // v1's "no limit"
    if (!ReadNumberFile(usageFile.c_str(), used)) used = 0;
    return limit > used ? limit - used : 0;
}

// The smallest room from Dir up to Root: a parent's limit binds its children too.
int64_t HierarchyRoom(const std::string& root, std::string path, bool v2) {
    int64_t room = -1;
    for (;;) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        const int64_t r = DirectoryRoom(root + path, v2);
        if (r >= 0 && (room < 0 || r < room)) room = r;
        if (path.empty()) break;
        const size_t slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
    return room;
}

// Page images in 2 MiB regions that the system is asked to back with huge pages. The
// page cache holds thousands of images; a join or scan that reads them out of order
// touches a new one at nearly every row, and from the heap each image with its guard
// bytes spans two 4 KiB pages: the translation misses cost more than the reads. In a
// region a few TLB entries cover them all.
//
// A region holds slots of one size; its first bytes point at its bookkeeping, which lives
// outside it. An emptied region is unmapped, but for one kept per size against churn.
// Where the system gives no region, the caller falls back to the heap.
class TRegionPool {
public:
    static constexpr std::size_t RegionSize = std::size_t{2} << 20;
    static constexpr std::size_t HeadSize = 64;
    // Larger blocks would leave too much of a region unused.
    static constexpr std::size_t LargestSlot = RegionSize / 16;

    static TRegionPool& Get() {
        // Never destroyed: blocks are freed by destructors during exit too.
        static TRegionPool* pool = [] {
            auto* p = new TRegionPool;
            // A fork while another thread holds the lock would leave the child's pool
            // locked for good.
            pthread_atfork([] { Get().FLock.lock(); }, [] { Get().FLock.unlock(); }, [] { Get().FLock.unlock(); });
            return p;
        }();
        return *pool;
    }

    // A slot of at least Bytes bytes (16-byte aligned), its first Bytes addressable; nullptr
    // when the system gives no region.
    uint8_t* Take(std::size_t Bytes) {
        const std::size_t slot = SlotFor(Bytes);
        std::lock_guard guard(FLock);
        TClass& c = ClassFor(slot);
        if (c.Open.empty() && !AddRegion(c)) return nullptr;
        TRegion& r = *c.Open.back();
        uint32_t index = 0;
        if (!r.Free.empty()) {
            index = r.Free.back();
            r.Free.pop_back();
        } else {
            index = r.Carved++;
        }
        if (++r.Used == r.Slots) Close(c, r);
        if (&r == c.Spare) c.Spare = nullptr;
        uint8_t* at = r.Base + HeadSize + std::size_t{index} * slot;
        ORQ_UNPOISON(at, Bytes);
        return at;
    }

    void Give(uint8_t* Block) {
        auto* base = reinterpret_cast<uint8_t*>(reinterpret_cast<std::uintptr_t>(Block) & ~(RegionSize - 1));
        std::lock_guard guard(FLock);
        TRegion* r = nullptr;
        std::memcpy(&r, base, sizeof r);
        TClass& c = ClassFor(r->SlotSize);
        ORQ_POISON(Block, r->SlotSize);
        r->Free.push_back(static_cast<uint32_t>(static_cast<std::size_t>(Block - base - HeadSize) / r->SlotSize));
        if (r->Used-- == r->Slots) Reopen(c, *r);
        if (r->Used > 0) return;
        if (c.Spare == nullptr) {
            c.Spare = r;
            return;
        }
        Close(c, *r);
        FBases.erase(reinterpret_cast<std::uintptr_t>(r->Base));
        ORQ_ROOTS_REMOVE(r->Base, RegionSize);
        ::munmap(r->Base, RegionSize);
        for (auto it = c.Regions.begin(); it != c.Regions.end(); ++it)
            if (it->get() == r) {
                c.Regions.erase(it);
                break;
            }
    }

    // Gives the system the memory under the free slots of regions at most half used: after
    // a large release the cache keeps a few pages in each of many regions, and the rest of
    // them would stay resident. (Such a region loses its huge page until the system joins
    // its pages again.)
    void Trim() noexcept {
        std::lock_guard guard(FLock);
        const std::size_t page = SystemPageSize();
        for (TClass& c : FClasses)
            for (const auto& region : c.Regions) {
                TRegion& r = *region;
                if (std::size_t{r.Used} * 2 > r.Slots) continue;
                // Sorted in place: the order slots are taken again in is of no account.
                std::sort(r.Free.begin(), r.Free.end());
                const auto release = [&](std::size_t From, std::size_t To) {
                    const std::size_t a = (From + page - 1) & ~(page - 1), b = To & ~(page - 1);
                    if (b > a) ::madvise(r.Base + a, b - a, MADV_DONTNEED);
                };
                const auto offset = [&](std::size_t Slot) { return HeadSize + Slot * r.SlotSize; };
                // Runs of free slots from the end back, the first one with the slots never
                // taken and the region's tail.
                std::size_t start = offset(r.Carved), end = RegionSize;
                for (std::size_t j = r.Free.size(); j-- > 0;) {
                    if (offset(r.Free[j] + 1) != start) {
                        release(start, end);
                        end = offset(r.Free[j] + 1);
                    }
                    start = offset(r.Free[j]);
                }
                release(start, end);
            }
    }

    // Bytes of the regions of SlotSize's class the system holds in memory now.
    std::size_t Resident(std::size_t Bytes) {
        const std::size_t slot = SlotFor(Bytes);
        std::lock_guard guard(FLock);
        const std::size_t page = SystemPageSize();
        std::vector<unsigned char> in(RegionSize / page);
        std::size_t total = 0;
        for (const TClass& c : FClasses)
            if (c.SlotSize == slot)
                for (const auto& region : c.Regions)
                    if (::mincore(region->Base, RegionSize, in.data()) == 0)
                        for (const unsigned char b : in) total += (b & 1) != 0 ? page : 0;
        return total;
    }

    // Whether P lies in one of the regions.
    bool Holds(const void* P) {
        const auto base = reinterpret_cast<std::uintptr_t>(P) & ~(RegionSize - 1);
        std::lock_guard guard(FLock);
        return FBases.contains(base);
    }

    std::size_t RegionCount() {
        std::lock_guard guard(FLock);
        std::size_t n = 0;
        for (const TClass& c : FClasses) n += c.Regions.size();
        return n;
    }

private:
    struct TRegion {
        uint8_t* Base = nullptr;
        std::size_t SlotSize = 0;
        uint32_t Slots = 0;
        uint32_t Carved = 0;  // slots from the front handed out at least once
        uint32_t Used = 0;
        std::vector<uint32_t> Free;
        int32_t OpenAt = -1;  // place in its class's Open, -1 when full
    };
    struct TClass {
        std::size_t SlotSize = 0;
        std::vector<std::unique_ptr<TRegion>> Regions;
        std::vector<TRegion*> Open;  // regions with a free slot
        TRegion* Spare = nullptr;    // an empty region kept
    };

    static std::size_t SlotFor(std::size_t Bytes) { return (Bytes + 63) & ~std::size_t{63}; }

    static std::size_t SystemPageSize() {
        static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return size;
    }

    TClass& ClassFor(std::size_t Slot) {
        for (TClass& c : FClasses)
            if (c.SlotSize == Slot) return c;
        TClass& c = FClasses.emplace_back();
        c.SlotSize = Slot;
        return c;
    }

    bool AddRegion(TClass& C) {
        // Twice the size, to cut an aligned region out of it.
        void* mapped = ::mmap(nullptr, 2 * RegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return false;
        auto* raw = static_cast<uint8_t*>(mapped);
        auto* base = reinterpret_cast<uint8_t*>((reinterpret_cast<std::uintptr_t>(raw) + RegionSize - 1) &
                                                ~(RegionSize - 1));
        if (base > raw) ::munmap(raw, static_cast<std::size_t>(base - raw));
        if (base + RegionSize < raw + 2 * RegionSize)
            ::munmap(base + RegionSize, static_cast<std::size_t>(raw + 2 * RegionSize - (base + RegionSize)));
#ifdef MADV_HUGEPAGE
        ::madvise(base, RegionSize, MADV_HUGEPAGE);
#endif
        try {
            auto region = std::make_unique<TRegion>();
            region->Base = base;
            region->SlotSize = C.SlotSize;
            region->Slots = static_cast<uint32_t>((RegionSize - HeadSize) / C.SlotSize);
            // Reserved whole: a give never allocates.
            region->Free.reserve(region->Slots);
            TRegion* r = region.get();
            std::memcpy(base, &r, sizeof r);
            FBases.insert(reinterpret_cast<std::uintptr_t>(base));
            C.Regions.push_back(std::move(region));
            r->OpenAt = static_cast<int32_t>(C.Open.size());
            C.Open.push_back(r);
        } catch (...) {
            FBases.erase(reinterpret_cast<std::uintptr_t>(base));
            ::munmap(base, RegionSize);
            return false;
        }
        ORQ_POISON(base + HeadSize, RegionSize - HeadSize);
        ORQ_ROOTS_ADD(base, RegionSize);
        return true;
    }

    static void Close(TClass& C, TRegion& R) {
        if (R.OpenAt < 0) return;
        TRegion* last = C.Open.back();
        C.Open[static_cast<std::size_t>(R.OpenAt)] = last;
        last->OpenAt = R.OpenAt;
        C.Open.pop_back();
        R.OpenAt = -1;
    }

    static void Reopen(TClass& C, TRegion& R) {
        if (R.OpenAt >= 0) return;
        R.OpenAt = static_cast<int32_t>(C.Open.size());
        C.Open.push_back(&R);
    }

    std::mutex FLock;
    std::vector<TClass> FClasses;
    std::unordered_set<std::uintptr_t> FBases;
};

}  // namespace

int64_t CgroupMemoryRoom(const std::string& ProcCgroupFile, const std::string& CgroupRoot) {
    std::ifstream f(ProcCgroupFile);
    std::string line, v2Path, v1Path;
    bool haveV2 = false, haveV1 = false;
    // Lines "id:controllers:path"; v2 is "0::path", v1's memory line lists "memory".
    while (std::getline(f, line)) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (controllers.empty()) {
            haveV2 = true;
            v2Path = path;
            continue;
        }
        size_t start = 0;
        while (start <= controllers.size()) {
            size_t end = controllers.find(',', start);
            if (end == std::string::npos) end = controllers.size();
            if (controllers.compare(start, end - start, "memory") == 0) {
                haveV1 = true;
                v1Path = path;
            }
            start = end + 1;
        }
    }
    int64_t room = -1;
    if (haveV2) room = HierarchyRoom(CgroupRoot, v2Path, true);
    if (room < 0 && haveV1) room = HierarchyRoom(CgroupRoot + "/memory", v1Path, false);
    return room;
}

void* TORQMemoryManager::GetMem(int64_t Size) { return Take(Size, false); }

void* TORQMemoryManager::GetPageMem(int64_t Size) { return Take(Size, true); }

int64_t TORQMemoryManager::PageRegionCount() { return static_cast<int64_t>(TRegionPool::Get().RegionCount()); }

void* TORQMemoryManager::NewPageObject(std::size_t Size) {
    if (Size <= TRegionPool::LargestSlot)
        if (uint8_t* at = TRegionPool::Get().Take(Size)) return at;
    // Told apart from a region's by its address: the heap's blocks lie in no region.
    return ::operator new(Size);
}

void TORQMemoryManager::DeletePageObject(void* P) noexcept {
    if (P == nullptr) return;
    if (TRegionPool::Get().Holds(P)) TRegionPool::Get().Give(static_cast<uint8_t*>(P));
    else ::operator delete(P);
}

void* TORQMemoryManager::AllocPageMem(int64_t Size) {
    void* p = GetPageMem(Size);
    std::memset(p, 0, static_cast<std::size_t>(Size));
    return p;
}

void* TORQMemoryManager::Take(int64_t Size, bool Page) {
    if (Size == 0) RaiseNative(30286, "Cannot allocate 0 bytes");
    if (Size < 0)
        RaiseNativeFmt(30015, "GetMem error: %s", {classlib::Format("Invalid block size = %d", {Size})});
    int64_t limit = MemoryLimit();
    if (limit != 0 && (Size > limit || UsedMemory() > limit - Size))
        RaiseNativeFmt(30004, "Memory limit exceeded (Limit = %d bytes)", {limit});
    if (Size > MaxBlockSize)
        RaiseNativeFmt(30015, "GetMem error: %s", {classlib::Format("Invalid block size = %d", {Size})});
    const auto bytes = static_cast<std::size_t>(Size + Overhead);
    uint8_t* block = nullptr;
    uint8_t method = MethodGlobal;
    if (Page && bytes <= TRegionPool::LargestSlot && (block = TRegionPool::Get().Take(bytes)) != nullptr)
        method = MethodRegion;
    else block = static_cast<uint8_t*>(std::malloc(bytes));
    if (block == nullptr)
        RaiseNativeFmt(30015, "GetMem error: %s", {classlib::Format("Out of memory (%d bytes)", {Size})});
    StoreLE64(block, uint64_t(Size));
    block[8] = method;
    block[9] = block[10] = block[11] = 0;
    StoreLE32(block + 12, StartSignature);
    StoreLE32(block + HeaderSize + Size, EndSignature);
    NotePeak(FUsedMemory.fetch_add(Size, std::memory_order_relaxed) + Size);
    return block + HeaderSize;
}

int64_t TORQMemoryManager::PageRegionResidentBytes(int64_t Size) {
    return static_cast<int64_t>(TRegionPool::Get().Resident(static_cast<std::size_t>(Size + Overhead)));
}

void TORQMemoryManager::ReturnFreeMemory() {
    TRegionPool::Get().Trim();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void TORQMemoryManager::NotePeak(int64_t Used) {
    int64_t peak = FPeakUsedMemory.load(std::memory_order_relaxed);
    while (Used > peak && !FPeakUsedMemory.compare_exchange_weak(peak, Used, std::memory_order_relaxed)) {
    }
}

void* TORQMemoryManager::AllocMem(int64_t Size) {
    void* p = GetMem(Size);
    std::memset(p, 0, static_cast<std::size_t>(Size));
    return p;
}

void TORQMemoryManager::FreeAndNillMem(void*& P) {
    if (P == nullptr) return;
    if (!HasStartSignature(P)) RaiseNative(30001, "Invalid pointer");
    uint8_t* block = HeaderOf(P);
    int64_t size = Load64(block);
    bool intact = LoadLE32(block + HeaderSize + size) == EndSignature;
    FUsedMemory.fetch_sub(size, std::memory_order_relaxed);
    // Clear the signature so that a second free of the same pointer is caught while
    // the memory has not been reused.
    StoreLE32(block + 12, 0);
    switch (block[8]) {
        case MethodRegion:
            TRegionPool::Get().Give(block);
            break;
        case MethodHeap:
        case MethodVirtual:
        case MethodGlobal:
        default:
            std::free(block);
            break;
    }
    P = nullptr;
    if (!intact) {
        FOverrunsFound.fetch_add(1, std::memory_order_relaxed);
        RaiseNative(30137, "Memory overrun detected");
    }
}

void TORQMemoryManager::ReallocMem(void*& P, int64_t NewSize, bool ZeroNewTail) {
    void* fresh = nullptr;
    try {
        if (P == nullptr) {
            fresh = GetMem(NewSize);
            if (ZeroNewTail) std::memset(fresh, 0, static_cast<std::size_t>(NewSize));
            P = fresh;
            return;
        }
        if (!HasStartSignature(P)) RaiseNative(30002, "Invalid pointer");
        uint8_t* block = HeaderOf(P);
        const int64_t oldSize = Load64(block);
        // The checks of GetMem, with the old block still counted, as a copy would need.
        if (NewSize == 0) RaiseNative(30286, "Cannot allocate 0 bytes");
        if (NewSize < 0)
            RaiseNativeFmt(30015, "GetMem error: %s", {classlib::Format("Invalid block size = %d", {NewSize})});
        const int64_t limit = MemoryLimit();
        if (limit != 0 && (NewSize > limit || UsedMemory() > limit - NewSize))
            RaiseNativeFmt(30004, "Memory limit exceeded (Limit = %d bytes)", {limit});
        if (NewSize > MaxBlockSize)
            RaiseNativeFmt(30015, "GetMem error: %s", {classlib::Format("Invalid block size = %d", {NewSize})});
        // An overrun old block is released and reported, as freeing it would.
        if (LoadLE32(block + HeaderSize + oldSize) != EndSignature) FreeAndNillMem(P);
        if (block[8] == MethodRegion) {
            // A region slot has no room to grow: the contents move to the heap.
            fresh = GetMem(NewSize);
            std::memcpy(fresh, P, static_cast<std::size_t>(std::min(oldSize, NewSize)));
            if (ZeroNewTail && NewSize > oldSize)
                std::memset(static_cast<uint8_t*>(fresh) + oldSize, 0, static_cast<std::size_t>(NewSize - oldSize));
            FreeAndNillMem(P);
            P = fresh;
            return;
        }
        // The system resizes in place where it can (large blocks are remapped, not
        // copied): a growing block no longer costs a copy of itself each time.
        auto* moved = static_cast<uint8_t*>(std::realloc(block, static_cast<std::size_t>(NewSize + Overhead)));
        if (moved == nullptr)
            RaiseNativeFmt(30015, "GetMem error: %s", {classlib::Format("Out of memory (%d bytes)", {NewSize})});
        StoreLE64(moved, uint64_t(NewSize));
        StoreLE32(moved + HeaderSize + NewSize, EndSignature);
        if (NewSize > oldSize)
            NotePeak(FUsedMemory.fetch_add(NewSize - oldSize, std::memory_order_relaxed) + NewSize - oldSize);
        else FUsedMemory.fetch_sub(oldSize - NewSize, std::memory_order_relaxed);
        P = moved + HeaderSize;
        if (ZeroNewTail && NewSize > oldSize)
            std::memset(static_cast<uint8_t*>(P) + oldSize, 0, static_cast<std::size_t>(NewSize - oldSize));
    } catch (const std::exception& e) {
        if (fresh != nullptr && P != fresh) FreeAndNillMem(fresh);
        RaiseNativeFmt(30014, "ReallocMem error: %s", {e.what()});
    }
}

int64_t TORQMemoryManager::GetBlockSize(const void* P) const {
    if (P == nullptr) return 0;
    if (!HasStartSignature(P)) RaiseNative(30005, "Invalid pointer");
    return Load64(HeaderOf(P));
}

int64_t TORQMemoryManager::GetAvailableMemory() {
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t next = FNextRefresh.load(std::memory_order_acquire);
    int64_t available = 0;
    if (next != 0 && now < next) {
        available = FAvailableMemory.load(std::memory_order_relaxed);
    } else {
        // Two threads may both read here; either figure is current.
        available = MemInfoAvailable();
        int64_t room = CgroupMemoryRoom("/proc/self/cgroup", "/sys/fs/cgroup");
        if (available < 0) available = room >= 0 ? room : 0;
        else if (room >= 0 && room < available) available = room;
        if (available > AvailableMemoryCeiling) available = AvailableMemoryCeiling;
        FAvailableMemory.store(available, std::memory_order_relaxed);
        FSystemReads.fetch_add(1, std::memory_order_relaxed);
        const int64_t refreshed = now + FRefreshInterval.load(std::memory_order_relaxed);
        FNextRefresh.store(refreshed != 0 ? refreshed : 1, std::memory_order_release);
    }
    int64_t limit = MemoryLimit();
    return limit != 0 && limit < available ? limit : available;
}

TORQMemoryManager& GlobalMemoryManager() {
    static TORQMemoryManager manager;  // trivially destructible: usable during exit
    return manager;
}

TORQMemoryBlock::TORQMemoryBlock(int64_t Size, bool Zeroed)
    : FData(static_cast<uint8_t*>(Zeroed ? GlobalMemoryManager().AllocMem(Size) : GlobalMemoryManager().GetMem(Size))) {}

TORQMemoryBlock TORQMemoryBlock::Adopt(void* Block) {
    TORQMemoryBlock b;
    b.FData = static_cast<uint8_t*>(Block);
    return b;
}

TORQMemoryBlock& TORQMemoryBlock::operator=(TORQMemoryBlock&& Other) noexcept {
    if (this != &Other) {
        Destroy();
        FData = std::exchange(Other.FData, nullptr);
    }
    return *this;
}

int64_t TORQMemoryBlock::Size() const { return GlobalMemoryManager().GetBlockSize(FData); }

void TORQMemoryBlock::Free() { GlobalMemoryManager().FreeAndNillMem(FData); }

void TORQMemoryBlock::Destroy() noexcept {
    try {
        GlobalMemoryManager().FreeAndNillMem(FData);
    } catch (...) {
        // Nothing can be raised from here; the manager has counted the overrun and the
        // block is released all the same.
    }
    FData = nullptr;
}

void MoveOverlapped(const void* Source, void* Dest, std::size_t Count) {
    if (Count != 0) std::memmove(Dest, Source, Count);
}

}  // namespace orq
