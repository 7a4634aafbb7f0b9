#include "live_link.h"

size_t TakeLinkBatch(CComm& comm, uint8_t* out, size_t capacity) {
    size_t size = 0;
    // A step that finds the ring empty takes nothing; the batch handler
    // drains all of m_dwRxCount so that the ring never backs up.
    for (uint32_t i = 0; i < comm.m_dwRxCount; ++i) {
        if (comm.IsRxPending() == FALSE) continue;
        const uint8_t b = comm.ReadRxByte();
        if (size < capacity) out[size++] = b;
    }
    return size;
}

session::EventKind SessionEventOf(CommLinkEvent::Kind kind) {
    switch (kind) {
        case CommLinkEvent::Kind::Opened:
            return session::EventKind::Opened;
        case CommLinkEvent::Kind::HungUp:
            return session::EventKind::HangUp;
        case CommLinkEvent::Kind::Reopened:
            return session::EventKind::Reopened;
        case CommLinkEvent::Kind::Closed:
            break;
    }
    return session::EventKind::Closed;
}
