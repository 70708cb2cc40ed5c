/*
 * Configures the tunnel interface by running the ip tool. addInterfaceIPs sets the IPv4 address
 * and then any IPv6 one through addInterfaceAddress, and setMTUAndUp sets the MTU and raises the
 * link in one command, always on the interface that the WireguardUtilsLinux given at construction
 * names.
 */
#include "tunnel/iputilslinux.h"

#include "runtime/logger.h"
#include "runtime/toolrunner.h"
#include "tunnel/wireguardutilslinux.h"

#include <QStringList>

namespace {
Logger logger(QStringLiteral("IPUtilsLinux"));

constexpr int minMtu = 576;
constexpr int maxMtu = 65535;
constexpr int defaultIpv4Prefix = 32;
constexpr int defaultIpv6Prefix = 128;
} // namespace

IPUtilsLinux::IPUtilsLinux(WireguardUtilsLinux* wg, QObject* parent)
    : IPUtils(parent)
    , wg(wg)
{
}

bool IPUtilsLinux::setMTUAndUp(const InterfaceConfig& config)
{
    if (config.deviceMTU < minMtu || config.deviceMTU > maxMtu) {
        logger.error() << "MTU out of range:" << config.deviceMTU;
        return false;
    }
    return runToolChecked(QStringLiteral("ip"),
        { QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"), wg->interfaceName(),
            QStringLiteral("mtu"), QString::number(config.deviceMTU), QStringLiteral("up") });
}

bool IPUtilsLinux::addInterfaceAddress(const QString& text, int defaultPrefix)
{
    const QStringList parts = text.trimmed().split(QLatin1Char('/'));
    const QHostAddress address = parseHostAddress(parts.first());
    int prefix = defaultPrefix;
    bool prefixOk = true;
    if (parts.size() > 1)
        prefix = parts.at(1).toInt(&prefixOk, 10);
    const bool isIpv6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (address.isNull() || parts.size() > 2 || !prefixOk || prefix < 1 || prefix > (isIpv6 ? 128 : 32)) {
        logger.error() << "Not an interface address:" << text;
        return false;
    }
    // replace, unlike add, succeeds when the interface already has the address, so a repeated
    // setup does not fail.
    return runToolChecked(QStringLiteral("ip"),
        { isIpv6 ? QStringLiteral("-6") : QStringLiteral("-4"), QStringLiteral("address"),
            QStringLiteral("replace"), QStringLiteral("%1/%2").arg(address.toString()).arg(prefix),
            QStringLiteral("dev"), wg->interfaceName() });
}

bool IPUtilsLinux::addInterfaceIPs(const InterfaceConfig& config)
{
    // Only the IPv4 result decides the return; a failed IPv6 address is only logged, and IPv6 is
    // not tried at all after an IPv4 failure.
    const bool ok = addInterfaceAddress(config.deviceIpv4Address, defaultIpv4Prefix);
    if (ok && !config.deviceIpv6Address.isEmpty()
        && !addInterfaceAddress(config.deviceIpv6Address, defaultIpv6Prefix))
        logger.warning() << "The tunnel has no IPv6 address";
    return ok;
}
