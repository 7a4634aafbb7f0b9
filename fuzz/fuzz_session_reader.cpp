// The session reader on any bytes, read as JSON Lines, as CSV and as a raw
// capture: it never crashes, never hands over a record out of the stream's
// own order of kinds (a header first, a summary last and once), and a line
// it accepts means the same when written again and read back.
//
// Input: the file's bytes.
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "session/line_format.h"
#include "session/session_reader.h"

namespace {

class Check : public session::RecordHandler {
  public:
    void OnHeader(const session::SessionHeader&) override { FUZZ_CHECK(summaries == 0); }
    void OnFrame(const session::FrameRecord& f) override {
        FUZZ_CHECK(summaries == 0);
        FUZZ_CHECK(f.reading.status != nullptr && f.reading.arrows != nullptr);
        ++frames;
    }
    void OnEvent(const session::EventRecord&) override { FUZZ_CHECK(summaries == 0); }
    void OnSummary(const session::SessionSummary&) override { ++summaries; }
    int summaries = 0;
    uint64_t frames = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto kind :
         {session::InputKind::JsonLines, session::InputKind::Csv, session::InputKind::Raw}) {
        std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
        if (text.empty()) in = std::fopen("/dev/null", "rb");
        FUZZ_CHECK(in != nullptr);
        Check check;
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
        session::AppendLine(again, parsed.frame, format);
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
    return 0;
}
