#pragma once
// The live link as the programs that record it take it (the window and
// oxidesk-decode): a delivered batch copied out of the link's ring once, and
// the link's events in the session stream's terms, so that both write the
// same events the same way.
#include <cstddef>
#include <cstdint>

#include "link/comm.h"
#include "session/record.h"

// Copies the batch the link just delivered (m_dwRxCount bytes, or fewer when
// its ring holds fewer) into out, at most capacity bytes; the rest of the
// batch is drained and lost. Owner's side, inside the batch handler.
size_t TakeLinkBatch(CComm& comm, uint8_t* out, size_t capacity);

// opened, closed, hangup, reopened.
session::EventKind SessionEventOf(CommLinkEvent::Kind kind);
