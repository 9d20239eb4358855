// TRegionPool: page images in 2 MiB regions that the system is asked to back with huge
// pages. The page cache holds thousands of images; a join or scan that reads them out of
// order touches a new one at nearly every row, and from the heap each image with its guard
// bytes spans two 4 KiB pages: the translation misses cost more than the reads. In a
// region a few TLB entries cover them all.
//
// A region holds slots of one size; its first bytes point at its bookkeeping, which lives
// outside it. An emptied region is unmapped, but for one kept per size against churn.
// Where the system gives no region, Take answers nullptr and the caller falls back to the
// heap. Only the memory manager (ORQMemory.cpp) uses the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace orq {

class TRegionPool {
public:
    static constexpr std::size_t RegionSize = std::size_t{2} << 20;
    static constexpr std::size_t HeadSize = 64;
    // Larger blocks would leave too much of a region unused.
    static constexpr std::size_t LargestSlot = RegionSize / 16;

    // The process's pool; never destroyed, as blocks are freed by destructors during exit.
    static TRegionPool& Get();

    // A slot of at least Bytes bytes (16-byte aligned), its first Bytes addressable; nullptr
    // when the system gives no region.
    uint8_t* Take(std::size_t Bytes);
    void Give(uint8_t* Block);
    // Gives the system the memory under the free slots of regions at most half used: after
    // a large release the cache keeps a few pages in each of many regions, and the rest of
    // them would stay resident. (Such a region loses its huge page until the system joins
    // its pages again.)
    void Trim() noexcept;
    // Bytes of the regions of the class that holds blocks of Bytes, in memory now.
    std::size_t Resident(std::size_t Bytes);
    // Whether P lies in one of the regions.
    bool Holds(const void* P);
    std::size_t RegionCount();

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

    TRegionPool() = default;
    static std::size_t SlotFor(std::size_t Bytes) { return (Bytes + 63) & ~std::size_t{63}; }
    static std::size_t SystemPageSize();
    TClass& ClassFor(std::size_t Slot);
    bool AddRegion(TClass& C);
    static void Close(TClass& C, TRegion& R);
    static void Reopen(TClass& C, TRegion& R);

    std::mutex FLock;
    std::vector<TClass> FClasses;
    std::unordered_set<std::uintptr_t> FBases;
};

}  // namespace orq
