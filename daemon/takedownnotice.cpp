#include "daemon/takedownnotice.h"

void TakeDownNotice::activationBegins(bool hopsUp)
{
    hopsUpAtActivation = hopsUp;
}

void TakeDownNotice::activationSucceeded()
{
    clientsToldDown = false;
}

bool TakeDownNotice::childEnded()
{
    if (announced)
        return false;
    childEndReported = true;
    clientsToldDown = false;
    return true;
}

bool TakeDownNotice::takeDownBegins(Cause cause, bool hopsUp)
{
    if (cause == Cause::FailedActivation) {
        // A failure concerns every client when hops were up before it, or when they heard of the
        // child's end; otherwise only its requester, who is answered once all is down.
        announced = hopsUpAtActivation || childEndReported;
    } else {
        // With nothing up, clients told already would hear it twice: the service's stop takes down
        // twice, and a "deactivate" may follow another.
        announced = hopsUp || !clientsToldDown;
    }
    if (announced)
        told();
    return announced;
}

bool TakeDownNotice::takeDownEnds()
{
    // The child's end may come to light only as the take-down stops it: those who heard of it hear
    // of the end too.
    const bool tell = !announced && childEndReported;
    if (tell)
        told();
    announced = false;
    return tell;
}

void TakeDownNotice::told()
{
    clientsToldDown = true;
    childEndReported = false;
}
