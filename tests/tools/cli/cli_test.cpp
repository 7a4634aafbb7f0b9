// The command line of every OXIDESK program: -h, -V and bad usage read the
// same in each (GNU wording, exit 2, a pointer to --help), and the window
// answers --help and --version, or says it needs a display, without one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "child_run.h"

extern char** environ;

namespace {

using namespace bad_input;

struct Program {
    const char* name;
    const char* exe;
};

const Program kWindow{"oxidesk", OXIDESK_EXE};
const Program kSim{"oxidesk-sim", OXIDESK_SIM_EXE};
const Program kDecode{"oxidesk-decode", OXIDESK_DECODE_EXE};
const Program kReport{"oxidesk-report", OXIDESK_REPORT_EXE};

// The test's environment without any display, with English messages, a
// private runtime directory and the extra entries given.
std::vector<std::string> Environment(const std::string& runtimeDir,
                                     const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "QT_QPA_PLATFORM" ||
            key == "XDG_RUNTIME_DIR" || key == "LC_ALL" || key == "LANG" || key == "LANGUAGE")
            continue;
        env.push_back(entry);
    }
    env.push_back("LC_ALL=C.UTF-8");
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/oxidesk-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        fs::create_directory(m_dir / "runtime");
        fs::permissions(m_dir / "runtime", fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    Outcome Run(const Program& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}) {
        Child child(program.exe, args, Environment(RuntimeDir(), env), Streams{}, m_dir);
        EXPECT_TRUE(child.Started());
        Outcome r = child.Wait();
        EXPECT_FALSE(r.hung) << program.name;
        return r;
    }

    std::string RuntimeDir() const { return (m_dir / "runtime").string(); }

    fs::path m_dir;
};

// ---- bad usage: one reason in GNU's words, the pointer, exit 2 -------------

struct UsageRow {
    const char* name;
    Program program;
    std::vector<std::string> args;
    const char* reason;  // the first line after "prog: "
    std::vector<std::string> env = {};
};

void PrintTo(const UsageRow& row, std::ostream* os) {
    *os << row.name;
}

class BadUsage : public CommandLine, public ::testing::WithParamInterface<UsageRow> {};

TEST_P(BadUsage, SaysWhyPointsToHelpAndExitsTwo) {
    const UsageRow& row = GetParam();
    const Outcome r = Run(row.program, row.args, row.env);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    const std::string program = row.program.name;
    EXPECT_EQ(r.err, program + ": " + row.reason + "\nTry '" + program +
                         " --help' for more information.\n");
}

// Past Qt's own options the window has none but -h and -V; Qt's platform
// for its rows is offscreen, so that it gets as far as reading them.
const std::vector<std::string> kOffscreen{"QT_QPA_PLATFORM=offscreen"};

INSTANTIATE_TEST_SUITE_P(
    Programs, BadUsage,
    ::testing::Values(
        UsageRow{"sim_unknown_long_option", kSim, {"--bogus"}, "unrecognized option '--bogus'"},
        UsageRow{
            "decode_unknown_long_option", kDecode, {"--bogus"}, "unrecognized option '--bogus'"},
        UsageRow{"window_unknown_long_option",
                 kWindow,
                 {"--bogus"},
                 "unrecognized option '--bogus'",
                 kOffscreen},
        UsageRow{"sim_unknown_long_option_with_a_value",
                 kSim,
                 {"--bogus=1"},
                 "unrecognized option '--bogus=1'"},
        UsageRow{"sim_unknown_short_option", kSim, {"-x"}, "invalid option -- 'x'"},
        UsageRow{"decode_unknown_short_option", kDecode, {"-x"}, "invalid option -- 'x'"},
        UsageRow{
            "window_unknown_short_option", kWindow, {"-x"}, "invalid option -- 'x'", kOffscreen},
        UsageRow{
            "decode_unknown_short_option_in_a_cluster", kDecode, {"-hx"}, "invalid option -- 'x'"},
        UsageRow{"sim_flag_given_a_value",
                 kSim,
                 {"--help=yes"},
                 "option '--help' doesn't allow an argument"},
        UsageRow{"decode_flag_given_a_value",
                 kDecode,
                 {"--version=1"},
                 "option '--version' doesn't allow an argument"},
        UsageRow{"sim_long_option_without_its_value",
                 kSim,
                 {"--port"},
                 "option '--port' requires an argument"},
        UsageRow{"decode_long_option_without_its_value",
                 kDecode,
                 {"--count"},
                 "option '--count' requires an argument"},
        UsageRow{
            "sim_short_port_without_its_value", kSim, {"-p"}, "option requires an argument -- 'p'"},
        UsageRow{"decode_short_port_without_its_value",
                 kDecode,
                 {"-p"},
                 "option requires an argument -- 'p'"},
        UsageRow{"sim_short_count_without_its_value",
                 kSim,
                 {"-q", "-n"},
                 "option requires an argument -- 'n'"},
        UsageRow{"decode_short_count_without_its_value",
                 kDecode,
                 {"-n"},
                 "option requires an argument -- 'n'"},
        // -p and --port are one option: given both ways, it is given twice.
        UsageRow{"sim_port_short_and_long",
                 kSim,
                 {"-p", "3", "--port", "4"},
                 "--port given more than once"},
        UsageRow{"decode_port_short_and_long",
                 kDecode,
                 {"-p3", "--port=4"},
                 "--port given more than once"},
        UsageRow{"decode_count_short_and_long",
                 kDecode,
                 {"-n", "3", "--count", "4"},
                 "--count given more than once"},
        UsageRow{
            "window_stray_argument", kWindow, {"COM3"}, "unexpected argument 'COM3'", kOffscreen},
        // Bad usage is 2 without a display too (it was 1, "no display").
        UsageRow{"window_unknown_long_option_without_a_display",
                 kWindow,
                 {"--bogus"},
                 "unrecognized option '--bogus'"},
        UsageRow{
            "report_unknown_long_option", kReport, {"--bogus"}, "unrecognized option '--bogus'"},
        UsageRow{"report_max_invalid_above_100",
                 kReport,
                 {"--max-invalid", "200"},
                 "--max-invalid needs a percentage from 0 to 100, got '200'"},
        UsageRow{"report_png_under_another_format",
                 kReport,
                 {"--png", "x.jpg"},
                 "--png writes PNG; 'x.jpg' names a .jpg file"},
        UsageRow{"report_long_option_without_its_value",
                 kReport,
                 {"--png"},
                 "option '--png' requires an argument"},
        UsageRow{"report_picture_given_twice",
                 kReport,
                 {"--png", "a.png", "--png=b.png"},
                 "--png given more than once"},
        // --expect and --status may be repeated; the other expectations may not.
        UsageRow{
            "decode_settle_given_twice",
            kDecode,
            {"--settle", "1", "--settle", "2", "--expect", "hr=72+-2", "--expect", "spo2=98+-1"},
            "--settle given more than once"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- --help and --version, the same in every program ------------------------

struct InfoRow {
    const char* name;
    Program program;
    const char* option;
};

void PrintTo(const InfoRow& row, std::ostream* os) {
    *os << row.name;
}

class Answers : public CommandLine, public ::testing::WithParamInterface<InfoRow> {};

// No display in the environment: the window answers all the same.
TEST_P(Answers, VersionNamesTheProgramTheVersionAndTheBuild) {
    const InfoRow& row = GetParam();
    const Outcome r = Run(row.program, {row.option[1] == 'h' ? "-V" : "--version"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const std::string head = std::string(row.program.name) + " (OXIDESK) " OXIDESK_EXPECTED_VERSION;
    EXPECT_EQ(lines[0].rfind(head + " (git ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].back(), ')') << lines[0];
    EXPECT_GT(lines[0].size(), head.size() + std::string(" (git )").size()) << lines[0];
}

TEST_P(Answers, HelpHasTheBareNameTheCommonOptionsAndTheExitStatus) {
    const InfoRow& row = GetParam();
    const Outcome r = Run(row.program, {row.option});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: " + std::string(row.program.name) + " ", 0), 0u) << r.out;
    for (const char* text :
         {"-h, --help", "-V, --version", "\nExit status:\n", "\n  0  ", "\n  2  bad usage"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << " in:\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Answers,
                         ::testing::Values(InfoRow{"window_long", kWindow, "--help"},
                                           InfoRow{"window_short", kWindow, "-h"},
                                           InfoRow{"sim_long", kSim, "--help"},
                                           InfoRow{"sim_short", kSim, "-h"},
                                           InfoRow{"decode_long", kDecode, "--help"},
                                           InfoRow{"decode_short", kDecode, "-h"},
                                           InfoRow{"report_long", kReport, "--help"},
                                           InfoRow{"report_short", kReport, "-h"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the window without a display ----------------------------------------------

struct NoDisplayRow {
    const char* name;
    std::vector<std::string> env;
    const char* why;
};

void PrintTo(const NoDisplayRow& row, std::ostream* os) {
    *os << row.name;
}

class WindowWithoutDisplay : public CommandLine,
                             public ::testing::WithParamInterface<NoDisplayRow> {};

// One line that says what is missing and how to run it headless, status 1:
// never Qt's abort (134).
TEST_P(WindowWithoutDisplay, SaysSoInOneLineAndExitsOne) {
    const NoDisplayRow& row = GetParam();
    const Outcome r = Run(kWindow, {}, row.env);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("oxidesk: no display to show the window on (", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(row.why), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("xvfb-run -a oxidesk"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Window, WindowWithoutDisplay,
    ::testing::Values(
        NoDisplayRow{"nothing_set", {}, "DISPLAY is not set"},
        NoDisplayRow{"x11_asked_for_by_name", {"QT_QPA_PLATFORM=xcb"}, "DISPLAY is not set"},
        // No X server listens on display 4999 on any machine we run.
        NoDisplayRow{"display_nobody_serves", {"DISPLAY=:4999"}, "cannot open display ':4999'"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the window on a real display -----------------------------------------------

// An X server left without clients resets itself (Xvfb does by default). The
// window asks for the display before Qt does; as the first client of a fresh
// server it must still open every time, not land in that reset and abort.
TEST_F(CommandLine, WindowOpensAsTheFirstClientOfAFreshXServer) {
    const fs::path xvfbExe = "/usr/bin/Xvfb";
    if (!fs::exists(xvfbExe)) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    constexpr int kRounds = 8;  // the reset is a race: one round may miss it
    for (int round = 0; round < kRounds; ++round) {
        const fs::path serverDir = m_dir / ("server" + std::to_string(round));
        const fs::path windowDir = m_dir / ("window" + std::to_string(round));
        fs::create_directory(serverDir);
        fs::create_directory(windowDir);
        // Xvfb picks a free display itself and writes its number to stdout.
        Child server(xvfbExe, {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                     Environment(RuntimeDir(), {}), Streams{}, serverDir);
        ASSERT_TRUE(server.Started());
        std::string number;
        const bool announced = WaitUntil(
            [&] {
                number = ReadText(serverDir / "child.stdout");
                return number.find('\n') != std::string::npos || !server.Running();
            },
            std::chrono::seconds(15));
        ASSERT_TRUE(announced && server.Running()) << ReadText(serverDir / "child.stderr");
        number.erase(number.find('\n'));
        // A server only resets once it has settled after its start; a window
        // started at once slips through before that.
        std::this_thread::sleep_for(1s);

        Child window(OXIDESK_EXE, {},
                     Environment(RuntimeDir(), {"DISPLAY=:" + number, "QT_QPA_PLATFORM=xcb"}),
                     Streams{}, windowDir);
        ASSERT_TRUE(window.Started());
        // Qt aborts within its start-up; a window still there 0.7 s later
        // has its display.
        const bool ended = WaitUntil([&] { return !window.Running(); }, 700ms);
        EXPECT_FALSE(ended) << "round " << round << ": " << ReadText(windowDir / "child.stderr");
        window.Signal(SIGTERM);
        EXPECT_FALSE(window.Wait().hung);
        server.Signal(SIGTERM);
        EXPECT_FALSE(server.Wait().hung);
        if (ended) break;
    }
}

}  // namespace
