#pragma once

#include "runtime/crashclient/dsn.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Sends stored envelopes one after the other on a thread of its own. A sent envelope is
// deleted; one that cannot be sent stays in its folder for the next start.
class Transport {
public:
    explicit Transport(const Dsn& dsn, bool debug);
    ~Transport();

    void enqueue(const QString& envelopePath);
    // Waits up to timeoutMs for the queue to drain, then stops the thread.
    void close(int timeoutMs);

private:
    void run();
    // True when the envelope is done with (sent, or refused for good).
    bool send(const QString& envelopePath);

    const Dsn dsn;
    const bool debug;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<QString> queue;
    bool busy = false;
    bool stopping = false;
    std::atomic<bool> abortTransfer { false };
    std::thread worker;
};
