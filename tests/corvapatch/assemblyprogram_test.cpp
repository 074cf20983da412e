/*
 * Tests of AssemblyProgram, the list of instructions and address labels that TrimAssemblyProgram
 * and EncodeAssemblyProgram turn into an EncodedProgram. Each test builds a program for one
 * executable kind, pushes instructions and labels, then checks the shared instruction objects, the
 * label fields, the messages caught by LogRecorder or the encoded tables. NumberLabels must run
 * before trimming or encoding: encoding a label that still has no index fails. A second path, the
 * counting walk (CountOnly, CountRel32, SetCountedRel32Labels), gives every rel32 label at once
 * from a sorted list of branch targets instead of one GetRel32Label call per reference.
 */
#include "assemblyprogram.h"
#include "encodedprogram.h"
#include "logrecorder.h"
#include "status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace corvapatch;

namespace {

// The exact message logged when the program reaches a point it treats as unreachable; tests
// compare the last logged message to it.
const char kUnreachable[] = "REACHED UNREACHABLE";

} // namespace

// The test compares pointers, so pushing the same byte value twice must hand back the same
// instruction object, while a different value gets its own.
TEST(AssemblyProgram, SharesOneInstructionPerByteValue)
{
    AssemblyProgram program(EXE_ELF_32_X86);
    ASSERT_TRUE(program.PushByte(0x41));
    ASSERT_TRUE(program.PushByte(0x42));
    ASSERT_TRUE(program.PushByte(0x41));
    const InstructionVector &instructions = program.instructions();
    ASSERT_EQ(instructions.size(), 3u);
    EXPECT_EQ(instructions[0], instructions[2]);
    EXPECT_NE(instructions[0], instructions[1]);
    EXPECT_EQ(instructions[0]->op(), OP_BYTE);
    EXPECT_EQ(instructions[0]->info(), 0x41u);
    // The destructor releases the shared instruction once (AddressSanitizer checks it).
}

// Each GetRel32Label call on the same address returns the same Label and adds one to its count,
// here 2. Abs32 labels live in a separate map, so 0x1000 there is a distinct Label with count 1.
// The index stays kNoIndex until numbering.
TEST(AssemblyProgram, LabelsAreSharedPerAddressAndCounted)
{
    AssemblyProgram program(EXE_ELF_32_X86);
    Label *first = program.GetRel32Label(0x1000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(program.GetRel32Label(0x1000), first);
    Label *absolute = program.GetAbs32Label(0x1000);
    EXPECT_NE(absolute, first);
    EXPECT_EQ(first->count, 2);
    EXPECT_EQ(absolute->count, 1);
    EXPECT_EQ(first->index, Label::kNoIndex);
    EXPECT_EQ(first->rva, 0x1000u);
}

// Each map is numbered on its own, by rising address and not by creation order: rel32 0x1000,
// 0x2000 and 0x3000 get 0, 1 and 2, and the lone abs32 label also gets 0.
TEST(AssemblyProgram, NumbersEachMapInAddressOrder)
{
    LogRecorder log;
    AssemblyProgram program(EXE_ELF_32_X86);
    Label *high = program.GetRel32Label(0x3000);
    Label *low = program.GetRel32Label(0x1000);
    Label *middle = program.GetRel32Label(0x2000);
    Label *absolute = program.GetAbs32Label(0x5000);
    program.NumberLabels();
    EXPECT_EQ(high->index, 2);
    EXPECT_EQ(low->index, 0);
    EXPECT_EQ(middle->index, 1);
    EXPECT_EQ(absolute->index, 0);
    EXPECT_TRUE(log.messages.empty());

    // Numbering again reports every label that already had an index, and renumbers it all the same.
    program.NumberLabels();
    // One message for each of the four labels (three rel32 and one abs32) that still held an
    // index.
    EXPECT_EQ(log.messages.size(), 4u);
    EXPECT_EQ(log.joined("|"), "REACHED UNREACHABLE|REACHED UNREACHABLE|REACHED UNREACHABLE|REACHED UNREACHABLE");
    EXPECT_EQ(high->index, 2);

    // Clearing resets the indexes in both maps.
    program.ClearLabelIndexes();
    EXPECT_EQ(middle->index, Label::kNoIndex);
    EXPECT_EQ(absolute->index, Label::kNoIndex);
}

// Preset indexes are kept and the free labels take the indexes left over. For rvas 0x10 to 0x40
// with only the first preset to 2, the result is 2, 3, 1, 0, and the log counts 2 forward fills
// and 1 infill. The first pair of log lines is for the empty abs32 map.
TEST(AssemblyProgram, FillLabelIndexesKeepsPresetIndexesAndFillsAroundThem)
{
    struct Case
    {
        const char *name;
        std::vector<uint32_t> rvas;
        std::vector<int32_t> preset; // per address, -1 for none
        std::vector<int32_t> expected;
        std::string rel32Lines;
    };
    const Case cases[] = {
        {"forward, then infill", {0x10, 0x20, 0x30, 0x40}, {2, -1, -1, -1}, {2, 3, 1, 0},
         "1 of 4 labels pre-assigned|  fill forward 2  backward 0  infill 1"},
        {"backward", {0x10, 0x20, 0x30}, {2, -1, 1}, {2, 0, 1},
         "2 of 3 labels pre-assigned|  fill forward 0  backward 1  infill 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        AssemblyProgram program(EXE_ELF_32_X86);
        std::vector<Label *> labels;
        for (size_t i = 0; i < c.rvas.size(); ++i) {
            labels.push_back(program.GetRel32Label(c.rvas[i]));
            labels.back()->index = c.preset[i];
        }
        program.FillLabelIndexes();
        for (size_t i = 0; i < labels.size(); ++i)
            EXPECT_EQ(labels[i]->index, c.expected[i]) << "label " << i;
        EXPECT_EQ(log.joined("|"),
                  "0 of 0 labels pre-assigned|  fill forward 0  backward 0  infill 0|" + c.rel32Lines);
    }
}

// A null label is refused with no instruction pushed. PushRel32 and PushAbs32 each log one
// message, and PushRel32Arm logs two, the last being kUnreachable at level 1.
TEST(AssemblyProgram, RefusesLabelInstructionsWithoutALabel)
{
    LogRecorder log;
    AssemblyProgram program(ELF_32_ARM);
    const uint8_t op[2] = {0x00, 0xE0};
    EXPECT_FALSE(program.PushRel32(nullptr));
    EXPECT_FALSE(program.PushAbs32(nullptr));
    EXPECT_EQ(log.messages.size(), 2u);
    EXPECT_FALSE(program.PushRel32Arm(0x2000, nullptr, op, 2));
    EXPECT_EQ(log.messages.size(), 4u);
    EXPECT_EQ(log.messages.back(), kUnreachable);
    EXPECT_EQ(log.levels.back(), 1);
    EXPECT_EQ(program.instructions().size(), 0u);
}

// Only an ELF_32_ARM program is trimmed. At the logged threshold of 5, the target referenced 5
// times loses its label and the two used 6 times keep theirs.
TEST(AssemblyProgram, TrimsRarelyUsedArmBranchTargetsOnly)
{
    // Three branches in an ARM program; their targets are referenced 6, 5 and 6 times.
    const uint8_t image[12] = {0x01, 0xE0, 0x02, 0xE0, 0x03, 0x00, 0x00, 0xEB, 0x04, 0xE0, 0x05, 0xE0};
    struct Case
    {
        const char *name;
        int kind;
        std::vector<uint32_t> keptRvas;
        std::vector<uint32_t> rel32Rvas; // of the encoded program
        std::vector<uint32_t> ops;
        std::string log;
    };
    const Case cases[] = {
        {"ARM: the count-5 label goes, its table slot is filled from the one before", ELF_32_ARM, {0x100, 0x300},
         {0x100, 0x100, 0x300}, {0x2001, ENC_COPY, 0x2002}, "TrimLabels: threshold 5"},
        {"x86: nothing is trimmed", EXE_ELF_32_X86, {0x100, 0x200, 0x300}, {0x100, 0x200, 0x300},
         {0x2001, 0x30EB, 0x2002}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AssemblyProgram program(c.kind);
        const uint32_t rvas[3] = {0x100, 0x200, 0x300};
        const int uses[3] = {6, 5, 6};
        Label *labels[3] = {};
        // Each GetRel32Label call adds one to the label's count, so calling it uses[i] times sets
        // the reference count that trimming reads.
        for (int i = 0; i < 3; ++i) {
            for (int n = 0; n < uses[i]; ++n)
                labels[i] = program.GetRel32Label(rvas[i]);
        }
        ASSERT_TRUE(program.PushRel32Arm(0x2001, labels[0], image, 2));
        ASSERT_TRUE(program.PushRel32Arm(0x30EB, labels[1], image + 4, 4));
        ASSERT_TRUE(program.PushRel32Arm(0x2002, labels[2], image + 8, 2));
        // Trimming and encoding both need numbered labels.
        program.NumberLabels();

        LogRecorder log;
        ASSERT_EQ(TrimAssemblyProgram(&program), Status::OK);
        EXPECT_EQ(log.joined("|"), c.log);
        std::vector<uint32_t> kept;
        for (const auto &entry : program.rel32_labels())
            kept.push_back(entry.first);
        EXPECT_EQ(kept, c.keptRvas);

        // On ARM, the trimmed branch becomes an OP_BYTES instruction over its own 4 original bytes
        // (image + 4). On x86 it stays a rel32 ARM branch.
        const Instruction *middle = program.instructions()[1];
        if (c.kind == ELF_32_ARM) {
            ASSERT_EQ(middle->op(), OP_BYTES);
            EXPECT_EQ(static_cast<const BytesInstruction *>(middle)->values(), image + 4);
            EXPECT_EQ(static_cast<const BytesInstruction *>(middle)->length(), 4u);
        } else {
            EXPECT_EQ(middle->op(), OP_REL32_ARM);
        }

        // EncodeAssemblyProgram hands back a new program that is released with
        // DeleteEncodedProgram at the end of each case.
        EncodedProgram *encoded = nullptr;
        ASSERT_EQ(EncodeAssemblyProgram(&program, &encoded), Status::OK);
        std::vector<uint32_t> table(encoded->rel32_rvas().data(),
                                    encoded->rel32_rvas().data() + encoded->rel32_rvas().size());
        EXPECT_EQ(table, c.rel32Rvas);
        EXPECT_EQ(std::vector<uint32_t>(encoded->ops().data(), encoded->ops().data() + encoded->ops().size()), c.ops);
        DeleteEncodedProgram(encoded);
    }
}

// A rel32 ARM branch pushed with zero bytes makes trimming fail with TRIM_FAILED.
TEST(AssemblyProgram, TrimFailsOnAnArmBranchOfNoBytes)
{
    AssemblyProgram program(ELF_32_ARM);
    const uint8_t op[2] = {0x00, 0xE0};
    ASSERT_TRUE(program.PushRel32Arm(0x2000, program.GetRel32Label(0x10), op, 0));
    program.NumberLabels();
    EXPECT_EQ(TrimAssemblyProgram(&program), Status::TRIM_FAILED);
}

// Consecutive bytes from PushByte and PushBytes ("ab" and "xyz") merge into a single ENC_COPY of
// count 5. A WIN_32_X64 program emits ENC_PE64_RELOCS for its PE relocations. The ARM branch's op
// value 0x30EB appears as it was pushed.
TEST(AssemblyProgram, EncodesEveryInstructionKind)
{
    const uint8_t image[4] = {'x', 'y', 'z', 0x90};
    AssemblyProgram program(WIN_32_X64);
    program.set_image_base(0x140000000ull);
    ASSERT_TRUE(program.PushOrigin(0x1000));
    ASSERT_TRUE(program.PushByte('a'));
    ASSERT_TRUE(program.PushByte('b'));
    ASSERT_TRUE(program.PushBytes(image, 3));
    ASSERT_TRUE(program.PushRel32(program.GetRel32Label(0x1008)));
    ASSERT_TRUE(program.PushAbs32(program.GetAbs32Label(0x1004)));
    ASSERT_TRUE(program.PushInstruction(new Instruction(9)));
    ASSERT_TRUE(program.PushRel32Arm(0x30EB, program.GetRel32Label(0x1008), image, 4));
    ASSERT_TRUE(program.PushPeRelocs());
    ASSERT_TRUE(program.PushElfRelocs());
    ASSERT_TRUE(program.PushElfArmRelocs());
    program.NumberLabels();

    LogRecorder log;
    EncodedProgram *encoded = nullptr;
    ASSERT_EQ(EncodeAssemblyProgram(&program, &encoded), Status::OK);
    // The instruction of op 9 is of no known kind: it logs a single message and adds no op, yet
    // encoding still returns OK.
    EXPECT_EQ(log.joined("|"), "REACHED UNREACHABLEUnknown Insn OP kind");
    EXPECT_EQ(encoded->image_base(), 0x140000000ull);
    const std::vector<uint32_t> expectedOps = {ENC_ORIGIN, ENC_COPY, ENC_REL32, ENC_ABS32, 0x30EB,
                                               ENC_PE64_RELOCS, ENC_ELF_RELOCS, ENC_ELF_ARM_RELOCS};
    const std::vector<uint32_t> ops(encoded->ops().data(), encoded->ops().data() + encoded->ops().size());
    EXPECT_EQ(ops, expectedOps);
    ASSERT_EQ(encoded->copy_counts().size(), 1u);
    EXPECT_EQ(encoded->copy_counts()[0], 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(encoded->copy_bytes().Data()), encoded->copy_bytes().Length()),
              "abxyz");
    // Both the rel32 instruction and the ARM branch point at the one rel32 label, 0x1008, whose
    // index is 0.
    ASSERT_EQ(encoded->rel32_ix().size(), 2u);
    EXPECT_EQ(encoded->rel32_ix()[1], 0u);
    EXPECT_EQ(encoded->origins()[0], 0x1000u);
    DeleteEncodedProgram(encoded);
}

// Without NumberLabels, encoding a rel32 or abs32 reference fails with GENERAL_ERROR.
TEST(AssemblyProgram, EncodeFailsOnLabelsThatWereNeverNumbered)
{
    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "abs32" : "rel32");
        AssemblyProgram program(EXE_ELF_32_X86);
        ASSERT_TRUE(absolute ? program.PushAbs32(program.GetAbs32Label(0x10))
                             : program.PushRel32(program.GetRel32Label(0x10)));
        // The pointer starts non-null and is never dereferenced; it shows that a failed encode
        // still writes nullptr to it.
        EncodedProgram *encoded = reinterpret_cast<EncodedProgram *>(1);
        EXPECT_EQ(EncodeAssemblyProgram(&program, &encoded), Status::GENERAL_ERROR);
        EXPECT_EQ(encoded, nullptr);
    }
}

// Each lookup returns the label only for its own kind: the rel32 lookup covers both rel32 and
// rel32 ARM instructions, and every other instruction gives nullptr.
TEST(AssemblyProgram, InstructionLabelsByKind)
{
    AssemblyProgram program(ELF_32_ARM);
    const uint8_t op[2] = {0x00, 0xE0};
    Label *rel = program.GetRel32Label(0x10);
    Label *abs = program.GetAbs32Label(0x20);
    ASSERT_TRUE(program.PushRel32(rel));
    ASSERT_TRUE(program.PushAbs32(abs));
    ASSERT_TRUE(program.PushRel32Arm(0x2000, rel, op, 2));
    ASSERT_TRUE(program.PushOrigin(0));
    const InstructionVector &in = program.instructions();
    EXPECT_EQ(AssemblyProgram::InstructionRel32Label(in[0]), rel);
    EXPECT_EQ(AssemblyProgram::InstructionAbs32Label(in[0]), nullptr);
    EXPECT_EQ(AssemblyProgram::InstructionAbs32Label(in[1]), abs);
    EXPECT_EQ(AssemblyProgram::InstructionRel32Label(in[1]), nullptr);
    EXPECT_EQ(AssemblyProgram::InstructionRel32Label(in[2]), rel);
    EXPECT_EQ(AssemblyProgram::InstructionRel32Label(in[3]), nullptr);
}

// A counting walk that leaves its rel32 labels to be given at once from the references' sorted targets: each
// distinct target is a label, numbered in address order, found by address and encoded at its index.
TEST(AssemblyProgram, CountedRel32LabelsAreFoundByAddressAndEncoded)
{
    std::vector<uint32_t> many;
    for (uint32_t i = 0; i < 20000; ++i)
        many.push_back(0x400000 + i * 37 + i % 5); // gaps of 37 to 41 bytes
    many.push_back(0x400000); // repeated, as a target of several references
    many.push_back(0x7FFF0000); // far above the rest
    const struct
    {
        const char *name;
        std::vector<uint32_t> targets;
    } cases[] = {
        {"one target", {0x1000}},
        {"repeated and spread", {5, 5, 9, 0x100, 0x100, 0x100, 0x7FFF0000}},
        {"the ends of the address range", {0, 1, UINT32_MAX - 2, UINT32_MAX - 1}}, // all ones: no address
        {"many", many},
    };
    // Each case calls CountRel32 once per reference, then passes all targets sorted, repeats
    // included. For "repeated and spread", the distinct targets 5, 9, 0x100 and 0x7FFF0000 get
    // indexes 0 to 3, and addresses 4, 6, 8 and the other neighbours give kNoLabel.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AssemblyProgram program(EXE_ELF_32_X86);
        program.CountOnly();
        for (size_t i = 0; i < c.targets.size(); ++i)
            ASSERT_TRUE(program.CountRel32());
        std::vector<uint32_t> sorted = c.targets;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_TRUE(program.SetCountedRel32Labels(sorted));
        program.NumberLabels();
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        for (size_t i = 0; i < sorted.size(); ++i) {
            ASSERT_EQ(program.Rel32LabelIndex(sorted[i]), i) << "at " << sorted[i];
            // The neighbours are unsigned, so around target 0 they wrap to UINT32_MAX. A neighbour
            // that is itself a target, such as 0 and 1, is skipped.
            for (const uint32_t near : {sorted[i] - 1, sorted[i] + 1}) {
                if (!std::binary_search(sorted.begin(), sorted.end(), near)) {
                    EXPECT_EQ(program.Rel32LabelIndex(near), AssemblyProgram::kNoLabel) << "at " << near;
                }
            }
        }
        // StartEncoding copies the rel32 table as the distinct targets in address order, one entry
        // per index.
        EncodedProgram encoded;
        ASSERT_TRUE(program.StartEncoding(&encoded));
        const std::vector<uint32_t> rvas(encoded.rel32_rvas().data(),
                                         encoded.rel32_rvas().data() + encoded.rel32_rvas().size());
        EXPECT_EQ(rvas, sorted);
    }

    // Only a counting walk that made no rel32 label of its own takes them.
    AssemblyProgram keeping(EXE_ELF_32_X86);
    EXPECT_FALSE(keeping.CountRel32());
    EXPECT_FALSE(keeping.SetCountedRel32Labels({0x10}));
    AssemblyProgram counting(EXE_ELF_32_X86);
    counting.CountOnly();
    ASSERT_NE(counting.GetRel32Label(0x20), nullptr);
    EXPECT_FALSE(counting.SetCountedRel32Labels({0x10}));
}
