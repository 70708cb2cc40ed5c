#include "control/daemonlocalserverconnection.h"

#include "control/commandturns.h"
#include "daemon/interfaceconfig.h"
#include "daemon/interfaceconfigreader.h"
#include "runtime/logger.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QLocalSocket>
#include <QMetaObject>

#include <utility>

namespace {

Logger logger(QStringLiteral("DaemonLocalServerConnection"));

constexpr qsizetype maxLineLength = 1048576;
// Replies wait in memory while a peer does not read them; one that lets this much pile up is dropped.
constexpr qint64 maxUnsentBytes = 1048576;
// Above this much unsent output no further command is read, so that a client that sends faster than it
// reads is slowed down instead of dropped.
constexpr qint64 pauseReadingAbove = 262144;
// A paused client that takes nothing of its output for this long does not read at all.
constexpr int stallTimeoutMs = 10000;

} // namespace

DaemonLocalServerConnection::DaemonLocalServerConnection(
    QObject* parent, QLocalSocket* socket, const ClientCredentials& credentials)
    : QObject(parent)
    , socket(socket)
    , readBufferSize(socket->readBufferSize())
    , credentials(credentials)
{
    logger.debug() << "Connection created";

    connect(socket, &QLocalSocket::readyRead, this, &DaemonLocalServerConnection::readData);
    connect(socket, &QLocalSocket::bytesWritten, this, &DaemonLocalServerConnection::outputDrained);

    stallTimer.setSingleShot(true);
    stallTimer.setInterval(stallTimeoutMs);
    connect(&stallTimer, &QTimer::timeout, this, [this] {
        logger.error() << "Client does not read its replies, closing the connection";
        closeConnection();
    });

    Daemon* daemon = Daemon::instance();
    connect(daemon, &Daemon::connected, this, &DaemonLocalServerConnection::daemonConnected);
    connect(daemon, &Daemon::disconnected, this, &DaemonLocalServerConnection::daemonDisconnected);
    connect(daemon, &Daemon::backendFailure, this, &DaemonLocalServerConnection::daemonBackendFailure);

    // Whatever the client wrote while it was being authorised raised no readyRead for us.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &DaemonLocalServerConnection::readData, Qt::QueuedConnection);
}

DaemonLocalServerConnection::~DaemonLocalServerConnection()
{
    CommandTurns::instance().remove(this);
    logger.debug() << "Connection released";
}

void DaemonLocalServerConnection::readData()
{
    const LogPeerScope peer(credentials.uid);
    logger.debug() << "Read Data";
    if (phase != Phase::Reading)
        return;
    if (takeInput())
        CommandTurns::instance().enqueue(this, credentials.uid);
}

bool DaemonLocalServerConnection::takeInput()
{
    if (socket->canReadLine()) {
        // Until the line has been carried out the socket takes nothing more from the kernel: the
        // client's further bytes wait there, and so does the end of its input, at which Qt would close
        // the socket before the client got the replies to the lines it sent.
        socket->setReadBufferSize(1);
        phase = Phase::WaitingForTurn;
        return true;
    }
    socket->setReadBufferSize(readBufferSize);
    const QByteArray input = socket->readAll();
    if (input.isEmpty())
        return false;
    buffer.append(input);
    if (buffer.size() > maxLineLength) {
        logger.error() << "Line longer than" << maxLineLength << "bytes, closing the connection";
        closeConnection();
    }
    return false;
}

bool DaemonLocalServerConnection::takeTurn()
{
    if (phase == Phase::Closed || !socket->isOpen())
        return false;
    const LogPeerScope peer(credentials.uid);
    const Phase waited = std::exchange(phase, Phase::Reading);
    if (waited == Phase::Allowed) {
        socket->skip(std::exchange(heldLineLength, 0));
        const QJsonObject command = std::exchange(allowedCommand, QJsonObject());
        runCommand(command.value(QLatin1String("type")).toString(), command);
    } else {
        if (socket->bytesToWrite() > pauseReadingAbove) {
            phase = Phase::Paused;
            stallTimer.start();
            return false;
        }
        // The line stays in the socket while polkit is asked about it, and so does, unpeeked, its last
        // byte: Qt moves what is peeked out of the buffer that holds back further reads, and a read of
        // the end of a client's input that half-closed after this line would close the socket.
        const qint64 available = socket->bytesAvailable();
        if (available <= 0)
            return takeInput();
        const QByteArray peeked = socket->peek(available - 1);
        const qsizetype newline = peeked.indexOf('\n');
        const qsizetype end = newline >= 0 ? newline : available - 1;
        heldLineLength = end + 1;
        const QByteArray line = (buffer + peeked.first(end)).trimmed();
        buffer.clear();
        if (!line.isEmpty())
            parseCommand(line);
        if (phase == Phase::Reading && socket->isOpen())
            socket->skip(std::exchange(heldLineLength, 0));
    }
    if (phase == Phase::Closed || !socket->isOpen())
        return false;
    // Into the kernel before the event loop runs again: Qt drops what is still unsent as soon as it
    // reads the end of a client's input, and a client that half-closed after its commands must still
    // get the replies.
    socket->flush();
    if (phase != Phase::Reading)
        return false;
    return takeInput();
}

void DaemonLocalServerConnection::parseCommand(const QByteArray& line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject()) {
        logger.error() << "Invalid input";
        return;
    }
    const QJsonObject command = document.object();

    const QJsonValue typeValue = command.value(QLatin1String("type"));
    if (!typeValue.isString()) {
        logger.warning() << "No type command. Ignoring request.";
        return;
    }
    const QString type = typeValue.toString();
    const bool changesNetwork = type == QLatin1String("activate") || type == QLatin1String("deactivate");
    // What was folded so far is written before the state changes, and nothing this command logs is
    // left to a count that a crash would lose.
    if (changesNetwork)
        endRepeatWindows();
    logger.debug() << "Command received:" << Logger::peerText(type);

    if (type == QLatin1String("logs")) {
        write(QJsonObject {
            { QStringLiteral("type"), QStringLiteral("logs") }, { QStringLiteral("logs"), QString() } });
        return;
    }

    if (changesNetwork) {
        phase = Phase::WaitingForVerdict;
        recheckAuthorization(
            socket, credentials, this, [this, command](bool allowed) { recheckDone(command, allowed); });
        return;
    }
    runCommand(type, command);
}

void DaemonLocalServerConnection::recheckDone(const QJsonObject& command, bool allowed)
{
    if (phase != Phase::WaitingForVerdict)
        return;
    if (!allowed) {
        closeConnection();
        return;
    }
    // Root's verdict comes before the re-check returns, inside this connection's turn: its command too
    // is carried out at the next turn, which for root comes first.
    allowedCommand = command;
    phase = Phase::Allowed;
    CommandTurns::instance().enqueue(this, credentials.uid);
}

void DaemonLocalServerConnection::runCommand(const QString& type, const QJsonObject& command)
{
    Daemon* daemon = Daemon::instance();
    if (type == QLatin1String("activate")) {
        // Whatever other clients had logged while polkit was asked is written before the state changes.
        endRepeatWindows();
        // A take-down of hops that were up tells every client, the requester once like the others.
        const quint64 told = daemon->disconnectedCount();
        InterfaceConfig config;
        if (!readInterfaceConfig(command, config)) {
            logger.error() << "Invalid configuration";
            daemon->deactivate(daemon->hasHops());
        } else if (daemon->activate(config)) {
            return;
        } else {
            // The daemon's failure handler has taken down what there was, and told whom it concerns.
            logger.error() << "Failed to activate the interface";
        }
        answerDisconnected(told);
        return;
    }

    if (type == QLatin1String("deactivate")) {
        endRepeatWindows();
        // Clients told already are not told again; the requester still gets its answer.
        const quint64 told = daemon->disconnectedCount();
        daemon->deactivate(true);
        answerDisconnected(told);
        return;
    }

    if (type == QLatin1String("status")) {
        QJsonObject status = daemon->statusReport();
        status.insert(QStringLiteral("type"), QStringLiteral("status"));
        write(status);
        return;
    }

    if (type == QLatin1String("cleanlogs")) {
        daemon->cleanLogs();
        return;
    }

    logger.warning() << "Invalid command:" << Logger::peerText(type);
}

void DaemonLocalServerConnection::outputDrained()
{
    if (phase != Phase::Paused)
        return;
    if (socket->bytesToWrite() > pauseReadingAbove) {
        stallTimer.start();
        return;
    }
    phase = Phase::Reading;
    stallTimer.stop();
    // Through the event loop: bytes also leave while the service writes its last lines at stop, when no
    // further command may run.
    QMetaObject::invokeMethod(this, &DaemonLocalServerConnection::readData, Qt::QueuedConnection);
}

void DaemonLocalServerConnection::write(const QJsonObject& object)
{
    // Qt closes the device itself when a write to a client that has gone fails.
    if (phase == Phase::Closed || !socket->isOpen())
        return;
    socket->write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    socket->write("\n");
    if (socket->bytesToWrite() > maxUnsentBytes) {
        logger.error() << "Client does not read its replies, closing the connection";
        closeConnection();
    }
}

void DaemonLocalServerConnection::closeConnection()
{
    // Lines buffered behind the one that ends the connection are never carried out.
    phase = Phase::Closed;
    allowedCommand = QJsonObject();
    CommandTurns::instance().remove(this);
    buffer.clear();
    stallTimer.stop();
    socket->abort();
}

void DaemonLocalServerConnection::daemonConnected(const QString& pubkey)
{
    write(QJsonObject {
        { QStringLiteral("type"), QStringLiteral("connected") }, { QStringLiteral("pubkey"), pubkey } });
}

void DaemonLocalServerConnection::answerDisconnected(quint64 toldBefore)
{
    if (Daemon::instance()->disconnectedCount() == toldBefore)
        daemonDisconnected();
}

void DaemonLocalServerConnection::daemonDisconnected()
{
    write(QJsonObject { { QStringLiteral("type"), QStringLiteral("disconnected") } });
    // Into the kernel now: the firewall table goes right after this, and the service may be stopping.
    if (phase != Phase::Closed && socket->isOpen())
        socket->flush();
}

void DaemonLocalServerConnection::daemonBackendFailure(DaemonError reason)
{
    write(QJsonObject { { QStringLiteral("type"), QStringLiteral("backendFailure") },
        { QStringLiteral("errorCode"), static_cast<int>(static_cast<quint8>(reason)) } });
}
