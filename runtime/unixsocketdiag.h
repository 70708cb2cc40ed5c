#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A Unix socket of this network namespace that carries a name in the abstract namespace, as the
// kernel's socket diagnostics report it. Asking the kernel needs no connection to the holder, so a
// holder that never accepts, or whose queue is full, is known all the same.
struct AbstractUnixSocket {
    std::string name; // without the leading zero byte
    // Of the socket's creator, which its holder cannot change; none from a kernel before 5.3.
    std::optional<uid_t> uid;
    ino_t inode = 0;
};

// Every socket bound to an abstract name in the network namespace of the calling process. False,
// with the reason in why, when the kernel cannot tell (no unix_diag).
bool listAbstractUnixSockets(std::vector<AbstractUnixSocket>* sockets, std::string* why);

// One read of the kernel's dump, taken apart; the request goes out under unixDiagDumpSequence.
constexpr std::uint32_t unixDiagDumpSequence = 1;
enum class UnixDiagBatch { More, Done, Failed };
UnixDiagBatch readUnixDiagBatch(
    const char* buffer, std::size_t length, std::vector<AbstractUnixSocket>* sockets, std::string* why);
