#pragma once
// How the link hands a batch to its owner. The reader thread calls
// SendCommData once per batch and stays blocked until the owner has run its
// batch handler (OnCommData) on its own thread, or until ClosePort cancels the
// delivery. While it is blocked, the reader touches neither the ring nor
// m_dwRxCount, which is what lets the owner drain them without a lock.
#include <cstdint>

class CComm;

class CCommNotify {
public:
    virtual ~CCommNotify() = default;

    // Reader thread. Returns once the batch was handled or the delivery was
    // cancelled. portNo is the open port's m_nPortNo.
    virtual void SendCommData(CComm& comm, uint8_t portNo) = 0;

    // Owner's thread, called by ClosePort before it joins the reader: a
    // reader blocked in SendCommData must return promptly. Must be safe to
    // call when nothing is pending. ClosePort calls it again every 20 ms
    // until the reader has ended, so a reader that posts just after a call
    // is released by the next one; a cancelled batch must never be handled
    // later (DeliveryGate does both).
    virtual void CancelCommData() = 0;

    // Reader thread: a failure the operator should see ("Failed to create
    // event for thread!", caption "comm Error!"). The owner decides how to
    // show it; the default ignores it. The POSIX link never starts a reader
    // it could not wake, so it reports that failure through OpenPort
    // (LastOpenError) instead and does not call this today.
    virtual void ReportCommError(const char* /*text*/, const char* /*caption*/) {}
};
