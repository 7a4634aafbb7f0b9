// The link ring's owner side (IsRxPending, ReadRxByte, ClearRx) driven by an
// operation sequence, against a model of the position rule: a position is
// reduced modulo 1024 right before use and advanced right after, so between
// uses it stands at 0..1024, and the ring is empty exactly when the two
// positions are equal as they stand.
//
// The ring's writer, ReceiveData, is private to the reader thread and is
// reached only through a real port; the batch operation below therefore
// writes through the public ring members by the same rule, and what is
// fuzzed here is the owner's side and the rule's consequences.
//
// Input: a sequence of operations, one byte each, some followed by operands:
//   0 IsRxPending
//   1 ReadRxByte (whether or not a byte is pending: the call does not test)
//   2 ClearRx
//   3 batch: u16 count (mod 1025), then that many bytes (missing bytes are 0)
//   4 drain the last batch as the data handler does: m_dwRxCount turns,
//     taking a byte whenever one is pending
//   5 put both positions anywhere between uses: u16 read, u16 write (mod 1025)
#include <array>
#include <vector>

#include "comm.h"
#include "fuzz_support.h"

namespace {

constexpr uint32_t kSize = CComm::kRxRingSize;

struct RingModel {
    std::array<uint8_t, kSize> slots{};
    uint32_t read = 0;
    uint32_t write = 0;

    bool Pending() const { return read != write; }
    void Put(uint8_t b) {
        write %= kSize;
        slots[write] = b;
        ++write;
    }
    uint8_t Take() {
        read %= kSize;
        const uint8_t b = slots[read];
        ++read;
        return b;
    }
};

void CheckSame(const CComm& comm, const RingModel& model) {
    FUZZ_CHECK(comm.m_nRxRead == model.read);
    FUZZ_CHECK(comm.m_nRxWrite == model.write);
    FUZZ_CHECK(comm.m_nRxRead <= kSize && comm.m_nRxWrite <= kSize);
    FUZZ_CHECK(comm.IsRxPending() == (model.Pending() ? TRUE : FALSE));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    CComm comm;
    RingModel model;
    std::vector<uint8_t> lastBatch;
    bool lastBatchOnEmpty = false;  // the batch began with nothing unread
    bool lastBatchFromZero = false; // ... and with both positions at 0
    bool batchIntact = false;       // nothing touched the ring since the batch

    CheckSame(comm, model);
    while (!in.Empty()) {
        switch (in.U8() % 6) {
            case 0:
                break;  // CheckSame below asks IsRxPending
            case 1:
                FUZZ_CHECK(comm.ReadRxByte() == model.Take());
                lastBatch.clear();
                batchIntact = false;
                break;
            case 2:
                comm.ClearRx();
                model.read = model.write = 0;
                lastBatch.clear();
                batchIntact = false;
                break;
            case 3: {
                const uint32_t count = in.U16() % (kSize + 1);
                lastBatchOnEmpty = !model.Pending();
                lastBatchFromZero = model.read == 0 && model.write == 0;
                lastBatch.clear();
                batchIntact = true;
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t b = in.U8();
                    lastBatch.push_back(b);
                    comm.m_nRxWrite %= kSize;
                    comm.m_abRxRing[comm.m_nRxWrite] = b;
                    ++comm.m_nRxWrite;
                    model.Put(b);
                }
                comm.m_dwRxCount = count;
                break;
            }
            case 4: {
                std::vector<uint8_t> drained;
                for (uint32_t i = 0; i < comm.m_dwRxCount; ++i) {
                    if (comm.IsRxPending() == TRUE) {
                        FUZZ_CHECK(model.Pending());
                        const uint8_t b = comm.ReadRxByte();
                        FUZZ_CHECK(b == model.Take());
                        drained.push_back(b);
                    } else {
                        FUZZ_CHECK(!model.Pending());
                    }
                }
                // A batch written onto an empty ring comes out whole, unless it
                // fills all 1024 slots from anywhere but 0: that many unread
                // bytes look like an empty ring.
                const bool whole = lastBatch.size() < kSize || lastBatchFromZero;
                if (batchIntact && lastBatchOnEmpty && whole) FUZZ_CHECK(drained == lastBatch);
                lastBatch.clear();
                batchIntact = false;
                comm.m_dwRxCount = 0;
                break;
            }
            case 5:
                comm.m_nRxRead = model.read = in.U16() % (kSize + 1);
                comm.m_nRxWrite = model.write = in.U16() % (kSize + 1);
                lastBatch.clear();
                batchIntact = false;
                break;
        }
        CheckSame(comm, model);
    }
    return 0;
}
