#include "runtime/childprocess.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// Marked rather than closed: QProcess learns of a failed exec through a close-on-exec pipe of its
// own, which has to outlive this step; everything goes at the exec all the same.
void closeAllButStandardAtExec()
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11.
    rlimit limit {};
    const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? limit.rlim_cur
        : rlim_t(sysconf(_SC_OPEN_MAX));
    for (rlim_t fd = 3; fd < last; ++fd) {
        const int flags = fcntl(int(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}
} // namespace

void confineChildProcess(QProcess& process, std::function<void()> inChild)
{
    process.setChildProcessModifier([inChild = std::move(inChild)] {
        if (inChild)
            inChild();
        closeAllButStandardAtExec();
    });
}
