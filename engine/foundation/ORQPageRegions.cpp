// The regions' bookkeeping; see ORQPageRegions.h for what they are for.
#include "engine/foundation/ORQPageRegions.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// Under AddressSanitizer a slot is poisoned while free, so touching a given-back block is
// reported; otherwise these macros evaluate their arguments and do nothing.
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

namespace orq {

// Made on the first call; the fork handlers take the lock before a fork and release it afterwards
// in both parent and child.
TRegionPool& TRegionPool::Get() {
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

// Takes from the last open region of the class, reusing a freed index before carving the next
// never-used one. Returns null only when no new region can be mapped. Slot size 4096 at index 3
// gives Base + HeadSize + 12288.
uint8_t* TRegionPool::Take(std::size_t Bytes) {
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
    // A region holding a block is no longer the class's empty spare, so the next region to empty
    // can become one.
    if (&r == c.Spare) c.Spare = nullptr;
    uint8_t* at = r.Base + HeadSize + std::size_t{index} * slot;
    // Only the requested bytes are unpoisoned, so a write past them into the rest of the slot is
    // still reported.
    ORQ_UNPOISON(at, Bytes);
    return at;
}

void TRegionPool::Give(uint8_t* Block) {
    // Regions are aligned to RegionSize, so masking the address finds the base, whose first bytes
    // hold the TRegion pointer that AddRegion stored there.
    auto* base = reinterpret_cast<uint8_t*>(reinterpret_cast<std::uintptr_t>(Block) & ~(RegionSize - 1));
    std::lock_guard guard(FLock);
    TRegion* r = nullptr;
    std::memcpy(&r, base, sizeof r);
    TClass& c = ClassFor(r->SlotSize);
    ORQ_POISON(Block, r->SlotSize);
    // A block at Base + HeadSize + 2 * SlotSize goes back as index 2; Free was reserved to Slots,
    // so this push never allocates.
    r->Free.push_back(static_cast<uint32_t>(static_cast<std::size_t>(Block - base - HeadSize) / r->SlotSize));
    // Used is compared before it is decremented: a region that was full rejoins the open list.
    if (r->Used-- == r->Slots) Reopen(c, *r);
    if (r->Used > 0) return;
    // An empty region is kept as the class's spare if there is none; any further empty region is
    // unmapped.
    if (c.Spare == nullptr) {
        c.Spare = r;
        return;
    }
    Close(c, *r);
    FBases.erase(reinterpret_cast<std::uintptr_t>(r->Base));
    ORQ_ROOTS_REMOVE(r->Base, RegionSize);
    // The sanitizer's marks outlive the mapping: a later mapping at this address (a font
    // file, say) would read as poisoned.
    ORQ_UNPOISON(r->Base, RegionSize);
    ::munmap(r->Base, RegionSize);
    // Erasing the owning pointer destroys the TRegion; r is not touched after this.
    for (auto it = c.Regions.begin(); it != c.Regions.end(); ++it)
        if (it->get() == r) {
            c.Regions.erase(it);
            break;
        }
}

// Only regions at most half used are visited; their free slots, sorted, are merged into runs of
// adjacent slots and the whole pages inside each run are given back with MADV_DONTNEED, which
// reads back as zeros on the next touch.
void TRegionPool::Trim() noexcept {
    std::lock_guard guard(FLock);
    const std::size_t page = SystemPageSize();
    for (TClass& c : FClasses)
        for (const auto& region : c.Regions) {
            TRegion& r = *region;
            if (std::size_t{r.Used} * 2 > r.Slots) continue;
            // Sorted in place: the order slots are taken again in is of no account.
            std::sort(r.Free.begin(), r.Free.end());
            const auto release = [&](std::size_t From, std::size_t To) {
                // Partly used pages are kept by rounding inwards: with 4096-byte pages, From 5000
                // and To 13000 release only 8192 to 12288. Rounding From up also keeps the first
                // page, which holds the region pointer, as long as HeadSize is above zero.
                const std::size_t a = (From + page - 1) & ~(page - 1), b = To & ~(page - 1);
                if (b > a) ::madvise(r.Base + a, b - a, MADV_DONTNEED);
            };
            const auto offset = [&](std::size_t Slot) { return HeadSize + Slot * r.SlotSize; };
            // Runs of free slots from the end back, the first one with the slots never
            // taken and the region's tail.
            std::size_t start = offset(r.Carved), end = RegionSize;
            // With Carved 10 and free slots 9, 8 and 5, slots 8 up to the region's end form one
            // run, released when slot 5 breaks it; slot 5 alone is released after the loop.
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

// Counts the resident pages, reported by mincore's low bit, of every region in the slot class for
// Bytes; a region whose mincore call fails adds nothing.
std::size_t TRegionPool::Resident(std::size_t Bytes) {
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

// The lock is needed because Give and AddRegion change FBases while other threads ask.
bool TRegionPool::Holds(const void* P) {
    const auto base = reinterpret_cast<std::uintptr_t>(P) & ~(RegionSize - 1);
    std::lock_guard guard(FLock);
    return FBases.contains(base);
}

std::size_t TRegionPool::RegionCount() {
    std::lock_guard guard(FLock);
    std::size_t n = 0;
    for (const TClass& c : FClasses) n += c.Regions.size();
    return n;
}

std::size_t TRegionPool::SystemPageSize() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Classes are found by linear search and made on first use.
TRegionPool::TClass& TRegionPool::ClassFor(std::size_t Slot) {
    for (TClass& c : FClasses)
        if (c.SlotSize == Slot) return c;
    TClass& c = FClasses.emplace_back();
    c.SlotSize = Slot;
    return c;
}

// If the mapping is already aligned, nothing is cut in front and the whole second half is
// unmapped; otherwise both ends are trimmed. The huge-page advice is only a request.
bool TRegionPool::AddRegion(TClass& C) {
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
    // A failure to allocate the bookkeeping unmaps the region and returns false, which Take turns
    // into null.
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
    // The usable part stays poisoned until Take unpoisons a slot, and the leak checker scans the
    // whole region.
    ORQ_POISON(base + HeadSize, RegionSize - HeadSize);
    ORQ_ROOTS_ADD(base, RegionSize);
    return true;
}

// Removal by swapping with the last open region keeps this constant time; OpenAt -1 marks a closed
// region, so closing one twice does nothing.
void TRegionPool::Close(TClass& C, TRegion& R) {
    if (R.OpenAt < 0) return;
    TRegion* last = C.Open.back();
    C.Open[static_cast<std::size_t>(R.OpenAt)] = last;
    last->OpenAt = R.OpenAt;
    C.Open.pop_back();
    R.OpenAt = -1;
}

// Appended at the end, so Take, which reads back(), takes from this region next.
void TRegionPool::Reopen(TClass& C, TRegion& R) {
    if (R.OpenAt >= 0) return;
    R.OpenAt = static_cast<int32_t>(C.Open.size());
    C.Open.push_back(&R);
}

}  // namespace orq
