/*
 * Decodes the chunks of an LZMA2 stream into a caller-given output buffer at m_pos, bounded by
 * m_room. Uncompressed chunks go through CopyStored; compressed ones go through DecodeChunk, which
 * reads bits with the range decoder, turns them into literals and matches using adaptive
 * probability tables, and writes them with Put and CopyMatch. The probabilities, m_state, m_reps
 * and the dictionary start carry over from chunk to chunk, so SetProperties and ResetState must
 * run before the first compressed chunk, and ResetDictionary marks where back-references may
 * start. In zeroed mode the output is taken to be zeros already, so only non-zero bytes are copied
 * and Written is told the last index touched.
 */
#include "lzmadecoder.h"

#include <cstring>
#include <initializer_list>

namespace corvapatch {

namespace {

// Probabilities are 11-bit fixed point, so kProbabilityHalf (1024 of 2048) means even odds, and
// every table starts there.
constexpr uint32_t kProbabilityBits = 11;
constexpr uint16_t kProbabilityHalf = 1 << (kProbabilityBits - 1);
// Each update moves a probability 1/32 of the way toward the bit just seen.
constexpr uint32_t kMoveBits = 5;
constexpr uint32_t kLiteralStates = 7; // states below this follow a literal
constexpr uint32_t kMinMatch = 2;
constexpr uint32_t kLengthStates = 4;
// Distance slots below 14 take their low bits from m_posSpecial; from 14 up they use direct bits
// plus four m_align bits.
constexpr uint32_t kEndPosModel = 14;
constexpr uint32_t kAlignBits = 4;
// A decoded distance of all ones would be the LZMA end marker.
constexpr uint32_t kEndMarker = 0xFFFFFFFF;
// Longer than the longest match (273), so that a match's source can be compared with zeros in one call.
constexpr size_t kZeroRun = 288;
const uint8_t kZeros[kZeroRun] = {};

template <size_t N>
void Fill(uint16_t (&probabilities)[N])
{
    for (uint16_t &p : probabilities)
        p = kProbabilityHalf;
}

template <size_t N, size_t M>
void Fill(uint16_t (&probabilities)[N][M])
{
    for (auto &row : probabilities)
        Fill(row);
}

// n never exceeds kZeroRun: the callers pass pieces of at most 288 bytes, or match spans of at
// most 273.
bool AllZero(const uint8_t *bytes, size_t n)
{
    return std::memcmp(bytes, kZeros, n) == 0;
}

} // namespace

// Splits range in proportion to the probability: code below bound means 0. For example, with range
// 0xFFFFFFFF and p 1024, bound is 0x7FFFFC00. A 0 raises p to 1056 and a 1 lowers it to 992.
uint32_t LzmaDecoder::RangeDecoder::Bit(uint16_t *probability)
{
    const uint32_t p = *probability;
    const uint32_t bound = (range >> kProbabilityBits) * p;
    uint32_t bit;
    if (code < bound) {
        range = bound;
        *probability = static_cast<uint16_t>(p + (((1u << kProbabilityBits) - p) >> kMoveBits));
        bit = 0;
    } else {
        range -= bound;
        code -= bound;
        *probability = static_cast<uint16_t>(p - (p >> kMoveBits));
        bit = 1;
    }
    Normalize();
    return bit;
}

// Reads bits most significant first, with node m in 1..2^bits-1 picking each probability. With
// bits 3 and input 1,0,1, m goes 1, 3, 6, 13, and the result is 13 - 8 = 5.
uint32_t LzmaDecoder::RangeDecoder::Tree(uint16_t *probabilities, int bits)
{
    uint32_t m = 1;
    for (int i = 0; i < bits; ++i)
        m = (m << 1) + Bit(&probabilities[m]);
    return m - (1u << bits);
}

// Same walk as Tree, but the first bit read is the lowest, so input 1,0,1 also gives 5 (1 + 0 +
// 4).
uint32_t LzmaDecoder::RangeDecoder::ReverseTree(uint16_t *probabilities, int bits)
{
    uint32_t m = 1;
    uint32_t symbol = 0;
    for (int i = 0; i < bits; ++i) {
        const uint32_t bit = Bit(&probabilities[m]);
        m = (m << 1) + bit;
        symbol |= bit << i;
    }
    return symbol;
}

// Bits of fixed even odds. When code - range underflows, bit 31 sets mask to all ones, which
// restores code and adds mask + 1 = 0; otherwise it adds 1.
uint32_t LzmaDecoder::RangeDecoder::Direct(int bits)
{
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        range >>= 1;
        code -= range;
        const uint32_t mask = 0u - (code >> 31); // all ones when the bit is 0
        code += range & mask;
        Normalize();
        result = (result << 1) + (mask + 1);
    }
    return result;
}

// Bytes before the current position are no longer history, because every history length is
// measured from m_dictionaryStart.
void LzmaDecoder::ResetDictionary(uint32_t dictionarySize)
{
    m_dictionaryStart = m_pos;
    m_dictionarySize = dictionarySize;
}

// Fails without writing when n would pass m_room. In zeroed mode, all-zero 288-byte pieces are
// skipped, since the destination already reads as zeros.
bool LzmaDecoder::CopyStored(const uint8_t *bytes, size_t n)
{
    if (n > m_room - m_pos)
        return false;
    if (!m_zeroed) {
        std::memcpy(m_out + m_pos, bytes, n);
    } else {
        for (size_t done = 0; done < n; done += kZeroRun) {
            const size_t piece = n - done < kZeroRun ? n - done : kZeroRun;
            if (!AllZero(bytes + done, piece)) {
                std::memcpy(m_out + m_pos + done, bytes + done, piece);
                Written(m_pos + done + piece - 1);
            }
        }
    }
    m_pos += n;
    return true;
}

// The byte is (pb * 5 + lp) * 9 + lc. For example, 93 gives lc 3, lp 0, pb 2. Values from 225 up,
// or with lc + lp above 4, are refused.
bool LzmaDecoder::SetProperties(uint8_t properties)
{
    if (properties >= 9 * 5 * 5)
        return false;
    m_lc = properties % 9;
    properties /= 9;
    m_lp = properties % 5;
    m_pb = properties / 5;
    return m_lc + m_lp <= 4;
}

void LzmaDecoder::ResetState()
{
    Fill(m_isMatch);
    Fill(m_isRep);
    Fill(m_isRepG0);
    Fill(m_isRepG1);
    Fill(m_isRepG2);
    Fill(m_isRep0Long);
    Fill(m_posSlot);
    Fill(m_posSpecial);
    Fill(m_align);
    for (LengthProbabilities *length : {&m_length, &m_repLength}) {
        length->choice = kProbabilityHalf;
        length->choice2 = kProbabilityHalf;
        Fill(length->low);
        Fill(length->mid);
        Fill(length->high);
    }
    Fill(m_literal);
    m_state = 0;
    for (uint32_t &rep : m_reps)
        rep = 0;
}

// Gives 0-7 from low, 8-15 from mid, or 16-271 from high; the caller adds kMinMatch for lengths
// 2-273.
uint32_t LzmaDecoder::DecodeLength(RangeDecoder *rc, LengthProbabilities *probabilities, uint32_t posState)
{
    if (!rc->Bit(&probabilities->choice))
        return rc->Tree(probabilities->low[posState], 3);
    if (!rc->Bit(&probabilities->choice2))
        return 8 + rc->Tree(probabilities->mid[posState], 3);
    return 16 + rc->Tree(probabilities->high, 8);
}

// The table is chosen by the low lp bits of the position and the top lc bits of the previous byte.
// With lc 3, lp 0 and previous 0xE5, literalState is 7, at offset 0x300 * 7. Each 0x300 block
// holds the plain tree and two match-bit trees.
uint8_t LzmaDecoder::DecodeLiteral(RangeDecoder *rc)
{
    const size_t history = m_pos - m_dictionaryStart;
    const uint32_t previous = history > 0 ? HistoryByte(m_pos - 1) : 0;
    const uint32_t literalState =
        ((static_cast<uint32_t>(history) & ((1u << m_lp) - 1)) << m_lc) + (previous >> (8 - m_lc));
    uint16_t *probabilities = m_literal + 0x300 * literalState;
    uint32_t symbol = 1;
    // After a match the byte at the last distance steers the first bits, for as long as it agrees. A state past
    // a match always has that byte in the history.
    if (m_state >= kLiteralStates && m_reps[0] < history) {
        uint32_t matchByte = HistoryByte(m_pos - m_reps[0] - 1);
        do {
            const uint32_t matchBit = (matchByte >> 7) & 1;
            matchByte <<= 1;
            const uint32_t bit = rc->Bit(&probabilities[((1 + matchBit) << 8) + symbol]);
            symbol = (symbol << 1) | bit;
            if (matchBit != bit)
                break;
        } while (symbol < 0x100);
    }
    while (symbol < 0x100)
        symbol = (symbol << 1) | rc->Bit(&probabilities[symbol]);
    return static_cast<uint8_t>(symbol - 0x100);
}

// distance is one more than the stored rep distance, so 1 repeats the previous byte. The caller
// has already checked len against the chunk's end.
void LzmaDecoder::CopyMatch(size_t distance, size_t len)
{
    const size_t at = m_pos;
    uint8_t *to = m_out + at;
    const uint8_t *from = to - distance;
    m_pos += len;
    if (!m_zeroed) {
        if (distance >= len) {
            std::memcpy(to, from, len);
        } else if (distance == 1) {
            std::memset(to, *from, len);
        } else {
            // Overlapping: the last distance bytes repeat.
            for (size_t done = 0; done < len; done += distance)
                std::memcpy(to + done, from + done, len - done < distance ? len - done : distance);
        }
        return;
    }
    // Zeroed: the source's fresh pages read as zeros, and zeros over the zeroed destination leave it as it is.
    if (distance >= len) {
        // readable bytes of the source are taken as what may hold data; if they are all zeros,
        // nothing is copied.
        const size_t readable = Readable(at - distance, len);
        if (readable > 0 && !AllZero(from, readable)) {
            std::memcpy(to, from, readable);
            Written(at + readable - 1);
        }
        return;
    }
    // Overlapping: the last distance bytes (fewer than the longest match) repeat.
    uint8_t pattern[kZeroRun] = {};
    const size_t readable = Readable(at - distance, distance);
    if (readable == 0 || AllZero(from, readable))
        return;
    std::memcpy(pattern, from, readable);
    for (size_t done = 0; done < len; done += distance)
        std::memcpy(to + done, pattern, len - done < distance ? len - done : distance);
    Written(at + len - 1);
}

// The first packed byte must be 0, and the next four seed code. unpacked may not pass the output's
// room.
bool LzmaDecoder::DecodeChunk(const uint8_t *in, size_t packed, size_t unpacked)
{
    if (unpacked > m_room - m_pos || packed < 5 || in[0] != 0)
        return false;
    RangeDecoder rc{in + 5, in + packed, 0xFFFFFFFF, 0, false};
    for (int i = 1; i < 5; ++i)
        rc.code = (rc.code << 8) | in[i];
    const size_t end = m_pos + unpacked;
    const uint32_t posMask = (1u << m_pb) - 1;
    while (m_pos < end) {
        const size_t history = m_pos - m_dictionaryStart;
        const uint32_t posState = static_cast<uint32_t>(history) & posMask;
        if (!rc.Bit(&m_isMatch[m_state][posState])) {
            Put(DecodeLiteral(&rc));
            // After a literal, states 0-3 go to 0, 4-9 drop by 3, and 10-11 drop by 6.
            m_state = m_state < 4 ? 0 : (m_state < 10 ? m_state - 3 : m_state - 6);
            continue;
        }
        uint32_t len;
        if (rc.Bit(&m_isRep[m_state])) {
            // A repeat with no history has nothing to refer to.
            if (history == 0)
                return false;
            if (!rc.Bit(&m_isRepG0[m_state])) {
                if (!rc.Bit(&m_isRep0Long[m_state][posState])) {
                    if (m_reps[0] >= history)
                        return false;
                    // A short rep writes the single byte at the last distance.
                    m_state = m_state < kLiteralStates ? 9 : 11;
                    Put(HistoryByte(m_pos - m_reps[0] - 1));
                    continue;
                }
            } else {
                uint32_t distance;
                if (!rc.Bit(&m_isRepG1[m_state])) {
                    distance = m_reps[1];
                } else {
                    if (!rc.Bit(&m_isRepG2[m_state])) {
                        distance = m_reps[2];
                    } else {
                        distance = m_reps[3];
                        m_reps[3] = m_reps[2];
                    }
                    m_reps[2] = m_reps[1];
                }
                m_reps[1] = m_reps[0];
                m_reps[0] = distance;
            }
            len = DecodeLength(&rc, &m_repLength, posState);
            m_state = m_state < kLiteralStates ? 8 : 11;
        } else {
            m_reps[3] = m_reps[2];
            m_reps[2] = m_reps[1];
            m_reps[1] = m_reps[0];
            len = DecodeLength(&rc, &m_length, posState);
            m_state = m_state < kLiteralStates ? 7 : 10;
            // The slot table depends on the length, clamped so that lengths 2, 3, 4 and 5 or more
            // each have their own.
            const uint32_t slot = rc.Tree(m_posSlot[len < kLengthStates ? len : kLengthStates - 1], 6);
            uint32_t distance = slot;
            // Slot 9, for example, gives direct 3 and base (2 | 1) << 3 = 24, plus three reverse
            // bits from m_posSpecial at 24 - 9 = 15, so the distance lies in 24-31.
            if (slot >= 4) {
                const int direct = static_cast<int>(slot >> 1) - 1;
                distance = (2 | (slot & 1)) << direct;
                if (slot < kEndPosModel) {
                    distance += rc.ReverseTree(m_posSpecial + distance - slot, direct);
                } else {
                    distance += rc.Direct(direct - static_cast<int>(kAlignBits)) << kAlignBits;
                    distance += rc.ReverseTree(m_align, kAlignBits);
                }
            }
            // An LZMA2 chunk ends by its size, never by the end marker.
            if (distance == kEndMarker)
                return false;
            m_reps[0] = distance;
        }
        // Stored distances are one less than the real distance, so a value equal to history would
        // reach one byte before the dictionary's start.
        if (m_reps[0] >= history || m_reps[0] >= m_dictionarySize)
            return false;
        len += kMinMatch;
        if (len > end - m_pos)
            return false;
        CopyMatch(size_t(m_reps[0]) + 1, len);
    }
    // The chunk is accepted only if the decoder used exactly the packed bytes without overrunning
    // and ended with code at 0.
    return !rc.overrun && rc.in == rc.end && rc.code == 0;
}

} // namespace corvapatch
