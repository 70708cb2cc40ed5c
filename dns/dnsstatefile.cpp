/*
 * Keeps the DNS state file, a JSON object holding one record per back end, reading and rewriting
 * it whole on each change. Reads go through persistedRecords, which flattens the top record and
 * its "waitingRecords" array into a list with one record per back-end tag. Writes put the given
 * record first, keep the rest as waiting, and save through saveRegularFile; the file is deleted
 * when no record is left. Each record carries the boot id at write time, which persistedLinks
 * checks before trusting interface names.
 */
#include "dns/dnsstatefile.h"

#include "dns/dnsbackend.h"
#include "dns/dnsfiles.h"
#include "runtime/logger.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));

// A record is a few hundred bytes, but the take-over adds link names without bound: read the whole
// file, and keep only a runaway one out of memory.
constexpr qint64 maxStateSize = 1024 * 1024;

const QString backendKey = QStringLiteral("backend");
const QString waitingKey = QStringLiteral("waitingRecords");

QString statePath()
{
    return QString::fromLatin1(DnsStateFile::statePath);
}

// The first record becomes the top object and the others go under waitingRecords. An empty list
// removes the file, and a file already gone counts as success. A failed mkpath shows up as the
// save failing.
bool saveRecords(QList<QJsonObject> records)
{
    const QString path = statePath();
    if (records.isEmpty()) {
        if (QFile::remove(path) || !QFile::exists(path))
            return true;
        logger.error() << "Cannot remove" << path;
        return false;
    }
    QJsonObject state = records.takeFirst();
    QJsonArray waiting;
    for (const QJsonObject& record : std::as_const(records))
        waiting.append(record);
    if (!waiting.isEmpty())
        state.insert(waitingKey, waiting);
    QDir().mkpath(QString::fromLatin1(DnsStateFile::stateDir));
    QString cause;
    if (!saveRegularFile(path, QJsonDocument(state).toJson(QJsonDocument::Compact), cause)) {
        logger.error() << "Cannot write" << path + QLatin1Char(':') << cause;
        return false;
    }
    return true;
}
} // namespace

// Any failure (not read as a regular file, too large, bad JSON, not an object) yields an empty
// object, which every reader treats as "no records".
QJsonObject readPersistentState()
{
    QByteArray content;
    if (readRegularFile(statePath(), Links::Refuse, maxStateSize, content) != FileRead::Read)
        return QJsonObject();
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(content, &error);
    if (!document.isObject()) {
        logger.error() << "Cannot read" << statePath() + QLatin1Char(':')
                       << (error.error != QJsonParseError::NoError ? error.errorString()
                                                                   : QStringLiteral("it holds no record"));
        return QJsonObject();
    }
    return document.object();
}

QString persistedBackend()
{
    return readPersistentState().value(backendKey).toString();
}

// Records without a backend tag are dropped, and for a repeated tag the first wins, so the top
// record beats a waiting one. For example, top {resolved} with waiting [{resolved}, {resolvconf},
// {}] gives [top resolved, resolvconf].
QList<QJsonObject> persistedRecords()
{
    QJsonObject state = readPersistentState();
    const QJsonArray waiting = state.take(waitingKey).toArray();
    QList<QJsonObject> records;
    QStringList backends;
    auto add = [&](const QJsonObject& record) {
        const QString backend = record.value(backendKey).toString();
        if (backend.isEmpty() || backends.contains(backend))
            return;
        backends.append(backend);
        records.append(record);
    };
    add(state);
    for (const QJsonValue& record : waiting)
        add(record.toObject());
    return records;
}

QJsonObject persistedRecord(const QString& backend)
{
    for (const QJsonObject& record : persistedRecords()) {
        if (record.value(backendKey).toString() == backend)
            return record;
    }
    return QJsonObject();
}

QString currentBootId()
{
    QFile file(QString::fromLatin1(DnsStateFile::bootIdPath));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // An unreadable boot id file gives an empty string.
    return QString::fromLatin1(file.readAll().trimmed());
}

QStringList persistedLinks(const QString& key)
{
    const QJsonObject record = persistedRecord(backendTag(DnsBackend::Resolved));
    if (record.isEmpty())
        return QStringList();
    // Interface names mean nothing after a reboot.
    if (record.value(QLatin1String("bootId")).toString() != currentBootId())
        return QStringList();
    QStringList links;
    for (const QJsonValue& value : record.value(key).toArray()) {
        const QString name = value.toString();
        if (!name.isEmpty())
            links.append(name);
    }
    return links;
}

// The new record goes first and replaces any of the same back end; waitingRecords is stripped from
// `extra` so a record never carries another list.
bool writePersistentState(const QString& backend, const QJsonObject& extra)
{
    QJsonObject record = extra;
    record.remove(waitingKey);
    record.insert(backendKey, backend);
    record.insert(QLatin1String("bootId"), currentBootId());
    QList<QJsonObject> records { record };
    for (const QJsonObject& other : persistedRecords()) {
        if (other.value(backendKey).toString() != backend)
            records.append(other);
    }
    return saveRecords(records);
}

// No record of `backend`: returns true without writing, so repeating a drop is harmless.
bool dropPersistentRecord(const QString& backend)
{
    QList<QJsonObject> records = persistedRecords();
    const qsizetype before = records.size();
    records.removeIf(
        [&](const QJsonObject& record) { return record.value(backendKey).toString() == backend; });
    if (records.size() == before)
        return true;
    return saveRecords(records);
}

void removePersistentFiles()
{
    QFile::remove(QString::fromLatin1(DnsStateFile::backupPath));
    QFile::remove(statePath());
}

void removeUnfinishedSaves()
{
    // The save writes "<name>.XXXXXX" and renames it over "<name>": nothing else has that shape.
    QDir dir(QString::fromLatin1(DnsStateFile::stateDir));
    const QStringList saved { QFileInfo(statePath()).fileName(),
        QFileInfo(QString::fromLatin1(DnsStateFile::backupPath)).fileName() };
    for (const QString& savedName : saved) {
        const QRegularExpression unfinished(
            QRegularExpression::anchoredPattern(QRegularExpression::escape(savedName) + "\\.[A-Za-z0-9]{6}"));
        const QStringList names
            = dir.entryList({ savedName + QStringLiteral(".??????") }, QDir::Files | QDir::NoSymLinks);
        for (const QString& name : names) {
            if (unfinished.match(name).hasMatch() && !dir.remove(name))
                logger.error() << "Cannot remove" << dir.filePath(name);
        }
    }
}
