/*
 * Runs the userspace tunnel program as a child process and drives it through its control socket,
 * together with the kernel routing and firewall helpers. addInterface validates the configuration,
 * checks the program file, starts the child, waits for its socket, sends one keyed set request and
 * then installs policy routing; removeInterface takes routing, the chain guard and the child down
 * again. configurePeer, deletePeer and readPeerStats send further requests to the running child,
 * and the route methods pass batches to the routing helpers. setChainedServers keeps the chain
 * rules and guard in step with the list held in `chained`. The child's output is logged with
 * repeated lines collapsed, and suppressProcessSignals keeps starts and stops caused here from
 * being reported as failures.
 */
#include "tunnel/wireguardutilslinux.h"

#include "daemon/interfaceconfigreader.h"

#include "runtime/childprocess.h"
#include "runtime/logger.h"
#include "runtime/toolrunner.h"
#include "tunnel/leftoverchild.h"
#include "tunnel/linuxfirewall.h"
#include "tunnel/linuxrouting.h"
#include "tunnel/tunnelids.h"
#include "tunnel/uapi.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace {
Logger logger(QStringLiteral("WireguardUtilsLinux"));
Logger childLogger(QStringLiteral("WireguardGo"));

// The name the child is started with; removeLeftoverInterface also uses it, since it has no
// instance.
constexpr auto interfaceNameConstant = "norvane0";
constexpr auto programName = "amneziawg-go";
constexpr int startTimeoutMs = 5000;
// Total time waitForUapiSocket keeps trying. Each round spends up to socketConnectTryMs connecting
// and up to socketExitWatchMs watching for the child's exit.
constexpr int socketWaitMs = 4999;
constexpr int socketConnectTryMs = 100;
constexpr int socketExitWatchMs = 50;
constexpr int terminateTimeoutMs = 5000;
constexpr int killTimeoutMs = 5000;
// Passed to the child as fwmark, so its encrypted packets carry the mark the routing rules and
// firewall match.
constexpr int deviceMark = TunnelIds::firewallMark;
// Seconds between keepalives when the configuration gives none.
constexpr int defaultKeepalive = 60;
// Repeats of a line are only counted; once this many milliseconds pass since the last flush, the
// count is logged.
constexpr qint64 repeatWindowMs = 9999;
constexpr int maxIParameterLength = 8192;

// A member pointer and the request key. rangeAllowed is passed to isNumberOrRange as its second
// argument and is true only for h1 to h4.
struct NumberField {
    QString InterfaceConfig::*field;
    const char* key;
    bool rangeAllowed;
};

// Used in the same order for validation and for building the request; a field left empty is
// neither checked nor sent.
const NumberField numberFields[] = {
    { &InterfaceConfig::Jc, "jc", false },
    { &InterfaceConfig::Jmin, "jmin", false },
    { &InterfaceConfig::Jmax, "jmax", false },
    { &InterfaceConfig::S1, "s1", false },
    { &InterfaceConfig::S2, "s2", false },
    { &InterfaceConfig::S3, "s3", false },
    { &InterfaceConfig::S4, "s4", false },
    { &InterfaceConfig::H1, "h1", true },
    { &InterfaceConfig::H2, "h2", true },
    { &InterfaceConfig::H3, "h3", true },
    { &InterfaceConfig::H4, "h4", true },
};

struct TextField {
    QString InterfaceConfig::*field;
    const char* key;
};

// Checked with ranges allowed and sent exactly as written.
const TextField timingFields[] = {
    { &InterfaceConfig::ContentPaddingAddition, "content_padding_addition" },
    { &InterfaceConfig::RekeyAfterTime, "rekey_after_time" },
    { &InterfaceConfig::RekeyTimeout, "rekey_timeout" },
    { &InterfaceConfig::RejectAfterTime, "reject_after_time" },
    { &InterfaceConfig::KeepaliveTimeout, "keepalive_timeout" },
    { &InterfaceConfig::MaxHandshakeAttempts, "max_handshake_attempts" },
};

// Accept only "on" or "off" in the configuration; the request carries true or false.
const TextField switchFields[] = {
    { &InterfaceConfig::RandomTrailers, "random_trailers" },
    { &InterfaceConfig::DisableCookies, "disable_cookies" },
};

// Exact, case-sensitive names: "i1" is refused, even though the accepted keys are sent lowercased.
const char* const iParameterKeys[] = { "I1", "I2", "I3", "I4", "I5" };

// The IPv4 endpoint first.
QHostAddress endpointOf(const InterfaceConfig& config)
{
    const QHostAddress address = parseHostAddress(config.serverIpv4AddrIn);
    // A null result means neither address parsed, and configurePeer then refuses the peer.
    return address.isNull() ? parseHostAddress(config.serverIpv6AddrIn) : address;
}

// Each server knows the client by its own hop's device address only.
QHostAddress hopSource(const InterfaceConfig& hop, const AddressPrefix& prefix)
{
    for (const QString& text : { hop.deviceIpv4Address, hop.deviceIpv6Address }) {
        const QHostAddress address = parseHostAddress(text);
        if (!address.isNull() && address.protocol() == prefix.protocol())
            return address;
    }
    return QHostAddress();
}

// wireguard-go reports errors as negative numbers; the text is the same either way.
QString errorText(int number)
{
    return QString::fromLocal8Bit(strerror(std::abs(number)));
}

bool isAcceptableIParameter(const QString& key, const QString& value)
{
    bool known = false;
    for (const char* candidate : iParameterKeys)
        known = known || key == QLatin1String(candidate);
    if (!known || value.size() > maxIParameterLength)
        return false;
    // Control characters, newline included, are refused because each value becomes one line of the
    // request; a newline would start another key=value line.
    for (QChar c : value) {
        if (c.unicode() <= 0x1F || c.unicode() == 0x7F)
            return false;
    }
    return true;
}

// The owner and mode are checked on the very path that is then executed.
enum class ProgramCheck { Usable, Missing, NotRootsAlone };

ProgramCheck checkProgram(const QString& path, QString& canonicalPath)
{
    // canonicalFilePath resolves links and is empty for a file that does not exist, so every check
    // below, and the later start, use the resolved path.
    canonicalPath = QFileInfo(path).canonicalFilePath();
    if (canonicalPath.isEmpty())
        return ProgramCheck::Missing;
    struct stat st;
    if (stat(QFile::encodeName(canonicalPath).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return ProgramCheck::Missing;
    if (!QFileInfo(canonicalPath).isExecutable())
        return ProgramCheck::Missing;
    // The owner must be root and neither group nor others may write; the owner's own write bit is
    // allowed.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return ProgramCheck::NotRootsAlone;
    return ProgramCheck::Usable;
}

QProcessEnvironment childEnvironment()
{
    // A fresh environment: nothing is inherited from the service, only these three variables.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    env.insert(QStringLiteral("WG_PROCESS_FOREGROUND"), QStringLiteral("1"));
    env.insert(QStringLiteral("LOG_LEVEL"), QStringLiteral("error"));
    return env;
}
} // namespace

WireguardUtilsLinux::WireguardUtilsLinux(QObject* parent)
    : WireguardUtils(parent)
    , ifname(QLatin1String(interfaceNameConstant))
    , tunnelProcess(this)
{
    logger.debug() << "WireguardUtilsLinux created.";
    // Output, errors and exit of the child all go to slots that consult suppressProcessSignals.
    connect(
        &tunnelProcess, &QProcess::readyReadStandardOutput, this, &WireguardUtilsLinux::tunnelStdoutReady);
    connect(&tunnelProcess, &QProcess::errorOccurred, this, &WireguardUtilsLinux::tunnelErrorOccurred);
    connect(&tunnelProcess, &QProcess::finished, this, &WireguardUtilsLinux::tunnelFinished);
}

WireguardUtilsLinux::~WireguardUtilsLinux()
{
    logger.debug() << "WireguardUtilsLinux destroyed.";
    // The process object outlives the other members and kills a running child as it goes; its
    // signals must not reach slots of an object that is half gone.
    tunnelProcess.disconnect(this);
}

bool WireguardUtilsLinux::interfaceExists()
{
    if (tunnelProcess.state() != QProcess::Running)
        return false;
    // A child that has died but whose end the event loop has not seen yet still shows as running;
    // a zero wait collects that end (and reports it) now, so no caller trusts a dead device.
    return !tunnelProcess.waitForFinished(0);
}

bool WireguardUtilsLinux::addInterface(const InterfaceConfig& config)
{
    // Any state but NotRunning refuses, including a child that is still starting.
    if (tunnelProcess.state() != QProcess::NotRunning) {
        logger.warning() << "Unable to start: tunnel process already running";
        return false;
    }

    QByteArray privateKey;
    // The private key is decoded first, so a malformed one fails before anything is checked or
    // started.
    if (!decodeKey(config.privateKey, privateKey)) {
        logger.error() << "The private key is not a WireGuard key";
        return false;
    }
    // From here on every early return must not leave the key behind.
    auto refuse = [&privateKey]() {
        privateKey.fill('\0');
        return false;
    };

    // All validation comes before the program file is even checked, so a bad value never starts a
    // child.
    for (const NumberField& number : numberFields) {
        const QString& value = config.*number.field;
        if (!value.isEmpty() && !isNumberOrRange(value, number.rangeAllowed)) {
            logger.error() << "AmneziaWG value" << number.key << "is not a number";
            return refuse();
        }
    }
    for (auto it = config.iParameters.constBegin(); it != config.iParameters.constEnd(); ++it) {
        if (!isAcceptableIParameter(it.key(), it.value())) {
            logger.error() << "AmneziaWG value" << it.key() << "refused";
            return refuse();
        }
    }
    for (const TextField& timing : timingFields) {
        const QString& value = config.*timing.field;
        if (!value.isEmpty() && !isNumberOrRange(value, true)) {
            logger.error() << "AmneziaWG value" << timing.key << "is not a range";
            return refuse();
        }
    }
    QByteArray headerKey;
    // Decoded only when given; an empty header protection key is not sent at all.
    if (!config.HeaderProtectionKey.isEmpty() && !decodeKey(config.HeaderProtectionKey, headerKey)) {
        logger.error() << "The header protection key is not a key";
        return refuse();
    }
    for (const TextField& toggle : switchFields) {
        const QString& value = config.*toggle.field;
        if (!value.isEmpty() && value != QLatin1String("on") && value != QLatin1String("off")) {
            logger.error() << "AmneziaWG value" << toggle.key << "is not on or off";
            // headerKey may hold decoded bytes from here on, so each refusal below clears it as
            // well as the private key.
            headerKey.fill('\0');
            return refuse();
        }
    }

    const QString programPath
        = QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(programName);
    QString canonicalPath;
    switch (checkProgram(programPath, canonicalPath)) {
    case ProgramCheck::Missing:
        logger.error() << "amneziawg-go is missing:" << programPath;
        headerKey.fill('\0');
        return refuse();
    case ProgramCheck::NotRootsAlone:
        logger.error() << "amneziawg-go is not root's alone, refusing to run it";
        headerKey.fill('\0');
        return refuse();
    case ProgramCheck::Usable:
        break;
    }

    tunnelProcess.setProcessEnvironment(childEnvironment());
    tunnelProcess.setProcessChannelMode(QProcess::MergedChannels);
    // The kernel ends the child when the service dies, so no tunnel outlives it unmanaged.
    confineChildProcess(tunnelProcess, [] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Set before the start, so a failed start or an exit during setup is handled by this method's
    // own returns rather than signalled as a backend failure.
    suppressProcessSignals = true;
    // The path is the canonical one just checked, and the interface name follows "-f".
    tunnelProcess.start(canonicalPath, { QStringLiteral("-f"), ifname }, QIODevice::ReadWrite);
    if (!tunnelProcess.waitForStarted(startTimeoutMs)) {
        logger.error() << "Unable to start tunnel process due to timeout";
        tunnelProcess.kill();
        headerKey.fill('\0');
        return refuse();
    }
    if (!waitForUapiSocket()) {
        logger.error() << "amneziawg-go opened no UAPI socket for" << ifname;
        // removeInterface stops the child and clears the routing and socket state, even though
        // routing is not set up yet.
        removeInterface();
        headerKey.fill('\0');
        return refuse();
    }
    logger.debug() << "Created wireguard interface" << ifname;

    KeyedRequest request;
    // Keys are appended by slot, so the text holds only placeholders until text() runs at the very
    // end.
    request.append(u"set=1\nprivate_key=");
    request.appendKey(privateKey);
    // fwmark makes the child mark its own packets with deviceMark, and replace_peers drops any
    // peers left from before.
    request.append(QStringLiteral("\nfwmark=%1\nreplace_peers=true\n").arg(deviceMark));
    for (const NumberField& number : numberFields) {
        const QString& value = config.*number.field;
        if (!value.isEmpty())
            request.append(QLatin1String(number.key) + QLatin1Char('=') + value + QLatin1Char('\n'));
    }
    // Keys are lowercased here; validation accepted only upper-case I1 to I5.
    for (auto it = config.iParameters.constBegin(); it != config.iParameters.constEnd(); ++it)
        request.append(it.key().toLower() + QLatin1Char('=') + it.value() + QLatin1Char('\n'));
    if (!config.HeaderProtectionKey.isEmpty()) {
        request.append(u"header_protection_key=");
        request.appendKey(headerKey);
        request.append(u"\n");
    }
    for (const TextField& timing : timingFields) {
        const QString& value = config.*timing.field;
        if (!value.isEmpty())
            request.append(QLatin1String(timing.key) + QLatin1Char('=') + value + QLatin1Char('\n'));
    }
    for (const TextField& toggle : switchFields) {
        const QString& value = config.*toggle.field;
        if (!value.isEmpty()) {
            request.append(QLatin1String(toggle.key) + QLatin1Char('=')
                + (value == QLatin1String("on") ? QLatin1String("true") : QLatin1String("false"))
                + QLatin1Char('\n'));
        }
    }

    // text() writes the key digits into the request, and clear() right after zeroes the whole
    // text, digits included.
    const int result = uapiErrno(uapiCommand(request.text()));
    request.clear();
    // A non-zero result, including noResult for a missing or garbled reply, takes the child down
    // again.
    if (result != 0) {
        logger.error() << "Interface configuration failed:" << errorText(result);
        removeInterface();
        return false;
    }
    // Routing goes in only once the device is configured; if it fails, the child is ended too.
    if (!setupRouting()) {
        logger.error() << "Routing rules failed";
        removeInterface();
        return false;
    }
    // Only from here on do the child's exits and errors count as failures to report.
    suppressProcessSignals = false;
    return true;
}

bool WireguardUtilsLinux::waitForUapiSocket()
{
    const QString path = uapiSocketPath(ifname);
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // Polls by connecting. Each round first checks that the child is alive and that time is
        // left. A round whose connect fails at once still waits on the child's exit for
        // socketExitWatchMs.
        if (tunnelProcess.state() != QProcess::Running)
            return false;
        if (timer.elapsed() > socketWaitMs)
            return false;
        QLocalSocket socket;
        socket.connectToServer(path, QIODevice::ReadWrite);
        if (socket.waitForConnected(socketConnectTryMs)) {
            // The probe connection is closed at once; every request opens its own.
            socket.close();
            return true;
        }
        if (tunnelProcess.waitForFinished(socketExitWatchMs)) {
            // readAll picks up whatever output the child left unread before it exited.
            logger.error() << "amneziawg-go exited:" << QString::fromUtf8(tunnelProcess.readAll()).trimmed();
            return false;
        }
    }
}

bool WireguardUtilsLinux::removeInterface()
{
    // Routing and the chain guard go first, and chained is emptied so the next setChainedServers
    // starts from nothing.
    teardownRouting();
    removeChainGuard();
    chained.clear();
    if (tunnelProcess.state() != QProcess::NotRunning) {
        // Suppressed so the finished signal of this stop is not reported by tunnelFinished; the
        // check below reports an end that was not caused here.
        suppressProcessSignals = true;
        tunnelProcess.terminate();
        bool killed = false;
        // SIGTERM first, then SIGKILL once terminateTimeoutMs has passed.
        if (!tunnelProcess.waitForFinished(terminateTimeoutMs)) {
            tunnelProcess.kill();
            killed = true;
            tunnelProcess.waitForFinished(killTimeoutMs);
        }
        // A child that died just before (a killed one takes a while to become collectable) ends
        // here too, but not by our request: clients must still hear of it.
        if (tunnelProcess.state() == QProcess::NotRunning && !endedByOurStop(killed))
            reportEnd(tunnelProcess.exitCode(), tunnelProcess.exitStatus());
        flushRepeatedLine();
        lastLogLine = QString();
        // Removes the socket file the child may leave behind, so the next start finds no file at
        // that path.
        QFile::remove(uapiSocketPath(ifname));
    } else {
        // Dropping lastLogLine means the next child's first line is never counted as a repeat of
        // the previous child's last one.
        flushRepeatedLine();
        lastLogLine = QString();
    }
    return true;
}

bool WireguardUtilsLinux::configurePeer(const InterfaceConfig& config)
{
    // The server key is required, while the preshared key is decoded only when one is given.
    QByteArray serverKey;
    if (!decodeKey(config.serverPublicKey, serverKey)) {
        logger.error() << "The server key is not a WireGuard key";
        return false;
    }
    QByteArray presharedKey;
    const bool hasPresharedKey = !config.serverPskKey.isEmpty();
    if (hasPresharedKey && !decodeKey(config.serverPskKey, presharedKey)) {
        logger.error() << "The preshared key is not a WireGuard key";
        return false;
    }
    auto refuse = [&presharedKey]() {
        presharedKey.fill('\0');
        return false;
    };
    // Port 0 and anything above 65535 are refused before any request text is built.
    if (config.serverPort < 1 || config.serverPort > 65535) {
        logger.error() << "Server port out of range";
        return refuse();
    }
    if (!config.PersistentKeepalive.isEmpty() && !isNumberOrRange(config.PersistentKeepalive, true)) {
        logger.error() << "The keepalive is not a number or a range";
        return refuse();
    }
    // A range that is not a plain address and prefix would reach the device and `ip` as client text.
    for (const AddressPrefix& range : config.allowedIPAddressRanges) {
        if (!isUsableRange(range)) {
            logger.error() << "Refusing an unusable allowed range:" << range.toString();
            return refuse();
        }
    }
    // IPv4 is preferred: with both addresses set, the endpoint is IPv4.
    const QHostAddress endpoint = endpointOf(config);
    if (endpoint.isNull()) {
        logger.warning() << "Failed to create peer with no endpoints";
        return refuse();
    }
    logger.debug() << "Configuring peer" << config.serverPublicKey << "via" << endpoint.toString();

    KeyedRequest request;
    request.append(u"set=1\npublic_key=");
    request.appendKey(serverKey);
    if (hasPresharedKey) {
        request.append(u"\npreshared_key=");
        request.appendKey(presharedKey);
    }
    const QString port = QString::number(config.serverPort);
    if (endpoint.protocol() == QAbstractSocket::IPv6Protocol)
        request.append(QStringLiteral("\nendpoint=[") + endpoint.toString() + QStringLiteral("]:") + port);
    else
        request.append(QStringLiteral("\nendpoint=") + endpoint.toString() + QLatin1Char(':') + port);
    // replace_allowed_ips makes the ranges listed below the peer's whole set rather than additions
    // to it.
    request.append(u"\nreplace_allowed_ips=true\npersistent_keepalive_interval=");
    request.append(config.PersistentKeepalive.isEmpty() ? QString::number(defaultKeepalive)
                                                        : config.PersistentKeepalive);
    request.append(u"\n");
    // The ranges passed isUsableRange above, so toString gives plain address/length text.
    for (const AddressPrefix& range : config.allowedIPAddressRanges)
        request.append(QStringLiteral("allowed_ip=") + range.toString() + QLatin1Char('\n'));

    const int result = uapiErrno(uapiCommand(request.text()));
    request.clear();
    if (result != 0) {
        logger.error() << "Peer configuration failed:" << errorText(result);
        return false;
    }
    return true;
}

bool WireguardUtilsLinux::deletePeer(const InterfaceConfig& config)
{
    // The key is checked even when no child runs; with no child there is no peer to remove, and
    // that counts as success.
    QByteArray serverKey;
    if (!decodeKey(config.serverPublicKey, serverKey))
        return false;
    if (tunnelProcess.state() != QProcess::Running)
        return true;
    // The request's destructor zeroes its text once the exchange is done.
    KeyedRequest request;
    request.append(u"set=1\npublic_key=");
    request.appendKey(serverKey);
    request.append(u"\nremove=true\n");
    const int result = uapiErrno(uapiCommand(request.text()));
    if (result != 0) {
        logger.error() << "Peer deletion failed:" << errorText(result);
        return false;
    }
    return true;
}

QList<PeerReading> WireguardUtilsLinux::readPeerStats()
{
    // No child gives no readings; an unreadable reply gives an empty list as well.
    if (tunnelProcess.state() != QProcess::Running)
        return {};
    // The reply holds the private key, and parsePeerReadings zeroes it after reading.
    QString reply = uapiCommand(QStringLiteral("get=1"));
    return parsePeerReadings(reply);
}

bool WireguardUtilsLinux::addRoutePrefix(const AddressPrefix& prefix, const InterfaceConfig& hop)
{
    // A one-prefix batch: index -1 means it was added, so a negative result is success.
    return addRoutePrefixes({ prefix }, hop) < 0;
}

bool WireguardUtilsLinux::deleteRoutePrefix(const AddressPrefix& prefix, const InterfaceConfig& hop)
{
    // deleteRoutes returns the indexes that could not be deleted, so an empty set is success.
    return deleteRoutes({ prefix }, hop).isEmpty();
}

qsizetype WireguardUtilsLinux::addRoutePrefixes(
    const QList<AddressPrefix>& prefixes, const InterfaceConfig& hop)
{
    QList<TunnelRoute> routes;
    routes.reserve(prefixes.size());
    // Each route's source is the hop's device address of the same family as the prefix.
    for (const AddressPrefix& prefix : prefixes)
        routes.append({ prefix, hopSource(hop, prefix) });
    // IPv6 routes skipped because IPv6 is off are not reported back here; only the first failing
    // index, or -1, is returned.
    return addTunnelRoutes(ifname, routes, nullptr);
}

bool WireguardUtilsLinux::setChainedServers(const QList<ChainedServer>& servers)
{
    // The comparison is in order, so the same servers in a new order go through the steps below,
    // which then change no rule.
    if (servers == chained)
        return true;
    // The guard first: from the moment a rule takes the device's packets into the tunnel, an answer
    // past it would teach the device the straight way again.
    if (!servers.isEmpty() && !applyChainGuard(ifname, servers + chained))
        return false;
    // The rule is the address's, whatever the port: an exit server that moves to another port on
    // the same address keeps its one rule.
    const auto holdsAddress = [this](const QHostAddress& address) {
        return std::any_of(chained.cbegin(), chained.cend(),
            [&](const ChainedServer& server) { return server.address == address; });
    };
    // A server already in chained is skipped. A new one gets a rule only when no entry already
    // holds its address. A failure returns at once, leaving chained with the servers added so far.
    for (const ChainedServer& server : servers) {
        if (chained.contains(server))
            continue;
        if (!holdsAddress(server.address) && !addChainRule(server.address))
            return false;
        chained.append(server);
    }
    // Each server is taken out before holdsAddress is asked, so it sees only the others. Example:
    // with chained {A:443, A:8443} and servers {A:8443}, A:443 goes but A:8443 still holds A, so
    // no rule is removed.
    for (qsizetype i = 0; i < chained.size();) {
        const ChainedServer server = chained.at(i);
        if (servers.contains(server)) {
            ++i;
            continue;
        }
        chained.removeAt(i);
        // A rule that stays keeps its server, and the guard with it: the next change tries again.
        if (!holdsAddress(server.address) && !removeChainRule(server.address))
            chained.insert(i++, server);
    }
    // With no server left the guard table goes; otherwise it is rewritten for exactly what
    // remains.
    if (chained.isEmpty()) {
        removeChainGuard();
        return true;
    }
    return applyChainGuard(ifname, chained);
}

void WireguardUtilsLinux::restoreChainGuardIfGone()
{
    // The guard is rebuilt only while servers are chained; the result of the rebuild is not
    // checked here.
    if (chained.isEmpty() || chainGuardExists())
        return;
    logger.error() << "The chain guard table was removed while chained; putting it back";
    applyChainGuard(ifname, chained);
}

void WireguardUtilsLinux::deleteRoutePrefixes(
    const QList<AddressPrefix>& prefixes, const InterfaceConfig& hop)
{
    deleteRoutes(prefixes, hop);
}

QSet<qsizetype> WireguardUtilsLinux::deleteRoutes(
    const QList<AddressPrefix>& prefixes, const InterfaceConfig&)
{
    return removeTunnelRoutes(ifname, prefixes);
}

QString WireguardUtilsLinux::uapiCommand(const QString& request)
{
    return uapiExchange(uapiSocketPath(ifname), request);
}

void WireguardUtilsLinux::tunnelStdoutReady()
{
    // Timestamps are stripped only for comparison, and the logged text keeps them, so two lines
    // that differ only in their time count as repeats.
    static const QRegularExpression timestamp(
        QStringLiteral("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d+)? "));
    for (;;) {
        const QByteArray raw = tunnelProcess.readLine();
        // An empty read ends the loop.
        if (raw.isEmpty())
            break;
        const QString text = QString::fromUtf8(raw).trimmed();
        if (text.isEmpty())
            continue;
        QString key = text;
        key.remove(timestamp);
        if (key == lastLogLine) {
            // A repeat is counted, not logged. Once repeatWindowMs has passed since the last
            // flush, the count is logged and restarted. Example: a line repeated every second logs
            // "10 times more" after ten seconds.
            ++repeatCount;
            if (repeatTimer.elapsed() > repeatWindowMs)
                flushRepeatedLine();
            continue;
        }
        // A new line first reports how often the previous one repeated.
        flushRepeatedLine();
        lastLogLine = key;
        childLogger.debug() << text;
    }
}

void WireguardUtilsLinux::flushRepeatedLine()
{
    if (repeatCount > 0) {
        childLogger.debug() << "The last line" << repeatCount << "times more";
        repeatCount = 0;
    }
    // Restarted even with no count, so the window runs from the last distinct line or flush.
    repeatTimer.restart();
}

void WireguardUtilsLinux::tunnelErrorOccurred(QProcess::ProcessError error)
{
    // While suppressed, errors are left to the returns of addInterface and removeInterface.
    if (suppressProcessSignals)
        return;
    (logger.warning() << "Tunnel process encountered an error:")
        .appendEnumText(error, &QProcess::staticMetaObject, "ProcessError");
    emit backendFailure();
}

void WireguardUtilsLinux::tunnelFinished(int exitCode, QProcess::ExitStatus status)
{
    if (!suppressProcessSignals)
        reportEnd(exitCode, status);
}

// An end counts as caused here for exit code 0, for death by SIGTERM, or for death by SIGKILL when
// removeInterface sent kill. A SIGKILL death without that kill, any other signal, or a non-zero
// normal exit is reported.
bool WireguardUtilsLinux::endedByOurStop(bool killed)
{
    // The process object gives the signal number as the exit code of a crash.
    if (tunnelProcess.exitStatus() == QProcess::CrashExit)
        return tunnelProcess.exitCode() == SIGTERM || (killed && tunnelProcess.exitCode() == SIGKILL);
    return tunnelProcess.exitCode() == 0;
}

void WireguardUtilsLinux::reportEnd(int exitCode, QProcess::ExitStatus status)
{
    if (status == QProcess::CrashExit)
        logger.error() << "amneziawg-go exited on its own, code" << exitCode << "(crash)";
    else
        logger.error() << "amneziawg-go exited on its own, code" << exitCode;
    emit backendFailure();
}

// Meant for a start with no instance state. It ends a child from an earlier run by its socket,
// deletes a lingering link of the same name, removes the socket file, and clears routing and the
// chain guard. Every step runs whether or not the ones before found anything.
void removeLeftoverInterface()
{
    const QString name = QLatin1String(interfaceNameConstant);
    endLeftoverTunnelChild(uapiSocketPath(name));
    const QString ipTool = QStringLiteral("ip");
    // "ip link show" succeeds only when the link exists, so its success decides whether to delete
    // it.
    if (runTool(ipTool, { QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), name }).ok) {
        logger.warning() << "Removing" << name << "left from an earlier run";
        runToolChecked(
            ipTool, { QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), name });
    }
    QFile::remove(uapiSocketPath(name));
    teardownRouting();
    removeChainGuard();
}
