// The screen is brought up to date at most once per display refresh, and
// what it shows then is what it would show had every frame had a refresh of
// its own: a burst of frames arriving between two refreshes leaves exactly
// the chart, texts and bar that drawing them one by one leaves. What is
// compared is the screen itself (the platform's copy of the window, as the
// last flush left it), not a fresh rendering of the widgets.
#include <QTemporaryDir>
#include <QtTest>

#include "e2e_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"

using namespace e2e;

namespace {

constexpr int kPort = 3;

uint8_t Bcd(int value) {
    return static_cast<uint8_t>(((value / 10) << 4) | (value % 10));
}

// A frame with the given wave value, heart rate, signal level and status;
// SpO2 98 and wave gain 3.
QByteArray ReadingFrame(int wave, int heartRate, int signal, uint8_t status) {
    const uint8_t payload[9] = {Bcd(wave / 100),
                                Bcd(wave % 100),
                                Bcd(heartRate / 100),
                                Bcd(heartRate % 100),
                                0x00,
                                0x98,
                                Bcd(signal),
                                0x03,
                                status};
    return Frame(QByteArray(reinterpret_cast<const char*>(payload), sizeof payload));
}

// What the window shows once the screen has caught up.
struct Shown {
    QStringList texts;
    int bar = -1;
    QImage screen;  // the whole window as last flushed
    QImage panelsOnScreen;
    QImage surface;
};

}  // namespace

class LiveRefreshTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanup();

    void burstLeavesWhatOneByOneLeaves_data();
    void burstLeavesWhatOneByOneLeaves();

  private:
    enum class Arrival { OneByOne, BurstAfterQuiet, BurstRightAfterRefresh };
    void Run(const QList<QByteArray>& frames, const ChartState& start, Arrival arrival,
             Shown& shown);

    QTemporaryDir m_runtime;
};

void LiveRefreshTest::initTestCase() {
    QVERIFY(m_runtime.isValid());
    UsePrivatePortDirectory(m_runtime);
    SetMessageBoxHook([](const QString& text, const QString&) { qWarning() << text; });
}

void LiveRefreshTest::cleanup() {
    ProgramDecoderCounters() = DecoderCounters{};
}

void LiveRefreshTest::Run(const QList<QByteArray>& frames, const ChartState& start, Arrival arrival,
                          Shown& shown) {
    ProgramDecoderCounters() = DecoderCounters{};
    CMonitorDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    dlg.KillTimer(TIMER_LINK);
    dlg.m_chart = start;
    const int periodMs = int(dlg.m_refreshPacer.PeriodNs() / 1000000) + 1;
    const auto caughtUp = [&] {
        // Nothing held, and nothing left for Qt to ask for.
        QCoreApplication::processEvents();
        return !dlg.m_refreshPacer.IsHolding();
    };
    const auto deliver = [&](const QByteArray& bytes) {
        LoadLinkBatch(dlg.m_comm, bytes, uint32_t(bytes.size()));
        dlg.OnCommData(kPort, 0);
        // The mark would go out 100 ms later in either run; what is compared
        // is the moment the frames are on the screen.
        dlg.KillTimer(TIMER_BEAT);
    };
    QTest::qWait(2 * periodMs);
    QTRY_VERIFY_WITH_TIMEOUT(caughtUp(), 5000);

    uint64_t before = dlg.m_refreshPacer.Refreshes();
    switch (arrival) {
        case Arrival::OneByOne:
            for (const QByteArray& frame : frames) {
                const uint64_t refreshes = dlg.m_refreshPacer.Refreshes();
                deliver(frame);
                QTRY_VERIFY_WITH_TIMEOUT(dlg.m_refreshPacer.Refreshes() > refreshes && caughtUp(),
                                         5000);
            }
            break;
        case Arrival::BurstAfterQuiet:
        case Arrival::BurstRightAfterRefresh: {
            if (arrival == Arrival::BurstRightAfterRefresh) {
                // A refresh now, so that the burst's request has to wait for
                // the next one.
                dlg.update(CChartSurface::UpperPanel());
                QTRY_VERIFY_WITH_TIMEOUT(dlg.m_refreshPacer.Refreshes() > before && caughtUp(),
                                         5000);
                before = dlg.m_refreshPacer.Refreshes();
            }
            QElapsedTimer burst;
            burst.start();
            for (const QByteArray& frame : frames) deliver(frame);
            const int64_t periods = burst.nsecsElapsed() / dlg.m_refreshPacer.PeriodNs();
            const uint64_t during = dlg.m_refreshPacer.Refreshes() - before;
            // After a quiet spell the first delivery goes to the screen at
            // once; the rest of the burst waits for the next refresh. A
            // burst slower than a refresh (a sanitizer build) may have its
            // refreshes in the middle, but never more than one per period.
            const uint64_t atOnce = arrival == Arrival::BurstAfterQuiet ? 1 : 0;
            if (periods == 0)
                QCOMPARE(during, atOnce);
            else
                QVERIFY(during <= atOnce + uint64_t(periods));
            break;
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(dlg.m_refreshPacer.Refreshes() > before && caughtUp(), 5000);
    // Settle: a stray later refresh would show the same again.
    QTest::qWait(2 * periodMs);
    shown.texts = ShownTexts(dlg);
    shown.bar = SignalBarValue(dlg);
    shown.screen = ScreenOf(dlg);
    shown.panelsOnScreen = PanelsOnScreen(dlg);
    shown.surface = PanelsOf(dlg.m_chartSurface);
    dlg.OnDestroy();
}

void LiveRefreshTest::burstLeavesWhatOneByOneLeaves_data() {
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<uint32_t>("startX");
    QTest::addColumn<int>("startHeight");

    QList<QByteArray> varied;
    for (int i = 0; i < 6; ++i)
        varied << ReadingFrame(300 + 700 * i, 70 + i, 3 + i, i == 2 ? 0x43 : 0x03);
    QTest::newRow("six frames, every field changing, a beat among them")
        << varied << kChartFirstX + 20 << 10;

    QList<QByteArray> steady;
    for (int i = 0; i < 5; ++i) steady << ReadingFrame(2000, 72, 5, 0x03);
    QTest::newRow("repeats of one frame") << steady << kChartFirstX + 200 << 72;

    QList<QByteArray> swing;
    for (int i = 0; i < 8; ++i) swing << ReadingFrame(i % 2 ? 6000 : 100, 80, 7, 0x03);
    QTest::newRow("across the end of the upper panel") << swing << kChartLowerX - 4 << 150;
    QTest::newRow("across the wrap to the upper panel") << swing << kChartWrapX - 4 << 5;

    QList<QByteArray> many;
    for (int i = 0; i < 40; ++i) many << ReadingFrame((i * 397) % 6500, 60 + i % 3, i % 11, 0x03);
    QTest::newRow("forty frames, a tenth of a second at the line rate")
        << many << kChartFirstX << 0;
}

void LiveRefreshTest::burstLeavesWhatOneByOneLeaves() {
    QFETCH(QList<QByteArray>, frames);
    QFETCH(uint32_t, startX);
    QFETCH(int, startHeight);
    ChartState start;
    start.m_nChartX = startX;
    start.g_nWaveHeight = startHeight;

    Shown oneByOne;
    Run(frames, start, Arrival::OneByOne, oneByOne);
    if (QTest::currentTestFailed()) return;
    QVERIFY(!oneByOne.screen.isNull());
    // The screen's panels hold every step the surface holds.
    QVERIFY(LooksTheSame(oneByOne.panelsOnScreen, oneByOne.surface));

    for (const Arrival arrival : {Arrival::BurstAfterQuiet, Arrival::BurstRightAfterRefresh}) {
        Shown burst;
        Run(frames, start, arrival, burst);
        if (QTest::currentTestFailed()) return;
        QVERIFY(!burst.screen.isNull());
        QCOMPARE(burst.texts, oneByOne.texts);
        QCOMPARE(burst.bar, oneByOne.bar);
        QCOMPARE(burst.surface, oneByOne.surface);
        QCOMPARE(burst.screen, oneByOne.screen);
    }
}

QTEST_MAIN(LiveRefreshTest)
#include "tst_live_refresh.moc"
