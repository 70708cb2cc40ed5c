#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The envelopes that wait in the database folder until they are sent. The folder and its files
// are the owner's only (they carry the DSN's key), and it holds a bounded number of them: when a
// new one needs room, the oldest are dropped, since the newest describe the build that runs now.
// Only the folder itself and the regular files in it count: a link planted as the folder or
// under a report's name is never followed, so no other file is changed, sent or deleted.
class ReportStore {
public:
    static constexpr int capacity = 16;
    // Far above the largest report the client writes (a crash report is its modules and 128 frames,
    // some kilobytes); a larger file in the store is none of ours.
    static constexpr qint64 maxEnvelopeSize = 1024 * 1024;
    // Refused: not a regular file with a single link, or larger than any report; never read.
    enum class Read { Whole, Refused, Failed };

    ReportStore() = default;
    explicit ReportStore(const QString& folder);

    // Creates the folder with its parents and makes it the owner's only; false when it is a link.
    bool open() const;
    QString pathFor(const QByteArray& eventIdHex) const;
    // Oldest first: they are sent in the order they happened.
    QStringList pending() const;
    // Half-written crash reports of an earlier run.
    void removeUnfinished() const;
    // Drops the oldest until `count` more fit; returns how many went.
    int makeRoom(int count) const;
    bool store(const QString& path, const QByteArray& envelope) const;
    static Read read(const QString& path, QByteArray& envelope);

private:
    QString folder;
};
