#include "runtime/crashclient/transport.h"

#include "runtime/crashclient/crashhandler.h"
#include "runtime/crashclient/reportstore.h"

#include <QFile>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {
size_t discardBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// The blank line after the headers of a final answer ends the transfer: the status alone decides
// about the report, and a body that is cut short or drips must not make it look unsent.
size_t stopAfterFinalHeaders(char* data, size_t size, size_t count, void* handle)
{
    const size_t length = size * count;
    const bool blankLine
        = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
    if (!blankLine)
        return length;
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 ? 0 : length;
}

int abortWhenStopping(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}
} // namespace

Transport::Transport(const Dsn& dsn, bool debug, const TransportTiming& timing)
    : dsn(dsn)
    , debug(debug)
    , timing(timing)
{
    worker = CrashHandler::startThread([this] { run(); });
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
    std::chrono::milliseconds retryDelay = timing.firstRetryDelay;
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
            retryDelay = timing.firstRetryDelay;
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
            retryDelay = timing.retryDelayAfter(retryDelay);
            break;
        }
        if (idle())
            drained.notify_all();
    }
}

Transport::Outcome Transport::send(const QString& envelopePath)
{
    QByteArray body;
    switch (ReportStore::read(envelopePath, body)) {
    case ReportStore::Read::Whole:
        break;
    case ReportStore::Read::Refused:
        // Not a report of ours: dropped unread, only its name in the store goes.
        QFile::remove(envelopePath);
        return Outcome::Done;
    case ReportStore::Read::Failed:
        return Outcome::Done;
    }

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
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, stopAfterFinalHeaders);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, curl);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(timing.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(timing.transferTimeout.count()));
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
    // Without a final status the report may not have arrived, whatever curl says; with one, that
    // status decides, also when the body after it was cut short or the stop aborted it.
    if (status < 200)
        return Outcome::Unreachable;
    // Too many requests and server errors may pass; any other answer is final.
    if (status == 429 || status >= 500)
        return Outcome::Deferred;
    QFile::remove(envelopePath);
    return Outcome::Done;
}
