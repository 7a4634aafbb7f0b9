// The whole monitor window, offscreen, against the simulator's stream at the
// module's full line rate (38400 baud, 10 bits a byte: 3840 bytes, about 349
// frames a second), for a given time. The stream is the simulator's own
// ("normal" scenario, grouped into writes like a USB serial adapter delivers
// them), produced here rather than by the oxidesk-sim program so that the
// moment each frame's last byte is written is known.
//
//   monitor_line_rate_bench [seconds]     (default 30)
//   monitor_line_rate_bench [seconds] --recording
//       the same window, recording off and on, side by side in one run: four
//       rounds of [seconds] each (off, on, off, on), figures per mode and the
//       machine's steal time over the run.
//
// Reports: frames sent and decoded; the latency from the write of a frame's
// last byte to the end of the data message that set its texts (median, p99,
// max); CPU of the window's (GUI) thread and of the whole process (the
// bench's writer thread left out), as a share of one core; peak RSS.
//
// The window gets a port directory of its own (XDG_RUNTIME_DIR is replaced
// by a fresh directory), so COM1 is this bench's pseudo-terminal whatever
// else runs on the machine.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "message_box.h"
#include "monitor_dlg.h"
#include "window_recording.h"
#include "pacing.h"
#include "sim_stream.h"
#include "link/port_names.h"
#include "bench/common/write_all.h"

namespace {

constexpr double kLineBytesPerSecondBench = 3840.0;
constexpr double kFrameBytesNominal = 11.0;

int64_t NowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t ProcessCpuNs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto ns = [](const timeval& tv) {
        return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

double Percentile(std::vector<int64_t> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1,
                                  static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return static_cast<double>(values[index]);
}

// The module's end of the line: a pseudo-terminal whose slave, raw, is
// linked as com1 in the port directory. The bench keeps a slave descriptor
// of its own so the master never sees a hang-up.
struct BenchPort {
    int master = -1;
    int slave = -1;
    std::string slavePath;
    std::string linkPath;

    bool Open(std::string& error) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char path[128] = {};
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, path, sizeof path) != 0) {
            error = std::string("pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        slavePath = path;
        slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (slave < 0 || tcgetattr(slave, &tio) != 0) {
            error = "cannot open " + slavePath + ": " + std::strerror(errno);
            return false;
        }
        cfmakeraw(&tio);
        cfsetispeed(&tio, B38400);
        cfsetospeed(&tio, B38400);
        tcsetattr(slave, TCSANOW, &tio);

        // The same port directory and link name the window resolves COM1 through.
        linkPath = EnsurePortDirectory() + "/" + PortLinkName(1);
        unlink(linkPath.c_str());
        if (symlink(slavePath.c_str(), linkPath.c_str()) != 0) {
            error = "cannot link " + linkPath + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    ~BenchPort() {
        if (!linkPath.empty()) unlink(linkPath.c_str());
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

// The simulator's stream at the line rate, written on time. For each frame
// (in order) it records when the write carrying its last byte began; the
// bench reads the vector only after joining the thread.
class LineWriter {
public:
    LineWriter(int fd, double seconds) : m_fd(fd), m_seconds(seconds) {}

    void Run() {
        const int64_t cpuStart = NowNs(CLOCK_THREAD_CPUTIME_ID);
        const double byteNs = 1e9 / kLineBytesPerSecondBench;
        SimSettings settings;
        settings.slotRate = kLineBytesPerSecondBench / kFrameBytesNominal;
        settings.seed = 20240;
        CSimStream stream(settings);
        CPacer pacer(byteNs, settings.seed ^ 0x5EED0003);
        const auto endNs = static_cast<int64_t>(m_seconds * 1e9);
        const int64_t start = NowNs(CLOCK_MONOTONIC);

        std::vector<size_t> remaining;  // bytes of each slot not yet written
        bool sourceDone = false;
        int64_t horizon = 0;
        PacedWrite w;
        for (;;) {
            if (pacer.TakeWrite(horizon, w)) {
                const int64_t due = start + w.dueNs;
                timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
                std::vector<uint8_t> bytes;
                bytes.reserve(w.bytes.size());
                const int64_t writeStart = NowNs(CLOCK_MONOTONIC);
                for (const PacedByte& b : w.bytes) {
                    bytes.push_back(b.value);
                    if (--remaining[b.tag] == 0) m_writtenAt.push_back(writeStart);
                }
                if (!WriteAll(bytes)) break;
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
        m_behindNs = NowNs(CLOCK_MONOTONIC) - start - pacer.LastByteNs();
        m_cpuNs = NowNs(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    }

    const std::vector<int64_t>& WrittenAt() const { return m_writtenAt; }
    int64_t CpuNs() const { return m_cpuNs; }
    int64_t BehindNs() const { return m_behindNs; }
    const std::string& Error() const { return m_error; }

private:
    bool WriteAll(const std::vector<uint8_t>& bytes) {
        return WriteAllOrStall(m_fd, bytes, 1, "the monitor", m_error);
    }

    int m_fd;
    double m_seconds;
    std::vector<int64_t> m_writtenAt;
    int64_t m_cpuNs = 0;
    int64_t m_behindNs = 0;
    std::string m_error;
};

// Notes, after each data message the window has handled, how many frames
// its framer has completed by then: those frames' texts are set.
class BenchApp : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* e) override {
        const bool data = m_dlg && receiver == m_dlg && e->type() == WM_COMM_DATA;
        const bool result = QApplication::notify(receiver, e);
        if (data) {
            const int64_t now = NowNs(CLOCK_MONOTONIC);
            const uint64_t completed = m_dlg->m_decoder.FramesDecoded() - m_completedAtOpen;
            while (m_textsSetAt.size() < completed) m_textsSetAt.push_back(now);
            ++m_messages;
        }
        return result;
    }

    void Watch(CMonitorDlg* dlg) {
        m_dlg = dlg;
        m_completedAtOpen = dlg->m_decoder.FramesDecoded();
        m_textsSetAt.clear();
        m_messages = 0;
    }

    std::vector<int64_t> m_textsSetAt;
    uint64_t m_messages = 0;

private:
    CMonitorDlg* m_dlg = nullptr;
    uint64_t m_completedAtOpen = 0;
};

// Steal and total jiffies of all CPUs from /proc/stat.
struct CpuTimes {
    uint64_t steal = 0;
    uint64_t total = 0;
};

CpuTimes ReadCpuTimes() {
    CpuTimes t;
    if (FILE* f = std::fopen("/proc/stat", "r")) {
        unsigned long long v[10] = {};
        if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) >= 8) {
            for (int i = 0; i < 8; ++i) t.total += v[i];
            t.steal = v[7];
        }
        std::fclose(f);
    }
    return t;
}

struct PhaseFigures {
    size_t sent = 0;
    size_t decoded = 0;
    uint64_t dropped = 0;
    std::vector<int64_t> latencies;
    double guiCpu = 0;      // share of one core
    double processCpu = 0;  // share of one core, bench writer excluded
    std::string error;
};

// One round of the line rate against the open window.
PhaseFigures RunPhase(BenchApp& app, CMonitorDlg& dlg, int fd, double seconds) {
    const uint64_t droppedBefore = dlg.m_decoder.FramesDropped();
    app.Watch(&dlg);
    LineWriter writer(fd, seconds);
    const int64_t wallStart = NowNs(CLOCK_MONOTONIC);
    const int64_t guiCpuStart = NowNs(CLOCK_THREAD_CPUTIME_ID);
    const int64_t processCpuStart = ProcessCpuNs();
    std::atomic<bool> writerDone{false};
    std::thread writerThread([&] {
        writer.Run();
        writerDone = true;
    });
    // A loop of its own: the application's quit() would close the window.
    QEventLoop loop;
    QTimer poll;
    int64_t writerDoneAt = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!writerDone) return;
        if (writerDoneAt == 0) writerDoneAt = NowNs(CLOCK_MONOTONIC);
        if (NowNs(CLOCK_MONOTONIC) - writerDoneAt > 500000000) loop.quit();
    });
    poll.start(50);
    loop.exec();
    writerThread.join();
    const int64_t wallNs = NowNs(CLOCK_MONOTONIC) - wallStart;
    PhaseFigures f;
    f.guiCpu = static_cast<double>(NowNs(CLOCK_THREAD_CPUTIME_ID) - guiCpuStart) /
               static_cast<double>(wallNs);
    f.processCpu = static_cast<double>(ProcessCpuNs() - processCpuStart - writer.CpuNs()) /
                   static_cast<double>(wallNs);
    f.sent = writer.WrittenAt().size();
    f.decoded = app.m_textsSetAt.size();
    f.dropped = dlg.m_decoder.FramesDropped() - droppedBefore;
    f.error = writer.Error();
    const size_t matched = std::min(f.sent, f.decoded);
    for (size_t i = 0; i < matched; ++i)
        f.latencies.push_back(app.m_textsSetAt[i] - writer.WrittenAt()[i]);
    return f;
}

// Recording off and on, alternating, in one run.
int CompareRecording(BenchApp& app, CMonitorDlg& dlg, const BenchPort& port, double seconds,
                     const std::string& dir) {
    PhaseFigures modes[2];
    const CpuTimes cpuStart = ReadCpuTimes();
    uint64_t recordedBytes = 0;
    for (int round = 0; round < 4; ++round) {
        const bool record = round % 2 == 1;
        const QString path = QString::fromStdString(dir + "/bench-" + std::to_string(round) + ".jsonl");
        if (record) {
            QString error;
            if (!dlg.m_pRecording->Start(path, QStringLiteral("COM1"), port.slavePath,
                                         dlg.m_decoder.FramesDropped(), true, error)) {
                std::fprintf(stderr, "monitor_line_rate_bench: cannot record: %s\n",
                             qPrintable(error));
                return 1;
            }
        }
        PhaseFigures f = RunPhase(app, dlg, port.master, seconds);
        if (record) {
            dlg.m_pRecording->Stop();
            struct stat st {};
            if (::stat(path.toLocal8Bit().constData(), &st) == 0) recordedBytes += st.st_size;
            ::unlink(path.toLocal8Bit().constData());
            ::unlink(CWindowRecording::CapturePathFor(path).toLocal8Bit().constData());
        }
        PhaseFigures& m = modes[record ? 1 : 0];
        m.sent += f.sent;
        m.decoded += f.decoded;
        m.dropped += f.dropped;
        m.latencies.insert(m.latencies.end(), f.latencies.begin(), f.latencies.end());
        m.guiCpu += f.guiCpu / 2;
        m.processCpu += f.processCpu / 2;
        if (!f.error.empty()) m.error = f.error;
    }
    const CpuTimes cpuEnd = ReadCpuTimes();
    const double steal = cpuEnd.total > cpuStart.total
                             ? 100.0 * static_cast<double>(cpuEnd.steal - cpuStart.steal) /
                                   static_cast<double>(cpuEnd.total - cpuStart.total)
                             : 0.0;
    std::printf("monitor window at the line rate, %s, recording off and on: 4 rounds of "
                "%.1f s (off, on, off, on)\n",
                qPrintable(QGuiApplication::platformName()), seconds);
    std::printf("  %-26s %14s %14s\n", "", "recording off", "recording on");
    std::printf("  %-26s %14zu %14zu\n", "frames sent", modes[0].sent, modes[1].sent);
    std::printf("  %-26s %14zu %14zu\n", "frames decoded", modes[0].decoded, modes[1].decoded);
    std::printf("  %-26s %14zu %14zu\n", "frames lost",
                modes[0].sent - std::min(modes[0].sent, modes[0].decoded),
                modes[1].sent - std::min(modes[1].sent, modes[1].decoded));
    std::printf("  %-26s %14llu %14llu\n", "framer dropped",
                static_cast<unsigned long long>(modes[0].dropped),
                static_cast<unsigned long long>(modes[1].dropped));
    for (const auto& [name, p] : {std::pair<const char*, double>{"latency median (ms)", 0.5},
                                  {"latency p99 (ms)", 0.99},
                                  {"latency max (ms)", 1.0}}) {
        std::printf("  %-26s %14.3f %14.3f\n", name, Percentile(modes[0].latencies, p) / 1e6,
                    Percentile(modes[1].latencies, p) / 1e6);
    }
    std::printf("  %-26s %14.2f %14.2f\n", "GUI thread CPU (% core)", 100 * modes[0].guiCpu,
                100 * modes[1].guiCpu);
    std::printf("  %-26s %14.2f %14.2f\n", "process CPU (% core)", 100 * modes[0].processCpu,
                100 * modes[1].processCpu);
    std::printf("  recorded %.1f kB of session stream; steal time over the run %.2f %% of all "
                "CPUs\n",
                static_cast<double>(recordedBytes) / 1024.0, steal);
    for (const PhaseFigures& m : modes) {
        if (!m.error.empty()) std::printf("  writer stopped early: %s\n", m.error.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const bool compareRecording = argc > 2 && std::string(argv[2]) == "--recording";
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    char runtimeTemplate[] = "/tmp/oxidesk-bench.XXXXXX";
    const char* runtime = mkdtemp(runtimeTemplate);
    if (!runtime) {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", runtime, 1);

    int rc = 0;
    {
        BenchPort port;
        std::string error;
        if (!port.Open(error)) {
            std::fprintf(stderr, "monitor_line_rate_bench: %s\n", error.c_str());
            return 1;
        }

        BenchApp app(argc, argv);
        SetMessageBoxHook([](const QString& text, const QString& caption) {
            std::fprintf(stderr, "monitor_line_rate_bench: the window says \"%s\" (%s)\n",
                         qPrintable(text), qPrintable(caption));
        });
        CMonitorDlg dlg;
        dlg.show();
        QCoreApplication::processEvents();
        dlg.OnButtonOpen();
        if (!dlg.m_comm.m_bConnected) {
            std::fprintf(stderr, "monitor_line_rate_bench: the window did not open COM1 (%s)\n",
                         port.linkPath.c_str());
            return 1;
        }
        if (compareRecording) {
            rc = CompareRecording(app, dlg, port, seconds, runtime);
            dlg.OnButtonClose();
            rmdir((std::string(runtime) + "/oxidesk").c_str());
            rmdir(runtime);
            return rc;
        }
        app.Watch(&dlg);

        LineWriter writer(port.master, seconds);
        const int64_t wallStart = NowNs(CLOCK_MONOTONIC);
        const int64_t guiCpuStart = NowNs(CLOCK_THREAD_CPUTIME_ID);
        const int64_t processCpuStart = ProcessCpuNs();
        std::atomic<bool> writerDone{false};
        std::thread writerThread([&] {
            writer.Run();
            writerDone = true;
        });

        // Ends half a second after the writer, so the last frames get through.
        QTimer poll;
        int64_t writerDoneAt = 0;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!writerDone) return;
            if (writerDoneAt == 0) writerDoneAt = NowNs(CLOCK_MONOTONIC);
            if (NowNs(CLOCK_MONOTONIC) - writerDoneAt > 500000000) app.quit();
        });
        poll.start(50);
        app.exec();
        writerThread.join();

        const int64_t wallNs = NowNs(CLOCK_MONOTONIC) - wallStart;
        const int64_t guiCpuNs = NowNs(CLOCK_THREAD_CPUTIME_ID) - guiCpuStart;
        const int64_t processCpuNs = ProcessCpuNs() - processCpuStart - writer.CpuNs();
        dlg.OnButtonClose();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);

        const std::vector<int64_t>& written = writer.WrittenAt();
        const std::vector<int64_t>& texts = app.m_textsSetAt;
        std::vector<int64_t> latencies;
        const size_t matched = std::min(written.size(), texts.size());
        latencies.reserve(matched);
        for (size_t i = 0; i < matched; ++i) latencies.push_back(texts[i] - written[i]);

        std::printf("monitor window at the line rate, offscreen, %.1f s of stream\n", seconds);
        if (!writer.Error().empty()) std::printf("  writer stopped early: %s\n", writer.Error().c_str());
        std::printf("  frames sent             %zu (writer finished %.1f ms behind its schedule)\n",
                    written.size(), static_cast<double>(writer.BehindNs()) / 1e6);
        std::printf("  frames decoded          %zu in %llu data messages (framer dropped %llu)\n",
                    texts.size(), static_cast<unsigned long long>(app.m_messages),
                    static_cast<unsigned long long>(dlg.m_decoder.FramesDropped()));
        if (texts.empty()) {
            std::printf("  no frame was decoded: the window's data message handler does not\n"
                        "  decode yet, so no latency can be measured\n");
            rc = 3;
        } else {
            if (texts.size() != written.size() || dlg.m_decoder.FramesDropped() != 0) {
                std::printf("  (frames lost or dropped: latencies pair the n-th decoded frame\n"
                            "   with the n-th sent one and are only indicative)\n");
            }
            std::printf("  latency write->texts    median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                        Percentile(latencies, 0.5) / 1e6, Percentile(latencies, 0.99) / 1e6,
                        Percentile(latencies, 1.0) / 1e6);
        }
        std::printf("  GUI thread CPU          %.2f %% of one core\n",
                    100.0 * static_cast<double>(guiCpuNs) / static_cast<double>(wallNs));
        std::printf("  process CPU             %.2f %% of one core (bench writer excluded)\n",
                    100.0 * static_cast<double>(processCpuNs) / static_cast<double>(wallNs));
        std::printf("  peak RSS                %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    }
    rmdir((std::string(runtime) + "/oxidesk").c_str());
    rmdir(runtime);
    return rc;
}
