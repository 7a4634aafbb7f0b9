/*
 * Exercises CComm::OpenPort and ClosePort on pseudo-terminals reached through the fixture's port
 * directory or an explicit device path. It covers the line settings a successful open leaves
 * behind, each way an open can fail and what it must release, and exclusivity against a second
 * link, another process and a UUCP lock file. It also checks the exact wording of the permission
 * message. Tests prepare the device first, then call SetPortParams, SetNotifyWindow, InitEvents
 * and OpenPort in that order. They judge the result through m_bConnected, m_hComm, LastOpenError,
 * LastOpenPath, termios fields and counts of open descriptors.
 */
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "comm.h"
#include "inline_comm_notify.h"
#include "link_test_support.h"
#include "uucp_lock.h"

// Handed to posix_spawn so the probe runs with this test's environment.
extern char** environ;

namespace {

using link_test::CountOpenDescriptors;
using link_test::Pty;

// One shared notify sink that drops every batch, for tests that never look at received bytes.
InlineCommNotify g_ignore([](CComm&, uint8_t) {});

class OpenPortTest : public link_test::PortDirectoryFixture {};

TEST_F(OpenPortTest, ConfiguresRaw38400EightNoneOneWithoutFlowControl) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // Start from settings that are wrong in every field the link owns.
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    // Seven bits, parity, two stop bits and hardware flow control: each is a bit OpenPort must
    // clear or replace, so a field left alone shows up below.
    before.c_cflag = (before.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    // Cleared here so that finding them set afterwards proves OpenPort set them.
    before.c_cflag &= ~(CREAD | CLOCAL);
    before.c_iflag |= IXON | IXOFF | ICRNL;
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_oflag |= OPOST;
    before.c_cc[VINTR] = 0x07;  // a field the link has no opinion on
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);

    // Port 4 is reached through the port directory entry, not SetDevicePath, so this also covers
    // resolving the com link.
    LinkPort(4, pty.path);
    CComm comm;
    comm.SetPortParams(4, 38400, 8, 0, 0);
    comm.SetNotifyWindow(&g_ignore);
    comm.InitEvents();
    ASSERT_TRUE(comm.OpenPort()) << comm.LastOpenError();
    EXPECT_EQ(comm.m_bConnected.load(), 1);

    termios after{};
    // pty.slave is another descriptor on the same terminal, so tcgetattr sees exactly what
    // OpenPort set through its own descriptor.
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B38400));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B38400));
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_cc[VINTR], 0x07) << "fields the link does not set keep their value";

    EXPECT_TRUE(comm.ClosePort());
    EXPECT_EQ(comm.m_bConnected.load(), 0);
    EXPECT_EQ(comm.m_hComm, -1);
}

// Runs the probe (another process with its own link) against path; true
// when it was allowed to open the port.
bool OtherProcessCanOpen(const std::string& path) {
    // Exit status 0 means the probe opened the port and 3 means it was refused. Any other status
    // fails the test as a probe that did not run, and the function returns false.
    char* argv[] = {const_cast<char*>(LINK_PORT_PROBE), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, LINK_PORT_PROBE, nullptr, nullptr, argv, environ) != 0) {
        ADD_FAILURE() << "cannot start " << LINK_PORT_PROBE;
        return false;
    }
    int status = 0;
    // Blocks until the probe has exited, so the port is free of it before the caller goes on.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << "probe failed to run";
    return WEXITSTATUS(status) == 0;
}

TEST_F(OpenPortTest, HeldPortIsRefusedToASecondLinkAndToAnotherProcess) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // Baseline before any link exists: if the probe opens a free port, a later refusal can only be
    // the link's doing.
    ASSERT_TRUE(OtherProcessCanOpen(pty.path)) << "a free port opens";

    CComm first;
    first.SetPortParams(1, 38400, 8, 0, 0);
    first.SetDevicePath(pty.path);
    first.SetNotifyWindow(&g_ignore);
    first.InitEvents();
    ASSERT_TRUE(first.OpenPort()) << first.LastOpenError();

    CComm second;
    second.SetPortParams(2, 38400, 8, 0, 0);
    second.SetDevicePath(pty.path);
    second.InitEvents();
    EXPECT_FALSE(second.OpenPort());
    EXPECT_EQ(second.m_bConnected.load(), 0);
    EXPECT_NE(second.LastOpenError().find("busy"), std::string::npos) << second.LastOpenError();

    EXPECT_FALSE(OtherProcessCanOpen(pty.path)) << "we run as root: only the lock keeps it out";

    // The return value is not checked here; the probe that follows is the check.
    first.ClosePort();
    EXPECT_TRUE(OtherProcessCanOpen(pty.path)) << "closing releases the port";
}

// Each value prepares one kind of failure before comm.OpenPort in
// FailsWithItsReasonAndLeavesNothingOpen.
enum class Setup {
    kNothing,
    kDanglingLink,
    kHeldByAnotherLink,
    kRegularFile,
    kFifo,
    kSocket,
    kUnsupportedRate,
    kUntrustedDirectory,
};

struct OpenFailureRow {
    const char* boundary;
    uint8_t portNo;
    Setup setup;
    const char* reason;  // part of LastOpenError
    bool hasPath;        // whether a device path was found
};
void PrintTo(const OpenFailureRow& row, std::ostream* os) { *os << row.boundary; }

class OpenFailureTest : public link_test::PortDirectoryFixture,
                        public testing::WithParamInterface<OpenFailureRow> {};

TEST_P(OpenFailureTest, FailsWithItsReasonAndLeavesNothingOpen) {
    const OpenFailureRow& row = GetParam();
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // Declared before the switch so that a port it opens in kHeldByAnotherLink stays held while
    // comm tries.
    CComm holder;
    uint32_t rate = 38400;
    switch (row.setup) {
        case Setup::kNothing:
            break;
        case Setup::kDanglingLink:
            LinkPort(row.portNo, m_root + "/unplugged");
            break;
        case Setup::kHeldByAnotherLink:
            LinkPort(row.portNo, pty.path);
            holder.SetPortParams(row.portNo, 38400, 8, 0, 0);
            holder.InitEvents();
            ASSERT_TRUE(holder.OpenPort()) << holder.LastOpenError();
            break;
        // The ofstream is a temporary, closed at the end of the statement, so the file is complete
        // before LinkPort points at it.
        case Setup::kRegularFile: {
            std::ofstream(m_root + "/plain-file") << "not a terminal";
            LinkPort(row.portNo, m_root + "/plain-file");
            break;
        }
        case Setup::kFifo:
            ASSERT_EQ(mkfifo((m_root + "/fifo").c_str(), 0600), 0);
            LinkPort(row.portNo, m_root + "/fifo");
            break;
        case Setup::kSocket: {
            const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(sock, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const std::string path = m_root + "/socket";
            ASSERT_LT(path.size(), sizeof addr.sun_path);
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
            close(sock);  // the socket file stays
            LinkPort(row.portNo, path);
            break;
        }
        case Setup::kUntrustedDirectory:
            LinkPort(row.portNo, pty.path);
            // Mode 0777 makes the port directory writable by others. The row's hasPath false shows
            // OpenPort refuses before it resolves the link.
            ASSERT_EQ(chmod(PortDirectory().c_str(), 0777), 0);
            break;
        case Setup::kUnsupportedRate:
            LinkPort(row.portNo, pty.path);
            // 12345 is not among termios's rates. The row expects "Invalid argument" with a path
            // found, so the failure comes after the device was located.
            rate = 12345;
            break;
    }

    // Counted after the setup, so the holder's and the test's own descriptors are part of the
    // baseline and only comm's leftovers count.
    const int descriptorsBefore = CountOpenDescriptors();
    CComm comm;
    comm.SetPortParams(row.portNo, rate, 8, 0, 0);
    comm.SetNotifyWindow(&g_ignore);
    ASSERT_TRUE(comm.InitEvents());
    EXPECT_FALSE(comm.OpenPort());

    EXPECT_EQ(comm.m_bConnected.load(), 0);
    EXPECT_FALSE(CCommTestPeer::HasReaderThread(comm));
    EXPECT_EQ(comm.m_hComm, -1);
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore) << "port and wake descriptor are released";
    const std::string error = comm.LastOpenError();
    // Every reason names the port; rows with a path must also name the path.
    EXPECT_NE(error.find(PortName(row.portNo)), std::string::npos) << error;
    EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    EXPECT_EQ(!comm.LastOpenPath().empty(), row.hasPath) << comm.LastOpenPath();
    if (row.hasPath) {
        EXPECT_NE(error.find(comm.LastOpenPath()), std::string::npos) << error;
    }

    EXPECT_TRUE(comm.ClosePort()) << "closing a link that never opened does nothing";
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OpenFailureTest,
    testing::Values(
        OpenFailureRow{"telnet_without_link", 201, Setup::kNothing, "no device", false},
        OpenFailureRow{"link_to_vanished_device", 5, Setup::kDanglingLink,
                       "No such file or directory", true},
        OpenFailureRow{"port_held_by_another_link", 6, Setup::kHeldByAnotherLink,
                       "Device or resource busy", true},
        OpenFailureRow{"regular_file_is_not_a_terminal", 7, Setup::kRegularFile,
                       "a regular file, not a terminal", true},
        OpenFailureRow{"fifo_is_not_a_terminal", 7, Setup::kFifo, "a FIFO, not a terminal", true},
        OpenFailureRow{"socket_is_not_a_terminal", 7, Setup::kSocket, "a socket, not a terminal",
                       true},
        OpenFailureRow{"port_directory_writable_by_others", 9, Setup::kUntrustedDirectory,
                       "is writable by others: chmod go-w", false},
        OpenFailureRow{"rate_termios_cannot_set", 8, Setup::kUnsupportedRate, "Invalid argument",
                       true}),
    [](const testing::TestParamInfo<OpenFailureRow>& info) {
        return std::string(info.param.boundary);
    });

TEST_F(OpenPortTest, OpenWithoutInitEventsMakesItsOwnWakeDescriptor) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // The braces end comm's life before the final count, so descriptors kept until destruction
    // would also show.
    const int descriptorsBefore = CountOpenDescriptors();
    {
        CComm comm;
        comm.SetPortParams(1, 38400, 8, 0, 0);
        comm.SetDevicePath(pty.path);
        comm.SetNotifyWindow(&g_ignore);
        // No InitEvents call: OpenPort must create the wake descriptor itself, and the count after
        // the scope shows that it is released as well.
        ASSERT_TRUE(comm.OpenPort()) << comm.LastOpenError();
        EXPECT_TRUE(comm.ClosePort());
        EXPECT_FALSE(CCommTestPeer::HasReaderThread(comm));
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore);
}

TEST_F(OpenPortTest, SecondOpenWhileConnectedIsRefusedAndKeepsTheLink) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    CComm comm;
    comm.SetPortParams(1, 38400, 8, 0, 0);
    comm.SetDevicePath(pty.path);
    comm.SetNotifyWindow(&g_ignore);
    comm.InitEvents();
    ASSERT_TRUE(comm.OpenPort());
    const int port = comm.m_hComm;
    // InitEvents again while connected must not disturb the open link. The second OpenPort fails,
    // and m_hComm keeps the same descriptor.
    comm.InitEvents();
    EXPECT_FALSE(comm.OpenPort());
    EXPECT_EQ(comm.m_bConnected.load(), 1);
    EXPECT_EQ(comm.m_hComm, port);
    EXPECT_TRUE(comm.ClosePort());
}

}  // namespace

namespace {

// TIOCGEXCL stores 1 when the terminal is in exclusive mode and 0 otherwise. A result of -1 here
// means the ioctl itself failed, distinct from both.
int ExclusiveFlag(int fd) {
    int exclusive = -1;
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) return -1;
    return exclusive;
}

// A released port must be free for an ordinary user again: TIOCEXCL stays
// on a terminal whose other end lives on (the simulator's, a real UART's
// driver) unless the link clears it. Root ignores the flag, so the flag
// itself is looked at as well as the next open.
TEST_F(OpenPortTest, CloseClearsTheExclusiveFlagAndTheNextOpenSucceedsEveryTime) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    LinkPort(2, pty.path);
    CComm comm;
    comm.SetPortParams(2, 38400, 8, 0, 0);
    comm.SetNotifyWindow(&g_ignore);
    // Each round asserts the flag is cleared again, so a single close that leaves TIOCEXCL set
    // stops the loop at that round.
    for (int round = 0; round < 50; ++round) {
        comm.InitEvents();
        ASSERT_TRUE(comm.OpenPort()) << "round " << round << ": " << comm.LastOpenError();
        EXPECT_EQ(ExclusiveFlag(pty.slave), 1) << "held exclusively while open";
        ASSERT_TRUE(comm.ClosePort());
        ASSERT_EQ(ExclusiveFlag(pty.slave), 0) << "round " << round << ": released for everyone";
    }
    EXPECT_TRUE(OtherProcessCanOpen(pty.path));
}

// A terminal another program made exclusive without any other lock is
// theirs, even for root, who could open it anyway.
TEST_F(OpenPortTest, TerminalSomeoneElseMadeExclusiveIsBusy) {
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    // Exclusive mode set from the test's own descriptor, with no lock file anywhere.
    ASSERT_EQ(ioctl(pty.slave, TIOCEXCL), 0);
    CComm comm;
    comm.SetPortParams(1, 38400, 8, 0, 0);
    comm.SetDevicePath(pty.path);
    comm.InitEvents();
    EXPECT_FALSE(comm.OpenPort());
    EXPECT_NE(comm.LastOpenError().find("Device or resource busy"), std::string::npos)
        << comm.LastOpenError();
    EXPECT_EQ(ExclusiveFlag(pty.slave), 1) << "their flag is left as it was";
    // Clears the flag again, since the link was required to leave it as it found it.
    ASSERT_EQ(ioctl(pty.slave, TIOCNXCL), 0);
}

// The lock file other serial programs honour, in /run/lock; here in a lock
// directory of the test's own, so that it runs without root too.
enum class LockFile { kNone, kLiveForeign, kDeadOwner, kGarbage };

struct LockRow {
    const char* boundary;
    LockFile existing;
    bool opens;
};
void PrintTo(const LockRow& row, std::ostream* os) {
    *os << row.boundary;
}

class UucpLockTest : public link_test::PortDirectoryFixture,
                     public testing::WithParamInterface<LockRow> {
  protected:
    // Mode 01777 makes the directory world-writable with the sticky bit, and SetDirectory points
    // UucpLock there so the tests need no root.
    void SetUp() override {
        link_test::PortDirectoryFixture::SetUp();
        m_lockDir = m_root + "/lock";
        ASSERT_EQ(mkdir(m_lockDir.c_str(), 01777), 0);
        UucpLock::SetDirectory(m_lockDir);
    }
    void TearDown() override {
        // An empty directory restores the default, which IsRunLockUnlessATestChoseAnother expects
        // to be /run/lock.
        UucpLock::SetDirectory("");
        link_test::PortDirectoryFixture::TearDown();
    }

    std::string m_lockDir;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string PidText(pid_t pid) {
    char text[16];
    // The pid is right-aligned in ten columns and followed by a newline. For example, pid 42 gives
    // eight spaces, "42" and "\n", 11 bytes in all, which fits the 16-byte buffer.
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

TEST_P(UucpLockTest, ForeignLiveLockIsBusyStaleOneIsTakenOverOursGoesAtClose) {
    const LockRow& row = GetParam();
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    const std::string lockPath = UucpLock::Directory() + "/" + UucpLock::FileName(pty.path);
    // The lock name is "LCK.." plus the device path without "/dev/", with the slash after "pts"
    // replaced. For example, /dev/pts/3 gives LCK..pts_3.
    ASSERT_EQ(lockPath, m_lockDir + "/LCK.." + pty.path.substr(5).replace(3, 1, "_"));
    unlink(lockPath.c_str());
    // A child that exits at once and is reaped leaves a pid with no living process, which is what
    // the stale-lock row writes.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    switch (row.existing) {
        case LockFile::kNone:
            break;
        case LockFile::kLiveForeign:
            // Process 1 exists for as long as the system runs, so its lock counts as held by a
            // live foreign owner.
            std::ofstream(lockPath) << PidText(1);
            break;
        case LockFile::kDeadOwner:
            std::ofstream(lockPath) << PidText(dead);
            break;
        case LockFile::kGarbage:
            std::ofstream(lockPath) << "not a pid\n";
            break;
    }

    CComm comm;
    comm.SetPortParams(1, 38400, 8, 0, 0);
    comm.SetDevicePath(pty.path);
    comm.SetNotifyWindow(&g_ignore);
    comm.InitEvents();
    // Comparing with FALSE turns the BOOL result into a bool that can match row.opens.
    ASSERT_EQ(comm.OpenPort() != FALSE, row.opens) << comm.LastOpenError();
    if (!row.opens) {
        EXPECT_NE(comm.LastOpenError().find("Device or resource busy (locked by process 1, " +
                                            lockPath + ")"),
                  std::string::npos)
            << comm.LastOpenError();
        EXPECT_EQ(ReadFile(lockPath), PidText(1)) << "their lock is left alone";
        // A flag of 0 shows the refusal came from the lock check, before any open could set
        // exclusive mode.
        EXPECT_EQ(ExclusiveFlag(pty.slave), 0) << "the device was not even opened";
        unlink(lockPath.c_str());
        return;
    }
    EXPECT_EQ(ReadFile(lockPath), PidText(getpid())) << "ours, written as minicom writes it";
    struct stat st {};
    ASSERT_EQ(stat(lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "others can read the holder";
    comm.ClosePort();
    EXPECT_NE(access(lockPath.c_str(), F_OK), 0) << "removed at CLOSE";
}

// A lock directory that cannot be written is no error: the port opens
// without a lock file.
TEST_F(UucpLockTest, MissingLockDirectoryOpensWithoutALockFile) {
    // The directory does not exist, so no lock file can be created there.
    UucpLock::SetDirectory(m_lockDir + "/missing");
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    CComm comm;
    comm.SetPortParams(1, 38400, 8, 0, 0);
    comm.SetDevicePath(pty.path);
    comm.SetNotifyWindow(&g_ignore);
    comm.InitEvents();
    ASSERT_TRUE(comm.OpenPort()) << comm.LastOpenError();
    comm.ClosePort();
}

TEST(UucpLockDirectory, IsRunLockUnlessATestChoseAnother) {
    EXPECT_EQ(UucpLock::Directory(), "/run/lock");
}

INSTANTIATE_TEST_SUITE_P(
    Locks, UucpLockTest,
    testing::Values(LockRow{"no_lock_file", LockFile::kNone, true},
                    LockRow{"live_foreign_lock", LockFile::kLiveForeign, false},
                    LockRow{"stale_lock_of_a_dead_process", LockFile::kDeadOwner, true},
                    LockRow{"lock_file_without_a_pid", LockFile::kGarbage, true}),
    [](const testing::TestParamInfo<LockRow>& info) { return std::string(info.param.boundary); });

// Without access to the device the message says whose group to join. Root
// has access to everything, so this runs in the unprivileged stage.
TEST_F(OpenPortTest, OwnDeviceClosedToUsSaysChmodNeverUsermod) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root is never denied access; the unprivileged stage runs this";
    Pty pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_EQ(chmod(pty.path.c_str(), 0), 0) << "our own terminal, closed to us";
    struct stat st {};
    ASSERT_EQ(stat(pty.path.c_str(), &st), 0);
    // The group name is looked up only to build the expected message.
    const group* g = getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    LinkPort(4, pty.path);
    CComm comm;
    comm.SetPortParams(4, 38400, 8, 0, 0);
    comm.InitEvents();
    EXPECT_FALSE(comm.OpenPort());
    const std::string group = g->gr_name;
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    // Our own terminal: no group can help, chmod can.
    EXPECT_EQ(comm.LastOpenError(), "COM4: " + pty.path +
                                        ": Permission denied; you lack access to " + pty.path +
                                        " (owner " + me->pw_name + ", group " + group +
                                        ", mode 0000): it is yours but closed to you: chmod u+rw " +
                                        pty.path);
    EXPECT_EQ(comm.LastOpenError().find("usermod"), std::string::npos);
    // Gives the owner access back after the check.
    chmod(pty.path.c_str(), 0620);
}

}  // namespace
