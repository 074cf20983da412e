// An encoded program's serialised form: a stream set whose value streams are written and read on several
// threads when they are large.
#include "encodedprogram.h"

#include "helperthread.h"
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

namespace corvapatch {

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

} // namespace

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

} // namespace corvapatch
