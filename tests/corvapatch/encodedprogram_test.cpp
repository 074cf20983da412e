/*
 * Tests for EncodedProgram, built by hand or through AssemblyProgram, or read back from serialised
 * stream sets. Three shared builders (copyProgram, labelProgram, relocProgram) each pair with an
 * expected stream set and, where given, expected assembled bytes, so one fixture serves the
 * serialisation, round-trip and assembly tests. Programs go through serialisedProgram, readProgram
 * or ReadEncodedProgramInPlace and Assemble, and are freed through DeleteEncodedProgram by
 * EncodedPtr. Later tests cover inconsistent programs that read fine but fail only at assembly,
 * relocation tables, ARM and Thumb branches, GrowableArray growth, and large programs sized to
 * take the multi-threaded assembly, stream and literal-copy paths.
 */
#include "assemblyprogram.h"
#include "bytes.h"
#include "encodedprogram.h"
#include "logrecorder.h"
#include "sinkstream.h"
#include "status.h"
#include "streamsetbuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace corvapatch;

namespace {

// Lets unique_ptr free programs through DeleteEncodedProgram instead of delete, so programs made
// with new, returned by Encode or handed out by the readers are all released the same way.
struct EncodedDeleter
{
    void operator()(EncodedProgram *program) const { DeleteEncodedProgram(program); }
};
using EncodedPtr = std::unique_ptr<EncodedProgram, EncodedDeleter>;

// The stream-set header of ten streams with these lengths.
Bytes setHeader(const Bytes &lengths)
{
    // The five leading bytes are the same in every expected set in this file; the ten lengths
    // follow, one byte per stream, and the stream contents concatenated after the header must
    // match them in order.
    Bytes header = {0xEA, 0x9A, 0xCA, 0x09, 0x0A};
    header.insert(header.end(), lengths.begin(), lengths.end());
    return header;
}

// Joins the parts in the given order; an empty list gives an empty result.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One ENC_COPY of "ABC".
EncodedPtr copyProgram()
{
    // A single AppendCopy of three bytes gives one ENC_COPY op, its count 3 and its three bytes,
    // which is what kCopyProgramSet lists stream by stream.
    EncodedPtr program(new EncodedProgram);
    EXPECT_TRUE(program->AppendCopy(3, reinterpret_cast<const uint8_t *>("ABC")));
    return program;
}

// Each length in the header equals the size of the matching part below (2, 2, 4, 1, 1, 1, 1, 2);
// the last two lengths are 0, so streams 8 and 9 are empty.
const Bytes kCopyProgramSet = concat({setHeader({2, 2, 4, 1, 1, 1, 1, 2, 0, 0}),
                                      {0x00, 0x00},             // 0: image base 0, no origins
                                      {0x01, 0x01},             // 1: ops {ENC_COPY}
                                      {0x03, 'A', 'B', 'C'},    // 2: copy bytes
                                      {0x00}, {0x00},           // 3, 4: no label indexes
                                      {0x00}, {0x00},           // 5, 6: no label addresses
                                      {0x01, 0x03}});           // 7: copy counts {3}

// An x86 ELF program: E8 <rel32 to 0x1010> <abs32 0x2000> <abs32 0x1800> C3 at 0x1000, image base 0x400000.
EncodedPtr labelProgram()
{
    // Built through AssemblyProgram so that labels get indexes before encoding; NumberLabels runs
    // before Encode, and the append methods refuse negative label indexes (see
    // RefusesUnnumberedLabelIndexes).
    AssemblyProgram assembly(EXE_ELF_32_X86);
    assembly.set_image_base(0x400000);
    EXPECT_TRUE(assembly.PushOrigin(0x1000));
    EXPECT_TRUE(assembly.PushByte(0xE8));
    // The rel32 lies at 0x1001, after the one byte at 0x1000, so its value is 0x1010 - 4 - 0x1001
    // = 0x0B, the second to fifth bytes of kLabelProgramBytes.
    EXPECT_TRUE(assembly.PushRel32(assembly.GetRel32Label(0x1010)));
    // An abs32 value is its RVA plus the image base: 0x2000 + 0x400000 = 0x402000, written
    // little-endian as 00 20 40 00.
    EXPECT_TRUE(assembly.PushAbs32(assembly.GetAbs32Label(0x2000)));
    EXPECT_TRUE(assembly.PushAbs32(assembly.GetAbs32Label(0x1800)));
    EXPECT_TRUE(assembly.PushByte(0xC3));
    assembly.NumberLabels();
    return EncodedPtr(assembly.Encode());
}

// The abs32 table lists 0x1800 before 0x2000, so the first abs32 pushed (0x2000) carries index 1,
// hence abs32_ix {1, 0}. The lone bytes E8 and C3 are COPY1 ops whose bytes go to stream 2 without
// any count, which is why stream 7 holds only a zero count.
const Bytes kLabelProgramSet = concat({setHeader({7, 7, 3, 3, 2, 5, 3, 1, 0, 0}),
                                       {0x80, 0x80, 0x80, 0x02, 0x01, 0x80, 0x20}, // base 0x400000, {0x1000}
                                       {0x06, 0x00, 0x02, 0x03, 0x04, 0x04, 0x02}, // ORIGIN COPY1 REL32 ABS32 ABS32 COPY1
                                       {0x02, 0xE8, 0xC3},                         // copy bytes
                                       {0x02, 0x01, 0x00},                         // abs32_ix {1, 0}
                                       {0x01, 0x00},                               // rel32_ix {0}
                                       {0x02, 0x80, 0x30, 0x80, 0x10},             // abs32 {0x1800, +0x800}
                                       {0x01, 0x90, 0x20},                         // rel32 {0x1010}
                                       {0x00}});                                   // no copy counts
// Fourteen bytes: the opcode, the rel32 0x0B, the abs32 values 0x402000 and 0x401800, and C3.
const Bytes kLabelProgramBytes = {0xE8, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x20, 0x40, 0x00, 0x00, 0x18, 0x40, 0x00, 0xC3};

// A PE x86 program: abs32 references to 0x1000 at 0x1004, 0x1008 and 0x2010, then its relocation table, then ZZ.
EncodedPtr relocProgram()
{
    // Built directly, without AssemblyProgram, so the abs32 table is filled by index and all three
    // references share entry 0.
    EncodedPtr program(new EncodedProgram);
    program->set_image_base(0x400000);
    EXPECT_TRUE(program->SetAbs32Rva(0, 0x1000));
    EXPECT_TRUE(program->AppendOrigin(0x1004));
    EXPECT_TRUE(program->AppendAbs32(0));
    EXPECT_TRUE(program->AppendAbs32(0));
    EXPECT_TRUE(program->AppendOrigin(0x2010));
    EXPECT_TRUE(program->AppendAbs32(0));
    // The relocation op is appended after the references it covers; kRelocProgramBytes shows the
    // table after their values and before the ZZ copy. Each PE entry carries type 3 in its top
    // four bits over a twelve-bit page offset, and the second block's single entry is padded with
    // a zero halfword to twelve bytes.
    EXPECT_TRUE(program->AppendPeRelocs(WIN_32_X86));
    EXPECT_TRUE(program->AppendCopy(2, reinterpret_cast<const uint8_t *>("ZZ")));
    return program;
}

// The three references all use abs32 index 0, so stream 3 holds a count of 3 and three zeros. The
// ZZ copy is a counted copy, with count 2 in stream 7, unlike the one-byte copies of the label
// program.
const Bytes kRelocProgramSet = concat({setHeader({9, 8, 3, 4, 1, 3, 1, 2, 0, 0}),
                                       {0x80, 0x80, 0x80, 0x02, 0x02, 0x84, 0x20, 0x90, 0x40}, // {0x1004, 0x2010}
                                       {0x07, 0x00, 0x04, 0x04, 0x00, 0x04, 0x05, 0x01},
                                       {0x02, 'Z', 'Z'},
                                       {0x03, 0x00, 0x00, 0x00},
                                       {0x00},
                                       {0x01, 0x80, 0x20},
                                       {0x00},
                                       {0x01, 0x02}});
// Twelve bytes of abs32 values, two twelve-byte relocation blocks and the two copied bytes: 38
// bytes in all.
const Bytes kRelocProgramBytes = {
    0x00, 0x10, 0x40, 0x00, 0x00, 0x10, 0x40, 0x00, 0x00, 0x10, 0x40, 0x00, // the three abs32 values
    0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x04, 0x30, 0x08, 0x30, // block {0x1000, 12, 0x3004, 0x3008}
    0x00, 0x20, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x10, 0x30, 0x00, 0x00, // block {0x2000, 12, 0x3010, pad}
    'Z',  'Z'};

// Returns whatever reached the sink even when Assemble fails; the status is reported separately,
// so callers must check it before trusting the bytes.
Bytes assembled(EncodedProgram *program, int *status)
{
    SinkStream out;
    *status = Assemble(program, &out);
    return bytesOf(out);
}

} // namespace

TEST(EncodedProgram, SerialisesEveryFieldIntoItsStreamByteForByte)
{
    // set is a reference; it binds to namespace-scope constants that outlive the loop.
    struct Case
    {
        const char *name;
        EncodedPtr (*build)();
        const Bytes &set;
    };
    const Case cases[] = {{"one copy", copyProgram, kCopyProgramSet},
                          {"rel32 and abs32 labels", labelProgram, kLabelProgramSet},
                          {"relocation op", relocProgram, kRelocProgramSet}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EncodedPtr program = c.build();
        ASSERT_TRUE(program);
        // Compared byte for byte with the expected set. A second, separately built program must
        // serialise to the same bytes, so the output may depend only on the program's content.
        const Bytes written = serialisedProgram(program.get());
        EXPECT_EQ(written, c.set);
        EXPECT_EQ(serialisedProgram(c.build().get()), written) << "a second run gives other bytes";

        EncodedProgram *read = nullptr;
        // The round trip must give back the same bytes, so reading loses no field that writing
        // stores.
        ASSERT_EQ(readProgram(written, &read), Status::OK);
        EncodedPtr readBack(read);
        EXPECT_EQ(serialisedProgram(readBack.get()), written);
    }
}

// An element's program moves its literal bytes into the set instead of copying them; the set's bytes are the
// same, also when the literals' stream already holds bytes and the move cannot be made.
TEST(EncodedProgram, WritingThatReleasesTheLiteralsGivesTheSameSet)
{
    // Written into stream 2, the literals' stream, beforehand, in the case where the literals
    // cannot simply be moved into it.
    const Bytes held = {'x', 'y'};
    for (EncodedPtr (*build)() : {copyProgram, labelProgram, relocProgram}) {
        for (const bool streamUsed : {false, true}) {
            SCOPED_TRACE(streamUsed ? "literals' stream already used" : "fresh set");
            // Indexed by the releasing flag: out[0] comes from the plain writer, out[1] from the
            // releasing one.
            Bytes out[2];
            for (const bool releasing : {false, true}) {
                // Built afresh for each write, because the releasing writer may move the program's
                // literal bytes out of it.
                EncodedPtr program = build();
                SinkStreamSet set;
                ASSERT_TRUE(set.Init(8));
                ASSERT_TRUE(!streamUsed || set.stream(2)->Write(held.data(), held.size()));
                const int status = releasing ? WriteEncodedProgramReleasing(program.get(), &set)
                                             : WriteEncodedProgram(program.get(), &set);
                ASSERT_EQ(status, Status::OK);
                SinkStream combined;
                // Joins the whole set, header included, into one stream so that both runs compare
                // as single byte strings.
                ASSERT_TRUE(set.CopyTo(&combined));
                out[releasing] = bytesOf(combined);
            }
            EXPECT_EQ(out[1], out[0]);
        }
    }
}

TEST(EncodedProgram, AssemblesTheExecutableBytes)
{
    struct Case
    {
        const char *name;
        EncodedPtr (*build)();
        const Bytes &bytes;
    };
    const Case cases[] = {{"one copy", copyProgram, {'A', 'B', 'C'}},
                          {"rel32 and abs32 labels", labelProgram, kLabelProgramBytes},
                          {"PE relocation table", relocProgram, kRelocProgramBytes}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The program as built, read back from its serialisation, and read back in place (its literal bytes
        // left where they lie in the serialisation, which outlives it).
        EncodedPtr built = c.build();
        // First variant: the program read back from its own serialisation.
        EncodedProgram *read = nullptr;
        ASSERT_EQ(readProgram(serialisedProgram(built.get()), &read), Status::OK);
        EncodedPtr readBack(read);
        // Kept in a local declared before readInPlace: locals are destroyed in reverse order, so
        // these bytes outlive the in-place program that still points into them.
        const Bytes serialised = serialisedProgram(built.get());
        SourceStreamSet set;
        // The source set reads directly from serialised; ReadEncodedProgramInPlace leaves the
        // literal bytes there.
        ASSERT_TRUE(set.Init(serialised.data(), serialised.size()));
        EncodedProgram *inPlace = nullptr;
        ASSERT_EQ(ReadEncodedProgramInPlace(&set, &inPlace), Status::OK);
        EncodedPtr readInPlace(inPlace);
        EXPECT_EQ(serialisedProgram(readInPlace.get()), serialised);
        // All three variants must assemble to the same expected bytes with status OK.
        for (EncodedProgram *program : {built.get(), readBack.get(), readInPlace.get()}) {
            int status = 0;
            EXPECT_EQ(assembled(program, &status), c.bytes);
            EXPECT_EQ(status, Status::OK);
        }
    }
}

// Assembly writes into the room the output already has: after what it held, never past its limit, also when
// the reserved room reaches beyond the limit.
TEST(EncodedProgram, AssemblyAppendsWithinTheOutputsLimitWhateverItsReservedRoom)
{
    // Written before assembly so the test can check that Assemble appends after existing content
    // instead of overwriting it.
    const Bytes prefix = {'P', 'R', 'E'};
    for (EncodedPtr (*build)() : {labelProgram, relocProgram}) {
        // The reference output comes from an unlimited sink; its status is not checked here, but
        // it must not be empty.
        const Bytes expected = [&] {
            int status = 0;
            EncodedPtr program = build();
            return assembled(program.get(), &status);
        }();
        ASSERT_FALSE(expected.empty());
        for (const bool reserved : {false, true}) {
            for (const size_t shortBy : {size_t(0), size_t(1), size_t(4)}) {
                SCOPED_TRACE(testing::Message() << "reserved " << reserved << " short by " << shortBy);
                EncodedPtr program = build();
                SinkStream sink;
                ASSERT_TRUE(sink.Write(prefix.data(), prefix.size()));
                if (reserved) {
                    // Reserves room far past the limit set next; the assembler must still stop at
                    // the limit, not at the reserved capacity.
                    ASSERT_TRUE(sink.Reserve(4096));
                }
                // For the label program's 14 bytes, the limits are 17, 16 and 13 for shortBy 0, 1
                // and 4.
                sink.SetLimit(prefix.size() + expected.size() - shortBy);
                const int status = Assemble(program.get(), &sink);
                // Holds on failure too: output never runs past the limit, even partially.
                ASSERT_LE(sink.Length(), prefix.size() + expected.size() - shortBy);
                if (shortBy > 0) {
                    EXPECT_EQ(status, Status::ASSEMBLY_FAILED);
                    continue;
                }
                EXPECT_EQ(status, Status::OK);
                // Only with an exact limit does the sink hold the prefix followed by the complete
                // program bytes.
                EXPECT_EQ(Bytes(sink.Buffer(), sink.Buffer() + sink.Length()), concat({prefix, expected}));
            }
        }
    }
}

TEST(EncodedProgram, AssemblesRelocationTablesAndArmBranches)
{
    struct Case
    {
        const char *name;
        void (*build)(EncodedProgram *program);
        Bytes expected;
    };
    // No image base is set in these cases, and the abs32 values come out equal to their RVAs
    // (0x10).
    const Case cases[] = {
        {"ELF entries sorted, before the output that follows the op",
         [](EncodedProgram *p) {
             EXPECT_TRUE(p->SetAbs32Rva(0, 0x10));
             // The table op comes before the references it lists. Its sixteen bytes hold 0x08 and
             // then 0x20, sorted, although 0x20 was appended first; the last eight bytes are the
             // two abs32 values.
             EXPECT_TRUE(p->AppendElfRelocs());
             EXPECT_TRUE(p->AppendOrigin(0x20));
             EXPECT_TRUE(p->AppendAbs32(0));
             EXPECT_TRUE(p->AppendOrigin(0x08));
             EXPECT_TRUE(p->AppendAbs32(0));
         },
         {0x08, 0, 0, 0, 0x08, 0, 0, 0, 0x20, 0, 0, 0, 0x08, 0, 0, 0, 0x10, 0, 0, 0, 0x10, 0, 0, 0}},
        {"ELF ARM entries have type 23",
         [](EncodedProgram *p) {
             EXPECT_TRUE(p->SetAbs32Rva(0, 0x10));
             EXPECT_TRUE(p->AppendAbs32(0));
             // The value 0x10 at RVA 0 comes first, then one eight-byte entry {0, 23}, the ARM
             // relative type.
             EXPECT_TRUE(p->AppendElfArmRelocs());
         },
         {0x10, 0, 0, 0, 0x00, 0, 0, 0, 23, 0, 0, 0}},
        {"PE64 entries have type 10",
         [](EncodedProgram *p) {
             EXPECT_TRUE(p->SetAbs32Rva(0, 0x10));
             EXPECT_TRUE(p->AppendOrigin(0x3FFC));
             EXPECT_TRUE(p->AppendAbs32(0));
             // The reference at 0x3FFC lies in page 0x3000; its entry 0xAFFC is type 10 over
             // offset 0xFFC, and the zero halfword pads the block to 12 bytes.
             EXPECT_TRUE(p->AppendPeRelocs(WIN_32_X64));
         },
         {0x10, 0, 0, 0, 0x00, 0x30, 0, 0, 12, 0, 0, 0, 0xFC, 0xAF, 0, 0}},
        {"no relocations, no table",
         [](EncodedProgram *p) { EXPECT_TRUE(p->AppendPeRelocs(WIN_32_X86)); },
         {}},
        {"ARM BL +0x48 at 0x1000",
         [](EncodedProgram *p) {
             EXPECT_TRUE(p->SetRel32Rva(0, 0x1048));
             EXPECT_TRUE(p->AppendOrigin(0x1000));
             // The ARM pipeline runs 8 ahead and BL counts words: (0x1048 - 0x1000 - 8) / 4 = 0x10
             // in the low 24 bits, with 0xEB as the top byte.
             EXPECT_TRUE(p->AppendRel32Arm(0x30EB, 0));
         },
         {0x10, 0x00, 0x00, 0xEB}},
        {"Thumb B +14 writes one halfword and moves on by 2",
         [](EncodedProgram *p) {
             EXPECT_TRUE(p->SetRel32Rva(0, 0x100E));
             EXPECT_TRUE(p->SetRel32Rva(1, 0x1002));
             EXPECT_TRUE(p->AppendOrigin(0x1000));
             // Thumb runs 4 ahead and counts halfwords: (0x100E - 0x1000 - 4) / 2 = 5, giving
             // 0xE005 (bytes 05 E0).
             EXPECT_TRUE(p->AppendRel32Arm(0x201C, 0));
             // This rel32 lies at 0x1002, right after the halfword, and targets 0x1002, so its
             // value is 0x1002 - 4 - 0x1002 = -4 (FC FF FF FF); that shows the position advanced
             // by 2, not 4.
             EXPECT_TRUE(p->AppendRel32(1));
         },
         {0x05, 0xE0, 0xFC, 0xFF, 0xFF, 0xFF}},
        {"Thumb-2 BEQ.W +0 writes its first halfword first",
         [](EncodedProgram *p) {
             EXPECT_TRUE(p->SetRel32Rva(0, 0x104));
             EXPECT_TRUE(p->AppendOrigin(0x100));
             // The offset 0x104 - 0x100 - 4 = 0 leaves the halfwords F000 and 8000; F000 comes
             // first in the output.
             EXPECT_TRUE(p->AppendRel32Arm(0x5000, 0));
         },
         {0x00, 0xF0, 0x00, 0x80}},
        {"literal runs merge: two lone bytes and three more are one copy of five",
         [](EncodedProgram *p) {
             const uint8_t a = 'a', b = 'b';
             EXPECT_TRUE(p->AppendCopy(1, &a));
             EXPECT_TRUE(p->AppendCopy(1, &b));
             EXPECT_TRUE(p->AppendCopy(3, reinterpret_cast<const uint8_t *>("cde")));
             // Adjacent copies merge even when each arrives as a separate call, so the five bytes
             // end up under one op and one count.
             EXPECT_EQ(p->ops().size(), 1u);
             EXPECT_EQ(p->ops()[0], uint32_t(ENC_COPY));
             EXPECT_EQ(p->copy_counts().size(), 1u);
             EXPECT_EQ(p->copy_counts()[0], 5u);
         },
         {'a', 'b', 'c', 'd', 'e'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds on a fresh program on the stack, so no deleter is involved.
        EncodedProgram program;
        c.build(&program);
        int status = 0;
        EXPECT_EQ(assembled(&program, &status), c.expected);
        EXPECT_EQ(status, Status::OK);
    }
}

TEST(EncodedProgram, RvaTableGapsTakeTheEntryBefore)
{
    EncodedProgram program;
    ASSERT_TRUE(program.SetAbs32Rva(0, 0x1000));
    // Setting index 2 first grows the table to three entries, leaving index 1 as the 0xFFFFFFFF
    // placeholder checked below.
    ASSERT_TRUE(program.SetAbs32Rva(2, 0x1400));
    ASSERT_TRUE(program.SetRel32Rva(1, 0x2000));
    EXPECT_EQ(program.abs32_rvas()[1], 0xFFFFFFFFu);
    // FillRvaGaps gives each placeholder the entry before it, so abs32 index 1 becomes 0x1000.
    // rel32 index 0 has no entry before it and becomes 0.
    program.FillRvaGaps();
    ASSERT_EQ(program.abs32_rvas().size(), 3u);
    EXPECT_EQ(program.abs32_rvas()[0], 0x1000u);
    EXPECT_EQ(program.abs32_rvas()[1], 0x1000u);
    EXPECT_EQ(program.abs32_rvas()[2], 0x1400u);
    ASSERT_EQ(program.rel32_rvas().size(), 2u);
    EXPECT_EQ(program.rel32_rvas()[0], 0u);
    EXPECT_EQ(program.rel32_rvas()[1], 0x2000u);
}

TEST(EncodedProgram, RefusesUnnumberedLabelIndexes)
{
    EncodedProgram program;
    // Negative indexes are refused by every setter and append method, and nothing is recorded:
    // both the table and the ops stay empty.
    EXPECT_FALSE(program.SetAbs32Rva(-1, 0x1000));
    EXPECT_FALSE(program.SetRel32Rva(-5, 0x1000));
    EXPECT_FALSE(program.AppendAbs32(-1));
    EXPECT_FALSE(program.AppendRel32(-1));
    EXPECT_FALSE(program.AppendRel32Arm(0x30EB, -1));
    EXPECT_TRUE(program.abs32_rvas().empty());
    EXPECT_TRUE(program.ops().empty());
}

TEST(EncodedProgram, ImageBaseKeepsOnlyItsLow32Bits)
{
    EncodedProgram program;
    // Only the low 32 bits, 0x8004000F, are stored. That value needs five seven-bit groups, so
    // stream 0 is six bytes long once the zero origin count is added.
    program.set_image_base(0x123456788004000Full);
    const Bytes written = serialisedProgram(&program);
    const Bytes expected = concat({setHeader({6, 1, 1, 1, 1, 1, 1, 1, 0, 0}),
                                   {0x8F, 0x80, 0x90, 0x80, 0x08, 0x00}, // 0x8004000F, no origins
                                   {0x00}, {0x00}, {0x00}, {0x00}, {0x00}, {0x00}, {0x00}});
    EXPECT_EQ(written, expected);
    EncodedProgram *read = nullptr;
    ASSERT_EQ(readProgram(written, &read), Status::OK);
    // The value read back is the truncated base, not the 64-bit value that was set.
    EXPECT_EQ(read->image_base(), 0x8004000Full);
    DeleteEncodedProgram(read);
}

TEST(EncodedProgram, WriteNeedsEightStreams)
{
    EncodedPtr program = copyProgram();
    SinkStreamSet seven;
    ASSERT_TRUE(seven.Init(7));
    // With seven streams the writer fails with STREAM_ERROR; eight are enough.
    EXPECT_EQ(WriteEncodedProgram(program.get(), &seven), Status::STREAM_ERROR);
    SinkStreamSet eight;
    ASSERT_TRUE(eight.Init(8));
    EXPECT_EQ(WriteEncodedProgram(program.get(), &eight), Status::OK);
}

TEST(EncodedProgram, MalformedSetsFailToRead)
{
    // Streams of the copy program, changed one at a time.
    const std::vector<Bytes> good = {{0x00, 0x00}, {0x01, 0x01}, {0x03, 'A', 'B', 'C'}, {0x00}, {0x00},
                                     {0x00},       {0x00},       {0x01, 0x03}};
    // Copies the good streams and replaces one, growing the list when the index is past the end,
    // as for stream 8.
    const auto with = [&good](size_t stream, const Bytes &bytes) {
        std::vector<Bytes> streams = good;
        if (streams.size() <= stream)
            streams.resize(stream + 1);
        streams[stream] = bytes;
        return serialisedSet(streams);
    };
    struct Case
    {
        const char *name;
        Bytes set;
    };
    // Every case differs from good in one place, and serialisedSet(good) reads back OK at the end,
    // so each failure comes from that one change.
    const Case cases[] = {
        {"eight streams only", serialisedSet(good, 8)},
        {"no streams", serialisedSet({}, 0)},
        {"all streams empty", serialisedSet({})},
        {"stream 8 holds a byte", with(8, {0x00})},
        {"a byte left in stream 0 after the origins", with(0, {0x00, 0x00, 0x00})},
        {"a byte left in the ops", with(1, {0x01, 0x01, 0x01})},
        {"ops count beyond the stream", with(1, {0xC8, 0x01, 0x01})},
        {"ops count 0xFFFFFFFF", with(1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01})},
        {"origins count beyond the stream", with(0, {0x00, 0x02, 0x00})},
        {"copy byte count beyond the stream", with(2, {0x05, 'A', 'B', 'C'})},
        {"copy byte count 0xFFFFFFFF", with(2, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"abs32 address count beyond the stream", with(5, {0x03, 0x10})},
        {"rel32 index cut short", with(4, {0x01, 0x80})},
        {"image base cut short", with(0, {0x80})},
        {"image base missing", with(0, {})},
        {"copy counts missing", with(7, {})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Non-empty sets only, so every failure comes from the content and never from an empty
        // input.
        ASSERT_FALSE(c.set.empty());
        // A non-null sentinel that is never dereferenced; it shows that readProgram sets the out
        // pointer to nullptr when it fails.
        EncodedProgram *program = reinterpret_cast<EncodedProgram *>(1);
        EXPECT_EQ(readProgram(c.set, &program), Status::DESERIALIZATION_FAILED);
        EXPECT_EQ(program, nullptr);
    }
    EncodedProgram *program = nullptr;
    ASSERT_EQ(readProgram(serialisedSet(good), &program), Status::OK);
    DeleteEncodedProgram(program);
}

TEST(EncodedProgram, InconsistentProgramsFailToAssemble)
{
    // Streams: 0 base and origins, 1 ops, 2 copy bytes, 3 abs32_ix, 4 rel32_ix, 5 abs32 RVAs, 6 rel32 RVAs,
    // 7 copy counts.
    const auto set = [](Bytes origins, Bytes ops, Bytes copyBytes, Bytes abs32Ix, Bytes rel32Ix, Bytes copyCounts) {
        Bytes base = {0x00};
        base.insert(base.end(), origins.begin(), origins.end());
        return serialisedSet({base, ops, copyBytes, abs32Ix, rel32Ix, {0x01, 0x10}, {0x01, 0x20}, copyCounts});
    };
    // A stream that holds only a zero count.
    const Bytes none = {0x00};
    struct Case
    {
        const char *name;
        Bytes set;
        int status;
    };
    // Every set below reads back OK, so each fault is caught only by Assemble. A spare origin, or
    // one PE table with one ELF table, passes; two tables of one kind, or leftover indexes, fail.
    const Case cases[] = {
        {"origin without an origin", set(none, {0x01, 0x00}, none, none, none, none), Status::ASSEMBLY_FAILED},
        {"an origin too many", set({0x01, 0x05}, none, none, none, none, none), Status::OK},
        {"copy without a count", set(none, {0x01, 0x01}, none, none, none, none), Status::ASSEMBLY_FAILED},
        {"copy count beyond the bytes", set(none, {0x01, 0x01}, {0x01, 'A'}, none, none, {0x01, 0x02}),
         Status::ASSEMBLY_FAILED},
        {"a copy byte too many", set(none, {0x01, 0x01}, {0x02, 'A', 'B'}, none, none, {0x01, 0x01}),
         Status::ASSEMBLY_FAILED},
        {"a copy count too many", set(none, {0x01, 0x01}, {0x01, 'A'}, none, none, {0x02, 0x01, 0x00}),
         Status::ASSEMBLY_FAILED},
        {"lone byte without a byte", set(none, {0x01, 0x02}, none, none, none, none), Status::ASSEMBLY_FAILED},
        {"rel32 without an index", set(none, {0x01, 0x03}, none, none, none, none), Status::ASSEMBLY_FAILED},
        {"rel32 index beyond the table", set(none, {0x01, 0x03}, none, none, {0x01, 0x01}, none),
         Status::ASSEMBLY_FAILED},
        {"abs32 index beyond the table", set(none, {0x01, 0x04}, none, {0x01, 0x01}, none, none),
         Status::ASSEMBLY_FAILED},
        {"abs32 index 0xFFFFFFFF", set(none, {0x01, 0x04}, none, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, none, none),
         Status::ASSEMBLY_FAILED},
        {"an abs32 index left over", set(none, none, none, {0x01, 0x00}, none, none), Status::ASSEMBLY_FAILED},
        {"a rel32 index left over", set(none, none, none, none, {0x01, 0x00}, none), Status::ASSEMBLY_FAILED},
        {"two PE tables", set(none, {0x02, 0x05, 0x08}, none, none, none, none), Status::ASSEMBLY_FAILED},
        {"two ELF tables", set(none, {0x02, 0x06, 0x07}, none, none, none, none), Status::ASSEMBLY_FAILED},
        {"a PE and an ELF table", set(none, {0x02, 0x05, 0x06}, none, none, none, none), Status::OK},
        {"ARM op of form tag 0", set(none, {0x01, 0x09}, none, none, {0x01, 0x00}, none), Status::ASSEMBLY_FAILED},
        {"ARM op of form tag 6", set(none, {0x01, 0x80, 0xC0, 0x01}, none, none, {0x01, 0x00}, none),
         Status::ASSEMBLY_FAILED},
        {"ARM op without an index", set(none, {0x01, 0x80, 0x60}, none, none, none, none), Status::ASSEMBLY_FAILED},
        {"ARM op index beyond the table", set(none, {0x01, 0x80, 0x60}, none, none, {0x01, 0x01}, none),
         Status::ASSEMBLY_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EncodedProgram *program = nullptr;
        // Reading must succeed here; the test is about assembly alone.
        ASSERT_EQ(readProgram(c.set, &program), Status::OK);
        EncodedPtr owned(program);
        int status = 0;
        assembled(program, &status);
        EXPECT_EQ(status, c.status);
    }
}

TEST(EncodedProgram, RelocationBlockHoldsAtMost4096Entries)
{
    // References written again and again at one address (origins allow it) pile up in one page.
    for (const uint32_t references : {4096u, 4097u}) {
        SCOPED_TRACE(references);
        EncodedProgram program;
        ASSERT_TRUE(program.SetAbs32Rva(0, 0));
        for (uint32_t i = 0; i < references; ++i)
            ASSERT_TRUE(program.AppendOrigin(0x1FF0) && program.AppendAbs32(0));
        ASSERT_TRUE(program.AppendPeRelocs(WIN_32_X86));
        int status = 0;
        const Bytes out = assembled(&program, &status);
        if (references == 4096) {
            ASSERT_EQ(status, Status::OK);
            // 4096 four-byte values, an eight-byte block header and 4096 two-byte entries. The
            // block size is 8 + 8192 = 8200 (0x2008), and no padding is needed because the entry
            // count is even.
            ASSERT_EQ(out.size(), 4096u * 4 + 8 + 4096 * 2);
            const Bytes header(out.begin() + 4096 * 4, out.begin() + 4096 * 4 + 8);
            EXPECT_EQ(header, (Bytes{0x00, 0x10, 0x00, 0x00, 0x08, 0x20, 0x00, 0x00})); // page 0x1000, 8200 bytes
            // The last entry is 0x3FF0: type 3 over offset 0xFF0 of 0x1FF0 in page 0x1000.
            EXPECT_EQ(out[out.size() - 2], 0xF0);
            EXPECT_EQ(out[out.size() - 1], 0x3F);
        } else {
            // One more entry than a block may hold fails the whole assembly instead of starting a
            // second block for the same page.
            EXPECT_EQ(status, Status::ASSEMBLY_FAILED);
        }
    }
}

TEST(EncodedProgram, SummaryNamesEveryArray)
{
    // Collects the log messages sent while it is alive, so PrintSummary must produce exactly one
    // message.
    LogRecorder log;
    EncodedPtr program = labelProgram();
    program->PrintSummary();
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.levels[0], 3);
    // The counts match kLabelProgramSet: base 0x400000 = 4194304, six ops, one origin, two copy
    // bytes and no copy counts.
    EXPECT_EQ(log.messages[0],
              "EncodedProgram Summary\n  image base  4194304\n  abs32 rvas  2\n  rel32 rvas  1\n  ops         6"
              "\n  origins     1\n  copy_counts 0\n  copy_bytes  2\n  abs32_ix    2\n  rel32_ix    1");
}

TEST(GrowableArray, GrowsFrom64ByDoublingAndPinsOnAnImpossibleRequest)
{
    GrowableArray<uint32_t> array;
    ASSERT_TRUE(array.PushBack(7));
    // The first push allocates 64 slots; the 65th element doubles the capacity to 128 and keeps
    // the existing elements.
    EXPECT_EQ(array.capacity(), 64u);
    for (uint32_t i = 1; i < 65; ++i)
        ASSERT_TRUE(array.PushBack(i));
    EXPECT_EQ(array.capacity(), 128u);
    EXPECT_EQ(array[0], 7u);

    // 0x40000000 uint32_t elements would take 4 GiB, so Reserve fails. The array is then Pinned,
    // its size drops to 0, and every later push or reserve fails, even a small one.
    EXPECT_FALSE(array.Reserve(0x40000000));
    EXPECT_TRUE(array.Pinned());
    EXPECT_EQ(array.size(), 0u);
    EXPECT_FALSE(array.PushBack(1));
    EXPECT_FALSE(array.Reserve(1));
}

// A program large enough to be assembled in runs on several threads gives the bytes of assembling it op by op,
// with every absolute value's address noted in op order, and fails as a whole when one late operand is wrong;
// its streams, large enough to be written and read one per thread, give it back.
TEST(EncodedProgram, LargeProgramsAssembledInRunsAreExact)
{
    // Fixed seed; both builds share this engine, so the second build draws a different sequence of
    // ops.
    std::mt19937 random(5);
    const uint32_t labels = 1000;
    const uint32_t imageBase = 0x08048000;
    Bytes expected;
    std::vector<uint32_t> relocs;
    // Fills expected and relocs for the program it returns. breakLast makes the last rel32 index
    // equal to labels, one past the last valid index, 999.
    const auto build = [&](bool breakLast) {
        EncodedPtr program(new EncodedProgram);
        program->set_image_base(imageBase);
        for (uint32_t i = 0; i < labels; ++i) {
            EXPECT_TRUE(program->SetRel32Rva(int32_t(i), 0x1000 + 16 * i));
            EXPECT_TRUE(program->SetAbs32Rva(int32_t(i), 0x9000 + 8 * i));
        }
        expected.clear();
        relocs.clear();
        uint32_t rva = 0;
        Bytes literal;
        // Stops once 12 MiB of output is expected, the size the comment above the test calls large
        // enough for assembly in runs.
        while (expected.size() < (12u << 20)) {
            switch (random() % 8) {
            case 0: {
                // Origins jump anywhere in 32 bits; the uint32_t sums below wrap modulo 2^32 in
                // the same way as the program's values.
                rva = uint32_t(random());
                EXPECT_TRUE(program->AppendOrigin(rva));
                break;
            }
            case 1: {
                const uint32_t index = uint32_t(random() % labels);
                EXPECT_TRUE(program->AppendRel32(int32_t(index)));
                // Target minus the address after the field: with index 2 at rva 0x100 the value is
                // 0x1020 - 4 - 0x100 = 0xF1C.
                const uint32_t value = 0x1000 + 16 * index - 4 - rva;
                expected.insert(expected.end(), {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                                 uint8_t(value >> 24)});
                rva += 4;
                break;
            }
            case 2: {
                const uint32_t index = uint32_t(random() % labels);
                EXPECT_TRUE(program->AppendAbs32(int32_t(index)));
                const uint32_t value = 0x9000 + 8 * index + imageBase;
                // Each abs32 address is recorded in op order, which abs32_relocs must match after
                // assembly.
                relocs.push_back(rva);
                expected.insert(expected.end(), {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                                 uint8_t(value >> 24)});
                rva += 4;
                break;
            }
            default: {
                // Mostly short literal runs, now and then one of a few hundred kilobytes.
                const uint32_t length = random() % 16 == 0 ? 1 + random() % 400000 : 1 + random() % 60;
                literal.resize(length);
                for (uint8_t &b : literal)
                    b = uint8_t(random());
                EXPECT_TRUE(program->AppendCopy(length, literal.data()));
                expected.insert(expected.end(), literal.begin(), literal.end());
                rva += length;
                break;
            }
            }
        }
        // This last rel32 comes after all the output above, so a bad index here must fail the
        // whole assembly even though every earlier op assembled fine.
        EXPECT_TRUE(program->AppendRel32(int32_t(breakLast ? labels : 0)));
        // Index 0 targets 0x1000, so the value is 0x1000 - 4 - rva.
        const uint32_t value = 0x1000 - 4 - rva;
        expected.insert(expected.end(), {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                         uint8_t(value >> 24)});
        return program;
    };

    EncodedPtr program = build(false);
    int status = 0;
    const Bytes output = assembled(program.get(), &status);
    ASSERT_EQ(status, Status::OK);
    EXPECT_TRUE(output == expected);
    ASSERT_EQ(program->abs32_relocs().size(), relocs.size());
    EXPECT_TRUE(std::equal(relocs.begin(), relocs.end(), program->abs32_relocs().data()));

    // Its streams, encoded and decoded one array per thread, give the program back.
    const Bytes written = serialisedProgram(program.get());
    EncodedProgram *read = nullptr;
    ASSERT_EQ(readProgram(written, &read), Status::OK);
    EncodedPtr readBack(read);
    // Compares each array separately, then the whole serialisation, then the assembled bytes.
    for (const auto &[original, again] : {std::make_pair(&program->ops(), &readBack->ops()),
                                          std::make_pair(&program->origins(), &readBack->origins()),
                                          std::make_pair(&program->copy_counts(), &readBack->copy_counts()),
                                          std::make_pair(&program->abs32_ix(), &readBack->abs32_ix()),
                                          std::make_pair(&program->rel32_ix(), &readBack->rel32_ix()),
                                          std::make_pair(&program->abs32_rvas(), &readBack->abs32_rvas()),
                                          std::make_pair(&program->rel32_rvas(), &readBack->rel32_rvas())}) {
        ASSERT_EQ(original->size(), again->size());
        EXPECT_TRUE(std::equal(original->data(), original->data() + original->size(), again->data()));
    }
    EXPECT_TRUE(serialisedProgram(readBack.get()) == written);
    EXPECT_TRUE(assembled(readBack.get(), &status) == expected);

    // Rebuilding overwrites expected and relocs, which are no longer used after this point.
    EncodedPtr broken = build(true);
    assembled(broken.get(), &status);
    EXPECT_EQ(status, Status::ASSEMBLY_FAILED);
}

// Literal bytes of an image that are only noted as they come are copied later, on several threads, to the very
// places that copying them at once gives; bytes from elsewhere are copied at once among them, and the parts of
// the image reported as copied hold every noted byte.
TEST(EncodedProgram, NotedLiteralsAreCopiedToTheirPlaces)
{
    std::mt19937 random(11);
    // Random 8 MiB image used as the source of the noted literals.
    Bytes image(8u << 20);
    for (uint8_t &b : image)
        b = uint8_t(random());
    // Runs through the image with a four-byte gap now and then, as between a disassembly's references; runs that
    // follow each other (noted as one); runs from elsewhere; a few long ones, across threads' runs.
    struct Append
    {
        // Offset of the run within the image.
        size_t from; // SIZE_MAX: from elsewhere
        uint32_t count;
    };
    std::vector<Append> appends;
    Bytes elsewhere(4096);
    for (uint8_t &b : elsewhere)
        b = uint8_t(random());
    size_t at = 0;
    while (true) {
        // Most runs are up to 200 bytes; about one in 1024 reaches up to 300000 bytes.
        const uint32_t count = random() % 1024 == 0 ? 1 + random() % 300000 : 1 + random() % 200;
        // Stops before a run would pass the end of the image, so every image run lies inside the
        // image.
        if (at + count > image.size())
            break;
        // About one run in ten is preceded by up to 100 bytes taken from elsewhere, which lies
        // outside the noted image.
        if (random() % 10 == 0)
            appends.push_back({SIZE_MAX, 1 + uint32_t(random() % 100)});
        appends.push_back({at, count});
        // One run in three follows the one before with no gap; the others leave four bytes between
        // them.
        at += count + (random() % 3 == 0 ? 0 : 4);
    }
    ASSERT_GT(appends.size(), 5000u); // notes in several chunks
    uint64_t total = 0;
    for (const Append &append : appends)
        total += append.count;
    // reserved sizes the program for every append and every byte first. noted registers the image
    // range and the append count before any append is made.
    const auto build = [&](EncodedProgram *program, bool noted, bool reserved) {
        if (reserved) {
            ASSERT_TRUE(program->Reserve(uint32_t(appends.size()), total));
        }
        if (noted)
            program->NoteLiteralsFrom(image.data(), image.size(), uint32_t(appends.size()));
        for (size_t i = 0; i < appends.size(); ++i) {
            const uint8_t *bytes = appends[i].from == SIZE_MAX ? elsewhere.data() : image.data() + appends[i].from;
            // A reference between runs, so that the copies are counted one by one.
            ASSERT_TRUE(program->AppendCopy(appends[i].count, bytes));
            // A reference between copies keeps them from merging (see the literal-runs case), so
            // each AppendCopy keeps a count of its own.
            ASSERT_TRUE(program->AppendRel32(0));
        }
    };
    // The reference result: the same appends, copied at once.
    EncodedProgram atOnce;
    build(&atOnce, false, true);
    for (const bool reserved : {true, false}) {
        SCOPED_TRACE(reserved ? "room reserved" : "no room reserved");
        EncodedProgram noted;
        build(&noted, true, reserved);
        std::mutex mutex;
        std::vector<bool> reported(image.size(), false);
        // The callback may run on several threads, hence the mutex. Each reported range must lie
        // inside the image, and it is marked in reported.
        noted.CopyNotedLiterals([&](const uint8_t *from, size_t length) {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_GE(from, image.data());
            ASSERT_LE(length, size_t(image.data() + image.size() - from));
            std::fill(reported.begin() + (from - image.data()), reported.begin() + (from - image.data()) + length,
                      true);
        });
        // After CopyNotedLiterals, the bytes and counts must equal those copied at once, runs from
        // elsewhere included.
        ASSERT_EQ(noted.copy_bytes().Length(), atOnce.copy_bytes().Length());
        EXPECT_TRUE(std::equal(noted.copy_bytes().Data(), noted.copy_bytes().Data() + noted.copy_bytes().Length(),
                               atOnce.copy_bytes().Data()));
        ASSERT_EQ(noted.copy_counts().size(), atOnce.copy_counts().size());
        EXPECT_TRUE(std::equal(noted.copy_counts().data(), noted.copy_counts().data() + noted.copy_counts().size(),
                               atOnce.copy_counts().data()));
        // Full coverage of the noted bytes is checked only when room was reserved; without it,
        // only the bytes and counts above are compared.
        if (reserved) {
            for (const Append &append : appends) {
                if (append.from != SIZE_MAX) {
                    ASSERT_TRUE(std::all_of(reported.begin() + append.from,
                                            reported.begin() + append.from + append.count, [](bool r) { return r; }))
                        << "bytes at " << append.from << " were not reported";
                }
            }
        }
    }
}
