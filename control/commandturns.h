#pragma once

#include <QHash>
#include <QObject>
#include <QtGlobal>

#include <deque>
#include <optional>

class DaemonLocalServerConnection;

// Carries out the commands that clients have waiting, one command of one connection per turn of the
// event loop: a client that writes a hundred commands at once must not hold the others for the time
// of all of them. Between two turns the event loop reads what the other clients wrote meanwhile. Turns
// go round the users, root's connections first, and within a user round its connections, so that a
// user with many connections holds another user for one command, not for one per connection.
class CommandTurns : public QObject {
public:
    static CommandTurns& instance();

    // A connection that already waits keeps its place.
    void enqueue(DaemonLocalServerConnection* connection, quint32 uid);
    void remove(DaemonLocalServerConnection* connection);

private:
    void join(DaemonLocalServerConnection* connection, quint32 uid);
    void postTurn();
    void takeTurn();

    // The connections of each user that wait for a turn, in their order.
    QHash<quint32, std::deque<DaemonLocalServerConnection*>> waiting;
    // The users other than root that have a connection waiting, in the order of their turns.
    std::deque<quint32> users;
    // The user whose command ran last: it goes behind the users that joined meanwhile.
    std::optional<quint32> servedUid;
    // Its connection, while another command of it waits.
    DaemonLocalServerConnection* served = nullptr;
    bool posted = false;
};
