// TORQFile: the engine's one way to the operating system's files. Every open, read, write,
// size change, sync, rename and removal of a database file, its commit journal, its
// allocation lists and the engine's own streams goes through here, and so does every fault
// a test injects.
//
// Rules kept here:
// - Every descriptor is opened O_CLOEXEC: an exec'd child inherits none.
// - OpenRegular never follows a symbolic link (O_NOFOLLOW), never blocks on a pipe
//   (O_NONBLOCK, cleared once open), and refuses with fstat anything but a regular file:
//   the files beside a database are never read or written through something planted there.
// - Writes and reads go on until the whole count moved: a short write is continued, EINTR
//   retried; a write the kernel accepts no byte of fails with ENOSPC; a read stops at the
//   end of the file.
// - Write, SetSize and SyncData (the calls on a database and the files beside it) ask the
//   fault hook first and tell the write observer before the call reaches the kernel; the
//   other calls are never failed by the hook.
// - Folder syncs fsync the folder that holds a name, so that a file created, renamed or
//   removed there keeps its entry after a power cut.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orq {

// Test seam for failure paths: the calls a hook may fail (Unlink: the removal of a commit
// journal that recovery applied or refused).
enum class TORQFileCall : uint8_t { Read, Write, Lock, Unlock, Truncate, Sync, Unlink };
// Consulted before each such call; a positive answer makes the call fail with that error
// number without reaching the kernel. For a write, a negative answer -N writes the first N
// bytes (at most the count) and then fails with ENOSPC: a disk filling up mid-write.
// Unset (the default) costs one test of a flag.
using TORQFileFaultHook = std::function<int(TORQFileCall Call, const std::string& FileName)>;
void SetFileFaultHook(TORQFileFaultHook Hook);
// Test seam for crash simulation: told of each write (Position, Count), size change
// (Position = new size) and sync that is about to reach the kernel, after the fault hook
// let it pass, with the descriptor it goes to; a test can keep what it overwrites aside.
using TORQFileWriteObserver =
    std::function<void(TORQFileCall Call, const std::string& FileName, int Handle, int64_t Position, int64_t Count)>;
void SetFileWriteObserver(TORQFileWriteObserver Observer);
// The error the fault hook injects for Call (errno set to it, ENOSPC for a negative
// answer; 0 for none), and the observer's call.
int FileFaultFor(TORQFileCall Call, const std::string& FileName);
void NotifyFileWrite(TORQFileCall Call, const std::string& FileName, int Handle, int64_t Position, int64_t Count);
bool FileFaultHookSet();
bool FileWriteObserverSet();

class TORQFile {
public:
    TORQFile() = delete;

    // The descriptor, or -1 with errno set.
    static int Open(const std::string& Name, int Flags, mode_t Mode = 0);
    // Only a regular file: -1 with errno set (ELOOP for a link, EINVAL for another kind of
    // file) when it is not one.
    static int OpenRegular(const std::string& Name, int Flags, mode_t Mode = 0);
    static int Close(int Handle);

    // Count bytes at At; Done tells how many arrived. False with Error set when a call
    // failed or the kernel took no byte (ENOSPC). Asks neither the hook nor the observer.
    static bool WriteAt(int Handle, const void* Bytes, int64_t Count, int64_t At, int64_t& Done, int& Error);
    // Count bytes at At, Name's hook and observer asked first (a negative hook answer
    // writes that many bytes and fails). False with Error set when it did not all arrive.
    static bool Write(int Handle, const std::string& Name, const void* Bytes, int64_t Count, int64_t At, int& Error);
    // The pieces from First on, laid end to end from At, one pwritev a run (IOV_MAX pieces
    // at most), a short write continued from where it stopped (the pieces are adjusted).
    // False (Error set, First and At at the first byte not written) when a call fails.
    // Neither the hook nor the observer is asked: the caller tells them of the pieces.
    static bool WriteGathered(int Handle, struct iovec* Pieces, size_t Count, size_t& First, int64_t& At, int& Error);
    // Up to Count bytes from At; Done tells how many arrived before the end of the file.
    // False (Error set) when a call fails.
    static bool Read(int Handle, void* Buffer, int64_t Count, int64_t At, int64_t& Done, int& Error);
    // The file's bytes up to Size, fewer if a read stops short.
    static std::vector<uint8_t> ReadWhole(int Handle, int64_t Size);

    // ftruncate: 0 or errno. Asks neither the hook nor the observer.
    static int Truncate(int Handle, int64_t Size);
    // ftruncate, Name's hook and observer asked first.
    static bool SetSize(int Handle, const std::string& Name, int64_t Size, int& Error);
    // fdatasync, Name's hook and observer asked first.
    static bool SyncData(int Handle, const std::string& Name, int& Error);
    // fsync of the file Name names: 0 or the error number.
    static int SyncNamed(const std::string& Name);
    // The folder that holds Name ("." for a bare name).
    static std::string FolderOf(const std::string& Name);
    // fsync of the folder that holds Name: 0 or the error number.
    static int SyncFolder(const std::string& Name);

    // 0 or errno. NoReplace fails with EEXIST when To exists (where the file system can
    // refuse; else EINVAL or ENOSYS).
    static int Rename(const std::string& From, const std::string& To, bool NoReplace = false);
    // 0 or errno.
    static int Remove(const std::string& Name);
    // A second name for the file From names: 0 or errno.
    static int Link(const std::string& From, const std::string& To);

    static bool Status(int Handle, struct stat& St);
    // Of what Name names, the link itself when FollowLink is false.
    static bool StatusOf(const std::string& Name, struct stat& St, bool FollowLink = true);
    // The size, -1 when it cannot be asked.
    static int64_t Size(int Handle);
    // lseek: the new position, -1 with errno set.
    static int64_t Seek(int Handle, int64_t Offset, int Whence);

    // What tells one file from another under any name: device (major in the high word),
    // inode and birth time (0 where the file system keeps none).
    struct TIdentity {
        uint64_t Device = 0;
        uint64_t Inode = 0;
        int64_t BirthSeconds = 0;
        uint32_t BirthNanoseconds = 0;
        bool operator==(const TIdentity&) const = default;
    };
    // Of the file Name names now; false with errno set when it cannot be asked.
    static bool IdentityOf(const std::string& Name, TIdentity& Identity);
};

// Test seam for a file that moved to another device without a byte changing (a disk
// attached again, a file system mounted anew): told of every identity IdentityOf answers,
// it may change it.
using TORQFileIdentitySeam = std::function<void(const std::string& FileName, TORQFile::TIdentity& Identity)>;
void SetFileIdentitySeam(TORQFileIdentitySeam Seam);

}  // namespace orq
