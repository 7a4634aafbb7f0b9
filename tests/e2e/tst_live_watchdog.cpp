// The link watchdog against a real port: what each TIMER_LINK tick writes
// into the link-state field after start-up, after an OPEN that succeeded or
// failed, while the port stays silent, while batches arrive, and after CLOSE.
// The ticks are driven by hand (OnTimer), so the table is exact; the
// deliveries come from the real reader thread.
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "e2e_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"

using namespace e2e;

namespace {

constexpr int kPort = 4;
// Written before every tick so that any write the tick makes shows.
const QString kUntouched = QStringLiteral("~");

}  // namespace

class LiveWatchdogTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void ticksWriteTheLinkState_data();
    void ticksWriteTheLinkState();
    void arrivingFramesReplaceTheWatchdogText();

  private:
    QTemporaryDir m_runtime;
    QString m_portDir;
    std::unique_ptr<CMonitorDlg> m_dlg;
    QStringList m_messages;
};

void LiveWatchdogTest::initTestCase() {
    QVERIFY(m_runtime.isValid());
    m_portDir = UsePrivatePortDirectory(m_runtime);
}

void LiveWatchdogTest::init() {
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    ProgramDecoderCounters() = DecoderCounters{};
    m_dlg = std::make_unique<CMonitorDlg>();
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    // Ticks by hand only, counted from a fresh start-up phase.
    m_dlg->KillTimer(TIMER_LINK);
    m_dlg->m_watchdog.Reset();
}

void LiveWatchdogTest::cleanup() {
    m_dlg.reset();
    SetMessageBoxHook({});
}

void LiveWatchdogTest::ticksWriteTheLinkState_data() {
    QTest::addColumn<QString>("port");         // "none", "pty" or "missing"
    QTest::addColumn<int>("closeBeforeTick");  // -1: never
    QTest::addColumn<QList<int>>("deliveryBeforeTicks");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<QStringList>("writes");  // "tick text"

    QTest::newRow("no port: Close on the sixth tick, then nothing")
        << "none" << -1 << QList<int>{} << 40 << QStringList{"6 Close"};
    QTest::newRow("OPEN of a missing device: Close on the sixth tick")
        << "missing" << -1 << QList<int>{} << 40 << QStringList{"6 Close"};
    QTest::newRow("open and silent: Err on the sixth tick, then every eleventh")
        << "pty" << -1 << QList<int>{} << 40 << QStringList{"6 Err", "17 Err", "28 Err", "39 Err"};
    QTest::newRow("a batch every ten ticks keeps Err away")
        << "pty" << -1 << QList<int>{10, 20} << 40 << QStringList{"6 Err", "30 Err"};
    QTest::newRow("a batch without a frame during the start-up phase changes nothing")
        << "pty" << -1 << QList<int>{3} << 20 << QStringList{"6 Err", "17 Err"};
    QTest::newRow("CLOSE after the start-up phase: nothing more")
        << "pty" << 8 << QList<int>{} << 40 << QStringList{"6 Err"};
    QTest::newRow("CLOSE during the start-up phase: Close on the sixth tick")
        << "pty" << 3 << QList<int>{} << 40 << QStringList{"6 Close"};
}

void LiveWatchdogTest::ticksWriteTheLinkState() {
    QFETCH(QString, port);
    QFETCH(int, closeBeforeTick);
    QFETCH(QList<int>, deliveryBeforeTicks);
    QFETCH(int, ticks);
    QFETCH(QStringList, writes);

    Pty pty;
    QVERIFY(pty.ok());
    DeliveryRecorder deliveries(*m_dlg);
    if (port != QLatin1String("none")) {
        QVERIFY(LinkPort(
            m_portDir, kPort,
            port == QLatin1String("pty") ? pty.slavePath() : m_runtime.path() + "/no-such-tty"));
        m_dlg->m_nPort = kPort;
        QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_OPEN), Qt::LeftButton);
        QCOMPARE(m_dlg->m_comm.m_bConnected.load(), port == QLatin1String("pty") ? TRUE : FALSE);
        QCOMPARE(m_messages.size(), port == QLatin1String("missing") ? 1 : 0);
    }

    QStringList written;
    for (int tick = 1; tick <= ticks; ++tick) {
        if (deliveryBeforeTicks.contains(tick)) {
            // A byte that completes no frame: the batch is all there is.
            const int before = deliveries.Count();
            QVERIFY(pty.write(QByteArray(1, '\0')));
            QVERIFY(HandleDeliveriesUntil(*m_dlg, [&] { return deliveries.Count() > before; }));
            QCOMPARE(m_dlg->m_watchdog.m_nIdleTicks, 0u);
        }
        if (tick == closeBeforeTick)
            QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_CLOSE), Qt::LeftButton);
        m_dlg->m_strLinkState = kUntouched;
        m_dlg->UpdateData(false);
        m_dlg->OnTimer(TIMER_LINK);
        // The field and the member agree after every write.
        QCOMPARE(ShownText(*m_dlg, IDC_STATIC_LINK), m_dlg->m_strLinkState);
        if (m_dlg->m_strLinkState != kUntouched)
            written << QStringLiteral("%1 %2").arg(tick).arg(m_dlg->m_strLinkState);
    }
    QCOMPARE(written, writes);
    if (port == QLatin1String("pty")) QVERIFY(deliveries.Count() >= deliveryBeforeTicks.size());
}

void LiveWatchdogTest::arrivingFramesReplaceTheWatchdogText() {
    Pty pty;
    QVERIFY(pty.ok());
    QVERIFY(LinkPort(m_portDir, kPort, pty.slavePath()));
    m_dlg->m_nPort = kPort;
    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_OPEN), Qt::LeftButton);
    for (int tick = 1; tick <= 6; ++tick) m_dlg->OnTimer(TIMER_LINK);
    QCOMPARE(ShownText(*m_dlg, IDC_STATIC_LINK), QStringLiteral("Err"));

    // The next frame's arrows take the field over; the count restarts.
    m_dlg->OnTimer(TIMER_LINK);
    QCOMPARE(m_dlg->m_watchdog.m_nIdleTicks, 1u);
    QVERIFY(pty.write(FrameWithStatus(0x03)));
    QVERIFY(HandleDeliveriesUntil(*m_dlg, [&] { return m_dlg->m_decoder.FramesDecoded() == 1; }));
    QCOMPARE(ShownText(*m_dlg, IDC_STATIC_LINK), QStringLiteral("-"));
    QCOMPARE(m_dlg->m_watchdog.m_nIdleTicks, 0u);

    // Eleven silent ticks later it is "Err" again.
    for (int tick = 1; tick <= 10; ++tick) {
        m_dlg->OnTimer(TIMER_LINK);
        QCOMPARE(ShownText(*m_dlg, IDC_STATIC_LINK), QStringLiteral("-"));
    }
    m_dlg->OnTimer(TIMER_LINK);
    QCOMPARE(ShownText(*m_dlg, IDC_STATIC_LINK), QStringLiteral("Err"));
}

QTEST_MAIN(LiveWatchdogTest)
#include "tst_live_watchdog.moc"
