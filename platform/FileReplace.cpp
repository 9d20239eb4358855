#include "platform/FileReplace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace tilo {

namespace {

std::string FolderOf(const std::string& Path) {
    const std::size_t slash = Path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : Path.substr(0, slash);
}

// A name of our own beside Path, opened exclusively: never an older file or a link.
int CreateTemporary(const std::string& Path, mode_t Mode, std::string& Temp) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
        Temp = Path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        const int fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, Mode);
        if (fd >= 0 || errno != EEXIST || attempt >= 100) return fd;
    }
}

// 0 or the errno; a write that takes nothing is a full device.
int WriteAll(int Fd, std::string_view Bytes) {
    while (!Bytes.empty()) {
        const ssize_t n = ::write(Fd, Bytes.data(), Bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        Bytes.remove_prefix(std::size_t(n));
    }
    return 0;
}

int FsyncRetried(int Fd) {
    int r;
    do r = ::fsync(Fd);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

}  // namespace

int ReplaceWholeFile(const std::string& Path, std::string_view Bytes, mode_t Mode) {
    std::string temp;
    const int fd = CreateTemporary(Path, Mode, temp);
    if (fd < 0) return errno;
    int error = WriteAll(fd, Bytes);
    if (error == 0) error = FsyncRetried(fd);
    // A close error after a clean sync still means the bytes may not all be there.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && std::rename(temp.c_str(), Path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // The rename reaches the disk with the folder.
    const int dir = ::open(FolderOf(Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        FsyncRetried(dir);
        ::close(dir);
    }
    return 0;
}

}  // namespace tilo
