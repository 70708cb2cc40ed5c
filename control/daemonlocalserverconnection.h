#pragma once

#include "control/linuxdaemonaccess.h"
#include "daemon/daemon.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

class QLocalSocket;

// One authorised client: line-framed JSON commands in, replies and daemon events out.
class DaemonLocalServerConnection : public QObject {
    Q_OBJECT

public:
    DaemonLocalServerConnection(QObject* parent, QLocalSocket* socket, const ClientCredentials& credentials);
    ~DaemonLocalServerConnection() override;

private:
    void readData();
    void parseCommand(const QByteArray& line);
    void write(const QJsonObject& object);
    void closeConnection();
    void outputDrained();

    void daemonConnected(const QString& pubkey);
    void daemonDisconnected();
    void daemonBackendFailure(DaemonError reason);

    QLocalSocket* socket;
    QByteArray buffer;
    // What the first authorisation saw; every re-check must still find this process.
    ClientCredentials credentials;
    // Set once the service has closed the socket itself: nothing is read or written after that.
    bool closed = false;
    // Reading stops while the client has this much to take, and the stall timer runs until it takes some.
    bool paused = false;
    // Whether "disconnected" was written to this client since its current "activate" began.
    bool toldDisconnected = false;
    QTimer stallTimer;
};
