// An encoded program as a disassembly builds it: its ops, operands and literal bytes.
#include "encodedprogram.h"

#include "executabletype.h"
#include "logstream.h"
#include "varint.h"

namespace corvapatch {

// Growing to index + 1 fills the new entries with kUnsetRva; for example, index 5 on an empty
// table gives six entries, the first five unset. A negative index is refused before it is widened
// to uint64_t.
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

// Carries the last set value forward over every kUnsetRva entry; for example {7, unset, unset, 9}
// becomes {7, 7, 7, 9}, and unset entries at the front become 0.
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
        // The room in front is the varint length of the total literal count, kept only while the
        // buffer is still empty and the count fits in 32 bits.
        const uint32_t front = static_cast<uint32_t>(Varint32Length(static_cast<uint32_t>(copyBytes)));
        if (!m_copyBytes.Reserve(front + copyBytes) || !m_copyBytes.Extend(front))
            return false;
        m_copyBytesFront = front;
        return true;
    }
    // Otherwise no room is kept in front, and the reservation adds the longest varint's length to
    // the literal bytes.
    return m_copyBytes.Reserve(copyBytes + kMaxVarint32Length);
}

bool EncodedProgram::ReserveIndexes(const Counts &counts)
{
    return m_origins.Reserve(counts.origins) && m_rel32Ix.Reserve(counts.rel32) &&
        m_abs32Ix.Reserve(counts.abs32) && m_copyCounts.Reserve(counts.copies);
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
        // An ENC_COPY op without a count to add to is refused.
        if (m_copyCounts.empty())
            return false;
        m_copyCounts.back() += count;
        return AppendLiterals(bytes, count);
    }
    // A single byte after anything other than a copy stays ENC_COPY1 and gets no count entry.
    if (count == 1)
        return m_ops.PushBack(ENC_COPY1) && AppendLiterals(bytes, 1);
    return m_ops.PushBack(ENC_COPY) && m_copyCounts.PushBack(count) && AppendLiterals(bytes, count);
}

bool EncodedProgram::AppendLiterals(const uint8_t *bytes, uint32_t count)
{
    // m_noteImage is set by NoteLiteralsFrom; while it is set, the bytes are noted instead of
    // copied here.
    return m_noteImage ? NoteLiterals(bytes, count) : CopyLiteralsAtOnce(bytes, count);
}

bool EncodedProgram::AppendRel32(int32_t index)
{
    // The index is checked before anything is pushed, so a refused index appends nothing to the
    // ops.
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

void DeleteEncodedProgram(EncodedProgram *program)
{
    delete program;
}

} // namespace corvapatch
