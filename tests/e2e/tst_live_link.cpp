// The live link's life around the window: CLOSE while frames stream in,
// and a device that disappears and comes back under the same port name
// (by hand, and by the simulator's own unplug scenario).
#include <unistd.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "e2e_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"

using namespace e2e;

namespace {

constexpr int kPort = 5;
constexpr int kSimPort = 6;
// A hang guard, not a speed goal: CLOSE joins the reader within about
// 100 ms, and a second means it hung.
constexpr qint64 kCloseBoundMs = 1000;

QString LinkText(const CMonitorDlg& dlg) {
    return ShownText(dlg, IDC_STATIC_LINK);
}

}  // namespace

class LiveLinkTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void closeWhileFramesStreamReturnsPromptly();
    void survivesAnUnplugUnderTheSamePortName();
    void survivesTheSimulatorsUnplug();

  private:
    void open(int port);

    QTemporaryDir m_runtime;
    QString m_portDir;
    std::unique_ptr<CMonitorDlg> m_dlg;
    QStringList m_messages;
};

void LiveLinkTest::initTestCase() {
    QVERIFY(m_runtime.isValid());
    m_portDir = UsePrivatePortDirectory(m_runtime);
}

void LiveLinkTest::init() {
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    m_dlg = std::make_unique<CMonitorDlg>();
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

void LiveLinkTest::cleanup() {
    m_dlg.reset();
    SetMessageBoxHook({});
}

void LiveLinkTest::open(int port) {
    m_dlg->m_nPort = static_cast<uint8_t>(port);
    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_OPEN), Qt::LeftButton);
    QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.value(0)));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
}

void LiveLinkTest::closeWhileFramesStreamReturnsPromptly() {
    Pty pty(/*nonBlockingMaster=*/true);
    QVERIFY(pty.ok());
    QVERIFY(LinkPort(m_portDir, kPort, pty.slavePath()));
    open(kPort);

    // Faster than the line rate, so the reader is nearly always waiting on
    // a delivery when CLOSE comes.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        QByteArray burst;
        for (int i = 0; i < 8; ++i) burst += FrameWithStatus(0x43);
        while (!stop) {
            (void)!::write(pty.master(), burst.constData(), static_cast<size_t>(burst.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    qint64 slowest = 0;
    for (int round = 0; round < 5; ++round) {
        const uint64_t before = m_dlg->m_decoder.FramesDecoded();
        QTRY_VERIFY(m_dlg->m_decoder.FramesDecoded() >= before + 50);
        QVERIFY(IsArrows(LinkText(*m_dlg)));

        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_CLOSE), Qt::LeftButton);
        const qint64 elapsed = clock.elapsed();
        slowest = std::max(slowest, elapsed);
        QVERIFY2(elapsed < kCloseBoundMs,
                 qPrintable(QStringLiteral("CLOSE took %1 ms").arg(elapsed)));
        QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);

        // Nothing is decoded after CLOSE: a batch still queued for the window
        // was cancelled with its delivery.
        const uint64_t atClose = m_dlg->m_decoder.FramesDecoded();
        QCoreApplication::processEvents();
        QCOMPARE(m_dlg->m_decoder.FramesDecoded(), atClose);

        // The window goes on: its timers run and OPEN works again.
        m_dlg->SetTimer(TIMER_BEAT, 100);
        QTRY_VERIFY(!m_dlg->IsTimerRunning(TIMER_BEAT));
        QCOMPARE(m_dlg->m_decoder.FramesDecoded(), atClose);
        open(kPort);
    }
    stop = true;
    writer.join();
    qInfo("slowest CLOSE while streaming: %lld ms", static_cast<long long>(slowest));
    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_CLOSE), Qt::LeftButton);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    QVERIFY(m_messages.isEmpty());
}

void LiveLinkTest::survivesAnUnplugUnderTheSamePortName() {
    auto first = std::make_unique<Pty>(true);
    QVERIFY(first->ok());
    QVERIFY(LinkPort(m_portDir, kPort, first->slavePath()));
    open(kPort);

    // The module: one frame every 20 ms into whichever device is plugged in.
    Pty* plugged = first.get();
    QTimer module;
    connect(&module, &QTimer::timeout, this, [&] {
        if (plugged) plugged->write(FrameWithStatus(0x03));
    });
    module.start(20);

    QTRY_VERIFY(m_dlg->m_watchdog.m_nLinkLatch != 0);  // the start-up "Err" is behind us
    QTRY_VERIFY(IsArrows(LinkText(*m_dlg)));

    // A new device under the same name, then the old one goes away. Made in
    // this order, the new device never takes the old one's number.
    auto second = std::make_unique<Pty>(true);
    QVERIFY(second->ok());
    QVERIFY(LinkPort(m_portDir, kPort, second->slavePath()));
    plugged = nullptr;
    first->unplug();

    QTRY_COMPARE_WITH_TIMEOUT(LinkText(*m_dlg), QStringLiteral("Err"), 10000);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    const uint64_t atErr = m_dlg->m_decoder.FramesDecoded();

    plugged = second.get();
    QTRY_VERIFY_WITH_TIMEOUT(
        m_dlg->m_decoder.FramesDecoded() > atErr + 5 && IsArrows(LinkText(*m_dlg)), 10000);
    QVERIFY(m_messages.isEmpty());
    module.stop();
    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_CLOSE), Qt::LeftButton);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
}

void LiveLinkTest::survivesTheSimulatorsUnplug() {
#ifndef OXIDESK_SIM_PATH
    QSKIP("oxidesk-sim is not part of this build");
#else
    const QString program = QStringLiteral(OXIDESK_SIM_PATH);
    QVERIFY(QFileInfo(program).isExecutable());
    // 4 s of frames, 2 s unplugged, then frames again; --seconds bounds the
    // run should this test die without ending it.
    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(program,
              {QStringLiteral("--port"), QString::number(kSimPort), QStringLiteral("--scenario"),
               QStringLiteral("unplug"), QStringLiteral("--seconds"), QStringLiteral("30")});
    QVERIFY(sim.waitForStarted());
    const QString link = m_portDir + QStringLiteral("/com%1").arg(kSimPort);
    QTRY_VERIFY2(QFileInfo(link).isSymLink(), qPrintable(QString::fromLocal8Bit(sim.readAll())));
    open(kSimPort);

    QTRY_VERIFY(m_dlg->m_watchdog.m_nLinkLatch != 0);
    QTRY_VERIFY_WITH_TIMEOUT(IsArrows(LinkText(*m_dlg)), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(LinkText(*m_dlg), QStringLiteral("Err"), 15000);
    const uint64_t atErr = m_dlg->m_decoder.FramesDecoded();
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    QTRY_VERIFY_WITH_TIMEOUT(
        m_dlg->m_decoder.FramesDecoded() > atErr + 5 && IsArrows(LinkText(*m_dlg)), 15000);
    QVERIFY(m_messages.isEmpty());

    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_CLOSE), Qt::LeftButton);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    const QString output = QString::fromLocal8Bit(sim.readAll());
    QVERIFY2(sim.exitCode() == 0, qPrintable(output));
#endif
}

QTEST_MAIN(LiveLinkTest)
#include "tst_live_link.moc"
