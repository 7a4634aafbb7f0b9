// A device that sends nothing but garbage, for a minute at the line rate:
// random bytes, rich in start and end bytes, so that the framer sees
// short frames, long frames and lone end bytes all the time, but never a
// well-formed one. No frame may be decoded, no reading shown; every
// would-be frame must be dropped exactly as an independent reference of the
// frame rule drops it (so no byte was lost or invented on the way); and the
// window must answer throughout.
//
// OXIDESK_FAULT_GARBAGE_SECONDS sets the length of the run (default 60).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "e2e_support.h"
#include "fault_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"

using namespace e2e;
using namespace fault;

namespace {

constexpr int kPort = 8;
constexpr double kDefaultSeconds = 60.0;
constexpr double kWarmUpSeconds = 1.0;
constexpr long kRssToleranceKb = 2048;
// 38400 baud 8N1 is 3840 bytes a second: 64 bytes every 1/60 s.
constexpr int kChunk = 64;
constexpr std::chrono::microseconds kChunkPeriod{16667};
// Hang guards and the check interval, not speed goals.
constexpr int kRespondBoundMs = 5000;
constexpr qint64 kRespondEveryMs = 5000;
constexpr qint64 kDrainGuardMs = 20000;

double RunSeconds(bool* ok) {
    *ok = true;
    if (!qEnvironmentVariableIsSet("OXIDESK_FAULT_GARBAGE_SECONDS")) return kDefaultSeconds;
    const double s = qEnvironmentVariable("OXIDESK_FAULT_GARBAGE_SECONDS").toDouble(ok);
    *ok = *ok && s > 0.0 && s <= 3600.0;
    return s;
}

// Writes garbage into the line at the line rate until the time is up,
// never losing a byte: the reference must see exactly what the window sees.
class GarbageModule {
  public:
    GarbageModule(int master, double seconds, uint32_t seed)
        : m_master(master), m_seconds(seconds), m_rng(seed) {}

    void Start() {
        m_thread = std::thread([this] { Run(); });
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    bool Done() const { return m_bDone.load(); }
    bool WriteFailed() const { return m_bWriteFailed.load(); }
    // Valid after Join().
    const ReferenceFramer& Reference() const { return m_reference; }
    uint64_t BytesSent() const { return m_nSent; }

  private:
    uint8_t NextByte() {
        // One byte in 16 a start byte and one in 16 an end byte; the rest
        // anything. A byte that would complete a frame becomes a start
        // byte, which overruns it instead.
        const uint32_t r = m_rng();
        uint8_t b = static_cast<uint8_t>(r >> 8);
        if ((r & 0xF) == 0) b = 0xFA;
        if ((r & 0xF) == 1) b = 0xFB;
        if (m_reference.WouldComplete(b)) b = 0xFA;
        m_reference.Step(b);
        return b;
    }

    void Run() {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(m_seconds));
        auto due = start;
        uint8_t chunk[kChunk];
        while (std::chrono::steady_clock::now() < end) {
            for (uint8_t& b : chunk) b = NextByte();
            if (!WriteAll(chunk, sizeof chunk)) return;
            due += kChunkPeriod;
            std::this_thread::sleep_until(due);
        }
        // Ten plain bytes end any frame left open (by overrunning it), so
        // that the next run starts the window's framer, which lives on
        // across OPEN and CLOSE, hunting like a fresh reference.
        uint8_t tail[kPayloadSize + 1] = {};
        for (uint8_t& b : tail) m_reference.Step(b);
        WriteAll(tail, sizeof tail);
        m_bDone = true;
    }

    bool WriteAll(const uint8_t* bytes, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(m_master, bytes + done, size - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // The line is full: the window is behind. Wait, lose nothing.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else {
                m_bWriteFailed = true;
                m_bDone = true;
                return false;
            }
        }
        m_nSent += size;
        return true;
    }

    int m_master;
    double m_seconds;
    std::mt19937 m_rng;
    ReferenceFramer m_reference;
    uint64_t m_nSent = 0;
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bWriteFailed{false};
    std::thread m_thread;
};

}  // namespace

class FaultGarbageTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();

    void aMinuteOfGarbageDecodesNothing();

  private:
    // Runs garbage for seconds with the port open; false on a failed check.
    bool RunGarbage(Pty& pty, double seconds, uint32_t seed, bool checkResponses);

    std::unique_ptr<PrivateRuntime> m_runtime;
    std::unique_ptr<CMonitorDlg> m_dlg;
    QStringList m_messages;
    int m_probe = -1;
};

void FaultGarbageTest::init() {
    m_runtime = std::make_unique<PrivateRuntime>();
    QVERIFY(m_runtime->ok());
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    m_dlg = std::make_unique<CMonitorDlg>();
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

void FaultGarbageTest::cleanup() {
    m_dlg.reset();
    if (m_probe >= 0) ::close(m_probe);
    m_probe = -1;
    SetMessageBoxHook({});
    m_runtime.reset();
}

bool FaultGarbageTest::RunGarbage(Pty& pty, double seconds, uint32_t seed, bool checkResponses) {
    Click(*m_dlg, IDC_BUTTON_OPEN);
    if (m_dlg->m_comm.m_bConnected != TRUE) {
        qWarning("OPEN failed: %s", qPrintable(m_messages.value(0)));
        return false;
    }
    const uint64_t framesBefore = m_dlg->m_decoder.FramesDecoded();
    const uint64_t droppedBefore = m_dlg->m_decoder.FramesDropped();
    DeliveryRecorder deliveries(*m_dlg);

    GarbageModule module(pty.master(), seconds, seed);
    module.Start();
    QElapsedTimer sinceCheck;
    sinceCheck.start();
    int responseChecks = 0;
    bool ok = true;
    while (!module.Done()) {
        ServeEvents(20);
        if (m_dlg->m_decoder.FramesDecoded() != framesBefore) {
            qWarning("a frame was decoded from garbage");
            ok = false;
            break;
        }
        if (checkResponses && sinceCheck.elapsed() >= kRespondEveryMs) {
            if (!WindowResponds(*m_dlg, kRespondBoundMs)) {
                qWarning("the window did not answer within %d ms", kRespondBoundMs);
                ok = false;
                break;
            }
            ++responseChecks;
            sinceCheck.restart();
        }
    }
    module.Join();
    if (module.WriteFailed()) {
        qWarning("writing the garbage failed");
        ok = false;
    }
    const ReferenceFramer& reference = module.Reference();

    // Everything sent reaches the window: the line's queue runs empty and
    // the window drops what the reference drops.
    QElapsedTimer drain;
    drain.start();
    const auto queued = [this] {
        int n = 0;
        return ::ioctl(m_probe, FIONREAD, &n) == 0 ? n : -1;
    };
    while (ok && (queued() != 0 ||
                  m_dlg->m_decoder.FramesDropped() - droppedBefore < reference.Dropped())) {
        if (drain.elapsed() > kDrainGuardMs) break;
        ServeEvents(10);
    }
    const uint64_t decoded = m_dlg->m_decoder.FramesDecoded() - framesBefore;
    const uint64_t dropped = m_dlg->m_decoder.FramesDropped() - droppedBefore;
    qInfo(
        "%.1f s of garbage: %llu bytes in %d deliveries; reference: %llu frames, %llu dropped; "
        "window: %llu frames, %llu dropped; %d response checks",
        seconds, static_cast<unsigned long long>(module.BytesSent()), deliveries.Count(),
        static_cast<unsigned long long>(reference.Completed()),
        static_cast<unsigned long long>(reference.Dropped()),
        static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(dropped),
        responseChecks);
    if (reference.Completed() != 0 || decoded != 0 || dropped != reference.Dropped() ||
        reference.Dropped() == 0 || deliveries.Count() == 0) {
        ok = false;
    }
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    return ok && m_dlg->m_comm.m_bConnected == FALSE;
}

void FaultGarbageTest::aMinuteOfGarbageDecodesNothing() {
    bool valid = false;
    const double seconds = RunSeconds(&valid);
    QVERIFY2(valid, "OXIDESK_FAULT_GARBAGE_SECONDS wants seconds above 0, up to 3600");

    Pty pty(/*nonBlockingMaster=*/true);
    QVERIFY(pty.ok());
    QVERIFY(LinkPort(m_runtime->portDir(), kPort, pty.slavePath()));
    // The line's input queue, seen through a descriptor of the test's own.
    m_probe = ::open(qPrintable(pty.slavePath()), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    QVERIFY(m_probe >= 0);
    m_dlg->m_nPort = kPort;
    const QStringList shownAtStart = ShownTexts(*m_dlg);

    QVERIFY(RunGarbage(pty, kWarmUpSeconds, 1, false));
    QCoreApplication::processEvents();
    QVERIFY(WindowResponds(*m_dlg, kRespondBoundMs));
    const ProcessResources before = ProcessResources::Now();

    QElapsedTimer run;
    run.start();
    QVERIFY(RunGarbage(pty, seconds, 20240601, true));
    qInfo("garbage run took %lld ms", static_cast<long long>(run.elapsed()));
    QCoreApplication::processEvents();
    const ProcessResources after = LogResources("garbage", before);
    QString why;
    QVERIFY2(SameResources(before, after, kRssToleranceKb, &why), qPrintable(why));

    // No reading ever showed: the figures, status, wave gain and beat are
    // those of the window's start. (The link field is the watchdog's.)
    const QStringList shown = ShownTexts(*m_dlg);
    for (int i : {0, 1, 2, 3, 5}) QCOMPARE(shown[i], shownAtStart[i]);
    QCOMPARE(SignalBarValue(*m_dlg), 0);

    // The window still answers and still reads a good frame.
    QVERIFY(WindowResponds(*m_dlg, kRespondBoundMs));
    Click(*m_dlg, IDC_BUTTON_OPEN);
    QVERIFY(m_dlg->m_comm.m_bConnected == TRUE);
    QVERIFY(pty.write(FrameWithStatus(0x03)));
    QTRY_COMPARE(ShownText(*m_dlg, IDC_STATIC_HEARTRATE), QStringLiteral("72"));
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    QVERIFY(m_messages.isEmpty());
}

QTEST_MAIN(FaultGarbageTest)
#include "tst_fault_garbage.moc"
