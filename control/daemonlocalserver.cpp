#include "control/daemonlocalserver.h"

#include "control/daemonlocalserverconnection.h"
#include "runtime/logger.h"

#include <QFile>
#include <QLocalSocket>
#include <QPointer>

#include <sys/stat.h>

namespace {

Logger logger(QStringLiteral("DaemonLocalServer"));

constexpr qint64 socketReadBufferSize = 65536;
// A peer waits for polkit for up to its time-out; the bound keeps a flood of peers from piling up.
constexpr int maxWaitingForAuthorization = 32;

} // namespace

DaemonLocalServer::DaemonLocalServer(QObject* parent)
    : QObject(parent)
{
}

DaemonLocalServer::~DaemonLocalServer() = default;

QString DaemonLocalServer::socketPath() const
{
    return QStringLiteral("/run/norvane/daemon.sock");
}

bool DaemonLocalServer::initialize()
{
    const QString path = socketPath();
    logger.debug() << "Server path:" << path;

    if (QFile::exists(path))
        QFile::remove(path);

    if (!localServer.listen(path)) {
        logger.error() << "Failed to listen the daemon path";
        return false;
    }

    // Desktop users of any uid connect; polkit decides who may stay.
    if (::chmod(QFile::encodeName(path).constData(), 0666) != 0) {
        logger.error() << "Cannot open the daemon socket to users";
        return false;
    }

    connect(
        &localServer, &QLocalServer::newConnection, &localServer, [this] { newConnection(); },
        Qt::DirectConnection);
    return true;
}

void DaemonLocalServer::newConnection()
{
    logger.debug() << "New connection received";

    if (!localServer.hasPendingConnections())
        return;
    QLocalSocket* socket = localServer.nextPendingConnection();
    socket->setReadBufferSize(socketReadBufferSize);

    if (waitingCount >= maxWaitingForAuthorization) {
        logger.warning() << "Too many connections waiting for authorization";
        socket->abort();
        socket->deleteLater();
        return;
    }

    ++waitingCount;
    QPointer<QLocalSocket> guarded(socket);
    authorizeConnection(socket, this, [this, guarded](bool allowed, const ClientCredentials& credentials) {
        authorizationDone(guarded.data(), allowed, credentials);
    });
}

void DaemonLocalServer::authorizationDone(
    QLocalSocket* socket, bool allowed, const ClientCredentials& credentials)
{
    --waitingCount;
    if (!socket)
        return;

    if (!allowed) {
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
    auto* connection = new DaemonLocalServerConnection(&localServer, socket, credentials);
    connect(socket, &QLocalSocket::disconnected, connection, [connection, socket] {
        connection->deleteLater();
        socket->deleteLater();
    });
}
