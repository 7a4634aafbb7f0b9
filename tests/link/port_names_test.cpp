#include "port_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct PortNameRow {
    const char* boundary;
    int portNo;
    const char* name;
    const char* linkName;
};
void PrintTo(const PortNameRow& row, std::ostream* os) { *os << row.boundary; }

class PortNameTable : public testing::TestWithParam<PortNameRow> {};

TEST_P(PortNameTable, NumberGivesNameAndLinkName) {
    const PortNameRow& row = GetParam();
    EXPECT_EQ(PortName(static_cast<uint8_t>(row.portNo)), row.name);
    EXPECT_EQ(PortLinkName(static_cast<uint8_t>(row.portNo)), row.linkName);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortNameTable,
    testing::Values(PortNameRow{"first_port", 1, "COM1", "com1"},
                    PortNameRow{"two_digits_without_prefix", 10, "COM10", "com10"},
                    PortNameRow{"last_com_number", 200, "COM200", "com200"},
                    PortNameRow{"first_telnet_number", 201, "\\\\.\\TELNET", "telnet"},
                    PortNameRow{"last_port_number", 255, "\\\\.\\TELNET", "telnet"}),
    [](const testing::TestParamInfo<PortNameRow>& info) { return std::string(info.param.boundary); });

// Every test here runs with its own XDG_RUNTIME_DIR, so the port directory
// and its links are the test's alone.
class PortDirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/oxidesk-link-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(m_root);
    }
    std::string m_root;
};

TEST_F(PortDirectoryTest, LivesUnderTheRuntimeDirectoryAndIsCreatedPrivate) {
    EXPECT_EQ(PortDirectory(), m_root + "/oxidesk");
    EXPECT_EQ(EnsurePortDirectory(), m_root + "/oxidesk");
    struct stat st {};
    ASSERT_EQ(stat(PortDirectory().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(EnsurePortDirectory(), m_root + "/oxidesk") << "a second call finds it in place";
}

TEST_F(PortDirectoryTest, FallsBackToTmpPerUserWithoutRuntimeDirectory) {
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(PortDirectory(), "/tmp/oxidesk-" + std::to_string(getuid()));
    setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(PortDirectory(), "/tmp/oxidesk-" + std::to_string(getuid()));
}

TEST_F(PortDirectoryTest, LinkInPortDirectoryWinsAndResolvesToItsDevice) {
    const std::string dir = EnsurePortDirectory();
    const std::string device = m_root + "/fake-tty";
    { FILE* f = fopen(device.c_str(), "w"); ASSERT_NE(f, nullptr); fclose(f); }
    ASSERT_EQ(symlink(device.c_str(), (dir + "/com7").c_str()), 0);
    ASSERT_EQ(symlink(device.c_str(), (dir + "/telnet").c_str()), 0);

    EXPECT_EQ(ResolvePortPath(7), device);
    EXPECT_EQ(ResolvePortPath(201), device);
    EXPECT_EQ(ResolvePortPath(255), device);

    bool listed = false;
    for (const auto& [n, path] : ListPorts()) {
        if (n == 7) { listed = true; EXPECT_EQ(path, device); }
    }
    EXPECT_TRUE(listed);
}

TEST_F(PortDirectoryTest, DanglingLinkStillWinsSoTheOpenFailsOnIt) {
    const std::string dir = EnsurePortDirectory();
    ASSERT_EQ(symlink((m_root + "/gone").c_str(), (dir + "/com1").c_str()), 0);
    EXPECT_EQ(ResolvePortPath(1), dir + "/com1");
}

TEST_F(PortDirectoryTest, TelnetHasNoDeviceWithoutALink) {
    EXPECT_EQ(ResolvePortPath(201), "");
}

TEST_F(PortDirectoryTest, PortZeroNeverResolves) {
    EXPECT_EQ(ResolvePortPath(0), "");
}

}  // namespace
