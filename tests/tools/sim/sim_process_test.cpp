// The real oxidesk-sim executable: the pseudo-terminal and its port link,
// standard output, replay and the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitor/data_path.h"
#include "monitor/decoder.h"
#include "sim_stream.h"

namespace {

using namespace std::chrono_literals;

// Returns the link's target text, or an empty string when the path is missing or is not a symlink;
// readlink writes no terminating NUL, so the returned count n sets the length.
std::string ReadLink(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Uses lstat, not stat, so a link whose target has vanished still counts as existing; stat would
// follow it and report false.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string because
// the failed stream gives no characters.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls pred every 20 ms for at most `limit`: no test waits on a fixed delay.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that became true during the final 20 ms
    // sleep still counts.
    return pred();
}

// A started oxidesk-sim: its stdout is a pipe (or a file), stderr a file.
class SimProcess {
public:
    // Forks the simulator with XDG_RUNTIME_DIR set to the test's own directory, so its port links
    // land under runtimeDir/oxidesk, the fixture's m_portDir; a failed pipe aborts the whole test
    // binary.
    SimProcess(const std::string& runtimeDir, const std::vector<std::string>& args,
               const std::string& errPath, int stdoutFd = -1)
        : m_errPath(errPath) {
        int pipeFds[2] = {-1, -1};
        // Both pipe ends are close-on-exec: dup2 onto STDOUT gives the child a plain copy, while
        // simulators forked later do not inherit this write end, which would keep an earlier
        // ReadAllOut from ever seeing end-of-file.
        if (stdoutFd < 0 && ::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
            // Truncated on open, so Stderr() shows only this run's messages even if the path were
            // reused.
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, STDERR_FILENO);
            ::dup2(stdoutFd >= 0 ? stdoutFd : pipeFds[1], STDOUT_FILENO);
            // Stdin comes from /dev/null, so the simulator never reads the test runner's terminal.
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, STDIN_FILENO);
            // execv wants non-const char*, so the arguments are copied into strings the child can
            // point into; argv[0] is the built executable's path, and a failed exec exits with
            // 127.
            std::vector<char*> argv;
            std::string exe = OXIDESK_SIM_PATH;
            argv.push_back(exe.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        // The parent drops its write end, leaving the child as the only writer, so reads reach
        // end-of-file once the child exits or closes stdout.
        if (stdoutFd < 0) {
            ::close(pipeFds[1]);
            m_out = pipeFds[0];
        }
    }

    // Any simulator not yet reaped is killed and reaped, so no process or zombie outlives its
    // test; the read end is closed afterwards.
    ~SimProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }

    pid_t Pid() const { return m_pid; }
    int Out() const { return m_out; }
    // Closing the read end makes the child's next write to stdout fail; the reader-going-away test
    // relies on this.
    void CloseOut() {
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
    }

    // Exit code, or -1 if it had to be killed after `limit`.
    int Wait(std::chrono::milliseconds limit = 20s) {
        // Polls waitpid with WNOHANG through WaitFor; once reaped, the status is kept in m_status,
        // so later calls return the same code without a second waitpid.
        int status = 0;
        const bool done = WaitFor(
            [&] {
                if (m_reaped) return true;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_reaped = true;
                    m_status = status;
                }
                return m_reaped;
            },
            limit);
        if (!done) return -1;
        // Death by signal is reported as 128 plus the signal number, as shells do: SIGKILL (9)
        // gives 137.
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    }

    std::string Stderr() const { return Slurp(m_errPath); }

    // Reads stdout to its end.
    std::string ReadAllOut() {
        // Blocks until read returns 0 (every write end closed) or fails with anything but EINTR;
        // when stdout was redirected to a file m_out is -1, the read fails at once and the result
        // is empty.
        std::string data;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n > 0) {
                data.append(buf, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        return data;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::string m_errPath;
};

// The monitor's data path over whatever bytes arrive.
class Decoder {
public:
    // Feeds at most 1024 bytes before each drain, so a large input never overruns the ring; a
    // frame cut between two chunks is completed because m_framer keeps its state across drains and
    // calls.
    void Feed(const uint8_t* data, size_t n) {
        for (size_t at = 0; at < n; at += 1024) {
            const size_t len = std::min<size_t>(1024, n - at);
            for (size_t i = 0; i < len; ++i) m_ring->WriteStreamByte(data[at + i]);
            uint8_t beat = 0;
            DrainStreamRing(*m_ring, m_framer, [&](const uint8_t* payload) {
                Payload p;
                // The framer's 9 payload bytes are copied into a Payload, so tests can compare
                // them and keep them in sets.
                std::copy_n(payload, 9, p.begin());
                payloads.push_back(p);
                // m_counters lives as long as the Decoder, so the decoder's counts carry over
                // every Feed call.
                readings.push_back(DecodeFrame(payload, m_counters, beat));
            });
        }
    }
    void Feed(const std::string& s) { Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    uint64_t Dropped() const { return m_framer.FramesDropped(); }

    std::vector<Payload> payloads;
    std::vector<FrameReading> readings;

private:
    std::unique_ptr<CStreamRing> m_ring = std::make_unique<CStreamRing>();
    CFramer m_framer;
    DecoderCounters m_counters;
};

// Reads a device until `frames` frames have been decoded, the device hangs
// up, or `limit` passes. Returns false on a hang-up.
bool ReadFrames(int fd, Decoder& dec, size_t frames, std::chrono::milliseconds limit = 10s) {
    // Returns true on a timeout as well, so callers check readings.size() themselves.
    const auto end = std::chrono::steady_clock::now() + limit;
    uint8_t buf[4096];
    while (dec.readings.size() < frames && std::chrono::steady_clock::now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        // The 100 ms poll timeout rechecks the deadline even while no byte arrives; a timeout or
        // an interrupted poll just loops.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            dec.Feed(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
    }
    return true;
}

class SimExecutable : public testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own fresh directory, used as the child's XDG_RUNTIME_DIR, so port
        // links from different tests never meet.
        char tmpl[] = "/tmp/oxidesk-sim-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The port directory is made before any simulator starts, because the tests plant their
        // own links and owner files there.
        m_portDir = m_dir + "/oxidesk";
        ::mkdir(m_portDir.c_str(), 0700);
    }

    void TearDown() override {
        // Clearing the processes first kills and reaps every simulator before its directory is
        // removed.
        m_procs.clear();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Each process writes stderr to its own file numbered by start order (stderr-0, stderr-1, …);
    // the returned reference stays valid as the vector grows because it holds unique_ptrs.
    SimProcess& Start(const std::vector<std::string>& args, int stdoutFd = -1) {
        const std::string err = m_dir + "/stderr-" + std::to_string(m_procs.size());
        m_procs.push_back(std::make_unique<SimProcess>(m_dir, args, err, stdoutFd));
        return *m_procs.back();
    }

    std::string Link(const char* name) const { return m_portDir + "/" + name; }

    // Opens what the link points at, as the monitor would (without the lock).
    static int OpenTarget(const std::string& link) {
        // O_NONBLOCK keeps the open and later reads from blocking (ReadFrames waits in poll
        // instead); O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling
        // terminal.
        return ::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }

    std::string m_dir;
    std::string m_portDir;
    std::vector<std::unique_ptr<SimProcess>> m_procs;
};

TEST_F(SimExecutable, PseudoTerminalDeliversDecodableFramesAndSigtermRemovesTheLink) {
    SimProcess& sim = Start({"--port", "7"});
    const std::string link = Link("com7");
    ASSERT_TRUE(WaitFor([&] { return Exists(link); })) << sim.Stderr();
    const std::string target = ReadLink(link);
    // rfind with position 0 is a starts-with test: the link must point into /dev/pts/.
    EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;

    const int fd = OpenTarget(link);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Decoder dec;
    EXPECT_TRUE(ReadFrames(fd, dec, 200));
    ::close(fd);
    ASSERT_GE(dec.readings.size(), 200u);
    EXPECT_EQ(dec.Dropped(), 0u);
    int beats = 0;
    for (const FrameReading& r : dec.readings) {
        EXPECT_STREQ(r.status, "Measuring");
        EXPECT_NEAR(r.heartRate.value, 72, 4);
        EXPECT_NEAR(r.spo2.value, 98, 1);
        beats += r.beat ? 1 : 0;
    }
    // Over 200 frames the default stream must mark at least one beat.
    EXPECT_GE(beats, 1);

    ASSERT_EQ(::kill(sim.Pid(), SIGTERM), 0);
    EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
    EXPECT_FALSE(Exists(link)) << "the link outlived its simulator";
}

// Port 201 is expected to get the link name telnet rather than com201, and SIGINT must clean up
// like SIGTERM.
TEST_F(SimExecutable, SigintAlsoRemovesTheLinkOfAHighPortNamedTelnet) {
    SimProcess& sim = Start({"--port", "201", "--quiet"});
    const std::string link = Link("telnet");
    ASSERT_TRUE(WaitFor([&] { return Exists(link); })) << sim.Stderr();
    ::kill(sim.Pid(), SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(Exists(link));
}

// openpty gives a terminal that stays open; the link to it is planted before the simulator starts,
// and the simulator must exit 1 with exactly one line naming com5 and leave the link untouched.
TEST_F(SimExecutable, RefusesALinkToALiveDeviceItDoesNotOwn) {
    int master = -1, slave = -1;
    char name[PATH_MAX];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string link = Link("com5");
    ASSERT_EQ(::symlink(name, link.c_str()), 0);

    SimProcess& sim = Start({"--port", "5"});
    EXPECT_EQ(sim.Wait(), 1);
    const std::string err = sim.Stderr();
    EXPECT_NE(err.find("com5"), std::string::npos) << err;
    EXPECT_NE(err.find("live device"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    EXPECT_EQ(ReadLink(link), name) << "someone else's link must stay as it was";
    ::close(slave);
    ::close(master);
}

// The planted link points at a terminal number that does not exist, so the simulator should
// replace it; the wait ends once the target changes.
TEST_F(SimExecutable, ReplacesADanglingLinkLeftByADeadSimulator) {
    const std::string link = Link("com6");
    ASSERT_EQ(::symlink("/dev/pts/999999", link.c_str()), 0);
    SimProcess& sim = Start({"--port", "6", "--quiet"});
    ASSERT_TRUE(WaitFor([&] { return ReadLink(link) != "/dev/pts/999999"; })) << sim.Stderr();
    const int fd = OpenTarget(link);
    ASSERT_GE(fd, 0);
    Decoder dec;
    EXPECT_TRUE(ReadFrames(fd, dec, 10));
    ::close(fd);
    ::kill(sim.Pid(), SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(Exists(link));
}

// A simulator killed outright leaves its link; its old terminal number is
// then taken by a terminal of someone else's (another simulator's, in
// another port directory). Restarted, it knows the link for its own and
// takes it back; the same link without its word stays refused (above).
TEST_F(SimExecutable, ReclaimsItsLinkAfterAKillWhenItsOldNumberWasTaken) {
    // SIGKILL gives the simulator no chance to clean up, so the link must still point at its old
    // terminal afterwards.
    SimProcess& first = Start({"--port", "3", "--quiet"});
    const std::string link = Link("com3");
    ASSERT_TRUE(WaitFor([&] { return Exists(link); })) << first.Stderr();
    const std::string old = ReadLink(link);
    ::kill(first.Pid(), SIGKILL);
    first.Wait();
    ASSERT_EQ(ReadLink(link), old);
    std::vector<std::pair<int, int>> ptys;
    bool taken = false;
    // Opens up to 16 terminals, all kept open so no number is handed out twice, until one receives
    // the dead simulator's old name.
    for (int i = 0; i < 16 && !taken; ++i) {
        int master = -1, slave = -1;
        char name[PATH_MAX];
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ptys.emplace_back(master, slave);
        taken = old == name;
    }
    // Closes each slave before its master; run on the skip path and at the end.
    const auto closeAll = [&] {
        for (const auto& [m, sl] : ptys) {
            ::close(sl);
            ::close(m);
        }
    };
    if (!taken) {
        closeAll();
        // GTEST_SKIP returns from the test body, so the reclaim steps below run only when the old
        // number was really taken.
        GTEST_SKIP() << "another process took " << old << " first";
    }

    SimProcess& second = Start({"--port", "3"});
    // ReadLink returns "" for a missing link, so Exists is also checked to be sure the new link is
    // actually there.
    ASSERT_TRUE(WaitFor([&] { return ReadLink(link) != old && Exists(link); })) << second.Stderr();
    ::kill(second.Pid(), SIGTERM);
    EXPECT_EQ(second.Wait(), 0) << second.Stderr();
    EXPECT_NE(second.Stderr().find("left by simulator"), std::string::npos) << second.Stderr();
    EXPECT_FALSE(Exists(link));
    // The owner file named after the link must be removed along with it.
    EXPECT_FALSE(Exists(m_portDir + "/.com3.owner")) << "its word goes with the link";
    closeAll();
}

TEST_F(SimExecutable, LeavesTheLinkAloneWhenSomeoneRepointedIt) {
    SimProcess& sim = Start({"--port", "8", "--quiet"});
    const std::string link = Link("com8");
    ASSERT_TRUE(WaitFor([&] { return Exists(link); }));
    int master = -1, slave = -1;
    char name[PATH_MAX];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string temp = link + ".mine";
    ASSERT_EQ(::symlink(name, temp.c_str()), 0);
    // rename swaps the link for the test's own in one step, so com8 is never missing while being
    // repointed.
    ASSERT_EQ(::rename(temp.c_str(), link.c_str()), 0);

    ::kill(sim.Pid(), SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_EQ(ReadLink(link), name);
    ::close(slave);
    ::close(master);
}

// 100 frames at 50 per second take about 2 s, well inside Wait's 20 s limit; the simulator must
// then exit 0 by itself and remove the link.
TEST_F(SimExecutable, EndsOnItsOwnAfterFramesAndRemovesTheLink) {
    SimProcess& sim = Start({"--port", "4", "--frames", "100", "--rate", "50", "--quiet"});
    const std::string link = Link("com4");
    ASSERT_TRUE(WaitFor([&] { return Exists(link); }));
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(Exists(link));
}

TEST_F(SimExecutable, UnplugHangsUpAndComesBackUnderTheSameName) {
    SimProcess& sim = Start({"--port", "9", "--scenario", "unplug"});
    const std::string link = Link("com9");
    ASSERT_TRUE(WaitFor([&] { return Exists(link); })) << sim.Stderr();
    int fd = OpenTarget(link);
    ASSERT_GE(fd, 0);
    Decoder first;
    // Frames flow for 4 s, then the reader sees the line hang up.
    EXPECT_FALSE(ReadFrames(fd, first, SIZE_MAX, 15s)) << "no hang-up";
    ::close(fd);
    // More than 50 frames must arrive before the hang-up.
    EXPECT_GT(first.readings.size(), 50u);
    // After the hang-up the link must disappear within 2 s and then return within 10 s under the
    // same name.
    EXPECT_TRUE(WaitFor([&] { return !Exists(link); }, 2s)) << "the link outlived its device";
    ASSERT_TRUE(WaitFor([&] { return Exists(link); }, 10s)) << sim.Stderr();
    fd = OpenTarget(link);
    ASSERT_GE(fd, 0);
    Decoder second;
    EXPECT_TRUE(ReadFrames(fd, second, 20));
    ::close(fd);
    EXPECT_GE(second.readings.size(), 20u);
    ::kill(sim.Pid(), SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    // The simulator's stderr must report that the device was plugged in again.
    EXPECT_NE(sim.Stderr().find("plugged in again"), std::string::npos) << sim.Stderr();
}

// Standard output carries exactly the bytes the library generates, so every
// in-process guarantee holds for the tool.
TEST_F(SimExecutable, StdoutIsTheLibrarysStreamAndNoisyLineOnlyDropsFrames) {
    SimProcess& sim = Start({"--stdout", "--scenario", "noisy-line", "--frames", "5000"});
    const std::string out = sim.ReadAllOut();
    EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();

    // Rebuilds the stream in-process with the same scenario and the default settings, so its bytes
    // must match stdout exactly.
    SimSettings s;
    s.scenario = FindScenario("noisy-line");
    CSimStream stream(s);
    std::string expected;
    std::set<Payload> sent;
    // Only Frame slots count toward the 5000, but every slot's bytes are added, so the expected
    // text ends right after the 5000th frame.
    for (int frames = 0; frames < 5000;) {
        const Slot slot = stream.Next();
        expected.append(slot.line.bytes.begin(), slot.line.bytes.end());
        sent.insert(slot.payload);
        frames += slot.kind == SlotKind::Frame ? 1 : 0;
    }
    // Compared with == so that a failure prints only the two sizes, not the streams themselves.
    EXPECT_TRUE(out == expected) << out.size() << " bytes against " << expected.size();

    Decoder dec;
    dec.Feed(out);
    // The noisy line must cost more than 100 frames, yet every payload that gets through must be
    // one the stream sent.
    EXPECT_GT(dec.Dropped(), 100u);
    EXPECT_LT(dec.payloads.size(), 5000u);
    // ASSERT inside the loop stops at the first unknown payload instead of reporting thousands.
    for (const Payload& p : dec.payloads) ASSERT_TRUE(sent.count(p)) << "a reading nobody sent";
}

TEST_F(SimExecutable, StdoutPipelineGivesExactlyTheFramesAsked) {
    SimProcess& sim = Start({"--stdout", "--frames", "1000"});
    const std::string out = sim.ReadAllOut();
    EXPECT_EQ(sim.Wait(), 0);
    // 1000 frames at 11 bytes each gives 11000 bytes, all decoded with none dropped.
    EXPECT_EQ(out.size(), 11000u);
    Decoder dec;
    dec.Feed(out);
    EXPECT_EQ(dec.readings.size(), 1000u);
    EXPECT_EQ(dec.Dropped(), 0u);
}

// After at least one byte is read the pipe is closed; the simulator must still exit 0 and write
// nothing to stderr.
TEST_F(SimExecutable, ReaderGoingAwayEndsTheRunQuietly) {
    SimProcess& sim = Start({"--stdout", "--quiet"});
    char buf[100];
    ASSERT_GT(::read(sim.Out(), buf, sizeof buf), 0);
    sim.CloseOut();
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_EQ(sim.Stderr(), "");
}

TEST_F(SimExecutable, ReplaySendsTheCaptureUnchangedOnceOrLooping) {
    const std::string capture = m_dir + "/capture.bin";
    std::string bytes = "\x00\x17";
    SimSettings s;
    CSimStream stream(s);
    for (int i = 0; i < 4; ++i) {
        const Slot slot = stream.Next();
        bytes.append(slot.line.bytes.begin(), slot.line.bytes.end());
    }
    bytes += "\xFA\x01\x02\xFB";  // a short frame the monitor drops
    // Written as raw bytes, so the replay must reproduce the file exactly.
    std::ofstream(capture, std::ios::binary) << bytes;

    SimProcess& once = Start({"--stdout", "--replay", capture});
    EXPECT_TRUE(once.ReadAllOut() == bytes);
    EXPECT_EQ(once.Wait(), 0);

    // Looping, --frames counts the capture's complete frames: 4 per pass.
    SimProcess& looped = Start({"--stdout", "--replay", capture, "--loop", "--frames", "10"});
    // With 4 frames per pass, 10 frames means two whole passes plus the first two frames of a
    // third.
    const std::string out = looped.ReadAllOut();
    EXPECT_EQ(looped.Wait(), 0);
    Decoder dec;
    dec.Feed(out);
    EXPECT_EQ(dec.readings.size(), 10u);
    // The output must begin with one whole, unchanged pass of the capture.
    EXPECT_TRUE(out.compare(0, bytes.size(), bytes) == 0);
    EXPECT_EQ(out.back(), '\xFB') << "stops right after the tenth frame";
}

TEST_F(SimExecutable, ReplayOnThePseudoTerminalAtTheLineRate) {
    const std::string capture = m_dir + "/capture.bin";
    std::string bytes;
    SimSettings s;
    CSimStream stream(s);
    for (int i = 0; i < 100; ++i) {
        const Slot slot = stream.Next();
        bytes.append(slot.line.bytes.begin(), slot.line.bytes.end());
    }
    std::ofstream(capture, std::ios::binary) << bytes;
    SimProcess& sim = Start({"--port", "3", "--replay", capture, "--loop", "--quiet"});
    const std::string link = Link("com3");
    ASSERT_TRUE(WaitFor([&] { return Exists(link); }));
    const int fd = OpenTarget(link);
    ASSERT_GE(fd, 0);
    Decoder dec;
    EXPECT_TRUE(ReadFrames(fd, dec, 300));
    ::close(fd);
    // Opened mid-stream, the first frame may be cut; after that every frame
    // is one of the capture's.
    const std::set<Payload> captured = [&] {
        Decoder d;
        d.Feed(bytes);
        return std::set<Payload>(d.payloads.begin(), d.payloads.end());
    }();
    // EXPECT rather than ASSERT, so every payload that is not in the capture gets reported.
    for (const Payload& p : dec.payloads) EXPECT_TRUE(captured.count(p));
    ::kill(sim.Pid(), SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

// A reader that comes late still gets the whole capture: the replay waits
// for it, and the reader's flush at open (a monitor's PurgeComm) throws
// nothing away. Rows: a reader that flushes, and one that does not.
class SimLateReader : public SimExecutable, public testing::WithParamInterface<bool> {};

// The reader opens 1.5 s after the link appears; with no --loop the run is one pass, so all 100
// frames must still arrive before the simulator exits 0.
TEST_P(SimLateReader, ReplayArrivesCompleteToAReaderThatCameLate) {
    const std::string capture = m_dir + "/capture.bin";
    std::string bytes;
    SimSettings s;
    CSimStream stream(s);
    for (int i = 0; i < 100; ++i) {
        const Slot slot = stream.Next();
        bytes.append(slot.line.bytes.begin(), slot.line.bytes.end());
    }
    std::ofstream(capture, std::ios::binary) << bytes;
    SimProcess& sim = Start({"--port", "3", "--replay", capture, "--line-rate"});
    const std::string link = Link("com3");
    ASSERT_TRUE(WaitFor([&] { return Exists(link); }));
    std::this_thread::sleep_for(1500ms);
    const int fd = OpenTarget(link);
    ASSERT_GE(fd, 0);
    // In the flushing row, tcflush discards whatever is queued on the reader's side right at open.
    if (GetParam()) ::tcflush(fd, TCIOFLUSH);
    Decoder dec;
    EXPECT_TRUE(ReadFrames(fd, dec, 100));
    EXPECT_EQ(dec.readings.size(), 100u);
    // Waits for the exit before closing the reader, so the simulator finishes its single pass
    // while the terminal is still open.
    EXPECT_EQ(sim.Wait(), 0);
    ::close(fd);
    EXPECT_NE(sim.Stderr().find("100 frames sent"), std::string::npos) << sim.Stderr();
}

INSTANTIATE_TEST_SUITE_P(SimExecutable, SimLateReader, testing::Values(true, false),
                         [](const auto& info) {
                             // Names the two rows in test output.
                             return std::string(info.param ? "flushing_reader" : "plain_reader");
                         });

// One usage case: its test name, the arguments, the expected exit code and a phrase stderr must
// contain.
struct UsageRow {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* says;
};

// Makes gtest print a row by its name instead of a dump of its bytes.
void PrintTo(const UsageRow& row, std::ostream* os) { *os << row.name; }

class SimUsage : public SimExecutable, public testing::WithParamInterface<UsageRow> {};

TEST_P(SimUsage, OneClearLineAndTheRightExitCode) {
    const UsageRow& row = GetParam();
    SimProcess& sim = Start(row.args);
    EXPECT_EQ(sim.Wait(), row.exitCode);
    const std::string err = sim.Stderr();
    EXPECT_NE(err.find(row.says), std::string::npos) << err;
    // Bad usage adds GNU's pointer to --help on a second line.
    const bool badUsage = row.exitCode == 2;
    // Exit 1 must give one stderr line; exit 2 must give two, the second being the --help pointer.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), badUsage ? 2 : 1) << err;
    EXPECT_EQ(err.rfind("oxidesk-sim: ", 0), 0u) << err;
    if (badUsage) {
        const std::string pointer = "\nTry 'oxidesk-sim --help' for more information.\n";
        // Checked first so that err.size() - pointer.size() cannot wrap around and make substr
        // throw.
        ASSERT_GT(err.size(), pointer.size()) << err;
        EXPECT_EQ(err.substr(err.size() - pointer.size()), pointer) << err;
    }
}

// Exit 2 marks bad usage; the two replay rows expect 1, for a capture file that cannot be read.
INSTANTIATE_TEST_SUITE_P(
    Rows, SimUsage,
    testing::Values(
        UsageRow{"unknown_option", {"--colour"}, 2, "colour"},
        UsageRow{"port_zero", {"--port", "0"}, 2, "--port"},
        UsageRow{"port_256", {"--port", "256"}, 2, "from 1 to 255"},
        UsageRow{"port_not_a_number", {"--port", "com3"}, 2, "'com3'"},
        UsageRow{"heart_rate_with_trailing_text", {"--hr", "72bpm"}, 2, "--hr"},
        UsageRow{"heart_rate_above_display_limit", {"--hr", "501"}, 2, "--hr"},
        UsageRow{"spo2_above_100", {"--spo2", "101"}, 2, "--spo2"},
        UsageRow{"signal_above_10", {"--signal", "11"}, 2, "--signal"},
        UsageRow{"negative_signal", {"--signal", "-1"}, 2, "--signal"},
        UsageRow{"rate_zero", {"--rate", "0"}, 2, "--rate"},
        UsageRow{"rate_above_line_rate", {"--rate", "350"}, 2, "--rate"},
        UsageRow{"rate_and_line_rate", {"--rate", "50", "--line-rate"}, 2, "exclude"},
        UsageRow{"frames_zero", {"--frames", "0"}, 2, "--frames"},
        UsageRow{"unknown_scenario", {"--scenario", "asystole"}, 2, "asystole"},
        UsageRow{"stray_argument", {"com3"}, 2, "com3"},
        UsageRow{"port_twice", {"--port", "3", "--port", "4"}, 2, "--port given more than once"},
        UsageRow{"loop_without_replay", {"--loop"}, 2, "--loop"},
        UsageRow{"scenario_with_replay", {"--replay", "x", "--scenario", "motion"}, 2, "--scenario"},
        UsageRow{"unreadable_replay", {"--stdout", "--replay", "/nonexistent/cap.bin"}, 1,
                 "/nonexistent/cap.bin"},
        UsageRow{"replay_of_a_directory", {"--stdout", "--replay", "/tmp"}, 1, "/tmp"}),
    [](const testing::TestParamInfo<UsageRow>& info) { return std::string(info.param.name); });

// --help prints to stdout and must list the exit codes; --list-scenarios must mention every
// scenario in the table.
TEST_F(SimExecutable, HelpNamesTheExitCodesAndListDescribesEveryScenario) {
    SimProcess& help = Start({"--help"});
    const std::string text = help.ReadAllOut();
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(text.find("Exit status:"), std::string::npos);
    EXPECT_NE(text.find("2  bad usage"), std::string::npos);

    SimProcess& list = Start({"--list-scenarios"});
    const std::string scenarios = list.ReadAllOut();
    EXPECT_EQ(list.Wait(), 0);
    for (const ScenarioInfo& s : Scenarios()) {
        // Appending a space requires the name as a whole word, so a name that is the prefix of
        // another is not found by accident.
        EXPECT_NE(scenarios.find(std::string(s.name) + " "), std::string::npos) << s.name;
    }
}

}  // namespace
