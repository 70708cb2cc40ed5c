#pragma once

#include <QDBusAbstractInterface>
#include <QDBusConnection>

// systemd-resolved's manager object. Unlike QDBusInterface it does not introspect the service when
// it is created: that blocking call has no time-out of ours and would stall start-up for the bus's
// 25 s when systemd-resolved hangs.
class ResolvedManagerInterface : public QDBusAbstractInterface {
public:
    explicit ResolvedManagerInterface(QObject* parent)
        : QDBusAbstractInterface(QStringLiteral("org.freedesktop.resolve1"),
            QStringLiteral("/org/freedesktop/resolve1"), "org.freedesktop.resolve1.Manager",
            QDBusConnection::systemBus(), parent)
    {
    }
};
