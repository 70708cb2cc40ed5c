#include "runtime/crashclient/transport.h"

#include "runtime/crashclient/reportstore.h"

#include <QFile>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace {
constexpr long connectTimeoutMs = 5000;
constexpr long transferTimeoutMs = 15000;
constexpr std::chrono::milliseconds firstRetryDelay { 1000 };
constexpr std::chrono::milliseconds longestRetryDelay { 300000 };

size_t discardBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

int abortWhenStopping(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}
} // namespace

Transport::Transport(const Dsn& dsn, bool debug)
    : dsn(dsn)
    , debug(debug)
{
    // The thread inherits this mask: asynchronous signals stay with the threads of the
    // program, faults still reach the crash handler.
    sigset_t blocked;
    sigfillset(&blocked);
    for (int fault : { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT })
        sigdelset(&blocked, fault);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    worker = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Transport::~Transport()
{
    close(0);
}

void Transport::enqueue(const QString& envelopePath)
{
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        queue.push_back(envelopePath);
    }
    wake.notify_one();
}

void Transport::close(int timeoutMs)
{
    {
        std::unique_lock lock(mutex);
        drained.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return idle(); });
        stopping = true;
        queue.clear();
    }
    abortTransfer = true;
    wake.notify_one();
    if (worker.joinable())
        worker.join();
}

bool Transport::idle() const
{
    return (queue.empty() || backingOff) && !busy;
}

void Transport::run()
{
    std::unique_lock lock(mutex);
    std::chrono::milliseconds retryDelay = firstRetryDelay;
    for (;;) {
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping)
            return;
        const QString path = queue.front();
        queue.pop_front();
        busy = true;
        lock.unlock();
        const Outcome outcome = send(path);
        lock.lock();
        busy = false;
        switch (outcome) {
        case Outcome::Done:
            retryDelay = firstRetryDelay;
            break;
        case Outcome::Deferred:
            // The endpoint answered "not now": the rest waits for the next start as well.
            queue.clear();
            break;
        case Outcome::Unreachable:
            if (stopping)
                return;
            queue.push_front(path);
            backingOff = true;
            drained.notify_all();
            wake.wait_for(lock, retryDelay, [this] { return stopping; });
            backingOff = false;
            retryDelay = std::min(retryDelay * 2, longestRetryDelay);
            break;
        }
        if (idle())
            drained.notify_all();
    }
}

Transport::Outcome Transport::send(const QString& envelopePath)
{
    QByteArray body;
    if (!ReportStore::read(envelopePath, body))
        return Outcome::Done;

    CURL* curl = curl_easy_init();
    if (!curl)
        return Outcome::Unreachable;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, dsn.authHeader.constData());
    // A report is small; waiting for "100 Continue" only costs a round trip.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, dsn.envelopeUrl.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, transferTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abortTransfer);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (debug) {
        std::fprintf(stderr, "crash reports: %s -> %s, HTTP %ld\n", qPrintable(envelopePath),
            curl_easy_strerror(code), status);
    }
    if (code != CURLE_OK)
        return Outcome::Unreachable;
    // Too many requests and server errors may pass; any other answer is final.
    if (status == 429 || status >= 500)
        return Outcome::Deferred;
    QFile::remove(envelopePath);
    return Outcome::Done;
}
