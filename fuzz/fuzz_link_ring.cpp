// The link ring driven by an operation sequence, against a model of the
// position rule: a position is reduced modulo 1024 right before use and
// advanced right after, so between uses it stands at 0..1024, and the ring is
// empty exactly when the two positions are equal as they stand.
//
// Both sides are the link's own code: the owner's IsRxPending, ReadRxByte and
// ClearRx, and the reader's ReceiveData (through the test peer the link
// declares a friend), reading from a pipe that stands in for the port's
// kernel queue. No reader thread runs; the fuzzer is the reader thread.
//
// Input: a sequence of operations, one byte each, some followed by operands:
//   0 IsRxPending
//   1 ReadRxByte (whether or not a byte is pending: the call does not test)
//   2 ClearRx
//   3 bytes arrive: u16 count (mod 2049), then that many bytes (missing ones 0)
//   4 one reader turn: ReceiveData moves what is queued, at most a ring's worth
//   5 drain as the data handler does: m_dwRxCount turns, taking a byte
//     whenever one is pending
//   6 put both positions anywhere between uses: u16 read, u16 write (mod 1025)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <vector>

#include "comm.h"
#include "fuzz_support.h"

class CCommTestPeer {
public:
    static BOOL ReceiveData(CComm& comm, uint8_t* buffer, uint32_t maxCount) {
        return comm.ReceiveData(buffer, maxCount);
    }
};

namespace {

constexpr uint32_t kSize = CComm::kRxRingSize;
constexpr size_t kQueueLimit = 16384;  // well inside a pipe's capacity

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

// The port's kernel queue: a non-blocking pipe, made once and emptied
// between inputs.
int g_queue[2] = {-1, -1};

void EmptyQueue() {
    uint8_t sink[4096];
    while (::read(g_queue[0], sink, sizeof sink) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (::pipe2(g_queue, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EmptyQueue();
    ByteReader in(data, size);
    CComm comm;
    comm.m_hComm = g_queue[0];
    RingModel model;
    std::deque<uint8_t> queued;  // what the pipe holds
    std::array<uint8_t, kSize> readBuffer{};

    // The bytes handed over and not yet taken, in order, for as long as the
    // ring is used as the link and the window use it. Taking a byte from an
    // empty ring or moving the positions by hand ends that use, and with it
    // these checks; the position rule is still checked throughout.
    std::deque<uint8_t> unread;
    bool inUse = true;

    CheckSame(comm, model);
    while (!in.Empty()) {
        switch (in.U8() % 7) {
            case 0:
                break;  // CheckSame below asks IsRxPending
            case 1: {
                const bool pending = model.Pending();
                const uint8_t b = comm.ReadRxByte();
                FUZZ_CHECK(b == model.Take());
                if (inUse && !pending) inUse = false;
                if (inUse) {
                    FUZZ_CHECK(b == unread.front());
                    unread.pop_front();
                }
                break;
            }
            case 2:
                comm.ClearRx();
                model.read = model.write = 0;
                unread.clear();
                break;
            case 3: {
                const uint32_t count = in.U16() % (2 * kSize + 1);
                std::vector<uint8_t> bytes;
                for (uint32_t i = 0; i < count; ++i) bytes.push_back(in.U8());
                if (queued.size() + bytes.size() > kQueueLimit) break;
                if (!bytes.empty()) {
                    FUZZ_CHECK(::write(g_queue[1], bytes.data(), bytes.size()) ==
                               static_cast<ssize_t>(bytes.size()));
                }
                queued.insert(queued.end(), bytes.begin(), bytes.end());
                break;
            }
            case 4: {
                // The window drains every batch before the reader's next turn.
                // An owner that left the ring full gets it overwritten rather
                // than a reader that can never move on: that ends the use.
                if (unread.size() >= kSize - 1) inUse = false;
                FUZZ_CHECK(CCommTestPeer::ReceiveData(comm, readBuffer.data(), kSize) == TRUE);
                // One turn moves what is queued, in order, at most a ring's
                // worth. Onto an empty ring it moves at least 1023 of them (a
                // reader may keep a batch one short of the ring so that it can
                // never look empty); onto unread bytes it may move fewer.
                const size_t n = comm.m_dwRxCount;
                FUZZ_CHECK(n <= std::min<size_t>(queued.size(), kSize));
                if (inUse && unread.empty())
                    FUZZ_CHECK(n >= std::min<size_t>(queued.size(), kSize - 1));
                for (size_t i = 0; i < n; ++i) {
                    model.Put(queued.front());
                    if (inUse) unread.push_back(queued.front());
                    queued.pop_front();
                }
                break;
            }
            case 5:
                // The data handler: m_dwRxCount turns, a byte whenever one is pending.
                for (uint32_t i = 0; i < comm.m_dwRxCount; ++i) {
                    if (comm.IsRxPending() != TRUE) continue;
                    const uint8_t b = comm.ReadRxByte();
                    FUZZ_CHECK(b == model.Take());
                    if (inUse) {
                        FUZZ_CHECK(!unread.empty() && b == unread.front());
                        unread.pop_front();
                    }
                }
                break;
            case 6:
                comm.m_nRxRead = model.read = in.U16() % (kSize + 1);
                comm.m_nRxWrite = model.write = in.U16() % (kSize + 1);
                inUse = false;
                break;
        }
        CheckSame(comm, model);
        // No byte handed over is lost: the ring shows data exactly while some
        // is unread. A batch that brought the unread bytes to 1024 from
        // anywhere but both positions at 0 would look empty here.
        if (inUse) FUZZ_CHECK((comm.IsRxPending() == TRUE) == !unread.empty());
    }
    comm.m_hComm = -1;  // the pipe is ours, not the link's to close
    return 0;
}
