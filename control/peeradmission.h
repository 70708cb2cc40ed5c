#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QtGlobal>

// Keeps one local user from filling the control socket. Each uid may have only a few peers waiting
// for polkit and a bounded number of connections in all, and after polkit refused a uid its new peers
// are turned away for a short while without asking polkit again. The other users together never take
// the connections kept for root, and root is never held back by the waiting budget or a pause.
class PeerAdmission {
public:
    enum class Decision { Admit, OverBudget, BackingOff, TooManyOfUid, TooMany };

    static constexpr int waitingPerUid = 4;
    static constexpr int backOffMs = 5000;
    static constexpr int connectionsPerUid = 32;
    // Far below any descriptor limit: a client that leaks connections must not take the socket's last one.
    static constexpr int maxConnections = 256;
    static constexpr int rootReserve = connectionsPerUid;

    // An admitted peer counts as waiting until `finished` is called for it, and as connected until
    // `released`. `report` is set for the first refusal of each kind after a peer of the uid was
    // admitted, so that a flood is logged once per kind, not per peer.
    Decision admit(quint32 uid, bool& report);
    void finished(quint32 uid, bool refusedByPolkit);
    void released(quint32 uid);

private:
    struct UidState {
        int waiting = 0;
        int connections = 0;
        QDeadlineTimer pausedUntil;
        // One bit per refusing decision.
        unsigned reported = 0;
    };

    Decision decide(quint32 uid, const UidState& state) const;
    void forgetIdle();

    QHash<quint32, UidState> uids;
    int connections = 0;
    int rootConnections = 0;
};
