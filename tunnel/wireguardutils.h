#pragma once

#include "daemon/addressprefix.h"
#include "daemon/interfaceconfig.h"

#include <QList>
#include <QObject>
#include <QString>

struct PeerReading {
    QString publicKey;
    qint64 lastHandshakeMs = 0;
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
};

class WireguardUtils : public QObject {
    Q_OBJECT

public:
    explicit WireguardUtils(QObject* parent)
        : QObject(parent)
    {
    }
    ~WireguardUtils() override = default;

    virtual bool interfaceExists() = 0;
    virtual QString interfaceName() { return QStringLiteral("qrv0"); }
    virtual bool addInterface(const InterfaceConfig& config) = 0;
    virtual bool removeInterface() = 0;
    virtual bool configurePeer(const InterfaceConfig& config) = 0;
    virtual bool deletePeer(const InterfaceConfig& config) = 0;
    virtual QList<PeerReading> readPeerStats() = 0;
    // `hop` is the configuration whose range this is: its role and addresses shape the route.
    virtual bool addRoutePrefix(const AddressPrefix& prefix, const InterfaceConfig& hop) = 0;
    virtual bool deleteRoutePrefix(const AddressPrefix& prefix, const InterfaceConfig& hop) = 0;
    virtual bool addExclusionRoute(const AddressPrefix& prefix) = 0;
    virtual bool deleteExclusionRoute(const AddressPrefix& prefix) = 0;
};
