#include "monitor_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimerEvent>
#include <algorithm>
#include <charconv>
#include <string>

#include "about_dlg.h"
#include "app_icon.h"
#include "font_match.h"
#include "link/port_names.h"
#include "message_box.h"
#include "monitor/data_path.h"
#include "port_parse.h"
#include "resource.h"
#include "session_recording.h"
#include "templates.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace {

// An event built on the reader thread reaches event() through Qt's posted
// event queue, whose lock ThreadSanitizer cannot see (Qt is not
// instrumented). These two calls tell it about that hand-over, so it judges
// our own accesses and not Qt's queue.
inline void ReleaseToGuiThread([[maybe_unused]] QEvent* e) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(e);
#endif
}

inline void AcquireFromReader([[maybe_unused]] QEvent* e) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(e);
#endif
}

// The batch of bytes the reader thread hands over, and its gate ticket.
class CommDataEvent : public QEvent {
  public:
    CommDataEvent(uint8_t portNo, DeliveryGate::Ticket ticket)
        : QEvent(WM_COMM_DATA), m_nPortNo(portNo), m_ticket(ticket) {}
    uint8_t m_nPortNo;
    DeliveryGate::Ticket m_ticket;
};

class CommErrorEvent : public QEvent {
  public:
    CommErrorEvent(QString text, QString caption)
        : QEvent(WM_COMM_ERROR), m_strText(std::move(text)), m_strCaption(std::move(caption)) {}
    QString m_strText;
    QString m_strCaption;
};

class CommLinkQEvent : public QEvent {
  public:
    CommLinkQEvent(session::EventKind kind, std::string device)
        : QEvent(WM_COMM_LINK), m_kind(kind), m_strDevice(std::move(device)) {}
    session::EventKind m_kind;
    std::string m_strDevice;
};

// The template font, when the installed stand-in does not give base units
// that put the chart panels inside their frames, is replaced for the layout
// by the base units the template was drawn with: 6 x 16 pixels (a
// horizontal dialog unit of 1.5 px, a vertical one of 2 px).
constexpr DialogBaseUnits kDrawnBaseUnits{6, 16};

constexpr unsigned kSysCommandClose = 0xF060;  // the close box's command

constexpr int kChartFrameUpper = 19;  // template places of the chart frames
constexpr int kChartFrameLower = 20;

QRect PanelRect(const ChartRect& r) {
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

QFont MonitorTemplateFont() {
    return TemplateFont(kMonitorTemplate.fontFace, kMonitorTemplate.fontPointSize);
}

// The signal bar's range. Levels above it (byte 6 reads up to 165) fill the
// bar: QProgressBar ignores a value outside its range and would go on
// showing the previous level.
constexpr int kSignalBarMax = 10;

// Text assignments that leave an equal text alone, so that a frame that
// repeats the last one allocates nothing and the refresh after it finds
// nothing to send to the controls.
void AssignText(QString& member, const char* text) {
    const QLatin1String view(text);
    if (member != view) member = view;
}

void AssignFigure(QString& member, const Figure& figure) {
    if (figure.kind != Figure::Kind::Value) {
        AssignText(member, figure.kind == Figure::Kind::Held ? kTextHeld : kTextInvalid);
        return;
    }
    char digits[8];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), figure.value).ptr;
    const QLatin1String view(digits, end);
    if (member != view) member = view;
}

void AssignNumber(QString& member, unsigned value) {
    char digits[12];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    const QLatin1String view(digits, end);
    if (member != view) member = view;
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
        frame->setMask(QRegion(frame->rect()).subtracted(PanelRect(panel).translated(-frame->pos())));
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

    m_pRecording = new CSessionRecording(this);
    m_pRecording->RecordAtOpen(
        CSessionRecording::RecordPathFromArguments(QCoreApplication::arguments()),
        CSessionRecording::OverwriteFromArguments(QCoreApplication::arguments()));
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
    m_stream.Reset();
    m_framer.Reset();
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

void CMonitorDlg::AddAboutEntry() {
    // X11 gives an application no system menu: the entry lives in the
    // window's context menu and on Alt+A.
    if (m_bAboutEntry) return;
    m_bAboutEntry = true;
    auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_A), this);
    connect(shortcut, &QShortcut::activated, this, [this] { OnSysCommand(IDM_ABOUTBOX, 0); });
}

void CMonitorDlg::contextMenuEvent(QContextMenuEvent* e) {
    if (!m_bAboutEntry) return;
    QMenu menu(this);
    QAction* about = menu.addAction(QString::fromUtf8(kAboutMenuText));
    QAction* record = menu.addAction(QStringLiteral("Record\u2026"));
    QAction* stop = menu.addAction(QStringLiteral("Stop recording"));
    record->setEnabled(!m_pRecording->IsRecording());
    stop->setEnabled(m_pRecording->IsRecording());
    QAction* chosen = menu.exec(e->globalPos());
    if (chosen == about) OnSysCommand(IDM_ABOUTBOX, 0);
    if (chosen == record) OnRecord();
    if (chosen == stop) OnStopRecording();
}

void CMonitorDlg::OnRecord() {
    const QString com = m_nPort != 0 ? QString::fromStdString(PortName(m_nPort)) : QString();
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Record"), CSessionRecording::DefaultFileName(com),
        QStringLiteral("Session stream (*.jsonl *.csv)"));
    if (path.isEmpty()) return;
    const bool open = m_comm.m_bConnected == TRUE;
    QString error;
    // The file dialog has asked before an existing file is chosen.
    if (!m_pRecording->Start(path, open ? com : QString(), open ? m_comm.LastOpenPath() : "",
                             m_framer.FramesDropped(), open, error, true)) {
        ShowMessage(QStringLiteral("Cannot record: %1").arg(error));
    }
}

void CMonitorDlg::OnStopRecording() {
    m_pRecording->Stop();
}

void CMonitorDlg::OnSysCommand(unsigned nID, intptr_t /*lParam*/) {
    const unsigned command = nID & 0xFFF0u;
    if (command == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.DoModal();
    } else if (command == kSysCommandClose) {
        close();
    }
    // The window manager carries out every other system command itself.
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

// ---- Port selection and commands ------------------------------------------

int CMonitorDlg::PortCurSel() const {
    // While the operator types, the combo has no list selection.
    const int index = m_ctlPort->currentIndex();
    if (index < 0 || m_ctlPort->currentText() != m_ctlPort->itemText(index)) return -1;
    return index;
}

void CMonitorDlg::OnSelchangePort() {
    const int sel = PortCurSel();
    // Typed text is not a port yet: leaving the combo parses it, and a text
    // that fails leaves the last good port in place.
    if (sel < 0) return;
    m_nPort = static_cast<uint8_t>(sel);
}

void CMonitorDlg::OnKillfocusPort() {
    UpdateData(true);
    const PortParse parse = ParsePortName(m_strPort.toStdString());
    switch (parse.status) {
        case PortParse::Status::Ok:
            m_nPort = parse.port;
            return;
        case PortParse::Status::NoNumber:
            // "COM" with no number: no port is chosen (OPEN then asks for one).
            m_nPort = 0;
            break;
        case PortParse::Status::TooShort:
        case PortParse::Status::BadPrefix:
        case PortParse::Status::OutOfRange:
            break;
    }
    ShowMessage(QStringLiteral("Com Port input Fail"));
}

void CMonitorDlg::OnButtonOpen() {
    if (m_nPort == 0) {
        ShowMessage(QStringLiteral("Select Comport"));
    } else {
        m_comm.SetPortParams(m_nPort, 38400, 8, 0, 0);
        if (m_comm.m_bConnected == TRUE) {
            ShowMessage(QStringLiteral("Comport is already used."));
        } else {
            m_comm.SetNotifyWindow(this);
            m_comm.SetObserver(this);
            m_comm.InitEvents();
            if (!m_comm.OpenPort()) {
                // The device and the reason under the familiar line, so that
                // the operator can act on it (a busy port, a missing group).
                ShowMessage(QString::asprintf("Com_Port %d Open Fail", m_nPort) +
                            QLatin1Char('\n') + QString::fromStdString(m_comm.LastOpenReason()));
            } else {
                // The first bytes are taken on this thread, after this.
                const bool cut = m_framer.CutAtOpen();
                m_pRecording->OnPortOpened(QString::fromStdString(PortName(m_nPort)),
                                           m_comm.LastOpenPath(), m_framer.FramesDropped());
                if (cut) m_pRecording->OnPartialAtOpen();
            }
        }
    }
    m_watchdog.Rearm();
}

void CMonitorDlg::OnButtonClose() {
    if (m_comm.m_bConnected == TRUE) {
        m_comm.ClosePort();
        m_pRecording->OnPortClosed();
    }
}

void CMonitorDlg::OnSoundOff() {
    // The click counts from now: a refresh before the next read-back must
    // not put the old state back on the box.
    m_bSoundOff = qobject_cast<QCheckBox*>(GetDlgItem(IDC_CHECK_SOUNDOFF))->isChecked() ? 1 : 0;
}

bool CMonitorDlg::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_ctlPort || watched == m_ctlPort->lineEdit()) {
        if (e->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(e);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                // Enter commits the typed name; it does not end the program.
                OnKillfocusPort();
                return true;
            }
        } else if (e->type() == QEvent::FocusOut && watched == m_ctlPort) {
            // Focus that moves to another window (a message box, another
            // program) or to the combo's own list comes back: only a move
            // within this window leaves the combo.
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(e)->reason();
            if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
                reason != Qt::MenuBarFocusReason && isVisible()) {
                OnKillfocusPort();
            }
        }
    }
    return QDialog::eventFilter(watched, e);
}

void CMonitorDlg::keyPressEvent(QKeyEvent* e) {
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    if (enter && (e->modifiers() == Qt::NoModifier || e->modifiers() == Qt::KeypadModifier)) {
        // Enter presses the push button that has the focus, and otherwise is
        // the dialog's OK.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
        } else {
            OnOK();
        }
        return;
    }
    QDialog::keyPressEvent(e);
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

// ---- The link's deliveries --------------------------------------------------

// The reader goes back to waiting for bytes as soon as the batch is posted
// and waits for this thread's handler only when the next bytes have come
// (AwaitCommData); at the module's rate the handler is long done by then.
void CMonitorDlg::SendCommData(CComm& /*comm*/, uint8_t portNo) {
    m_gate.Post([this, portNo](DeliveryGate::Ticket ticket) {
        auto* event = new CommDataEvent(portNo, ticket);
        ReleaseToGuiThread(event);
        QCoreApplication::postEvent(this, event);
    });
}

void CMonitorDlg::AwaitCommData() {
    m_gate.AwaitIdle();
}

void CMonitorDlg::CancelCommData() {
    m_gate.Cancel();
}

void CMonitorDlg::ReportCommError(const char* text, const char* caption) {
    auto* event = new CommErrorEvent(QString::fromUtf8(text), QString::fromUtf8(caption));
    ReleaseToGuiThread(event);
    QCoreApplication::postEvent(this, event);
}

void CMonitorDlg::OnLinkEvent(const CommLinkEvent& event) {
    // OPEN and CLOSE reach the recording from their handlers, on this thread.
    session::EventKind kind;
    if (event.kind == CommLinkEvent::Kind::HungUp) {
        kind = session::EventKind::HangUp;
    } else if (event.kind == CommLinkEvent::Kind::Reopened) {
        kind = session::EventKind::Reopened;
    } else {
        return;
    }
    auto* posted = new CommLinkQEvent(kind, event.device);
    ReleaseToGuiThread(posted);
    QCoreApplication::postEvent(this, posted);
}

bool CMonitorDlg::event(QEvent* e) {
    if (m_refreshPacer.Holds(e)) return true;
    if (e->type() == WM_COMM_DATA) {
        AcquireFromReader(e);
        const auto* data = static_cast<CommDataEvent*>(e);
        // A batch whose delivery ClosePort cancelled is stale: its bytes are
        // no longer the reader's to hand over.
        if (m_gate.IsPending(data->m_ticket)) {
            OnCommData(data->m_nPortNo, 0);
            m_gate.Complete(data->m_ticket);
        }
        return true;
    }
    if (e->type() == WM_COMM_ERROR) {
        AcquireFromReader(e);
        const auto* error = static_cast<CommErrorEvent*>(e);
        ShowMessage(error->m_strText, error->m_strCaption);
        return true;
    }
    if (e->type() == WM_COMM_LINK) {
        AcquireFromReader(e);
        const auto* link = static_cast<CommLinkQEvent*>(e);
        // Posted before the reopened port's first batch, so the frame the
        // hang-up cut is let go before its successor's tail arrives.
        const bool cut = link->m_kind == session::EventKind::Reopened && m_framer.CutAtOpen();
        m_pRecording->OnLinkEvent(link->m_kind, link->m_strDevice);
        if (cut) m_pRecording->OnPartialAtOpen();
        return true;
    }
    return QDialog::event(e);
}

intptr_t CMonitorDlg::OnCommData(uintptr_t /*wParam*/, intptr_t /*lParam*/) {
    // The batch's frames reach the screen together, after it.
    CRefreshPacer::Batch screen(m_refreshPacer);
    uint8_t bBeatSeen = 0;
    // Picks up SOUND OFF. The combo's typed text and a click on the box
    // since the last batch are what the controls show, so the read-back
    // keeps them.
    UpdateData(true);
    {
        // The chart's drawing objects, once for the whole batch.
        CChartSurface::Batch chart(m_chartSurface);
        m_pChartBatch = &chart;

        // At most m_dwRxCount bytes; a step that finds the link ring empty
        // takes nothing.
        const uint32_t pendingBefore = m_stream.m_nStreamPending;
        for (uint32_t i = 0; i < m_comm.m_dwRxCount; ++i) {
            if (m_comm.IsRxPending()) m_stream.WriteStreamByte(m_comm.ReadRxByte());
        }
        m_pRecording->OnStreamBytes(m_stream, pendingBefore);

        DrainStreamRing(m_stream, m_framer, [&](const uint8_t* payload) {
            const FrameReading reading = DecodeFrame(payload, ProgramDecoderCounters(), bBeatSeen);
            m_pRecording->OnFrame(reading);
            ShowReading(reading);
            DrawChartStep(reading.wave);
            const int level = std::min<int>(reading.signal, kSignalBarMax);
            if (level != m_nSignalBarPos) {
                m_nSignalBarPos = level;
                m_ctlSignalBar->setValue(level);
                // QProgressBar repaints only a change it judges wide enough
                // to see at its style's chunk width: a step of one level
                // would stay off the screen until something else repaints it.
                m_ctlSignalBar->update();
            }
            UpdateData(false);
        });
        m_pChartBatch = nullptr;
        m_pRecording->OnBatchEnd(m_framer.FramesDropped());
        // What the batch's steps changed, once for the batch: the screen
        // catches up at the next refresh.
        for (const QRect& changed : {chart.DirtyUpper(), chart.DirtyLower()})
            if (!changed.isEmpty()) update(changed);
    }

    // Once per batch, after all of its frames are on show, however many of
    // them carried a beat.
    if (bBeatSeen != 0) {
        SetTimer(TIMER_BEAT, 100);
        if (m_bSoundOff == 0) PlayBeep();
    }
    // Any batch, a frame in it or not, shows the link is alive.
    m_watchdog.ResetIdle();
    return 1;
}

void CMonitorDlg::ShowReading(const FrameReading& reading) {
    AssignFigure(m_strHeartRate, reading.heartRate);
    AssignFigure(m_strSpO2, reading.spo2);
    AssignText(m_strStatus, reading.status);
    AssignNumber(m_strWaveGain, reading.waveGain);
    AssignText(m_strLinkState, reading.arrows);
    if (reading.beatMark) AssignText(m_strBeat, kTextBeatMark);
}

void CMonitorDlg::DrawChartStep(uint32_t wave) {
    const ChartStep step = ComputeChartStep(m_chart, wave);
    // Within a batch, the batch collects what its steps change and asks for
    // the repaint once at its end.
    if (m_pChartBatch) {
        m_pChartBatch->Step(step);
        return;
    }
    // Only what the step touched; the screen catches up at the next repaint.
    const QRect changed = m_chartSurface.PaintStep(step);
    if (!changed.isEmpty()) update(changed);
}

void CMonitorDlg::PlayBeep() {
    m_beepPlayer.PlayBeep();
}

QString CMonitorDlg::GetModuleDir() {
    return ::GetModuleDir();
}
