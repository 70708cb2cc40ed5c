#include "tunnel/uapi.h"

#include "runtime/logger.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QStringView>

#include <memory>

namespace {
Logger logger(QStringLiteral("WireguardUtilsLinux"));

constexpr auto socketDirectory = "/run/norvane/amneziawg";
constexpr int connectTimeoutMs = 5000;
constexpr int writeTimeoutMs = 5000;
constexpr int replyTimeoutMs = 5000;
constexpr int noResult = 22;
constexpr int keyLength = 32;


// Calls `handle(key, value)` for every "key=value" line with a non-empty key, in order.
template <typename Handler> void forEachPair(const QString& reply, Handler handle)
{
    for (QStringView line : QStringView(reply).split(QLatin1Char('\n'))) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        if (!handle(line.left(eq), line.mid(eq + 1)))
            return;
    }
}

void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        bytes.fill('\0');
}
} // namespace

QString uapiSocketPath(const QString& ifname)
{
    return QLatin1String(socketDirectory) + QLatin1Char('/') + ifname + QLatin1String(".sock");
}

bool decodeKey(const QString& text, QByteArray& bytes)
{
    auto decoded = QByteArray::fromBase64Encoding(text.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != keyLength) {
        wipe(decoded.decoded);
        return false;
    }
    bytes = decoded.decoded;
    return true;
}

int uapiErrno(const QString& reply)
{
    int result = noResult;
    forEachPair(reply, [&](QStringView key, QStringView value) {
        if (key != QLatin1String("errno"))
            return true;
        bool ok = false;
        const int number = value.toInt(&ok, 10);
        // A result that cannot be read is no proof of success.
        result = ok ? number : noResult;
        return false;
    });
    return result;
}

QList<PeerReading> parsePeerReadings(QString& reply)
{
    QList<PeerReading> readings;
    PeerReading current;
    forEachPair(reply, [&](QStringView key, QStringView value) {
        if (key == QLatin1String("public_key")) {
            if (!current.publicKey.isEmpty())
                readings.append(current);
            current = PeerReading();
            current.publicKey = QString::fromLatin1(QByteArray::fromHex(value.toLatin1()).toBase64());
        } else if (key == QLatin1String("tx_bytes")) {
            current.txBytes = static_cast<qint64>(value.toDouble());
        } else if (key == QLatin1String("rx_bytes")) {
            current.rxBytes = static_cast<qint64>(value.toDouble());
        } else if (key == QLatin1String("last_handshake_time_sec")) {
            current.lastHandshakeMs += value.toLongLong(nullptr, 10) * 1000;
        } else if (key == QLatin1String("last_handshake_time_nsec")) {
            current.lastHandshakeMs += value.toLongLong(nullptr, 10) / 1000000;
        }
        return true;
    });
    if (!current.publicKey.isEmpty())
        readings.append(current);
    if (!reply.isEmpty())
        reply.fill(QChar(0));
    return readings;
}

QString uapiExchange(const QString& socketPath, const QString& request)
{
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(socketPath, QIODevice::ReadWrite);
    if (!socket->waitForConnected(connectTimeoutMs)) {
        logger.error() << "QLocalSocket::waitForConnected() failed:" << socket->errorString();
        return QString();
    }

    QByteArray bytes = request.toUtf8();
    while (!bytes.endsWith("\n\n"))
        bytes.append('\n');
    socket->write(bytes);
    wipe(bytes);
    socket->waitForBytesWritten(writeTimeoutMs);

    QElapsedTimer timer;
    timer.start();
    QByteArray buffer;
    while (!buffer.contains("\n\n")) {
        const qint64 remaining = replyTimeoutMs - timer.elapsed();
        if (remaining <= 0) {
            logger.error() << "UAPI command timed out";
            wipe(buffer);
            return QString();
        }
        if (!socket->waitForReadyRead(static_cast<int>(remaining))
            && socket->state() != QLocalSocket::ConnectedState) {
            buffer.append(socket->readAll());
            break;
        }
        buffer.append(socket->readAll());
    }

    QString text = QString::fromUtf8(buffer);
    wipe(buffer);
    QString reply = text.trimmed();
    if (!text.isEmpty())
        text.fill(QChar(0));
    return reply;
}

bool isUsableRange(const AddressPrefix& range)
{
    const QHostAddress& address = range.address;
    if (address.isNull() || !address.scopeId().isEmpty())
        return false;
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol:
        return range.prefixLength >= 0 && range.prefixLength <= 32;
    case QAbstractSocket::IPv6Protocol:
        return range.prefixLength >= 0 && range.prefixLength <= 128;
    default:
        return false;
    }
}

