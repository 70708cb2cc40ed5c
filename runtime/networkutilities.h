#pragma once

#include <QObject>
#include <QRegExp>
#include <QRegularExpression>
#include <QString>

// Address and host-name helpers for configuration text; nothing creates an instance.
class NetworkUtilities : public QObject {
    Q_OBJECT

public:
    static QString emptyAddress();
    static QString emptyInterfaceName();
    static bool hasIpv6Support();
    static bool lookupsAllowed();

    static QRegularExpression ipv4Regex();
    static QRegularExpression ipv4WithPortRegex();
    static QRegExp ipv4WithPrefixRegExp();
    static QRegExp ipv4NetworkRegExp();
    static QRegExp portRegExp();
    static QRegExp domainRegExp();

    static QString textBetween(const QString& text, const QString& start, const QString& end);
    static bool isIPv4Address(const QString& text);
    static bool isIPv4WithPrefix(const QString& text);
    static QString addressPart(const QString& text);
    // Prefixes outside 0..32 are clamped to the nearest end.
    static QString netmaskFromPrefix(const QString& text);
    // Blocks for the length of the host lookup.
    static QString resolveHost(const QString& host);
};
