#include "tunnel/leftoverchild.h"

#include "runtime/descriptor.h"
#include "runtime/logger.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
Logger logger(QStringLiteral("WireguardUtilsLinux"));

constexpr int endTimeoutMs = 5000;

// The C library's wrappers of these two lack C linkage in its header.
int openProcess(pid_t pid)
{
    return int(syscall(SYS_pidfd_open, pid, 0));
}

int killProcess(int processFd)
{
    return int(syscall(SYS_pidfd_send_signal, processFd, SIGKILL, nullptr, 0));
}

// A connection that the listener has not hung up: the listener lives, so its pid still names it.
bool listenerAlive(int connection)
{
    pollfd entry { connection, POLLIN | POLLRDHUP, 0 };
    return poll(&entry, 1, 0) == 0;
}
} // namespace

void endLeftoverTunnelChild(const QString& socketPath)
{
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof(address.sun_path)))
        return;
    std::memcpy(address.sun_path, path.constData(), path.size());

    // Without blocking: a listener that is stopped still completes a connection in the kernel, and
    // one whose queue is full must not hold the start.
    const Descriptor connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connection.fd < 0
        || connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EAGAIN)
            logger.warning()
                << "The tunnel socket of an earlier run takes no connection; its process is left";
        return;
    }
    ucred peer {};
    socklen_t length = sizeof(peer);
    if (getsockopt(connection.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return;
    // Pid 0: a listener in a namespace that we cannot see. Only root's process may own our socket.
    if (peer.pid <= 1 || peer.pid == getpid() || peer.uid != 0) {
        logger.warning() << "Leaving process" << int(peer.pid) << "of uid" << int(peer.uid)
                         << "that holds the tunnel socket of an earlier run";
        return;
    }
    // Taken before the check, so that the signal reaches the listener and never a later process
    // under the same number.
    const Descriptor process(openProcess(peer.pid));
    if (process.fd < 0 || !listenerAlive(connection.fd))
        return;
    logger.warning() << "Ending the tunnel process" << int(peer.pid) << "left from an earlier run";
    if (killProcess(process.fd) != 0) {
        logger.warning() << "Cannot end the tunnel process:" << QString::fromLocal8Bit(strerror(errno));
        return;
    }
    // Its end releases the device and the socket that the next child needs.
    pollfd ended { process.fd, POLLIN, 0 };
    if (poll(&ended, 1, endTimeoutMs) != 1)
        logger.warning() << "The tunnel process" << int(peer.pid) << "did not end";
}
