/*
 * Base-class resolver calls that abort through qFatal, so each platform class must override both.
 */
#include "dns/dnsutils.h"

#include <QtGlobal>

bool DnsUtils::updateResolvers(const QString&, const QList<QHostAddress>&)
{
    qFatal("Have you forgotten to implement DnsUtils::updateResolvers?");
    return false;
}

bool DnsUtils::restoreResolvers()
{
    qFatal("Have you forgotten to implement DnsUtils::restoreResolvers?");
    return false;
}
