#pragma once

#include <cstddef>
#include <cstdint>

// The crashing thread's call chain, walked from inside the crash signal's handler.
namespace StackCapture {
// Loads the unwinder and walks once, so that a crash finds it initialised and resolved.
// False when the unwinder is missing; crash reports then carry no frames.
bool prepare();
// Async-signal-safe. Fills `frames` from the interrupted context of a SA_SIGINFO handler,
// innermost frame first, and returns how many it wrote (0 when not prepared).
size_t capture(void* signalContext, uintptr_t* frames, size_t capacity);
} // namespace StackCapture
