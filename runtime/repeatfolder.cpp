#include "runtime/repeatfolder.h"

RepeatFolder::RepeatFolder(qint64 windowMs, int burst, int capacity)
    : windowMs(windowMs)
    , burst(burst)
    , capacity(capacity)
{
}

bool RepeatFolder::admit(int type, const QString& message, qint64 nowMs, qint64 wallMs, QList<Summary>* due)
{
    while (!order.empty() && nowMs - windows.value(order.front()).startMs >= windowMs)
        closeOldest(due);

    Key key { type, message };
    const auto found = windows.find(key);
    if (found == windows.end()) {
        if (int(order.size()) >= capacity)
            closeOldest(due);
        windows.insert(key, Window { nowMs, 1, 0, 0 });
        order.push_back(std::move(key));
        return true;
    }
    if (found->written < burst) {
        ++found->written;
        return true;
    }
    ++found->folded;
    found->lastWallMs = wallMs;
    return false;
}

void RepeatFolder::closeAll(QList<Summary>* due)
{
    while (!order.empty())
        closeOldest(due);
}

void RepeatFolder::closeOldest(QList<Summary>* due)
{
    const Key key = std::move(order.front());
    order.pop_front();
    const Window window = windows.take(key);
    if (window.folded > 0)
        due->append(Summary { key.first, key.second, window.folded, window.lastWallMs });
}
