/*
 * Runs a hunting/in-frame state machine one byte at a time, keeping accepted payloads and counting
 * dropped and false frames.
 */
#include "receiver_model.h"

#include <algorithm>

void CReceiverModel::Step(uint8_t b, const std::optional<Payload>& intended) {
    if (!m_inFrame) {
        if (b == kSimFrameStart) {
            m_inFrame = true;
            m_len = 0;
            m_expect = intended;
        }
        return;
    }
    if (b == kSimFrameEnd) {
        m_inFrame = false;
        // A frame closed early, even an empty one, counts as dropped.
        if (m_len != 9) {
            ++m_dropped;
            return;
        }
        Payload p{};
        std::copy_n(m_buf.begin(), 9, p.begin());
        m_accepted.push_back(p);
        if (!m_expect || *m_expect != p) ++m_falseFrames;
        return;
    }
    m_buf[m_len++] = b;
    // The tenth byte is stored, then the frame is abandoned; that byte is not re-read as a start.
    if (m_len >= 10) {
        m_inFrame = false;
        ++m_dropped;
    }
}
