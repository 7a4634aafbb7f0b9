// A pulled module must never pass: one table per fault as a station meets
// it, run with the built programs. Each case failed before its fix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using tool_test::Result;
using tool_test::ToolProcess;

// A private port directory per test, and the simulator on COM<port>.
class Station : public ::testing::Test {
  protected:
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array. The
    // variable is set before any child is forked, because each child inherits the environment at
    // fork. The overwrite flag 1 replaces any value from the outer shell.
    void SetUp() override {
        char tmpl[] = "/tmp/oxidesk-i19-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1), 0);
    }
    // remove_all takes the simulator's port links and every tagged output file with the directory.
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(dir);
    }

    // Starts the simulator and waits until its link dir/oxidesk/com<port> appears, which the tests
    // take as the sign that the port is ready. It returns the process even when that fails, so the
    // caller's later checks fail as well.
    std::unique_ptr<ToolProcess> StartSim(int port) {
        auto sim = std::make_unique<ToolProcess>(
            OXIDESK_SIM_EXE, std::vector<std::string>{"--port", std::to_string(port), "--quiet"},
            dir, "sim" + std::to_string(port));
        const fs::path link = dir / "oxidesk" / ("com" + std::to_string(port));
        // The !Running() term ends the wait as soon as the simulator has died, rather than after
        // the whole hang guard; the next check then shows its standard error.
        EXPECT_TRUE(tool_test::WaitUntil([&] { return !sim->Running() || fs::is_symlink(link); }));
        EXPECT_TRUE(sim->Running()) << sim->Err();
        return sim;
    }

    // Runs a tool to its end with standard input from /dev/null. Output files are named by tag and
    // truncated on each start, so reusing a tag such as "poll" keeps only the last run.
    Result Run(const char* exe, const std::vector<std::string>& args, const std::string& tag) {
        ToolProcess p(exe, args, dir, tag);
        return p.Wait();
    }

    // Verdicts and errors are judged on the final line. This returns an empty string when the text
    // has no lines, so the prefix checks then fail instead of reading past the end.
    std::string LastLine(const std::string& text) {
        const auto lines = tool_test::Lines(text);
        return lines.empty() ? std::string() : lines.back();
    }

    // Empty until SetUp; holds the port directory and every output file of the test.
    fs::path dir;
};

// A normal run, decoded from the simulator's unpaced capture (the times are
// the reading's: nothing is settled, so --settle 0).
std::string NormalStream(const fs::path& dir) {
    // Takes 3000 frames at heart rate 72 straight to a file, unpaced. FullDisk's "@cap" reuses
    // this normal-cap.stdout, so it relies on this call having run first.
    ToolProcess sim(OXIDESK_SIM_EXE, {"--stdout", "--frames", "3000", "--hr", "72", "--quiet"}, dir,
                    "normal-cap");
    EXPECT_EQ(sim.Wait().exitCode, 0);
    ToolProcess decode(OXIDESK_DECODE_EXE, {(dir / "normal-cap.stdout").string()}, dir,
                       "normal-stream");
    EXPECT_EQ(decode.Wait().exitCode, 0);
    // Returns the path of the decoded stream, not its text.
    return (dir / "normal-stream.stdout").string();
}

// --- Fault 1: a module pulled mid-run -------------------------------------

TEST_F(Station, PulledModuleFailsLiveAndJudgedAgainLineForLine) {
    auto sim = StartSim(1);
    const fs::path junit = dir / "lost.xml";
    ToolProcess decode(OXIDESK_DECODE_EXE,
                       {"--port", "1", "--seconds", "5", "--expect", "hr=72±3", "--junit",
                        junit.string()},
                       dir, "lost");
    // Fifty frame lines show the decoder is streaming live. The further 2 s puts the loss in the
    // middle of the 5 s run, not at its end.
    ASSERT_TRUE(decode.WaitForFrameLines(50));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The decoder sees the simulator's end as a hang-up of the port.
    sim->Signal(SIGTERM);  // the module goes, for good
    const Result live = decode.Wait();
    // In these tests exit code 3 is a failing verdict and 1 is an error with no verdict.
    EXPECT_EQ(live.exitCode, 3) << live.err;
    const std::string verdict = LastLine(live.err);
    EXPECT_EQ(verdict.rfind("FAIL:", 0), 0u) << live.err;
    EXPECT_NE(verdict.find("link: device lost at "), std::string::npos) << verdict;
    EXPECT_EQ(live.err.find("PASS"), std::string::npos) << live.err;
    // The summary says so, although "closed" came after the hang-up.
    EXPECT_NE(live.out.find(R"("device_lost":true)"), std::string::npos) << live.out;
    // Compares only the tail of the kinds string, which must end with the hang-up, the close and
    // the summary in that order.
    EXPECT_EQ(tool_test::LineKinds(live.out).substr(tool_test::LineKinds(live.out).size() -
                                                    std::string("hangup closed summary").size()),
              "hangup closed summary");
    // The JUnit file carries the link's failure.
    const std::string xml = tool_test::ReadText(junit);
    EXPECT_NE(xml.find(R"(<testcase name="link")"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(<failure type="link")"), std::string::npos) << xml;
    // The suite is named after the port the run read.
    EXPECT_NE(xml.find(R"(<testsuite name="oxidesk-decode COM1")"), std::string::npos) << xml;
    // Judged again from its recording: the same verdict, to the last digit.
    const Result again =
        Run(OXIDESK_REPORT_EXE, {(dir / "lost.stdout").string(), "--expect", "hr=72±3"}, "again");
    EXPECT_EQ(again.exitCode, 3) << again.out << again.err;
    EXPECT_EQ(LastLine(again.out), verdict);
    // The simulator must still exit cleanly on SIGTERM.
    EXPECT_EQ(sim->Wait().exitCode, 0);
}

// No simulator is started, so port 9 never opens.
TEST_F(Station, PortThatNeverOpensIsAnErrorNotAVerdict) {
    const fs::path junit = dir / "none.xml";
    const Result r = Run(OXIDESK_DECODE_EXE,
                         {"--port", "9", "--seconds", "2", "--expect", "hr=72±3", "--junit",
                          junit.string()},
                         "never");
    // An error gives exit code 1, unlike the verdict code 3. The JUnit file is still written,
    // counting an error rather than a failure.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(LastLine(r.err).rfind("ERROR: link: ", 0), 0u) << r.err;
    const std::string xml = tool_test::ReadText(junit);
    EXPECT_NE(xml.find(R"(errors="1")"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(<error type="link")"), std::string::npos) << xml;
}

// --- Fault 2: a recording cut short ---------------------------------------

TEST_F(Station, CutShortRecordingIsRefusedOnRequest) {
    const std::string stream = NormalStream(dir);
    std::string text = tool_test::ReadText(stream);
    // Drops everything from the last summary line on, as if the decoder had been killed before
    // writing it.
    text.erase(text.rfind("{\"type\":\"summary\""));  // killed before its summary
    std::ofstream(dir / "cut.jsonl") << text;
    const std::string cut = (dir / "cut.jsonl").string();
    // The stream's times come from an unpaced capture, so --settle 0 keeps every frame in the
    // judgement.
    const Result judged = Run(OXIDESK_REPORT_EXE, {cut, "--settle", "0", "--expect", "hr=72±3"}, "cut");
    EXPECT_EQ(judged.exitCode, 0) << "without the option it is judged on what it holds";
    const Result refused = Run(OXIDESK_REPORT_EXE,
                               {cut, "--settle", "0", "--expect", "hr=72±3", "--require-complete"},
                               "cut-refused");
    EXPECT_EQ(refused.exitCode, 3) << refused.out << refused.err;
    EXPECT_NE(LastLine(refused.out).find("complete record: no summary line"), std::string::npos)
        << refused.out;
    // The uncut stream passes with the same option, so the refusal above comes from the missing
    // summary alone.
    const Result whole =
        Run(OXIDESK_REPORT_EXE, {stream, "--settle", "0", "--expect", "hr=72±3", "--require-complete"},
            "whole");
    EXPECT_EQ(whole.exitCode, 0) << whole.out << whole.err;
}

// --- Fault 3: a wrong input file ------------------------------------------

struct WrongInputCase {
    const char* name;
    std::string content;  // written to the input; "@/usr/bin/ls" names a file instead
};

// Each case gets Station's private directory and environment.
class WrongInput : public Station, public ::testing::WithParamInterface<WrongInputCase> {};

TEST_P(WrongInput, IsAnInputErrorAndNothingIsWritten) {
    const WrongInputCase& c = GetParam();
    std::string input = (dir / "input").string();
    // A content starting with '@' is a path: the rest after the '@' is used as the input as it
    // stands.
    if (c.content.rfind('@', 0) == 0) {
        input = c.content.substr(1);
    } else {
        // Written in binary mode so that the zero bytes of the Png and RandomBytes cases reach the
        // file.
        std::ofstream(input, std::ios::binary) << c.content;
    }
    const Result r = Run(OXIDESK_REPORT_EXE,
                         {input, "--expect", "hr=72±3", "--junit", (dir / "r.xml").string(), "--png",
                          (dir / "r.png").string()},
                         c.name);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("neither a session stream nor a raw capture"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    // Neither output file may be created, not even an empty one.
    EXPECT_FALSE(fs::exists(dir / "r.xml"));
    EXPECT_FALSE(fs::exists(dir / "r.png"));
}

// Fixed seed 7, so every run of the suite gets the same bytes. Each 32-bit draw keeps only its low
// 8 bits.
std::string Random(size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(gen() & 0xFF);
    return s;
}

// The Png bytes are built with an explicit length of 20, which keeps the embedded zero bytes that
// a plain C string would cut at the first NUL. The last argument turns each case's name into its
// test-name suffix, so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    PulledModule, WrongInput,
    ::testing::Values(
        WrongInputCase{"JUnitFile",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"x\">\n"},
        WrongInputCase{"Png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10", 20)},
        WrongInputCase{"Program", "@/usr/bin/ls"},
        WrongInputCase{"RandomBytes", Random(100000)},
        WrongInputCase{"Empty", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Fault 4: a full disk, for every output kind --------------------------

// Runs the command in a mount namespace of its own with a 64 KiB tmpfs on
// `full`, filled up first; "LEFT:" and what the folder holds afterwards go
// to standard error. Skips where namespaces are not allowed.
struct FullCase {
    const char* name;
    const char* exe;
    // Markers replaced in the test body; other strings pass through unchanged.
    std::vector<std::string> args;  // "@in" is the input stream, "@full/x" a file on the full disk
    // When set, the shell script redirects the tool's standard output there.
    std::string stdoutTo;           // "" or a file to send standard output to (/dev/full)
    std::string message;            // a part of the one line that says why
};

class FullDisk : public Station, public ::testing::WithParamInterface<FullCase> {};

// Inside sh -c, "$0" is the full directory and "$@" the tool with its arguments. A failed mount
// exits with 99. head fills the 64 KiB tmpfs with zeros, and its error at the limit is discarded.
// The tool's exit code is kept in rc, so the listing echoed after it cannot change the result.
TEST_P(FullDisk, OutputIsWholeOrAbsentAndSaysWhy) {
    const FullCase& c = GetParam();
    const std::string in = NormalStream(dir);
    const fs::path full = dir / "full";
    fs::create_directory(full);
    std::string script =
        "mount -t tmpfs -o size=64k oxidesk-full \"$0\" || exit 99; "
        "head -c 65536 /dev/zero > \"$0/fill\" 2>/dev/null; ";
    script += "\"$@\"";
    if (!c.stdoutTo.empty()) script += " > " + c.stdoutTo;
    script += "; rc=$?; echo LEFT: $(ls -A \"$0\") >&2; exit $rc";
    // As root, -m only gives a new mount namespace. Otherwise -rm also maps the user to root in a
    // new user namespace, so that the tmpfs mount is allowed.
    std::vector<std::string> args{(geteuid() == 0 ? "-m" : "-rm"), "/bin/sh", "-c", script,
                                  full.string(), c.exe};
    // "@in" becomes the decoded stream, "@cap" the raw capture NormalStream left in dir, and
    // "@full/x" the file x on the filled tmpfs.
    for (const std::string& a : c.args) {
        if (a == "@in") {
            args.push_back(in);
        } else if (a == "@cap") {
            args.push_back((dir / "normal-cap.stdout").string());
        } else if (a.rfind("@full/", 0) == 0) {
            args.push_back((full / a.substr(6)).string());
        } else {
            args.push_back(a);
        }
    }
    const Result r = Run("/usr/bin/unshare", args, c.name);
    // Exit 99 comes from the script's failed mount and "unshare:" from unshare itself; either
    // means the sandbox is unavailable here, so the case is skipped, not failed.
    if (r.exitCode == 99 || r.err.find("unshare:") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Only the fill file may remain in the directory, so the tool may leave no partial output.
    // echo ends the listing with the newline matched here.
    EXPECT_NE(r.err.find("LEFT: fill\n"), std::string::npos) << "nothing half-written: " << r.err;
    EXPECT_EQ(r.err.find("libpng"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << "a disk fault is no verdict: " << r.err;
}

// DecodeStdout sends standard output to /dev/full, where every write fails with no space left,
// whatever the tmpfs holds.
INSTANTIATE_TEST_SUITE_P(
    PulledModule, FullDisk,
    ::testing::Values(
        FullCase{"ReportSvg", OXIDESK_REPORT_EXE, {"@in", "--svg", "@full/r.svg"}, "",
                 "cannot write '"},
        FullCase{"ReportPng", OXIDESK_REPORT_EXE, {"@in", "--png", "@full/r.png"}, "",
                 "No space left on device"},
        FullCase{"ReportJUnit", OXIDESK_REPORT_EXE,
                 {"@in", "--expect", "hr=72±3", "--junit", "@full/r.xml"}, "",
                 "No space left on device"},
        FullCase{"DecodeJUnit", OXIDESK_DECODE_EXE,
                 {"@cap", "--stats-only", "--settle", "0", "--expect", "hr=72±3", "--junit",
                  "@full/r.xml"},
                 "",
                 "No space left on device"},
        FullCase{"DecodeStdout", OXIDESK_DECODE_EXE, {"@cap", "--expect", "hr=72±3"}, "/dev/full",
                 "ERROR: output: cannot write standard output: No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Fault 5: --junit checked before the run ------------------------------

TEST_F(Station, UnwritableJUnitIsRefusedBeforeTheRun) {
    auto sim = StartSim(2);
    const auto start = std::chrono::steady_clock::now();
    const Result r = Run(OXIDESK_DECODE_EXE,
                         {"--port", "2", "--seconds", "30", "--expect", "hr=72±3", "--junit",
                          "/nonexistent/dir/r.xml"},
                         "junit-early");
    // The run asks for 30 s. Ending within 10 s shows the JUnit path was checked before reading
    // the port, not after the run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write '/nonexistent/dir/r.xml': No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "") << "no run: not even a header";
    // Stopped explicitly; if the simulator is still running, the ToolProcess destructor kills it
    // with SIGKILL.
    sim->Signal(SIGTERM);
}

// --- Fault 7: a holder killed on the simulator's port ---------------------

TEST_F(Station, KilledHolderLeavesTheSimulatorsPortFree) {
    auto sim = StartSim(3);
    {
        // Scoped so the holder's ToolProcess is gone, and the child reaped, before the port is
        // polled.
        ToolProcess holder(OXIDESK_DECODE_EXE, {"--port", "3"}, dir, "holder");
        ASSERT_TRUE(holder.WaitForFrameLines(5));
        const Result listed = Run(OXIDESK_DECODE_EXE, {"--list-ports"}, "listed");
        EXPECT_NE(listed.out.find("busy (process " + std::to_string(holder.Pid())),
                  std::string::npos)
            << listed.out;
        // SIGKILL gives the holder no chance to release the port itself; only the simulator can
        // free it.
        holder.Signal(SIGKILL);
        holder.Wait();
    }
    // The simulator lets go of the dead reader's exclusive flag at its next
    // write (a frame's time); then a new reader opens the port. Before the
    // fix it stayed busy until the simulator restarted.
    // (Only COM3's line: other ports of the machine are not ours to judge.)
    const auto com3 = [&](const std::string& listing) {
        // Returns COM3's line, or an empty string when there is none. An empty line contains no
        // "busy", so the wait below would pass, but the " free" check after it would fail.
        for (const std::string& line : tool_test::Lines(listing)) {
            if (line.rfind("COM3 ", 0) == 0) return line;
        }
        return std::string();
    };
    EXPECT_TRUE(tool_test::WaitUntil(
        [&] {
            return com3(Run(OXIDESK_DECODE_EXE, {"--list-ports"}, "poll").out).find("busy") ==
                   std::string::npos;
        },
        std::chrono::seconds(5)));
    // --count 3 reads three frames and exits, so Run returns without the hang guard.
    const Result next = Run(OXIDESK_DECODE_EXE, {"--port", "3", "--count", "3"}, "next");
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.FrameLines().size(), 3u);
    const Result listed = Run(OXIDESK_DECODE_EXE, {"--list-ports"}, "after");
    EXPECT_NE(com3(listed.out).find(" free"), std::string::npos) << listed.out;
    sim->Signal(SIGTERM);
}

TEST_F(Station, ListPortsNamesAnFlockHolder) {
    auto sim = StartSim(4);
    // The link's target is the device path behind COM4.
    const std::string device = fs::read_symlink(dir / "oxidesk" / "com4").string();
    // flock(1) locks the device file and holds the lock while it runs sleep 30.
    ToolProcess holder("/usr/bin/flock", {device, "sleep", "30"}, dir, "flock");
    // Polls until the listing names the flock holder, because taking the lock happens after the
    // child starts.
    ASSERT_TRUE(tool_test::WaitUntil([&] {
        return Run(OXIDESK_DECODE_EXE, {"--list-ports"}, "poll").out.find("flock") !=
               std::string::npos;
    }));
    const Result listed = Run(OXIDESK_DECODE_EXE, {"--list-ports"}, "listed");
    EXPECT_NE(listed.out.find("COM4 " + device + " busy (process " +
                              std::to_string(holder.Pid()) + " (flock, flock))"),
              std::string::npos)
        << listed.out;
    // Killing flock releases its lock before the simulator is stopped.
    holder.Signal(SIGKILL);
    sim->Signal(SIGTERM);
}

// --- Fault 8: permission advice for a root-only device --------------------

TEST_F(Station, RootOnlyDeviceNamesNoGroupToJoin) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a root-only device and drop to nobody";
    // A fresh pseudo-terminal: grantpt and unlockpt make its slave openable, and ptsname gives the
    // slave's path.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string device = ::ptsname(master);
    // Owner root, group root and mode 0600 leave no group through which another user could get
    // access.
    ASSERT_EQ(::chown(device.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(device.c_str(), 0600), 0);
    // The unprivileged user needs to reach the program.
    const fs::path exe = dir / "oxidesk-decode";
    fs::copy_file(OXIDESK_DECODE_EXE, exe);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // setpriv drops to uid and gid 65534 and clears supplementary groups, so no group of root's
    // applies.
    const Result r = Run("/usr/bin/setpriv",
                         {"--reuid=65534", "--regid=65534", "--clear-groups", exe.string(),
                          "--device", device, "--count", "1"},
                         "noaccess");
    ::close(master);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    // No advice to join a group, since the root group cannot help here.
    EXPECT_EQ(r.err.find("usermod"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(owner root, group root, mode 0600): only root may open it and its "
                         "group cannot help; a udev rule or the administrator must grant you "
                         "access"),
              std::string::npos)
        << r.err;
}

// --- README, fault 9: a foreign stale lock file is said, once ------------

TEST_F(Station, ForeignStaleLockFileIsWarnedAboutOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to leave a lock file another user cannot remove";
    auto sim = StartSim(5);
    const std::string device = fs::read_symlink(dir / "oxidesk" / "com5").string();
    // World read and write, so the unprivileged user can open the device; only the lock file is
    // out of its reach.
    ASSERT_EQ(::chmod(device.c_str(), 0666), 0);
    // Drops the leading "/dev/" from the device path.
    std::string name = device.substr(5);  // "pts/0"
    // "pts/0" becomes "pts_0", so the lock path is /run/lock/LCK..pts_0.
    for (char& c : name) c = c == '/' ? '_' : c;
    const fs::path lock = "/run/lock/LCK.." + name;
    if (fs::exists(lock)) GTEST_SKIP() << lock << " is in use here";
    // Created by root, so uid 65534 cannot remove it.
    std::ofstream(lock) << "    999999\n";  // a process that is gone, root's file
    const fs::path exe = dir / "oxidesk-decode";
    fs::copy_file(OXIDESK_DECODE_EXE, exe);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const Result r = Run("/usr/bin/setpriv",
                         {"--reuid=65534", "--regid=65534", "--clear-groups", exe.string(),
                          "--device", device, "--count", "2", "--stats-only"},
                         "stale");
    // Removed before the checks, so no assertion outcome can leave the lock behind for later runs.
    fs::remove(lock);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string warning = "warning: the stale lock file " + lock.string() +
                                " (its process 999999 is gone) cannot be removed: Operation not "
                                "permitted; " +
                                device + " is still kept by flock and TIOCEXCL";
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    // Looks for a second "warning" after the start of the first one; there must be none.
    EXPECT_EQ(r.err.find("warning", r.err.find(warning) + 1), std::string::npos) << "once";
    sim->Signal(SIGTERM);
}

}  // namespace
