#pragma once

// One service at a time: a second one would take down the running one's firewall, tunnel and DNS
// in its start-up clean-up and take its control socket over. The lock is a name in the kernel's
// abstract socket namespace, held by a socket that stays open for the whole run: no file stands
// for it, and it goes with the process however that ends. The namespace is that of the network
// namespace, which is also where the tunnel, its routes and its firewall table live.
//
// True when this process holds the lock. False when another instance holds it, or when it cannot
// be taken at all: a start that cannot tell whether another one runs does not touch the network.
bool takeInstanceLock();
