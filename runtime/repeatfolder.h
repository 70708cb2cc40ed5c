#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <deque>
#include <utility>

// Keeps a repeated log line from flooding the log. A line is repeated when its type, its peer and its
// text (module and words, all but the time; for a line that holds a peer's text, its form without
// that text) equal a line seen within the last `windowMs`, counted from the first one of the window:
// the first `burst` of them are written as they are, the rest only counted. When the window has
// passed, one summary tells how many were left out; the next such line opens a new window.
//
// The windows followed at once are bounded: `capacity` in all and `peerCapacity` for the lines of one
// peer. A line of a peer that finds no room goes into the overflow window of that peer, which is
// folded like any other: a peer's flood of ever new texts is counted, not written, and does not close
// the windows of the lines before it. A line of the service's own that finds the folder full closes
// the oldest window early, so that its own lines are always written. The texts are kept as given: the
// service log hands in lines already cut to its bound, so that what the windows hold stays bounded too.
class RepeatFolder {
public:
    static constexpr qint64 noPeer = -1;

    struct Summary {
        int type;
        qint64 peer;
        // Empty for an overflow window.
        QString message;
        int folded;
        qint64 lastWallMs;
    };

    RepeatFolder(qint64 windowMs, int burst, int capacity, int peerCapacity);

    // Whether the line is to be written; summaries of the windows that have passed by `nowMs`
    // are appended to `due` first.
    bool admit(
        int type, qint64 peer, const QString& message, qint64 nowMs, qint64 wallMs, QList<Summary>* due);
    // Ends every window, with the summaries of those that left lines out.
    void closeAll(QList<Summary>* due);

private:
    // Type, peer and text; the overflow window of a peer has the type -1 and no text.
    using Key = std::pair<std::pair<int, qint64>, QString>;
    struct Window {
        qint64 startMs = 0;
        int written = 0;
        int folded = 0;
        qint64 lastWallMs = 0;
    };

    static bool isOverflow(const Key& key) { return key.first.first < 0; }
    void closeOldest(QList<Summary>* due);

    const qint64 windowMs;
    const int burst;
    const int capacity;
    const int peerCapacity;
    QHash<Key, Window> windows;
    // Keys in the order their windows opened, which is also the order in which they end.
    std::deque<Key> order;
    int overflowWindows = 0;
    QHash<qint64, int> peerWindows;
};
