#include "window_handover.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <utility>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace {

// An event built on the reader thread reaches the window through Qt's posted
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

class CommLinkQEvent : public QEvent {
  public:
    explicit CommLinkQEvent(CommLinkEvent event)
        : QEvent(WM_COMM_LINK), m_event(std::move(event)) {}
    CommLinkEvent m_event;
};

}  // namespace

CWindowHandover::CWindowHandover(QObject& window, DataHandler onData, LinkHandler onLink)
    : m_window(window), m_onData(std::move(onData)), m_onLink(std::move(onLink)) {}

// The reader goes back to waiting for bytes as soon as the batch is posted
// and waits for the window's handler only when the next bytes have come
// (Await); at the module's rate the handler is long done by then.
void CWindowHandover::Send(uint8_t portNo) {
    m_gate.Post([this, portNo](DeliveryGate::Ticket ticket) {
        auto* event = new CommDataEvent(portNo, ticket);
        ReleaseToGuiThread(event);
        QCoreApplication::postEvent(&m_window, event);
    });
}

void CWindowHandover::Tell(const CommLinkEvent& event) {
    if (QThread::currentThread() == m_window.thread()) {
        m_onLink(event);
        return;
    }
    auto* posted = new CommLinkQEvent(event);
    ReleaseToGuiThread(posted);
    QCoreApplication::postEvent(&m_window, posted);
}

bool CWindowHandover::Dispatch(QEvent* e) {
    if (e->type() == WM_COMM_DATA) {
        AcquireFromReader(e);
        const auto* data = static_cast<CommDataEvent*>(e);
        // A batch whose delivery ClosePort cancelled is stale: its bytes are
        // no longer the reader's to hand over.
        if (m_gate.IsPending(data->m_ticket)) {
            m_onData(data->m_nPortNo);
            m_gate.Complete(data->m_ticket);
        }
        return true;
    }
    if (e->type() == WM_COMM_LINK) {
        AcquireFromReader(e);
        m_onLink(static_cast<CommLinkQEvent*>(e)->m_event);
        return true;
    }
    return false;
}
