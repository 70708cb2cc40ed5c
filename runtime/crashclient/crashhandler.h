#pragma once

#include <QByteArray>

#include <functional>
#include <thread>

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
// Every thread of the service's own starts here: it gets an alternate signal stack of its own, so
// that an overflow of its stack is reported as well, and asynchronous signals stay with the
// program's threads (faults still reach the handler). Threads that libraries start have neither.
std::thread startThread(std::function<void()> body);
} // namespace CrashHandler
