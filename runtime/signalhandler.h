#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGQUIT, SIGINT, SIGTERM and SIGHUP into quitRequested() on the main thread
// through a self-pipe, so that nothing but a write(2) happens in signal context.
class SignalHandler : public QObject {
    Q_OBJECT

public:
    SignalHandler();
    ~SignalHandler() override;

signals:
    void quitRequested();

private slots:
    void pipeReadReady();

private:
    int pipeFds[2] = { -1, -1 };
    QSocketNotifier* notifier = nullptr;
};
