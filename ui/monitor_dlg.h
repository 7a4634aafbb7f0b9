#pragma once
// CMonitorDlg: the program's one working window, built from template 102.
// It owns the link and every piece of the data path by value, shows the
// readings through a binding table (UpdateData), runs the watchdog and beat
// timers, and receives the link's batches as a posted event.
#include <QBasicTimer>
#include <QDialog>
#include <QEvent>
#include <QFont>
#include <QIcon>
#include <QString>
#include <array>
#include <cstdint>
#include <vector>

#include "beep_player.h"
#include "chart_surface.h"
#include "data_exchange.h"
#include "dialog_template.h"
#include "link/comm.h"
#include "link/comm_notify.h"
#include "monitor/batch_decoder.h"
#include "monitor/chart_step.h"
#include "monitor/decoder.h"
#include "monitor/watchdog.h"
#include "refresh_pacer.h"
#include "window_handover.h"

class CWindowRecording;
class CStationStrip;
class QComboBox;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

// Window timer ids, as the system's own description numbers them.
inline constexpr int TIMER_BEAT = 0;  // one shot: clears the beat mark
inline constexpr int TIMER_LINK = 2;  // 100 ms for the window's life: the watchdog

// The decoder's hold and arrow counters live for the whole run: a new window,
// an OPEN or a CLOSE does not reset them.
DecoderCounters& ProgramDecoderCounters();

class CMonitorDlg : public QDialog, public CCommNotify, public CCommObserver {
    Q_OBJECT

  public:
    explicit CMonitorDlg(QWidget* parent = nullptr);
    ~CMonitorDlg() override;

    // Shows the window modally; OnInitDialog runs as it is shown. Returns
    // QDialog::Accepted (Enter outside the combo and buttons) or Rejected
    // (EXIT, Esc, close box).
    int DoModal();

    // The binding table, in both directions: TRUE reads the controls into
    // the members, FALSE shows the members.
    bool UpdateData(bool bSaveAndValidate = true);

    // Handlers, named after what they handle.
    bool OnInitDialog();
    void OnSelchangePort();  // list selection changed, or the edit text
    void OnKillfocusPort();  // the combo lost the focus (or Enter in it)
    void OnButtonOpen();
    void OnButtonClose();
    void OnSoundOff();
    void OnDestroy();
    void OnTimer(int nIDEvent);
    void OnSysCommand(unsigned nID, intptr_t lParam);
    void OnOK();
    // One delivered batch of the link, handled while the reader waits.
    intptr_t OnCommData(uintptr_t wParam, intptr_t lParam);
    // A link event (OPEN, CLOSE, hang-up, reopen), on this thread: the
    // recording keeps it.
    void OnCommLink(const CommLinkEvent& event);

    // One strip-chart step for a frame's wave value: advances m_chart and
    // paints what the step draws into the chart surface, with the drawing
    // objects of the batch being handled (a batch of its own otherwise).
    // On its own it schedules a repaint of the rectangle it changed; within
    // a batch, OnCommData schedules one for all of the batch's steps.
    void DrawChartStep(uint32_t wave);
    // Plays GetModuleDir() + "ZUKBEEP.wav" (the system bell when it is
    // missing); a beep while the last one still sounds is dropped.
    void PlayBeep();
    // The executable's directory, ending in "/".
    static QString GetModuleDir();

    // Window timers: setting a running id restarts its period.
    void SetTimer(int nIDEvent, int elapseMs);
    void KillTimer(int nIDEvent);
    bool IsTimerRunning(int nIDEvent) const;

    // A control by id (ids of -1 are not unique: use TemplateItem).
    QWidget* GetDlgItem(int id) const { return FindDialogItem(m_controls, id); }
    // A control by its place in the template, 1-based.
    QWidget* TemplateItem(int index) const;

    // The pixel size of the template's dialog units that this window uses.
    static DialogBaseUnits BaseUnits();
    // True when, with units, both chart panels lie inside their frames.
    static bool ChartFitsFrames(DialogBaseUnits units);

    // CCommNotify and CCommObserver, handed to m_handover: SendCommData and
    // AwaitCommData on the reader thread, CancelCommData on this thread from
    // ClosePort, OnLinkEvent on either.
    void SendCommData(CComm& comm, uint8_t portNo) override;
    void AwaitCommData() override;
    void CancelCommData() override;
    void OnLinkEvent(const CommLinkEvent& event) override;

    // State. Public because these are the members the system's own
    // description names, and the tests set them up and read them back
    // directly; a class that has no such names keeps its state private.
    Watchdog m_watchdog;  // m_nLinkLatch, m_nStartupTicks, m_nIdleTicks
    ChartState m_chart;   // m_nChartX, m_nChartPrevY, g_nWaveHeight
    // The stream ring, the framer and the decoder, with the program's
    // decoder counters.
    CBatchDecoder m_decoder{ProgramDecoderCounters()};
    QFont m_fontSmall;   // "Arial" 20/10: status, link state, beat
    QFont m_fontMedium;  // "Arial Black" 54/22: wave gain
    QFont m_fontLarge;   // "Arial Black" 68/29: heart rate, SpO2
    // Declared before m_comm so that it outlives the link's reader.
    CWindowHandover m_handover{*this, [this](uint8_t portNo) { OnCommData(portNo, 0); },
                               [this](const CommLinkEvent& event) { OnCommLink(event); }};
    CComm m_comm;
    uint8_t m_nPort = 0;                     // 0: no port chosen; set to 1 by OnInitDialog
    QProgressBar* m_ctlSignalBar = nullptr;  // 1019, range 0..10
    QComboBox* m_ctlPort = nullptr;          // 1009
    QString m_strHeartRate;
    QString m_strSpO2;
    QString m_strStatus;
    QString m_strWaveGain;
    QString m_strLinkState;
    QString m_strBeat;
    QString m_strPort;
    int m_bSoundOff = 0;  // as BOOL
    QIcon m_hIcon;
    // Both chart panels' pixels: painted by DrawChartStep, shown by
    // paintEvent. Black at start.
    CChartSurface m_chartSurface;
    // The beep; its counters tell what became of every PlayBeep.
    CBeepPlayer m_beepPlayer;
    // Records what this window handles, when asked to (context menu,
    // --record); owned by the window as its child.
    CWindowRecording* m_pRecording = nullptr;
    // The context menu's recording commands.
    void OnRecord();
    void OnStopRecording();
    // Station mode: the strip below the template (--station, or the context
    // menu's "Station…"); null without a profile.
    CStationStrip* m_pStation = nullptr;
    void OnStation();
    // Holds the window's screen updates to one per display refresh.
    CRefreshPacer m_refreshPacer{*this};

  protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void timerEvent(QTimerEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

  public:
    void done(int r) override;

  private:
    void DoDataExchange(DataExchange& dx);
    void OnCtlColor();
    void AddAboutEntry();
    void ShowReading(const FrameReading& reading);
    int PortCurSel() const;

    std::vector<QWidget*> m_controls;  // in template order
    DataExchange m_dataExchange;
    std::array<QBasicTimer, 3> m_timers;  // by id: TIMER_BEAT 0, TIMER_LINK 2
    bool m_bInitDone = false;
    bool m_bDestroyed = false;
    bool m_bAboutEntry = false;
    // The drawing objects of the batch OnCommData is handling; null between
    // batches.
    CChartSurface::Batch* m_pChartBatch = nullptr;
    // The level last given to the signal bar, so that a frame that repeats
    // it costs no call on the bar.
    int m_nSignalBarPos = 0;
};
