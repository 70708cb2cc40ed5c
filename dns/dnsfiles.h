#pragma once

#include <QByteArray>
#include <QString>

#ifdef NORVANE_DNS_TEST_SEAMS
#include <functional>
#endif

// The DNS module's files are opened without blocking, so that a FIFO cannot stall the service, and
// only regular files are read or written. The service's own files are not followed through links;
// /etc/resolv.conf is, because systems link it on purpose.
enum class FileRead { Read, Missing, Failed };
enum class Links { Follow, Refuse };

// Which file a path leads to, through links; invalid when it leads to none.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    unsigned mode = 0;
    bool isValid() const { return inode != 0; }
    bool isSameFile(const FileIdentity& other) const
    {
        return isValid() && device == other.device && inode == other.inode;
    }
};
FileIdentity identityOf(const QString& path);

// A file longer than maxSize is an error; Failed has been logged, Missing has not.
FileRead readRegularFile(const QString& path, Links links, qint64 maxSize, QByteArray& content);
// The first bytes only, empty when the file cannot be read.
QByteArray readRegularFileHead(const QString& path, qint64 size);
// Atomic; refuses a link or anything else that is not a regular file at the path. False with the
// cause in `cause`. A `mode` other than 0 is the file's mode from its first byte on.
bool saveRegularFile(const QString& path, const QByteArray& content, QString& cause, unsigned mode = 0);
// Truncates and rewrites the file itself, through links, so that it keeps its inode and mode. With
// Create::Missing a missing file (or the missing target of a link) is made, with mode 0644.
// `written`, when given, gets the file that was written.
enum class Create { No, Missing };
bool rewriteRegularFile(const QString& path, const QByteArray& content, QString& cause,
    Create create = Create::No, FileIdentity* written = nullptr);

#ifdef NORVANE_DNS_TEST_SEAMS
// Test builds only: runs between the check of a path and its open (with the open's flags), where
// another process may swap the file or kill this one.
extern std::function<void(const QByteArray& path, int flags)> beforeOpenForTests;
#endif
