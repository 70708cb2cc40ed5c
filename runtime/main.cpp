#include "runtime/crashreporting.h"
#include "runtime/logger.h"
#include "runtime/runservice.h"
#include "runtime/utils.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (geteuid() != 0) {
        static const char message[]
            = "norvane-daemon must run as root, it is started by systemd (norvane-daemon.service)\n";
        std::fwrite(message, 1, sizeof(message) - 1, stderr);
        return 1;
    }
    Utils::makePath(serviceLogDir());
    startCrashReporting(1);
    const int exitCode = runService(argc, argv);
    stopCrashReporting();
    return exitCode;
}
