// Faults that the service cannot be asked for, reported by crash reporting set up as the service
// sets it up:
//   overflow     the main thread overflows its stack
//   threads      other threads fault while the main thread's report is being written
#include "runtime/crashreporting.h"

#include <QByteArray>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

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

// The kernel writes the signal frame at the top of the alternate stack as the handler starts; the
// other threads watch that part, so they fault while the first one's report is being written.
constexpr size_t watchedBytes = 8192;
constexpr unsigned char untouched = 0xa5;
constexpr int otherThreads = 3;

[[noreturn]] void threadsAtOnce()
{
    stack_t alternate {};
    if (sigaltstack(nullptr, &alternate) != 0 || (alternate.ss_flags & SS_DISABLE)
        || alternate.ss_size < watchedBytes)
        std::_Exit(3);
    volatile unsigned char* watched
        = static_cast<unsigned char*>(alternate.ss_sp) + alternate.ss_size - watchedBytes;
    for (size_t i = 0; i < watchedBytes; ++i)
        watched[i] = untouched;
    std::atomic<int> watching { 0 };
    std::vector<std::thread> others;
    for (int i = 0; i < otherThreads; ++i) {
        others.emplace_back([&] {
            ++watching;
            for (;;) {
                for (size_t at = 0; at < watchedBytes; at += 8) {
                    if (watched[at] != untouched)
                        *static_cast<volatile int*>(nullptr) = 2;
                }
            }
        });
    }
    while (watching < otherThreads)
        std::this_thread::yield();
    // Deeper than a report holds, so that its stack takes the longest to capture.
    faultDeep(300);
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
    return 2;
}
