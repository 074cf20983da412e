/*
 * Specializes the shared ELF walk for x86-64: relocation entries never become absolute references,
 * relocation sections travel as literal bytes, and relative references come from the shared x86
 * scan with the x86-64 candidate rule and start bytes.
 */
#include "disassembler_elf_64_x64.h"

#include "disassembler_elf_x86scan.h"
#include "executabletype.h"
#include "x86candidates.h"

namespace corvapatch {

int DisassemblerElf64X64::kind() const
{
    return ELF_64_X64;
}

// Rejects every entry, whatever its offset or type.
bool DisassemblerElf64X64::RelocationToRva(uint64_t, uint64_t, uint32_t *) const
{
    return false;
}

bool DisassemblerElf64X64::ParseRelocationSection(const ElfSection &section, AssemblyProgram *program)
{
    return PushBytesAt(program, section.offset, section.size);
}

bool DisassemblerElf64X64::ParseRel32InSection(const ElfSection &section)
{
    // A single section takes the same scan as a batch of them.
    return ParseRel32InSections({section});
}

bool DisassemblerElf64X64::ParseRel32InSections(const std::vector<ElfSection> &sections)
{
    // A lambda, not the function's address, so that the rule is inlined into the scan.
    return ScanX86Branches(
        sections, [](const uint8_t *p, uint64_t remaining) { return X64Candidate(p, remaining); }, kX64Starts);
}

} // namespace corvapatch
