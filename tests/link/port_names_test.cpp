/*
 * Checks the port-name functions and the per-user port directory against fixed expectations. A
 * parameterized table maps port numbers at their boundaries to the expected display and link
 * names. The fixture tests point XDG_RUNTIME_DIR at a fresh temporary directory in SetUp and
 * remove it in TearDown, so PortDirectory, EnsurePortDirectory, ResolvePortPath, ListPorts and
 * PortDirectoryProblem see only what each test creates. A second table builds one unsafe shape of
 * the port directory per row and checks that the one-line refusal, ResolvePort and ListPorts all
 * agree on refusing it.
 */
#include "port_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// One boundary case: boundary labels the test instance, portNo is the input number, and name and
// linkName are the expected strings.
struct PortNameRow {
    const char* boundary;
    int portNo;
    const char* name;
    const char* linkName;
};
// Lets gtest print just the boundary label for a failing row instead of the raw struct bytes.
void PrintTo(const PortNameRow& row, std::ostream* os) { *os << row.boundary; }

class PortNameTable : public testing::TestWithParam<PortNameRow> {};

TEST_P(PortNameTable, NumberGivesNameAndLinkName) {
    const PortNameRow& row = GetParam();
    // Every number in the table lies within 1..255, so the cast to uint8_t keeps it unchanged.
    EXPECT_EQ(PortName(static_cast<uint8_t>(row.portNo)), row.name);
    EXPECT_EQ(PortLinkName(static_cast<uint8_t>(row.portNo)), row.linkName);
}

// Rows sit on the edges: 1 and 10 check numbering without zero padding, 200 is the last COM name,
// and 201 and 255 share the same telnet names.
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
        // mkdtemp fills in the XXXXXX in place, so tmpl holds the created path afterwards; a null
        // return stops the test in setup.
        char tmpl[] = "/tmp/oxidesk-link-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        // The overwrite flag 1 replaces any inherited value, so the functions under test never see
        // the real runtime directory.
        setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1);
    }
    void TearDown() override {
        // Unsetting first keeps later tests from inheriting a path that is about to be removed.
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(m_root);
    }
    std::string m_root;
};

TEST_F(PortDirectoryTest, LivesUnderTheRuntimeDirectoryAndIsCreatedPrivate) {
    // PortDirectory only computes the path; EnsurePortDirectory creates it and must return the
    // same string.
    EXPECT_EQ(PortDirectory(), m_root + "/oxidesk");
    EXPECT_EQ(EnsurePortDirectory(), m_root + "/oxidesk");
    struct stat st {};
    ASSERT_EQ(stat(PortDirectory().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared; 0700
    // is owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(EnsurePortDirectory(), m_root + "/oxidesk") << "a second call finds it in place";
}

TEST_F(PortDirectoryTest, FallsBackToTmpPerUserWithoutRuntimeDirectory) {
    // An unset variable and an empty one both fall back to the numeric uid, for example uid 1000
    // gives /tmp/oxidesk-1000.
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

    // Port 7 goes through com7, while 201 and 255 both go through the single telnet link, as in
    // the name table.
    EXPECT_EQ(ResolvePortPath(7), device);
    EXPECT_EQ(ResolvePortPath(201), device);
    EXPECT_EQ(ResolvePortPath(255), device);

    bool listed = false;
    // Only port 7's entry is checked; the telnet link's entry is not examined here.
    for (const PortListing& p : ListPorts()) {
        if (p.number == 7) {
            listed = true;
            EXPECT_EQ(p.device, device);
            EXPECT_EQ(p.link, dir + "/com7");
            EXPECT_FALSE(p.dangling);
        }
    }
    EXPECT_TRUE(listed);
}

TEST_F(PortDirectoryTest, DanglingLinkStillWinsSoTheOpenFailsOnIt) {
    const std::string dir = EnsurePortDirectory();
    ASSERT_EQ(symlink((m_root + "/gone").c_str(), (dir + "/com1").c_str()), 0);
    // A link whose target is gone still resolves to the link path itself, not to "" and not to the
    // target.
    EXPECT_EQ(ResolvePortPath(1), dir + "/com1");
    const std::vector<PortListing> ports = ListPorts();
    ASSERT_FALSE(ports.empty());
    // com1 is the only link here, so the listing's first entry must be port 1.
    EXPECT_EQ(ports.front().number, 1);
    EXPECT_TRUE(ports.front().dangling) << "listed as dangling, not as a device";
}

// A directory anyone but its user could plant links in is refused whole:
// nothing resolves through it, not even a discovered device, and the
// refusal names the directory and the fix.
enum class Plant { kSymbolicLink, kGroupWritable, kOtherWritable, kOtherOwner, kPlainFile };

// says and fix are substrings that the refusal text must contain.
struct PlantRow {
    const char* boundary;
    Plant plant;
    const char* says;
    const char* fix;
};
void PrintTo(const PlantRow& row, std::ostream* os) {
    *os << row.boundary;
}

class PlantedPortDirectory : public PortDirectoryTest,
                             public testing::WithParamInterface<PlantRow> {};

TEST_P(PlantedPortDirectory, IsRefusedWithOneLineNamingItAndTheFix) {
    const PlantRow& row = GetParam();
    // The directory is not ensured first, so each case creates it in its own unsafe form.
    const std::string dir = PortDirectory();
    const std::string elsewhere = m_root + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    switch (row.plant) {
        case Plant::kSymbolicLink:
            ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
            break;
        case Plant::kGroupWritable:
        case Plant::kOtherWritable:
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            // 0770 adds group write and 0703 adds other write; either alone must count as writable
            // by others.
            ASSERT_EQ(chmod(dir.c_str(), row.plant == Plant::kGroupWritable ? 0770 : 0703), 0);
            break;
        case Plant::kOtherOwner:
            // Only root may chown; the row expects the message to name uid 65534.
            if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
            break;
        case Plant::kPlainFile: {
            FILE* f = fopen(dir.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fclose(f);
            break;
        }
    }
    // In the symlink case the com1 link goes into the directory behind the link, where a resolver
    // following it would find it.
    const std::string target = (row.plant == Plant::kSymbolicLink ? elsewhere : dir) + "/com1";
    // A plain file cannot hold a link, so that case plants nothing.
    if (row.plant != Plant::kPlainFile) {
        ASSERT_EQ(symlink("/dev/null", target.c_str()), 0);
    }

    const std::string problem = PortDirectoryProblem();
    // The trailing space makes sure dir appears whole and not as the prefix of a longer path.
    EXPECT_NE(problem.find("the port directory " + dir + " "), std::string::npos) << problem;
    EXPECT_NE(problem.find(row.says), std::string::npos) << problem;
    EXPECT_NE(problem.find(row.fix), std::string::npos) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos) << "one line";
    const ResolvedPort resolved = ResolvePort(1);
    // com1 points at /dev/null, which exists, yet the path must stay empty and carry the same
    // problem text.
    EXPECT_EQ(resolved.path, "") << "nothing resolves through a refused directory";
    EXPECT_EQ(resolved.problem, problem);
    EXPECT_TRUE(ListPorts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedPortDirectory,
    testing::Values(
        PlantRow{"symbolic_link_to_a_directory", Plant::kSymbolicLink, "is a symbolic link", "rm "},
        PlantRow{"group_writable", Plant::kGroupWritable, "is writable by others", "chmod go-w "},
        PlantRow{"other_writable", Plant::kOtherWritable, "is writable by others", "chmod go-w "},
        PlantRow{"owned_by_another_user", Plant::kOtherOwner, "belongs to user 65534",
                 "sudo rm -r "},
        PlantRow{"plain_file", Plant::kPlainFile, "is not a directory", "rm "}),
    [](const testing::TestParamInfo<PlantRow>& info) { return std::string(info.param.boundary); });

TEST_F(PortDirectoryTest, PrivateDirectoryOfOurOwnIsTrusted) {
    EnsurePortDirectory();
    EXPECT_EQ(PortDirectoryProblem(), "");
    unsetenv("XDG_RUNTIME_DIR");
    // Without XDG_RUNTIME_DIR the shared /tmp fallback may already exist from other runs, so the
    // check runs only when it is absent.
    if (access(PortDirectory().c_str(), F_OK) != 0) {
        EXPECT_EQ(PortDirectoryProblem(), "") << "a missing directory plants nothing";
    }
}

TEST_F(PortDirectoryTest, TelnetHasNoDeviceWithoutALink) {
    // With no telnet link, 201 has nothing to resolve to.
    EXPECT_EQ(ResolvePortPath(201), "");
}

TEST_F(PortDirectoryTest, PortZeroNeverResolves) {
    // 0 lies below the first port number, so it yields "" even with an empty directory.
    EXPECT_EQ(ResolvePortPath(0), "");
}

}  // namespace
