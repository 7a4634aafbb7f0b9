// Write-to-delivery latency of the network port beside the pseudo-terminal
// floor, in one run: the same 11-byte frames, at the module's line rate
// (about 349 a second), go at the same moment into a pseudo-terminal the
// link opens directly and into pseudo-terminals that a real ser2net on
// 127.0.0.1 serves over RFC 2217 and raw TCP, with ser2net's default
// character delay and with it off. For each link: latency percentiles and
// the reader thread's CPU; for the run: load average and the steal time
// the host took (/proc/stat), since a VM's latency is only as good as the
// CPU it is given.
//
//   network_latency_bench [seconds]     (default 10)
//
// Goal: each network p99 at most the floor's p99 plus 1 ms.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm.h"
#include "inline_comm_notify.h"
#include "ser2net_server.h"

namespace {

// One frame is 11 of the 3840 bytes the line carries each second, so the period is 11 / 3840 s,
// which truncates to 2864583 ns. The writer paces frames at that period.
constexpr int kFrameBytes = 11;
constexpr double kBytesPerSecond = 38400.0 / 10.0;
constexpr int64_t kFramePeriodNs = static_cast<int64_t>(kFrameBytes / kBytesPerSecond * 1e9);

// Returns the given clock as one signed nanosecond count. It is used with CLOCK_MONOTONIC for wall
// stamps and with CLOCK_THREAD_CPUTIME_ID for the calling thread's CPU.
int64_t NowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1,
                                  static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return static_cast<double>(values[index]);
}

// Cumulative ticks since boot over all CPUs together, so only the difference between two readings
// means anything.
struct CpuTimes {
    long long busy = 0, total = 0, steal = 0;
};

// Reads the aggregate first line of /proc/stat: a label, then ten counters in the kernel's order,
// where index 3 is idle, 4 is iowait and 7 is steal. Busy is the total minus idle and iowait.
CpuTimes ReadCpu() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    long long v[10] = {};
    in >> cpu;
    for (long long& x : v) in >> x;
    CpuTimes t;
    for (long long x : v) t.total += x;
    t.steal = v[7];
    t.busy = t.total - v[3] - v[4];
    return t;
}

// Returns the 1-, 5- and 15-minute load averages, the first three fields of /proc/loadavg, as
// text.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// On any failure master is left at -1 and slave stays empty, which main checks before going on.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            master = -1;
            return;
        }
        slave = name;
    }
};

// One link under test: its pseudo-terminal, its CComm and what it saw.
struct Lane {
    std::string name;
    std::string address;  // "" : the pseudo-terminal itself
    Pty pty;
    // One entry per completed frame, in nanoseconds from that frame's shared write stamp, in
    // arrival order.
    std::vector<int64_t> latencies;
    int64_t bytesSeen = 0;
    // The thread CPU and wall stamps of the first and last batch; firstCpu below zero means no
    // batch has arrived yet.
    int64_t firstCpu = -1, lastCpu = 0, firstWall = 0, lastWall = 0;
    // Declared before comm, so comm is destroyed first and never outlives the notify object it was
    // given.
    std::unique_ptr<InlineCommNotify> notify;
    std::unique_ptr<CComm> comm;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int frames = static_cast<int>(seconds * kBytesPerSecond / kFrameBytes);
    if (ser2net_test::Ser2netPath().empty()) {
        std::fprintf(stderr, "ser2net is not installed (scripts/setup installs it)\n");
        return 1;
    }
    // mkdtemp fills in the Xs in place; dir then names the directory handed to the server and
    // removed at the end.
    char dir[] = "/tmp/oxidesk-netbench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;

    // Each Lane is heap-owned, so it keeps one address; the notify lambda below holds a reference
    // to it.
    std::vector<std::unique_ptr<Lane>> lanes;
    for (const char* name : {"pseudo-terminal (floor)", "rfc2217, ser2net defaults",
                             "rfc2217, chardelay off", "raw tcp, chardelay off"}) {
        auto lane = std::make_unique<Lane>();
        lane->name = name;
        if (lane->pty.master < 0) return 1;
        lanes.push_back(std::move(lane));
    }
    ser2net_test::Ser2net server(dir);
    // Lane 0 has no server connection, so connection j serves lanes[j+1], and the raw tcp lane is
    // the entry given false.
    std::vector<ser2net_test::Connection> connections = {{true, lanes[1]->pty.slave},
                                                         {true, lanes[2]->pty.slave},
                                                         {false, lanes[3]->pty.slave}};
    // Connections 1 and 2 are lanes 2 and 3, the two named chardelay off; connection 0 keeps
    // ser2net's defaults.
    connections[1].options = "    chardelay: false\n";
    connections[2].options = "    chardelay: false\n";
    if (!server.Start(connections)) {
        std::fprintf(stderr, "ser2net did not start: %s\n", server.Log().c_str());
        return 1;
    }
    // Lane 0 keeps an empty address and so is opened on its own slave path.
    for (size_t i = 1; i < lanes.size(); ++i) lanes[i]->address = server.Address(i - 1);

    // One stamp per frame, shared by all lanes. It is atomic because the writer stores it while
    // the lanes' reader threads load it.
    auto writtenAt = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(frames));
    for (auto& lanePtr : lanes) {
        Lane& lane = *lanePtr;
        lane.latencies.reserve(static_cast<size_t>(frames));
        // Frames are matched by byte count alone: frame k completes when the lane's count reaches
        // 11*(k+1), so the 22nd byte closes frame 1.
        lane.notify = std::make_unique<InlineCommNotify>([&lane, &writtenAt, frames](CComm& comm, uint8_t) {
            const int64_t now = NowNs(CLOCK_MONOTONIC);
            for (uint32_t i = 0; i < comm.m_dwRxCount; ++i) {
                if (!comm.IsRxPending()) break;
                comm.ReadRxByte();
                ++lane.bytesSeen;
                if (lane.bytesSeen % kFrameBytes == 0) {
                    const int64_t frame = lane.bytesSeen / kFrameBytes - 1;
                    // Bytes past the last written frame are counted but not timed.
                    if (frame < frames) lane.latencies.push_back(now - writtenAt[static_cast<size_t>(frame)].load());
                }
            }
            // Stamped after the batch is handled, so the CPU figure includes this handler's own
            // work.
            const int64_t cpu = NowNs(CLOCK_THREAD_CPUTIME_ID);
            if (lane.firstCpu < 0) {
                lane.firstCpu = cpu;
                lane.firstWall = now;
            }
            lane.lastCpu = cpu;
            lane.lastWall = now;
        });
        lane.comm = std::make_unique<CComm>();
        lane.comm->SetPortParams(1, 38400, 8, 0, 0);
        lane.comm->SetDevicePath(lane.address.empty() ? lane.pty.slave : lane.address);
        lane.comm->SetNotifyWindow(lane.notify.get());
        lane.comm->InitEvents();
        if (!lane.comm->OpenPort()) {
            std::fprintf(stderr, "%s\n", lane.comm->LastOpenError().c_str());
            return 1;
        }
    }

    const std::string loadBefore = LoadAverage();
    const CpuTimes cpu0 = ReadCpu();
    uint8_t frame[kFrameBytes] = {0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43, 0xFB};
    timespec next{};
    // The deadline advances from the first reading by whole periods under TIMER_ABSTIME, so a late
    // wakeup does not shift the frames after it.
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int k = 0; k < frames; ++k) {
        next.tv_nsec += kFramePeriodNs;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        // Byte 1 carries the low 8 bits of k, wrapping every 256 frames; the latency matching
        // never reads it.
        frame[1] = static_cast<uint8_t>(k);
        // The stamp precedes all four writes, so a later lane's latency includes the time taken
        // writing to the lanes before it.
        writtenAt[static_cast<size_t>(k)].store(NowNs(CLOCK_MONOTONIC));
        for (auto& lane : lanes) {
            if (write(lane->pty.master, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
                std::perror("write");
                return 1;
            }
        }
    }
    // The pause gives the last frames time to pass through ser2net and the readers before the
    // second CPU reading and the closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const CpuTimes cpu1 = ReadCpu();
    for (auto& lane : lanes) lane->comm->ClosePort();
    server.Stop();

    // Steal and busy are shares of all CPU time across every CPU between the two readings; if the
    // total did not advance, both are 0.
    const double steal = cpu1.total > cpu0.total
                             ? 100.0 * static_cast<double>(cpu1.steal - cpu0.steal) /
                                   static_cast<double>(cpu1.total - cpu0.total)
                             : 0;
    const double busy = cpu1.total > cpu0.total
                            ? 100.0 * static_cast<double>(cpu1.busy - cpu0.busy) /
                                  static_cast<double>(cpu1.total - cpu0.total)
                            : 0;
    std::printf("frames %d per link (%.1f s at %.0f frames/s); load average %s at the start, %s at "
                "the end; machine busy %.1f %%, steal %.1f %% of all CPU time\n",
                frames, seconds, kBytesPerSecond / kFrameBytes, loadBefore.c_str(),
                LoadAverage().c_str(), busy, steal);
    std::printf("%-28s %9s %9s %9s %9s %11s\n", "link", "delivered", "p50 ms", "p99 ms", "max ms",
                "reader CPU");
    const double floorP99 = Percentile(lanes[0]->latencies, 0.99) / 1e6;
    bool complete = true;
    for (auto& lane : lanes) {
        // CPU between a lane's first and last batch over the wall time between them; a lane with
        // fewer than two batches at distinct times reports 0.
        const double share = lane->lastWall > lane->firstWall
                                 ? 100.0 * static_cast<double>(lane->lastCpu - lane->firstCpu) /
                                       static_cast<double>(lane->lastWall - lane->firstWall)
                                 : 0;
        std::printf("%-28s %9zu %9.3f %9.3f %9.3f %10.3f%%\n", lane->name.c_str(), lane->latencies.size(),
                    Percentile(lane->latencies, 0.5) / 1e6, Percentile(lane->latencies, 0.99) / 1e6,
                    Percentile(lane->latencies, 1.0) / 1e6, share);
        // The run counts as complete only if every lane timed exactly the number of frames
        // written.
        complete = complete && lane->latencies.size() == static_cast<size_t>(frames);
    }
    std::printf("goal: network p99 <= floor p99 + 1 ms = %.3f ms\n", floorP99 + 1.0);
    std::string rm = std::string("rm -rf ") + dir;
    (void)!std::system(rm.c_str());
    // 2 means some lane missed frames; setup failures returned 1 earlier.
    return complete ? 0 : 2;
}
