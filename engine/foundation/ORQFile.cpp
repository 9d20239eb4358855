/*
 * Wraps the POSIX file calls the engine uses: opening, positioned reads and writes, gathered
 * writes, truncation, syncs, renames, links, status and file identity. Three process-wide test
 * seams (fault hook, write observer, identity seam) live in one function-local static and change
 * only through the Set functions. Write, SetSize and SyncData ask FileFaultFor first, then
 * NotifyFileWrite, and only then reach the kernel; WriteAt, WriteGathered, Read and Truncate go
 * straight to the kernel. Short transfers are continued and EINTR is retried, and failures come
 * back as errno values, false or -1.
 */
#include "engine/foundation/ORQFile.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace orq {

namespace {

// The test seams, unset but in tests.
struct TSeams {
    TORQFileFaultHook Fault;
    TORQFileWriteObserver Observer;
    TORQFileIdentitySeam Identity;
};

// A function-local static is built on first use, so a seam can be set from another translation
// unit's static initialisation without an order problem.
TSeams& Seams() {
    static TSeams seams;
    return seams;
}

}  // namespace

void SetFileFaultHook(TORQFileFaultHook Hook) { Seams().Fault = std::move(Hook); }
void SetFileWriteObserver(TORQFileWriteObserver Observer) { Seams().Observer = std::move(Observer); }
void SetFileIdentitySeam(TORQFileIdentitySeam Seam) { Seams().Identity = std::move(Seam); }
bool FileFaultHookSet() { return static_cast<bool>(Seams().Fault); }
bool FileWriteObserverSet() { return static_cast<bool>(Seams().Observer); }

int FileFaultFor(TORQFileCall Call, const std::string& FileName) {
    const TORQFileFaultHook& hook = Seams().Fault;
    if (!hook) return 0;
    const int error = hook(Call, FileName);
    // The negative answer itself is returned unchanged, because Write reads it as a byte limit;
    // only errno becomes ENOSPC.
    if (error != 0) errno = error > 0 ? error : ENOSPC;
    return error;
}

void NotifyFileWrite(TORQFileCall Call, const std::string& FileName, int Handle, int64_t Position, int64_t Count) {
    if (const TORQFileWriteObserver& observer = Seams().Observer) observer(Call, FileName, Handle, Position, Count);
}

int TORQFile::Open(const std::string& Name, int Flags, mode_t Mode) { return ::open(Name.c_str(), Flags | O_CLOEXEC, Mode); }

int TORQFile::OpenRegular(const std::string& Name, int Flags, mode_t Mode) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    const int handle = ::open(Name.c_str(), Flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, Mode);
    if (handle < 0) return -1;
    struct stat st {};
    // fstat checks the descriptor already opened, so the file checked is the one that will be
    // used, even if the name is swapped afterwards.
    if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(handle);
        errno = EINVAL;
        return -1;
    }
    // Reads and writes block as on any file from here on.
    ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) & ~O_NONBLOCK);
    return handle;
}

int TORQFile::Close(int Handle) { return ::close(Handle); }

bool TORQFile::Write(int Handle, const std::string& Name, const void* Bytes, int64_t Count, int64_t At, int& Error) {
    // A positive answer fails before the observer is told or any byte is written, and Error keeps
    // the injected number.
    if ((Error = FileFaultFor(TORQFileCall::Write, Name)) > 0) return false;
    int64_t limit = Count;
    // For example, a hook answer of -100 on a 4096-byte write gives a limit of 100: 100 bytes are
    // written, done is 100 < 4096, and the call fails with ENOSPC.
    if (Error < 0) limit = std::min<int64_t>(-Error, Count);
    // The observer hears the limited count, which is the number of bytes that will actually reach
    // the file.
    NotifyFileWrite(TORQFileCall::Write, Name, Handle, At, limit);
    int64_t done = 0;
    if (!WriteAt(Handle, Bytes, limit, At, done, Error)) return false;
    if (done < Count) {
        Error = ENOSPC;
        return false;
    }
    // Error may still hold a negative answer at least as large as Count (for example -5000 on 4096
    // bytes), which wrote everything; it is cleared here.
    Error = 0;
    return true;
}

bool TORQFile::WriteAt(int Handle, const void* Bytes, int64_t Count, int64_t At, int64_t& Done, int& Error) {
    const auto* bytes = static_cast<const uint8_t*>(Bytes);
    Done = 0;
    while (Done < Count) {
        const ssize_t n = ::pwrite(Handle, bytes + Done, static_cast<size_t>(Count - Done), static_cast<off_t>(At + Done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 means the kernel took no byte. It is reported as ENOSPC so that the
            // loop cannot spin.
            Error = n < 0 ? errno : ENOSPC;
            return false;
        }
        Done += n;
    }
    return true;
}

bool TORQFile::WriteGathered(int Handle, struct iovec* Pieces, size_t Count, size_t& First, int64_t& At, int& Error) {
    while (First < Count) {
        // At most IOV_MAX pieces go to one call, since pwritev refuses more with EINVAL.
        const int pieces = static_cast<int>(std::min<size_t>(Count - First, IOV_MAX));
        const ssize_t n = ::pwritev(Handle, Pieces + First, pieces, static_cast<off_t>(At));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error = n < 0 ? errno : ENOSPC;
            return false;
        }
        At += n;
        // Past the pieces written whole; a piece written in part goes on from where it stopped.
        auto left = static_cast<size_t>(n);
        while (left > 0 && left >= Pieces[First].iov_len) left -= Pieces[First++].iov_len;
        // For example, with pieces of 10, 20 and 30 bytes and n = 25, the first piece is skipped
        // (left 15), and the second then starts 15 bytes in with 5 bytes left.
        if (left > 0) {
            Pieces[First].iov_base = static_cast<uint8_t*>(Pieces[First].iov_base) + left;
            Pieces[First].iov_len -= left;
        }
    }
    return true;
}

bool TORQFile::Read(int Handle, void* Buffer, int64_t Count, int64_t At, int64_t& Done, int& Error) {
    auto* bytes = static_cast<uint8_t*>(Buffer);
    Done = 0;
    while (Done < Count) {
        const ssize_t n = ::pread(Handle, bytes + Done, static_cast<size_t>(Count - Done), static_cast<off_t>(At + Done));
        if (n < 0) {
            if (errno == EINTR) continue;
            Error = errno;
            return false;
        }
        // Stopping at the end of the file is not a failure: the call returns true with Done below
        // Count.
        if (n == 0) break;  // end of file
        Done += n;
    }
    return true;
}

std::vector<uint8_t> TORQFile::ReadWhole(int Handle, int64_t Size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(Size));
    int64_t done = 0;
    int error = 0;
    Read(Handle, bytes.data(), Size, 0, done, error);
    // Read's error is ignored here, so the result is trimmed to the bytes that arrived, possibly
    // none.
    bytes.resize(static_cast<size_t>(done));
    return bytes;
}

bool TORQFile::SetSize(int Handle, const std::string& Name, int64_t Size, int& Error) {
    // Error takes the errno that FileFaultFor set (ENOSPC for a negative answer), and the size is
    // left unchanged.
    if (FileFaultFor(TORQFileCall::Truncate, Name) != 0) {
        Error = errno;
        return false;
    }
    // The observer is told before ftruncate, so a test can save the bytes past the new size first.
    NotifyFileWrite(TORQFileCall::Truncate, Name, Handle, Size, 0);
    Error = Truncate(Handle, Size);
    return Error == 0;
}

int TORQFile::Truncate(int Handle, int64_t Size) { return ::ftruncate(Handle, static_cast<off_t>(Size)) == 0 ? 0 : errno; }

bool TORQFile::SyncData(int Handle, const std::string& Name, int& Error) {
    if (FileFaultFor(TORQFileCall::Sync, Name) != 0) {
        Error = errno;
        return false;
    }
    NotifyFileWrite(TORQFileCall::Sync, Name, Handle, 0, 0);
    // fdatasync flushes the data and the metadata needed to read it back, but not timestamps
    // alone.
    if (::fdatasync(Handle) == 0) return true;
    Error = errno;
    return false;
}

int TORQFile::SyncNamed(const std::string& Name) {
    const int handle = Open(Name, O_RDONLY);
    if (handle < 0) return errno;
    const int error = ::fsync(handle) == 0 ? 0 : errno;
    ::close(handle);
    return error;
}

std::string TORQFile::FolderOf(const std::string& Name) {
    const size_t slash = Name.find_last_of('/');
    // Examples: "db" gives ".", "/db" gives "/", and "a/b/db" gives "a/b".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : Name.substr(0, slash);
}

int TORQFile::SyncFolder(const std::string& Name) {
    const int handle = Open(FolderOf(Name), O_RDONLY | O_DIRECTORY);
    if (handle < 0) return errno;
    const int error = ::fsync(handle) == 0 ? 0 : errno;
    ::close(handle);
    return error;
}

int TORQFile::Rename(const std::string& From, const std::string& To, bool NoReplace) {
    // RENAME_NOREPLACE checks for To and renames in one step, so no other file can take the name
    // in between.
    const int rc = NoReplace ? ::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE)
                             : ::rename(From.c_str(), To.c_str());
    return rc == 0 ? 0 : errno;
}

int TORQFile::Remove(const std::string& Name) { return ::unlink(Name.c_str()) == 0 ? 0 : errno; }

int TORQFile::Link(const std::string& From, const std::string& To) {
    return ::link(From.c_str(), To.c_str()) == 0 ? 0 : errno;
}

bool TORQFile::Status(int Handle, struct stat& St) { return ::fstat(Handle, &St) == 0; }

bool TORQFile::StatusOf(const std::string& Name, struct stat& St, bool FollowLink) {
    return (FollowLink ? ::stat(Name.c_str(), &St) : ::lstat(Name.c_str(), &St)) == 0;
}

int64_t TORQFile::Size(int Handle) {
    struct stat st {};
    return Handle >= 0 && ::fstat(Handle, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t TORQFile::Seek(int Handle, int64_t Offset, int Whence) {
    return static_cast<int64_t>(::lseek(Handle, static_cast<off_t>(Offset), Whence));
}

bool TORQFile::IdentityOf(const std::string& Name, TIdentity& Identity) {
    Identity = {};
    struct statx sx {};
    // The file system may not supply a birth time even when asked; stx_mask tells whether it did.
    if (::statx(AT_FDCWD, Name.c_str(), 0, STATX_INO | STATX_BTIME, &sx) == 0) {
        Identity.Device = (uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
        Identity.Inode = sx.stx_ino;
        // A file made anew under the same name may get the same inode, never the same birth.
        if ((sx.stx_mask & STATX_BTIME) != 0) {
            Identity.BirthSeconds = sx.stx_btime.tv_sec;
            Identity.BirthNanoseconds = sx.stx_btime.tv_nsec;
        }
    } else {
        // Where statx is refused (an old kernel, a sandbox), device and inode alone.
        struct stat st {};
        if (::stat(Name.c_str(), &st) != 0) return false;
        // Packed the same way as the statx branch, so both branches give the same Device for the
        // same file.
        Identity.Device = (uint64_t{::major(st.st_dev)} << 32) | ::minor(st.st_dev);
        Identity.Inode = st.st_ino;
    }
    // The seam runs after either branch and may replace any field.
    if (const TORQFileIdentitySeam& seam = Seams().Identity) seam(Name, Identity);
    return true;
}

}  // namespace orq
