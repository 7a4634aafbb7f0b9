// CLOSE while the link's reader waits for the window to take a batch: the
// window's thread is busy, so the batch is posted but not handled when
// CLOSE comes. Five hundred times over, CLOSE must cancel the delivery,
// end the reader and return; the stale batch must decode nothing when it
// finally reaches the window; and the next OPEN must show only new bytes.
// Destroying the window in the same state must be as clean.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QtTest>
#include <chrono>
#include <memory>
#include <thread>

#include "e2e_support.h"
#include "fault_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"

using namespace e2e;
using namespace fault;

namespace {

constexpr int kPort = 4;
constexpr int kCloses = 500;
constexpr int kDestructions = 20;
constexpr int kWarmUpCycles = 5;
constexpr long kRssToleranceKb = 2048;
// Hang guards only: CLOSE joins the reader within about 100 ms.
constexpr qint64 kCloseGuardMs = 2000;
constexpr int kDeliveryGuardMs = 10000;
constexpr int kRespondBoundMs = 5000;

// Spins on the window's own thread, handling nothing, until pred() holds.
template <class Pred>
bool BusyUntil(Pred pred, int guardMs) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > guardMs) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The first frame of the edge-case examples: heart rate 120, SpO2 97.
QByteArray NewReadingFrame() {
    return Frame(QByteArray::fromHex("000001200097101213"));
}

}  // namespace

class FaultPendingCloseTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();

    void closesWhileADeliveryIsPending();
    void destroysTheWindowWhileADeliveryIsPending();

  private:
    bool Open(CMonitorDlg& dlg);

    std::unique_ptr<PrivateRuntime> m_runtime;
    QStringList m_messages;
};

void FaultPendingCloseTest::init() {
    m_runtime = std::make_unique<PrivateRuntime>();
    QVERIFY(m_runtime->ok());
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
}

void FaultPendingCloseTest::cleanup() {
    SetMessageBoxHook({});
    m_runtime.reset();
}

bool FaultPendingCloseTest::Open(CMonitorDlg& dlg) {
    dlg.m_nPort = kPort;
    Click(dlg, IDC_BUTTON_OPEN);
    return m_messages.isEmpty() && dlg.m_comm.m_bConnected == TRUE;
}

void FaultPendingCloseTest::closesWhileADeliveryIsPending() {
    Pty pty(/*nonBlockingMaster=*/true);
    QVERIFY(pty.ok());
    QVERIFY(LinkPort(m_runtime->portDir(), kPort, pty.slavePath()));
    auto dlg = std::make_unique<ProbedMonitorDlg>();
    dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    DeliveryRecorder deliveries(*dlg);

    // One cycle: OPEN, a frame on the line, the reader takes it and posts
    // it while this thread is busy, then CLOSE. Returns CLOSE's time.
    const auto cycle = [&](int n) -> qint64 {
        if (!Open(*dlg)) {
            qWarning("cycle %d: OPEN failed: %s", n, qPrintable(m_messages.value(0)));
            return -1;
        }
        const int begun = dlg->DeliveriesBegun();
        if (!pty.write(FrameWithStatus(0x43))) return -1;
        if (!BusyUntil([&] { return dlg->DeliveriesBegun() > begun; }, kDeliveryGuardMs)) {
            qWarning("cycle %d: the reader never began a delivery", n);
            return -1;
        }
        // The reader posts right after it begins; give it that moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QElapsedTimer clock;
        clock.start();
        Click(*dlg, IDC_BUTTON_CLOSE);
        return clock.elapsed();
    };

    for (int n = 0; n < kWarmUpCycles; ++n) QVERIFY(cycle(n) >= 0);
    QCoreApplication::processEvents();
    QVERIFY(WindowResponds(*dlg, kRespondBoundMs));
    const ProcessResources before = ProcessResources::Now();

    QElapsedTimer run;
    run.start();
    qint64 slowest = 0;
    for (int n = 0; n < kCloses; ++n) {
        const int seen = deliveries.Count();
        const uint64_t frames = dlg->m_decoder.FramesDecoded();
        const qint64 closeMs = cycle(n);
        QVERIFY2(closeMs >= 0, qPrintable(QStringLiteral("cycle %1").arg(n)));
        QVERIFY2(closeMs < kCloseGuardMs,
                 qPrintable(QStringLiteral("cycle %1: CLOSE took %2 ms").arg(n).arg(closeMs)));
        slowest = std::max(slowest, closeMs);
        QCOMPARE(dlg->m_comm.m_bConnected.load(), FALSE);
        // The posted batch arrives after CLOSE, once, and decodes nothing.
        QCOMPARE(deliveries.Count(), seen);
        QCoreApplication::processEvents();
        QCOMPARE(deliveries.Count(), seen + 1);
        QCOMPARE(dlg->m_decoder.FramesDecoded(), frames);
    }
    qInfo("%d CLOSEs with a delivery pending in %lld ms, slowest CLOSE %lld ms", kCloses,
          static_cast<long long>(run.elapsed()), static_cast<long long>(slowest));

    const ProcessResources after = LogResources("CLOSE with a delivery pending", before);
    QString why;
    QVERIFY2(SameResources(before, after, kRssToleranceKb, &why), qPrintable(why));

    // The window answers, and the next OPEN shows the new reading only:
    // no byte of a cancelled batch comes back.
    QVERIFY(WindowResponds(*dlg, kRespondBoundMs));
    QVERIFY(Open(*dlg));
    const uint64_t frames = dlg->m_decoder.FramesDecoded();
    QVERIFY(pty.write(NewReadingFrame()));
    QTRY_VERIFY(dlg->m_decoder.FramesDecoded() > frames);
    QCOMPARE(dlg->m_decoder.FramesDecoded(), frames + 1);
    QCOMPARE(ShownText(*dlg, IDC_STATIC_HEARTRATE), QStringLiteral("120"));
    QCOMPARE(ShownText(*dlg, IDC_STATIC_SPO2), QStringLiteral("97"));
    Click(*dlg, IDC_BUTTON_CLOSE);
    QVERIFY(m_messages.isEmpty());
}

void FaultPendingCloseTest::destroysTheWindowWhileADeliveryIsPending() {
    Pty pty(/*nonBlockingMaster=*/true);
    QVERIFY(pty.ok());
    QVERIFY(LinkPort(m_runtime->portDir(), kPort, pty.slavePath()));
    // The line's input queue, seen through a descriptor of the test's own:
    // empty again once the window's reader has taken the frame.
    const int probe = ::open(qPrintable(pty.slavePath()), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    QVERIFY(probe >= 0);
    const auto queued = [probe] {
        int n = 0;
        return ::ioctl(probe, FIONREAD, &n) == 0 ? n : -1;
    };

    // The plain window: its own destructor closes the link.
    const auto round = [&](int n) -> qint64 {
        auto dlg = std::make_unique<CMonitorDlg>();
        dlg->show();
        if (!QTest::qWaitForWindowExposed(dlg.get()) || !Open(*dlg)) {
            qWarning("window %d: %s", n, qPrintable(m_messages.value(0)));
            return -1;
        }
        if (!pty.write(FrameWithStatus(0x43))) return -1;
        if (!BusyUntil([&] { return queued() == 0; }, kDeliveryGuardMs)) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QElapsedTimer clock;
        clock.start();
        dlg.reset();
        const qint64 ms = clock.elapsed();
        // The batch posted to the window that went is dropped with it.
        QCoreApplication::processEvents();
        return ms;
    };

    for (int n = 0; n < kWarmUpCycles; ++n) QVERIFY(round(n) >= 0);
    const ProcessResources before = ProcessResources::Now();
    qint64 slowest = 0;
    QElapsedTimer run;
    run.start();
    for (int n = 0; n < kDestructions; ++n) {
        const qint64 ms = round(n);
        QVERIFY2(ms >= 0, qPrintable(QStringLiteral("window %1").arg(n)));
        QVERIFY2(ms < kCloseGuardMs,
                 qPrintable(QStringLiteral("window %1: destruction took %2 ms").arg(n).arg(ms)));
        slowest = std::max(slowest, ms);
    }
    qInfo("%d windows destroyed with a delivery pending in %lld ms, slowest %lld ms", kDestructions,
          static_cast<long long>(run.elapsed()), static_cast<long long>(slowest));
    // The probe descriptor is open for both looks.
    const ProcessResources after = LogResources("window destroyed with a delivery pending", before);
    ::close(probe);
    QString why;
    QVERIFY2(SameResources(before, after, kRssToleranceKb, &why), qPrintable(why));
    QVERIFY(m_messages.isEmpty());
}

QTEST_MAIN(FaultPendingCloseTest)
#include "tst_fault_pending_close.moc"
