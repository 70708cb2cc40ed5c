#include "runtime/crashclient/reportstore.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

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
    return QFile::setPermissions(folder, ownerOnly | QFile::ExeOwner);
}

QString ReportStore::pathFor(const QByteArray& eventIdHex) const
{
    return QDir(folder).filePath(QString::fromLatin1(eventIdHex) + QLatin1String(envelopeSuffix));
}

QStringList ReportStore::pending() const
{
    QStringList paths;
    const QFileInfoList files = QDir(folder).entryInfoList(
        { QStringLiteral("*") + QLatin1String(envelopeSuffix) }, QDir::Files, QDir::Time | QDir::Reversed);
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
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(ownerOnly))
        return false;
    file.write(envelope);
    return file.commit();
}
