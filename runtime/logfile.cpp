#include "runtime/logfile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
constexpr mode_t fileMode = 0600;
constexpr mode_t dirMode = 0700;

// O_NONBLOCK keeps a FIFO without a reader from hanging the open (it fails with ENXIO instead);
// O_NOCTTY keeps a terminal planted at the path from becoming ours.
int openRegular(int dirFd, const char* name, int flags, bool* notRegular)
{
    *notRegular = false;
    const int fd = openat(dirFd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, fileMode);
    if (fd < 0) {
        *notRegular = errno == ELOOP || errno == ENXIO || errno == EISDIR;
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *notRegular = true;
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
} // namespace

LogFile::~LogFile()
{
    close();
}

bool LogFile::open(const QString& dirPath, const QString& fileName, qint64 sizeLimit, QString* refusal)
{
    close();
    refusal->clear();
    this->dirPath = dirPath;
    dirFd = ::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            *refusal = QStringLiteral("Refusing the log directory, it is not a directory: %1").arg(dirPath);
        return false;
    }
    // The log names the server's endpoint and key: root only, also when an earlier run made it
    // wider.
    fchmod(dirFd, dirMode);

    name = QFile::encodeName(fileName);
    bool notRegular = false;
    fd = openRegular(dirFd, name.constData(), O_WRONLY | O_APPEND | O_CREAT, &notRegular);
    if (fd < 0) {
        if (notRegular)
            *refusal = QStringLiteral("Refusing the log file, it is not a regular file: %1")
                           .arg(dirPath + QLatin1Char('/') + fileName);
        close();
        return false;
    }
    fchmod(fd, fileMode);
    // An earlier run may have left the previous file open to all.
    const QByteArray previous = QFile::encodeName(previousName(fileName));
    if (const int old = openRegular(dirFd, previous.constData(), O_RDONLY, &notRegular); old >= 0) {
        fchmod(old, fileMode);
        ::close(old);
    }
    struct stat status;
    size = fstat(fd, &status) == 0 ? qint64(status.st_size) : 0;
    limit = sizeLimit;
    return true;
}

void LogFile::close()
{
    if (fd >= 0)
        ::close(fd);
    if (dirFd >= 0)
        ::close(dirFd);
    fd = dirFd = -1;
    size = 0;
    cutLine = false;
}

void LogFile::write(const QByteArray& line)
{
    if (fd < 0)
        return;
    reopenRemovedFolder();
    // A line that the last write left cut (its clean-up failed too) is ended first, so that no
    // later line is glued to it; the bound counts that newline.
    if (size > 0 && size + line.size() + (cutLine ? 1 : 0) > limit)
        rotate();
    const QByteArray text = cutLine ? '\n' + line : line;
    const qint64 start = size;
    if (writeAll(text.constData(), text.size())) {
        cutLine = false;
        return;
    }
    // A full disk takes part of a line: that part is taken back, so that a line is in the file
    // whole or not at all.
    if (size == start)
        return;
    if (ftruncate(fd, start) == 0) {
        size = start;
        return;
    }
    cutLine = true;
}

void LogFile::turn()
{
    if (fd >= 0 && size > 0)
        rotate();
}

bool LogFile::reopenRemovedFolder()
{
    // A removed folder has no links left; its file takes lines that no one will ever read, and no
    // turn can be made in it.
    struct stat status;
    if (fstat(dirFd, &status) != 0 || status.st_nlink > 0)
        return false;
    // Made as the unit makes it; when it cannot be, the lines go on where they went.
    if (mkdir(QFile::encodeName(dirPath).constData(), dirMode) != 0 && errno != EEXIST)
        return false;
    const int newDirFd
        = ::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (newDirFd < 0)
        return false;
    bool notRegular = false;
    const int newFd = openRegular(newDirFd, name.constData(), O_WRONLY | O_APPEND | O_CREAT, &notRegular);
    if (newFd < 0) {
        ::close(newDirFd);
        return false;
    }
    fchmod(newDirFd, dirMode);
    fchmod(newFd, fileMode);
    ::close(fd);
    ::close(dirFd);
    dirFd = newDirFd;
    fd = newFd;
    size = fstat(fd, &status) == 0 ? qint64(status.st_size) : 0;
    cutLine = false;
    notice = QStringLiteral("The log folder %1 was removed; it is made again").arg(dirPath);
    return true;
}

bool LogFile::writeAll(const char* data, qint64 length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, size_t(length));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= written;
        size += written;
    }
    return true;
}

void LogFile::rotate()
{
    // The new file is made first: until it exists nothing has moved, so a turn that fails loses no line.
    const QByteArray next = name + ".new";
    const QByteArray previous = QFile::encodeName(previousName(QFile::decodeName(name)));
    // What an earlier run left when it died in the middle of a turn.
    unlinkat(dirFd, next.constData(), 0);
    bool notRegular = false;
    int nextFd = openRegular(dirFd, next.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, &notRegular);
    bool named = nextFd >= 0;
    struct stat status;
    if (nextFd < 0 && fstatat(dirFd, next.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0
        && !S_ISREG(status.st_mode)) {
        // A directory, which is not ours to remove: the new file has no name until it takes the log's.
        if (!blockedReported) {
            blockedReported = true;
            notice
                = QStringLiteral("The log turns without %1/%2, something that is not a regular file is there")
                      .arg(dirPath, QFile::decodeName(next));
        }
        nextFd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, fileMode);
    }
    if (nextFd < 0)
        return;
    // A file that someone removed has no lines left to keep: the new one takes its name all the same,
    // instead of the removed one growing out of sight.
    if (renameat(dirFd, name.constData(), dirFd, previous.constData()) != 0 && errno != ENOENT) {
        if (named)
            unlinkat(dirFd, next.constData(), 0);
        ::close(nextFd);
        return;
    }
    const bool placed = named
        ? renameat(dirFd, next.constData(), dirFd, name.constData()) == 0
        : linkat(AT_FDCWD, QByteArray("/proc/self/fd/" + QByteArray::number(nextFd)).constData(), dirFd,
              name.constData(), AT_SYMLINK_FOLLOW)
            == 0;
    if (!placed) {
        // Back where it was, so that the lines go on in the file of that name.
        renameat(dirFd, previous.constData(), dirFd, name.constData());
        if (named)
            unlinkat(dirFd, next.constData(), 0);
        ::close(nextFd);
        return;
    }
    fchmod(nextFd, fileMode);
    ::close(fd);
    fd = nextFd;
    size = 0;
    // A cut line stays at the end of the previous file; the new one begins on a line of its own.
    cutLine = false;
}

QString LogFile::takeNotice()
{
    return std::exchange(notice, QString());
}

bool LogFile::truncate(const QString& path)
{
    bool notRegular = false;
    const int fd = openRegular(AT_FDCWD, QFile::encodeName(path).constData(), O_WRONLY, &notRegular);
    if (fd < 0)
        return false;
    const bool truncated = ftruncate(fd, 0) == 0;
    ::close(fd);
    return truncated;
}

QByteArray LogFile::readAll(const QString& path)
{
    bool notRegular = false;
    const int fd = openRegular(AT_FDCWD, QFile::encodeName(path).constData(), O_RDONLY, &notRegular);
    if (fd < 0)
        return QByteArray();
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QByteArray();
    }
    return file.readAll();
}
