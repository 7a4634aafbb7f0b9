#include "refresh_pacer.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QSocketNotifier>

namespace {

constexpr double kFallbackRefreshHz = 60.0;

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// The wait is a timerfd on the monotonic clock rather than a Qt timer: Qt's
// timers count whole milliseconds, and rounding a 16.7 ms period up to 17
// would add its remainder to every held frame's way to the screen.
CRefreshPacer::CRefreshPacer(QWidget& window) : m_window(window), m_schedule(PeriodNs()) {
    m_timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timerFd < 0) return;  // every request then goes through at once
    m_notifier = std::make_unique<QSocketNotifier>(m_timerFd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, &m_window,
                     [this] { OnDeadline(); });
}

CRefreshPacer::~CRefreshPacer() {
    m_notifier.reset();
    if (m_timerFd >= 0) ::close(m_timerFd);
}

int64_t CRefreshPacer::PeriodNs() const {
    const QScreen* screen = m_window.screen();
    const double hz = screen ? screen->refreshRate() : 0.0;
    // A rate below 1 Hz is no rate at all (some platforms report 0).
    return static_cast<int64_t>(1e9 / (hz >= 1.0 ? hz : kFallbackRefreshHz));
}

bool CRefreshPacer::Holds(const QEvent* e) {
    if (e->type() != QEvent::UpdateRequest || m_bReleasing) return false;
    if (m_bHolding) return true;
    const int64_t now = MonotonicNs();
    // The window may have moved to a screen of another rate.
    m_schedule.SetPeriod(PeriodNs());
    if (m_timerFd < 0 || (m_schedule.IsDue(now) && m_nBatchDepth == 0)) {
        m_schedule.OnRefresh(now);
        ++m_nRefreshes;
        return false;
    }
    // Within a batch (a progress bar repaints synchronously), even a request
    // that is due waits until the batch is over: the screen must not show
    // one frame's bar beside the previous frame's texts.
    const int64_t deadline = m_schedule.ReleaseTime(now);
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
    at.it_value.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
    if (timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
        m_schedule.OnRefresh(now);
        ++m_nRefreshes;
        return false;
    }
    m_deadlineNs = deadline;
    m_bHolding = true;
    return true;
}

void CRefreshPacer::OnDeadline() {
    uint64_t expirations = 0;
    if (::read(m_timerFd, &expirations, sizeof expirations) < 0 || !m_bHolding) return;
    // The refreshes keep to their schedule: a wake-up that came a little
    // late does not push every later refresh back by as much. One that came
    // much later (the thread was busy) starts the schedule afresh.
    const int64_t now = MonotonicNs();
    Release(now - m_deadlineNs < m_schedule.Period() / 4 ? m_deadlineNs : now);
}

void CRefreshPacer::OnBatchEnd() {
    if (!m_bHolding) return;
    const int64_t now = MonotonicNs();
    if (!m_schedule.IsDue(now)) return;
    // Disarmed, so that the deadline does not wake the thread for nothing.
    const itimerspec never{};
    timerfd_settime(m_timerFd, 0, &never, nullptr);
    Release(now);
}

void CRefreshPacer::Release(int64_t scheduledNs) {
    m_bHolding = false;
    m_schedule.OnRefresh(scheduledNs);
    ++m_nRefreshes;
    // The request Qt made is gone; this one stands for it and for every
    // change since.
    m_bReleasing = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(&m_window, &request);
    m_bReleasing = false;
}

CRefreshPacer::Batch::Batch(CRefreshPacer& pacer) : m_pacer(pacer) {
    if (m_pacer.m_nBatchDepth++ == 0) m_pacer.m_schedule.OnDelivery(MonotonicNs());
}

CRefreshPacer::Batch::~Batch() {
    if (--m_pacer.m_nBatchDepth == 0) m_pacer.OnBatchEnd();
}
