#include "binarydiff.h"

#include "crc.h"
#include "helperthread.h"
#include "logerror.h"
#include "lzmaioin.h"
#include "sinkstream.h"
#include "sourcestream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace corvapatch {

namespace {

// What a compressed block of a diff may unpack to, for a diff of newSize bytes. The diff and extra areas hold at
// most one byte per new byte; the control area at most three varints (15 bytes) per run, and every run of a
// real diff adds at least one byte. So no real diff comes near 18 bytes per new byte plus 64 KiB, while a
// diff that declares a small result cannot make its blocks unpack to gigabytes.
constexpr uint64_t kMaxBlockBytesPerNewByte = 18;
constexpr uint64_t kBlockSlack = 64 * 1024;

size_t MaxBlockSize(uint32_t newSize)
{
    const uint64_t bound = kMaxBlockBytesPerNewByte * newSize + kBlockSlack;
    return bound < SIZE_MAX ? static_cast<size_t>(bound) : SIZE_MAX;
}

struct DiffAreas
{
    SourceStream control;
    SourceStream diff;
    SourceStream extra;
};

// A method-0 body. Each area is taken with ReadSubstream, which compares its length with what is left, so the
// three lengths are never added up and cannot pass the end by wrapping.
bool ReadRawBody(SourceStream *in, DiffAreas *areas)
{
    uint32_t controlLength = 0;
    uint32_t diffLength = 0;
    uint32_t extraLength = 0;
    return in->ReadVarint32(&controlLength) && in->ReadVarint32(&diffLength) && in->ReadVarint32(&extraLength) &&
        in->ReadSubstream(controlLength, &areas->control) && in->ReadSubstream(diffLength, &areas->diff) &&
        in->ReadSubstream(extraLength, &areas->extra);
}

// The old data: the bytes of its pieces one after another, read where they are. At most kMaxOldPieces.
struct OldData
{
    const SourceStream *pieces;
    size_t count;
};

// n bytes of diff each added to the old byte at the same distance from old position at, which the caller has
// checked old holds, written to out; a copy may run across pieces.
void AddOldCopy(const OldData &old, size_t at, const uint8_t *diff, size_t n, uint8_t *out)
{
    for (size_t i = 0; i < old.count && n > 0; ++i) {
        const size_t length = old.pieces[i].Remaining();
        if (at >= length) {
            at -= length;
            continue;
        }
        const size_t here = n < length - at ? n : length - at;
        const uint8_t *from = old.pieces[i].Current() + at;
        for (size_t k = 0; k < here; ++k)
            out[k] = static_cast<uint8_t>(diff[k] + from[k]);
        diff += here;
        out += here;
        n -= here;
        at = 0;
    }
}

// Where a run of output starts: the control triple that makes its first byte, read from the control area's
// position at that triple, and what came before it.
struct RunStart
{
    size_t control = 0; // offset of the triple in the control area
    size_t diff = 0; // diff bytes used before the triple
    size_t extra = 0; // extra bytes used before the triple
    int64_t oldPos = 0; // the old position at the triple
    size_t tripleOutput = 0; // the new data's length before the triple
    size_t from = 0; // the run's first byte: at or after tripleOutput, within the triple's output
};

// Writes bytes [run.from, until) of the new data to out (the new data's first byte), from a control area
// already checked to the end of the new data.
void WriteRun(const OldData &old, const DiffAreas &areas, const RunStart &run, size_t until, uint8_t *out)
{
    SourceStream control = areas.control;
    (void)control.Skip(run.control);
    const uint8_t *diff = areas.diff.Current() + run.diff;
    const uint8_t *extra = areas.extra.Current() + run.extra;
    int64_t oldPos = run.oldPos;
    for (size_t produced = run.tripleOutput; produced < until;) {
        int32_t copyLength = 0;
        int32_t extraLength = 0;
        int32_t seek = 0;
        if (!control.ReadVarint32Signed(&copyLength) || !control.ReadVarint32Signed(&extraLength) ||
            !control.ReadVarint32Signed(&seek))
            return; // not reached: the triples were read before
        // The part of the copy run, then of the extra run, inside [run.from, until).
        const size_t copyEnd = produced + size_t(copyLength);
        const size_t copyFrom = produced > run.from ? produced : run.from;
        const size_t copyUntil = copyEnd < until ? copyEnd : until;
        if (copyFrom < copyUntil)
            AddOldCopy(old, size_t(oldPos) + (copyFrom - produced), diff + (copyFrom - produced),
                       copyUntil - copyFrom, out + copyFrom);
        const size_t extraEnd = copyEnd + size_t(extraLength);
        const size_t extraFrom = copyEnd > run.from ? copyEnd : run.from;
        const size_t extraUntil = extraEnd < until ? extraEnd : until;
        if (extraFrom < extraUntil)
            std::memcpy(out + extraFrom, extra + (extraFrom - copyEnd), extraUntil - extraFrom);
        diff += copyLength;
        extra += extraLength;
        oldPos += int64_t(copyLength) + seek;
        produced = extraEnd;
    }
}

// Below this much new data one thread writes it all: a thread's start costs about what it would save.
constexpr size_t kMinRunLength = size_t(2) << 20;

size_t RunCount(uint32_t newSize)
{
    return std::clamp<size_t>(newSize / kMinRunLength, 1, UsefulThreads());
}

// A result whose progress is reported is written in runs of about this many bytes, taken in order, so that
// its start is final long before its end.
constexpr size_t kReportedRunLength = size_t(1) << 20;

size_t ReportedRunCount(uint32_t newSize)
{
    return std::max<size_t>(newSize / kReportedRunLength, 1);
}

// Checks every control triple against the limits before anything is written, and notes where each of count
// equal runs of the new data starts.
bool CheckTriples(const OldData &old, const DiffAreas &areas, uint32_t newSize, std::vector<RunStart> *runs)
{
    int64_t oldSize = 0;
    for (size_t i = 0; i < old.count; ++i)
        oldSize += static_cast<int64_t>(old.pieces[i].Remaining());
    SourceStream control = areas.control;
    size_t diffLeft = areas.diff.Remaining();
    size_t extraLeft = areas.extra.Remaining();
    RunStart at;
    size_t next = 0; // the next run to place
    // 64 bits: a control area of at most 2^32 bytes holds under 2^31 triples, each moving the position by less
    // than 2^32, so the sum cannot overflow.
    for (size_t produced = 0; produced < newSize;) {
        at.control = areas.control.Remaining() - control.Remaining();
        at.tripleOutput = produced;
        int32_t copyLength = 0;
        int32_t extraLength = 0;
        int32_t seek = 0;
        if (!control.ReadVarint32Signed(&copyLength) || !control.ReadVarint32Signed(&extraLength) ||
            !control.ReadVarint32Signed(&seek)) {
            LogError("Corrupt patch reading control");
            return false;
        }
        if (copyLength < 0 || extraLength < 0) {
            LogError("Corrupt patch");
            return false;
        }
        // An empty copy reads no old byte, so its position does not matter.
        if (copyLength > 0 && (at.oldPos < 0 || at.oldPos > oldSize || copyLength > oldSize - at.oldPos))
            return false;
        if (uint32_t(copyLength) > newSize - produced || size_t(copyLength) > diffLeft) {
            LogError("Corrupt patch");
            return false;
        }
        if (uint32_t(extraLength) > newSize - produced - uint32_t(copyLength) || size_t(extraLength) > extraLeft) {
            LogError("Corrupt patch");
            return false;
        }
        const size_t end = produced + size_t(copyLength) + size_t(extraLength);
        // Every run whose first byte this triple makes starts here.
        for (; next < runs->size() && newSize / runs->size() * next < end; ++next) {
            (*runs)[next] = at;
            (*runs)[next].from = newSize / runs->size() * next;
        }
        diffLeft -= size_t(copyLength);
        extraLeft -= size_t(extraLength);
        at.diff += size_t(copyLength);
        at.extra += size_t(extraLength);
        at.oldPos += int64_t(copyLength) + seek;
        produced = end;
    }
    return true;
}

bool ApplyAreas(const OldData &old, DiffAreas *areas, uint32_t newSize, SinkStream *output, uint32_t *crc,
                const DiffProgress &progress)
{
    // Every output byte comes from the diff or the extra area, so a larger declared size cannot be reached;
    // refusing it here keeps the reservation to what the patch itself holds.
    if (newSize > uint64_t(areas->diff.Remaining()) + areas->extra.Remaining()) {
        LogError("Corrupt patch");
        return false;
    }
    if (!output->Reserve(newSize))
        return false;
    // The triples are all read and checked first, so nothing is written for a diff that fails; then the new
    // data is written in runs of equal length, several at once, each from the triple that makes its first byte.
    std::vector<RunStart> runs(progress ? ReportedRunCount(newSize) : RunCount(newSize));
    if (!CheckTriples(old, *areas, newSize, &runs))
        return false;
    uint8_t *out = output->Tail();
    const auto runEnd = [&runs, newSize](size_t i) { return i + 1 < runs.size() ? runs[i + 1].from : newSize; };
    std::vector<uint32_t> crcs(runs.size());
    const auto write = [&](size_t i) {
        WriteRun(old, *areas, runs[i], runEnd(i), out);
        if (crc)
            crcs[i] = ComputeCrc(out + runs[i].from, runEnd(i) - runs[i].from);
    };
    if (progress) {
        // The threads take the runs in order; each run is reported once every run before it is written too.
        std::mutex mutex;
        std::vector<uint8_t> written(runs.size(), 0);
        size_t reported = 0;
        ForEachInTurn(runs.size(), [&](size_t i) {
            write(i);
            std::lock_guard<std::mutex> lock(mutex);
            written[i] = 1;
            const size_t before = reported;
            while (reported < runs.size() && written[reported])
                ++reported;
            if (reported > before)
                progress(out, runEnd(reported - 1));
        });
    } else {
        RunTogether(runs.size(), write);
    }
    if (crc) {
        *crc = crcs[0];
        for (size_t i = 1; i < runs.size(); ++i)
            *crc = CombineCrc(*crc, crcs[i], runEnd(i) - runs[i].from);
    }
    return output->Extend(newSize);
}

bool ApplyDiffTo(const OldData &old, SourceStream *patch, SinkStream *output, bool withHeader, uint32_t *newCrc,
                 const DiffProgress &progress = {})
{
    uint32_t crc = 0;
    if (withHeader) {
        char magic[kDiffMagicLength];
        if (!patch->Read(magic, sizeof magic))
            return false;
        if (std::memcmp(magic, kDiffMagic, kDiffMagicLength) != 0) {
            LogError("Corrupt patch header");
            return false;
        }
        if (!patch->ReadVarint32(&crc)) {
            LogError("Could not read crc");
            return false;
        }
    }
    uint8_t method = 0;
    if (!patch->Read(&method, 1))
        return false;
    if (method > DIFF_METHOD_PACKED) {
        LogError("Invalid compression method");
        return false;
    }
    uint32_t newSize = 0;
    if (!patch->ReadVarint32(&newSize))
        return false;
    // A size the output may not take is refused before any block is decoded.
    if (newSize > output->Room()) {
        LogError("Corrupt patch");
        return false;
    }
    const size_t maxBlock = MaxBlockSize(newSize);

    // The areas point into these sinks for methods 1 and 2, so they live until the end.
    SinkStream control, diff, extra, packed;
    SourceStream packedBody;
    DiffAreas areas;
    switch (method) {
    case DIFF_METHOD_RAW:
        if (!ReadRawBody(patch, &areas))
            return false;
        break;
    case DIFF_METHOD_SPLIT:
        if (!ReadLzma2Block(patch, &control, maxBlock) || !ReadLzma2Block(patch, &diff, maxBlock) ||
            !ReadLzma2Block(patch, &extra, maxBlock))
            return false;
        areas.control.Init(control);
        areas.diff.Init(diff);
        areas.extra.Init(extra);
        break;
    default:
        if (!ReadLzma2Block(patch, &packed, maxBlock))
            return false;
        packedBody.Init(packed);
        if (!ReadRawBody(&packedBody, &areas))
            return false;
        break;
    }

    uint32_t computed = 0;
    if (!ApplyAreas(old, &areas, newSize, output, withHeader || newCrc ? &computed : nullptr, progress))
        return false;
    if (newCrc)
        *newCrc = computed;
    if (withHeader && computed != crc) {
        LogError("crc mismatch");
        return false;
    }
    return true;
}

} // namespace

bool ApplyDiff(SourceStream *old, SourceStream *patch, SinkStream *output, bool withHeader)
{
    return ApplyDiffTo({old, 1}, patch, output, withHeader, nullptr);
}

bool ApplyDiffToJoined(const SourceStream *pieces, size_t count, SourceStream *patch, SinkStream *output,
                       uint32_t *newCrc, const DiffProgress &progress)
{
    return ApplyDiffTo({pieces, count}, patch, output, false, newCrc, progress);
}

} // namespace corvapatch
