// The session reader on any bytes, read as JSON Lines, as CSV and as a raw
// capture: it never crashes, never hands over a record out of the stream's
// own order (a header first and once, `t` in range and never going back, a
// summary last and once), and a line it accepts means the same when written
// again and read back. The input's first sixteen bytes are also two doubles,
// huge, tiny or not numbers at all, written as an event's times: the writer
// writes a whole line the reader takes back, or refuses the record.
//
// Input: the file's bytes.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "session/line_format.h"
#include "session/session_reader.h"

namespace {

class Check : public session::RecordHandler {
  public:
    explicit Check(bool raw) : m_raw(raw) {}
    void OnHeader(const session::SessionHeader&) override {
        FUZZ_CHECK(summaries == 0 && headers == 0 && frames == 0 && events == 0);
        ++headers;
    }
    void OnFrame(const session::FrameRecord& f) override {
        FUZZ_CHECK(summaries == 0);
        FUZZ_CHECK(f.reading.status != nullptr && f.reading.arrows != nullptr);
        InOrder(f.t);
        ++frames;
    }
    void OnEvent(const session::EventRecord& e) override {
        FUZZ_CHECK(summaries == 0);
        InOrder(e.t);
        ++events;
    }
    void OnSummary(const session::SessionSummary&) override { ++summaries; }
    int summaries = 0;
    int headers = 0;
    uint64_t frames = 0;
    uint64_t events = 0;

  private:
    void InOrder(double t) {
        // A stream's records come after its header; a capture has none.
        FUZZ_CHECK(m_raw || headers == 1);
        FUZZ_CHECK(t >= m_lastT && t <= session::kMaxSeconds);
        m_lastT = t;
    }
    bool m_raw;
    double m_lastT = 0;
};

// Times written and read back: a whole line within a millisecond, or no line.
void RoundTripTimes(const uint8_t* data, size_t size) {
    if (size < 16) return;
    session::EventRecord e;
    std::memcpy(&e.t, data, sizeof e.t);
    std::memcpy(&e.seconds, data + 8, sizeof e.seconds);
    e.kind = session::EventKind::Reopened;
    e.device = "/dev/ttyUSB0";
    const auto carried = [](double s) {
        const double ms = std::round(s * 1000.0) / 1000.0;
        return ms >= 0 && ms <= session::kMaxSeconds;
    };
    const bool writable = carried(e.t) && carried(e.seconds);
    FUZZ_CHECK(session::Writable(e) == writable);
    for (const auto format : {session::StreamFormat::JsonLines, session::StreamFormat::Csv}) {
        std::string line;
        FUZZ_CHECK(session::AppendLine(line, e, format) == writable);
        if (!writable) {
            FUZZ_CHECK(line.empty());
            continue;
        }
        FUZZ_CHECK(!line.empty() && line.back() == '\n');
        FUZZ_CHECK(line.find('\0') == std::string::npos);
        line.pop_back();
        session::ParsedLine back;
        std::string error;
        const bool ok = format == session::StreamFormat::Csv
                            ? session::ParseCsvLine(line, back, error)
                            : session::ParseJsonLine(line, back, error);
        FUZZ_CHECK(ok && back.type == session::LineType::Event);
        FUZZ_CHECK(std::fabs(back.event.t - e.t) <= 0.0005 + 1e-9 * e.t);
        FUZZ_CHECK(std::fabs(back.event.seconds - e.seconds) <= 0.0005 + 1e-9 * e.seconds);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto kind :
         {session::InputKind::JsonLines, session::InputKind::Csv, session::InputKind::Raw}) {
        std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
        if (text.empty()) in = std::fopen("/dev/null", "rb");
        FUZZ_CHECK(in != nullptr);
        Check check(kind == session::InputKind::Raw);
        session::ReadStats stats;
        std::string error;
        const bool ok = session::ReadSession(in, {}, kind, check, stats, error);
        std::fclose(in);
        // A stream read to its end has exactly one summary; a rejected one at most one.
        FUZZ_CHECK(ok ? check.summaries == 1 : check.summaries <= 1);
        if (kind == session::InputKind::Raw) FUZZ_CHECK(ok && check.frames <= size / 11);
    }
    // A single line, as each format takes it: accepted means it writes back
    // into a line that reads as the same record.
    const std::string line = text.substr(0, text.find('\n'));
    for (const auto format : {session::StreamFormat::JsonLines, session::StreamFormat::Csv}) {
        session::ParsedLine parsed;
        std::string error;
        const bool ok = format == session::StreamFormat::Csv
                            ? session::ParseCsvLine(line, parsed, error)
                            : session::ParseJsonLine(line, parsed, error);
        if (!ok || parsed.type != session::LineType::Frame) continue;
        std::string again;
        FUZZ_CHECK(session::AppendLine(again, parsed.frame, format));
        again.pop_back();
        session::ParsedLine back;
        const bool backOk = format == session::StreamFormat::Csv
                                ? session::ParseCsvLine(again, back, error)
                                : session::ParseJsonLine(again, back, error);
        FUZZ_CHECK(backOk);
        FUZZ_CHECK(back.frame.frame == parsed.frame.frame);
        FUZZ_CHECK(back.frame.reading.heartRate == parsed.frame.reading.heartRate);
        FUZZ_CHECK(back.frame.reading.spo2 == parsed.frame.reading.spo2);
    }
    RoundTripTimes(data, size);
    return 0;
}
