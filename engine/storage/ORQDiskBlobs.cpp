/*
 * Keeps a table's BLOB field values on disk pages, with a per-record cache of their bytes. A value
 * whose stored size is small enough shares a page with others. Such a page starts with a 16-bit
 * entry count, and each entry is a 22-byte header (id, block count, stored and uncompressed sizes)
 * followed by the stored bytes. A larger value takes pages of its own: its header and a locator go
 * on the first page, and a list of its data page numbers follows its last byte. At each BLOB
 * field's memory offset a record buffer holds a reference (page number and id) and then a 32-bit
 * handle into FEntries, the cache of values read or written, where 0 means none. Writes become
 * modified cache entries that FlushBlob stores, freeing the record's previous value first, while
 * FBlobPageIndex tracks how full each shared page is; bulk copies fill fresh pages through
 * AppendSmallBlob, and EndAppend must follow to report their bytes to the index.
 */
#include "engine/storage/ORQDiskBlobs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/foundation/ORQCompressedStream.h"
#include "engine/foundation/ORQContainers.h"
#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQStreams.h"
#include "engine/foundation/ORQTypesRoutines.h"
#include "engine/storage/ORQConst.h"
#include "engine/storage/ORQLocalBLOBStream.h"

namespace orq {

namespace {

// A reference with this id is taken as large only when its page passes ReadLargeBlobLayout (see
// TreatAsLarge); NewBlobID and AppendSmallBlob never give it to a shared entry, so no shared value
// has to go through that probe.
constexpr int16_t AmbiguousBlobID = 255;

// A page taken from the page manager, released on every road out.
class TPageHold {
public:
    TPageHold() = default;
    // Owns one page taken from Manager until Reset or destruction; a hold with a null page
    // releases nothing.
    TPageHold(TORQPageManager& Manager, TORQPage* Page) : FManager(&Manager), FPage(Page) {}
    ~TPageHold() { Reset(); }
    // The moved-from hold keeps no page, so exactly one hold releases it.
    TPageHold(TPageHold&& Other) noexcept
        : FManager(Other.FManager), FPage(std::exchange(Other.FPage, nullptr)) {}
    // Releases the page this hold had before taking Other's; a self-move changes nothing.
    TPageHold& operator=(TPageHold&& Other) noexcept {
        if (this != &Other) {
            Reset();
            FManager = Other.FManager;
            FPage = std::exchange(Other.FPage, nullptr);
        }
        return *this;
    }
    TPageHold(const TPageHold&) = delete;
    TPageHold& operator=(const TPageHold&) = delete;

    TORQPage* operator->() const { return FPage; }
    TORQPage* get() const { return FPage; }
    // FPage is cleared before the release call, so a second Reset does nothing.
    void Reset() {
        if (FPage != nullptr) FManager->ReleasePage(std::exchange(FPage, nullptr));
    }

private:
    TORQPageManager* FManager = nullptr;
    TORQPage* FPage = nullptr;
};

// Asks the manager for PageNo as a ptTableBlob page for the session.
TPageHold TakePage(TORQPageManager& Manager, int32_t SessionID, int32_t PageNo) {
    return TPageHold(Manager, Manager.GetPage(SessionID, PageNo, true, ptTableBlob));
}

// A fresh ptTableBlob page for the session, held like a taken one.
TPageHold NewPage(TORQPageManager& Manager, int32_t SessionID) {
    return TPageHold(Manager, Manager.AddNewPage(SessionID, ptTableBlob));
}

// Data pages of a large BLOB of S stored bytes: U - 32 on the first, U on each further.
int64_t DataPagesFor(int64_t StoredSize, int32_t DataSize) {
    // Example with U = 1000: first = 968; S = 500 gives 1 page; S = 3000 gives 1 + (3000 - 968 +
    // 999) / 1000 = 4 pages, holding 968 + 1000 + 1000 + 32 bytes.
    const int64_t first = DataSize - TORQDiskBlobManager::LargeBlobDataOffset;
    if (StoredSize <= first) return 1;
    return 1 + (StoredSize - first + DataSize - 1) / DataSize;
}

// Bytes used on the last data page.
int32_t LastPageUsed(int64_t StoredSize, int32_t DataSize, int64_t Pages) {
    // A single page's bytes start at LargeBlobDataOffset, so 500 bytes end at 532; with U = 1000,
    // S = 3000 and 4 pages the last holds 3000 - 968 - 2 * 1000 = 32. The writer puts the page
    // list at this offset and the reader demands it there.
    if (Pages == 1) return static_cast<int32_t>(TORQDiskBlobManager::LargeBlobDataOffset + StoredSize);
    return static_cast<int32_t>(StoredSize - (DataSize - TORQDiskBlobManager::LargeBlobDataOffset) -
                                (Pages - 2) * DataSize);
}

// Every inconsistency found in a large BLOB's pages raises here with the number of its first page.
[[noreturn]] void RaiseLargeDamaged(int32_t PageNo) {
    RaiseNativeFmt(31011, "Invalid large blob. Possible data corruption. PageNo: %d", {PageNo});
}

}  // namespace

// ---------------------------------------------------------------------------------
// Reference and header bytes

void TORQBlobReference::ToBytes(uint8_t* Dest) const {
    // Six bytes: page number at 0 and id at 4, both little-endian; in a record buffer the cache
    // handle follows right after them.
    StoreLE32(Dest, static_cast<uint32_t>(PageNo));
    StoreLE16(Dest + 4, static_cast<uint16_t>(BlobID));
}

TORQBlobReference TORQBlobReference::FromBytes(const uint8_t* Source) {
    return TORQBlobReference{static_cast<int32_t>(LoadLE32(Source)), static_cast<int16_t>(LoadLE16(Source + 4))};
}

// Bytes 0 to 21: id, block count, stored size at 6 (BlobBytes reads it alone) and uncompressed
// size at 14.
void TORQBlobHeader::ToBytes(uint8_t* Dest) const {
    StoreLE16(Dest, static_cast<uint16_t>(BlobID));
    StoreLE32(Dest + 2, static_cast<uint32_t>(BlockCount));
    StoreLE64(Dest + 6, static_cast<uint64_t>(StoredSize));
    StoreLE64(Dest + 14, static_cast<uint64_t>(UncompressedSize));
}

TORQBlobHeader TORQBlobHeader::FromBytes(const uint8_t* Source) {
    TORQBlobHeader h;
    h.BlobID = static_cast<int16_t>(LoadLE16(Source));
    h.BlockCount = static_cast<int32_t>(LoadLE32(Source + 2));
    h.StoredSize = static_cast<int64_t>(LoadLE64(Source + 6));
    h.UncompressedSize = static_cast<int64_t>(LoadLE64(Source + 14));
    return h;
}

// ---------------------------------------------------------------------------------
// Shared page view

void TORQSmallBlobPage::RaiseDamaged() const {
    RaiseNativeFmt(31010, "Invalid blob page. Possible data corruption. PageNo: %d", {GetPageNo()});
}

// The entry count sits in the first two bytes of the page's data; entries start at CountSize.
uint16_t TORQSmallBlobPage::GetBlobCount() const { return LoadLE16(GetData()); }

void TORQSmallBlobPage::SetBlobCount(uint16_t Count) { StoreLE16(GetData(), Count); }

TORQBlobHeader TORQSmallBlobPage::HeaderAt(int32_t Offset) const {
    return TORQBlobHeader::FromBytes(GetData() + Offset);
}

// Offset of entry K, found by walking the headers from CountSize and raising 31010 as soon as a
// header or its bytes would pass the data end. K may equal the count, giving the end of the last
// entry, where AddBlob writes. Example: entries of 10 and 5 stored bytes put entry 1 at CountSize
// + ByteSize + 10.
int32_t TORQSmallBlobPage::GetEntry(int32_t K) const {
    const int32_t size = GetDataSize();
    // A K below 0 or above the count raises like a damaged page.
    if (K < 0 || K > GetBlobCount()) RaiseDamaged();
    int32_t at = CountSize;
    for (int32_t k = 0; k < K; ++k) {
        if (at + TORQBlobHeader::ByteSize > size) RaiseDamaged();
        const int64_t s = HeaderAt(at).StoredSize;
        // The size is checked against the room left after the header before it is cast to int32,
        // so an oversized or negative size raises instead of moving the offset.
        if (s < 0 || s > size - at - TORQBlobHeader::ByteSize) RaiseDamaged();
        at += TORQBlobHeader::ByteSize + static_cast<int32_t>(s);
    }
    if (K < GetBlobCount()) {
        // The entry itself must fit as well before anyone reads it.
        if (at + TORQBlobHeader::ByteSize > size) RaiseDamaged();
        const int64_t s = HeaderAt(at).StoredSize;
        if (s < 0 || s > size - at - TORQBlobHeader::ByteSize) RaiseDamaged();
    }
    return at;
}

int32_t TORQSmallBlobPage::GetEntriesEnd() const { return GetEntry(GetBlobCount()); }

// Returns the entry's position (not its offset), or -1. The whole page is validated first, so the
// unchecked walk below stays inside the data.
int32_t TORQSmallBlobPage::FindEntry(int16_t BlobID) const {
    const int32_t count = GetBlobCount();
    GetEntriesEnd();  // every entry fits
    int32_t at = CountSize;
    for (int32_t k = 0; k < count; ++k) {
        const TORQBlobHeader h = HeaderAt(at);
        if (h.BlobID == BlobID) return k;
        at += TORQBlobHeader::ByteSize + static_cast<int32_t>(h.StoredSize);
    }
    return -1;
}

// Counts up from the entry count, wrapping from 32767 to -32768 and from -2 to 0. It skips -1, the
// id FlushBlob and FreeStoredBlob write into references without a stored value, as well as
// AmbiguousBlobID and every id in use. Example: count 2 with ids 2 and 7 taken yields 3. The 65536
// steps visit every id, so 20172 comes only when all usable ids are taken.
int16_t TORQSmallBlobPage::NewBlobID() const {
    const int32_t count = GetBlobCount();
    GetEntriesEnd();
    // The ids in use, sorted: a page holds far fewer entries than there are ids.
    std::vector<int16_t> taken;
    taken.reserve(static_cast<size_t>(count));
    int32_t at = CountSize;
    for (int32_t k = 0; k < count; ++k) {
        const TORQBlobHeader h = HeaderAt(at);
        taken.push_back(h.BlobID);
        at += TORQBlobHeader::ByteSize + static_cast<int32_t>(h.StoredSize);
    }
    std::sort(taken.begin(), taken.end());
    auto id = static_cast<int16_t>(count);
    for (int32_t step = 0; step < 65536; ++step) {
        if (id != -1 && id != AmbiguousBlobID && !std::binary_search(taken.begin(), taken.end(), id)) return id;
        id = id == -2 ? int16_t{0} : static_cast<int16_t>(static_cast<uint16_t>(id) + 1u);
    }
    RaiseNative(20172, "Invalid blob field ID");
}

// Need includes the header; the room ends at the page's data size.
bool TORQSmallBlobPage::HasRoom(int64_t Need) const { return GetEntriesEnd() + Need <= GetDataSize(); }

void TORQSmallBlobPage::RaisePageFull(int64_t Need, int32_t SizeInIndex) const {
    RaiseNativeFmt(20290,
                   "Cannot add blob. Page is full: BlobCount=%d, BlobOffset=%d, BlobSize=%d, PageDataSize=%d, "
                   "SizeInBlobPageIndex=%d",
                   {GetBlobCount(), GetEntriesEnd(), Need, GetDataSize(), SizeInIndex});
}

// Appends the entry after the last used byte with a new id and returns its reference in Reference.
// Room is checked before anything is written, and NewBlobID, which may raise, also runs before the
// page changes. SizeInIndex only goes into the page-full message.
void TORQSmallBlobPage::AddBlob(const TORQBlobCacheEntry& Entry, TORQBlobReference& Reference, int32_t SizeInIndex) {
    const int64_t need = Entry.StoredSize() + TORQBlobHeader::ByteSize;
    if (!HasRoom(need)) RaisePageFull(need, SizeInIndex);
    const int32_t end = GetEntriesEnd();
    const int16_t id = NewBlobID();
    TORQBlobHeader h;
    h.BlobID = id;
    h.BlockCount = Entry.BlockCount;
    h.StoredSize = Entry.StoredSize();
    h.UncompressedSize = Entry.UncompressedSize;
    h.ToBytes(GetData() + end);
    if (h.StoredSize > 0)
        std::memcpy(GetData() + end + TORQBlobHeader::ByteSize, Entry.Data.Data(), static_cast<size_t>(h.StoredSize));
    // The count goes up only once the header and bytes are in place.
    SetBlobCount(static_cast<uint16_t>(GetBlobCount() + 1));
    SetModified(true);
    Reference = TORQBlobReference{GetPageNo(), id};
}

// Later entries shift down by FreedSize and the freed tail is zeroed. FreedSize returns the header
// plus the stored bytes.
void TORQSmallBlobPage::RemoveBlob(const TORQBlobReference& Reference, int32_t& FreedSize) {
    const int32_t k = FindEntry(Reference.BlobID);
    if (k < 0) RaiseNative(20171, "Cannot find blob field");
    const int32_t at = GetEntry(k);
    FreedSize = TORQBlobHeader::ByteSize + static_cast<int32_t>(HeaderAt(at).StoredSize);
    const int32_t size = GetDataSize();
    uint8_t* data = GetData();
    std::memmove(data + at, data + at + FreedSize, static_cast<size_t>(size - at - FreedSize));
    std::memset(data + size - FreedSize, 0, static_cast<size_t>(FreedSize));
    SetBlobCount(static_cast<uint16_t>(GetBlobCount() - 1));
    SetModified(true);
}

const uint8_t* TORQSmallBlobPage::BlobBytes(const TORQBlobReference& Reference, TORQBlobHeader& Header) const {
    // Walks the entries up to the one sought, checking that each one passed fits: the
    // entries beyond it are not needed to read it and are checked by whoever reads them.
    // Only an entry's identifier and size are read on the way, the whole header at the end.
    const int32_t size = GetDataSize();
    const int32_t count = GetBlobCount();
    const uint8_t* data = GetData();
    int32_t at = CountSize;
    for (int32_t k = 0; k < count; ++k) {
        if (at + TORQBlobHeader::ByteSize > size) RaiseDamaged();
        // The stored size at header offset 6 is read before the id, so its range check guards the
        // step to the next entry.
        const auto stored = static_cast<int64_t>(LoadLE64(data + at + 6));
        if (stored < 0 || stored > size - at - TORQBlobHeader::ByteSize) RaiseDamaged();
        if (static_cast<int16_t>(LoadLE16(data + at)) == Reference.BlobID) {
            Header = HeaderAt(at);
            return data + at + TORQBlobHeader::ByteSize;
        }
        at += TORQBlobHeader::ByteSize + static_cast<int32_t>(stored);
    }
    RaiseNative(20171, "Cannot find blob field");
}

// Copies the stored bytes into a new block, which stays empty for zero stored bytes; the copy is
// marked unmodified because it matches the page.
void TORQSmallBlobPage::ReadBlob(TORQBlobCacheEntry& Entry, const TORQBlobReference& Reference) const {
    const int32_t k = FindEntry(Reference.BlobID);
    if (k < 0) RaiseNative(20171, "Cannot find blob field");
    const int32_t at = GetEntry(k);
    const TORQBlobHeader h = HeaderAt(at);
    TORQMemoryBlock data;
    if (h.StoredSize > 0) {
        data = TORQMemoryBlock(h.StoredSize);
        std::memcpy(data.Data(), GetData() + at + TORQBlobHeader::ByteSize, static_cast<size_t>(h.StoredSize));
    }
    Entry.BlockCount = h.BlockCount;
    Entry.UncompressedSize = h.UncompressedSize;
    Entry.Modified = 0;
    Entry.Data = std::move(data);
}

// ---------------------------------------------------------------------------------
// Manager

TORQDiskBlobManager::TORQDiskBlobManager(TORQDiskPageManager& PageManager, TORQBaseFieldManager& FieldManager,
                                         TORQBaseRecordManager& RecordManager)
    : FPageManager(PageManager),
      FFieldManager(FieldManager),
      FRecordManager(RecordManager),
      FBlobPageIndex(PageManager) {}

TORQDiskBlobManager::~TORQDiskBlobManager() = default;

// Raises 20150 while any cache entry is still listed.
void TORQDiskBlobManager::Close() {
    if (!FEntries.empty()) RaiseNative(20150, "Blob cache not released");
}

bool TORQDiskBlobManager::HasBlobFields() const {
    return FFieldManager.HasBlobFields();
}

// Example with a page data size of 1000: 975 stored bytes stay shared (999 < 1000), while 976 go
// to a large BLOB. CopyStoredValue asks Dest the same question for its own page size.
bool TORQDiskBlobManager::IsSmallBlob(int64_t StoredSize) const {
    return StoredSize + 24 < static_cast<int64_t>(FPageManager.DataSize);
}

// Every entry point that takes a field number checks it here, raising 31013 when the field's base
// type is not a BLOB.
const TORQFieldDef& TORQDiskBlobManager::BlobField(int32_t FieldNo) const {
    const TORQFieldDef& f = FFieldManager.FieldAt(FieldNo);
    if (!IsBlobBaseType(f.BaseType)) RaiseNativeFmt(31013, "Field is not a BLOB field - FieldNo = %d", {FieldNo});
    return f;
}

TORQBlobReference TORQDiskBlobManager::GetReference(const uint8_t* Record, int32_t FieldNo) const {
    return TORQBlobReference::FromBytes(Record + BlobField(FieldNo).MemoryOffset);
}

// Reads the 32-bit handle after the reference; 0, or a handle no longer in FEntries, both mean no
// cached value.
TORQBlobCacheEntry* TORQDiskBlobManager::GetCacheEntry(const uint8_t* Record, int32_t FieldNo) const {
    const uint32_t h = LoadLE32(Record + BlobField(FieldNo).MemoryOffset + TORQBlobReference::ByteSize);
    if (h == 0) return nullptr;
    const auto it = FEntries.find(h);
    return it == FEntries.end() ? nullptr : it->second.get();
}

uint32_t TORQDiskBlobManager::NewHandle() {
    // Drawn in turn, so a freed handle comes back only after 2^32 - 1 others.
    for (;;) {
        ++FLastHandle;
        // 0 stays reserved for "no entry" in the record.
        if (FLastHandle != 0 && FEntries.find(FLastHandle) == FEntries.end()) return FLastHandle;
    }
}

// The new handle is drawn while the old one is still listed, so the two cannot be equal. DropEntry
// then frees the old entry before the record points to the new one. From here FEntries owns Entry.
void TORQDiskBlobManager::AttachEntry(uint8_t* Record, int32_t FieldNo, std::unique_ptr<TORQBlobCacheEntry> Entry) {
    const TORQFieldDef& f = BlobField(FieldNo);
    const uint32_t h = NewHandle();
    FEntries.emplace(h, std::move(Entry));
    DropEntry(Record, FieldNo);
    StoreLE32(Record + f.MemoryOffset + TORQBlobReference::ByteSize, h);
}

// Appends the handles of the record's BLOB fields whose cached copy is unmodified; a null record
// or an empty cache adds nothing.
void TORQDiskBlobManager::ReadEntryHandles(const uint8_t* Record, std::vector<uint32_t>& Handles) const {
    if (Record == nullptr || FEntries.empty()) return;
    const TORQFieldDefs& defs = FFieldManager.FieldDefs;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
        const TORQFieldDef& f = *defs.GetItem(i);
        if (!IsBlobBaseType(f.BaseType)) continue;
        const uint32_t h = LoadLE32(Record + f.MemoryOffset + TORQBlobReference::ByteSize);
        const auto it = h == 0 ? FEntries.end() : FEntries.find(h);
        if (it != FEntries.end() && it->second->Modified == 0) Handles.push_back(h);
    }
}

// Frees the unmodified entries among Handles, a list gathered earlier, that Record no longer
// points to. A handle the record still carries is kept, and so is any modified entry.
void TORQDiskBlobManager::DropReadEntries(const uint8_t* Record, const std::vector<uint32_t>& Handles) {
    std::vector<uint32_t> kept;
    ReadEntryHandles(Record, kept);
    for (const uint32_t h : Handles) {
        if (std::find(kept.begin(), kept.end(), h) != kept.end()) continue;
        const auto it = FEntries.find(h);
        if (it != FEntries.end() && it->second->Modified == 0) FEntries.erase(it);
    }
}

// Frees the field's cache entry whether or not it is modified and zeroes the handle; the stored
// reference is left untouched.
void TORQDiskBlobManager::DropEntry(uint8_t* Record, int32_t FieldNo) {
    uint8_t* handle = Record + BlobField(FieldNo).MemoryOffset + TORQBlobReference::ByteSize;
    const uint32_t h = LoadLE32(handle);
    if (h != 0) FEntries.erase(h);
    StoreLE32(handle, 0);
}

// Returns the attached entry if there is one; otherwise it reads the stored value and attaches it,
// or returns null for a field with no stored value.
TORQBlobCacheEntry* TORQDiskBlobManager::LoadCacheEntry(int32_t SessionID, uint8_t* Record, int32_t FieldNo) {
    if (TORQBlobCacheEntry* e = GetCacheEntry(Record, FieldNo)) return e;
    const TORQBlobReference ref = GetReference(Record, FieldNo);
    if (!ref.IsStored()) return nullptr;
    // Listed only once it was read: a value that cannot be read leaves no entry behind.
    auto entry = std::make_unique<TORQBlobCacheEntry>();
    LoadBlob(SessionID, ref, *entry);
    TORQBlobCacheEntry* e = entry.get();
    AttachEntry(Record, FieldNo, std::move(entry));
    return e;
}

// ---------------------------------------------------------------------------------
// Values in and out of record buffers

void TORQDiskBlobManager::ReadBlob(int32_t SessionID, uint8_t* Record, TORQStream& Stream,
                                   TORQBLOBDescriptor& Descriptor, int32_t FieldNo) {
    // When the field's bit is set, the descriptor stays zero and nothing is written to Stream.
    BlobField(FieldNo);
    Descriptor.BlockCount = 0;
    Descriptor.UncompressedSize = 0;
    if (GetBit(Record, FieldNo)) return;
    // A value on a shared page without a copy attached streams straight from the cached
    // page: no copy is made for a value read once.
    const TORQBlobReference ref = GetReference(Record, FieldNo);
    if (GetCacheEntry(Record, FieldNo) == nullptr && ref.IsStored() && !TreatAsLarge(SessionID, ref)) {
        TPageHold page = TakePage(FPageManager, SessionID, ref.PageNo);
        TORQBlobHeader h;
        const uint8_t* bytes = TORQSmallBlobPage(page.get()).BlobBytes(ref, h);
        if (h.StoredSize > 0) WriteStreamChecked(bytes, h.StoredSize, Stream, 20162);
        Descriptor.BlockCount = h.BlockCount;
        Descriptor.UncompressedSize = h.UncompressedSize;
        return;
    }
    // This is either the attached copy, possibly a modified one not yet flushed, or one read now
    // and kept in the cache; a short write to Stream raises 20162.
    const TORQBlobCacheEntry* e = LoadCacheEntry(SessionID, Record, FieldNo);
    if (e == nullptr) RaiseNative(20162, "Cannot read BLOB field value");
    if (e->StoredSize() > 0) WriteStreamChecked(e->Data.Data(), e->StoredSize(), Stream, 20162);
    Descriptor.BlockCount = e->BlockCount;
    Descriptor.UncompressedSize = e->UncompressedSize;
}

// Gives the raw bytes of an uncompressed shared value without caching it. False sends the caller
// down the general path: for a compressed field, a BlobBlockSize of 0, an attached copy (which may
// hold newer bytes), no stored value, or a large BLOB. A field with its bit set returns true and
// no bytes.
bool TORQDiskBlobManager::ReadSharedValue(int32_t SessionID, uint8_t* Record, int32_t FieldNo, std::string& Bytes) {
    const TORQFieldDef& f = BlobField(FieldNo);
    if (f.BlobCompressionAlgorithm != 0 || f.BlobBlockSize == 0) return false;
    if (GetBit(Record, FieldNo)) {
        Bytes.clear();
        return true;
    }
    const TORQBlobReference ref = GetReference(Record, FieldNo);
    if (GetCacheEntry(Record, FieldNo) != nullptr || !ref.IsStored() || TreatAsLarge(SessionID, ref)) return false;
    TPageHold page = TakePage(FPageManager, SessionID, ref.PageNo);
    TORQBlobHeader h;
    const uint8_t* bytes = TORQSmallBlobPage(page.get()).BlobBytes(ref, h);
    // Sizes a stream would refuse are left to it, and its error.
    if (h.BlockCount < 0 || h.UncompressedSize < 0 || h.UncompressedSize > h.StoredSize) return false;
    // Only UncompressedSize bytes are taken; the check above keeps them within the stored bytes.
    Bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(h.UncompressedSize));
    return true;
}

// Points Data into the cache entry attached to the record, so the pointer lasts only as long as
// that entry: until DropEntry, FlushBlob or another write of the field.
void TORQDiskBlobManager::GetBlobData(int32_t SessionID, uint8_t* Record, const uint8_t*& Data,
                                      TORQBlobDataHeader& Header, int32_t FieldNo) {
    BlobField(FieldNo);
    Data = nullptr;
    Header = TORQBlobDataHeader{};
    if (GetBit(Record, FieldNo)) return;
    const TORQBlobCacheEntry* e = LoadCacheEntry(SessionID, Record, FieldNo);
    if (e == nullptr) RaiseNative(20291, "Cannot read BLOB field value");
    Data = e->Data.Data();
    Header.BlockCount = e->BlockCount;
    Header.UncompressedSize = e->UncompressedSize;
    Header.StoredSize = e->StoredSize();
}

// Keeps the stream's stored bytes, its base stream read from position 0, as a modified entry; an
// unmodified stream changes nothing. The bit is set when the logical stream is empty, even if base
// bytes exist.
void TORQDiskBlobManager::WriteBlobFromStream(uint8_t* Record, int32_t FieldNo, TORQLocalBLOBStream& Stream) {
    BlobField(FieldNo);
    if (!Stream.Modified()) return;
    const TORQBLOBDescriptor& d = Stream.CompressedStream().Descriptor();
    // The block count must fit the entry's int32 field and neither size may be negative; 31012
    // otherwise.
    if (d.BlockCount < 0 || d.BlockCount > std::numeric_limits<int32_t>::max() || d.UncompressedSize < 0)
        RaiseNativeFmt(31012, "Invalid blob size: BlockCount=%d, UncompressedSize=%d",
                       {d.BlockCount, d.UncompressedSize});
    auto entry = std::make_unique<TORQBlobCacheEntry>();
    entry->Modified = 1;
    entry->BlockCount = static_cast<int32_t>(d.BlockCount);
    entry->UncompressedSize = d.UncompressedSize;
    TORQStream& base = Stream.BaseStream();
    const int64_t stored = base.Size();
    if (stored > 0) {
        entry->Data = TORQMemoryBlock(stored);
        SeekStreamChecked(base, 20162, 0);
        ReadStreamChecked(entry->Data.Data(), stored, base, 20162);
    }
    const bool empty = Stream.Size() == 0;
    AttachEntry(Record, FieldNo, std::move(entry));
    SetBit(Record, FieldNo, empty);
}

// Like WriteBlobFromStream but from a buffer. StoredSize bytes of Data are copied, so Data need
// not outlive the call, and a null Data is accepted only for zero stored bytes.
void TORQDiskBlobManager::SetBlobData(uint8_t* Record, const uint8_t* Data, const TORQBlobDataHeader& Header,
                                      int32_t FieldNo) {
    BlobField(FieldNo);
    if (Header.StoredSize < 0 || Header.UncompressedSize < 0 || Header.BlockCount < 0)
        RaiseNativeFmt(31012, "Invalid blob size: BlockCount=%d, UncompressedSize=%d",
                       {Header.BlockCount, Header.UncompressedSize});
    if (Header.StoredSize > 0 && Data == nullptr) RaiseNative(20161, "Pointer is nil");
    auto entry = std::make_unique<TORQBlobCacheEntry>();
    entry->Modified = 1;
    entry->BlockCount = Header.BlockCount;
    entry->UncompressedSize = Header.UncompressedSize;
    if (Header.StoredSize > 0) {
        entry->Data = TORQMemoryBlock(Header.StoredSize);
        std::memcpy(entry->Data.Data(), Data, static_cast<size_t>(Header.StoredSize));
    }
    AttachEntry(Record, FieldNo, std::move(entry));
    SetBit(Record, FieldNo, Header.StoredSize == 0);
}

// Stores each BLOB field's modified cache entry. StoredRecord is the record as stored, or null;
// its reference goes to FlushBlob only where its bit is clear, so a field without a stored value
// frees nothing.
void TORQDiskBlobManager::FlushBlobs(int32_t SessionID, uint8_t* Record, const uint8_t* StoredRecord) {
    const TORQFieldDefs& defs = FFieldManager.FieldDefs;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
        if (!IsBlobBaseType(defs.GetItem(i)->BaseType)) continue;
        TORQBlobReference stored;
        if (StoredRecord != nullptr && !GetBit(StoredRecord, i)) stored = GetReference(StoredRecord, i);
        FlushBlob(SessionID, Record, i, stored);
    }
}

void TORQDiskBlobManager::FlushBlob(int32_t SessionID, uint8_t* Record, int32_t FieldNo,
                                    const TORQBlobReference& StoredReference) {
    const TORQFieldDef& f = BlobField(FieldNo);
    TORQBlobCacheEntry* e = GetCacheEntry(Record, FieldNo);
    // Without a modified entry nothing is freed or written.
    if (e == nullptr || e->Modified == 0) return;
    // The old value goes first so that the new one may take its room on the same page.
    TORQBlobReference old = StoredReference;
    if (old.IsStored()) FreeStoredBlob(SessionID, old);
    // A value with zero uncompressed size is written to no page: its reference gets id -1, and
    // page 0 or -1 depending on what the record held.
    TORQBlobReference ref{GetReference(Record, FieldNo).PageNo == 0 ? 0 : -1, -1};
    if (e->UncompressedSize > 0) ref = StoreBlob(SessionID, *e);
    ref.ToBytes(Record + f.MemoryOffset);
    SetBit(Record, FieldNo, !ref.IsStored());
    e->Modified = 0;
    // Once stored, the record carries only the reference, and a later read loads the value from
    // its page again.
    DropEntry(Record, FieldNo);
}

// Frees the stored values of StoredRecord where its bit is clear, and marks Record's cached copies
// unmodified so a later FlushBlob of Record writes nothing for them. Either record may be null.
void TORQDiskBlobManager::FreeBlobs(int32_t SessionID, uint8_t* Record, const uint8_t* StoredRecord) {
    const TORQFieldDefs& defs = FFieldManager.FieldDefs;
    for (int32_t i = 0; i < defs.GetCount(); ++i) {
        if (!IsBlobBaseType(defs.GetItem(i)->BaseType)) continue;
        if (StoredRecord != nullptr && !GetBit(StoredRecord, i)) {
            TORQBlobReference ref = GetReference(StoredRecord, i);
            FreeStoredBlob(SessionID, ref);
        }
        if (Record != nullptr)
            if (TORQBlobCacheEntry* e = GetCacheEntry(Record, i)) e->Modified = 0;
    }
}

// A modified, unflushed entry is kept unless Force is set, which discards its bytes.
void TORQDiskBlobManager::ReleaseBlobCache(uint8_t* Record, int32_t FieldNo, bool Force) {
    const TORQBlobCacheEntry* e = GetCacheEntry(Record, FieldNo);
    if (e == nullptr) return;
    if (e->Modified != 0 && !Force) return;
    DropEntry(Record, FieldNo);
}

// Reads every record through the record manager (IndexID -1, from the beginning) and frees its
// stored BLOBs, then empties the shared-page index.
void TORQDiskBlobManager::EmptyBlobs(int32_t SessionID) {
    if (!HasBlobFields()) return;
    TORQMemoryBlock record(FFieldManager.FieldDefs.GetMemoryRecordSize(), true);
    TORQGetRecordRequest request;
    request.Mode = gmNext;
    request.IndexID = -1;
    request.AtBeginning = 1;
    request.RecordBuffer = record.Data();
    for (;;) {
        FRecordManager.ReadRecord(SessionID, request);
        // Any result other than grOK ends the walk.
        if (request.Result != grOK) break;
        FreeBlobs(SessionID, nullptr, record.Data());
    }
    FBlobPageIndex.EmptyIndex(SessionID);
}

// Values are freed first, then the index itself is dropped.
void TORQDiskBlobManager::DropBlobs(int32_t SessionID) {
    if (!HasBlobFields()) return;
    EmptyBlobs(SessionID);
    FBlobPageIndex.DropIndex(SessionID);
}

// The index's root page number travels as four little-endian bytes; a short read or write raises
// 31014.
void TORQDiskBlobManager::LoadIndexRoot(TORQStream& Stream) {
    uint8_t b[4];
    ReadStreamChecked(b, 4, Stream, 31014);
    FBlobPageIndex.SetRootPageNo(static_cast<int32_t>(LoadLE32(b)));
}

void TORQDiskBlobManager::SaveIndexRoot(TORQStream& Stream) const {
    uint8_t b[4];
    StoreLE32(b, static_cast<uint32_t>(FBlobPageIndex.RootPageNo()));
    WriteStreamChecked(b, 4, Stream, 31014);
}

void TORQDiskBlobManager::ResetIndex() { FBlobPageIndex.CreateIndex(-2); }

// ---------------------------------------------------------------------------------
// Stored values

TORQBlobReference TORQDiskBlobManager::StoreBlob(int32_t SessionID, const TORQBlobCacheEntry& Entry) {
    // The kind depends only on the stored size and this file's page data size.
    return IsSmallBlob(Entry.StoredSize()) ? StoreSmallBlob(SessionID, Entry) : StoreLargeBlob(SessionID, Entry);
}

// The index offers a shared page with room for need bytes (header included); failing that, a new
// page is taken.
TORQBlobReference TORQDiskBlobManager::StoreSmallBlob(int32_t SessionID, const TORQBlobCacheEntry& Entry) {
    const auto need = static_cast<int32_t>(Entry.StoredSize() + TORQBlobHeader::ByteSize);
    int32_t pageNo = -1;
    TPageHold page = FBlobPageIndex.FindPageWithRoom(SessionID, need, pageNo) ? TakePage(FPageManager, SessionID, pageNo)
                                                                             : NewPage(FPageManager, SessionID);
    // The page number comes from the page itself, so a new page works too for the index update
    // below.
    pageNo = page->PageNo;
    TORQSmallBlobPage view(page.get());
    // Room and id are settled before the index or the page changes.
    if (!view.HasRoom(need)) view.RaisePageFull(need, FBlobPageIndex.GetUsedSize(SessionID, pageNo));
    view.NewBlobID();
    // The index records the used bytes before the page is written.
    FBlobPageIndex.AddUsedSize(SessionID, need, pageNo);
    TORQBlobReference ref;
    view.AddBlob(Entry, ref);
    return ref;
}

// Copies a value stored in this file into Dest's file and returns Dest's reference, leaving the
// source as it is. A shared value that stays shared goes page to page without a cache entry.
TORQBlobReference TORQDiskBlobManager::CopyStoredValue(int32_t SessionID, const TORQBlobReference& Reference,
                                                      TORQDiskBlobManager& Dest, int32_t DestSessionID) {
    if (!TreatAsLarge(SessionID, Reference)) {
        TPageHold page = TakePage(FPageManager, SessionID, Reference.PageNo);
        TORQBlobHeader header;
        const uint8_t* bytes = TORQSmallBlobPage(page.get()).BlobBytes(Reference, header);
        // Negative sizes in the header raise 31012 before any bytes are copied.
        if (header.BlockCount < 0 || header.UncompressedSize < 0)
            RaiseNativeFmt(31012, "Invalid blob size: BlockCount=%d, UncompressedSize=%d",
                           {header.BlockCount, header.UncompressedSize});
        if (Dest.IsSmallBlob(header.StoredSize)) return Dest.AppendSmallBlob(DestSessionID, header, bytes);
    }
    // Large values (and a shared one too large for the other file's pages) through an
    // entry. One that Dest shares goes to the page being filled too: the index may offer
    // that page with room it no longer has.
    TORQBlobCacheEntry entry;
    LoadBlob(SessionID, Reference, entry);
    if (Dest.IsSmallBlob(entry.StoredSize())) {
        TORQBlobHeader header;
        header.BlockCount = entry.BlockCount;
        header.StoredSize = entry.StoredSize();
        header.UncompressedSize = entry.UncompressedSize;
        return Dest.AppendSmallBlob(DestSessionID, header, entry.Data.Data());
    }
    return Dest.StoreBlob(DestSessionID, entry);
}

// Puts the value on the page filled by the current append run. A new page is opened when no run is
// open, when the page lacks room, or when the count would pass the 16-bit count field. The index
// hears of the bytes only in EndAppend, which is called here before a new page opens.
TORQBlobReference TORQDiskBlobManager::AppendSmallBlob(int32_t SessionID, const TORQBlobHeader& Header,
                                                      const uint8_t* Bytes) {
    const auto need = static_cast<int32_t>(Header.StoredSize + TORQBlobHeader::ByteSize);
    TPageHold page;
    if (FAppendPage != -1 && FBlobPageIndex.CanAdd(FAppendUsed, need) &&
        FAppendCount < std::numeric_limits<uint16_t>::max()) {
        page = TakePage(FPageManager, SessionID, FAppendPage);
    } else {
        EndAppend(SessionID);
        page = NewPage(FPageManager, SessionID);
        FAppendPage = page->PageNo;
        FAppendEnd = TORQSmallBlobPage::CountSize;
        FAppendCount = 0;
        FAppendUsed = 0;
        FAppendListed = 0;
        FAppendNextID = 0;
    }
    // Ids in turn from 0 on a page of this append's own, past the one readers cannot tell
    // from a large BLOB.
    if (FAppendNextID == AmbiguousBlobID) ++FAppendNextID;
    // The header keeps the caller's sizes and takes the run's id.
    TORQBlobHeader h = Header;
    h.BlobID = FAppendNextID;
    uint8_t* data = page->GetData();
    h.ToBytes(data + FAppendEnd);
    if (h.StoredSize > 0)
        std::memcpy(data + FAppendEnd + TORQBlobHeader::ByteSize, Bytes, static_cast<size_t>(h.StoredSize));
    ++FAppendCount;
    // The page's count is written directly, without the TORQSmallBlobPage view.
    StoreLE16(data, static_cast<uint16_t>(FAppendCount));
    page->Modified = 1;
    // FAppendEnd is the offset for the next entry; FAppendUsed counts the bytes this page holds,
    // of which FAppendListed are already in the index.
    FAppendEnd += need;
    FAppendUsed += need;
    ++FAppendNextID;
    return TORQBlobReference{FAppendPage, h.BlobID};
}

// Adds to the index only the bytes appended since the last report. Example: 600 used and 200
// listed adds 400 and sets listed to 600, so a second call adds nothing.
void TORQDiskBlobManager::EndAppend(int32_t SessionID) {
    if (FAppendPage == -1 || FAppendUsed == FAppendListed) return;
    FBlobPageIndex.AddUsedSize(SessionID, FAppendUsed - FAppendListed, FAppendPage);
    FAppendListed = FAppendUsed;
}

// Forgets the run without telling the index; bytes not yet listed stay unlisted.
void TORQDiskBlobManager::CancelAppend() {
    FAppendPage = -1;
    FAppendEnd = 0;
    FAppendCount = 0;
    FAppendUsed = 0;
    FAppendListed = 0;
    FAppendNextID = 0;
}

// Writes S stored bytes over fresh pages: header and locator on the first page, data from
// LargeBlobDataOffset there and from 0 on each further page, then the page-number list. The first
// page stays held so the locator can be written last, once the list position is known.
TORQBlobReference TORQDiskBlobManager::StoreLargeBlob(int32_t SessionID, const TORQBlobCacheEntry& Entry) {
    const int32_t u = FPageManager.DataSize;
    const int64_t s = Entry.StoredSize();
    const int64_t pages = DataPagesFor(s, u);
    // The bound keeps the list, four bytes per page, within int32 byte counts.
    if (pages > std::numeric_limits<int32_t>::max() / 4)
        RaiseNativeFmt(31012, "Invalid blob size: BlockCount=%d, UncompressedSize=%d",
                       {Entry.BlockCount, Entry.UncompressedSize});
    const uint8_t* src = Entry.Data.Data();
    std::vector<int32_t> dataPages;
    dataPages.reserve(static_cast<size_t>(pages));

    TPageHold first = NewPage(FPageManager, SessionID);
    dataPages.push_back(first->PageNo);
    TORQBlobHeader h;
    h.BlobID = TORQBlobReference::LargeBlobID;
    h.BlockCount = Entry.BlockCount;
    h.StoredSize = s;
    h.UncompressedSize = Entry.UncompressedSize;
    h.ToBytes(first->GetData());
    int64_t written = std::min<int64_t>(s, u - LargeBlobDataOffset);
    if (written > 0) std::memcpy(first->GetData() + LargeBlobDataOffset, src, static_cast<size_t>(written));

    TPageHold lastHold;
    TORQPage* last = first.get();
    // Each new hold releases the previous further page; only the last one stays held, for the
    // list.
    while (written < s) {
        lastHold = NewPage(FPageManager, SessionID);
        last = lastHold.get();
        dataPages.push_back(last->PageNo);
        const int64_t n = std::min<int64_t>(s - written, u);
        std::memcpy(last->GetData(), src + written, static_cast<size_t>(n));
        written += n;
    }

    // The page list: after the last stored byte, or on a new page when that one is full.
    const int32_t used = LastPageUsed(s, u, pages);
    TPageHold listHold;
    TORQPage* list = last;
    int32_t offset = used;
    // Example with U = 1000 and S = 3000: of 4 data pages the last holds 32 bytes, so the list
    // starts there at offset 32 with room for (1000 - 32) / 4 = 242 numbers.
    if (used == u) {
        listHold = NewPage(FPageManager, SessionID);
        list = listHold.get();
        offset = 0;
    }
    const int32_t locatorPage = list->PageNo;
    const int32_t locatorOffset = offset;
    size_t next = 0;
    for (;;) {
        // Takes as many numbers as fit from offset; further list pages are chained through the
        // word at NextPageOffset in the page buffer.
        const size_t take = std::min<size_t>(static_cast<size_t>((u - offset) / 4), dataPages.size() - next);
        for (size_t i = 0; i < take; ++i)
            StoreLE32(list->GetData() + offset + 4 * static_cast<int32_t>(i), static_cast<uint32_t>(dataPages[next + i]));
        next += take;
        if (next == dataPages.size()) break;
        TPageHold more = NewPage(FPageManager, SessionID);
        // The link goes onto the page being left before the new one becomes the list page.
        StoreLE32(list->GetBuffer() + NextPageOffset, static_cast<uint32_t>(more->PageNo));
        listHold = std::move(more);
        list = listHold.get();
        offset = 0;
    }

    // Locator: list page i32, list offset u16, data page count i32; the first page's own number
    // heads the list.
    uint8_t* locator = first->GetData() + LocatorOffset;
    StoreLE32(locator, static_cast<uint32_t>(locatorPage));
    StoreLE16(locator + 4, static_cast<uint16_t>(locatorOffset));
    StoreLE32(locator + 6, static_cast<uint32_t>(pages));
    return TORQBlobReference{first->PageNo, TORQBlobReference::LargeBlobID};
}

// Reads and checks a large BLOB's header, locator and page lists without reading its data; any
// mismatch with what StoreLargeBlob writes raises 31011. IsLargeBlob uses this as its test of a
// page.
TORQDiskBlobManager::TLargeBlobLayout TORQDiskBlobManager::ReadLargeBlobLayout(int32_t SessionID, int32_t PageNo) {
    const int32_t u = FPageManager.DataSize;
    const int32_t pageCount = FPageManager.GetPageCount();
    // Page 0 and pages past the file's end can never hold one.
    if (PageNo <= 0 || PageNo >= pageCount) RaiseLargeDamaged(PageNo);
    TLargeBlobLayout layout;
    int32_t listPage = 0;
    int32_t offset = 0;
    int64_t entries = 0;
    {
        // Held only while the header and locator are read.
        TPageHold first = TakePage(FPageManager, SessionID, PageNo);
        layout.Header = TORQBlobHeader::FromBytes(first->GetData());
        const uint8_t* locator = first->GetData() + LocatorOffset;
        listPage = static_cast<int32_t>(LoadLE32(locator));
        offset = LoadLE16(locator + 4);
        entries = static_cast<int32_t>(LoadLE32(locator + 6));
    }
    const TORQBlobHeader& h = layout.Header;
    // Size, count and locator must say exactly what the writer leaves, checked against
    // the file's size before anything is allocated.
    if (h.StoredSize < 0 || h.BlockCount < 0 || h.UncompressedSize < 0) RaiseLargeDamaged(PageNo);
    // A stored size larger than the whole file is refused before it enters the page arithmetic.
    if (h.StoredSize > int64_t{pageCount} * u) RaiseLargeDamaged(PageNo);
    const int64_t pages = DataPagesFor(h.StoredSize, u);
    // The locator's count must equal the count derived from the size, and no value may have more
    // data pages than the file has pages.
    if (entries != pages || pages > pageCount) RaiseLargeDamaged(PageNo);
    const int32_t used = LastPageUsed(h.StoredSize, u, pages);
    const int32_t expectedOffset = used == u ? 0 : used;
    if (offset != expectedOffset) RaiseLargeDamaged(PageNo);

    layout.DataPages.reserve(static_cast<size_t>(pages));
    // The walk is bounded by the file's page count, and a list page met twice also raises, so a
    // looping chain ends in 31011.
    for (int32_t walked = 0; static_cast<int64_t>(layout.DataPages.size()) < pages; ++walked) {
        if (walked >= pageCount || listPage <= 0 || listPage >= pageCount) RaiseLargeDamaged(PageNo);
        if (std::find(layout.ListPages.begin(), layout.ListPages.end(), listPage) != layout.ListPages.end())
            RaiseLargeDamaged(PageNo);
        layout.ListPages.push_back(listPage);
        TPageHold p = TakePage(FPageManager, SessionID, listPage);
        // Same split as the writer: the first list page is read from the locator offset, later
        // ones from 0.
        const int64_t take = std::min<int64_t>((u - offset) / 4, pages - static_cast<int64_t>(layout.DataPages.size()));
        for (int64_t i = 0; i < take; ++i) {
            const auto no = static_cast<int32_t>(LoadLE32(p->GetData() + offset + 4 * i));
            if (no <= 0 || no >= pageCount) RaiseLargeDamaged(PageNo);
            layout.DataPages.push_back(no);
        }
        listPage = static_cast<int32_t>(LoadLE32(p->GetBuffer() + NextPageOffset));
        offset = 0;
    }

    // The first data page must be the page the reference names, since the writer lists it first.
    if (layout.DataPages.front() != PageNo) RaiseLargeDamaged(PageNo);
    std::vector<int32_t> sorted = layout.DataPages;
    std::sort(sorted.begin(), sorted.end());
    // No data page may appear twice.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) RaiseLargeDamaged(PageNo);
    // The list begins on the last data page unless that page is full; every other list
    // page is one of its own.
    const bool listOnLastData = used != u;
    if (listOnLastData != (layout.ListPages.front() == layout.DataPages.back())) RaiseLargeDamaged(PageNo);
    for (size_t i = listOnLastData ? 1 : 0; i < layout.ListPages.size(); ++i)
        if (std::binary_search(sorted.begin(), sorted.end(), layout.ListPages[i])) RaiseLargeDamaged(PageNo);
    return layout;
}

bool TORQDiskBlobManager::IsLargeBlob(int32_t SessionID, int32_t PageNo) {
    try {
        ReadLargeBlobLayout(SessionID, PageNo);
        return true;
    } catch (const EORQException&) {
        // Any failure while reading says "not a large BLOB": the caller tries the other kind.
        return false;
    }
}

// LargeBlobID always means large, any id other than AmbiguousBlobID means shared, and
// AmbiguousBlobID is settled by reading the page.
bool TORQDiskBlobManager::TreatAsLarge(int32_t SessionID, const TORQBlobReference& Reference) {
    if (Reference.BlobID == TORQBlobReference::LargeBlobID) return true;
    if (Reference.BlobID != AmbiguousBlobID) return false;
    return IsLargeBlob(SessionID, Reference.PageNo);
}

void TORQDiskBlobManager::ReadSmallBlob(int32_t SessionID, const TORQBlobReference& Reference,
                                        TORQBlobCacheEntry& Entry) {
    TPageHold page = TakePage(FPageManager, SessionID, Reference.PageNo);
    TORQSmallBlobPage(page.get()).ReadBlob(Entry, Reference);
}

// Copies the data pages in list order, the first from LargeBlobDataOffset and the rest from 0,
// stopping at the stored size.
void TORQDiskBlobManager::ReadLargeBlob(int32_t SessionID, int32_t PageNo, TORQBlobCacheEntry& Entry) {
    const TLargeBlobLayout layout = ReadLargeBlobLayout(SessionID, PageNo);
    const int32_t u = FPageManager.DataSize;
    const int64_t s = layout.Header.StoredSize;
    TORQMemoryBlock data;
    if (s > 0) data = TORQMemoryBlock(s);
    int64_t copied = 0;
    for (size_t i = 0; i < layout.DataPages.size() && copied < s; ++i) {
        TPageHold p = TakePage(FPageManager, SessionID, layout.DataPages[i]);
        const int32_t from = i == 0 ? LargeBlobDataOffset : 0;
        const int64_t n = std::min<int64_t>(s - copied, u - from);
        std::memcpy(data.Data() + copied, p->GetData() + from, static_cast<size_t>(n));
        copied += n;
    }
    Entry.BlockCount = layout.Header.BlockCount;
    Entry.UncompressedSize = layout.Header.UncompressedSize;
    Entry.Modified = 0;
    Entry.Data = std::move(data);
}

// Either reader replaces Entry's data and sizes and leaves it unmodified.
void TORQDiskBlobManager::LoadBlob(int32_t SessionID, const TORQBlobReference& Reference, TORQBlobCacheEntry& Entry) {
    if (TreatAsLarge(SessionID, Reference))
        ReadLargeBlob(SessionID, Reference.PageNo, Entry);
    else
        ReadSmallBlob(SessionID, Reference, Entry);
}

// Removes a shared value and frees its page when it was the last entry there.
void TORQDiskBlobManager::FreeSmallBlob(int32_t SessionID, const TORQBlobReference& Reference) {
    TPageHold page = TakePage(FPageManager, SessionID, Reference.PageNo);
    TORQSmallBlobPage view(page.get());
    const int32_t k = view.FindEntry(Reference.BlobID);
    if (k < 0) RaiseNative(20171, "Cannot find blob field");
    const int32_t freed =
        TORQBlobHeader::ByteSize + static_cast<int32_t>(TORQBlobHeader::FromBytes(view.GetData() + view.GetEntry(k)).StoredSize);
    // The index first: when it refuses, the page is left as it was. A page that empties
    // leaves the index whatever amount it recorded, so that it is never offered again.
    const bool empty = view.GetBlobCount() == 1;
    if (empty)
        FBlobPageIndex.SubtractAmount(SessionID, freed, 0, Reference.PageNo);
    else
        FBlobPageIndex.RemoveUsedSize(SessionID, freed, Reference.PageNo);
    int32_t removed = 0;
    view.RemoveBlob(Reference, removed);
    // The hold lets go of the page before the page is freed for the session.
    page.Reset();
    if (empty) FPageManager.FreePageForSession(SessionID, Reference.PageNo);
}

void TORQDiskBlobManager::FreeLargeBlob(int32_t SessionID, int32_t PageNo) {
    // The whole layout is validated first, so a damaged chain frees nothing.
    const TLargeBlobLayout layout = ReadLargeBlobLayout(SessionID, PageNo);
    // Every page must be a BLOB page before any is freed.
    for (const int32_t no : layout.DataPages) TakePage(FPageManager, SessionID, no);
    {
        // The session's copy of the first page stops reading as a large BLOB, so freeing
        // the same value twice raises instead of freeing its pages twice at commit.
        TPageHold first = TakePage(FPageManager, SessionID, PageNo);
        std::memset(first->GetData(), 0, static_cast<size_t>(first->GetDataSize()));
        first->Modified = 1;
    }
    for (const int32_t no : layout.DataPages) FPageManager.FreePageForSession(SessionID, no);
    // The last data page may also be the first list page, and it was already freed with the data
    // pages.
    for (const int32_t no : layout.ListPages)
        if (no != layout.DataPages.back()) FPageManager.FreePageForSession(SessionID, no);
}

// Frees a stored value of either kind and sets Reference to {-1, -1}; a reference without a stored
// value is left alone.
void TORQDiskBlobManager::FreeStoredBlob(int32_t SessionID, TORQBlobReference& Reference) {
    if (!Reference.IsStored()) return;
    if (TreatAsLarge(SessionID, Reference))
        FreeLargeBlob(SessionID, Reference.PageNo);
    else
        FreeSmallBlob(SessionID, Reference);
    Reference = TORQBlobReference{-1, -1};
}

}  // namespace orq
