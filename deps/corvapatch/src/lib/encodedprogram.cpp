#include "encodedprogram.h"

#include "armbranch.h"
#include "executabletype.h"
#include "helperthread.h"
#include "logstream.h"
#include "sinkstream.h"
#include "sinkstreamset.h"
#include "sourcestream.h"
#include "sourcestreamset.h"
#include "status.h"
#include "varint.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace corvapatch {

// Where a run of an assembly starts: the op, the assembly's state before it and the output made before it.
struct AssemblyRun
{
    uint32_t op = 0;
    uint32_t origin = 0;
    uint32_t copyCount = 0;
    uint32_t abs32 = 0;
    uint32_t rel32 = 0;
    uint32_t byteAt = 0;
    uint32_t rva = 0;
    size_t output = 0;
};

namespace {

// Streams of the serialised form.
enum : size_t {
    kStreamBaseAndOrigins = 0,
    kStreamOps = 1,
    kStreamCopyBytes = 2,
    kStreamAbs32Ix = 3,
    kStreamRel32Ix = 4,
    kStreamAbs32Rvas = 5,
    kStreamRel32Rvas = 6,
    kStreamCopyCounts = 7,
    kStreamsRead = 9, // streams 0 to 8 must be used up after a read
    kStreamsWritten = 8,
};

constexpr uint32_t kRelocPageMask = 0xFFFu;
constexpr uint32_t kRelocBlockEntries = 4096;
constexpr uint32_t kPeRelocType32 = 3;
constexpr uint32_t kPeRelocType64 = 10;
constexpr uint32_t kElfRelocType386 = 8;
constexpr uint32_t kElfRelocTypeArm = 23;

// The little-endian writes of a writer that has Write(data, n).
template <typename Writer>
class LittleEndianWrites
{
public:
    [[nodiscard]] bool WriteU16(uint32_t value)
    {
        const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
        return static_cast<Writer *>(this)->Write(bytes, 2);
    }
    [[nodiscard]] bool WriteU32(uint32_t value)
    {
        const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        return static_cast<Writer *>(this)->Write(bytes, 4);
    }
};

// Writes into the room a sink already has and commits the bytes with one Extend, instead of one checked append
// per operand; beyond that room it writes through the sink itself. Flush before the sink is used otherwise.
class RoomWriter : public LittleEndianWrites<RoomWriter>
{
public:
    explicit RoomWriter(SinkStream *sink) { Reset(sink); }

    void Reset(SinkStream *sink)
    {
        m_sink = sink;
        m_tail = sink->Tail();
        m_spare = m_tail ? std::min(sink->Capacity() - sink->Length(), sink->Room()) : 0;
        m_pending = 0;
    }
    [[nodiscard]] bool Write(const uint8_t *data, size_t n)
    {
        if (n != 0 && n <= m_spare - m_pending) {
            std::memcpy(m_tail + m_pending, data, n);
            m_pending += n;
            return true;
        }
        if (!Flush() || !m_sink->Write(data, n))
            return false;
        Reset(m_sink);
        return true;
    }
    // Commits what was written; the writer then starts over at the sink's new end.
    [[nodiscard]] bool Flush()
    {
        const size_t pending = m_pending;
        const bool ok = pending == 0 || m_sink->Extend(pending);
        Reset(m_sink);
        return ok;
    }

private:
    SinkStream *m_sink = nullptr;
    uint8_t *m_tail = nullptr;
    size_t m_spare = 0; // bytes at m_tail the sink holds and may take
    size_t m_pending = 0; // of them written, not yet committed
};

// The exact length of the varints of values (of their deltas when deltas) and their count.
uint64_t VarintsLength(const EncodedProgram::U32Array &values, bool deltas)
{
    const uint32_t *const data = values.data();
    const uint32_t count = values.size();
    uint64_t total = Varint32Length(count);
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        total += Varint32Length(deltas ? data[i] - previous : data[i]);
        previous = data[i];
    }
    return total;
}

// The count and the values (each as the difference to the one before, the first to 0, when deltas), unsigned
// 32-bit. Their exact length is reserved first, so they are encoded straight into the sink's tail: a program's
// streams take millions of values.
bool WriteVarints(SinkStream *sink, const EncodedProgram::U32Array &values, bool deltas)
{
    const uint64_t total = VarintsLength(values, deltas);
    if (total > sink->Room() || !sink->Reserve(static_cast<size_t>(total)))
        return false;
    // Locals, not the array's members: stores through the byte cursor could alias those, so every access
    // would load them again.
    const uint32_t *const data = values.data();
    const uint32_t count = values.size();
    uint8_t *const start = sink->Tail();
    uint8_t *cursor = start + EncodeVarint32(count, start);
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t value = deltas ? data[i] - previous : data[i];
        previous = data[i];
        if (value < 0x80)
            *cursor++ = static_cast<uint8_t>(value);
        else
            cursor += EncodeVarint32(value, cursor);
    }
    return sink->Extend(static_cast<size_t>(cursor - start));
}

// A count read from the stream, checked against what the stream can hold before anything is allocated: every
// entry takes at least one byte.
bool ReadCount(SourceStream *source, uint32_t *count)
{
    return source->ReadVarint32(count) && *count <= source->Remaining();
}

bool ReadValues(SourceStream *source, EncodedProgram::U32Array *values, bool deltas)
{
    values->Clear();
    uint32_t count = 0;
    // Reserved exactly first: Resize alone would round the capacity up.
    if (!ReadCount(source, &count) || !values->Reserve(count) || !values->Resize(count, 0))
        return false;
    // Decoded straight from the bytes into the array: a program's streams hold millions of values.
    const uint8_t *const start = source->Current();
    const uint8_t *const end = start + source->Remaining();
    const uint8_t *p = start;
    uint32_t *out = values->data();
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (p < end && *p < 0x80) {
            value = *p++;
        } else if (end - p >= 2 && p[1] < 0x80) {
            // Two bytes: label indexes and address deltas mostly take them.
            value = uint32_t(p[0] & 0x7F) | uint32_t(p[1]) << 7;
            p += 2;
        } else {
            p = ParseVarint32(p, end, &value);
            if (!p)
                return false;
        }
        total = deltas ? total + value : value;
        out[i] = total;
    }
    return source->Skip(static_cast<size_t>(p - start));
}

// Reads an array's entries in order. It holds the array's pointer and size as its own: an assembly writes
// through byte pointers, which could alias the array's members and would make every read load them again.
class Entries
{
public:
    explicit Entries(const EncodedProgram::U32Array &values, uint32_t at = 0)
        : m_data(values.data()), m_size(values.size()), m_at(at)
    {
    }

    // The next entry; false when none is left.
    [[nodiscard]] bool Next(uint32_t *value)
    {
        if (m_at >= m_size)
            return false;
        *value = m_data[m_at++];
        return true;
    }
    // Entry i, which must be below size().
    uint32_t operator[](uint32_t i) const { return m_data[i]; }
    uint32_t size() const { return m_size; }
    bool UsedUp() const { return m_at == m_size; }

private:
    const uint32_t *m_data;
    uint32_t m_size;
    uint32_t m_at;
};

// Writes into memory already reserved, never past its end.
class SpanWriter : public LittleEndianWrites<SpanWriter>
{
public:
    SpanWriter(uint8_t *at, const uint8_t *end) : m_at(at), m_end(end) { }
    [[nodiscard]] bool Write(const uint8_t *data, size_t n)
    {
        if (n > size_t(m_end - m_at))
            return false;
        std::memcpy(m_at, data, n);
        m_at += n;
        return true;
    }

private:
    uint8_t *m_at;
    const uint8_t *m_end;
};

// What an assembly reads besides the ops, and how far it has got: the current address, the next entry of each
// operand array and the literal bytes used.
struct Assembly
{
    Entries origins;
    Entries copyCounts;
    Entries abs32Ix;
    Entries rel32Ix;
    const Entries abs32Rvas;
    const Entries rel32Rvas;
    const uint8_t *copyBytes;
    uint32_t copyLength;
    uint32_t imageBase; // the low 32 bits
    uint32_t rva = 0;
    uint32_t byteAt = 0;
};

// The output of one op other than a relocation-table op; false when it fails. Every absolute value's address goes
// to abs32Relocs.
template <typename Writer>
bool AssembleOp(uint32_t op, Assembly *a, Writer *out, GrowableArray<uint32_t> *abs32Relocs)
{
    switch (op) {
    case ENC_ORIGIN:
        return a->origins.Next(&a->rva);
    case ENC_COPY: {
        uint32_t count = 0;
        if (!a->copyCounts.Next(&count) || count > a->copyLength - a->byteAt ||
            !out->Write(a->copyBytes + a->byteAt, count))
            return false;
        a->byteAt += count;
        a->rva += count;
        return true;
    }
    case ENC_COPY1:
        if (a->byteAt >= a->copyLength || !out->Write(a->copyBytes + a->byteAt, 1))
            return false;
        ++a->byteAt;
        ++a->rva;
        return true;
    case ENC_REL32: {
        uint32_t index = 0;
        if (!a->rel32Ix.Next(&index) || index >= a->rel32Rvas.size() ||
            !out->WriteU32(a->rel32Rvas[index] - 4 - a->rva))
            return false;
        a->rva += 4;
        return true;
    }
    case ENC_ABS32: {
        uint32_t index = 0;
        if (!a->abs32Ix.Next(&index) || index >= a->abs32Rvas.size() || !abs32Relocs->PushBack(a->rva) ||
            !out->WriteU32(a->abs32Rvas[index] + a->imageBase))
            return false;
        a->rva += 4;
        return true;
    }
    default: {
        const uint32_t formTag = op & 0xF000;
        uint32_t index = 0;
        uint32_t value = 0;
        if (formTag < 0x1000 || formTag > 0x5000 || !a->rel32Ix.Next(&index) || index >= a->rel32Rvas.size())
            return false;
        const int form = int(formTag >> 12) - 1;
        if (!DecompressArmBranch(form, static_cast<uint16_t>(op), a->rel32Rvas[index] - a->rva, &value))
            return false;
        if (form <= 1) {
            if (!out->WriteU16(value))
                return false;
            a->rva += 2;
        } else {
            // Thumb-2 instructions are stored as two halfwords, the first one first.
            if (form >= 3)
                value = (value >> 16) | (value << 16);
            if (!out->WriteU32(value))
                return false;
            a->rva += 4;
        }
        return true;
    }
    }
}

bool IsRelocationOp(uint32_t op)
{
    return op == ENC_PE_RELOCS || op == ENC_PE64_RELOCS || op == ENC_ELF_RELOCS || op == ENC_ELF_ARM_RELOCS;
}

// The streams of the value arrays in EncodedProgram::ValueArrays' order (the origins follow the image base in
// stream 0), and whether each holds deltas.
constexpr size_t kValueStreamIndexes[] = {kStreamAbs32Rvas, kStreamRel32Rvas, kStreamBaseAndOrigins, kStreamOps,
                                          kStreamCopyCounts, kStreamAbs32Ix,  kStreamRel32Ix};
constexpr bool kValueStreamDeltas[] = {true, true, false, false, false, false, false};
constexpr size_t kValueStreams = sizeof kValueStreamIndexes / sizeof kValueStreamIndexes[0];

// Below this many bytes of value streams one thread encodes or decodes them all.
constexpr size_t kMinValueBytesTogether = size_t(1) << 20;

// work(i) for every value stream, true when each succeeded: at once, one thread each, for streams of bytes bytes
// in all or more; otherwise in turn, up to the first that fails. The streams do not depend on each other.
template <typename Work>
bool ForEachValueStream(size_t bytes, const Work &work)
{
    bool done[kValueStreams] = {};
    if (bytes < kMinValueBytesTogether) {
        for (size_t i = 0; i < kValueStreams; ++i) {
            if (!work(i))
                return false;
        }
        return true;
    }
    RunTogether(kValueStreams, [&](size_t i) { done[i] = work(i); });
    return std::all_of(done, done + kValueStreams, [](bool ok) { return ok; });
}

// Below this much output one thread assembles it all.
constexpr size_t kMinAssemblyRun = size_t(2) << 20;
// Noted literals are copied in runs of at least this many bytes, each reporting the parts of the image it has
// copied about every kCopiedReport bytes: more would hold the copies and the image's pages side by side longer.
constexpr size_t kMinLiteralCopyRun = size_t(1) << 20;
constexpr size_t kCopiedReport = size_t(256) << 10;

// The PE base-relocation table: one block per 4 KiB page {page RVA, block size, 16-bit entries
// (type << 12 | offset in page), padded with a 0 entry to a multiple of 4 bytes}. relocs must be sorted.
bool WritePeRelocs(SinkStream *sink, const EncodedProgram::U32Array &relocs, uint32_t type)
{
    RoomWriter out(sink);
    uint32_t i = 0;
    while (i < relocs.size()) {
        const uint32_t page = relocs[i] & ~kRelocPageMask;
        uint32_t end = i;
        while (end < relocs.size() && (relocs[end] & ~kRelocPageMask) == page)
            ++end;
        const uint32_t entries = end - i;
        // A block holds 4096 entries; no image has more relocations in one page.
        if (entries > kRelocBlockEntries)
            return false;
        const uint32_t padded = entries + (entries & 1);
        if (!out.WriteU32(page) || !out.WriteU32(8 + 2 * padded))
            return false;
        for (; i < end; ++i) {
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

} // namespace

bool EncodedProgram::SetRva(U32Array *rvas, int32_t index, uint32_t rva)
{
    if (index < 0)
        return false;
    if (!rvas->Resize(uint64_t(index) + 1, kUnsetRva))
        return false;
    (*rvas)[uint32_t(index)] = rva;
    return true;
}

bool EncodedProgram::SetAbs32Rva(int32_t index, uint32_t rva)
{
    return SetRva(&m_abs32Rvas, index, rva);
}

bool EncodedProgram::SetRel32Rva(int32_t index, uint32_t rva)
{
    return SetRva(&m_rel32Rvas, index, rva);
}

void EncodedProgram::FillGaps(U32Array *rvas)
{
    uint32_t previous = 0;
    for (uint32_t i = 0; i < rvas->size(); ++i) {
        if ((*rvas)[i] == kUnsetRva)
            (*rvas)[i] = previous;
        previous = (*rvas)[i];
    }
}

void EncodedProgram::FillRvaGaps()
{
    FillGaps(&m_abs32Rvas);
    FillGaps(&m_rel32Rvas);
}

bool EncodedProgram::Reserve(uint32_t ops, uint64_t copyBytes)
{
    if (!m_ops.Reserve(ops))
        return false;
    // Room for the literals' count in front of them lets WriteToReleasing move them into a stream as they lie;
    // with the count known it is kept free from the start, so nothing is shifted to make it.
    if (m_copyBytes.Length() == 0 && copyBytes <= UINT32_MAX) {
        const uint32_t front = static_cast<uint32_t>(Varint32Length(static_cast<uint32_t>(copyBytes)));
        if (!m_copyBytes.Reserve(front + copyBytes) || !m_copyBytes.Extend(front))
            return false;
        m_copyBytesFront = front;
        return true;
    }
    return m_copyBytes.Reserve(copyBytes + kMaxVarint32Length);
}

bool EncodedProgram::ReserveIndexes(const Counts &counts)
{
    return m_origins.Reserve(counts.origins) && m_rel32Ix.Reserve(counts.rel32) &&
        m_abs32Ix.Reserve(counts.abs32) && m_copyCounts.Reserve(counts.copies);
}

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

bool EncodedProgram::AppendOrigin(uint32_t rva)
{
    return m_ops.PushBack(ENC_ORIGIN) && m_origins.PushBack(rva);
}

bool EncodedProgram::AppendCopy(uint32_t count, const uint8_t *bytes)
{
    // A lone byte before this copy becomes the start of a counted copy.
    if (!m_ops.empty() && m_ops.back() == ENC_COPY1) {
        m_ops.back() = ENC_COPY;
        if (!m_copyCounts.PushBack(1))
            return false;
    }
    if (!m_ops.empty() && m_ops.back() == ENC_COPY) {
        if (m_copyCounts.empty())
            return false;
        m_copyCounts.back() += count;
        return AppendLiterals(bytes, count);
    }
    if (count == 1)
        return m_ops.PushBack(ENC_COPY1) && AppendLiterals(bytes, 1);
    return m_ops.PushBack(ENC_COPY) && m_copyCounts.PushBack(count) && AppendLiterals(bytes, count);
}

bool EncodedProgram::AppendLiterals(const uint8_t *bytes, uint32_t count)
{
    return m_noteImage ? NoteLiterals(bytes, count) : CopyLiteralsAtOnce(bytes, count);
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

bool EncodedProgram::AppendRel32(int32_t index)
{
    return index >= 0 && m_ops.PushBack(ENC_REL32) && m_rel32Ix.PushBack(uint32_t(index));
}

bool EncodedProgram::AppendAbs32(int32_t index)
{
    return index >= 0 && m_ops.PushBack(ENC_ABS32) && m_abs32Ix.PushBack(uint32_t(index));
}

bool EncodedProgram::AppendRel32Arm(uint16_t compressedOp, int32_t index)
{
    return index >= 0 && m_ops.PushBack(compressedOp) && m_rel32Ix.PushBack(uint32_t(index));
}

bool EncodedProgram::AppendPeRelocs(int kind)
{
    return m_ops.PushBack(kind == WIN_32_X86 ? ENC_PE_RELOCS : ENC_PE64_RELOCS);
}

bool EncodedProgram::AppendElfRelocs()
{
    return m_ops.PushBack(ENC_ELF_RELOCS);
}

bool EncodedProgram::AppendElfArmRelocs()
{
    return m_ops.PushBack(ENC_ELF_ARM_RELOCS);
}

void EncodedProgram::PrintSummary() const
{
    LogStream(3) << "EncodedProgram Summary"
                 << "\n  image base  " << m_imageBase << "\n  abs32 rvas  " << m_abs32Rvas.size()
                 << "\n  rel32 rvas  " << m_rel32Rvas.size() << "\n  ops         " << m_ops.size()
                 << "\n  origins     " << m_origins.size() << "\n  copy_counts " << m_copyCounts.size()
                 << "\n  copy_bytes  " << CopyLength() << "\n  abs32_ix    " << m_abs32Ix.size()
                 << "\n  rel32_ix    " << m_rel32Ix.size();
}

bool EncodedProgram::WriteTo(SinkStreamSet *set) const
{
    return WriteStreams(set, true);
}

bool EncodedProgram::WriteStreams(SinkStreamSet *set, bool withCopyBytes) const
{
    if (set->count() < kStreamsWritten)
        return false;
    SinkStream *baseAndOrigins = set->stream(kStreamBaseAndOrigins);
    if (!baseAndOrigins->WriteVarint32(static_cast<uint32_t>(m_imageBase)))
        return false;
    SinkStream *ops = set->stream(kStreamOps);
    const uint64_t room = uint64_t(m_ops.size()) + 5;
    const uint64_t minimum = ops->Length() < 256 ? 256 - ops->Length() : 0;
    bool ok = ops->Reserve(size_t(std::max(room, minimum)));
    SinkStream *copyBytes = set->stream(kStreamCopyBytes);
    if (withCopyBytes)
        ok = copyBytes->WriteVarint32(CopyLength()) && copyBytes->Write(CopyBytes(), CopyLength()) && ok;

    // Each array goes to a stream of its own: a large program's are encoded at once, one thread each.
    const auto arrays = ValueArrays(this);
    static_assert(std::tuple_size<decltype(arrays)>::value == kValueStreams, "one stream per array");
    size_t values = 0;
    for (const U32Array *array : arrays)
        values += array->size();
    return ForEachValueStream(values * 4, [&](size_t i) {
        return WriteVarints(set->stream(kValueStreamIndexes[i]), *arrays[i], kValueStreamDeltas[i]);
    }) && ok;
}

bool EncodedProgram::WriteToReleasing(SinkStreamSet *set)
{
    SinkStream *copyBytes = set->count() < kStreamsWritten ? nullptr : set->stream(kStreamCopyBytes);
    if (!copyBytes || m_readCopyBytes || copyBytes->Length() != 0 || copyBytes->Failed() || m_copyBytes.Failed() ||
        Front() + (m_copyBytes.Capacity() - m_copyBytes.Length()) < Varint32Length(CopyLength()))
        return WriteTo(set);
    // The stream's form is the count followed by the bytes: the bytes shift in place when the room kept in
    // front of them does not fit the count.
    uint8_t count[kMaxVarint32Length];
    const uint32_t length = CopyLength();
    const size_t countLength = EncodeVarint32(length, count);
    if (length + countLength > copyBytes->Room())
        return WriteTo(set);
    if (countLength != Front()) {
        if (length > 0)
            std::memmove(m_copyBytes.Data() + countLength, m_copyBytes.Data() + Front(), length);
        m_copyBytes.Clear();
        if (!m_copyBytes.Extend(countLength + length))
            return WriteTo(set);
    }
    std::memcpy(m_copyBytes.Data(), count, countLength);
    m_copyBytesFront = 0;
    const bool moved = copyBytes->Adopt(&m_copyBytes);
    return WriteStreams(set, false) && moved;
}

bool EncodedProgram::ReadFrom(SourceStreamSet *set, bool inPlace)
{
    if (set->count() < kStreamsRead)
        return false;
    SourceStream *baseAndOrigins = set->stream(kStreamBaseAndOrigins);
    uint32_t imageBase = 0;
    if (!baseAndOrigins->ReadVarint32(&imageBase))
        return false;
    m_imageBase = imageBase;
    // A large program's value streams are decoded at once, one thread each.
    const auto arrays = ValueArrays(this);
    size_t valueBytes = 0;
    for (const size_t stream : kValueStreamIndexes)
        valueBytes += set->stream(stream)->Remaining();
    if (!ForEachValueStream(valueBytes, [&](size_t i) {
            return ReadValues(set->stream(kValueStreamIndexes[i]), arrays[i], kValueStreamDeltas[i]);
        }))
        return false;

    SourceStream *copyBytes = set->stream(kStreamCopyBytes);
    uint32_t count = 0;
    m_copyBytes.Retire();
    m_copyBytesFront = 0;
    m_readCopyBytes = nullptr;
    m_readCopyLength = 0;
    if (!ReadCount(copyBytes, &count) || (!inPlace && !m_copyBytes.Reserve(std::max<uint32_t>(count, 256))))
        return false;
    const uint8_t *bytes = copyBytes->Current();
    if (!copyBytes->Skip(count))
        return false;
    if (inPlace) {
        static const uint8_t kNoBytes = 0;
        m_readCopyBytes = count > 0 ? bytes : &kNoBytes;
        m_readCopyLength = count;
    } else if (!m_copyBytes.Append(bytes, count)) {
        return false;
    }

    for (size_t i = 0; i < kStreamsRead; ++i) {
        if (!set->stream(i)->Empty())
            return false;
    }
    return true;
}

bool EncodedProgram::PlanAssemblyRuns(size_t count, uint64_t estimate, std::vector<AssemblyRun> *runs,
                                      size_t *total) const
{
    // The output each op makes, from the ops and the copy counts alone; anything unusual (a relocation op, an
    // operand array that runs out or is left over) is left to the assembly in one go, which fails or handles
    // it as it always has.
    runs->assign(count, AssemblyRun());
    AssemblyRun at;
    size_t next = 1;
    const uint32_t *ops = m_ops.data();
    const uint32_t opCount = m_ops.size();
    for (; at.op < opCount; ++at.op) {
        while (next < count && at.output >= estimate / count * next) {
            (*runs)[next++] = at;
        }
        const uint32_t op = ops[at.op];
        switch (op) {
        case ENC_ORIGIN:
            if (at.origin >= m_origins.size())
                return false;
            at.rva = m_origins[at.origin++];
            break;
        case ENC_COPY: {
            if (at.copyCount >= m_copyCounts.size())
                return false;
            const uint32_t n = m_copyCounts[at.copyCount++];
            if (n > CopyLength() - at.byteAt)
                return false;
            at.byteAt += n;
            at.rva += n;
            at.output += n;
            break;
        }
        case ENC_COPY1:
            if (at.byteAt >= CopyLength())
                return false;
            ++at.byteAt;
            ++at.rva;
            ++at.output;
            break;
        case ENC_ABS32:
            if (at.abs32++ >= m_abs32Ix.size())
                return false;
            at.rva += 4;
            at.output += 4;
            break;
        default: {
            if (IsRelocationOp(op))
                return false;
            const uint32_t formTag = op & 0xF000;
            if (op != ENC_REL32 && (formTag < 0x1000 || formTag > 0x5000))
                return false;
            if (at.rel32++ >= m_rel32Ix.size())
                return false;
            const uint32_t size = op == ENC_REL32 || formTag >= 0x3000 ? 4 : 2;
            at.rva += size;
            at.output += size;
            break;
        }
        }
    }
    *total = at.output;
    // Every run starts somewhere, and every operand is used.
    return next == count && at.copyCount == m_copyCounts.size() && at.byteAt == CopyLength() &&
        at.abs32 == m_abs32Ix.size() && at.rel32 == m_rel32Ix.size();
}

bool EncodedProgram::AssembleInRuns(SinkStream *sink, bool *assembled)
{
    // About the output's length: the literals and four bytes per reference.
    const uint64_t estimate = uint64_t(CopyLength()) + 4 * (uint64_t(m_rel32Ix.size()) + m_abs32Ix.size());
    const size_t count = std::clamp<size_t>(size_t(estimate / kMinAssemblyRun), 1, UsefulThreads());
    std::vector<AssemblyRun> runs;
    size_t total = 0;
    if (count < 2 || !PlanAssemblyRuns(count, estimate, &runs, &total) || total > sink->Room() || !sink->Reserve(total))
        return false;
    uint8_t *out = sink->Tail();
    std::vector<GrowableArray<uint32_t>> relocs(count);
    std::vector<char> ok(count, 0);
    RunTogether(count, [&](size_t i) {
        const AssemblyRun &run = runs[i];
        const bool last = i + 1 == count;
        const uint32_t endOp = last ? m_ops.size() : runs[i + 1].op;
        const size_t endOutput = last ? total : runs[i + 1].output;
        Assembly a{Entries(m_origins, run.origin), Entries(m_copyCounts, run.copyCount), Entries(m_abs32Ix, run.abs32),
                   Entries(m_rel32Ix, run.rel32), Entries(m_abs32Rvas), Entries(m_rel32Rvas), CopyBytes(),
                   CopyLength(), static_cast<uint32_t>(m_imageBase)};
        a.rva = run.rva;
        a.byteAt = run.byteAt;
        SpanWriter writer(out + run.output, out + endOutput);
        bool good = true;
        for (uint32_t op = run.op; good && op < endOp; ++op)
            good = AssembleOp(m_ops[op], &a, &writer, &relocs[i]);
        ok[i] = good;
    });
    *assembled = std::all_of(ok.begin(), ok.end(), [](char good) { return good != 0; });
    for (size_t i = 0; *assembled && i < count; ++i) {
        for (uint32_t k = 0; *assembled && k < relocs[i].size(); ++k)
            *assembled = m_abs32Relocs.PushBack(relocs[i][k]);
    }
    *assembled = *assembled && sink->Extend(total);
    return true;
}

bool EncodedProgram::AssembleTo(SinkStream *sink)
{
    // A large program without relocation tables is assembled in runs, several at once.
    bool assembled = false;
    if (AssembleInRuns(sink, &assembled))
        return assembled;

    Entries ops(m_ops);
    Assembly a{Entries(m_origins), Entries(m_copyCounts), Entries(m_abs32Ix), Entries(m_rel32Ix),
               Entries(m_abs32Rvas), Entries(m_rel32Rvas), CopyBytes(), CopyLength(),
               static_cast<uint32_t>(m_imageBase)};
    uint32_t peRelocType = 0;  // 0: no PE table pending
    uint32_t elfRelocType = 0; // 0: no ELF table pending
    SinkStream relocated;      // the output after a relocation op, which goes behind the table
    RoomWriter out(sink);

    uint32_t op = 0;
    while (ops.Next(&op)) {
        switch (op) {
        case ENC_PE_RELOCS:
        case ENC_PE64_RELOCS:
            if (peRelocType)
                return false;
            peRelocType = op == ENC_PE_RELOCS ? kPeRelocType32 : kPeRelocType64;
            if (!out.Flush())
                return false;
            out.Reset(&relocated);
            break;
        case ENC_ELF_RELOCS:
        case ENC_ELF_ARM_RELOCS:
            if (elfRelocType)
                return false;
            elfRelocType = op == ENC_ELF_RELOCS ? kElfRelocType386 : kElfRelocTypeArm;
            if (!out.Flush())
                return false;
            out.Reset(&relocated);
            break;
        default:
            if (!AssembleOp(op, &a, &out, &m_abs32Relocs))
                return false;
            break;
        }
    }
    if (!out.Flush())
        return false;

    if (peRelocType) {
        std::sort(m_abs32Relocs.data(), m_abs32Relocs.data() + m_abs32Relocs.size());
        if (!WritePeRelocs(sink, m_abs32Relocs, peRelocType) || !sink->Append(&relocated))
            return false;
    }
    if (elfRelocType) {
        std::sort(m_abs32Relocs.data(), m_abs32Relocs.data() + m_abs32Relocs.size());
        if (!WriteElfRelocs(sink, m_abs32Relocs, elfRelocType) || !sink->Append(&relocated))
            return false;
    }
    // Every operand must have been used; origins left over do not matter.
    return a.copyCounts.UsedUp() && a.byteAt == a.copyLength && a.abs32Ix.UsedUp() && a.rel32Ix.UsedUp();
}

int WriteEncodedProgram(EncodedProgram *program, SinkStreamSet *set)
{
    return program->WriteTo(set) ? Status::OK : Status::STREAM_ERROR;
}

int WriteEncodedProgramReleasing(EncodedProgram *program, SinkStreamSet *set)
{
    return program->WriteToReleasing(set) ? Status::OK : Status::STREAM_ERROR;
}

namespace {

int ReadProgram(SourceStreamSet *set, bool inPlace, EncodedProgram **out)
{
    *out = nullptr;
    EncodedProgram *program = nullptr;
    try {
        program = new EncodedProgram();
    } catch (const std::bad_alloc &) {
        return Status::DESERIALIZATION_FAILED;
    }
    if (!program->ReadFrom(set, inPlace)) {
        DeleteEncodedProgram(program);
        return Status::DESERIALIZATION_FAILED;
    }
    *out = program;
    return Status::OK;
}

} // namespace

int ReadEncodedProgram(SourceStreamSet *set, EncodedProgram **out)
{
    return ReadProgram(set, false, out);
}

int ReadEncodedProgramInPlace(SourceStreamSet *set, EncodedProgram **out)
{
    return ReadProgram(set, true, out);
}

int Assemble(EncodedProgram *program, SinkStream *sink)
{
    return program->AssembleTo(sink) ? Status::OK : Status::ASSEMBLY_FAILED;
}

void DeleteEncodedProgram(EncodedProgram *program)
{
    delete program;
}

} // namespace corvapatch
