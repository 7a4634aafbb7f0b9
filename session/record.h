#pragma once
// The records of a session stream: what a recording, `oxidesk-decode` and
// `oxidesk-report` exchange. Qt-free; the line formats live in
// session_format.md beside this file.
//
// Times are seconds since the session started, on the monotonic clock, kept
// to the millisecond when written. Every record a writer emits has a time no
// earlier than the one before it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "monitor/decoder.h"

namespace session {

inline constexpr int kFormatVersion = 1;

// The longest time a stream carries: ten years of seconds. A reader
// refuses a later `t` (a clock gone wrong, or a damaged number) and a writer
// will not write one, so every `t` a consumer sees fits its arithmetic.
inline constexpr double kMaxSeconds = 10 * 365.25 * 86400;

// No byte for longer than this is a silence: the watchdog's "Err" time
// (eleven 100 ms ticks).
inline constexpr double kSilenceSeconds = 1.1;

struct SessionHeader {
    int format = kFormatVersion;
    std::string start;    // UTC, ISO 8601 with milliseconds: 2026-12-13T00:34:40.123Z
    std::string program;  // "oxidesk", "oxidesk-decode"
    std::string version;
    std::string com;     // "COM1"; empty for a file or standard input
    std::string device;  // the device path, or the input file's name
    std::string byId;    // stable /dev/serial/by-id name; empty when there is none
};

struct FrameRecord {
    double t = 0;
    uint64_t frame = 0;    // 1-based count of decoded frames in the session
    FrameReading reading;  // exactly what the decoder produced for this frame
};

enum class EventKind : uint8_t {
    Opened,    // the port was opened (device)
    Closed,    // the port was closed by the operator or at the end of a run
    HangUp,    // the device went away (device)
    Reopened,  // the pinned device came back (device; seconds: how long it was gone)
    Silence,   // bytes flowed again, or the run ended, after a silence (seconds: its length)
    Dropped,   // the framer dropped frames during the last second (frames: how many)
};

const char* EventName(
    EventKind kind);  // "opened", "closed", "hangup", "reopened", "silence", "dropped"
std::optional<EventKind> EventFromName(const std::string& name);

struct EventRecord {
    double t = 0;
    EventKind kind = EventKind::Opened;
    double seconds = 0;   // Silence, Reopened
    uint64_t frames = 0;  // Dropped
    std::string device;   // Opened, HangUp, Reopened
};

// The status words the decoder writes, in a fixed order for tables.
inline constexpr std::array<const char*, 5> kStatusNames = {"No Sensor", "No Finger", "Motion",
                                                            "No Signal", "Measuring"};
int StatusIndexOf(const std::string& status);  // -1 when it is none of them

// The same for the decoder's static status texts, at the line rate: the
// last text seen is remembered, and a stream's frames mostly repeat it.
class StatusLookup {
  public:
    int operator()(const char* status) {
        if (status != m_text) {
            m_text = status;
            m_index = StatusIndexOf(std::string(status));
        }
        return m_index;
    }

  private:
    const char* m_text = nullptr;
    int m_index = -1;
};

struct FigureStats {
    uint64_t count = 0;  // frames that showed a figure
    uint32_t min = 0;
    uint32_t max = 0;
    double sum = 0;
    double Mean() const { return count != 0 ? sum / static_cast<double>(count) : 0.0; }
    void Add(uint32_t value);
};

struct SessionSummary {
    double t = 0;  // when the session ended
    uint64_t frames = 0;
    uint64_t dropped = 0;
    // Frames the link's own (re)open cut off: counted apart, never charged
    // to the drop rate.
    uint64_t partialAtOpen = 0;
    uint64_t bytes = 0;
    uint64_t silences = 0;
    double silenceSeconds = 0;
    uint64_t hangups = 0;
    double hangupSeconds = 0;  // time spent without the device, reopened or not
    bool deviceLost = false;   // the session ended while its device was gone
    std::array<double, kStatusNames.size()> statusSeconds{};
    FigureStats hr;
    FigureStats spo2;
};

// One line of the stream, in the order it is written.
using Record = std::variant<SessionHeader, FrameRecord, EventRecord, SessionSummary>;

}  // namespace session
