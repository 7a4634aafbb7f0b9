/*
 * Helpers the end-to-end suites use to drive and watch the monitor window: frame bytes, a
 * pseudo-terminal whose master end takes them, com links to its slave in a private port directory,
 * and readers of the controls and panel pixels. A loop runs only the window's data deliveries
 * while a recorder notes what each one did.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QProgressBar>
#include <QTemporaryDir>
#include <cstdlib>
#include <thread>

#include "link/port_names.h"
#include "resource.h"

namespace e2e {

QByteArray WorkedExampleBytes() {
    return QByteArray::fromHex("00fa123400720098050343fbfb07");
}

QByteArray Frame(const QByteArray& payload) {
    return QByteArray(1, '\xfa') + payload + QByteArray(1, '\xfb');
}

QByteArray FrameWithStatus(uint8_t status) {
    QByteArray payload = QByteArray::fromHex("123400720098050343");
    payload[8] = static_cast<char>(status);
    return Frame(payload);
}

Pty::Pty(bool nonBlockingMaster) {
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        // Both ends at -1 make ok() false, make write() fail and leave unplug() nothing to close.
        m_master = m_slave = -1;
        return;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    // With O_NONBLOCK, a write into a full master fails at once instead of waiting.
    if (nonBlockingMaster) ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    unplug();
}

bool Pty::write(const QByteArray& bytes) const {
    if (m_master < 0) return false;
    return ::write(m_master, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
}

void Pty::unplug() {
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
    // Resetting makes a second call, such as the destructor's after an explicit unplug, do
    // nothing.
    m_master = m_slave = -1;
}

QString UsePrivatePortDirectory(const QTemporaryDir& dir) {
    qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit());
    return QString::fromStdString(EnsurePortDirectory());
}

bool LinkPort(const QString& portDir, int number, const QString& target) {
    const QString link = portDir + QStringLiteral("/com%1").arg(number);
    // QFile::link will not replace an existing entry, so a stale link is removed first.
    QFile::remove(link);
    return QFile::link(target, link);
}

int BeepCalls(const CMonitorDlg& dlg) {
    const CBeepPlayer& beep = dlg.m_beepPlayer;
    return beep.PlayedCount() + beep.DroppedCount() + beep.BellCount();
}

QString ShownText(const CMonitorDlg& dlg, int id) {
    return qobject_cast<QLabel*>(dlg.GetDlgItem(id))->text();
}

QStringList ShownTexts(const CMonitorDlg& dlg) {
    QStringList texts;
    for (int id : {IDC_STATIC_HEARTRATE, IDC_STATIC_SPO2, IDC_STATIC_STATUS, IDC_STATIC_WAVEGAIN,
                   IDC_STATIC_LINK, IDC_STATIC_BEAT})
        texts << ShownText(dlg, id);
    return texts;
}

int SignalBarValue(const CMonitorDlg& dlg) {
    return qobject_cast<QProgressBar*>(dlg.GetDlgItem(IDC_PROGRESS_SIGNAL))->value();
}

bool IsArrows(const QString& text) {
    // ">>>" passes; "" and ">>>>>>" fail on length; ">->" fails because not every character is
    // '>'.
    return text == QLatin1String("-") ||
           (text.size() >= 1 && text.size() <= 5 && text.count(QLatin1Char('>')) == text.size());
}

namespace {

// Area-sized image with the panels' pixels and black between them.
QImage PanelsFrom(const QImage& source, QPoint sourceOrigin) {
    const QRect area = CChartSurface::Area();
    QImage out(area.size(), QImage::Format_RGB32);
    out.fill(Qt::black);
    QPainter painter(&out);
    // Each panel is copied from source at its client position less sourceOrigin into out at its
    // offset from the area's corner, and everything between the panels stays black.
    for (const QRect& panel : {CChartSurface::UpperPanel(), CChartSurface::LowerPanel()})
        painter.drawImage(panel.topLeft() - area.topLeft(), source,
                          panel.translated(-sourceOrigin));
    return out;
}

}  // namespace

QImage GrabPanels(CMonitorDlg& dlg) {
    const QImage window = dlg.grab().toImage().convertToFormat(QImage::Format_RGB32);
    return PanelsFrom(window, QPoint(0, 0));
}

QImage ScreenOf(CMonitorDlg& dlg) {
    return dlg.screen()->grabWindow(dlg.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

QImage PanelsOnScreen(CMonitorDlg& dlg) {
    return PanelsFrom(ScreenOf(dlg), QPoint(0, 0));
}

QImage PanelsOf(const CChartSurface& surface) {
    return PanelsFrom(surface.Image().convertToFormat(QImage::Format_RGB32),
                      CChartSurface::Area().topLeft());
}

bool LooksTheSame(const QImage& shown, const QImage& expected) {
    constexpr int kTolerance = 6;
    if (shown.size() != expected.size()) {
        qWarning() << "sizes differ:" << shown.size() << expected.size();
        return false;
    }
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb a = shown.pixel(x, y);
            const QRgb b = expected.pixel(x, y);
            // Alpha is never compared: a channel off by 6 still passes, and one off by 7 fails.
            if (std::abs(qRed(a) - qRed(b)) > kTolerance ||
                std::abs(qGreen(a) - qGreen(b)) > kTolerance ||
                std::abs(qBlue(a) - qBlue(b)) > kTolerance) {
                qWarning("first difference at %d,%d: shown %06x, expected %06x", x, y,
                         a & 0xFFFFFFu, b & 0xFFFFFFu);
                return false;
            }
        }
    }
    return true;
}

void LoadLinkBatch(CComm& comm, const QByteArray& bytes, uint32_t count) {
    for (const char c : bytes) {
        // The index is wrapped before each store, not after, so it may end equal to kRxRingSize
        // and wraps to slot 0 on the next byte.
        comm.m_nRxWrite %= CComm::kRxRingSize;
        comm.m_abRxRing[comm.m_nRxWrite] = static_cast<uint8_t>(c);
        ++comm.m_nRxWrite;
    }
    // The count is set apart from the bytes, so it may claim more or fewer bytes than were
    // appended.
    comm.m_dwRxCount = count;
}

bool HandleDeliveriesFor(CMonitorDlg& dlg, int timeoutMs, const std::function<bool()>& pred) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        // Only WM_COMM_DATA events posted to the window are sent here; timers and paints wait.
        QCoreApplication::sendPostedEvents(&dlg, WM_COMM_DATA);
        if (pred()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

DeliveryRecorder::DeliveryRecorder(CMonitorDlg& dlg) : m_dlg(dlg) {
    m_dlg.installEventFilter(this);
}

DeliveryRecorder::~DeliveryRecorder() {
    m_dlg.removeEventFilter(this);
}

DeliveryRecorder::Mark DeliveryRecorder::Now() const {
    return Mark{m_dlg.m_decoder.FramesDecoded(), BeepCalls(m_dlg)};
}

bool DeliveryRecorder::eventFilter(QObject* watched, QEvent* e) {
    // The filter runs before the window handles the event, so the mark holds the counts from
    // before this delivery. Returning the base result leaves the event to be delivered.
    if (watched == &m_dlg && e->type() == WM_COMM_DATA) m_marks.append(Now());
    return QObject::eventFilter(watched, e);
}

QList<DeliveryRecorder::Delivery> DeliveryRecorder::Deltas() const {
    QList<Delivery> deltas;
    for (qsizetype i = 0; i < m_marks.size(); ++i) {
        // Each delivery is measured up to the next mark, and the last one up to now: marks at 0, 0
        // and 2 frames, with 2 now, give 0, 2 and 0.
        const Mark next = i + 1 < m_marks.size() ? m_marks[i + 1] : Now();
        deltas.append(Delivery{next.frames - m_marks[i].frames, next.beeps - m_marks[i].beeps});
    }
    return deltas;
}

}  // namespace e2e
