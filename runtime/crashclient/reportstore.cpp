#include "runtime/crashclient/reportstore.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr auto envelopeSuffix = ".envelope";
constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
} // namespace

ReportStore::ReportStore(const QString& folder)
    : folder(folder)
{
}

bool ReportStore::open() const
{
    if (!QDir().mkpath(folder))
        return false;
    const int fd
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool madePrivate = fchmod(fd, S_IRWXU) == 0;
    ::close(fd);
    return madePrivate;
}

QString ReportStore::pathFor(const QByteArray& eventIdHex) const
{
    return QDir(folder).filePath(QString::fromLatin1(eventIdHex) + QLatin1String(envelopeSuffix));
}

QStringList ReportStore::pending() const
{
    QStringList paths;
    const QFileInfoList files
        = QDir(folder).entryInfoList({ QStringLiteral("*") + QLatin1String(envelopeSuffix) },
            QDir::Files | QDir::NoSymLinks, QDir::Time | QDir::Reversed);
    for (const QFileInfo& file : files)
        paths << file.absoluteFilePath();
    return paths;
}

void ReportStore::removeUnfinished() const
{
    QDir dir(folder);
    for (const QString& name : dir.entryList({ QStringLiteral("*.tmp") }, QDir::Files))
        dir.remove(name);
}

int ReportStore::makeRoom(int count) const
{
    const QStringList paths = pending();
    const qsizetype excess = paths.size() + count - capacity;
    for (qsizetype i = 0; i < excess && i < paths.size(); ++i)
        QFile::remove(paths[i]);
    return int(std::clamp<qsizetype>(excess, 0, paths.size()));
}

bool ReportStore::store(const QString& path, const QByteArray& envelope) const
{
    // The sender would refuse it.
    if (envelope.size() > maxEnvelopeSize)
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(ownerOnly))
        return false;
    // The commit alone names a cut file as complete when the disk is full; unless the whole
    // envelope reached the disk, the file is discarded with the object.
    if (file.write(envelope) != envelope.size() || !file.flush())
        return false;
    return file.commit();
}

ReportStore::Read ReportStore::read(const QString& path, QByteArray& envelope)
{
    envelope.clear();
    // Not blocking: a FIFO put in the place of a report must not stall the sender.
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? Read::Refused : Read::Failed;
    struct stat status;
    if (fstat(fd, &status) != 0) {
        ::close(fd);
        return Read::Failed;
    }
    // A second link is another file of the system reached through the store.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_size > maxEnvelopeSize) {
        ::close(fd);
        return Read::Refused;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Read::Failed;
    }
    // It may have grown since the check.
    envelope = file.read(maxEnvelopeSize + 1);
    if (envelope.size() > maxEnvelopeSize) {
        envelope.clear();
        return Read::Refused;
    }
    return file.error() == QFileDevice::NoError ? Read::Whole : Read::Failed;
}
