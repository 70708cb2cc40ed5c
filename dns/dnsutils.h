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

    // False when nothing was handed over. True when the DNS goes to the tunnel, or when the back end
    // has yet to answer: handOverPending() holds until handOverFinished() tells how it ended.
    virtual bool updateResolvers(const QString& ifname, const QList<QHostAddress>& resolvers);
    virtual bool restoreResolvers();
    virtual bool handOverPending() const { return false; }

signals:
    // The end of a hand-over that updateResolvers left under way; not sent after a give-back.
    void handOverFinished(bool ok);
};
