#pragma once

#include "daemon/addressprefix.h"
#include "daemon/interfaceconfig.h"
#include "tunnel/chainedserver.h"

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
    // The routes of one step of a hop, in order, up to the first that fails: its index, or -1 when
    // every one was added. A platform may add them in batches.
    virtual qsizetype addRoutePrefixes(const QList<AddressPrefix>& prefixes, const InterfaceConfig& hop)
    {
        for (qsizetype i = 0; i < prefixes.size(); ++i) {
            if (!addRoutePrefix(prefixes.at(i), hop))
                return i;
        }
        return -1;
    }
    // Each one is tried; failures are not reported.
    virtual void deleteRoutePrefixes(const QList<AddressPrefix>& prefixes, const InterfaceConfig& hop)
    {
        for (const AddressPrefix& prefix : prefixes)
            deleteRoutePrefix(prefix, hop);
    }
    // The servers the device reaches through its own tunnel from now on, no others: their packets
    // take the tunnel, and theirs that come in past it are kept off the device. The ones that stay
    // are left as they are; new ones are in place before old ones go.
    virtual bool setChainedServers(const QList<ChainedServer>& servers) = 0;
    virtual bool addExclusionRoute(const AddressPrefix& prefix) = 0;
    virtual bool deleteExclusionRoute(const AddressPrefix& prefix) = 0;
};
