// The link keeps to its device, in a device tree of the test's own: the
// process enters a private mount namespace (root only) and gets a /dev of
// its own, with its own pseudo-terminal instance, in which pseudo-terminal
// slaves are bind-mounted as /dev/ttyUSB<n> and /dev/ttyS0 and named under
// /dev/serial/by-id, and a /run/lock of its own. Discovery then sees real
// terminals under the real names, and nothing the test does reaches the
// machine's devices, lock files or other tests' terminals.
//
// Rows: an adapter unplugged while another is present, a real UART present,
// the simulator killed and its number taken by another terminal, a planted
// port directory, and lock files (a live foreign one, a stale one, ours at
// CLOSE, at exit and on SIGTERM).
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QtTest>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "e2e_support.h"
#include "fault_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "oxidesk_app.h"
#include "port_names.h"
#include "resource.h"

using namespace e2e;
using namespace fault;

namespace {

constexpr int kGuardMs = 10000;  // hang guards only
// Three of the link's looks for its device (one every 500 ms), and enough
// for the watchdog to have called the silence "Err".
constexpr int kAbsentMs = 1600;

std::string g_treeProblem = "not set up";  // "" once the tree is in place

bool Mount(const char* source, const char* target, const char* type, unsigned long flags,
           const char* data) {
    if (::mount(source, target, type, flags, data) == 0) return true;
    g_treeProblem = std::string("mount ") + target + ": " + std::strerror(errno);
    return false;
}

bool TouchFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Builds the private tree. Must run before any thread exists: a mount
// namespace is entered by the calling thread alone.
void EnterDeviceTree() {
    if (::geteuid() != 0) {
        g_treeProblem = "needs root for a private mount namespace (unshare --mount)";
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        g_treeProblem = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return;
    }
    if (!Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) return;
    char stage[] = "/tmp/oxidesk-tree-XXXXXX";
    if (::mkdtemp(stage) == nullptr) return;
    const std::string oldDev = std::string(stage) + "/dev";
    ::mkdir(oldDev.c_str(), 0755);
    if (!Mount("/dev", oldDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr)) return;
    if (!Mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755")) return;
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string target = std::string("/dev/") + node;
        if (!TouchFile(target)) continue;
        Mount((oldDev + "/" + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    }
    ::mkdir("/dev/pts", 0755);
    // A pseudo-terminal instance of our own: numbers are handed out here
    // alone, so a freed number is the next one given.
    if (!Mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
               "newinstance,ptmxmode=0666,mode=0620,gid=5")) {
        return;
    }
    ::symlink("pts/ptmx", "/dev/ptmx");
    ::mkdir("/dev/shm", 01777);
    Mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    ::symlink("/proc/self/fd", "/dev/fd");
    ::mkdir("/dev/serial", 0755);
    ::mkdir("/dev/serial/by-id", 0755);
    ::umount2(oldDev.c_str(), MNT_DETACH);
    ::rmdir(oldDev.c_str());
    ::rmdir(stage);
    // Lock files of our own.
    if (!Mount("tmpfs", "/run/lock", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")) return;
    // Discovery takes /dev/ttyS0 only with a UART behind it in sysfs. Where
    // the machine has none, sysfs's tty class is replaced by one that says
    // there is.
    struct stat st {};
    if (::stat("/sys/class/tty/ttyS0/device", &st) != 0) {
        if (!Mount("tmpfs", "/sys/class/tty", "tmpfs", 0, "mode=0755")) return;
        ::mkdir("/sys/class/tty/ttyS0", 0755);
        ::symlink("/", "/sys/class/tty/ttyS0/device");
        std::ofstream("/sys/class/tty/ttyS0/type") << "4\n";
    }
    g_treeProblem.clear();
}

// A terminal device in the tree: a pseudo-terminal slave bind-mounted at
// node, named under /dev/serial/by-id when byId is given. The test keeps the
// master (the far end) and a slave descriptor of its own for looking.
class Device {
  public:
    Device(std::string node, std::string byId) : m_node(std::move(node)), m_byId(std::move(byId)) {
        char name[64] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) return;
        ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
        ::fcntl(m_master, F_SETFL, O_NONBLOCK);
        m_pts = name;
        if (m_node.empty()) return;
        if (!TouchFile(m_node) ||
            ::mount(m_pts.c_str(), m_node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            m_pts.clear();
            return;
        }
        if (!m_byId.empty()) {
            const std::string base = m_node.substr(m_node.rfind('/') + 1);
            ::symlink(("../../" + base).c_str(), ByIdPath().c_str());
        }
    }
    ~Device() { Unplug(); }

    bool ok() const { return !m_pts.empty(); }
    const std::string& pts() const { return m_pts; }
    std::string ByIdPath() const { return "/dev/serial/by-id/" + m_byId; }
    void Write(const QByteArray& bytes) const {
        if (m_master >= 0)
            (void)!::write(m_master, bytes.constData(), static_cast<size_t>(bytes.size()));
    }

    // Nobody but the test has touched it: still canonical as made, not
    // exclusive, and what was written still waits unread.
    bool Untouched(int unread, QString* why) const {
        termios tio{};
        int exclusive = 1;
        int queued = -1;
        ::tcgetattr(m_slave, &tio);
        ::ioctl(m_slave, TIOCGEXCL, &exclusive);
        ::ioctl(m_slave, FIONREAD, &queued);
        *why = QStringLiteral("%1: canonical %2, exclusive %3, %4 bytes unread (expected %5)")
                   .arg(QString::fromStdString(m_pts))
                   .arg((tio.c_lflag & ICANON) != 0)
                   .arg(exclusive)
                   .arg(queued)
                   .arg(unread);
        return (tio.c_lflag & ICANON) != 0 && exclusive == 0 && queued == unread;
    }

    // As an adapter goes: the line hangs up, then its names vanish.
    void Unplug() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
        if (!m_byId.empty()) ::unlink(ByIdPath().c_str());
        if (!m_node.empty() && !m_pts.empty()) {
            ::umount2(m_node.c_str(), MNT_DETACH);
            ::unlink(m_node.c_str());
        }
        if (m_slave >= 0) ::close(m_slave);
        m_slave = -1;
    }

  private:
    std::string m_node;
    std::string m_byId;
    std::string m_pts;
    int m_master = -1;
    int m_slave = -1;
};

std::string PidText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

enum class Row {
    kUnplugWithAnotherAdapterPresent,
    kRealUartPresent,
    kSimulatorKilledAndItsNumberTaken,
    kPlantedPortDirectory,
    kLockFiles,
};

}  // namespace

Q_DECLARE_METATYPE(Row)

class FaultDeviceTreeTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void linkKeepsToItsDevice_data();
    void linkKeepsToItsDevice();

  private:
    void UnplugWithAnotherAdapterPresent();
    void RealUartPresent();
    void SimulatorKilledAndItsNumberTaken();
    void PlantedPortDirectory();
    void LockFiles();

    bool Open(int port);
    bool ShowsHeartRate(const Device& device, int bpm);
    // The link stays open, sends nothing and shows "Err" while heart rate
    // never shows the other device's figure.
    bool StaysOnErr(const Device* other, const QString& neverShown, QString* why);
    QProcess* StartSim(const QStringList& args);

    std::unique_ptr<PrivateRuntime> m_runtime;
    std::unique_ptr<CMonitorDlg> m_dlg;
    QStringList m_messages;
    std::vector<std::unique_ptr<QProcess>> m_tools;
};

void FaultDeviceTreeTest::init() {
    if (!g_treeProblem.empty()) QSKIP(qPrintable(QString::fromStdString(g_treeProblem)));
    m_runtime = std::make_unique<PrivateRuntime>();
    QVERIFY(m_runtime->ok());
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    m_dlg = std::make_unique<CMonitorDlg>();
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

void FaultDeviceTreeTest::cleanup() {
    m_dlg.reset();
    for (auto& tool : m_tools) {
        if (tool->state() != QProcess::NotRunning) {
            tool->kill();
            tool->waitForFinished();
        }
    }
    m_tools.clear();
    SetMessageBoxHook({});
    m_runtime.reset();
}

bool FaultDeviceTreeTest::Open(int port) {
    m_dlg->m_nPort = static_cast<uint8_t>(port);
    Click(*m_dlg, IDC_BUTTON_OPEN);
    return m_dlg->m_comm.m_bConnected == TRUE;
}

bool FaultDeviceTreeTest::ShowsHeartRate(const Device& device, int bpm) {
    QElapsedTimer clock;
    clock.start();
    while (ShownText(*m_dlg, IDC_STATIC_HEARTRATE) != QString::number(bpm)) {
        if (clock.elapsed() > kGuardMs) return false;
        device.Write(FrameWithHeartRate(bpm));
        ServeEvents(20);
    }
    return true;
}

bool FaultDeviceTreeTest::StaysOnErr(const Device* other, const QString& neverShown, QString* why) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kAbsentMs) {
        if (other != nullptr) other->Write(FrameWithHeartRate(neverShown.toInt()));
        ServeEvents(20);
        if (!neverShown.isEmpty() && ShownText(*m_dlg, IDC_STATIC_HEARTRATE) == neverShown) {
            *why = QStringLiteral("heart rate %1 from the other device").arg(neverShown);
            return false;
        }
    }
    if (m_dlg->m_comm.m_bConnected != TRUE) {
        *why = QStringLiteral("the link closed");
        return false;
    }
    const QString state = ShownText(*m_dlg, IDC_STATIC_LINK);
    *why = QStringLiteral("link state '%1'").arg(state);
    return state == QStringLiteral("Err");
}

QProcess* FaultDeviceTreeTest::StartSim(const QStringList& args) {
    m_tools.push_back(std::make_unique<QProcess>());
    QProcess* sim = m_tools.back().get();
    sim->start(QStringLiteral(OXIDESK_SIM_PATH), args);
    return sim;
}

void FaultDeviceTreeTest::linkKeepsToItsDevice_data() {
    QTest::addColumn<Row>("row");
    QTest::newRow("unplug_a_with_b_present") << Row::kUnplugWithAnotherAdapterPresent;
    QTest::newRow("real_uart_present") << Row::kRealUartPresent;
    QTest::newRow("simulator_killed_and_its_number_taken")
        << Row::kSimulatorKilledAndItsNumberTaken;
    QTest::newRow("planted_port_directory") << Row::kPlantedPortDirectory;
    QTest::newRow("lock_files") << Row::kLockFiles;
}

void FaultDeviceTreeTest::linkKeepsToItsDevice() {
    QFETCH(Row, row);
    switch (row) {
        case Row::kUnplugWithAnotherAdapterPresent:
            UnplugWithAnotherAdapterPresent();
            break;
        case Row::kRealUartPresent:
            RealUartPresent();
            break;
        case Row::kSimulatorKilledAndItsNumberTaken:
            SimulatorKilledAndItsNumberTaken();
            break;
        case Row::kPlantedPortDirectory:
            PlantedPortDirectory();
            break;
        case Row::kLockFiles:
            LockFiles();
            break;
    }
}

// Adapter A is COM1 and B COM2. A is pulled: B becomes COM1 by discovery,
// but the link never opens it; it shows "Err" until A comes back, at
// another ttyUSB number, under its by-id name.
void FaultDeviceTreeTest::UnplugWithAnotherAdapterPresent() {
    auto a = std::make_unique<Device>("/dev/ttyUSB0", "usb-Oxi_Module_A_SN0001-if00-port0");
    Device b("/dev/ttyUSB1", "usb-Oxi_Module_B_SN0002-if00-port0");
    QVERIFY(a->ok() && b.ok());
    QCOMPARE(QString::fromStdString(ResolvePortPath(1)), QStringLiteral("/dev/ttyUSB0"));
    QVERIFY2(Open(1), qPrintable(m_messages.value(0)));
    QVERIFY(ShowsHeartRate(*a, 72));

    // What a station sees meanwhile: which adapter is which, and who holds it.
    QProcess list;
    list.start(QStringLiteral(OXIDESK_DECODE_PATH), {QStringLiteral("--list-ports")});
    QVERIFY(list.waitForFinished(kGuardMs));
    const QString listed = QString::fromLocal8Bit(list.readAllStandardOutput());
    QVERIFY2(
        listed.contains(QStringLiteral("COM1 /dev/ttyUSB0 busy (process %1 (%2)) "
                                       "/dev/serial/by-id/usb-Oxi_Module_A_SN0001-if00-port0\n")
                            .arg(QCoreApplication::applicationPid())
                            .arg(QCoreApplication::applicationName().left(15))),
        qPrintable(listed));
    QVERIFY2(listed.contains(QStringLiteral(
                 "COM2 /dev/ttyUSB1 free /dev/serial/by-id/usb-Oxi_Module_B_SN0002-if00-port0\n")),
             qPrintable(listed));

    a->Unplug();
    QCOMPARE(QString::fromStdString(ResolvePortPath(1)),
             QStringLiteral("/dev/ttyUSB1"));  // what a re-resolve would take
    QString why;
    QVERIFY2(StaysOnErr(&b, QStringLiteral("120"), &why), qPrintable(why));
    QVERIFY2(b.Untouched(0, &why), qPrintable(why));
    QVERIFY(!Exists("/run/lock/LCK..ttyUSB1"));

    Device back("/dev/ttyUSB3", "usb-Oxi_Module_A_SN0001-if00-port0");
    QVERIFY(back.ok());
    QVERIFY2(ShowsHeartRate(back, 73), "A at ttyUSB3 resumes");
    QVERIFY(Exists("/run/lock/LCK..ttyUSB3"));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    QVERIFY(!Exists("/run/lock/LCK..ttyUSB3"));
    QVERIFY(m_messages.isEmpty());
}

// A UART is present: once the adapter is pulled it is COM1 by discovery,
// and it is never opened (opening raises its modem lines).
void FaultDeviceTreeTest::RealUartPresent() {
    auto a = std::make_unique<Device>("/dev/ttyUSB0", "usb-Oxi_Module_A_SN0001-if00-port0");
    Device uart("/dev/ttyS0", "");
    QVERIFY(a->ok() && uart.ok());
    QVERIFY2(Open(1), qPrintable(m_messages.value(0)));
    QVERIFY(ShowsHeartRate(*a, 72));

    a->Unplug();
    QCOMPARE(QString::fromStdString(ResolvePortPath(1)), QStringLiteral("/dev/ttyS0"));
    QString why;
    QVERIFY2(StaysOnErr(&uart, QStringLiteral("99"), &why), qPrintable(why));
    QVERIFY2(uart.Untouched(0, &why), qPrintable(why));
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    QVERIFY(m_messages.isEmpty());
}

// kill -9 leaves the simulator's link behind; another program's terminal
// gets its number. That terminal is never opened. A restarted simulator
// knows the link for the one its dead predecessor made (the owner file
// beside it) and takes it back while that terminal still lives; the
// readings resume and the stranger's terminal stays untouched.
void FaultDeviceTreeTest::SimulatorKilledAndItsNumberTaken() {
    const QStringList args = {QStringLiteral("--port"), QStringLiteral("5"),
                              QStringLiteral("--quiet")};
    QProcess* sim = StartSim(args);
    QVERIFY(sim->waitForStarted());
    const std::string link = PortDirectory() + "/com5";
    QTRY_VERIFY_WITH_TIMEOUT(Exists(link), kGuardMs);
    char target[64] = {};
    QVERIFY(::readlink(link.c_str(), target, sizeof target - 1) > 0);
    QVERIFY2(Open(5), qPrintable(m_messages.value(0)));
    QTRY_VERIFY_WITH_TIMEOUT(IsArrows(ShownText(*m_dlg, IDC_STATIC_LINK)), kGuardMs);

    ::kill(static_cast<pid_t>(sim->processId()), SIGKILL);
    QVERIFY(sim->waitForFinished(kGuardMs));
    struct stat st {};
    QVERIFY2(::lstat(link.c_str(), &st) == 0 && !Exists(link), "the link stays behind, dangling");
    // The link lets go of the dead terminal; its number is then the next one.
    std::unique_ptr<Device> stranger;
    QElapsedTimer clock;
    clock.start();
    while (!stranger && clock.elapsed() < kGuardMs) {
        auto next = std::make_unique<Device>("", "");
        if (next->ok() && next->pts() == target) stranger = std::move(next);
        ServeEvents(20);
    }
    QVERIFY2(stranger, "the dead simulator's number never came free");
    stranger->Write("not for the monitor\n");
    QString why;
    QVERIFY2(StaysOnErr(nullptr, QString(), &why), qPrintable(why));
    QVERIFY2(stranger->Untouched(20, &why), qPrintable(why));

    QProcess* again = StartSim(args);
    QVERIFY(again->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(IsArrows(ShownText(*m_dlg, IDC_STATIC_LINK)), kGuardMs);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    QVERIFY2(stranger->Untouched(20, &why), qPrintable(why));
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    stranger.reset();
    again->terminate();
    QVERIFY(again->waitForFinished(kGuardMs));
    QCOMPARE(again->exitCode(), 0);
    QVERIFY(m_messages.isEmpty());
}

// A port directory anyone else could write to is refused by every program
// with the same line; nothing behind it is opened.
void FaultDeviceTreeTest::PlantedPortDirectory() {
    Device device("/dev/ttyUSB0", "");
    QVERIFY(device.ok());
    QVERIFY(LinkPort(m_runtime->portDir(), 5, QStringLiteral("/dev/ttyUSB0")));
    QVERIFY(::chmod(m_runtime->portDir().toLocal8Bit().constData(), 0777) == 0);
    const QString line = QString::fromStdString(PortDirectoryProblem());
    QVERIFY2(line.contains(QStringLiteral("is writable by others: chmod go-w ")), qPrintable(line));

    QVERIFY(!Open(5));
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first(), QStringLiteral("Com_Port 5 Open Fail\n") + line);
    for (const char* tool : {OXIDESK_DECODE_PATH, OXIDESK_SIM_PATH}) {
        QProcess run;
        run.start(QString::fromLatin1(tool), {QStringLiteral("--port"), QStringLiteral("5"),
                                              QStringLiteral("--seconds"), QStringLiteral("1")});
        QVERIFY(run.waitForFinished(kGuardMs));
        QCOMPARE(run.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(run.readAllStandardError());
        QVERIFY2(err.contains(line), qPrintable(err));
    }
    QString why;
    QVERIFY2(device.Untouched(0, &why), qPrintable(why));
    QVERIFY(::chmod(m_runtime->portDir().toLocal8Bit().constData(), 0700) == 0);
}

// Lock files in /run/lock: a live foreign one makes the port busy, a stale
// one is taken over, and ours goes at CLOSE, at the end of a run, and when
// a tool or the window is stopped with SIGTERM.
void FaultDeviceTreeTest::LockFiles() {
    Device device("/dev/ttyUSB0", "usb-Oxi_Module_A_SN0001-if00-port0");
    QVERIFY(device.ok());
    const std::string lock = "/run/lock/LCK..ttyUSB0";

    std::ofstream(lock) << PidText(1);
    QVERIFY(!Open(1));
    QCOMPARE(m_messages.size(), 1);
    QVERIFY2(m_messages.first().contains(
                 QStringLiteral("\n/dev/ttyUSB0: Device or resource busy (locked by process 1, "
                                "/run/lock/LCK..ttyUSB0)")),
             qPrintable(m_messages.first()));
    QVERIFY(ReadFile(lock) == PidText(1));
    QString why;
    QVERIFY2(device.Untouched(0, &why), qPrintable(why));
    m_messages.clear();

    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    std::ofstream(lock) << PidText(dead);
    QVERIFY2(Open(1), qPrintable(m_messages.value(0)));
    QVERIFY(ReadFile(lock) == PidText(::getpid()));
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    QVERIFY2(!Exists(lock), "removed at CLOSE");

    // A tool's run: the lock while it holds the port, none after it.
    for (const bool stopped : {false, true}) {
        QProcess decode;
        QStringList args = {QStringLiteral("--port"), QStringLiteral("1"),
                            QStringLiteral("--stats-only")};
        if (!stopped) args << QStringLiteral("--seconds") << QStringLiteral("1");
        decode.start(QStringLiteral(OXIDESK_DECODE_PATH), args);
        QVERIFY(decode.waitForStarted());
        const std::string holder = PidText(static_cast<pid_t>(decode.processId()));
        QTRY_VERIFY_WITH_TIMEOUT(ReadFile(lock) == holder, kGuardMs);
        if (stopped) ::kill(static_cast<pid_t>(decode.processId()), SIGTERM);
        QVERIFY(decode.waitForFinished(kGuardMs));
        QCOMPARE(decode.exitCode(), 0);
        QVERIFY2(!Exists(lock), stopped ? "removed on SIGTERM" : "removed at the end of the run");
    }

    // The window on SIGTERM: it ends as on EXIT and closes its port.
    // The application's own handler, around this window.
    static CMonitorApp app;
    app.m_pMainWnd = m_dlg.get();
    app.EndOnStopSignals();
    QVERIFY2(Open(1), qPrintable(m_messages.value(0)));
    QVERIFY(Exists(lock));
    ::kill(::getpid(), SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(!m_dlg->isVisible(), kGuardMs);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    QVERIFY2(!Exists(lock), "removed when the window ends on SIGTERM");
    app.m_pMainWnd = nullptr;
    QVERIFY(m_messages.isEmpty());
}

int main(int argc, char** argv) {
    EnterDeviceTree();  // before QApplication starts any thread
    if (!g_treeProblem.empty()) std::fprintf(stderr, "device tree: %s\n", g_treeProblem.c_str());
    QApplication app(argc, argv);
    FaultDeviceTreeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fault_device_tree.moc"
