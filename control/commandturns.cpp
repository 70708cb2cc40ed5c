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

void CommandTurns::enqueue(DaemonLocalServerConnection* connection, quint32 uid)
{
    join(connection, uid);
    postTurn();
}

void CommandTurns::join(DaemonLocalServerConnection* connection, quint32 uid)
{
    std::deque<DaemonLocalServerConnection*>& queue = waiting[uid];
    if (std::find(queue.cbegin(), queue.cend(), connection) == queue.cend())
        queue.push_back(connection);
    if (uid != 0 && uid != servedUid && std::find(users.cbegin(), users.cend(), uid) == users.cend())
        users.push_back(uid);
}

void CommandTurns::remove(DaemonLocalServerConnection* connection)
{
    for (auto it = waiting.begin(); it != waiting.end();) {
        it->erase(std::remove(it->begin(), it->end(), connection), it->end());
        if (!it->empty()) {
            ++it;
            continue;
        }
        users.erase(std::remove(users.begin(), users.end(), it.key()), users.end());
        it = waiting.erase(it);
    }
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
    // Behind the users and connections that joined while its command ran.
    if (servedUid) {
        const quint32 uid = *std::exchange(servedUid, std::nullopt);
        if (DaemonLocalServerConnection* connection = std::exchange(served, nullptr))
            join(connection, uid);
        else if (uid != 0 && waiting.contains(uid)
            && std::find(users.cbegin(), users.cend(), uid) == users.cend())
            users.push_back(uid);
    }
    quint32 uid = 0;
    if (!waiting.contains(0)) {
        if (users.empty())
            return;
        uid = users.front();
        users.pop_front();
    }
    const auto it = waiting.find(uid);
    if (it == waiting.end() || it->empty()) {
        waiting.remove(uid);
        if (waiting.contains(0) || !users.empty())
            postTurn();
        return;
    }
    DaemonLocalServerConnection* connection = it->front();
    it->pop_front();
    if (it->empty())
        waiting.erase(it);
    servedUid = uid;
    if (connection->takeTurn())
        served = connection;
    if (served || !waiting.isEmpty())
        postTurn();
}
