// An encoded program assembled back into bytes: in one pass, or in runs on several threads when the output
// is large and holds no relocation table.
#include "encodedprogram.h"

#include "armbranch.h"
#include "encodedprogram_relocs.h"
#include "helperthread.h"
#include "roomwriter.h"
#include "sinkstream.h"
#include "status.h"

#include <algorithm>
#include <cstring>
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

// Below this much output one thread assembles it all.
constexpr size_t kMinAssemblyRun = size_t(2) << 20;

} // namespace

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

int Assemble(EncodedProgram *program, SinkStream *sink)
{
    return program->AssembleTo(sink) ? Status::OK : Status::ASSEMBLY_FAILED;
}

} // namespace corvapatch
