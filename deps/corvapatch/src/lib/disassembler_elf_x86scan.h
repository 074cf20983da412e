#pragma once

#include "disassembler_elf.h"
#include "helperthread.h"
#include "x86startbytes.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <vector>

namespace corvapatch {

namespace x86scan {

// A step of the scan over a reference: from the start of its instruction to past its displacement. The scan
// never stands on the positions in between.
struct Jump
{
    size_t from;
    size_t to;
};

// One piece of a section scanned on a thread of its own, from its start as if the scan began there, up to the
// first position at or past its end that the scan stands on.
struct Piece
{
    size_t section = 0; // index in the sections scanned
    size_t from = 0;
    size_t until = 0;
    size_t stopped = 0;
    std::vector<X86TypedRva> references;
    std::vector<Jump> jumps; // one per reference, when tracked
    bool tracked = false;
    bool done = false;

    // Whether the piece's scan stood on position (from <= position < until): not between the ends of a step.
    // Without the steps tracked, only its start is known (a section's first piece is never asked more).
    bool Stood(size_t position) const
    {
        if (!tracked)
            return position == from;
        const auto after = std::upper_bound(jumps.begin(), jumps.end(), position,
                                            [](size_t at, const Jump &jump) { return at < jump.from; });
        if (after == jumps.begin())
            return true;
        const Jump &jump = *std::prev(after);
        return jump.from == position || jump.to <= position;
    }
    // The index of the first reference whose step starts at or after position.
    size_t FirstReferenceFrom(size_t position) const
    {
        if (!tracked)
            return position == from ? 0 : references.size();
        return static_cast<size_t>(std::lower_bound(jumps.begin(), jumps.end(), position,
                                                    [](const Jump &jump, size_t at) { return jump.from < at; }) -
                                   jumps.begin());
    }
};

// How many pieces a section of size bytes is scanned in: one below splitSize, else pieces of at least half of
// it, one per useful thread (at least two).
inline size_t PieceCount(size_t size, size_t splitSize)
{
    if (size < splitSize)
        return 1;
    return std::clamp<size_t>(size / std::max<size_t>(splitSize / 2, 1), 2, std::max<size_t>(UsefulThreads(), 2));
}

} // namespace x86scan

template <typename Format>
template <typename Rule>
bool DisassemblerElf<Format>::ScanX86Branches(const std::vector<ElfSection> &sections, Rule rule,
                                              const X86StartBytes &starts)
{
    using x86scan::Jump;
    using x86scan::Piece;
    size_t total = 0;
    for (const ElfSection &section : sections) {
        if (!SectionInImage(section))
            return false;
        total += static_cast<size_t>(section.size);
    }
    const uint8_t *bytes = PointerAt(0);
    // Scans section from `from` on while below until, and gives back where it ended: the first position at or
    // past until that it stood on (the section's end at the latest), or the first position it moved on to where
    // stop(position) held. Every reference goes to references and, when jumps is given, its step to jumps.
    const auto scan = [&](const ElfSection &section, size_t from, size_t until, std::vector<X86TypedRva> *references,
                          std::vector<Jump> *jumps, const auto &stop) -> size_t {
        const size_t end = static_cast<size_t>(section.offset + section.size);
        // Targets mostly fall into the one text segment, so the segment lookup is mostly answered by its last
        // piece.
        FirstCover::Piece loadable;
        X86StartBytes::Cursor cursor(starts, bytes, end);
        size_t p = cursor.Next(from);
        while (p < until) {
            size_t next = p + 1;
            const uint32_t displacement = rule(bytes + p, end - p);
            if (displacement != 0) {
                const size_t q = p + displacement;
                const uint32_t rva = SectionRva(section, q);
                const uint32_t target = rva + ReadLittle32(bytes + q) + 4;
                if (m_loadableSegments.Find(target, &loadable) != FirstCover::kNone) {
                    references->emplace_back(rva);
                    references->back().ComputeRelativeTarget(bytes + q);
                    if (jumps)
                        jumps->push_back({p, q + 4});
                    next = q + 4;
                }
            }
            if (stop(next))
                return next;
            p = cursor.Next(next);
        }
        // Every position from the last step's end up to p was stood on: the cursor passes over no candidate.
        return std::min(p, end);
    };
    const auto never = [](size_t) { return false; };
    const size_t splitSize = ScanSplitSize();
    if (total < splitSize) {
        for (const ElfSection &section : sections) {
            const size_t begin = static_cast<size_t>(section.offset);
            scan(section, begin, begin + static_cast<size_t>(section.size), &m_x86Rel32, nullptr, never);
        }
        return true;
    }

    // Every section is cut into pieces (a large one into several), and the pieces, largest first, are scanned
    // at once by up to one thread per processor, each from its start as if the scan began there. The scan of a
    // section then follows its first piece to its end and takes each next piece over from the first position
    // on which both stand: from there the two go the same way. Where they do not stand together (the scan
    // arrives inside a step of the piece), or a piece could not be scanned, the scan goes on by itself until it
    // stands where a piece stood.
    std::vector<Piece> pieces;
    std::vector<size_t> firstPiece; // per section, then one past the last piece
    for (size_t s = 0; s < sections.size(); ++s) {
        firstPiece.push_back(pieces.size());
        const size_t begin = static_cast<size_t>(sections[s].offset);
        const size_t size = static_cast<size_t>(sections[s].size);
        const size_t count = x86scan::PieceCount(size, splitSize);
        for (size_t i = 0; i < count; ++i) {
            Piece piece;
            piece.section = s;
            piece.from = begin + size / count * i;
            piece.until = i + 1 < count ? begin + size / count * (i + 1) : begin + size;
            piece.tracked = i > 0;
            pieces.push_back(std::move(piece));
        }
    }
    firstPiece.push_back(pieces.size());
    std::vector<size_t> order(pieces.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&pieces](size_t a, size_t b) {
        return pieces[a].until - pieces[a].from > pieces[b].until - pieces[b].from;
    });
    ForEachInTurn(order.size(), [&](size_t k) {
        Piece &piece = pieces[order[k]];
        try {
            piece.stopped = scan(sections[piece.section], piece.from, piece.until, &piece.references,
                                 piece.tracked ? &piece.jumps : nullptr, never);
            piece.done = true;
        } catch (const std::exception &) {
        }
    });

    size_t found = m_x86Rel32.size();
    for (const Piece &piece : pieces)
        found += piece.references.size();
    m_x86Rel32.reserve(found);
    for (size_t s = 0; s < sections.size(); ++s) {
        const ElfSection &section = sections[s];
        const auto first = pieces.begin() + static_cast<std::ptrdiff_t>(firstPiece[s]);
        const auto last = pieces.begin() + static_cast<std::ptrdiff_t>(firstPiece[s + 1]);
        const size_t end = static_cast<size_t>(section.offset + section.size);
        const auto pieceAt = [first, last](size_t position) -> const Piece & {
            return *std::prev(std::upper_bound(first, last, position,
                                               [](size_t at, const Piece &piece) { return at < piece.from; }));
        };
        const auto standsWithPiece = [&](size_t position) {
            if (position >= end)
                return false;
            const Piece &piece = pieceAt(position);
            return piece.done && piece.Stood(position);
        };
        size_t at = static_cast<size_t>(section.offset);
        while (at < end) {
            if (standsWithPiece(at)) {
                const Piece &piece = pieceAt(at);
                m_x86Rel32.insert(m_x86Rel32.end(), piece.references.begin() + piece.FirstReferenceFrom(at),
                                  piece.references.end());
                at = piece.stopped;
            } else {
                at = scan(section, at, end, &m_x86Rel32, nullptr, standsWithPiece);
            }
        }
    }
    return true;
}

} // namespace corvapatch
