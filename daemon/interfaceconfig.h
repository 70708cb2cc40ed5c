/*
 * Holds one hop's tunnel settings as plain public fields, filled by readInterfaceConfig and turned
 * into JSON or configuration text by its own methods. Q_GADGET with Q_ENUM registers the HopType
 * names, which both the reader and toJson use to convert between text and value.
 * Q_DECLARE_METATYPE lets the record travel inside a QVariant.
 */
#pragma once

#include "daemon/addressprefix.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

class InterfaceConfig {
    Q_GADGET

public:
    enum HopType { SingleHop = 0, MultiHopEntry = 1, MultiHopExit = 2 };
    Q_ENUM(HopType)

    // The reader always sets it; the default only keeps copies of an unread record defined.
    HopType hopType = SingleHop;
    QString privateKey;
    QString deviceIpv4Address;
    QString deviceIpv6Address;
    QString serverIpv4Gateway;
    QString serverIpv6Gateway;
    QString serverPublicKey;
    QString serverIpv4AddrIn;
    QString serverPskKey;
    QString serverIpv6AddrIn;
    QString primaryDnsServer;
    QString secondaryDnsServer;
    int serverPort = 0;
    // Same default the reader falls back to; zero leaves the MTU line out of the text.
    int deviceMTU = 1420;
    QList<AddressPrefix> allowedIPAddressRanges;
    QStringList excludedAddresses;
    QStringList vpnDisabledApps;
    QStringList allowedDnsServers;
    bool allowLan = false;
    QString Jc;
    QString Jmin;
    QString Jmax;
    QString S1;
    QString S2;
    QString S3;
    QString S4;
    QString H1;
    QString H2;
    QString H3;
    QString H4;
    // Keyed I1 to I5 by the reader and written in key order.
    QMap<QString, QString> iParameters;
    QString HeaderProtectionKey;
    QString ContentPaddingAddition;
    QString RekeyAfterTime;
    QString RekeyTimeout;
    QString RejectAfterTime;
    QString KeepaliveTimeout;
    QString MaxHandshakeAttempts;
    QString RandomTrailers;
    QString DisableCookies;
    QString PersistentKeepalive;

    QJsonObject toJson() const;
    // Empty when a value would break out of its line or there is no device address.
    QString toWgConfigText(const QMap<QString, QString>& extraLines = {}) const;
};

Q_DECLARE_METATYPE(InterfaceConfig)
