/*
 * Turns a disassembled executable into the instruction list and labels an encoded program is built
 * from. In KEEP mode, pushed instructions are stored in m_instructions: arena-made ones, entries
 * from a lazily built table of 256 shared byte instructions, or heap instructions handed over by
 * PushInstruction. TrimLabels may rewrite that list before Encode plays it into a new
 * EncodedProgram. In COUNT mode TakeNow only tallies instructions, literal bytes and reference
 * kinds. StartEncoding then reserves exactly those amounts and switches to ENCODE, where a second
 * walk's pushes go straight into the target through EncodeInstruction. References are encoded as
 * label indexes, so NumberLabels, FillLabelIndexes or SetCountedRel32Labels must number the labels
 * before any encoding.
 */
#include "assemblyprogram.h"

#include "encodedprogram.h"
#include "logstream.h"
#include "status.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

namespace corvapatch {

namespace {

constexpr int kByteValues = 256;
const char kUnreachable[] = "REACHED UNREACHABLE";

// The literal bytes an instruction copies into the encoded program.
uint64_t LiteralBytes(const Instruction *instruction)
{
    if (instruction->op() == OP_BYTE)
        return 1;
    if (instruction->op() == OP_BYTES)
        return static_cast<const BytesInstruction *>(instruction)->length();
    // Reference and marker ops carry no literal bytes: references are encoded as label indexes
    // instead.
    return 0;
}

// Appends the op of one instruction, with its operands, to encoded.
bool EncodeInstruction(EncodedProgram *encoded, const Instruction *instruction, int kind)
{
    switch (instruction->op()) {
    case OP_ORIGIN:
        return encoded->AppendOrigin(static_cast<const OriginInstruction *>(instruction)->rva());
    case OP_PE_RELOCS:
        return encoded->AppendPeRelocs(kind);
    case OP_ELF_RELOCS:
        return encoded->AppendElfRelocs();
    case OP_BYTE: {
        const uint8_t value = static_cast<const ByteInstruction *>(instruction)->byte();
        return encoded->AppendCopy(1, &value);
    }
    case OP_REL32:
        // The label's index, not its address, is encoded, so a label still at kNoIndex here
        // encodes that value.
        return encoded->AppendRel32(static_cast<const LabelInstruction *>(instruction)->label()->index);
    case OP_ABS32:
        return encoded->AppendAbs32(static_cast<const LabelInstruction *>(instruction)->label()->index);
    case OP_REL32_ARM: {
        const auto *branch = static_cast<const Rel32ArmInstruction *>(instruction);
        return encoded->AppendRel32Arm(branch->compressedOp(), branch->label()->index);
    }
    case OP_ELF_ARM_RELOCS:
        return encoded->AppendElfArmRelocs();
    case OP_BYTES: {
        const auto *bytes = static_cast<const BytesInstruction *>(instruction);
        return encoded->AppendCopy(bytes->length(), bytes->values());
    }
    default:
        LogStream(1) << kUnreachable << "Unknown Insn OP kind";
        return true;
    }
}

} // namespace

AssemblyProgram::AssemblyProgram(int kind) : m_kind(kind) { }

AssemblyProgram::~AssemblyProgram()
{
    // Only instructions from plain new are deleted one by one; arena instructions and labels are
    // released with m_arena. The byte cache array is freed, but its entries live in the arena.
    for (uint32_t i = 0; i < m_handedOver.size(); ++i)
        delete m_handedOver[i];
    delete[] m_byteCache;
}

bool AssemblyProgram::PushInstruction(Instruction *instruction)
{
    if (!instruction)
        return false;
    // A counted or encoded instruction is never stored, so it is deleted whether or not it was
    // taken.
    if (m_taking != Taking::KEEP) {
        const bool taken = TakeNow(instruction, LiteralBytes(instruction));
        delete instruction;
        return taken;
    }
    // Ownership is recorded before the instruction is listed. If the later append to
    // m_instructions fails, the destructor still frees it through m_handedOver.
    if (!m_handedOver.PushBack(instruction)) {
        delete instruction;
        return false;
    }
    return m_instructions.PushBack(instruction);
}

template <typename T, typename... Args>
bool AssemblyProgram::PushNew(uint64_t literalBytes, Args... args)
{
    if (m_taking == Taking::KEEP)
        return PushMade(m_arena.Make<T>(args...));
    // A stack temporary is enough here, because TakeNow never keeps the pointer it is given.
    const T instruction(args...);
    return TakeNow(&instruction, literalBytes);
}

bool AssemblyProgram::TakeNow(const Instruction *instruction, uint64_t literalBytes)
{
    if (m_taking == Taking::ENCODE)
        return EncodeInstruction(m_target, instruction, m_kind);
    // m_countedInstructions later sizes the encoded program's reservation, so it must not wrap.
    if (m_countedInstructions == UINT32_MAX)
        return false; // as a full instruction vector refuses its next instruction
    ++m_countedInstructions;
    m_countedLiteralBytes += literalBytes;
    // These per-kind counts reach EncodedProgram::ReserveIndexes in StartEncoding. OP_REL32_ARM
    // counts as rel32 because it also encodes a rel32 label index. Relocation markers count only
    // as instructions.
    switch (instruction->op()) {
    case OP_ORIGIN:
        ++m_counted.origins;
        break;
    case OP_REL32:
    case OP_REL32_ARM:
        ++m_counted.rel32;
        break;
    case OP_ABS32:
        ++m_counted.abs32;
        break;
    case OP_BYTE:
    case OP_BYTES:
        ++m_counted.copies;
        break;
    default:
        break;
    }
    return true;
}

bool AssemblyProgram::TakeBytesNow(const uint8_t *values, uint32_t length)
{
    const BytesInstruction instruction(values, length);
    return TakeNow(&instruction, length);
}

bool AssemblyProgram::PushOrigin(uint32_t rva)
{
    return PushNew<OriginInstruction>(0, rva);
}

bool AssemblyProgram::PushPeRelocs()
{
    // Relocation markers are plain instructions holding nothing but their op.
    return PushNew<Instruction>(0, uint32_t(OP_PE_RELOCS));
}

bool AssemblyProgram::PushElfRelocs()
{
    return PushNew<Instruction>(0, uint32_t(OP_ELF_RELOCS));
}

bool AssemblyProgram::PushElfArmRelocs()
{
    return PushNew<Instruction>(0, uint32_t(OP_ELF_ARM_RELOCS));
}

bool AssemblyProgram::BuildByteCache()
{
    Instruction **cache = new (std::nothrow) Instruction *[kByteValues];
    if (!cache)
        return false;
    for (int i = 0; i < kByteValues; ++i) {
        // On a failed make, the byte instructions already made stay in the arena until the program
        // is released; only the table is freed.
        cache[i] = m_arena.Make<ByteInstruction>(static_cast<uint8_t>(i));
        if (!cache[i]) {
            delete[] cache;
            return false;
        }
    }
    // The cache is set only once all 256 entries exist, so a later PushByte retries after a
    // failure.
    m_byteCache = cache;
    return true;
}

bool AssemblyProgram::PushByte(uint8_t value)
{
    if (m_taking != Taking::KEEP) {
        const ByteInstruction instruction(value);
        return TakeNow(&instruction, 1);
    }
    // The same cached pointer may appear many times in m_instructions. That is why the destructor
    // never deletes m_instructions entries.
    if (!m_byteCache && !BuildByteCache())
        return false;
    // A failed append leaves the shared instruction in the cache.
    return m_instructions.PushBack(m_byteCache[value]);
}

bool AssemblyProgram::PushRel32Index(int32_t index)
{
    // Outside ENCODE this returns false and counts nothing.
    return m_taking == Taking::ENCODE && m_target->AppendRel32(index);
}

bool AssemblyProgram::CountRel32()
{
    // A counted rel32 has no label yet and copies no literal bytes, so only the instruction and
    // rel32 totals grow.
    if (m_taking != Taking::COUNT || m_countedInstructions == UINT32_MAX)
        return false;
    ++m_countedInstructions;
    ++m_counted.rel32;
    return true;
}

bool AssemblyProgram::SetCountedRel32Labels(std::vector<uint32_t> sortedTargets)
{
    if (m_taking != Taking::COUNT || !m_rel32Labels.empty())
        return false;
    // std::unique drops only adjacent repeats, so the targets must already be ascending. Each
    // surviving address's position becomes its label index.
    sortedTargets.erase(std::unique(sortedTargets.begin(), sortedTargets.end()), sortedTargets.end());
    sortedTargets.shrink_to_fit();
    m_countedRel32Rvas = std::move(sortedTargets);
    m_countedFirst.clear();
    if (m_countedRel32Rvas.empty())
        return true;
    // Slices of the address range holding about four labels each.
    m_countedLow = m_countedRel32Rvas.front();
    const uint64_t span = uint64_t(m_countedRel32Rvas.back() - m_countedLow) + 1;
    unsigned sliceBits = 0;
    // Ends at the smallest sliceBits with size < 2^(sliceBits+2), capped at 24. Example: 100
    // labels give sliceBits 5, so 32 slices of about three labels each.
    while ((m_countedRel32Rvas.size() >> (sliceBits + 2)) > 0 && sliceBits < 24)
        ++sliceBits;
    m_countedShift = 0;
    // The smallest shift that fits the span into 2^sliceBits slices. Example: span 10000 with
    // sliceBits 5 gives shift 9 (512-wide slices), since 10000 >> 8 is 39, above 32, while 10000
    // >> 9 is 19.
    while ((span >> m_countedShift) > (uint64_t(1) << sliceBits))
        ++m_countedShift;
    // Continuing the example, (9999 >> 9) + 1 gives 20 slices, and m_countedFirst gets 21 entries.
    const size_t slices = size_t(((span - 1) >> m_countedShift) + 1);
    m_countedFirst.resize(slices + 1);
    size_t label = 0;
    // Entry k is the first label at or above m_countedLow + (k << shift). The highest label lies
    // in slice slices - 1, so the last entry equals the label count and closes the final slice for
    // CountedRel32LabelIndex.
    for (size_t k = 0; k <= slices; ++k) {
        const uint64_t sliceStart = uint64_t(k) << m_countedShift;
        while (label < m_countedRel32Rvas.size() && m_countedRel32Rvas[label] - m_countedLow < sliceStart)
            ++label;
        m_countedFirst[k] = static_cast<uint32_t>(label);
    }
    return true;
}

bool AssemblyProgram::RefuseMissingLabel()
{
    LogStream(1) << kUnreachable;
    return false;
}

bool AssemblyProgram::PushRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *armOp, uint16_t opSize)
{
    if (!label) {
        LogStream(1) << kUnreachable;
        LogStream(1) << kUnreachable;
        return false;
    }
    return PushNew<Rel32ArmInstruction>(0, compressedOp, label, armOp, opSize);
}

Label *AssemblyProgram::MakeLabel(RvaToLabel *labels, uint32_t rva)
{
    Label *label = m_arena.Make<Label>(rva);
    if (!label)
        return nullptr;
    // Insert may throw when it grows the map; catching it keeps the class's rule that no operation
    // throws.
    try {
        labels->Insert(label);
    } catch (const std::bad_alloc &) {
        return nullptr; // the label stays unused in the arena
    }
    return label;
}

void AssemblyProgram::NumberMap(RvaToLabel *labels)
{
    int32_t index = 0;
    // Iteration follows the map's ascending address order. A label that already has an index is
    // reported, then renumbered.
    for (const auto &entry : *labels) {
        if (entry.second->index != Label::kNoIndex)
            LogStream(1) << kUnreachable;
        entry.second->index = index++;
    }
}

void AssemblyProgram::NumberLabels()
{
    if (m_taking == Taking::ENCODE)
        return; // numbered after the counting walk, and the same labels again

    NumberMap(&m_abs32Labels);
    NumberMap(&m_rel32Labels);
}

void AssemblyProgram::ClearLabelIndexes()
{
    for (const RvaToLabel *labels : {&m_abs32Labels, &m_rel32Labels}) {
        for (const auto &entry : *labels)
            entry.second->index = Label::kNoIndex;
    }
}

// Runs three passes, each touching only labels still at kNoIndex. Pre-assigned indexes are marked
// first, and available grows to cover any beyond the map's size.
void AssemblyProgram::FillMapIndexes(RvaToLabel *labels)
{
    // available[i]: index i is not taken yet. Pre-assigned indexes beyond the map's size extend it.
    std::vector<bool> available(labels->size(), true);
    size_t preassigned = 0;
    for (const auto &entry : *labels) {
        const int32_t index = entry.second->index;
        if (index < 0)
            continue;
        while (size_t(index) >= available.size())
            available.push_back(true);
        available[size_t(index)] = false;
        ++preassigned;
    }
    LogStream(3) << preassigned << " of " << labels->size() << " labels pre-assigned";

    const auto take = [&available](Label *label, int64_t index) {
        label->index = static_cast<int32_t>(index);
        available[size_t(index)] = false;
    };

    // Forward: right after the label below.
    size_t forward = 0;
    const Label *previous = nullptr;
    for (const auto &entry : *labels) {
        Label *label = entry.second;
        if (label->index == Label::kNoIndex) {
            // Example: the label below holds 4, so this one takes 5 if free. A label filled here
            // then serves as the neighbour for the next one up.
            const int64_t candidate = previous ? int64_t(previous->index) + 1 : 0;
            if (candidate >= 0 && candidate < int64_t(available.size()) && available[size_t(candidate)]) {
                take(label, candidate);
                ++forward;
            }
        }
        previous = label;
    }

    // Backward: right before the label above.
    size_t backward = 0;
    previous = nullptr;
    for (auto it = labels->rbegin(); it != labels->rend(); ++it) {
        Label *label = it->second;
        if (label->index == Label::kNoIndex) {
            // With no label above yet, p is available.size(), so the topmost label may take the
            // last index.
            const int64_t p = previous ? previous->index : int64_t(available.size());
            if (p > 0 && p <= int64_t(available.size()) && available[size_t(p - 1)]) {
                take(label, p - 1);
                ++backward;
            }
        }
        previous = label;
    }

    // Infill: the lowest free indexes, in address order.
    size_t infill = 0;
    size_t cursor = 0;
    for (const auto &entry : *labels) {
        Label *label = entry.second;
        if (label->index != Label::kNoIndex)
            continue;
        // cursor only moves up, so each label of this pass gets a higher index than the one
        // before. Once none is free, available grows and the label takes the next new index.
        while (cursor < available.size() && !available[cursor])
            ++cursor;
        if (cursor == available.size())
            available.push_back(true);
        take(label, int64_t(cursor));
        ++cursor;
        ++infill;
    }
    LogStream(3) << "  fill forward " << forward << "  backward " << backward << "  infill " << infill;
}

void AssemblyProgram::FillLabelIndexes()
{
    // On an allocation failure the labels filled so far keep their indexes; the rest stay at
    // kNoIndex.
    try {
        FillMapIndexes(&m_abs32Labels);
        FillMapIndexes(&m_rel32Labels);
    } catch (const std::bad_alloc &) {
        LogStream(1) << "FillLabelIndexes: out of memory";
    } catch (const std::length_error &) {
        LogStream(1) << "FillLabelIndexes: out of memory";
    }
}

bool AssemblyProgram::TrimLabels()
{
    if (m_kind != ELF_32_ARM)
        return true;
    LogStream(3) << "TrimLabels: threshold " << kTrimThreshold;

    // The removed labels stay in the arena for the instructions that still point at them.
    m_rel32Labels.RemoveIf([](const Label *label) { return label->count <= kTrimThreshold; });

    // The arena still owns the removed labels, so a branch's label()->count can still be read
    // after RemoveIf.
    for (uint32_t i = 0; i < m_instructions.size(); ++i) {
        const Instruction *instruction = m_instructions[i];
        if (instruction->op() != OP_REL32_ARM)
            continue;
        const auto *branch = static_cast<const Rel32ArmInstruction *>(instruction);
        if (branch->label()->count > kTrimThreshold)
            continue;
        // Branches replaced before this return stay replaced; the list is not restored.
        if (branch->opSize() == 0)
            return false;
        Instruction *bytes = m_arena.Make<BytesInstruction>(branch->armOp(), branch->opSize());
        if (!bytes)
            return false;
        // Only the list entry changes; the old branch instruction stays in the arena.
        m_instructions[i] = bytes;
    }
    return true;
}

bool AssemblyProgram::SetUpEncoded(EncodedProgram *encoded, uint32_t instructions, uint64_t literalBytes) const
{
    encoded->set_image_base(m_imageBase);
    bool ok = true;
    for (auto it = m_abs32Labels.begin(); ok && it != m_abs32Labels.end(); ++it)
        ok = encoded->SetAbs32Rva(it->second->index, it->second->rva);
    for (auto it = m_rel32Labels.begin(); ok && it != m_rel32Labels.end(); ++it)
        ok = encoded->SetRel32Rva(it->second->index, it->second->rva);
    // Counted rel32 labels are set by their position, matching the indexes SetCountedRel32Labels
    // promised.
    for (size_t i = 0; ok && i < m_countedRel32Rvas.size(); ++i)
        ok = encoded->SetRel32Rva(static_cast<int32_t>(i), m_countedRel32Rvas[i]);
    if (ok)
        encoded->FillRvaGaps();
    // Every instruction makes at most one op.
    return ok && encoded->Reserve(instructions, literalBytes);
}

EncodedProgram *AssemblyProgram::Encode() const
{
    EncodedProgram *encoded = new (std::nothrow) EncodedProgram();
    if (!encoded)
        return nullptr;
    uint64_t literalBytes = 0;
    // Literal bytes are summed first so that SetUpEncoded reserves room for the copies once.
    for (uint32_t i = 0; i < m_instructions.size(); ++i)
        literalBytes += LiteralBytes(m_instructions[i]);
    bool ok = SetUpEncoded(encoded, m_instructions.size(), literalBytes);
    for (uint32_t i = 0; ok && i < m_instructions.size(); ++i)
        ok = EncodeInstruction(encoded, m_instructions[i], m_kind);
    if (!ok) {
        DeleteEncodedProgram(encoded);
        return nullptr;
    }
    return encoded;
}

bool AssemblyProgram::StartEncoding(EncodedProgram *encoded)
{
    // The counting walk knows how long each array gets: reserved exactly, none grows by copying itself.
    if (m_taking != Taking::COUNT || !SetUpEncoded(encoded, m_countedInstructions, m_countedLiteralBytes) ||
        !encoded->ReserveIndexes(m_counted))
        return false;
    m_target = encoded;
    m_taking = Taking::ENCODE;
    return true;
}

Label *AssemblyProgram::InstructionAbs32Label(const Instruction *instruction)
{
    // The static casts below rely on the op alone to tell the instruction's type.
    if (instruction->op() == OP_ABS32)
        return static_cast<const LabelInstruction *>(instruction)->label();
    return nullptr;
}

Label *AssemblyProgram::InstructionRel32Label(const Instruction *instruction)
{
    if (instruction->op() == OP_REL32)
        return static_cast<const LabelInstruction *>(instruction)->label();
    if (instruction->op() == OP_REL32_ARM)
        return static_cast<const Rel32ArmInstruction *>(instruction)->label();
    return nullptr;
}

void AssemblyProgram::PrintLabelCounts(const RvaToLabel &labels) const
{
    // Labels left at kNoIndex, such as trimmed ones, are skipped.
    for (const auto &entry : labels) {
        if (entry.second->index != Label::kNoIndex)
            std::printf("%d\n", entry.second->count);
    }
}

void AssemblyProgram::PrintRel32LabelCounts() const
{
    PrintLabelCounts(m_rel32Labels);
}

int TrimAssemblyProgram(AssemblyProgram *program)
{
    return program->TrimLabels() ? Status::OK : Status::TRIM_FAILED;
}

int EncodeAssemblyProgram(AssemblyProgram *program, EncodedProgram **out)
{
    *out = nullptr;
    EncodedProgram *encoded = program->Encode();
    if (!encoded)
        return Status::GENERAL_ERROR;
    *out = encoded;
    return Status::OK;
}

void DeleteAssemblyProgram(AssemblyProgram *program)
{
    delete program;
}

} // namespace corvapatch
