#pragma once

// One service at a time: a second one would take down the running one's firewall, tunnel and DNS
// in its start-up clean-up, take its control socket over and cut its log.
//
// Two guards, both held for the whole run and kept by no child:
// - an exclusive lock on "/var/lib/norvane/daemon.lock", root's file of mode 0600 with one name in a
//   folder only root can write. One found otherwise is replaced, never changed in place: a user who
//   opened it while others could, or the other file under a second name, would keep every start
//   out. So is a sound one that only users' processes hold locked: one of them opened it before it
//   was made sound in place. It is shared by every instance on the same files, whatever its network
//   namespace.
// - a socket bound to the name "norvane-daemon" in the abstract socket namespace of the network
//   namespace. It has no file, so removing or replacing the lock file does not free it. Any user can
//   bind such a name, though: when one holds it, the instance binds "norvane-daemon." with a random
//   suffix instead. Who holds which is asked of the kernel's socket diagnostics, never of the
//   holder, and only a socket of root's under one of these names is an instance.
//
// True when this process holds the lock and no other socket of root's holds one of the names. False
// when another instance runs, or when the lock cannot be taken: a start that cannot tell whether
// another one runs does not touch anything.
bool takeInstanceLock();
