#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>

// The system-bus helpers that every DNS back end uses. Each call is bounded: the property read by
// the back ends' 3000 ms, the service query by the bus's own time-out.
namespace DnsDBus {
inline constexpr char propertiesInterface[] = "org.freedesktop.DBus.Properties";
inline constexpr int callTimeoutMs = 3000;

QDBusConnection systemBus();
bool isReply(const QDBusMessage& reply);
} // namespace DnsDBus

bool serviceOnSystemBus(const QString& service);
QVariant getDBusProperty(
    const QString& service, const QString& path, const QString& interface, const QString& name);
