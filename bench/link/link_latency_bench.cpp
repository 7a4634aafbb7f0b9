// Streams 11-byte frames into a pseudo-terminal at the module's full line
// rate (38400 baud, 10 bits a byte: 3840 bytes, about 349 frames a second)
// and measures, for every frame, the time from its write on the master to
// the delivery (SendCommData) of the batch that completes it, and the CPU
// the reader thread spends meanwhile.
//
//   link_latency_bench [seconds]     (default 10)
//
// Targets: 99th percentile under 1 ms, reader CPU under 0.5 % of one core.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm.h"
#include "inline_comm_notify.h"

namespace {

constexpr int kFrameBytes = 11;  // 0xFA, nine payload bytes, 0xFB
constexpr double kBytesPerSecond = 38400.0 / 10.0;
constexpr int64_t kFramePeriodNs = static_cast<int64_t>(kFrameBytes / kBytesPerSecond * 1e9);

int64_t NowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return static_cast<double>(values[index]);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int frames = static_cast<int>(seconds * kBytesPerSecond / kFrameBytes);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slavePath[128] = {};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slavePath, sizeof slavePath) != 0) {
        std::perror("pseudo-terminal");
        return 1;
    }

    // Written by the writer before each frame goes out, read by the reader
    // when the frame's last byte arrives.
    auto writtenAt = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(frames));
    std::vector<int64_t> latencies;
    latencies.reserve(static_cast<size_t>(frames));
    int64_t bytesSeen = 0;
    int64_t batches = 0;
    int64_t firstCpu = -1, lastCpu = 0, firstWall = 0, lastWall = 0;

    InlineCommNotify notify([&](CComm& comm, uint8_t) {
        const int64_t now = NowNs(CLOCK_MONOTONIC);
        for (uint32_t i = 0; i < comm.m_dwRxCount; ++i) {
            if (!comm.IsRxPending()) break;
            comm.ReadRxByte();
            ++bytesSeen;
            if (bytesSeen % kFrameBytes == 0) {
                const int64_t frame = bytesSeen / kFrameBytes - 1;
                if (frame < frames) latencies.push_back(now - writtenAt[static_cast<size_t>(frame)].load());
            }
        }
        ++batches;
        const int64_t cpu = NowNs(CLOCK_THREAD_CPUTIME_ID);
        if (firstCpu < 0) {
            firstCpu = cpu;
            firstWall = now;
        }
        lastCpu = cpu;
        lastWall = now;
    });

    CComm comm;
    comm.SetPortParams(1, 38400, 8, 0, 0);
    comm.SetDevicePath(slavePath);
    comm.SetNotifyWindow(&notify);
    comm.InitEvents();
    if (!comm.OpenPort()) {
        std::fprintf(stderr, "%s\n", comm.LastOpenError().c_str());
        return 1;
    }

    uint8_t frame[kFrameBytes] = {0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43, 0xFB};
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int k = 0; k < frames; ++k) {
        next.tv_nsec += kFramePeriodNs;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        frame[1] = static_cast<uint8_t>(k);
        writtenAt[static_cast<size_t>(k)].store(NowNs(CLOCK_MONOTONIC));
        if (write(master, frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
            std::perror("write");
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    comm.ClosePort();  // joins the reader: its figures are complete and visible
    close(master);

    const double cpuShare =
        lastWall > firstWall ? 100.0 * static_cast<double>(lastCpu - firstCpu) / static_cast<double>(lastWall - firstWall) : 0;
    std::printf("frames written   %d (%.1f s at %.0f frames/s)\n", frames, seconds, kBytesPerSecond / kFrameBytes);
    std::printf("frames delivered %zu in %lld batches\n", latencies.size(), static_cast<long long>(batches));
    std::printf("latency median   %.3f ms\n", Percentile(latencies, 0.50) / 1e6);
    std::printf("latency p99      %.3f ms   (target < 1 ms)\n", Percentile(latencies, 0.99) / 1e6);
    std::printf("latency max      %.3f ms\n", Percentile(latencies, 1.0) / 1e6);
    std::printf("reader CPU       %.3f %% of one core   (target < 0.5 %%)\n", cpuShare);
    return latencies.size() == static_cast<size_t>(frames) ? 0 : 2;
}
