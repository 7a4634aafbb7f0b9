/*
 * Produces the client's side of Telnet option negotiation and RFC 2217 line settings as bytes
 * only: everything to send collects in m_out and leaves through TakeOutput. OnNegotiation keeps
 * per-option state in m_options and sets m_bComPortAgreed on DO COM-PORT-OPTION, after which
 * SendSettings records its requests in m_requests and queues them. OnSubnegotiation marks those
 * requests acknowledged from the server's answers, and AllAcknowledged, AcknowledgedCount and
 * Describe read that back.
 */
#include "rfc2217_client.h"

namespace rfc2217 {

using namespace telnet;

Client::Client(uint32_t baudRate) : m_dwBaudRate(baudRate) {}

bool Client::WeMay(uint8_t option) {
    // COM-PORT-OPTION is allowed from our side only; TheyMay leaves it out, so a server's WILL
    // COM-PORT-OPTION is refused.
    return option == kOptionBinary || option == kOptionSuppressGoAhead || option == kOptionComPort;
}

bool Client::TheyMay(uint8_t option) {
    return option == kOptionBinary || option == kOptionSuppressGoAhead;
}

void Client::Queue(std::initializer_list<uint8_t> bytes) {
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
}

void Client::Reply(uint8_t verb, uint8_t option) {
    // Only replies count against the cap; Start, settings and closing bytes do not. At three bytes
    // each, 2048 allows 682 replies, and later ones are dropped without a trace.
    if (m_nReplyBytes + 3 > kMaxReplyBytes) return;
    m_nReplyBytes += 3;
    Queue({kIac, verb, option});
}

void Client::Start() {
    for (uint8_t option : {kOptionBinary, kOptionSuppressGoAhead}) {
        // The asked flags mark these offers as pending, so the server's matching DO or WILL is
        // taken as the answer and not replied to.
        m_options[option].usAsked = true;
        m_options[option].themAsked = true;
        Queue({kIac, kWill, option, kIac, kDo, option});
    }
    m_options[kOptionComPort].usAsked = true;
    Queue({kIac, kWill, kOptionComPort});
}

// Value bytes equal to kIac are doubled inside the subnegotiation, so a value byte 255 goes out as
// 255, 255.
void Client::QueueSubnegotiation(uint8_t command, const std::vector<uint8_t>& value) {
    Queue({kIac, kSb, kOptionComPort, command});
    for (uint8_t b : value) {
        m_out.push_back(b);
        if (b == kIac) m_out.push_back(kIac);
    }
    Queue({kIac, kSe});
}

void Client::SendSettings() {
    // A second call, or one before the server agreed, queues nothing.
    if (m_bSettingsSent || !m_bComPortAgreed) return;
    m_bSettingsSent = true;
    const uint32_t b = m_dwBaudRate;
    const auto ask = [this](uint8_t command, std::vector<uint8_t> value, const char* what) {
        Request r;
        r.command = command;
        r.value = std::move(value);
        r.what = what;
        m_requests.push_back(std::move(r));
    };
    m_requests.clear();
    // Big-endian: 38400 is 0x9600 and goes out as 0, 0, 0x96, 0x00.
    ask(kSetBaudRate,
        {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 8),
         static_cast<uint8_t>(b)},
        "baud rate");
    ask(kSetDataSize, {8}, "data size");
    ask(kSetParity, {kParityNone}, "parity");
    ask(kSetStopSize, {kStopSizeOne}, "stop size");
    ask(kSetControl, {kControlNoFlowOutbound}, "no outbound flow control");
    ask(kSetControl, {kControlNoFlowInbound}, "no inbound flow control");
    ask(kSetControl, {kControlDtrOff}, "DTR off");
    ask(kSetControl, {kControlRtsOff}, "RTS off");
    // Last, so that nothing the old settings let in survives it.
    ask(kPurgeData, {kPurgeBoth}, "purge");
    for (const Request& r : m_requests) QueueSubnegotiation(r.command, r.value);
}

void Client::SendClosing() {
    if (!m_bComPortAgreed) return;
    QueueSubnegotiation(kSetControl, {kControlDtrOff});
    QueueSubnegotiation(kPurgeData, {kPurgeBoth});
}

std::vector<uint8_t> Client::TakeOutput() {
    std::vector<uint8_t> out;
    out.swap(m_out);
    return out;
}

// False before SendSettings, so an empty request list never reads as all acknowledged.
bool Client::AllAcknowledged() const {
    if (!m_bSettingsSent) return false;
    for (const Request& r : m_requests) {
        if (!r.acknowledged) return false;
    }
    return true;
}

int Client::AcknowledgedCount() const {
    int n = 0;
    for (const Request& r : m_requests) n += r.acknowledged ? 1 : 0;
    return n;
}

std::string Client::Describe() const {
    if (m_bComPortRefused) return "the server refused COM-PORT-OPTION; line settings are its own";
    if (!m_bSettingsSent) return "the server did not agree to COM-PORT-OPTION; line settings are its own";
    std::string acked;
    std::string unanswered;
    for (const Request& r : m_requests) {
        std::string& list = r.acknowledged ? acked : unanswered;
        if (!list.empty()) list += ", ";
        list += r.what;
        // The server's answer carries the rate it set, decoded big-endian like the request.
        if (r.acknowledged && r.command == kSetBaudRate && r.answer.size() == 4) {
            const uint32_t rate = (uint32_t{r.answer[0]} << 24) | (uint32_t{r.answer[1]} << 16) |
                                  (uint32_t{r.answer[2]} << 8) | r.answer[3];
            list += " " + std::to_string(rate);
        }
    }
    std::string text = "acknowledged: " + (acked.empty() ? std::string("none") : acked);
    if (!unanswered.empty()) text += "; unanswered: " + unanswered;
    return text;
}

// RFC 854's rule, kept by remembering what we asked: answer only a change
// of state, never confirm a state already in force.
void Client::OnNegotiation(uint8_t verb, uint8_t option) {
    OptionState& s = m_options[option];
    switch (verb) {
        case kWill:
            if (TheyMay(option)) {
                // No reply when our own DO is pending: the WILL answers it, and answering again
                // would start a loop.
                if (!s.them && !s.themAsked) Reply(kDo, option);
                s.them = true;
                s.themAsked = false;
            } else if (!s.refusedThem) {
                s.refusedThem = true;
                Reply(kDont, option);
            }
            break;
        case kWont:
            if (s.them && !s.themAsked) Reply(kDont, option);
            s.them = false;
            s.themAsked = false;
            break;
        case kDo:
            if (WeMay(option)) {
                if (!s.us && !s.usAsked) Reply(kWill, option);
                s.us = true;
                s.usAsked = false;
                if (option == kOptionComPort) {
                    m_bComPortAgreed = true;
                    m_bComPortRefused = false;
                }
            } else if (!s.refusedUs) {
                s.refusedUs = true;
                Reply(kWont, option);
            }
            break;
        case kDont:
            if (s.us && !s.usAsked) Reply(kWont, option);
            s.us = false;
            s.usAsked = false;
            if (option == kOptionComPort && !m_bComPortAgreed) m_bComPortRefused = true;
            break;
        default:
            break;
    }
}

void Client::OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t size,
                              size_t /*dropped*/) {
    // Server answers carry the command code plus 100, so 101 becomes kSetBaudRate; a first byte
    // below 100 is not an answer and is ignored.
    if (option != kOptionComPort || size == 0 || payload[0] < kServerOffset) return;
    const uint8_t command = static_cast<uint8_t>(payload[0] - kServerOffset);
    const std::vector<uint8_t> value(payload + 1, payload + size);
    // The several SET-CONTROL requests share a code. The value tells them
    // apart; a server that answers with another value of the same group
    // (it reports what it set) answers the oldest open request of that
    // group, and a report of, say, the break state answers none of them.
    const auto group = [](const std::vector<uint8_t>& v) {
        // Groups SET-CONTROL values by what they control: an answer of 8 falls in group 2 with the
        // DTR-off request (9) and acknowledges it.
        const uint8_t x = v.empty() ? 0 : v[0];
        if (x <= 3) return 0;    // outbound flow control
        if (x <= 6) return 1;    // break
        if (x <= 9) return 2;    // DTR
        if (x <= 12) return 3;   // RTS
        return 4;                // inbound flow control
    };
    Request* match = nullptr;
    for (Request& r : m_requests) {
        if (r.acknowledged || r.command != command) continue;
        // An exact value match ends the search; a group match is kept but scanning goes on, so a
        // later request with the exact value still wins.
        if (command != kSetControl || r.value == value) {
            match = &r;
            break;
        }
        if (match == nullptr && group(r.value) == group(value)) match = &r;
    }
    if (match == nullptr) return;  // a notification or something never asked
    // The answer is stored so that Describe can report what the server actually set.
    match->acknowledged = true;
    match->answer = value;
}

}  // namespace rfc2217
