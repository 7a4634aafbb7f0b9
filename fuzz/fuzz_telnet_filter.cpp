// The Telnet filter against a model written here from RFC 854/855 that
// reads the whole input at once, while the filter is fed the same bytes cut
// into reads of random sizes. Both must give the same data bytes and the
// same events, whatever the cuts; the RFC 2217 client fed with those events
// must stay within its reply budget.
//
// Input: a seed byte for the read sizes, then the stream from the server.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "link/rfc2217_client.h"
#include "link/telnet_filter.h"

namespace {

using namespace telnet;

struct Events : Listener {
    void OnNegotiation(uint8_t verb, uint8_t option) override {
        text += 'N';
        text += static_cast<char>(verb);
        text += static_cast<char>(option);
        if (next != nullptr) next->OnNegotiation(verb, option);
    }
    void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t size, size_t dropped) override {
        FUZZ_CHECK(size <= kMaxSubnegotiation);
        FUZZ_CHECK(dropped == 0 || size == kMaxSubnegotiation);
        text += 'S';
        text += static_cast<char>(option);
        text.append(reinterpret_cast<const char*>(payload), size);
        text += std::to_string(dropped);
        text += '.';
        if (next != nullptr) next->OnSubnegotiation(option, payload, size, dropped);
    }
    void OnCommand(uint8_t command) override {
        text += 'C';
        text += static_cast<char>(command);
    }
    std::string text;
    Listener* next = nullptr;
};

// Index-based reading of the whole stream; a sequence cut off by the end
// of the input yields nothing.
void Model(const uint8_t* in, size_t n, std::string& data, Events& events) {
    size_t i = 0;
    bool afterIac = false;  // the next byte follows an IAC
    while (i < n) {
        if (!afterIac) {
            const uint8_t b = in[i++];
            if (b != kIac) data += static_cast<char>(b);
            else afterIac = true;
            continue;
        }
        afterIac = false;
        const uint8_t c = in[i++];
        if (c == kIac) {
            data += static_cast<char>(kIac);
        } else if (c >= kWill && c <= kDont) {
            if (i >= n) return;
            events.OnNegotiation(c, in[i++]);
        } else if (c == kSb) {
            if (i >= n) return;
            const uint8_t option = in[i++];
            std::vector<uint8_t> payload;
            for (;;) {
                if (i >= n) return;
                const uint8_t x = in[i++];
                if (x != kIac) {
                    payload.push_back(x);
                    continue;
                }
                if (i >= n) return;
                const uint8_t y = in[i];
                if (y == kIac) {
                    payload.push_back(kIac);
                    ++i;
                } else if (y == kSe) {
                    ++i;
                    const size_t kept = payload.size() < kMaxSubnegotiation ? payload.size() : kMaxSubnegotiation;
                    events.OnSubnegotiation(option, payload.data(), kept, payload.size() - kept);
                    break;
                } else {
                    afterIac = true;  // malformed: y is read as a command
                    break;
                }
            }
        } else {
            events.OnCommand(c);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader reader(data, size);
    uint32_t seed = reader.U8() | 1u;
    const uint8_t* stream = reader.Rest();
    const size_t n = reader.Remaining();

    std::string modelData;
    Events modelEvents;
    Model(stream, n, modelData, modelEvents);

    rfc2217::Client client;
    client.Start();
    const size_t opening = client.TakeOutput().size();
    Events events;
    events.next = &client;
    Filter filter(&events);
    std::string got;
    std::vector<uint8_t> piece;
    size_t sent = 0;
    for (size_t at = 0; at < n;) {
        seed = seed * 1103515245u + 12345u;
        const size_t len = std::min<size_t>(n - at, 1 + (seed >> 16) % 23);
        piece.assign(stream + at, stream + at + len);
        const size_t kept = filter.Strip(piece.data(), piece.size());
        FUZZ_CHECK(kept <= len);
        got.append(reinterpret_cast<const char*>(piece.data()), kept);
        if (client.ComPortAgreed()) client.SendSettings();
        sent += client.TakeOutput().size();
        at += len;
    }
    FUZZ_CHECK(got == modelData);
    FUZZ_CHECK(events.text == modelEvents.text);
    // Replies are capped; the settings (at most 12 bytes each, escaped) go once.
    FUZZ_CHECK(sent <= rfc2217::Client::kMaxReplyBytes + 9 * 16);
    (void)opening;
    return 0;
}
