#pragma once

#include <QObject>

#include <deque>

class DaemonLocalServerConnection;

// Carries out the commands that clients have waiting, one command of one connection per turn of the
// event loop: a client that writes a hundred commands at once must not hold the others for the time
// of all of them (each "activate" or "deactivate" waits for polkit). Between two turns the event loop
// reads what the other clients wrote meanwhile, and root's connections take their turn first.
class CommandTurns : public QObject {
public:
    static CommandTurns& instance();

    // A connection that already waits keeps its place.
    void enqueue(DaemonLocalServerConnection* connection, bool isRoot);
    void remove(DaemonLocalServerConnection* connection);

private:
    void postTurn();
    void takeTurn();

    std::deque<DaemonLocalServerConnection*> rootQueue;
    std::deque<DaemonLocalServerConnection*> otherQueue;
    // The connection whose command ran last, while another waits behind it.
    DaemonLocalServerConnection* served = nullptr;
    bool servedIsRoot = false;
    bool posted = false;
};
