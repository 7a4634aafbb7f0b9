// OPEN and CLOSE against real pseudo-terminals linked into the port
// directory, the link's deliveries to the window, and the window's end
// closing the link.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <thread>

#include "link/port_names.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"

namespace {

struct Message {
    QString text;
    QString caption;
};

// A pseudo-terminal whose slave side stands in for a serial device.
class Pty {
  public:
    Pty() {
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) == 0) m_path = name;
    }
    ~Pty() {
        if (m_master >= 0) ::close(m_master);
        if (m_slave >= 0) ::close(m_slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return !m_path.isEmpty(); }
    const QString& path() const { return m_path; }
    bool write(const QByteArray& bytes) const {
        return ::write(m_master, bytes.constData(), static_cast<size_t>(bytes.size())) ==
               bytes.size();
    }

  private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
};

}  // namespace

class PortCommandsTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void openAndCloseALinkedPort();
    void secondOpenIsRefused();
    void openOfAMissingDeviceFails();
    void openWithoutAPortAsksForOne();
    void closeWithNothingOpenDoesNothing();
    void tabThenSpaceOpensFromTheKeyboard();
    void deliveredBytesReachTheWindow();
    void endingTheWindowClosesTheLink();

    void deliveryIsHandledOnTheWindowThread();
    void cancelledDeliveryIsDropped();

  private:
    void linkPort(int number, const QString& target);
    void showWindow();

    QTemporaryDir m_runtime;
    QString m_portDir;
    std::unique_ptr<CMonitorDlg> m_dlg;
    QList<Message> m_messages;
};

void PortCommandsTest::initTestCase() {
    QVERIFY(m_runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    m_portDir = QString::fromStdString(EnsurePortDirectory());
    QVERIFY(m_portDir.startsWith(m_runtime.path()));
}

void PortCommandsTest::init() {
    for (const QString& entry : QDir(m_portDir).entryList(QDir::System | QDir::NoDotAndDotDot))
        QFile::remove(m_portDir + "/" + entry);
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString& caption) {
        m_messages.append({text, caption});
    });
    m_dlg = std::make_unique<CMonitorDlg>();
}

void PortCommandsTest::cleanup() {
    m_dlg.reset();
    SetMessageBoxHook({});
}

void PortCommandsTest::linkPort(int number, const QString& target) {
    const QString link = m_portDir + QStringLiteral("/com%1").arg(number);
    QFile::remove(link);
    QVERIFY(QFile::link(target, link));
}

void PortCommandsTest::showWindow() {
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowActive(m_dlg.get()));
}

void PortCommandsTest::openAndCloseALinkedPort() {
    Pty pty;
    QVERIFY(pty.ok());
    linkPort(3, pty.path());
    showWindow();
    m_dlg->m_nPort = 3;
    m_dlg->m_watchdog.m_nLinkLatch = 0xAA;
    m_dlg->m_watchdog.m_nStartupTicks = 5;

    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_OPEN), Qt::LeftButton);
    QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.value(0).text));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    QCOMPARE(int(m_dlg->m_comm.m_nPortNo), 3);
    QCOMPARE(m_dlg->m_comm.m_dwBaudRate, 38400u);
    QCOMPARE(int(m_dlg->m_comm.m_nByteSize), 8);
    QCOMPARE(m_dlg->m_comm.m_hNotifyWnd, static_cast<CCommNotify*>(m_dlg.get()));
    // OPEN puts the watchdog back into its start-up phase.
    QCOMPARE(m_dlg->m_watchdog.m_nLinkLatch, 0);
    // Its sixth tick finds the port open and silent.
    QTRY_COMPARE(qobject_cast<QLabel*>(m_dlg->GetDlgItem(IDC_STATIC_LINK))->text(),
                 QStringLiteral("Err"));

    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_CLOSE), Qt::LeftButton);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    QVERIFY(m_messages.isEmpty());
    // CLOSE changes no text.
    QCOMPARE(qobject_cast<QLabel*>(m_dlg->GetDlgItem(IDC_STATIC_LINK))->text(),
             QStringLiteral("Err"));

    // OPEN after CLOSE opens afresh.
    m_dlg->OnButtonOpen();
    QVERIFY(m_messages.isEmpty());
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
}

void PortCommandsTest::secondOpenIsRefused() {
    Pty pty;
    QVERIFY(pty.ok());
    linkPort(3, pty.path());
    showWindow();
    m_dlg->m_nPort = 3;
    m_dlg->OnButtonOpen();
    QVERIFY(m_messages.isEmpty());
    m_dlg->m_watchdog.m_nLinkLatch = 0xAA;
    m_dlg->m_watchdog.m_nStartupTicks = 5;

    m_dlg->OnButtonOpen();
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().text, QStringLiteral("Comport is already used."));
    // The caption is the program file's name without extension.
    QCOMPARE(m_messages.first().caption, QStringLiteral("tst_port_commands"));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    // The refused press still restarts the watchdog's start-up phase.
    QCOMPARE(m_dlg->m_watchdog.m_nLinkLatch, 0);
    QCOMPARE(m_dlg->m_watchdog.m_nStartupTicks, 0u);
}

void PortCommandsTest::openOfAMissingDeviceFails() {
    // com3 points at a device that is not there.
    linkPort(3, m_runtime.path() + QStringLiteral("/no-such-tty"));
    showWindow();
    m_dlg->m_nPort = 3;
    m_dlg->OnButtonOpen();
    QCOMPARE(m_messages.size(), 1);
    // The familiar line first; the device and the reason under it.
    const QStringList lines = m_messages.first().text.split(QLatin1Char('\n'));
    QVERIFY2(lines.size() == 2, qPrintable(m_messages.first().text));
    QCOMPARE(lines[0], QStringLiteral("Com_Port 3 Open Fail"));
    QVERIFY2(lines[1].startsWith(m_runtime.path() + QStringLiteral("/")), qPrintable(lines[1]));
    QVERIFY2(lines[1].endsWith(QStringLiteral(": No such file or directory")),
             qPrintable(lines[1]));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    // It may simply be pressed again once the device is there.
    Pty pty;
    QVERIFY(pty.ok());
    linkPort(3, pty.path());
    m_dlg->OnButtonOpen();
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
}

void PortCommandsTest::openWithoutAPortAsksForOne() {
    showWindow();
    m_dlg->m_nPort = 0;
    m_dlg->m_watchdog.m_nLinkLatch = 0xAA;
    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_OPEN), Qt::LeftButton);
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.first().text, QStringLiteral("Select Comport"));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    QCOMPARE(m_dlg->m_watchdog.m_nLinkLatch, 0);
    // After the start-up phase the watchdog reports the closed link.
    QTRY_COMPARE(qobject_cast<QLabel*>(m_dlg->GetDlgItem(IDC_STATIC_LINK))->text(),
                 QStringLiteral("Close"));
}

void PortCommandsTest::closeWithNothingOpenDoesNothing() {
    showWindow();
    m_dlg->m_strLinkState = QStringLiteral("Close");
    m_dlg->UpdateData(false);
    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_CLOSE), Qt::LeftButton);
    QVERIFY(m_messages.isEmpty());
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    QCOMPARE(qobject_cast<QLabel*>(m_dlg->GetDlgItem(IDC_STATIC_LINK))->text(),
             QStringLiteral("Close"));
}

void PortCommandsTest::tabThenSpaceOpensFromTheKeyboard() {
    Pty pty;
    QVERIFY(pty.ok());
    linkPort(1, pty.path());
    showWindow();
    // The focus starts on CLOSE; Tab moves it to OPEN; Space presses OPEN on
    // COM1, the port the window starts with.
    QCOMPARE(m_dlg->focusWidget(), m_dlg->GetDlgItem(IDC_BUTTON_CLOSE));
    QTest::keyClick(m_dlg->focusWidget(), Qt::Key_Tab);
    QCOMPARE(m_dlg->focusWidget(), m_dlg->GetDlgItem(IDC_BUTTON_OPEN));
    QTest::keyClick(m_dlg->focusWidget(), Qt::Key_Space);
    QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.value(0).text));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    QCOMPARE(int(m_dlg->m_comm.m_nPortNo), 1);
}

void PortCommandsTest::deliveredBytesReachTheWindow() {
    Pty pty;
    QVERIFY(pty.ok());
    linkPort(3, pty.path());
    showWindow();
    m_dlg->m_nPort = 3;
    m_dlg->OnButtonOpen();
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    // Freeze the watchdog so that only a handled batch can zero the count.
    m_dlg->KillTimer(TIMER_LINK);
    m_dlg->m_watchdog.m_nIdleTicks = 7;

    QVERIFY(pty.write(QByteArray::fromHex("00fa123400720098050343fbfb07")));
    QTRY_COMPARE(m_dlg->m_watchdog.m_nIdleTicks, 0u);
    m_dlg->OnButtonClose();
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
}

void PortCommandsTest::endingTheWindowClosesTheLink() {
    Pty pty;
    QVERIFY(pty.ok());
    linkPort(3, pty.path());
    showWindow();
    m_dlg->m_nPort = 3;
    m_dlg->OnButtonOpen();
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    // Bytes in flight while the window ends.
    QVERIFY(pty.write(QByteArray(64, '\xfa')));
    QTest::mouseClick(m_dlg->GetDlgItem(IDCANCEL), Qt::LeftButton);
    QCOMPARE(m_dlg->result(), int(QDialog::Rejected));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    QVERIFY(m_messages.isEmpty());

    // The port is free again for whoever comes next.
    CMonitorDlg next;
    next.m_nPort = 3;
    next.OnButtonOpen();
    QCOMPARE(next.m_comm.m_bConnected.load(), TRUE);
    next.OnButtonClose();
}

void PortCommandsTest::deliveryIsHandledOnTheWindowThread() {
    showWindow();
    m_dlg->KillTimer(TIMER_LINK);
    m_dlg->m_watchdog.m_nIdleTicks = 4;
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        m_dlg->SendCommData(m_dlg->m_comm, 3);
        m_dlg->AwaitCommData();  // as the link's reader does before it reads again
        returned = true;
    });
    // The reader waits for the window: nothing is handled on its thread.
    QTRY_COMPARE(m_dlg->m_watchdog.m_nIdleTicks, 0u);
    reader.join();
    QVERIFY(returned);
}

void PortCommandsTest::cancelledDeliveryIsDropped() {
    showWindow();
    m_dlg->KillTimer(TIMER_LINK);
    m_dlg->m_watchdog.m_nIdleTicks = 4;
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        m_dlg->SendCommData(m_dlg->m_comm, 3);
        m_dlg->AwaitCommData();
        returned = true;
    });
    // Without running the event loop, cancel until the reader is released,
    // as ClosePort does.
    while (!returned) {
        m_dlg->CancelCommData();
        std::this_thread::yield();
    }
    reader.join();
    // The event it posted is stale now: handling it must not touch the link.
    QCoreApplication::sendPostedEvents(m_dlg.get());
    QCoreApplication::processEvents();
    QCOMPARE(m_dlg->m_watchdog.m_nIdleTicks, 4u);
}

QTEST_MAIN(PortCommandsTest)
#include "tst_port_commands.moc"
