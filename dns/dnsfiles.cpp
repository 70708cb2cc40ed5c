/*
 * Reads, writes and replaces the DNS module's files with POSIX calls, refusing anything at a path
 * that is not a regular file. openRegular checks the path, opens it without blocking and checks
 * the opened descriptor again; the read and rewrite helpers and RegularFile build on it.
 * RegularFile keeps one descriptor so that every check, read and write reaches the same inode, and
 * it unlinks only while its path still leads there. Replacements are staged beside the target and
 * renamed over it, and each failure becomes text for the caller's cause or the log.
 */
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
std::function<void(const QByteArray& path)> beforeWriteForTests;
#endif

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));

enum class Beyond { Fail, Cut };

// ELOOP is what open with O_NOFOLLOW reports for a link at the path, so it is named as such
// instead of by strerror.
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

void beforeWrite(const QByteArray& path)
{
#ifdef NORVANE_DNS_TEST_SEAMS
    if (beforeWriteForTests)
        beforeWriteForTests(path);
#else
    Q_UNUSED(path);
#endif
}

// O_NONBLOCK: opening a FIFO would otherwise wait for a writer (or a reader) without end.
int openRegular(const QString& path, int flags, QString& cause, int* error = nullptr)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info { };
    // With O_NOFOLLOW the link itself is examined, so a link counts as not regular; a missing path
    // falls through to open, which then reports ENOENT.
    const int found
        = (flags & O_NOFOLLOW) ? ::lstat(name.constData(), &info) : ::stat(name.constData(), &info);
    if (found == 0 && !S_ISREG(info.st_mode)) {
        cause = notRegularText(info.st_mode);
        // An error of 0 marks a refusal by file type, so a caller never takes it for ENOENT and
        // Missing.
        if (error)
            *error = 0;
        return -1;
    }
#ifdef NORVANE_DNS_TEST_SEAMS
    if (beforeOpenForTests)
        beforeOpenForTests(name, flags);
#endif
    const int fd = ::open(name.constData(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        if (error)
            *error = errno;
        cause = errnoText(errno);
        return -1;
    }
    // Checked again on what was opened: the path may have been replaced in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        cause = notRegularText(info.st_mode);
        if (error)
            *error = 0;
        ::close(fd);
        return -1;
    }
    return fd;
}

// From the start of the file, whatever its offset.
bool readAll(int fd, qint64 maxSize, QByteArray& content, QString& cause)
{
    content.clear();
    QByteArray buffer(4096, Qt::Uninitialized);
    // At most one chunk is read past maxSize: with maxSize 4096, a 4096-byte file fills content to
    // 4096, the loop goes on and pread returns 0, while a 4097-byte file leaves 4097 and ends the
    // loop as a failure.
    while (content.size() <= maxSize) {
        const ssize_t count = ::pread(fd, buffer.data(), size_t(buffer.size()), off_t(content.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            cause = errnoText(errno);
            content.clear();
            return false;
        }
        if (count == 0)
            return true;
        content.append(buffer.constData(), count);
    }
    cause = QStringLiteral("it is longer than %1 bytes").arg(maxSize);
    content.clear();
    return false;
}

bool writeAll(int fd, const QByteArray& content, QString& cause)
{
    // Truncated first, so content shorter than the old file leaves no tail of it; pwrite then
    // fills the file from offset 0.
    if (::ftruncate(fd, 0) != 0) {
        cause = errnoText(errno);
        return false;
    }
    for (qsizetype done = 0; done < content.size();) {
        const ssize_t count
            = ::pwrite(fd, content.constData() + done, size_t(content.size() - done), off_t(done));
        if (count < 0 && errno == EINTR)
            continue;
        // A write of zero bytes would repeat without end, so it fails as a short write.
        if (count <= 0) {
            cause = count < 0 ? errnoText(errno) : QStringLiteral("short write");
            return false;
        }
        done += count;
    }
    return true;
}

FileRead readRegular(const QString& path, Links links, qint64 maxSize, Beyond beyond, QByteArray& content)
{
    content.clear();
    QString cause;
    int error = 0;
    const int fd = openRegular(path, O_RDONLY | (links == Links::Refuse ? O_NOFOLLOW : 0), cause, &error);
    if (fd < 0) {
        // Not logged: the caller decides whether an absent file matters.
        if (error == ENOENT)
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
    // Fail mode asks for one byte more than maxSize so that an oversized file shows: with maxSize
    // 100, 101 bytes back means failure. Cut mode asks for maxSize and keeps the head.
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
    // commit renames the temporary file over the path; when it fails, QSaveFile discards the
    // temporary file.
    if (!file.commit()) {
        cause = file.errorString();
        return false;
    }
    return true;
}

bool rewriteRegularFile(const QString& path, const QByteArray& content, QString& cause)
{
    // No O_NOFOLLOW: stat and open resolve links here, so the regular-file check applies to what
    // the link leads to.
    const int fd = openRegular(path, O_WRONLY, cause);
    if (fd < 0)
        return false;
    beforeWrite(QFile::encodeName(path));
    const bool ok = writeAll(fd, content, cause);
    ::close(fd);
    return ok;
}

RegularFile::~RegularFile()
{
    close();
}

FileRead RegularFile::open(const QString& path, Links links, QString& cause)
{
    close();
    const int noFollow = links == Links::Refuse ? O_NOFOLLOW : 0;
    int error = 0;
    fd = openRegular(path, O_RDWR | noFollow, cause, &error);
    // These errors mean the file refuses writing, not that it is absent: a read-only descriptor is
    // tried, and the first cause is kept as the write refusal. Any other failure, or a failed
    // retry, ends the open.
    if (fd < 0 && (error == EROFS || error == EACCES || error == EPERM)) {
        const QString refused = cause;
        fd = openRegular(path, O_RDONLY | noFollow, cause, &error);
        if (fd >= 0)
            writeRefusal = refused;
    }
    if (fd < 0)
        return error == ENOENT ? FileRead::Missing : FileRead::Failed;
    openedAs = QFile::encodeName(path);
    return FileRead::Read;
}

bool RegularFile::create(const QString& path, QString& cause)
{
    close();
    const QByteArray name = QFile::encodeName(path);
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
#ifdef NORVANE_DNS_TEST_SEAMS
    if (beforeOpenForTests)
        beforeOpenForTests(name, flags);
#endif
    fd = ::open(name.constData(), flags, 0644);
    // fchmod sets 0644 regardless of the umask that filters open's mode. When either step fails,
    // the new file is unlinked so that a later create with O_EXCL is not refused.
    if (fd < 0 || ::fchmod(fd, 0644) != 0) {
        cause = errnoText(errno);
        if (fd >= 0) {
            ::unlink(name.constData());
            close();
        }
        return false;
    }
    openedAs = name;
    return true;
}

void RegularFile::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    openedAs.clear();
    writeRefusal.clear();
}

FileIdentity RegularFile::identity() const
{
    struct stat info { };
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return FileIdentity();
    return FileIdentity { quint64(info.st_dev), quint64(info.st_ino), unsigned(info.st_mode & 07777) };
}

bool RegularFile::isLinked() const
{
    struct stat info { };
    // st_nlink drops to 0 once the file's last name is unlinked or renamed over.
    return fd >= 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0;
}

QString RegularFile::path() const
{
    if (!isLinked())
        return QString();
    char target[4096];
    // The kernel's link for the descriptor names its current path; a target that does not begin
    // with '/', or that fills all 4096 bytes and may be cut, yields an empty path.
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t size = ::readlink(link.constData(), target, sizeof target);
    if (size <= 0 || size_t(size) >= sizeof target || target[0] != '/')
        return QString();
    return QFile::decodeName(QByteArray(target, size));
}

bool RegularFile::read(qint64 maxSize, QByteArray& content, QString& cause) const
{
    return readAll(fd, maxSize, content, cause);
}

bool RegularFile::rewrite(const QByteArray& content, QString& cause)
{
    if (!isWritable()) {
        // A descriptor opened read-only after a refusal fails here with that refusal's text.
        cause = writeRefusal;
        return false;
    }
    beforeWrite(openedAs);
    return writeAll(fd, content, cause);
}

bool RegularFile::remove(QString& cause)
{
    // No current path means the file has no name left to unlink, which counts as removed.
    const QString current = path();
    if (current.isEmpty())
        return true;
    struct stat info { };
    const QByteArray name = QFile::encodeName(current);
    // Unlinked only while the path still names this inode; when another file has taken the path,
    // it is left in place and the call still succeeds.
    if (::lstat(name.constData(), &info) != 0
        || !identity().isSameFile(FileIdentity { quint64(info.st_dev), quint64(info.st_ino), 0 }))
        return true;
    if (::unlink(name.constData()) != 0) {
        cause = errnoText(errno);
        return false;
    }
    return true;
}

void removeStaged(const QString& staged)
{
    const QByteArray name = QFile::encodeName(staged);
    struct stat info { };
    // A missing staged path is no error, and a folder is passed over rather than unlinked.
    if (::lstat(name.constData(), &info) == 0 && !S_ISDIR(info.st_mode) && ::unlink(name.constData()) != 0)
        logger.error() << "Cannot remove" << staged + QLatin1Char(':') << errnoText(errno);
}

namespace {
bool renameOver(const QString& staged, const QString& path, QString& cause)
{
    beforeWrite(QFile::encodeName(path));
    // rename replaces the path atomically, a link there itself rather than what it leads to; on
    // failure the staged copy is removed.
    if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path).constData()) == 0)
        return true;
    cause = errnoText(errno);
    removeStaged(staged);
    return false;
}
} // namespace

bool replaceWithNewFile(
    const QString& path, const QString& staged, const QByteArray& content, FileIdentity& made, QString& cause)
{
    // A staged file left by an interrupted swap would make create's O_EXCL fail, so it goes first.
    removeStaged(staged);
    RegularFile file;
    if (!file.create(staged, cause))
        return false;
    if (!file.rewrite(content, cause)) {
        removeStaged(staged);
        return false;
    }
    // Taken before the rename; the identity follows the inode, so it still holds once the file has
    // its new name.
    made = file.identity();
    return renameOver(staged, path, cause);
}

bool replaceWithLink(const QString& path, const QString& staged, const QByteArray& target, QString& cause)
{
    removeStaged(staged);
    if (::symlink(target.constData(), QFile::encodeName(staged).constData()) != 0) {
        cause = errnoText(errno);
        return false;
    }
    return renameOver(staged, path, cause);
}

QByteArray linkText(const QString& path)
{
    char target[4096];
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    // An error, an empty link or one that fills the buffer and may be cut off all give an empty
    // result.
    if (size <= 0 || size_t(size) >= sizeof target)
        return QByteArray();
    return QByteArray(target, size);
}
