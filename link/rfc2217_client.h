#pragma once
// The client's side of a Telnet connection to a serial device server with
// the COM-PORT-OPTION (RFC 2217): which options it asks for and agrees to,
// the line settings it requests, and which of them the server acknowledged.
// It only makes bytes to send and reads the filter's events; the socket is
// network_port's.
//
// Options: BINARY and SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION from our
// side; every other option the server offers or asks for is refused, once
// per option and direction, so a server that keeps asking cannot make us
// send without end (RFC 854's rule against acknowledging loops, plus a
// bound on everything sent in reply).
//
// Settings (sent once the server said DO COM-PORT-OPTION): 38400 baud, 8
// data bits, no parity, 1 stop bit, no flow control either way, DTR and RTS
// off, then a purge of both buffers. A server answers each with the command
// code plus 100, in any order; each answer is matched by its code (and, for
// the several SET-CONTROL requests, by its value).
#include <cstdint>
#include <string>
#include <vector>

#include "telnet_filter.h"

namespace rfc2217 {

// Client-to-server command codes; the server answers with code + 100.
inline constexpr uint8_t kSetBaudRate = 1;
inline constexpr uint8_t kSetDataSize = 2;
inline constexpr uint8_t kSetParity = 3;
inline constexpr uint8_t kSetStopSize = 4;
inline constexpr uint8_t kSetControl = 5;
inline constexpr uint8_t kPurgeData = 12;
inline constexpr uint8_t kServerOffset = 100;

// SET-CONTROL values.
inline constexpr uint8_t kControlNoFlowOutbound = 1;
inline constexpr uint8_t kControlDtrOff = 9;
inline constexpr uint8_t kControlRtsOff = 12;
inline constexpr uint8_t kControlNoFlowInbound = 14;
inline constexpr uint8_t kPurgeBoth = 3;
inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kStopSizeOne = 1;

class Client : public telnet::Listener {
public:
    explicit Client(uint32_t baudRate = 38400);

    // The opening offers: WILL/DO BINARY, WILL/DO SUPPRESS-GO-AHEAD, WILL
    // COM-PORT-OPTION. Queued for TakeOutput.
    void Start();
    // The settings requests; queued once, and only after the server agreed
    // to the COM-PORT-OPTION.
    void SendSettings();
    // DTR off and a purge, for a link being closed (ShutdownPort's CLRDTR
    // and PurgeComm). Nothing when the option was never agreed.
    void SendClosing();

    // Bytes to write to the server since the last call.
    std::vector<uint8_t> TakeOutput();

    bool ComPortAgreed() const { return m_bComPortAgreed; }
    bool ComPortRefused() const { return m_bComPortRefused; }
    bool SettingsSent() const { return m_bSettingsSent; }
    bool AllAcknowledged() const;
    // Acknowledgements received so far (grows while the connection lives).
    int AcknowledgedCount() const;
    // "acknowledged: baud 38400, data size 8, …; unanswered: DTR off, RTS
    // off", or why nothing was asked ("server refused COM-PORT-OPTION").
    std::string Describe() const;

    // telnet::Listener
    void OnNegotiation(uint8_t verb, uint8_t option) override;
    void OnSubnegotiation(uint8_t option, const uint8_t* payload, size_t size,
                          size_t dropped) override;

    // Everything sent in reply to the server is capped at this many bytes per
    // connection.
    static constexpr size_t kMaxReplyBytes = 2048;

private:
    struct Request {
        uint8_t command = 0;
        std::vector<uint8_t> value;  // as sent (big-endian for the baud rate)
        const char* what = "";       // "baud rate"
        bool acknowledged = false;
        std::vector<uint8_t> answer;
    };
    struct OptionState {
        bool us = false;         // we do it (after WILL accepted by DO)
        bool them = false;       // they do it
        bool usAsked = false;    // our WILL is pending
        bool themAsked = false;  // our DO is pending
        bool refusedUs = false;  // a WONT in answer to DO already sent
        bool refusedThem = false;
    };

    void Queue(std::initializer_list<uint8_t> bytes);
    void Reply(uint8_t verb, uint8_t option);
    void QueueSubnegotiation(uint8_t command, const std::vector<uint8_t>& value);
    static bool WeMay(uint8_t option);
    static bool TheyMay(uint8_t option);

    uint32_t m_dwBaudRate;
    OptionState m_options[256];
    std::vector<Request> m_requests;
    std::vector<uint8_t> m_out;
    size_t m_nReplyBytes = 0;
    bool m_bComPortAgreed = false;
    bool m_bComPortRefused = false;
    bool m_bSettingsSent = false;
};

}  // namespace rfc2217
