#include "runtime/instancelock.h"

#include <QtGlobal>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {
// In the abstract namespace (leading zero byte): no file stands for it, so nothing done to /run
// can free it, and the kernel releases it when the process ends, however it ends.
constexpr char instanceName[] = "\0norvane-daemon";
} // namespace

bool takeInstanceLock()
{
    // Not inherited: a tunnel child that outlives the service must not keep the name.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qCritical("Cannot take the instance lock: %s", std::strerror(errno));
        return false;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, instanceName, sizeof(instanceName) - 1);
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + sizeof(instanceName) - 1);
    // The descriptor stays open for the whole run: closing it would give the name up.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return true;
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE)
        qCritical("Another instance is running");
    else
        qCritical("Cannot take the instance lock: %s", std::strerror(error));
    return false;
}
