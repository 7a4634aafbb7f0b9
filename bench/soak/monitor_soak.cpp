// A shift at the test bench in one program: the monitor window, offscreen,
// OPEN pressed through its handler, reading the simulator's stream at the
// module's full line rate through a real pseudo-terminal and the real link,
// for as long as a shift lasts. It watches that the window never shows a
// reading the module did not send, never loses a frame the line delivered
// intact, and does not grow, hang or eat the processor.
//
//   monitor_soak [--minutes M] [--scenario noisy-line|motion|both] [--seed S]
//                [--switch-minutes T] [--corrupt-every N]
//
// Defaults: 60 minutes, both scenarios taking turns every 5 minutes (every
// half run when the run is shorter than 10 minutes). A progress line goes to
// stdout every minute; the summary comes at the end, also after Ctrl-C.
//
// Exit status: 0 when every frame arrived and every reading was right,
// 1 when a frame was lost, a reading was wrong, the framer's drops differ
// from the simulator's prediction or the line stalled, 2 for a bad command
// line, 3 when the window hung.
//
// --corrupt-every N alters a byte of every N-th data message on purpose, to
// show that the checks catch a wrong reading (the run then fails).
//
// How readings are checked: see reading_checker.h. Frames the scenario
// damages on purpose are known to the simulator's receiver model, which
// predicts exactly which frames a receiver accepts and how many it drops;
// a frame is lost when the model accepts it and the window never decodes it.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expected_frames.h"
#include "line_writer.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "reading_checker.h"
#include "soak_port.h"

namespace {

constexpr int64_t kNs = 1000000000;
constexpr int kRssSampleSeconds = 10;
// The chart sweeps both panels in about 4.3 s at the line rate and then
// paints over what it drew; a comparison every second sees every column.
constexpr int64_t kChartCompareNs = 1000000000;
constexpr double kWarmUpSeconds = 60.0;
constexpr int64_t kDrainNs = 3 * kNs;  // after the last write, for frames in flight
constexpr int kHangSeconds = 60;       // after the last write, for the window to finish
constexpr int64_t kWatchdogStartupNs = 2 * kNs;

std::atomic<bool> g_bInterrupted{false};

void OnInterrupt(int) {
    g_bInterrupted = true;
}

int64_t ClockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNs + ts.tv_nsec;
}

int64_t ProcessCpuNs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto ns = [](const timeval& tv) {
        return static_cast<int64_t>(tv.tv_sec) * kNs + static_cast<int64_t>(tv.tv_usec) * 1000;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// Resident set in KB, from /proc/self/statm.
long ResidentKb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

double Percent(int64_t part, int64_t whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

struct RssSample {
    double seconds;
    long kb;
};

// Least-squares slope in KB per hour of the samples after the warm-up; false
// when fewer than two are left.
bool RssSlope(const std::vector<RssSample>& samples, double& kbPerHour) {
    double n = 0, st = 0, sk = 0, stt = 0, stk = 0;
    for (const RssSample& s : samples) {
        if (s.seconds < kWarmUpSeconds) continue;
        const double t = s.seconds / 3600.0;
        const double k = static_cast<double>(s.kb);
        n += 1;
        st += t;
        sk += k;
        stt += t * t;
        stk += t * k;
    }
    const double den = n * stt - st * st;
    // Less than a minute of samples after the warm-up says nothing.
    if (n < 7 || den <= 0) return false;
    kbPerHour = (n * stk - st * sk) / den;
    return true;
}

// Hands each data message of the window to the checker, before and after
// the window handles it.
class SoakApp : public QApplication {
  public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* e) override {
        if (!m_checker || receiver != m_dlg || e->type() != WM_COMM_DATA) {
            return QApplication::notify(receiver, e);
        }
        m_checker->BeforeDelivery();
        const bool result = QApplication::notify(receiver, e);
        m_checker->AfterDelivery();
        return result;
    }

    void Watch(CMonitorDlg* dlg, CReadingChecker* checker) {
        m_dlg = dlg;
        m_checker = checker;
    }

  private:
    CMonitorDlg* m_dlg = nullptr;
    CReadingChecker* m_checker = nullptr;
};

// Ends the program if the window does not finish after the line writer has:
// a hung window cannot report on itself.
class HangGuard {
  public:
    void Arm() {
        std::unique_lock lock(m_mutex);
        if (!m_ended.wait_for(lock, std::chrono::seconds(kHangSeconds),
                              [&] { return m_bFinished; })) {
            std::printf(
                "monitor_soak: the window did not finish within %d s of the last write: hung\n",
                kHangSeconds);
            std::fflush(stdout);
            _exit(3);
        }
    }
    void Finished() {
        {
            const std::lock_guard lock(m_mutex);
            m_bFinished = true;
        }
        m_ended.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_bFinished = false;
};

// A fresh XDG_RUNTIME_DIR for the run, removed at the end.
class RuntimeDir {
  public:
    bool Make() {
        if (!mkdtemp(m_path)) return false;
        m_bMade = true;
        setenv("XDG_RUNTIME_DIR", m_path, 1);
        return true;
    }
    // Everything in it goes too: the audio client leaves a directory there.
    ~RuntimeDir() {
        std::error_code ignored;
        if (m_bMade) std::filesystem::remove_all(m_path, ignored);
    }

  private:
    char m_path[32] = "/tmp/oxidesk-soak.XXXXXX";
    bool m_bMade = false;
};

struct CpuMarks {
    int64_t wall = 0, gui = 0, process = 0, writer = 0, checks = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A port directory of its own: COM1 is this program's line whatever
    // else runs on the machine.
    RuntimeDir runtime;
    if (!runtime.Make()) {
        std::perror("monitor_soak: mkdtemp");
        return 1;
    }
    int rc = 0;
    {
        SoakApp app(argc, argv);
        QCommandLineParser parser;
        parser.setApplicationDescription(
            "The monitor window against the simulator at the full line rate for a shift.");
        parser.addHelpOption();
        const QCommandLineOption minutesOption("minutes", "Length of the run (default 60).", "M",
                                               "60");
        const QCommandLineOption scenarioOption(
            "scenario", "noisy-line, motion or both taking turns (default both).", "name", "both");
        const QCommandLineOption seedOption("seed", "Seed of the simulator (default 1).", "S", "1");
        const QCommandLineOption switchOption(
            "switch-minutes", "With both: length of each turn (default 5, or half a shorter run).",
            "T");
        const QCommandLineOption corruptOption(
            "corrupt-every",
            "Alter a byte of every N-th data message, to prove the checks (fails the run).", "N",
            "0");
        parser.addOptions({minutesOption, scenarioOption, seedOption, switchOption, corruptOption});
        parser.process(app);

        bool ok = true;
        const double minutes = parser.value(minutesOption).toDouble(&ok);
        bool seedOk = true;
        const qulonglong seed = parser.value(seedOption).toULongLong(&seedOk);
        const QString scenario = parser.value(scenarioOption);
        SoakPlan plan;
        plan.seconds = minutes * 60.0;
        plan.seed = seed;
        if (scenario == "both") {
            plan.cycle = {FindScenario("noisy-line"), FindScenario("motion")};
        } else if (scenario == "noisy-line" || scenario == "motion") {
            plan.cycle = {FindScenario(scenario.toStdString())};
        }
        plan.segmentSeconds = minutes < 10 ? plan.seconds / 2 : 300.0;
        if (parser.isSet(switchOption)) {
            bool switchOk = true;
            plan.segmentSeconds = parser.value(switchOption).toDouble(&switchOk) * 60.0;
            ok = ok && switchOk && plan.segmentSeconds > 0;
        }
        bool corruptOk = true;
        const qulonglong corruptEvery = parser.value(corruptOption).toULongLong(&corruptOk);
        if (!ok || !seedOk || !corruptOk || !(minutes > 0) || plan.cycle.empty() ||
            !plan.cycle.front()) {
            std::fprintf(stderr, "%s\n", qPrintable(parser.helpText()));
            return 2;
        }

        SoakPort port;
        std::string error;
        if (!port.Open(error)) {
            std::fprintf(stderr, "monitor_soak: %s\n", error.c_str());
            return 1;
        }
        SetMessageBoxHook([](const QString& text, const QString& caption) {
            std::printf("monitor_soak: the window says \"%s\" (%s)\n", qPrintable(text),
                        qPrintable(caption));
            std::fflush(stdout);
        });

        CMonitorDlg dlg;
        dlg.show();
        QCoreApplication::processEvents();
        dlg.OnButtonOpen();
        if (!dlg.m_comm.m_bConnected) {
            std::fprintf(stderr, "monitor_soak: the window did not open COM1 (%s)\n",
                         port.linkPath.c_str());
            return 1;
        }

        CExpectedFrames expected;
        CReadingChecker checker(dlg, expected);
        checker.CorruptEvery(corruptEvery);
        app.Watch(&dlg, &checker);
        CLineWriter writer(port.master, plan, expected);

        std::string turns;
        for (size_t i = 0; i < plan.cycle.size(); ++i) {
            char rate[64];
            std::snprintf(rate, sizeof rate, " (%.1f frames/s)", writer.SlotRate(i));
            turns += (i ? " and " : "") + std::string(plan.cycle[i]->name) + rate;
        }
        std::printf("monitor soak: %.1f min, seed %llu, %s", minutes,
                    static_cast<unsigned long long>(seed), turns.c_str());
        if (plan.cycle.size() > 1) std::printf(", taking turns every %.0f s", plan.segmentSeconds);
        std::printf("\n");
        std::fflush(stdout);

        struct sigaction sa {};
        sa.sa_handler = OnInterrupt;
        sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);

        HangGuard hangGuard;
        CpuMarks start{ClockNs(CLOCK_MONOTONIC), ClockNs(CLOCK_THREAD_CPUTIME_ID), ProcessCpuNs(),
                       0, 0};
        std::thread writerThread([&] {
            writer.Run();
            hangGuard.Arm();
        });
        clockid_t writerClock{};
        pthread_getcpuclockid(writerThread.native_handle(), &writerClock);
        auto writerCpuNs = [&] {
            timespec ts{};
            clock_gettime(writerClock, &ts);
            return static_cast<int64_t>(ts.tv_sec) * kNs + ts.tv_nsec;
        };
        start.writer = writerCpuNs();

        std::vector<RssSample> rss;
        rss.push_back({0.0, ResidentKb()});
        std::vector<long> rssEachMinute;
        CpuMarks minuteMark = start;
        int minute = 0;
        int64_t nextRssNs = start.wall + kRssSampleSeconds * kNs;
        int64_t nextChartNs = start.wall + kChartCompareNs;
        int64_t writerDoneAt = 0;
        uint64_t linkChecks = 0, linkErr = 0;
        CpuMarks end{};

        auto progress = [&](const CpuMarks& now) {
            const int64_t wall = now.wall - minuteMark.wall;
            const int64_t gui = now.gui - minuteMark.gui - (now.checks - minuteMark.checks);
            const int64_t process = now.process - minuteMark.process -
                                    (now.writer - minuteMark.writer) -
                                    (now.checks - minuteMark.checks);
            const int scenarioNow = writer.m_scenarioNow;
            std::printf(
                "minute %3d  %-10s  sent %9llu  decoded %9llu  dropped %7llu (predicted %7llu)  "
                "lost %llu  wrong %llu  in flight %zu  RSS %.1f MB  CPU process %.1f %%  GUI %.1f "
                "%%\n",
                minute,
                scenarioNow >= 0
                    ? std::string(plan.cycle[static_cast<size_t>(scenarioNow)]->name).c_str()
                    : "-",
                static_cast<unsigned long long>(writer.m_framesSent.load()),
                static_cast<unsigned long long>(checker.FramesDecoded()),
                static_cast<unsigned long long>(checker.FramesDropped()),
                static_cast<unsigned long long>(writer.m_dropsPredicted.load()),
                static_cast<unsigned long long>(checker.m_nFramesSkipped + expected.Overflowed()),
                static_cast<unsigned long long>(checker.WrongReadings()), expected.Pending(),
                static_cast<double>(rssEachMinute.back()) / 1024.0, Percent(process, wall),
                Percent(gui, wall));
            std::fflush(stdout);
            minuteMark = now;
        };
        auto marks = [&] {
            return CpuMarks{ClockNs(CLOCK_MONOTONIC), ClockNs(CLOCK_THREAD_CPUTIME_ID),
                            ProcessCpuNs(), writerCpuNs(), checker.m_nCheckCpuNs};
        };

        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            if (g_bInterrupted) writer.RequestStop();
            const int64_t now = ClockNs(CLOCK_MONOTONIC);
            if (now >= nextRssNs) {
                rss.push_back({static_cast<double>(now - start.wall) / 1e9, ResidentKb()});
                nextRssNs += kRssSampleSeconds * kNs;
            }
            // Frames never stop for a second, so the watchdog has no
            // reason to report the link dead once its start-up has passed.
            if (now - start.wall > kWatchdogStartupNs && !writer.m_done) {
                ++linkChecks;
                if (dlg.m_strLinkState == QLatin1String("Err")) ++linkErr;
            }
            if (now >= nextChartNs) {
                checker.CompareChart();
                nextChartNs += kChartCompareNs;
            }
            if (now - start.wall >= static_cast<int64_t>(minute + 1) * 60 * kNs) {
                ++minute;
                rssEachMinute.push_back(ResidentKb());
                progress(marks());
            }
            if (!writer.m_done) return;
            if (writerDoneAt == 0) writerDoneAt = now;
            if (expected.Pending() == 0 || now - writerDoneAt > kDrainNs) {
                end = marks();
                app.quit();
            }
        });
        tick.start(100);
        app.exec();
        app.Watch(nullptr, nullptr);
        checker.CompareChart();
        const int64_t closeStart = ClockNs(CLOCK_MONOTONIC);
        dlg.OnButtonClose();
        const int64_t closeNs = ClockNs(CLOCK_MONOTONIC) - closeStart;
        // Only now: CLOSE is the window's last chance to hang.
        hangGuard.Finished();
        writerThread.join();
        rss.push_back({static_cast<double>(end.wall - start.wall) / 1e9, ResidentKb()});

        // The figures.
        const int64_t wall = end.wall - start.wall;
        if (corruptEvery != 0) {
            std::printf("\n  (%llu bytes altered on purpose, every %llu data messages)\n",
                        static_cast<unsigned long long>(checker.m_nCorrupted), corruptEvery);
        }
        const int64_t checks = end.checks - start.checks;
        const int64_t gui = end.gui - start.gui - checks;
        const int64_t process = end.process - start.process - (end.writer - start.writer) - checks;
        const uint64_t sent = writer.m_framesSent;
        const uint64_t framesExpected = writer.m_framesExpected;
        const uint64_t predicted = writer.m_dropsPredicted;
        const uint64_t decoded = checker.FramesDecoded();
        const uint64_t dropped = checker.FramesDropped();
        // Every expected frame was decoded, replaced by a wrong reading
        // (counted as wrong), passed over, or never came.
        const uint64_t lost = checker.m_nFramesSkipped + expected.Pending() + expected.Overflowed();
        const uint64_t wrong = checker.WrongReadings();
        const double streamSeconds = static_cast<double>(wall) / 1e9;

        long rssMin = rss.front().kb, rssMax = rss.front().kb;
        for (const RssSample& s : rss) {
            rssMin = std::min(rssMin, s.kb);
            rssMax = std::max(rssMax, s.kb);
        }

        std::printf("\nmonitor soak summary%s\n",
                    g_bInterrupted ? " (stopped early by a signal)" : "");
        if (!writer.Error().empty()) std::printf("  LINE STALLED: %s\n", writer.Error().c_str());
        std::printf(
            "  stream              %llu bytes in %.1f s (%.1f bytes/s), %u scenario turns\n",
            static_cast<unsigned long long>(writer.m_bytesWritten.load()), streamSeconds,
            static_cast<double>(writer.m_bytesWritten.load()) / streamSeconds,
            writer.m_segments.load());
        std::printf(
            "  writes late         median %u ms, p99 %u ms, max %.1f ms (the writer's own "
            "scheduling on a shared machine)\n",
            writer.LateQuantileMs(0.5), writer.LateQuantileMs(0.99),
            static_cast<double>(writer.m_maxLateNs.load()) / 1e6);
        std::printf("  frames sent         %llu (%llu damaged on purpose by the noisy line)\n",
                    static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(sent - framesExpected));
        std::printf(
            "  frames decoded      %llu in %llu data messages (the receiver model expects %llu)\n",
            static_cast<unsigned long long>(decoded),
            static_cast<unsigned long long>(checker.m_nMessages),
            static_cast<unsigned long long>(framesExpected));
        std::printf(
            "  frames dropped      %llu by the window's framer, %llu predicted by the receiver "
            "model\n",
            static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(predicted));
        std::printf("  frames lost         %llu\n", static_cast<unsigned long long>(lost));
        std::printf(
            "  wrong readings      %llu (frames off the simulator's order %llu, unexpected %llu, "
            "displays off the reference %llu, framing disagreements %llu, chart mismatches "
            "%llu of %llu comparisons)\n",
            static_cast<unsigned long long>(wrong),
            static_cast<unsigned long long>(checker.m_nWrongFrames),
            static_cast<unsigned long long>(checker.m_nUnexpectedFrames),
            static_cast<unsigned long long>(checker.m_nDisplayMismatches),
            static_cast<unsigned long long>(checker.m_nFramingDisagreements),
            static_cast<unsigned long long>(checker.m_nChartMismatches),
            static_cast<unsigned long long>(checker.m_nChartComparisons));
        std::printf("  resident memory     start %.1f MB, min %.1f MB, max %.1f MB, end %.1f MB\n",
                    static_cast<double>(rss.front().kb) / 1024.0,
                    static_cast<double>(rssMin) / 1024.0, static_cast<double>(rssMax) / 1024.0,
                    static_cast<double>(rss.back().kb) / 1024.0);
        std::printf("  RSS each minute     ");
        for (size_t i = 0; i < rssEachMinute.size(); ++i) {
            if (i != 0 && i % 15 == 0) std::printf("\n                      ");
            std::printf("%.1f ", static_cast<double>(rssEachMinute[i]) / 1024.0);
        }
        std::printf("MB\n");
        double slope = 0;
        if (RssSlope(rss, slope)) {
            std::printf(
                "  RSS slope           %+.0f KB/h (least squares over %d s samples after the "
                "first minute)\n",
                slope, kRssSampleSeconds);
        } else {
            std::printf("  RSS slope           n/a (needs a minute of samples after the first)\n");
        }
        std::printf(
            "  CPU                 process %.2f %% of one core (line writer and checks left out), "
            "GUI thread %.2f %%; the checks took %.2f %% on the GUI thread\n",
            Percent(process, wall), Percent(gui, wall), Percent(checks, wall));
        std::printf(
            "  link state          \"Err\" at %llu of %llu looks (every 100 ms; the line is never "
            "silent, so 0 unless the window stalled for a second)\n",
            static_cast<unsigned long long>(linkErr), static_cast<unsigned long long>(linkChecks));
        std::printf("  CLOSE               %.1f ms\n", static_cast<double>(closeNs) / 1e6);

        std::vector<std::string> failures;
        if (lost != 0) failures.push_back("frames lost");
        if (wrong != 0) failures.push_back("wrong readings");
        if (dropped != predicted) failures.push_back("drops differ from the prediction");
        if (decoded != framesExpected)
            failures.push_back("decoded frames differ from the expected");
        if (!writer.Error().empty()) failures.push_back("the line stalled");
        if (writer.m_modelDisagreements != 0)
            failures.push_back("the line's bytes frame unlike the simulator said");
        if (failures.empty()) {
            std::printf("  result              PASS\n");
        } else {
            std::string why;
            for (const std::string& f : failures) why += (why.empty() ? "" : ", ") + f;
            std::printf("  result              FAIL: %s\n", why.c_str());
            rc = 1;
        }
        std::fflush(stdout);
    }
    return rc;
}
