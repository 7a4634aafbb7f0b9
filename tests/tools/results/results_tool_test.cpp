// Runs as a station runs them: oxidesk-decode and oxidesk-report given a
// unit's id store a record, oxidesk-results reads it back, and a store
// that cannot take the record says so in one line and exits 1 without
// claiming the run was stored.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using tool_test::Result;
using tool_test::ToolProcess;

// The fixture shares one directory, one small capture and the default data directory among all the
// results tests. Each test uses its own store file or unit id, so their records do not mix.
class ResultsTool : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/oxidesk-results-tool-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // mkdtemp creates the directory with mode 0700. The chmod after this widens it so a user
        // switched to through setpriv can reach the capture.
        dir = tmpl;
        ::chmod(tmpl, 0755);  // the unprivileged rows read the capture from here
        // The station's default store and outbox live here, not in $HOME.
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // XDG_DATA_HOME was set just above, so every tool started from here on, such as sync with
        // no --results, finds its default store under dir/data.
        ToolProcess sim(OXIDESK_SIM_EXE, {"--stdout", "--frames", "3000", "--hr", "72", "--quiet"},
                        dir, "normal");
        ASSERT_EQ(sim.Wait().exitCode, 0);
        ::chmod((dir / "normal.stdout").c_str(), 0644);
    }
    // XDG_DATA_HOME is left set and points at the removed directory after this.
    static void TearDownTestSuite() { fs::remove_all(dir); }

    static fs::path Capture() { return dir / "normal.stdout"; }

    // Blocks until the tool exits. The tag names its output files in dir.
    static Result Run(const char* exe, const std::vector<std::string>& args, const std::string& tag) {
        ToolProcess p(exe, args, dir, tag);
        return p.Wait();
    }
    // The records of one unit as oxidesk-results exports them (JSON).
    static std::string Export(const std::string& store, const std::string& dut) {
        // A unit with no records exports as "[]\n", which the tests use to show nothing was
        // stored.
        const Result r = Run(OXIDESK_RESULTS_EXE,
                             {"export", "--results", store, "--dut", dut, "--format", "json"},
                             "export");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        // The search restarts one character after each hit, so overlapping occurrences are counted
        // too.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    static fs::path dir;
};
fs::path ResultsTool::dir;

// ---- a run of each outcome --------------------------------------------------

struct RunCase {
    const char* name;
    std::vector<std::string> args;  // "@capture" is the simulator's capture
    int exitCode;
    const char* outcome;
    // The number of measurement entries expected in the export, counted by their first_fail_t
    // keys.
    int measurements;
};

class DecodeStoresItsRun : public ResultsTool, public ::testing::WithParamInterface<RunCase> {};

TEST_P(DecodeStoresItsRun, asARecordWithItsOutcomeAndMeasurements) {
    const RunCase& c = GetParam();
    // Each case gets a store named after it, so the single-record check is not disturbed by other
    // cases.
    const std::string store = (dir / (std::string(c.name) + ".sqlite")).string();
    std::vector<std::string> args;
    // "@capture" is replaced with the path of the shared capture. Other arguments pass through
    // unchanged.
    for (const std::string& a : c.args) args.push_back(a == "@capture" ? Capture().string() : a);
    // Every case adds the same unit, station and store options, whatever its outcome.
    for (const char* a : {"--dut", "SN-42", "--station", "bench-3", "--results"}) args.push_back(a);
    args.push_back(store);
    const Result r = Run(OXIDESK_DECODE_EXE, args, c.name);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Exactly one "stored in" line is expected, even for a run that ended in ERROR.
    EXPECT_EQ(Count(r.err, "stored in sqlite:" + store), 1) << r.err;

    const std::string json = Export(store, "SN-42");
    // One uuid means exactly one record for the unit.
    EXPECT_EQ(Count(json, "\"uuid\""), 1) << json;
    EXPECT_NE(json.find("\"outcome\":\"" + std::string(c.outcome) + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"station\":\"bench-3\""), std::string::npos) << json;
    EXPECT_EQ(Count(json, "\"first_fail_t\""), c.measurements) << json;
}

// The outcome is stored even when the run fails or errs. --no-hangup adds a fourth measurement to
// the failing case, and the case with no device stores none.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DecodeStoresItsRun,
    ::testing::Values(
        RunCase{"pass", {"@capture", "--stats-only", "--settle", "0", "--expect", "hr=72±3"}, 0,
                "PASS", 3},  // the link's, the band's and the invalid figures'

        RunCase{"fail",
                {"@capture", "--stats-only", "--settle", "0", "--expect", "hr=60±2", "--no-hangup"},
                3, "FAIL", 4},
        // No device: the port never opens, nothing to judge.
        RunCase{"error_no_device", {"--device", "/nonexistent/ttyOXI0", "--expect", "hr=72±3"}, 1,
                "ERROR", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A run stopped by SIGTERM before its input ended: still one whole record.
TEST_F(ResultsTool, aRunStoppedBySignalIsStoredAsAborted) {
    const std::string store = (dir / "aborted.sqlite").string();
    int fds[2];
    // The read end becomes decode's input. The write end stays open, so decode never sees end of
    // input and only the signal ends the run.
    ASSERT_EQ(::pipe(fds), 0);
    ToolProcess p(OXIDESK_DECODE_EXE, {"--dut", "SN-43", "--results", store, "--settle", "0", "--expect", "hr=72±3"},
                  dir, "aborted", "", fds[0]);
    ::close(fds[0]);
    std::ifstream capture(Capture(), std::ios::binary);
    // 1100 bytes of the capture: the export below expects exactly 100 frames from them.
    std::string bytes(1100, '\0');
    capture.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The 1100 bytes fit well within a pipe's buffer, so this write completes before decode reads
    // anything.
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The signal is sent only after WaitForFrameLines(50) succeeds, so the run has produced output
    // before it is stopped.
    ASSERT_TRUE(p.WaitForFrameLines(50)) << p.Err();
    p.Signal(SIGTERM);
    const Result r = p.Wait();
    ::close(fds[1]);
    // A run stopped by SIGTERM exits 0. Its outcome in the record is ABORTED instead.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string json = Export(store, "SN-43");
    EXPECT_NE(json.find("\"outcome\":\"ABORTED\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"frames\":100"), std::string::npos) << json;
}

// ---- a recording judged afterwards -----------------------------------------

TEST_F(ResultsTool, reportStoresARecordingJudgedAfterwardsAndRefusesOneCutShort) {
    const std::string store = (dir / "report.sqlite").string();
    // Decode without --results only writes the stream to dir/recording.stdout through the tag.
    const Result decoded = Run(OXIDESK_DECODE_EXE, {Capture().string()}, "recording");
    ASSERT_EQ(decoded.exitCode, 0);
    const fs::path stream = dir / "recording.jsonl";
    // The stream is copied under a .jsonl name and given to the report as the recording.
    fs::copy_file(dir / "recording.stdout", stream, fs::copy_options::overwrite_existing);

    const Result r = Run(OXIDESK_REPORT_EXE,
                         {stream.string(), "--settle", "0", "--expect", "hr=72±3", "--dut",
                          "SN-44", "--results", store},
                         "report");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string json = Export(store, "SN-44");
    // The record is marked as judged afterwards, and keeps the program that recorded the stream.
    EXPECT_NE(json.find("\"judged_afterwards\":true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"program\":\"oxidesk-decode\""), std::string::npos) << json;
    // sha256sum prints the 64-hex-digit digest first, so the record must hold the digest of the
    // stream file as read.
    const Result sum = Run("/usr/bin/sha256sum", {stream.string()}, "sha256sum");
    EXPECT_NE(json.find("\"sha256\":\"" + sum.out.substr(0, 64) + "\""), std::string::npos) << json;

    // The same recording without its last (summary) line.
    std::vector<std::string> lines = tool_test::Lines(tool_test::ReadText(stream));
    // Drops the last line, the summary, leaving a recording that looks cut short.
    lines.pop_back();
    std::ofstream cut(dir / "cut.jsonl");
    for (const std::string& line : lines) cut << line << "\n";
    cut.close();
    const Result refused = Run(OXIDESK_REPORT_EXE,
                               {(dir / "cut.jsonl").string(), "--dut", "SN-45", "--results", store},
                               "report-cut");
    // A recording without its summary is refused as an input error, exit 1.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("no summary line"), std::string::npos) << refused.err;
    // Nothing was stored for SN-45.
    EXPECT_EQ(Export(store, "SN-45"), "[]\n");
}

// ---- stores that cannot take the record ------------------------------------

void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// make prepares a file at the store path before decode runs, and says is the text decode's error
// must contain.
struct BadStore {
    const char* name;
    void (*make)(const fs::path& path);
    const char* says;
};

// 4096 bytes of 'x' give the file content that is not a results store.
void Corrupt(const fs::path& path) { Write(path, std::string(4096, 'x')); }
// A results store made by oxidesk-results, then changed by sqlite3 (the
// command-line shell) the way another program or a later OXIDESK would.
void Altered(const fs::path& path, const std::string& sql) {
    // list on a path with no store yet creates one: the full-disk test relies on the same
    // behaviour.
    const Result made = ToolProcess(OXIDESK_RESULTS_EXE, {"list", "--results", path.string()},
                                    path.parent_path(), "make-store")
                            .Wait();
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // sh receives the path as $0 and the SQL as $1, so neither is split by the shell. Exit 77 is
    // the signal that sqlite3 is missing.
    const Result r =
        ToolProcess("/bin/sh",
                    {"-c", "command -v sqlite3 >/dev/null || exit 77; sqlite3 \"$0\" \"$1\"",
                     path.string(), sql},
                    path.parent_path(), "alter")
            .Wait();
    // GTEST_SKIP only returns from this helper, which is why the test checks IsSkipped after
    // calling make.
    if (r.exitCode == 77) GTEST_SKIP() << "sqlite3 is not installed";
    ASSERT_EQ(r.exitCode, 0) << r.err;
}
// Dropping oxidesk_schema leaves an SQLite file that decode reports as something else.
void Foreign(const fs::path& path) { Altered(path, "DROP TABLE oxidesk_schema"); }
// A row for schema 2 makes the store newer than the tool, which refuses to write into it.
void Newer(const fs::path& path) {
    Altered(path, "INSERT INTO oxidesk_schema VALUES (2, 'later')");
}

class StoreRefuses : public ResultsTool, public ::testing::WithParamInterface<BadStore> {};

TEST_P(StoreRefuses, theRecordWithOneLineAndExitOne) {
    const BadStore& c = GetParam();
    const fs::path sub = dir / c.name;
    fs::create_directories(sub);
    const fs::path store = sub / "results.sqlite";
    c.make(store);
    // Stops the test when the store could not be made because sqlite3 is missing.
    if (::testing::Test::IsSkipped()) return;
    const Result r = Run(OXIDESK_DECODE_EXE,
                         {Capture().string(), "--stats-only", "--settle", "0", "--expect",
                          "hr=72±3", "--dut", "SN-46", "--results", store.string()},
                         c.name);
    // Exactly one "not stored" line and no "stored in" line, so the run never claims to have
    // stored the record.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Count(r.err, "not stored"), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stored in"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreRefuses,
                         ::testing::Values(BadStore{"corrupt", Corrupt, "not a results store"},
                                           BadStore{"foreign", Foreign, "something else"},
                                           BadStore{"newer_schema", Newer, "schema 2 is newer"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Root ignores file modes: the read-only directory is tried as an
// unprivileged user (oxidesk-test or nobody) through setpriv.
TEST_F(ResultsTool, aReadOnlyDirectoryIsRefusedWithOneLine) {
    // Stays empty when not running as root: decode is then run directly and the file modes alone
    // refuse it.
    std::vector<std::string> prefix;
    const fs::path ro = dir / "read-only";
    fs::create_directories(ro);
    // Root bypasses the 0555 mode, so the directory is handed to an unprivileged user and decode
    // runs as that user through setpriv.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("oxidesk-test");
        if (!pw) pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(::chown(ro.c_str(), pw->pw_uid, pw->pw_gid), 0);
        // Sets the real and effective user and group and clears the supplementary groups before
        // starting decode.
        prefix = {"--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
                  "--clear-groups", "--", OXIDESK_DECODE_EXE};
    }
    ::chmod(ro.c_str(), 0555);
    std::vector<std::string> args = prefix;
    // The store lies in a subdirectory that does not exist yet, so decode would have to create it
    // inside the read-only directory.
    for (const std::string& a : {Capture().string(), std::string("--stats-only"),
                                 std::string("--dut"), std::string("SN-47"), std::string("--results"),
                                 (ro / "sub" / "results.sqlite").string()})
        args.push_back(a);
    // setpriv when running as root, decode itself otherwise. The arguments differ only by the
    // prefix.
    const Result r = Run(prefix.empty() ? OXIDESK_DECODE_EXE : "/usr/bin/setpriv", args, "read-only");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(Count(r.err, "not stored"), 1) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    // The refused run must not have created the subdirectory.
    EXPECT_FALSE(fs::exists(ro / "sub"));
}

// A station whose disk fills: a small tmpfs (mounting needs root).
TEST_F(ResultsTool, aFullDiskIsSaidAndNothingClaimed) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path full = dir / "full";
    fs::create_directories(full);
    // A 512 KiB tmpfs, so a few writes fill it.
    if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    // Unmounts when the test leaves this scope, also after an ASSERT or a skip. MNT_DETACH
    // unmounts even if the mount is still busy.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{full};
    const std::string store = (full / "results.sqlite").string();
    // The store is created while there is still room, so the later failure is the record's write
    // and not the store's creation.
    ASSERT_EQ(Run(OXIDESK_RESULTS_EXE, {"list", "--results", store}, "full-create").exitCode, 0);
    {
        // Fill what is left, to the last byte.
        std::ofstream filler(full / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Writes whole blocks until a write fails, which sets the stream's fail state and ends the
        // loop.
        while (filler.write(block.data(), block.size())) {
        }
    }
    // A single-byte append after the loop tries to use up space left over when a whole block no
    // longer fitted.
    std::ofstream(full / "filler", std::ios::binary | std::ios::app).write("f", 1);
    const Result r = Run(OXIDESK_DECODE_EXE,
                         {Capture().string(), "--stats-only", "--settle", "0", "--expect",
                          "hr=72±3", "--dut", "SN-48", "--results", store},
                         "full");
    // The full disk must be reported as a refused record, exit 1, not as a failed run.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(Count(r.err, "not stored"), 1) << r.err;
    EXPECT_NE(r.err.find("disk is full"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stored in"), std::string::npos) << r.err;
    // Frees the space before reading back, so the export itself can work.
    fs::remove(full / "filler");
    // An empty array: the failed write left no partial record for SN-48.
    EXPECT_EQ(Export(store, "SN-48"), "[]\n");
}

// ---- oxidesk-results' own command line --------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* says;
};

class ResultsUsage : public ResultsTool, public ::testing::WithParamInterface<UsageCase> {};

// Covers the commands and options of oxidesk-results itself, with no store given.
TEST_P(ResultsUsage, exitCodeAndMessage) {
    const UsageCase& c = GetParam();
    const Result r = Run(OXIDESK_RESULTS_EXE, c.args, c.name);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Standard output and standard error are searched together, since usage errors and normal
    // output such as the CSV header go to different streams.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
}

// Exit 2 is a usage error, 1 a record that does not exist, and 0 success. sync and list use the
// default store and outbox under XDG_DATA_HOME.
INSTANTIATE_TEST_SUITE_P(
    Commands, ResultsUsage,
    ::testing::Values(
        UsageCase{"no_command", {}, 2, "no command given"},
        UsageCase{"unknown_command", {"purge"}, 2, "unknown command 'purge'"},
        UsageCase{"option_of_another_command", {"list", "--by", "day"}, 2,
                  "--by is not an option of 'list'"},
        UsageCase{"bad_outcome", {"list", "--outcome", "MAYBE"}, 2, "--outcome needs"},
        UsageCase{"bad_date", {"yield", "--since", "yesterday"}, 2, "--since needs"},
        UsageCase{"junit_is_for_export", {"list", "--format", "junit"}, 2, "--format needs"},
        UsageCase{"dut_too_long", {"list", "--dut", std::string(65, 'x')}, 2, "longer than 64"},
        UsageCase{"show_needs_what", {"show"}, 2, "show needs a UUID or --dut ID"},
        UsageCase{"show_unknown_uuid", {"show", "00000000-0000-0000-0000-000000000000"}, 1,
                  "no record"},
        UsageCase{"sync_with_nothing_waiting", {"sync"}, 0, "0 forwarded, 0 waiting"},
        UsageCase{"csv_header", {"list", "--format", "csv"}, 0, "uuid,dut,station,operator"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
