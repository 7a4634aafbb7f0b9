// The reader thread against real pseudo-terminals: delivery, closing while a
// delivery waits, unplugging and coming back.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "comm.h"
#include "delivery_gate.h"
#include "inline_comm_notify.h"
#include "link_test_support.h"
#include "queued_comm_notify.h"

namespace {

using namespace std::chrono_literals;
using link_test::CountOpenDescriptors;
using link_test::Pty;
using link_test::WaitUntil;

// Returns the CPU time used so far by all threads of the process, in seconds, so that a reader
// busy-looping on a dead device shows up as CPU use even while the test thread only sleeps.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall-clock seconds since start on the steady clock, which does not jump with system time
// changes; every wait loop below uses it as its upper bound.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Drains one batch the way the window does: up to m_dwRxCount bytes, each
// only while the ring has one.
std::string DrainBatch(CComm& comm) {
    std::string bytes;
    // If the ring empties early, the string comes back shorter than m_dwRxCount; the stream test
    // relies on this to check that the ring really held the whole announced batch.
    for (uint32_t i = 0; i < comm.m_dwRxCount; ++i) {
        if (comm.IsRxPending()) bytes += static_cast<char>(comm.ReadRxByte());
    }
    return bytes;
}

// Collects what an inline handler drains, for the test's thread to inspect.
class Collector {
public:
    // The inline handler calls this on the reader thread while the test thread polls Text and
    // Batches, so every access goes through the same mutex.
    void Add(std::string batch) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text += batch;
        ++m_nBatches;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    int Batches() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nBatches;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
    int m_nBatches = 0;
};

// Opens a link the same way in every test: parameters, then the notify target, then InitEvents,
// and only then OpenPort. The ASSERT_TRUE only returns from this helper, so the calling test goes
// on after a failed open and fails at its own later checks.
class ReaderTest : public link_test::PortDirectoryFixture {
protected:
    void Open(CComm& comm, CCommNotify& notify, uint8_t portNo) {
        comm.SetPortParams(portNo, 38400, 8, 0, 0);
        comm.SetNotifyWindow(&notify);
        comm.InitEvents();
        ASSERT_TRUE(comm.OpenPort()) << comm.LastOpenError();
    }
};

TEST_F(ReaderTest, LongStreamInRandomChunksArrivesInOrderWithNothingLost) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // Non-blocking master, so a write into a full pseudo-terminal returns a partial count or an
    // error instead of stalling the writer thread.
    ASSERT_EQ(fcntl(pty.master, F_SETFL, O_NONBLOCK), 0);
    LinkPort(2, pty.path);
    QueuedCommNotify notify;
    CComm comm;
    Open(comm, notify, 2);

    // Fixed seeds for both the data and the chunk sizes make each run send the same bytes in the
    // same pieces.
    std::mt19937 random(12345);
    std::vector<uint8_t> sent(120000);
    for (auto& byte : sent) byte = static_cast<uint8_t>(random());

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::mt19937 chunks(54321);
        size_t offset = 0;
        while (offset < sent.size() && !stop) {
            pollfd out{pty.master, POLLOUT, 0};
            // The 100 ms poll timeout lets the loop look at stop again, so the writer ends even
            // when nothing is being read.
            if (poll(&out, 1, 100) <= 0) continue;
            // chunks() % 700 is 0 to 699, so a chunk is 1 to 700 bytes, capped by what is left;
            // with 300 bytes left and a draw of 699, the chunk is 300.
            const size_t chunk = std::min<size_t>(1 + chunks() % 700, sent.size() - offset);
            const ssize_t n = write(pty.master, sent.data() + offset, chunk);
            // Partial writes only advance the offset by what was written, and the rest is sent
            // again on the next pass, so nothing is skipped or repeated.
            if (n > 0) offset += static_cast<size_t>(n);
        }
    });

    std::vector<uint8_t> received;
    uint32_t largestBatch = 0;
    const auto start = std::chrono::steady_clock::now();
    while (received.size() < sent.size() && SecondsSince(start) < 90) {
        // HandleNext waits up to 200 ms for a queued delivery and runs the handler on this thread,
        // which is the only place the ring is drained here.
        notify.HandleNext(200ms, [&](uint8_t portNo) {
            EXPECT_EQ(portNo, 2);
            largestBatch = std::max(largestBatch, comm.m_dwRxCount);
            const std::string batch = DrainBatch(comm);
            EXPECT_EQ(batch.size(), comm.m_dwRxCount) << "the ring holds the whole batch";
            received.insert(received.end(), batch.begin(), batch.end());
        });
    }
    // Stops the writer if the receive loop gave up at the 90 s limit, so join cannot hang.
    stop = true;
    writer.join();
    comm.ClosePort();

    ASSERT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "bytes arrive in order";
    EXPECT_LE(largestBatch, CComm::kRxRingSize);
    EXPECT_FALSE(comm.IsRxPending());
}

TEST_F(ReaderTest, ClosePortReleasesADeliveryTheOwnerNeverHandles) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    LinkPort(1, pty.path);
    QueuedCommNotify notify;
    CComm comm;
    Open(comm, notify, 1);

    pty.Write("12345");
    // The pty is left unread, so after posting its batch the reader sits in a delivery nobody will
    // handle; ClosePort must break that wait.
    ASSERT_TRUE(notify.WaitQueued(10s)) << "the reader is now blocked in its delivery";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(comm.ClosePort());
    // Two seconds is the bound for a close that has to cancel the waiting delivery rather than
    // time out on it.
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(comm.m_bConnected.load(), 0);
    EXPECT_FALSE(CCommTestPeer::HasReaderThread(comm)) << "the reader was joined, not abandoned";
    EXPECT_EQ(comm.m_hComm, -1);

    bool handled = false;
    // The cancelled batch must not still be queued: HandleNext finds nothing within 50 ms and the
    // handler is never called.
    EXPECT_FALSE(notify.HandleNext(50ms, [&](uint8_t) { handled = true; }));
    EXPECT_FALSE(handled) << "a cancelled batch is never handled";

    // A second close on a closed link still reports success and opens or closes no descriptors.
    const int descriptors = CountOpenDescriptors();
    EXPECT_TRUE(comm.ClosePort()) << "closing a closed link";
    EXPECT_EQ(CountOpenDescriptors(), descriptors);

    // The next connection starts without the cancelled batch's bytes.
    Open(comm, notify, 1);
    // The earlier "12345" must not show up here; only the three bytes written after reopening may
    // be drained.
    pty.Write("xyz");
    std::string text;
    const auto again = std::chrono::steady_clock::now();
    while (text.size() < 3 && SecondsSince(again) < 10) {
        notify.HandleNext(200ms, [&](uint8_t) { text += DrainBatch(comm); });
    }
    EXPECT_EQ(text, "xyz");
    comm.ClosePort();
}

TEST_F(ReaderTest, HangUpNeitherSpinsNorDeliversAndTheLinkComesBackOnANewDevice) {
    Pty first;
    ASSERT_TRUE(first.Ok());
    LinkPort(3, first.path);
    Collector collector;
    // An inline notify runs the handler on the reader thread itself, so collected text has to go
    // through the mutex-guarded Collector.
    InlineCommNotify notify([&](CComm& comm, uint8_t) { collector.Add(DrainBatch(comm)); });
    CComm comm;
    Open(comm, notify, 3);
    first.Write("A");
    ASSERT_TRUE(WaitUntil([&] { return collector.Text() == "A"; }));

    first.Unplug();  // the slave now reports a hang-up for good
    // Gives the reader time to see the hang-up before CPU use is measured, so detection is not
    // counted in the window.
    std::this_thread::sleep_for(100ms);
    const double cpuBefore = ProcessCpuSeconds();
    std::this_thread::sleep_for(1s);
    const double cpuUsed = ProcessCpuSeconds() - cpuBefore;
    // Less than 0.3 CPU seconds over one sleeping second means the reader is waiting for the
    // device, not polling a descriptor that keeps reporting a hang-up.
    EXPECT_LT(cpuUsed, 0.3) << "a spinning reader would use the whole second";
    EXPECT_EQ(comm.m_bConnected.load(), 1) << "the owner still sees an open link";
    EXPECT_EQ(collector.Batches(), 1) << "nothing is delivered while the device is gone";

    Pty second;  // plugged in again, under a new device name
    ASSERT_TRUE(second.Ok());
    // Points port 3 at the new device path; the reader has to pick this up by itself, without a
    // new OpenPort.
    LinkPort(3, second.path);
    const auto start = std::chrono::steady_clock::now();
    while (collector.Text().find('B') == std::string::npos && SecondsSince(start) < 15) {
        second.Write("B");  // the link flushes on reopening, so repeat until one lands
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(collector.Text().find('B'), std::string::npos) << "the link streams again";
    EXPECT_EQ(comm.m_bConnected.load(), 1);
    EXPECT_TRUE(comm.ClosePort());
}

// A killed simulator leaves its link behind; the next pseudo-terminal the
// kernel hands out often gets the dead one's number. Under the unchanged
// link that is someone else's terminal: it is neither opened, nor switched
// to raw, nor read. Only a re-created link brings the device back.
TEST_F(ReaderTest, ReusedNumberUnderAnUnchangedDanglingLinkIsNotTheDeviceComingBack) {
    // Held by pointer so that both ends can be destroyed in the middle of the test while the link
    // still names the old path.
    auto first = std::make_unique<Pty>();
    ASSERT_TRUE(first->Ok());
    const std::string number = first->path;
    LinkPort(5, number);
    Collector collector;
    InlineCommNotify notify([&](CComm& comm, uint8_t) { collector.Add(DrainBatch(comm)); });
    CComm comm;
    Open(comm, notify, 5);
    first->Write("A");
    ASSERT_TRUE(WaitUntil([&] { return collector.Text() == "A"; }));

    first.reset();  // both ends gone: the number is free once the link lets go
    std::vector<std::unique_ptr<Pty>> others;
    std::unique_ptr<Pty> stranger;
    // Creates pseudo-terminals until one gets the old path. Each miss is kept open, so the kernel
    // hands out a different number on the next try; dropping them all past 20 keeps the number of
    // open descriptors bounded.
    ASSERT_TRUE(WaitUntil([&] {
        auto next = std::make_unique<Pty>();
        if (!next->Ok()) return false;
        if (next->path == number) {
            stranger = std::move(next);
            return true;
        }
        others.push_back(std::move(next));  // held, so the next try gets a new number
        if (others.size() > 20) others.clear();
        return false;
    })) << "the number never came free";
    // Releases the misses now that the reused number is held by the stranger.
    others.clear();
    // Seven bytes, which the FIONREAD check below expects to find still unread.
    stranger->Write("secret\n");  // a whole line: the terminal is canonical
    // Three of the link's looks, each of which could have taken it.
    const uint64_t looks = comm.DeviceLooks();
    // Waits for three more device looks than were counted before, so the checks below come after
    // several chances to take the device.
    ASSERT_TRUE(WaitUntil([&] { return comm.DeviceLooks() >= looks + 3; }));

    termios tio{};
    ASSERT_EQ(tcgetattr(stranger->slave, &tio), 0);
    // ICANON still set means no one switched the stranger's terminal to raw mode.
    EXPECT_NE(tio.c_lflag & ICANON, 0u) << "the stranger's terminal was switched to raw";
    int exclusive = 0;
    ASSERT_EQ(ioctl(stranger->slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the stranger's terminal was made exclusive";
    int unread = 0;
    ASSERT_EQ(ioctl(stranger->slave, FIONREAD, &unread), 0);
    // All seven bytes still queued means the link read nothing from it, and the collector still
    // holds only the first "A".
    EXPECT_EQ(unread, 7) << "the stranger's input was taken";
    EXPECT_EQ(collector.Text(), "A");

    // The simulator restarted makes the link anew: that is the device back.
    auto back = std::make_unique<Pty>();
    ASSERT_TRUE(back->Ok());
    // Re-creating the link under port 5 is the signal the reader accepts as the device being back.
    LinkPort(5, back->path);
    const auto start = std::chrono::steady_clock::now();
    while (collector.Text().find('B') == std::string::npos && SecondsSince(start) < 15) {
        back->Write("B");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(collector.Text().find('B'), std::string::npos) << "the re-created link resumes";
    EXPECT_TRUE(comm.ClosePort());
}

TEST_F(ReaderTest, ClosePortWhileTheDeviceIsGoneEndsTheReopenWait) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    LinkPort(1, pty.path);
    InlineCommNotify notify([](CComm&, uint8_t) {});
    // Counted before the comm exists, so the final count also covers what the comm's destructor
    // releases at the end of the inner block.
    const int descriptorsBefore = CountOpenDescriptors();
    {
        CComm comm;
        Open(comm, notify, 1);
        pty.Unplug();
        // Lets the reader reach its wait for the device to come back before the close has to end
        // that wait.
        std::this_thread::sleep_for(150ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(comm.ClosePort());
        EXPECT_LT(SecondsSince(start), 2.0);
        // The reader thread was joined, not left waiting for the device.
        EXPECT_FALSE(CCommTestPeer::HasReaderThread(comm));
    }
    // Unplug closed one of the pty's own descriptors; any other difference would be a descriptor
    // the comm or its reader left open.
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore - 1) << "only the unplugged master is gone";
}

TEST_F(ReaderTest, InlineHandlerMayCloseItsOwnLink) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    LinkPort(1, pty.path);
    std::atomic<int> calls{0};
    // Starts true, so the check below also fails if the handler never reached its OpenPort call.
    std::atomic<bool> reopenedInside{true};
    InlineCommNotify notify([&](CComm& comm, uint8_t) {
        ++calls;
        comm.ClosePort();
        // OpenPort returning FALSE here is the expected refusal, because the handler runs on the
        // reader thread.
        reopenedInside = comm.OpenPort() != FALSE;  // refused: this thread is the reader
    });
    const int descriptorsBefore = CountOpenDescriptors();
    CComm comm;
    Open(comm, notify, 1);
    pty.Write("q");
    // The handler's close is seen from the test thread through m_bConnected dropping to 0.
    ASSERT_TRUE(WaitUntil([&] { return comm.m_bConnected.load() == 0; }));
    // Bytes written after the handler's close must not cause a second delivery; the call count
    // stays at 1.
    pty.Write("more");
    EXPECT_TRUE(comm.ClosePort());  // joins the finished reader
    EXPECT_FALSE(CCommTestPeer::HasReaderThread(comm));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(reopenedInside.load());
    EXPECT_EQ(comm.m_hComm, -1);
    // The close from inside the handler and the later join together leave no descriptor behind.
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore);

    Open(comm, notify, 1);  // and it opens again afterwards
    EXPECT_TRUE(comm.ClosePort());
}

// The gate on its own: a cancelled ticket stays dead.
TEST(DeliveryGateTest, CancelledTicketNeverReleasesALaterDelivery) {
    DeliveryGate gate;
    std::atomic<DeliveryGate::Ticket> posted{0};
    // Starts a thread that blocks in Deliver; the post callback records the ticket in posted, and
    // Deliver's result, true on Complete and false on Cancel, goes into result.
    auto deliver = [&](bool& result) {
        return std::thread([&] { result = gate.Deliver([&](DeliveryGate::Ticket t) { posted = t; }); });
    };

    gate.Cancel();  // nothing pending: no effect on what follows
    bool firstResult = true;
    std::thread firstReader = deliver(firstResult);
    ASSERT_TRUE(WaitUntil([&] { return posted != 0; }));
    // Resets posted to 0 so the wait for the second delivery cannot be satisfied by the first
    // ticket.
    const DeliveryGate::Ticket first = posted.exchange(0);
    EXPECT_TRUE(gate.IsPending(first));
    gate.Cancel();
    firstReader.join();
    EXPECT_FALSE(firstResult);
    EXPECT_FALSE(gate.IsPending(first));

    // Starts false, so a true result can only come from Deliver seeing its ticket completed.
    bool secondResult = false;
    std::thread secondReader = deliver(secondResult);
    ASSERT_TRUE(WaitUntil([&] { return posted != 0; }));
    const DeliveryGate::Ticket second = posted.load();
    EXPECT_NE(second, first);
    // Completing the cancelled ticket must fail and must leave the later pending delivery alone.
    EXPECT_FALSE(gate.Complete(first)) << "the stale event of the cancelled delivery";
    EXPECT_TRUE(gate.IsPending(second)) << "the later delivery still waits";
    EXPECT_TRUE(gate.Complete(second));
    secondReader.join();
    EXPECT_TRUE(secondResult);
    EXPECT_FALSE(gate.Complete(second)) << "a ticket completes once";
}

// Post hands a batch over without waiting for it; the next Post, and
// AwaitIdle, wait until the owner has handled or cancelled the one pending.
TEST(DeliveryGateTest, PostReturnsAtOnceAndTheNextWaitsForTheOwner) {
    DeliveryGate gate;
    std::atomic<DeliveryGate::Ticket> posted{0};
    gate.Post([&](DeliveryGate::Ticket t) { posted = t; });
    // Post ran its callback before returning, so the ticket is already set here without any wait.
    const DeliveryGate::Ticket first = posted.exchange(0);
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(gate.IsPending(first));

    std::atomic<bool> secondPosted{false};
    std::thread reader([&] {
        gate.AwaitIdle();
        gate.Post([&](DeliveryGate::Ticket t) { posted = t; });
        secondPosted = true;
    });
    // Gives the reader 50 ms to wrongly post while the first ticket is still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondPosted.load()) << "the reader went on while the owner still drained";
    // Completing the first ticket is what lets AwaitIdle return and the second Post go through.
    EXPECT_TRUE(gate.Complete(first));
    reader.join();
    EXPECT_TRUE(secondPosted.load());
    EXPECT_NE(posted.load(), first);
    EXPECT_TRUE(gate.IsPending(posted.load()));
}

TEST(DeliveryGateTest, CancelReleasesAReaderAwaitingTheOwner) {
    DeliveryGate gate;
    std::atomic<DeliveryGate::Ticket> posted{0};
    gate.Post([&](DeliveryGate::Ticket t) { posted = t; });
    std::thread reader([&] { gate.AwaitIdle(); });
    // Cancel with a batch pending must wake the reader blocked in AwaitIdle; join would hang
    // otherwise.
    gate.Cancel();
    reader.join();
    EXPECT_FALSE(gate.IsPending(posted.load()));
    EXPECT_FALSE(gate.Complete(posted.load())) << "a cancelled ticket stays dead";
    gate.AwaitIdle();  // nothing pending: returns at once
}

}  // namespace
