#include "control/peeradmission.h"

PeerAdmission::Decision PeerAdmission::admit(quint32 uid)
{
    if (uid == 0)
        return Decision::Admit;
    if (const auto it = backOff.constFind(uid); it != backOff.cend()) {
        if (!it->hasExpired())
            return Decision::BackingOff;
        backOff.erase(it);
    }
    int& count = waiting[uid];
    if (count >= waitingPerUid)
        return Decision::OverBudget;
    ++count;
    return Decision::Admit;
}

void PeerAdmission::finished(quint32 uid, bool refusedByPolkit)
{
    if (uid == 0)
        return;
    if (const auto it = waiting.find(uid); it != waiting.end() && --*it <= 0)
        waiting.erase(it);
    // Only polkit's own no starts a pause: a peer that vanished says nothing about its user.
    if (refusedByPolkit) {
        backOff.removeIf([](const auto& entry) { return entry.value().hasExpired(); });
        backOff.insert(uid, QDeadlineTimer(backOffMs));
    }
}
