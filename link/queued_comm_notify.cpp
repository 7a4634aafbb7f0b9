/*
 * Hands each reader batch to the owner's thread: SendSettings-free SendCommData queues a
 * DeliveryGate ticket with its port under m_mutex and wakes waiters. HandleNext pops tickets in
 * order, drops any the gate no longer reports pending, runs the handler, then completes the ticket
 * so the reader's AwaitCommData returns.
 */
#include "queued_comm_notify.h"

void QueuedCommNotify::SendCommData(CComm& /*comm*/, uint8_t portNo) {
    m_gate.Post([&](DeliveryGate::Ticket ticket) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back({ticket, portNo});
        }
        m_queued.notify_all();
    });
}

bool QueuedCommNotify::HandleNext(std::chrono::milliseconds timeout,
                                  const std::function<void(uint8_t portNo)>& handler) {
    // One deadline covers the whole call, so skipping cancelled tickets never restarts the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Entry entry{};
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_queued.wait_until(lock, deadline, [&] { return !m_entries.empty(); })) return false;
            entry = m_entries.front();
            m_entries.pop_front();
        }
        if (!m_gate.IsPending(entry.ticket)) continue;  // cancelled by a ClosePort
        handler(entry.portNo);
        m_gate.Complete(entry.ticket);
        return true;
    }
}

bool QueuedCommNotify::WaitQueued(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_queued.wait_for(lock, timeout, [&] { return !m_entries.empty(); });
}

size_t QueuedCommNotify::QueuedCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}
