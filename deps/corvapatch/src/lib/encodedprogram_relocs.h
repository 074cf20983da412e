#pragma once

#include "encodedprogram.h"

#include <cstdint>

namespace corvapatch {

class SinkStream;

// The relocation tables an encoded program's relocation ops stand for, written from the addresses of the
// absolute values the assembly wrote.

// The entry types of the tables.
constexpr uint32_t kPeRelocType32 = 3;
constexpr uint32_t kPeRelocType64 = 10;
constexpr uint32_t kElfRelocType386 = 8;
constexpr uint32_t kElfRelocTypeArm = 23;

// The PE base-relocation table: one block per 4 KiB page {page RVA, block size, 16-bit entries
// (type << 12 | offset in page), padded with a 0 entry to a multiple of 4 bytes}. relocs must be sorted.
[[nodiscard]] bool WritePeRelocs(SinkStream *sink, const EncodedProgram::U32Array &relocs, uint32_t type);
// The ELF table: {address, type} of 32 bits each per address.
[[nodiscard]] bool WriteElfRelocs(SinkStream *sink, const EncodedProgram::U32Array &relocs, uint32_t type);

} // namespace corvapatch
