/*
 * Counts lines by type, peer and text within windows of time, so that repeats past a burst are
 * folded into one summary. The windows are kept in order of start, and that order decides which
 * window is closed first. A peer that has run out of windows shares one window of type -1 with no
 * text. That window is not counted against the capacity.
 */
#include "runtime/repeatfolder.h"

RepeatFolder::RepeatFolder(qint64 windowMs, int burst, int capacity, int peerCapacity)
    : windowMs(windowMs)
    , burst(burst)
    , capacity(capacity)
    , peerCapacity(peerCapacity)
{
}

bool RepeatFolder::admit(
    int type, qint64 peer, const QString& message, qint64 nowMs, qint64 wallMs, QList<Summary>* due)
{
    // The front window is the oldest, so the loop can stop at the first window that is still
    // within its time.
    while (!order.empty() && nowMs - windows.value(order.front()).startMs >= windowMs)
        closeOldest(due);

    Key key { { type, peer }, message };
    auto found = windows.find(key);
    if (found == windows.end()) {
        const bool full = int(order.size()) - overflowWindows >= capacity;
        // When the windows are full, a line with no peer closes the oldest window to make room.
        if (peer != noPeer && (full || peerWindows.value(peer) >= peerCapacity)) {
            key = Key { { -1, peer }, QString() };
            found = windows.find(key);
        } else if (full) {
            closeOldest(due);
        }
    }
    if (found == windows.end()) {
        if (isOverflow(key))
            ++overflowWindows;
        else if (peer != noPeer)
            ++peerWindows[peer];
        windows.insert(key, Window { nowMs, 1, 0, 0 });
        order.push_back(std::move(key));
        return true;
    }
    // With a burst of 10, occurrences 1 to 10 are written and the 11th onwards is folded.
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
    const qint64 peer = key.first.second;
    if (isOverflow(key)) {
        --overflowWindows;
    } else if (peer != noPeer) {
        if (--peerWindows[peer] <= 0)
            peerWindows.remove(peer);
    }
    if (window.folded > 0)
        due->append(Summary {
            // The shared window reports type 0 and empty text.
            isOverflow(key) ? 0 : key.first.first, peer, key.second, window.folded, window.lastWallMs });
}
