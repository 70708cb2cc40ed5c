#pragma once

#include <QString>

// Mode 1 is the service, 0 the desktop application.
void startCrashReporting(int mode);
void stopCrashReporting();
void setCrashReportUser(const QString& id);
[[noreturn]] void triggerCrash();

// The crash-report endpoint with its key, compiled into each executable (empty: nothing is sent).
const char* crashReportDsn();
