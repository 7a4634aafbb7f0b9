#pragma once
// What the link suites share: a private port directory per test, real
// pseudo-terminals, a descriptor count and a bounded wait.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "comm.h"
#include "port_names.h"

// Reaches the reader-side members of CComm so that a test can drive
// ReceiveData on a real port without a reader thread racing it.
class CCommTestPeer {
public:
    static void AttachWithoutReader(CComm& comm, int fd, CCommNotify* notify, uint8_t portNo) {
        comm.m_hComm = fd;
        comm.m_pOpenNotify = notify;
        comm.m_nOpenPortNo = portNo;
        comm.m_bConnected = TRUE;
    }
    static BOOL ReceiveData(CComm& comm, uint32_t maxCount) {
        std::array<uint8_t, CComm::kRxRingSize> buffer{};
        return comm.ReceiveData(buffer.data(), maxCount);
    }
    static bool HasReaderThread(const CComm& comm) { return comm.m_thread.joinable(); }
};

namespace link_test {

inline int CountOpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A pseudo-terminal: the test writes the module's bytes on the master; the
// link opens the slave path. The test keeps a slave descriptor of its own,
// as openpty does, for reading the settings back.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        char name[128] = {};
        if (ptsname_r(master, name, sizeof name) != 0) return;
        path = name;
        slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Pty() { Close(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return master >= 0 && slave >= 0; }

    void Write(const void* data, size_t size) const {
        const auto* bytes = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = write(master, bytes, size);
            if (n <= 0) {
                ADD_FAILURE() << "write to the pseudo-terminal failed";
                return;
            }
            bytes += n;
            size -= static_cast<size_t>(n);
        }
    }
    void Write(const std::string& text) const { Write(text.data(), text.size()); }

    // Unplugging: the far end goes away, the slave hangs up and its device
    // node disappears. The test's own slave descriptor keeps the pts number
    // from being handed to a pseudo-terminal of a test running alongside,
    // which a link reopening by name would otherwise pick up.
    void Unplug() {
        if (master >= 0) close(master);
        master = -1;
    }

    void Close() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
        slave = master = -1;
    }
};

// Every test gets its own XDG_RUNTIME_DIR, so its port directory holds only
// the links it makes.
class PortDirectoryFixture : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/oxidesk-link-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1);
        EnsurePortDirectory();
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(m_root);
    }

    // Points com<portNo> at target, replacing an older link in one step.
    void LinkPort(uint8_t portNo, const std::string& target) {
        const std::string link = PortDirectory() + "/" + PortLinkName(portNo);
        const std::string temp = link + ".new";
        unlink(temp.c_str());
        ASSERT_EQ(symlink(target.c_str(), temp.c_str()), 0);
        ASSERT_EQ(rename(temp.c_str(), link.c_str()), 0);
    }

    std::string m_root;
};

}  // namespace link_test
