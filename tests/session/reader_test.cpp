/*
 * Tests the session reader by feeding it text or raw byte captures through a FILE stream and
 * checking each header, frame, event and summary it passes to a RecordHandler. ReadText wraps a
 * string in a stream, calls ReadSession with the chosen input kind, and returns the success flag,
 * error text and read statistics. Collect turns each callback into one log line, so the JSON Lines
 * and CSV forms of the same session can be compared line by line against kExpected. Further checks
 * cover summaries taken as written or rebuilt after a cut, raw captures timed at the line rate, a
 * writer-to-reader round trip, a table of refused inputs with their exact error lines, byte-order
 * marks, and the LineSplitter that cuts records across blocks.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "session/csv_layout.h"
#include "session/line_format.h"
#include "session/line_splitter.h"
#include "session/session_reader.h"

namespace {

using session::EventKind;
using session::InputKind;

// Everything a reader hands over, in order, as text that shows what matters.
class Collect : public session::RecordHandler {
  public:
    // Only program and device go into the log, so other header fields are not compared by the
    // log-based tests.
    void OnHeader(const session::SessionHeader& h) override {
        log.push_back("header " + h.program + " " + h.device);
    }
    void OnFrame(const session::FrameRecord& f) override {
        // snprintf truncates anything past 159 characters instead of overflowing; beat is printed
        // as 1 or 0 so both formats print the same text.
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "frame %.3f #%llu wave %u hr '%s' spo2 '%s' %s gain %u beat %d", f.t,
                      static_cast<unsigned long long>(f.frame), f.reading.wave,
                      f.reading.heartRate.Text().c_str(), f.reading.spo2.Text().c_str(),
                      f.reading.status, f.reading.waveGain, f.reading.beat ? 1 : 0);
        log.push_back(buf);
        frames.push_back(f);
    }
    // A field an event line does not carry shows as 0 here, which is how kExpected checks that the
    // reader leaves such fields zero.
    void OnEvent(const session::EventRecord& e) override {
        char buf[160];
        std::snprintf(buf, sizeof buf, "event %.3f %s seconds %.3f frames %llu", e.t,
                      session::EventName(e.kind), e.seconds,
                      static_cast<unsigned long long>(e.frames));
        log.push_back(buf);
    }
    // Keeps the last summary and counts calls, so tests can require exactly one summary per read.
    void OnSummary(const session::SessionSummary& s) override {
        summary = s;
        ++summaries;
    }

    std::vector<std::string> log;
    // Whole frames are kept for checks on their times and count, which the log text rounds to
    // three decimals.
    std::vector<session::FrameRecord> frames;
    session::SessionSummary summary;
    int summaries = 0;
};

// Mirrors ReadSession's outputs: its return value, its error message and the statistics it fills.
struct Read {
    bool ok = false;
    std::string error;
    session::ReadStats stats;
};

// The string is opened read-only, so the const_cast never leads to a write into text.
Read ReadText(const std::string& text, InputKind kind, Collect& sink) {
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    Read r;
    // For an empty string the stream is reopened on /dev/null, so the reader gets an open stream
    // that ends at once.
    if (text.empty()) f = std::fopen("/dev/null", "rb");
    r.ok = session::ReadSession(f, {}, kind, sink, r.stats, r.error);
    std::fclose(f);
    return r;
}

// One header, three frames (a measured one, one with "---" figures, one with blank figures) and
// three events, ending with a newline so no line counts as cut short.
const std::string kJsonLines =
    R"({"type":"header","format":1,"start":"2026-12-13T09:15:02.417Z","program":"oxidesk-decode","version":"1.0.0.1","com":"COM1","device":"/dev/ttyUSB0","by_id":""})"
    "\n"
    R"({"type":"frame","t":0.012,"frame":1,"wave":1234,"heart_rate":"72","spo2":"98","status":"Measuring","wave_gain":"3","signal":5,"arrows":"-","beat":true,"hr":72,"spo2_pct":98,"gain":3})"
    "\n"
    R"({"type":"frame","t":0.020,"frame":2,"wave":0,"heart_rate":"---","spo2":"---","status":"No Finger","wave_gain":"12","signal":0,"arrows":"-","beat":false,"hr":null,"spo2_pct":null,"gain":12})"
    "\n"
    R"({"type":"frame","t":0.030,"frame":3,"wave":7,"heart_rate":"   ","spo2":"   ","status":"Motion","wave_gain":"3","signal":5,"arrows":">","beat":false,"hr":null,"spo2_pct":null,"gain":3})"
    "\n"
    R"({"type":"event","t":4.210,"event":"hangup","device":"/dev/ttyUSB0"})"
    "\n"
    R"({"type":"event","t":6.731,"event":"reopened","device":"/dev/ttyUSB0","seconds":2.521})"
    "\n"
    R"({"type":"event","t":10.000,"event":"dropped","frames":3})"
    "\n";

// The summary's counts (17160 frames, 188790 bytes) differ from what the lines above add up to, so
// a test can tell copied values from recomputed ones.
const std::string kJsonSummary =
    R"({"type":"summary","t":60.004,"frames":17160,"dropped":3,"bytes":188790,"silences":1,"silence_seconds":1.804,"hangups":1,"hangup_seconds":2.521,"device_lost":false,"status_seconds":{"No Sensor":0,"No Finger":0,"Motion":3.1,"No Signal":0,"Measuring":52.4},"hr":{"min":70,"max":75,"mean":72.1},"spo2":null})"
    "\n";

// Every CSV row has the same 19 cells, with cells that do not apply to its type left empty; the
// header record carries its JSON in the last cell with each quote doubled.
const std::string kCsv =
    "t,type,frame,wave,heart_rate,spo2,status,wave_gain,signal,arrows,beat,hr,spo2_pct,gain,"
    "event,seconds,frames,device,detail\n"
    ",header,,,,,,,,,,,,,,,,,\"{\"\"type\"\":\"\"header\"\",\"\"format\"\":1,\"\"start\"\":"
    "\"\"2026-12-13T09:15:02.417Z\"\",\"\"program\"\":\"\"oxidesk-decode\"\",\"\"version\"\":"
    "\"\"1.0.0.1\"\",\"\"com\"\":\"\"COM1\"\",\"\"device\"\":\"\"/dev/ttyUSB0\"\",\"\"by_id\"\":"
    "\"\"\"\"}\"\n"
    "0.012,frame,1,1234,72,98,Measuring,3,5,-,1,72,98,3,,,,,\n"
    "0.020,frame,2,0,---,---,No Finger,12,0,-,0,,,12,,,,,\n"
    "0.030,frame,3,7,   ,   ,Motion,3,5,>,0,,,3,,,,,\n"
    "4.210,event,,,,,,,,,,,,,hangup,,,/dev/ttyUSB0,\n"
    "6.731,event,,,,,,,,,,,,,reopened,2.521,,/dev/ttyUSB0,\n"
    "10.000,event,,,,,,,,,,,,,dropped,,3,,\n";

// The expected log for both kJsonLines and kCsv; events show seconds 0.000 and frames 0 where
// their line gives neither.
const std::vector<std::string> kExpected = {
    "header oxidesk-decode /dev/ttyUSB0",
    "frame 0.012 #1 wave 1234 hr '72' spo2 '98' Measuring gain 3 beat 1",
    "frame 0.020 #2 wave 0 hr '---' spo2 '---' No Finger gain 12 beat 0",
    "frame 0.030 #3 wave 7 hr '   ' spo2 '   ' Motion gain 3 beat 0",
    "event 4.210 hangup seconds 0.000 frames 0",
    "event 6.731 reopened seconds 2.521 frames 0",
    "event 10.000 dropped seconds 0.000 frames 3",
};

// The two formats of one session must give identical logs, and detection must name each text's own
// kind.
TEST(SessionReader, JsonLinesAndCsvGiveTheSameRecords) {
    for (const auto& [kind, text] :
         {std::pair{InputKind::JsonLines, kJsonLines}, std::pair{InputKind::Csv, kCsv}}) {
        Collect sink;
        const Read r = ReadText(text, kind, sink);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(sink.log, kExpected) << session::InputKindName(kind);
        EXPECT_EQ(session::DetectInputKind(text), kind);
    }
}

TEST(SessionReader, TheSummaryLineIsTakenAsWritten) {
    Collect sink;
    // With the summary line present the reader must pass it on unchanged rather than build its
    // own.
    const Read r = ReadText(kJsonLines + kJsonSummary, InputKind::JsonLines, sink);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.stats.cutShort);
    EXPECT_EQ(sink.summaries, 1);
    // 17160 only matches the line's own "frames" field, since just three frames were read.
    EXPECT_EQ(sink.summary.frames, 17160u);
    EXPECT_EQ(sink.summary.bytes, 188790u);
    EXPECT_DOUBLE_EQ(sink.summary.statusSeconds[session::StatusIndexOf("Measuring")], 52.4);
    EXPECT_EQ(sink.summary.hr.max, 75u);
    EXPECT_DOUBLE_EQ(sink.summary.hr.Mean(), 72.1);
    // A null "spo2" gives an empty statistic with a count of 0.
    EXPECT_EQ(sink.summary.spo2.count, 0u);
}

// A cut last line is dropped with cutShort and lastLineDropped set, and the reader then builds a
// summary from the whole lines it did read.
TEST(SessionReader, AStreamCutShortIsSummedUpFromItsLines) {
    for (const auto& [kind, text] :
         {std::pair{InputKind::JsonLines, kJsonLines}, std::pair{InputKind::Csv, kCsv}}) {
        // A recording killed mid-write: the last line has no end.
        const std::string cut =
            text +
            (kind == InputKind::Csv ? "11.5,frame,4,12" : "{\"type\":\"frame\",\"t\":11.5,\"fra");
        Collect sink;
        const Read r = ReadText(cut, kind, sink);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.stats.cutShort);
        EXPECT_TRUE(r.stats.lastLineDropped);
        EXPECT_EQ(sink.log, kExpected);
        ASSERT_EQ(sink.summaries, 1);
        // Three frame lines were read; dropped comes from the "dropped" event's frames 3, not from
        // a frame count.
        EXPECT_EQ(sink.summary.frames, 3u);
        EXPECT_EQ(sink.summary.dropped, 3u);
        EXPECT_EQ(sink.summary.hangups, 1u);
        // Hang-up time runs from the hangup event at 4.210 to the reopened one at 6.731, giving
        // 2.521.
        EXPECT_DOUBLE_EQ(sink.summary.hangupSeconds, 6.731 - 4.210);
        // Summary t is 10.0, the time of the last whole line, not 11.5 from the cut line.
        EXPECT_DOUBLE_EQ(sink.summary.t, 10.0);
        // Frame 1 is Measuring from t 0.012 until frame 2 at 0.020, so 0.020 - 0.012 = 0.008 s;
        // frames 2 and 3 carry other statuses.
        EXPECT_NEAR(sink.summary.statusSeconds[session::StatusIndexOf("Measuring")], 0.008, 1e-9);
        // Only frame 1 has a heart-rate value; the "---" and blank figures add none.
        EXPECT_EQ(sink.summary.hr.count, 1u);
    }
}

// Unlike a cut last line, a bad line with more lines after it fails the whole read.
TEST(SessionReader, AMalformedLineBeforeTheLastIsAnError) {
    std::string text = kJsonLines;
    text.insert(text.find("{\"type\":\"event\""), "{\"type\":\"frame\",\"t\":1}\n");
    Collect sink;
    const Read r = ReadText(text, InputKind::JsonLines, sink);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "line 5: no \"frame\"");
}

// A stream with no bytes still counts as a session: no frames, and exactly one summary with zero
// counts.
TEST(SessionReader, EmptyInputIsAnEmptySession) {
    Collect sink;
    const Read r = ReadText("", InputKind::Raw, sink);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_EQ(sink.summaries, 1);
    EXPECT_EQ(sink.summary.frames, 0u);
}

// Each int is narrowed to char, so values above 0x7F keep their byte value in the string.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (const int v : b) s += static_cast<char>(v);
    return s;
}

// The reader must find frames among stray bytes, count a short frame as dropped, and time frames
// by their order, not by their byte position.
TEST(RawCaptureReader, DecodesThroughTheDataPathAtTheLineRate) {
    // The reference frame with stray bytes around it, a frame of eight
    // payload bytes (dropped), then the reference frame twice more, the
    // last split across the reader's batches.
    const std::string frame =
        Bytes({0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43, 0xFB});
    // One stray byte, the 11-byte reference frame, then two stray bytes: 14 bytes so far.
    std::string capture = Bytes({0x00}) + frame + Bytes({0xFB, 0x07});
    // The reference frame without its next-to-last byte, 10 bytes in all, which the reader must
    // count as one dropped frame.
    capture += Bytes({0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0xFB});
    capture += frame;
    // 14 + 10 + 11 = 35 bytes so far, so 1024 - 35 - 4 = 985 zero bytes follow, placing the last
    // frame at offset 1020 with 4 of its bytes before 1024 and 7 after; the capture is 1031 bytes.
    capture += std::string(1024 - capture.size() - 4, '\x00') + frame;
    Collect sink;
    const Read r = ReadText(capture, InputKind::Raw, sink);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(sink.frames.size(), 3u);
    // The first decoded frame gets t 0.000 even though a stray byte comes before it.
    EXPECT_EQ(sink.log[0], "frame 0.000 #1 wave 1234 hr '72' spo2 '98' Measuring gain 3 beat 1");
    // The third decoded frame is timed at two periods, 2 × 110 / 38400 ≈ 0.00573 s, whatever bytes
    // lie between the frames.
    EXPECT_DOUBLE_EQ(sink.frames[2].t, 2 * session::kLineRateFramePeriod);
    EXPECT_DOUBLE_EQ(session::kLineRateFramePeriod, 110.0 / 38400.0);
    EXPECT_EQ(sink.summary.frames, 3u);
    EXPECT_EQ(sink.summary.dropped, 1u);
    // Every byte counts, strays and padding included: 1031 in both the summary and the read
    // statistics.
    EXPECT_EQ(sink.summary.bytes, capture.size());
    EXPECT_EQ(r.stats.bytes, capture.size());
    EXPECT_EQ(session::DetectInputKind(capture), InputKind::Raw);
    // A leading '{' alone does not make a stream JSON Lines.
    EXPECT_EQ(session::DetectInputKind("{\x12"), InputKind::Raw) << "a capture may begin with '{'";
}

}  // namespace

namespace {

// What the writer writes, the reader reads back: every kind of line, in both
// formats, including the texts that need quoting in CSV.
TEST(SessionReader, ReadsBackWhatTheWriterWrote) {
    using session::Record;
    // Holds one of each line kind, with field values the writer must quote or format with care.
    std::vector<Record> records;
    session::SessionHeader h;
    h.start = "2026-12-13T09:15:02.417Z";
    h.program = "oxidesk-decode";
    h.version = "1.0.0.1";
    h.com = "COM1";
    // A quote and a comma in the device name force CSV quoting and escaping; the check at the end
    // requires the name to come back unchanged.
    h.device = "/tmp/a \"quoted\", odd name";
    h.byId = "usb-FTDI_FT232R_A9xyz-if00-port0";
    records.emplace_back(h);
    // Gain and signal are fixed; wave is n × 37 (37, 74, 111), well inside uint16_t.
    const auto frame = [](double t, uint64_t n, Figure hr, Figure spo2, const char* status,
                          const char* arrows, bool beat) {
        session::FrameRecord f;
        f.t = t;
        f.frame = n;
        f.reading.wave = static_cast<uint16_t>(n * 37);
        f.reading.heartRate = hr;
        f.reading.spo2 = spo2;
        f.reading.status = status;
        f.reading.arrows = arrows;
        f.reading.waveGain = 12;
        f.reading.signal = 165;
        f.reading.beat = beat;
        return f;
    };
    records.emplace_back(frame(0.001, 1, {Figure::Kind::Value, 500}, {Figure::Kind::Value, 150},
                               "Measuring", "-", true));
    // Default figures and Held figures, next to the Value figures above, make each figure kind
    // pass through both formats.
    records.emplace_back(frame(0.004, 2, {}, {}, "No Sensor", ">>>>>", false));
    records.emplace_back(frame(0.007, 3, {Figure::Kind::Held, 0}, {Figure::Kind::Held, 0},
                               "No Signal", ">>>>", false));
    const auto event = [](double t, EventKind k, double seconds, uint64_t frames,
                          const char* device) {
        session::EventRecord e;
        e.t = t;
        e.kind = k;
        e.seconds = seconds;
        e.frames = frames;
        e.device = device;
        return e;
    };
    // Six events, one of each kind used here, with seconds, frames and device set only where that
    // kind carries them.
    records.emplace_back(event(0.010, EventKind::Opened, 0, 0, "/dev/ttyUSB0"));
    records.emplace_back(event(1.500, EventKind::HangUp, 0, 0, "/dev/ttyUSB0"));
    records.emplace_back(event(3.000, EventKind::Reopened, 1.5, 0, "/dev/ttyUSB0"));
    records.emplace_back(event(4.000, EventKind::Silence, 1.25, 0, ""));
    records.emplace_back(event(5.000, EventKind::Dropped, 0, 7, ""));
    records.emplace_back(event(6.000, EventKind::Closed, 0, 0, ""));
    session::SessionSummary s;
    s.t = 6.0;
    s.frames = 3;
    s.dropped = 7;
    s.bytes = 110;
    s.silences = 1;
    s.silenceSeconds = 1.25;
    s.hangups = 1;
    s.hangupSeconds = 1.5;
    // The status time is set by index directly, not through StatusIndexOf.
    s.statusSeconds[4] = 0.003;
    s.hr.Add(500);
    s.spo2.Add(150);
    records.emplace_back(s);

    // The same records are written and read back once per format.
    for (const auto format : {session::StreamFormat::JsonLines, session::StreamFormat::Csv}) {
        std::string text;
        session::AppendPreamble(text, format);
        for (const Record& r : records) session::AppendLine(text, r, format);
        const InputKind kind =
            format == session::StreamFormat::Csv ? InputKind::Csv : InputKind::JsonLines;
        // The written text must be recognised as the format it was written in before it is read.
        ASSERT_EQ(session::DetectInputKind(text), kind);

        // A handler that stores each record as it arrives, so the read-back records can be written
        // out again.
        class Back : public session::RecordHandler {
          public:
            void OnHeader(const session::SessionHeader& x) override { got.emplace_back(x); }
            void OnFrame(const session::FrameRecord& x) override { got.emplace_back(x); }
            void OnEvent(const session::EventRecord& x) override { got.emplace_back(x); }
            void OnSummary(const session::SessionSummary& x) override { got.emplace_back(x); }
            std::vector<Record> got;
        } back;
        // text.data() gives a non-const pointer since C++17; the stream is opened read-only.
        std::FILE* f = fmemopen(text.data(), text.size(), "rb");
        session::ReadStats stats;
        std::string error;
        ASSERT_TRUE(session::ReadSession(f, {}, kind, back, stats, error)) << error;
        std::fclose(f);
        EXPECT_FALSE(stats.cutShort);
        // 11 records: the header, three frames, six events and the summary.
        ASSERT_EQ(back.got.size(), records.size());
        // Written again, the records read back give the same lines.
        std::string again;
        session::AppendPreamble(again, format);
        for (const Record& r : back.got) session::AppendLine(again, r, format);
        // Byte-equal output after a second write proves every field survived parsing and
        // formatting, without comparing records field by field.
        EXPECT_EQ(again, text);
        // got[0] is the header, so got[1] is the first frame; std::get throws if the record there
        // holds another type.
        const auto& f0 = std::get<session::FrameRecord>(back.got[1]);
        EXPECT_EQ(f0.reading.heartRate, (Figure{Figure::Kind::Value, 500}));
        EXPECT_STREQ(f0.reading.status, "Measuring");
        EXPECT_EQ(std::get<session::SessionHeader>(back.got[0]).device, h.device);
    }
}

}  // namespace

namespace {

// Inputs a reader must refuse, each with the error line that names where
// and why. Lines are built from a whole frame line, changed where a row
// says.
const std::string kHeaderLine =
    R"({"type":"header","format":1,"start":"","program":"oxidesk-decode","version":"","com":"","device":"","by_id":""})";

// Builds a whole frame line with t spliced in as text, then replaces the first occurrence of
// change with to; change must occur in the line, or std::string::replace throws.
std::string FrameLine(const char* t, const std::string& change = {}, const std::string& to = {}) {
    std::string line =
        std::string(R"({"type":"frame","t":)") + t +
        R"(,"frame":1,"wave":1234,"heart_rate":"72","spo2":"98","status":"Measuring","wave_gain":"3","signal":5,"arrows":"-","beat":true,"hr":72,"spo2_pct":98,"gain":3})";
    if (!change.empty()) line.replace(line.find(change), change.size(), to);
    return line;
}

// Its t of 2.000 lets rows test a summary placed after a later frame, and its empty
// "status_seconds" object is accepted.
const std::string kSummaryLine =
    R"({"type":"summary","t":2.000,"frames":1,"dropped":0,"bytes":11,"silences":0,"silence_seconds":0,"hangups":0,"hangup_seconds":0,"device_lost":false,"status_seconds":{},"hr":{"min":72,"max":72,"mean":72},"spo2":null})";

const std::string kCsvHead = std::string(session::csv_layout::kHeaderRow) +
                             "\n,header,,,,,,,,,,,,,,,,,\"{\"\"type\"\":\"\"header\"\","
                             "\"\"format\"\":1}\"\n";
const std::string kCsvFrame = "0.500,frame,1,1234,72,98,Measuring,3,5,-,1,72,98,3,,,,,\n";

// Ends every line with a newline, so no case here involves a cut last line.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

// name becomes the test's suffix through the lambda at the end of the suite, so each name must be
// unique and a valid identifier.
struct Refusal {
    const char* name;
    InputKind kind;
    std::string text;
    std::string error;
};

class SessionReaderRefuses : public ::testing::TestWithParam<Refusal> {};

// Each row must fail, with exactly the expected error text.
TEST_P(SessionReaderRefuses, WithTheLineAndTheReason) {
    const Refusal& c = GetParam();
    Collect sink;
    const Read r = ReadText(c.text, c.kind, sink);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    // Whether a summary arrives before the failure is left open, but never more than one.
    EXPECT_LE(sink.summaries, 1);
}

// Lines are the header row (1), the header record (2), a frame (3), and an event (4) whose device
// cell opens a quote that no later line closes.
std::string StrayQuoteCsv(bool endsWithNewline) {
    std::string text = kCsvHead + kCsvFrame;
    text += "1.000,event,,,,,,,,,,,,,opened,,,\"/dev/tty,\n";
    for (int i = 0; i < 50; ++i) {
        text += "1.500,frame,2,1234,200,98,Measuring,3,5,-,1,200,98,3,,,,,\n";
    }
    // Without its final newline the stream ends inside the open quote, which must still be refused
    // rather than taken as a last line cut short.
    if (!endsWithNewline) text.pop_back();
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Stream, SessionReaderRefuses,
    ::testing::Values(
        // A stray quote joins everything after it into one record: that is
        // the rest of the stream, not a last line cut short.
        Refusal{"StrayQuoteToTheEnd", InputKind::Csv, StrayQuoteCsv(true),
                "line 4: a quoted cell is never closed"},
        Refusal{"StrayQuoteToAnEndWithoutNewline", InputKind::Csv, StrayQuoteCsv(false),
                "line 4: a quoted cell is never closed"},
        Refusal{"LineWithoutEndPastTheBound", InputKind::JsonLines,
                kHeaderLine + "\n" + std::string(session::kMaxRecordBytes + 1, 'x'),
                "line 2: longer than 1048576 bytes"},
        Refusal{"LongLineInTheMiddle", InputKind::JsonLines,
                Lines({kHeaderLine, std::string(session::kMaxRecordBytes + 1, ' '),
                       FrameLine("1.000")}),
                "line 2: longer than 1048576 bytes"},
        Refusal{"CsvRecordPastTheBound", InputKind::Csv,
                kCsvHead + "1.000,event,,,,,,,,,,,,,opened,,,\"" +
                    std::string(session::kMaxRecordBytes / 2, 'a') + "\n" +
                    std::string(session::kMaxRecordBytes / 2, 'a') + "\",\n",
                "line 3: a quoted cell is not closed within 1048576 bytes"},
        Refusal{"FrameBeforeTheHeader", InputKind::JsonLines, Lines({FrameLine("1.000")}),
                "line 1: the stream does not begin with a header"},
        Refusal{"CsvWithoutItsHeaderRow", InputKind::Csv, kCsvFrame,
                "line 1: the stream does not begin with its header row"},
        Refusal{"SecondHeader", InputKind::JsonLines, Lines({kHeaderLine, kHeaderLine}),
                "line 2: a second header"},
        Refusal{"FrameAfterTheSummary", InputKind::JsonLines,
                Lines({kHeaderLine, FrameLine("1.000"), kSummaryLine, FrameLine("3.000")}),
                "line 4: a line after the summary"},
        Refusal{"SecondSummary", InputKind::JsonLines,
                Lines({kHeaderLine, kSummaryLine, kSummaryLine}),
                "line 3: a line after the summary"},
        Refusal{"TimeGoesBack", InputKind::JsonLines,
                Lines({kHeaderLine, FrameLine("2.000"), FrameLine("1.000")}),
                "line 3: t 1.000 goes back from 2.000"},
        Refusal{"SummaryBeforeTheLastFrame", InputKind::JsonLines,
                Lines({kHeaderLine, FrameLine("3.000"), kSummaryLine}),
                "line 3: t 2.000 goes back from 3.000"},
        Refusal{"CsvTimeGoesBack", InputKind::Csv,
                kCsvHead + kCsvFrame + "0.100,event,,,,,,,,,,,,,closed,,,,\n",
                "line 4: t 0.100 goes back from 0.500"},
        Refusal{"NegativeTime", InputKind::JsonLines, Lines({kHeaderLine, FrameLine("-1")}),
                "line 2: \"t\" -1 is out of range 0..315576000"},
        // Past 2.9e17 s the picture's bucket index would overflow.
        Refusal{"HugeTime", InputKind::JsonLines, Lines({kHeaderLine, FrameLine("3e17")}),
                "line 2: \"t\" 3e+17 is out of range 0..315576000"},
        Refusal{"CsvHugeTime", InputKind::Csv, kCsvHead + "1e300,event,,,,,,,,,,,,,closed,,,,\n",
                "line 3: \"t\" 1.0000000000000001e+300 is out of range 0..315576000"},
        Refusal{"HrDisagreesWithItsText", InputKind::JsonLines,
                Lines({kHeaderLine, FrameLine("1.000", "\"hr\":72", "\"hr\":200")}),
                "line 2: \"hr\" does not agree with \"heart_rate\" \"72\""},
        Refusal{"HrGivenForNoFigure", InputKind::JsonLines,
                Lines({kHeaderLine,
                       FrameLine("1.000", "\"heart_rate\":\"72\"", "\"heart_rate\":\"---\"")}),
                "line 2: \"hr\" does not agree with \"heart_rate\" \"---\""},
        Refusal{"Spo2PctDisagreesWithItsText", InputKind::JsonLines,
                Lines({kHeaderLine, FrameLine("1.000", "\"spo2_pct\":98", "\"spo2_pct\":null")}),
                "line 2: \"spo2_pct\" does not agree with \"spo2\" \"98\""},
        Refusal{"GainDisagreesWithItsText", InputKind::JsonLines,
                Lines({kHeaderLine, FrameLine("1.000", "\"gain\":3", "\"gain\":4")}),
                "line 2: \"gain\" does not agree with \"wave_gain\" \"3\""},
        Refusal{"CsvHrDisagreesWithItsText", InputKind::Csv,
                kCsvHead + "0.500,frame,1,1234,72,98,Measuring,3,5,-,1,200,98,3,,,,,\n",
                "line 3: \"hr\" does not agree with \"heart_rate\" \"72\""},
        Refusal{"WaveOutOfRange", InputKind::JsonLines,
                Lines({kHeaderLine, FrameLine("1.000", "\"wave\":1234", "\"wave\":70000")}),
                "line 2: \"wave\" 70000 is out of range 0..16665"},
        Refusal{"SignalOutOfRange", InputKind::JsonLines,
                Lines({kHeaderLine, FrameLine("1.000", "\"signal\":5", "\"signal\":300")}),
                "line 2: \"signal\" 300 is out of range 0..165"},
        Refusal{"CsvSignalOutOfRange", InputKind::Csv,
                kCsvHead + "0.500,frame,1,1234,72,98,Measuring,3,300,-,1,72,98,3,,,,,\n",
                "line 3: \"signal\" 300 is out of range 0..165"},
        Refusal{"HeartRateAboveWhatTheModuleShows", InputKind::JsonLines,
                Lines({kHeaderLine,
                       FrameLine("1.000", "\"heart_rate\":\"72\"", "\"heart_rate\":\"501\"")}),
                "line 2: bad \"heart_rate\""},
        Refusal{"UnknownStatus", InputKind::JsonLines,
                Lines({kHeaderLine,
                       FrameLine("1.000", "\"status\":\"Measuring\"", "\"status\":\"Walking\"")}),
                "line 2: unknown status \"Walking\""},
        Refusal{"BomBeforeSomethingElse", InputKind::JsonLines, "\xEF\xBB\xBFhello\n",
                "line 1: not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

// A last line without a newline is kept when it parses as a whole record, so lastLineDropped stays
// false.
TEST(SessionReader, ALastLineWithoutItsEndIsTakenWhenItIsWhole) {
    Collect sink;
    // The frame line has no trailing newline.
    const Read r = ReadText(kHeaderLine + "\n" + FrameLine("1.000"), InputKind::JsonLines, sink);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.stats.lastLineDropped);
    EXPECT_EQ(sink.frames.size(), 1u);
}

// A UTF-8 byte-order mark before either format changes neither detection nor the records read.
TEST(SessionReader, AByteOrderMarkIsSkipped) {
    for (const auto& [kind, text] :
         {std::pair{InputKind::JsonLines, kJsonLines}, std::pair{InputKind::Csv, kCsv}}) {
        const std::string marked = "\xEF\xBB\xBF" + text;
        EXPECT_EQ(session::DetectInputKind(marked), kind);
        Collect sink;
        const Read r = ReadText(marked, kind, sink);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(sink.log, kExpected) << session::InputKindName(kind);
    }
    // After a byte-order mark, detection picks JSON Lines even when raw frame bytes follow.
    EXPECT_EQ(session::DetectInputKind("\xEF\xBB\xBF\xFA\x12"), InputKind::JsonLines)
        << "text after a byte-order mark is never a raw capture";
}

// One pass over each byte: a line of the bound's length just under it, fed
// in the reader's blocks, is taken; the splitter keeps no more than it.
TEST(LineSplitter, CutsLinesAcrossBlocksAndKeepsQuotedLineBreaks) {
    // True makes quoted cells span line breaks, as CSV needs; 64 is the record bound, well above
    // every record here.
    session::LineSplitter csv(true, 64);
    std::string_view data = "a,\"b\nc\",d\ne,f";
    ASSERT_EQ(csv.Next(data), session::LineSplitter::Step::Record);
    EXPECT_EQ(csv.record(), "a,\"b\nc\",d");
    EXPECT_EQ(csv.firstLine(), 1u);
    EXPECT_EQ(csv.Next(data), session::LineSplitter::Step::More);
    EXPECT_EQ(csv.Rest(), "e,f");
    EXPECT_EQ(csv.firstLine(), 3u);
    EXPECT_FALSE(csv.RestSpansLines());
    // The next block continues the kept rest, so records are cut across block edges.
    std::string_view more = "\"\"g\nh\n";
    ASSERT_EQ(csv.Next(more), session::LineSplitter::Step::Record);
    // The doubled quote opens and then closes a quote, so the next newline ends the record.
    EXPECT_EQ(csv.record(), "e,f\"\"g") << "a doubled quote leaves the record closed";
    ASSERT_EQ(csv.Next(more), session::LineSplitter::Step::Record);
    EXPECT_EQ(csv.firstLine(), 4u);
    EXPECT_EQ(csv.Next(more), session::LineSplitter::Step::More);
    // A block that ends right after a newline leaves nothing kept.
    EXPECT_TRUE(csv.Rest().empty());

    // False turns quote tracking off, and the bound is 8 bytes.
    session::LineSplitter json(false, 8);
    std::string_view quote = "\"12345\n\"1234567890\n";
    ASSERT_EQ(json.Next(quote), session::LineSplitter::Step::Record) << "quotes mean nothing here";
    // The second line, "\"1234567890", is 11 bytes, past the bound of 8; its first line is 2.
    EXPECT_EQ(json.Next(quote), session::LineSplitter::Step::TooLong);
    EXPECT_EQ(json.firstLine(), 2u);
}

}  // namespace
