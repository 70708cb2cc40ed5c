#include "runtime/signalhandler.h"

#include "runtime/logger.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
Logger logger(QStringLiteral("SignalHandler"));

// Read once per call in signal context; -1 whenever there is no pipe to write to.
volatile sig_atomic_t pipeWriteFd = -1;

constexpr int handledSignals[] = { SIGQUIT, SIGINT, SIGTERM, SIGHUP };

void onSignal(int signalNumber)
{
    // write(2) may change errno under the interrupted code's feet.
    const int savedErrno = errno;
    const int fd = pipeWriteFd;
    if (fd >= 0) {
        // The write end is non-blocking: a full pipe loses the record instead of hanging the process.
        if (write(fd, &signalNumber, sizeof(signalNumber)) != ssize_t(sizeof(signalNumber))) {
            static const char warning[] = "Unable to write in the pipe\n";
            [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, warning, sizeof(warning) - 1);
        }
    }
    errno = savedErrno;
}
} // namespace

SignalHandler::SignalHandler()
    : QObject(nullptr)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int signalNumber : handledSignals)
        sigaddset(&mask, signalNumber);

    // Close-on-exec: every tool run and the tunnel child would otherwise hold both ends and could
    // write quit records of their own.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        logger.error() << "Unable to create signal wakeup pipe";
        return;
    }
    pipeWriteFd = pipeFds[1];

    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SignalHandler::pipeReadReady);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    action.sa_mask = mask;
    action.sa_flags = 0;
    for (int signalNumber : handledSignals)
        sigaction(signalNumber, &action, nullptr);
}

SignalHandler::~SignalHandler()
{
    pipeWriteFd = -1;
    for (int& fd : pipeFds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

void SignalHandler::pipeReadReady()
{
    int signalNumber = 0;
    if (read(pipeFds[0], &signalNumber, sizeof(signalNumber)) != ssize_t(sizeof(signalNumber)))
        return;
    logger.debug() << "Signal" << signalNumber;
    emit quitRequested();
}
