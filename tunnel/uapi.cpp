/*
 * Speaks the tunnel program's line-based control protocol over its local socket and keeps key
 * material from lingering in memory. KeyedRequest reserves hex placeholders for keys and writes
 * them into the finished text only when text() is called. uapiExchange encodes that text into one
 * buffer of exact size, writes it with send() on the raw descriptor, and reads the reply with poll
 * and recv into a buffer that is wiped whenever it grows. Every intermediate copy is zero-filled.
 * Replies are read as key=value lines: uapiErrno takes the result of a set, and parsePeerReadings
 * takes the per-peer counters of a get, then overwrites the reply.
 */
#include "tunnel/uapi.h"

#include "runtime/logger.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QStringEncoder>
#include <QStringView>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

namespace {
Logger logger(QStringLiteral("WireguardUtilsLinux"));

constexpr auto socketDirectory = "/run/norvane/amneziawg";
constexpr int connectTimeoutMs = 5000;
constexpr int writeTimeoutMs = 5000;
constexpr int replyTimeoutMs = 5000;
// Returned when a reply carries no readable result; callers treat any non-zero value as failure.
constexpr int noResult = 22;
// The decoded size decodeKey demands; any other length is refused.
constexpr int keyLength = 32;

// Calls `handle(key, value)` for every "key=value" line with a non-empty key, in order.
template <typename Handler> void forEachPair(const QString& reply, Handler handle)
{
    for (QStringView line : QStringView(reply).split(QLatin1Char('\n'))) {
        // eq <= 0 skips lines with no '=' (indexOf gives -1) and lines whose key would be empty. A
        // handler that returns false ends the scan; uapiErrno uses this to stop at the first errno
        // line.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        if (!handle(line.left(eq), line.mid(eq + 1)))
            return;
    }
}

// The device writes its counters and times as unsigned decimal integers; anything else (a sign, a
// fraction, an exponent, a value beyond 64 bits) means the reply cannot be trusted as a whole.
bool readCount(QStringView text, qint64& value)
{
    if (text.isEmpty())
        return false;
    // Checking each character first rejects '+', '-' and spaces, which toLongLong would accept.
    // toLongLong still fails on digit runs past qint64, such as 9223372036854775808.
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    value = text.toLongLong(&ok, 10);
    return ok;
}

// Only the bytes within the array's current size are overwritten, not any spare capacity.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        bytes.fill('\0');
}

// UTF-8 with the closing empty line, written into one buffer of its final capacity: a buffer that
// grew would leave an unwiped copy of the keys behind.
QByteArray encodeRequest(const QString& request)
{
    QStringEncoder encoder(QStringEncoder::Utf8);
    // requiredSpace gives the worst-case UTF-8 size, and the extra two leave room for the closing
    // blank line, so appendToBuffer never has to grow the buffer.
    QByteArray bytes(encoder.requiredSpace(request.size()) + 2, Qt::Uninitialized);
    char* const begin = bytes.data();
    char* end = encoder.appendToBuffer(begin, request);
    // Adds newlines until the text ends in two of them. "get=1" gains two, a request already
    // ending in one newline gains one, and an empty request gains two.
    while (end - begin < 2 || end[-1] != '\n' || end[-2] != '\n')
        *end++ = '\n';
    // The size becomes the bytes actually written, dropping the unused worst-case tail.
    bytes.truncate(end - begin);
    return bytes;
}

// Straight to the descriptor: QLocalSocket would copy the request into a write buffer of its own
// and give that back to the heap unwiped, keys included.
bool sendAll(qintptr descriptor, const QByteArray& bytes)
{
    // One deadline covers the whole write, so a socket that accepts a few bytes at a time still
    // fails after writeTimeoutMs in total.
    const QDeadlineTimer deadline(writeTimeoutMs);
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0)
            return false;
        // MSG_NOSIGNAL makes a closed peer yield an error return instead of raising SIGPIPE in the
        // service.
        const ssize_t n = ::send(static_cast<int>(descriptor), bytes.constData() + sent,
            static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        // Progress advances the offset. EAGAIN waits for writability for the time left and then
        // retries. EINTR retries at once. A zero-byte send or any other error gives up.
        if (n > 0) {
            sent += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable { static_cast<int>(descriptor), POLLOUT, 0 };
            ::poll(&writable, 1, static_cast<int>(remaining));
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Grows the buffer without leaving its earlier contents in freed memory.
void appendWiping(QByteArray& buffer, const char* data, qsizetype size)
{
    // Grows by hand: the new array reserves at least twice the old capacity, takes the old bytes,
    // and the old array is zeroed before it is released. Example: an empty buffer given a 100-byte
    // chunk reserves max(0, 100) = 100; one with capacity 4096 holding 4000 bytes, given 200 more,
    // reserves max(8192, 4200) = 8192.
    if (buffer.size() + size > buffer.capacity()) {
        QByteArray larger;
        larger.reserve(qMax(2 * buffer.capacity(), buffer.size() + size));
        larger.append(buffer.constData(), buffer.size());
        wipe(buffer);
        buffer = std::move(larger);
    }
    buffer.append(data, size);
}

// Read straight from the descriptor as well: the reply to "get=1" holds the private key, and
// QLocalSocket's read buffer would keep it. False once the program has closed the connection.
bool receiveSome(qintptr descriptor, QByteArray& buffer, int timeoutMs)
{
    pollfd readable { static_cast<int>(descriptor), POLLIN, 0 };
    // A timeout or a poll error returns true with nothing added, which leaves the stopping
    // decision to the caller's deadline.
    if (::poll(&readable, 1, timeoutMs) <= 0)
        return true;
    char chunk[4096];
    const ssize_t n = ::recv(static_cast<int>(descriptor), chunk, sizeof(chunk), 0);
    // Transient errors count as still open; any other recv error is treated like a closed
    // connection.
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0)
        return false;
    appendWiping(buffer, chunk, n);
    // The stack chunk held reply bytes, so its used part is cleared with explicit_bzero, which the
    // compiler may not drop as a dead store.
    explicit_bzero(chunk, static_cast<size_t>(n));
    return true;
}
} // namespace

KeyedRequest::~KeyedRequest()
{
    clear();
}

void KeyedRequest::clear()
{
    // Zero-fills the whole text, including hex digits text() has already written; keys still
    // waiting for their slot are wiped in their own buffers.
    if (!request.isEmpty())
        request.fill(QChar(0));
    for (KeySlot& key : keys)
        wipe(key.bytes);
}

void KeyedRequest::appendKey(QByteArray& key)
{
    // Records where the key's digits start, then pads the text with '0' placeholders, two per
    // byte: a 32-byte key reserves 64 characters at that position.
    keys.append({ request.size(), std::move(key) });
    key = QByteArray();
    request.resize(request.size() + 2 * keys.last().bytes.size(), QLatin1Char('0'));
}

const QString& KeyedRequest::text()
{
    static const char digits[] = "0123456789abcdef";
    // Each key is written over its placeholders high nibble first, so byte 0xa5 becomes "a5". The
    // key is then wiped and emptied, so a later call skips it and leaves its digits as they are.
    for (KeySlot& key : keys) {
        if (key.bytes.isEmpty())
            continue;
        QChar* out = request.data() + key.position;
        for (char byte : std::as_const(key.bytes)) {
            const auto value = static_cast<unsigned char>(byte);
            *out++ = QLatin1Char(digits[value >> 4]);
            *out++ = QLatin1Char(digits[value & 0xf]);
        }
        wipe(key.bytes);
        key.bytes = QByteArray();
    }
    return request;
}

QString uapiSocketPath(const QString& ifname)
{
    return QLatin1String(socketDirectory) + QLatin1Char('/') + ifname + QLatin1String(".sock");
}

bool decodeKey(const QString& text, QByteArray& bytes)
{
    // AbortOnBase64DecodingErrors fails on any character outside the alphabet instead of skipping
    // it. The size check then refuses anything but 32 bytes, and the rejected bytes are zeroed
    // before returning.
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
    bool readable = true;
    forEachPair(reply, [&](QStringView key, QStringView value) {
        // Each public_key line starts a new peer and stores the previous one. The key arrives as
        // hex and is turned into Base64, the form configurations use.
        if (key == QLatin1String("public_key")) {
            if (!current.publicKey.isEmpty())
                readings.append(current);
            current = PeerReading();
            current.publicKey = QString::fromLatin1(QByteArray::fromHex(value.toLatin1()).toBase64());
        } else if (key == QLatin1String("tx_bytes")) {
            // Each counter overwrites readable, so one bad value stops the scan (the handler
            // returns false) and, through the checks after the loop, drops every reading.
            readable = readCount(value, current.txBytes);
        } else if (key == QLatin1String("rx_bytes")) {
            readable = readCount(value, current.rxBytes);
        } else if (key == QLatin1String("last_handshake_time_sec")) {
            qint64 seconds = 0;
            // Seconds and nanoseconds both add into lastHandshakeMs, which starts at zero for each
            // peer: sec=5 and nsec=250000000 give 5000 + 250 = 5250. Overflow in any step counts
            // as unreadable.
            readable = readCount(value, seconds) && !__builtin_mul_overflow(seconds, 1000, &seconds)
                && !__builtin_add_overflow(current.lastHandshakeMs, seconds, &current.lastHandshakeMs);
        } else if (key == QLatin1String("last_handshake_time_nsec")) {
            qint64 nanoseconds = 0;
            readable = readCount(value, nanoseconds)
                && !__builtin_add_overflow(
                    current.lastHandshakeMs, nanoseconds / 1000000, &current.lastHandshakeMs);
        }
        if (!readable)
            logger.error() << "Unreadable statistics from amneziawg-go:" << key.toString();
        return readable;
    });
    // The last peer has no following public_key line, so it is stored here, unless the scan
    // stopped on a bad value.
    if (readable && !current.publicKey.isEmpty())
        readings.append(current);
    // Zeroed whether or not parsing succeeded, since a get reply carries the private key.
    if (!reply.isEmpty())
        reply.fill(QChar(0));
    // One unreadable value discards every peer, including those stored before it.
    if (!readable)
        readings.clear();
    return readings;
}

QString uapiExchange(const QString& socketPath, const QString& request)
{
    // QLocalSocket only makes the connection; all reading and writing goes through its descriptor.
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(socketPath, QIODevice::ReadWrite);
    if (!socket->waitForConnected(connectTimeoutMs)) {
        logger.error() << "QLocalSocket::waitForConnected() failed:" << socket->errorString();
        return QString();
    }

    QByteArray bytes = encodeRequest(request);
    // A failed send shows as a missing reply.
    sendAll(socket->socketDescriptor(), bytes);
    wipe(bytes);

    QElapsedTimer timer;
    timer.start();
    QByteArray buffer;
    // Reads until the blank line that ends a reply. If the program closes the connection first,
    // the loop breaks and whatever arrived is parsed.
    while (!buffer.contains("\n\n")) {
        // replyTimeoutMs bounds the whole reply, not each chunk.
        const qint64 remaining = replyTimeoutMs - timer.elapsed();
        if (remaining <= 0) {
            logger.error() << "UAPI command timed out";
            wipe(buffer);
            return QString();
        }
        if (!receiveSome(socket->socketDescriptor(), buffer, static_cast<int>(remaining)))
            break;
    }

    QString text = QString::fromUtf8(buffer);
    wipe(buffer);
    // trimmed() yields a separate string, and the untrimmed one is zeroed before it goes out of
    // scope.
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
