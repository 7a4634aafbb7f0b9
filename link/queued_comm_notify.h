#pragma once
// A CCommNotify whose batches are handled on the owner's thread: the reader
// queues a ticket at a DeliveryGate and goes back to its port; the owner
// takes tickets with HandleNext and runs its handler, and the reader waits
// for that (AwaitCommData) before it reads into the ring again. This is the
// window's arrangement without a window, for tools that keep the link's
// owner on their main thread and for tests.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "comm_notify.h"
#include "delivery_gate.h"

class QueuedCommNotify : public CCommNotify {
public:
    // Reader thread: queues the batch.
    void SendCommData(CComm& comm, uint8_t portNo) override;
    // Reader thread: waits until the batch queued last is handled or cancelled.
    void AwaitCommData() override { m_gate.AwaitIdle(); }
    // Owner's thread (ClosePort).
    void CancelCommData() override { m_gate.Cancel(); }

    // Owner's thread: waits up to timeout for a queued batch that is still
    // pending, runs handler(portNo) and releases the reader. Tickets that
    // were cancelled meanwhile are dropped unhandled. True when a batch was
    // handled.
    bool HandleNext(std::chrono::milliseconds timeout, const std::function<void(uint8_t portNo)>& handler);

    // Owner's thread: waits up to timeout until a batch is queued (handled
    // or not), without taking it. True when one is queued.
    bool WaitQueued(std::chrono::milliseconds timeout);

    // Batches queued and not yet taken, cancelled ones included.
    size_t QueuedCount();

private:
    struct Entry {
        DeliveryGate::Ticket ticket;
        uint8_t portNo;
    };
    DeliveryGate m_gate;
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<Entry> m_entries;  // guarded by m_mutex
};
