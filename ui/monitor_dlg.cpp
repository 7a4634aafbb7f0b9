// CMonitorDlg: layout, fonts, bindings, initialisation, timers and the
// window's end. Its port, its menus and its data path have files of their
// own (monitor_dlg_port.cpp, monitor_dlg_menu.cpp, monitor_dlg_data.cpp);
// the link's hand-over is window_handover.cpp.
#include "monitor_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimerEvent>
#include <algorithm>

#include "app_icon.h"
#include "font_match.h"
#include "resource.h"
#include "templates.h"
#include "window_recording.h"

namespace {

// The template font, when the installed stand-in does not give base units
// that put the chart panels inside their frames, is replaced for the layout
// by the base units the template was drawn with: 6 x 16 pixels (a
// horizontal dialog unit of 1.5 px, a vertical one of 2 px).
constexpr DialogBaseUnits kDrawnBaseUnits{6, 16};

constexpr int kChartFrameUpper = 19;  // template places of the chart frames
constexpr int kChartFrameLower = 20;

QRect PanelRect(const ChartRect& r) {
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

QFont MonitorTemplateFont() {
    return TemplateFont(kMonitorTemplate.fontFace, kMonitorTemplate.fontPointSize);
}

}  // namespace

DecoderCounters& ProgramDecoderCounters() {
    static DecoderCounters g_counters;
    return g_counters;
}

bool CMonitorDlg::ChartFitsFrames(DialogBaseUnits units) {
    const auto frame = [&](int place) {
        const TemplateControl& c = kMonitorTemplate.controls[static_cast<size_t>(place - 1)];
        return MapDialogRect(QRect(c.x, c.y, c.cx, c.cy), units);
    };
    return frame(kChartFrameUpper).contains(PanelRect(kUpperPanel), true) &&
           frame(kChartFrameLower).contains(PanelRect(kLowerPanel), true);
}

DialogBaseUnits CMonitorDlg::BaseUnits() {
    const DialogBaseUnits measured = MeasureBaseUnits(MonitorTemplateFont());
    return ChartFitsFrames(measured) ? measured : kDrawnBaseUnits;
}

CMonitorDlg::CMonitorDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_hIcon(AppIcon()),
      m_beepPlayer(GetModuleDir() + QLatin1String(kBeepFileName)) {
    const QFont font = MonitorTemplateFont();
    const DialogBaseUnits units = BaseUnits();
    setFont(font);
    setWindowTitle(QString::fromUtf8(kMonitorTemplate.caption));
    setFixedSize(MapDialogX(kMonitorTemplate.cx, units), MapDialogY(kMonitorTemplate.cy, units));
    m_controls = CreateTemplateControls(this, kMonitorTemplate, units, font);
    // The trace is the chart surface's own pixels. The frames around the
    // panels leave the panels to the dialog, so the repaint of a trace
    // column paints the surface and nothing of a frame over it (the style
    // would shade it a little darker, every refresh).
    for (const auto& [place, panel] :
         {std::pair{kChartFrameUpper, kUpperPanel}, std::pair{kChartFrameLower, kLowerPanel}}) {
        QWidget* frame = TemplateItem(place);
        frame->setMask(
            QRegion(frame->rect()).subtracted(PanelRect(panel).translated(-frame->pos())));
    }

    m_ctlSignalBar = qobject_cast<QProgressBar*>(GetDlgItem(IDC_PROGRESS_SIGNAL));
    m_ctlPort = qobject_cast<QComboBox*>(GetDlgItem(IDC_COMBO_PORT));
    for (const char* entry : kPortList) m_ctlPort->addItem(QString::fromLatin1(entry));
    // The template's combo height includes its dropped-down list.
    const int listHeight = m_ctlPort->property("dropDownHeight").toInt() - m_ctlPort->height();
    const int rowHeight = std::max(1, m_ctlPort->fontMetrics().height() + 2);
    m_ctlPort->setMaxVisibleItems(std::max(1, listHeight / rowHeight));

    // Message map.
    connect(m_ctlPort, &QComboBox::activated, this, [this] { OnSelchangePort(); });
    connect(m_ctlPort->lineEdit(), &QLineEdit::textEdited, this, [this] { OnSelchangePort(); });
    m_ctlPort->installEventFilter(this);
    m_ctlPort->lineEdit()->installEventFilter(this);
    connect(qobject_cast<QPushButton*>(GetDlgItem(IDC_BUTTON_OPEN)), &QPushButton::clicked, this,
            [this] { OnButtonOpen(); });
    connect(qobject_cast<QPushButton*>(GetDlgItem(IDC_BUTTON_CLOSE)), &QPushButton::clicked, this,
            [this] { OnButtonClose(); });
    connect(qobject_cast<QPushButton*>(GetDlgItem(IDCANCEL)), &QPushButton::clicked, this,
            &QDialog::reject);
    connect(qobject_cast<QCheckBox*>(GetDlgItem(IDC_CHECK_SOUNDOFF)), &QCheckBox::clicked, this,
            [this] { OnSoundOff(); });

    DoDataExchange(m_dataExchange);

    m_pRecording = new CWindowRecording(this);
}

CMonitorDlg::~CMonitorDlg() {
    // The link must be closed while this object can still take its reader's
    // last delivery or cancel.
    OnDestroy();
}

int CMonitorDlg::DoModal() {
    return exec();
}

QWidget* CMonitorDlg::TemplateItem(int index) const {
    if (index < 1 || index > static_cast<int>(m_controls.size())) return nullptr;
    return m_controls[static_cast<size_t>(index - 1)];
}

void CMonitorDlg::DoDataExchange(DataExchange& dx) {
    // m_ctlSignalBar and m_ctlPort are attached when the controls are made.
    dx.BindText(qobject_cast<QLabel*>(GetDlgItem(IDC_STATIC_HEARTRATE)), &m_strHeartRate);
    dx.BindText(qobject_cast<QLabel*>(GetDlgItem(IDC_STATIC_SPO2)), &m_strSpO2);
    dx.BindText(qobject_cast<QLabel*>(GetDlgItem(IDC_STATIC_STATUS)), &m_strStatus);
    dx.BindText(qobject_cast<QLabel*>(GetDlgItem(IDC_STATIC_WAVEGAIN)), &m_strWaveGain);
    dx.BindText(qobject_cast<QLabel*>(GetDlgItem(IDC_STATIC_LINK)), &m_strLinkState);
    dx.BindText(qobject_cast<QLabel*>(GetDlgItem(IDC_STATIC_BEAT)), &m_strBeat);
    dx.BindComboText(m_ctlPort, &m_strPort);
    dx.BindCheck(qobject_cast<QCheckBox*>(GetDlgItem(IDC_CHECK_SOUNDOFF)), &m_bSoundOff);
}

bool CMonitorDlg::UpdateData(bool bSaveAndValidate) {
    m_dataExchange.Exchange(bSaveAndValidate);
    return true;
}

bool CMonitorDlg::OnInitDialog() {
    // The first exchange shows the values the constructor set.
    UpdateData(false);

    AddAboutEntry();
    setWindowIcon(m_hIcon);

    m_watchdog.Reset();
    m_decoder.Reset();
    m_chart.m_nChartX = kChartFirstX;
    m_chart.m_nChartPrevY = 119;

    m_nPort = 1;
    m_ctlPort->setCurrentIndex(m_nPort);
    m_strPort = QStringLiteral("COM1");

    m_fontLarge = MatchFont("Arial Black", 68, 29);
    GetDlgItem(IDC_STATIC_HEARTRATE)->setFont(m_fontLarge);
    GetDlgItem(IDC_STATIC_SPO2)->setFont(m_fontLarge);
    m_fontSmall = MatchFont("Arial", 20, 10);
    GetDlgItem(IDC_STATIC_STATUS)->setFont(m_fontSmall);
    GetDlgItem(IDC_STATIC_LINK)->setFont(m_fontSmall);
    GetDlgItem(IDC_STATIC_BEAT)->setFont(m_fontSmall);
    m_fontMedium = MatchFont("Arial Black", 54, 22);
    GetDlgItem(IDC_STATIC_WAVEGAIN)->setFont(m_fontMedium);
    OnCtlColor();

    m_ctlSignalBar->setRange(0, 10);
    m_ctlSignalBar->setValue(0);
    m_nSignalBarPos = 0;

    m_strHeartRate = QStringLiteral("---");
    m_strSpO2 = QStringLiteral("---");
    m_strStatus = QStringLiteral("------");
    m_strWaveGain = QStringLiteral("-");
    m_strLinkState = QStringLiteral(" ");
    m_strBeat = QStringLiteral(" ");

    SetTimer(TIMER_LINK, 100);

    UpdateData(false);
    // The focus starts on the first tab stop, CLOSE.
    GetDlgItem(IDC_BUTTON_CLOSE)->setFocus(Qt::OtherFocusReason);
    return true;
}

void CMonitorDlg::OnCtlColor() {
    // Only the two big readings have colours of their own; everything else,
    // and every background, keeps the defaults.
    const auto colour = [this](int id, const QColor& text) {
        QWidget* w = GetDlgItem(id);
        QPalette p = w->palette();
        p.setColor(QPalette::WindowText, text);
        w->setPalette(p);
    };
    colour(IDC_STATIC_HEARTRATE, QColor(0, 128, 0));
    colour(IDC_STATIC_SPO2, QColor(0, 0, 255));
}

void CMonitorDlg::showEvent(QShowEvent* e) {
    // Sent before the window first appears: the moment of WM_INITDIALOG.
    if (!m_bInitDone && !e->spontaneous()) {
        m_bInitDone = true;
        OnInitDialog();
    }
    QDialog::showEvent(e);
}

void CMonitorDlg::paintEvent(QPaintEvent* e) {
    QDialog::paintEvent(e);
    // The panels show the surface's pixels: a repaint, however it came,
    // puts the trace back rather than wiping it.
    QPainter painter(this);
    m_chartSurface.PaintOnto(painter, e->rect());
}

// ---- Timers ---------------------------------------------------------------

void CMonitorDlg::SetTimer(int nIDEvent, int elapseMs) {
    m_timers.at(static_cast<size_t>(nIDEvent)).start(elapseMs, this);
}

void CMonitorDlg::KillTimer(int nIDEvent) {
    m_timers.at(static_cast<size_t>(nIDEvent)).stop();
}

bool CMonitorDlg::IsTimerRunning(int nIDEvent) const {
    return m_timers.at(static_cast<size_t>(nIDEvent)).isActive();
}

void CMonitorDlg::timerEvent(QTimerEvent* e) {
    for (size_t id = 0; id < m_timers.size(); ++id) {
        if (m_timers[id].timerId() == e->timerId()) {
            OnTimer(static_cast<int>(id));
            return;
        }
    }
    QDialog::timerEvent(e);
}

void CMonitorDlg::OnTimer(int nIDEvent) {
    if (nIDEvent == TIMER_BEAT) {
        m_strBeat.clear();
        UpdateData(false);
        KillTimer(TIMER_BEAT);
    } else if (nIDEvent == TIMER_LINK) {
        const LinkReport report = m_watchdog.Tick(m_comm.m_bConnected != FALSE);
        if (report != LinkReport::None) {
            m_strLinkState = QString::fromLatin1(LinkReportText(report));
            UpdateData(false);
        }
    }
}

void CMonitorDlg::OnOK() {
    UpdateData(true);
    accept();
}

void CMonitorDlg::done(int r) {
    QDialog::done(r);
    OnDestroy();
}

void CMonitorDlg::OnDestroy() {
    if (m_bDestroyed) return;
    m_bDestroyed = true;
    // The link first, while the fonts and everything its last delivery
    // could touch still exist.
    OnButtonClose();
    if (m_pRecording != nullptr) m_pRecording->Stop();
    // The window's timers end with it.
    for (QBasicTimer& timer : m_timers) timer.stop();
}
