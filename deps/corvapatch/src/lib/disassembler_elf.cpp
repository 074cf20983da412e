/*
 * Disassembles ELF images for both the 32-bit and 64-bit layouts. ParseHeader checks the header
 * and both tables, shortens the length to the bytes the tables cover, and indexes sections and
 * segments for range lookups. Disassemble collects the abs32 relocations and rel32 references,
 * maps each to a file offset, then WalkFile goes through the sections in table order, pushing
 * literal bytes, abs32 and rel32 instructions. In counting mode x86 references are only counted
 * and their targets recorded, and labels are made afterwards from the sorted targets.
 * DisassembleAgain, which needs a successful Disassemble first, turns those targets into label
 * indices and walks again.
 */
#include "disassembler_elf.h"

#include "assemblyprogram.h"
#include "bucketsort.h"
#include "helperthread.h"
#include "logstream.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>

namespace corvapatch {

namespace {

// One setting shared by both instantiations, as it lies outside the template; relaxed order is
// enough because no other data is published through it.
std::atomic<size_t> scanSplitSize{size_t(1) << 20};

// References a thread looks the labels up for at the least: fewer are not worth a thread's start.
constexpr size_t kMinResolveRun = 16384;

} // namespace

template <typename Format>
size_t DisassemblerElf<Format>::ScanSplitSize()
{
    return scanSplitSize.load(std::memory_order_relaxed);
}

template <typename Format>
void DisassemblerElf<Format>::SetScanSplitSize(size_t bytes)
{
    scanSplitSize.store(bytes, std::memory_order_relaxed);
}

template <typename Format>
bool DisassemblerElf<Format>::ParseHeader()
{
    // Checked before ReadHeader so that every fixed header field read lies inside the buffer.
    if (length() < Format::kHeaderSize)
        return Reject("Too small");
    const uint8_t *p = start();
    if (p[0] != 0x7F || p[1] != 'E' || p[2] != 'L' || p[3] != 'F')
        return Reject("No Magic Number");
    // The mask clears the low bit: types 2 and 3 both give 2, type 1 gives 0 and is refused.
    m_header = Format::ReadHeader(p);
    // 2 is an executable, 3 a shared object.
    if ((m_header.type & ~1u) != 2)
        return Reject("Not an executable file or shared library");
    if (m_header.machine != ElfMachine())
        return Reject("Not a supported architecture");
    if (m_header.version != 1)
        return Reject("Unknown file version");
    if (m_header.shentsize != Format::kSectionHeaderSize)
        return Reject("Unexpected section header size");
    // Refuses an offset at or past the end even when the table is empty; the count is widened to
    // 64 bits so that count times entry size cannot wrap.
    if (m_header.shoff >= length())
        return Reject("Out of bounds section header table offset");
    if (!InImage(m_header.shoff, uint64_t(m_header.shnum) * Format::kSectionHeaderSize))
        return Reject("Out of bounds section header table");
    if (m_header.phoff >= length())
        return Reject("Out of bounds program header table offset");
    if (!InImage(m_header.phoff, uint64_t(m_header.phnum) * Format::kProgramHeaderSize))
        return Reject("Out of bounds program header table");
    // ShortenLength only ever shrinks: sections ending at 0x3000 in a 0x5000-byte buffer leave a
    // length of 0x3000. The tables themselves count toward that length, so they stay inside it for
    // SectionAt and SegmentAt.
    ShortenLength(static_cast<uint32_t>(ExecutableLength()));
    IndexTables();
    return Accept();
}

namespace {

// Clamps instead of wrapping: begin 0xFFFFFFFFFFFFFFF0 with size 0x20 gives UINT64_MAX, so an end
// is never below its begin.
uint64_t SaturatedEnd(uint64_t begin, uint64_t size)
{
    return size > UINT64_MAX - begin ? UINT64_MAX : begin + size;
}

} // namespace

template <typename Format>
void DisassemblerElf<Format>::IndexTables()
{
    m_walked.assign(m_header.shnum, false);
    std::vector<FirstCover::Range> walkedRanges;
    // Non-overlapping ranges sorted by begin also have sorted ends, so only the range just before
    // lower_bound(end) can overlap a new one. With 0x100→0x200 walked, a section at 0x180 of size
    // 0x100 is skipped (0x200 > 0x180); one at 0x200 of size 0x10 is accepted.
    std::map<uint64_t, uint64_t> walked; // begin -> end of the non-empty walked ranges, which never overlap
    for (uint32_t i = 0; i < m_header.shnum; ++i) {
        const ElfSection section = SectionAt(i);
        if (section.type != SHT_PROGBITS && section.type != SHT_REL)
            continue;
        const uint64_t end = SaturatedEnd(section.offset, section.size);
        if (section.size != 0) {
            auto after = walked.lower_bound(end);
            if (after != walked.begin() && std::prev(after)->second > section.offset)
                continue; // a walked range starts before this one's end and ends after its start
            walked.emplace(section.offset, end);
        }
        m_walked[i] = true;
        // Empty sections are always walked and still enter the cover, with end equal to begin.
        walkedRanges.push_back({section.offset, end, i});
    }
    m_walkedTypedSections = FirstCover(walkedRanges);

    std::vector<FirstCover::Range> mapped;
    std::vector<FirstCover::Range> loadable;
    for (uint32_t i = 0; i < m_header.phnum; ++i) {
        const ElfSegment segment = SegmentAt(i);
        // Only the part of a segment that the file backs counts for offset lookups; loadable
        // ranges use the full memory size, and only PT_LOAD segments.
        mapped.push_back({segment.vaddr, SaturatedEnd(segment.vaddr, std::min(segment.memsz, segment.filesz)), i});
        if (segment.type == PT_LOAD)
            loadable.push_back({segment.vaddr, SaturatedEnd(segment.vaddr, segment.memsz), i});
    }
    m_mappedSegments = FirstCover(mapped);
    m_loadableSegments = FirstCover(loadable);
}

// The furthest file end over all sections with bytes in the file, every segment's file part and
// both header tables, kept to its low 32 bits.
template <typename Format>
uint64_t DisassemblerElf<Format>::ExecutableLength() const
{
    uint64_t result = 0;
    for (uint32_t i = 0; i < m_header.shnum; ++i) {
        const ElfSection section = SectionAt(i);
        if (section.type != SHT_NOBITS)
            result = std::max(result, Format::LengthSum(section.offset, section.size));
    }
    for (uint32_t i = 0; i < m_header.phnum; ++i) {
        const ElfSegment segment = SegmentAt(i);
        result = std::max(result, Format::LengthSum(segment.offset, segment.filesz));
    }
    result = std::max(result, Format::LengthSum(m_header.shoff, uint64_t(m_header.shnum) * Format::kSectionHeaderSize));
    result = std::max(result, Format::LengthSum(m_header.phoff, uint64_t(m_header.phnum) * Format::kProgramHeaderSize));
    return result & 0xFFFFFFFFu;
}

template <typename Format>
ElfSection DisassemblerElf<Format>::SectionAt(uint32_t index) const
{
    // Index is below shnum at every call here, so the read lies within the table ParseHeader
    // checked.
    return Format::ReadSection(PointerAt(m_header.shoff + uint64_t(index) * Format::kSectionHeaderSize));
}

template <typename Format>
ElfSegment DisassemblerElf<Format>::SegmentAt(uint32_t index) const
{
    return Format::ReadSegment(PointerAt(m_header.phoff + uint64_t(index) * Format::kProgramHeaderSize));
}

template <typename Format>
bool DisassemblerElf<Format>::RvaToFileOffset(uint32_t rva, uint32_t *offset, FirstCover::Piece *last) const
{
    // The first segment in table order that holds rva in memory and in the file.
    const uint32_t i = m_mappedSegments.Find(rva, last);
    if (i != FirstCover::kNone) {
        const ElfSegment segment = SegmentAt(i);
        // Example: vaddr 0x1000, file offset 0x400, rva 0x1010 gives 0x410. A sum that wrapped
        // below the segment's offset, or one at or above kUnmapped, is refused.
        const uint64_t fileOffset = rva - segment.vaddr + segment.offset;
        // No image holds an offset beyond 32 bits.
        if (fileOffset < segment.offset || fileOffset >= ElfTypedRva::kUnmapped)
            return false;
        *offset = static_cast<uint32_t>(fileOffset);
        return true;
    }
    return false;
}

template <typename Format>
bool DisassemblerElf<Format>::IsLoadable(uint32_t rva) const
{
    return m_loadableSegments.Find(rva) != FirstCover::kNone;
}

template <typename Format>
bool DisassemblerElf<Format>::InTypedSection(uint32_t fileOffset) const
{
    return m_walkedTypedSections.Find(fileOffset) != FirstCover::kNone;
}

template <typename Format>
bool DisassemblerElf<Format>::RelocationInSection(const ElfSection &section, uint64_t index,
                                                  ElfRelocation *relocation) const
{
    // The count comes from the section size at the structure's stride.
    if (index >= section.size / Format::kRelocationSize)
        return false;
    *relocation = Format::ReadRelocation(PointerAt(section.offset + index * Format::kRelocationSize));
    return true;
}

template <typename Format>
bool DisassemblerElf<Format>::PushBytesAt(AssemblyProgram *program, uint64_t offset, uint64_t size)
{
    if (!InImage(offset, size))
        return false;
    // The count runs over the whole walk; bytes can be pushed more than once when the cursor moves
    // back, and this bound on their total fails such a walk.
    m_literalBytes += size;
    if (m_literalBytes > kMaxLiteralBytesPerByte * length() + kLiteralSlack)
        return false;
    // The narrowing cast holds because InImage kept size within the 32-bit length.
    return program->PushBytes(PointerAt(offset), static_cast<uint32_t>(size));
}

template <typename Format>
bool DisassemblerElf<Format>::Disassemble(AssemblyProgram *program)
{
    // Non-null until ParseHeader has accepted the buffer.
    if (failure_reason())
        return false;
    program->set_image_base(0);
    if (!CollectAbs32() || !CollectRel32())
        return false;
    m_x86Operand = X86Operand::RELATIVE_TARGET;
    // In counting mode with x86 references, the walk only counts them and records which ones it
    // reached; labels come after it. Low starts above high, so the first target sets both.
    const bool labelsAfterWalk = program->taking() == AssemblyProgram::Taking::COUNT && !m_x86Rel32.empty();
    m_x86Walked.assign(labelsAfterWalk ? m_x86Rel32.size() : 0, 0);
    m_x86TargetLow = UINT32_MAX;
    m_x86TargetHigh = 0;
    if (!WalkFile(program))
        return false;
    // The walk left each reached reference's absolute target in its operand, so later steps read
    // targets.
    m_x86Operand = X86Operand::TARGET;
    if (labelsAfterWalk && !MakeX86Labels(program))
        return false;
    // Swapping with an empty vector frees the flags' memory, which clear would keep.
    std::vector<uint8_t>().swap(m_x86Walked);
    program->NumberLabels();
    return true;
}

template <typename Format>
bool DisassemblerElf<Format>::DisassembleAgain(AssemblyProgram *program)
{
    if (failure_reason())
        return false;
    program->set_image_base(0);
    // Done once: the operand state becomes LABEL_INDEX, and the walk then pushes indices instead
    // of looking targets up.
    if (m_x86Operand == X86Operand::TARGET && program->taking() == AssemblyProgram::Taking::ENCODE)
        ResolveX86Labels(*program);
    if (!WalkFile(program))
        return false;
    program->NumberLabels();
    return true;
}

template <typename Format>
bool DisassemblerElf<Format>::MakeX86Labels(AssemblyProgram *program)
{
    std::vector<uint32_t> targets;
    // Only reached references contribute, and the walk's low and high bound every target exactly.
    // When none was reached, low stays above high and GatherSorted sorts on one thread.
    GatherSorted(
        m_x86Rel32.size(), [this](size_t i) { return m_x86Walked[i] != 0; },
        [this](size_t i) { return m_x86Rel32[i].operand(); }, m_x86TargetLow, m_x86TargetHigh, &targets);
    return program->SetCountedRel32Labels(std::move(targets));
}

template <typename Format>
void DisassemblerElf<Format>::ResolveX86Labels(const AssemblyProgram &program)
{
    // References the first walk passed over still hold their relative target; the second walk passes over
    // them again.
    const auto resolve = [this, &program](size_t from, size_t to) {
        // Each call writes only the references in [from, to).
        for (size_t i = from; i < to; ++i)
            m_x86Rel32[i].set_operand(program.Rel32LabelIndex(m_x86Rel32[i].operand()));
    };
    ForEachRun(m_x86Rel32.size(), kMinResolveRun, resolve);
    m_x86Operand = X86Operand::LABEL_INDEX;
}

template <typename Format>
bool DisassemblerElf<Format>::CollectAbs32()
{
    m_abs32.clear();
    for (uint32_t i = 0; i < m_header.shnum; ++i) {
        const ElfSection section = SectionAt(i);
        // A relocation section without an entry size has no entries.
        if (section.type != SHT_REL || section.entsize == 0 || !Walked(i))
            continue;
        const uint64_t count = section.size / section.entsize;
        // Checked first so that length() - offset below cannot wrap.
        if (count > 0 && section.offset > length())
            return false;
        // Entries are read at their structure's stride, as many as the entry size gives; each must lie in
        // the image, which also bounds the loop.
        const uint64_t fitting = count > 0 ? (length() - section.offset) / Format::kRelocationSize : 0;
        FirstCover::Piece piece;
        for (uint64_t e = 0; e < count; ++e) {
            if (e >= fitting)
                return false;
            const ElfRelocation relocation =
                Format::ReadRelocation(PointerAt(section.offset + e * Format::kRelocationSize));
            uint32_t rva = 0;
            uint32_t fileOffset = 0;
            // A relocation is kept only if it converts to an rva, maps into the file and lands in
            // a walked typed section; the others are dropped silently.
            if (RelocationToRva(relocation.offset, relocation.info, &rva) &&
                RvaToFileOffset(rva, &fileOffset, &piece) && InTypedSection(fileOffset))
                m_abs32.push_back(rva);
        }
    }
    // The walk takes them in this order and fails on one whose file offset lies behind its
    // position.
    std::sort(m_abs32.begin(), m_abs32.end());
    return true;
}

template <typename Format>
bool DisassemblerElf<Format>::CollectRel32()
{
    m_rel32.clear();
    m_x86Rel32.clear();
    m_ownedRel32.clear();
    std::vector<ElfSection> sections;
    for (uint32_t i = 0; i < m_header.shnum; ++i) {
        const ElfSection section = SectionAt(i);
        if (section.type == SHT_PROGBITS && Walked(i))
            sections.push_back(section);
    }
    if (!ParseRel32InSections(sections))
        return false;
    // The section scanner fills one list or the other; having both fails the disassembly.
    if (!m_x86Rel32.empty() && !m_ownedRel32.empty())
        return false; // one scan per disassembler, of one kind
    // Stable, so references at one address keep the order they were found in. Sections in address order, as
    // in every real file, give references in address order already.
    const auto x86ByRva = [](const X86TypedRva &a, const X86TypedRva &b) { return a.rva() < b.rva(); };
    if (!std::is_sorted(m_x86Rel32.begin(), m_x86Rel32.end(), x86ByRva))
        std::stable_sort(m_x86Rel32.begin(), m_x86Rel32.end(), x86ByRva);
    // m_rel32 holds plain pointers; m_ownedRel32 keeps ownership, so it must outlive them.
    m_rel32.reserve(m_ownedRel32.size());
    for (const std::unique_ptr<TypedRVA> &reference : m_ownedRel32)
        m_rel32.push_back(reference.get());
    const auto byRva = [](const TypedRVA *a, const TypedRVA *b) { return a->rva() < b->rva(); };
    if (!std::is_sorted(m_rel32.begin(), m_rel32.end(), byRva))
        std::stable_sort(m_rel32.begin(), m_rel32.end(), byRva);
    return true;
}

template <typename Format>
bool DisassemblerElf<Format>::ParseRel32InSections(const std::vector<ElfSection> &sections)
{
    for (const ElfSection &section : sections) {
        if (!ParseRel32InSection(section))
            return false;
    }
    return true;
}

template <typename Format>
bool DisassemblerElf<Format>::WalkFile(AssemblyProgram *program)
{
    // Every abs32 and rel32 reference must map to a file offset before anything is pushed; one
    // that does not fails the whole walk.
    m_abs32Offsets.assign(m_abs32.size(), 0);
    FirstCover::Piece piece;
    for (size_t i = 0; i < m_abs32.size(); ++i) {
        if (!RvaToFileOffset(m_abs32[i], &m_abs32Offsets[i], &piece))
            return false;
    }
    if (Rel32Count() > 0 && m_header.phnum == 0)
        return false;
    for (X86TypedRva &reference : m_x86Rel32) {
        uint32_t fileOffset = 0;
        if (!RvaToFileOffset(reference.rva(), &fileOffset, &piece))
            return false;
        reference.set_file_offset(fileOffset);
    }
    for (TypedRVA *reference : m_rel32) {
        uint32_t fileOffset = 0;
        if (!RvaToFileOffset(reference->rva(), &fileOffset, &piece))
            return false;
        reference->set_file_offset(fileOffset);
    }

    m_abs32Next = 0;
    m_rel32Next = 0;
    m_literalBytes = 0;
    // Cursor is where the pushed bytes end. A section starting beyond it first gets the gap pushed
    // as literals; one starting before it moves it back, and those bytes are pushed again.
    uint64_t cursor = 0;
    for (uint32_t i = 0; i < m_header.shnum; ++i) {
        const ElfSection section = SectionAt(i);
        // A section over bytes another one already stood for is passed over; the walk goes on where it was.
        if ((section.type == SHT_PROGBITS || section.type == SHT_REL) && !Walked(i))
            continue;
        if (section.offset > cursor && !PushBytesAt(program, cursor, section.offset - cursor))
            return false;
        cursor = section.offset;
        switch (section.type) {
        case SHT_PROGBITS:
            if (!SectionInImage(section) || !ParseProgBitsSection(section, program))
                return false;
            cursor = section.offset + section.size;
            break;
        case SHT_REL:
            if (!SectionInImage(section) || !ParseRelocationSection(section, program))
                return false;
            cursor = section.offset + section.size;
            break;
        case SHT_NOBITS:
        case SHT_INIT_ARRAY:
        case SHT_FINI_ARRAY:
            // Relocations into these sections are passed over here, so that the count check at the
            // end can still succeed.
            while (m_abs32Next < m_abs32.size() && Contains(section, m_abs32Offsets[m_abs32Next])) {
                LogStream(3) << "Skipping relocation entry for unsupported section: " << section.type;
                ++m_abs32Next;
            }
            break;
        default:
            if (m_abs32Next < m_abs32.size() && Contains(section, m_abs32Offsets[m_abs32Next]))
                LogStream(3) << "Relocation address in unrecognized ELF section: " << section.type;
            break;
        }
    }
    // Pushed even when empty: an empty run still turns a lone byte before it into a counted copy.
    if (cursor <= length() && !PushBytesAt(program, cursor, length() - cursor))
        return false;
    // Every abs32 relocation must have been consumed by some section.
    return m_abs32Next == m_abs32.size();
}

template <typename Format>
bool DisassemblerElf<Format>::ParseProgBitsSection(const ElfSection &section, AssemblyProgram *program)
{
    if (!program->PushOrigin(static_cast<uint32_t>(section.addr)))
        return false;
    const uint64_t end = section.offset + section.size;
    uint64_t o = section.offset;
    // Each step goes to the nearest of the section end, the next abs32 offset, or the next
    // reference. A reference is a stop only if its four bytes end by then: with abs32 at 0x108, a
    // reference at 0x104 is a stop, one at 0x106 is not and goes out as literal bytes.
    while (o < end) {
        const bool haveAbs32 = m_abs32Next < m_abs32.size();
        if (haveAbs32 && m_abs32Offsets[m_abs32Next] < o)
            return false;
        const size_t references = Rel32Count();
        // References behind the position, such as those overlapped by an abs32 value, are skipped.
        while (m_rel32Next < references && Rel32FileOffset(m_rel32Next) < o)
            ++m_rel32Next;
        const bool haveReference = m_rel32Next < references;
        const uint32_t referenceOffset = haveReference ? Rel32FileOffset(m_rel32Next) : 0;

        uint64_t nextStop = end;
        if (haveAbs32 && m_abs32Offsets[m_abs32Next] < nextStop)
            nextStop = m_abs32Offsets[m_abs32Next];
        if (haveReference && nextStop > uint64_t(referenceOffset) + 3)
            nextStop = referenceOffset;

        if (nextStop > o) {
            if (!PushBytesAt(program, o, nextStop - o))
                return false;
            o = nextStop;
        } else if (haveAbs32 && o == m_abs32Offsets[m_abs32Next]) {
            if (!InImage(o, 4))
                return false;
            // The four bytes hold the address whose label the abs32 instruction refers to.
            Label *label = program->GetAbs32Label(ReadLittle32(PointerAt(o)));
            if (!label || !program->PushAbs32(label))
                return false;
            o += 4;
            ++m_abs32Next;
        } else if (haveReference && o == referenceOffset) {
            if (!m_x86Rel32.empty()) {
                X86TypedRva &reference = m_x86Rel32[m_rel32Next];
                if (m_x86Operand == X86Operand::LABEL_INDEX) {
                    const uint32_t index = reference.operand();
                    // kNoLabel marks a target that got no label; it is pushed with a null label.
                    if (!(index == AssemblyProgram::kNoLabel ? program->PushRel32(nullptr)
                                                              : program->PushRel32Index(int32_t(index))))
                        return false;
                } else {
                    const uint32_t target = m_x86Operand == X86Operand::TARGET
                        ? reference.operand()
                        : SectionRva(section, o) + reference.relative_target();
                    if (!m_x86Walked.empty()) {
                        if (!program->CountRel32())
                            return false;
                        m_x86Walked[m_rel32Next] = 1;
                        m_x86TargetLow = std::min(m_x86TargetLow, target);
                        m_x86TargetHigh = std::max(m_x86TargetHigh, target);
                    } else if (!reference.EmitInstruction(program, target)) {
                        return false;
                    }
                    // Stores the absolute target, so the next walk or MakeX86Labels reads it in
                    // TARGET mode.
                    reference.set_operand(target);
                }
                o += X86TypedRva::OpSize();
            } else {
                TypedRVA *reference = m_rel32[m_rel32Next];
                if (!reference->EmitInstruction(program, SectionRva(section, o) + reference->relative_target()))
                    return false;
                o += reference->OpSize();
            }
            ++m_rel32Next;
        } else {
            return false; // unreachable: the next stop is always one of the three
        }
    }
    return true;
}

// The template's members are defined only in this file; these two instantiations are the ones
// other files can use.
template class DisassemblerElf<Elf32Format>;
template class DisassemblerElf<Elf64Format>;

} // namespace corvapatch
