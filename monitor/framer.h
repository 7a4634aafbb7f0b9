#pragma once
// Cuts the byte stream into frames: 0xFA, exactly 9 payload bytes, 0xFB.
// There is no length, checksum or escaping; inside a frame 0xFA is payload and
// 0xFB always ends it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr uint8_t kFrameStart = 0xFA;
inline constexpr uint8_t kFrameEnd = 0xFB;
inline constexpr uint32_t kPayloadSize = 9;

class CFramer {
public:
    static constexpr uint32_t kFrameBufSize = 10;  // nine payload bytes and the overrun byte

    // Feeds one byte. Returns true when the byte completes a frame; the
    // payload is then Payload()[0..8] and stays valid until the next call.
    //
    // A start byte counts only while hunting, so a frame whose end byte was
    // lost is left at its tenth payload byte (that byte is usually the next
    // frame's start byte) and everything up to the following start byte is
    // discarded: one lost end byte costs two frames, never a misframed one.
    bool Step(uint8_t b) {
        if (m_bInFrame == 0) {
            if (b == kFrameStart) {
                m_nFrameLen = 0;
                m_bInFrame = 1;
            }
            return false;
        }
        if (b == kFrameEnd) {
            const bool complete = m_nFrameLen == kPayloadSize;
            m_nFrameLen = 0;
            m_bInFrame = 0;
            if (complete) {
                ++m_nFramesCompleted;
            } else {
                ++m_nFramesDropped;
            }
            return complete;
        }
        // The state is public; a length that somebody left at 10 while
        // collecting must not write past the buffer.
        if (m_nFrameLen < kFrameBufSize) m_byFrameBuf[m_nFrameLen] = b;
        ++m_nFrameLen;
        if (m_nFrameLen >= kFrameBufSize) {
            m_nFrameLen = kFrameBufSize;
            m_bInFrame = 0;
            ++m_nFramesDropped;
        }
        return false;
    }

    // Feeds data[0..size) byte by byte, exactly as Step() would, but stops
    // right after a byte that completes a frame. Returns the number of bytes
    // taken; complete tells whether the last of them completed a frame.
    // The frame loop uses it to step through the ring's contiguous bytes with
    // the framer state held in registers.
    size_t StepUntilFrame(const uint8_t* data, size_t size, bool& complete) {
        uint8_t inFrame = m_bInFrame;
        uint32_t len = m_nFrameLen;
        uint64_t dropped = m_nFramesDropped;
        // The frame buffer is written through a byte pointer, which may alias
        // anything; a local copy keeps the stores from forcing reloads.
        std::array<uint8_t, kFrameBufSize> buf = m_byFrameBuf;
        complete = false;
        size_t i = 0;
        while (i < size) {
            const uint8_t b = data[i++];
            if (inFrame == 0) {
                if (b == kFrameStart) {
                    // Fast path for the common case, a whole frame in view:
                    // nine bytes without an end byte, then the end byte.
                    if (size - i >= kPayloadSize + 1 && data[i + kPayloadSize] == kFrameEnd &&
                        !HasEndByte(data + i)) {
                        std::memcpy(buf.data(), data + i, kPayloadSize);
                        i += kPayloadSize + 1;
                        len = 0;
                        complete = true;
                        break;
                    }
                    len = 0;
                    inFrame = 1;
                }
                continue;
            }
            if (b == kFrameEnd) {
                inFrame = 0;
                if (len == kPayloadSize) {
                    len = 0;
                    complete = true;
                    break;
                }
                len = 0;
                ++dropped;
                continue;
            }
            if (len < kFrameBufSize) buf[len] = b;
            ++len;
            if (len >= kFrameBufSize) {
                len = kFrameBufSize;
                inFrame = 0;
                ++dropped;
            }
        }
        m_bInFrame = inFrame;
        m_nFrameLen = len;
        m_nFramesDropped = dropped;
        m_byFrameBuf = buf;
        if (complete) ++m_nFramesCompleted;
        return i;
    }

    const uint8_t* Payload() const { return m_byFrameBuf.data(); }

    // Window initialisation: hunting, nothing collected. The counters are
    // diagnostics only and keep running.
    void Reset() {
        m_bInFrame = 0;
        m_nFrameLen = 0;
    }

    // The link was opened anew (an OPEN, a reopen after a hang-up): a frame
    // being collected was cut by the link, not damaged on the line, and the
    // first bytes read may be the tail of one. The frame is let go without
    // counting as dropped, and hunting skips the tail. Returns whether a
    // frame was cut (FramesPartial() counts them).
    bool CutAtOpen() {
        const bool cut = m_bInFrame != 0;
        if (cut) ++m_nFramesPartial;
        Reset();
        return cut;
    }

    // Read-only diagnostics; they change nothing of the framing.
    uint64_t FramesCompleted() const { return m_nFramesCompleted; }
    uint64_t FramesPartial() const { return m_nFramesPartial; }
    // An end byte after a wrong number of payload bytes, or an overlong frame
    // left at its tenth payload byte.
    uint64_t FramesDropped() const { return m_nFramesDropped; }

    uint8_t m_bInFrame = 0;      // 0 hunting, nonzero collecting
    uint32_t m_nFrameLen = 0;    // payload bytes collected (0..10)
    std::array<uint8_t, kFrameBufSize> m_byFrameBuf{};  // only the first 10 are ever written

private:
    // Whether any of p[0..8] is an end byte.
    static bool HasEndByte(const uint8_t* p) {
        uint64_t x = 0;
        std::memcpy(&x, p, 8);
        // Exact zero-byte test on x XOR 0xFB.. (no false positives for "any").
        const uint64_t v = x ^ 0xFBFBFBFBFBFBFBFBULL;
        const bool inFirstEight = ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) != 0;
        return inFirstEight || p[8] == kFrameEnd;
    }

    uint64_t m_nFramesCompleted = 0;
    uint64_t m_nFramesDropped = 0;
    uint64_t m_nFramesPartial = 0;
};
