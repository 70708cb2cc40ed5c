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
// Where the tunnel's file, or the link that goes back, is made before it is renamed over
// /etc/resolv.conf: a name of our own, so that whatever a crash leaves there is ours to remove.
const QString stagedPath = QStringLiteral("/etc/resolv.conf.norvane");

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
// The text of a link that led into a folder that is gone: the tunnel's file took its place, and
// the link comes back at the give-back.
constexpr char linkKey[] = "resolvConfLink";

QString backupPath()
{
    return QString::fromLatin1(DnsStateFile::backupPath);
}

QString keptPath()
{
    return QString::fromLatin1(DnsStateFile::keptPath);
}

bool isMarked(const QJsonObject& record)
{
    return record.value(QLatin1String(overwriteKey)).toBool();
}

QJsonObject fileFields(const QJsonObject& record)
{
    QJsonObject fields;
    for (const char* key : { fileKey, deviceKey, inodeKey, createdKey, linkKey }) {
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

// Whether an opened file is the one that the record names. Device numbers are handed out as file
// systems are mounted (btrfs, overlay and others number them anew at each boot), so device and
// inode say it only within the boot that recorded them; after a reboot, and in a record without
// them, the path does. A record of an older run names no file: /etc/resolv.conf is it.
bool isRecordedFile(const QJsonObject& record, const RegularFile& file)
{
    const FileIdentity identity = recordedIdentity(record);
    if (identity.isValid() && record.value(QLatin1String("bootId")).toString() == currentBootId())
        return file.identity().isSameFile(identity);
    const QString recorded = record.value(QLatin1String(fileKey)).toString();
    return recorded.isEmpty() || file.path() == recorded;
}

bool writeMark(QJsonObject fields)
{
    fields.insert(QLatin1String(overwriteKey), true);
    return writePersistentState(resolvConfTag, fields);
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

// resolv.conf, or the file it leads to, opened once for all that follows.
FileRead openLogged(const QString& path, Links links, RegularFile& file)
{
    QString cause;
    const FileRead opened = file.open(path, links, cause);
    if (opened == FileRead::Failed)
        logger.error() << "Cannot read" << path + QLatin1Char(':') << cause;
    return opened;
}

bool readLogged(const RegularFile& file, const QString& path, QByteArray& content)
{
    QString cause;
    if (file.read(maxResolvConfSize, content, cause))
        return true;
    logger.error() << "Cannot read" << path + QLatin1Char(':') << cause;
    return false;
}

// A link at /etc/resolv.conf that leads into a folder that is gone (a disabled resolver's folder
// under /run, after a reboot): nothing can be made at its target. Its text, empty otherwise.
QByteArray linkIntoMissingFolder()
{
    const QFileInfo info(resolvConf);
    if (!info.isSymLink() || info.exists())
        return QByteArray();
    if (QFileInfo(QFileInfo(info.symLinkTarget()).absolutePath()).isDir())
        return QByteArray();
    return linkText(resolvConf);
}

QByteArray contentFor(const QList<QHostAddress>& servers)
{
    QByteArray content(resolvConfHeader);
    for (const QHostAddress& server : servers)
        content += "nameserver " + server.toString().toLatin1() + '\n';
    return content;
}
} // namespace

void ResolvConfFile::startWrite()
{
    writeUnderWay = true;
    outlivedRecord = QJsonObject();
}

bool ResolvConfFile::knownUnderWay(const QJsonObject& record) const
{
    return writeUnderWay || (isMarked(record) && record != outlivedRecord);
}

void ResolvConfFile::clearMark(const QJsonObject& fields)
{
    writeUnderWay = false;
    outlivedRecord
        = writePersistentState(resolvConfTag, fields) ? QJsonObject() : persistedRecord(resolvConfTag);
}

bool ResolvConfFile::copyBackupBack(RegularFile& file, const QString& shownPath, const QByteArray& backup,
    const QJsonObject& record, bool marked)
{
    // Only a crash during the copy needs the mark, so a state directory that is full or read-only
    // must not keep the user's file from coming back.
    if (!marked)
        writeMark(fileFields(record));
    startWrite();
    QString cause;
    if (!file.rewrite(backup, cause)) {
        logger.error() << "Cannot restore" << shownPath + QLatin1Char(':') << cause;
        return false;
    }
    return true;
}

GiveBack ResolvConfFile::giveBackFile(const QJsonObject& record)
{
    const bool marked = isMarked(record);
    const bool underWay = knownUnderWay(record);
    const bool created = record.value(QLatin1String(createdKey)).toBool();
    const QString recordedPath = record.value(QLatin1String(fileKey)).toString();

    // The file that the hand-over wrote, also when resolv.conf leads elsewhere now (a link flipped
    // by another tool, or a file put in its place). It is checked, read and written through one
    // descriptor, so that a swap meanwhile cannot put the backup into another file.
    RegularFile file;
    FileRead opened = openLogged(resolvConf, Links::Follow, file);
    if (opened == FileRead::Failed)
        return GiveBack::Failed;
    const bool sameFile = opened == FileRead::Read && isRecordedFile(record, file);
    const QString path = sameFile || recordedPath.isEmpty() ? resolvConf : recordedPath;
    if (!sameFile && !recordedPath.isEmpty()) {
        opened = openLogged(recordedPath, Links::Follow, file);
        if (opened == FileRead::Failed)
            return GiveBack::Failed;
        if (opened == FileRead::Read && !isRecordedFile(record, file))
            return created ? GiveBack::GivenBack : keepBackupIfAny();
    }

    QByteArray current;
    if (opened == FileRead::Read && !readLogged(file, path, current))
        return GiveBack::Failed;
    if (created) {
        if (opened == FileRead::Missing || !isOurs(current, QByteArray(), underWay))
            return GiveBack::GivenBack;
        // There was none before: the host ends as it began, and a link stays as it was.
        QString cause;
        if (!file.remove(cause)) {
            logger.error() << "Cannot remove" << file.path() + QLatin1Char(':') << cause;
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
    if (opened == FileRead::Missing)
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
        if (!copyBackupBack(file, path, backup, record, marked))
            return GiveBack::Failed;
        // Replaced while the copy went in: what is there now is someone else's, and the copy went
        // into a file that nobody reads.
        if (!file.isLinked())
            return leaveToTheUser();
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

GiveBack ResolvConfFile::giveBackLink(const QJsonObject& record)
{
    removeStaged(stagedPath);
    // A link there is the user's, not yet replaced or back already, or another tool's now.
    if (QFileInfo(resolvConf).isSymLink())
        return GiveBack::GivenBack;
    RegularFile file;
    const FileRead opened = openLogged(resolvConf, Links::Refuse, file);
    if (opened != FileRead::Read)
        return opened == FileRead::Missing ? GiveBack::GivenBack : GiveBack::Failed;
    QByteArray current;
    if (!readLogged(file, resolvConf, current))
        return GiveBack::Failed;
    if (!isRecordedFile(record, file) || !isOurs(current, QByteArray(), knownUnderWay(record)))
        return GiveBack::GivenBack;
    QString cause;
    if (!replaceWithLink(resolvConf, stagedPath,
            QFile::encodeName(record.value(QLatin1String(linkKey)).toString()), cause)) {
        logger.error() << "Cannot restore" << resolvConfPath + QLatin1Char(':') << cause;
        return GiveBack::Failed;
    }
    return GiveBack::GivenBack;
}

// The record of a hand-over whose file the next one does not keep goes back first: its backup
// holds another file than the one there now.
bool ResolvConfFile::giveBackFirst()
{
    const GiveBack result = giveBack();
    if (result == GiveBack::Failed)
        return false;
    if (result == GiveBack::GivenBack)
        QFile::remove(backupPath());
    return dropPersistentRecord(resolvConfTag);
}

GiveBack ResolvConfFile::giveBack()
{
    const QJsonObject record = persistedRecord(resolvConfTag);
    const GiveBack result
        = record.contains(QLatin1String(linkKey)) ? giveBackLink(record) : giveBackFile(record);
    if (result != GiveBack::Failed) {
        // Whatever mark is left in the record now belongs to no write of this process.
        writeUnderWay = false;
        outlivedRecord = persistedRecord(resolvConfTag);
    }
    return result;
}

bool ResolvConfFile::handOver(const QList<QHostAddress>& servers)
{
    QJsonObject record = persistedRecord(resolvConfTag);
    // Checked, read and written through one descriptor: a link flipped or a file replaced meanwhile
    // cannot get another file's text overwritten.
    RegularFile file;
    FileRead opened = openLogged(resolvConf, Links::Follow, file);
    if (opened == FileRead::Failed)
        return false;
    if (!record.isEmpty() && (opened == FileRead::Missing || !isRecordedFile(record, file))) {
        file.close();
        if (!giveBackFirst())
            return false;
        record = QJsonObject();
        opened = openLogged(resolvConf, Links::Follow, file);
        if (opened == FileRead::Failed)
            return false;
    }
    const QByteArray content = contentFor(servers);
    // No file, or a link that leads nowhere: the tunnel's file is made for the connection.
    if (opened == FileRead::Missing) {
        const QByteArray link = linkIntoMissingFolder();
        return link.isEmpty() ? makeFile(content) : putInPlaceOfLink(link, content);
    }

    QByteArray current;
    if (!readLogged(file, resolvConf, current))
        return false;
    if (!file.isWritable()) {
        logger.error() << "Cannot write" << resolvConfPath + QLatin1Char(':') << file.refusal();
        return false;
    }

    // The record of an earlier hand-over that was never given back still holds what was there
    // before while the file is ours; otherwise it is stale, and the file now there is the one to
    // keep.
    const bool marked = isMarked(record);
    bool keepRecord = false;
    if (!record.isEmpty()) {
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
        const QString path = file.path();
        fields.insert(
            QLatin1String(fileKey), path.isEmpty() ? QFileInfo(resolvConf).canonicalFilePath() : path);
        const FileIdentity identity = file.identity();
        if (current.startsWith(resolvConfHeader)) {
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
        fields = withIdentity(fields, identity);
        if (!writeMark(fields))
            return false;
    }
    return writeInPlace(file, content, fields);
}

bool ResolvConfFile::writeInPlace(RegularFile& file, const QByteArray& content, const QJsonObject& fields)
{
    startWrite();
    QString cause;
    if (file.rewrite(content, cause)) {
        clearMark(withIdentity(fields, file.identity()));
        return true;
    }
    logger.error() << "Cannot write" << resolvConfPath + QLatin1Char(':') << cause;
    // The file may now be empty or cut short: put the user's text back at once. The record stays
    // for the give-back, without the mark once the copy is done.
    if (giveBack() == GiveBack::GivenBack)
        clearMark(fields);
    return false;
}

// There was no file: it is made where resolv.conf leads, and only there.
bool ResolvConfFile::makeFile(const QByteArray& content)
{
    const QFileInfo info(resolvConf);
    const QString made = info.isSymLink() ? info.symLinkTarget() : resolvConf;
    const QJsonObject fields { { QLatin1String(fileKey), made }, { QLatin1String(createdKey), true } };
    if (!writeMark(fields))
        return false;
    startWrite();
    RegularFile file;
    QString cause;
    if (!file.create(made, cause)) {
        logger.error() << "Cannot write" << resolvConfPath + QLatin1Char(':') << cause;
        clearMark(fields);
        return false;
    }
    return writeInPlace(file, content, withIdentity(fields, file.identity()));
}

// The link's folder is gone, so its target cannot be made: the tunnel's file takes the link's place
// in one rename, and the link comes back the same way. The record goes first, so that whatever a
// crash leaves (the file made beside resolv.conf, or put in the link's place) is given back.
bool ResolvConfFile::putInPlaceOfLink(const QByteArray& link, const QByteArray& content)
{
    const QJsonObject fields { { QLatin1String(fileKey), resolvConf }, { QLatin1String(createdKey), true },
        { QLatin1String(linkKey), QFile::decodeName(link) } };
    if (!writePersistentState(resolvConfTag, fields))
        return false;
    FileIdentity made;
    QString cause;
    if (!replaceWithNewFile(resolvConf, stagedPath, content, made, cause)) {
        logger.error() << "Cannot write" << resolvConfPath + QLatin1Char(':') << cause;
        return false;
    }
    clearMark(withIdentity(fields, made));
    return true;
}
