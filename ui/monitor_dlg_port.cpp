// CMonitorDlg's port: choosing it (list, typed name, Enter, leaving the
// combo), OPEN and CLOSE, and the keys of the dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include "message_box.h"
#include "monitor_dlg.h"
#include "port_parse.h"
#include "resource.h"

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
            // A successful OPEN reaches the recording as the link's event.
            if (!m_comm.OpenPort()) {
                // The device and the reason under the familiar line, so that
                // the operator can act on it (a busy port, a missing group).
                ShowMessage(QString::asprintf("Com_Port %d Open Fail", m_nPort) +
                            QLatin1Char('\n') + QString::fromStdString(m_comm.LastOpenReason()));
            }
        }
    }
    m_watchdog.Rearm();
}

void CMonitorDlg::OnButtonClose() {
    // The recording hears of it as the link's event.
    if (m_comm.m_bConnected == TRUE) m_comm.ClosePort();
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
