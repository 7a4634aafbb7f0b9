// oxidesk-decode and oxidesk-sim given what a station or an operator gets
// wrong: malformed numbers, values out of range, inputs that are no files,
// files that cannot be read, standard streams closed or full, a runtime
// directory that is a file, and a port that vanishes mid-run. Every row ends
// on its own with the documented exit code and a clear message; nothing
// hangs, spins or writes where it should not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_run.h"

extern char** environ;

namespace {

using namespace bad_input;

enum class Tool { Decode, Sim };

const char* ExeOf(Tool tool) {
    return tool == Tool::Decode ? OXIDESK_DECODE_EXE : OXIDESK_SIM_EXE;
}

std::string PrefixOf(Tool tool) {
    return tool == Tool::Decode ? "oxidesk-decode: " : "oxidesk-sim: ";
}

// The frame format's worked example: one frame among stray bytes.
const std::string kWorkedExample("\x00\xfa\x12\x34\x00\x72\x00\x98\x05\x03\x43\xfb\xfb\x07", 14);

bool IsDecodeSummary(const std::string& line) {
    unsigned long long bytes = 0;
    unsigned long long frames = 0;
    unsigned long long dropped = 0;
    if (std::sscanf(line.c_str(), "oxidesk-decode: %llu bytes read, %llu frames decoded, %llu",
                    &bytes, &frames, &dropped) != 3) {
        return false;
    }
    return line == "oxidesk-decode: " + std::to_string(bytes) + " bytes read, " +
                       std::to_string(frames) + " frames decoded, " + std::to_string(dropped) +
                       " frames dropped";
}

std::string Expand(std::string text, const fs::path& dir) {
    const std::string tag = "{dir}";
    for (size_t at; (at = text.find(tag)) != std::string::npos;)
        text.replace(at, tag.size(), dir.string());
    return text;
}

// The test's environment with a runtime directory of the row's own and
// English system messages.
std::vector<std::string> ChildEnvironment(const std::string& runtimeDir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        if (key == "XDG_RUNTIME_DIR" || key == "LC_ALL" || key == "LC_MESSAGES" ||
            key == "LANGUAGE" || key == "LANG")
            continue;
        env.push_back(entry);
    }
    env.push_back("LC_ALL=C.UTF-8");
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    return env;
}

// A directory per test holding the inputs the rows name: the worked
// example, an empty file, a FIFO nobody writes, a UNIX socket and a plain
// file; runtime/ is the default runtime directory.
class BadInput : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/oxidesk-bad-input-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directory(dir / "runtime");
        std::ofstream(dir / "worked.bin", std::ios::binary) << kWorkedExample;
        std::ofstream(dir / "empty.bin", std::ios::binary).close();
        std::ofstream(dir / "plain") << "not a directory";
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_socket, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock = (dir / "sock").string();
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, sock.c_str(), sock.size());
        ASSERT_EQ(::bind(m_socket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    }

    void TearDown() override {
        if (m_socket >= 0) ::close(m_socket);
        fs::remove_all(dir);
    }

    fs::path dir;

  private:
    int m_socket = -1;
};

// ---- The table ---------------------------------------------------------------

struct Row {
    const char* name;
    Tool tool;
    std::vector<std::string> args;  // "{dir}" stands for the test's directory
    int exitCode;
    // Found in the one error line; "" when the run ends without an error.
    const char* says = "";
    // oxidesk-decode closes standard error with its summary line however a
    // run that got as far as its input ends.
    bool summary = false;
    In in = In::DevNull;
    Out out = Out::File;
    const char* runtimeDir = "{dir}/runtime";
    // SIGTERM once the child sleeps in a kernel wait whose name holds this:
    // the row is about a wait that only a stop may end.
    const char* stopWhenAsleepIn = "";
    // A raw capture that must hold exactly the worked example.
    const char* capture = "";
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class BadInputRows : public BadInput, public ::testing::WithParamInterface<Row> {};

TEST_P(BadInputRows, EndsWithTheDocumentedCodeAndOneClearLine) {
    const Row& row = GetParam();
    std::vector<std::string> args;
    for (const std::string& a : row.args) args.push_back(Expand(a, dir));
    Streams streams;
    streams.in = row.in;
    streams.out = row.out;
    Child child(ExeOf(row.tool), args, ChildEnvironment(Expand(row.runtimeDir, dir)), streams, dir);
    ASSERT_TRUE(child.Started());

    if (*row.stopWhenAsleepIn != '\0') {
        const bool asleep = WaitUntil(
            [&] {
                return child.WaitChannel().find(row.stopWhenAsleepIn) != std::string::npos ||
                       !child.Running();
            },
            kHangGuard);
        ASSERT_TRUE(asleep && child.Running())
            << "never waited in " << row.stopWhenAsleepIn << "; stderr: " << child.Err();
        child.Signal(SIGTERM);
    }

    const Outcome r = child.Wait();
    ASSERT_FALSE(r.hung) << "still running after " << kHangGuard.count() << " ms";
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
    // oxidesk-decode opens its session stream (header, summary) once it has
    // its input; no frame comes out of bad input.
    if (row.tool == Tool::Decode) {
        EXPECT_EQ(r.out.find(R"("type":"frame")"), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out, "");
    }

    const std::vector<std::string> lines = Lines(r.err);
    const size_t errorLines = *row.says != '\0' ? 1 : 0;
    ASSERT_EQ(lines.size(), errorLines + (row.summary ? 1 : 0)) << r.err;
    ASSERT_TRUE(r.err.empty() || r.err.back() == '\n') << r.err;
    if (errorLines != 0) {
        EXPECT_EQ(lines.front().rfind(PrefixOf(row.tool), 0), 0u) << lines.front();
        EXPECT_NE(lines.front().find(Expand(row.says, dir)), std::string::npos)
            << "missing '" << Expand(row.says, dir) << "' in: " << lines.front();
        EXPECT_FALSE(IsDecodeSummary(lines.front())) << lines.front();
    }
    if (row.summary) {
        EXPECT_TRUE(IsDecodeSummary(lines.back())) << lines.back();
    }
    if (*row.capture != '\0') {
        EXPECT_EQ(ReadText(Expand(row.capture, dir)), kWorkedExample);
    }
}

// What tests/tools/decode and tests/tools/sim already hold (unknown options,
// ports 0 and 256, zero and negative counts, missing files, a directory as
// FILE or capture, an empty FILE, ...) is not repeated here.
INSTANTIATE_TEST_SUITE_P(
    Tools, BadInputRows,
    ::testing::Values(
        // ---- oxidesk-decode: command line
        Row{.name = "decode_port_negative",
            .tool = Tool::Decode,
            .args = {"--port", "-1"},
            .exitCode = 2,
            .says = "from 1 to 255, got '-1'"},
        Row{.name = "decode_port_that_32_bits_would_wrap_to_1",
            .tool = Tool::Decode,
            .args = {"--port", "4294967297"},
            .exitCode = 2,
            .says = "got '4294967297'"},
        Row{.name = "decode_port_with_a_fraction",
            .tool = Tool::Decode,
            .args = {"--port", "7.0"},
            .exitCode = 2,
            .says = "got '7.0'"},
        Row{.name = "decode_count_beyond_64_bits",
            .tool = Tool::Decode,
            .args = {"--count", "18446744073709551616"},
            .exitCode = 2,
            .says = "--count"},
        Row{.name = "decode_seconds_beyond_a_double",
            .tool = Tool::Decode,
            .args = {"--seconds", "1e400"},
            .exitCode = 2,
            .says = "got '1e400'"},
        Row{.name = "decode_seconds_underflowing_to_zero",
            .tool = Tool::Decode,
            .args = {"--seconds", "1e-400"},
            .exitCode = 2,
            .says = "got '1e-400'"},
        Row{.name = "decode_seconds_nan",
            .tool = Tool::Decode,
            .args = {"--seconds", "nan"},
            .exitCode = 2,
            .says = "got 'nan'"},
        Row{.name = "decode_port_given_twice",
            .tool = Tool::Decode,
            .args = {"--port", "3", "--port", "4"},
            .exitCode = 2,
            .says = "--port given more than once"},
        // ---- oxidesk-decode: inputs
        Row{.name = "decode_file_that_fails_on_read",
            .tool = Tool::Decode,
            .args = {"/proc/self/mem"},
            .exitCode = 1,
            .says = "cannot read '/proc/self/mem': Input/output error",
            .summary = true},
        Row{.name = "decode_socket_in_place_of_a_file",
            .tool = Tool::Decode,
            .args = {"{dir}/sock"},
            .exitCode = 1,
            .says = "cannot open '{dir}/sock': No such device or address"},
        Row{.name = "decode_fifo_without_writer_ends_at_seconds",
            .tool = Tool::Decode,
            .args = {"--seconds", "0.5", "{dir}/fifo"},
            .exitCode = 0,
            .summary = true},
        Row{.name = "decode_fifo_without_writer_ends_on_sigterm",
            .tool = Tool::Decode,
            .args = {"{dir}/fifo"},
            .exitCode = 0,
            .summary = true,
            .stopWhenAsleepIn = "poll"},
        Row{.name = "decode_standard_input_closed",
            .tool = Tool::Decode,
            .args = {"--seconds", "5"},
            .exitCode = 1,
            .says = "cannot read standard input: Bad file descriptor",
            .summary = true,
            .in = In::Closed},
        Row{.name = "decode_device_is_a_directory",
            .tool = Tool::Decode,
            .args = {"--device", "{dir}"},
            .exitCode = 1,
            .says = "{dir}: a directory, not a terminal"},
        Row{.name = "decode_runtime_directory_is_a_plain_file",
            .tool = Tool::Decode,
            .args = {"--port", "3"},
            .exitCode = 1,
            .says = "COM3: no device",
            .runtimeDir = "{dir}/plain"},
        // ---- oxidesk-decode: outputs
        Row{.name = "decode_standard_output_closed",
            .tool = Tool::Decode,
            .args = {"{dir}/worked.bin"},
            .exitCode = 1,
            .says = "cannot write standard output: Bad file descriptor",
            .summary = true,
            .out = Out::Closed},
        Row{.name = "decode_standard_output_closed_leaves_the_capture_clean",
            .tool = Tool::Decode,
            .args = {"--raw-out", "{dir}/capture.bin", "{dir}/worked.bin"},
            .exitCode = 1,
            .says = "cannot write standard output: Bad file descriptor",
            .summary = true,
            .out = Out::Closed,
            .capture = "{dir}/capture.bin"},
        Row{.name = "decode_standard_output_on_a_full_device",
            .tool = Tool::Decode,
            .args = {"{dir}/worked.bin"},
            .exitCode = 1,
            .says = "cannot write standard output: No space left on device",
            .summary = true,
            .out = Out::Full},
        Row{.name = "decode_raw_out_on_a_full_device",
            .tool = Tool::Decode,
            .args = {"--raw-out", "/dev/full", "{dir}/worked.bin"},
            .exitCode = 1,
            .says = "cannot write raw output '/dev/full': No space left on device",
            .summary = true},
        Row{.name = "decode_raw_out_is_a_directory",
            .tool = Tool::Decode,
            .args = {"--raw-out", "{dir}", "{dir}/worked.bin"},
            .exitCode = 1,
            .says = "cannot open raw output '{dir}': Is a directory"},
        // ---- oxidesk-sim: command line
        Row{.name = "sim_option_without_its_value",
            .tool = Tool::Sim,
            .args = {"--seed"},
            .exitCode = 2,
            .says = "Missing value after '--seed'"},
        Row{.name = "sim_heart_rate_below_20",
            .tool = Tool::Sim,
            .args = {"--hr", "19"},
            .exitCode = 2,
            .says = "--hr wants a whole number from 20 to 500, not '19'"},
        Row{.name = "sim_gain_above_99",
            .tool = Tool::Sim,
            .args = {"--gain", "100"},
            .exitCode = 2,
            .says = "not '100'"},
        Row{.name = "sim_rate_nan",
            .tool = Tool::Sim,
            .args = {"--rate", "nan"},
            .exitCode = 2,
            .says = "--rate wants a number from 0.1 to 349, not 'nan'"},
        Row{.name = "sim_rate_in_exponent_form",
            .tool = Tool::Sim,
            .args = {"--rate", "1e2"},
            .exitCode = 2,
            .says = "not '1e2'"},
        Row{.name = "sim_rate_below_a_tenth",
            .tool = Tool::Sim,
            .args = {"--rate", "0.09"},
            .exitCode = 2,
            .says = "not '0.09'"},
        Row{.name = "sim_seconds_zero",
            .tool = Tool::Sim,
            .args = {"--seconds", "0"},
            .exitCode = 2,
            .says = "--seconds"},
        Row{.name = "sim_seed_negative",
            .tool = Tool::Sim,
            .args = {"--seed", "-1"},
            .exitCode = 2,
            .says = "--seed"},
        Row{.name = "sim_frames_beyond_64_bits",
            .tool = Tool::Sim,
            .args = {"--frames", "18446744073709551616"},
            .exitCode = 2,
            .says = "--frames"},
        Row{.name = "sim_port_with_stdout",
            .tool = Tool::Sim,
            .args = {"--port", "3", "--stdout"},
            .exitCode = 2,
            .says = "--port and --stdout exclude each other"},
        Row{.name = "sim_empty_scenario_name",
            .tool = Tool::Sim,
            .args = {"--scenario="},
            .exitCode = 2,
            .says = "unknown scenario ''"},
        Row{.name = "sim_replay_without_a_name",
            .tool = Tool::Sim,
            .args = {"--stdout", "--frames", "3", "--replay="},
            .exitCode = 2,
            .says = "--replay needs a file name"},
        // ---- oxidesk-sim: captures
        Row{.name = "sim_replay_of_an_empty_file",
            .tool = Tool::Sim,
            .args = {"--stdout", "--replay", "{dir}/empty.bin"},
            .exitCode = 1,
            .says = "{dir}/empty.bin holds no bytes"},
        Row{.name = "sim_replay_that_fails_on_read",
            .tool = Tool::Sim,
            .args = {"--stdout", "--replay", "/proc/self/mem"},
            .exitCode = 1,
            .says = "cannot read /proc/self/mem: Input/output error"},
        Row{.name = "sim_replay_of_a_socket",
            .tool = Tool::Sim,
            .args = {"--stdout", "--replay", "{dir}/sock"},
            .exitCode = 1,
            .says = "cannot read {dir}/sock: No such device or address"},
        Row{.name = "sim_replay_of_a_fifo_without_writer_ends_on_sigterm",
            .tool = Tool::Sim,
            .args = {"--stdout", "--quiet", "--replay", "{dir}/fifo"},
            .exitCode = 0,
            .stopWhenAsleepIn = "wait_for_partner"},
        // ---- oxidesk-sim: outputs and surroundings
        // Nothing to read: the simulator runs its course as usual.
        Row{.name = "sim_standard_input_closed",
            .tool = Tool::Sim,
            .args = {"--port", "3", "--frames", "3", "--quiet"},
            .exitCode = 0,
            .in = In::Closed},
        Row{.name = "sim_standard_output_closed",
            .tool = Tool::Sim,
            .args = {"--stdout", "--quiet", "--frames", "3"},
            .exitCode = 1,
            .says = "cannot write to standard output: Bad file descriptor",
            .out = Out::Closed},
        Row{.name = "sim_standard_output_on_a_full_device",
            .tool = Tool::Sim,
            .args = {"--stdout", "--quiet", "--frames", "3"},
            .exitCode = 1,
            .says = "cannot write to standard output: No space left on device",
            .out = Out::Full},
        Row{.name = "sim_runtime_directory_is_a_plain_file",
            .tool = Tool::Sim,
            .args = {"--port", "3", "--frames", "3"},
            .exitCode = 1,
            .says = "cannot create {dir}/plain/oxidesk/com3: Not a directory",
            .runtimeDir = "{dir}/plain"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A port that vanishes mid-run ------------------------------------------------

struct VanishRow {
    const char* name;
    bool byDevicePath;  // --device PATH instead of --port N
};

void PrintTo(const VanishRow& row, std::ostream* os) {
    *os << row.name;
}

// The frame lines of oxidesk-decode's session stream.
size_t FrameLineCount(const std::string& out) {
    size_t n = 0;
    for (const std::string& line : Lines(out)) n += line.rfind(R"({"type":"frame",)", 0) == 0;
    return n;
}

class VanishingPort : public BadInput, public ::testing::WithParamInterface<VanishRow> {};

// The device and its name go away after one frame: the tool says so at
// once, waits for it quietly, without spinning on the dead descriptor, and
// ends at --seconds with the summary of what it read, counting the hang-up,
// and exit status 1: a run whose device was gone at its end is no pass.
TEST_P(VanishingPort, WaitsQuietlyAndEndsAtSecondsReportingTheLostDevice) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);

    // Port 200: no machine has that many serial devices, so once its link
    // is gone nothing else answers to the name. A device path is a link of
    // the test's own, so that a pseudo-terminal another program opens later
    // under the freed number is never taken.
    fs::create_directory(dir / "runtime" / "oxidesk");
    const fs::path link = GetParam().byDevicePath ? dir / "modem" : dir / "runtime/oxidesk/com200";
    fs::create_symlink(name, link);
    const std::vector<std::string> args =
        GetParam().byDevicePath
            ? std::vector<std::string>{"--device", link.string(), "--seconds", "4"}
            : std::vector<std::string>{"--port", "200", "--seconds", "4"};
    Child child(OXIDESK_DECODE_EXE, args, ChildEnvironment(dir / "runtime"), Streams{}, dir);
    ASSERT_TRUE(child.Started());

    // A fresh pseudo-terminal is canonical; the tool makes it raw once it
    // holds and has flushed it, and from then on every byte reaches it.
    const bool opened = WaitUntil(
        [&] {
            termios tio{};
            return !child.Running() ||
                   (::tcgetattr(slave, &tio) == 0 && (tio.c_lflag & ICANON) == 0);
        },
        kHangGuard);
    ASSERT_TRUE(opened && child.Running()) << child.Err();
    const std::string frame("\xfa\x00\x11\x00\x72\x00\x98\x05\x03\x13\xfb", 11);
    ASSERT_EQ(::write(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(
        WaitUntil([&] { return FrameLineCount(child.Out()) == 1 || !child.Running(); }, kHangGuard))
        << child.Err();

    fs::remove(link);
    ::close(master);
    ::close(slave);
    const auto gone = std::chrono::steady_clock::now();
    const Outcome r = child.Wait();
    const double goneSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();

    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(FrameLineCount(r.out), 1u) << r.out;
    const std::vector<std::string> said = Lines(r.err);
    ASSERT_EQ(said.size(), 3u) << r.err;
    const std::string port = GetParam().byDevicePath ? "port" : "COM200";
    EXPECT_EQ(said[0].rfind("oxidesk-decode: 20", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("Z " + port + " hung up (" + std::string(name) + "); waiting for link " +
                           link.string()),
              std::string::npos)
        << said[0];
    const std::string lostAt = said[0].substr(16, 24);  // the UTC time of the hang-up
    EXPECT_EQ(said[1], "oxidesk-decode: device lost at " + lostAt);
    EXPECT_EQ(
        said[2],
        "oxidesk-decode: 11 bytes read, 1 frames decoded, 0 frames dropped, 1 hang-up, 0 reopens");
    // A reader spinning on the dead port would burn the whole time the port
    // was gone; a waiting one uses next to nothing.
    EXPECT_LT(r.cpuSeconds, 0.5 * goneSeconds)
        << "CPU " << r.cpuSeconds << " s in " << goneSeconds << " s without a device";
}

INSTANTIATE_TEST_SUITE_P(Decode, VanishingPort,
                         ::testing::Values(VanishRow{"port_link_removed", false},
                                           VanishRow{"device_path_removed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
