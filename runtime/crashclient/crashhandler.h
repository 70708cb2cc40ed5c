#pragma once

#include <QByteArray>

// Writes a crash report for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT using only
// async-signal-safe calls, with the crashing thread's frames once StackCapture is prepared,
// then lets the signal's default action end the process.
namespace CrashHandler {
// The report is `eventPrefix`, the signal's details, the time and the closing brace;
// it is written to `path` + ".tmp" and renamed to `path` once complete.
void install(const QByteArray& path, const QByteArray& eventPrefix);
// Replaces the event text, e.g. after a tag changed; safe while a crash may happen.
void update(const QByteArray& eventPrefix);
void uninstall();
} // namespace CrashHandler
