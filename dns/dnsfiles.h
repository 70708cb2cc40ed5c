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

// A file longer than maxSize is an error; Failed has been logged, Missing has not.
FileRead readRegularFile(const QString& path, Links links, qint64 maxSize, QByteArray& content);
// The first bytes only, empty when the file cannot be read.
QByteArray readRegularFileHead(const QString& path, qint64 size);
// Atomic; refuses a link or anything else that is not a regular file at the path. False with the
// cause in `cause`.
bool saveRegularFile(const QString& path, const QByteArray& content, QString& cause);
// Truncates and rewrites the file itself, through links, so that it keeps its inode and mode.
bool rewriteRegularFile(const QString& path, const QByteArray& content, QString& cause);

#ifdef NORVANE_DNS_TEST_SEAMS
// Test builds only: runs between the check of a path and its open (with the open's flags), where
// another process may swap the file or kill this one.
extern std::function<void(const QByteArray& path, int flags)> beforeOpenForTests;
#endif
