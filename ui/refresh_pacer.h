#pragma once
// A window's trips to the screen, held to one per display refresh.
//
// Qt asks a top-level window to bring the screen up to date
// (QEvent::UpdateRequest) after the first change of every quiet spell, and a
// QProgressBar asks synchronously on every change of its value. With frames
// arriving hundreds of times a second that is a repaint and a flush to the
// display server per delivery, for a screen that shows sixty. The pacer lets
// a request through when the last screen update is at least a refresh period
// old, and otherwise holds it: whatever changes meanwhile piles up in the
// backing store's dirty region, and texts, bar and chart go out together in
// one repaint (CRefreshSchedule says when). Nothing is dropped; only the
// moment of the flush moves, by less than one refresh period.
#include <QWidget>
#include <cstdint>
#include <memory>

#include "refresh_schedule.h"

class QEvent;
class QSocketNotifier;

class CRefreshPacer {
  public:
    // window: the top-level widget whose event() asks Holds first.
    explicit CRefreshPacer(QWidget& window);
    ~CRefreshPacer();
    CRefreshPacer(const CRefreshPacer&) = delete;
    CRefreshPacer& operator=(const CRefreshPacer&) = delete;

    // True when e is an update request that has to wait for the next
    // refresh; the window then takes it as handled. The pacer sends the
    // window a request of its own when the wait is over.
    bool Holds(const QEvent* e);

    // The refresh period of the window's screen, as Qt reports its rate;
    // 60 Hz where it reports none.
    int64_t PeriodNs() const;

    // While a batch is open, no request goes through at once, however long
    // ago the last screen update was: it waits until the batch is over, and
    // goes out then if the period is over. The window opens one around each
    // delivered batch of frames.
    class Batch {
      public:
        explicit Batch(CRefreshPacer& pacer);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        CRefreshPacer& m_pacer;
    };

    // Screen updates let through so far, and whether one is being held.
    uint64_t Refreshes() const { return m_nRefreshes; }
    bool IsHolding() const { return m_bHolding; }

  private:
    void OnDeadline();
    void OnBatchEnd();
    void Release(int64_t scheduledNs);

    QWidget& m_window;
    CRefreshSchedule m_schedule;
    int m_timerFd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    int64_t m_deadlineNs = 0;  // when the held request goes out at the latest
    int m_nBatchDepth = 0;
    bool m_bHolding = false;
    bool m_bReleasing = false;
    uint64_t m_nRefreshes = 0;
};
