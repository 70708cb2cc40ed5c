#pragma once

#include "tunnel/wireguardutils.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QString>

// The tunnel device is amneziawg-go, a child of the service, configured over its UAPI socket.
class WireguardUtilsLinux : public WireguardUtils {
    Q_OBJECT

public:
    explicit WireguardUtilsLinux(QObject* parent);
    ~WireguardUtilsLinux() override;

    bool interfaceExists() override;
    QString interfaceName() override { return ifname; }
    bool addInterface(const InterfaceConfig& config) override;
    bool removeInterface() override;
    bool configurePeer(const InterfaceConfig& config) override;
    bool deletePeer(const InterfaceConfig& config) override;
    QList<PeerReading> readPeerStats() override;
    bool addRoutePrefix(const AddressPrefix& prefix, const InterfaceConfig& hop) override;
    bool deleteRoutePrefix(const AddressPrefix& prefix, const InterfaceConfig& hop) override;
    qsizetype addRoutePrefixes(const QList<AddressPrefix>& prefixes, const InterfaceConfig& hop) override;
    void deleteRoutePrefixes(const QList<AddressPrefix>& prefixes, const InterfaceConfig& hop) override;
    bool setChainedServers(const QList<ChainedServer>& servers) override;
    // While servers are chained, a guard that somebody removed is put back.
    void restoreChainGuardIfGone();
    bool addExclusionRoute(const AddressPrefix&) override { return true; }
    bool deleteExclusionRoute(const AddressPrefix&) override { return true; }

    QString uapiCommand(const QString& request);

signals:
    void backendFailure();

private slots:
    void tunnelStdoutReady();
    void tunnelErrorOccurred(QProcess::ProcessError error);
    void tunnelFinished(int exitCode, QProcess::ExitStatus status);

private:
    bool waitForUapiSocket();
    // After our request to stop: false when the child ended otherwise than by that request.
    bool endedByOurStop(bool killed);
    void reportEnd(int exitCode, QProcess::ExitStatus status);
    void flushRepeatedLine();
    // The indexes of the routes that could not be deleted.
    QSet<qsizetype> deleteRoutes(const QList<AddressPrefix>& prefixes, const InterfaceConfig& hop);

    QString ifname;
    // The chained servers: their addresses' chain rules (one per address, as the kernel takes no
    // second equal rule) are this service's, their ports the guard's.
    QList<ChainedServer> chained;
    QProcess tunnelProcess;
    bool suppressProcessSignals = false;
    QString lastLogLine;
    int repeatCount = 0;
    QElapsedTimer repeatTimer;
};

// Start-up: removes the interface, socket file and routing an earlier run may have left.
void removeLeftoverInterface();
