#pragma once

// One service at a time: a second one would take down the running one's firewall, tunnel and DNS
// in its start-up clean-up and take its control socket over. The lock is the kernel's (flock on
// a file in the socket folder), so it goes with the process however that ends.
//
// False when another instance holds the lock. True when this process holds it, and also when the
// lock cannot be taken for another reason (then no running instance holds it either, and without
// the socket folder the start ends after its clean-up).
bool takeInstanceLock();
