#include "runtime/crashclient/crashhandler.h"

#include "runtime/crashclient/stackcapture.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
struct Report {
    QByteArray tmpPath;
    QByteArray path;
    QByteArray eventPrefix;
    // The report replaced before this one.
    Report* retired = nullptr;
};

struct CrashSignal {
    int number;
    const char* name;
    const char* description;
};

constexpr CrashSignal crashSignals[] = {
    { SIGSEGV, "SIGSEGV", "Segmentation fault" },
    { SIGBUS, "SIGBUS", "Bus error" },
    { SIGILL, "SIGILL", "Illegal instruction" },
    { SIGFPE, "SIGFPE", "Floating-point exception" },
    { SIGABRT, "SIGABRT", "Aborted" },
};

std::atomic<Report*> currentReport { nullptr };
// The thread that writes the report; 0 until the first crash.
std::atomic<pid_t> reportWriter { 0 };
// A second faulting thread waits this long for the report before it ends the process itself.
constexpr int writerWaitMs = 10000;
// Earlier reports stay alive: the handler may still be reading one while it is replaced. Chained
// from a plain pointer, which no destructor clears at exit, they stay reachable to the end, and a
// leak checker does not take them for lost.
Report* retiredReports = nullptr;

void retire(Report* report)
{
    if (!report)
        return;
    report->retired = retiredReports;
    retiredReports = report;
}
struct sigaction previousActions[std::size(crashSignals)];
bool installed = false;
void* alternateStack = nullptr;
constexpr size_t alternateStackSize = 64 * 1024;

// The alternate stack of a thread of the service's own, for as long as the thread runs.
class ThreadStack {
public:
    ThreadStack()
        : memory(::operator new(alternateStackSize))
    {
        stack_t stack = {};
        stack.ss_sp = memory;
        stack.ss_size = alternateStackSize;
        sigaltstack(&stack, nullptr);
    }
    ~ThreadStack()
    {
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        ::operator delete(memory);
    }
    ThreadStack(const ThreadStack&) = delete;
    ThreadStack& operator=(const ThreadStack&) = delete;

private:
    void* memory;
};

// Reserved up front: nothing may be allocated after the crash. A deeper stack keeps its
// innermost frames, where the crash is.
constexpr size_t maxFrames = 128;
uintptr_t crashFrames[maxFrames];

// A failed write marks the whole report as failed; the rest is then skipped.
bool writeFailed = false;

void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0 && !writeFailed) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            writeFailed = true;
            return;
        }
        data += written;
        size -= size_t(written);
    }
}

void writeText(int fd, const char* text)
{
    writeAll(fd, text, strlen(text));
}

void writeNumber(int fd, long long value)
{
    char digits[24];
    size_t at = sizeof(digits);
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    do {
        digits[--at] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (negative)
        digits[--at] = '-';
    writeAll(fd, digits + at, sizeof(digits) - at);
}

void writeHex(int fd, uintptr_t value)
{
    char digits[2 + 2 * sizeof(value)];
    size_t at = sizeof(digits);
    do {
        digits[--at] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value > 0);
    digits[--at] = 'x';
    digits[--at] = '0';
    writeAll(fd, digits + at, sizeof(digits) - at);
}

// Outermost call first, the crashing frame last.
void writeStacktrace(int fd, const uintptr_t* frames, size_t count)
{
    if (count == 0)
        return;
    writeText(fd, ",\"stacktrace\":{\"frames\":[");
    for (size_t i = count; i-- > 0;) {
        writeText(fd, "{\"instruction_addr\":\"");
        writeHex(fd, frames[i]);
        writeText(fd, i > 0 ? "\"}," : "\"}");
    }
    writeText(fd, "]}");
}

void writeReport(const Report& report, const CrashSignal& signal, const uintptr_t* frames, size_t frameCount)
{
    const int fd
        = open(report.tmpPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    writeFailed = false;
    writeAll(fd, report.eventPrefix.constData(), size_t(report.eventPrefix.size()));
    writeText(fd, "\"exception\":{\"values\":[{\"type\":\"");
    writeText(fd, signal.name);
    writeText(fd, "\",\"value\":\"");
    writeText(fd, signal.description);
    writeText(fd,
        "\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"meta\":{\"signal\":{\"name\":\"");
    writeText(fd, signal.name);
    writeText(fd, "\",\"number\":");
    writeNumber(fd, signal.number);
    writeText(fd, "}}}");
    writeStacktrace(fd, frames, frameCount);
    writeText(fd, "}]},\"message\":{\"formatted\":\"Fatal signal ");
    writeText(fd, signal.name);
    writeText(fd, "\"},\"timestamp\":");
    writeNumber(fd, (long long)time(nullptr));
    writeText(fd, "}\n");
    const bool synced = fsync(fd) == 0;
    // A full disk cuts the report: a cut one must not look complete, the receiver would refuse it.
    if (close(fd) != 0 || !synced || writeFailed
        || rename(report.tmpPath.constData(), report.path.constData()) != 0)
        unlink(report.tmpPath.constData());
}

void restoreDefault(int signalNumber)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

void waitForTheWriter()
{
    const timespec pause = { 0, 10 * 1000 * 1000 };
    for (int waited = 0; waited < writerWaitMs; waited += 10)
        nanosleep(&pause, nullptr);
}

void onCrash(int signalNumber, siginfo_t*, void* context)
{
    const int savedErrno = errno;
    const pid_t self = pid_t(syscall(SYS_gettid));
    pid_t writer = 0;
    if (reportWriter.compare_exchange_strong(writer, self)) {
        const Report* report = currentReport.load();
        for (const CrashSignal& signal : crashSignals) {
            if (signal.number == signalNumber && report) {
                const size_t frameCount = StackCapture::capture(context, crashFrames, maxFrames);
                writeReport(*report, signal, crashFrames, frameCount);
            }
        }
    } else if (writer != self) {
        // Another thread is writing the report; it ends the process once the report is complete.
        // (A fault of the writer itself, inside the handler, falls through to the default action.)
        waitForTheWriter();
    }
    // Blocked while the handler runs, so the default action takes effect as soon as it returns;
    // a hardware fault would also recur and meet the default action.
    restoreDefault(signalNumber);
    raise(signalNumber);
    errno = savedErrno;
}
} // namespace

void CrashHandler::install(const QByteArray& path, const QByteArray& eventPrefix)
{
    if (installed)
        return;
    currentReport = new Report { path + ".tmp", path, eventPrefix };

    // A stack overflow leaves no room on the faulting stack for the handler.
    alternateStack = ::operator new(alternateStackSize);
    stack_t stack = {};
    stack.ss_sp = alternateStack;
    stack.ss_size = alternateStackSize;
    sigaltstack(&stack, nullptr);

    struct sigaction action = {};
    action.sa_sigaction = onCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(crashSignals); ++i)
        sigaction(crashSignals[i].number, &action, &previousActions[i]);
    installed = true;
}

void CrashHandler::update(const QByteArray& eventPrefix)
{
    Report* old = currentReport.load();
    if (!old)
        return;
    currentReport = new Report { old->tmpPath, old->path, eventPrefix };
    retire(old);
}

void CrashHandler::uninstall()
{
    if (!installed)
        return;
    for (size_t i = 0; i < std::size(crashSignals); ++i)
        sigaction(crashSignals[i].number, &previousActions[i], nullptr);
    installed = false;
    // Not freed: a crash on another thread may still be reading it. The alternate stack stays
    // registered for the same reason; both are small and live until the process ends.
    retire(currentReport.exchange(nullptr));
}

std::thread CrashHandler::startThread(std::function<void()> body)
{
    // The thread inherits this mask.
    sigset_t blocked;
    sigfillset(&blocked);
    for (const CrashSignal& fault : crashSignals)
        sigdelset(&blocked, fault.number);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::thread thread([body = std::move(body)] {
        const ThreadStack stack;
        body();
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}
