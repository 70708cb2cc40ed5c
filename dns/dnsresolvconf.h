#pragma once

#include "dns/dnsstatefile.h"

#include <QHostAddress>
#include <QList>

// The resolv.conf back end: /etc/resolv.conf is rewritten in place after a one-time backup, and the
// backup goes back only into the file that the hand-over wrote, and only over what our own writes
// can have left there.
inline constexpr char resolvConfPath[] = "/etc/resolv.conf";

bool writeResolvConf(const QList<QHostAddress>& servers);
GiveBack restoreResolvConfSync();
// A new run knows nothing of the records that an earlier one left.
void forgetOutlivedMark();
