#pragma once

// Who hears that the tunnel goes down. A take-down of hops that clients may take for up tells every
// client "disconnected" once, before anything goes (the firewall table last), and nothing follows
// it: the end of the tunnel child that the take-down stops is part of it, not news. A take-down the
// clients need not hear of tells nobody; the connection that asked for it then answers its own
// client, so that the requester hears "disconnected" once either way.
class TakeDownNotice {
public:
    enum class Cause {
        // A "deactivate", or the service's stop.
        Deactivation,
        // The clean-up of a failed activation (the outermost one of a re-activation).
        FailedActivation,
    };

    // An activation begins; `hopsUp`: hops were up at that moment.
    void activationBegins(bool hopsUp);
    // It brought hops up: clients may take the tunnel for up until they are told otherwise.
    void activationSucceeded();
    // The tunnel child ended on its own: true when the clients hear of it ("backendFailure").
    bool childEnded();
    // A take-down begins: true when every client hears "disconnected" now, before anything goes.
    bool takeDownBegins(Cause cause, bool hopsUp);
    // It is over, the firewall table still up: true when every client hears "disconnected" now.
    bool takeDownEnds();

private:
    void told();

    // Every client has heard "disconnected", and nothing has come up or been reported since.
    bool clientsToldDown = false;
    // The clients heard of the child's end and have not heard "disconnected" since.
    bool childEndReported = false;
    bool hopsUpAtActivation = false;
    // A take-down that has told every client runs.
    bool announced = false;
};
