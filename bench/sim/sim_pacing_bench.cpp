// How well oxidesk-sim keeps its pace: runs the real executable for a while
// in each pacing mode, timestamps every frame as it arrives (standard output
// through a pipe, or the pseudo-terminal as the monitor would read it), and
// prints the achieved rate against the nominal one and the drift between
// the first and the last frame.
//
//   sim_pacing_bench [--seconds S]     (default 10 per mode)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "monitor/framer.h"

namespace {

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

struct Arrivals {
    std::vector<double> frames;  // arrival time of each completed frame
    uint64_t bytes = 0;
    double firstByte = 0, lastByte = 0;
};

void Collect(int fd, double seconds, Arrivals& a) {
    CFramer framer;
    uint8_t buf[4096];
    const double end = Now() + seconds + 5.0;  // the run's own length plus slack
    while (Now() < end) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;
        }
        const double t = Now();
        if (a.bytes == 0) a.firstByte = t;
        a.lastByte = t;
        a.bytes += static_cast<uint64_t>(n);
        for (ssize_t i = 0; i < n; ++i) {
            if (framer.Step(buf[i])) a.frames.push_back(t);
        }
    }
}

void Report(const char* mode, double nominalFps, const Arrivals& a) {
    if (a.frames.size() < 2) {
        std::printf("%-22s no frames arrived\n", mode);
        return;
    }
    const size_t n = a.frames.size();
    const double span = a.frames.back() - a.frames.front();
    // The rate as the slope of a least-squares line through (k, arrival k):
    // one late first or last frame (the adapter's latency is 1..16 ms, and a
    // loaded machine adds its own) barely moves it.
    double sk = 0, st = 0, skk = 0, skt = 0;
    for (size_t k = 0; k < n; ++k) {
        const double t = a.frames[k] - a.frames.front();
        sk += k;
        st += t;
        skk += double(k) * k;
        skt += k * t;
    }
    const double slope = (n * skt - sk * st) / (n * skk - sk * sk);  // seconds per frame
    const double fps = 1.0 / slope;
    // Lateness of each frame against its nominal time, anchored at the
    // earliest-arriving frame relative to its schedule.
    std::vector<double> off(n);
    for (size_t k = 0; k < n; ++k) off[k] = a.frames[k] - static_cast<double>(k) / nominalFps;
    const double anchor = *std::min_element(off.begin(), off.end());
    for (double& o : off) o -= anchor;
    const double endDrift = (off.back() - off.front()) * 1e3;
    std::sort(off.begin(), off.end());
    const double p50 = off[n / 2] * 1e3, p99 = off[n * 99 / 100] * 1e3, worst = off.back() * 1e3;
    const double bps = static_cast<double>(a.bytes) / (a.lastByte - a.firstByte);
    std::printf(
        "%-22s %6zu frames over %6.3f s: %8.3f frames/s (nominal %.3f, %+.3f %%), %6.1f bytes/s; "
        "lateness p50 %.1f ms, p99 %.1f ms, worst %.1f ms; last vs first frame %+.1f ms\n",
        mode, n, span, fps, nominalFps, 100.0 * (fps / nominalFps - 1.0), bps, p50, p99, worst,
        endDrift);
}

pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, const char* runtimeDir) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (runtimeDir != nullptr) setenv("XDG_RUNTIME_DIR", runtimeDir, 1);
        if (stdoutFd >= 0) dup2(stdoutFd, STDOUT_FILENO);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        std::string exe = OXIDESK_SIM_PATH;
        argv.push_back(exe.data());
        for (std::string& s : copy) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

void RunStdout(const char* mode, double nominalFps, std::vector<std::string> args, double seconds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    args.push_back("--seconds");
    args.push_back(std::to_string(seconds));
    args.push_back("--quiet");
    const pid_t pid = Spawn(args, fds[1], nullptr);
    close(fds[1]);
    Arrivals a;
    Collect(fds[0], seconds, a);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    Report(mode, nominalFps, a);
}

void RunPty(const char* mode, double nominalFps, std::vector<std::string> args, double seconds) {
    char tmpl[] = "/tmp/oxidesk-sim-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    const std::string dir = tmpl;
    args.insert(args.end(), {"--port", "42", "--quiet"});
    const pid_t pid = Spawn(args, -1, dir.c_str());
    const std::string link = dir + "/oxidesk/com42";
    int fd = -1;
    for (int i = 0; i < 250 && fd < 0; ++i) {
        fd = open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) usleep(20000);
    }
    if (fd < 0) {
        std::printf("%-34s the link never appeared\n", mode);
    } else {
        tcflush(fd, TCIOFLUSH);  // as the monitor's open does: no stale bytes
        Arrivals a;
        Collect(fd, seconds, a);
        close(fd);
        Report(mode, nominalFps, a);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    const double lineFps = 3840.0 / 11.0;
    std::printf("oxidesk-sim pacing over %.0f s per mode (%s)\n", seconds, OXIDESK_SIM_PATH);
    RunStdout("stdout --rate 100", 100.0, {"--stdout", "--rate", "100"}, seconds);
    RunStdout("stdout --line-rate", lineFps, {"--stdout", "--line-rate"}, seconds);
    RunPty("pty --rate 100", 100.0, {}, seconds);
    RunPty("pty --line-rate", lineFps, {"--line-rate"}, seconds);
    RunPty("pty --rate 25", 25.0, {"--rate", "25"}, seconds);
    return 0;
}
