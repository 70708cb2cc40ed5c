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
    friend class CommandTurns;

    void readData();
    // True when a whole line waits for its turn.
    bool takeInput();
    // Carries out the next waiting command; true when another one waits behind it.
    bool takeTurn();
    void parseCommand(const QByteArray& line);
    void recheckDone(const QJsonObject& command, bool allowed);
    void runCommand(const QString& type, const QJsonObject& command);
    void write(const QJsonObject& object);
    void closeConnection();
    void outputDrained();

    void daemonConnected(const QString& pubkey);
    void daemonDisconnected();
    void daemonBackendFailure(DaemonError reason);

    QLocalSocket* socket;
    // The start of a line whose "\n" has not come yet. Whole lines stay in the socket until their turn.
    QByteArray buffer;
    // What the server gave the socket to read ahead; while a line waits for its turn, the socket reads
    // nothing more.
    qint64 readBufferSize;
    bool waitingForTurn = false;
    // An "activate" or "deactivate" whose re-check polkit has not answered yet: the lines behind it
    // wait, and the socket reads nothing more, while every other connection is served.
    bool waitingForVerdict = false;
    // Inside the call that starts the re-check, where root's verdict comes at once.
    bool startingRecheck = false;
    // A command that polkit allowed again, carried out at the connection's next turn.
    QJsonObject allowedCommand;
    // The bytes of the line that waits for its verdict, still in the socket.
    qint64 heldLineLength = 0;
    // What the first authorisation saw; every re-check must still find this process.
    ClientCredentials credentials;
    // Set once the service has closed the socket itself: nothing is read or written after that.
    bool closed = false;
    // Reading stops while the client has this much to take, and the stall timer runs until it takes some.
    bool paused = false;
    // Whether "disconnected" was written to this client since its current "activate" or "deactivate" began.
    bool toldDisconnected = false;
    QTimer stallTimer;
};
