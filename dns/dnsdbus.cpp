/*
 * Wraps the system bus for the DNS back ends: property reads go out as Properties.Get calls, and
 * their replies are unwrapped from the variant they carry. DnsCalls counts the calls of one piece
 * of work and runs each reply through its handler. Its done callback runs once, after finish has
 * been called and no call is pending. Asynchronous calls keep the object alive through the shared
 * pointer each one holds; blocking calls are sent in turn and share one deadline.
 */
#include "dns/dnsdbus.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>

QDBusConnection DnsDBus::systemBus()
{
    return QDBusConnection::systemBus();
}

bool DnsDBus::isReply(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage;
}

QDBusMessage DnsDBus::propertyQuery(
    const QString& service, const QString& path, const QString& interface, const QString& name)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        service, path, QLatin1String(DnsDBus::propertiesInterface), QStringLiteral("Get"));
    message << interface << name;
    return message;
}

QVariant DnsDBus::propertyValue(const QDBusMessage& reply)
{
    if (!isReply(reply) || reply.arguments().isEmpty())
        return QVariant();
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

void DnsDBus::callAsync(QObject* context, const QDBusMessage& message, int timeoutMs,
    std::function<void(const QDBusMessage&)> handler)
{
    auto* watcher = new QDBusPendingCallWatcher(systemBus().asyncCall(message, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
        [handler = std::move(handler)](QDBusPendingCallWatcher* finished) {
            // Deleted later, not at once, because the watcher is still emitting finished while
            // this lambda runs.
            finished->deleteLater();
            handler(finished->reply());
        });
}

std::shared_ptr<DnsCalls> DnsCalls::async(QObject* context, int timeoutMs, Done done)
{
    return std::shared_ptr<DnsCalls>(new DnsCalls(context, timeoutMs, 0, std::move(done)));
}

std::shared_ptr<DnsCalls> DnsCalls::blocking(int budgetMs, Done done)
{
    return std::shared_ptr<DnsCalls>(new DnsCalls(nullptr, 0, budgetMs, std::move(done)));
}

// A null context selects blocking mode; only that mode uses the deadline, and async passes it a
// budget of 0.
DnsCalls::DnsCalls(QObject* context, int timeoutMs, int budgetMs, Done done)
    : context(context)
    , blockingCalls(!context)
    , timeoutMs(timeoutMs)
    , deadline(budgetMs)
    , done(std::move(done))
{
}

void DnsCalls::call(const QDBusMessage& message, Handler handler)
{
    // Counted before the call goes out: a blocking reply is handled inside this method and takes
    // the count down again.
    ++pending;
    if (!blockingCalls) {
        DnsDBus::callAsync(
            context, message, timeoutMs, [self = shared_from_this(), handler](const QDBusMessage& reply) {
                self->completed(reply, handler);
            });
        return;
    }
    // A call that finds no time left is not sent, and fails like one that got no answer.
    const qint64 remaining = deadline.remainingTime();
    const QDBusMessage reply = remaining <= 0
        ? QDBusMessage::createError(QString(), QString())
        : DnsDBus::systemBus().call(message, QDBus::Block, int(remaining));
    completed(reply, handler);
}

void DnsCalls::finish()
{
    finished = true;
    endIfDone();
}

void DnsCalls::completed(const QDBusMessage& reply, const Handler& handler)
{
    if (!handler(reply))
        failed = true;
    --pending;
    endIfDone();
}

void DnsCalls::endIfDone()
{
    // A handler that sends another call raises the count before its own reply is subtracted, so
    // pending stays above zero until the last reply; ended keeps done from running twice.
    if (!finished || pending > 0 || ended)
        return;
    ended = true;
    if (done)
        done(!failed);
}

bool serviceOnSystemBus(const QString& service)
{
    QDBusConnectionInterface* bus = DnsDBus::systemBus().interface();
    if (!bus)
        return false;
    const QDBusReply<bool> reply = bus->isServiceRegistered(service);
    return reply.isValid() && reply.value();
}
