// The module's adapter pulled and plugged in again, fifty times, while the
// port is open: each time the device goes away and a new one appears under
// the same port name, and the readings resume from the new device without
// the operator doing anything. The link never reports, never spins, and
// leaves no descriptor or thread behind.
#include <QElapsedTimer>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "e2e_support.h"
#include "fault_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"

using namespace e2e;
using namespace fault;

namespace {

constexpr int kPort = 3;
constexpr int kCycles = 50;
constexpr int kWarmUpCycles = 2;
constexpr long kRssToleranceKb = 2048;
// The link looks for the device again about twice a second; the guard is
// for a hang only.
constexpr qint64 kResumeGuardMs = 10000;
constexpr int kRespondBoundMs = 5000;

}  // namespace

class FaultUnplugTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();

    void readingsResumeAfterEachOfFiftyReplugs();

  private:
    // Plugs a new device in under the port's name and pulls the old one.
    // Returns the milliseconds until the new device's readings showed, or
    // -1 when they never did.
    qint64 Replug(int cycle);
    // The module sends frames of heart rate bpm into whatever is plugged
    // in, every 10 ms, until the window shows it. Returns the milliseconds
    // that took, or -1 when it never did.
    qint64 SendUntilShown(int bpm);

    std::unique_ptr<PrivateRuntime> m_runtime;
    std::unique_ptr<CMonitorDlg> m_dlg;
    std::unique_ptr<Pty> m_plugged;
    QStringList m_messages;
};

void FaultUnplugTest::init() {
    m_runtime = std::make_unique<PrivateRuntime>();
    QVERIFY(m_runtime->ok());
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    m_dlg = std::make_unique<CMonitorDlg>();
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

void FaultUnplugTest::cleanup() {
    m_dlg.reset();
    m_plugged.reset();
    SetMessageBoxHook({});
    m_runtime.reset();
}

qint64 FaultUnplugTest::Replug(int cycle) {
    // Made before the old one goes, the new device never gets its number.
    auto next = std::make_unique<Pty>(/*nonBlockingMaster=*/true);
    if (!next->ok() || !LinkPort(m_runtime->portDir(), kPort, next->slavePath())) return -1;
    m_plugged->unplug();
    m_plugged = std::move(next);

    // What the module sends before the link has the new device open is
    // flushed at the open.
    return SendUntilShown(40 + cycle % 50);
}

qint64 FaultUnplugTest::SendUntilShown(int bpm) {
    const QString shown = QString::number(bpm);
    QElapsedTimer clock;
    clock.start();
    while (ShownText(*m_dlg, IDC_STATIC_HEARTRATE) != shown) {
        if (clock.elapsed() > kResumeGuardMs) return -1;
        m_plugged->write(FrameWithHeartRate(bpm));
        ServeEvents(10);
    }
    return clock.elapsed();
}

void FaultUnplugTest::readingsResumeAfterEachOfFiftyReplugs() {
    m_plugged = std::make_unique<Pty>(/*nonBlockingMaster=*/true);
    QVERIFY(m_plugged->ok());
    QVERIFY(LinkPort(m_runtime->portDir(), kPort, m_plugged->slavePath()));

    // Warm-up with the same steps; the baseline is taken with the port
    // closed, and so is the last look.
    m_dlg->m_nPort = kPort;
    Click(*m_dlg, IDC_BUTTON_OPEN);
    QVERIFY2(m_dlg->m_comm.m_bConnected == TRUE, qPrintable(m_messages.value(0)));
    for (int n = 0; n < kWarmUpCycles; ++n) QVERIFY(Replug(kCycles + n) >= 0);
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    QCoreApplication::processEvents();
    QVERIFY(WindowResponds(*m_dlg, kRespondBoundMs));
    const ProcessResources before = ProcessResources::Now();

    Click(*m_dlg, IDC_BUTTON_OPEN);
    QVERIFY2(m_dlg->m_comm.m_bConnected == TRUE, qPrintable(m_messages.value(0)));
    const ProcessResources open = ProcessResources::Now();
    QElapsedTimer run;
    run.start();
    qint64 slowest = 0;
    for (int n = 0; n < kCycles; ++n) {
        const qint64 ms = Replug(n);
        QVERIFY2(ms >= 0, qPrintable(QStringLiteral("cycle %1: no readings from the new device "
                                                    "within %2 ms; heart rate shows '%3'")
                                         .arg(n)
                                         .arg(kResumeGuardMs)
                                         .arg(ShownText(*m_dlg, IDC_STATIC_HEARTRATE))));
        slowest = std::max(slowest, ms);
        // As far as the operator is concerned the link never closed.
        QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    }
    qInfo("%d unplug and replug cycles in %lld ms, slowest resume %lld ms", kCycles,
          static_cast<long long>(run.elapsed()), static_cast<long long>(slowest));

    // With the port still open: one reader, one device, as after the OPEN.
    const ProcessResources stillOpen = LogResources("replug cycles, port open", open);
    QString why;
    QVERIFY2(SameResources(open, stillOpen, kRssToleranceKb, &why), qPrintable(why));

    Click(*m_dlg, IDC_BUTTON_CLOSE);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    QCoreApplication::processEvents();
    const ProcessResources after = LogResources("replug cycles, port closed", before);
    QVERIFY2(SameResources(before, after, kRssToleranceKb, &why), qPrintable(why));

    QVERIFY(WindowResponds(*m_dlg, kRespondBoundMs));
    // OPEN and CLOSE work as ever on the device plugged in last.
    Click(*m_dlg, IDC_BUTTON_OPEN);
    QVERIFY2(m_dlg->m_comm.m_bConnected == TRUE, qPrintable(m_messages.value(0)));
    QVERIFY(SendUntilShown(99) >= 0);
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    QVERIFY(m_messages.isEmpty());
}

QTEST_MAIN(FaultUnplugTest)
#include "tst_fault_unplug.moc"
