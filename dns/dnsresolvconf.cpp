#include "dns/dnsresolvconf.h"

#include "dns/dnsbackend.h"
#include "dns/dnsfiles.h"
#include "dns/dnsstatefile.h"
#include "runtime/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include <sys/stat.h>

namespace {
Logger logger(QStringLiteral("DnsUtilsLinux"));

const QString resolvConf = QString::fromLatin1(resolvConfPath);
constexpr char resolvConfHeader[]
    = "# Written by Norvane while it is connected. The original comes back at disconnect.\n";
const QString resolvConfTag = backendTag(DnsBackend::ResolvConf);
// resolv.conf is a few hundred bytes; the limit only keeps a runaway file out of memory.
constexpr qint64 maxResolvConfSize = 1024 * 1024;

// Set in the record before each write of ours to the file (the rewrite and the copy back) and
// cleared once it is done. What an interrupted write leaves, an empty file, a cut header or a cut
// copy of the backup, is also what an administrator writes who empties the file or deletes its last
// lines: only the mark tells the two apart after a crash.
constexpr char overwriteKey[] = "overwriteResolvConf";

// The file that the hand-over writes: the target of the link when resolv.conf is one, by its path
// and by the device and inode it has (as texts: JSON numbers lose 64-bit values), and whether the
// hand-over made it because there was none. Records of an older run have none of these, and the
// give-back then goes by /etc/resolv.conf alone.
constexpr char fileKey[] = "resolvConfFile";
constexpr char deviceKey[] = "device";
constexpr char inodeKey[] = "inode";
constexpr char createdKey[] = "createdResolvConf";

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

QJsonObject fileFields(const QJsonObject& record)
{
    QJsonObject fields;
    for (const char* key : { fileKey, deviceKey, inodeKey, createdKey }) {
        if (record.contains(QLatin1String(key)))
            fields.insert(QLatin1String(key), record.value(QLatin1String(key)));
    }
    return fields;
}

QJsonObject withIdentity(QJsonObject fields, const FileIdentity& identity)
{
    fields.insert(QLatin1String(deviceKey), QString::number(identity.device));
    fields.insert(QLatin1String(inodeKey), QString::number(identity.inode));
    return fields;
}

FileIdentity recordedIdentity(const QJsonObject& record)
{
    return FileIdentity { record.value(QLatin1String(deviceKey)).toString().toULongLong(),
        record.value(QLatin1String(inodeKey)).toString().toULongLong(), 0 };
}

// The file that /etc/resolv.conf leads to, also through a link that leads nowhere yet.
QString targetPath()
{
    const QFileInfo info(resolvConf);
    if (!info.isSymLink())
        return resolvConf;
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.symLinkTarget() : canonical;
}

bool leadsToRecordedFile(const QJsonObject& record)
{
    const QString file = record.value(QLatin1String(fileKey)).toString();
    if (file.isEmpty())
        return true;
    const FileIdentity identity = recordedIdentity(record);
    if (identity.isValid())
        return identityOf(resolvConf).isSameFile(identity);
    return targetPath() == file;
}

bool writeMark(QJsonObject fields)
{
    fields.insert(QLatin1String(overwriteKey), true);
    return writePersistentState(resolvConfTag, fields);
}

void clearMark(const QJsonObject& fields)
{
    writeUnderWay = false;
    outlivedRecord
        = writePersistentState(resolvConfTag, fields) ? QJsonObject() : persistedRecord(resolvConfTag);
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

bool copyBackupBack(const QString& path, const QByteArray& backup, const QJsonObject& record, bool marked)
{
    // Only a crash during the copy needs the mark, so a state directory that is full or read-only
    // must not keep the user's file from coming back.
    if (!marked)
        writeMark(fileFields(record));
    startWrite();
    QString cause;
    if (!rewriteRegularFile(path, backup, cause)) {
        logger.error() << "Cannot restore" << path + QLatin1Char(':') << cause;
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

GiveBack keepBackupIfAny()
{
    QByteArray backup;
    switch (readRegularFile(backupPath(), Links::Refuse, maxResolvConfSize, backup)) {
    case FileRead::Read:
        return leaveToTheUser();
    case FileRead::Missing:
        return GiveBack::GivenBack;
    case FileRead::Failed:
        break;
    }
    return GiveBack::Failed;
}

GiveBack giveBackResolvConf()
{
    const QJsonObject record = persistedRecord(resolvConfTag);
    const bool marked = isMarked(record);
    const bool underWay = knownUnderWay(record);
    const bool created = record.value(QLatin1String(createdKey)).toBool();

    // The file that the hand-over wrote, also when resolv.conf leads elsewhere now (a link flipped
    // by another tool, or a file put in its place).
    const bool sameFile = leadsToRecordedFile(record);
    const QString path = sameFile ? resolvConf : record.value(QLatin1String(fileKey)).toString();
    if (!sameFile) {
        const FileIdentity identity = recordedIdentity(record);
        if (identity.isValid() && !identityOf(path).isSameFile(identity))
            return created ? GiveBack::GivenBack : keepBackupIfAny();
    }

    QByteArray current;
    const FileRead currentRead = readRegularFile(path, Links::Follow, maxResolvConfSize, current);
    if (currentRead == FileRead::Failed)
        return GiveBack::Failed;
    if (created) {
        if (currentRead == FileRead::Missing || !isOurs(current, QByteArray(), underWay))
            return GiveBack::GivenBack;
        // There was none before: the host ends as it began, and a link stays as it was.
        const QString made = sameFile ? targetPath() : path;
        if (!QFile::remove(made)) {
            logger.error() << "Cannot remove" << made;
            return GiveBack::Failed;
        }
        return GiveBack::GivenBack;
    }

    QByteArray backup;
    const FileRead backupRead = readRegularFile(backupPath(), Links::Refuse, maxResolvConfSize, backup);
    // The backup is needed only to be put back; a file that is the user's stays whatever it is.
    if (backupRead == FileRead::Failed)
        return current.startsWith(resolvConfHeader) || underWay ? GiveBack::Failed : GiveBack::GivenBack;

    // Our writes never remove the file: someone else did, and the earlier file is theirs to have.
    if (currentRead == FileRead::Missing)
        return backupRead == FileRead::Read ? leaveToTheUser() : GiveBack::GivenBack;
    // The backup goes only at the end of a give-back: whatever the file holds now came after it,
    // and a warning would name a backup that is gone.
    if (backupRead == FileRead::Missing) {
        if (isOurs(current, QByteArray(), underWay))
            logger.error() << "Cannot restore" << resolvConfPath << "the backup is missing";
        return GiveBack::GivenBack;
    }
    if (current == backup)
        return GiveBack::GivenBack;
    if (isOurs(current, backup, underWay)) {
        if (!copyBackupBack(path, backup, record, marked))
            return GiveBack::Failed;
        if (!sameFile)
            logger.info() << resolvConfPath
                          << "leads to another file now, which is left as it is; the earlier"
                          << "file is back in" << path;
        return GiveBack::GivenBack;
    }
    // Someone else's file, also one that a cut write of ours can have left where no write is known:
    // it stays, and the earlier file is kept where the user finds it.
    return leaveToTheUser();
}

// The record of a hand-over whose file the next one does not keep goes back first: its backup
// holds another file than the one there now.
bool giveBackFirst()
{
    const GiveBack result = restoreResolvConfSync();
    if (result == GiveBack::Failed)
        return false;
    if (result == GiveBack::GivenBack)
        QFile::remove(backupPath());
    return dropPersistentRecord(resolvConfTag);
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
    QJsonObject record = persistedRecord(resolvConfTag);
    if (!record.isEmpty() && !leadsToRecordedFile(record)) {
        if (!giveBackFirst())
            return false;
        record = QJsonObject();
    }

    QByteArray current;
    const FileRead currentRead = readRegularFile(resolvConf, Links::Follow, maxResolvConfSize, current);
    if (currentRead == FileRead::Failed)
        return false;
    // No file, or a link that leads nowhere: the tunnel's file is made for the connection.
    const bool missing = currentRead == FileRead::Missing;

    // The record of an earlier hand-over that was never given back still holds what was there
    // before while the file is ours; otherwise it is stale, and the file now there is the one to
    // keep.
    const bool marked = isMarked(record);
    bool keepRecord = false;
    if (!record.isEmpty() && !missing) {
        if (record.value(QLatin1String(createdKey)).toBool()) {
            keepRecord = isOurs(current, QByteArray(), knownUnderWay(record));
        } else {
            QByteArray backup;
            const FileRead backupRead
                = readRegularFile(backupPath(), Links::Refuse, maxResolvConfSize, backup);
            if (backupRead == FileRead::Failed)
                return false;
            keepRecord = backupRead == FileRead::Read && isOurs(current, backup, knownUnderWay(record));
        }
    }
    if (!record.isEmpty() && !keepRecord) {
        if (!giveBackFirst())
            return false;
        record = QJsonObject();
    }

    QJsonObject fields;
    if (keepRecord) {
        fields = fileFields(record);
        // Best effort: the record is there already, and this process knows of the write all the same.
        if (!marked)
            writeMark(fields);
    } else {
        fields.insert(QLatin1String(fileKey), targetPath());
        const FileIdentity identity = identityOf(resolvConf);
        if (missing) {
            fields.insert(QLatin1String(createdKey), true);
        } else if (current.startsWith(resolvConfHeader)) {
            // Our own text from a run whose record is gone: as a backup it would replace the user's file.
            logger.warning() << resolvConfPath << "already holds our servers, the backup is left as it is";
        } else {
            QDir().mkpath(QString::fromLatin1(DnsStateFile::stateDir));
            QString cause;
            if (!saveRegularFile(backupPath(), current, cause, identity.mode)) {
                logger.error() << "Cannot save" << resolvConfPath + QLatin1Char(':') << cause;
                return false;
            }
        }
        if (identity.isValid())
            fields = withIdentity(fields, identity);
        if (!writeMark(fields))
            return false;
    }
    startWrite();

    QByteArray content(resolvConfHeader);
    for (const QHostAddress& server : servers)
        content += "nameserver " + server.toString().toLatin1() + '\n';
    QString cause;
    FileIdentity written;
    if (rewriteRegularFile(resolvConf, content, cause, missing ? Create::Missing : Create::No, &written)) {
        clearMark(withIdentity(fields, written));
        return true;
    }
    logger.error() << "Cannot write" << resolvConfPath + QLatin1Char(':') << cause;
    // The file may now be empty or cut short: put the user's text back at once. The record stays
    // for the give-back, without the mark once the copy is done.
    if (restoreResolvConfSync() == GiveBack::GivenBack)
        clearMark(written.isValid() ? withIdentity(fields, written) : fields);
    return false;
}
