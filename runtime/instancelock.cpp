#include "runtime/instancelock.h"

#include "runtime/unixsocketdiag.h"

#include <QRandomGenerator>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
// Shared by every instance that runs on these files; kept by the unit across stops, unlike
// /run/norvane, which the service manager removes when a unit that names it stops.
constexpr char lockDir[] = "/var/lib/norvane";
constexpr char lockName[] = "daemon.lock";
// A replacement is made here and renamed over the lock file, which is never changed in place.
constexpr char newLockName[] = "daemon.lock.new";
// Starts that race each other see the files change under them; each round either locks the file
// that bears the name or sees that it changed.
constexpr int lockRounds = 4;
// In the abstract namespace: no file stands for it, so nothing done to the folders can free it, and
// the kernel releases it when the process ends, however it ends.
constexpr char instanceName[] = "norvane-daemon";

enum class Outcome { Taken, HeldByAnother, Failed };

std::string pathOf(const char* name)
{
    return std::string(lockDir) + '/' + name;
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

// True when the real, effective, saved and file-system uids of the process all differ from root's.
// Its status, unlike the owner of its files under /proc, does not turn to root's when it makes itself
// non-dumpable.
bool isUserProcess(const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
        std::istringstream fields(line.substr(4));
        long long uid = -1;
        int count = 0;
        while (fields >> uid) {
            if (uid == 0)
                return false;
            ++count;
        }
        return count == 4;
    }
    return false;
}

// True when every flock on the file is held by a process of another user than root, which makes it
// one a user opened while others could: a file of root's 0600 now, but its lock is the user's for
// good. False when a holder is root's, or cannot be told: one in another pid namespace shows no pid,
// or no line at all.
bool isLockedByUsersOnly(const struct stat& file)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    int holders = 0;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, device;
        if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> mode >> access >> pid >> device))
            continue;
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long long inode = 0;
        char end = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu%c", &major, &minor, &inode, &end) != 3
            || major != ::major(file.st_dev) || minor != ::minor(file.st_dev) || inode != file.st_ino)
            continue;
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == "0" || !isUserProcess(pid))
            return false;
        ++holders;
    }
    return holders > 0;
}

// The lock file, taken in two steps: a sound one is locked at once; in place of an unsound one a
// replacement is made under another name and locked there, which keeps other starts out meanwhile,
// and renamed over it only once the name shows that no instance runs: replaced under a running
// one, the lock file would leave a start in another network namespace nothing to find.
class LockFile {
public:
    ~LockFile()
    {
        // A lock taken stays with the process for the whole run; a replacement not put in place goes.
        if (fd >= 0 && replacing && !replaced) {
            if (bearsName(newLockName))
                ::unlinkat(dirFd, newLockName, 0);
            ::close(fd);
        }
        if (dirFd >= 0)
            ::close(dirFd);
    }

    Outcome take(std::string* why)
    {
        if (!openFolder(why))
            return Outcome::Failed;
        for (int round = 0; round < lockRounds; ++round) {
            const Step step = lockRound(why);
            if (step == Step::Locked)
                return Outcome::Taken;
            if (step != Step::Again)
                return step == Step::HeldByAnother ? Outcome::HeldByAnother : Outcome::Failed;
        }
        return Outcome::Failed;
    }

    // Taken on the replacement, which does not bear the name yet.
    bool isReplacing() const { return replacing; }

    bool replace(std::string* why)
    {
        if (::renameat(dirFd, newLockName, dirFd, lockName) != 0) {
            *why = failure(pathOf(lockName), errno);
            ::unlinkat(dirFd, newLockName, 0);
            return false;
        }
        // Locked since it was made, so no other start can have renamed one of its own over it.
        if (!bearsName(lockName)) {
            *why = pathOf(lockName) + " changed while it was replaced";
            return false;
        }
        replaced = true;
        qWarning(
            "Replaced %s: it was not a file of root's with mode 0600 and one name, or a user held its lock",
            pathOf(lockName).c_str());
        return true;
    }

private:
    enum class Step { Locked, HeldByAnother, Again, Failed };

    bool openFolder(std::string* why)
    {
        if (::mkdir(lockDir, 0700) != 0 && errno != EEXIST) {
            *why = failure(std::string("cannot make ") + lockDir, errno);
            return false;
        }
        dirFd = ::open(lockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0) {
            *why = failure(lockDir, errno);
            return false;
        }
        struct stat status;
        // Whoever else may write the folder could put a file of its own in place of the lock.
        if (::fstat(dirFd, &status) != 0 || status.st_uid != 0
            || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            *why = std::string(lockDir) + " is not a folder that only root can write";
            return false;
        }
        return true;
    }

    // Not inherited, so that a tunnel child that outlives the service does not keep the lock.
    int create(const char* name) const
    {
        const int created
            = ::openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        // The umask may have taken more than group and others; a file of this start's own is set as
        // it must be found.
        if (created >= 0 && ::fchmod(created, 0600) != 0) {
            const int error = errno;
            ::close(created);
            ::unlinkat(dirFd, name, 0);
            errno = error;
            return -1;
        }
        return created;
    }

    // The sound file under the name, opened, or a new one when there is none; -1 with errno
    // otherwise: EEXIST when the one there is unsound, EAGAIN when it changed meanwhile.
    int openSound(const char* name) const
    {
        struct stat found;
        if (::fstatat(dirFd, name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return -1;
            const int created = create(name);
            // Another start made it first: it is to be looked at like any found.
            if (created < 0 && errno == EEXIST)
                errno = EAGAIN;
            return created;
        }
        if (!isUsable(found)) {
            errno = EEXIST;
            return -1;
        }
        const int opened = ::openat(dirFd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat status;
        if (opened >= 0 && (::fstat(opened, &status) != 0 || !sameFile(status, found) || !isUsable(status))) {
            ::close(opened);
            errno = EAGAIN;
            return -1;
        }
        return opened;
    }

    bool isUsable(const struct stat& status) const
    {
        return isSound(status) && !(heldByUsers && sameFile(status, userLocked));
    }

    bool bearsName(const char* name) const
    {
        struct stat locked;
        struct stat named;
        return ::fstat(fd, &locked) == 0 && ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0
            && sameFile(locked, named);
    }

    Step lockRound(std::string* why)
    {
        replacing = false;
        const char* name = lockName;
        fd = openSound(name);
        if (fd < 0 && errno == EEXIST) {
            // The replacement of a start under way, or one that a start which ended left behind.
            replacing = true;
            name = newLockName;
            fd = openSound(name);
            if (fd < 0 && errno == EEXIST)
                ::unlinkat(dirFd, newLockName, 0);
        }
        if (fd < 0) {
            const int error = errno;
            *why = error == EAGAIN ? pathOf(name) + " changed while it was opened"
                                   : failure(pathOf(name), error);
            return error == EAGAIN || error == EEXIST || error == ENOENT || error == ELOOP ? Step::Again
                                                                                           : Step::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            *why = failure(pathOf(name), error);
            struct stat locked;
            const bool usersOnly
                = error == EWOULDBLOCK && ::fstat(fd, &locked) == 0 && isLockedByUsersOnly(locked);
            ::close(fd);
            fd = -1;
            // Sound as it stands, yet held by a user who opened it before it was made so: it is
            // replaced like any unsound one, and the user keeps a lock on a file no start uses.
            if (usersOnly) {
                userLocked = locked;
                heldByUsers = true;
                return Step::Again;
            }
            return error == EWOULDBLOCK ? Step::HeldByAnother : Step::Failed;
        }
        // The lock counts only on the file that bears the name; another start may have put its own
        // there.
        if (!bearsName(name)) {
            ::close(fd);
            fd = -1;
            *why = pathOf(name) + " changed while it was locked";
            return Step::Again;
        }
        return Step::Locked;
    }

    int dirFd = -1;
    int fd = -1;
    bool replacing = false;
    bool replaced = false;
    // The file found locked by users only, taken for unsound from then on.
    struct stat userLocked { };
    bool heldByUsers = false;
};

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
    const AbstractUnixSocket* ownerless = nullptr;
    for (const AbstractUnixSocket& socket : sockets) {
        if (!isInstanceName(socket.name) || socket.inode == own.st_ino)
            continue;
        // A kernel before 5.3 leaves the owner out; such a socket may be an instance's.
        if (!socket.uid) {
            ownerless = &socket;
            continue;
        }
        if (*socket.uid == 0) {
            ::close(fd);
            return Name::HeldByRoot;
        }
        if (*squatted && socket.name == instanceName)
            *squatter = *socket.uid;
    }
    if (ownerless) {
        *why = "the kernel does not tell the owner of the socket bound to " + ownerless->name;
        ::close(fd);
        return Name::Failed;
    }
    return Name::Bound;
}
} // namespace

bool takeInstanceLock()
{
    LockFile lock;
    std::string fileError;
    const Outcome file = lock.take(&fileError);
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
    if (file == Outcome::Failed) {
        qCritical("Cannot take the instance lock: %s", fileError.c_str());
        return false;
    }
    if (name == Name::Failed) {
        qCritical("Cannot take the instance lock: %s", nameError.c_str());
        return false;
    }
    if (lock.isReplacing() && !lock.replace(&fileError)) {
        qCritical("Cannot take the instance lock: %s", fileError.c_str());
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
