#pragma once

#include "runtime/crashclient/dsn.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct TransportTiming {
    std::chrono::milliseconds connectTimeout { 5000 };
    // Bounds a receiver that never answers, so that it cannot hold the queue for the whole run.
    std::chrono::milliseconds transferTimeout { 15000 };
    std::chrono::milliseconds firstRetryDelay { 1000 };
    std::chrono::milliseconds longestRetryDelay { 300000 };

    // Doubles, up to the longest.
    std::chrono::milliseconds retryDelayAfter(std::chrono::milliseconds delay) const
    {
        return std::min(delay * 2, longestRetryDelay);
    }
};

// Sends stored envelopes one after the other on a thread of its own. A sent envelope is
// deleted. While the endpoint is out of reach (no network yet, or the firewall of a crashed run
// that the start-up clean-up has still to remove) the queue is tried again after a growing
// delay; an envelope still unsent at the end stays in its folder for the next start.
class Transport {
public:
    explicit Transport(const Dsn& dsn, bool debug, const TransportTiming& timing = TransportTiming());
    ~Transport();

    void enqueue(const QString& envelopePath);
    // Waits up to timeoutMs for the queue to drain, then stops the thread.
    void close(int timeoutMs);

private:
    void run();
    enum class Outcome { Done, Unreachable, Deferred };
    Outcome send(const QString& envelopePath);
    bool idle() const;

    const Dsn dsn;
    const bool debug;
    const TransportTiming timing;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<QString> queue;
    bool busy = false;
    bool stopping = false;
    // Set while the queue waits for its next attempt; a stop does not wait for it.
    bool backingOff = false;
    std::atomic<bool> abortTransfer { false };
    std::thread worker;
};
