#include "dns/dnsstatefile.h"

#include "runtime/logger.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));

// A record is a few hundred bytes; anything longer is not ours and reads as no record.
constexpr qint64 maxStateSize = 4096;
} // namespace

QJsonObject readPersistentState()
{
    QFile file(QString::fromLatin1(DnsStateFile::statePath));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.read(maxStateSize)).object();
}

QString persistedBackend()
{
    return readPersistentState().value(QLatin1String("backend")).toString();
}

QString currentBootId()
{
    QFile file(QString::fromLatin1(DnsStateFile::bootIdPath));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(file.readAll().trimmed());
}

QStringList persistedLinks(const QString& key)
{
    const QJsonObject state = readPersistentState();
    if (state.value(QLatin1String("backend")).toString() != QLatin1String("resolved"))
        return QStringList();
    // Interface names mean nothing after a reboot.
    if (state.value(QLatin1String("bootId")).toString() != currentBootId())
        return QStringList();
    QStringList links;
    for (const QJsonValue& value : state.value(key).toArray()) {
        const QString name = value.toString();
        if (!name.isEmpty())
            links.append(name);
    }
    return links;
}

bool writePersistentState(const QString& backend, const QJsonObject& extra)
{
    QDir().mkpath(QString::fromLatin1(DnsStateFile::stateDir));
    QSaveFile file(QString::fromLatin1(DnsStateFile::statePath));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        logger.error() << "Cannot write" << DnsStateFile::statePath;
        return false;
    }
    QJsonObject state = extra;
    state.insert(QLatin1String("backend"), backend);
    state.insert(QLatin1String("bootId"), currentBootId());
    // A short write would otherwise be committed as a cut-off record, which reads as no record.
    const QByteArray json = QJsonDocument(state).toJson(QJsonDocument::Compact);
    if (file.write(json) != json.size() || !file.flush()) {
        file.cancelWriting();
        logger.error() << "Cannot write" << DnsStateFile::statePath;
        return false;
    }
    return file.commit();
}

void removePersistentFiles()
{
    QFile::remove(QString::fromLatin1(DnsStateFile::backupPath));
    QFile::remove(QString::fromLatin1(DnsStateFile::statePath));
}
