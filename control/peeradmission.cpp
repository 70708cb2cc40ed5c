/*
 * Counts, per uid and in all, the peers waiting for polkit and the connections held, and turns new
 * peers away by these counts. admit refuses a peer or counts it in both, finished ends its wait
 * and may start a pause, and released ends its connection; these last two drop entries that hold
 * nothing.
 */
#include "control/peeradmission.h"

PeerAdmission::Decision PeerAdmission::decide(quint32 uid, const UidState& state) const
{
    if (uid == 0)
        return connections >= maxConnections ? Decision::TooMany : Decision::Admit;
    // A new entry's default QDeadlineTimer is already expired, so only a pause set by finished
    // holds a uid back.
    if (!state.pausedUntil.hasExpired())
        return Decision::BackingOff;
    if (state.connections >= connectionsPerUid)
        return Decision::TooManyOfUid;
    // The second test keeps rootReserve free: with 224 non-root connections out of 256 and none
    // for root, 224 - 0 >= 256 - 32 refuses any further non-root peer.
    if (connections >= maxConnections || connections - rootConnections >= maxConnections - rootReserve)
        return Decision::TooMany;
    if (state.waiting >= waitingPerUid)
        return Decision::OverBudget;
    return Decision::Admit;
}

PeerAdmission::Decision PeerAdmission::admit(quint32 uid, bool& report)
{
    UidState& state = uids[uid];
    const Decision decision = decide(uid, state);
    report = false;
    if (decision == Decision::Admit) {
        ++state.waiting;
        ++state.connections;
        ++connections;
        if (uid == 0)
            ++rootConnections;
        state.reported = 0;
        return decision;
    }
    // Refusals 1 to 4 give bits 2 to 16; an admit clears them all, so each kind is reported again
    // after the uid's next admission.
    const unsigned bit = 1u << unsigned(decision);
    report = !(state.reported & bit);
    state.reported |= bit;
    return decision;
}

void PeerAdmission::finished(quint32 uid, bool refusedByPolkit)
{
    const auto it = uids.find(uid);
    if (it == uids.end())
        return;
    --it->waiting;
    // Only polkit's own no starts a pause: a peer that vanished says nothing about its user.
    if (refusedByPolkit && uid != 0)
        it->pausedUntil = QDeadlineTimer(backOffMs);
    forgetIdle();
}

void PeerAdmission::released(quint32 uid)
{
    const auto it = uids.find(uid);
    if (it == uids.end())
        return;
    --it->connections;
    --connections;
    if (uid == 0)
        --rootConnections;
    forgetIdle();
}

void PeerAdmission::forgetIdle()
{
    // Also the entries that refusals made: a uid that holds nothing and is not paused is not kept.
    uids.removeIf([](const auto& entry) {
        const UidState& state = entry.value();
        return state.waiting <= 0 && state.connections <= 0 && state.pausedUntil.hasExpired();
    });
}
