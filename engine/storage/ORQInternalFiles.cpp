/*
 * Stores byte content in chains of database pages linked through a next-page field in each page's
 * raw buffer, in two kinds. Transacted files go through the page cache for one session: a header
 * on the first page holds the stored count, the uncompressed count and the algorithm, and
 * WriteFile (optionally compressing, then resizing the chain through SetSize) and ReadFile
 * (decompressing after the copy) both rely on it. Direct files belong to the system session, are
 * read and written in place through page-region calls, and keep their page list from CreateFile or
 * OpenFile so Locate can map a position to a page; byte and region locks map onto page bytes the
 * same way. Both kinds must be created or opened before use (a first page of -1 means closed),
 * every chain walk is bounded by TChainGuard, and TPageHold releases each page it fetches.
 */
#include "engine/storage/ORQInternalFiles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "engine/foundation/ORQCompression.h"
#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQDiskPageManager.h"

namespace orq {

namespace {

// Offsets into the raw page buffer (disk page header included), not into the data area;
// ReadNextInPlace reads the same two fields straight from disk.
constexpr int32_t NextPageOffset = 10;
constexpr int32_t PageTypeOffset = 8;
// Direct files allocate, link and free their pages under this session id, not the caller's.
constexpr int32_t SessionSystem = -2;

// A page taken from the cache for one scope; released on every path.
class TPageHold {
public:
    // Adopts a page already fetched (as AddNewPage returns one) so that it too is released when
    // the scope ends.
    TPageHold(TORQDiskPageManager& Manager, TORQPage* Page) : FManager(Manager), FPage(Page) {}
    TPageHold(TORQDiskPageManager& Manager, int32_t SessionID, int32_t PageNo, bool Validate, uint16_t Type)
        : FManager(Manager), FPage(Manager.GetPage(SessionID, PageNo, Validate, Type)) {}
    // The page is released only here, so a hold must go out of scope before its page is freed, as
    // DeleteFile's inner block ensures.
    ~TPageHold() { FManager.ReleasePage(FPage); }
    TPageHold(const TPageHold&) = delete;
    TPageHold& operator=(const TPageHold&) = delete;

    uint8_t* Data() const { return FPage->GetData(); }
    int32_t Next() const { return static_cast<int32_t>(LoadLE32(FPage->GetBuffer() + NextPageOffset)); }
    // Marks the page modified so the new link reaches the file.
    void SetNext(int32_t PageNo) {
        StoreLE32(FPage->GetBuffer() + NextPageOffset, static_cast<uint32_t>(PageNo));
        FPage->Modified = 1;
    }
    void Modify() { FPage->Modified = 1; }
    TORQPage* Page() const { return FPage; }

private:
    TORQDiskPageManager& FManager;
    TORQPage* FPage;
};

// Compression routines hand back malloc'd blocks; wrapping them here frees them on every path, the
// raising ones included.
struct TFreeDeleter {
    void operator()(uint8_t* P) const { std::free(P); }
};
using TMallocBlock = std::unique_ptr<uint8_t, TFreeDeleter>;

// Checks each page of one walk: a page outside the file or one visited before means the
// chain is damaged, so no walk outlasts the database's page count.
class TChainGuard {
public:
    // The limit is at least 1, so a walk from page 0 in a database whose known count is 0 still
    // passes without asking the manager again.
    TChainGuard(TORQDiskPageManager& Manager, int32_t FirstPage)
        : FManager(Manager), FFirstPage(FirstPage), FLimit(std::max(Manager.PageCount, 1)) {}
    // Called before each page of the walk is visited.
    void Step(int32_t PageNo) {
        // A negative page or a repeated one (a loop in the chain) raises before the page is read.
        if (PageNo < 0 || !FVisited.insert(PageNo).second) Damaged();
        if (PageNo < FLimit) return;
        // Another process or this session may have grown the file since the walk began.
        FLimit = FManager.GetPageCount();
        if (PageNo >= FLimit) Damaged();
    }

private:
    [[noreturn]] void Damaged() const {
        RaiseNativeFmt(30960, "Internal file chain is damaged. FirstPage=%d. PageCount=%d", {FFirstPage, FLimit});
    }
    TORQDiskPageManager& FManager;
    int32_t FFirstPage;
    int32_t FLimit;
    std::unordered_set<int32_t> FVisited;
};

// Raised when a header's counts cannot describe the chain or the file it lies in.
[[noreturn]] void HeaderDamaged(int32_t FirstPage) {
    RaiseNativeFmt(30961, "Internal file header is damaged. FirstPage=%d", {FirstPage});
}

}  // namespace

// Pages needed for Bytes of content plus the first page's header, rounded up: Bytes = DataSize -
// InternalFileHeaderSize gives 1, one more byte gives 2. Negative Bytes count as 0, so the result
// is at least 1.
int32_t InternalFilePageCount(int64_t Bytes, int32_t DataSize) {
    const int64_t total = std::max<int64_t>(Bytes, 0) + InternalFileHeaderSize;
    return static_cast<int32_t>((total + DataSize - 1) / DataSize);
}

// ---------------------------------------------------------------------------------
// Transacted files

TORQInternalDBTransactedAccessFile::TORQInternalDBTransactedAccessFile(TORQDiskPageManager& PageManager,
                                                                       uint16_t PageType)
    : FPageManager(PageManager), FPageType(PageType) {}

// FFirstPage is -1 while no file is created or opened; every operation but CreateFile, OpenFile
// and DeleteFile checks this first.
void TORQInternalDBTransactedAccessFile::CheckOpen(const char* Operation) const {
    if (FFirstPage == -1)
        RaiseNativeFmt(30389, "Cannot perform this operation (%s) on closed internal file", {std::string_view(Operation)});
}

void TORQInternalDBTransactedAccessFile::CreateFile(int32_t SessionID) {
    if (FFirstPage != -1)
        RaiseNativeFmt(30383, "Cannot create Internal file. File already exists. StartPageNo=%d", {FFirstPage});
    // A single page holding an empty, uncompressed header becomes the whole file.
    TPageHold page(FPageManager, FPageManager.AddNewPage(SessionID, FPageType));
    uint8_t* data = page.Data();
    // Header layout: byte 0 the header size, bytes 1-4 the stored count, bytes 5-8 the
    // uncompressed count, byte 9 the algorithm, all little-endian.
    data[0] = InternalFileHeaderSize;
    StoreLE32(data + 1, 0);
    StoreLE32(data + 5, 0);
    data[9] = CompressionNone;
    FFirstPage = page.Page()->PageNo;
}

void TORQInternalDBTransactedAccessFile::OpenFile(int32_t FirstPage) {
    // -1 leaves whatever first page the object already has.
    if (FirstPage != -1) FFirstPage = FirstPage;
}

void TORQInternalDBTransactedAccessFile::DeleteFile(int32_t SessionID, int32_t FirstPage) {
    // FirstPage, when given, deletes that chain instead of this object's; the object is marked
    // closed either way.
    int32_t pageNo = FirstPage != -1 ? FirstPage : FFirstPage;
    TChainGuard guard(FPageManager, pageNo);
    while (pageNo != -1) {
        guard.Step(pageNo);
        int32_t next = -1;
        {
            TPageHold page(FPageManager, SessionID, pageNo, true, FPageType);
            next = page.Next();
        }
        FPageManager.FreePageForSession(SessionID, pageNo);
        pageNo = next;
    }
    FFirstPage = -1;
}

TORQInternalDBTransactedAccessFile::THeader TORQInternalDBTransactedAccessFile::ReadHeader(int32_t SessionID,
                                                                                          bool Validate) {
    // Validate is passed through to the page fetch; the checks below run either way.
    TPageHold page(FPageManager, SessionID, FFirstPage, Validate, FPageType);
    const uint8_t* data = page.Data();
    THeader h;
    h.Stored = static_cast<int32_t>(LoadLE32(data + 1));
    h.Uncompressed = static_cast<int32_t>(LoadLE32(data + 5));
    h.Algorithm = data[9];
    // The header-size byte must match, counts must be non-negative, the algorithm must be known,
    // and uncompressed content must store exactly its own size.
    if (data[0] != InternalFileHeaderSize || h.Stored < 0 || h.Uncompressed < 0 || h.Algorithm > CompressionPPM ||
        (h.Algorithm == CompressionNone && h.Stored != h.Uncompressed))
        HeaderDamaged(FFirstPage);
    // Nothing is allocated from a count the file could not hold. The page count known here
    // may be older than another process's growth of the file: ask the header before refusing.
    auto capacity = [this](int32_t Pages) { return int64_t{std::max(Pages, 1)} * FPageManager.DataSize; };
    // The fresh page count is asked only when the cached one is too small, through the
    // short-circuit of the second test.
    if (h.Stored > capacity(FPageManager.PageCount) && h.Stored > capacity(FPageManager.GetPageCount()))
        HeaderDamaged(FFirstPage);
    return h;
}

void TORQInternalDBTransactedAccessFile::GetSize(int32_t SessionID, bool Validate, int32_t& StoredCount,
                                                 uint8_t& Algorithm, int32_t& UncompressedCount) {
    CheckOpen("GetSize");
    const THeader h = ReadHeader(SessionID, Validate);
    StoredCount = h.Stored;
    Algorithm = h.Algorithm;
    UncompressedCount = h.Uncompressed;
}

int32_t TORQInternalDBTransactedAccessFile::GetUncompressedSize(int32_t SessionID) {
    CheckOpen("GetSize");
    return ReadHeader(SessionID, true).Uncompressed;
}

void TORQInternalDBTransactedAccessFile::SetSize(int32_t SessionID, int32_t StoredCount, uint8_t Algorithm,
                                                 int32_t UncompressedCount) {
    CheckOpen("SetSize");
    const int32_t u = FPageManager.DataSize;
    // Pages for the new stored count; at least 1, so the first page is always kept.
    const int32_t wanted = InternalFilePageCount(StoredCount, u);
    // The chain as it is, not as the header claims: a damaged count must not leave pages
    // unlinked or link past the chain's end.
    std::vector<int32_t> chain;
    {
        // The walk stops once it has collected wanted + 1 pages: one page past the kept part is
        // enough to know the chain must be cut.
        TChainGuard guard(FPageManager, FFirstPage);
        for (int32_t pageNo = FFirstPage; pageNo != -1;) {
            guard.Step(pageNo);
            chain.push_back(pageNo);
            if (static_cast<int32_t>(chain.size()) > wanted) break;  // the rest is cut below
            TPageHold page(FPageManager, SessionID, pageNo, true, FPageType);
            pageNo = page.Next();
        }
    }
    const auto have = static_cast<int32_t>(chain.size());
    // Growing: the chain is not empty because CheckOpen passed, so back() is the current last
    // page; each new page is linked from the previous last.
    if (have < wanted) {
        int32_t last = chain.back();
        for (int32_t i = have; i < wanted; ++i) {
            // Both holds live at once: the new page is linked from its predecessor before either
            // is released.
            TPageHold fresh(FPageManager, FPageManager.AddNewPage(SessionID, FPageType));
            TPageHold prev(FPageManager, SessionID, last, true, FPageType);
            prev.SetNext(fresh.Page()->PageNo);
            last = fresh.Page()->PageNo;
        }
    } else if (have > wanted) {
        int32_t cut = -1;
        {
            TPageHold lastKept(FPageManager, SessionID, chain[static_cast<std::size_t>(wanted - 1)], true, FPageType);
            cut = lastKept.Next();
            lastKept.SetNext(-1);
        }
        // The pages cut off go back to the free space with the session's commit.
        TChainGuard guard(FPageManager, FFirstPage);
        // The new guard first records the kept pages, so a cut chain that loops back into them
        // raises instead of freeing a kept page.
        for (int32_t i = 0; i < wanted; ++i) guard.Step(chain[static_cast<std::size_t>(i)]);
        while (cut != -1) {
            guard.Step(cut);
            int32_t next = -1;
            {
                TPageHold page(FPageManager, SessionID, cut, true, FPageType);
                next = page.Next();
            }
            FPageManager.FreePageForSession(SessionID, cut);
            cut = next;
        }
    }
    // The header is written only after the chain has the right length.
    TPageHold first(FPageManager, SessionID, FFirstPage, true, FPageType);
    uint8_t* data = first.Data();
    data[0] = InternalFileHeaderSize;
    StoreLE32(data + 1, static_cast<uint32_t>(StoredCount));
    StoreLE32(data + 5, static_cast<uint32_t>(UncompressedCount));
    data[9] = Algorithm;
    first.Modify();
}

void TORQInternalDBTransactedAccessFile::WriteFile(int32_t SessionID, const void* Data, uint8_t CompressionMode,
                                                   uint8_t Algorithm, int32_t Count) {
    CheckOpen("WriteFile");
    // Negative counts are treated as empty content.
    if (Count < 0) Count = 0;
    // Empty content is stored plainly: there is nothing a decompression could restore.
    if (Count == 0) Algorithm = CompressionNone;
    TMallocBlock packed;
    const uint8_t* stored = static_cast<const uint8_t*>(Data);
    int32_t storedCount = Count;
    if (Algorithm != CompressionNone) {
        uint8_t* out = nullptr;
        int32_t outSize = 0;
        const bool ok = CompressBuffer(Algorithm, CompressionMode, Data, Count, out, outSize);
        // The block is owned before the result is checked, so it is freed on the raise too.
        packed.reset(out);
        if (!ok) RaiseNative(20187, "Table file compression error");
        stored = packed.get();
        storedCount = outSize;
    }
    const int32_t u = FPageManager.DataSize;
    // A table's state, rewritten at every change, fits the first page of a file of one page:
    // header and content go on that page in one visit, as the general path leaves them.
    if (InternalFilePageCount(storedCount, u) == 1 && FFirstPage >= 0 && FFirstPage < FPageManager.PageCount) {
        TPageHold first(FPageManager, SessionID, FFirstPage, true, FPageType);
        // Only a file that already has one page: a longer chain needs SetSize to cut its other
        // pages.
        if (first.Next() == -1) {
            uint8_t* data = first.Data();
            data[0] = InternalFileHeaderSize;
            StoreLE32(data + 1, static_cast<uint32_t>(storedCount));
            StoreLE32(data + 5, static_cast<uint32_t>(Count));
            data[9] = Algorithm;
            if (storedCount > 0) std::memcpy(data + InternalFileHeaderSize, stored, static_cast<std::size_t>(storedCount));
            first.Modify();
            return;
        }
    }
    // SetSize sizes the chain and writes the header; the loop below only copies content.
    SetSize(SessionID, storedCount, Algorithm, Count);
    int32_t pageNo = FFirstPage;
    // Content starts after the header on the first page and at offset 0 of each later page.
    int32_t offset = InternalFileHeaderSize;
    int32_t done = 0;
    TChainGuard guard(FPageManager, FFirstPage);
    while (done < storedCount) {
        guard.Step(pageNo);
        TPageHold page(FPageManager, SessionID, pageNo, true, FPageType);
        // Example: with storedCount = DataSize, the first chunk is DataSize -
        // InternalFileHeaderSize bytes and the second page takes the remaining
        // InternalFileHeaderSize bytes.
        const int32_t chunk = std::min(u - offset, storedCount - done);
        std::memcpy(page.Data() + offset, stored + done, static_cast<std::size_t>(chunk));
        page.Modify();
        done += chunk;
        offset = 0;
        pageNo = page.Next();
        // SetSize just made the chain long enough, so an early end means the chain changed under
        // it.
        if (done < storedCount && pageNo == -1) HeaderDamaged(FFirstPage);
    }
}

void TORQInternalDBTransactedAccessFile::ReadFile(int32_t SessionID, void* Buffer, bool Validate, int32_t Count) {
    CheckOpen("ReadFile");
    const THeader h = ReadHeader(SessionID, Validate);
    // Count is measured against the uncompressed size even when the content is stored compressed.
    if (h.Uncompressed < Count)
        RaiseNativeFmt(30387, "Cannot Read internal file. FileSize=%d. ReadSize=%d", {h.Uncompressed, Count});
    // A zero or negative count copies nothing but still validates the header.
    if (Count <= 0) return;
    const bool compressed = h.Algorithm != CompressionNone;
    std::vector<uint8_t> block;
    uint8_t* target = static_cast<uint8_t*>(Buffer);
    int32_t wanted = Count;
    // Compressed content can only be restored whole, so every stored byte is read into a temporary
    // block; plain content goes straight into Buffer, only Count bytes of it.
    if (compressed) {
        block.resize(static_cast<std::size_t>(h.Stored));
        target = block.data();
        wanted = h.Stored;
    }
    const int32_t u = FPageManager.DataSize;
    int32_t pageNo = FFirstPage;
    int32_t offset = InternalFileHeaderSize;
    int32_t done = 0;
    TChainGuard guard(FPageManager, FFirstPage);
    // The walk stops at the chain's end; a short result is reported below rather than read past.
    while (done < wanted && pageNo != -1) {
        guard.Step(pageNo);
        TPageHold page(FPageManager, SessionID, pageNo, Validate, FPageType);
        const int32_t chunk = std::min(u - offset, wanted - done);
        std::memcpy(target + done, page.Data() + offset, static_cast<std::size_t>(chunk));
        done += chunk;
        offset = 0;
        pageNo = page.Next();
    }
    if (done < wanted)
        RaiseNativeFmt(30388, "Cannot Read internal file. FileSize=%d. ReadSize=%d",
                       {compressed ? h.Stored : h.Uncompressed, wanted});
    if (!compressed) return;
    uint8_t* out = nullptr;
    // The expected size goes in as the decompressor's size hint; the size it produced comes back
    // out.
    int32_t outSize = h.Uncompressed;
    const bool ok = DecompressBuffer(h.Algorithm, block.data(), h.Stored, out, outSize);
    TMallocBlock plain(out);
    // The decompressed block must cover the Count bytes asked for; only those are copied out.
    if (!ok || outSize < Count || plain == nullptr)
        RaiseNative(20189, "Table file decompression error. Possible table corruption");
    std::memcpy(Buffer, plain.get(), static_cast<std::size_t>(Count));
}

// ---------------------------------------------------------------------------------
// Direct files

TORQInternalDBDirectAccessFile::TORQInternalDBDirectAccessFile(TORQDiskPageManager& PageManager, uint16_t PageType)
    : FPageManager(PageManager), FPageType(PageType) {}

// The usable bytes per page, the same value the page count and Locate divide by.
int32_t TORQInternalDBDirectAccessFile::DataSize() const { return FPageManager.DataSize; }

void TORQInternalDBDirectAccessFile::CheckOpen(const char* Operation) const {
    if (FFirstPage == -1)
        RaiseNativeFmt(20156, "Cannot perform this operation (%s) on closed internal file", {std::string_view(Operation)});
}

// Builds the whole chain at once for Size bytes; the page list and size are kept so later reads
// and writes need not walk the chain.
void TORQInternalDBDirectAccessFile::CreateFile(int32_t Size) {
    if (FFirstPage != -1)
        RaiseNativeFmt(20157, "Cannot create Internal file. File already exists. StartPageNo=%d", {FFirstPage});
    if (Size < 0) Size = 0;
    const int32_t count = InternalFilePageCount(Size, DataSize());
    std::vector<int32_t> pages;
    // Created under the system session; the first page's header records Size in the same layout
    // GetSize reads from disk.
    TORQPage* first = FPageManager.AddNewPage(SessionSystem, FPageType);
    {
        TPageHold hold(FPageManager, first);
        // Read and written in place by every process: never enciphered.
        first->CipherFlag = 0;
        first->GetData()[0] = InternalFileHeaderSize;
        StoreLE32(first->GetData() + 1, static_cast<uint32_t>(Size));
        pages.push_back(first->PageNo);
    }
    for (int32_t i = 1; i < count; ++i) {
        TPageHold fresh(FPageManager, FPageManager.AddNewPage(SessionSystem, FPageType));
        // Every page of the file is kept unenciphered, like the first, since all of them are read
        // and written in place.
        fresh.Page()->CipherFlag = 0;
        // Fetched without validation: the page was added by this same loop.
        TPageHold prev(FPageManager, SessionSystem, pages.back(), false, FPageType);
        prev.SetNext(fresh.Page()->PageNo);
        pages.push_back(fresh.Page()->PageNo);
    }
    FFirstPage = pages.front();
    FPages = std::move(pages);
    FFileSize = Size;
}

// Bytes 1 to 13 of the raw page, so each field sits one index lower than its page offset: the type
// at index 7, the link at index 9. Read from disk, so another process's changes are seen.
int32_t TORQInternalDBDirectAccessFile::ReadNextInPlace(int32_t PageNo) {
    // From the second byte on: the first may be held as the whole-file lock.
    uint8_t header[NextPageOffset + 4 - 1];
    FPageManager.ReadPageRegion(header, PageNo, static_cast<int32_t>(sizeof header), 1);
    const uint16_t type = LoadLE16(header + PageTypeOffset - 1);
    if (type != FPageType) RaiseNativeFmt(20155, "Invalid PageType found: %d but expecting: %d", {type, FPageType});
    return static_cast<int32_t>(LoadLE32(header + NextPageOffset - 1));
}

void TORQInternalDBDirectAccessFile::OpenFile(int32_t FirstPage) {
    FFirstPage = FirstPage;
    FPages.clear();
    try {
        // The size comes from disk; a negative one cannot describe any file.
        const int32_t size = GetSize();
        if (size < 0) HeaderDamaged(FirstPage);
        TChainGuard guard(FPageManager, FirstPage);
        int32_t firstNext = -1;
        for (int32_t pageNo = FirstPage; pageNo != -1;) {
            guard.Step(pageNo);
            const int32_t next = ReadNextInPlace(pageNo);
            if (FPages.empty()) firstNext = next;
            FPages.push_back(pageNo);
            pageNo = next;
        }
        // A file of one page exposes that page's whole data area, whatever size its header
        // records.
        if (firstNext == -1) {
            FFileSize = DataSize() - InternalFileHeaderSize;
        } else {
            // Every byte the size promises must lie on the chain.
            if (static_cast<int32_t>(FPages.size()) < InternalFilePageCount(size, DataSize())) HeaderDamaged(FirstPage);
            FFileSize = size;
        }
    } catch (...) {
        FFirstPage = -1;
        FPages.clear();
        FFileSize = 0;
        throw;
    }
}

void TORQInternalDBDirectAccessFile::DeleteFile(int32_t FirstPage) {
    // The whole chain is read before any page is freed, each link straight from disk.
    int32_t pageNo = FirstPage != -1 ? FirstPage : FFirstPage;
    TChainGuard guard(FPageManager, pageNo);
    std::vector<int32_t> chain;
    while (pageNo != -1) {
        guard.Step(pageNo);
        chain.push_back(pageNo);
        pageNo = ReadNextInPlace(pageNo);
    }
    for (int32_t p : chain) FPageManager.FreePageForSession(SessionSystem, p);
    FFirstPage = -1;
    FPages.clear();
    FFileSize = 0;
}

// Read from disk, not the cache: the stored size starts one byte into the data area, after the
// header-size byte.
int32_t TORQInternalDBDirectAccessFile::GetSize() {
    CheckOpen("GetSize");
    uint8_t bytes[4];
    FPageManager.ReadPageRegion(bytes, FFirstPage, 4, TORQDiskPageManager::DiskPageHeaderSize + 1);
    return static_cast<int32_t>(LoadLE32(bytes));
}

// Maps a file position to its page and to an offset within the raw page (disk page header
// included): position DataSize - InternalFileHeaderSize gives index 1, offset DiskPageHeaderSize.
void TORQInternalDBDirectAccessFile::Locate(int32_t Position, int32_t& PageNo, int32_t& Offset) const {
    const int64_t at = int64_t{Position} + InternalFileHeaderSize;
    const auto index = static_cast<std::size_t>(at / DataSize());
    // Positions inside the last page beyond the file size still map; only positions past the page
    // list raise.
    if (Position < 0 || index >= FPages.size())
        RaiseNativeFmt(20159, "Seek position bigger then file size. FileSize=%d. Position=%d", {FFileSize, Position});
    PageNo = FPages[index];
    Offset = static_cast<int32_t>(at % DataSize()) + TORQDiskPageManager::DiskPageHeaderSize;
}

int32_t TORQInternalDBDirectAccessFile::DirectReadBuffer(void* Buffer, int32_t Count, int32_t Position) {
    CheckOpen("DirectReadBuffer");
    // A position equal to the size is allowed and reads nothing useful only if Count reaches past
    // the pages.
    if (Position < 0 || Position > FFileSize)
        RaiseNativeFmt(20159, "Seek position bigger then file size. FileSize=%d. Position=%d", {FFileSize, Position});
    if (Count <= 0) return 0;
    const int64_t at = int64_t{Position} + InternalFileHeaderSize;
    auto index = static_cast<std::size_t>(at / DataSize());
    int32_t offset = static_cast<int32_t>(at % DataSize()) + TORQDiskPageManager::DiskPageHeaderSize;
    int32_t done = 0;
    auto* out = static_cast<uint8_t*>(Buffer);
    while (done < Count && index < FPages.size()) {
        // Offset already includes the disk page header, so PageSize - offset is the room left to
        // the page's end.
        const int32_t chunk = std::min<int32_t>(FPageManager.PageSize - offset, Count - done);
        FPageManager.ReadPageRegion(out + done, FPages[index], chunk, offset);
        done += chunk;
        ++index;
        // Every later page is read from the start of its data area.
        offset = TORQDiskPageManager::DiskPageHeaderSize;
    }
    // Fewer than Count bytes when the page list ends first.
    return done;
}

int32_t TORQInternalDBDirectAccessFile::DirectWriteBuffer(const void* Buffer, int32_t Count, int32_t Position) {
    CheckOpen("DirectWriteBuffer");
    if (Position < 0 || Position > FFileSize)
        RaiseNativeFmt(20159, "Seek position bigger then file size. FileSize=%d. Position=%d", {FFileSize, Position});
    // Writes are bounded by the size stored on disk, not by FFileSize, which for a one-page file
    // is the whole data area.
    const int32_t stored = GetSize();
    if (Count < 0 || int64_t{Position} + Count > stored)
        RaiseNativeFmt(20158, "Cannot write after end of file. FileSize=%d. Position=%d, Count=%d",
                       {stored, Position, Count});
    const int64_t at = int64_t{Position} + InternalFileHeaderSize;
    auto index = static_cast<std::size_t>(at / DataSize());
    int32_t offset = static_cast<int32_t>(at % DataSize()) + TORQDiskPageManager::DiskPageHeaderSize;
    int32_t done = 0;
    const auto* in = static_cast<const uint8_t*>(Buffer);
    while (done < Count && index < FPages.size()) {
        const int32_t chunk = std::min<int32_t>(FPageManager.PageSize - offset, Count - done);
        FPageManager.WritePageRegion(in + done, FPages[index], chunk, offset);
        done += chunk;
        ++index;
        offset = TORQDiskPageManager::DiskPageHeaderSize;
    }
    return done;
}

// Byte 0 of the first raw page is the whole-file lock, which is why ReadNextInPlace never reads
// it.
bool TORQInternalDBDirectAccessFile::LockFile() {
    CheckOpen("LockFile");
    return FPageManager.LockPageByte(FFirstPage, 0);
}

bool TORQInternalDBDirectAccessFile::UnlockFile() {
    CheckOpen("UnlockFile");
    return FPageManager.UnlockPageByte(FFirstPage, 0);
}

// Locate raises for positions off the page list before any lock is tried.
bool TORQInternalDBDirectAccessFile::LockByte(int32_t Position) {
    CheckOpen("LockByte");
    int32_t page = 0, offset = 0;
    Locate(Position, page, offset);
    return FPageManager.LockPageByte(page, offset);
}

bool TORQInternalDBDirectAccessFile::UnlockByte(int32_t Position) {
    CheckOpen("UnlockByte");
    int32_t page = 0, offset = 0;
    Locate(Position, page, offset);
    return FPageManager.UnlockPageByte(page, offset);
}

bool TORQInternalDBDirectAccessFile::IsByteLocked(int32_t Position) {
    CheckOpen("IsByteLocked");
    int32_t page = 0, offset = 0;
    Locate(Position, page, offset);
    return FPageManager.IsPageByteLocked(page, offset);
}

// Splits a file range into one piece per page, each with its raw page offset and length.
std::vector<TORQInternalDBDirectAccessFile::TPageRange> TORQInternalDBDirectAccessFile::PageRanges(int32_t Position,
                                                                                                   int32_t Count) const {
    std::vector<TPageRange> ranges;
    if (Count <= 0) return ranges;
    int32_t lastPage = 0, lastOffset = 0;
    // Locating the last byte first raises for a range that runs off the chain before any piece is
    // built.
    Locate(static_cast<int32_t>(int64_t{Position} + Count - 1), lastPage, lastOffset);
    int64_t at = int64_t{Position} + InternalFileHeaderSize;
    const int64_t end = at + Count;
    while (at < end) {
        // End of the current page's data measured in file-plus-header terms: with at = DataSize -
        // 1, pageEnd = DataSize and the piece is 1 byte.
        const int64_t pageEnd = (at / DataSize() + 1) * DataSize();
        const auto chunk = static_cast<int32_t>(std::min(end, pageEnd) - at);
        int32_t page = 0, offset = 0;
        Locate(static_cast<int32_t>(at - InternalFileHeaderSize), page, offset);
        ranges.push_back({page, offset, chunk});
        at += chunk;
    }
    return ranges;
}

bool TORQInternalDBDirectAccessFile::LockRegion(int32_t Position, int32_t Count) {
    CheckOpen("LockRegion");
    const std::vector<TPageRange> ranges = PageRanges(Position, Count);
    std::size_t taken = 0;
    // Pieces are locked in order until one fails.
    while (taken < ranges.size() &&
           FPageManager.LockPageRegion(ranges[taken].PageNo, ranges[taken].Offset, ranges[taken].Count))
        ++taken;
    if (taken == ranges.size()) return true;
    // On a failure the pieces already taken are unlocked in reverse, so the region is locked whole
    // or not at all.
    while (taken > 0) {
        --taken;
        FPageManager.UnlockPageRegion(ranges[taken].PageNo, ranges[taken].Offset, ranges[taken].Count);
    }
    return false;
}

bool TORQInternalDBDirectAccessFile::UnlockRegion(int32_t Position, int32_t Count) {
    CheckOpen("UnlockRegion");
    const std::vector<TPageRange> ranges = PageRanges(Position, Count);
    // Every piece is unlocked even after a failure; false reports that any one failed.
    bool all = true;
    for (const TPageRange& r : ranges)
        if (!FPageManager.UnlockPageRegion(r.PageNo, r.Offset, r.Count)) all = false;
    return all;
}

bool TORQInternalDBDirectAccessFile::IsRegionLocked(int32_t Position, int32_t Count) {
    CheckOpen("IsRegionLocked");
    // An empty range is never locked; otherwise Locate raises for a range off the chain.
    if (Count <= 0) return false;
    int32_t firstPage = 0, firstOffset = 0, lastPage = 0, lastOffset = 0;
    Locate(Position, firstPage, firstOffset);
    Locate(static_cast<int32_t>(int64_t{Position} + Count - 1), lastPage, lastOffset);
    // A range on one page is one test with the whole count.
    if (firstPage == lastPage) return FPageManager.IsPageRegionLocked(firstPage, firstOffset, Count);
    const int32_t end = FPageManager.PageSize;
    const int32_t data = TORQDiskPageManager::DiskPageHeaderSize;
    const auto firstIndex = static_cast<std::size_t>((int64_t{Position} + InternalFileHeaderSize) / DataSize());
    const auto lastIndex = static_cast<std::size_t>((int64_t{Position} + Count - 1 + InternalFileHeaderSize) / DataSize());
    // Across pages: the first page from its offset to the page end, whole data areas of the pages
    // between, and the last page from its data start through the last byte.
    if (FPageManager.IsPageRegionLocked(firstPage, firstOffset, end - firstOffset)) return true;
    for (std::size_t i = firstIndex + 1; i < lastIndex; ++i)
        if (FPageManager.IsPageRegionLocked(FPages[i], data, end - data)) return true;
    return FPageManager.IsPageRegionLocked(lastPage, data, lastOffset - data + 1);
}

}  // namespace orq
