/*
 * Implements the gate with one mutex and one condition variable: m_nPending holds the single
 * outstanding ticket, and every wait ends when Complete or Cancel clears it.
 */
#include "delivery_gate.h"

bool DeliveryGate::Deliver(const std::function<void(Ticket)>& post) {
    Ticket ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Pre-increment issues 1 first, so 0 keeps meaning nothing pending.
        ticket = ++m_nLastIssued;
        m_nPending = ticket;
    }
    post(ticket);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_released.wait(lock, [&] { return m_nPending != ticket; });
    // Cancel clears m_nPending without setting m_nCompleted, so a cancelled ticket returns false
    // here.
    return m_nCompleted == ticket;
}

void DeliveryGate::Post(const std::function<void(Ticket)>& post) {
    Ticket ticket = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits for the previous delivery to clear, so it is never overwritten.
        m_released.wait(lock, [&] { return m_nPending == 0; });
        ticket = ++m_nLastIssued;
        m_nPending = ticket;
    }
    post(ticket);
}

void DeliveryGate::AwaitIdle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_released.wait(lock, [&] { return m_nPending == 0; });
}

bool DeliveryGate::IsPending(Ticket ticket) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ticket != 0 && m_nPending == ticket;
}

bool DeliveryGate::Complete(Ticket ticket) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A stale ticket, e.g. 3 after Cancel and a new ticket 4, fails here and releases nothing.
        if (ticket == 0 || m_nPending != ticket) return false;
        m_nCompleted = ticket;
        m_nPending = 0;
    }
    m_released.notify_all();
    return true;
}

void DeliveryGate::Cancel() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_nPending == 0) return;
        m_nPending = 0;
    }
    m_released.notify_all();
}
