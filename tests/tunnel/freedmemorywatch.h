#pragma once

#include <QByteArray>

// Linked into a test binary, this replaces free() and realloc() for the whole process (Qt included)
// and, while keys are watched, looks into every block that is freed or moved away from for them: as
// raw bytes, as lower-case hex text in one byte per digit, and as that text in UTF-16. A block that
// holds one of them reached the allocator unwiped, and the key stays readable in the heap.
// Under AddressSanitizer, which owns the heap, its free hook takes the place of the replacement.
namespace FreedMemoryWatch {
// Adds a key of at most 32 bytes and watches from now on; the first key after stop() starts afresh.
// The forms are kept in static storage, so the watch itself allocates nothing.
void watchKey(const QByteArray& key);
void stop();
// Freed blocks that held a watched key raw, as hex text, as UTF-16 hex text.
int rawHits();
int hexHits();
int utf16Hits();
} // namespace FreedMemoryWatch
