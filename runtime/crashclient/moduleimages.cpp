/*
 * Lists the ELF modules that the dynamic loader has mapped, each with its load address, size and
 * architecture, plus a code id and debug id when it carries a GNU build-id note, so a crash
 * report's frames can be symbolicated. loaded() walks the loader's module list with
 * dl_iterate_phdr and passes one Listing to every callback; the callback treats the first entry as
 * the main program. Build-ids come from scanning PT_NOTE segments with buildIdFromNotes, and
 * debugIdFromBuildId turns each one into UUID text.
 */
#include "runtime/crashclient/moduleimages.h"

#include <QFile>
#include <QJsonObject>
#include <QSysInfo>

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <limits>
#include <link.h>

namespace {
size_t alignedUp(size_t size, size_t alignment)
{
    // Rounds up to the next multiple; e.g. size 13, alignment 4 gives (13 + 3) / 4 * 4 = 16.
    return (size + alignment - 1) / alignment * alignment;
}

QString hexAddress(quint64 address)
{
    return QStringLiteral("0x") + QString::number(address, 16);
}

struct Listing {
    QJsonArray images;
    bool first = true;
};

// Returns 0 in every case, since a nonzero return would end dl_iterate_phdr's walk; a skipped
// module must not cut the listing short.
int addImage(dl_phdr_info* info, size_t, void* data)
{
    Listing& listing = *static_cast<Listing*>(data);
    const bool mainProgram = listing.first;
    listing.first = false;

    // Spans the PT_LOAD segments relative to the load bias; e.g. segments at 0x0 (size 0x1000) and
    // 0x2000 (size 0x500) give 0x0 to 0x2500, an image_size of 0x2500.
    ElfW(Addr) lowest = std::numeric_limits<ElfW(Addr)>::max();
    ElfW(Addr) highest = 0;
    QByteArray buildId;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD) {
            lowest = std::min(lowest, segment.p_vaddr);
            highest = std::max(highest, segment.p_vaddr + segment.p_memsz);
        } else if (segment.p_type == PT_NOTE && buildId.isEmpty()) {
            // The note lies at load bias plus its virtual address; only the first build-id found
            // is kept.
            buildId = ModuleImages::buildIdFromNotes(
                reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr), size_t(segment.p_memsz),
                size_t(segment.p_align));
        }
    }
    QString file = QFile::decodeName(info->dlpi_name ? info->dlpi_name : "");
    // The loader reports the main program with an empty name.
    if (file.isEmpty() && mainProgram)
        file = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    // A module with no loadable segment keeps lowest at its maximum and highest at 0, so it is
    // skipped like a nameless one.
    if (lowest >= highest || file.isEmpty())
        return 0;

    QJsonObject image { { QStringLiteral("type"), QStringLiteral("elf") },
        { QStringLiteral("code_file"), file },
        { QStringLiteral("image_addr"), hexAddress(info->dlpi_addr + lowest) },
        { QStringLiteral("image_size"), qint64(highest - lowest) },
        { QStringLiteral("arch"), QSysInfo::buildCpuArchitecture() } };
    if (!buildId.isEmpty()) {
        image.insert(QStringLiteral("code_id"), QString::fromLatin1(buildId.toHex()));
        image.insert(
            QStringLiteral("debug_id"), QString::fromLatin1(ModuleImages::debugIdFromBuildId(buildId)));
    }
    listing.images.append(image);
    return 0;
}
} // namespace

QJsonArray ModuleImages::loaded()
{
    Listing listing;
    dl_iterate_phdr(addImage, &listing);
    return listing.images;
}

QByteArray ModuleImages::buildIdFromNotes(const char* notes, size_t size, size_t segmentAlignment)
{
    // Name and descriptor each start on the segment's alignment: 8, or else 4.
    const size_t alignment = segmentAlignment == 8 ? 8 : 4;
    size_t at = 0;
    // Stops once fewer bytes remain than one note header.
    while (at < size && size - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + at, sizeof(header));
        const size_t nameAt = at + sizeof(header);
        const size_t descriptorAt = alignedUp(nameAt + header.n_namesz, alignment);
        // A note whose sizes run past the segment ends the search, so no byte outside the segment
        // is read.
        if (descriptorAt > size || header.n_descsz > size - descriptorAt)
            return {};
        // The name counts its terminating NUL, so it is 4 bytes.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4
            && std::memcmp(notes + nameAt, "GNU", 4) == 0)
            return QByteArray(notes + descriptorAt, qsizetype(header.n_descsz));
        // E.g. a 12-byte header at 0 with a 4-byte name puts the descriptor at 16; a 20-byte
        // descriptor moves the next note to alignedUp(36, 4) = 36.
        at = alignedUp(descriptorAt + header.n_descsz, alignment);
    }
    return {};
}

QByteArray ModuleImages::debugIdFromBuildId(const QByteArray& buildId)
{
    // Builds exactly 16 bytes: a longer build-id is cut, and a shorter one is padded with zeros.
    QByteArray bytes = buildId.left(16);
    bytes.append(16 - bytes.size(), '\0');
    // The first three fields of the UUID are read as little-endian numbers on such a target.
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
        // E.g. leading bytes 01 02 03 04 05 06 07 08 become 04 03 02 01 06 05 08 07, so the text
        // starts 04030201-0605-0807.
        std::reverse(bytes.begin(), bytes.begin() + 4);
        std::reverse(bytes.begin() + 4, bytes.begin() + 6);
        std::reverse(bytes.begin() + 6, bytes.begin() + 8);
    }
    const QByteArray hex = bytes.toHex();
    return hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-'
        + hex.mid(20);
}
