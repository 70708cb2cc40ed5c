/*
 * Counts freed heap blocks that still hold a watched key. watchKey fills static arrays with three
 * forms of each key, and inspect scans a block's whole usable size for each form, adding one to
 * that form's counter on a match. Without AddressSanitizer, the replaced free() and realloc() call
 * inspect before glibc gets the block; under it, a free hook does. Keys and counts reset only when
 * watchKey runs with the watch off, so a test watches its keys, runs, calls stop() and then reads
 * the counts.
 */
#include "freedmemorywatch.h"

#include <atomic>
#include <cstring>

#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVANE_WATCH_THROUGH_HOOKS
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(NORVANE_WATCH_THROUGH_HOOKS)
#define NORVANE_WATCH_THROUGH_HOOKS
#endif

#ifdef NORVANE_WATCH_THROUGH_HOOKS
// AddressSanitizer owns the heap: glibc's free() must never see its blocks. Its free hook runs
// before a block is released, and its realloc() always moves, so every old block passes the hook.
#include <sanitizer/allocator_interface.h>
#else
extern "C" {
void __libc_free(void* block);
void* __libc_malloc(size_t size);
void* __libc_realloc(void* block, size_t size);
}
#endif

namespace {
constexpr int maxKeys = 4;
constexpr size_t maxKeyBytes = 32;

// hex holds two digits per byte and utf16 the same digits as 16-bit units, so a 32-byte key fills
// 64 and 128 bytes.
struct Forms {
    unsigned char raw[maxKeyBytes];
    char hex[2 * maxKeyBytes];
    char16_t utf16[2 * maxKeyBytes];
    size_t size;
};

Forms keys[maxKeys];
std::atomic<int> keyCount { 0 };
std::atomic<bool> watching { false };
// Indexed raw, hex, UTF-16; a block adds one per key and form it holds.
std::atomic<int> hits[3];

bool holds(const void* block, size_t size, const void* pattern, size_t patternSize)
{
    return patternSize > 0 && memmem(block, size, pattern, patternSize) != nullptr;
}

void inspect(void* block)
{
    if (!block || !watching.load())
        return;
    // The usable size can exceed what was asked for, so bytes in that slack are searched too.
    const size_t size = malloc_usable_size(block);
    const int count = keyCount.load();
    for (int i = 0; i < count; ++i) {
        const Forms& key = keys[i];
        if (holds(block, size, key.raw, key.size))
            ++hits[0];
        if (holds(block, size, key.hex, 2 * key.size))
            ++hits[1];
        if (holds(block, size, key.utf16, 4 * key.size))
            ++hits[2];
    }
}
#ifdef NORVANE_WATCH_THROUGH_HOOKS
void onAllocation(const volatile void*, size_t) { }

void onFree(const volatile void* block)
{
    inspect(const_cast<void*>(block));
}

void installHooks()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onAllocation, onFree) != 0;
    (void)installed;
}
#endif
} // namespace

#ifndef NORVANE_WATCH_THROUGH_HOOKS
extern "C" void free(void* block)
{
    inspect(block);
    __libc_free(block);
}

extern "C" void* realloc(void* block, size_t size)
{
    // A null block or an idle watch goes straight to glibc.
    if (!block || !watching.load())
        return __libc_realloc(block, size);
    if (size == 0) {
        free(block);
        return nullptr;
    }
    // Always moved while watching, so that the old block passes through free() and is looked at.
    void* moved = __libc_malloc(size);
    if (!moved)
        return nullptr;
    const size_t old = malloc_usable_size(block);
    // Copies the smaller of the old usable size and the new size, e.g. 100 bytes when a 200-byte
    // block shrinks to 100.
    std::memcpy(moved, block, old < size ? old : size);
    free(block);
    return moved;
}
#endif

namespace FreedMemoryWatch {
void watchKey(const QByteArray& key)
{
#ifdef NORVANE_WATCH_THROUGH_HOOKS
    installHooks();
#endif
    // The first key after stop() drops the earlier keys and counts.
    if (!watching.load()) {
        keyCount = 0;
        for (auto& hit : hits)
            hit = 0;
    }
    const int index = keyCount.load();
    // A fifth key, or one over 32 bytes, is dropped without a word and does not start the watch.
    if (index >= maxKeys || size_t(key.size()) > maxKeyBytes)
        return;
    Forms& forms = keys[index];
    static const char digits[] = "0123456789abcdef";
    forms.size = size_t(key.size());
    for (size_t i = 0; i < forms.size; ++i) {
        const auto byte = static_cast<unsigned char>(key.at(qsizetype(i)));
        forms.raw[i] = byte;
        forms.hex[2 * i] = digits[byte >> 4];
        forms.hex[2 * i + 1] = digits[byte & 0xf];
        forms.utf16[2 * i] = char16_t(forms.hex[2 * i]);
        forms.utf16[2 * i + 1] = char16_t(forms.hex[2 * i + 1]);
    }
    // keyCount rises only after the entry is written, so inspect, which reads keyCount first,
    // scans filled entries.
    keyCount = index + 1;
    watching = true;
}

void stop()
{
    watching = false;
}

int rawHits()
{
    return hits[0];
}
int hexHits()
{
    return hits[1];
}
int utf16Hits()
{
    return hits[2];
}
} // namespace FreedMemoryWatch
