#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

// Not abstract on purpose: a platform class that forgets an override stops the process loudly.
class DnsUtils : public QObject {
    Q_OBJECT

public:
    explicit DnsUtils(QObject* parent)
        : QObject(parent)
    {
    }
    ~DnsUtils() override = default;

    virtual bool updateResolvers(const QString& ifname, const QList<QHostAddress>& resolvers);
    virtual bool restoreResolvers();
};
