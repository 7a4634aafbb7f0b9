// OPEN and CLOSE, two hundred times over, while the real simulator streams
// at the line rate: every CLOSE ends the reader and gives the port back, a
// batch still queued at CLOSE does nothing, and after the run the process
// holds what it held before and the window still works.
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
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

constexpr int kSimPort = 9;
constexpr int kCycles = 200;
constexpr int kWarmUpCycles = 3;
// Resident memory may wander a little with the allocator's caches; a leak
// per cycle would pass this within the run.
constexpr long kRssToleranceKb = 2048;
// Hang guards only.
constexpr int kFramesGuardMs = 10000;
constexpr int kRespondBoundMs = 5000;

// Processes events until at least count more frames are decoded.
bool DecodesMoreFrames(CMonitorDlg& dlg, uint64_t count) {
    const uint64_t target = dlg.m_decoder.FramesDecoded() + count;
    QElapsedTimer clock;
    clock.start();
    while (dlg.m_decoder.FramesDecoded() < target) {
        if (clock.elapsed() > kFramesGuardMs) return false;
        ServeEvents(5);
    }
    return true;
}

}  // namespace

class FaultOpenCloseTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();

    void openCloseCyclesWhileTheSimulatorStreams();

  private:
    bool OpenSimPort();

    std::unique_ptr<PrivateRuntime> m_runtime;
    std::unique_ptr<CMonitorDlg> m_dlg;
    QStringList m_messages;
};

void FaultOpenCloseTest::init() {
    m_runtime = std::make_unique<PrivateRuntime>();
    QVERIFY(m_runtime->ok());
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    m_dlg = std::make_unique<CMonitorDlg>();
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

void FaultOpenCloseTest::cleanup() {
    m_dlg.reset();
    SetMessageBoxHook({});
    m_runtime.reset();
}

bool FaultOpenCloseTest::OpenSimPort() {
    m_dlg->m_nPort = kSimPort;
    Click(*m_dlg, IDC_BUTTON_OPEN);
    return m_messages.isEmpty() && m_dlg->m_comm.m_bConnected == TRUE;
}

void FaultOpenCloseTest::openCloseCyclesWhileTheSimulatorStreams() {
    const QString program = QStringLiteral(OXIDESK_SIM_PATH);
    QVERIFY(QFileInfo(program).isExecutable());
    // --seconds bounds the simulator should this test die without ending it.
    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(program,
              {QStringLiteral("--port"), QString::number(kSimPort), QStringLiteral("--line-rate"),
               QStringLiteral("--quiet"), QStringLiteral("--seconds"), QStringLiteral("600")});
    QVERIFY(sim.waitForStarted());
    const QString link = m_runtime->portDir() + QStringLiteral("/com%1").arg(kSimPort);
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(link).isSymLink(),
                              qPrintable(QString::fromLocal8Bit(sim.readAll())), 20000);

    // Warm-up: the first runs make what the process keeps for good (the
    // sound device, fonts, the allocator's arenas, cached thread stacks).
    for (int i = 0; i < kWarmUpCycles; ++i) {
        QVERIFY2(OpenSimPort(), qPrintable(m_messages.value(0)));
        QVERIFY(DecodesMoreFrames(*m_dlg, 20));
        Click(*m_dlg, IDC_BUTTON_CLOSE);
    }
    QVERIFY(WindowResponds(*m_dlg, kRespondBoundMs));
    const ProcessResources before = ProcessResources::Now();

    QElapsedTimer clock;
    clock.start();
    int streamedCycles = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        QVERIFY2(OpenSimPort(),
                 qPrintable(QStringLiteral("cycle %1: %2").arg(cycle).arg(m_messages.value(0))));
        // Every other cycle lets frames arrive first; the others close at
        // once, racing the first batch.
        if (cycle % 2 == 0) {
            QVERIFY2(DecodesMoreFrames(*m_dlg, 1),
                     qPrintable(QStringLiteral("cycle %1").arg(cycle)));
            ++streamedCycles;
        } else {
            QCoreApplication::processEvents();
        }
        Click(*m_dlg, IDC_BUTTON_CLOSE);
        QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
        // A batch that was still queued at CLOSE is stale: it decodes nothing.
        const uint64_t atClose = m_dlg->m_decoder.FramesDecoded();
        QCoreApplication::processEvents();
        QCOMPARE(m_dlg->m_decoder.FramesDecoded(), atClose);
    }
    qInfo("%d OPEN/CLOSE cycles (%d with frames) in %lld ms", kCycles, streamedCycles,
          static_cast<long long>(clock.elapsed()));

    QCoreApplication::processEvents();
    const ProcessResources after = LogResources("OPEN/CLOSE cycles", before);
    QString why;
    QVERIFY2(SameResources(before, after, kRssToleranceKb, &why), qPrintable(why));

    // The window goes on: it answers, and OPEN brings plausible readings.
    QVERIFY(WindowResponds(*m_dlg, kRespondBoundMs));
    QVERIFY(OpenSimPort());
    QVERIFY(DecodesMoreFrames(*m_dlg, 50));
    bool ok = false;
    const int heartRate = ShownText(*m_dlg, IDC_STATIC_HEARTRATE).toInt(&ok);
    QVERIFY2(ok && heartRate >= 40 && heartRate <= 120,
             qPrintable(ShownText(*m_dlg, IDC_STATIC_HEARTRATE)));
    const int spo2 = ShownText(*m_dlg, IDC_STATIC_SPO2).toInt(&ok);
    QVERIFY2(ok && spo2 >= 85 && spo2 <= 100, qPrintable(ShownText(*m_dlg, IDC_STATIC_SPO2)));
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    QVERIFY(m_messages.isEmpty());

    // The simulator never noticed anything wrong.
    QVERIFY(sim.state() == QProcess::Running);
    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
    QVERIFY2(sim.exitStatus() == QProcess::NormalExit && sim.exitCode() == 0,
             qPrintable(QString::fromLocal8Bit(sim.readAll())));
}

QTEST_MAIN(FaultOpenCloseTest)
#include "tst_fault_open_close.moc"
