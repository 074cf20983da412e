/*
 * Writes relocation addresses through a RoomWriter either as PE base-relocation blocks, grouping
 * consecutive addresses that share a 4 KiB page, or as flat ELF pairs of address and type; each
 * function stops at the first failed write and returns the result of the final Flush.
 */
#include "encodedprogram_relocs.h"

#include "roomwriter.h"
#include "sinkstream.h"

namespace corvapatch {

namespace {

constexpr uint32_t kRelocPageMask = 0xFFFu;
constexpr uint32_t kRelocBlockEntries = 4096;

} // namespace

bool WritePeRelocs(SinkStream *sink, const EncodedProgram::U32Array &relocs, uint32_t type)
{
    RoomWriter out(sink);
    uint32_t i = 0;
    while (i < relocs.size()) {
        const uint32_t page = relocs[i] & ~kRelocPageMask;
        uint32_t end = i;
        // Only consecutive addresses are grouped, so unsorted input splits one page into several
        // blocks.
        while (end < relocs.size() && (relocs[end] & ~kRelocPageMask) == page)
            ++end;
        const uint32_t entries = end - i;
        // A block holds 4096 entries; no image has more relocations in one page.
        if (entries > kRelocBlockEntries)
            return false;
        // Example: 3 entries pad to 4, so the block size is 8 + 2 * 4 = 16 bytes.
        const uint32_t padded = entries + (entries & 1);
        if (!out.WriteU32(page) || !out.WriteU32(8 + 2 * padded))
            return false;
        for (; i < end; ++i) {
            // The type goes in the top 4 bits and the offset in the page in the low 12.
            if (!out.WriteU16((type << 12) | (relocs[i] & kRelocPageMask)))
                return false;
        }
        if (padded != entries && !out.WriteU16(0))
            return false;
    }
    return out.Flush();
}

bool WriteElfRelocs(SinkStream *sink, const EncodedProgram::U32Array &relocs, uint32_t type)
{
    RoomWriter out(sink);
    for (uint32_t i = 0; i < relocs.size(); ++i) {
        if (!out.WriteU32(relocs[i]) || !out.WriteU32(type))
            return false;
    }
    return out.Flush();
}

} // namespace corvapatch
