#include "control/polkitcheckqueue.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>

namespace {

#ifndef NORVANE_POLKIT_TIMEOUT_MS
#define NORVANE_POLKIT_TIMEOUT_MS 25000
#endif
constexpr int polkitTimeoutMs = NORVANE_POLKIT_TIMEOUT_MS;

} // namespace

PolkitCheckQueue& PolkitCheckQueue::instance()
{
    // Never destroyed: checks still asked at exit must not outlive the bus connection they wait on.
    static auto* queue = new PolkitCheckQueue;
    return *queue;
}

void PolkitCheckQueue::ask(const QDBusMessage& call, Priority priority, QObject* context, Answer answer)
{
    (priority == Priority::Recheck ? rechecks : connectChecks)
        .push_back(Check { call, context, std::move(answer) });
    askNext();
}

void PolkitCheckQueue::askNext()
{
    while (askedCount < maxAsked && (!rechecks.empty() || !connectChecks.empty())) {
        std::deque<Check>& queue = rechecks.empty() ? connectChecks : rechecks;
        Check check = std::move(queue.front());
        queue.pop_front();
        // Nobody waits for it any more: polkitd is not bothered with it.
        if (!check.context)
            continue;
        ++askedCount;
        auto* watcher = new QDBusPendingCallWatcher(
            QDBusConnection::systemBus().asyncCall(check.call, polkitTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, context = check.context, answer = std::move(check.answer)](
                QDBusPendingCallWatcher* finished) {
                --askedCount;
                finished->deleteLater();
                if (context)
                    answer(finished);
                askNext();
            });
    }
}
