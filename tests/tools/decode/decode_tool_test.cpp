// oxidesk-decode end to end: the built executable on real files, standard
// input and a raw capture, with its exit codes and messages.
#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs the built oxidesk-decode as a child process on files, standard input, pipes, a closed pipe
// and a full device, and checks its three channels. Standard output carries the session stream
// (header, frame, dropped and summary lines) as JSON lines or CSV. Standard error carries the
// final count line or a single error line. The exit code is 0 for success, 1 for input or output
// errors and 2 for bad usage. Each test runs in its own temporary directory, which holds its input
// files, captures and stderr files.
const Bytes kWorkedExample = {0x00, 0xFA, 0x12, 0x34, 0x00, 0x72, 0x00,
                              0x98, 0x05, 0x03, 0x43, 0xFB, 0xFB, 0x07};
// The keys a frame line has always had keep their values; the stream adds
// its type, the time and the figures as numbers.
const std::string kWorkedExampleLine =
    R"({"type":"frame","t":T,"frame":1,"wave":1234,"heart_rate":"72","spo2":"98",)"
    R"("status":"Measuring","wave_gain":"3","signal":5,"arrows":"-","beat":true,"hr":72,)"
    R"("spo2_pct":98,"gain":3})";

using tool_test::ReadText;
using tool_test::Result;

// Gives each test a private temporary directory; Run starts the tool with that directory and waits
// for it to finish.
class DecodeTool : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/oxidesk-decode-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Binary mode keeps every byte as written, including 0x00 and bytes that look like line ends.
    fs::path WriteFile(const std::string& name, const Bytes& bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        return p;
    }

    // Runs the tool to its end with standard input from stdinFile.
    Result Run(const std::vector<std::string>& args, const fs::path& stdinFile = "/dev/null") {
        // Stdin defaults to /dev/null, so a run given a file argument cannot pick up stray bytes
        // from the input side.
        tool_test::ToolProcess tool(OXIDESK_DECODE_EXE, args, dir, "decode", stdinFile);
        return tool.Wait();
    }

    fs::path dir;
};

// Builds the expected stderr line. For example, Summary(14, 1, 0) gives "oxidesk-decode: 14 bytes
// read, 1 frames decoded, 0 frames dropped" followed by a newline.
std::string Summary(uint64_t bytes, uint64_t frames, uint64_t dropped) {
    return "oxidesk-decode: " + std::to_string(bytes) + " bytes read, " + std::to_string(frames) +
           " frames decoded, " + std::to_string(dropped) + " frames dropped\n";
}

// Every frame is 11 bytes; only the wave and status bytes vary between calls.
Bytes Frame(uint8_t wave, uint8_t status) {
    return {0xFA, 0x00, wave, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, status, 0xFB};
}

TEST_F(DecodeTool, WorkedExampleFromStandardInputGivesOneLine) {
    // All 14 bytes of the worked example count as read, although only one frame comes out of them.
    const Result r = Run({}, WriteFile("in.bin", kWorkedExample));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.FrameLines(), std::vector<std::string>{kWorkedExampleLine});
    EXPECT_EQ(r.err, Summary(14, 1, 0));
}

// Picks whether the input comes through a file argument, through "-", or through standard input
// with no argument.
struct SourceRow {
    std::string name;
    bool useFileArgument;
    bool dashForStdin;
};

void PrintTo(const SourceRow& row, std::ostream* os) {
    *os << row.name;
}

class DecodeToolSources : public DecodeTool, public ::testing::WithParamInterface<SourceRow> {};

TEST_P(DecodeToolSources, SameOutputWhereverTheBytesComeFrom) {
    const fs::path in = WriteFile("in.bin", kWorkedExample);
    std::vector<std::string> args;
    if (GetParam().useFileArgument) args.push_back(in.string());
    if (GetParam().dashForStdin) args.push_back("-");
    // When a file argument is used, stdin is /dev/null, so the expected line can only come from
    // the file.
    const Result r = Run(args, GetParam().useFileArgument ? fs::path("/dev/null") : in);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.FrameLines(), std::vector<std::string>{kWorkedExampleLine});
    EXPECT_EQ(r.err, Summary(14, 1, 0));
}

INSTANTIATE_TEST_SUITE_P(DecodeTool, DecodeToolSources,
                         ::testing::Values(SourceRow{"file_argument", true, false},
                                           SourceRow{"dash_reads_stdin", false, true},
                                           SourceRow{"no_argument_reads_stdin", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DecodeTool, StatsOnlyPrintsNoFrames) {
    const Result r = Run({"--stats-only", WriteFile("in.bin", kWorkedExample).string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Summary(14, 1, 0));
}

// Even with no bytes, the stream still holds its header and summary lines.
TEST_F(DecodeTool, EmptyFileDecodesNothing) {
    const Result r = Run({WriteFile("empty.bin", {}).string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.OutKinds(), "header summary") << r.out;
    EXPECT_EQ(r.err, Summary(0, 0, 0));
}

TEST_F(DecodeTool, LongInputKeepsDecoderStateAcrossReadsAndCountsDrops) {
    // 3000 frames (33000 bytes, many reads) with one overlong and one short
    // frame in the middle; frames split across read boundaries must count.
    Bytes in;
    // The input is 3000 frames of 11 bytes plus 12 and 4 extra bytes, 33016 in all; both odd-sized
    // frames are dropped.
    for (int i = 0; i < 3000; ++i) {
        // The two bad frames are inserted just before the 1501st good frame.
        if (i == 1500) {
            const Bytes overlong = {0xFA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFB};
            const Bytes shortFrame = {0xFA, 1, 2, 0xFB};
            in.insert(in.end(), overlong.begin(), overlong.end());
            in.insert(in.end(), shortFrame.begin(), shortFrame.end());
        }
        const Bytes f = Frame(static_cast<uint8_t>(i % 100), 0x13);
        in.insert(in.end(), f.begin(), f.end());
    }
    // Frame numbering counts only decoded frames, so the dropped pair does not move frame 3000.
    const Result r = Run({WriteFile("long.bin", in).string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, Summary(in.size(), 3000, 2));
    const auto lines = r.FrameLines();
    ASSERT_EQ(lines.size(), 3000u);
    EXPECT_NE(lines[0].find(R"("frame":1,)"), std::string::npos);
    EXPECT_NE(lines[2999].find(R"("frame":3000,)"), std::string::npos);
    // Hold logic over the run of motion frames: frame 67 blanks, 93 shows.
    EXPECT_NE(lines[65].find(R"("heart_rate":"72")"), std::string::npos) << lines[65];
    // Index 66 is frame 67; lines are 0-based and frame numbers start at 1.
    EXPECT_NE(lines[66].find(R"("heart_rate":"   ")"), std::string::npos) << lines[66];
    EXPECT_NE(lines[92].find(R"("heart_rate":"72")"), std::string::npos) << lines[92];
    // Arrow animation: the twelfth frame shows the first mark.
    EXPECT_NE(lines[10].find(R"("arrows":"-")"), std::string::npos);
    // Index 11 is the twelfth frame, the first whose arrows field is ">".
    EXPECT_NE(lines[11].find(R"("arrows":">")"), std::string::npos);
}

TEST_F(DecodeTool, CountStopsAtTheLastFrameOfTheBatchThatReachesIt) {
    // Five frames read in one batch: the run ends inside it, and the summary
    // counts what was printed, not what the batch held.
    Bytes in;
    // The five frames take 55 bytes. All of them are read, and all of them appear in the byte
    // count of the summary.
    for (int i = 0; i < 5; ++i) {
        const Bytes f = Frame(static_cast<uint8_t>(i), 0x13);
        in.insert(in.end(), f.begin(), f.end());
    }
    const Result r = Run({"--count", "3", WriteFile("five.bin", in).string()});
    EXPECT_EQ(r.exitCode, 0);
    const auto lines = r.FrameLines();
    // Frame lines stop at three even though the batch held five frames.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_NE(lines[2].find(R"("frame":3,)"), std::string::npos) << lines[2];
    EXPECT_EQ(r.err, Summary(in.size(), 3, 0));
}

TEST_F(DecodeTool, SecondsEndAStandardInputThatStaysSilent) {
    // A pipe whose writer stays open never reaches its end on its own.
    int fds[2];
    // O_CLOEXEC keeps other children from inheriting either end of the pipe.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // An empty stdinFile plus the read descriptor hands the pipe to the tool as its standard
    // input; afterwards the parent closes its own copy of the read end.
    tool_test::ToolProcess tool(OXIDESK_DECODE_EXE, {"--seconds", "0.5"}, dir, "decode", "",
                                fds[0]);
    ::close(fds[0]);
    // The write end stays open until after Wait, so only the 0.5-second limit can end the run.
    const Result r = tool.Wait();
    ::close(fds[1]);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.OutKinds(), "header summary") << r.out;
    EXPECT_EQ(r.err, Summary(0, 0, 0));
}

TEST_F(DecodeTool, RawOutCapturesEveryByteUnchanged) {
    // The fixed seed makes the junk bytes the same on every run.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes in;
    // Each frame is followed by 0 to 3 random bytes, so frames sit among noise at changing
    // offsets.
    for (int i = 0; i < 5000; ++i) {
        const Bytes f = Frame(static_cast<uint8_t>(i), 0x43);
        in.insert(in.end(), f.begin(), f.end());
        for (int k = byte(rng) % 4; k > 0; --k) in.push_back(static_cast<uint8_t>(byte(rng)));
    }
    const fs::path capture = dir / "capture.bin";
    // --stats-only keeps standard output empty while --raw-out still records the input.
    const Result r = Run({"--stats-only", "--raw-out", capture.string()}, WriteFile("in.bin", in));
    EXPECT_EQ(r.exitCode, 0);
    const std::string captured = ReadText(capture);
    EXPECT_EQ(Bytes(captured.begin(), captured.end()), in);

    // Replaying the capture decodes the same frames.
    const Result replay = Run({"--stats-only", capture.string()});
    EXPECT_EQ(replay.exitCode, 0);
    // Equal summaries mean the replay read the same number of bytes and decoded and dropped the
    // same frames.
    EXPECT_EQ(replay.err, r.err);
}

TEST_F(DecodeTool, RawOutThatCannotBeOpenedIsAnIoError) {
    // The capture's parent directory does not exist, so opening it fails with ENOENT.
    const Result r = Run({"--raw-out", (dir / "no-such-dir" / "capture.bin").string(),
                          WriteFile("in.bin", kWorkedExample).string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("capture.bin"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    // The failure comes before any header, so standard output stays empty.
    EXPECT_EQ(r.out, "");
}

TEST_F(DecodeTool, MissingFileIsAnIoErrorNamingTheFile) {
    const Result r = Run({(dir / "missing.bin").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("missing.bin"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(DecodeTool, DirectoryIsAnIoError) {
    const Result r = Run({dir.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(dir.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
}

// A link whose target does not exist cannot be opened even by root, unlike a file whose mode bits
// deny reading.
TEST_F(DecodeTool, UnreadableFileIsAnIoError) {
    // The tests may run as root, who reads any file whatever its mode; a
    // dangling link fails to open for everyone.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const Result r = Run({(dir / "dangling").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("dangling"), std::string::npos) << r.err;
}

// One set of bad arguments. Each is passed on its own with no input file.
struct UsageRow {
    std::string name;
    std::vector<std::string> args;
};

void PrintTo(const UsageRow& row, std::ostream* os) {
    *os << row.name;
}

class DecodeToolUsage : public DecodeTool, public ::testing::WithParamInterface<UsageRow> {};

// Each bad usage is rejected before any output: exit 2, one prefixed line on stderr, nothing on
// stdout.
TEST_P(DecodeToolUsage, BadUsageIsOneLineAndExitTwo) {
    const Result r = Run(GetParam().args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.rfind("oxidesk-decode: ", 0), 0u) << r.err;
}

// The rows cover a missing or empty value, a count that is not a positive integer, seconds that
// are not a finite positive number, a port outside 1 to 255, --port, --device and input sources
// used together, and an unknown format.
INSTANTIATE_TEST_SUITE_P(
    DecodeTool, DecodeToolUsage,
    ::testing::Values(
        UsageRow{"unknown_option", {"--bogus"}}, UsageRow{"two_files", {"a.bin", "b.bin"}},
        UsageRow{"raw_out_without_value", {"--raw-out"}},
        UsageRow{"raw_out_empty_value", {"--raw-out="}}, UsageRow{"count_zero", {"--count", "0"}},
        UsageRow{"count_negative", {"--count", "-3"}},
        UsageRow{"count_not_a_number", {"--count", "x"}},
        UsageRow{"count_fraction", {"--count", "2.5"}},
        UsageRow{"seconds_zero", {"--seconds", "0"}},
        UsageRow{"seconds_negative", {"--seconds", "-1"}},
        UsageRow{"seconds_not_a_number", {"--seconds", "soon"}},
        UsageRow{"seconds_infinite", {"--seconds", "inf"}}, UsageRow{"port_zero", {"--port", "0"}},
        UsageRow{"port_above_255", {"--port", "256"}},
        UsageRow{"port_not_a_number", {"--port", "COM7"}}, UsageRow{"device_empty", {"--device="}},
        UsageRow{"port_and_device", {"--port", "7", "--device", "/dev/null"}},
        UsageRow{"port_and_file", {"--port", "7", "in.bin"}},
        UsageRow{"device_and_stdin_dash", {"--device", "/dev/null", "-"}},
        UsageRow{"list_ports_with_port", {"--list-ports", "--port", "7"}},
        UsageRow{"format_unknown", {"--format", "xml"}}),
    [](const auto& info) { return info.param.name; });

// "0  ", "1  " and "2  " match the help's lines that list the exit codes.
TEST_F(DecodeTool, HelpNamesTheKeysAndExitCodes) {
    const Result r = Run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("Usage: oxidesk-decode", 0), 0u) << r.out;
    for (const char* word :
         {"--stats-only", "--raw-out", "--format", "--port", "--device", "--list-ports", "--count", "--seconds",
          "SIGTERM", "heart_rate", "wave_gain", "Exit status", "0  ", "1  ", "2  "}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

// ---- The session stream -----------------------------------------------------

Bytes ThousandFramesWithADrop() {
    // The stream is 1000 frames with one short frame before the 501st, 11004 bytes in all. Every
    // third frame (i % 3 == 0) uses status 0x13, and the rest use 0x43.
    Bytes in;
    for (int i = 0; i < 1000; ++i) {
        if (i == 500) in.insert(in.end(), {0xFA, 1, 2, 0xFB});
        const Bytes f = Frame(static_cast<uint8_t>(i % 100), i % 3 ? 0x43 : 0x13);
        in.insert(in.end(), f.begin(), f.end());
    }
    return in;
}

TEST_F(DecodeTool, CsvCarriesTheSameRowsAsJsonLines) {
    const fs::path in = WriteFile("in.bin", ThousandFramesWithADrop());
    const Result json = Run({in.string()});
    const Result csv = Run({"--format", "csv", in.string()});
    EXPECT_EQ(csv.exitCode, 0);
    // Changing the format leaves the stderr summary exactly the same.
    EXPECT_EQ(csv.err, json.err);
    const auto jsonLines = json.OutLines();
    const auto csvLines = csv.OutLines();
    // Every JSON line, including header, dropped and summary lines, has one CSV row, and the CSV
    // output adds a header row on top.
    ASSERT_EQ(csvLines.size(), jsonLines.size() + 1) << "a header row, then one row a line";
    EXPECT_EQ(csvLines[0].rfind("t,type,frame,wave,", 0), 0u);
    const auto frames = json.FrameLines();
    ASSERT_EQ(frames.size(), 1000u);
    // Row by row: the kind of line, the frame number and the figures agree.
    size_t frame = 0;
    for (size_t i = 0; i < jsonLines.size(); ++i) {
        const std::string& row = csvLines[i + 1];
        const std::string& line = jsonLines[i];
        // The type is the second column, between the first and second commas; the first column is
        // t.
        const size_t typeAt = row.find(',') + 1;
        const std::string type = row.substr(typeAt, row.find(',', typeAt) - typeAt);
        EXPECT_NE(line.find("\"type\":\"" + type + "\""), std::string::npos) << i << ": " << row;
        if (type != "frame") continue;
        ++frame;
        EXPECT_NE(row.find(",frame," + std::to_string(frame) + ","), std::string::npos) << row;
        // A frame whose JSON has the numbers hr 72 and spo2_pct 98 must have ",72,98,3,," in its
        // CSV row; a frame without those numbers must not.
        const bool measuring = line.find(R"("hr":72,"spo2_pct":98,)") != std::string::npos;
        EXPECT_EQ(row.find(",72,98,3,,") != std::string::npos, measuring) << row;
    }
    // The first and last positions of "dropped" are the same, so the stream has no second dropped
    // line.
    EXPECT_EQ(json.OutKinds().find("dropped"), json.OutKinds().rfind("dropped"))
        << "one drop, one line";
}

TEST_F(DecodeTool, AReaderThatStopsEarlyEndsTheRunWithItsSummary) {
    // `oxidesk-decode FILE | head -2`: the pipe closes under the tool.
    const fs::path in = WriteFile("in.bin", ThousandFramesWithADrop());
    // With pipefail, bash exits with the tool's status whenever head succeeds, so a SIGPIPE death
    // would show as 141.
    const std::string command = std::string("set -o pipefail; '") + OXIDESK_DECODE_EXE + "' '" +
                                in.string() + "' 2>'" + (dir / "err").string() +
                                "' | head -2 >/dev/null";
    const int status = std::system(("bash -c \"" + command + "\"").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // 141 is 128 plus SIGPIPE's number 13, the status a shell reports for a child killed by that
    // signal.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not killed by SIGPIPE (141), no error";
    // The run ended early, with its summary and no error.
    const std::string err = ReadText(dir / "err");
    EXPECT_EQ(err.rfind("oxidesk-decode: ", 0), 0u) << err;
    EXPECT_NE(err.find(" bytes read, "), std::string::npos) << err;
    // The summary is the only line, so closing the pipe caused no error message.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

TEST_F(DecodeTool, AFullDiskOnStandardOutputIsAnOutputError) {
    const fs::path in = WriteFile("in.bin", ThousandFramesWithADrop());
    // Every write to /dev/full fails with ENOSPC, so the first line the tool writes to standard
    // output fails.
    const std::string command = std::string("'") + OXIDESK_DECODE_EXE + "' '" + in.string() +
                                "' >/dev/full 2>'" + (dir / "err").string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = ReadText(dir / "err");
    // The write error comes first, and a second line with the same prefix follows it.
    EXPECT_EQ(err.rfind("oxidesk-decode: cannot write standard output: No space left on device\n"
                        "oxidesk-decode: ",
                        0),
              0u)
        << err;
}

}  // namespace
