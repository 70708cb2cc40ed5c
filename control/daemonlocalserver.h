#pragma once

#include "control/linuxdaemonaccess.h"
#include "control/peeradmission.h"

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QTimer>

class QLocalSocket;

// The control socket: every peer is authorised before it gets a connection object.
class DaemonLocalServer : public QObject {
    Q_OBJECT

public:
    explicit DaemonLocalServer(QObject* parent);
    // Gives the lines still queued for clients (the events of the last deactivations) a bounded time to
    // leave before the sockets close.
    ~DaemonLocalServer() override;

    bool initialize();
    QString socketPath() const;

private:
    // Far below any descriptor limit: a client that leaks connections must not take the socket's last one.
    static constexpr int maxSockets = 256;

    enum class ListenResult { Listening, ListenFailed, ChmodFailed };

    ListenResult listen();
    void checkListening();
    void newConnection();
    void authorizationDone(QLocalSocket* socket, AuthorizationVerdict verdict,
        const ClientCredentials& credentials, bool admitted, quint32 uid);
    void createConnection(QLocalSocket* socket, const ClientCredentials& credentials);
    void flushConnections(int timeoutMs);

    QLocalServer localServer;
    int waitingCount = 0;
    // Accepted sockets that still exist, waiting or served.
    int socketCount = 0;
    PeerAdmission admission;
    QTimer listenWatchdog;
    bool listenLost = false;

    friend class TestDaemonLocalServer;
};
