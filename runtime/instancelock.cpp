#include "runtime/instancelock.h"

#include <QtGlobal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace {
// Shared by every instance that runs on these files; kept by the unit across stops, unlike
// /run/norvane, which the service manager removes when a unit that names it stops.
constexpr char lockDir[] = "/var/lib/norvane";
constexpr char lockName[] = "daemon.lock";
// In the abstract namespace (leading zero byte): no file stands for it, so nothing done to the
// folders can free it, and the kernel releases it when the process ends, however it ends.
constexpr char instanceName[] = "\0norvane-daemon";

enum class Outcome { Taken, HeldByAnother, Failed };

std::string lockPath()
{
    return std::string(lockDir) + '/' + lockName;
}

// The descriptor stays open for the whole run: the lock goes with it. Not inherited, so that a
// tunnel child that outlives the service does not keep it.
Outcome lockFile(std::string* why)
{
    if (::mkdir(lockDir, 0700) != 0 && errno != EEXIST) {
        *why = std::string("cannot make ") + lockDir + ": " + std::strerror(errno);
        return Outcome::Failed;
    }
    const int dirFd = ::open(lockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        *why = std::string(lockDir) + ": " + std::strerror(errno);
        return Outcome::Failed;
    }
    struct stat status;
    // Whoever else may write the folder could put a file of its own in place of the lock.
    if (::fstat(dirFd, &status) != 0 || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(dirFd);
        *why = std::string(lockDir) + " is not a folder that only root can write";
        return Outcome::Failed;
    }
    const int fd
        = ::openat(dirFd, lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    const int openError = errno;
    ::close(dirFd);
    if (fd < 0) {
        *why = lockPath() + ": " + std::strerror(openError);
        return Outcome::Failed;
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0) {
        ::close(fd);
        *why = lockPath() + " is not a regular file of root";
        return Outcome::Failed;
    }
    // A lock needs no more than a descriptor, which any reader of the file could open.
    ::fchmod(fd, 0600);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return Outcome::Taken;
    const int lockError = errno;
    ::close(fd);
    if (lockError == EWOULDBLOCK)
        return Outcome::HeldByAnother;
    *why = lockPath() + ": " + std::strerror(lockError);
    return Outcome::Failed;
}

sockaddr_un nameAddress(socklen_t* length)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, instanceName, sizeof(instanceName) - 1);
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + sizeof(instanceName) - 1);
    return address;
}

// The user of the process that listens on the name; -1 when no one answers (bound without listening,
// or with a full backlog), which no instance of the service does.
qint64 holderOfName()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    socklen_t length = 0;
    const sockaddr_un address = nameAddress(&length);
    qint64 uid = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        ucred credentials {};
        socklen_t size = sizeof(credentials);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
            uid = credentials.uid;
    }
    ::close(fd);
    return uid;
}

enum class Name { Bound, HeldByRoot, HeldByOther, Failed };

// Held by another instance only when root holds it: any user may bind an abstract name.
Name bindName(qint64* holder, std::string* why)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return Name::Failed;
    }
    socklen_t length = 0;
    const sockaddr_un address = nameAddress(&length);
    // Listening, so that a later start can ask who holds it. Nothing accepts: the queue only
    // answers that question.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, SOMAXCONN) == 0)
        return Name::Bound;
    const int error = errno;
    ::close(fd);
    if (error != EADDRINUSE) {
        *why = std::strerror(error);
        return Name::Failed;
    }
    *holder = holderOfName();
    return *holder == 0 ? Name::HeldByRoot : Name::HeldByOther;
}
} // namespace

bool takeInstanceLock()
{
    std::string fileError;
    const Outcome file = lockFile(&fileError);
    if (file == Outcome::HeldByAnother) {
        qCritical("Another instance is running");
        return false;
    }
    // Also when the file cannot be locked: a running instance whose lock file was removed or
    // replaced still holds the name.
    qint64 holder = -1;
    std::string nameError;
    const Name name = bindName(&holder, &nameError);
    if (name == Name::HeldByRoot) {
        qCritical("Another instance is running");
        return false;
    }
    if (file == Outcome::Failed) {
        qCritical("Cannot take the instance lock: %s", fileError.c_str());
        return false;
    }
    if (name == Name::Failed) {
        qCritical("Cannot take the instance lock: %s", nameError.c_str());
        return false;
    }
    // A squatter keeps nothing from starting; the lock is what counts.
    if (name == Name::HeldByOther && holder > 0)
        qWarning("The name norvane-daemon is held by a process of uid %lld, not by an instance; left alone",
            holder);
    else if (name == Name::HeldByOther)
        qWarning("The name norvane-daemon is held by a process that does not answer, not by an instance; "
                 "left alone");
    return true;
}
