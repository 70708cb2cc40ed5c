/*
 * Keeps one byte window per peer, opened by its first line; the deque holds peers in opening
 * order, so windows are closed from its front, and only windows with refused lines yield a
 * summary.
 */
#include "runtime/logbudget.h"

LogBudget::LogBudget(qint64 windowMs, qint64 bytes)
    : windowMs(windowMs)
    , bytes(bytes)
{
}

void LogBudget::expire(qint64 nowMs, QList<Summary>* due)
{
    // Windows share one length and open in order, so the first unexpired one ends the loop:
    // windowMs 1000, start 200, now 1200 closes it.
    while (!order.empty() && nowMs - windows.value(order.front()).startMs >= windowMs)
        closeOldest(due);
}

bool LogBudget::admit(qint64 peer, qint64 size, qint64 nowMs, qint64 wallMs)
{
    auto found = windows.find(peer);
    if (found == windows.end()) {
        found = windows.insert(peer, Window { nowMs, 0, 0, 0 });
        order.push_back(peer);
    }
    if (found->spent + size <= bytes) {
        found->spent += size;
        return true;
    }
    ++found->leftOut;
    found->lastWallMs = wallMs;
    return false;
}

void LogBudget::closeAll(QList<Summary>* due)
{
    while (!order.empty())
        closeOldest(due);
}

void LogBudget::closeOldest(QList<Summary>* due)
{
    const qint64 peer = order.front();
    order.pop_front();
    const Window window = windows.take(peer);
    if (window.leftOut > 0)
        due->append(Summary { peer, window.leftOut, window.lastWallMs });
}
