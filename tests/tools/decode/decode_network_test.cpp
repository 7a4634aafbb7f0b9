// oxidesk-decode through a real ser2net: the built executable reads a
// pseudo-terminal that ser2net serves on 127.0.0.1, by --device address or
// through the port directory's telnet link (-p 201).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ser2net_server.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ser2net_test::Ser2net;
using tool_test::Result;
using tool_test::ToolProcess;

// Runs the built oxidesk-decode against a pseudo-terminal that a live ser2net serves, and checks
// what it prints. Each test gets a fresh temporary root with XDG_RUNTIME_DIR pointed at it, a port
// directory inside it, and a pty pair. A test starts ser2net on the slave side, points the tool at
// the server's address or at a link in the port directory, waits for the tool to report it opened
// the port, then writes bytes to the master side. Capture tests compare the live frame lines with
// a plain decode of the same file; the other tests cover hang-up and reopen, connection failures
// and port listing.
Bytes ReadBytes(const fs::path& p) {
    const std::string text = tool_test::ReadText(p);
    return Bytes(text.begin(), text.end());
}

// Frames whose wave and readings hold 0xFF bytes, which Telnet doubles
// (0xFF is not BCD: the decoder shows what it shows for the file too).
Bytes CraftedWithIacs(int frames) {
    Bytes all;
    for (int i = 0; i < frames; ++i) {
        // Every third frame (i = 0, 3, 6, …) gets wave 0xFF. The rest get 0x10 + i % 80, which
        // stays between 0x10 and 0x5F and so is never 0xFF; for example, i = 1 gives 0x11 and i =
        // 79 gives 0x5F.
        const uint8_t wave = static_cast<uint8_t>(i % 3 == 0 ? 0xFF : 0x10 + i % 80);
        // Two more bytes are 0xFF in every frame, so each frame holds at least two bytes that RFC
        // 2217 runs must double on the wire and undouble again.
        const Bytes f = {0xFA, 0x00, wave, 0xFF, 0x72, 0xFF, 0x98, 0x05, 0x03, 0x13, 0xFB};
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

class DecodeNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        // The test skips before any directory or pty exists, so TearDown only closes descriptors
        // that are still -1.
        if (ser2net_test::Ser2netPath().empty()) GTEST_SKIP() << "ser2net is not installed";
        char tmpl[] = "/tmp/oxidesk-decode-net-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The tool runs as a child and inherits this variable, so the port links made under
        // root/oxidesk are the ones that -p and --list-ports look at.
        ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", root.c_str(), 1), 0);
        portDir = root / "oxidesk";
        fs::create_directory(portDir);
        // The mode is replaced outright, leaving the port directory at owner read, write and
        // search only.
        fs::permissions(portDir, fs::perms::owner_all, fs::perm_options::replace);
        char name[256] = {};
        // name receives the slave's device path, which ser2net is told to serve. Both ends are
        // marked close-on-exec so that neither the server nor the tool inherits them.
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        ptyPath = name;
    }
    void TearDown() override {
        // The server goes first, while the pty it serves and the root it was started in still
        // exist.
        server.reset();
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
        ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(root);
    }

    // Each call replaces any previous server. The one port entry it starts with is index 0 for
    // Address(0).
    bool StartServer(bool rfc2217, const std::string& device) {
        server = std::make_unique<Ser2net>(root.string());
        return server->Start({{rfc2217, device}});
    }

    // Loops because write may take only part of the buffer. A failed or zero write ends this
    // helper through the assertion, but the calling test keeps running.
    void Write(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // The run prints its header and the opened event once OPEN (connection,
    // negotiation, purge) is done: from then on every byte counts.
    static bool WaitUntilOpened(ToolProcess& tool) {
        // The wait also stops early if the tool exits, and the trailing Running() check turns that
        // exit into a failure instead of a success.
        return tool_test::WaitUntil([&] {
                   return !tool.Running() || tool.Out().find("\"opened\"") != std::string::npos;
               }) &&
               tool.Running();
    }

    // Temporary directory owned by the fixture; it is removed in TearDown.
    fs::path root;
    fs::path portDir;
    // The test writes device bytes here, and the tool receives them through ser2net.
    int master = -1;
    // Kept open for the whole test so that the pty stays alive between server runs.
    int slave = -1;
    std::string ptyPath;
    // Null until StartServer is called. Tests that never start a server leave it empty.
    std::unique_ptr<Ser2net> server;
};

// One live capture case: the protocol ser2net speaks, how the tool finds the server, and where the
// bytes come from.
struct CaptureRow {
    std::string name;
    bool rfc2217;
    bool throughTelnetLink;  // -p 201 instead of --device
    bool simulatorCapture;   // else crafted frames full of 0xFF
};

// gtest prints only the row name when it reports a failing parameter.
void PrintTo(const CaptureRow& row, std::ostream* os) { *os << row.name; }

class DecodeNetworkCapture : public DecodeNetwork, public ::testing::WithParamInterface<CaptureRow> {};

TEST_P(DecodeNetworkCapture, ReadingsEqualDecodingTheCaptureItself) {
    const CaptureRow& row = GetParam();
    const fs::path capture = root / "capture.bin";
    if (row.simulatorCapture) {
#ifndef OXIDESK_SIM_EXE
        GTEST_SKIP() << "oxidesk-sim is not part of this build";
#else
        // The simulator writes its frames to standard output; ToolProcess saves them as
        // root/sim.stdout, which becomes the capture file.
        ToolProcess sim(OXIDESK_SIM_EXE, {"--stdout", "--frames", "400", "--scenario", "motion"}, root, "sim");
        ASSERT_EQ(sim.Wait().exitCode, 0);
        fs::rename(root / "sim.stdout", capture);
#endif
    } else {
        const Bytes crafted = CraftedWithIacs(300);
        std::ofstream(capture, std::ios::binary)
            .write(reinterpret_cast<const char*>(crafted.data()), static_cast<std::streamsize>(crafted.size()));
    }
    // Decoding the capture file directly gives the reference lines that the live run must
    // reproduce.
    const Result direct = ToolProcess(OXIDESK_DECODE_EXE, {capture.string()}, root, "direct").Wait();
    ASSERT_EQ(direct.exitCode, 0) << direct.err;
    const auto expected = direct.FrameLines();
    // With more than 100 frames, an empty or near-empty decode cannot pass the comparison below by
    // accident.
    ASSERT_GT(expected.size(), 100u);

    ASSERT_TRUE(StartServer(row.rfc2217, ptyPath)) << server->Log();
    // --count makes the live run stop on its own after exactly as many frames as the reference, so
    // Wait returns without a signal.
    std::vector<std::string> args = {"--count", std::to_string(expected.size())};
    if (row.throughTelnetLink) {
        // The link's target is the address string itself, and -p 201 makes the tool look up the
        // link named telnet.
        fs::create_symlink(server->Address(0), portDir / "telnet");
        args.insert(args.end(), {"-p", "201"});
    } else {
        args.insert(args.end(), {"--device", server->Address(0)});
    }
    ToolProcess live(OXIDESK_DECODE_EXE, args, root, "live");
    // Bytes written before the tool reports opened could be lost to its purge, so the capture is
    // only written afterwards.
    ASSERT_TRUE(WaitUntilOpened(live)) << live.Err();
    Write(ReadBytes(capture));
    const Result r = live.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.FrameLines(), expected);
    // This holds for both --device and -p, because the link resolves to the same address.
    EXPECT_NE(r.out.find(server->Address(0)), std::string::npos) << "the header names the address";
}

// Each protocol gets the simulator capture and the crafted frames full of 0xFF; only the last row
// goes through the telnet link.
INSTANTIATE_TEST_SUITE_P(
    DecodeNetwork, DecodeNetworkCapture,
    ::testing::Values(CaptureRow{"rfc2217_simulator_capture", true, false, true},
                      CaptureRow{"raw_tcp_simulator_capture", false, false, true},
                      CaptureRow{"rfc2217_payload_full_of_iac", true, false, false},
                      CaptureRow{"raw_tcp_payload_full_of_iac", false, false, false},
                      CaptureRow{"com201_through_the_telnet_link", true, true, false}),
    [](const auto& info) { return info.param.name; });

// The tool runs with no count here, so it lives through the server's death and is stopped with
// SIGTERM at the end.
TEST_F(DecodeNetwork, AServerThatGoesAwayIsAHangUpAndTheRunResumes) {
    ASSERT_TRUE(StartServer(true, ptyPath)) << server->Log();
    ToolProcess live(OXIDESK_DECODE_EXE, {"--device", server->Address(0)}, root, "live");
    ASSERT_TRUE(WaitUntilOpened(live)) << live.Err();
    // This one frame contains no 0xFF byte.
    const Bytes frame = {0xFA, 0x00, 0x11, 0x00, 0x72, 0x00, 0x98, 0x05, 0x03, 0x13, 0xFB};
    Write(frame);
    ASSERT_TRUE(live.WaitForFrameLines(1)) << live.Err();

    server->Kill();
    ASSERT_TRUE(tool_test::WaitUntil([&] { return live.Err().find("hung up") != std::string::npos; }))
        << live.Err();
    // Start with no arguments brings the server back on the same port entry and address, so the
    // tool can reconnect.
    ASSERT_TRUE(server->Start()) << server->Log();
    ASSERT_TRUE(tool_test::WaitUntil([&] { return live.Err().find("reopened") != std::string::npos; }))
        << live.Err();
    // The tool purges again after it reconnects, so a single write could be discarded. The frame
    // is resent every 20 ms until a second frame line appears.
    ASSERT_TRUE(tool_test::WaitUntil([&] {
        Write(frame);  // until one lands after the reconnect's purge
        ::usleep(20000);
        return tool_test::FrameLines(live.Out()).size() >= 2;
    })) << live.Err();
    live.Signal(SIGTERM);
    const Result r = live.Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\"hangup\""), std::string::npos) << "the session stream has the hang-up";
    // The stderr summary counts exactly one hang-up and one reopen for this run.
    EXPECT_NE(r.err.find(", 1 hang-up, 1 reopen"), std::string::npos) << r.err;
}

// One failing --device case and the start of the one-line error expected for it.
struct FailRow {
    std::string name;
    std::string device;  // "" : ser2net in front of a missing device
    std::string error;   // the reason after the address
};

void PrintTo(const FailRow& row, std::ostream* os) { *os << row.name; }

class DecodeNetworkFail : public DecodeNetwork, public ::testing::WithParamInterface<FailRow> {};

TEST_P(DecodeNetworkFail, ExitsOneWithOneLine) {
    const FailRow& row = GetParam();
    std::string address = row.device;
    // An empty device means ser2net is asked to serve a path that does not exist, so the server
    // accepts the connection and then closes it.
    if (address.empty()) {
        ASSERT_TRUE(StartServer(true, "/dev/oxidesk-no-such-device")) << server->Log();
        address = server->Address(0);
    } else if (address == "refused") {
        address = "tcp://127.0.0.1:" + std::to_string(ser2net_test::FreePort());
    }
    const Result r = ToolProcess(OXIDESK_DECODE_EXE, {"--device", address}, root, "fail").Wait();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 finds a match only at the start, so this checks the prefix
    // "oxidesk-decode: ADDRESS: REASON".
    EXPECT_EQ(r.err.rfind("oxidesk-decode: " + address + ": " + row.error, 0), 0u) << r.err;
    // The first newline is the last character, so the message is one line and ends with a newline.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

// The .invalid top-level domain is reserved and never resolves, so the name lookup fails.
INSTANTIATE_TEST_SUITE_P(
    DecodeNetwork, DecodeNetworkFail,
    ::testing::Values(
        FailRow{"refused", "refused", "Connection refused"},
        FailRow{"name_not_found", "rfc2217://oxidesk-bench.invalid:3001", "name not found"},
        FailRow{"device_failure", "", "the server closed the connection: Device open failure"}),
    [](const auto& info) { return info.param.name; });

// Two links are listed: telnet points at a live ser2net, and com12 points at a port with no
// listener.
TEST_F(DecodeNetwork, ListPortsShowsTheAddressAndWhatTheServerAcknowledged) {
    ASSERT_TRUE(StartServer(true, ptyPath)) << server->Log();
    fs::create_symlink(server->Address(0), portDir / "telnet");
    fs::create_symlink("tcp://127.0.0.1:" + std::to_string(ser2net_test::FreePort()), portDir / "com12");
    const Result r = ToolProcess(OXIDESK_DECODE_EXE, {"--list-ports"}, root, "list").Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = r.OutLines();
    bool com12 = false;
    bool telnet = false;
    for (const std::string& line : lines) {
        // Lines are matched by prefix, so any text after the address, such as the error message,
        // is checked separately.
        if (line.rfind("COM12 tcp://127.0.0.1:", 0) == 0) {
            com12 = true;
            EXPECT_NE(line.find(" fails: Connection refused"), std::string::npos) << line;
        }
        // In C++ this literal reads \\.\TELNET; only the start of the acknowledged settings is
        // checked.
        if (line.rfind("\\\\.\\TELNET " + server->Address(0) + " answers (acknowledged: baud rate 38400", 0) == 0)
            telnet = true;
    }
    EXPECT_TRUE(com12) << r.out;
    EXPECT_TRUE(telnet) << r.out;
}

}  // namespace
