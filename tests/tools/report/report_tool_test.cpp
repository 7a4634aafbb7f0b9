// oxidesk-report and oxidesk-decode's verdicts as a test station sees them:
// the exit code, the verdict line and the JUnit file, on captures the
// simulator makes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using tool_test::Result;
using tool_test::ToolProcess;

class ReportTool : public ::testing::Test {
  protected:
    // Runs once for the whole suite, before any test, so every test shares these inputs and none
    // may change them. ASSERT here returns from this function, so a failed step leaves the later
    // inputs unwritten and the tests that read them fail.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/oxidesk-report-test-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl must be a writable array, and its
        // name is only valid after a non-null return.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Unpaced captures of the simulator: 20000 frames, 57 s at the line rate.
        for (const char* scenario : {"normal", "motion"}) {
            // The tag names the file the process's standard output lands in, which Capture relies
            // on (dir/normal.stdout, dir/motion.stdout) and which motion-csv.stdout is read from
            // below.
            ToolProcess sim(
                OXIDESK_SIM_EXE,
                {"--stdout", "--frames", "20000", "--scenario", scenario, "--hr", "72", "--quiet"},
                dir, scenario);
            // A simulator that fails stops the setup here, before the inputs below are written.
            ASSERT_EQ(sim.Wait().exitCode, 0);
        }
        // Flushing an unnamed stream creates the file with zero bytes, the input for
        // EmptyInputIsNoSession.
        std::ofstream(dir / "empty.bin").flush();
        // A header, then a frame line with only a time, then an event: MalformedLine expects exit
        // 1 and no verdict for it.
        std::ofstream(dir / "broken.jsonl")
            << R"({"type":"header","format":1,"start":"","program":"x","version":"","com":"","device":"","by_id":""})"
            << "\n{\"type\":\"frame\",\"t\":1}\n"
            << R"({"type":"event","t":2.000,"event":"closed"})"
            << "\n";
        // Written after the captures. Every file it makes lives in dir and is removed with it in
        // TearDownTestSuite.
        WriteDamagedInputs();
    }

    // Inputs that once passed or read wrongly: a CSV whose stray quote hid
    // 20000 frames at 200 /min behind 1000 at 72; a summary in the middle
    // of frames; a byte-order mark; a line of nothing but start and end
    // bytes, which drops a frame every two bytes.
    static void WriteDamagedInputs() {
        const std::string head =
            "t,type,frame,wave,heart_rate,spo2,status,wave_gain,signal,arrows,beat,hr,spo2_pct,"
            "gain,event,seconds,frames,device,detail\n"
            ",header,,,,,,,,,,,,,,,,,\"{\"\"type\"\":\"\"header\"\",\"\"format\"\":1}\"\n";
        // Writes count frame rows numbered from+1 onwards at 3 ms each, with hr in both the
        // heart_rate and hr columns. For example, rows(0, 1000, 72) gives frames 1 to 1000 at
        // 0.000 to 2.997 s.
        const auto rows = [](int from, int count, int hr) {
            std::string text;
            char row[128];
            for (int i = from; i < from + count; ++i) {
                std::snprintf(row, sizeof row,
                              "%.3f,frame,%d,1234,%d,98,Measuring,3,5,-,0,%d,98,3,,,,,\n",
                              i * 0.003, i + 1, hr, hr);
                text += row;
            }
            return text;
        };
        std::ofstream(dir / "stray.csv")
            << head << rows(0, 1000, 72) << "3.000,event,,,,,,,,,,,,,opened,,,\"/dev/tty,\n"
            << rows(1000, 20000, 200);
        // The three bytes EF BB BF are the UTF-8 byte-order mark, in front of the CSV head and
        // 2000 frames at 72, which must still pass.
        std::ofstream(dir / "bom.csv") << "\xEF\xBB\xBF" << head << rows(0, 2000, 72);
        const std::string jsonHead =
            R"({"type":"header","format":1,"start":"","program":"x","version":"","com":"","device":"","by_id":""})"
            "\n";
        // Gives heart_rate as a string and hr as a number, like the frame lines a capture stream
        // carries. 320 bytes leaves room for the longest numbers passed here.
        const auto frame = [](double t, int n, int hr) {
            char line[320];
            std::snprintf(
                line, sizeof line,
                R"({"type":"frame","t":%.3f,"frame":%d,"wave":1,"heart_rate":"%d","spo2":"98","status":"Measuring","wave_gain":"3","signal":5,"arrows":"-","beat":false,"hr":%d,"spo2_pct":98,"gain":3})"
                "\n",
                t, n, hr, hr);
            return std::string(line);
        };
        std::ofstream middle(dir / "middle.jsonl");
        middle
            << jsonHead << frame(6.0, 1, 72)
            << R"({"type":"summary","t":6.000,"frames":1,"dropped":0,"bytes":11,"silences":0,"silence_seconds":0,"hangups":0,"hangup_seconds":0,"device_lost":false,"status_seconds":{"Measuring":6},"hr":{"min":72,"max":72,"mean":72},"spo2":{"min":98,"max":98,"mean":98}})"
            << "\n"
            << frame(7.0, 2, 200);
        // Whole frames make it a capture; the pairs after them drop 550,
        // which counted per 11 bytes once made a rate of 275 %.
        std::string fafb;
        // 100 whole frames of 11 bytes each, 1100 bytes in all.
        for (int i = 0; i < 100; ++i)
            fafb.append("\xFA\x12\x34\x00\x72\x00\x98\x05\x03\x43\xFB", 11);
        // 550 start-and-end pairs with nothing between them. Each pair counts as one dropped
        // frame, so the expected rate is 550 / (100 + 550) = 84.615 %.
        for (int i = 0; i < 550; ++i) fafb += "\xFA\xFB";
        std::ofstream(dir / "fafb.bin") << fafb;
    }
    // Removes every capture, damaged input and JUnit or picture file the tests wrote into dir.
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // The simulator's standard output for a scenario, as written by SetUpTestSuite.
    static fs::path Capture(const char* scenario) {
        return dir / (std::string(scenario) + ".stdout");
    }

    // Blocks until the tool exits. The Result carries its exit code, standard output and standard
    // error for the checks.
    static Result Run(const char* exe, const std::vector<std::string>& args, const char* tag) {
        ToolProcess p(exe, args, dir, tag);
        return p.Wait();
    }

    // Runs xmllint on a file the tool wrote. A failing query is reported with EXPECT, not ASSERT,
    // so the test goes on and compares an empty string. Trailing newlines are stripped so that a
    // count such as count(//failure) compares equal to "0".
    static std::string XPath(const fs::path& file, const std::string& expr) {
        ToolProcess p("/usr/bin/xmllint", {"--xpath", expr, file.string()}, dir, "xmllint");
        const Result r = p.Wait();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Static so that the suite's setup, teardown and every test see the same directory. It is
    // defined once, just below the class.
    static fs::path dir;
};
fs::path ReportTool::dir;

struct CodeCase {
    const char* name;
    std::vector<std::string> args;  // "@normal" etc. name a file in the test's directory
    // Across the cases: 0 when everything passes or nothing is judged, 1 for input or output
    // errors, 2 for bad options, and 3 when an expectation fails.
    int exitCode;
    std::string verdict;   // the start of the verdict line, "" when none is expected
    std::string err = {};  // a line standard error must hold ("@" names the test's directory)
};

// Inherits the suite's dir and its shared inputs. Only the parameter differs from case to case.
class ReportExitCodes : public ReportTool, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ReportExitCodes, ExitCodeAndVerdict) {
    const CodeCase& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        // rfind('@', 0) == 0 is a prefix test, so "@normal.stdout" becomes dir/normal.stdout and
        // every other argument is passed unchanged.
        args.push_back(a.rfind('@', 0) == 0 ? (dir / a.substr(1)).string() : a);
    }
    const Result r = Run(OXIDESK_REPORT_EXE, args, c.name);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (!c.err.empty()) {
        std::string want = c.err;
        // Only the first '@' is replaced, so "'@stray.csv'" becomes "'<dir>/stray.csv'" in the
        // expected message.
        if (const size_t at = want.find('@'); at != std::string::npos) {
            want.replace(at, 1, dir.string() + "/");
        }
        // Appending "\n" makes the expected text match only at the end of a line, not as a
        // fragment in the middle of one.
        EXPECT_NE(r.err.find(want + "\n"), std::string::npos) << r.err;
    }
    const auto lines = r.OutLines();
    if (!c.verdict.empty()) {
        ASSERT_FALSE(lines.empty()) << r.err;
        // The verdict is checked only as a prefix of the last standard-output line, so the time
        // and figures after it may vary.
        EXPECT_EQ(lines.back().rfind(c.verdict, 0), 0u) << lines.back();
    } else {
        // With no verdict expected, no output line may begin with PASS or FAIL, so a run that
        // fails on input may not also print a verdict.
        for (const std::string& line : lines) {
            EXPECT_NE(line.rfind("PASS", 0), 0u) << line;
            EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
        }
    }
}

// The PASS counts exceed the --expect options given. One band reads 3 expectations met, and one
// band with --no-hangup reads 4. The case names become test names, so they must be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Report, ReportExitCodes,
    ::testing::Values(
        CodeCase{
            "BandMet", {"@normal.stdout", "--expect", "hr=72±3"}, 0, "PASS: 3 expectations met"},
        CodeCase{"BandMissed",
                 {"@normal.stdout", "--expect", "hr=80+-1"},
                 3,
                 "FAIL: hr=80±1 first failed at 5."},
        CodeCase{"NoExpectationsNoVerdict", {"@motion.stdout"}, 0, ""},
        // An empty file is no recording of a module: an input error, not "no frames".
        CodeCase{"EmptyInputIsNoSession", {"@empty.bin", "--no-hangup"}, 1, ""},
        CodeCase{"MissingFile", {"@absent.bin", "--expect", "hr=72±3"}, 1, ""},
        CodeCase{"MalformedLine", {"@broken.jsonl", "--expect", "hr=72±3"}, 1, ""},
        CodeCase{"BadExpectation", {"@normal.stdout", "--expect", "hr=72"}, 2, ""},
        CodeCase{"BadStatus", {"@normal.stdout", "--status", "Walking>=5%"}, 2, ""},
        CodeCase{"StrayQuoteHidesNothing",
                 {"@stray.csv", "--expect", "hr=72±3"},
                 1,
                 "",
                 "oxidesk-report: '@stray.csv': line 1003: a quoted cell is not closed within "
                 "1048576 bytes"},
        CodeCase{"SummaryInTheMiddle",
                 {"@middle.jsonl", "--expect", "hr=72±3"},
                 1,
                 "",
                 "oxidesk-report: '@middle.jsonl': line 4: a line after the summary"},
        CodeCase{"ByteOrderMarkIsSkipped",
                 {"@bom.csv", "--expect", "hr=72±3", "--no-hangup"},
                 0,
                 "PASS: 4 expectations met"},
        CodeCase{"JUnitCannotBeWritten",
                 {"@normal.stdout", "--expect", "hr=72±3", "--junit", "/nonexistent/dir/r.xml"},
                 1,
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportTool, DropRateIsNeverAboveAllFramesExpected) {
    // Only the drop figures are judged here. With no expectation given, exit 0 is expected.
    const Result r = Run(OXIDESK_REPORT_EXE, {(dir / "fafb.bin").string()}, "fafb");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // 84.615 is 550 of 650 frames, as worked out for fafb.bin in WriteDamagedInputs.
    EXPECT_NE(r.out.find("100 decoded, 550 dropped (drop rate 84.615 %)"), std::string::npos)
        << r.out;
}

TEST_F(ReportTool, NormalScenarioPassesItsBands) {
    const fs::path junit = dir / "normal.xml";
    // Three options plus two expectations the tool adds itself, which is how it reaches 5 met.
    const Result r = Run(OXIDESK_REPORT_EXE,
                         {Capture("normal").string(), "--expect", "hr=72±3", "--expect",
                          "spo2=98±1", "--status", "Measuring>=95%", "--junit", junit.string()},
                         "normal-report");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.OutLines().back(), "PASS: 5 expectations met");
    // The JUnit file has one testcase for each counted expectation: 5 here, none of them failed.
    EXPECT_EQ(XPath(junit, "count(//testsuite/testcase)"), "5");
    EXPECT_EQ(XPath(junit, "count(//failure)"), "0");
    EXPECT_EQ(XPath(junit, "string(//testsuite/@failures)"), "0");
}

TEST_F(ReportTool, MotionScenarioFailsOnItsStatusShare) {
    const fs::path junit = dir / "motion.xml";
    // Only the status share is given. The motion scenario spends too little of its time in
    // Measuring.
    const Result r =
        Run(OXIDESK_REPORT_EXE,
            {Capture("motion").string(), "--status", "Measuring>=95%", "--junit", junit.string()},
            "motion-report");
    // Exit 3 means an expectation failed, not that the input was bad.
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    const std::string verdict = r.OutLines().back();
    EXPECT_EQ(verdict.rfind("FAIL: status Measuring>=95% first failed at", 0), 0u) << verdict;
    // The JUnit file, read back: the link's testcase (passed) and one failed
    // testcase named after the expectation, its message with the worst share.
    EXPECT_EQ(XPath(junit, "count(//testsuite/testcase)"), "2");
    EXPECT_EQ(XPath(junit, "string(//testsuite/@tests)"), "2");
    EXPECT_EQ(XPath(junit, "string(//testsuite/@failures)"), "1");
    EXPECT_EQ(XPath(junit, "string(//testcase[failure]/@name)"), "status Measuring>=95%");
    const std::string message = XPath(junit, "string(//testcase/failure/@message)");
    EXPECT_NE(message.find("worst 7"), std::string::npos) << message;  // about 75 %
    // Checks only that the standard-output section of the JUnit file mentions the Motion status
    // somewhere.
    EXPECT_NE(XPath(junit, "string(//testsuite/system-out)").find("Motion"), std::string::npos);
}

TEST_F(ReportTool, PictureIsDrawn) {
    const fs::path png = dir / "motion.png";
    const fs::path svg = dir / "motion.svg";
    // The hr band fails on motion, so the run ends with 3, but both pictures must still be
    // written.
    const Result r = Run(OXIDESK_REPORT_EXE,
                         {Capture("motion").string(), "--expect", "hr=72±3", "--png", png.string(),
                          "--svg", svg.string(), "--size", "800x600"},
                         "picture");
    EXPECT_EQ(r.exitCode, 3) << r.err;
    std::ifstream in(png, std::ios::binary);
    // The first 24 bytes of a PNG are the 8-byte signature, then the IHDR length and type, then
    // width at 16 and height at 20.
    std::string head(24, '\0');
    in.read(head.data(), 24);
    // Bytes 1 to 3 of the PNG signature are the ASCII letters PNG.
    EXPECT_EQ(head.substr(1, 3), "PNG");
    // Width and height, big-endian, in the IHDR chunk.
    const auto be = [&](size_t at) {
        // Each char is cast to unsigned char first, so a byte above 0x7F does not turn negative
        // when promoted.
        return (static_cast<unsigned char>(head[at]) << 24) |
               (static_cast<unsigned char>(head[at + 1]) << 16) |
               (static_cast<unsigned char>(head[at + 2]) << 8) |
               static_cast<unsigned char>(head[at + 3]);
    };
    // These must match --size 800x600: width first, then height.
    EXPECT_EQ(be(16), 800u);
    EXPECT_EQ(be(20), 600u);
    // The SVG is checked only for an <svg element, not for its size.
    EXPECT_NE(tool_test::ReadText(svg).find("<svg"), std::string::npos);
}

TEST_F(ReportTool, ReadsTheStreamDecodeWritesLikeTheCapture) {
    // The same bytes as a session stream (decode's times are the reading's,
    // so nothing is settled) and as a capture judge alike.
    ToolProcess decode(OXIDESK_DECODE_EXE, {Capture("motion").string(), "--format", "csv"}, dir,
                       "motion-csv");
    // Decode turns the motion capture into CSV, which lands in dir/motion-csv.stdout through the
    // tag.
    ASSERT_EQ(decode.Wait().exitCode, 0);
    // --settle 0 judges from the first frame. --min-frames 20000 equals the frames the simulator
    // made, so this run is expected to pass.
    const Result fromStream = Run(OXIDESK_REPORT_EXE,
                                  {(dir / "motion-csv.stdout").string(), "--settle", "0",
                                   "--min-frames", "20000", "--max-invalid", "10"},
                                  "from-csv");
    EXPECT_EQ(fromStream.exitCode, 0) << fromStream.out << fromStream.err;
    // The summary names the format and line count the report read.
    EXPECT_NE(fromStream.out.find("(CSV, 20003 lines)"), std::string::npos) << fromStream.out;
    // The same frames read from the capture, with the minimum set one above the 20000 present, so
    // this run must fail.
    const Result fromCapture = Run(OXIDESK_REPORT_EXE,
                                   {Capture("motion").string(), "--settle", "0", "--min-frames",
                                    "20001", "--max-invalid", "10"},
                                   "from-capture");
    EXPECT_EQ(fromCapture.exitCode, 3);
    // The worst figure is the frame count reached, 20000, and the time is the end of the 57 s
    // capture.
    EXPECT_EQ(fromCapture.OutLines().back(),
              "FAIL: frames>=20001 first failed at 57.289 s, worst 20000");
}

TEST_F(ReportTool, DecodeNeverPassesWithoutFrames) {
    // An executable holds no frames, so the one band cannot be met.
    const Result r =
        Run(OXIDESK_DECODE_EXE, {"/bin/ls", "--stats-only", "--expect", "hr=72±2"}, "decode-ls");
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // Searching from size-2 skips the final newline, so the substring is the last line of standard
    // error together with its newline.
    EXPECT_EQ(r.err.substr(r.err.rfind("\n", r.err.size() - 2) + 1), "FAIL: no frames\n");
    const Result plain = Run(OXIDESK_DECODE_EXE, {"/bin/ls", "--stats-only"}, "decode-ls-plain");
    // The same input without expectations: decode prints no verdict and exits 0.
    EXPECT_EQ(plain.exitCode, 0) << "without expectations nothing is judged";
}

TEST_F(ReportTool, DecodeJudgesWithTheSameOptions) {
    const fs::path junit = dir / "decode.xml";
    // Decode writes its verdict to standard error here. With two bands and --settle 0 it reports 4
    // met, the same 2 added as by oxidesk-report.
    const Result r = Run(OXIDESK_DECODE_EXE,
                         {Capture("normal").string(), "--stats-only", "--settle", "0", "--expect",
                          "hr=72±3", "--expect", "spo2=98+-1", "--junit", junit.string()},
                         "decode-normal");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("PASS: 4 expectations met"), std::string::npos) << r.err;
    EXPECT_EQ(XPath(junit, "count(//testcase)"), "4");
    // A --settle value that is not a number is a usage error, exit 2, before any frame is read.
    const Result bad =
        Run(OXIDESK_DECODE_EXE, {Capture("normal").string(), "--settle", "x"}, "decode-bad");
    EXPECT_EQ(bad.exitCode, 2);
}

// The unplug scenario live: the simulator's pseudo-terminal goes away for
// 2 s after 4 s and comes back under the same port name; decode records the
// hang-up and fails the run on --no-hangup. The run ends at 8 s, with the
// device back (the next unplug is due at 10 s).
TEST_F(ReportTool, UnplugScenarioFailsOnNoHangup) {
    // A runtime directory of its own, so the simulator's port link never meets a real one.
    char tmpl[] = "/tmp/oxidesk-report-unplug-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    // Both children look the port up under this directory: the wait below expects
    // root/oxidesk/com5 to appear there.
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", root.c_str(), 1), 0);
    {
        // Runs in the background until it is signalled below. --port 5 must match decode's --port
        // 5.
        ToolProcess sim(OXIDESK_SIM_EXE, {"--port", "5", "--scenario", "unplug", "--quiet"}, root,
                        "sim");
        // Stops waiting early if the simulator exits, so a crash shows its standard error at the
        // next line instead of a timeout.
        ASSERT_TRUE(tool_test::WaitUntil(
            [&] { return !sim.Running() || fs::is_symlink(root / "oxidesk" / "com5"); }));
        ASSERT_TRUE(sim.Running()) << sim.Err();
        const fs::path junit = root / "unplug.xml";
        // Standard output is the recording. --seconds 8 covers the unplug that starts at 4 s.
        ToolProcess decode(
            OXIDESK_DECODE_EXE,
            {"--port", "5", "--seconds", "8", "--no-hangup", "--junit", junit.string()}, root,
            "decode");
        const Result r = decode.Wait();
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("FAIL: no hang-up first failed at "), std::string::npos) << r.err;
        // The hang-up and the reopening are both events in the recorded stream, not only in the
        // verdict.
        EXPECT_NE(r.out.find(R"("event":"hangup")"), std::string::npos);
        EXPECT_NE(r.out.find(R"("event":"reopened")"), std::string::npos);
        // Looks up the failed testcase by its name and checks that its failure has the type
        // expectation.
        EXPECT_EQ(XPath(junit, "string(//testcase[@name='no hang-up']/failure/@type)"),
                  "expectation");
        // The recording, judged again afterwards, says the same.
        std::ofstream(root / "unplug.jsonl") << r.out;
        // Reads the stream just recorded, with no live port, and must reach the same verdict.
        const Result again =
            Run(OXIDESK_REPORT_EXE, {(root / "unplug.jsonl").string(), "--no-hangup"}, "again");
        EXPECT_EQ(again.exitCode, 3) << again.out << again.err;
        EXPECT_EQ(again.OutLines().back().rfind("FAIL: no hang-up first failed at ", 0), 0u)
            << again.out;
        // Signals the simulator only after decode has ended. A clean stop on SIGTERM exits 0.
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait().exitCode, 0);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    // The environment variable is cleared before this, so later tests do not look for ports under
    // a removed directory.
    fs::remove_all(root);
}

}  // namespace
