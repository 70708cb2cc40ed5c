#include "runtime/crashreporting.h"
#include "runtime/instancelock.h"
#include "runtime/logger.h"
#include "runtime/runservice.h"
#include "runtime/utils.h"

#include <QtGlobal>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The service manager's soft limit of 1024 descriptors is the first thing a client that leaks
// connections would exhaust; the hard limit is what the service may really use.
void raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        qWarning("Cannot raise the limit of open files: %s", std::strerror(errno));
}

} // namespace

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        static const char message[]
            = "norvane-daemon must run as root, it is started by systemd (norvane-daemon.service)\n";
        std::fwrite(message, 1, sizeof(message) - 1, stderr);
        return 1;
    }
    // Before anything is touched: the log, the crash reports and the network are the running one's.
    if (!takeInstanceLock())
        return 1;
    raiseDescriptorLimit();
    Utils::makePath(serviceLogDir());
    startCrashReporting(1);
    const int exitCode = runService(argc, argv);
    stopCrashReporting();
    return exitCode;
}
