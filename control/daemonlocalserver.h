#pragma once

#include "control/linuxdaemonaccess.h"

#include <QLocalServer>
#include <QObject>
#include <QString>

class QLocalSocket;

// The control socket: every peer is authorised before it gets a connection object.
class DaemonLocalServer : public QObject {
    Q_OBJECT

public:
    explicit DaemonLocalServer(QObject* parent);
    ~DaemonLocalServer() override;

    bool initialize();
    QString socketPath() const;

private:
    void newConnection();
    void authorizationDone(QLocalSocket* socket, bool allowed, const ClientCredentials& credentials);
    void createConnection(QLocalSocket* socket, const ClientCredentials& credentials);

    QLocalServer localServer;
    int waitingCount = 0;

    friend class TestDaemonLocalServer;
};
