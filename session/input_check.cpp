#include "input_check.h"

#include <array>
#include <cstdint>

#include "monitor/framer.h"

namespace session {

namespace {

struct Magic {
    std::string_view bytes;
    const char* name;
};

constexpr std::array<Magic, 10> kOtherFormats = {{
    {std::string_view("\x89PNG\r\n\x1a\n", 8), "a PNG picture"},
    {std::string_view("\xff\xd8\xff", 3), "a JPEG picture"},
    {std::string_view("GIF8", 4), "a GIF picture"},
    {std::string_view("%PDF-", 5), "a PDF document"},
    {std::string_view("\x7f" "ELF", 4), "a program (ELF)"},
    {std::string_view("\x1f\x8b", 2), "gzip data"},
    {std::string_view("PK\x03\x04", 4), "a zip archive"},
    {std::string_view("<?xml", 5), "an XML file (a JUnit report?)"},
    {std::string_view("<testsuite", 10), "a JUnit report"},
    {std::string_view("<svg", 4), "an SVG picture"},
}};

}  // namespace

std::string RawCaptureProblem(std::string_view head) {
    if (head.empty()) return "it is empty: neither a session stream nor a raw capture";
    for (const Magic& m : kOtherFormats) {
        if (head.substr(0, m.bytes.size()) == m.bytes) {
            return std::string("it is ") + m.name + ", neither a session stream nor a raw capture";
        }
    }
    CFramer framer;
    for (const char c : head) framer.Step(static_cast<uint8_t>(c));
    // Frames the framer dropped are module bytes too (a bad line, a capture
    // of start and end bytes): they count as frames here; the report judges
    // them as drops.
    const uint64_t frames = framer.FramesCompleted() + framer.FramesDropped();
    const std::string span = head.size() >= kRawProbeBytes ? "its first 64 KiB"
                                                           : std::to_string(head.size()) +
                                                                 (head.size() == 1 ? " byte" : " bytes");
    if (frames == 0) {
        return "no frame (0xFA, nine payload bytes, 0xFB) in " + span +
               ": neither a session stream nor a raw capture";
    }
    // Random bytes hold a frame by chance about once in 64 KiB; a capture,
    // even from a noisy line, is frames nearly throughout.
    if (frames * (kPayloadSize + 2) * 4 < head.size()) {
        return "only " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " in " +
               span + ": neither a session stream nor a raw capture";
    }
    return {};
}

}  // namespace session
