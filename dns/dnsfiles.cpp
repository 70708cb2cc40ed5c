#include "dns/dnsfiles.h"

#include "runtime/logger.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef NORVANE_DNS_TEST_SEAMS
std::function<void(const QByteArray& path, int flags)> beforeOpenForTests;
#endif

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));

enum class Beyond { Fail, Cut };

QString errnoText(int error)
{
    if (error == ELOOP)
        return QStringLiteral("it is a symbolic link");
    return QString::fromLocal8Bit(std::strerror(error));
}

QString notRegularText(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("it is a symbolic link");
    return QStringLiteral("it is not a regular file");
}

// O_NONBLOCK: opening a FIFO would otherwise wait for a writer (or a reader) without end.
int openRegular(const QString& path, int flags, QString& cause, bool* missing = nullptr)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info { };
    const int found
        = (flags & O_NOFOLLOW) ? ::lstat(name.constData(), &info) : ::stat(name.constData(), &info);
    if (found == 0 && !S_ISREG(info.st_mode)) {
        cause = notRegularText(info.st_mode);
        return -1;
    }
#ifdef NORVANE_DNS_TEST_SEAMS
    if (beforeOpenForTests)
        beforeOpenForTests(name, flags);
#endif
    const int fd = ::open(name.constData(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        if (missing)
            *missing = errno == ENOENT;
        cause = errnoText(errno);
        return -1;
    }
    // Checked again on what was opened: the path may have been replaced in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        cause = notRegularText(info.st_mode);
        ::close(fd);
        return -1;
    }
    return fd;
}

FileRead readRegular(const QString& path, Links links, qint64 maxSize, Beyond beyond, QByteArray& content)
{
    content.clear();
    QString cause;
    bool missing = false;
    const int fd = openRegular(path, O_RDONLY | (links == Links::Refuse ? O_NOFOLLOW : 0), cause, &missing);
    if (fd < 0) {
        if (missing)
            return FileRead::Missing;
        logger.error() << "Cannot read" << path + QLatin1Char(':') << cause;
        return FileRead::Failed;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        logger.error() << "Cannot read" << path + QLatin1Char(':') << file.errorString();
        return FileRead::Failed;
    }
    content = file.read(beyond == Beyond::Cut ? maxSize : maxSize + 1);
    if (file.error() != QFileDevice::NoError) {
        logger.error() << "Cannot read" << path + QLatin1Char(':') << file.errorString();
        content.clear();
        return FileRead::Failed;
    }
    if (content.size() > maxSize) {
        logger.error() << "Cannot read" << path + QLatin1Char(':') << "it is longer than" << maxSize
                       << "bytes";
        content.clear();
        return FileRead::Failed;
    }
    return FileRead::Read;
}
} // namespace

FileIdentity identityOf(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return FileIdentity();
    return FileIdentity { quint64(info.st_dev), quint64(info.st_ino), unsigned(info.st_mode & 07777) };
}

FileRead readRegularFile(const QString& path, Links links, qint64 maxSize, QByteArray& content)
{
    return readRegular(path, links, maxSize, Beyond::Fail, content);
}

QByteArray readRegularFileHead(const QString& path, qint64 size)
{
    QByteArray content;
    readRegular(path, Links::Follow, size, Beyond::Cut, content);
    return content;
}

bool saveRegularFile(const QString& path, const QByteArray& content, QString& cause, unsigned mode)
{
    // QSaveFile writes through a link at the path; whatever is there must be a plain file of ours.
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
        cause = notRegularText(info.st_mode);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        cause = file.errorString();
        return false;
    }
    // Before the content: a copy of a private file must not be readable for a moment.
    if (mode != 0 && ::fchmod(file.handle(), mode_t(mode & 0777)) != 0) {
        cause = errnoText(errno);
        file.cancelWriting();
        return false;
    }
    // A short write would otherwise be committed as a cut-off file.
    if (file.write(content) != content.size() || !file.flush()) {
        cause = file.error() == QFileDevice::NoError ? QStringLiteral("short write") : file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        cause = file.errorString();
        return false;
    }
    return true;
}

bool rewriteRegularFile(
    const QString& path, const QByteArray& content, QString& cause, Create create, FileIdentity* written)
{
    const bool making = create == Create::Missing && !identityOf(path).isValid();
    const int fd = openRegular(path, O_WRONLY | (create == Create::Missing ? O_CREAT : 0), cause);
    if (fd < 0)
        return false;
    // Made by us: resolv.conf is read by every user's resolver, whatever the umask.
    bool ok = !making || ::fchmod(fd, 0644) == 0;
    struct stat info { };
    ok = ok && ::fstat(fd, &info) == 0;
    if (ok && written)
        *written
            = FileIdentity { quint64(info.st_dev), quint64(info.st_ino), unsigned(info.st_mode & 07777) };
    ok = ok && ::ftruncate(fd, 0) == 0;
    for (qsizetype done = 0; ok && done < content.size();) {
        const ssize_t count = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        ok = count > 0;
        done += ok ? count : 0;
    }
    if (!ok)
        cause = errnoText(errno);
    ::close(fd);
    return ok;
}
