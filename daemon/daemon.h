#pragma once

#include "daemon/addressprefix.h"
#include "daemon/interfaceconfig.h"
#include "tunnel/chainedserver.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class DnsUtils;
class IPUtils;
class WireguardUtils;

// Sent to clients as the integer "errorCode".
enum DaemonError : quint8 { DaemonErrorBackend = 1 };

struct HopRecord {
    HopRecord() = default;
    explicit HopRecord(const InterfaceConfig& config)
        : config(config)
        , heldRanges(config.allowedIPAddressRanges)
    {
    }
    HopRecord(const InterfaceConfig& config, const QList<AddressPrefix>& heldRanges)
        : config(config)
        , heldRanges(heldRanges)
    {
    }

    // Invalid until the hop's server has completed its first handshake.
    QDateTime date;
    InterfaceConfig config;
    // The ranges the hop's peer and routes hold on the device: of two hops that list
    // one range, only one holds it.
    QList<AddressPrefix> heldRanges;
};

class Daemon : public QObject {
    Q_OBJECT

public:
    explicit Daemon(QObject* parent);
    ~Daemon() override;

    static Daemon* instance();
    // SingleHop and MultiHopExit hand their DNS servers to the system; an entry hop does not.
    static bool carriesDns(int hopType);
    // The resolvers a hop that carries DNS hands over, as texts, in order; the firewall lets
    // exactly these through.
    static QStringList resolverTexts(const InterfaceConfig& config);

    virtual bool activate(const InterfaceConfig& config);
    virtual bool deactivate(bool emitSignals);
    virtual QJsonObject statusReport();
    // Whether clients may have been told of hops that are up.
    bool hasHops() const { return !hopRecords.isEmpty(); }
    // How often every client has been told "disconnected": unchanged across a take-down, nobody was
    // told, and the connection that asked for it answers its own client.
    quint64 disconnectedCount() const { return disconnectedTold; }

protected:
    // Hooks of a platform daemon. A new hop: before anything is set up, and once all is set up, just
    // before it is stored; a false result from hopReady fails the activation.
    virtual void prepareActivation(const InterfaceConfig& config);
    virtual bool hopReady(const InterfaceConfig& config);
    // A running hop has been switched to another server; false fails the activation.
    virtual bool hopSwitched(const InterfaceConfig& config);
    // A deactivation of recorded hops starts, with the first hop's configuration; false stops it
    // before anything is undone.
    virtual bool takeDownStarts(const InterfaceConfig& config);
    virtual bool canSwitchServer(const InterfaceConfig& config);
    virtual bool switchServer(const InterfaceConfig& config);

public:
    virtual WireguardUtils* wireguardUtils() = 0;
    virtual bool hasIPUtils();
    virtual IPUtils* ipUtils();
    virtual DnsUtils* dnsUtils();

    bool addExclusion(const AddressPrefix& prefix);
    bool removeExclusion(const AddressPrefix& prefix);
    bool installResolvers(const InterfaceConfig& config);
    // The end of a DNS hand-over that an activation or a switch left under way.
    void resolversInstalled(bool ok);
    void checkHandshake();

    QString logs();
    void cleanLogs();

signals:
    void connected(QString pubkey);
    void activationFailure();
    void disconnected();
    void backendFailure(DaemonError reason = DaemonErrorBackend);

protected:
    QMap<int, HopRecord> hopRecords;
    QHash<AddressPrefix, int> exclusionRefs;
    QTimer handshakeTimer;

private:
    quint64 disconnectedTold = 0;

    bool activateSteps(const InterfaceConfig& config);
    // Takes every hop down and brings up `config`, with the other hop of its chain as it was.
    bool activateAfresh(const InterfaceConfig& config);
    bool switchHop(const InterfaceConfig& config);
    // The last step of a new hop and of a switch: the hook's result decides, then the record is
    // stored and the handshake poll armed.
    bool storeHop(bool hookOk, const InterfaceConfig& config, const QList<AddressPrefix>& held);
    // The other hop of the chain, when it is up: the exit hop of an entry hop and the other way round.
    HopRecord* chainPartner(int hopType);
    // The ranges a hop brought up or switched holds beside its partner; what it leaves to the
    // partner is logged once, when that starts.
    QList<AddressPrefix> decideHeldRanges(const InterfaceConfig& config, const HopRecord* before);
    // After `config` took its `held` ranges: the partner holds what is left to it, no more.
    bool settlePartner(const InterfaceConfig& config, const QList<AddressPrefix>& held);
    // The exit server that the entry hop's chain takes the exit hop's packets to; a null address
    // when none.
    ChainedServer chainedExitServer() const;
    // The same, once `config` holds `held` beside the other hop of its chain as that one holds now.
    ChainedServer chainWith(const InterfaceConfig& config, const QList<AddressPrefix>& held) const;
    // The device reaches exactly these exit servers (null ones left out) through the chain from now.
    bool setChain(std::initializer_list<ChainedServer> servers);
    // Once the chain has come to carry the exit server, or stopped carrying it (it carried
    // `chainedBefore` before), the exit peer is configured again, its endpoint included.
    bool rechainExitPeer(const ChainedServer& chainedBefore);
};
