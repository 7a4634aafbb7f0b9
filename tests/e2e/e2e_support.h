#pragma once
// What the end-to-end suites share: a pseudo-terminal standing in for the
// module's serial line, the port directory it is linked into, a recorder of
// the window's deliveries, and ways to look at the window from outside.
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

#include "monitor_dlg.h"

class QTemporaryDir;

namespace e2e {

// The worked example of the frame format: a leading 00, one frame with
// payload 12 34 00 72 00 98 05 03 43, a second FB and a 07.
QByteArray WorkedExampleBytes();
// One frame around a 9-byte payload.
QByteArray Frame(const QByteArray& payload);
// The worked example's frame with another status byte.
QByteArray FrameWithStatus(uint8_t status);

// A pseudo-terminal: the window opens the slave through the port
// directory; the test writes the module's bytes into the master.
class Pty {
  public:
    explicit Pty(bool nonBlockingMaster = false);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return m_master >= 0; }
    const QString& slavePath() const { return m_slavePath; }
    int master() const { return m_master; }
    // All of bytes in one write() call.
    bool write(const QByteArray& bytes) const;
    // Closes both ends: whoever holds the slave sees a hang-up.
    void unplug();

  private:
    int m_master = -1;
    int m_slave = -1;  // held so the master never sees a hang-up of its own
    QString m_slavePath;
};

// Gives the process a private port directory: XDG_RUNTIME_DIR becomes dir.
// Call before the first window is made. Returns the port directory.
QString UsePrivatePortDirectory(const QTemporaryDir& dir);
// Makes com<number> in the port directory point at target.
bool LinkPort(const QString& portDir, int number, const QString& target);

// PlayBeep calls so far, whatever became of them (played, dropped while the
// last one sounded, or the bell for a missing file).
int BeepCalls(const CMonitorDlg& dlg);

// The texts of the six reading fields, as the controls show them:
// heart rate, SpO2, status, wave gain, link state, beat.
QStringList ShownTexts(const CMonitorDlg& dlg);
QString ShownText(const CMonitorDlg& dlg, int id);
int SignalBarValue(const CMonitorDlg& dlg);
// True when text is one of the activity arrow texts ("-" .. ">>>>>").
bool IsArrows(const QString& text);

// The pixels of both chart panels as the screen would show them: the
// window rendered through its own paintEvent.
QImage GrabPanels(CMonitorDlg& dlg);
// The whole window, and its panels, as the last screen update left them on
// the platform's screen (not rendered afresh).
QImage ScreenOf(CMonitorDlg& dlg);
QImage PanelsOnScreen(CMonitorDlg& dlg);
// The same area of a surface, pixel for pixel.
QImage PanelsOf(const CChartSurface& surface);
// Whether a grabbed image shows expected: the same size and every channel
// of every pixel within a few levels (the style tints the inside of the
// chart's group-box frames very slightly: green 255 reads 252). The first
// difference is logged.
bool LooksTheSame(const QImage& shown, const QImage& expected);

// Appends bytes to the link ring the way the reader does and sets
// m_dwRxCount to count, for a batch handed to OnCommData directly (no
// port open, no reader thread).
void LoadLinkBatch(CComm& comm, const QByteArray& bytes, uint32_t count);

// Handles the window's pending deliveries, and nothing else (no timers, no
// paints), until pred() holds or timeoutMs have passed. Returns pred().
template <class Pred>
bool HandleDeliveriesUntil(CMonitorDlg& dlg, Pred pred, int timeoutMs = 5000);
bool HandleDeliveriesFor(CMonitorDlg& dlg, int timeoutMs, const std::function<bool()>& pred);

template <class Pred>
bool HandleDeliveriesUntil(CMonitorDlg& dlg, Pred pred, int timeoutMs) {
    return HandleDeliveriesFor(dlg, timeoutMs, std::function<bool()>(pred));
}

// Watches the window's deliveries: at each one, before it is handled, it
// notes the frames decoded and the beeps asked for so far; Deltas() turns
// the notes into what each delivery did.
class DeliveryRecorder : public QObject {
    Q_OBJECT
  public:
    struct Delivery {
        uint64_t frames = 0;
        int beeps = 0;
    };

    explicit DeliveryRecorder(CMonitorDlg& dlg);
    ~DeliveryRecorder() override;

    int Count() const { return static_cast<int>(m_marks.size()); }
    // What each delivery seen so far did, the last one up to now.
    QList<Delivery> Deltas() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    struct Mark {
        uint64_t frames;
        int beeps;
    };
    Mark Now() const;

    CMonitorDlg& m_dlg;
    QList<Mark> m_marks;
};

}  // namespace e2e
