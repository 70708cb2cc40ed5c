#pragma once

#include <QByteArray>
#include <QDBusMessage>
#include <QObject>
#include <QtGlobal>

#include <functional>

class QLocalSocket;

// The peer process of a control-socket connection, as the kernel saw it at connect().
struct ClientCredentials {
    qint32 pid = 0;
    quint32 uid = 0;
    // Clock ticks since boot; 0 when the stat file yields none.
    quint64 startTime = 0;
};

enum class AuthorizationVerdict {
    Allowed,
    Refused,
    // polkit itself said no, as opposed to a peer that is gone or a polkit that did not answer.
    RefusedByPolkit,
};

using AuthorizationCallback
    = std::function<void(AuthorizationVerdict verdict, const ClientCredentials& credentials)>;

// Decides once per accepted socket. The callback runs exactly once, before the return for root and for
// refusals that need no polkit call, else from the event loop; never when `context` is destroyed first.
// The credentials it gets are those that were authorised: the connection keeps them for its re-checks.
void authorizeConnection(QLocalSocket* socket, QObject* context, AuthorizationCallback callback);

using RecheckCallback = std::function<void(bool allowed)>;

// Before every command that changes the network, without blocking: the callback runs exactly once, before
// the return for root and for refusals that need no polkit call, else from the event loop; never when
// `context` is destroyed first. Refused as soon as the peer's pid no longer belongs to the process that
// `granted` describes.
void recheckAuthorization(
    QLocalSocket* socket, const ClientCredentials& granted, QObject* context, RecheckCallback callback);

bool readClientCredentials(QLocalSocket* socket, ClientCredentials& credentials);
// Only the uid of the peer of a connected descriptor, without looking at its process.
bool readPeerUid(int descriptor, quint32& uid);
quint64 processStartTime(int pid);
// Field 22 of a "/proc/PID/stat" text; 0 when there is none.
quint64 startTimeFromStat(const QByteArray& stat);
bool isSameProcess(const ClientCredentials& credentials);
QDBusMessage buildCheckAuthorization(const ClientCredentials& credentials);
