// The resolv.conf back end: the file is rewritten in place after a one-time backup, and the backup
// goes back only over what our own writes can have left in the file.
#include "dns/dnsfiles.h"
#include "dns/dnsstatefile.h"
#include "dns/dnsutilslinux.h"
#include "runtime/logger.h"

#include <QDir>
#include <QFile>

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));

const QString resolvConfPath = QStringLiteral("/etc/resolv.conf");
constexpr char resolvConfHeader[]
    = "# Written by Norvane while it is connected. The original comes back at disconnect.\n";
const QString resolvConfTag = QStringLiteral("resolvconf");
// resolv.conf is a few hundred bytes; the limit only keeps a runaway file out of memory.
constexpr qint64 maxResolvConfSize = 1024 * 1024;

// Set in the record before the backup is copied back: a copy cut short leaves a prefix of the
// user's text, which the header test alone would call foreign.
constexpr char overwriteKey[] = "overwriteResolvConf";

QString backupPath()
{
    return QString::fromLatin1(DnsStateFile::backupPath);
}

// A rewrite interrupted after its truncation leaves an empty file or a cut-off header.
bool holdsOurText(const QByteArray& content)
{
    const QByteArray header(resolvConfHeader);
    return content.startsWith(header) || header.startsWith(content);
}

// A copy back cut short. Where the state directory could take no mark, only the text itself tells
// after a crash, and the start of the backup is nothing a user writes.
bool isCutCopy(const QByteArray& current, const QByteArray& backup)
{
    return !current.isEmpty() && current.size() < backup.size() && backup.startsWith(current);
}

// What our own writes can leave: the hand-over's text cut anywhere, and the backup cut anywhere.
bool isOurs(const QByteArray& current, const QByteArray& backup)
{
    return holdsOurText(current) || isCutCopy(current, backup);
}

// The mark of a copy under way as this process knows it, for when the state directory is full or
// read-only and the record could not take it.
bool copyUnderWay = false;

bool recordMarked()
{
    return persistedRecord(resolvConfTag).value(QLatin1String(overwriteKey)).toBool();
}

bool copyingBack()
{
    return copyUnderWay || recordMarked();
}

// Only a crash during the copy needs the mark, so a state directory that is full or read-only
// must not keep the user's file from coming back.
bool copyBackupBack(const QByteArray& backup, bool alreadyMarked)
{
    if (!alreadyMarked)
        writePersistentState(resolvConfTag, QJsonObject { { QLatin1String(overwriteKey), true } });
    copyUnderWay = true;
    QString cause;
    if (!rewriteRegularFile(resolvConfPath, backup, cause)) {
        logger.error() << "Cannot restore" << resolvConfPath + QLatin1Char(':') << cause;
        return false;
    }
    return true;
}

GiveBack leaveToTheUser()
{
    copyUnderWay = false;
    logger.warning() << resolvConfPath << "has changed since the hand-over and is left as it is; the earlier"
                     << "file stays in" << backupPath();
    return GiveBack::LeftToTheUser;
}
} // namespace

GiveBack restoreResolvConfSync()
{
    const bool marked = copyingBack();
    QByteArray current;
    const FileRead currentRead = readRegularFile(resolvConfPath, Links::Follow, maxResolvConfSize, current);
    if (currentRead == FileRead::Failed)
        return GiveBack::Failed;
    if (currentRead == FileRead::Missing)
        return marked ? leaveToTheUser() : GiveBack::GivenBack;

    QByteArray backup;
    const FileRead backupRead = readRegularFile(backupPath(), Links::Refuse, maxResolvConfSize, backup);
    if (!marked && !holdsOurText(current) && !(backupRead == FileRead::Read && isCutCopy(current, backup)))
        return GiveBack::GivenBack;
    if (backupRead == FileRead::Failed)
        return GiveBack::Failed;
    if (backupRead == FileRead::Missing) {
        if (!holdsOurText(current))
            return leaveToTheUser();
        logger.error() << "Cannot restore" << resolvConfPath << "the backup is missing";
        copyUnderWay = false;
        return GiveBack::GivenBack;
    }
    if (current != backup) {
        if (!isOurs(current, backup))
            return leaveToTheUser();
        if (!copyBackupBack(backup, recordMarked()))
            return GiveBack::Failed;
    }
    copyUnderWay = false;
    return GiveBack::GivenBack;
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

    // The backup of an earlier hand-over that was never given back still holds the user's file;
    // a record whose file is no longer ours is stale, and the file now there is the one to keep.
    const bool recorded = !persistedRecord(resolvConfTag).isEmpty();
    bool keepBackup = false;
    if (recorded) {
        QByteArray backup;
        const FileRead backupRead = readRegularFile(backupPath(), Links::Refuse, maxResolvConfSize, backup);
        if (backupRead == FileRead::Failed)
            return false;
        keepBackup = backupRead == FileRead::Read && isOurs(current, backup);
    }
    const bool oursWithoutBackup = !keepBackup && current.startsWith(resolvConfHeader);
    if (oursWithoutBackup) {
        // Our own text from a run whose record is gone: as a backup it would replace the user's file.
        logger.warning() << resolvConfPath << "already holds our servers, the backup is left as it is";
    } else if (!keepBackup) {
        QDir().mkpath(QString::fromLatin1(DnsStateFile::stateDir));
        QString cause;
        if (!saveRegularFile(backupPath(), current, cause)) {
            logger.error() << "Cannot save" << resolvConfPath + QLatin1Char(':') << cause;
            return false;
        }
        copyUnderWay = false;
    }
    if (!keepBackup && !writePersistentState(resolvConfTag, QJsonObject()))
        return false;

    QByteArray content(resolvConfHeader);
    for (const QHostAddress& server : servers)
        content += "nameserver " + server.toString().toLatin1() + '\n';
    QString cause;
    if (rewriteRegularFile(resolvConfPath, content, cause))
        return true;
    logger.error() << "Cannot write" << resolvConfPath + QLatin1Char(':') << cause;
    // The file may now be empty or cut short: put the user's text back at once. The record stays
    // for the give-back, without the mark once the copy is done.
    if (restoreResolvConfSync() == GiveBack::GivenBack && recordMarked())
        writePersistentState(resolvConfTag, QJsonObject());
    return false;
}
