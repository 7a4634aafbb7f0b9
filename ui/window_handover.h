#pragma once
// The window's side of the link's hand-over, the counterpart of
// link/queued_comm_notify: the reader thread posts each batch and each
// hang-up or reopen to the window as an event, the window's event() hands
// them to Dispatch, and Dispatch runs the window's handlers on its thread.
// A batch is handled while the reader waits for it (DeliveryGate); one whose
// delivery ClosePort cancelled is dropped unhandled.
//
// Link events take this one road whatever thread tells them: OPEN and
// CLOSE, told on the window's thread inside OpenPort and ClosePort, are
// handled at once; hang-ups and reopens, told on the reader thread, are
// posted.
#include <QEvent>
#include <cstdint>
#include <functional>

#include "link/comm.h"
#include "link/delivery_gate.h"

class QObject;

// The link's data message: one per batch of received bytes, posted by the
// reader thread (CCommNotify::SendCommData) and handled by the window's
// OnCommData. The Win32 name of the message the link sends its window.
inline constexpr QEvent::Type WM_COMM_DATA = static_cast<QEvent::Type>(QEvent::User + 1);
// The link lost its device or found it again (CommLinkEvent, posted).
inline constexpr QEvent::Type WM_COMM_LINK = static_cast<QEvent::Type>(QEvent::User + 3);

class CWindowHandover {
  public:
    using DataHandler = std::function<void(uint8_t portNo)>;
    using LinkHandler = std::function<void(const CommLinkEvent& event)>;

    // window receives the posted events; the handlers run on its thread.
    CWindowHandover(QObject& window, DataHandler onData, LinkHandler onLink);

    // Reader thread: posts the batch and goes back to its port.
    void Send(uint8_t portNo);
    // Reader thread, before it reads into the ring again: waits until the
    // batch posted last was handled or cancelled.
    void Await() { m_gate.AwaitIdle(); }
    // Window's thread (ClosePort): releases a waiting reader and makes every
    // batch posted so far stale.
    void Cancel() { m_gate.Cancel(); }

    // Any thread: a link event for the window (see above).
    void Tell(const CommLinkEvent& event);

    // The window's event(): true when e was the link's and has been handled.
    bool Dispatch(QEvent* e);

  private:
    QObject& m_window;
    DataHandler m_onData;
    LinkHandler m_onLink;
    DeliveryGate m_gate;
};
