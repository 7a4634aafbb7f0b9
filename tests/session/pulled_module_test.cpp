// In the session room: a pulled module never passes, a cut-short
// record can be refused, wrong inputs are told apart from captures, outputs
// are whole or absent, and two recorders never share one file. Each case
// failed before its fix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "session/atomic_file.h"
#include "session/expectations.h"
#include "session/input_check.h"
#include "session/junit.h"
#include "session/line_format.h"
#include "session/session_reader.h"
#include "session/session_recorder.h"
#include "session/session_writer.h"
#include "session/summary.h"
#include "session/verdict_sink.h"

namespace {

namespace fs = std::filesystem;
using session::EventKind;
using session::EventRecord;
using session::FrameRecord;

// A healthy frame, "Measuring" at 98% SpO2, with the heart rate given by the caller.
FrameRecord Frame(double t, int hr) {
    FrameRecord f;
    f.t = t;
    f.reading.status = "Measuring";
    f.reading.heartRate = {Figure::Kind::Value, static_cast<uint16_t>(hr)};
    f.reading.spo2 = {Figure::Kind::Value, 98};
    return f;
}

EventRecord Event(double t, EventKind kind) {
    EventRecord e;
    e.t = t;
    e.kind = kind;
    return e;
}

using Record = std::variant<FrameRecord, EventRecord>;

// A run of 10 s at 10 frames a second with the link events given.
std::vector<Record> TenSeconds(const std::vector<EventRecord>& events) {
    std::vector<Record> records;
    size_t next = 0;
    for (int i = 0; i < 100; ++i) {
        const double t = i * 0.1;
        while (next < events.size() && events[next].t <= t) records.emplace_back(events[next++]);
        bool gone = false;
        for (const auto& r : records) {
            if (const auto* e = std::get_if<EventRecord>(&r)) {
                if (e->kind == EventKind::HangUp) gone = true;
                if (e->kind == EventKind::Reopened || e->kind == EventKind::Opened) gone = false;
            }
        }
        if (!gone) records.emplace_back(Frame(t, 72));
    }
    while (next < events.size()) records.emplace_back(events[next++]);
    return records;
}

session::SessionSummary Summarise(const std::vector<Record>& records, double tEnd) {
    session::SummaryBuilder b;
    for (const Record& r : records) std::visit([&](const auto& x) { b.Add(x); }, r);
    return b.Finish(tEnd);
}

// With no figure given, hr=72±3 is added, so every verdict judges at least the heart rate, which
// the frames always meet. `complete` tells Finish whether the record ended with its summary.
session::Verdict Judge(const std::vector<Record>& records, double tEnd,
                       session::ExpectationConfig config, bool complete = true) {
    if (config.figures.empty()) {
        std::string error;
        session::FigureExpectation e;
        EXPECT_TRUE(session::ParseFigureExpectation("hr=72±3", e, error));
        config.figures.push_back(e);
    }
    session::Evaluator ev(std::move(config));
    for (const Record& r : records) std::visit([&](const auto& x) { ev.Add(x); }, r);
    return ev.Finish(Summarise(records, tEnd), complete);
}

// --- Fault 1: the link counts in every verdict ----------------------------

struct LinkCase {
    const char* name;
    std::vector<EventRecord> events;
    std::optional<double> maxHangup;
    bool deviceLost;
    bool passes;
    std::string line;  // the verdict line's start
};

class LinkVerdict : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkVerdict, SummaryAndVerdict) {
    const LinkCase& c = GetParam();
    const auto records = TenSeconds(c.events);
    EXPECT_EQ(Summarise(records, 10.0).deviceLost, c.deviceLost);
    session::ExpectationConfig config;
    config.maxHangupSeconds = c.maxHangup;
    const session::Verdict v = Judge(records, 10.0, config);
    EXPECT_EQ(v.passed, c.passes) << v.Line();
    EXPECT_EQ(v.Line().rfind(c.line, 0), 0u) << v.Line();
    EXPECT_EQ(v.ExitCode(), c.passes ? 0 : 3);
    // A "link" outcome must appear even when the configuration sets no link limit.
    bool hasLink = false;
    for (const auto& o : v.outcomes) hasLink = hasLink || o.name == "link";
    EXPECT_TRUE(hasLink) << "every verdict carries the link";
}

INSTANTIATE_TEST_SUITE_P(
    PulledModule, LinkVerdict,
    ::testing::Values(
        LinkCase{"DeviceThroughout", {Event(10.0, EventKind::Closed)}, {}, false, true,
                 "PASS: 3 expectations met"},
        // The reported fault: "hangup" then "closed" hid the loss.
        LinkCase{"HangUpThenClosed",
                 {Event(6.0, EventKind::HangUp), Event(10.0, EventKind::Closed)},
                 {},
                 true,
                 false,
                 "FAIL: link: device lost at 6.000 s, not back by the end"},
        LinkCase{"HangUpNoClose", {Event(6.0, EventKind::HangUp)}, {}, true, false,
                 "FAIL: link: device lost at 6.000 s"},
        LinkCase{"HangUpReopened",
                 {Event(6.0, EventKind::HangUp), Event(7.0, EventKind::Reopened),
                  Event(10.0, EventKind::Closed)},
                 {},
                 false,
                 true,
                 "PASS"},
        LinkCase{"HangUpLongerThanAllowed",
                 {Event(6.0, EventKind::HangUp), Event(8.5, EventKind::Reopened),
                  Event(10.0, EventKind::Closed)},
                 2.0,
                 false,
                 false,
                 "FAIL: link: a hang-up longer than 2 s at 8.000 s, the longest 2.5 s"},
        LinkCase{"LostThenOpenedAfresh",
                 {Event(3.0, EventKind::HangUp), Event(4.0, EventKind::Closed),
                  Event(4.5, EventKind::Opened), Event(10.0, EventKind::Closed)},
                 {},
                 false,
                 true,
                 "PASS"}),
    [](const auto& info) { return std::string(info.param.name); });

// The suite name joins program, port and serial with spaces, and the classname joins them with
// dots and adds ".expectations". An empty serial is left out of both, as the COM4 check shows.
TEST(LinkOutcome, JUnitCarriesTheLinkAndTheUnit) {
    const auto records = TenSeconds({Event(6.0, EventKind::HangUp), Event(10.0, EventKind::Closed)});
    const session::Verdict v = Judge(records, 10.0, {});
    session::JUnitInfo info;
    session::NameSuiteFor(info, "oxidesk-decode", "COM3", "SN0042");
    const std::string xml = session::JUnitXml(v, info);
    EXPECT_NE(xml.find(R"(<testsuite name="oxidesk-decode COM3 SN0042")"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(<testcase name="link" classname="oxidesk-decode.COM3.SN0042.expectations")"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find(R"(<failure type="link" message="link: device lost at 6.000 s)"),
              std::string::npos)
        << xml;
    session::JUnitInfo other;
    session::NameSuiteFor(other, "oxidesk-decode", "COM4", "");
    EXPECT_NE(session::JUnitXml(v, other).find(R"(classname="oxidesk-decode.COM4.expectations")"),
              std::string::npos);
}

TEST(LinkOutcome, AnErrorIsNeitherPassNorFail) {
    // An error verdict exits with 1, not 3, and JUnit counts it under errors="1" with an <error>
    // element rather than a failure.
    session::Verdict v = session::Verdict::ErrorVerdict("link", "COM1: cannot open /dev/ttyUSB0");
    EXPECT_EQ(v.Line(), "ERROR: link: COM1: cannot open /dev/ttyUSB0");
    EXPECT_EQ(v.ExitCode(), 1);
    const std::string xml = session::JUnitXml(v, {});
    EXPECT_NE(xml.find(R"(errors="1")"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(<error type="link")"), std::string::npos) << xml;

    // A judged run whose output failed: still an error, never FAIL.
    session::Verdict judged = Judge(TenSeconds({}), 10.0, {});
    // Adding an error to a verdict that was already judged turns its line into ERROR and its exit
    // code into 1.
    judged.AddError("output", "cannot write standard output: No space left on device");
    EXPECT_EQ(judged.Line(), "ERROR: output: cannot write standard output: No space left on device");
    EXPECT_EQ(judged.ExitCode(), 1);
}

// Live (the recorder's own times) and judged again (the times read back from
// the written line) agree to the last digit.
TEST(LinkOutcome, LiveAndRecordedVerdictsAgreeToTheLastDigit) {
    // Formats each record as a JSON line, as a file would hold it, so the same text can be read
    // back later.
    class Collect : public session::RecordSink {
      public:
        bool Put(session::Record r) override {
            session::AppendLine(text, r, session::StreamFormat::JsonLines);
            return true;
        }
        bool PutBytes(const uint8_t*, size_t) override { return true; }
        std::string text;
    } collect;
    session::ExpectationConfig config;
    std::string error;
    session::StatusExpectation st;
    ASSERT_TRUE(session::ParseStatusExpectation("Measuring>=99.99%", st, error));
    config.statuses.push_back(st);
    config.settleSeconds = 0;
    // The live sink judges records as the recorder produces them and forwards each one to Collect.
    // The recorder's scope closes before live.Finish, so the closing event and the summary reach
    // the sink first.
    session::VerdictSink live(config, &collect);
    {
        session::SessionRecorder rec(live);
        session::SessionHeader header;
        header.program = "oxidesk-decode";
        header.version = "1.0.0";
        header.com = "COM1";
        header.device = "/dev/pts/1";
        rec.Start(header);
        FrameReading r;
        r.arrows = "-";
        for (int i = 0; i < 300; ++i) {
            // Every fourth frame is Motion, so Measuring is about 75%, and the 99.99% expectation
            // fails in both runs.
            r.status = (i % 4 == 0) ? "Motion" : "Measuring";
            // Times that are no whole milliseconds.
            rec.OnFrame(r, 0.0004 + i * 0.0286667);
        }
        rec.OnLinkEvent(EventKind::Closed, "", 9.12345);
        rec.Finish(9.12345);
    }
    const std::string liveLine = live.Finish().Line();

    // Re-judges what ReadSession parses from the written text; the summary line read back is kept
    // for Finish.
    class Judge2 : public session::RecordHandler {
      public:
        explicit Judge2(session::ExpectationConfig c) : ev(std::move(c)) {}
        void OnFrame(const FrameRecord& f) override { ev.Add(f); }
        void OnEvent(const EventRecord& e) override { ev.Add(e); }
        void OnSummary(const session::SessionSummary& s) override { summary = s; }
        session::Evaluator ev;
        session::SessionSummary summary;
    } again(config);
    char tmpl[] = "/tmp/oxidesk-i19-agree-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, collect.text.data(), collect.text.size()),
              static_cast<ssize_t>(collect.text.size()));
    ::lseek(fd, 0, SEEK_SET);
    // After fdopen the stream owns the descriptor, so the fclose below also closes fd.
    std::FILE* in = ::fdopen(fd, "rb");
    session::ReadStats stats;
    ASSERT_TRUE(session::ReadSession(in, {}, session::InputKind::JsonLines, again, stats, error))
        << error;
    std::fclose(in);
    ::unlink(tmpl);
    // Frame times are not whole milliseconds, so the lines match only if the written times and the
    // live ones round the same way.
    EXPECT_EQ(again.ev.Finish(again.summary).Line(), liveLine);
    EXPECT_EQ(liveLine.rfind("FAIL: status Measuring>=99.99%", 0), 0u) << liveLine;
}

// --- Fault 2: cut short -------------------------------------------------

TEST(CompleteRecord, RequireCompleteFailsARecordWithoutItsSummary) {
    const auto records = TenSeconds({});
    session::ExpectationConfig config;
    EXPECT_TRUE(Judge(records, 10.0, config, false).passed) << "without the option: judged";
    config.requireComplete = true;
    const session::Verdict cut = Judge(records, 10.0, config, false);
    EXPECT_FALSE(cut.passed);
    EXPECT_EQ(cut.ExitCode(), 3);
    EXPECT_NE(cut.Line().find("complete record: no summary line"), std::string::npos) << cut.Line();
    EXPECT_TRUE(Judge(records, 10.0, config, true).passed);
}

// --- Fault 3: wrong inputs ------------------------------------------------

struct InputCase {
    const char* name;
    std::string head;
    std::string problem;  // "" when it may be a capture, else a part of the reason
};

// Builds n copies of one fixed 11-byte frame.
std::string Frames(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string("\xFA\x01\x02\x03\x04\x05\x06\x07\x08\x09\xFB", 11);
    return s;
}

// The fixed seed gives the same bytes in every run.
std::string RandomBytes(size_t n) {
    std::mt19937 gen(19);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

class WrongInput : public ::testing::TestWithParam<InputCase> {};

// An empty answer from RawCaptureProblem means the head may be a capture; otherwise the row's text
// must appear somewhere in the reason.
TEST_P(WrongInput, IsToldFromACapture) {
    const InputCase& c = GetParam();
    const std::string problem = session::RawCaptureProblem(c.head);
    if (c.problem.empty()) {
        EXPECT_EQ(problem, "");
    } else {
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

// CaptureWithNoise shows that 300 random bytes ahead of 200 frames still pass as a capture.
INSTANTIATE_TEST_SUITE_P(
    PulledModule, WrongInput,
    ::testing::Values(
        InputCase{"Empty", "", "empty"},
        InputCase{"JUnit", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>", "XML"},
        InputCase{"Png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "PNG"},
        InputCase{"Program", std::string("\x7f" "ELF\x02\x01\x01\0", 8), "ELF"},
        InputCase{"RandomBytes", RandomBytes(64 * 1024), "neither a session stream nor a raw"},
        InputCase{"Text", std::string(5000, 'a'), "no frame"},
        InputCase{"OneFrame", Frames(1), ""},
        InputCase{"CaptureWithNoise", RandomBytes(300) + Frames(200), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Fault 4: outputs whole or absent -------------------------------------

class Outputs : public ::testing::Test {
  protected:
    // mkdtemp makes a fresh, empty directory for each test, and TearDown removes it with
    // everything inside, so Entries counts only what the test left.
    void SetUp() override {
        char tmpl[] = "/tmp/oxidesk-i19-out-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    size_t Entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
    }
    fs::path dir;
};

// A successful write leaves exactly the target file and no temporary file. The error text is
// "cannot write '<path>': " followed by the system message. Both refused writes, to a missing
// directory and to a directory path, leave the directory as it was.
TEST_F(Outputs, AWholeFileOrNone) {
    std::string error;
    ASSERT_TRUE(session::WriteFileAtomically((dir / "r.xml").string(), "<x/>\n", error)) << error;
    EXPECT_EQ(Entries(), 1u) << "no temporary file is left";
    std::ifstream in(dir / "r.xml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "<x/>\n");
    EXPECT_FALSE(session::WriteFileAtomically((dir / "no" / "r.xml").string(), "x", error));
    EXPECT_EQ(error, "cannot write '" + (dir / "no" / "r.xml").string() +
                         "': No such file or directory");
    EXPECT_FALSE(session::WriteFileAtomically(dir.string(), "x", error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
    EXPECT_EQ(Entries(), 1u);
}

// A writable path yields an empty answer and creates nothing; a missing parent directory yields a
// system "No such file" message.
TEST_F(Outputs, CheckedBeforeARun) {
    EXPECT_EQ(session::OutputPathProblem((dir / "r.xml").string()), "");
    EXPECT_EQ(Entries(), 0u) << "the check leaves nothing behind";
    EXPECT_NE(session::OutputPathProblem("/nonexistent/dir/r.xml").find("No such file"),
              std::string::npos);
}

// The AtomicFile is destroyed without being committed, and the written part must leave no file
// behind.
TEST_F(Outputs, AnUncommittedFileLeavesNothing) {
    {
        session::AtomicFile f;
        std::string error;
        ASSERT_TRUE(f.Open((dir / "half.png").string(), error));
        ASSERT_TRUE(f.Write("part", error));
    }
    EXPECT_EQ(Entries(), 0u);
}

// --- Fault 6: recordings cannot collide -----------------------------------

TEST_F(Outputs, TwoRecordersOnOnePathNeverShareIt) {
    const std::string path = (dir / "run.jsonl").string();
    const std::string cap = (dir / "run.cap").string();
    std::string error;
    auto first = session::SessionWriter::Open(path, cap, {}, nullptr, error);
    ASSERT_TRUE(first) << error;
    // The default refuses the existing file; overwrite still meets the lock.
    auto second = session::SessionWriter::Open(path, cap, {}, nullptr, error);
    EXPECT_FALSE(second);
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    second = session::SessionWriter::Open(path, cap, {}, nullptr, error, true);
    EXPECT_FALSE(second);
    EXPECT_EQ(error, "'" + path + "' is being recorded by another program");
    {
        session::SessionRecorder rec(*first);
        rec.Start({});
        rec.Finish(1.0);
    }
    ASSERT_TRUE(first->Finish());
    first.reset();
    // Nobody records it now: overwrite may replace it, the default still not.
    EXPECT_FALSE(session::SessionWriter::Open(path, cap, {}, nullptr, error));
    auto third = session::SessionWriter::Open(path, cap, {}, nullptr, error, true);
    ASSERT_TRUE(third) << error;
    third->Finish();
    EXPECT_EQ(fs::file_size(path), 0u);
}

}  // namespace
