#pragma once

#include <QProcess>

#include <functional>

// Every program the service starts goes through here: it gets its standard channels and nothing
// else of the service. Libraries open descriptors that are not close-on-exec (the crash-report
// transfer's connection among them), and QProcess passes on whatever it finds open.
// `inChild` runs in the child before its program is executed; it must be async-signal-safe.
void confineChildProcess(QProcess& process, std::function<void()> inChild = {});
