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
    // Answers the requester of a take-down that told nobody.
    void answerDisconnected(quint64 toldBefore);
    void daemonBackendFailure(DaemonError reason);

    // Where the client is. Only in Reading is its input read; in every other phase but Closed a line, or
    // the output the client has yet to take, holds back what follows.
    enum class Phase {
        // Its input is taken up to a whole line; also while its turn runs.
        Reading,
        // A whole line waits in the socket for the connection's turn.
        WaitingForTurn,
        // polkit is asked again about the "activate" or "deactivate" at the head of the socket; every
        // other connection is served meanwhile.
        WaitingForVerdict,
        // polkit allowed it: `allowedCommand` is carried out at the connection's next turn.
        Allowed,
        // The client has too much output still to take; the stall timer runs until it takes some.
        Paused,
        // The service has closed the socket itself: nothing is read or written after that.
        Closed,
    };

    QLocalSocket* socket;
    // The start of a line whose "\n" has not come yet. Whole lines stay in the socket until their turn.
    QByteArray buffer;
    // What the server gave the socket to read ahead; while a line waits for its turn, the socket reads
    // nothing more.
    qint64 readBufferSize;
    Phase phase = Phase::Reading;
    QJsonObject allowedCommand;
    // The bytes of the line that waits for its verdict, still in the socket.
    qint64 heldLineLength = 0;
    // What the first authorisation saw; every re-check must still find this process.
    ClientCredentials credentials;
    QTimer stallTimer;
};
