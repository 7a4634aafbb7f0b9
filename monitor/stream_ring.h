#pragma once
// The window's stream ring: bytes taken from the link ring wait here until
// the frame loop hands them to the framer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

class CStreamRing {
public:
    static constexpr uint32_t kSize = 40000;

    // No room test: the only writer appends at most one link batch (1024
    // bytes) and the frame loop empties the ring before the batch handler
    // returns, so at most 1024 of the 40000 slots are ever in use.
    void WriteStreamByte(uint8_t b) {
        // Reduced only when it has reached the size: the same value as an
        // unconditional modulo, without a division on every byte.
        if (m_nStreamWrite >= kSize) m_nStreamWrite %= kSize;
        ++m_nStreamPending;
        m_byStreamBuf[m_nStreamWrite] = b;
        ++m_nStreamWrite;
    }

    // Appends a batch; the same as WriteStreamByte for each byte in turn,
    // copied a contiguous run at a time.
    void WriteStreamBytes(const uint8_t* data, size_t size) {
        while (size > 0) {
            m_nStreamWrite %= kSize;
            size_t run = kSize - m_nStreamWrite;
            if (run > size) run = size;
            std::memcpy(m_byStreamBuf.data() + m_nStreamWrite, data, run);
            m_nStreamWrite += static_cast<uint32_t>(run);
            m_nStreamPending += static_cast<uint32_t>(run);
            data += run;
            size -= run;
        }
    }

    // Callers test m_nStreamPending first; the ring does not.
    uint8_t ReadStreamByte() {
        if (m_nStreamRead >= kSize) m_nStreamRead %= kSize;
        --m_nStreamPending;
        const uint8_t b = m_byStreamBuf[m_nStreamRead];
        ++m_nStreamRead;
        return b;
    }

    // Window initialisation: empty ring, both positions at 0.
    void Reset() {
        m_nStreamPending = 0;
        m_nStreamWrite = 0;
        m_nStreamRead = 0;
    }

    // A position is reduced modulo kSize right before use and advanced right
    // after, so between uses it may stand at kSize.
    uint32_t m_nStreamPending = 0;
    uint32_t m_nStreamWrite = 0;
    uint32_t m_nStreamRead = 0;
    std::array<uint8_t, kSize> m_byStreamBuf{};
};
