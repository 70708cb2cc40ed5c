#pragma once

#include <QByteArray>
#include <QString>

// One log file on disk, readable by root only and kept under a size limit: a line that would pass
// the limit first moves the file aside to "<name>.1" (replacing the one before) and starts an
// empty one. A turn that cannot be made (no descriptor left for the new file) changes nothing: the
// file goes on past its limit and the turn is tried again at the next line. Opened without
// following a link and without blocking, so that a link, a FIFO or a device planted at the path is
// refused instead of written through or waited on.
class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends to `fileName` inside the existing directory `dirPath`. False when it cannot; when
    // the cause is a path that is not what it should be, `refusal` tells which. Logs nothing, so
    // that it can run under the log's own lock.
    bool open(const QString& dirPath, const QString& fileName, qint64 sizeLimit, QString* refusal);
    void close();
    bool isOpen() const { return fd >= 0; }
    // Failed writes are not reported: there is nowhere left to report them. A line is written whole
    // or taken back (a full disk). A folder that someone removed is made again, with the file,
    // before the line is written.
    void write(const QByteArray& line);
    // The file moves to the previous name and an empty one begins, unless it is empty already.
    void turn();

    // Both refuse anything but a regular file and never block; nothing is logged.
    static bool truncate(const QString& path);
    static QByteArray readAll(const QString& path);

    static QString previousName(const QString& fileName) { return fileName + QStringLiteral(".1"); }

    // A line for the log about the file itself, once per cause; empty when there is none. The caller
    // writes it, since this class logs nothing.
    QString takeNotice();

private:
    void rotate();
    bool reopenRemovedFolder();
    bool writeAll(const char* data, qint64 length);

    int dirFd = -1;
    int fd = -1;
    QByteArray name;
    qint64 size = 0;
    qint64 limit = 0;
    QString dirPath;
    QString notice;
    bool blockedReported = false;
    // The file ends in the middle of a line.
    bool cutLine = false;
};
