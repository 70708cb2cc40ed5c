#include "control/peeradmission.h"

PeerAdmission::Decision PeerAdmission::admit(quint32 uid, bool& report)
{
    report = false;
    if (uid == 0)
        return Decision::Admit;
    UidState& state = uids[uid];
    Decision decision = Decision::Admit;
    if (!state.pausedUntil.hasExpired())
        decision = Decision::BackingOff;
    else if (state.waiting >= waitingPerUid)
        decision = Decision::OverBudget;

    if (decision == Decision::Admit) {
        ++state.waiting;
        state.refusalReported = false;
    } else {
        report = !state.refusalReported;
        state.refusalReported = true;
    }
    return decision;
}

void PeerAdmission::finished(quint32 uid, bool refusedByPolkit)
{
    if (uid == 0)
        return;
    if (const auto it = uids.find(uid); it != uids.end())
        --it->waiting;
    // Only polkit's own no starts a pause: a peer that vanished says nothing about its user.
    if (refusedByPolkit)
        uids[uid].pausedUntil = QDeadlineTimer(backOffMs);
    uids.removeIf([](const auto& entry) {
        return entry.value().waiting <= 0 && entry.value().pausedUntil.hasExpired();
    });
}
