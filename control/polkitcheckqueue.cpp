/*
 * Holds polkit checks per uid and sends at most maxAsked of them to the system bus at once. ask
 * files a check under its uid and puts the uid in the turn order. takeNext serves one check of the
 * front uid and queues the uid again while it has more. askNext keeps the slots filled, and runs
 * again each time a reply comes in.
 */
#include "control/polkitcheckqueue.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>

#include <algorithm>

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

void PolkitCheckQueue::ask(const ClientCredentials& subject, Kind kind, QObject* context, Answer answer)
{
    const quint32 uid = subject.uid;
    if (std::find(turns.cbegin(), turns.cend(), uid) == turns.cend()) {
        if (uid == 0)
            turns.push_front(uid);
        else
            turns.push_back(uid);
    }
    UserChecks& user = checks[uid];
    (kind == Kind::Recheck ? user.rechecks : user.connectChecks)
        .push_back(Check { subject, context, std::move(answer) });
    ++waitingCount;
    askNext();
}

PolkitCheckQueue::Check PolkitCheckQueue::takeNext()
{
    const quint32 uid = turns.front();
    turns.pop_front();
    UserChecks& user = checks[uid];
    // A user's rechecks go before its connect checks. With user A holding three checks and user B
    // one, they are taken in the order A, B, A, A.
    std::deque<Check>& queue = user.rechecks.empty() ? user.connectChecks : user.rechecks;
    Check check = std::move(queue.front());
    queue.pop_front();
    --waitingCount;
    if (user.rechecks.empty() && user.connectChecks.empty())
        checks.remove(uid);
    else if (uid == 0)
        turns.push_front(uid);
    else
        turns.push_back(uid);
    return check;
}

void PolkitCheckQueue::askNext()
{
    while (askedCount < maxAsked && !turns.empty()) {
        Check check = takeNext();
        // Nobody waits for it any more: polkitd is not bothered with it.
        if (!check.context)
            continue;
        // A process that has ended is answered at once with a null watcher and takes no slot, so
        // the loop goes on to the next check.
        if (!isSameProcess(check.subject)) {
            check.answer(nullptr);
            continue;
        }
        ++askedCount;
        auto* watcher = new QDBusPendingCallWatcher(
            QDBusConnection::systemBus().asyncCall(buildCheckAuthorization(check.subject), polkitTimeoutMs),
            this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, context = check.context, answer = std::move(check.answer)](
                QDBusPendingCallWatcher* finished) {
                --askedCount;
                finished->deleteLater();
                // The context may have gone while polkitd was working, so it is tested again; the
                // slot is freed either way.
                if (context)
                    answer(finished);
                askNext();
            });
    }
}
