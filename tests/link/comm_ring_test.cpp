// The ring and ReceiveData on a real port, driven one batch at a time (no
// reader thread), so that each batch is exactly what the test queued.
#include <vector>

#include "comm.h"
#include "inline_comm_notify.h"
#include "link_test_support.h"
#include "posix_port.h"

namespace {

using link_test::Pty;

// What one delivery reported: the port number and the batch size in m_dwRxCount at the time of the
// call.
struct Batch {
    uint8_t portNo;
    uint32_t rxCount;
};

class ReceiveDataTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pty.Ok());
        // The port is opened and configured directly and attached with no reader thread, so each
        // ReceiveData call below is the only thing that takes bytes from the pty.
        const int fd = posix_port::OpenExclusive(m_pty.path);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(posix_port::Configure(fd, 38400));
        CCommTestPeer::AttachWithoutReader(m_comm, fd, &m_notify, 9);
    }

    // Queues bytes on the port and waits until the driver holds all of them.
    void Queue(const std::vector<uint8_t>& bytes) {
        m_pty.Write(bytes.data(), bytes.size());
        // Writing to the pty does not mean the bytes are already queued on the port, so this waits
        // until the driver reports all of them before ReceiveData runs.
        ASSERT_TRUE(link_test::WaitUntil(
            [&] { return posix_port::QueuedBytes(m_comm.m_hComm) == static_cast<int>(bytes.size()); }));
    }

    Pty m_pty;
    std::vector<Batch> m_batches;
    // Runs inside ReceiveData on the test thread, so m_batches needs no lock.
    InlineCommNotify m_notify{[this](CComm& comm, uint8_t portNo) { m_batches.push_back({portNo, comm.m_dwRxCount}); }};
    CComm m_comm;
};

struct RingRow {
    const char* boundary;
    uint32_t startWrite;     // positions before the batch
    uint32_t startRead;
    uint32_t queued;         // bytes the driver holds
    uint32_t taken;          // bytes one batch takes
    uint32_t firstSlot;
    uint32_t endWrite;       // write position after the batch
};
// Makes gtest print a row by its boundary name instead of raw bytes.
void PrintTo(const RingRow& row, std::ostream* os) { *os << row.boundary; }

class RingTest : public ReceiveDataTest, public testing::WithParamInterface<RingRow> {};

TEST_P(RingTest, BatchLandsByThePositionRuleAndDrainsInOrder) {
    const RingRow& row = GetParam();
    m_comm.m_nRxWrite = row.startWrite;
    m_comm.m_nRxRead = row.startRead;
    // Bytes between the read and write positions are left over from earlier and must be read past
    // before the new batch.
    const uint32_t leftUnread = row.startWrite - row.startRead;
    std::vector<uint8_t> bytes(row.queued);
    // i * 7 + 1 cut to a byte gives distinct values in each run of 256 bytes, so a byte landing
    // one slot off is caught.
    for (uint32_t i = 0; i < row.queued; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    Queue(bytes);

    // One batch with the ring size as its limit; the rows show how much the position rule lets it
    // take.
    EXPECT_TRUE(CCommTestPeer::ReceiveData(m_comm, CComm::kRxRingSize));

    ASSERT_EQ(m_batches.size(), 1u) << "one delivery per batch";
    EXPECT_EQ(m_batches[0].portNo, 9);
    EXPECT_EQ(m_batches[0].rxCount, row.taken);
    EXPECT_EQ(m_comm.m_nRxWrite, row.endWrite);
    for (uint32_t i = 0; i < row.taken; ++i) {
        // Slots wrap modulo the ring size: with the crossing row, the four bytes land in slots
        // 1022, 1023, 0 and 1.
        ASSERT_EQ(m_comm.m_abRxRing[(row.firstSlot + i) % CComm::kRxRingSize], bytes[i]) << "byte " << i;
    }
    for (uint32_t i = 0; i < leftUnread; ++i) m_comm.ReadRxByte();
    for (uint32_t i = 0; i < row.taken; ++i) {
        ASSERT_TRUE(m_comm.IsRxPending()) << "byte " << i;
        ASSERT_EQ(m_comm.ReadRxByte(), bytes[i]) << "byte " << i;
    }
    EXPECT_FALSE(m_comm.IsRxPending());
    // With 1500 queued and 1024 taken, 476 bytes stay with the driver.
    EXPECT_EQ(posix_port::QueuedBytes(m_comm.m_hComm), static_cast<int>(row.queued - row.taken))
        << "what one batch cannot take stays with the driver";
}

INSTANTIATE_TEST_SUITE_P(
    Batches, RingTest,
    testing::Values(RingRow{"three_bytes_into_a_fresh_ring", 0, 0, 3, 3, 0, 3},
                    RingRow{"batch_crossing_slot_1023", 1022, 1022, 4, 4, 1022, 2},
                    RingRow{"position_standing_at_1024", 1024, 1024, 1, 1, 0, 1},
                    RingRow{"full_batch_into_a_fresh_ring", 0, 0, 1024, 1024, 0, 1024},
                    RingRow{"more_queued_than_one_batch", 0, 0, 1500, 1024, 0, 1024},
                    // 1024 bytes from equal non-zero positions would end where they
                    // began and look like an empty ring: the last one waits.
                    RingRow{"full_queue_after_earlier_traffic", 3, 3, 1024, 1023, 3, 2},
                    RingRow{"owner_left_five_bytes_unread", 10, 5, 1024, 1018, 10, 4}),
    [](const testing::TestParamInfo<RingRow>& info) { return std::string(info.param.boundary); });

TEST_F(ReceiveDataTest, WakeUpWithEmptyQueueReadsAndSendsNothing) {
    // Preset to a non-zero value, so the check below shows an empty wake-up resets the count
    // rather than leaving it stale.
    m_comm.m_dwRxCount = 77;
    EXPECT_TRUE(CCommTestPeer::ReceiveData(m_comm, CComm::kRxRingSize));
    EXPECT_TRUE(m_batches.empty());
    EXPECT_EQ(m_comm.m_dwRxCount, 0u);
    EXPECT_EQ(m_comm.m_nRxWrite, 0u);
    EXPECT_FALSE(m_comm.IsRxPending());
}

TEST_F(ReceiveDataTest, HungUpDeviceSendsNothing) {
    Queue({1, 2, 3});
    // Bytes are queued first, so only the hang-up can explain why nothing is delivered.
    m_pty.Close();
    EXPECT_TRUE(CCommTestPeer::ReceiveData(m_comm, CComm::kRxRingSize));
    EXPECT_TRUE(m_batches.empty());
    EXPECT_EQ(m_comm.m_dwRxCount, 0u);
}

TEST(RingPositions, ClearRxEmptiesTheRing) {
    CComm comm;
    comm.m_nRxWrite = 5;
    comm.m_nRxRead = 2;
    // Both positions go back to 0, which is the starting state the fresh-ring rows assume.
    comm.ClearRx();
    EXPECT_EQ(comm.m_nRxWrite, 0u);
    EXPECT_EQ(comm.m_nRxRead, 0u);
    EXPECT_FALSE(comm.IsRxPending());
}

}  // namespace
