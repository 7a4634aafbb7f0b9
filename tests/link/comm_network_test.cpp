// CComm on a network port: against a real ser2net in front of a
// pseudo-terminal, and against small fake servers that misbehave on
// purpose (split framing, floods, silence, refusals).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "comm.h"
#include "inline_comm_notify.h"
#include "link_test_support.h"
#include "network_address.h"
#include "ser2net_server.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using link_test::CountOpenDescriptors;
using link_test::Pty;
using link_test::WaitUntil;
using ser2net_test::Ser2net;

// ---- Addresses --------------------------------------------------------------

struct AddressRow {
    std::string name;
    std::string text;
    // Decides whether ParseNetworkAddress must accept the text, and so which meaning hostOrWhy
    // carries.
    bool ok;
    std::string hostOrWhy;  // the host when ok, else a piece of the reason
};

// Prints a row by its name alone, so gtest labels a failing case with the row name rather than a
// dump of the struct.
void PrintTo(const AddressRow& row, std::ostream* os) { *os << row.name; }

class NetworkAddressTable : public testing::TestWithParam<AddressRow> {};

TEST_P(NetworkAddressTable, ParsesOrSaysWhatIsMissing) {
    const AddressRow& row = GetParam();
    NetworkAddress a;
    std::string why;
    // Every row, accepted or not, must still count as network syntax for IsNetworkAddress; only
    // the parse decides whether it is valid.
    ASSERT_EQ(ParseNetworkAddress(row.text, a, why), row.ok) << why;
    EXPECT_TRUE(IsNetworkAddress(row.text));
    if (row.ok) {
        EXPECT_EQ(a.host, row.hostOrWhy);
        EXPECT_EQ(a.text, row.text) << "the identity is the address as written";
    } else {
        // Only a fragment of the reason has to appear. For example, "1 to 65535" covers both port
        // 0 and port 65536.
        EXPECT_NE(why.find(row.hostOrWhy), std::string::npos) << why;
    }
}

// The lambda turns each row's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Link, NetworkAddressTable,
    testing::Values(AddressRow{"rfc2217_name", "rfc2217://bench7:3001", true, "bench7"},
                    AddressRow{"tcp_ipv4", "tcp://127.0.0.1:7102", true, "127.0.0.1"},
                    AddressRow{"ipv6_in_brackets", "rfc2217://[::1]:7102", true, "::1"},
                    AddressRow{"ipv6_without_brackets", "tcp://::1:7102", false, "brackets"},
                    AddressRow{"no_port", "rfc2217://bench7", false, "no port"},
                    AddressRow{"port_zero", "tcp://bench7:0", false, "1 to 65535"},
                    AddressRow{"port_too_big", "tcp://bench7:65536", false, "1 to 65535"},
                    AddressRow{"no_host", "tcp://:7102", false, "no host"}),
    [](const auto& info) { return info.param.name; });

// ---- Helpers ------------------------------------------------------------------

class Collector {
public:
    // Add runs inside the notify callback while the test thread polls Size and Data, so each
    // accessor takes the mutex. Every Add counts as one batch, even an empty one, which the
    // Batches() == 0 checks rely on.
    void Add(const std::string& batch) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_data.insert(m_data.end(), batch.begin(), batch.end());
        ++m_nBatches;
    }
    // Returns a copy, so the caller compares outside the lock.
    Bytes Data() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data;
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_data.size();
    }
    int Batches() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nBatches;
    }

private:
    std::mutex m_mutex;
    Bytes m_data;
    int m_nBatches = 0;
};

// Makes m_dwRxCount attempts and takes a byte only while IsRxPending reports one. For example, a
// count of 5 with 3 bytes pending yields 3 bytes, and the loop never reads past what is there.
std::string DrainBatch(CComm& comm) {
    std::string bytes;
    for (uint32_t i = 0; i < comm.m_dwRxCount; ++i) {
        if (comm.IsRxPending()) bytes += static_cast<char>(comm.ReadRxByte());
    }
    return bytes;
}

class EventLog : public CCommObserver {
public:
    void OnLinkEvent(const CommLinkEvent& e) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Indexed by the kind's integer value, so this order has to match how the kinds are
        // numbered.
        static const char* const names[] = {"opened", "hangup", "reopened", "closed"};
        // Kinds accumulate space-separated, such as "opened hangup reopened", and tests compare
        // the whole string. The identity keeps only the latest event's.
        m_kinds += (m_kinds.empty() ? "" : " ") + std::string(names[static_cast<int>(e.kind)]);
        m_identity = e.identity;
    }
    std::string Kinds() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kinds;
    }
    std::string Identity() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_identity;
    }

private:
    std::mutex m_mutex;
    std::string m_kinds;
    std::string m_identity;
};

double ProcessCpuSeconds() {
    timespec ts{};
    // CPU time of the whole process across all its threads, so a reader thread that spins shows in
    // the difference while the test thread sleeps.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Frames whose payload is full of 0xFF, the byte Telnet doubles.
Bytes FramesWithIacs(int count) {
    Bytes all;
    for (int i = 0; i < count; ++i) {
        // Each frame is 11 bytes with four 0xFF, plus the loop index as a byte that wraps after
        // 255. The 300 frames give 3300 bytes, and index 255 adds a fifth 0xFF to its frame.
        const Bytes frame = {0xFA, 0xFF, static_cast<uint8_t>(i), 0xFF, 0xFF, 0x72, 0x00, 0x98, 0xFF, 0x43, 0xFB};
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}

class NetworkFixture : public link_test::PortDirectoryFixture {
protected:
    void SetUp() override {
        PortDirectoryFixture::SetUp();
        // Skips every test built on this fixture, the fake-server ones included, when no ser2net
        // binary is found.
        if (ser2net_test::Ser2netPath().empty()) GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
    }

    void Open(CComm& comm, uint8_t portNo, CCommNotify& notify, CCommObserver* observer = nullptr) {
        // Always 38400 with 8 data bits. The notify window and observer are set before InitEvents
        // and OpenPort, so the first events reach them; observer may be null.
        comm.SetPortParams(portNo, 38400, 8, 0, 0);
        comm.SetNotifyWindow(&notify);
        comm.SetObserver(observer);
        comm.InitEvents();
        // A failed ASSERT here returns only from this helper, not from the calling test.
        ASSERT_TRUE(comm.OpenPort()) << comm.LastOpenError();
    }

    // Links com<portNo> (or telnet) to target, as an operator would.
    void LinkName(const std::string& name, const std::string& target) {
        const std::string link = PortDirectory() + "/" + name;
        // Removes any earlier entry first, because symlink fails when the name already exists.
        unlink(link.c_str());
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }
};

// Writes bytes into the pseudo-terminal until the collector holds want
// bytes or the guard runs out: ser2net may have dropped what it read before
// the purge, so the test writes a marker first and waits for it.
bool Deliver(Pty& pty, Collector& collector, const Bytes& bytes) {
    // Measured from the current size, so deliveries can follow one another. Success needs only
    // bytes.size() more bytes; the caller checks their content.
    const size_t before = collector.Size();
    pty.Write(bytes.data(), bytes.size());
    return WaitUntil([&] { return collector.Size() >= before + bytes.size(); });
}

// ---- Against ser2net -----------------------------------------------------------

class Ser2netTable : public NetworkFixture, public testing::WithParamInterface<bool> {};

TEST_P(Ser2netTable, LineBytesArriveExactlyAndTheNegotiationIsReported) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    Ser2net server(m_root);
    // Start takes one pair per server port, whether it speaks RFC 2217 and the device it serves.
    // Address(0) is the network address of the first port.
    ASSERT_TRUE(server.Start({{GetParam(), pty.path}})) << server.Log();
    // com5 points at a network address, not a device, so OpenPort on port 5 follows it to the
    // server.
    LinkName("com5", server.Address(0));

    Collector collector;
    InlineCommNotify notify([&](CComm& c, uint8_t portNo) {
        EXPECT_EQ(portNo, 5);
        collector.Add(DrainBatch(c));
    });
    EventLog events;
    CComm comm;
    Open(comm, 5, notify, &events);
    EXPECT_EQ(comm.LastOpenPath(), server.Address(0));
    // The parameter is true for RFC 2217 and false for raw TCP, matching the suite's test names.
    if (GetParam()) {
        // Printed for the record: what ser2net acknowledged for a terminal.
        std::printf("ser2net on a pseudo-terminal: %s\n", comm.LastNegotiation().c_str());
        EXPECT_NE(comm.LastNegotiation().find("baud rate 38400"), std::string::npos) << comm.LastNegotiation();
        EXPECT_NE(comm.LastNegotiation().find("purge"), std::string::npos) << comm.LastNegotiation();
    } else {
        EXPECT_EQ(comm.LastNegotiation(), "raw TCP: nothing negotiated");
    }

    const Bytes sent = FramesWithIacs(300);
    // Any 0xFF left doubled or any Telnet framing byte that leaked into the ring would make Data
    // differ from sent.
    ASSERT_TRUE(Deliver(pty, collector, sent));
    std::this_thread::sleep_for(50ms);  // nothing more may follow
    EXPECT_EQ(collector.Data(), sent) << "0xFF arrives once, nothing of the framing does";
    EXPECT_EQ(events.Identity(), server.Address(0)) << "the address is the identity";
    EXPECT_TRUE(comm.ClosePort());
    EXPECT_EQ(events.Kinds(), "opened closed");
}

TEST_P(Ser2netTable, AServerKilledAndRestartedIsAHangUpAndTheLinkComesBack) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    Ser2net server(m_root);
    ASSERT_TRUE(server.Start({{GetParam(), pty.path}})) << server.Log();

    Collector collector;
    InlineCommNotify notify([&](CComm& c, uint8_t) { collector.Add(DrainBatch(c)); });
    EventLog events;
    CComm comm;
    // Port number 0 with an explicit device path: the address is used directly, with no com entry.
    comm.SetDevicePath(server.Address(0));
    Open(comm, 0, notify, &events);
    ASSERT_TRUE(Deliver(pty, collector, {0x01, 0x02}));

    server.Kill();
    // A hangup reaches only the observer; the owner's connected flag stays TRUE.
    ASSERT_TRUE(WaitUntil([&] { return events.Kinds() == "opened hangup"; })) << events.Kinds();
    EXPECT_EQ(comm.m_bConnected.load(), TRUE) << "the owner still sees an open link";
    // Down for a while: the reader tries a few times a second at most.
    const double cpu = ProcessCpuSeconds();
    std::this_thread::sleep_for(1500ms);
    // 1.5 s of wall time may cost under 0.3 s of CPU across all threads.
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.3) << "no busy loop while the server is down";

    ASSERT_TRUE(server.Start()) << server.Log();
    // A 20 s guard, because reconnect attempts back off while the server is down.
    ASSERT_TRUE(WaitUntil([&] { return events.Kinds() == "opened hangup reopened"; }, 20s))
        << events.Kinds();
    // Taken after the reopen. Bytes written before the reconnect's purge can be lost, so one byte
    // is rewritten every 20 ms until any new byte arrives.
    const size_t before = collector.Size();
    const bool resumed = WaitUntil([&] {
        pty.Write("\x03", 1);  // until one lands after the reconnect's purge
        std::this_thread::sleep_for(20ms);
        return collector.Size() > before;
    });
    EXPECT_TRUE(resumed) << "bytes flow again on the same link";
    EXPECT_TRUE(comm.ClosePort());
}

INSTANTIATE_TEST_SUITE_P(Link, Ser2netTable, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "rfc2217" : "raw_tcp"; });

// ---- OPEN that fails -------------------------------------------------------------

struct FailRow {
    std::string name;
    std::function<std::string(NetworkFixture&, Ser2net&, Pty&)> address;  // sets up, returns the address
    std::vector<std::string> reasons;  // one of them appears in the reason
};

void PrintTo(const FailRow& row, std::ostream* os) { *os << row.name; }

class OpenFailTable : public NetworkFixture, public testing::WithParamInterface<FailRow> {};

TEST_P(OpenFailTable, OpenFailsWithTheReasonAndLeavesNothingBehind) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    Ser2net server(m_root);
    const std::string address = GetParam().address(*this, server, pty);
    ASSERT_FALSE(address.empty());
    // Linked as telnet, which OpenPort reaches as port number 201 below.
    LinkName("telnet", address);

    // Counted before CComm exists, so a socket or wake descriptor left behind by the failed open
    // shows as a difference.
    const int descriptors = CountOpenDescriptors();
    InlineCommNotify notify([](CComm&, uint8_t) {});
    CComm comm;
    comm.SetPortParams(201, 38400, 8, 0, 0);
    comm.SetNotifyWindow(&notify);
    comm.InitEvents();
    EXPECT_FALSE(comm.OpenPort());
    EXPECT_EQ(comm.m_bConnected.load(), FALSE);
    EXPECT_EQ(comm.m_hComm, -1);
    EXPECT_FALSE(CCommTestPeer::HasReaderThread(comm));
    EXPECT_EQ(CountOpenDescriptors(), descriptors) << "nothing leaked";
    const std::string reason = comm.LastOpenReason();
    // rfind from position 0 returns 0 only when the reason starts with the address followed by ":
    // ".
    EXPECT_EQ(reason.rfind(address + ": ", 0), 0u) << reason;
    bool named = false;
    // Any one of the listed alternatives is enough.
    for (const std::string& r : GetParam().reasons) named = named || reason.find(r) != std::string::npos;
    EXPECT_TRUE(named) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << "one line";
}

std::string DeviceFailure(Ser2net& server, bool rfc2217) {
    // Points ser2net at a device path that does not exist. An empty result when the server will
    // not start is caught by the test's ASSERT_FALSE.
    return server.Start({{rfc2217, "/dev/oxidesk-no-such-device"}}) ? server.Address(0) : "";
}

INSTANTIATE_TEST_SUITE_P(
    Link, OpenFailTable,
    testing::Values(
        FailRow{"connection_refused",
                [](NetworkFixture&, Ser2net&, Pty&) {
                    // A port from FreePort with nothing listening, so the connect is refused.
                    return "rfc2217://127.0.0.1:" + std::to_string(ser2net_test::FreePort());
                },
                {"Connection refused"}},
        FailRow{"name_not_found",
                [](NetworkFixture&, Ser2net&, Pty&) { return std::string("tcp://oxidesk-bench.invalid:3001"); },
                {"name not found (oxidesk-bench.invalid)"}},
        // TEST-NET-1 is never routed: unreachable at once, no answer, or (a
        // firewall that rejects, as on our CI machines) refused.
        FailRow{"unreachable",
                [](NetworkFixture&, Ser2net&, Pty&) { return std::string("rfc2217://192.0.2.1:3001"); },
                {"unreachable", "No route to host", "no answer within", "Connection refused"}},
        FailRow{"device_failure_rfc2217",
                [](NetworkFixture&, Ser2net& s, Pty&) { return DeviceFailure(s, true); },
                {"the server closed the connection: Device open failure"}},
        FailRow{"device_failure_raw_tcp",
                [](NetworkFixture&, Ser2net& s, Pty&) { return DeviceFailure(s, false); },
                {"the server closed the connection: Device open failure"}},
        FailRow{"port_in_use",
                [](NetworkFixture&, Ser2net& s, Pty& pty) {
                    if (!s.Start({{true, pty.path}})) return std::string();
                    // Another desk holds the port.
                    static int holder = -1;
                    // Static, so the connection stays held after the lambda returns, throughout
                    // the test's OpenPort.
                    holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_port = htons(static_cast<uint16_t>(s.Port(0)));
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    if (::connect(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::string();
                    // Gives ser2net time to take the holder's connection before the link connects.
                    std::this_thread::sleep_for(100ms);
                    return s.Address(0);
                },
                {"the server closed the connection: Port already in use"}}),
    [](const auto& info) { return info.param.name; });

// ---- Fake servers ------------------------------------------------------------------

// Listens on 127.0.0.1 and runs script on every connection it accepts, in
// its own thread; counts the connections.
class FakeServer {
public:
    using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;

    // Binds port 0 on loopback and reads back the port the system chose. The serving thread starts
    // last, once m_port is set.
    explicit FakeServer(Script script) : m_script(std::move(script)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 8);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeServer() {
        // m_stop ends Serve's poll loop within 20 ms, and any script that watches stop. join then
        // waits for the running script to return.
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }

    std::string Address(const char* scheme = "rfc2217") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
    }
    // Read from the test thread while Serve increments it, hence the atomic.
    int Accepted() const { return m_nAccepted; }

private:
    // Serves one connection at a time: while a script runs, further connections wait in the
    // backlog of 8.
    void Serve() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            // The 20 ms poll lets the loop notice m_stop even when no connection arrives.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_nAccepted;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The fd is closed once the script returns, so returning from a script is a
            // server-side close.
            m_script(fd, m_stop);
            ::close(fd);
        }
    }

    Script m_script;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_nAccepted{0};
    std::thread m_thread;
};

void Send(int fd, const Bytes& bytes, bool byteByByte) {
    if (!byteByByte) {
        size_t done = 0;
        while (done < bytes.size()) {
            // Stops quietly on the first failed send, such as after the link closed. MSG_NOSIGNAL
            // keeps a closed peer from raising SIGPIPE.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
        return;
    }
    for (uint8_t b : bytes) {
        if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(200us);  // so that each byte is a read of its own
    }
}

// Discards whatever the link sends. Returns when the peer closes or errors, or when stop is set.
void HoldUntilStopped(int fd, const std::atomic<bool>& stop) {
    uint8_t sink[512];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
}

// Sent first on every fake connection. FakeRow::sent follows it and is not part of it.
const Bytes kAgree = {0xFF, 0xFD, 44, 0xFF, 0xFB, 0, 0xFF, 0xFB, 3};

struct FakeRow {
    std::string name;
    Bytes sent;      // after the agreement
    Bytes data;      // what must reach the ring
    // True sends each byte as its own write, 200 µs apart, so every multi-byte sequence is split
    // at every boundary.
    bool byteByByte;
};

void PrintTo(const FakeRow& row, std::ostream* os) { *os << row.name; }

class FakeServerTable : public NetworkFixture, public testing::WithParamInterface<FakeRow> {};

TEST_P(FakeServerTable, OnlyTheLineBytesReachTheRing) {
    const FakeRow& row = GetParam();
    std::atomic<bool> opened{false};
    FakeServer server([&](int fd, const std::atomic<bool>& stop) {
        Send(fd, kAgree, false);
        while (!opened && !stop) std::this_thread::sleep_for(1ms);
        Send(fd, row.sent, row.byteByByte);
        HoldUntilStopped(fd, stop);
    });
    Collector collector;
    InlineCommNotify notify([&](CComm& c, uint8_t) { collector.Add(DrainBatch(c)); });
    CComm comm;
    comm.SetDevicePath(server.Address());
    Open(comm, 0, notify);
    opened = true;
    // Waits for at least the expected count. The 100 ms sleep then lets any surplus arrive, so
    // EXPECT_EQ also catches extra bytes.
    const bool all = WaitUntil([&] { return collector.Size() >= row.data.size(); }, 20s);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(all);
    EXPECT_EQ(collector.Data(), row.data);
    EXPECT_EQ(comm.m_bConnected.load(), TRUE);
    EXPECT_TRUE(comm.ClosePort());
}

Bytes Rep(const Bytes& unit, size_t times) {
    Bytes all;
    // For example, Rep({0xFF, 0xFF}, 20000) gives 40000 bytes, which the row expects to arrive as
    // 20000 single 0xFF.
    for (size_t i = 0; i < times; ++i) all.insert(all.end(), unit.begin(), unit.end());
    return all;
}
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Contains no 0xFF, so it must pass through unchanged.
const Bytes kFrame = {0xFA, 0x12, 0x34, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x43, 0xFB};
const Bytes kModemState = {0xFF, 0xFA, 44, 107, 0x30, 0xFF, 0xF0};

INSTANTIATE_TEST_SUITE_P(
    Link, FakeServerTable,
    testing::Values(
        FakeRow{"every_sequence_split_at_every_byte",
                Join({kFrame, kModemState, {0xFA, 0xFF, 0xFF, 0x01}, {0xFF, 0xFB, 0x01},
                      {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFB}, {0xFF, 0xF1}, kFrame}),
                Join({kFrame, {0xFA, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFB}, kFrame}),
                true},
        FakeRow{"flood_of_subnegotiations_between_frames",
                Join({Rep(Join({kModemState, {0xFF, 0xFA, 99, 1, 2, 3, 0xFF, 0xF0}}), 5000), kFrame}),
                kFrame, false},
        FakeRow{"long_run_of_doubled_iacs", Rep({0xFF, 0xFF}, 20000), Rep({0xFF}, 20000), false},
        FakeRow{"huge_burst", Rep(kFrame, 20000), Rep(kFrame, 20000), false},
        FakeRow{"requests_for_options_we_refuse", Join({Rep({0xFF, 0xFD, 24, 0xFF, 0xFB, 1}, 3000), kFrame}),
                kFrame, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(NetworkFixture, AnEndlessSubnegotiationDeliversNothingAndClosesPromptly) {
    FakeServer server([&](int fd, const std::atomic<bool>& stop) {
        // The three bytes after kAgree begin the subnegotiation of the test's name and no end
        // follows, so every later frame belongs to it and none may reach the ring.
        Send(fd, Join({kAgree, {0xFF, 0xFA, 44}}), false);
        const Bytes chunk = Rep(kFrame, 200);
        while (!stop) {
            Send(fd, chunk, false);
            std::this_thread::sleep_for(1ms);
        }
    });
    Collector collector;
    InlineCommNotify notify([&](CComm& c, uint8_t) { collector.Add(DrainBatch(c)); });
    CComm comm;
    comm.SetDevicePath(server.Address());
    Open(comm, 0, notify);
    std::this_thread::sleep_for(500ms);
    // Batches counts calls even when they carry no data, so zero means the notify never fired.
    EXPECT_EQ(collector.Batches(), 0) << "the framer sees only data";
    const auto start = std::chrono::steady_clock::now();
    // The server keeps sending throughout the close, and ClosePort must still finish within 2 s.
    EXPECT_TRUE(comm.ClosePort());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(NetworkFixture, ASilentPeerStaysConnectedDeliversNothingAndCostsNothing) {
    FakeServer server([&](int fd, const std::atomic<bool>& stop) {
        Send(fd, kAgree, false);
        HoldUntilStopped(fd, stop);
    });
    Collector collector;
    InlineCommNotify notify([&](CComm& c, uint8_t) { collector.Add(DrainBatch(c)); });
    EventLog events;
    CComm comm;
    comm.SetDevicePath(server.Address());
    Open(comm, 0, notify, &events);
    // A peer that dies without closing is found by keepalive in tens of
    // seconds, not the system's two hours.
    int on = 0, idle = 0, interval = 0, count = 0;
    socklen_t len = sizeof on;
    // m_hComm is the socket itself for a network port, so the keepalive settings are read straight
    // from it.
    ASSERT_EQ(getsockopt(comm.m_hComm, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    getsockopt(comm.m_hComm, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    getsockopt(comm.m_hComm, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    getsockopt(comm.m_hComm, IPPROTO_TCP, TCP_KEEPCNT, &count, &len);
    EXPECT_EQ(on, 1);
    // idle + interval × count bounds the seconds it takes to find a dead peer. For example, 30 + 5
    // × 6 = 60 just passes.
    EXPECT_LE(idle + interval * count, 60);
    const double cpu = ProcessCpuSeconds();
    std::this_thread::sleep_for(1s);
    // One second of wall time may cost under 0.2 s of CPU.
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.2);
    EXPECT_EQ(collector.Batches(), 0) << "the watchdog shows the silence";
    EXPECT_EQ(events.Kinds(), "opened");
    EXPECT_TRUE(comm.ClosePort());
}

TEST_F(NetworkFixture, AServerThatDropsEveryConnectionIsRetriedAFewTimesASecondAtMost) {
    std::atomic<bool> refuse{false};
    FakeServer server([&](int fd, const std::atomic<bool>& stop) {
        // Once refuse is set, each new connection gets one line of text and is closed at once,
        // without kAgree.
        if (refuse) {
            static const char text[] = "Port's device already in use\r\n";
            ::send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
            return;
        }
        Send(fd, kAgree, false);
        while (!refuse && !stop) std::this_thread::sleep_for(1ms);
    });
    InlineCommNotify notify([](CComm&, uint8_t) {});
    EventLog events;
    CComm comm;
    comm.SetDevicePath(server.Address("tcp"));
    Open(comm, 0, notify, &events);
    // Setting refuse ends the first script's wait, and its return closes the connection, which is
    // the hangup.
    refuse = true;
    ASSERT_TRUE(WaitUntil([&] { return events.Kinds() == "opened hangup"; }));
    // Counted from after the hangup, so only the reconnect attempts in the next 3 s count. The
    // stated back-off allows only a few; a retry loop without it would exceed 6 at once.
    const int before = server.Accepted();
    std::this_thread::sleep_for(3s);
    const int attempts = server.Accepted() - before;
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 6) << "back-off: 0.5 s, 1 s, then every 2 s";
    EXPECT_EQ(events.Kinds(), "opened hangup") << "a refused reconnect is not a reopen";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(comm.ClosePort());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "ClosePort does not wait for the server";
}

}  // namespace
