#pragma once
// How the link hands a batch to its owner. The reader thread calls
// SendCommData once per batch; the owner runs its batch handler (OnCommData)
// on its own thread. Until the handler has run, or ClosePort has cancelled
// the delivery, the reader touches neither the ring nor m_dwRxCount, which is
// what lets the owner drain them without a lock: either SendCommData blocks
// until then, or it returns at once and AwaitCommData, which the reader
// calls before it touches them again, blocks until then.
#include <cstdint>

class CComm;

class CCommNotify {
public:
    virtual ~CCommNotify() = default;

    // Reader thread. portNo is the open port's m_nPortNo.
    virtual void SendCommData(CComm& comm, uint8_t portNo) = 0;

    // Reader thread, before it reads into the ring: returns once the last
    // batch sent was handled or its delivery cancelled. A notify whose
    // SendCommData already waited for that has nothing to wait for.
    virtual void AwaitCommData() {}

    // Owner's thread, called by ClosePort before it joins the reader: a
    // reader blocked in SendCommData or AwaitCommData must return promptly.
    // Must be safe to call when nothing is pending. ClosePort calls it again
    // every 20 ms until the reader has ended, and once after, so a reader
    // that posts just after a call is released by the next one and a batch
    // posted by a reader that then ended is dropped; a cancelled batch must
    // never be handled later (DeliveryGate does both).
    virtual void CancelCommData() = 0;

    // Reader thread: a failure the operator should see ("Failed to create
    // event for thread!", caption "comm Error!"). The owner decides how to
    // show it; the default ignores it. The POSIX link never starts a reader
    // it could not wake, so it reports that failure through OpenPort
    // (LastOpenError) instead and does not call this today.
    virtual void ReportCommError(const char* /*text*/, const char* /*caption*/) {}
};
