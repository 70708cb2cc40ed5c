#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <deque>
#include <utility>

// Keeps a repeated log line from flooding the log. A line is repeated when its type and text
// (module and words, all but the time) equal a line seen within the last `windowMs`, counted from
// the first one of the window: the first `burst` of them are written as they are, the rest only
// counted. When the window has passed, one summary tells how many were left out; the next such
// line opens a new window. The number of windows followed at once is bounded: a new text beyond
// `capacity` closes the oldest window early. The texts are kept as given: the service log hands in
// lines already cut to its bound, so that what the windows hold stays bounded too.
class RepeatFolder {
public:
    struct Summary {
        int type;
        QString message;
        int folded;
        qint64 lastWallMs;
    };

    RepeatFolder(qint64 windowMs, int burst, int capacity);

    // Whether the line is to be written; summaries of the windows that have passed by `nowMs`
    // are appended to `due` first.
    bool admit(int type, const QString& message, qint64 nowMs, qint64 wallMs, QList<Summary>* due);
    // Ends every window, with the summaries of those that left lines out.
    void closeAll(QList<Summary>* due);

private:
    using Key = std::pair<int, QString>;
    struct Window {
        qint64 startMs = 0;
        int written = 0;
        int folded = 0;
        qint64 lastWallMs = 0;
    };

    void closeOldest(QList<Summary>* due);

    const qint64 windowMs;
    const int burst;
    const int capacity;
    QHash<Key, Window> windows;
    // Keys in the order their windows opened, which is also the order in which they end.
    std::deque<Key> order;
};
