// The results store at a floor's scale, measured and printed, never
// asserted:
//   1. records a second from one station into SQLite as stored for real
//      (WAL, synchronous=FULL, one transaction a record) on the disk;
//   2. a million records (100 days, 8 stations, a fifth of the units
//      retested) put through the same store on a tmpfs, where a commit's
//      fsync costs nothing, so that the figure is the CPU's per record;
//   3. oxidesk-results `yield --by day` and `list --dut` on that million,
//      as processes (start, open, migrations checked, query, output);
//   4. eight stations (processes) writing 500 records each at once into a
//      PostgreSQL server on loopback (fsync on), started for the run.
// With each figure, the CPU time the host withheld (steal, /proc/stat).
//   build/bench/results/results_bench [RECORDS]   (default 1000000)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pg_server.h"
#include "record_fixture.h"
#include "results/result_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Ticks of steal summed over all CPUs, in seconds.
double StealSeconds() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    uint64_t v[8] = {};
    stat >> cpu;
    for (auto& x : v) stat >> x;
    return static_cast<double>(v[7]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Phase {
    Clock::time_point start = Clock::now();
    double steal0 = StealSeconds();
    double Steal() const { return StealSeconds() - steal0; }
};

// Record i of the big store: 100 days, 8 stations, 20 operators; every
// fifth unit is tested again the next hour.
results::TestRecord BigRecord(uint64_t i) {
    const uint64_t unit = i - (i + 1) / 5;  // record 5k+4 retests the unit of record 5k+3
    const uint64_t day = (i * 100) / 1000000 % 100;
    char dut[32];
    std::snprintf(dut, sizeof dut, "SN-%07llu", static_cast<unsigned long long>(unit));
    char when[40];
    const uint64_t second = i % 86400;
    std::snprintf(when, sizeof when, "2026-%02llu-%02lluT%02llu:%02llu:%02llu.%03lluZ",
                  static_cast<unsigned long long>(9 + day / 30),
                  static_cast<unsigned long long>(1 + day % 30),
                  static_cast<unsigned long long>(second / 3600 + (i % 5 == 4 ? 1 : 0)) % 24,
                  static_cast<unsigned long long>(second / 60 % 60),
                  static_cast<unsigned long long>(second % 60),
                  static_cast<unsigned long long>(i % 1000));
    const auto outcome = (i * 7919) % 10 == 0 ? results::RunOutcome::Fail : results::RunOutcome::Pass;
    return testrec::Judged(dut, when, outcome, "station-" + std::to_string(i % 8),
                           "op-" + std::to_string(i % 20));
}

bool PutAll(results::ResultStore& store, uint64_t from, uint64_t to) {
    std::string error;
    bool inserted = false;
    for (uint64_t i = from; i < to; ++i) {
        if (!store.Put(BigRecord(i), inserted, error)) {
            std::fprintf(stderr, "record %llu: %s\n", static_cast<unsigned long long>(i),
                         error.c_str());
            return false;
        }
    }
    return true;
}

// Runs a command the shell's way, output thrown away; its wall time.
double TimeCommand(const std::string& command) {
    const auto start = Clock::now();
    if (std::system((command + " >/dev/null").c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return Seconds(start);
}

void CommandFigure(const char* label, const std::string& command) {
    std::vector<double> runs;
    const Phase phase;
    for (int i = 0; i < 7; ++i) runs.push_back(TimeCommand(command));
    std::sort(runs.begin(), runs.end());
    std::printf("%-44s median %6.1f ms  best %6.1f ms  worst %6.1f ms  (7 runs, steal %.2f s)\n",
                label, runs[3] * 1e3, runs[0] * 1e3, runs[6] * 1e3, phase.Steal());
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::string tools = std::filesystem::path(argv[0]).parent_path().string() + "/../../tools";
    char tmpl[] = "/tmp/oxidesk-results-bench-XXXXXX";
    const std::string disk = mkdtemp(tmpl);
    const std::string shm = std::filesystem::exists("/dev/shm") ? "/dev/shm" : disk;
    const std::string big = shm + "/oxidesk-results-bench-" + std::to_string(getpid()) + ".sqlite";
    std::printf("%u CPUs, load %s", static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)),
                [] {
                    std::ifstream l("/proc/loadavg");
                    std::string s;
                    std::getline(l, s);
                    return s + "\n";
                }()
                    .c_str());

    std::string error;
    {
        auto store = results::OpenStore(disk + "/results.sqlite", error);
        if (!store) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
        constexpr uint64_t kDisk = 3000;
        const Phase phase;
        if (!PutAll(*store, 0, kDisk)) return 1;
        const double s = Seconds(phase.start);
        std::printf("SQLite on disk, one station:    %8.0f records/s  (%llu records, %.3f ms each, "
                    "steal %.2f s)\n",
                    static_cast<double>(kDisk) / s, static_cast<unsigned long long>(kDisk),
                    s * 1e3 / kDisk, phase.Steal());
    }
    {
        auto store = results::OpenStore(big, error);
        if (!store) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
        const Phase phase;
        if (!PutAll(*store, 0, total)) return 1;
        const double s = Seconds(phase.start);
        std::printf("SQLite on tmpfs, one station:   %8.0f records/s  (%llu records in %.0f s, "
                    "steal %.1f s)\n",
                    static_cast<double>(total) / s, static_cast<unsigned long long>(total), s,
                    phase.Steal());
    }
    std::printf("store: %.0f MB\n",
                static_cast<double>(std::filesystem::file_size(big)) / (1024.0 * 1024.0));
    const std::string results = tools + "/oxidesk-results";
    CommandFigure("oxidesk-results yield --by day",
                  results + " yield --by day --results " + big);
    CommandFigure("oxidesk-results yield --by station --since", results +
                  " yield --by station --since 2026-10-01 --results " + big);
    CommandFigure("oxidesk-results list --dut SN-0400003",
                  results + " list --dut SN-0400003 --results " + big);
    CommandFigure("oxidesk-results list --limit 20", results + " list --limit 20 --results " + big);
    std::filesystem::remove(big);
    std::filesystem::remove(big + "-wal");
    std::filesystem::remove(big + "-shm");
    std::filesystem::remove_all(disk);

    testpg::Server server;
    server.durable = true;
    std::string why;
    if (!server.Start(why, true)) {
        std::printf("PostgreSQL: not measured: %s\n", why.c_str());
        return 0;
    }
    const std::string url = server.NewDatabase("bench");
    {
        // The schema first, so that the figure is the stations' writing.
        auto store = results::OpenStore(server.TcpUrl("bench"), error);
        if (!store) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    }
    constexpr int kStations = 8;
    constexpr uint64_t kEach = 500;
    const Phase phase;
    std::vector<pid_t> children;
    for (int s = 0; s < kStations; ++s) {
        const pid_t pid = fork();
        if (pid == 0) {
            auto store = results::OpenStore(server.TcpUrl("bench"), error);
            _exit(store && PutAll(*store, s * 1000000ull, s * 1000000ull + kEach) ? 0 : 1);
        }
        children.push_back(pid);
    }
    int failed = 0;
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    const double s = Seconds(phase.start);
    std::printf("PostgreSQL on loopback, 8 stations x %llu: %.2f s, %.0f records/s together "
                "(fsync on; %d stations failed; steal %.2f s)\n",
                static_cast<unsigned long long>(kEach), s, kStations * kEach / s, failed,
                phase.Steal());
    return 0;
}
