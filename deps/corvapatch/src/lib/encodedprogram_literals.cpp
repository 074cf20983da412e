// The literal bytes of a program being built: noted where they lie in the image and copied later, in runs on
// several threads, or copied at once.
#include "encodedprogram.h"

#include "helperthread.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace corvapatch {

namespace {

// Noted literals are copied in runs of at least this many bytes, each reporting the parts of the image it has
// copied about every kCopiedReport bytes: more would hold the copies and the image's pages side by side longer.
constexpr size_t kMinLiteralCopyRun = size_t(1) << 20;
constexpr size_t kCopiedReport = size_t(256) << 10;

} // namespace

void EncodedProgram::NoteLiteralsFrom(const uint8_t *start, size_t length, uint32_t notes)
{
    // Notes hold 32-bit offsets.
    if (!start || length > UINT32_MAX)
        return;
    m_noteImage = start;
    m_noteImageLength = length;
    try {
        m_notes.reserve(notes);
        m_noteChunks.reserve(notes / kNotesPerChunk + 1);
    } catch (const std::exception &) {
        // Met again at the note that finds no room.
    }
}

bool EncodedProgram::NoteLiterals(const uint8_t *bytes, uint32_t count)
{
    if (count == 0)
        return true;
    const bool fromImage = bytes >= m_noteImage && size_t(bytes - m_noteImage) <= m_noteImageLength &&
        count <= m_noteImageLength - size_t(bytes - m_noteImage) && !m_copyBytes.Failed() &&
        count <= m_copyBytes.Capacity() - m_copyBytes.Length();
    const uint32_t from = fromImage ? static_cast<uint32_t>(bytes - m_noteImage) : kCopiedAtOnce;
    // Every byte is noted, so that each note's place follows from the ones before it.
    const size_t place = m_copyBytes.Length();
    if (fromImage ? !m_copyBytes.Extend(count) : !CopyLiteralsAtOnce(bytes, count))
        return false;
    if (!m_notes.empty()) {
        LiteralNote &last = m_notes.back();
        const bool follows = from == kCopiedAtOnce
            ? last.from == kCopiedAtOnce
            : last.from != kCopiedAtOnce && uint64_t(last.from) + last.count == from;
        if (follows && count <= UINT32_MAX - last.count) {
            last.count += count;
            return true;
        }
    }
    try {
        if (m_notes.size() % kNotesPerChunk == 0)
            m_noteChunks.push_back(static_cast<uint32_t>(place));
        m_notes.push_back({from, count});
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

void EncodedProgram::CopyNotedLiterals(const std::function<void(const uint8_t *from, size_t length)> &copied)
{
    const uint8_t *image = m_noteImage;
    uint8_t *data = m_copyBytes.Data();
    const size_t begin = m_noteChunks.empty() ? 0 : m_noteChunks.front();
    const size_t end = m_copyBytes.Length();
    // Runs of about equal numbers of bytes, each from the note that holds its first byte; the parts of the image
    // copied are reported about every kCopiedReport bytes.
    const auto copyRun = [&](size_t runFrom, size_t runTo) {
        const size_t from = begin + runFrom;
        const size_t to = begin + runTo;
        const size_t chunk =
            size_t(std::upper_bound(m_noteChunks.begin(), m_noteChunks.end(), from) - m_noteChunks.begin()) - 1;
        size_t at = m_noteChunks[chunk];
        uint32_t low = UINT32_MAX;
        uint32_t high = 0;
        size_t unreported = 0;
        for (size_t i = chunk * kNotesPerChunk; i < m_notes.size() && at < to; ++i) {
            const LiteralNote note = m_notes[i];
            const size_t first = std::max(at, from);
            const size_t last = std::min(at + note.count, to);
            if (first < last && note.from != kCopiedAtOnce) {
                const uint32_t source = note.from + static_cast<uint32_t>(first - at);
                std::memcpy(data + first, image + source, last - first);
                low = std::min(low, source);
                high = std::max(high, source + static_cast<uint32_t>(last - first));
                unreported += last - first;
                if (copied && unreported >= kCopiedReport) {
                    copied(image + low, high - low);
                    low = UINT32_MAX;
                    high = 0;
                    unreported = 0;
                }
            }
            at += note.count;
        }
        if (copied && low < high)
            copied(image + low, high - low);
    };
    if (image && data && !m_notes.empty() && end > begin)
        ForEachRun(end - begin, kMinLiteralCopyRun, copyRun);
    m_noteImage = nullptr;
    m_noteImageLength = 0;
    std::vector<LiteralNote>().swap(m_notes);
    std::vector<uint32_t>().swap(m_noteChunks);
}

bool EncodedProgram::CopyLiteralsAtOnce(const uint8_t *bytes, uint32_t count)
{
    // Encode reserves room for all literals first, so they are copied in place without Append's growth path.
    if (count != 0 && !m_copyBytes.Failed() && count <= m_copyBytes.Capacity() - m_copyBytes.Length()) {
        std::memcpy(m_copyBytes.Data() + m_copyBytes.Length(), bytes, count);
        return m_copyBytes.Extend(count);
    }
    return m_copyBytes.Append(bytes, count);
}

} // namespace corvapatch
