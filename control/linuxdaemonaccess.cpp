/*
 * Reads a Unix-socket peer's pid and uid with SO_PEERCRED, pins that process by the start time in
 * /proc/<pid>/stat, and asks polkit's CheckAuthorization over D-Bus whether it may use the control
 * action. The subject and result structures are marshalled by hand. authorizeConnection gives a
 * three-way verdict for a new peer, and recheckAuthorization gives a yes or no before a later
 * command. Root is allowed at once, without polkit. Any other uid is checked through
 * PolkitCheckQueue, whose callbacks read a null watcher as the peer having gone.
 */
#include "control/linuxdaemonaccess.h"

#include "control/polkitcheckqueue.h"
#include "runtime/logger.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QLocalSocket>
#include <QMap>
#include <QString>
#include <QVariant>

#include <sys/socket.h>

namespace {

Logger logger(QStringLiteral("LinuxDaemonAccess"));

const QString polkitAction = QStringLiteral("com.norvane.Norvane.control");

// The polkit subject as a D-Bus structure: a kind string and a map of string keys to variants.
struct PolkitSubject {
    QString kind;
    QMap<QString, QVariant> details;
};

struct PolkitResult {
    bool isAuthorized = false;
    bool isChallenge = false;
    QMap<QString, QString> details;
};

} // namespace

Q_DECLARE_METATYPE(PolkitSubject)
Q_DECLARE_METATYPE(PolkitResult)

namespace {

// Each detail is wrapped in QDBusVariant so that it goes out as a variant, whatever its Qt type.
QDBusArgument& operator<<(QDBusArgument& argument, const PolkitSubject& subject)
{
    argument.beginStructure();
    argument << subject.kind;
    argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
    for (auto it = subject.details.cbegin(); it != subject.details.cend(); ++it) {
        argument.beginMapEntry();
        argument << it.key() << QDBusVariant(it.value());
        argument.endMapEntry();
    }
    argument.endMap();
    argument.endStructure();
    return argument;
}

// Clears the details before reading, so that a reused object keeps no keys from an earlier reply.
const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitSubject& subject)
{
    argument.beginStructure();
    argument >> subject.kind;
    subject.details.clear();
    argument.beginMap();
    while (!argument.atEnd()) {
        QString key;
        QDBusVariant value;
        argument.beginMapEntry();
        argument >> key >> value;
        argument.endMapEntry();
        subject.details.insert(key, value.variant());
    }
    argument.endMap();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const PolkitResult& result)
{
    argument.beginStructure();
    argument << result.isAuthorized << result.isChallenge;
    argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    for (auto it = result.details.cbegin(); it != result.details.cend(); ++it) {
        argument.beginMapEntry();
        argument << it.key() << it.value();
        argument.endMapEntry();
    }
    argument.endMap();
    argument.endStructure();
    return argument;
}

// Reads the two flags in the order the writer puts them, then the string-to-string details map.
const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitResult& result)
{
    argument.beginStructure();
    argument >> result.isAuthorized >> result.isChallenge;
    result.details.clear();
    argument.beginMap();
    while (!argument.atEnd()) {
        QString key;
        QString value;
        argument.beginMapEntry();
        argument >> key >> value;
        argument.endMapEntry();
        result.details.insert(key, value);
    }
    argument.endMap();
    argument.endStructure();
    return argument;
}

bool typesRegistered = false;

// Every custom type must be registered before QVariant::fromValue(subject) is marshalled or a
// reply is read as PolkitResult. buildCheckAuthorization calls this before each message; the flag
// makes every call after the first return at once.
void registerPolkitTypes()
{
    if (typesRegistered)
        return;
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<PolkitResult>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    typesRegistered = true;
}

void logProcessGone(quint32 uid)
{
    logger.error() << "Refusing uid" << uid << ": its process is gone";
}

void logNoAnswer(quint32 uid, const QString& errorText)
{
    logger.error() << "Refusing uid" << uid << ", polkit did not answer:" << errorText;
}

// Fails when getsockopt fails, returns a short structure, or reports no positive pid. The pid and
// uid are those of the process that connected.
bool readPeerCredentials(int descriptor, ucred& peer)
{
    socklen_t length = sizeof(peer);
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof(peer)
        && peer.pid > 0;
}

} // namespace

// Leaves uid untouched on failure, so callers start it at 0 and check the result.
bool readPeerUid(int descriptor, quint32& uid)
{
    ucred peer {};
    if (!readPeerCredentials(descriptor, peer))
        return false;
    uid = peer.uid;
    return true;
}

bool readClientCredentials(QLocalSocket* socket, ClientCredentials& credentials)
{
    ucred peer {};
    if (!readPeerCredentials(static_cast<int>(socket->socketDescriptor()), peer))
        return false;
    credentials.pid = peer.pid;
    credentials.uid = peer.uid;
    // A start time of 0 means /proc could not be read. isSameProcess refuses such credentials.
    credentials.startTime = processStartTime(peer.pid);
    return true;
}

// Example: "42 (a) b) S 1 ..." ends its name at the last ')'. mid(nameEnd + 2) skips ") ", so
// field 0 is the state "S", and index 19 is the start-time field. A stat line with 19 or fewer
// fields after the name yields 0, as does a field that does not parse.
quint64 startTimeFromStat(const QByteArray& stat)
{
    // The process name may hold blanks and parentheses; only the last ')' ends it.
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    if (fields.size() <= 19)
        return 0;
    bool ok = false;
    const quint64 ticks = fields.at(19).toULongLong(&ok, 10);
    return ok ? ticks : 0;
}

// Returns 0 when the process no longer exists and its stat file cannot be opened.
quint64 processStartTime(int pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return startTimeFromStat(file.readAll());
}

// A pid can be reused by a new process. A matching start time ties it to the authorised one, and
// the owner of /proc/<pid> must still be the recorded uid.
bool isSameProcess(const ClientCredentials& credentials)
{
    if (credentials.startTime == 0)
        return false;
    if (processStartTime(credentials.pid) != credentials.startTime)
        return false;
    const QFileInfo processDir(QStringLiteral("/proc/%1").arg(credentials.pid));
    return processDir.exists() && processDir.ownerId() == credentials.uid;
}

// The subject is a unix-process with pid as uint32, start-time as uint64 and uid as int32. The
// action follows, then an empty details map, the flags, and an empty string.
QDBusMessage buildCheckAuthorization(const ClientCredentials& credentials)
{
    registerPolkitTypes();

    PolkitSubject subject;
    subject.kind = QStringLiteral("unix-process");
    subject.details.insert(QStringLiteral("pid"), QVariant::fromValue(static_cast<quint32>(credentials.pid)));
    subject.details.insert(QStringLiteral("start-time"), QVariant::fromValue(credentials.startTime));
    subject.details.insert(QStringLiteral("uid"), QVariant::fromValue(static_cast<qint32>(credentials.uid)));

    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
        QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
        QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("CheckAuthorization"));
    // Flags 0: a daemon has no one to show an authentication dialog to.
    message << QVariant::fromValue(subject) << polkitAction << QVariant::fromValue(QMap<QString, QString>())
            << static_cast<quint32>(0) << QString();
    return message;
}

// For unreadable credentials, root, or a process already gone, the callback runs before this
// returns. Otherwise it runs when the queue delivers polkit's answer, with context bounding its
// lifetime.
void authorizeConnection(QLocalSocket* socket, QObject* context, AuthorizationCallback callback)
{
    ClientCredentials credentials;
    if (!readClientCredentials(socket, credentials)) {
        logger.error() << "Refusing a connection whose credentials cannot be read";
        // The callback still receives whatever credentials were filled in, here the defaults.
        callback(AuthorizationVerdict::Refused, credentials);
        return;
    }
    if (credentials.uid == 0) {
        callback(AuthorizationVerdict::Allowed, credentials);
        return;
    }
    if (!isSameProcess(credentials)) {
        logProcessGone(credentials.uid);
        callback(AuthorizationVerdict::Refused, credentials);
        return;
    }

    PolkitCheckQueue::instance().ask(credentials, PolkitCheckQueue::Kind::Connect, context,
        [credentials, callback](QDBusPendingCallWatcher* finished) {
            if (!finished) {
                logProcessGone(credentials.uid);
                callback(AuthorizationVerdict::Refused, credentials);
                return;
            }
            // The reply is converted with the operators registered above. A D-Bus error means
            // polkit gave no answer, which counts as a refusal.
            const QDBusPendingReply<PolkitResult> reply = *finished;
            if (reply.isError()) {
                logNoAnswer(credentials.uid, reply.error().message());
                callback(AuthorizationVerdict::Refused, credentials);
                return;
            }
            const bool authorized = reply.value().isAuthorized;
            // A yes is only good for the process it was asked about.
            if (authorized && isSameProcess(credentials)) {
                callback(AuthorizationVerdict::Allowed, credentials);
                return;
            }
            logger.warning() << "polkit refused uid" << credentials.uid;
            // Only polkit's own "no" yields RefusedByPolkit. The server passes that to
            // admission.finished as its back-off flag, while a yes for a process that has since
            // changed is a plain Refused.
            callback(authorized ? AuthorizationVerdict::Refused : AuthorizationVerdict::RefusedByPolkit,
                credentials);
        });
}

// Before asking polkit again, the socket must still report exactly the pid, uid and start time
// that were first authorised.
void recheckAuthorization(
    QLocalSocket* socket, const ClientCredentials& granted, QObject* context, RecheckCallback callback)
{
    ClientCredentials current;
    if (!readClientCredentials(socket, current)) {
        callback(false);
        return;
    }
    // Root is answered before this returns, which is why the connection's recheckDone enqueues
    // root's command for a later turn.
    if (current.uid == 0) {
        callback(true);
        return;
    }
    // The socket's credentials name the pid that connected; once that process is gone the pid may belong
    // to another process, so the start time must still be the one that was authorised.
    if (current.pid != granted.pid || current.uid != granted.uid || current.startTime != granted.startTime
        || !isSameProcess(granted)) {
        callback(false);
        return;
    }

    // Asks about the granted credentials, not the current ones, so the question always concerns
    // the process that was first allowed.
    PolkitCheckQueue::instance().ask(granted, PolkitCheckQueue::Kind::Recheck, context,
        [granted, callback](QDBusPendingCallWatcher* finished) {
            // The peer ended while its check waited: refused, as it would have been before.
            if (!finished) {
                callback(false);
                return;
            }
            const QDBusPendingReply<PolkitResult> reply = *finished;
            if (reply.isError()) {
                logNoAnswer(granted.uid, reply.error().message());
                callback(false);
                return;
            }
            // The process check runs again after the answer, as in authorizeConnection, because
            // polkit may have answered for a process that has since gone.
            if (reply.value().isAuthorized && isSameProcess(granted)) {
                callback(true);
                return;
            }
            logger.warning() << "polkit no longer allows uid" << granted.uid
                             << "(another user's session is active?)";
            callback(false);
        });
}
