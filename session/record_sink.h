#pragma once
// Where a recorder's records go: the writer thread, a judge standing in
// front of it, or nothing. Only the interface, so that whoever passes
// records along needs none of the writer's threading.
#include <cstddef>
#include <cstdint>

#include "record.h"

namespace session {

class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // False when the record was not taken (queue full, writing stopped).
    virtual bool Put(Record record) = 0;
    // The raw bytes as received, for the capture; false when not taken.
    virtual bool PutBytes(const uint8_t* data, size_t size) = 0;
};

}  // namespace session
