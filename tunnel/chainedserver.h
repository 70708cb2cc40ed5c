#pragma once

#include <QHostAddress>
#include <QList>

// A server the device reaches through its own tunnel, as an entry hop carries the exit hop's packets
// to the exit server: its address (the device's packets for it take the tunnel) and the port it
// sends from (nothing of it that comes in past the tunnel reaches the device).
struct ChainedServer {
    QHostAddress address;
    int port = 0;

    bool operator==(const ChainedServer& other) const = default;
};
