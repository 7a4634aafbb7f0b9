// The main window without a port: its template, the state it starts in,
// fonts and colours, the bindings, the port combo and the keys that end it.
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"

namespace {

// One captured message-box call: the text and the caption it was shown with.
struct Message {
    QString text;
    QString caption;
};

// Returns nullptr when the control is missing or is not a QLabel; callers dereference it directly.
QLabel* Label(const CMonitorDlg& dlg, int id) {
    return qobject_cast<QLabel*>(dlg.GetDlgItem(id));
}

// Checks are tried in this order: group box title, button text, label text. Any other widget, such
// as the combo or the progress bar, yields an empty string, which is what the "" template rows
// expect.
QString ControlText(QWidget* w) {
    if (auto* box = qobject_cast<QGroupBox*>(w)) return box->title();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    return QString();
}

}  // namespace

// Each test gets a fresh window and message list from init, so no state carries between tests.
class MonitorDlgTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();

    void controlsFollowTheTemplate_data();
    void controlsFollowTheTemplate();
    void windowIsFixedWithTemplateCaption();
    void chartPanelsLieInsideTheirFrames();
    void startsInItsInitialState();
    void displayFontsMatchTheirCells_data();
    void displayFontsMatchTheirCells();
    void readingsHaveTheirColours();
    void chartPanelsAreBlackAtStart();

    void watchdogWritesCloseWithNoPortOpen();
    void beatTimerClearsTheMark();
    void settingARunningTimerRestartsIt();

    void refreshReappliesThePortText_data();
    void refreshReappliesThePortText();
    void refreshAfterAChangeBehindItsBack_data();
    void refreshAfterAChangeBehindItsBack();
    void typingIsNeverOverwritten();
    void soundOffClickSurvivesARefresh();
    void readBackTakesEveryControl();

    void pickingFromTheListSetsThePort_data();
    void pickingFromTheListSetsThePort();
    void typedPortIsParsedWhenTheComboLosesFocus_data();
    void typedPortIsParsedWhenTheComboLosesFocus();
    void typingAloneLeavesThePortAlone();
    void enterInTheComboCommitsWithoutClosing();

    void keysThatEndTheWindow_data();
    void keysThatEndTheWindow();
    void enterOnAButtonPressesIt();

  private:
    void showWindow();

    std::unique_ptr<CMonitorDlg> m_dlg;
    QList<Message> m_messages;
};

void MonitorDlgTest::init() {
    m_messages.clear();
    // The hook takes the place of real message boxes. Each call is appended here, so tests can
    // count messages and read their text without a blocking box.
    SetMessageBoxHook([this](const QString& text, const QString& caption) {
        m_messages.append({text, caption});
    });
    m_dlg = std::make_unique<CMonitorDlg>();
}

void MonitorDlgTest::cleanup() {
    // The window is destroyed before the hook is cleared, so any message it shows while being torn
    // down still lands in m_messages.
    m_dlg.reset();
    SetMessageBoxHook({});
}

void MonitorDlgTest::showWindow() {
    m_dlg->show();
    // QVERIFY in a helper returns only from the helper; the failure is still recorded against the
    // calling test.
    QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
}

// ---- Template ---------------------------------------------------------------

void MonitorDlgTest::controlsFollowTheTemplate_data() {
    QTest::addColumn<int>("place");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("rect");

    // Pixels for base units of 6 x 16: x * 1.5 (rounded down), y * 2.
    QTest::newRow("1 SpO2 group") << 1 << -1 << "QGroupBox"
                                  << "SpO2" << QRect(157, 574, 125, 100);
    // id -1 marks the groups and frames, which carry no control id of their own. Worked example
    // for CLOSE: x 583 matches 389 units (389 × 1.5 = 583.5, rounded down), and y 634 is 317 × 2.
    QTest::newRow("2 HEART RATE group") << 2 << -1 << "QGroupBox"
                                        << "HEART RATE" << QRect(10, 572, 126, 102);
    QTest::newRow("3 CLOSE") << 3 << 1006 << "QPushButton"
                             << "CLOSE" << QRect(583, 634, 84, 28);
    QTest::newRow("4 OPEN") << 4 << 1007 << "QPushButton"
                            << "OPEN" << QRect(583, 596, 84, 30);
    QTest::newRow("5 EXIT") << 5 << 2 << "QPushButton"
                            << "EXIT" << QRect(681, 626, 76, 36);
    // The combo's height of 114 is its dropped-down height, not the closed box.
    QTest::newRow("6 port combo") << 6 << 1009 << "QComboBox"
                                  << "" << QRect(487, 574, 75, 114);
    QTest::newRow("7 heart rate") << 7 << 1010 << "QLabel"
                                  << "Static" << QRect(10, 590, 125, 82);
    QTest::newRow("8 SpO2") << 8 << 1013 << "QLabel"
                            << "Static" << QRect(154, 592, 128, 80);
    QTest::newRow("9 STATUS group") << 9 << -1 << "QGroupBox"
                                    << "STATUS" << QRect(289, 574, 183, 100);
    QTest::newRow("10 status") << 10 << 1017 << "QLabel"
                               << "Static" << QRect(298, 604, 167, 48);
    QTest::newRow("11 BAR group") << 11 << -1 << "QGroupBox"
                                  << "BAR" << QRect(679, 428, 78, 188);
    QTest::newRow("12 WAVE_GAIN group") << 12 << -1 << "QGroupBox"
                                        << "WAVE_GAIN" << QRect(583, 510, 84, 78);
    QTest::newRow("13 wave gain") << 13 << 1018 << "QLabel"
                                  << "Static" << QRect(591, 532, 69, 42);
    // The signal bar is a QProgressBar; ControlText gives it no text.
    QTest::newRow("14 signal bar") << 14 << 1019 << "QProgressBar"
                                   << "" << QRect(687, 448, 66, 160);
    QTest::newRow("15 link-state frame") << 15 << -1 << "QGroupBox"
                                         << "" << QRect(490, 628, 72, 34);
    QTest::newRow("16 link state") << 16 << 1020 << "QLabel"
                                   << "Static" << QRect(496, 640, 60, 16);
    QTest::newRow("17 beat mark") << 17 << 1027 << "QLabel"
                                  << "Static" << QRect(589, 446, 65, 32);
    QTest::newRow("18 BEEP group") << 18 << -1 << "QGroupBox"
                                   << "BEEP" << QRect(583, 428, 81, 56);
    QTest::newRow("19 upper chart frame") << 19 << -1 << "QGroupBox"
                                          << "" << QRect(10, 14, 752, 200);
    QTest::newRow("20 lower chart frame") << 20 << -1 << "QGroupBox"
                                          << "" << QRect(10, 222, 752, 200);
    QTest::newRow("21 SOUND OFF") << 21 << 1028 << "QCheckBox"
                                  << "SOUND OFF" << QRect(586, 486, 77, 18);
}

void MonitorDlgTest::controlsFollowTheTemplate() {
    QFETCH(int, place);
    QFETCH(int, id);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QRect, rect);

    // Places count from 1 in template order.
    QWidget* w = m_dlg->TemplateItem(place);
    QVERIFY(w);
    QCOMPARE(w->property("controlId").toInt(), id);
    // The exact class name is compared, so a subclass of the expected kind fails the row.
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), kind);
    QCOMPARE(ControlText(w), text);
    // isVisibleTo judges visibility relative to the dialog, so this holds before the window is
    // ever shown.
    QVERIFY(w->isVisibleTo(m_dlg.get()));

    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        // The template's height includes the dropped-down list.
        QCOMPARE(QRect(combo->x(), combo->y(), combo->width(),
                       combo->property("dropDownHeight").toInt()),
                 rect);
        // The closed combo is shorter than its dropped-down height.
        QVERIFY(combo->height() < rect.height());
        QVERIFY(combo->isEditable());
        QCOMPARE(combo->insertPolicy(), QComboBox::NoInsert);
        // Eleven entries: the SELECT PORT prompt at index 0, then COM1 to COM10 at indexes 1 to
        // 10.
        QCOMPARE(combo->count(), 11);
        QCOMPARE(combo->itemText(0), QStringLiteral("SELECT PORT"));
        for (int n = 1; n <= 10; ++n) QCOMPARE(combo->itemText(n), QStringLiteral("COM%1").arg(n));
    } else {
        QCOMPARE(w->geometry(), rect);
    }
    // Only titled group boxes must centre their title; untitled frames are not checked.
    if (auto* box = qobject_cast<QGroupBox*>(w); box && !text.isEmpty()) {
        QCOMPARE(box->alignment(), Qt::AlignHCenter);
    }
    // SOUND OFF is a two-state box, matching the 0/1 m_bSoundOff field.
    if (auto* box = qobject_cast<QCheckBox*>(w)) QVERIFY(!box->isTristate());
}

void MonitorDlgTest::windowIsFixedWithTemplateCaption() {
    QCOMPARE(m_dlg->windowTitle(), QStringLiteral("MODULE TEST PROGRAM"));
    QCOMPARE(m_dlg->minimumSize(), QSize(766, 684));
    QCOMPARE(m_dlg->maximumSize(), QSize(766, 684));
    const Qt::WindowFlags flags = m_dlg->windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // The window has a close box but no minimize or maximize button.
    QVERIFY(flags & Qt::WindowCloseButtonHint);

    // The tab order is the template's: CLOSE, OPEN, EXIT, the combo, SOUND OFF.
    QList<QWidget*> chain;
    // The loop walks the focus chain from CLOSE and keeps only direct children that accept Tab
    // focus. It stops once five are gathered, so labels and group boxes are skipped.
    for (QWidget* w = m_dlg->GetDlgItem(IDC_BUTTON_CLOSE); chain.size() < 5;
         w = w->nextInFocusChain()) {
        if (w->focusPolicy() & Qt::TabFocus && w->parentWidget() == m_dlg.get()) chain.append(w);
    }
    const QList<QWidget*> expected = {
        m_dlg->GetDlgItem(IDC_BUTTON_CLOSE), m_dlg->GetDlgItem(IDC_BUTTON_OPEN),
        m_dlg->GetDlgItem(IDCANCEL), m_dlg->GetDlgItem(IDC_COMBO_PORT),
        m_dlg->GetDlgItem(IDC_CHECK_SOUNDOFF)};
    QCOMPARE(chain, expected);
}

void MonitorDlgTest::chartPanelsLieInsideTheirFrames() {
    // Whatever base units the installed template font gives, the layout's
    // frames hold the panels the chart paints.
    const DialogBaseUnits units = CMonitorDlg::BaseUnits();
    // ChartFitsFrames checks the chart's panels against the frames the layout derives from the
    // given base units.
    QVERIFY(CMonitorDlg::ChartFitsFrames(units));
    // The true flag asks for proper containment: each panel must lie strictly inside its frame
    // without touching its edges.
    QVERIFY(m_dlg->TemplateItem(19)->geometry().contains(QRect(14, 25, 745, 185), true));
    QVERIFY(m_dlg->TemplateItem(20)->geometry().contains(QRect(14, 233, 745, 185), true));
    // The drawn base units are the fallback; they are what this machine uses
    // unless the template font itself fits.
    QVERIFY(CMonitorDlg::ChartFitsFrames({6, 16}));
    // Base units of 6 x 14 make the frames too short for the panels.
    QVERIFY(!CMonitorDlg::ChartFitsFrames({6, 14}));
}

void MonitorDlgTest::startsInItsInitialState() {
    showWindow();
    CMonitorDlg& dlg = *m_dlg;
    // The window starts on port 1. The combo shows COM1 at index 1, and m_strPort holds the same
    // text.
    QCOMPARE(int(dlg.m_nPort), 1);
    QCOMPARE(dlg.m_ctlPort->currentIndex(), 1);
    QCOMPARE(dlg.m_ctlPort->currentText(), QStringLiteral("COM1"));
    QCOMPARE(dlg.m_strPort, QStringLiteral("COM1"));
    QCOMPARE(Label(dlg, IDC_STATIC_HEARTRATE)->text(), QStringLiteral("---"));
    QCOMPARE(Label(dlg, IDC_STATIC_SPO2)->text(), QStringLiteral("---"));
    QCOMPARE(Label(dlg, IDC_STATIC_STATUS)->text(), QStringLiteral("------"));
    QCOMPARE(Label(dlg, IDC_STATIC_WAVEGAIN)->text(), QStringLiteral("-"));
    QCOMPARE(Label(dlg, IDC_STATIC_LINK)->text(), QStringLiteral(" "));
    QCOMPARE(Label(dlg, IDC_STATIC_BEAT)->text(), QStringLiteral(" "));
    QCOMPARE(dlg.m_ctlSignalBar->minimum(), 0);
    QCOMPARE(dlg.m_ctlSignalBar->maximum(), 10);
    QCOMPARE(dlg.m_ctlSignalBar->value(), 0);
    QVERIFY(!qobject_cast<QCheckBox*>(dlg.GetDlgItem(IDC_CHECK_SOUNDOFF))->isChecked());
    QCOMPARE(dlg.m_bSoundOff, 0);
    QCOMPARE(dlg.focusWidget(), dlg.GetDlgItem(IDC_BUTTON_CLOSE));
    // The link watchdog timer runs from the start; the beat timer runs only once something sets
    // it.
    QVERIFY(dlg.IsTimerRunning(TIMER_LINK));
    QVERIFY(!dlg.IsTimerRunning(TIMER_BEAT));
    // The chart's x cursor starts at 14, the left edge of the upper panel (14, 25, 745, 185).
    QCOMPARE(dlg.m_chart.m_nChartX, 14u);
    QCOMPARE(dlg.m_chart.m_nChartPrevY, 119);
    QCOMPARE(dlg.m_decoder.BytesPending(), 0u);
    QCOMPARE(int(dlg.m_decoder.Framer().m_bInFrame), 0);
    // m_bConnected is an atomic, read with load(), and starts FALSE.
    QCOMPARE(dlg.m_comm.m_bConnected.load(), FALSE);
    QVERIFY(!dlg.windowIcon().isNull());
    QVERIFY(m_messages.isEmpty());
}

void MonitorDlgTest::displayFontsMatchTheirCells_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("cellHeight");
    QTest::addColumn<int>("averageWidth");
    QTest::newRow("heart rate: large 68/29") << IDC_STATIC_HEARTRATE << 68 << 29;
    QTest::newRow("SpO2: large 68/29") << IDC_STATIC_SPO2 << 68 << 29;
    QTest::newRow("wave gain: medium 54/22") << IDC_STATIC_WAVEGAIN << 54 << 22;
    QTest::newRow("status: small 20/10") << IDC_STATIC_STATUS << 20 << 10;
    QTest::newRow("link state: small 20/10") << IDC_STATIC_LINK << 20 << 10;
    QTest::newRow("beat: small 20/10") << IDC_STATIC_BEAT << 20 << 10;
}

void MonitorDlgTest::displayFontsMatchTheirCells() {
    QFETCH(int, id);
    QFETCH(int, cellHeight);
    QFETCH(int, averageWidth);
    showWindow();
    const QFontMetrics fm(m_dlg->GetDlgItem(id)->font());
    // QVERIFY2 prints the measured height when the ±1 tolerance is exceeded.
    QVERIFY2(qAbs(fm.height() - cellHeight) <= 1, qPrintable(QString::number(fm.height())));
    QVERIFY2(qAbs(fm.averageCharWidth() - averageWidth) <= 1,
             qPrintable(QString::number(fm.averageCharWidth())));
}

void MonitorDlgTest::readingsHaveTheirColours() {
    showWindow();
    // Digits, so the strokes are thick enough to hold pure colour pixels.
    m_dlg->m_strHeartRate = QStringLiteral("88");
    // The fields are set directly, then pushed into the controls by UpdateData(false).
    m_dlg->m_strSpO2 = QStringLiteral("88");
    m_dlg->m_strStatus = QStringLiteral("88888");
    m_dlg->UpdateData(false);
    // The grab covers the whole window, so a control's geometry in window coordinates indexes the
    // image directly.
    const QImage image = m_dlg->grab().toImage();

    // Counts pixels in the control's rectangle whose RGB exactly matches colour, with alpha masked
    // off. The bottom and right edges are included.
    const auto count = [&](int id, QRgb colour) {
        const QRect r = m_dlg->GetDlgItem(id)->geometry();
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                n += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
        return n;
    };
    // Heart rate is drawn in dark green and SpO2 in pure blue, and neither colour leaks into the
    // other reading.
    const QRgb green = qRgb(0, 128, 0), blue = qRgb(0, 0, 255);
    QVERIFY(count(IDC_STATIC_HEARTRATE, green) > 50);
    QCOMPARE(count(IDC_STATIC_HEARTRATE, blue), 0);
    QVERIFY(count(IDC_STATIC_SPO2, blue) > 50);
    QCOMPARE(count(IDC_STATIC_SPO2, green), 0);
    // Everything else keeps the default text colour.
    const QColor text = m_dlg->palette().color(QPalette::WindowText);
    // The status digits match the palette's WindowText exactly, and no green or blue pixel appears
    // there.
    QVERIFY(count(IDC_STATIC_STATUS, text.rgb()) > 20);
    QCOMPARE(count(IDC_STATIC_STATUS, green) + count(IDC_STATIC_STATUS, blue), 0);
}

void MonitorDlgTest::chartPanelsAreBlackAtStart() {
    showWindow();
    const QImage image = m_dlg->grab().toImage();
    // The points are corners and a centre of the two panels. The bottom-right corner of the upper
    // panel is (14 + 745 − 1, 25 + 185 − 1) = (758, 209); that of the lower panel is (758, 233 +
    // 185 − 1) = (758, 417).
    for (const QPoint p :
         {QPoint(14, 25), QPoint(758, 209), QPoint(380, 120), QPoint(14, 233), QPoint(758, 417)})
        QCOMPARE(image.pixel(p) & 0xFFFFFF, 0u);
    // The strip between the panels and the margins are not painted.
    QVERIFY((image.pixel(380, 221) & 0xFFFFFF) != 0u);
    // Point (380, 221) lies between the upper panel's bottom at 209 and the lower panel's top at
    // 233. Point (12, 120) lies left of the panels' edge at 14.
    QVERIFY((image.pixel(12, 120) & 0xFFFFFF) != 0u);
}

// ---- Timers -------------------------------------------------------------------

void MonitorDlgTest::watchdogWritesCloseWithNoPortOpen() {
    // With no port open, the first watchdog tick writes Close into the link label and the bound
    // field, and leaves the latch at 0xAA.
    showWindow();
    QTRY_COMPARE(Label(*m_dlg, IDC_STATIC_LINK)->text(), QStringLiteral("Close"));
    QCOMPARE(m_dlg->m_strLinkState, QStringLiteral("Close"));
    QCOMPARE(m_dlg->m_watchdog.m_nLinkLatch, 0xAA);
}

void MonitorDlgTest::beatTimerClearsTheMark() {
    showWindow();
    // The mark is pushed into its label, then the 100 ms beat timer is set. The first compare runs
    // before any tick can fire.
    m_dlg->m_strBeat = QStringLiteral("((O))");
    m_dlg->UpdateData(false);
    m_dlg->SetTimer(TIMER_BEAT, 100);
    QCOMPARE(Label(*m_dlg, IDC_STATIC_BEAT)->text(), QStringLiteral("((O))"));
    QTRY_COMPARE(Label(*m_dlg, IDC_STATIC_BEAT)->text(), QString());
    // After clearing the mark, the beat timer stops itself.
    QVERIFY(!m_dlg->IsTimerRunning(TIMER_BEAT));
}

void MonitorDlgTest::settingARunningTimerRestartsIt() {
    showWindow();
    // The watchdog is stopped first, so only the beat timer can be running during the check.
    m_dlg->KillTimer(TIMER_LINK);
    m_dlg->SetTimer(TIMER_BEAT, 100);
    m_dlg->SetTimer(TIMER_BEAT, 100);
    QVERIFY(m_dlg->IsTimerRunning(TIMER_BEAT));
    // After one expiry no beat timer remains, so setting it twice left a single timer rather than
    // two.
    QTRY_VERIFY(!m_dlg->IsTimerRunning(TIMER_BEAT));
    QVERIFY(!m_dlg->IsTimerRunning(TIMER_LINK));
}

// ---- Bindings -----------------------------------------------------------------

void MonitorDlgTest::refreshReappliesThePortText_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("index");
    // The refresh picks the first entry that begins with the text, ignoring case. "com3" matches
    // COM3 at 3. "C" skips SELECT PORT and matches COM1 at 1. "COM1" matches COM1 at 1, which
    // comes before COM10. "COM12" begins no entry, so the text stays as typed and no index is
    // checked. Empty text matches entry 0.
    QTest::newRow("com3 selects COM3") << "com3"
                                       << "COM3" << 3;
    QTest::newRow("C selects the first entry that begins with it") << "C"
                                                                   << "COM1" << 1;
    QTest::newRow("COM1 selects COM1, not COM10") << "COM1"
                                                  << "COM1" << 1;
    QTest::newRow("COM12 begins no entry and stays") << "COM12"
                                                     << "COM12" << -1;
    QTest::newRow("empty text selects the first entry") << ""
                                                        << "SELECT PORT" << 0;
}

void MonitorDlgTest::refreshReappliesThePortText() {
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(int, index);
    showWindow();
    // Focus must not be in the combo, since a refresh leaves the text alone while the combo has
    // focus (see typingIsNeverOverwritten).
    QVERIFY(m_dlg->focusWidget() != m_dlg->m_ctlPort);

    m_dlg->m_ctlPort->setEditText(typed);
    // Read-back stores the edit text verbatim, before any matching.
    m_dlg->UpdateData(true);
    QCOMPARE(m_dlg->m_strPort, typed);
    m_dlg->UpdateData(false);
    QCOMPARE(m_dlg->m_ctlPort->currentText(), shown);
    if (index >= 0) QCOMPARE(m_dlg->m_ctlPort->currentIndex(), index);
}

// A refresh repeats its last write only when something changed since: these
// are the changes it must not miss.
void MonitorDlgTest::refreshAfterAChangeBehindItsBack_data() {
    QTest::addColumn<int>("change");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("index");
    // Change codes select the switch cases below: 0 picks an entry, 1 sets text, 2 renames an
    // entry, 3 replaces the list.
    QTest::newRow("another entry picked") << 0 << "COM3" << 3;
    QTest::newRow("another text set") << 1 << "COM3" << 3;
    QTest::newRow("an entry ahead renamed to begin with the text") << 2 << "COM3 (USB)" << 2;
    QTest::newRow("the list replaced") << 3 << "COM31" << 0;
}

void MonitorDlgTest::refreshAfterAChangeBehindItsBack() {
    QFETCH(int, change);
    QFETCH(QString, shown);
    QFETCH(int, index);
    showWindow();
    QComboBox& combo = *m_dlg->m_ctlPort;
    // "com3" is first shown as COM3 at index 3. The second, unchanged refresh sets up the skip
    // that the following change must defeat.
    m_dlg->m_strPort = QStringLiteral("com3");
    m_dlg->UpdateData(false);
    QCOMPARE(combo.currentText(), QStringLiteral("COM3"));
    m_dlg->UpdateData(false);  // unchanged

    switch (change) {
        // Index 5 shows COM5; the refresh must go back to COM3.
        case 0: combo.setCurrentIndex(5); break;
        case 1: combo.setEditText(QStringLiteral("COM9")); break;
        // Entry 2 now begins with "com3" and comes before index 3, so the refresh picks index 2.
        case 2: combo.setItemText(2, QStringLiteral("COM3 (USB)")); break;
        case 3:
            // After the list is replaced, COM31 at index 0 is the first entry that begins with
            // "com3".
            combo.clear();
            combo.addItems({QStringLiteral("COM31"), QStringLiteral("COM32")});
            break;
    }
    m_dlg->UpdateData(false);
    QCOMPARE(combo.currentText(), shown);
    QCOMPARE(combo.currentIndex(), index);
}

void MonitorDlgTest::typingIsNeverOverwritten() {
    showWindow();
    m_dlg->m_ctlPort->setFocus();
    QTRY_VERIFY(m_dlg->m_ctlPort->hasFocus());
    // Selecting all first makes the typed keys replace COM1 instead of appending to it.
    m_dlg->m_ctlPort->lineEdit()->selectAll();
    QTest::keyClicks(m_dlg->m_ctlPort, QStringLiteral("com"));
    QCOMPARE(m_dlg->m_ctlPort->currentText(), QStringLiteral("com"));

    // A refresh that no read-back precedes, as the watchdog makes it.
    m_dlg->UpdateData(false);
    QCOMPARE(m_dlg->m_ctlPort->currentText(), QStringLiteral("com"));
    QTest::keyClicks(m_dlg->m_ctlPort, QStringLiteral("5"));
    // Waiting for a watchdog tick means at least one more refresh has run while the text was being
    // typed.
    QTRY_COMPARE(Label(*m_dlg, IDC_STATIC_LINK)->text(), QStringLiteral("Close"));
    QCOMPARE(m_dlg->m_ctlPort->currentText(), QStringLiteral("com5"));
}

void MonitorDlgTest::soundOffClickSurvivesARefresh() {
    showWindow();
    auto* box = qobject_cast<QCheckBox*>(m_dlg->GetDlgItem(IDC_CHECK_SOUNDOFF));
    // A click updates m_bSoundOff at once, without a read-back, so the refresh that follows writes
    // the same state back.
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(box->isChecked());
    QCOMPARE(m_dlg->m_bSoundOff, 1);
    m_dlg->UpdateData(false);
    QVERIFY(box->isChecked());

    // The keyboard toggles it the same way.
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
    QVERIFY(!box->isChecked());
    QCOMPARE(m_dlg->m_bSoundOff, 0);
    m_dlg->UpdateData(false);
    QVERIFY(!box->isChecked());
}

void MonitorDlgTest::readBackTakesEveryControl() {
    showWindow();
    Label(*m_dlg, IDC_STATIC_STATUS)->setText(QStringLiteral("Measuring"));
    Label(*m_dlg, IDC_STATIC_BEAT)->setText(QStringLiteral("((O))"));
    m_dlg->m_ctlPort->setEditText(QStringLiteral("COM7"));
    qobject_cast<QCheckBox*>(m_dlg->GetDlgItem(IDC_CHECK_SOUNDOFF))->setChecked(true);
    // Read-back takes labels too, not just the editable controls. Heart rate, left untouched,
    // reads back its initial "---".
    m_dlg->UpdateData(true);
    QCOMPARE(m_dlg->m_strStatus, QStringLiteral("Measuring"));
    QCOMPARE(m_dlg->m_strBeat, QStringLiteral("((O))"));
    QCOMPARE(m_dlg->m_strPort, QStringLiteral("COM7"));
    QCOMPARE(m_dlg->m_bSoundOff, 1);
    QCOMPARE(m_dlg->m_strHeartRate, QStringLiteral("---"));
}

// ---- Port selection -------------------------------------------------------------

void MonitorDlgTest::pickingFromTheListSetsThePort_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("port");
    // Each index is the port number, because entry n is COMn; SELECT PORT at index 0 gives port 0.
    QTest::newRow("COM4") << 4 << 4;
    QTest::newRow("COM10") << 10 << 10;
    QTest::newRow("SELECT PORT chooses none") << 0 << 0;
}

void MonitorDlgTest::pickingFromTheListSetsThePort() {
    QFETCH(int, index);
    QFETCH(int, port);
    showWindow();
    m_dlg->m_ctlPort->setFocus();
    QTRY_VERIFY(m_dlg->m_ctlPort->hasFocus());
    // Walk the closed list with the arrow keys, as an operator can.
    m_dlg->m_ctlPort->setCurrentIndex(index == 0 ? 1 : index - 1);
    QTest::keyClick(m_dlg->m_ctlPort, index == 0 ? Qt::Key_Up : Qt::Key_Down);
    QCOMPARE(m_dlg->m_ctlPort->currentIndex(), index);
    // Moving through the list sets m_nPort at once, before focus leaves.
    QCOMPARE(int(m_dlg->m_nPort), port);

    // Leaving the combo parses the entry's text to the same number, or
    // fails for SELECT PORT and leaves no port chosen.
    QTest::keyClick(m_dlg->m_ctlPort, Qt::Key_Tab);
    // For SELECT PORT, the parse on Tab fails and shows one "Com Port input Fail". OPEN with port
    // 0 then asks for a port with "Select Comport".
    QCOMPARE(int(m_dlg->m_nPort), port);
    QCOMPARE(m_messages.size(), port == 0 ? 1 : 0);
    if (port == 0) {
        QCOMPARE(m_messages.first().text, QStringLiteral("Com Port input Fail"));
        m_dlg->OnButtonOpen();
        QCOMPARE(m_messages.last().text, QStringLiteral("Select Comport"));
    }
}

void MonitorDlgTest::typedPortIsParsedWhenTheComboLosesFocus_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("port");  // m_nPort afterwards; the port before is 9
    QTest::addColumn<bool>("fails");

    // Parsing ignores case and skips spaces after COM, and stops at the first non-digit, so COM1X2
    // gives 1. A value of 256 or more, a negative one, a short text or a wrong prefix fails and
    // keeps port 9. COM0 and COMX set port 0 but still report the failure.
    QTest::newRow("com12") << "com12" << 12 << false;
    QTest::newRow("CoM7") << "CoM7" << 7 << false;
    QTest::newRow("COM 5") << "COM 5" << 5 << false;
    QTest::newRow("COM12:") << "COM12:" << 12 << false;
    QTest::newRow("COM1X2") << "COM1X2" << 1 << false;
    QTest::newRow("COM300 fails, no wrap") << "COM300" << 9 << true;
    QTest::newRow("COM-1 fails, no wrap") << "COM-1" << 9 << true;
    QTest::newRow("COM256 fails, no wrap") << "COM256" << 9 << true;
    QTest::newRow("COM too short") << "COM" << 9 << true;
    QTest::newRow("CO1 too short") << "CO1" << 9 << true;
    QTest::newRow("PORT3 wrong prefix") << "PORT3" << 9 << true;
    QTest::newRow("xCOM3 wrong prefix") << "xCOM3" << 9 << true;
    QTest::newRow("COM0 chooses no port") << "COM0" << 0 << true;
    QTest::newRow("COMX chooses no port") << "COMX" << 0 << true;
}

void MonitorDlgTest::typedPortIsParsedWhenTheComboLosesFocus() {
    QFETCH(QString, typed);
    QFETCH(int, port);
    QFETCH(bool, fails);
    showWindow();
    // Starting from 9 shows which failures keep the old port and which reset it to 0.
    m_dlg->m_nPort = 9;
    m_dlg->m_ctlPort->setFocus();
    QTRY_VERIFY(m_dlg->m_ctlPort->hasFocus());
    m_dlg->m_ctlPort->lineEdit()->selectAll();
    QTest::keyClicks(m_dlg->m_ctlPort, typed);
    QCOMPARE(m_dlg->m_ctlPort->currentText(), typed);
    // Typing alone never reports; parsing waits for focus to leave.
    QVERIFY(m_messages.isEmpty());

    QTest::keyClick(m_dlg->m_ctlPort, Qt::Key_Tab);
    QVERIFY(!m_dlg->m_ctlPort->hasFocus());
    QCOMPARE(m_dlg->m_strPort, typed);
    QCOMPARE(int(m_dlg->m_nPort), port);
    if (fails) {
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages.first().text, QStringLiteral("Com Port input Fail"));
        // The failure message uses AppTitle as its caption.
        QCOMPARE(m_messages.first().caption, AppTitle());
    } else {
        QVERIFY(m_messages.isEmpty());
    }
}

void MonitorDlgTest::typingAloneLeavesThePortAlone() {
    showWindow();
    m_dlg->m_ctlPort->setFocus();
    QTRY_VERIFY(m_dlg->m_ctlPort->hasFocus());
    m_dlg->m_ctlPort->lineEdit()->selectAll();
    QTest::keyClicks(m_dlg->m_ctlPort, QStringLiteral("PORT"));
    // No keystroke turns into a stray port number.
    QCOMPARE(int(m_dlg->m_nPort), 1);
    QTest::keyClick(m_dlg->m_ctlPort, Qt::Key_Tab);
    QCOMPARE(int(m_dlg->m_nPort), 1);
    // "PORT" has the wrong prefix, so leaving reports one failure and keeps port 1.
    QCOMPARE(m_messages.size(), 1);
}

void MonitorDlgTest::enterInTheComboCommitsWithoutClosing() {
    showWindow();
    m_dlg->m_ctlPort->setFocus();
    QTRY_VERIFY(m_dlg->m_ctlPort->hasFocus());
    m_dlg->m_ctlPort->lineEdit()->selectAll();
    QTest::keyClicks(m_dlg->m_ctlPort, QStringLiteral("com6"));
    // Return in the combo parses the text like leaving focus does, and does not press a default
    // button or end the window.
    QTest::keyClick(m_dlg->m_ctlPort, Qt::Key_Return);
    QCOMPARE(int(m_dlg->m_nPort), 6);
    QVERIFY(m_dlg->isVisible());
    QVERIFY(m_messages.isEmpty());

    m_dlg->m_ctlPort->lineEdit()->selectAll();
    QTest::keyClicks(m_dlg->m_ctlPort, QStringLiteral("xx"));
    // Keypad Enter behaves the same. "xx" fails, and port 6 is kept instead of reset to 0.
    QTest::keyClick(m_dlg->m_ctlPort, Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(m_dlg->isVisible());
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().text, QStringLiteral("Com Port input Fail"));
    QCOMPARE(int(m_dlg->m_nPort), 6);
}

// ---- Ending the window -------------------------------------------------------------

void MonitorDlgTest::keysThatEndTheWindow_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::newRow("Esc") << "esc" << int(QDialog::Rejected);
    QTest::newRow("Esc in the port combo") << "esc-combo" << int(QDialog::Rejected);
    QTest::newRow("EXIT") << "exit" << int(QDialog::Rejected);
    QTest::newRow("close box") << "close" << int(QDialog::Rejected);
    // SOUND OFF is not a push button, so Enter on it goes to the window and accepts it.
    QTest::newRow("Enter on SOUND OFF is OK") << "enter-check" << int(QDialog::Accepted);
}

void MonitorDlgTest::keysThatEndTheWindow() {
    QFETCH(QString, how);
    QFETCH(int, result);
    showWindow();
    // A result of −1 proves that the ending step itself set the result.
    m_dlg->setResult(-1);
    if (how == "esc") {
        // Esc goes to whichever widget has focus, which starts as CLOSE.
        QTest::keyClick(m_dlg->focusWidget(), Qt::Key_Escape);
    } else if (how == "esc-combo") {
        m_dlg->m_ctlPort->setFocus();
        QTRY_VERIFY(m_dlg->m_ctlPort->hasFocus());
        // Esc in the combo is not swallowed by the combo; it still ends the window.
        QTest::keyClick(m_dlg->m_ctlPort, Qt::Key_Escape);
    } else if (how == "exit") {
        QTest::mouseClick(m_dlg->GetDlgItem(IDCANCEL), Qt::LeftButton);
    } else if (how == "close") {
        m_dlg->close();
    } else if (how == "enter-check") {
        QWidget* box = m_dlg->GetDlgItem(IDC_CHECK_SOUNDOFF);
        box->setFocus();
        QTRY_VERIFY(box->hasFocus());
        QTest::keyClick(box, Qt::Key_Return);
    }
    // QTRY_VERIFY allows for a window that closes only after the event has been handled.
    QTRY_VERIFY(!m_dlg->isVisible());
    QCOMPARE(m_dlg->result(), result);
    // The window's timers end with it.
    QVERIFY(!m_dlg->IsTimerRunning(TIMER_LINK));
    QVERIFY(m_messages.isEmpty());
}

void MonitorDlgTest::enterOnAButtonPressesIt() {
    showWindow();
    // Focus on CLOSE: Enter presses CLOSE, which with no port open does
    // nothing; the window stays.
    QCOMPARE(m_dlg->focusWidget(), m_dlg->GetDlgItem(IDC_BUTTON_CLOSE));
    // Enter on a focused push button presses that button rather than accepting the window.
    QTest::keyClick(m_dlg->focusWidget(), Qt::Key_Return);
    QVERIFY(m_dlg->isVisible());
    // Focus on OPEN with no port chosen: Enter presses OPEN.
    m_dlg->m_nPort = 0;
    // Tab from CLOSE reaches OPEN, following the template's tab order.
    QTest::keyClick(m_dlg->focusWidget(), Qt::Key_Tab);
    QCOMPARE(m_dlg->focusWidget(), m_dlg->GetDlgItem(IDC_BUTTON_OPEN));
    QTest::keyClick(m_dlg->focusWidget(), Qt::Key_Return);
    // OPEN with port 0 reports "Select Comport" and leaves the window open.
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().text, QStringLiteral("Select Comport"));
    QVERIFY(m_dlg->isVisible());
}

QTEST_MAIN(MonitorDlgTest)
#include "tst_monitor_dlg.moc"
