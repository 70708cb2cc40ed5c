#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A Unix socket of this network namespace that carries a name in the abstract namespace, as the
// kernel's socket diagnostics report it. Asking the kernel needs no connection to the holder, so a
// holder that never accepts, or whose queue is full, is known all the same.
struct AbstractUnixSocket {
    std::string name; // without the leading zero byte
    uid_t uid = 0; // of the socket's creator, which its holder cannot change
    ino_t inode = 0;
};

// Every socket bound to an abstract name in the network namespace of the calling process. False,
// with the reason in why, when the kernel cannot tell (no unix_diag, or no owner in its reports).
bool listAbstractUnixSockets(std::vector<AbstractUnixSocket>* sockets, std::string* why);
