/*
 * Starts child processes under another uid for control-socket tests. spawn forks over a
 * socketpair, and the child drops its groups and ids. The child then either connects to a Unix
 * socket path and passes that descriptor back with SCM_RIGHTS, or just writes one byte, and waits
 * until the control end closes. The parent waits for that byte and keeps any passed descriptor in
 * connection. finish closes control so the child exits, then reaps it, and startAtPid steers the
 * child's pid through ns_last_pid.
 */
#include "peerprocess.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Only async-signal-safe calls from here on: the test process has threads of its own.
[[noreturn]] void childMain(int control, const sockaddr_un* address, uid_t uid)
{
    // Copies of the test's other connections would keep them open after the test closes them.
    if (control > 3)
        ::close_range(3, control - 1, 0);
    ::close_range(control + 1, ~0U, 0);
    // Groups and gid go first, because once the uid is dropped the process can no longer change
    // them. Exit codes 2, 3 and 4 tell the parent which step failed.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(2);
    if (address) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof(*address)) != 0)
            ::_exit(3);
        char byte = 'c';
        iovec io { &byte, 1 };
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        msghdr message {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof(space);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
        // The one byte 'c' carries the descriptor; the copy in flight keeps the connection open,
        // so closing the child's own copy afterwards does not end it.
        if (::sendmsg(control, &message, 0) != 1)
            ::_exit(4);
        ::close(fd);
    } else {
        const char byte = 'r';
        if (::write(control, &byte, 1) != 1)
            ::_exit(4);
    }
    // Stay until the test closes its end.
    char byte;
    // read returns 0 when the parent closes control, and the child then exits.
    while (::read(control, &byte, 1) < 0 && errno == EINTR) { }
    ::_exit(0);
}

} // namespace

PeerProcess::~PeerProcess()
{
    // Ends the child before closing a connection that was never taken.
    finish();
    if (connection >= 0)
        ::close(connection);
}

bool PeerProcess::spawn(const QByteArray& path, uid_t uid)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (!path.isEmpty()) {
        // One byte of sun_path stays free, so the zero-filled address keeps a terminating zero.
        if (static_cast<size_t>(path.size()) >= sizeof(address.sun_path)) {
            error = QStringLiteral("socket path too long");
            return false;
        }
        std::memcpy(address.sun_path, path.constData(), path.size());
    }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        // childMain never returns, so only the parent runs past this point.
        childMain(pair[1], path.isEmpty() ? nullptr : &address, uid);
    }
    ::close(pair[1]);
    if (child < 0) {
        ::close(pair[0]);
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    control = pair[0];

    char byte = 0;
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    iovec io { &byte, 1 };
    msghdr message {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof(space);
    ssize_t got;
    do {
        // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec, like the socketpair ends.
        got = ::recvmsg(control, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    // Zero bytes means the child exited before sending, and its exit status tells which step
    // failed.
    if (got != 1) {
        int status = 0;
        ::waitpid(child, &status, 0);
        child = -1;
        error = QStringLiteral("peer process failed with status %1").arg(WEXITSTATUS(status));
        return false;
    }
    // Without SCM_RIGHTS, as with the bare 'r' byte, connection stays -1.
    if (const cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS)
        std::memcpy(&connection, CMSG_DATA(header), sizeof(int));
    return true;
}

bool PeerProcess::connectAs(const QString& path, uid_t uid)
{
    // A child that only wrote a byte leaves connection at -1, which counts as a failure here.
    return spawn(QFile::encodeName(path), uid) && connection >= 0;
}

bool PeerProcess::startAtPid(pid_t wantedPid, uid_t uid)
{
    // Other processes of the sandbox may take a pid in between; a few attempts settle it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Writing wantedPid - 1 makes wantedPid the next pid to be handed out.
        if (!setLastPid(wantedPid - 1)) {
            error = QStringLiteral("cannot set the next pid");
            return false;
        }
        if (!spawn(QByteArray(), uid))
            return false;
        if (child == wantedPid)
            return true;
        // Another process took the pid, so this child is reaped and the loop tries again, up to 20
        // times.
        finish();
    }
    error = QStringLiteral("pid %1 could not be taken").arg(wantedPid);
    return false;
}

int PeerProcess::takeConnection()
{
    const int fd = connection;
    connection = -1;
    return fd;
}

void PeerProcess::finish()
{
    // Closing control first ends the child's blocking read; waiting first would block forever.
    if (control >= 0) {
        ::close(control);
        control = -1;
    }
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) { }
        child = -1;
    }
}

bool setLastPid(pid_t pid)
{
    QFile file(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
    // The value is written as decimal text; writing this file needs privilege over the pid
    // namespace.
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray::number(pid)) > 0 && file.flush();
}
