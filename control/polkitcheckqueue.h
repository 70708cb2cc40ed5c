#pragma once

#include <QDBusMessage>
#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>

class QDBusPendingCallWatcher;

// The checks the service has for polkitd. polkitd answers one check after the other, so only a few are
// asked at once and the others wait here, not yet asked: a check's time-out then runs from the moment
// polkitd gets it, and a re-check of a connected client goes ahead of the peers that wait to connect.
class PolkitCheckQueue : public QObject {
public:
    enum class Priority { Recheck, Connect };
    using Answer = std::function<void(QDBusPendingCallWatcher* finished)>;

    static constexpr int maxAsked = 4;

    static PolkitCheckQueue& instance();

    // `answer` runs once from the event loop when polkit answered or did not within the time-out; never
    // when `context` is destroyed first.
    void ask(const QDBusMessage& call, Priority priority, QObject* context, Answer answer);

    int asked() const { return askedCount; }
    int waiting() const { return int(rechecks.size() + connectChecks.size()); }

private:
    struct Check {
        QDBusMessage call;
        QPointer<QObject> context;
        Answer answer;
    };

    void askNext();

    std::deque<Check> rechecks;
    std::deque<Check> connectChecks;
    int askedCount = 0;
};
