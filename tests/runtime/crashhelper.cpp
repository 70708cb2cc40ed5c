// Faults that the service cannot be asked for, reported by crash reporting set up as the service
// sets it up:
//   overflow     the main thread overflows its stack
//   threads      other threads fault while the main thread's report is being written
//   together     seven threads fault at once, six of them while the first one's report is begun
//   threadoverflow  a thread started as the service starts its own overflows its stack
#include "runtime/crashreporting.h"

#ifdef NORVANE_OWN_CRASH_CLIENT
#include "runtime/crashclient/crashhandler.h"
#endif

#include <QByteArray>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Never reached; keeps the compiler from proving the recursion endless.
volatile long recursionLimit = -1;

[[gnu::noinline]] int overflowStack(volatile char* previous, long depth)
{
    volatile char frame[512];
    frame[0] = char(previous ? previous[0] + 1 : 0);
    if (depth == recursionLimit)
        return 0;
    // Used after the call, so that the call is no tail call.
    return overflowStack(frame, depth + 1) + frame[1];
}

[[gnu::noinline]] void faultDeep(int depth)
{
    if (depth > 0) {
        faultDeep(depth - 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return;
    }
    *static_cast<volatile int*>(nullptr) = 1;
}

// The other threads fault once the main thread's report file has appeared, which the handler
// creates only after that thread has taken the report: their faults meet a report being written,
// never one still to be claimed.
constexpr int otherThreads = 3;
const char* const pendingFolder = "/var/lib/norvane/sentry/pending";

[[noreturn]] void threadsAtOnce()
{
    const int events = inotify_init1(IN_CLOEXEC);
    if (events < 0 || inotify_add_watch(events, pendingFolder, IN_CREATE) < 0)
        std::_Exit(3);
    std::atomic<bool> reportStarted { false };
    std::atomic<int> watching { 0 };
    std::vector<std::thread> others;
    others.emplace_back([&] {
        ++watching;
        alignas(inotify_event) char buffer[4096];
        while (::read(events, buffer, sizeof buffer) <= 0) { }
        reportStarted = true;
        *static_cast<volatile int*>(nullptr) = 2;
    });
    for (int i = 1; i < otherThreads; ++i) {
        others.emplace_back([&] {
            ++watching;
            while (!reportStarted)
                std::this_thread::yield();
            *static_cast<volatile int*>(nullptr) = 2;
        });
    }
    while (watching < otherThreads)
        std::this_thread::yield();
    // Deeper than a report holds, so that its stack takes the longest to capture.
    faultDeep(300);
    std::abort();
}

// Seven threads fault at once: six of them as soon as the first one's handler has begun (the
// kernel then blocks SIGSEGV for it). Whichever takes the report, the others meet it long before
// its stack is captured, let alone written. All fault at the same depth, so any report looks alike.
constexpr int threadsTogether = 7;

bool inFaultHandler(pid_t thread)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", int(thread));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char status[4096];
    const ssize_t size = ::read(fd, status, sizeof status - 1);
    ::close(fd);
    if (size <= 0)
        return false;
    status[size] = '\0';
    const char* blocked = std::strstr(status, "\nSigBlk:");
    return blocked && (std::strtoull(blocked + 8, nullptr, 16) & (1ULL << (SIGSEGV - 1))) != 0;
}

// Ahead of every ordinary thread on a loaded machine, so that the six reach the handler while
// the first one's report is under way; without the right to it they run as they are.
void runFirst()
{
    const sched_param priority { 1 };
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
}

[[noreturn]] void faultTogether()
{
    std::atomic<pid_t> first { 0 };
    std::atomic<int> ready { 0 };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        runFirst();
        first = pid_t(syscall(SYS_gettid));
        while (ready < threadsTogether - 1)
            std::this_thread::yield();
        faultDeep(300);
    });
    for (int i = 1; i < threadsTogether; ++i) {
        threads.emplace_back([&] {
            runFirst();
            while (first == 0)
                std::this_thread::yield();
            ++ready;
            while (!inFaultHandler(first)) { }
            faultDeep(300);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::abort();
}
} // namespace

int main(int argc, char** argv)
{
    startCrashReporting(1);
    const QByteArray fault = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (fault == "overflow")
        return overflowStack(nullptr, 0);
    if (fault == "threads")
        threadsAtOnce();
    if (fault == "together")
        faultTogether();
#ifdef NORVANE_OWN_CRASH_CLIENT
    if (fault == "threadoverflow") {
        CrashHandler::startThread([] { overflowStack(nullptr, 0); }).join();
        return 3;
    }
#endif
    return 2;
}
