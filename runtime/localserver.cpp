#include "runtime/localserver.h"

#include "runtime/logger.h"

#include <QCoreApplication>
#include <QtDebug>

namespace {
Logger logger(QStringLiteral("WgDaemonServer"));
}

LocalServer::LocalServer(QObject* parent)
    : QObject(parent)
    , server(QCoreApplication::instance())
{
    // Before the socket opens, and whether or not it can: a crashed run must not keep the
    // machine's traffic locked or its DNS pointing into a dead tunnel.
    daemon.cleanupLeftovers();

    if (!server.initialize()) {
        logger.error() << "Failed to initialize the server";
        return;
    }
    initialized = true;
    // Through the daemon's own take-down: it tells every client before its firewall table goes.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
        [this] { daemon.deactivate(true); });
}

LocalServer::~LocalServer()
{
    daemon.deactivate(true);
    qDebug("Local server stopped");
}
