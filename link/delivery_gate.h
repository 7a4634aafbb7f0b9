#pragma once
// A cancellable synchronous hand-over between the link's reader thread and
// the thread that owns the link (the window's thread, or a tool's main
// thread). It is the building block of a CCommNotify whose handler runs on
// another thread than the reader:
//
//   reader thread (SendCommData)          owner thread
//   ----------------------------          ------------
//   gate.Deliver([&](Ticket t) {          event arrives carrying t:
//       post an event carrying t;           if (gate.IsPending(t)) {
//   });  // blocks here                         OnCommData(port, 0);
//                                               gate.Complete(t);
//                                           }
//   CancelCommData() { gate.Cancel(); }   (ClosePort calls it)
//
// Contract:
// - Deliver issues a fresh ticket, calls post(ticket) without holding any
//   lock, and blocks until Complete(ticket) or Cancel(). At most one
//   delivery is pending at a time (the link has one reader).
// - Post is Deliver without the wait: the reader goes back to waiting for
//   bytes at once, and calls AwaitIdle before it touches what the owner
//   reads (the ring, m_dwRxCount) again. When the owner handles a batch
//   long before the next one arrives, which is the rule, the reader is
//   woken once per batch (by the bytes) instead of twice. Post itself
//   awaits idle first, so two deliveries are never pending at once.
// - The owner handles a posted ticket only while IsPending(ticket) is true,
//   and completes it after handling. Between the two calls only the owner
//   itself can cancel (ClosePort runs on its thread), so the check holds for
//   the whole handler.
// - Cancel releases the pending delivery, if any; the ticket is dead from
//   then on: IsPending(ticket) is false and Complete(ticket) does nothing, so
//   an event still queued for it can never release a later delivery. Cancel
//   with nothing pending does nothing; ClosePort calls it until its reader
//   has ended, which covers a reader that posts just after a Cancel.
// - Tickets are never reused (64-bit counter, 0 is never issued).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class DeliveryGate {
public:
    using Ticket = std::uint64_t;

    // Reader side. True when the owner completed the delivery, false when it
    // was cancelled.
    bool Deliver(const std::function<void(Ticket)>& post);
    void Post(const std::function<void(Ticket)>& post);
    // Blocks until no delivery is pending: the last one was completed or
    // cancelled.
    void AwaitIdle();

    // Owner side.
    bool IsPending(Ticket ticket) const;
    bool Complete(Ticket ticket);  // true when it released the reader
    void Cancel();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    Ticket m_nLastIssued = 0;  // guarded by m_mutex
    Ticket m_nPending = 0;     // 0: nothing pending; guarded by m_mutex
    Ticket m_nCompleted = 0;   // last ticket completed; guarded by m_mutex
};
