#include "telnet_filter.h"

namespace telnet {

void Filter::Reset() {
    m_state = State::Data;
    m_sbSize = 0;
    m_sbDropped = 0;
}

size_t Filter::Strip(uint8_t* data, size_t size) {
    size_t kept = 0;
    for (size_t i = 0; i < size; ++i) {
        if (m_state == State::Data && data[i] != kIac) {
            data[kept++] = data[i];
            continue;
        }
        Byte(data[i], data, kept);
    }
    return kept;
}

void Filter::Byte(uint8_t byte, uint8_t* out, size_t& kept) {
    switch (m_state) {
        case State::Data:
            m_state = State::Iac;  // only IAC comes here
            return;
        case State::Iac:
            if (byte == kIac) {
                out[kept++] = kIac;
                m_state = State::Data;
            } else if (byte == kWill || byte == kWont || byte == kDo || byte == kDont) {
                m_verb = byte;
                m_state = State::Option;
            } else if (byte == kSb) {
                m_state = State::SbOption;
            } else {
                m_state = State::Data;
                if (m_pListener != nullptr) m_pListener->OnCommand(byte);
            }
            return;
        case State::Option:
            m_state = State::Data;
            if (m_pListener != nullptr) m_pListener->OnNegotiation(m_verb, byte);
            return;
        case State::SbOption:
            m_sbOption = byte;
            m_sbSize = 0;
            m_sbDropped = 0;
            m_state = State::Sb;
            return;
        case State::Sb:
            if (byte == kIac) {
                m_state = State::SbIac;
                return;
            }
            break;
        case State::SbIac:
            if (byte == kSe) {
                m_state = State::Data;
                if (m_pListener != nullptr)
                    m_pListener->OnSubnegotiation(m_sbOption, m_sb, m_sbSize, m_sbDropped);
                return;
            }
            if (byte != kIac) {
                // IAC and anything but SE or IAC inside a subnegotiation is
                // malformed (RFC 855): the subnegotiation is dropped and the
                // byte read as the command it names, so that a server which
                // forgot its SE cannot swallow the rest of the stream.
                m_state = State::Iac;
                Byte(byte, out, kept);
                return;
            }
            m_state = State::Sb;
            break;  // a doubled IAC: one 0xFF of payload
    }
    if (m_sbSize < kMaxSubnegotiation) {
        m_sb[m_sbSize++] = byte;
    } else {
        ++m_sbDropped;
    }
}

}  // namespace telnet
