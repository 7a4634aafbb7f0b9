#pragma once
// Takes the Telnet framing (RFC 854, 855) out of a byte stream read from a
// device server, so that only the serial line's own bytes reach the ring.
// A doubled 0xFF is one data byte; option negotiation, other commands and
// subnegotiations go to a listener and never into the data. The state
// survives between calls, so a sequence split across reads at any byte is
// handled as if it had arrived whole.
//
// Memory is bounded whatever the server sends: a subnegotiation keeps its
// first kMaxSubnegotiation bytes and counts the rest; an endless one
// swallows everything after it, as the protocol says it must.
#include <cstddef>
#include <cstdint>

namespace telnet {

inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionEcho = 1;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
inline constexpr uint8_t kOptionComPort = 44;

inline constexpr size_t kMaxSubnegotiation = 64;

class Listener {
public:
    virtual ~Listener() = default;
    // verb is kWill, kWont, kDo or kDont.
    virtual void OnNegotiation(uint8_t verb, uint8_t option) = 0;
    // A complete subnegotiation, IAC SB option ... IAC SE, unescaped. size
    // is at most kMaxSubnegotiation; dropped counts the bytes beyond it.
    virtual void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t size,
                                  size_t dropped) = 0;
    // Any other command after IAC (NOP, GA, DM, AYT, …).
    virtual void OnCommand(uint8_t /*command*/) {}
};

class Filter {
public:
    explicit Filter(Listener* listener = nullptr) : m_pListener(listener) {}

    // Removes the framing from data[0, size) in place and returns how many
    // data bytes are left at its front.
    size_t Strip(uint8_t* data, size_t size);

    // Back to plain data, for a new connection.
    void Reset();

    // True while a command or subnegotiation is open (more bytes expected).
    bool InsideCommand() const { return m_state != State::Data; }

private:
    enum class State : uint8_t { Data, Iac, Option, SbOption, Sb, SbIac };

    void Byte(uint8_t byte, uint8_t* out, size_t& kept);

    Listener* m_pListener;
    State m_state = State::Data;
    uint8_t m_verb = 0;
    uint8_t m_sbOption = 0;
    uint8_t m_sb[kMaxSubnegotiation] = {};
    size_t m_sbSize = 0;
    size_t m_sbDropped = 0;
};

}  // namespace telnet
