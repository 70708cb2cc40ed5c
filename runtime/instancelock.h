#pragma once

// One service at a time: a second one would take down the running one's firewall, tunnel and DNS
// in its start-up clean-up, take its control socket over and cut its log.
//
// Two guards, both held for the whole run and kept by no child:
// - an exclusive lock on "/var/lib/norvane/daemon.lock", a file only root can open in a folder only
//   root can write. It is shared by every instance on the same files, whatever its network
//   namespace, and no other user can take it.
// - the name "norvane-daemon" in the abstract socket namespace of the network namespace. It has no
//   file, so removing or replacing the lock file does not free it; any user can bind it, though, so
//   a holder counts only when it is root (its credentials tell). One held by another user is logged
//   and left alone.
//
// True when this process holds the lock and no process of root holds the name. False when another
// instance runs, or when the lock cannot be taken: a start that cannot tell whether another one runs
// does not touch anything.
bool takeInstanceLock();
