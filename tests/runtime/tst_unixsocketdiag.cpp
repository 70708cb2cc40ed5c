/*
 * Tests readUnixDiagBatch on a netlink dump built in memory rather than read from the kernel. Dump
 * appends each socket as a SOCK_DIAG_BY_FAMILY message whose unix_diag_msg body is followed by a
 * name attribute and an optional uid attribute. done ends the batch with an NLMSG_DONE message,
 * and every header carries NLM_F_MULTI and unixDiagDumpSequence. The test then checks which
 * entries come back and with what name, uid and inode.
 */
#include "runtime/unixsocketdiag.h"

#include <QTest>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <vector>

namespace {
// One socket's entry of the kernel's dump, as unix_diag lays it out.
class Dump {
public:
    void add(const QByteArray& name, std::optional<std::uint32_t> uid, std::uint32_t inode)
    {
        // close leaves the buffer padded to a message boundary, so start is where this message's
        // header goes.
        const std::size_t start = bytes.size();
        // Reserves the header and body; the header itself is written by close once the full length
        // is known.
        grow(NLMSG_LENGTH(sizeof(unix_diag_msg)));
        unix_diag_msg entry {};
        entry.udiag_family = AF_UNIX;
        entry.udiag_ino = inode;
        std::memcpy(bytes.data() + start + NLMSG_HDRLEN, &entry, sizeof(entry));
        attribute(UNIX_DIAG_NAME, name);
        if (uid)
            attribute(UNIX_DIAG_UID, QByteArray(reinterpret_cast<const char*>(&*uid), sizeof(*uid)));
        close(start, SOCK_DIAG_BY_FAMILY);
    }
    void done()
    {
        const std::size_t start = bytes.size();
        // An NLMSG_DONE message carries an int payload.
        grow(NLMSG_LENGTH(sizeof(int)));
        close(start, NLMSG_DONE);
    }
    std::vector<char> bytes;

private:
    void grow(std::size_t size) { bytes.resize(NLMSG_ALIGN(bytes.size()) + size); }
    void attribute(unsigned short type, const QByteArray& data)
    {
        // Each attribute begins on an RTA_ALIGN boundary, and RTA_SPACE includes the padding after
        // the data.
        const std::size_t start = RTA_ALIGN(bytes.size());
        bytes.resize(start + RTA_SPACE(data.size()));
        rtattr header {};
        header.rta_type = type;
        header.rta_len = RTA_LENGTH(data.size());
        std::memcpy(bytes.data() + start, &header, sizeof(header));
        std::memcpy(bytes.data() + start + RTA_LENGTH(0), data.constData(), data.size());
    }
    void close(std::size_t start, unsigned short type)
    {
        nlmsghdr header {};
        // The length covers everything from start, attribute padding included; the buffer is then
        // padded out for the next message.
        header.nlmsg_len = std::uint32_t(bytes.size() - start);
        header.nlmsg_type = type;
        header.nlmsg_flags = NLM_F_MULTI;
        header.nlmsg_seq = unixDiagDumpSequence;
        std::memcpy(bytes.data() + start, &header, sizeof(header));
        bytes.resize(NLMSG_ALIGN(bytes.size()));
    }
};
} // namespace

class TestUnixSocketDiag : public QObject {
    Q_OBJECT

private slots:
    // A kernel before 5.3 reports no owner: any program's abstract socket is in the dump, and the
    // guard, not the reader, decides what a missing owner means.
    void socketsWithoutOwnerAreListed()
    {
        Dump dump;
        // Abstract names begin with a NUL byte; the explicit sizes are needed because the
        // constructor taking only a const char* stops at the first NUL.
        dump.add(QByteArray("\0some-program", 13), std::nullopt, 11);
        dump.add(QByteArray("/run/some-program.sock"), std::nullopt, 12);
        dump.add(QByteArray("\0norvane-daemon", 15), 0U, 13);
        dump.add(QByteArray("\0norvane-daemon.x", 17), 65534U, 14);
        dump.done();
        std::vector<AbstractUnixSocket> sockets;
        std::string why;
        QCOMPARE(int(readUnixDiagBatch(dump.bytes.data(), dump.bytes.size(), &sockets, &why)),
            int(UnixDiagBatch::Done));
        // Three of four entries: the socket with a filesystem path is not listed, and the abstract
        // names come back without their leading NUL.
        QCOMPARE(sockets.size(), std::size_t(3));
        QCOMPARE(sockets[0].name, std::string("some-program"));
        // With no UNIX_DIAG_UID attribute the uid stays empty.
        QVERIFY(!sockets[0].uid);
        QCOMPARE(sockets[0].inode, ino_t(11));
        QCOMPARE(sockets[1].name, std::string("norvane-daemon"));
        QCOMPARE(sockets[1].uid, std::optional<uid_t>(0));
        QCOMPARE(sockets[2].name, std::string("norvane-daemon.x"));
        QCOMPARE(sockets[2].uid, std::optional<uid_t>(65534));
        QCOMPARE(sockets[2].inode, ino_t(14));
    }
};

QTEST_GUILESS_MAIN(TestUnixSocketDiag)
#include "tst_unixsocketdiag.moc"
