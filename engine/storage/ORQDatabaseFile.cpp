/*
 * Opens, creates, reads, writes and byte-locks one database file through a Linux descriptor,
 * raising numbered native errors on failure. Each open takes read locks on four share-marker bytes
 * and probes the opposite markers, so opens in any process see one another's access and share
 * modes. Reads, writes, seeks, size changes and lock calls retry once after Reconnect, which
 * reopens the same device and inode and takes back every range in FHeld. While FSink is set,
 * WriteBuffer and SetSize hand their data to it instead of the file, and successful reads pass
 * through it. AcquireHandle and ReleaseHandle count users so the first opens the file and the last
 * closes it.
 */
#include "engine/storage/ORQDatabaseFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "engine/foundation/ORQEndian.h"
#include "engine/foundation/ORQExcept.h"
#include "engine/storage/ORQEngineState.h"
#include "engine/storage/ORQSecurity.h"

namespace orq {

namespace {

// Four consecutive bytes from ShareMarkerOffset; an open holds a read lock on a marker to announce
// its access or denial, so the read locks of many opens coexist and only the probes in
// TakeShareMarkers find conflicts.
constexpr int64_t MarkerAccessRead = TORQDatabaseFile::ShareMarkerOffset;
constexpr int64_t MarkerAccessWrite = TORQDatabaseFile::ShareMarkerOffset + 1;
constexpr int64_t MarkerDenyRead = TORQDatabaseFile::ShareMarkerOffset + 2;
constexpr int64_t MarkerDenyWrite = TORQDatabaseFile::ShareMarkerOffset + 3;
// Spans all four markers, so one probe in CreateFile finds any open of the file that took markers.
constexpr int64_t MarkerCount = 4;

// Only the first SignatureSize bytes are compared; the array's terminating zero is not part of the
// signature.
constexpr char Signature[] = "ORQUANT0DATABASE";
constexpr int32_t SignatureSize = 16;
// The little-endian 16-bit field right after the signature must equal this; FindHeader's first
// read is SignatureSize + HeaderPart1Size bytes, 92.
constexpr int32_t HeaderPart1Size = 76;

// Non-blocking F_OFD_SETLK: the lock belongs to the open file description, so two handles in one
// process still exclude each other and closing some other descriptor of the file does not drop it;
// l_pid must be 0 for this kind of lock.
bool SetOfdLock(int Handle, short Type, int64_t Offset, int64_t Count, int& Error) {
    struct flock fl {};
    fl.l_type = Type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(Offset);
    fl.l_len = static_cast<off_t>(Count);
    fl.l_pid = 0;
    if (::fcntl(Handle, F_OFD_SETLK, &fl) == 0) return true;
    Error = errno;
    return false;
}

// 1 when another open file description holds a lock on any byte of the range, 0 when
// none does, -1 (Error set) when the question cannot be asked.
int ProbeOfdLock(int Handle, int64_t Offset, int64_t Count, int& Error) {
    struct flock fl {};
    // A write-lock query reports any lock, read or write, held by another open file description;
    // the handle's own locks never show, which is why IsRegionLocked checks FHeld first.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(Offset);
    fl.l_len = static_cast<off_t>(Count);
    fl.l_pid = 0;
    if (::fcntl(Handle, F_OFD_GETLK, &fl) != 0) {
        Error = errno;
        return -1;
    }
    return fl.l_type == F_UNLCK ? 0 : 1;
}

// The share-mode markers of an open: 0 when taken and compatible with every other open
// (or when the file system has no byte locks), else the error number (EBUSY for a conflict).
int TakeShareMarkers(int Handle, uint8_t AccessMode, uint8_t ShareMode) {
    // AccessMode 1 is read/write, anything else read-only; ShareMode 0 denies reading and writing,
    // 2 denies writing, 1 denies nothing.
    const bool accessWrite = AccessMode == 1;
    const bool denyRead = ShareMode == 0;
    const bool denyWrite = ShareMode == 0 || ShareMode == 2;
    // -1 marks a marker this open does not take. Example: AccessMode 1 with ShareMode 2 takes
    // AccessRead, AccessWrite and DenyWrite.
    const int64_t take[] = {MarkerAccessRead, accessWrite ? MarkerAccessWrite : -1, denyRead ? MarkerDenyRead : -1,
                            denyWrite ? MarkerDenyWrite : -1};
    // On a failed take the caller closes the handle, which drops any markers already taken; an
    // error IsNetworkLockError accepts ends the check with 0.
    for (int64_t marker : take) {
        int error = 0;
        if (marker < 0 || SetOfdLock(Handle, F_RDLCK, marker, 1, error)) continue;
        return IsNetworkLockError(error) ? 0 : error;
    }
    // Every open reads: a denial of reading conflicts with any other open.
    const int64_t opposite[] = {MarkerDenyRead, accessWrite ? MarkerDenyWrite : -1, denyRead ? MarkerAccessRead : -1,
                                denyWrite ? MarkerAccessWrite : -1};
    for (int64_t marker : opposite) {
        int error = 0;
        if (marker < 0) continue;
        // Example: after the open above, a read/write open probes DenyWrite, finds its lock and
        // gets EBUSY; a read-only open with ShareMode 1 probes only DenyRead and succeeds. Taking
        // before probing means two racing opens cannot both miss each other.
        const int held = ProbeOfdLock(Handle, marker, 1, error);
        if (held == 1) return EBUSY;
        if (held < 0 && !IsNetworkLockError(error)) return error;
    }
    return 0;
}

// Error 0 is what callers pass when the call worked but moved fewer bytes than asked.
std::string ErrorText(int Error) { return Error == 0 ? std::string("end of file reached") : std::strerror(Error); }

// The bound keeps the compare and the 2-byte load inside the Available bytes.
bool IsHeaderAt(const uint8_t* Bytes, int32_t Available, int32_t Offset) {
    return Offset + SignatureSize + 2 <= Available && std::memcmp(Bytes + Offset, Signature, SignatureSize) == 0 &&
           LoadLE16(Bytes + Offset + SignatureSize) == HeaderPart1Size;
}

}  // namespace

// No CheckOpen and no error reporting here, so an object still open or never opened is destroyed
// without raising.
TORQDatabaseFile::~TORQDatabaseFile() {
    UnmapHead();
    if (FHandle >= 0) TORQFile::Close(FHandle);
}

// Maps the first HeadWindow bytes read-only so small reads near the start need no system call.
// After a failed attempt FHeadRetry is 1024, so the next 1024 calls return false at once and the
// one after tries again.
bool TORQDatabaseFile::MapHead() {
    if (FHead != nullptr) return true;
    if (FHandle < 0 || FHeadRetry-- > 0) return false;
    // A file too small to map is asked again only after this many reads.
    FHeadRetry = 1024;
    // Touching mapped pages past end of file faults, so a file below MinMappedSize is not mapped.
    if (TORQFile::Size(FHandle) < MinMappedSize) return false;
    void* head = ::mmap(nullptr, HeadWindow, PROT_READ, MAP_SHARED, FHandle, 0);
    if (head == MAP_FAILED) return false;
    FHead = static_cast<const uint8_t*>(head);
    return true;
}

void TORQDatabaseFile::UnmapHead() {
    if (FHead == nullptr) return;
    ::munmap(const_cast<uint8_t*>(FHead), HeadWindow);
    FHead = nullptr;
    // Zero lets the next MapHead try at once, as after Reconnect gives a new handle.
    FHeadRetry = 0;
}

// Both checks name Operation in the raised text, with code 30376 for a closed file and 30377 for
// an open one.
void TORQDatabaseFile::CheckOpen(const char* Operation) const {
    if (FIsOpen == 0) RaiseNativeFmt(30376, "Cannot perform this operation (%s) on a closed file", {Operation});
}

void TORQDatabaseFile::CheckClosed(const char* Operation) const {
    if (FIsOpen != 0) RaiseNativeFmt(30377, "Cannot perform this operation (%s) on a opened file", {Operation});
}

// Uses the stored FFileName, FAccessMode and FShareMode, so OpenFile sets them first and Reconnect
// can reuse them. On a marker conflict errno is set to that error, so callers read errno the same
// way for both failures.
int TORQDatabaseFile::OpenHandle() const {
    const int handle = TORQFile::Open(FFileName, FAccessMode == 1 ? O_RDWR : O_RDONLY);
    if (handle < 0) return -1;
    const int error = TakeShareMarkers(handle, FAccessMode, FShareMode);
    if (error != 0) {
        TORQFile::Close(handle);
        errno = error;
        return -1;
    }
    return handle;
}

// Identity is device plus inode recorded at open; a path renamed over or recreated fails this.
bool TORQDatabaseFile::SameFile(int Handle) const {
    struct stat st {};
    return TORQFile::Status(Handle, st) && st.st_dev == FDevice && st.st_ino == FInode;
}

// Replaces any existing file and leaves the new one open read/write with ShareMode 0, denying
// every other open.
void TORQDatabaseFile::CreateFile(const std::string& FileName) {
    CheckClosed("CreateFile");
    // Also true for an empty name, since find_first_not_of returns npos.
    if (FileName.find_first_not_of(' ') == std::string::npos)
        RaiseNative(30374, "Cannot create file with blank FileName");
    auto fail = [&](int error) {
        RaiseNativeFmt(30361, "Cannot create file: '%s' Error code: %d. ErrorMessage: %s",
                       {FileName, error, ErrorText(error)});
    };
    struct stat st {};
    if (TORQFile::StatusOf(FileName, st)) {
        // Deleting a file that others hold open would leave them writing to an orphan.
        const int probe = TORQFile::Open(FileName, O_RDONLY);
        if (probe >= 0) {
            int error = 0;
            // Probes all four markers at once; if the probe open fails, the check is skipped and
            // removal still runs.
            const int held = ProbeOfdLock(probe, MarkerAccessRead, MarkerCount, error);
            TORQFile::Close(probe);
            if (held == 1) fail(EBUSY);
        }
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) ::chmod(FileName.c_str(), st.st_mode | S_IWUSR);
        // ENOENT is accepted: the file may have gone between the stat and the remove.
        if (const int removed = TORQFile::Remove(FileName); removed != 0 && removed != ENOENT) fail(removed);
    }
    const int handle = TORQFile::Open(FileName, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (handle < 0) fail(errno);
    // Taken as AccessMode 1 and ShareMode 0 to match the fields stored below, which AcquireHandle
    // and Reconnect reuse.
    const int error = TakeShareMarkers(handle, 1, 0);
    if (error != 0) {
        TORQFile::Close(handle);
        fail(error);
    }
    struct stat created {};
    TORQFile::Status(handle, created);
    FFileName = FileName;
    FAccessMode = 1;
    FShareMode = 0;
    FHandle = handle;
    FDevice = created.st_dev;
    FInode = created.st_ino;
    FHeld.clear();
    FIsOpen = 1;
}

// Modes are validated before any field changes; after a failed open the name and modes stay
// stored, so a later AcquireHandle tries them again.
void TORQDatabaseFile::OpenFile(const std::string& FileName, uint8_t AccessMode, uint8_t ShareMode) {
    CheckClosed("OpenFile");
    if (AccessMode > 1) RaiseNativeFmt(30366, "Unknown Access mode: '%d'", {AccessMode});
    if (ShareMode > 2) RaiseNativeFmt(30367, "Unknown Share mode: '%d'", {ShareMode});
    FFileName = FileName;
    FAccessMode = AccessMode;
    FShareMode = ShareMode;
    const int handle = OpenHandle();
    if (handle < 0) {
        // errno is read at once, before building the message can change it.
        const int error = errno;
        RaiseNativeFmt(30364, "Cannot open file:'%s' Error code: %d. ErrorMessage: %s",
                       {FileName, error, ErrorText(error)});
    }
    struct stat st {};
    TORQFile::Status(handle, st);
    FHandle = handle;
    FDevice = st.st_dev;
    FInode = st.st_ino;
    FHeld.clear();
    FIsOpen = 1;
}

// State is cleared before close, so the object counts as closed even when the close raises;
// FOpenCount is zeroed so AcquireHandle reopens, and FHeld empties because closing the description
// drops its locks and markers.
void TORQDatabaseFile::CloseFile() {
    CheckOpen("CloseFile");
    UnmapHead();
    const int handle = FHandle;
    FHandle = -1;
    FIsOpen = 0;
    FOpenCount = 0;
    FHeld.clear();
    // Linux frees the descriptor even when close reports an error, so the file is
    // closed either way; the error still reaches the caller.
    if (handle >= 0 && TORQFile::Close(handle) != 0 && errno != EINTR) {
        const int error = errno;
        RaiseNativeFmt(30365, "Cannot close file:'%s' Error code: %d. ErrorMessage: %s",
                       {FFileName, error, ErrorText(error)});
    }
}

// Returns false instead of raising; SetPosition is the raising form.
bool TORQDatabaseFile::Seek(int64_t Position) {
    CheckOpen("Seek");
    if (TORQFile::Seek(FHandle, Position, SEEK_SET) >= 0) return true;
    return Reconnect() && TORQFile::Seek(FHandle, Position, SEEK_SET) >= 0;
}

// Used inside error messages, so neither this nor CurrentSize checks the open state, and this
// gives -1 without a handle instead of raising.
int64_t TORQDatabaseFile::CurrentPosition() const {
    return FHandle < 0 ? -1 : TORQFile::Seek(FHandle, 0, SEEK_CUR);
}

int64_t TORQDatabaseFile::CurrentSize() const {
    return TORQFile::Size(FHandle);
}

void TORQDatabaseFile::SetPosition(int64_t Position, int32_t ErrorCode) {
    CheckOpen("SetPosition");
    if (Seek(Position)) return;
    RaisePosition(Position, ErrorCode);
}

void TORQDatabaseFile::RaisePosition(int64_t Position, int32_t ErrorCode) const {
    // ErrorCode 0 selects the default code 30372.
    RaiseNativeFmt(ErrorCode == 0 ? 30372 : ErrorCode,
                   "Cannot Set File Position to %d. FileName='%s'. FilePosition = %d, FileSize = %d",
                   {Position, FFileName, CurrentPosition(), CurrentSize()});
}

int64_t TORQDatabaseFile::GetPosition() {
    CheckOpen("GetPosition");
    int64_t position = TORQFile::Seek(FHandle, 0, SEEK_CUR);
    if (position < 0 && Reconnect()) position = TORQFile::Seek(FHandle, 0, SEEK_CUR);
    if (position < 0) {
        const int error = errno;
        RaiseNativeFmt(30373, "Cannot Get File Position. FileName='%s' ErrorCode:%d. ErrorMessage: %s",
                       {FFileName, error, ErrorText(error)});
    }
    return position;
}

// While FSink is set the new size goes to the sink and the file keeps its size; SetSizeDirect
// applies it.
void TORQDatabaseFile::SetSize(int64_t Size) {
    CheckOpen("SetSize");
    if (FSink != nullptr) {
        FSink->CaptureSize(Size);
        return;
    }
    SetSizeDirect(Size);
}

void TORQDatabaseFile::SetSizeDirect(int64_t Size) {
    CheckOpen("SetSize");
    // The head mapping is dropped before the file can shrink below MinMappedSize, so no mapped
    // page lies past the new end.
    if (Size < MinMappedSize) UnmapHead();
    int error = 0;
    // Marked before the call, so a failed or partial change still counts as unsynced.
    FUnsynced = true;
    bool ok = TORQFile::SetSize(FHandle, FFileName, Size, error);
    if (!ok && Reconnect()) ok = TORQFile::SetSize(FHandle, FFileName, Size, error);
    if (!ok) {
        RaiseNativeFmt(30370, "Cannot Truncate File '%s' to %d bytes. ErrorCode:%d. ErrorMessage: %s",
                       {FFileName, Size, error, ErrorText(error)});
    }
}

int64_t TORQDatabaseFile::GetSize() {
    CheckOpen("GetSize");
    struct stat st {};
    bool ok = TORQFile::Status(FHandle, st);
    if (!ok && Reconnect()) ok = TORQFile::Status(FHandle, st);
    if (!ok) {
        const int error = errno;
        RaiseNativeFmt(30371, "Cannot Get File Size for file: '%s'. ErrorCode:%d. ErrorMessage: %s",
                       {FFileName, error, ErrorText(error)});
    }
    return st.st_size;
}

// FileFaultFor can inject an error number before any I/O. Reads that fit in the head window and
// HeadReadMax are copied from the mapping; the rest go to TORQFile::Read at Position.
bool TORQDatabaseFile::ReadOnce(void* Buffer, int64_t Position, int32_t Count, int32_t& Done, int& Error) {
    Done = 0;
    if ((Error = FileFaultFor(TORQFileCall::Read, FFileName)) != 0) return false;
    auto* bytes = static_cast<uint8_t*>(Buffer);
    if (FHandle >= 0 && Position >= 0 && Count <= HeadReadMax && Position + Count <= HeadWindow && MapHead()) {
        std::memcpy(bytes, FHead + Position, static_cast<size_t>(Count));
        Done = Count;
        return true;
    }
    int64_t done = 0;
    const bool ok = TORQFile::Read(FHandle, bytes, Count, Position, done, Error);
    Done = static_cast<int32_t>(done);
    return ok;
}

// Returns the bytes read; raises ErrorCode unless all Count arrived or AllowShort accepts fewer. A
// short successful read reports error 0, printed as end of file reached.
int32_t TORQDatabaseFile::ReadBuffer(void* Buffer, int64_t Position, int32_t Count, int32_t ErrorCode, bool AllowShort) {
    CheckOpen("ReadBuffer");
    int32_t done = 0;
    int error = 0;
    bool ok = ReadOnce(Buffer, Position, Count, done, error);
    if (!ok && Reconnect()) ok = ReadOnce(Buffer, Position, Count, done, error);
    // The sink sees each successful read once, short ones included, after any retry.
    if (ok && FSink != nullptr) FSink->Patch(Buffer, Position, done);
    if (ok && (done == Count || AllowShort)) return done;
    RaiseNativeFmt(ErrorCode,
                   "Cannot Read from file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, "
                   "ErrorCode:%d. ErrorMessage: %s",
                   {FFileName, Position, Count, CurrentPosition(), CurrentSize(), ok ? 0 : error,
                    ok ? ErrorText(0) : ErrorText(error)});
}

// Non-raising form: with BytesRead, success means the read call worked and a short count is
// reported; without it, success needs all Count bytes.
bool TORQDatabaseFile::ReadBuffer(void* Buffer, int64_t Position, int32_t Count, int32_t* BytesRead) {
    CheckOpen("ReadBuffer");
    int32_t done = 0;
    int error = 0;
    bool ok = ReadOnce(Buffer, Position, Count, done, error);
    if (!ok && Reconnect()) ok = ReadOnce(Buffer, Position, Count, done, error);
    if (ok && FSink != nullptr) FSink->Patch(Buffer, Position, done);
    if (BytesRead != nullptr) {
        *BytesRead = ok ? done : 0;
        return ok;
    }
    return ok && done == Count;
}

// A negative position skips the sink so WriteBufferDirect raises for it.
void TORQDatabaseFile::WriteBuffer(const void* Buffer, int64_t Position, int32_t Count, int32_t ErrorCode) {
    CheckOpen("WriteBuffer");
    if (FSink != nullptr && Position >= 0) {
        FSink->Capture(Position, Buffer, Count);
        return;
    }
    WriteBufferDirect(Buffer, Position, Count, ErrorCode);
}

void TORQDatabaseFile::WriteBufferDirect(const void* Buffer, int64_t Position, int32_t Count, int32_t ErrorCode) {
    CheckOpen("WriteBuffer");
    // pwrite takes the position itself: a seek first would only cost a call per write.
    if (Position < 0) RaisePosition(Position, ErrorCode);
    int error = 0;
    // Marked before writing, so a failed write still counts as possibly changing the file.
    FUnsynced = true;
    bool ok = TORQFile::Write(FHandle, FFileName, Buffer, Count, Position, error);
    if (!ok && Reconnect()) ok = TORQFile::Write(FHandle, FFileName, Buffer, Count, Position, error);
    if (ok) return;
    RaiseNativeFmt(ErrorCode,
                   "Cannot Write to file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, "
                   "ErrorCode:%d. ErrorMessage: %s",
                   {FFileName, Position, Count, CurrentPosition(), CurrentSize(), error, ErrorText(error)});
}

// Writes Count pieces back to back from Position in one gathered call.
void TORQDatabaseFile::WriteRunDirect(const struct iovec* Pieces, int32_t Count, int64_t Position, int32_t ErrorCode) {
    CheckOpen("WriteBuffer");
    if (Position < 0) RaisePosition(Position, ErrorCode);
    // With a fault hook set each piece goes through WriteBufferDirect and its per-write check;
    // pieces of 4096 and 512 bytes at 8192 land at 8192 and 12288.
    if (FileFaultHookSet()) {
        for (int32_t k = 0; k < Count; ++k) {
            const auto length = static_cast<int32_t>(Pieces[k].iov_len);
            WriteBufferDirect(Pieces[k].iov_base, Position, length, ErrorCode);
            Position += length;
        }
        return;
    }
    FUnsynced = true;
    // Observers get one notice per piece with that piece's own offset.
    if (FileWriteObserverSet()) {
        int64_t at = Position;
        for (int32_t k = 0; k < Count; ++k) {
            NotifyFileWrite(TORQFileCall::Write, FFileName, FHandle, at, static_cast<int64_t>(Pieces[k].iov_len));
            at += static_cast<int64_t>(Pieces[k].iov_len);
        }
    }
    // WriteGathered takes writable iovecs, so the const pieces are copied into FRun, which keeps
    // its capacity between calls; first reports the piece it stopped at, whose length goes into
    // the error text.
    FRun.assign(Pieces, Pieces + Count);
    size_t first = 0;
    int error = 0;
    bool ok = TORQFile::WriteGathered(FHandle, FRun.data(), FRun.size(), first, Position, error);
    if (!ok && Reconnect()) ok = TORQFile::WriteGathered(FHandle, FRun.data(), FRun.size(), first, Position, error);
    if (ok) return;
    RaiseNativeFmt(ErrorCode,
                   "Cannot Write to file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, "
                   "ErrorCode:%d. ErrorMessage: %s",
                   {FFileName, Position, static_cast<int64_t>(FRun[first].iov_len), CurrentPosition(), CurrentSize(),
                    error, ErrorText(error)});
}

void TORQDatabaseFile::FlushFileBuffers() {
    CheckOpen("FlushFileBuffers");
    int error = 0;
    bool ok = TORQFile::SyncData(FHandle, FFileName, error);
    // Only a lost handle is worth a second try: after a write-back error the kernel may
    // have dropped the dirty pages, and a repeated sync would then succeed without them.
    if (!ok && error == EBADF && Reconnect()) ok = TORQFile::SyncData(FHandle, FFileName, error);
    // FUnsynced is cleared only by a successful sync.
    if (ok) FUnsynced = false;
    if (!ok) {
        RaiseNativeFmt(30379, "Cannot flush file buffers for file: '%s'. ErrorCode:%d. ErrorMessage: %s",
                       {FFileName, error, ErrorText(error)});
    }
}

// Half-open ranges: a held {100, 4} covers 100 to 103, so {103, 2} overlaps and {104, 1} does not.
bool TORQDatabaseFile::OverlapsHeld(int64_t Offset, int64_t Count) const {
    for (const TLockRange& r : FHeld)
        if (Offset < r.Offset + r.Count && r.Offset < Offset + Count) return true;
    return false;
}

bool TORQDatabaseFile::TryLock(int64_t Offset, int64_t Count, int& Error) {
    if ((Error = FileFaultFor(TORQFileCall::Lock, FFileName)) != 0) return false;
    // A read/write handle takes an exclusive write lock; fcntl grants write locks only on
    // descriptors open for writing, hence the read-only path below.
    if (FAccessMode == 1) return SetOfdLock(FHandle, F_WRLCK, Offset, Count, Error);
    // A read-only descriptor takes only read locks, which do not keep out another
    // reader's. Take, then look whether anyone else holds any of the range, and give it
    // back if so: two racing read-only handles may both fail, never both succeed.
    if (!SetOfdLock(FHandle, F_RDLCK, Offset, Count, Error)) return false;
    const int held = ProbeOfdLock(FHandle, Offset, Count, Error);
    if (held == 0) return true;
    int ignored = 0;
    SetOfdLock(FHandle, F_UNLCK, Offset, Count, ignored);
    // When the probe itself failed, Error keeps the probe's error number.
    if (held == 1) Error = EAGAIN;
    return false;
}

bool TORQDatabaseFile::TryUnlock(int64_t Offset, int64_t Count, int& Error) {
    if ((Error = FileFaultFor(TORQFileCall::Unlock, FFileName)) != 0) return false;
    return SetOfdLock(FHandle, F_UNLCK, Offset, Count, Error);
}

// Refuses empty or negative ranges and any overlap with FHeld: locks of one open file description
// merge, so an overlapping range would join a held one and an exact-range unlock would cut into
// it. Error starts as EAGAIN so a refusal is never taken for a network-lock error.
bool TORQDatabaseFile::LockOnce(int32_t Count, int64_t Offset) {
    int error = EAGAIN;
    if (Count > 0 && Offset >= 0 && !OverlapsHeld(Offset, Count) && TryLock(Offset, Count, error)) {
        FHeld.push_back({Offset, Count});
        return true;
    }
    // LockFailuresPass is sticky: once set, every later failed lock or unlock here reports success
    // until LockByte or UnlockByte zeroes it after a reconnect.
    if (LockFailuresPass == 0) LockFailuresPass = IsNetworkLockError(error) ? 1 : 0;
    return LockFailuresPass != 0;
}

// Unlocks only an exact range from FHeld, and forgets it only when the unlock succeeded.
bool TORQDatabaseFile::UnlockOnce(int32_t Count, int64_t Offset) {
    for (std::size_t i = 0; i < FHeld.size(); ++i) {
        if (FHeld[i].Offset != Offset || FHeld[i].Count != Count) continue;
        int error = 0;
        if (TryUnlock(Offset, Count, error)) {
            FHeld.erase(FHeld.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
        if (LockFailuresPass == 0) LockFailuresPass = IsNetworkLockError(error) ? 1 : 0;
        return LockFailuresPass != 0;
    }
    // Not a range held through this handle: refused, as an unlock of anything but an
    // exact held range is.
    return LockFailuresPass != 0;
}

// Tries once, then once more on a reconnected handle, which has already taken back every range in
// FHeld.
bool TORQDatabaseFile::LockByte(int32_t Count, int64_t Offset) {
    CheckOpen("LockByte");
    if (LockOnce(Count, Offset)) return true;
    if (!Reconnect()) return false;
    LockFailuresPass = 0;
    return LockOnce(Count, Offset);
}

bool TORQDatabaseFile::UnlockByte(int32_t Count, int64_t Offset) {
    CheckOpen("UnlockByte");
    if (UnlockOnce(Count, Offset)) return true;
    // At design time a failed unlock counts as done, with no reconnect.
    if (IsDesignTime()) return true;
    if (!Reconnect()) return false;
    LockFailuresPass = 0;
    return UnlockOnce(Count, Offset);
}

bool TORQDatabaseFile::IsByteLocked(int64_t Offset) { return IsRegionLocked(1, Offset); }

// Ranges held through this handle answer locked first, since the probe never reports the handle's
// own locks.
bool TORQDatabaseFile::IsRegionLocked(int32_t Count, int64_t Offset) {
    CheckOpen("IsRegionLocked");
    if (OverlapsHeld(Offset, Count)) return true;
    int error = 0;
    const int held = ProbeOfdLock(FHandle, Offset, Count, error);
    if (held >= 0) return held == 1;
    // A file system without byte locks has nothing locked; any other failure is taken
    // as "locked", the answer that makes no caller go ahead.
    if (IsNetworkLockError(error)) {
        LockFailuresPass = 1;
        return false;
    }
    return true;
}

// Keeps the handle when it still names the recorded device and inode. Otherwise reopens by name up
// to three times, sleeping between tries; the new handle must be the same file and retake every
// FHeld range, else it is closed and false returned with FHandle -1.
bool TORQDatabaseFile::Reconnect() {
    if (FIsOpen == 0) return false;
    if (FHandle >= 0) {
        struct stat st {};
        if (TORQFile::Status(FHandle, st)) {
            if (st.st_dev == FDevice && st.st_ino == FInode) return true;
            // The number now names another file (ours was closed under us): not ours to close.
            FHandle = -1;
        } else {
            TORQFile::Close(FHandle);
            FHandle = -1;
        }
        // Unmapped so later head reads map through the new handle.
        UnmapHead();
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int handle = OpenHandle();
        if (handle >= 0) {
            if (!SameFile(handle)) {
                // The name leads to another file now: writing there would corrupt it.
                TORQFile::Close(handle);
                return false;
            }
            FHandle = handle;
            // Held locks went with the old description, so each range is taken again; the new
            // description holds none, so TryLock fails only on another holder.
            for (const TLockRange& r : FHeld) {
                int error = 0;
                if (!TryLock(r.Offset, r.Count, error)) {
                    // Someone took a range we held: our protocol no longer stands.
                    TORQFile::Close(handle);
                    FHandle = -1;
                    return false;
                }
            }
            return true;
        }
        if (attempt < 2) EngineSleep(1000);
    }
    return false;
}

// Returns 0 when the header is at the start, and also when none is found or a read fails;
// otherwise the offset of the first match.
int64_t TORQDatabaseFile::FindHeader() {
    CheckOpen("FindHeader");
    uint8_t head[SignatureSize + HeaderPart1Size];
    int32_t got = 0;
    if (ReadBuffer(head, 0, sizeof head, &got) && IsHeaderAt(head, got, 0)) return 0;
    const int64_t size = GetSize();
    std::vector<uint8_t> window(HeaderScanWindow);
    // Windows of HeaderScanWindow bytes start every HeaderScanStep bytes; inside one, only offsets
    // where the signature and its field fit in the bytes read are tested.
    for (int64_t w = 0; w < size; w += HeaderScanStep) {
        if (!ReadBuffer(window.data(), w, HeaderScanWindow, &got)) break;
        for (int32_t p = 0; p + SignatureSize + 2 <= got; ++p)
            if (IsHeaderAt(window.data(), got, p)) return w + p;
    }
    return 0;
}

// The first acquire opens with the stored name and modes, so OpenFile or CreateFile must have run
// once; a file already open is counted without reopening.
void TORQDatabaseFile::AcquireHandle() {
    if (FOpenCount == 0 && FIsOpen == 0) OpenFile(FFileName, FAccessMode, FShareMode);
    ++FOpenCount;
}

// Extra releases are ignored; the last one closes the file, even one opened directly by OpenFile.
void TORQDatabaseFile::ReleaseHandle() {
    if (FOpenCount <= 0) return;
    if (--FOpenCount == 0 && FIsOpen != 0) CloseFile();
}

}  // namespace orq
