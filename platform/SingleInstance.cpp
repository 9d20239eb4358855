/*
 * Implements TSingleInstance. The constructors fix the lock path, Acquire opens and checks the
 * file and takes a non-waiting write lock on all of it, and the descriptor stays in FFd until
 * Release or the destructor closes it. A shared-folder file this user cannot open for writing is
 * only probed, never locked.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tilo {

// For example, XDG_RUNTIME_DIR "/run/user/1000" gives "/run/user/1000/NAVTEX_CAN_ONLY_RUN_ONCE";
// unset or empty, uid 1000 gives "/tmp/NAVTEX_CAN_ONLY_RUN_ONCE-1000".
std::string SingleInstancePath(const std::string& Name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        std::string path = runtime;
        if (path.back() != '/') path += '/';
        return path + Name;
    }
    return "/tmp/" + Name + "-" + std::to_string(::getuid());
}

TSingleInstance::TSingleInstance(std::string Name) : FPath(SingleInstancePath(Name)) {}

TSingleInstance::TSingleInstance(const std::string& Name, const std::string& Folder)
    : FPath(Folder.empty() || Folder.back() == '/' ? Folder + Name : Folder + "/" + Name), FInFolder(true) {}

namespace {

// Whether anyone holds a lock on the file open for reading only as Fd.
bool HeldByAnyone(int Fd) {
    // The zeroed l_start and l_len cover the whole file. A failed query counts as not held.
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(Fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

TSingleInstance::~TSingleInstance() { Release(); }

TSingleInstance::TResult TSingleInstance::Acquire() {
    // A second open here would conflict with this object's own open-file-description lock, so the
    // held lock is simply reported.
    if (FFd >= 0) return Acquired;
    FError.clear();
    int fd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FInFolder ? 0644 : 0600);
    if (fd < 0 && FInFolder && errno == EACCES) {
        // Another user's lock file in a shared folder.
        fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st{};
            const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            const bool held = regular && HeldByAnyone(fd);
            ::close(fd);
            if (held) return Held;
            FError = "cannot lock " + FPath + ": it belongs to another user and this one may not write it";
            return Refused;
        }
        // The read-only open's errno is replaced so that the message below reports the refused
        // write access.
        errno = EACCES;
    }
    if (fd < 0) {
        FError = "cannot open the single-instance lock " + FPath + ": " +
                 (errno == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(errno)));
        return Refused;
    }
    struct stat st{};
    // Only the runtime-folder file must belong to this user; a folder's lock file may be another
    // user's.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!FInFolder && st.st_uid != ::getuid())) {
        FError = "refusing the single-instance lock " + FPath +
                 (FInFolder ? ": not a regular file" : ": not a regular file of this user");
        ::close(fd);
        return Refused;
    }
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int err = errno;
        ::close(fd);
        // fcntl reports a conflicting lock as either EAGAIN or EACCES.
        if (err == EAGAIN || err == EACCES) return Held;
        FError = "cannot lock " + FPath + ": " + std::strerror(err);
        return Refused;
    }
    FFd = fd;
    return Acquired;
}

void TSingleInstance::Release() {
    if (FFd < 0) return;
    ::close(FFd);  // closing the last descriptor of the description drops its lock
    FFd = -1;
}

}  // namespace tilo
