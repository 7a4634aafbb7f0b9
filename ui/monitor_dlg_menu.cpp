// CMonitorDlg's menus: the About entry (context menu and Alt+A), the
// recording and station commands and the system commands.
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QMenu>
#include <QShortcut>

#include "about_dlg.h"
#include "link/port_names.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"
#include "station/station_strip.h"
#include "window_recording.h"

namespace {

constexpr unsigned kSysCommandClose = 0xF060;  // the close box's command (SC_CLOSE)

}  // namespace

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
    QAction* station = menu.addAction(QStringLiteral("Station\u2026"));
    record->setEnabled(!m_pRecording->IsRecording());
    stop->setEnabled(m_pRecording->IsRecording());
    QAction* chosen = menu.exec(e->globalPos());
    if (chosen == about) OnSysCommand(IDM_ABOUTBOX, 0);
    if (chosen == record) OnRecord();
    if (chosen == stop) OnStopRecording();
    if (chosen == station) OnStation();
}

void CMonitorDlg::OnStation() {
    CStationStrip::ChooseProfile(*this);
}

void CMonitorDlg::OnRecord() {
    const QString com = m_nPort != 0 ? QString::fromStdString(PortName(m_nPort)) : QString();
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Record"), CWindowRecording::DefaultFileName(com),
        QStringLiteral("Session stream (*.jsonl *.csv)"));
    if (path.isEmpty()) return;
    const bool open = m_comm.m_bConnected == TRUE;
    QString error;
    // The file dialog has asked before an existing file is chosen.
    if (!m_pRecording->Start(path, open ? com : QString(), open ? m_comm.LastOpenPath() : "",
                             m_decoder.FramesDropped(), open, error, true)) {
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
