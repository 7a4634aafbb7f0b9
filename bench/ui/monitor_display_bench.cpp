// The monitor window on a real X server: an Xvfb (1280x800, no window
// manager) that the bench starts itself, never the offscreen platform, which
// hides what putting pixels on a display costs.
//
//   monitor_display_bench [seconds] [warm-up seconds]   (default 30 and 5)
//   monitor_display_bench --smoke                       (a second each, goals not judged)
//
// Exit status: 0 when every goal is met, 4 when a run missed one, 1 when a
// run failed.
//
// Runs, one after the other: one window at the module's full line rate
// (about 349 frames a second) with the writes grouped the way a USB serial
// adapter groups them, the same in station mode (the strip below it, a unit
// judged live and recorded through the measured seconds), the same with
// every frame written on its own (a
// delivery per frame, the most a port can ask of the window), one window at
// 100 frames a second, and four windows at the line rate together. Every window is a process of its
// own (this program again, with --window) fed by its own pseudo-terminal, so the figures are those
// of the program as an operator runs it. For each run it reports, over the measured seconds after
// the warm-up:
//   - the window process's CPU as a share of one core (the stream writer and
//     the floor reader, threads of the same process, left out), and the X
//     server's;
//   - how often the window's threads went to sleep and were woken (voluntary
//     context switches a second): on a virtual machine each wake-up of an
//     idle CPU is dear, and its price varies with the host, so this is the
//     figure that tells the design's cost apart from the machine's;
//   - peak RSS, frames lost (sent and not decoded, or dropped by the framer)
//     and the window's screen updates (repaints flushed) per second, and
//     how long one takes from the update request to the end of its flush;
//   - latency from the write of a frame's last byte to the end of the
//     screen update that shows it (median, p99), and beside it the same
//     write's way to a minimal poll reader on a second pseudo-terminal in
//     the same process (the floor);
//   - the machine's steal time from /proc/stat and its load average.
//
// The stream is the simulator's own ("normal" scenario, grouped into writes
// the way a USB serial adapter delivers them), produced in the window's
// process so that the moment each frame's last byte is written is known.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/write_all.h"
#include "link/port_names.h"
#include "message_box.h"
#include "monitor/framer.h"
#include "monitor_dlg.h"
#include "oxidesk_app.h"
#include "pacing.h"
#include "sim_stream.h"
#include "station/station_strip.h"

extern char** environ;

namespace {

constexpr double kLineFrameRate = kLineBytesPerSecond / 11.0;  // about 349
constexpr int kGoalMissed = 4;  // exit status: every run reported, a goal was missed

int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t ThreadCpuNs(std::thread& t) {
    clockid_t id{};
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
    return NowNs(id);
}

double Percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(
        values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return static_cast<double>(values[index]);
}

// ---- One window (the --window process) -------------------------------------

// Times this process's threads, but for the tids left out, gave up their CPU
// to wait (voluntary context switches), each followed by a wake-up.
int64_t WakeUps(const std::vector<pid_t>& leftOut) {
    int64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* entry = readdir(tasks)) {
        const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
        if (tid <= 0 || std::find(leftOut.begin(), leftOut.end(), tid) != leftOut.end()) continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::atoll(line.c_str() + line.find(':') + 1);
                break;
            }
        }
    }
    closedir(tasks);
    return total;
}

// The display's refresh rate as Qt reports it for the window's screen (60 Hz
// where it reports none).
double RefreshHz(const QWidget& w) {
    const QScreen* screen = w.screen();
    const double hz = screen ? screen->refreshRate() : 0.0;
    return hz >= 1.0 ? hz : 60.0;
}

// A pseudo-terminal whose slave is raw at 38400 baud. The bench keeps a
// slave descriptor of its own so that the master never sees a hang-up.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slavePath;

    bool Open(std::string& error) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char path[128] = {};
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, path, sizeof path) != 0) {
            error = std::string("pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        slavePath = path;
        slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        termios tio{};
        if (slave < 0 || tcgetattr(slave, &tio) != 0) {
            error = "cannot open " + slavePath + ": " + std::strerror(errno);
            return false;
        }
        cfmakeraw(&tio);
        cfsetispeed(&tio, B38400);
        cfsetospeed(&tio, B38400);
        tcsetattr(slave, TCSANOW, &tio);
        return true;
    }

    ~Pty() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

// The simulator's stream, written on time into the window's line and the
// floor reader's line, one write after the other. For each frame, in order,
// it records when the write carrying its last byte began on either line.
class LineWriter {
  public:
    LineWriter(int windowFd, int floorFd, double rate, double seconds, bool perFrame)
        : m_windowFd(windowFd),
          m_floorFd(floorFd),
          m_rate(rate),
          m_seconds(seconds),
          m_bPerFrame(perFrame) {}

    void Run(int64_t start) {
        const double byteNs = 1e9 / kLineBytesPerSecond;
        SimSettings settings;
        settings.slotRate = m_rate;
        settings.seed = 20240;
        CSimStream stream(settings);
        if (m_bPerFrame) {
            RunPerFrame(start, stream, byteNs);
            return;
        }
        CPacer pacer(byteNs, settings.seed ^ 0x5EED0003);
        const auto endNs = static_cast<int64_t>(m_seconds * 1e9);

        std::vector<size_t> remaining;  // bytes of each slot not yet written
        bool sourceDone = false;
        int64_t horizon = 0;
        PacedWrite w;
        std::vector<uint8_t> bytes;
        for (;;) {
            if (pacer.TakeWrite(horizon, w)) {
                const int64_t due = start + w.dueNs;
                timespec ts{static_cast<time_t>(due / 1000000000),
                            static_cast<long>(due % 1000000000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
                bytes.clear();
                size_t completing = 0;
                for (const PacedByte& b : w.bytes) {
                    bytes.push_back(b.value);
                    if (--remaining[b.tag] == 0) ++completing;
                }
                const int64_t windowAt = NowNs();
                if (!WriteAll(m_windowFd, bytes)) break;
                const int64_t floorAt = NowNs();
                if (!WriteAll(m_floorFd, bytes)) break;
                for (size_t i = 0; i < completing; ++i) {
                    m_windowWrittenAt.push_back(windowAt);
                    m_floorWrittenAt.push_back(floorAt);
                }
                continue;
            }
            if (sourceDone) {
                if (pacer.Empty()) break;
                horizon = CPacer::kNoMoreBytes;
                continue;
            }
            const Slot slot = stream.Next();
            const auto nominal = static_cast<int64_t>(slot.time * 1e9);
            if (nominal >= endNs) {
                sourceDone = true;
                continue;
            }
            if (slot.kind == SlotKind::Frame && !slot.line.bytes.empty()) {
                if (remaining.size() <= slot.index) remaining.resize(slot.index + 1, 0);
                remaining[slot.index] = slot.line.bytes.size();
                pacer.Add(nominal, slot.line.bytes, slot.index);
            }
            horizon = static_cast<int64_t>(stream.SlotTime(slot.index + 1) * 1e9);
        }
    }

    // A port that hands over every frame on its own (a UART, or an adapter
    // whose latency timer is 1 ms): each frame is written whole at the
    // moment its last byte has crossed the wire.
    void RunPerFrame(int64_t start, CSimStream& stream, double byteNs) {
        const auto endNs = static_cast<int64_t>(m_seconds * 1e9);
        std::vector<uint8_t> bytes;
        for (;;) {
            const Slot slot = stream.Next();
            const auto nominal = static_cast<int64_t>(slot.time * 1e9);
            if (nominal >= endNs) break;
            if (slot.kind != SlotKind::Frame || slot.line.bytes.empty()) continue;
            bytes.assign(slot.line.bytes.begin(), slot.line.bytes.end());
            const int64_t due =
                start + nominal + static_cast<int64_t>(static_cast<double>(bytes.size()) * byteNs);
            timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            const int64_t windowAt = NowNs();
            if (!WriteAll(m_windowFd, bytes)) break;
            const int64_t floorAt = NowNs();
            if (!WriteAll(m_floorFd, bytes)) break;
            m_windowWrittenAt.push_back(windowAt);
            m_floorWrittenAt.push_back(floorAt);
        }
    }

    const std::vector<int64_t>& WindowWrittenAt() const { return m_windowWrittenAt; }
    const std::vector<int64_t>& FloorWrittenAt() const { return m_floorWrittenAt; }
    const std::string& Error() const { return m_error; }

  private:
    bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
        return WriteAllOrStall(fd, bytes, 1, "a reader", m_error);
    }

    int m_windowFd;
    int m_floorFd;
    double m_rate;
    double m_seconds;
    bool m_bPerFrame;
    std::vector<int64_t> m_windowWrittenAt;
    std::vector<int64_t> m_floorWrittenAt;
    std::string m_error;
};

// The floor: the least a program can do with the line, a poll and a read
// and a framer, on a thread of its own. Records when each frame's last byte
// came out of read().
class FloorReader {
  public:
    explicit FloorReader(int fd) : m_fd(fd) {}

    void Run() {
        CFramer framer;
        uint8_t buf[1024];
        while (!m_stop.load(std::memory_order_relaxed)) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) continue;
            const int64_t now = NowNs();
            for (ssize_t i = 0; i < n; ++i)
                if (framer.Step(buf[i])) m_readAt.push_back(now);
        }
    }
    void Stop() { m_stop = true; }
    const std::vector<int64_t>& ReadAt() const { return m_readAt; }

  private:
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::vector<int64_t> m_readAt;
};

// Watches the window's screen updates: an update request that paints any
// widget ends in a flush to the X server, and shows every frame the window
// had decoded when it began.
class BenchApp : public QApplication {
  public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++m_nPaints;
        if (!m_dlg || receiver != m_dlg || e->type() != QEvent::UpdateRequest)
            return QApplication::notify(receiver, e);
        const uint64_t paintsBefore = m_nPaints;
        const uint64_t frames = m_dlg->m_decoder.FramesDecoded() - m_nCompletedAtOpen;
        const int64_t began = NowNs();
        const bool result = QApplication::notify(receiver, e);
        const int64_t ended = NowNs();
        if (m_nPaints != paintsBefore) m_flushes.push_back({ended, frames, ended - began});
        return result;
    }

    void Watch(CMonitorDlg* dlg) {
        m_dlg = dlg;
        m_nCompletedAtOpen = dlg->m_decoder.FramesDecoded();
    }

    struct Flush {
        int64_t at;
        uint64_t frames;  // frames decoded when it began
        int64_t took;     // from the update request to the end of the flush
    };
    std::vector<Flush> m_flushes;

  private:
    CMonitorDlg* m_dlg = nullptr;
    uint64_t m_nCompletedAtOpen = 0;
    uint64_t m_nPaints = 0;
};

// Station mode: the strip below the window, a unit running through the
// measured seconds, judged live, its stream and capture written.
StationProfile BenchProfile(const std::string& runtime, double seconds) {
    StationProfile p;
    QString error;
    const QString text = QStringLiteral(
                             "seconds %1\nsettle 1\nexpect hr=72±5\nexpect spo2=98±2\n"
                             "status Measuring>=95%\nno-hangup\nport 1\n")
                             .arg(seconds);
    if (!ParseStationProfile(text, QStringLiteral("bench"), p, error))
        std::fprintf(stderr, "monitor_display_bench: %s\n", qPrintable(error));
    p.name = QStringLiteral("bench");
    p.results = QString::fromStdString(runtime + "/results.sqlite");
    p.recordDir = QString::fromStdString(runtime + "/runs");
    return p;
}

int RunWindow(int& argc, char** argv, double rate, double seconds, double warmup, bool perFrame,
              bool station) {
    char runtimeTemplate[] = "/tmp/oxidesk-bench.XXXXXX";
    const char* runtime = mkdtemp(runtimeTemplate);
    if (!runtime) {
        std::perror("mkdtemp");
        return 1;
    }
    // A port directory of its own: COM1 is this window's line whatever else runs.
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    int rc = 0;
    {
        Pty line;
        Pty floorLine;
        std::string error;
        if (!line.Open(error) || !floorLine.Open(error)) {
            std::fprintf(stderr, "monitor_display_bench: %s\n", error.c_str());
            return 1;
        }
        const std::string linkPath = EnsurePortDirectory() + "/" + PortLinkName(1);
        if (symlink(line.slavePath.c_str(), linkPath.c_str()) != 0) {
            std::fprintf(stderr, "monitor_display_bench: cannot link %s\n", linkPath.c_str());
            return 1;
        }

        CMonitorApp::PrepareDisplayConnection();
        BenchApp app(argc, argv);
        SetMessageBoxHook([](const QString& text, const QString& caption) {
            std::fprintf(stderr, "monitor_display_bench: the window says \"%s\" (%s)\n",
                         qPrintable(text), qPrintable(caption));
        });
        CMonitorDlg dlg;
        CStationStrip* strip =
            station ? CStationStrip::Attach(dlg, BenchProfile(runtime, warmup + seconds + 30))
                    : nullptr;
        dlg.show();
        QCoreApplication::processEvents();
        // The station opens its port itself once the window is up.
        if (strip == nullptr) dlg.OnButtonOpen();
        if (strip != nullptr) {
            strip->UnitField()->setText(QStringLiteral("BENCH-0001"));
            strip->StartUnit();
            if (strip->CurrentPhase() != CStationStrip::Phase::Running) {
                std::fprintf(stderr, "monitor_display_bench: the unit did not start: %s\n",
                             qPrintable(strip->Warning()));
                return 1;
            }
        }
        if (!dlg.m_comm.m_bConnected) {
            std::fprintf(stderr, "monitor_display_bench: the window did not open COM1\n");
            return 1;
        }
        app.Watch(&dlg);

        // The writer outlasts the measured seconds a little, so that its
        // thread's clock can still be read when they end.
        const double total = warmup + seconds + 0.3;
        LineWriter writer(line.master, floorLine.master, rate, total, perFrame);
        FloorReader floorReader(floorLine.slave);
        const int64_t start = NowNs() + 100000000;
        const int64_t measureFrom = start + static_cast<int64_t>(warmup * 1e9);
        std::atomic<pid_t> floorTid{0}, writerTid{0};
        std::thread floorThread([&] {
            floorTid = gettid();
            floorReader.Run();
        });
        std::function<void()> quitWhenMeasured;
        std::thread writerThread([&] {
            writerTid = gettid();
            writer.Run(start);
            QMetaObject::invokeMethod(
                &app, [&] { QTimer::singleShot(500, &app, quitWhenMeasured); },
                Qt::QueuedConnection);
        });

        struct CpuMark {
            int64_t at = 0, process = 0, writer = 0, floor = 0, wakeUps = 0;
        };
        const auto mark = [&] {
            return CpuMark{NowNs(), NowNs(CLOCK_PROCESS_CPUTIME_ID), ThreadCpuNs(writerThread),
                           ThreadCpuNs(floorThread), WakeUps({writerTid, floorTid})};
        };
        CpuMark from, to;
        size_t flushesFrom = 0, flushesTo = 0;
        QTimer::singleShot(static_cast<int>((measureFrom - NowNs()) / 1000000), [&] {
            from = mark();
            flushesFrom = app.m_flushes.size();
            std::printf("start\n");
            std::fflush(stdout);
        });
        QTimer::singleShot(static_cast<int>((measureFrom - NowNs()) / 1000000 + seconds * 1000),
                           [&] {
                               to = mark();
                               flushesTo = app.m_flushes.size();
                           });
        // Ends half a second after the writer, so the last frames get through.
        // The writer says when it is done: a timer polling for it would wake
        // the window's thread on its own and count in the window's CPU.
        quitWhenMeasured = [&] {
            if (to.at != 0) {
                app.quit();
            } else {
                QTimer::singleShot(100, &app, quitWhenMeasured);
            }
        };
        app.exec();
        writerThread.join();
        floorReader.Stop();
        floorThread.join();
        dlg.OnButtonClose();

        const auto& windowWritten = writer.WindowWrittenAt();
        const auto& floorWritten = writer.FloorWrittenAt();
        const auto& floorRead = floorReader.ReadAt();
        const uint64_t decoded = dlg.m_decoder.FramesDecoded();
        const uint64_t dropped = dlg.m_decoder.FramesDropped();
        const uint64_t sent = windowWritten.size();
        const uint64_t lost = (sent > decoded ? sent - decoded : 0) + dropped;

        // Each frame written in the measured seconds: the first flush that
        // began with it decoded shows it.
        std::vector<int64_t> toFlush, toFloor, updates;
        size_t f = 0;
        const auto& flushes = app.m_flushes;
        for (size_t k = flushesFrom; k < flushesTo; ++k) updates.push_back(flushes[k].took);
        for (size_t i = 0; i < windowWritten.size(); ++i) {
            if (windowWritten[i] < from.at || windowWritten[i] > to.at) continue;
            while (f < flushes.size() && flushes[f].frames <= i) ++f;
            if (f < flushes.size()) toFlush.push_back(flushes[f].at - windowWritten[i]);
            if (i < floorRead.size()) toFloor.push_back(floorRead[i] - floorWritten[i]);
        }
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        const double wall = static_cast<double>(to.at - from.at);
        const double cpu = static_cast<double>((to.process - from.process) -
                                               (to.writer - from.writer) - (to.floor - from.floor));
        std::printf(
            "result cpu=%.3f rss_mb=%.1f sent=%llu lost=%llu repaints_per_s=%.1f "
            "flush_median_ms=%.3f flush_p99_ms=%.3f floor_median_ms=%.3f floor_p99_ms=%.3f "
            "refresh_ms=%.3f update_median_ms=%.3f update_p99_ms=%.3f wakeups_per_s=%.1f "
            "writer_error=%d\n",
            100.0 * cpu / wall, static_cast<double>(ru.ru_maxrss) / 1024.0,
            static_cast<unsigned long long>(sent), static_cast<unsigned long long>(lost),
            static_cast<double>(flushesTo - flushesFrom) / (wall / 1e9),
            Percentile(toFlush, 0.5) / 1e6, Percentile(toFlush, 0.99) / 1e6,
            Percentile(toFloor, 0.5) / 1e6, Percentile(toFloor, 0.99) / 1e6,
            1000.0 / RefreshHz(dlg), Percentile(updates, 0.5) / 1e6,
            Percentile(updates, 0.99) / 1e6,
            static_cast<double>(to.wakeUps - from.wakeUps) / (wall / 1e9),
            writer.Error().empty() ? 0 : 1);
        if (!writer.Error().empty())
            std::fprintf(stderr, "monitor_display_bench: %s\n", writer.Error().c_str());
        std::fflush(stdout);
        unlink(linkPath.c_str());
    }
    rmdir((std::string(runtime) + "/oxidesk").c_str());
    rmdir(runtime);
    return rc;
}

// ---- The conductor ----------------------------------------------------------

int64_t ProcCpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    // Fields 3.. after the command; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

struct MachineMark {
    int64_t total = 0;
    int64_t steal = 0;
};

MachineMark ReadProcStat() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    MachineMark m;
    for (int i = 0; i < 8; ++i) {
        int64_t v = 0;
        in >> v;
        m.total += v;
        if (i == 7) m.steal = v;
    }
    return m;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

Child SpawnWindow(const std::string& self, double rate, double seconds, double warmup,
                  bool perFrame, bool station) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string rateArg = std::to_string(rate);
    const std::string secondsArg = std::to_string(seconds);
    const std::string warmupArg = std::to_string(warmup);
    std::vector<char*> args{const_cast<char*>(self.c_str()),
                            const_cast<char*>("--window"),
                            const_cast<char*>(rateArg.c_str()),
                            const_cast<char*>(secondsArg.c_str()),
                            const_cast<char*>(warmupArg.c_str()),
                            const_cast<char*>(station    ? "station"
                                              : perFrame ? "frame"
                                                         : "adapter"),
                            nullptr};
    Child child;
    if (posix_spawn(&child.pid, self.c_str(), &actions, nullptr, args.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.out = fdopen(fds[0], "r");
    return child;
}

std::map<std::string, double> ParseResult(const std::string& line) {
    std::map<std::string, double> values;
    std::istringstream in(line);
    std::string word;
    in >> word;  // "result"
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) values[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
    }
    return values;
}

struct XServer {
    pid_t pid = -1;
    std::string display;

    bool Start() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        // -displayfd needs a descriptor that survives exec.
        const int writeEnd = fcntl(fds[1], F_DUPFD, 10);
        ::close(fds[1]);
        if (writeEnd < 0) return false;
        const std::string fdArg = std::to_string(writeEnd);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args{const_cast<char*>("Xvfb"),
                                const_cast<char*>("-displayfd"),
                                const_cast<char*>(fdArg.c_str()),
                                const_cast<char*>("-screen"),
                                const_cast<char*>("0"),
                                const_cast<char*>("1280x800x24"),
                                const_cast<char*>("-nolisten"),
                                const_cast<char*>("tcp"),
                                nullptr};
        const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(writeEnd);
        if (rc != 0) {
            ::close(fds[0]);
            pid = -1;
            return false;
        }
        // The number comes when the server is ready, ended by a newline
        // (possibly in a write of its own: the pipe stays open until then).
        std::string number;
        char c = 0;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty() || c != '\n') return false;
        display = ":" + number;
        return true;
    }

    ~XServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Run {
    const char* name;
    double rate;
    int windows;
    double cpuGoal;  // percent of one core, all windows together
    bool perFrame = false;
    bool station = false;
};

int Conduct(const std::string& self, double seconds, double warmup) {
    XServer x;
    if (!x.Start()) {
        std::fprintf(stderr, "monitor_display_bench: cannot start Xvfb\n");
        return 1;
    }
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::printf(
        "monitor window on Xvfb %s (1280x800x24, no window manager), %.0f s measured after "
        "%.0f s warm-up\n",
        x.display.c_str(), seconds, warmup);
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int rc = 0;
    for (const Run& run : {Run{"line rate", kLineFrameRate, 1, 5.0},
                           Run{"line rate, station mode (a unit judged and recorded)",
                               kLineFrameRate, 1, 5.0, false, true},
                           Run{"line rate, a write per frame", kLineFrameRate, 1, 5.0, true},
                           Run{"100 frames/s", 100.0, 1, 2.5},
                           Run{"line rate, four windows", kLineFrameRate, 4, 25.0}}) {
        std::vector<Child> children;
        for (int i = 0; i < run.windows; ++i)
            children.push_back(
                SpawnWindow(self, run.rate, seconds, warmup, run.perFrame, run.station));
        char line[1024];
        bool ok = true;
        for (Child& c : children) {
            if (c.pid < 0 || !c.out || !std::fgets(line, sizeof line, c.out) ||
                std::strncmp(line, "start", 5) != 0)
                ok = false;
        }
        const int64_t xFrom = ProcCpuTicks(x.pid);
        const MachineMark machineFrom = ReadProcStat();
        const int64_t wallFrom = NowNs();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const int64_t xTo = ProcCpuTicks(x.pid);
        const MachineMark machineTo = ReadProcStat();
        const double wall = static_cast<double>(NowNs() - wallFrom) / 1e9;
        const std::string load = LoadAverage();
        std::vector<std::map<std::string, double>> results;
        for (Child& c : children) {
            if (c.out && std::fgets(line, sizeof line, c.out) &&
                std::strncmp(line, "result", 6) == 0)
                results.push_back(ParseResult(line));
            else
                ok = false;
        }
        for (Child& c : children) {
            if (c.out) std::fclose(c.out);
            if (c.pid > 0) waitpid(c.pid, nullptr, 0);
        }
        std::printf("\n%s: %d window%s at %.1f frames/s\n", run.name, run.windows,
                    run.windows > 1 ? "s" : "", run.rate);
        if (!ok || results.size() != children.size()) {
            std::printf("  a window did not report: run failed\n");
            rc = 1;
            continue;
        }
        double cpuSum = 0;
        bool lostAny = false;
        for (size_t i = 0; i < results.size(); ++i) {
            auto& r = results[i];
            cpuSum += r["cpu"];
            lostAny = lostAny || r["lost"] != 0 || r["writer_error"] != 0;
            std::printf(
                "  window %zu: CPU %.2f %% of one core, peak RSS %.1f MB, frames sent %.0f, "
                "lost %.0f, repaints %.1f/s (refresh %.2f ms)\n",
                i + 1, r["cpu"], r["rss_mb"], r["sent"], r["lost"], r["repaints_per_s"],
                r["refresh_ms"]);
            std::printf("            wake-ups %.0f/s, %.1f us of CPU each\n", r["wakeups_per_s"],
                        r["wakeups_per_s"] > 0 ? r["cpu"] * 1e4 / r["wakeups_per_s"] : 0.0);
            std::printf(
                "            last byte written -> screen flush: median %.3f ms, p99 %.3f ms;"
                " floor (poll reader): median %.3f ms, p99 %.3f ms\n",
                r["flush_median_ms"], r["flush_p99_ms"], r["floor_median_ms"], r["floor_p99_ms"]);
            std::printf("            a screen update (repaint and flush): median %.3f ms, p99 %.3f ms\n",
                        r["update_median_ms"], r["update_p99_ms"]);
            const double allowance = r["floor_p99_ms"] + r["refresh_ms"];
            if (r["flush_p99_ms"] > allowance) {
                std::printf(
                    "            p99 above the floor by more than one refresh period "
                    "(goal %.3f ms)\n",
                    allowance);
                rc = rc ? rc : kGoalMissed;
            }
        }
        const double xCpu =
            100.0 * static_cast<double>(xTo - xFrom) / static_cast<double>(ticksPerSecond) / wall;
        const double dTotal = static_cast<double>(machineTo.total - machineFrom.total);
        const double steal =
            dTotal > 0 ? 100.0 * static_cast<double>(machineTo.steal - machineFrom.steal) / dTotal
                       : 0;
        std::printf(
            "  windows' CPU together %.2f %% of one core (goal %.1f %%); X server %.2f %%\n",
            cpuSum, run.cpuGoal, xCpu);
        std::printf("  machine: %ld cores, steal %.2f %% of all CPU time during the run, load %s\n",
                    cores, steal, load.c_str());
        if (cpuSum > run.cpuGoal || lostAny) rc = rc ? rc : kGoalMissed;
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--window") == 0) {
        if (argc < 6) return 2;
        int qtArgc = 1;
        return RunWindow(qtArgc, argv, std::atof(argv[2]), std::atof(argv[3]), std::atof(argv[4]),
                         std::strcmp(argv[5], "frame") == 0, std::strcmp(argv[5], "station") == 0);
    }
    // --smoke: a second of each run, for CTest; the goals are not judged.
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const double seconds = smoke ? 1.0 : argc > 1 ? std::atof(argv[1]) : 30.0;
    const double warmup = smoke ? 0.5 : argc > 2 ? std::atof(argv[2]) : 5.0;
    if (!(seconds > 0) || warmup < 0) {
        std::fprintf(stderr, "usage: %s [seconds] [warm-up seconds]\n", argv[0]);
        return 2;
    }
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    const int rc = Conduct(std::string(self, static_cast<size_t>(n)), seconds, warmup);
    return smoke && rc == kGoalMissed ? 0 : rc;
}
