// The data path end to end: bytes written into a pseudo-terminal that the
// window opened with OPEN come out as texts, a signal bar, a chart step, a
// beat mark and a beep. A second group hands batches to OnCommData directly
// through the link ring, where the split of bytes into batches is exact.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "e2e_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"

using namespace e2e;

namespace {

constexpr int kPort = 3;

const QStringList kWorkedExampleTexts = {"72", "98", "Measuring", "3", "-", "((O))"};

// Green as a screen of any colour depth shows the trace pen's colour.
bool IsGreen(QRgb pixel) {
    return qRed(pixel) < 16 && qGreen(pixel) > 240 && qBlue(pixel) < 16;
}

// Bounding box of the green pixels of a panels image, in client coordinates.
QRect GreenBounds(const QImage& panels) {
    QRect box;
    const QPoint origin = CChartSurface::Area().topLeft();
    for (int y = 0; y < panels.height(); ++y)
        for (int x = 0; x < panels.width(); ++x)
            if (IsGreen(panels.pixel(x, y)))
                box = box.united(QRect(origin + QPoint(x, y), QSize(1, 1)));
    return box;
}

// Records the regions the window itself repaints.
class PaintRecorder : public QObject {
  public:
    explicit PaintRecorder(QWidget& w) : m_widget(w) { w.installEventFilter(this); }
    ~PaintRecorder() override { m_widget.removeEventFilter(this); }
    QList<QRegion> regions;

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == &m_widget && e->type() == QEvent::Paint)
            regions.append(static_cast<QPaintEvent*>(e)->region());
        return QObject::eventFilter(watched, e);
    }

  private:
    QWidget& m_widget;
};

}  // namespace

class LiveDataTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void workedExampleReachesEveryField();
    void deliveryWithoutAFrameOnlyResetsTheIdleCount();
    void twoBeatFramesInOneWriteBeepOncePerDelivery();
    void soundOffSilencesFromTheClickOn();
    void typingInThePortComboOutlastsArrivingFrames();
    void aStepRepaintsOnlyWhatItTouched();

    void batchesHandedOverDirectly_data();
    void batchesHandedOverDirectly();

  private:
    void showWindow();
    void openOn(const Pty& pty);

    QTemporaryDir m_runtime;
    QString m_portDir;
    std::unique_ptr<CMonitorDlg> m_dlg;
    QStringList m_messages;
};

void LiveDataTest::initTestCase() {
    QVERIFY(m_runtime.isValid());
    m_portDir = UsePrivatePortDirectory(m_runtime);
    QVERIFY(m_portDir.startsWith(m_runtime.path()));
    // The window beeps with the file beside its executable; the build puts
    // one beside this suite too.
    QVERIFY(QFile::exists(CMonitorDlg::GetModuleDir() + QLatin1String(kBeepFileName)));
}

void LiveDataTest::init() {
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    // As at program start: the arrows begin at "-", no hold running.
    ProgramDecoderCounters() = DecoderCounters{};
    m_dlg = std::make_unique<CMonitorDlg>();
}

void LiveDataTest::cleanup() {
    m_dlg.reset();
    SetMessageBoxHook({});
}

void LiveDataTest::showWindow() {
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    // The watchdog has suites of its own; here its start-up "Err" would race
    // the arrows.
    m_dlg->KillTimer(TIMER_LINK);
}

void LiveDataTest::openOn(const Pty& pty) {
    QVERIFY(pty.ok());
    QVERIFY(LinkPort(m_portDir, kPort, pty.slavePath()));
    showWindow();
    m_dlg->m_nPort = kPort;
    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_OPEN), Qt::LeftButton);
    QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.value(0)));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
}

void LiveDataTest::workedExampleReachesEveryField() {
    Pty pty;
    openOn(pty);
    DeliveryRecorder deliveries(*m_dlg);

    const QByteArray bytes = WorkedExampleBytes();
    QVERIFY(pty.write(bytes));
    // All 14 bytes handed over, and nothing else run meanwhile: the beat
    // timer cannot have cleared the mark yet.
    QVERIFY(HandleDeliveriesUntil(
        *m_dlg, [&] { return m_dlg->m_decoder.BytesTaken() == uint64_t(bytes.size()); }));

    QCOMPARE(m_dlg->m_decoder.FramesDecoded(), uint64_t(1));
    QCOMPARE(m_dlg->m_decoder.FramesDropped(), uint64_t(0));
    QCOMPARE(m_dlg->m_decoder.BytesPending(), 0u);
    QCOMPARE(ShownTexts(*m_dlg), kWorkedExampleTexts);
    QCOMPARE(SignalBarValue(*m_dlg), 5);
    QVERIFY(m_dlg->IsTimerRunning(TIMER_BEAT));
    QCOMPARE(BeepCalls(*m_dlg), 1);
    QCOMPARE(m_dlg->m_beepPlayer.PlayedCount(), 1);
    QVERIFY(deliveries.Count() >= 1);

    // One chart step, exactly as the chart geometry computes it: wave 1234
    // is height 44, so the first step runs from (14, 119) down to y 165.
    QCOMPARE(m_dlg->m_chart.m_nChartX, 15u);
    QCOMPARE(m_dlg->m_chart.m_nChartPrevY, 165);
    CChartSurface expected;
    ChartState state;
    expected.PaintStep(ComputeChartStep(state, 1234));
    QCOMPARE(PanelsOf(m_dlg->m_chartSurface), PanelsOf(expected));
    // And on the screen.
    const QImage shown = GrabPanels(*m_dlg);
    QVERIFY(LooksTheSame(shown, PanelsOf(expected)));
    const QRect green = GreenBounds(shown);
    QVERIFY2(QRect(QPoint(13, 117), QPoint(16, 167)).contains(green),
             qPrintable(QStringLiteral("green at %1,%2 %3x%4")
                            .arg(green.x())
                            .arg(green.y())
                            .arg(green.width())
                            .arg(green.height())));
    QVERIFY(green.height() >= 165 - 119);

    // The mark goes out about 100 ms after the batch; nothing else changes.
    QTRY_COMPARE(ShownText(*m_dlg, IDC_STATIC_BEAT), QString());
    QVERIFY(!m_dlg->IsTimerRunning(TIMER_BEAT));
    QStringList withoutMark = kWorkedExampleTexts;
    withoutMark.last() = QString();
    QCOMPARE(ShownTexts(*m_dlg), withoutMark);
    QCOMPARE(BeepCalls(*m_dlg), 1);
    // Repaints since then have not wiped the trace.
    m_dlg->repaint();
    QVERIFY(LooksTheSame(GrabPanels(*m_dlg), PanelsOf(expected)));
}

void LiveDataTest::deliveryWithoutAFrameOnlyResetsTheIdleCount() {
    Pty pty;
    openOn(pty);
    DeliveryRecorder deliveries(*m_dlg);
    const QStringList textsBefore = ShownTexts(*m_dlg);
    const QImage panelsBefore = GrabPanels(*m_dlg);
    const int barBefore = SignalBarValue(*m_dlg);

    // The first part of a frame: nothing to decode yet, but the link is alive.
    m_dlg->m_watchdog.m_nIdleTicks = 7;
    QVERIFY(pty.write(QByteArray::fromHex("fa12340072")));
    QVERIFY(HandleDeliveriesUntil(*m_dlg, [&] { return m_dlg->m_watchdog.m_nIdleTicks == 0; }));
    QVERIFY(HandleDeliveriesUntil(*m_dlg, [&] { return m_dlg->m_decoder.BytesTaken() == 5; }));
    QCOMPARE(m_dlg->m_decoder.FramesDecoded(), uint64_t(0));
    QCOMPARE(ShownTexts(*m_dlg), textsBefore);
    QCOMPARE(SignalBarValue(*m_dlg), barBefore);
    QCOMPARE(m_dlg->m_chart.m_nChartX, kChartFirstX);
    QCOMPARE(GrabPanels(*m_dlg), panelsBefore);
    QVERIFY(!m_dlg->IsTimerRunning(TIMER_BEAT));
    QCOMPARE(BeepCalls(*m_dlg), 0);
    const int partDeliveries = deliveries.Count();
    QVERIFY(partDeliveries >= 1);

    // The rest of it decodes in a later delivery, and its beat arms the
    // timer and the beep at the end of that delivery.
    QVERIFY(pty.write(QByteArray::fromHex("0098050343fb")));
    QVERIFY(HandleDeliveriesUntil(*m_dlg, [&] { return m_dlg->m_decoder.BytesTaken() == 11; }));
    QCOMPARE(m_dlg->m_decoder.FramesDecoded(), uint64_t(1));
    const auto deltas = deliveries.Deltas();
    QVERIFY(deltas.size() > partDeliveries);
    for (int i = 0; i < partDeliveries; ++i) QCOMPARE(deltas[i].frames, uint64_t(0));
    QCOMPARE(ShownTexts(*m_dlg), kWorkedExampleTexts);
    QVERIFY(m_dlg->IsTimerRunning(TIMER_BEAT));
    QCOMPARE(BeepCalls(*m_dlg), 1);
}

void LiveDataTest::twoBeatFramesInOneWriteBeepOncePerDelivery() {
    Pty pty;
    openOn(pty);
    DeliveryRecorder deliveries(*m_dlg);

    // One write; the link may still hand it over in more than one batch.
    const QByteArray bytes = FrameWithStatus(0x43) + FrameWithStatus(0x43);
    QVERIFY(pty.write(bytes));
    QVERIFY(HandleDeliveriesUntil(
        *m_dlg, [&] { return m_dlg->m_decoder.BytesTaken() == uint64_t(bytes.size()); }));
    QCOMPARE(m_dlg->m_decoder.FramesDecoded(), uint64_t(2));
    QCOMPARE(m_dlg->m_chart.m_nChartX, kChartFirstX + 2);

    // Every delivery that decoded a beat frame beeped once, however many it
    // decoded; the others did not beep.
    uint64_t frames = 0;
    for (const auto& d : deliveries.Deltas()) {
        QCOMPARE(d.beeps, d.frames > 0 ? 1 : 0);
        frames += d.frames;
    }
    QCOMPARE(frames, uint64_t(2));
    QCOMPARE(ShownText(*m_dlg, IDC_STATIC_BEAT), QStringLiteral("((O))"));
}

void LiveDataTest::soundOffSilencesFromTheClickOn() {
    Pty pty;
    openOn(pty);
    auto* soundOff = qobject_cast<QCheckBox*>(m_dlg->GetDlgItem(IDC_CHECK_SOUNDOFF));

    QTest::mouseClick(soundOff, Qt::LeftButton);
    QVERIFY(soundOff->isChecked());
    // A refresh from a timer before the next batch does not undo the click.
    m_dlg->OnTimer(TIMER_BEAT);
    QVERIFY(soundOff->isChecked());

    QVERIFY(pty.write(FrameWithStatus(0x43)));
    QVERIFY(HandleDeliveriesUntil(*m_dlg, [&] { return m_dlg->m_decoder.FramesDecoded() == 1; }));
    QCOMPARE(ShownText(*m_dlg, IDC_STATIC_BEAT), QStringLiteral("((O))"));
    QVERIFY(m_dlg->IsTimerRunning(TIMER_BEAT));
    QCOMPARE(BeepCalls(*m_dlg), 0);
    QVERIFY(soundOff->isChecked());

    // Unticked, the next beat sounds again.
    QTest::mouseClick(soundOff, Qt::LeftButton);
    QVERIFY(!soundOff->isChecked());
    QVERIFY(pty.write(FrameWithStatus(0x43)));
    QVERIFY(HandleDeliveriesUntil(*m_dlg, [&] { return m_dlg->m_decoder.FramesDecoded() == 2; }));
    QCOMPARE(BeepCalls(*m_dlg), 1);
}

void LiveDataTest::typingInThePortComboOutlastsArrivingFrames() {
    Pty pty;
    openOn(pty);
    QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
    m_dlg->m_ctlPort->setFocus();
    QTRY_VERIFY(m_dlg->m_ctlPort->hasFocus());
    m_dlg->m_ctlPort->lineEdit()->selectAll();
    QTest::keyClicks(m_dlg->m_ctlPort, QStringLiteral("com"));

    // A batch reads the controls back and refreshes them once per frame.
    QVERIFY(pty.write(FrameWithStatus(0x43) + FrameWithStatus(0x43)));
    QVERIFY(HandleDeliveriesUntil(*m_dlg, [&] { return m_dlg->m_decoder.FramesDecoded() == 2; }));
    QCOMPARE(ShownText(*m_dlg, IDC_STATIC_HEARTRATE), QStringLiteral("72"));
    QCOMPARE(m_dlg->m_ctlPort->currentText(), QStringLiteral("com"));
    QTest::keyClicks(m_dlg->m_ctlPort, QStringLiteral("5"));
    QCOMPARE(m_dlg->m_ctlPort->currentText(), QStringLiteral("com5"));
    QVERIFY(m_messages.isEmpty());
}

void LiveDataTest::aStepRepaintsOnlyWhatItTouched() {
    Pty pty;
    openOn(pty);
    // A first frame without a beat sets the texts a repeat leaves alone.
    QVERIFY(pty.write(FrameWithStatus(0x03)));
    QVERIFY(HandleDeliveriesUntil(*m_dlg, [&] { return m_dlg->m_decoder.FramesDecoded() == 1; }));
    QCOMPARE(ShownText(*m_dlg, IDC_STATIC_STATUS), QStringLiteral("Measuring"));
    QTest::qWait(200);  // let that frame's repaints go out

    PaintRecorder paints(*m_dlg);
    ChartState next = m_dlg->m_chart;
    const ChartStep step = ComputeChartStep(next, 1234);
    const QStringList texts = ShownTexts(*m_dlg);
    QVERIFY(pty.write(FrameWithStatus(0x03)));
    QVERIFY(HandleDeliveriesUntil(*m_dlg, [&] { return m_dlg->m_decoder.FramesDecoded() == 2; }));
    QCOMPARE(ShownTexts(*m_dlg), texts);
    QVERIFY(paints.regions.isEmpty());  // nothing is drawn on the screen during the batch
    QTRY_VERIFY(!paints.regions.isEmpty());

    // Only the columns of the step: its erase column and segment, with the
    // pens' width around them.
    const int left = std::min(step.traceFrom.x, step.eraseFrom.x) - kChartPenWidth;
    const int right = std::max(step.traceTo.x, step.eraseTo.x) + kChartPenWidth;
    const QRect stepArea(QPoint(left, kUpperPanel.top), QPoint(right, kUpperPanel.bottom));
    for (const QRegion& region : paints.regions)
        QVERIFY2(stepArea.contains(region.boundingRect()),
                 qPrintable(QStringLiteral("repainted %1,%2 %3x%4")
                                .arg(region.boundingRect().x())
                                .arg(region.boundingRect().y())
                                .arg(region.boundingRect().width())
                                .arg(region.boundingRect().height())));
}

// ---- Batches handed to OnCommData directly ------------------------------------

void LiveDataTest::batchesHandedOverDirectly_data() {
    QTest::addColumn<QList<QByteArray>>("batches");
    QTest::addColumn<QList<int>>("counts");  // m_dwRxCount per batch; -1: its size
    QTest::addColumn<QList<int>>("frames");  // frames each batch decodes
    QTest::addColumn<QList<int>>("beeps");   // beeps each batch asks for
    QTest::addColumn<QList<int>>("left");    // bytes each batch leaves in the link ring
    QTest::addColumn<int>("bar");            // the signal bar at the end

    const QByteArray beat = FrameWithStatus(0x43);
    const QByteArray plain = FrameWithStatus(0x03);
    const QByteArray worked = WorkedExampleBytes();
    QTest::newRow("worked example in one batch")
        << QList<QByteArray>{worked} << QList<int>{-1} << QList<int>{1} << QList<int>{1}
        << QList<int>{0} << 5;
    QTest::newRow("two beat frames in one batch")
        << QList<QByteArray>{beat + beat} << QList<int>{-1} << QList<int>{2} << QList<int>{1}
        << QList<int>{0} << 5;
    QTest::newRow("a beat frame, then a plain one, in one batch")
        << QList<QByteArray>{beat + plain} << QList<int>{-1} << QList<int>{2} << QList<int>{1}
        << QList<int>{0} << 5;
    QTest::newRow("count beyond the bytes in the ring")
        << QList<QByteArray>{worked} << QList<int>{20} << QList<int>{1} << QList<int>{1}
        << QList<int>{0} << 5;
    QTest::newRow("count short of the bytes in the ring")
        << QList<QByteArray>{worked, QByteArray()} << QList<int>{5, 9} << QList<int>{0, 1}
        << QList<int>{0, 1} << QList<int>{9, 0} << 5;
    QTest::newRow("frame split over two batches")
        << QList<QByteArray>{worked.left(5), worked.mid(5)} << QList<int>{-1, -1}
        << QList<int>{0, 1} << QList<int>{0, 1} << QList<int>{0, 0} << 5;
    QTest::newRow("no frame at all")
        << QList<QByteArray>{QByteArray::fromHex("0007fbfa")} << QList<int>{-1} << QList<int>{0}
        << QList<int>{0} << QList<int>{0} << 0;
    QTest::newRow("overlong frame")
        << QList<QByteArray>{QByteArray::fromHex("fafa123400720098050343fb")} << QList<int>{-1}
        << QList<int>{0} << QList<int>{0} << QList<int>{0} << 0;
    QTest::newRow("beat bit without a finger")
        << QList<QByteArray>{FrameWithStatus(0x41)} << QList<int>{-1} << QList<int>{1}
        << QList<int>{0} << QList<int>{0} << 5;
    QTest::newRow("signal level 11 fills the bar")
        << QList<QByteArray>{Frame(QByteArray::fromHex("123400720098110343"))} << QList<int>{-1}
        << QList<int>{1} << QList<int>{1} << QList<int>{0} << 10;
    QTest::newRow("signal nibble above 9 fills the bar")
        << QList<QByteArray>{Frame(QByteArray::fromHex("1234007200980c0343"))} << QList<int>{-1}
        << QList<int>{1} << QList<int>{1} << QList<int>{0} << 10;
}

void LiveDataTest::batchesHandedOverDirectly() {
    QFETCH(QList<QByteArray>, batches);
    QFETCH(QList<int>, counts);
    QFETCH(QList<int>, frames);
    QFETCH(QList<int>, beeps);
    QFETCH(QList<int>, left);
    QFETCH(int, bar);
    showWindow();

    CComm& comm = m_dlg->m_comm;
    for (qsizetype i = 0; i < batches.size(); ++i) {
        const QStringList textsBefore = ShownTexts(*m_dlg);
        const QImage panelsBefore = GrabPanels(*m_dlg);
        const uint32_t chartXBefore = m_dlg->m_chart.m_nChartX;
        const uint64_t framesBefore = m_dlg->m_decoder.FramesDecoded();
        const int beepsBefore = BeepCalls(*m_dlg);
        m_dlg->KillTimer(TIMER_BEAT);
        m_dlg->m_watchdog.m_nIdleTicks = 7;

        LoadLinkBatch(comm, batches[i],
                      counts[i] < 0 ? uint32_t(batches[i].size()) : uint32_t(counts[i]));
        QCOMPARE(m_dlg->OnCommData(kPort, 0), intptr_t(1));

        QCOMPARE(m_dlg->m_decoder.FramesDecoded() - framesBefore, uint64_t(frames[i]));
        QCOMPARE(BeepCalls(*m_dlg) - beepsBefore, beeps[i]);
        QCOMPARE(m_dlg->IsTimerRunning(TIMER_BEAT), beeps[i] > 0);
        const uint32_t unread = (comm.m_nRxWrite % CComm::kRxRingSize + CComm::kRxRingSize -
                                 comm.m_nRxRead % CComm::kRxRingSize) %
                                CComm::kRxRingSize;
        QCOMPARE(unread, uint32_t(left[i]));
        QCOMPARE(m_dlg->m_decoder.BytesPending(), 0u);
        QCOMPARE(m_dlg->m_watchdog.m_nIdleTicks, 0u);
        QCOMPARE(m_dlg->m_chart.m_nChartX, chartXBefore + uint32_t(frames[i]));
        if (frames[i] == 0) {
            QCOMPARE(ShownTexts(*m_dlg), textsBefore);
            QCOMPARE(GrabPanels(*m_dlg), panelsBefore);
        } else {
            QVERIFY(GrabPanels(*m_dlg) != panelsBefore);
        }
    }
    QCOMPARE(SignalBarValue(*m_dlg), bar);
}

QTEST_MAIN(LiveDataTest)
#include "tst_live_data.moc"
