// Feeds arbitrary bytes, in arbitrary pieces, to one control connection: the line framing, the JSON
// parsing and the dispatch of every command must neither crash nor stall.

#include "control/daemonlocalserverconnection.h"
#include "control/linuxdaemonaccess.h"
#include "daemon/daemon.h"
#include "daemon/interfaceconfig.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLocalSocket>

#include <cstdint>
#include <cstdlib>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

class FuzzDaemon : public Daemon {
public:
    FuzzDaemon()
        : Daemon(nullptr)
    {
    }

    bool activate(const InterfaceConfig& config) override
    {
        if (config.privateKey.size() % 2)
            return false;
        emit connected(config.serverPublicKey);
        return true;
    }
    bool deactivate(bool emitSignals) override
    {
        if (emitSignals)
            emit disconnected();
        return true;
    }
    QJsonObject statusReport() override { return QJsonObject { { "connected", false } }; }
    WireguardUtils* wireguardUtils() override { return nullptr; }
};

// Bytes below 0x08 stand for protocol words, so that short inputs reach every command.
QByteArray expand(const uint8_t* data, size_t size)
{
    static const char* const words[]
        = { "", "{\"type\":\"", "activate", "deactivate", "status", "logs", "cleanlogs", "\"}\n" };
    QByteArray bytes;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] < 8 && data[i] > 0)
            bytes += words[data[i]];
        else
            bytes += static_cast<char>(data[i]);
    }
    return bytes;
}

bool settled(QLocalSocket& client, QLocalSocket* service)
{
    if (service->state() != QLocalSocket::ConnectedState)
        return true;
    int queued = 0;
    ::ioctl(static_cast<int>(service->socketDescriptor()), FIONREAD, &queued);
    return client.bytesToWrite() == 0 && service->bytesAvailable() == 0 && queued == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // A daemon opens and truncates the service log: only ever inside a sandbox of its own.
    if (!std::getenv("NORVANE_SANDBOX_DIR")) {
        static char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length <= 0)
            std::abort();
        std::vector<char*> arguments { const_cast<char*>(NORVANE_SANDBOX_SCRIPT), const_cast<char*>("run"),
            const_cast<char*>("--"), self };
        for (int i = 1; i < *argc; ++i)
            arguments.push_back((*argv)[i]);
        arguments.push_back(nullptr);
        ::execv(NORVANE_SANDBOX_SCRIPT, arguments.data());
        std::abort();
    }
    static QCoreApplication application(*argc, *argv);
    static FuzzDaemon daemon;
    // Every command logs; writing those lines would be most of the work.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the size of the pieces the client writes. Starting with 0xff 0xfe fills the
    // buffer nearly to its limit first, so that the rest decides whether the line becomes too long.
    const qsizetype piece = 1 + data[0] % 64 * 97;
    QByteArray input = expand(data + 1, size - 1);
    if (size > 2 && data[0] == 0xff && data[1] == 0xfe)
        input.prepend(QByteArray(1048576 - 64, 'a'));

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    auto* service = new QLocalSocket;
    service->setSocketDescriptor(pair[0]);
    service->setReadBufferSize(65536);
    QLocalSocket client;
    client.setSocketDescriptor(pair[1]);

    ClientCredentials credentials;
    readClientCredentials(service, credentials);
    auto* connection = new DaemonLocalServerConnection(nullptr, service, credentials);

    for (qsizetype offset = 0; offset < input.size() && service->state() == QLocalSocket::ConnectedState;
         offset += piece) {
        client.write(input.mid(offset, piece));
        for (int round = 0; round < 100000 && !settled(client, service); ++round) {
            QCoreApplication::processEvents();
            if (client.bytesAvailable() > 0)
                client.readAll();
        }
        if (!settled(client, service))
            std::abort(); // the service stopped taking input
    }
    QCoreApplication::processEvents();

    delete connection;
    delete service;
    return 0;
}
