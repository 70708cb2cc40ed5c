#include "dns/dnsdbus.h"

#include <QDBusConnectionInterface>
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

bool serviceOnSystemBus(const QString& service)
{
    QDBusConnectionInterface* bus = DnsDBus::systemBus().interface();
    if (!bus)
        return false;
    const QDBusReply<bool> reply = bus->isServiceRegistered(service);
    return reply.isValid() && reply.value();
}

QVariant getDBusProperty(
    const QString& service, const QString& path, const QString& interface, const QString& name)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        service, path, QLatin1String(DnsDBus::propertiesInterface), QStringLiteral("Get"));
    message << interface << name;
    const QDBusMessage reply = DnsDBus::systemBus().call(message, QDBus::Block, DnsDBus::callTimeoutMs);
    if (!DnsDBus::isReply(reply) || reply.arguments().isEmpty())
        return QVariant();
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}
