#pragma once

#include <QByteArray>
#include <QJsonArray>

#include <cstddef>

// The modules mapped into the process, listed the way a crash report carries them so that the
// receiver can symbolicate its frames ("debug_meta" images of type "elf").
namespace ModuleImages {
// Reads the loaded modules now; a crash handler cannot parse anything later.
QJsonArray loaded();
// The descriptor of the NT_GNU_BUILD_ID note in a PT_NOTE segment; empty when there is none.
QByteArray buildIdFromNotes(const char* notes, size_t size, size_t segmentAlignment);
// The UUID text that identifies a module's debug file, derived from its GNU build-id.
QByteArray debugIdFromBuildId(const QByteArray& buildId);
} // namespace ModuleImages
