// The session stream as a recorder writes it: known byte sequences, with
// their times and link events, against the lines they must give, in both
// formats; and the writer thread's promises (whole lines, a bounded queue,
// one error that stops it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "monitor/data_path.h"
#include "session/line_format.h"
#include "session/session_recorder.h"
#include "session/session_writer.h"

namespace {

using session::EventKind;
using session::Record;
using session::StreamFormat;
using Bytes = std::vector<uint8_t>;

// Keeps what a recorder emits, as the writer would format it.
class LinesSink : public session::RecordSink {
  public:
    // Takes every record and reports success, so the recorder never meets a refusal; the records
    // are formatted only when Lines is called.
    bool Put(Record record) override {
        records.push_back(std::move(record));
        return true;
    }
    // Gathers the raw bytes the recorder passes on; the silence test compares them with kReference
    // byte for byte.
    bool PutBytes(const uint8_t* data, size_t size) override {
        capture.insert(capture.end(), data, data + size);
        return true;
    }
    std::vector<std::string> Lines(StreamFormat format) const {
        std::string text;
        session::AppendPreamble(text, format);
        for (const Record& r : records) session::AppendLine(text, r, format);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<Record> records;
    Bytes capture;
};

// The data path as the window runs it: bytes into the stream ring, frames
// out of the framer, each decoded once and recorded.
class RecordedPath {
  public:
    // Holds the recorder by reference, so the recorder must outlive the path.
    explicit RecordedPath(session::SessionRecorder& recorder) : m_recorder(recorder) {}
    // The recorder sees each batch's raw bytes before the framer does. Every frame drained from
    // this batch takes the batch's time t, which is why a frame split over two batches is stamped
    // with the second one.
    void Batch(const Bytes& bytes, double t) {
        m_recorder.OnBytes(bytes.data(), bytes.size(), t);
        m_ring.WriteStreamBytes(bytes.data(), bytes.size());
        // A fresh beat flag for each batch, handed to DecodeFrame by reference for the frames of
        // this batch.
        uint8_t beat = 0;
        DrainStreamRing(m_ring, m_framer, [&](const uint8_t* payload) {
            m_recorder.OnFrame(DecodeFrame(payload, m_counters, beat), t);
        });
        // The framer's drop count goes to the recorder after every batch, whether or not frames
        // came. In the drops row, the batches at 0.4 and 0.9 s surface only at 1.3 s, as one event
        // of two frames.
        m_recorder.OnFramerDrops(m_framer.FramesDropped(), t);
    }

  private:
    session::SessionRecorder& m_recorder;
    CStreamRing m_ring;
    CFramer m_framer;
    DecoderCounters m_counters;
};

// The reference frame: wave 1234, heart rate 72, SpO2 98, signal 5, gain 3,
// measuring with a beat.
const Bytes kReference = {0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43, 0xFB};
// A frame the rows expect to read "No Finger", with dashes for both figures.
const Bytes kNoFinger = {0xFA, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0xFB};
// Ten bytes between the markers where kReference has nine; the drops row expects the framer to
// drop each copy.
const Bytes kOverlong = {0xFA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFB};

// Half-open range [from, to): Part(kReference, 0, 4) is the first four bytes and Part(kReference,
// 4, 11) the other seven.
Bytes Part(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// One scripted input at time t: a byte batch, or a link event. bytes is empty for a link, and
// event is read only for a link.
struct Step {
    enum class Kind { Batch, Link } kind;
    double t;
    Bytes bytes;
    EventKind event = EventKind::Opened;
};

// A batch step; its event field keeps the Opened default, which Record never reads for a batch.
Step Batch(double t, Bytes b) {
    return {Step::Kind::Batch, t, std::move(b)};
}
Step Link(double t, EventKind e) {
    return {Step::Kind::Link, t, {}, e};
}

// end is when the link is closed and the recorder finished. A row's json need not spell out the
// summary, since the JSON test allows one more line for it.
struct StreamRow {
    std::string name;
    std::vector<Step> steps;
    double end;
    std::vector<std::string> json;  // after the header
    std::vector<std::string> csv;   // after the CSV header row and the header row
};

// Lets gtest name a failing row by its name instead of dumping its steps.
void PrintTo(const StreamRow& row, std::ostream* os) {
    *os << row.name;
}

// Everything after "t" in the line for a first kReference frame. Frame 2 in the hang-up row is
// spelled out whole because its counter differs.
const std::string kFrame72 =
    R"("frame":1,"wave":1234,"heart_rate":"72","spo2":"98","status":"Measuring","wave_gain":"3",)"
    R"("signal":5,"arrows":"-","beat":true,"hr":72,"spo2_pct":98,"gain":3})";
// The same frame in CSV, after the t cell: beat prints as 1, and the five trailing empty cells are
// event, seconds, frames, device and detail.
const std::string kFrame72Csv = "frame,1,1234,72,98,Measuring,3,5,-,1,72,98,3,,,,,";
// With a single frame every status total stays zero, since status time runs from one frame to the
// next.
const std::string kNoStatus =
    R"("status_seconds":{"No Sensor":0.000,"No Finger":0.000,"Motion":0.000,"No Signal":0.000,"Measuring":0.000})";

// Each row drives one recording, and its times are chosen so that a derived figure checks a rule.
// For example, the silence row expects 2.350 - 0.100 = 2.250 s.
std::vector<StreamRow> Rows() {
    // The watchdog row leaves a gap of exactly 1.1 s between single zero bytes, which make no
    // frame, and expects no silence. The hang-up row goes quiet for 3.3 s yet writes no silence,
    // and its reopen carries 3.750 - 1.000 = 2.750 s.
    return {
        {"reference_frame_in_one_batch",
         {Link(0.0, EventKind::Opened), Batch(0.012, kReference)},
         0.5,
         {R"({"type":"event","t":0.000,"event":"opened","device":"/dev/pts/7"})",
          R"({"type":"frame","t":0.012,)" + kFrame72,
          R"({"type":"event","t":0.500,"event":"closed"})",
          R"({"type":"summary","t":0.500,"frames":1,"dropped":0,"bytes":11,"silences":0,)"
          R"("silence_seconds":0.000,"hangups":0,"hangup_seconds":0.000,"device_lost":false,)" +
              kNoStatus +
              R"(,"hr":{"min":72,"max":72,"mean":72.000},"spo2":{"min":98,"max":98,"mean":98.000}})"},
         {"0.000,event,,,,,,,,,,,,,opened,,,/dev/pts/7,", "0.012," + kFrame72Csv,
          "0.500,event,,,,,,,,,,,,,closed,,,,",
          R"(0.500,summary,,,,,,,,,,,,,,,,,"{""type"":""summary"",""t"":0.500,""frames"":1,)"
          R"(""dropped"":0,""bytes"":11,""silences"":0,""silence_seconds"":0.000,""hangups"":0,)"
          R"(""hangup_seconds"":0.000,""device_lost"":false,""status_seconds"":{""No Sensor"":0.000,)"
          R"(""No Finger"":0.000,""Motion"":0.000,""No Signal"":0.000,""Measuring"":0.000},)"
          R"(""hr"":{""min"":72,""max"":72,""mean"":72.000},""spo2"":{""min"":98,""max"":98,)"
          R"(""mean"":98.000}}")"}},
        {"frame_split_over_two_batches_counts_at_the_second",
         {Link(0.0, EventKind::Opened), Batch(0.100, Part(kReference, 0, 4)),
          Batch(0.104, Part(kReference, 4, 11))},
         0.2,
         {R"({"type":"event","t":0.000,"event":"opened","device":"/dev/pts/7"})",
          R"({"type":"frame","t":0.104,)" + kFrame72,
          R"({"type":"event","t":0.200,"event":"closed"})"},
         {"0.000,event,,,,,,,,,,,,,opened,,,/dev/pts/7,", "0.104," + kFrame72Csv,
          "0.200,event,,,,,,,,,,,,,closed,,,,"}},
        {"silence_is_written_when_bytes_flow_again_with_its_length",
         {Link(0.0, EventKind::Opened), Batch(0.100, kNoFinger), Batch(2.350, kNoFinger)},
         2.4,
         {R"({"type":"event","t":0.000,"event":"opened","device":"/dev/pts/7"})",
          R"({"type":"frame","t":0.100,"frame":1,"wave":10,"heart_rate":"---","spo2":"---","status":"No Finger","wave_gain":"1","signal":0,"arrows":"-","beat":false,"hr":null,"spo2_pct":null,"gain":1})",
          R"({"type":"event","t":2.350,"event":"silence","seconds":2.250})",
          R"({"type":"frame","t":2.350,"frame":2,"wave":10,"heart_rate":"---","spo2":"---","status":"No Finger","wave_gain":"1","signal":0,"arrows":"-","beat":false,"hr":null,"spo2_pct":null,"gain":1})",
          R"({"type":"event","t":2.400,"event":"closed"})"},
         {"0.000,event,,,,,,,,,,,,,opened,,,/dev/pts/7,",
          "0.100,frame,1,10,---,---,No Finger,1,0,-,0,,,1,,,,,",
          "2.350,event,,,,,,,,,,,,,silence,2.250,,,",
          "2.350,frame,2,10,---,---,No Finger,1,0,-,0,,,1,,,,,",
          "2.400,event,,,,,,,,,,,,,closed,,,,"}},
        {"a_gap_of_exactly_the_watchdog_time_is_no_silence",
         {Link(0.0, EventKind::Opened), Batch(0.5, {0x00}), Batch(1.6, {0x00})},
         1.6,
         {R"({"type":"event","t":0.000,"event":"opened","device":"/dev/pts/7"})",
          R"({"type":"event","t":1.600,"event":"closed"})"},
         {"0.000,event,,,,,,,,,,,,,opened,,,/dev/pts/7,", "1.600,event,,,,,,,,,,,,,closed,,,,"}},
        {"hang_up_and_reopen_is_no_silence_and_the_reopen_says_how_long",
         {Link(0.0, EventKind::Opened), Batch(0.5, kReference), Link(1.0, EventKind::HangUp),
          Link(3.75, EventKind::Reopened), Batch(3.8, kReference)},
         4.0,
         {R"({"type":"event","t":0.000,"event":"opened","device":"/dev/pts/7"})",
          R"({"type":"frame","t":0.500,)" + kFrame72,
          R"({"type":"event","t":1.000,"event":"hangup","device":"/dev/pts/7"})",
          R"({"type":"event","t":3.750,"event":"reopened","device":"/dev/pts/7","seconds":2.750})",
          R"({"type":"frame","t":3.800,"frame":2,"wave":1234,"heart_rate":"72","spo2":"98","status":"Measuring","wave_gain":"3","signal":5,"arrows":"-","beat":true,"hr":72,"spo2_pct":98,"gain":3})",
          R"({"type":"event","t":4.000,"event":"closed"})"},
         {"0.000,event,,,,,,,,,,,,,opened,,,/dev/pts/7,", "0.500," + kFrame72Csv,
          "1.000,event,,,,,,,,,,,,,hangup,,,/dev/pts/7,",
          "3.750,event,,,,,,,,,,,,,reopened,2.750,,/dev/pts/7,",
          "3.800,frame,2,1234,72,98,Measuring,3,5,-,1,72,98,3,,,,,",
          "4.000,event,,,,,,,,,,,,,closed,,,,"}},
        {"drops_are_counted_per_second_not_per_frame",
         {Link(0.0, EventKind::Opened), Batch(0.2, kOverlong), Batch(0.4, kOverlong),
          Batch(0.9, kOverlong), Batch(1.3, {0x00})},
         1.5,
         {R"({"type":"event","t":0.000,"event":"opened","device":"/dev/pts/7"})",
          R"({"type":"event","t":0.200,"event":"dropped","frames":1})",
          R"({"type":"event","t":1.300,"event":"dropped","frames":2})",
          R"({"type":"event","t":1.500,"event":"closed"})"},
         {"0.000,event,,,,,,,,,,,,,opened,,,/dev/pts/7,", "0.200,event,,,,,,,,,,,,,dropped,,1,,",
          "1.300,event,,,,,,,,,,,,,dropped,,2,,", "1.500,event,,,,,,,,,,,,,closed,,,,"}},
    };
}

// Each row of Rows runs through both formats, and Record builds a fresh recording on every call.
class SessionStream : public ::testing::TestWithParam<StreamRow> {
  protected:
    // Runs the row, closing the link at its end; the summary follows.
    LinesSink Record(const StreamRow& row) {
        // The recorder writes into this local sink, which is returned once Finish has run.
        LinesSink sink;
        session::SessionRecorder recorder(sink);
        // The fields set here reappear verbatim in the JSON header line; by_id is not set and
        // shows as an empty string.
        session::SessionHeader header;
        header.start = "2026-12-13T09:15:02.417Z";
        header.program = "oxidesk";
        header.version = "1.0.0.1";
        header.com = "COM1";
        header.device = "/dev/pts/7";
        recorder.Start(header);
        RecordedPath path(recorder);
        for (const Step& s : row.steps) {
            if (s.kind == Step::Kind::Batch) {
                path.Batch(s.bytes, s.t);
            } else {
                // Link events carry the device, which the opened, hangup and reopened lines echo.
                recorder.OnLinkEvent(s.event, "/dev/pts/7", s.t);
            }
        }
        // Closed carries an empty device, and the closed lines in the rows have no device field.
        recorder.OnLinkEvent(EventKind::Closed, "", row.end);
        // Finish at the same end time writes the summary as the stream's last line.
        recorder.Finish(row.end);
        return sink;
    }
};

TEST_P(SessionStream, JsonLinesAreTheExpectedOnes) {
    const StreamRow& row = GetParam();
    const auto lines = Record(row).Lines(StreamFormat::JsonLines);
    // Asserted first so the indexing below cannot run past the lines.
    ASSERT_GE(lines.size(), row.json.size() + 1);
    EXPECT_EQ(lines[0],
              R"({"type":"header","format":1,"start":"2026-12-13T09:15:02.417Z",)"
              R"("program":"oxidesk","version":"1.0.0.1","com":"COM1","device":"/dev/pts/7",)"
              R"("by_id":""})");
    for (size_t i = 0; i < row.json.size(); ++i) EXPECT_EQ(lines[i + 1], row.json[i]) << i;
    // The summary closes the stream, whether the row spells it out or not.
    EXPECT_EQ(lines.back().rfind(R"({"type":"summary",)", 0), 0u) << lines.back();
    // Every row has at least one expected JSON line, so back() has one to read.
    const bool rowHasSummary = row.json.back().rfind(R"({"type":"summary",)", 0) == 0;
    // The one-batch row spells out four lines, summary included, giving 1 + 4 = 5. The split row
    // spells out three and gets 1 + 3 + 1 = 5.
    EXPECT_EQ(lines.size(), 1 + row.json.size() + (rowHasSummary ? 0 : 1));
}

TEST_P(SessionStream, CsvCarriesTheSameRows) {
    const StreamRow& row = GetParam();
    // Recorded once and formatted twice, so both formats come from the same records.
    const LinesSink sink = Record(row);
    const auto csv = sink.Lines(StreamFormat::Csv);
    const auto json = sink.Lines(StreamFormat::JsonLines);
    // CSV has one line more: the column-name row from the preamble.
    ASSERT_EQ(csv.size(), json.size() + 1) << "one CSV row per JSON line, after the header row";
    EXPECT_EQ(csv[0],
              "t,type,frame,wave,heart_rate,spo2,status,wave_gain,signal,arrows,beat,hr,spo2_pct,"
              "gain,event,seconds,frames,device,detail");
    // The header row's t cell is empty, so the row begins with a comma.
    EXPECT_EQ(csv[1].rfind(",header,", 0), 0u) << csv[1];
    // Offset 2 skips the column-name row and the header row.
    for (size_t i = 0; i < row.csv.size(); ++i) EXPECT_EQ(csv[i + 2], row.csv[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Recorder, SessionStream, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return info.param.name; });

// The last bytes arrive at 0.1, and Finish at 5.1 leaves a silence of 5.0 s still open. Finish
// counts it and writes it just before the summary.
TEST(SessionRecorder, ASilenceStillRunningAtTheEndIsWrittenWithTheSummary) {
    LinesSink sink;
    session::SessionRecorder recorder(sink);
    recorder.Start({});
    RecordedPath path(recorder);
    path.Batch(kReference, 0.1);
    const session::SessionSummary s = recorder.Finish(5.1);
    EXPECT_EQ(s.silences, 1u);
    EXPECT_DOUBLE_EQ(s.silenceSeconds, 5.0);
    const auto lines = sink.Lines(StreamFormat::JsonLines);
    EXPECT_EQ(lines[lines.size() - 2],
              R"({"type":"event","t":5.100,"event":"silence","seconds":5.000})");
    EXPECT_EQ(sink.capture, kReference) << "the capture holds the bytes as they came";
}

// A batch stamped 1.0 arriving after one at 2.0 is recorded at 2.0.
TEST(SessionRecorder, TimeNeverGoesBackwards) {
    LinesSink sink;
    session::SessionRecorder recorder(sink);
    recorder.Start({});
    RecordedPath path(recorder);
    path.Batch(kReference, 2.0);
    path.Batch(kReference, 1.0);  // a late report from another thread
    const auto& f = std::get<session::FrameRecord>(sink.records[2]);
    EXPECT_DOUBLE_EQ(f.t, 2.0);
}

TEST(LineFormat, StringsAreEscapedForJsonAndQuotedForCsv) {
    std::string json;
    session::AppendJsonString(json, "a\"b\\c\n\x01/");
    EXPECT_EQ(json, R"("a\"b\\c\n\u0001/")");
    std::string csv;
    session::AppendCsvCell(csv, "COM1, \"left\"");
    EXPECT_EQ(csv, R"("COM1, ""left""")");
    std::string blanks;
    session::AppendCsvCell(blanks, "   ");
    EXPECT_EQ(blanks, "   ") << "a held figure's blanks stay as they are";
}

// ---- The writer thread ------------------------------------------------------

class Writer : public ::testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX in place; a failed ASSERT in SetUp keeps the test body from
    // running.
    void SetUp() override {
        char tmpl[] = "/tmp/oxidesk-session-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Removes the folder and everything the test left in it.
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Reads the whole file in binary mode, so the capture's bytes come back unchanged.
    static std::string Read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path dir;
};

// Open takes the stream path, the capture path, default options and no error callback, and puts
// any failure into error.
TEST_F(Writer, WritesTheStreamAndTheCaptureBesideIt) {
    std::string error;
    auto writer = session::SessionWriter::Open((dir / "s.jsonl").string(), (dir / "s.cap").string(),
                                               {}, nullptr, error);
    ASSERT_TRUE(writer) << error;
    {
        // The recorder lives in its own block, so it is gone before the writer is finished.
        session::SessionRecorder recorder(*writer);
        recorder.Start({});
        RecordedPath path(recorder);
        path.Batch(kReference, 0.1);
        recorder.Finish(0.2);
    }
    // Finish returns true here; the tests below get false after a write error.
    EXPECT_TRUE(writer->Finish());
    const std::string text = Read(dir / "s.jsonl");
    // Three lines: header, frame and summary, with no link event in between.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(text.find(R"({"type":"frame","t":0.100,)" + kFrame72 + "\n"), std::string::npos);
    const std::string cap = Read(dir / "s.cap");
    EXPECT_EQ(Bytes(cap.begin(), cap.end()), kReference);
}

TEST_F(Writer, AFullQueueCountsWhatItCouldNotTakeInsteadOfWaiting) {
    // A pipe nobody reads: the writer thread blocks in write() once it is
    // full, and the producer must not.
    ::signal(SIGPIPE, SIG_IGN);  // the closed pipe must show as EPIPE
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    session::SessionWriter::Options options;
    // A queue of 100 records against 20000 puts, so the queue fills long before the loop ends.
    options.maxQueuedRecords = 100;
    options.flushSeconds = 0;
    session::SessionWriter writer(fds[1], true, -1, "pipe", options, nullptr);
    session::FrameRecord f;
    DecoderCounters counters;
    uint8_t beat = 0;
    // DecodeFrame is given the bytes after the start marker.
    f.reading = DecodeFrame(kReference.data() + 1, counters, beat);
    uint64_t taken = 0;
    // Put returns false when it cannot queue the record, and does not wait.
    for (int i = 0; i < 20000; ++i) taken += writer.Put(f) ? 1 : 0;
    EXPECT_GT(writer.NotQueued(), 0u);
    // Every put is either taken or counted, with none lost in between.
    EXPECT_EQ(taken + writer.NotQueued(), 20000u);
    ::close(fds[0]);  // the writer's blocked write fails now
    // The failed write makes Finish return false.
    EXPECT_FALSE(writer.Finish());
}

TEST_F(Writer, AFullDiskStopsWritingWithOneReport) {
    // /dev/full fails every write with ENOSPC, as a full disk does.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Counts calls to the writer's error callback; the count must end at one however many puts
    // follow the failure.
    std::atomic<int> reports{0};
    std::string reported;
    session::SessionWriter writer(fd, true, -1, "full", {.flushSeconds = 0},
                                  [&](const std::string& e, int err) {
                                      reported = e;
                                      // The callback also receives the errno, here ENOSPC from
                                      // /dev/full.
                                      EXPECT_EQ(err, ENOSPC);
                                      ++reports;
                                  });
    session::EventRecord e;
    // Fifty puts, each of which would fail again; still only one report may come.
    for (int i = 0; i < 50; ++i) writer.Put(e);
    EXPECT_FALSE(writer.Finish());
    EXPECT_EQ(reports.load(), 1);
    // The message carries the system's text for ENOSPC.
    EXPECT_NE(reported.find("No space left on device"), std::string::npos) << reported;
}

TEST_F(Writer, AFolderRemovedUnderTheRecordingStopsItWithOneReport) {
    const auto folder = dir / "sessions";
    std::filesystem::create_directory(folder);
    // Atomic because the loop below reads it while the writer may be reporting.
    std::atomic<int> reports{0};
    std::string reported;
    std::string error;
    auto writer = session::SessionWriter::Open((folder / "s.jsonl").string(),
                                               (folder / "s.cap").string(), {.flushSeconds = 0.01},
                                               [&](const std::string& e, int) {
                                                   reported = e;
                                                   ++reports;
                                               },
                                               error);
    ASSERT_TRUE(writer) << error;
    // The folder is removed after Open has succeeded, under an open recording.
    std::filesystem::remove_all(folder);
    session::EventRecord e;
    // Puts until the first report or 100 tries, about half a second with the 5 ms sleeps.
    for (int i = 0; i < 100 && reports.load() == 0; ++i) {
        writer->Put(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(writer->Finish());
    EXPECT_EQ(reports.load(), 1);
    EXPECT_NE(reported.find("was removed"), std::string::npos) << reported;
}

TEST_F(Writer, ARecordItCannotCarryEndsTheStreamAfterTheWholeLinesBeforeIt) {
    std::atomic<int> reports{0};
    std::string reported;
    std::string error;
    const auto path = dir / "s.jsonl";
    // No capture path is given here.
    auto writer = session::SessionWriter::Open(
        path.string(), {}, {.flushSeconds = 0},
        [&](const std::string& e, int) {
            reported = e;
            ++reports;
        },
        error);
    ASSERT_TRUE(writer) << error;
    session::EventRecord e;
    e.kind = session::EventKind::Closed;
    e.t = 1.0;
    // At 1.0 s, inside the range, so this line is written whole.
    writer->Put(e);
    e.t = 1e36;  // a clock gone wrong
    writer->Put(e);
    e.t = 2.0;
    // Never written: once a record is refused, the stream ends.
    writer->Put(e);
    EXPECT_FALSE(writer->Finish());
    EXPECT_EQ(reports.load(), 1);
    EXPECT_NE(reported.find("cannot carry"), std::string::npos) << reported;
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Only the line before the refusal is in the file, whole and ending in a newline.
    EXPECT_EQ(text, "{\"type\":\"event\",\"t\":1.000,\"event\":\"closed\"}\n");
}

}  // namespace
