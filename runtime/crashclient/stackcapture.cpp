#include "runtime/crashclient/stackcapture.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <atomic>
#include <dlfcn.h>
#include <iterator>
#include <ucontext.h>

namespace {
#define NORVANE_SYMBOL_NAME(name) NORVANE_SYMBOL_TEXT(name)
#define NORVANE_SYMBOL_TEXT(name) #name

// The library also defines the C++ runtime's _Unwind_* functions and backtrace(). Linked, or
// loaded into the global scope, it would take over exception unwinding for the whole service,
// so it is loaded privately and reached through these pointers only.
constexpr auto unwinderLibrary = "libunwind.so.8";

struct Unwinder {
    decltype(&unw_init_local2) initLocal2 = nullptr;
    decltype(&unw_step) step = nullptr;
    decltype(&unw_get_reg) getReg = nullptr;
};

Unwinder loadedUnwinder;
std::atomic<const Unwinder*> unwinder { nullptr };

template <typename Function> bool resolve(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

size_t walk(const Unwinder& u, unw_context_t* context, int flags, uintptr_t* frames, size_t capacity)
{
    unw_cursor_t cursor;
    if (u.initLocal2(&cursor, context, flags) != 0)
        return 0;
    size_t count = 0;
    while (count < capacity) {
        unw_word_t ip = 0;
        if (u.getReg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0)
            break;
        frames[count++] = uintptr_t(ip);
        if (u.step(&cursor) <= 0)
            break;
    }
    return count;
}
} // namespace

bool StackCapture::prepare()
{
    if (unwinder.load())
        return true;
    void* library = dlopen(unwinderLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return false;
    Unwinder u;
    decltype(&unw_set_caching_policy) setCachingPolicy = nullptr;
    void* localAddressSpace = dlsym(library, NORVANE_SYMBOL_NAME(unw_local_addr_space));
    if (!resolve(library, NORVANE_SYMBOL_NAME(unw_init_local2), u.initLocal2)
        || !resolve(library, NORVANE_SYMBOL_NAME(unw_step), u.step)
        || !resolve(library, NORVANE_SYMBOL_NAME(unw_get_reg), u.getReg)
        || !resolve(library, NORVANE_SYMBOL_NAME(unw_set_caching_policy), setCachingPolicy)
        || !localAddressSpace) {
        dlclose(library);
        return false;
    }
    // The shared cache is guarded by a lock, which a handler must not take.
    setCachingPolicy(*static_cast<unw_addr_space_t*>(localAddressSpace), UNW_CACHE_NONE);

    // The first walk initialises the unwinder under its lock. A later walk may still lock its
    // memory pool, but only the crash handler walks with this private copy, so no other thread
    // can be holding it.
    ucontext_t context;
    uintptr_t frames[4];
    if (getcontext(&context) != 0 || walk(u, &context, 0, frames, std::size(frames)) == 0) {
        dlclose(library);
        return false;
    }
    loadedUnwinder = u;
    unwinder = &loadedUnwinder;
    return true;
}

size_t StackCapture::capture(void* signalContext, uintptr_t* frames, size_t capacity)
{
    const Unwinder* u = unwinder.load();
    if (!u || !signalContext)
        return 0;
    return walk(*u, static_cast<unw_context_t*>(signalContext), UNW_INIT_SIGNAL_FRAME, frames, capacity);
}
