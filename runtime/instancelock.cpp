#include "runtime/instancelock.h"

#include <QtGlobal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr auto instanceLockPath = "/run/norvane/daemon.lock";
} // namespace

bool takeInstanceLock()
{
    // Not inherited: a tunnel child that outlives the service must not keep its lock.
    const int fd = ::open(instanceLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != ENOENT)
            qWarning("Cannot open the instance lock %s: %s", instanceLockPath, std::strerror(errno));
        return true;
    }
    // The descriptor stays open for the whole run: closing it would drop the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        qCritical("Another instance is running");
        return false;
    }
    qWarning("Cannot take the instance lock %s: %s", instanceLockPath, std::strerror(error));
    return true;
}
