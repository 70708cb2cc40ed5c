#pragma once

#include <QHash>
#include <QList>

#include <deque>

// Bounds what the lines of one peer take of the log: within `windowMs` from its first line a peer's
// lines may take `bytes`, the ones past that are only counted. When the window has passed, one
// summary tells how many were left out. A client that keeps the service busy with commands whose
// lines cannot be folded (each activation ends the folding) still cannot turn the log over.
class LogBudget {
public:
    struct Summary {
        qint64 peer;
        int leftOut;
        qint64 lastWallMs;
    };

    LogBudget(qint64 windowMs, qint64 bytes);

    // Summaries of the windows that have passed by `nowMs` go to `due`.
    void expire(qint64 nowMs, QList<Summary>* due);
    // Whether a line of `size` bytes of the peer is to be written.
    bool admit(qint64 peer, qint64 size, qint64 nowMs, qint64 wallMs);
    void closeAll(QList<Summary>* due);

    qint64 limit() const { return bytes; }

private:
    struct Window {
        qint64 startMs = 0;
        qint64 spent = 0;
        int leftOut = 0;
        qint64 lastWallMs = 0;
    };

    void closeOldest(QList<Summary>* due);

    const qint64 windowMs;
    const qint64 bytes;
    QHash<qint64, Window> windows;
    std::deque<qint64> order;
};
