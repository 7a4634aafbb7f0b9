// The Telnet filter and the RFC 2217 client without a socket: bytes in,
// data and events out, and the replies the client makes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rfc2217_client.h"
#include "telnet_filter.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace telnet;

// Formats bytes as lowercase two-digit hex separated by single spaces, for example {0x6b, 0x30}
// gives "6b 30", and empty input gives "". The buffer two holds a space, two digits and the
// terminator.
std::string Hex(const uint8_t* data, size_t size) {
    std::string text;
    char two[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%s%02x", i == 0 ? "" : " ", data[i]);
        text += two;
    }
    return text;
}

// Writes every event as text, so that a row can spell out what it expects.
class Recorder : public Listener {
public:
    // Any verb other than WILL, WONT or DO prints as DONT.
    void OnNegotiation(uint8_t verb, uint8_t option) override {
        const char* name = verb == kWill ? "WILL" : verb == kWont ? "WONT" : verb == kDo ? "DO" : "DONT";
        Add(std::string(name) + " " + std::to_string(option));
    }
    void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t size,
                          size_t dropped) override {
        // dropped counts payload bytes the filter did not deliver; it is appended as " +N" only
        // when nonzero.
        std::string text = "SB " + std::to_string(option) + " [" + Hex(payload, size) + "]";
        if (dropped != 0) text += " +" + std::to_string(dropped);
        Add(text);
    }
    void OnCommand(uint8_t command) override { Add("CMD " + std::to_string(command)); }

    std::string events;

private:
    // Joins events with ';' and no leading separator, so an empty string means no events at all.
    void Add(const std::string& e) { events += (events.empty() ? "" : ";") + e; }
};

struct Stripped {
    Bytes data;
    std::string events;
};

// Feeds input in pieces cut at the given offsets.
Stripped StripInPieces(const Bytes& input, const std::vector<size_t>& cuts) {
    // A single Filter lives across all pieces, so any state left at a cut carries into the next
    // piece.
    Recorder recorder;
    Filter filter(&recorder);
    Stripped out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    // The input size is added as the last end so the tail after the final cut is fed too; cuts
    // must rise and stay within the input. With no cuts this is one whole piece.
    ends.push_back(input.size());
    for (size_t end : ends) {
        // Each piece is a fresh copy because the data is read back from the piece after Strip.
        Bytes piece(input.begin() + static_cast<long>(from), input.begin() + static_cast<long>(end));
        const size_t kept = filter.Strip(piece.data(), piece.size());
        // Only the first kept bytes of the piece are taken as line data, since Strip's return
        // value counts the bytes left at the front.
        out.data.insert(out.data.end(), piece.begin(), piece.begin() + static_cast<long>(kept));
        from = end;
    }
    out.events = recorder.events;
    return out;
}

struct FilterRow {
    std::string name;
    Bytes input;
    Bytes data;
    std::string events;
};

void PrintTo(const FilterRow& row, std::ostream* os) { *os << row.name; }

Bytes Repeat(const Bytes& unit, size_t times) {
    Bytes all;
    for (size_t i = 0; i < times; ++i) all.insert(all.end(), unit.begin(), unit.end());
    return all;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class TelnetFilterTable : public testing::TestWithParam<FilterRow> {};

// Whole, one byte at a time, and cut once at every position: the same data
// and the same events every way.
TEST_P(TelnetFilterTable, GivesTheLineBytesAndTheEventsHoweverTheReadsAreCut) {
    const FilterRow& row = GetParam();
    const Stripped whole = StripInPieces(row.input, {});
    // Comparing hex strings makes a failure show readable bytes.
    EXPECT_EQ(Hex(whole.data.data(), whole.data.size()), Hex(row.data.data(), row.data.size()));
    EXPECT_EQ(whole.events, row.events);

    std::vector<size_t> everyByte;
    // Cuts at 1 through size-1 feed every byte on its own.
    for (size_t i = 1; i < row.input.size(); ++i) everyByte.push_back(i);
    const Stripped bytewise = StripInPieces(row.input, everyByte);
    EXPECT_EQ(bytewise.data, row.data) << "fed one byte at a time";
    EXPECT_EQ(bytewise.events, row.events) << "fed one byte at a time";

    // The size bound limits the number of full re-runs; every row in this table is under 200
    // bytes, the longest being 154.
    for (size_t cut = 1; cut < row.input.size() && row.input.size() < 200; ++cut) {
        const Stripped two = StripInPieces(row.input, {cut});
        // ASSERT stops at the first bad cut so one fault does not repeat for every position.
        ASSERT_EQ(two.data, row.data) << "cut at " << cut;
        ASSERT_EQ(two.events, row.events) << "cut at " << cut;
    }
}

// Contains no 0xFF, so the filter has nothing to remove.
const Bytes kFrame = {0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43, 0xFB};

// Traces: in the overlong row the payload after option 44 is 0x64 plus 99 bytes of 0x41, 100 bytes
// in all; the event keeps 64 (0x64 and 63 of 0x41) and reports the other 36 as dropped. In the row
// without SE, IAC WILL 0 closes the open subnegotiation without an SB event, then 0x0A is data
// again. In the endless row the subnegotiation is never closed, so neither data nor an event
// follows 0x01.
INSTANTIATE_TEST_SUITE_P(
    Telnet, TelnetFilterTable,
    testing::Values(
        FilterRow{"plain_frame_passes_unchanged", kFrame, kFrame, ""},
        FilterRow{"doubled_iac_is_one_data_byte", {0xFA, 0xFF, 0xFF, 0x01, 0xFB}, {0xFA, 0xFF, 0x01, 0xFB}, ""},
        FilterRow{"run_of_doubled_iacs", Repeat({0xFF, 0xFF}, 40), Repeat({0xFF}, 40), ""},
        FilterRow{"negotiation_between_data_bytes",
                  {0x01, 0xFF, 0xFB, 0x03, 0x02, 0xFF, 0xFE, 0x01, 0x03},
                  {0x01, 0x02, 0x03},
                  "WILL 3;DONT 1"},
        FilterRow{"notify_modemstate_inside_a_frame",
                  Cat({{0xFA, 0x12, 0x34}, {0xFF, 0xFA, 44, 107, 0x30, 0xFF, 0xF0}, {0x00, 0xFB}}),
                  {0xFA, 0x12, 0x34, 0x00, 0xFB},
                  "SB 44 [6b 30]"},
        FilterRow{"iac_doubled_inside_a_subnegotiation",
                  {0xFF, 0xFA, 44, 101, 0x00, 0xFF, 0xFF, 0x96, 0x00, 0xFF, 0xF0, 0x07},
                  {0x07},
                  "SB 44 [65 00 ff 96 00]"},
        FilterRow{"subnegotiation_of_an_unknown_option",
                  {0x05, 0xFF, 0xFA, 200, 1, 2, 3, 0xFF, 0xF0, 0x06},
                  {0x05, 0x06},
                  "SB 200 [01 02 03]"},
        FilterRow{"other_commands_vanish", {0xFF, 0xF1, 0x41, 0xFF, 0xF9, 0x42, 0xFF, 0xF2}, {0x41, 0x42},
                  "CMD 241;CMD 249;CMD 242"},
        FilterRow{"overlong_subnegotiation_keeps_its_head_and_counts_the_rest",
                  Cat({{0xFF, 0xFA, 44, 100}, Repeat({0x41}, 99), {0xFF, 0xF0, 0x09}}),
                  {0x09},
                  "SB 44 [64 " + Hex(Repeat({0x41}, 63).data(), 63) + "] +36"},
        FilterRow{"subnegotiation_without_se_ends_at_the_next_command",
                  {0xFF, 0xFA, 44, 106, 0x01, 0xFF, 0xFB, 0x00, 0x0A},
                  {0x0A},
                  "WILL 0"},
        FilterRow{"endless_subnegotiation_swallows_what_follows",
                  Cat({{0x01, 0xFF, 0xFA, 44}, Repeat({0xFA, 0x11, 0xFB}, 50)}),
                  {0x01},
                  ""},
        FilterRow{"se_outside_a_subnegotiation_is_a_command", {0x01, 0xFF, 0xF0, 0x02}, {0x01, 0x02}, "CMD 240"},
        FilterRow{"ser2net_greeting_then_data",
                  {0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE, 0x01, 0xFF, 0xFD,
                   0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C, 0xFF, 0xFA, 0x2C, 0x6B, 0x00, 0xFF, 0xF0,
                   0xFA, 0x01, 0xFF, 0xFF, 0xFB},
                  {0xFA, 0x01, 0xFF, 0xFB},
                  "WILL 3;DO 3;WILL 1;DONT 1;DO 0;WILL 0;DO 44;SB 44 [6b 00]"}),
    [](const auto& info) { return info.param.name; });

// ---- The client's negotiation ---------------------------------------------

Bytes Feed(rfc2217::Client& client, const Bytes& fromServer) {
    // A new Filter per call means filter state does not survive between Feed calls, so each chunk
    // must hold whole commands; stripped data is discarded and only the client's events matter.
    Filter filter(&client);
    // Strip rewrites its buffer, so it works on a copy of the const input.
    Bytes copy = fromServer;
    filter.Strip(copy.data(), copy.size());
    // Returns whatever TakeOutput hands over after this chunk; callers take Start's offers out
    // first so they are not counted here.
    return client.TakeOutput();
}

// Builds a server answer as the tests expect it: command plus 100, the value with each 0xFF
// doubled, then IAC SE. For example ComPortAnswer(1, {0x00, 0x00, 0x96, 0x00}) puts 101 after the
// option and the value 0x9600, which is 38400.
Bytes ComPortAnswer(uint8_t command, const Bytes& value) {
    Bytes b = {kIac, kSb, kOptionComPort, static_cast<uint8_t>(command + 100)};
    for (uint8_t v : value) {
        b.push_back(v);
        if (v == kIac) b.push_back(kIac);
    }
    b.push_back(kIac);
    b.push_back(kSe);
    return b;
}

TEST(Rfc2217Client, OffersTheOptionsAndRefusesOnlyWhatWasNotAsked) {
    rfc2217::Client client;
    // Start queues WILL and DO for options 0 and 3 and WILL 44, in that order.
    client.Start();
    EXPECT_EQ(client.TakeOutput(),
              (Bytes{kIac, kWill, 0, kIac, kDo, 0, kIac, kWill, 3, kIac, kDo, 3, kIac, kWill, 44}));
    // What ser2net answers: everything we asked, plus an offer to echo.
    const Bytes replies =
        Feed(client, {0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE, 0x01, 0xFF,
                      0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C});
    // Of everything fed, only the unrequested WILL 1 draws a reply.
    EXPECT_EQ(replies, (Bytes{kIac, kDont, kOptionEcho})) << "agreements are not acknowledged again";
    EXPECT_TRUE(client.ComPortAgreed());
}

TEST(Rfc2217Client, AServerThatKeepsAskingGetsABoundedAnswer) {
    rfc2217::Client client;
    client.Start();
    client.TakeOutput();
    // 1000 identical DO 24 requests must draw exactly one WONT 24.
    EXPECT_EQ(Feed(client, Repeat({kIac, kDo, 24}, 1000)), (Bytes{kIac, kWont, 24}))
        << "one refusal per option";
    size_t sent = 0;
    // 5000 rounds of toggling options 0 and 3; the bytes replied across all rounds must together
    // stay within kMaxReplyBytes.
    for (int i = 0; i < 5000; ++i) {
        sent += Feed(client, {kIac, kWill, 0, kIac, kWont, 0, kIac, kDo, 3, kIac, kDont, 3}).size();
    }
    EXPECT_LE(sent, rfc2217::Client::kMaxReplyBytes);
}

TEST(Rfc2217Client, SettingsWaitForTheAgreementAndAreEscaped) {
    // 0x00FFFF00 is 00 FF FF 00 in network order, so both FF bytes are doubled in the baud frame
    // below.
    rfc2217::Client client(0x00FFFF00);  // a rate whose bytes hold 0xFF
    client.Start();
    client.TakeOutput();
    // Called before any DO 44 arrives, so it must queue nothing.
    client.SendSettings();
    EXPECT_TRUE(client.TakeOutput().empty()) << "nothing before DO COM-PORT-OPTION";
    Feed(client, {kIac, kDo, 44});
    // After DO 44 the same call sends the settings: the baud frame (command 1) first and the purge
    // (command 12, value 3) last.
    client.SendSettings();
    const Bytes out = client.TakeOutput();
    const Bytes baud = {kIac, kSb, 44, 1, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, kIac, kSe};
    ASSERT_GE(out.size(), baud.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(baud.size())), baud);
    const Bytes purge = {kIac, kSb, 44, 12, 3, kIac, kSe};
    EXPECT_EQ(Bytes(out.end() - static_cast<long>(purge.size()), out.end()), purge) << "the purge goes last";
}

struct AckRow {
    std::string name;
    Bytes answers;
    std::string described;
};

void PrintTo(const AckRow& row, std::ostream* os) { *os << row.name; }

class Rfc2217Acks : public testing::TestWithParam<AckRow> {};

TEST_P(Rfc2217Acks, EachAnswerIsMatchedByItsCode) {
    rfc2217::Client client;
    client.Start();
    Feed(client, {kIac, kDo, 44});
    client.SendSettings();
    // Discards the settings just sent so only the answers fed next reach Describe.
    client.TakeOutput();
    Feed(client, GetParam().answers);
    EXPECT_EQ(client.Describe(), GetParam().described);
}

// Value 0x00009600, that is 38400.
const Bytes kBaudAck = ComPortAnswer(1, {0x00, 0x00, 0x96, 0x00});

// Describe lists the acknowledged settings in a fixed order whatever order the answers arrive in,
// then the unanswered ones. Answers to command 5 are told apart by value: 1, 14, 9 and 12
// acknowledge outbound flow, inbound flow, DTR and RTS, and 8 also counts as acknowledging DTR.
// Answers 6 and 7 and value 6 under command 5 acknowledge nothing. A reported rate is shown as
// reported, so 0x2580 appears as 9600 though 38400 was asked.
INSTANTIATE_TEST_SUITE_P(
    Rfc2217, Rfc2217Acks,
    testing::Values(
        AckRow{"all_in_order",
               Cat({kBaudAck, ComPortAnswer(2, {8}), ComPortAnswer(3, {1}), ComPortAnswer(4, {1}),
                    ComPortAnswer(5, {1}), ComPortAnswer(5, {14}), ComPortAnswer(5, {9}),
                    ComPortAnswer(5, {12}), ComPortAnswer(12, {3})}),
               "acknowledged: baud rate 38400, data size, parity, stop size, no outbound flow "
               "control, no inbound flow control, DTR off, RTS off, purge"},
        // ser2net on a pseudo-terminal: purge first, no answer to the modem lines.
        AckRow{"out_of_order_and_without_the_modem_lines",
               Cat({ComPortAnswer(12, {3}), kBaudAck, ComPortAnswer(2, {8}), ComPortAnswer(3, {1}),
                    ComPortAnswer(4, {1}), ComPortAnswer(5, {1})}),
               "acknowledged: baud rate 38400, data size, parity, stop size, no outbound flow "
               "control, purge; unanswered: no inbound flow control, DTR off, RTS off"},
        AckRow{"control_answers_in_reverse_order",
               Cat({ComPortAnswer(5, {12}), ComPortAnswer(5, {9}), ComPortAnswer(5, {14}),
                    ComPortAnswer(5, {1})}),
               "acknowledged: no outbound flow control, no inbound flow control, DTR off, RTS "
               "off; unanswered: baud rate, data size, parity, stop size, purge"},
        AckRow{"a_reported_rate_other_than_asked_is_shown",
               ComPortAnswer(1, {0x00, 0x00, 0x25, 0x80}),
               "acknowledged: baud rate 9600; unanswered: data size, parity, stop size, no "
               "outbound flow control, no inbound flow control, DTR off, RTS off, purge"},
        AckRow{"notifications_and_a_break_report_answer_nothing",
               Cat({ComPortAnswer(6, {0x60}), ComPortAnswer(7, {0x30}), ComPortAnswer(5, {6})}),
               "acknowledged: none; unanswered: baud rate, data size, parity, stop size, no "
               "outbound flow control, no inbound flow control, DTR off, RTS off, purge"},
        AckRow{"dtr_answered_with_its_state_on",
               ComPortAnswer(5, {8}),
               "acknowledged: DTR off; unanswered: baud rate, data size, parity, stop size, no "
               "outbound flow control, no inbound flow control, RTS off, purge"}),
    [](const auto& info) { return info.param.name; });

TEST(Rfc2217Client, AServerThatRefusesTheOptionGetsNoSettings) {
    rfc2217::Client client;
    client.Start();
    client.TakeOutput();
    // DONT 44 marks the option refused, so SendSettings must queue nothing and Describe must say
    // the server keeps its own line settings.
    Feed(client, {kIac, kDont, 44});
    client.SendSettings();
    EXPECT_TRUE(client.TakeOutput().empty());
    EXPECT_TRUE(client.ComPortRefused());
    EXPECT_EQ(client.Describe(), "the server refused COM-PORT-OPTION; line settings are its own");
}

}  // namespace
