// TProtection, its live-object registry and the whole-run coding operations; see
// ORQProtection.h.
#include "engine/foundation/ORQProtection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/foundation/ORQFile.h"
#include "engine/foundation/ORQStreams.h"
#include "engine/foundation/ORQStringFormats.h"

namespace orq {

// Each coding run calls this with the sender, the bytes done and the total, when it is set; the
// end of a run is reported as 0 of 0.
TCodingProgressEvent CodingProgress;

namespace {

// Live protection objects by address, with the serial number each was given.
struct LiveRegistry {
    // Guards both the map and nextSerial; each look-up, registration and removal below takes it.
    std::mutex lock;
    std::unordered_map<const void*, TProtection*> objects;
    // Starts at 1 and only grows, so no object ever gets serial 0, and 0 can stand for "no serial
    // to check" in LiveProtection.
    uint64_t nextSerial = 1;
};

// A function-local static, built on first use with thread-safe initialization, so constructors
// running during static initialization still find it.
LiveRegistry& Live() {
    static LiveRegistry registry;
    return registry;
}

// Bytes per step of CodePieces; its buffer holds exactly one piece, so a 10000-byte run goes as
// 4096, 4096 and 1808.
constexpr int32_t CodingPieceSize = 4096;

}  // namespace

// Answers p only while it is registered, that is between its constructor and the start of its
// destructor. A nonzero serial must also match, so an address reused by a newer object is not
// taken for the old one: if an object with serial 5 dies and another lands at its address with
// serial 9, a look-up with serial 5 answers nullptr.
TProtection* LiveProtection(const void* p, uint64_t serial) {
    if (p == nullptr) return nullptr;
    LiveRegistry& r = Live();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.objects.find(p);
    if (it == r.objects.end()) return nullptr;
    if (serial != 0 && it->second->Serial() != serial) return nullptr;
    return it->second;
}

// An unregistered pointer, null included, is refused with 0; otherwise the count after the
// increment is returned, 1 for the first retain.
int32_t RetainProtection(TProtection* p) {
    if (LiveProtection(p) == nullptr) return 0;
    return ++p->FRefCount;
}

// The count is lowered by compare-and-swap, so concurrent releases each take one step and exactly
// one of them sees it go from 1 to 0 and deletes. Count 2 gives 1; count 1 deletes and gives 0; a
// count already 0 is left alone.
int32_t ReleaseProtection(TProtection* p) {
    if (LiveProtection(p) == nullptr) return 0;
    int32_t count = p->FRefCount.load();
    do {
        if (count <= 0) return 0;  // never retained: not ours to free
    } while (!p->FRefCount.compare_exchange_weak(count, count - 1));
    if (count - 1 == 0) delete p;
    return count - 1;
}

void ReportProgress(TProtection* sender, int64_t current, int64_t maximal) {
    if (CodingProgress) CodingProgress(sender, current, maximal);
}

// The object is registered before chaining because the cycle walk in SetChainedProtection compares
// against it. A throwing constructor runs no destructor, so the registration is undone here by
// hand.
TProtection::TProtection(TProtection* chained) {
    {
        LiveRegistry& r = Live();
        std::lock_guard<std::mutex> guard(r.lock);
        FSerial = r.nextSerial++;
        r.objects[this] = this;
    }
    if (chained != nullptr) {
        try {
            SetChainedProtection(chained);
        } catch (...) {
            LiveRegistry& r = Live();
            std::lock_guard<std::mutex> guard(r.lock);
            r.objects.erase(this);
            throw;
        }
    }
}

// The link is checked by serial, so a chained object destroyed and replaced meanwhile is not
// released; this object leaves the registry before that release.
TProtection::~TProtection() {
    TProtection* chained = LiveProtection(FChained, FChainedSerial);
    FChained = nullptr;
    {
        LiveRegistry& r = Live();
        std::lock_guard<std::mutex> guard(r.lock);
        r.objects.erase(this);
    }
    if (chained != nullptr) ReleaseProtection(chained);
}

// A link to an object that died, or whose address now holds another one, is dropped when read, so
// no caller reaches a destroyed object through it.
TProtection* TProtection::ChainedProtection() {
    if (FChained != nullptr && LiveProtection(FChained, FChainedSerial) == nullptr) {
        FChained = nullptr;
        FChainedSerial = 0;
    }
    return FChained;
}

void TProtection::SetChainedProtection(TProtection* value) {
    // Linking the current target again is a no-op and takes no second reference.
    if (value == ChainedProtection()) return;
    // The link's count must not be the only one: a chain never becomes the owner that
    // frees an object someone else owns too.
    TProtection* live = LiveProtection(value);
    if (value != nullptr && (live == nullptr || live->RefCount() < 1))
        throw EProtection("Protection Object is not held by a reference and cannot be chained.");
    // Walk the chain that starts at Value; reaching this object is a cycle.
    std::unordered_set<const TProtection*> seen;
    uint64_t serial = 0;
    // The first step checks registration only; each later step checks the serial stored with the
    // link, so the walk stops at a dead or replaced object. The seen set ends it at a loop that
    // does not pass through this object.
    for (TProtection* p = value; (p = LiveProtection(p, serial)) != nullptr;) {
        if (p == this)
            throw EProtection("Circular Protection detected, Protection Object is invalid.");
        if (!seen.insert(p).second) break;
        serial = p->FChainedSerial;
        p = p->FChained;
    }
    // The new reference is taken before the old one is dropped: when Value is reached
    // only through the old link, dropping first would destroy it under our hands.
    TProtection* old = FChained;
    uint64_t oldSerial = FChainedSerial;
    // Retaining null does nothing, so unlinking with a null value takes no reference.
    RetainProtection(value);
    FChained = value;
    FChainedSerial = value != nullptr ? value->Serial() : 0;
    // The old target is released only when it is still the object that was linked.
    if (TProtection* stale = LiveProtection(old, oldSerial)) ReleaseProtection(stale);
}

// At this level each coding call only passes down the chain; with no link it does nothing.
void TProtection::BeginCoding(ProtectionAction action) {
    if (TProtection* c = ChainedProtection()) c->BeginCoding(action);
}

void TProtection::EndCoding(ProtectionAction action) {
    if (TProtection* c = ChainedProtection()) c->EndCoding(action);
}

void TProtection::CodeChunk(void* buffer, int32_t size, ProtectionAction action) {
    if (TProtection* c = ChainedProtection()) c->CodeChunk(buffer, size, action);
}

// A null source does nothing and a null dest codes in place. A negative dataSize means the whole
// source from position 0; otherwise the run starts at the ports' current positions.
void TProtection::ProcessPort(TCodingPort* source, TCodingPort* dest, int64_t dataSize,
                              ProtectionAction action) {
    if (source == nullptr) return;
    if (dest == nullptr) dest = source;
    if (dataSize < 0) {
        dataSize = source->Size();
        source->SetPosition(0);
    }
    BeginCoding(action);
    // From here the run ends (progress reset, EndCoding) also when a step raises;
    // the first error is the one the caller sees.
    try {
        CodePieces(source, dest, dataSize, action);
    } catch (...) {
        // Cleanup errors are swallowed so that the error from CodePieces reaches the caller.
        ReportProgress(this, 0, 0);
        try {
            EndCoding(action);
        } catch (...) {
        }
        throw;
    }
    ReportProgress(this, 0, 0);
    EndCoding(action);
}

// Progress goes from 0 of dataSize up to dataSize of dataSize, one report per piece: for 10000
// bytes, 4096, 8192, then 10000.
void TProtection::CodePieces(TCodingPort* source, TCodingPort* dest, int64_t dataSize,
                             ProtectionAction action) {
    ReportProgress(this, 0, dataSize);
    const int64_t total = dataSize;
    std::vector<uint8_t> buffer(CodingPieceSize, 0);
    int64_t destPos = dest->Position();
    int64_t sourcePos = source->Position();

    // A calculating run only reads, and never writes to dest.
    if (action == actCalculate) {
        while (dataSize > 0) {
            int32_t n = int32_t(std::min<int64_t>(dataSize, CodingPieceSize));
            n = source->Read(buffer.data(), n);
            // A short or failed read ends the run with no error, even when dataSize has not
            // reached zero.
            if (n <= 0) break;
            CodeChunk(buffer.data(), n, action);
            dataSize -= n;
            ReportProgress(this, total - dataSize, total);
        }
        return;
    }
    // Separate read and write positions let Source and Dest be one store, coded in place.
    while (dataSize > 0) {
        // The position is set again at each step because, when source and dest are one port, the
        // previous write moved the position they share.
        source->SetPosition(sourcePos);
        int32_t n = int32_t(std::min<int64_t>(dataSize, CodingPieceSize));
        n = source->Read(buffer.data(), n);
        sourcePos = source->Position();
        if (n <= 0) break;
        CodeChunk(buffer.data(), n, action);
        dest->SetPosition(destPos);
        const int32_t written = dest->Write(buffer.data(), n);
        // A write that moves fewer bytes than were coded is raised, with both counts.
        if (written != n)
            throw classlib::EInOutError(classlib::Format(
                "Stream write error: %d of %d bytes written", {written, n}));
        destPos = dest->Position();
        dataSize -= n;
        ReportProgress(this, total - dataSize, total);
    }
}

namespace {

// A text held in memory as a coding port.
class TTextPort : public TCodingPort {
public:
    // Holds a reference, so the string must outlive the port; writes change it in place.
    explicit TTextPort(std::string& data) : FData(data) {}
    int64_t Size() override { return int64_t(FData.size()); }
    int64_t Position() override { return FPosition; }
    // Negative positions clamp to 0.
    void SetPosition(int64_t position) override { FPosition = std::max<int64_t>(0, position); }
    // A position at or past the end reads 0 bytes and leaves the buffer untouched.
    int32_t Read(void* buffer, int32_t count) override {
        const int64_t left = int64_t(FData.size()) - FPosition;
        const int32_t n = int32_t(std::max<int64_t>(0, std::min<int64_t>(count, left)));
        if (n > 0) std::memcpy(buffer, FData.data() + FPosition, std::size_t(n));
        FPosition += n;
        return n;
    }
    // A write past the end grows the string, zero-filling the gap: writing 2 bytes at position 10
    // of a 4-byte text gives 12 bytes, with 4 to 9 zero.
    int32_t Write(const void* buffer, int32_t count) override {
        if (count <= 0) return 0;
        const std::size_t end = std::size_t(FPosition) + std::size_t(count);
        if (end > FData.size()) FData.resize(end);
        std::memcpy(FData.data() + FPosition, buffer, std::size_t(count));
        FPosition += count;
        return count;
    }

private:
    std::string& FData;
    int64_t FPosition = 0;
};

// An open file as a coding port; closes the descriptor when it goes.
class TFilePort : public TCodingPort {
public:
    // A failed open raises with the name and the system's message, worded as create or open
    // according to create.
    TFilePort(const std::string& name, int flags, bool create) : FName(name) {
        FHandle = TORQFile::Open(name, flags, 0666);
        if (FHandle < 0)
            throw classlib::EInOutError(classlib::Format(
                create ? "Cannot create file \"%s\". %s" : "Cannot open file \"%s\". %s",
                {name, std::strerror(errno)}));
    }
    ~TFilePort() override {
        if (FHandle >= 0) TORQFile::Close(FHandle);
    }
    int64_t Size() override {
        const int64_t size = TORQFile::Size(FHandle);
        if (size < 0) RaiseError("Cannot read the size of file \"%s\". %s");
        return size;
    }
    int64_t Position() override { return FPosition; }
    void SetPosition(int64_t position) override { FPosition = std::max<int64_t>(0, position); }
    int32_t Read(void* buffer, int32_t count) override {
        int64_t done = 0;
        int error = 0;
        // A positional read at FPosition; Moved advances the position by what was read even when
        // the read fails.
        const bool read = TORQFile::Read(FHandle, buffer, count, FPosition, done, error);
        return Moved(read, done, error, "Cannot read file \"%s\". %s");
    }
    int32_t Write(const void* buffer, int32_t count) override {
        int64_t done = 0;
        int error = 0;
        const bool written = TORQFile::WriteAt(FHandle, buffer, count, FPosition, done, error);
        return Moved(written, done, error, "Cannot write file \"%s\". %s");
    }
    // Cuts the file at the current position and closes it, reporting failures.
    void TruncateAndClose() {
        if (const int error = TORQFile::Truncate(FHandle, FPosition); error != 0)
            RaiseError("Cannot truncate file \"%s\". %s", error);
        const int handle = FHandle;
        FHandle = -1;
        if (TORQFile::Close(handle) != 0) RaiseError("Cannot close file \"%s\". %s");
    }

private:
    // The position past what a read or write moved; its failure raised.
    int32_t Moved(bool ok, int64_t done, int error, const char* fmt) {
        // The position moves first, so after a raised error it still reflects the bytes that did
        // move.
        FPosition += done;
        if (!ok) RaiseError(fmt, error);
        return int32_t(done);
    }
    // The default takes errno at the call, before anything else can change it.
    [[noreturn]] void RaiseError(const char* fmt, int error = errno) {
        throw classlib::EInOutError(classlib::Format(fmt, {FName, std::strerror(error)}));
    }

    std::string FName;
    int FHandle = -1;
    int64_t FPosition = 0;
};

// An engine stream as a coding port.
class TStreamPort : public TCodingPort {
public:
    explicit TStreamPort(TORQStream& stream) : FStream(stream) {}
    int64_t Size() override { return FStream.Size(); }
    int64_t Position() override { return FStream.Position(); }
    void SetPosition(int64_t position) override { FStream.SetPosition(position); }
    int32_t Read(void* buffer, int32_t count) override { return int32_t(FStream.Read(buffer, count)); }
    int32_t Write(const void* buffer, int32_t count) override { return int32_t(FStream.Write(buffer, count)); }

private:
    TORQStream& FStream;
};

// The cast makes bytes above 0x7F count as not blank, whether char is signed or not.
bool IsBlankOrControl(char c) { return uint8_t(c) <= 0x20; }

}  // namespace

// A missing or identical dest makes one port serve both ends, so the coding runs in place.
void TProtection::ProcessStream(TORQStream* source, TORQStream* dest, int64_t dataSize,
                                ProtectionAction action) {
    if (source == nullptr) return;
    TStreamPort sourcePort(*source);
    if (dest == nullptr || dest == source) {
        ProcessPort(&sourcePort, &sourcePort, dataSize, action);
        return;
    }
    TStreamPort destPort(*dest);
    ProcessPort(&sourcePort, &destPort, dataSize, action);
}

void TProtection::ProcessFile(const std::string& sourceName, const std::string& destName,
                              ProtectionAction action) {
    // After trimming, last > first holds only when destName has a character above blank.
    std::size_t first = 0, last = destName.size();
    while (first < last && IsBlankOrControl(destName[first])) ++first;
    while (last > first && IsBlankOrControl(destName[last - 1])) --last;
    bool differ = sourceName != destName;
    // Two names of one file ("a" and "./a", a hard link) are coded in place: creating
    // the destination would otherwise empty the source before it is read.
    struct stat s1 {}, s2 {};
    // Device and inode equal means one file, whatever the spelling of the names.
    if (differ && TORQFile::StatusOf(sourceName, s1) && TORQFile::StatusOf(destName, s2) &&
        s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino)
        differ = false;
    // A separate destination is used only when it differs from the source and has a real name; a
    // calculating run needs no destination name.
    if (differ && (last > first || action == actCalculate)) {
        TFilePort source(sourceName, O_RDONLY, false);
        if (action == actCalculate) {
            ProcessPort(&source, &source, source.Size(), action);
            return;
        }
        // Opened with O_TRUNC after the source is open; the same-file check above keeps this from
        // emptying the source.
        TFilePort dest(destName, O_WRONLY | O_CREAT | O_TRUNC, true);
        try {
            ProcessPort(&source, &dest, source.Size(), action);
        } catch (...) {
            try {
                // On failure the destination is cut at what was written and closed; cleanup errors
                // are dropped so the coding error reaches the caller.
                dest.TruncateAndClose();
            } catch (...) {
            }
            throw;
        }
        // Cuts the file at the end of the last write, then closes it with any error raised.
        dest.TruncateAndClose();
        return;
    }
    // A calculating run only reads, so it needs no write access to the file.
    TFilePort file(sourceName, action == actCalculate ? O_RDONLY : O_RDWR, false);
    // Reached for the same file under two names, or a blank destination name: the source is coded
    // in place.
    ProcessPort(&file, &file, file.Size(), action);
}

std::string TProtection::ProcessText(const std::string& source, ProtectionAction action,
                                     int32_t formatId) {
    // An empty text returns empty without starting a run.
    if (source.empty()) return {};
    // Decoding turns the formatted text into bytes first; the other actions code the raw text and
    // format the result.
    std::string data = action == actDecode ? FormatTextToBytes(source, formatId) : source;
    TTextPort port(data);
    port.SetPosition(0);
    ProcessPort(&port, &port, port.Size(), action);
    if (action == actDecode) return data;
    return BytesToFormatText(data, formatId);
}

// One chunk, with no progress reported; EndCoding runs on failure too, and the size is returned
// unchanged.
int32_t TProtection::ProcessBuffer(void* buffer, int32_t size, ProtectionAction action) {
    BeginCoding(action);
    try {
        CodeChunk(buffer, size, action);
    } catch (...) {
        EndCoding(action);
        throw;
    }
    EndCoding(action);
    return size;
}

}  // namespace orq
