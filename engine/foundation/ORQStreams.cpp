/*
 * Positioned byte streams: the base builds size, copying, checked whole-buffer transfers and
 * progress on each kind's Read, DoWrite, Seek and DoSetSize. The memory stream keeps its bytes in
 * a block from the engine's memory manager and zero-fills every growth. The file stream reads and
 * writes a descriptor at a position it keeps itself. The temporary stream starts in memory and,
 * once a write or resize would pass SpillThreshold, copies everything into a temporary file whose
 * name is removed as soon as it is open. Seeks and writes check their end with OffsetPosition, so
 * a position never goes negative or overflows.
 */
#include "engine/foundation/ORQStreams.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "engine/foundation/ORQExcept.h"
#include "engine/foundation/ORQFile.h"
#include "engine/foundation/ORQMemory.h"

namespace orq {

namespace {

constexpr int64_t Int64Max = std::numeric_limits<int64_t>::max();

// Base + Offset, or -1 when the sum is negative or does not fit.
int64_t OffsetPosition(int64_t Base, int64_t Offset) {
    // Base 10 and Offset -20 give -10, answered as -1; Base Int64Max - 1 and Offset 5 would
    // overflow and also give -1.
    if (Offset > 0 && Base > Int64Max - Offset) return -1;
    int64_t p = Base + Offset;  // Base >= 0, so no negative overflow
    return p < 0 ? -1 : p;
}

}  // namespace

// ---------------------------------------------------------------------------------
// TORQStream

int64_t TORQStream::Write(const void* Buffer, int64_t Count) {
    // Counts of zero or less write nothing and leave the stream unmodified.
    if (Count <= 0) return 0;
    int64_t written = DoWrite(Buffer, Count);
    // Marked only when at least one byte went.
    if (written > 0) FModified = 1;
    return written;
}

void TORQStream::SetSize(int64_t NewSize) {
    DoSetSize(NewSize);
    FModified = 1;
}

// Finds the end by seeking and then goes back, so the position is unchanged afterwards.
int64_t TORQStream::Size() {
    int64_t pos = Seek(0, soCurrent);
    int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TORQStream::ReadBuffer(void* Buffer, int64_t Count) {
    // Count zero or less is a no-op; a short read raises.
    if (Count > 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TORQStream::WriteBuffer(const void* Buffer, int64_t Count) {
    if (Count > 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

// A stream with no lock makes Lock and Unlock no-ops.
void TORQStream::Lock() {
    if (FLock != nullptr) FLock->lock();
}

void TORQStream::Unlock() {
    if (FLock != nullptr) FLock->unlock();
}

void TORQStream::DoProgress(double Percent) {
    if (OnProgress) OnProgress(*this, Percent);
}

void TORQStream::SaveToStream(TORQStream& Dest) {
    // A zero block size would allocate an empty buffer and never advance the copy.
    if (FBlockSize <= 0) RaiseNative(10418, "Stream block size = 0 is not allowed");
    // Both positions are put back after the copy, and the copy always starts at 0.
    int64_t ownPos = Position();
    int64_t destPos = Dest.Position();
    SetPosition(0);
    DoProgress(0);
    // A copy buffer lives for this call only: run-time heap, not the engine manager.
    std::vector<uint8_t> buffer(static_cast<std::size_t>(FBlockSize));
    int64_t size = Size();
    int64_t copied = 0;
    while (copied < size) {
        // Size 10000 with block 4096 copies 4096, 4096, 1808 and reports 40.96, 81.92, then 100
        // percent.
        int64_t chunk = size - copied < FBlockSize ? size - copied : FBlockSize;
        ReadStreamChecked(buffer.data(), chunk, *this, 10146);
        WriteStreamChecked(buffer.data(), chunk, Dest, 10147);
        copied += chunk;
        DoProgress(static_cast<double>(copied) / static_cast<double>(size) * 100.0);
    }
    SetPosition(ownPos);
    Dest.SetPosition(destPos);
    DoProgress(100);
}

void TORQStream::LoadFromStream(TORQStream& Source) { LoadFromStreamRange(Source, 0, Source.Size()); }

void TORQStream::LoadFromStreamRange(TORQStream& Source, int64_t StartPos, int64_t Count) {
    if (FBlockSize <= 0) RaiseNative(10419, "Stream block size = 0 is not allowed");
    // Clearing this stream would destroy its own source, so the range goes through a memory stream
    // first.
    if (&Source == this) {
        // Emptying this stream would destroy the source: take the range out first.
        TORQMemoryStream range;
        range.SetBlockSize(FBlockSize);
        range.LoadFromStreamRange(*this, StartPos, Count);
        LoadFromStream(range);
        return;
    }
    int64_t ownPos = Position();
    int64_t sourcePos = Source.Position();
    SeekStreamChecked(Source, 10148, StartPos);
    // SetSize(0) drops the old content and marks the stream modified, even when nothing is copied.
    SetSize(0);
    SetPosition(0);
    DoProgress(0);
    std::vector<uint8_t> buffer(static_cast<std::size_t>(FBlockSize));
    // A Count of zero or less copies nothing; an end beyond the int64 range is taken as Int64Max.
    int64_t end = Count > 0 ? OffsetPosition(StartPos, Count) : StartPos;
    if (end < 0) end = Int64Max;
    // Each step continues from where the source's read left it.
    for (int64_t at = Source.Position(); at < end; at = Source.Position()) {
        int64_t chunk = end - at < FBlockSize ? end - at : FBlockSize;
        ReadStreamChecked(buffer.data(), chunk, Source, 10148);
        WriteStreamChecked(buffer.data(), chunk, *this, 10149);
        // Percent of the whole source, not of the range; skipped for an empty source to avoid
        // dividing by zero.
        int64_t sourceSize = Source.Size();
        if (sourceSize > 0)
            DoProgress(static_cast<double>(Source.Position()) / static_cast<double>(sourceSize) * 100.0);
    }
    SetPosition(ownPos);
    Source.SetPosition(sourcePos);
    DoProgress(100);
}

// ---------------------------------------------------------------------------------
// Checked transfers

void WriteStreamChecked(const void* Buffer, int64_t Count, TORQStream& Stream, int32_t NativeError) {
    // The position before the write goes into the error message, with the size and both counts.
    int64_t before = Stream.Position();
    int64_t written = Stream.Write(Buffer, Count);
    if (written != Count)
        RaiseNativeFmt(NativeError, SCannotWriteToStream, {before, Stream.Size(), Count, written});
}

void ReadStreamChecked(void* Buffer, int64_t Count, TORQStream& Stream, int32_t NativeError) {
    int64_t before = Stream.Position();
    int64_t read = Stream.Read(Buffer, Count);
    if (read != Count)
        RaiseNativeFmt(NativeError, SCannotReadFromStream, {before, Stream.Size(), Count, read});
}

void SeekStreamChecked(TORQStream& Stream, int32_t NativeError, int64_t Position) {
    int64_t before = Stream.Position();
    // Seek answers the resulting position; a negative target leaves it where it was, and any
    // mismatch raises.
    if (Stream.Seek(Position, soBeginning) != Position)
        RaiseNativeFmt(NativeError, SCannotSetStreamPosition, {Position, before, Stream.Size()});
}

// ---------------------------------------------------------------------------------
// TORQMemoryStream

TORQMemoryStream::TORQMemoryStream(void* Block, int64_t Capacity) {
    // An adopted block counts whole as content: size and capacity are the manager's size for it,
    // and the destructor frees it.
    if (Block != nullptr) {
        FSize = FCapacity = GlobalMemoryManager().GetBlockSize(Block);
        FMemory = static_cast<uint8_t*>(Block);
    } else if (Capacity > 0) {
        FMemory = static_cast<uint8_t*>(GlobalMemoryManager().GetMem(Capacity));
        FCapacity = Capacity;
    }
}

TORQMemoryStream::~TORQMemoryStream() {
    try {
        GlobalMemoryManager().FreeAndNillMem(FMemory);
    } catch (const std::exception&) {
        // An overrun found here cannot be reported from a destructor; the block is
        // released all the same.
    }
}

// Capacity 100 and NewSize 150 reallocate to 300, zero bytes 100 to 149 and set size 150; a later
// 120 keeps the block and only lowers the size.
void TORQMemoryStream::Resize(int64_t NewSize) {
    if (NewSize <= 0) {
        GlobalMemoryManager().FreeAndNillMem(FMemory);
        FSize = FCapacity = 0;
    } else if (FMemory == nullptr) {
        FMemory = static_cast<uint8_t*>(GlobalMemoryManager().GetMem(NewSize));
        std::memset(FMemory, 0, static_cast<std::size_t>(NewSize));
        FSize = FCapacity = NewSize;
    } else {
        if (NewSize > FCapacity) {
            // Twice the request, as long as that fits; the manager refuses what no
            // block can hold.
            int64_t capacity = NewSize <= Int64Max / 2 ? NewSize * 2 : NewSize;
            try {
                GlobalMemoryManager().ReallocMem(FMemory, capacity);
            } catch (...) {
                // Usually the old block stays; an overrun found in it loses it.
                if (FMemory == nullptr) FSize = FCapacity = FPosition = 0;
                throw;
            }
            FCapacity = capacity;
        }
        // Bytes between the old and the new end were never written: zero them, so that
        // no stale heap contents can reach stored data.
        if (NewSize > FSize) std::memset(FMemory + FSize, 0, static_cast<std::size_t>(NewSize - FSize));
        FSize = NewSize;
    }
    // A position past the new end moves to the end.
    if (FPosition > FSize) FPosition = FSize;
}

void TORQMemoryStream::DoSetSize(int64_t NewSize) { Resize(NewSize); }

int64_t TORQMemoryStream::Read(void* Buffer, int64_t Count) {
    if (Count < 1 || FPosition >= FSize) return 0;
    int64_t n = FSize - FPosition < Count ? FSize - FPosition : Count;
    std::memcpy(Buffer, FMemory + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
}

// Write has already refused counts of zero or less; an end that would overflow writes nothing.
int64_t TORQMemoryStream::DoWrite(const void* Buffer, int64_t Count) {
    int64_t end = OffsetPosition(FPosition, Count);
    if (end < 0) return 0;
    if (end > FSize) {
        // Resize lowers the position only when it lies beyond the new end, never here.
        int64_t pos = FPosition;
        // A write starting past the end leaves the gap zeroed by Resize: position 10 in a 4-byte
        // stream, writing 3 bytes, resizes to 13 with bytes 4 to 9 zero.
        Resize(end);
        FPosition = pos;
    }
    std::memcpy(FMemory + FPosition, Buffer, static_cast<std::size_t>(Count));
    FPosition = end;
    return Count;
}

// An origin other than beginning or current counts from the size; a target below 0 or beyond int64
// leaves the position and answers it.
int64_t TORQMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : FSize;
    int64_t target = OffsetPosition(base, Offset);
    if (target >= 0) FPosition = target;
    return FPosition;
}

// ---------------------------------------------------------------------------------
// TORQFileStream

TORQFileStream::TORQFileStream(const std::string& FileName, uint16_t Mode, bool IsTemporary)
    : FFileName(FileName), FMode(Mode), FIsTemporary(IsTemporary) {
    // A temporary file's name is removed right after opening: the data lives only through the
    // descriptor and goes when it closes.
    if (Mode == fmCreate) {
        FHandle = TORQFile::Open(FileName, O_RDWR | O_CREAT | O_TRUNC, 0666);
        if (FHandle < 0) RaiseNativeFmt(10104, "Cannot create file. FileName = %s", {FileName});
        if (IsTemporary) TORQFile::Remove(FileName);
    } else {
        // The low two bits pick the access; the value 3 names none, and the stream refuses to
        // open.
        int access = Mode & 3;
        int flags = access == fmOpenWrite ? O_WRONLY : access == fmOpenReadWrite ? O_RDWR : O_RDONLY;
        FHandle = access == 3 ? -1 : TORQFile::Open(FileName, flags);
        if (FHandle < 0)
            RaiseNativeFmt(10105, "Cannot open file. FileName = %s, Mode = %d", {FileName, Mode});
        struct stat st {};
        // Directories are refused, and the descriptor is closed before raising.
        if (!TORQFile::Status(FHandle, st) || S_ISDIR(st.st_mode)) {
            TORQFile::Close(FHandle);
            FHandle = -1;
            RaiseNativeFmt(10105, "Cannot open file. FileName = %s, Mode = %d", {FileName, Mode});
        }
    }
}

TORQFileStream::~TORQFileStream() {
    if (FHandle >= 0) TORQFile::Close(FHandle);
}

int64_t TORQFileStream::Read(void* Buffer, int64_t Count) {
    // Up to the end of the file or a failure.
    int64_t done = 0;
    int error = 0;
    TORQFile::Read(FHandle, Buffer, Count, FPosition, done, error);
    // Advances by what was read, so at the end of the file the position stays put and 0 is
    // returned.
    FPosition += done;
    return done;
}

int64_t TORQFileStream::DoWrite(const void* Buffer, int64_t Count) {
    if (OffsetPosition(FPosition, Count) < 0) return 0;
    // What arrived before a failure; the caller reports the short count.
    int64_t done = 0;
    int error = 0;
    TORQFile::WriteAt(FHandle, Buffer, Count, FPosition, done, error);
    FPosition += done;
    return done;
}

// A failed size query reads as 0.
int64_t TORQFileStream::Size() {
    return std::max<int64_t>(0, TORQFile::Size(FHandle));
}

int64_t TORQFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // Seeking from the end asks the system for the size on each call.
    int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? FPosition : Size();
    int64_t target = OffsetPosition(base, Offset);
    if (target >= 0) FPosition = target;
    return FPosition;
}

void TORQFileStream::DoSetSize(int64_t NewSize) {
    // Negative sizes are refused with EINVAL rather than passed to the system.
    const int err = NewSize < 0 ? EINVAL : TORQFile::Truncate(FHandle, NewSize);
    if (err != 0) {
        throw classlib::EInOutError(classlib::Format(
            "System Error. Code: %d. %s", {err, std::generic_category().message(err)}));
    }
    // Shrinking below the position moves the position to the new end.
    if (FPosition > NewSize) FPosition = NewSize;
}

// ---------------------------------------------------------------------------------
// TORQTemporaryStream

TORQTemporaryStream::TORQTemporaryStream(bool KeepInMemory)
    : FMemoryStream(std::make_unique<TORQMemoryStream>()), FKeepInMemory(KeepInMemory) {}

TORQTemporaryStream::~TORQTemporaryStream() = default;

// The file once spilled, the memory stream until then.
TORQStream& TORQTemporaryStream::Inner() {
    if (FFileStream) return *FFileStream;
    return *FMemoryStream;
}

int64_t TORQTemporaryStream::Read(void* Buffer, int64_t Count) { return Inner().Read(Buffer, Count); }

int64_t TORQTemporaryStream::Seek(int64_t Offset, TSeekOrigin Origin) { return Inner().Seek(Offset, Origin); }

int64_t TORQTemporaryStream::Size() { return Inner().Size(); }

void TORQTemporaryStream::DoSetSize(int64_t NewSize) {
    // Spilling first makes a large SetSize land on the file, not in memory.
    if (WouldPassThreshold(NewSize)) Spill();
    Inner().SetSize(NewSize);
}

bool TORQTemporaryStream::WouldPassThreshold(int64_t NewSize) const {
    // A stream kept in memory never spills, and once on file it is not checked again.
    return !FFileStream && !FKeepInMemory && NewSize > SpillThreshold;
}

void TORQTemporaryStream::Spill() {
    std::string name = GetTemporaryFileName();
    // Until the file holds everything, the data stays in memory: a failure here
    // leaves the stream as it was, position included.
    std::unique_ptr<TORQFileStream> file;
    try {
        file = std::make_unique<TORQFileStream>(name, fmCreate, true);
    } catch (...) {
        TORQFile::Remove(name);  // the empty file made for the name
        throw;
    }
    // The memory stream's position is kept because LoadFromStream copies from 0 and leaves it at
    // the end.
    const int64_t position = FMemoryStream->Position();
    try {
        file->LoadFromStream(*FMemoryStream);
    } catch (...) {
        FMemoryStream->SetPosition(position);  // the copy leaves it where it failed
        throw;
    }
    // The switch happens only after the copy succeeded; the memory copy is dropped last.
    file->SetPosition(position);
    FTemporaryFileName = name;
    FFileStream = std::move(file);
    FMemoryStream.reset();
}

int64_t TORQTemporaryStream::DoWrite(const void* Buffer, int64_t Count) {
    // The size the write leaves, also when it starts beyond the end.
    if (!FFileStream) {
        // The end after the write, or the current size when the write ends inside it: size 100,
        // position 200 and Count 10 test 210.
        const int64_t end = OffsetPosition(FMemoryStream->Position(), Count);
        // An end that overflows counts as Int64Max, so it spills unless the stream is kept in
        // memory.
        if (WouldPassThreshold(end < 0 ? Int64Max : std::max(end, FMemoryStream->Size()))) Spill();
    }
    return Inner().Write(Buffer, Count);
}

std::string GetTemporaryFileName() {
    const char* dir = std::getenv("TMPDIR");
    // TMPDIR when set and not empty, otherwise /tmp; trailing slashes go, but a lone "/" stays.
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    path += "/ORQXXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    // mkstemp replaces the six X characters and creates the file exclusively; it is closed here
    // and reopened, truncated, by the caller.
    int fd = ::mkstemp(name.data());
    if (fd < 0) RaiseNativeFmt(10104, "Cannot create file. FileName = %s", {path});
    TORQFile::Close(fd);
    return std::string(name.data());
}

}  // namespace orq
