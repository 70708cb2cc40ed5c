#pragma once

#include "control/linuxdaemonaccess.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <deque>
#include <functional>

class QDBusPendingCallWatcher;

// The checks the service has for polkitd. polkitd answers one check after the other, so only a few are
// asked at once and the others wait here, not yet asked: a check's time-out then runs from the moment
// polkitd gets it. The waiting checks are asked round the users, as the command turns go, a re-check of
// a connected client first within its user's turn: a user with many busy connections holds another
// user's re-check, and a peer that waits to connect, for about one check per busy user.
class PolkitCheckQueue : public QObject {
public:
    enum class Kind { Recheck, Connect };
    // `finished` is null when the subject's process had ended before polkitd was asked: it is not asked
    // then, since the only answer it could give is an error.
    using Answer = std::function<void(QDBusPendingCallWatcher* finished)>;

    static constexpr int maxAsked = 4;

    static PolkitCheckQueue& instance();

    // `answer` runs once: from the event loop when polkit answered or did not within the time-out, or when
    // the check's turn comes and the subject's process has ended, which may be before this returns; never
    // when `context` is destroyed first.
    void ask(const ClientCredentials& subject, Kind kind, QObject* context, Answer answer);

    int asked() const { return askedCount; }
    int waiting() const { return waitingCount; }

private:
    struct Check {
        ClientCredentials subject;
        QPointer<QObject> context;
        Answer answer;
    };
    struct UserChecks {
        std::deque<Check> rechecks;
        std::deque<Check> connectChecks;
    };

    void askNext();
    Check takeNext();

    QHash<quint32, UserChecks> checks;
    // The users with a check waiting, in the order of their turns; root's checks, were there any, first.
    std::deque<quint32> turns;
    int waitingCount = 0;
    int askedCount = 0;
};
