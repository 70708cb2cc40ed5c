/*
 * Lists the sockets of this network namespace that are bound to abstract Unix names, by asking the
 * kernel through a NETLINK_SOCK_DIAG socket. listAbstractUnixSockets sends one dump request under
 * unixDiagDumpSequence. It then reads datagrams and hands each one to readUnixDiagBatch, which
 * walks its netlink messages and calls readEntry for each socket report. This goes on until
 * NLMSG_DONE or an error ends the dump. Entries accumulate in the caller's vector across reads,
 * and the reason for any failure goes into why.
 */
#include "runtime/unixsocketdiag.h"

#include "runtime/descriptor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

bool sendDumpRequest(int fd, std::string* why)
{
    // The request is the netlink header followed directly by unix_diag_req, and nlmsg_len covers
    // both.
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = unixDiagDumpSequence;
    message.request.sdiag_family = AF_UNIX;
    // With all bits set the kernel reports sockets in every state, not only listening ones.
    message.request.udiag_states = ~0U;
    message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel))
        != ssize_t(sizeof(message))) {
        *why = std::string("cannot ask for the unix sockets: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// One entry of the dump; sockets without a name, or bound to a path, are of no interest.
bool readEntry(const nlmsghdr* header, std::vector<AbstractUnixSocket>* sockets, std::string* why)
{
    // The fixed unix_diag_msg must fit before any attribute is read.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        *why = "a short unix socket report";
        return false;
    }
    const auto* entry = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    // The bytes after the fixed part are attributes; RTA_OK ends the walk once a header or its
    // length would run past this count.
    int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    std::string name;
    bool hasName = false;
    std::optional<uid_t> uid;
    for (auto* attribute = reinterpret_cast<const rtattr*>(entry + 1); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attribute));
        const std::size_t size = RTA_PAYLOAD(attribute);
        // An abstract name starts with a zero byte and a path name does not. The rest is kept with
        // its length, so zero bytes inside the name survive.
        if (attribute->rta_type == UNIX_DIAG_NAME && size > 0 && data[0] == '\0') {
            name.assign(data + 1, size - 1);
            hasName = true;
        } else if (attribute->rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t)) {
            std::uint32_t value;
            std::memcpy(&value, data, sizeof(value));
            uid = uid_t(value);
        }
    }
    if (!hasName)
        return true;
    sockets->push_back({ name, uid, ino_t(entry->udiag_ino) });
    return true;
}

} // namespace

UnixDiagBatch readUnixDiagBatch(
    const char* buffer, std::size_t length, std::vector<AbstractUnixSocket>* sockets, std::string* why)
{
    int left = int(length);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        // Messages of another sequence are skipped rather than taken as part of this dump.
        if (header->nlmsg_seq != unixDiagDumpSequence)
            continue;
        if (header->nlmsg_flags & NLM_F_DUMP_INTR) {
            *why = "the unix socket list changed while it was read";
            return UnixDiagBatch::Failed;
        }
        if (header->nlmsg_type == NLMSG_DONE)
            return UnixDiagBatch::Done;
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // The kernel reports a negative errno; a message too short to hold nlmsgerr is
            // reported as EPROTO.
            const int code = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -error->error : EPROTO;
            *why = std::string("cannot list the unix sockets: ") + std::strerror(code);
            return UnixDiagBatch::Failed;
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && !readEntry(header, sockets, why))
            return UnixDiagBatch::Failed;
    }
    // The buffer ended without NLMSG_DONE, so the dump goes on in the next read.
    return UnixDiagBatch::More;
}

bool listAbstractUnixSockets(std::vector<AbstractUnixSocket>* sockets, std::string* why)
{
    // The vector starts out empty; on failure it may still hold the entries read before the
    // failure.
    sockets->clear();
    const Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.fd < 0) {
        *why = std::string("cannot open the socket diagnostics: ") + std::strerror(errno);
        return false;
    }
    if (!sendDumpRequest(netlink.fd, why))
        return false;
    // The kernel fills at most 32 KiB per read of a dump.
    std::vector<nlmsghdr> space(65536 / sizeof(nlmsghdr));
    // Backing the buffer with nlmsghdr elements aligns it for reading headers in place; it holds
    // 65536 bytes in all.
    char* const buffer = reinterpret_cast<char*>(space.data());
    const std::size_t size = space.size() * sizeof(nlmsghdr);
    for (;;) {
        sockaddr_nl sender {};
        socklen_t senderLength = sizeof(sender);
        // MSG_TRUNC makes recvfrom return the datagram's full length even when it did not fit,
        // which the size check below catches.
        const ssize_t length = ::recvfrom(
            netlink.fd, buffer, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (length < 0 && errno == EINTR)
            continue;
        // A length of zero is also treated as a failure.
        if (length <= 0 || std::size_t(length) > size) {
            *why = std::string("cannot read the unix sockets: ")
                + (length < 0 ? std::strerror(errno) : "a report that does not fit");
            return false;
        }
        // Only the kernel speaks for the kernel.
        if (sender.nl_pid != 0)
            continue;
        // When a batch returns More, the entries read so far stay in sockets and the loop reads
        // the next datagram.
        switch (readUnixDiagBatch(buffer, std::size_t(length), sockets, why)) {
        case UnixDiagBatch::More:
            break;
        case UnixDiagBatch::Done:
            return true;
        case UnixDiagBatch::Failed:
            return false;
        }
    }
}
