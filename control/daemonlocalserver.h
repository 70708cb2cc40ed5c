#pragma once

#include "control/linuxdaemonaccess.h"
#include "control/peeradmission.h"

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QLocalSocket;

// The listening socket. Qt takes one connection per wake-up; this one takes every connection the
// kernel has queued, and closes those that `turnAway` refuses before Qt wraps them in socket objects:
// a refused user's flood of connects must not fill the listen queue ahead of the allowed user.
class ControlListener : public QLocalServer {
public:
    // True when the descriptor is to be closed at once.
    explicit ControlListener(std::function<bool(int descriptor)> turnAway);

protected:
    void incomingConnection(quintptr socketDescriptor) override;

private:
    void take(int descriptor);

    std::function<bool(int)> turnAway;
};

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
    enum class ListenResult { Listening, ListenFailed, ChmodFailed };

    ListenResult listen();
    void checkListening();
    bool turnAway(int descriptor);
    void newConnection();
    void authorizationDone(QLocalSocket* socket, AuthorizationVerdict verdict,
        const ClientCredentials& credentials, bool admitted, quint32 uid);
    void createConnection(QLocalSocket* socket, const ClientCredentials& credentials);
    void flushConnections(int timeoutMs);

    ControlListener localServer;
    int waitingCount = 0;
    PeerAdmission admission;
    QTimer listenWatchdog;
    bool listenLost = false;

    friend class TestDaemonLocalServer;
};
