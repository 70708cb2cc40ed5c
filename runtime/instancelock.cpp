#include "runtime/instancelock.h"

#include "runtime/unixsocketdiag.h"

#include <QRandomGenerator>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Shared by every instance that runs on these files; kept by the unit across stops, unlike
// /run/norvane, which the service manager removes when a unit that names it stops.
constexpr char lockDir[] = "/var/lib/norvane";
constexpr char lockName[] = "daemon.lock";
// A replacement is made here and renamed over the lock file, which is never changed in place.
constexpr char newLockName[] = "daemon.lock.new";
// Starts that race each other replace one another's files; each round either locks the file that
// bears the name or sees that it changed.
constexpr int lockRounds = 4;
// In the abstract namespace: no file stands for it, so nothing done to the folders can free it, and
// the kernel releases it when the process ends, however it ends.
constexpr char instanceName[] = "norvane-daemon";

// Unsound: a lock file that must be replaced, which waits until no instance shows on the name.
enum class Outcome { Taken, HeldByAnother, Unsound, Failed };
enum class Round { Locked, HeldByAnother, Unsound, Again, Failed };

std::string lockPath()
{
    return std::string(lockDir) + '/' + lockName;
}

std::string failure(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// One that any other user can open, or could have while it was so, or that is another file under a
// second name, can be held by someone else for good.
bool isSound(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & 07777) == 0600
        && status.st_nlink == 1;
}

bool sameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The descriptor stays open for the whole run: the lock goes with it. Not inherited, so that a
// tunnel child that outlives the service does not keep it.
int makeLockFile(int dirFd, const char* name)
{
    const int fd = ::openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    // The umask may have taken more than group and others; a file of this start's own is set as it
    // must be found.
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlinkat(dirFd, name, 0);
        errno = error;
        return -1;
    }
    return fd;
}

Round replaceLockFile(int dirFd, int* fd, std::string* why)
{
    if (::unlinkat(dirFd, newLockName, 0) != 0 && errno != ENOENT) {
        *why = failure(std::string(lockDir) + '/' + newLockName, errno);
        return Round::Failed;
    }
    *fd = makeLockFile(dirFd, newLockName);
    if (*fd < 0) {
        *why = failure(std::string(lockDir) + '/' + newLockName, errno);
        return errno == EEXIST ? Round::Again : Round::Failed;
    }
    if (::renameat(dirFd, newLockName, dirFd, lockName) != 0) {
        const int error = errno;
        ::close(*fd);
        *why = failure(lockPath(), error);
        if (error == ENOENT)
            return Round::Again;
        ::unlinkat(dirFd, newLockName, 0);
        return Round::Failed;
    }
    qWarning("Replaced %s: it was not a file of root's with mode 0600 and one name", lockPath().c_str());
    return Round::Locked;
}

Round openLockFile(int dirFd, bool mayReplace, int* fd, std::string* why)
{
    struct stat found;
    if (::fstatat(dirFd, lockName, &found, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            *why = failure(lockPath(), errno);
            return Round::Failed;
        }
        *fd = makeLockFile(dirFd, lockName);
        if (*fd >= 0)
            return Round::Locked;
        *why = failure(lockPath(), errno);
        return errno == EEXIST ? Round::Again : Round::Failed;
    }
    if (!isSound(found))
        return mayReplace ? replaceLockFile(dirFd, fd, why) : Round::Unsound;
    *fd = ::openat(dirFd, lockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (*fd < 0) {
        *why = failure(lockPath(), errno);
        return errno == ENOENT || errno == ELOOP ? Round::Again : Round::Failed;
    }
    struct stat opened;
    if (::fstat(*fd, &opened) != 0 || !sameFile(opened, found) || !isSound(opened)) {
        ::close(*fd);
        *why = lockPath() + " changed while it was opened";
        return Round::Again;
    }
    return Round::Locked;
}

Round lockRound(int dirFd, bool mayReplace, int* lockFd, std::string* why)
{
    int fd = -1;
    const Round opened = openLockFile(dirFd, mayReplace, &fd, why);
    if (opened != Round::Locked)
        return opened;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return Round::HeldByAnother;
        *why = failure(lockPath(), error);
        return Round::Failed;
    }
    // The lock counts only on the file that bears the name; another start may have put its own there.
    struct stat locked;
    struct stat named;
    if (::fstat(fd, &locked) != 0 || ::fstatat(dirFd, lockName, &named, AT_SYMLINK_NOFOLLOW) != 0
        || !sameFile(locked, named)) {
        ::close(fd);
        *why = lockPath() + " changed while it was locked";
        return Round::Again;
    }
    *lockFd = fd;
    return Round::Locked;
}

Outcome lockFile(bool mayReplace, std::string* why)
{
    if (::mkdir(lockDir, 0700) != 0 && errno != EEXIST) {
        *why = failure(std::string("cannot make ") + lockDir, errno);
        return Outcome::Failed;
    }
    const int dirFd = ::open(lockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        *why = failure(lockDir, errno);
        return Outcome::Failed;
    }
    struct stat status;
    // Whoever else may write the folder could put a file of its own in place of the lock.
    if (::fstat(dirFd, &status) != 0 || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(dirFd);
        *why = std::string(lockDir) + " is not a folder that only root can write";
        return Outcome::Failed;
    }
    Round round = Round::Again;
    int fd = -1;
    for (int i = 0; i < lockRounds && round == Round::Again; ++i)
        round = lockRound(dirFd, mayReplace, &fd, why);
    ::close(dirFd);
    switch (round) {
    case Round::Locked:
        return Outcome::Taken;
    case Round::HeldByAnother:
        return Outcome::HeldByAnother;
    case Round::Unsound:
        return Outcome::Unsound;
    case Round::Again:
    case Round::Failed:
        break;
    }
    return Outcome::Failed;
}

bool isInstanceName(const std::string& name)
{
    const std::string prefix = std::string(instanceName) + '.';
    return name == instanceName || name.compare(0, prefix.size(), prefix) == 0;
}

// Taken when a user holds the name: no user can guess it ahead, and a later start still finds it.
std::string fallbackName()
{
    char suffix[33];
    QRandomGenerator* random = QRandomGenerator::system();
    std::snprintf(suffix, sizeof(suffix), "%016llx%016llx",
        static_cast<unsigned long long>(random->generate64()),
        static_cast<unsigned long long>(random->generate64()));
    return std::string(instanceName) + '.' + suffix;
}

// Bound, never listening: nothing connects to it, so no queue can fill. Kept by no child.
int bindAbstract(const std::string& name)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

enum class Name { Bound, HeldByRoot, Failed };

// Any user may bind an abstract name, so a name proves nothing by itself; the owner of the socket
// does, as the kernel reports it, and only root's count. A start whose name is taken binds another
// of the same family: an instance is any socket of root's bound to one of them.
Name bindName(bool* squatted, qint64* squatter, std::string* why)
{
    int fd = bindAbstract(instanceName);
    *squatted = fd < 0 && errno == EADDRINUSE;
    if (*squatted)
        fd = bindAbstract(fallbackName());
    if (fd < 0) {
        *why = std::strerror(errno);
        return Name::Failed;
    }
    struct stat own;
    std::vector<AbstractUnixSocket> sockets;
    if (::fstat(fd, &own) != 0 || !listAbstractUnixSockets(&sockets, why)) {
        ::close(fd);
        return Name::Failed;
    }
    for (const AbstractUnixSocket& socket : sockets) {
        if (!isInstanceName(socket.name) || socket.inode == own.st_ino)
            continue;
        if (socket.uid == 0) {
            ::close(fd);
            return Name::HeldByRoot;
        }
        if (*squatted && socket.name == instanceName)
            *squatter = socket.uid;
    }
    return Name::Bound;
}
} // namespace

bool takeInstanceLock()
{
    std::string fileError;
    Outcome file = lockFile(false, &fileError);
    if (file == Outcome::HeldByAnother) {
        qCritical("Another instance is running");
        return false;
    }
    // Also when the file cannot be locked: a running instance whose lock file was removed or
    // replaced still holds the name.
    bool squatted = false;
    qint64 squatter = -1;
    std::string nameError;
    const Name name = bindName(&squatted, &squatter, &nameError);
    if (name == Name::HeldByRoot) {
        qCritical("Another instance is running");
        return false;
    }
    // Replaced under a running instance, the file would leave a start in another network namespace
    // nothing to find; the name has just shown none here.
    if (file == Outcome::Unsound && name == Name::Bound)
        file = lockFile(true, &fileError);
    if (file == Outcome::HeldByAnother) {
        qCritical("Another instance is running");
        return false;
    }
    if (file == Outcome::Unsound) {
        qCritical("Cannot take the instance lock: %s is not a file of root's with mode 0600 and one name",
            lockPath().c_str());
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
    // A squatter keeps nothing from starting, nor a later start from finding this one.
    if (squatted && squatter >= 0)
        qWarning("The name norvane-daemon is held by a process of uid %lld, not by an instance; left alone",
            squatter);
    else if (squatted)
        qWarning("The name norvane-daemon is held by another process, not by an instance; left alone");
    return true;
}
