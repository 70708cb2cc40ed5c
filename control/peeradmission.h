#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QtGlobal>

// Keeps one local user from filling the waiting room of the control socket: each uid may have only a
// few peers waiting for polkit, and after polkit refused a uid its new peers are turned away for a
// short while without asking polkit again. Root is never held back.
class PeerAdmission {
public:
    enum class Decision { Admit, OverBudget, BackingOff };

    static constexpr int waitingPerUid = 4;
    static constexpr int backOffMs = 5000;

    // An admitted peer counts as waiting until `finished` is called for it. `report` is set for the
    // first refusal after a peer of the uid was admitted, so that a flood is logged once, not per peer.
    Decision admit(quint32 uid, bool& report);
    void finished(quint32 uid, bool refusedByPolkit);

private:
    struct UidState {
        int waiting = 0;
        QDeadlineTimer pausedUntil;
        bool refusalReported = false;
    };

    QHash<quint32, UidState> uids;
};
