// The resolv.conf back end: the file is rewritten in place after a one-time backup, and the backup
// goes back only over what our own writes can have left in the file.
#include "dns/dnsfiles.h"
#include "dns/dnsstatefile.h"
#include "dns/dnsutilslinux.h"
#include "runtime/logger.h"

#include <QDir>
#include <QFile>

#include <cstdio>

#include <sys/stat.h>

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));

const QString resolvConfPath = QStringLiteral("/etc/resolv.conf");
constexpr char resolvConfHeader[]
    = "# Written by Norvane while it is connected. The original comes back at disconnect.\n";
const QString resolvConfTag = QStringLiteral("resolvconf");
// resolv.conf is a few hundred bytes; the limit only keeps a runaway file out of memory.
constexpr qint64 maxResolvConfSize = 1024 * 1024;

// Set in the record before each write of ours to the file (the rewrite and the copy back) and
// cleared once it is done. What an interrupted write leaves, an empty file, a cut header or a cut
// copy of the backup, is also what an administrator writes who empties the file or deletes its last
// lines: only the mark tells the two apart after a crash.
constexpr char overwriteKey[] = "overwriteResolvConf";

// The mark as this process knows it, for when the state directory is full or read-only and the
// record could not take it.
bool writeUnderWay = false;
// The record whose mark outlived the write it was set for (its removal failed in a full or
// read-only state directory): this process knows that write finished. After a crash nobody knows,
// and the mark counts.
QJsonObject outlivedRecord;

QString backupPath()
{
    return QString::fromLatin1(DnsStateFile::backupPath);
}

QString keptPath()
{
    return QString::fromLatin1(DnsStateFile::keptPath);
}

void startWrite()
{
    writeUnderWay = true;
    outlivedRecord = QJsonObject();
}

bool isMarked(const QJsonObject& record)
{
    return record.value(QLatin1String(overwriteKey)).toBool();
}

bool knownUnderWay(const QJsonObject& record)
{
    return writeUnderWay || (isMarked(record) && record != outlivedRecord);
}

bool writeMark()
{
    return writePersistentState(resolvConfTag, QJsonObject { { QLatin1String(overwriteKey), true } });
}

void clearMark()
{
    writeUnderWay = false;
    outlivedRecord
        = writePersistentState(resolvConfTag, QJsonObject()) ? QJsonObject() : persistedRecord(resolvConfTag);
}

// What a write of ours leaves when it is cut short: the rewrite's truncation or a part of its header,
// or the start of the backup.
bool isCutWrite(const QByteArray& current, const QByteArray& backup)
{
    const QByteArray header(resolvConfHeader);
    return header.startsWith(current) || (current.size() < backup.size() && backup.startsWith(current));
}

// Our text whatever happened since; what a cut write leaves only while that write is known.
bool isOurs(const QByteArray& current, const QByteArray& backup, bool underWay)
{
    return current.startsWith(resolvConfHeader) || (underWay && isCutWrite(current, backup));
}

bool copyBackupBack(const QByteArray& backup, bool marked)
{
    // Only a crash during the copy needs the mark, so a state directory that is full or read-only
    // must not keep the user's file from coming back.
    if (!marked)
        writeMark();
    startWrite();
    QString cause;
    if (!rewriteRegularFile(resolvConfPath, backup, cause)) {
        logger.error() << "Cannot restore" << resolvConfPath + QLatin1Char(':') << cause;
        return false;
    }
    return true;
}

// The backup is moved aside under a name of its own, where no later hand-over overwrites it.
GiveBack leaveToTheUser()
{
    const QByteArray kept = QFile::encodeName(keptPath());
    struct stat info { };
    const bool replacing = ::lstat(kept.constData(), &info) == 0;
    const bool movedAside = ::rename(QFile::encodeName(backupPath()).constData(), kept.constData()) == 0;
    auto line = logger.warning();
    line << resolvConfPath << "has changed since the hand-over and is left as it is; the earlier"
         << "file stays in" << (movedAside ? keptPath() : backupPath());
    if (movedAside && replacing)
        line << "in place of the one kept before";
    return GiveBack::LeftToTheUser;
}

GiveBack giveBackResolvConf()
{
    const QJsonObject record = persistedRecord(resolvConfTag);
    const bool marked = isMarked(record);
    const bool underWay = knownUnderWay(record);
    QByteArray current;
    const FileRead currentRead = readRegularFile(resolvConfPath, Links::Follow, maxResolvConfSize, current);
    if (currentRead == FileRead::Failed)
        return GiveBack::Failed;
    QByteArray backup;
    const FileRead backupRead = readRegularFile(backupPath(), Links::Refuse, maxResolvConfSize, backup);
    // The backup is needed only to be put back; a file that is the user's stays whatever it is.
    if (backupRead == FileRead::Failed)
        return current.startsWith(resolvConfHeader) || underWay ? GiveBack::Failed : GiveBack::GivenBack;

    // Our writes never remove the file: someone else did.
    if (currentRead == FileRead::Missing)
        return underWay && backupRead == FileRead::Read ? leaveToTheUser() : GiveBack::GivenBack;
    // The backup goes only at the end of a give-back: whatever the file holds now came after it,
    // and a warning would name a backup that is gone.
    if (backupRead == FileRead::Missing) {
        if (isOurs(current, QByteArray(), underWay))
            logger.error() << "Cannot restore" << resolvConfPath << "the backup is missing";
        return GiveBack::GivenBack;
    }
    if (current == backup)
        return GiveBack::GivenBack;
    if (isOurs(current, backup, underWay))
        return copyBackupBack(backup, marked) ? GiveBack::GivenBack : GiveBack::Failed;
    // A file that a cut write of ours can have left, where no write is known: the user's, with the
    // backup kept in case it was ours after all.
    if (underWay || isCutWrite(current, backup))
        return leaveToTheUser();
    return GiveBack::GivenBack;
}
} // namespace

GiveBack restoreResolvConfSync()
{
    const GiveBack result = giveBackResolvConf();
    if (result != GiveBack::Failed) {
        // Whatever mark is left in the record now belongs to no write of this process.
        writeUnderWay = false;
        outlivedRecord = persistedRecord(resolvConfTag);
    }
    return result;
}

void forgetOutlivedMark()
{
    outlivedRecord = QJsonObject();
}

bool writeResolvConf(const QList<QHostAddress>& servers)
{
    QByteArray current;
    const FileRead currentRead = readRegularFile(resolvConfPath, Links::Follow, maxResolvConfSize, current);
    if (currentRead != FileRead::Read) {
        if (currentRead == FileRead::Missing)
            logger.error() << "Cannot read" << resolvConfPath;
        return false;
    }

    // The backup of an earlier hand-over that was never given back still holds the user's file
    // while the file is ours; otherwise the record is stale, and the file now there is the one to
    // keep.
    const QJsonObject record = persistedRecord(resolvConfTag);
    const bool recorded = !record.isEmpty();
    const bool marked = isMarked(record);
    bool keepBackup = false;
    if (recorded) {
        QByteArray backup;
        const FileRead backupRead = readRegularFile(backupPath(), Links::Refuse, maxResolvConfSize, backup);
        if (backupRead == FileRead::Failed)
            return false;
        keepBackup = backupRead == FileRead::Read && isOurs(current, backup, knownUnderWay(record));
    }
    if (!keepBackup) {
        if (current.startsWith(resolvConfHeader)) {
            // Our own text from a run whose record is gone: as a backup it would replace the user's file.
            logger.warning() << resolvConfPath << "already holds our servers, the backup is left as it is";
        } else {
            QDir().mkpath(QString::fromLatin1(DnsStateFile::stateDir));
            QString cause;
            if (!saveRegularFile(backupPath(), current, cause)) {
                logger.error() << "Cannot save" << resolvConfPath + QLatin1Char(':') << cause;
                return false;
            }
        }
        if (!writeMark())
            return false;
    } else if (!marked) {
        // Best effort: the record is there already, and this process knows of the write all the same.
        writeMark();
    }
    startWrite();

    QByteArray content(resolvConfHeader);
    for (const QHostAddress& server : servers)
        content += "nameserver " + server.toString().toLatin1() + '\n';
    QString cause;
    if (rewriteRegularFile(resolvConfPath, content, cause)) {
        clearMark();
        return true;
    }
    logger.error() << "Cannot write" << resolvConfPath + QLatin1Char(':') << cause;
    // The file may now be empty or cut short: put the user's text back at once. The record stays
    // for the give-back, without the mark once the copy is done.
    if (restoreResolvConfSync() == GiveBack::GivenBack)
        clearMark();
    return false;
}
