// oxidesk-decode on a live port, end to end: the built executable reads a
// real pseudo-terminal through the monitor's link, found by its COM number
// in a port directory of the test's own, or by its path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using tool_test::ReadText;
using tool_test::Result;
using tool_test::ToolProcess;

std::string Summary(uint64_t bytes, uint64_t frames, uint64_t dropped) {
    return "oxidesk-decode: " + std::to_string(bytes) + " bytes read, " + std::to_string(frames) +
           " frames decoded, " + std::to_string(dropped) + " frames dropped\n";
}

// A frame whose wave is the two BCD digits of waveDigits (0x11 gives 11).
Bytes Frame(uint8_t waveDigits) {
    return {0xFA, 0x00, waveDigits, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x13, 0xFB};
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

bool IsOneLine(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

// Each test has its own XDG_RUNTIME_DIR, so its port directory holds only
// the links it makes, and its own pseudo-terminal: the test writes the
// module's bytes on the master and keeps a slave descriptor of its own, to
// see when the tool has configured the port.
class DecodeLive : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/oxidesk-decode-live-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", root.c_str(), 1), 0);
        portDir = root / "oxidesk";
        fs::create_directory(portDir);
        char name[256] = {};
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        ptyPath = name;
    }

    void TearDown() override {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
        ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(root);
    }

    void LinkPort(const std::string& linkName, const fs::path& target) {
        fs::create_symlink(target, portDir / linkName);
    }

    ToolProcess Start(const std::vector<std::string>& args, const std::string& tag = "decode") {
        return ToolProcess(OXIDESK_DECODE_EXE, args, root, tag);
    }

    Result Run(const std::vector<std::string>& args, const std::string& tag = "decode") {
        return Start(args, tag).Wait();
    }

    // The tool configures the port raw once it holds it and has flushed
    // it; from then on every byte written reaches it. A fresh
    // pseudo-terminal is canonical.
    bool WaitUntilOpened(ToolProcess& tool) {
        const bool raw = tool_test::WaitUntil([&] {
            termios tio{};
            return !tool.Running() ||
                   (::tcgetattr(slave, &tio) == 0 && (tio.c_lflag & ICANON) == 0);
        });
        return raw && tool.Running();
    }

    void Write(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0) << "write to the pseudo-terminal failed";
            done += static_cast<size_t>(n);
        }
    }

    fs::path root;
    fs::path portDir;
    int master = -1;
    int slave = -1;
    std::string ptyPath;
};

// ---- --count over a port ---------------------------------------------------

struct CountRow {
    std::string name;
    std::vector<Bytes> writes;  // each written once the previous one's frames were printed
    std::vector<size_t> linesAfterWrite;
};

void PrintTo(const CountRow& row, std::ostream* os) {
    *os << row.name;
}

class DecodeLiveCount : public DecodeLive, public ::testing::WithParamInterface<CountRow> {};

TEST_P(DecodeLiveCount, PrintsTheFirstThreeFramesAndEnds) {
    LinkPort("com7", ptyPath);
    ToolProcess tool = Start({"--port", "7", "--count", "3"});
    ASSERT_TRUE(WaitUntilOpened(tool)) << tool.Err();
    const CountRow& row = GetParam();
    for (size_t i = 0; i < row.writes.size(); ++i) {
        Write(row.writes[i]);
        if (i + 1 < row.writes.size()) {
            ASSERT_TRUE(tool.WaitForFrameLines(row.linesAfterWrite[i]));
        }
    }
    const Result r = tool.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = r.FrameLines();
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const char* const waves[] = {R"("wave":11,)", R"("wave":22,)", R"("wave":33,)"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(lines[i].find("\"frame\":" + std::to_string(i + 1) + ","), std::string::npos)
            << lines[i];
        EXPECT_NE(lines[i].find(waves[i]), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(R"("heart_rate":"72")"), std::string::npos) << lines[i];
    }
    // Bytes after the third frame may or may not have shared its batch.
    EXPECT_NE(r.err.find(", 3 frames decoded, 0 frames dropped\n"), std::string::npos) << r.err;
    EXPECT_TRUE(IsOneLine(r.err)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    DecodeLive, DecodeLiveCount,
    ::testing::Values(
        CountRow{
            "three_frames_in_one_write", {Concat({Frame(0x11), Frame(0x22), Frame(0x33)})}, {}},
        CountRow{"three_frames_in_three_batches", {Frame(0x11), Frame(0x22), Frame(0x33)}, {1, 2}},
        CountRow{"frame_split_over_two_batches",
                 {Concat({Frame(0x11), Slice(Frame(0x22), 0, 5)}),
                  Concat({Slice(Frame(0x22), 5, 11), Frame(0x33)})},
                 {1}},
        // The limit falls inside a batch: nothing after the third frame is
        // decoded or printed.
        CountRow{"more_frames_in_the_batch_than_the_count",
                 {Concat({Frame(0x11), Frame(0x22), Frame(0x33), Frame(0x44), Frame(0x55)})},
                 {}}),
    [](const auto& info) { return info.param.name; });

// ---- Exclusive use -----------------------------------------------------------

TEST_F(DecodeLive, SecondRunOnAPortInUseFailsAtOnceWithTheReason) {
    LinkPort("com7", ptyPath);
    ToolProcess first = Start({"--port", "7"}, "first");
    ASSERT_TRUE(WaitUntilOpened(first)) << first.Err();

    const Result second = Run({"--port", "7"}, "second");
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.out, "");
    // The holder is named when the lock directory could take its lock file.
    const std::string busy = "oxidesk-decode: COM7: " + ptyPath + ": Device or resource busy";
    EXPECT_TRUE(second.err == busy + "\n" ||
                second.err == busy + " (locked by process " + std::to_string(first.Pid()) +
                                  ", /run/lock/LCK.." + ptyPath.substr(5).replace(3, 1, "_") +
                                  ")\n")
        << second.err;

    // The failed attempt took nothing from the run that holds the port.
    Write(Frame(0x11));
    ASSERT_TRUE(first.WaitForFrameLines(1)) << first.Err();
    first.Signal(SIGTERM);
    const Result r = first.Wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, Summary(11, 1, 0));
}

// ---- A device that goes and comes back --------------------------------------

// The module's line hangs up and the link is made anew on another terminal
// (the simulator restarted): each event is written to stderr as it
// happens, the readings go on, and the summary counts both. The run ends
// with its device there, so it is a pass.
// The device goes mid-frame and the reopened port starts in the middle of
// another: the pieces are one frame the link cut, not one the line dropped.
TEST_F(DecodeLive, AFrameCutByAReopenIsCountedApartFromDrops) {
    LinkPort("com7", ptyPath);
    ToolProcess tool = Start({"--port", "7", "--max-drop-rate", "0"});
    ASSERT_TRUE(WaitUntilOpened(tool)) << tool.Err();
    Write(Concat({Frame(0x11), Slice(Frame(0x22), 0, 5)}));
    ASSERT_TRUE(tool.WaitForFrameLines(1)) << tool.Err();
    ::close(master);
    master = -1;
    ASSERT_TRUE(tool_test::WaitUntil([&] {
        return tool.Err().find(" hung up (") != std::string::npos;
    })) << tool.Err();
    int nextMaster = -1;
    int nextSlave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&nextMaster, &nextSlave, name, nullptr, nullptr), 0);
    ::close(slave);
    master = nextMaster;
    slave = nextSlave;
    fs::remove(portDir / "com7");
    LinkPort("com7", name);
    ASSERT_TRUE(tool_test::WaitUntil([&] {
        return tool.Err().find(" reopened (") != std::string::npos;
    })) << tool.Err();
    Write(Concat({Slice(Frame(0x33), 6, 11), Frame(0x44)}));
    ASSERT_TRUE(tool.WaitForFrameLines(2)) << tool.Err();

    tool.Signal(SIGTERM);
    const Result r = tool.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(R"("dropped":0,"partial_at_open":1,)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("PASS"), std::string::npos) << r.err;
}

TEST_F(DecodeLive, HangUpAndReopenAreReportedAsTheyHappenAndCounted) {
    LinkPort("com7", ptyPath);
    ToolProcess tool = Start({"--port", "7"});
    ASSERT_TRUE(WaitUntilOpened(tool)) << tool.Err();
    Write(Frame(0x11));
    ASSERT_TRUE(tool.WaitForFrameLines(1)) << tool.Err();

    ::close(master);
    master = -1;
    ASSERT_TRUE(tool_test::WaitUntil([&] {
        return tool.Err().find(" hung up (") != std::string::npos;
    })) << tool.Err();
    EXPECT_NE(tool.Err().find(" COM7 hung up (" + ptyPath + "); waiting for link " +
                              (portDir / "com7").string() + "\n"),
              std::string::npos)
        << tool.Err();

    int nextMaster = -1;
    int nextSlave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&nextMaster, &nextSlave, name, nullptr, nullptr), 0);
    ::close(slave);
    master = nextMaster;
    slave = nextSlave;
    fs::remove(portDir / "com7");
    LinkPort("com7", name);
    ASSERT_TRUE(WaitUntilOpened(tool)) << tool.Err();
    ASSERT_TRUE(tool_test::WaitUntil([&] {
        return tool.Err().find(" reopened (") != std::string::npos;
    })) << tool.Err();
    EXPECT_NE(tool.Err().find(" COM7 reopened (" + std::string(name) + ")\n"), std::string::npos)
        << tool.Err();
    Write(Frame(0x22));
    ASSERT_TRUE(tool.WaitForFrameLines(2)) << tool.Err();

    tool.Signal(SIGTERM);
    const Result r = tool.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string summary = Summary(22, 2, 0);
    EXPECT_NE(r.err.find(summary.substr(0, summary.size() - 1) + ", 1 hang-up, 1 reopen\n"),
              std::string::npos)
        << r.err;
}

// ---- Stopping --------------------------------------------------------------

struct SignalRow {
    std::string name;
    int signal;
};

void PrintTo(const SignalRow& row, std::ostream* os) {
    *os << row.name;
}

class DecodeLiveSignal : public DecodeLive, public ::testing::WithParamInterface<SignalRow> {};

TEST_P(DecodeLiveSignal, StopsCleanlyWithTheSummary) {
    LinkPort("com7", ptyPath);
    ToolProcess tool = Start({"--port", "7"});
    ASSERT_TRUE(WaitUntilOpened(tool)) << tool.Err();
    Write(Concat({Frame(0x11), Frame(0x22)}));
    // The lines are there while the tool still runs: flushed per frame.
    ASSERT_TRUE(tool.WaitForFrameLines(2)) << tool.Err();
    tool.Signal(GetParam().signal);
    const Result r = tool.Wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.FrameLines().size(), 2u) << r.out;
    EXPECT_EQ(r.err, Summary(22, 2, 0));
    // The stream is whole: the port's closing and the summary end it.
    const auto lines = r.OutLines();
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_NE(lines[lines.size() - 2].find(R"("event":"closed")"), std::string::npos) << r.out;
    EXPECT_EQ(lines.back().rfind(R"({"type":"summary")", 0), 0u) << r.out;
}

// A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) end a run as the others do.
INSTANTIATE_TEST_SUITE_P(DecodeLive, DecodeLiveSignal,
                         ::testing::Values(SignalRow{"sigterm", SIGTERM},
                                           SignalRow{"sigint", SIGINT}, SignalRow{"sighup", SIGHUP},
                                           SignalRow{"sigquit", SIGQUIT}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DecodeLive, SecondsEndASilentPort) {
    LinkPort("com7", ptyPath);
    const Result r = Run({"--port", "7", "--seconds", "1"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.OutKinds(), "header opened closed summary") << r.out;
    EXPECT_EQ(r.err, Summary(0, 0, 0));
}

// ---- Sources ---------------------------------------------------------------

TEST_F(DecodeLive, DeviceReadsTheGivenPathWithoutAnyLink) {
    ToolProcess tool = Start({"--device", ptyPath, "--count", "1"});
    ASSERT_TRUE(WaitUntilOpened(tool)) << tool.Err();
    Write(Frame(0x11));
    const Result r = tool.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.FrameLines().size(), 1u) << r.out;
    EXPECT_NE(r.out.find(R"("wave":11,)"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, Summary(11, 1, 0));
}

TEST_F(DecodeLive, RawOutCapturesEveryByteDrainedUnchanged) {
    LinkPort("com7", ptyPath);
    const fs::path capture = root / "capture.bin";
    ToolProcess tool = Start({"--port", "7", "--stats-only", "--raw-out", capture.string()});
    ASSERT_TRUE(WaitUntilOpened(tool)) << tool.Err();
    // Noise, a short frame and split writes; the last frame ends the
    // stream, so once it is counted every byte has been drained.
    const std::vector<Bytes> writes = {
        {0x00, 0xFB, 0x7F},
        Concat({Frame(0x11), {0x13, 0x37}}),
        {0xFA, 0x01, 0x02, 0xFB},
        Slice(Frame(0x22), 0, 4),
        Concat({Slice(Frame(0x22), 4, 11), Frame(0x33)}),
    };
    for (const Bytes& w : writes) Write(w);
    const Bytes all = Concat(writes);
    ASSERT_TRUE(tool_test::WaitUntil([&] { return fs::file_size(capture) >= all.size(); }));
    tool.Signal(SIGTERM);
    const Result r = tool.Wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, Summary(all.size(), 3, 1));
    const std::string captured = ReadText(capture);
    EXPECT_EQ(Bytes(captured.begin(), captured.end()), all);
}

TEST_F(DecodeLive, ListPortsShowsTheLinkedPortsAsTheMonitorResolvesThem) {
    LinkPort("com7", ptyPath);
    LinkPort("telnet", ptyPath);
    const Result r = Run({"--list-ports"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("COM7 " + ptyPath + " free\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\\\\.\\TELNET " + ptyPath + " free\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("COM201"), std::string::npos) << r.out;

    // Held by a run of its own: busy. A link whose device has gone: dangling.
    LinkPort("com9", root / "unplugged");
    ToolProcess holder = Start({"--port", "7"}, "holder");
    ASSERT_TRUE(WaitUntilOpened(holder)) << holder.Err();
    const Result held = Run({"--list-ports"});
    EXPECT_EQ(held.exitCode, 0);
    EXPECT_NE(held.out.find("COM7 " + ptyPath + " busy"), std::string::npos) << held.out;
    EXPECT_NE(held.out.find("COM9 " + (root / "oxidesk/com9").string() + " dangling\n"),
              std::string::npos)
        << held.out;
    holder.Signal(SIGTERM);
    EXPECT_EQ(holder.Wait().exitCode, 0);
}

// ---- Open failures -----------------------------------------------------------

struct OpenFailureRow {
    std::string name;
    std::vector<std::string> args;  // "{root}" stands for the test's directory
    std::vector<std::string> said;  // each must appear in the one error line
};

void PrintTo(const OpenFailureRow& row, std::ostream* os) {
    *os << row.name;
}

class DecodeLiveOpenFailure : public DecodeLive,
                              public ::testing::WithParamInterface<OpenFailureRow> {};

TEST_P(DecodeLiveOpenFailure, NamesThePortTheDeviceAndTheReason) {
    // A link whose device has gone (the link itself is then named), and a
    // plain file where a device belongs.
    LinkPort("com9", root / "unplugged");
    std::ofstream(root / "plain.bin") << "not a terminal";
    const auto withRoot = [&](std::string text) {
        const std::string tag = "{root}";
        for (size_t at; (at = text.find(tag)) != std::string::npos;)
            text.replace(at, tag.size(), root);
        return text;
    };
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) args.push_back(withRoot(a));
    const Result r = Run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(IsOneLine(r.err)) << r.err;
    EXPECT_EQ(r.err.rfind("oxidesk-decode: ", 0), 0u) << r.err;
    for (const std::string& text : GetParam().said) {
        const std::string said = withRoot(text);
        EXPECT_NE(r.err.find(said), std::string::npos) << "missing '" << said << "' in " << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    DecodeLive, DecodeLiveOpenFailure,
    ::testing::Values(
        // No serial device on a machine reaches 200: only a link could.
        OpenFailureRow{"port_without_device", {"--port", "200"}, {"COM200: no device"}},
        OpenFailureRow{"telnet_port_without_link", {"--port", "255"}, {"\\\\.\\TELNET: no device"}},
        OpenFailureRow{"linked_device_gone",
                       {"--port", "9"},
                       {"COM9: {root}/oxidesk/com9: No such file or directory"}},
        OpenFailureRow{"device_path_missing",
                       {"--device", "{root}/missing"},
                       {"{root}/missing: No such file or directory"}},
        OpenFailureRow{"device_not_a_terminal",
                       {"--device", "{root}/plain.bin"},
                       {"{root}/plain.bin: a regular file, not a terminal"}}),
    [](const auto& info) { return info.param.name; });

// ---- With the simulator ------------------------------------------------------

std::string JsonText(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\":\"";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return "<none>";
    const size_t end = line.find('"', at + tag.size());
    return line.substr(at + tag.size(), end - at - tag.size());
}

TEST_F(DecodeLive, SimulatedModuleGivesPlausibleReadings) {
#ifndef OXIDESK_SIM_EXE
    GTEST_SKIP() << "oxidesk-sim is not part of this build";
#else
    ToolProcess sim(OXIDESK_SIM_EXE, {"--port", "3", "--quiet"}, root, "sim");
    ASSERT_TRUE(tool_test::WaitUntil([&] {
        struct stat st {};
        return !sim.Running() || ::lstat((portDir / "com3").c_str(), &st) == 0;
    }));
    ASSERT_TRUE(sim.Running()) << sim.Err();

    const Result r = Run({"--port", "3", "--count", "200"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = r.FrameLines();
    ASSERT_EQ(lines.size(), 200u) << r.err;
    int beats = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_NE(line.find("\"frame\":" + std::to_string(i + 1) + ","), std::string::npos) << line;
        const int heartRate = std::atoi(JsonText(line, "heart_rate").c_str());
        EXPECT_GE(heartRate, 65) << line;
        EXPECT_LE(heartRate, 80) << line;
        EXPECT_EQ(JsonText(line, "spo2"), "98") << line;
        if (line.find(R"("beat":true)") != std::string::npos) ++beats;
    }
    // Two seconds of a pulse near 72 per minute.
    EXPECT_GE(beats, 1);
    EXPECT_NE(r.err.find(", 200 frames decoded, "), std::string::npos) << r.err;

    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait().exitCode, 0);
#endif
}

}  // namespace
