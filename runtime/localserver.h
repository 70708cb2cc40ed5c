#pragma once

#include "control/daemonlocalserver.h"
#include "daemon/linuxdaemon.h"

#include <QObject>

// Owns the two halves of the service for its whole run: the daemon and the control socket.
class LocalServer : public QObject {
    Q_OBJECT

public:
    explicit LocalServer(QObject* parent);
    ~LocalServer() override;

    bool initialized = false;

private:
    LinuxDaemon daemon;
    // A member, but a child of the application object.
    DaemonLocalServer server;
};
