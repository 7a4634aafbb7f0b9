/*
 * Applies the cutting rule to a backlog of tagged bytes. Cut drops everything from the first byte
 * that begins a hunting slot. Admit then goes on dropping later writes until a slot arrives that
 * starts hunting. Sent removes what went out and remembers its last tag, so Cut can tell whether
 * the head of the backlog continues a slot that is already on the line.
 */
#include "drop_gate.h"

void CDropGate::Admit(std::span<const PacedByte> bytes, std::deque<PacedByte>& backlog) {
    for (const PacedByte& b : bytes) {
        if (m_dropping) {
            if (b.tag == m_dropTag) continue;
            // A new slot that does not start hunting is dropped as a whole and counted. Dropping
            // then follows its tag.
            if (!StartsHunting(b.tag)) {
                // Resuming here would feed a receiver bytes that were made
                // for a state it is not in.
                m_dropTag = b.tag;
                ++m_slotsDropped;
                continue;
            }
            m_dropping = false;
        }
        backlog.push_back(b);
    }
}

void CDropGate::Sent(std::deque<PacedByte>& backlog, size_t n) {
    if (n == 0) return;
    m_haveSent = true;
    m_lastSentTag = backlog[n - 1].tag;
    backlog.erase(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(n));
}

void CDropGate::Cut(std::deque<PacedByte>& backlog) {
    for (size_t i = 0; i < backlog.size(); ++i) {
        // The first byte of the backlog begins a slot only if nothing has been sent yet or its tag
        // differs from the last one sent. For example, with last sent tag 7 and a backlog head of
        // 7, the head is the rest of a slot in flight, and it is kept.
        const bool slotStart = i == 0 ? !m_haveSent || backlog[0].tag != m_lastSentTag
                                      : backlog[i].tag != backlog[i - 1].tag;
        if (!slotStart || !StartsHunting(backlog[i].tag)) continue;
        for (size_t j = i; j < backlog.size(); ++j) {
            // Counts each change of tag from i to the end, so every slot removed is counted once.
            if (j == i || backlog[j].tag != backlog[j - 1].tag) ++m_slotsDropped;
        }
        m_dropping = true;
        m_dropTag = backlog.back().tag;
        backlog.erase(backlog.begin() + static_cast<std::ptrdiff_t>(i), backlog.end());
        return;
    }
}

// The dropped-slot count is kept across a replug. Only the state of the line is cleared.
void CDropGate::Reset() {
    m_haveSent = false;
    m_dropping = false;
}
