#pragma once

#include "sinkstream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvapatch {

// The little-endian writes of a writer that has Write(data, n).
template <typename Writer>
class LittleEndianWrites
{
public:
    [[nodiscard]] bool WriteU16(uint32_t value)
    {
        const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
        return static_cast<Writer *>(this)->Write(bytes, 2);
    }
    [[nodiscard]] bool WriteU32(uint32_t value)
    {
        const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        return static_cast<Writer *>(this)->Write(bytes, 4);
    }
};

// Writes into the room a sink already has and commits the bytes with one Extend, instead of one checked append
// per operand; beyond that room it writes through the sink itself. Flush before the sink is used otherwise.
class RoomWriter : public LittleEndianWrites<RoomWriter>
{
public:
    explicit RoomWriter(SinkStream *sink) { Reset(sink); }

    void Reset(SinkStream *sink)
    {
        m_sink = sink;
        m_tail = sink->Tail();
        m_spare = m_tail ? std::min(sink->Capacity() - sink->Length(), sink->Room()) : 0;
        m_pending = 0;
    }
    [[nodiscard]] bool Write(const uint8_t *data, size_t n)
    {
        if (n != 0 && n <= m_spare - m_pending) {
            std::memcpy(m_tail + m_pending, data, n);
            m_pending += n;
            return true;
        }
        if (!Flush() || !m_sink->Write(data, n))
            return false;
        Reset(m_sink);
        return true;
    }
    // Commits what was written; the writer then starts over at the sink's new end.
    [[nodiscard]] bool Flush()
    {
        const size_t pending = m_pending;
        const bool ok = pending == 0 || m_sink->Extend(pending);
        Reset(m_sink);
        return ok;
    }

private:
    SinkStream *m_sink = nullptr;
    uint8_t *m_tail = nullptr;
    size_t m_spare = 0; // bytes at m_tail the sink holds and may take
    size_t m_pending = 0; // of them written, not yet committed
};

} // namespace corvapatch
