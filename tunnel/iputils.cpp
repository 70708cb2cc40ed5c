/*
 * Default bodies for both methods: each stops the process with qFatal and gives no result.
 */
#include "tunnel/iputils.h"

#include <QtGlobal>

bool IPUtils::addInterfaceIPs(const InterfaceConfig&)
{
    qFatal("Have you forgotten to implement IPUtils::addInterfaceIPs?");
    return false;
}

bool IPUtils::setMTUAndUp(const InterfaceConfig&)
{
    qFatal("Have you forgotten to implement IPUtils::setMTUAndUp?");
    return false;
}
