/*
 * Starts and stops the crash-report client once per process. On start it picks a report folder by
 * mode, makes it private, then hands the build's DSN, release, environment and folder to
 * sentry_init. After that it sets an empty user and two tags, and runs a test hook driven by an
 * environment variable. crashReportingStarted gates the later calls, so stopping and user changes
 * do nothing unless a start succeeded.
 */
#include "runtime/crashreporting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <sentry.h>

#include <csignal>
#include <cstdlib>

namespace {
// Set only after sentry_init succeeds.
bool crashReportingStarted = false;

constexpr auto release = "norvane-desktop@3.2.0";
constexpr auto environment = "production";

// Mode 1 uses a system-wide folder; any other mode uses the user's cache, XDG_CACHE_HOME or else
// ~/.cache.
QString reportFolder(int mode)
{
    if (mode == 1)
        return QStringLiteral("/var/lib/norvane/sentry");
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.cache");
    return base + QStringLiteral("/norvane/sentry");
}

void setUser(const QByteArray& id)
{
    // An empty id is passed as null, so the user carries no id; ownership of the value passes to
    // sentry_set_user.
    sentry_set_user(
        sentry_value_new_user(id.isEmpty() ? nullptr : id.constData(), nullptr, nullptr, "0.0.0.0"));
}

void runTestHook()
{
    // "message" sends one info event; "crash" raises SIGSEGV; any other value does nothing.
    const QByteArray test = qgetenv("NORVANE_SENTRY_TEST");
    if (test == "message") {
        sentry_capture_event(
            sentry_value_new_message_event(SENTRY_LEVEL_INFO, "test", "Norvane crash reporting test"));
    } else if (test == "crash") {
        qWarning("Crash reporting: crashing on purpose, NORVANE_SENTRY_TEST=crash");
        triggerCrash();
    }
}
} // namespace

void startCrashReporting(int mode)
{
    if (crashReportingStarted)
        return;
    const QString folder = reportFolder(mode);
    // A link in its place would make another directory the owner's only and fill it.
    if (folder.isEmpty() || !QDir().mkpath(folder) || QFileInfo(folder).isSymLink()) {
        qWarning("Crash reporting: no folder for the reports");
        return;
    }
    // Owner-only read, write and enter, because the reports stored there carry the DSN's key.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    sentry_options_t* options = sentry_options_new();
    sentry_options_set_dsn(options, crashReportDsn());
    sentry_options_set_release(options, release);
    sentry_options_set_environment(options, environment);
    sentry_options_set_auto_session_tracking(options, 0);
    sentry_options_set_database_path(options, folder.toLocal8Bit().constData());
    // The options are not freed on failure: sentry_init takes them in every case.
    if (sentry_init(options) != 0) {
        qWarning("Crash reporting did not start");
        return;
    }
    crashReportingStarted = true;

    setUser(QByteArray());
    // Mode 0 is tagged as the app, and every other mode as the service.
    sentry_set_tag("process", mode == 0 ? "app" : "service");
    sentry_set_tag("channel", "linux_package");
    runTestHook();
}

void stopCrashReporting()
{
    if (!crashReportingStarted)
        return;
    sentry_close();
    // Cleared, so a later start can run again.
    crashReportingStarted = false;
}

void setCrashReportUser(const QString& id)
{
    // Ignored until a start has succeeded.
    if (crashReportingStarted)
        setUser(id.toLatin1());
}

// Kept out of line: crash reports show it as the frame that raised the signal.
[[gnu::noinline]] void triggerCrash()
{
    // raise sends the signal to the calling thread, so the handler reports it from this frame.
    raise(SIGSEGV);
    // Only reached when SIGSEGV is blocked or ignored.
    std::abort();
}
