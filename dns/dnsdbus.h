#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

// The system-bus helpers that every DNS back end uses. Each call is bounded: the back ends' calls by
// their 3000 ms, the service query by the bus's own time-out.
namespace DnsDBus {
inline constexpr char propertiesInterface[] = "org.freedesktop.DBus.Properties";
inline constexpr int callTimeoutMs = 3000;

QDBusConnection systemBus();
bool isReply(const QDBusMessage& reply);
QDBusMessage propertyQuery(
    const QString& service, const QString& path, const QString& interface, const QString& name);
// The value of a property reply; invalid for an error or an empty reply.
QVariant propertyValue(const QDBusMessage& reply);

// The reply (an error message on a failure or time-out) reaches `handler` as an event of the main
// loop; never once `context` is gone, whose child the call's watcher is.
void callAsync(QObject* context, const QDBusMessage& message, int timeoutMs,
    std::function<void(const QDBusMessage&)> handler);
} // namespace DnsDBus

// The D-Bus calls of one piece of DNS work, and its end once every reply has been handled. A handler
// may send further calls; a false result of any handler makes the whole fail. Asynchronous while the
// service runs; blocking, one call after the other within one budget, at its end.
class DnsCalls : public std::enable_shared_from_this<DnsCalls> {
public:
    using Handler = std::function<bool(const QDBusMessage& reply)>;
    using Done = std::function<void(bool ok)>;

    static std::shared_ptr<DnsCalls> async(QObject* context, int timeoutMs, Done done);
    static std::shared_ptr<DnsCalls> blocking(int budgetMs, Done done);

    void call(const QDBusMessage& message, Handler handler);
    // Every first call has been sent: `done` runs once the last of them is answered, at once when
    // there were none.
    void finish();

private:
    DnsCalls(QObject* context, int timeoutMs, int budgetMs, Done done);
    void completed(const QDBusMessage& reply, const Handler& handler);
    void endIfDone();

    QPointer<QObject> context;
    const bool blockingCalls;
    int timeoutMs;
    QDeadlineTimer deadline;
    Done done;
    int pending = 0;
    bool failed = false;
    bool finished = false;
    bool ended = false;
};

bool serviceOnSystemBus(const QString& service);
