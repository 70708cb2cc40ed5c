#include "control/commandturns.h"

#include "control/daemonlocalserverconnection.h"

#include <QMetaObject>

#include <algorithm>
#include <utility>

CommandTurns& CommandTurns::instance()
{
    static CommandTurns turns;
    return turns;
}

namespace {
void enqueueOnce(std::deque<DaemonLocalServerConnection*>& queue, DaemonLocalServerConnection* connection)
{
    if (std::find(queue.cbegin(), queue.cend(), connection) == queue.cend())
        queue.push_back(connection);
}
} // namespace

void CommandTurns::enqueue(DaemonLocalServerConnection* connection, bool isRoot)
{
    enqueueOnce(isRoot ? rootQueue : otherQueue, connection);
    postTurn();
}

void CommandTurns::remove(DaemonLocalServerConnection* connection)
{
    for (auto* queue : { &rootQueue, &otherQueue })
        queue->erase(std::remove(queue->begin(), queue->end(), connection), queue->end());
    if (served == connection)
        served = nullptr;
}

void CommandTurns::postTurn()
{
    if (posted)
        return;
    posted = true;
    // Through the event loop twice: Qt delivers the events posted while it delivers posted events only
    // in its next pass, and reads the sockets in each pass after them. The first pass therefore lets
    // a client that wrote while the last command ran join the queue before the next turn chooses.
    QMetaObject::invokeMethod(
        this, [this] { QMetaObject::invokeMethod(this, &CommandTurns::takeTurn, Qt::QueuedConnection); },
        Qt::QueuedConnection);
}

void CommandTurns::takeTurn()
{
    posted = false;
    // Behind the connections that joined while its command ran, so that each gets one command in turn.
    if (served)
        enqueueOnce(servedIsRoot ? rootQueue : otherQueue, std::exchange(served, nullptr));
    const bool root = !rootQueue.empty();
    std::deque<DaemonLocalServerConnection*>& queue = root ? rootQueue : otherQueue;
    if (queue.empty())
        return;
    DaemonLocalServerConnection* connection = queue.front();
    queue.pop_front();
    if (connection->takeTurn()) {
        served = connection;
        servedIsRoot = root;
    }
    if (served || !rootQueue.empty() || !otherQueue.empty())
        postTurn();
}
