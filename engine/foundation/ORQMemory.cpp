// The guarded allocator. Block layout (16-byte header keeps the user bytes 16-byte aligned):
//   [0..8)   user size, 64-bit signed little-endian
//   [8]      allocation method (2: the system heap, released with free; 3: a slot of a
//            page region, see ORQPageRegions.h)
//   [9..12)  zero
//   [12..16) start signature 0xACCACCAC
//   user bytes
//   4 bytes  end signature 0xACCEACCE (unaligned)
#include "engine/foundation/ORQMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQPageRegions.h"
#include "engine/foundation/ORQSystemMemory.h"

namespace orq {

namespace {

constexpr uint32_t StartSignature = 0xACCACCACu;
constexpr uint32_t EndSignature = 0xACCEACCEu;
constexpr int64_t HeaderSize = 16;
constexpr int64_t Overhead = HeaderSize + 4;
// The two ways a block is allocated here; the free path reads them back.
constexpr uint8_t MethodGlobal = 2, MethodRegion = 3;
constexpr int64_t AvailableMemoryCeiling = INT64_C(0xFFFFFFFF);

uint8_t* HeaderOf(const void* p) { return static_cast<uint8_t*>(const_cast<void*>(p)) - HeaderSize; }

int64_t Load64(const uint8_t* p) { return int64_t(LoadLE64(p)); }

bool HasStartSignature(const void* p) { return LoadLE32(HeaderOf(p) + 12) == StartSignature; }

}  // namespace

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

void TORQMemoryManager::CheckRequest(int64_t Size) const {
    if (Size == 0) RaiseNative(30286, "Cannot allocate 0 bytes");
    if (Size < 0)
        RaiseNativeFmt(30015, "GetMem error: %s", {classlib::Format("Invalid block size = %d", {Size})});
    const int64_t limit = MemoryLimit();
    if (limit != 0 && (Size > limit || UsedMemory() > limit - Size))
        RaiseNativeFmt(30004, "Memory limit exceeded (Limit = %d bytes)", {limit});
    if (Size > MaxBlockSize)
        RaiseNativeFmt(30015, "GetMem error: %s", {classlib::Format("Invalid block size = %d", {Size})});
}

void* TORQMemoryManager::Take(int64_t Size, bool Page) {
    CheckRequest(Size);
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
    if (block[8] == MethodRegion) TRegionPool::Get().Give(block);
    else std::free(block);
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
        CheckRequest(NewSize);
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
        available = SystemAvailableMemory();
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
