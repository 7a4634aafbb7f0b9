#pragma once
// What the fault suites share on top of the end-to-end helpers: a look at
// the process's own descriptors, threads and resident memory; a check that
// the window still answers; a window that tells when its reader has started
// a delivery; a runtime directory per test; and an independent reference of
// the frame rule to check the window's framer against.
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <cstdint>
#include <memory>

#include "monitor_dlg.h"

namespace fault {

// One look at /proc/self. Qt's global thread pool starts and retires its
// workers on its own (image conversions use it): a look first retires the
// idle ones, and any still busy are counted apart and left out of the
// comparison.
struct ProcessResources {
    int fds = 0;
    int threads = 0;  // every thread but the thread pool's
    int pooledThreads = 0;
    long rssKb = 0;

    static ProcessResources Now();
    QString Describe() const;
};

// False in a sanitizer build, whose resident memory grows with the work
// done (its leak checker stands in for the comparison).
bool ResidentMemoryComparable();

// Descriptors exactly as before, no thread more; resident memory at most
// rssToleranceKb above it (where comparable). why says what differs.
bool SameResources(const ProcessResources& before, const ProcessResources& after,
                   long rssToleranceKb, QString* why);

// Logs "<what>: before ... after ..." for the report and returns after.
ProcessResources LogResources(const char* what, const ProcessResources& before);

// True when a call queued to the window and a timer of the window's both
// run within boundMs while events are served: the window's thread is not
// stuck. Neither touches what the window shows.
bool WindowResponds(CMonitorDlg& dlg, int boundMs);

// Presses the window's push button id. click() runs the handler now,
// without processing any queued event: a batch the reader posted stays
// queued.
void Click(CMonitorDlg& dlg, int id);

// A frame whose heart rate is bpm (10..99), written as the module's BCD.
QByteArray FrameWithHeartRate(int bpm);

// Runs the event loop for ms: the window's events, timers and deliveries
// are handled while the test waits, without spinning.
void ServeEvents(int ms);

// Gives the test a runtime directory of its own (XDG_RUNTIME_DIR), so its
// port directory holds only its own links; the previous value comes back
// when it goes.
class PrivateRuntime {
  public:
    PrivateRuntime();
    ~PrivateRuntime();
    PrivateRuntime(const PrivateRuntime&) = delete;
    PrivateRuntime& operator=(const PrivateRuntime&) = delete;

    bool ok() const { return m_dir.isValid() && !m_portDir.isEmpty(); }
    const QString& portDir() const { return m_portDir; }

  private:
    QTemporaryDir m_dir;
    QString m_portDir;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

// The real window, which also counts the deliveries its reader has begun:
// a count that moved means the reader holds a batch and is posting it or
// waiting for it to be handled.
class ProbedMonitorDlg : public CMonitorDlg {
  public:
    ~ProbedMonitorDlg() override;

    void SendCommData(CComm& comm, uint8_t portNo) override;

    int DeliveriesBegun() const { return m_nBegun.load(); }

  private:
    std::atomic<int> m_nBegun{0};
};

// The frame rule written out on its own: 0xFA opens a frame while hunting,
// 0xFB closes it and it counts with exactly nine payload bytes, and a
// tenth payload byte drops it and hunts again.
class ReferenceFramer {
  public:
    // True when b completes a frame.
    bool Step(uint8_t b);
    // True when b, fed next, would complete a frame.
    bool WouldComplete(uint8_t b) const;

    uint64_t Completed() const { return m_nCompleted; }
    uint64_t Dropped() const { return m_nDropped; }

  private:
    bool m_bInFrame = false;
    int m_nLength = 0;
    uint64_t m_nCompleted = 0;
    uint64_t m_nDropped = 0;
};

}  // namespace fault
