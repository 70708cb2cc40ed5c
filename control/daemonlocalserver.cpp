#include "control/daemonlocalserver.h"

#include "control/daemonlocalserverconnection.h"
#include "runtime/logger.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

Logger logger(QStringLiteral("DaemonLocalServer"));

constexpr qint64 socketReadBufferSize = 65536;
// A peer waits for polkit for up to its time-out; the bound keeps a flood of peers from piling up.
constexpr int maxWaitingForAuthorization = 32;
// The kernel queues this many connects before accept(); a burst of them must not fill it.
constexpr int listenBacklog = 4096;
// Qt closes a local server for good when accept() fails, for example when descriptors run out.
constexpr int listenCheckIntervalMs = 1000;
constexpr int stopFlushTimeoutMs = 1000;
// Connections taken per wake-up, so that the event loop still gets round to everything else.
constexpr int acceptsPerWakeUp = 1024;

} // namespace

ControlListener::ControlListener(std::function<bool(int descriptor)> turnAway)
    : turnAway(std::move(turnAway))
{
}

void ControlListener::incomingConnection(quintptr socketDescriptor)
{
    take(static_cast<int>(socketDescriptor));
    const int listening = static_cast<int>(this->socketDescriptor());
    for (int taken = 1; taken < acceptsPerWakeUp && isListening(); ++taken) {
        // Only what is queued: the listening socket stays blocking, because Qt closes the server
        // for good when its own accept() fails, EAGAIN included.
        pollfd queued { listening, POLLIN, 0 };
        if (::poll(&queued, 1, 0) != 1 || !(queued.revents & POLLIN))
            return;
        const int descriptor = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor < 0)
            return;
        take(descriptor);
    }
}

void ControlListener::take(int descriptor)
{
    if (turnAway(descriptor)) {
        ::close(descriptor);
        return;
    }
    QLocalServer::incomingConnection(static_cast<quintptr>(descriptor));
}

DaemonLocalServer::DaemonLocalServer(QObject* parent)
    : QObject(parent)
    , localServer([this](int descriptor) { return turnAway(descriptor); })
{
    listenWatchdog.setInterval(listenCheckIntervalMs);
    connect(&listenWatchdog, &QTimer::timeout, this, &DaemonLocalServer::checkListening);
}

DaemonLocalServer::~DaemonLocalServer()
{
    listenWatchdog.stop();
    flushConnections(stopFlushTimeoutMs);
}

QString DaemonLocalServer::socketPath() const
{
    return QStringLiteral("/run/norvane/daemon.sock");
}

DaemonLocalServer::ListenResult DaemonLocalServer::listen()
{
    const QString path = socketPath();
    if (QFile::exists(path))
        QFile::remove(path);

    localServer.setListenBacklogSize(listenBacklog);
    if (!localServer.listen(path))
        return ListenResult::ListenFailed;

    // Desktop users of any uid connect; polkit decides who may stay.
    if (::chmod(QFile::encodeName(path).constData(), 0666) != 0)
        return ListenResult::ChmodFailed;
    return ListenResult::Listening;
}

bool DaemonLocalServer::initialize()
{
    logger.debug() << "Server path:" << socketPath();

    switch (listen()) {
    case ListenResult::ListenFailed:
        logger.error() << "Failed to listen the daemon path";
        return false;
    case ListenResult::ChmodFailed:
        logger.error() << "Cannot open the daemon socket to users";
        return false;
    case ListenResult::Listening:
        break;
    }

    connect(
        &localServer, &QLocalServer::newConnection, &localServer, [this] { newConnection(); },
        Qt::DirectConnection);
    listenWatchdog.start();
    return true;
}

void DaemonLocalServer::checkListening()
{
    if (localServer.isListening())
        return;
    if (!listenLost) {
        logger.error() << "The control socket stopped listening, listening again";
        listenLost = true;
    }
    // Until descriptors are free again every attempt fails; one line per outage is enough.
    const ListenResult result = listen();
    if (result == ListenResult::ChmodFailed)
        localServer.close();
    if (result != ListenResult::Listening)
        return;
    listenLost = false;
    logger.info() << "Listening on the daemon path again";
}

bool DaemonLocalServer::turnAway(int descriptor)
{
    // A descriptor whose uid cannot be read goes on to the authoriser, which refuses it with its message.
    quint32 uid = 0;
    if (!readPeerUid(descriptor, uid))
        return false;
    bool report = false;
    switch (admission.admit(uid, report)) {
    case PeerAdmission::Decision::Admit:
        return false;
    case PeerAdmission::Decision::OverBudget:
        if (report)
            logger.warning() << "Too many connections of uid" << uid << "waiting for authorization";
        return true;
    case PeerAdmission::Decision::BackingOff:
        if (report)
            logger.warning() << "Refusing uid" << uid << "for now: polkit refused it moments ago";
        return true;
    case PeerAdmission::Decision::TooManyOfUid:
        if (report)
            logger.warning() << "Too many connections of uid" << uid << "already, refusing a new one";
        return true;
    case PeerAdmission::Decision::TooMany:
        if (report)
            logger.warning() << "Too many connections, refusing a new one from uid" << uid;
        return true;
    }
    return true;
}

void DaemonLocalServer::newConnection()
{
    logger.debug() << "New connection received";

    if (!localServer.hasPendingConnections())
        return;
    QLocalSocket* socket = localServer.nextPendingConnection();
    // While it waits for polkit Qt takes one byte of the peer's input at most, so that a peer that
    // half-closed after its command is not mistaken for one that left before the verdict.
    socket->setReadBufferSize(1);

    // The listener has counted it, as waiting and as a connection of its uid.
    quint32 uid = 0;
    const bool admitted = readPeerUid(static_cast<int>(socket->socketDescriptor()), uid);
    if (admitted)
        connect(socket, &QObject::destroyed, &localServer, [this, uid] { admission.released(uid); });
    // Root is answered before the authoriser returns and so never waits: a room full of other users'
    // peers does not shut it out.
    const bool isRoot = admitted && uid == 0;
    if (waitingCount >= maxWaitingForAuthorization && !isRoot) {
        logger.warning() << "Too many connections waiting for authorization";
        // It never waits, so it keeps no waiting place of its uid.
        if (admitted)
            admission.finished(uid, false);
        socket->abort();
        socket->deleteLater();
        return;
    }

    ++waitingCount;
    QPointer<QLocalSocket> guarded(socket);
    authorizeConnection(socket, this,
        [this, guarded, admitted, uid](AuthorizationVerdict verdict, const ClientCredentials& credentials) {
            authorizationDone(guarded.data(), verdict, credentials, admitted, uid);
        });
}

void DaemonLocalServer::authorizationDone(QLocalSocket* socket, AuthorizationVerdict verdict,
    const ClientCredentials& credentials, bool admitted, quint32 uid)
{
    --waitingCount;
    if (admitted)
        admission.finished(uid, verdict == AuthorizationVerdict::RefusedByPolkit);
    if (!socket)
        return;

    if (verdict != AuthorizationVerdict::Allowed) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (socket->state() != QLocalSocket::ConnectedState) {
        socket->deleteLater();
        return;
    }
    createConnection(socket, credentials);
}

void DaemonLocalServer::createConnection(QLocalSocket* socket, const ClientCredentials& credentials)
{
    socket->setReadBufferSize(socketReadBufferSize);
    auto* connection = new DaemonLocalServerConnection(&localServer, socket, credentials);
    connect(socket, &QLocalSocket::disconnected, connection, [connection, socket] {
        connection->deleteLater();
        socket->deleteLater();
    });
}

void DaemonLocalServer::flushConnections(int timeoutMs)
{
    // No event loop runs any more: write what is queued ourselves, waiting on all sockets at once so
    // that a client that does not read costs the others nothing.
    const QDeadlineTimer deadline(timeoutMs);
    const QList<QLocalSocket*> sockets = localServer.findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly);
    for (;;) {
        std::vector<pollfd> pending;
        for (QLocalSocket* socket : sockets) {
            if (socket->state() == QLocalSocket::UnconnectedState || socket->bytesToWrite() == 0)
                continue;
            socket->flush();
            if (socket->state() != QLocalSocket::UnconnectedState && socket->bytesToWrite() > 0)
                pending.push_back(pollfd { static_cast<int>(socket->socketDescriptor()), POLLOUT, 0 });
        }
        if (pending.empty() || deadline.hasExpired())
            return;
        ::poll(pending.data(), pending.size(), static_cast<int>(deadline.remainingTime()));
    }
}
