#pragma once

#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

// Starts the service binary and tells when its termination signals are caught, which is the
// moment a signal reaches the event loop instead of ending the process at once.
class DaemonProcess : public QProcess {
public:
    explicit DaemonProcess(const QString& program, const QByteArray& sentryTest = QByteArray())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("NORVANE_SENTRY_TEST"));
        if (!sentryTest.isNull())
            env.insert(QStringLiteral("NORVANE_SENTRY_TEST"), QString::fromLatin1(sentryTest));
        // Qt's default output, before the service log is open, must reach our pipe.
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        setProcessEnvironment(env);
        setProgram(program);
    }

    ~DaemonProcess() override
    {
        if (state() != NotRunning) {
            kill();
            waitForFinished(5000);
        }
    }

    bool catchesTerminationSignals() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(processId()));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith("SigCgt:"))
                continue;
            const quint64 caught = line.mid(7).trimmed().toULongLong(nullptr, 16);
            const quint64 wanted = (1ULL << (SIGHUP - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGQUIT - 1))
                | (1ULL << (SIGTERM - 1));
            return (caught & wanted) == wanted;
        }
        return false;
    }

    bool waitUntilReady(int timeoutMs = 20000)
    {
        if (!waitForStarted(timeoutMs))
            return false;
        return QTest::qWaitFor(
                   [this] { return state() != Running || catchesTerminationSignals(); }, timeoutMs)
            && state() == Running;
    }

    // Everything the process wrote, both channels.
    QByteArray output;

    bool waitForEnd(int timeoutMs = 30000)
    {
        const bool ended = QTest::qWaitFor([this] { return state() == NotRunning; }, timeoutMs);
        output += readAllStandardOutput() + readAllStandardError();
        return ended;
    }
};
