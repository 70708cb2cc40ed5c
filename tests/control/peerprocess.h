#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// A control-socket client of another user. The child process drops to the uid, connects, and hands
// its end of the connection back over SCM_RIGHTS: the test speaks the protocol through that
// descriptor while the kernel's peer credentials keep naming the child.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess();

    // Connects to `path` as `uid`; false (and a reason in `error`) when the child could not.
    bool connectAs(const QString& path, uid_t uid);
    // An idle process of `uid` that gets the pid `wantedPid`, reused after an earlier process ended.
    bool startAtPid(pid_t wantedPid, uid_t uid);

    // Our copy of the child's connection; the caller owns it from then on.
    int takeConnection();
    pid_t pid() const { return child; }
    // Ends the child and reaps it, so that its pid is free again.
    void finish();

    QString error;

private:
    bool spawn(const QByteArray& path, uid_t uid);

    pid_t child = -1;
    int control = -1;
    int connection = -1;
};

// The next process (or thread) of this pid namespace gets `pid` + 1.
bool setLastPid(pid_t pid);
