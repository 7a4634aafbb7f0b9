// The window on COM201 ("\\.\TELNET"): the port directory's telnet link
// names a real ser2net on 127.0.0.1, which serves the simulator's
// pseudo-terminal. Live readings, a server that goes away and comes back,
// and a server that refuses the port.
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "e2e_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"
#include "ser2net_server.h"

using namespace e2e;

namespace {

// The simulator registers this number itself as a "com7" link in the private port directory; the
// test waits for that link before using it.
constexpr int kSimPort = 7;
// Port number the window is told to open; it reaches the server through the "telnet" link that
// linkTelnet writes, not through a com link.
constexpr int kTelnetPort = 201;

QString LinkText(const CMonitorDlg& dlg) {
    return ShownText(dlg, IDC_STATIC_LINK);
}

// True only when the link shows arrows and the heart rate text is neither blank nor "---", so an
// open link with nothing decoded yet does not pass.
bool ShowsReadings(const CMonitorDlg& dlg) {
    const QString hr = ShownText(dlg, IDC_STATIC_HEARTRATE);
    return IsArrows(LinkText(dlg)) && !hr.trimmed().isEmpty() && hr != QStringLiteral("---");
}

}  // namespace

class LiveNetworkTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void com201ShowsLiveReadingsAndComesBackAfterTheServerRestarts();
    void com201ShowsTheServersReasonWhenItRefusesThePort();

  private:
    void linkTelnet(const std::string& address);

    QTemporaryDir m_runtime;
    QString m_portDir;
    std::unique_ptr<CMonitorDlg> m_dlg;
    QStringList m_messages;
};

void LiveNetworkTest::initTestCase() {
    // Without a ser2net binary every test here is skipped rather than failed.
    if (ser2net_test::Ser2netPath().empty()) QSKIP("ser2net is not installed (scripts/setup installs it)");
    QVERIFY(m_runtime.isValid());
    m_portDir = UsePrivatePortDirectory(m_runtime);
}

void LiveNetworkTest::init() {
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    m_dlg = std::make_unique<CMonitorDlg>();
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

void LiveNetworkTest::cleanup() {
    m_dlg.reset();
    SetMessageBoxHook({});
    // Removing the link keeps the next test from reaching a server address left over from this
    // one.
    QFile::remove(m_portDir + QStringLiteral("/telnet"));
}

void LiveNetworkTest::linkTelnet(const std::string& address) {
    const QString link = m_portDir + QStringLiteral("/telnet");
    // QFile::link does not replace an existing entry, so any earlier link is removed first.
    QFile::remove(link);
    QVERIFY(QFile::link(QString::fromStdString(address), link));
}

void LiveNetworkTest::com201ShowsLiveReadingsAndComesBackAfterTheServerRestarts() {
#ifndef OXIDESK_SIM_PATH
    QSKIP("oxidesk-sim is not part of this build");
#else
    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QStringLiteral(OXIDESK_SIM_PATH),
              {QStringLiteral("--port"), QString::number(kSimPort), QStringLiteral("--quiet"),
               QStringLiteral("--seconds"), QStringLiteral("90")});
    QVERIFY(sim.waitForStarted());
    const QString simLink = m_portDir + QStringLiteral("/com%1").arg(kSimPort);
    // On timeout the simulator's merged output is printed as the failure message.
    QTRY_VERIFY2(QFileInfo(simLink).isSymLink(), qPrintable(QString::fromLocal8Bit(sim.readAll())));

    ser2net_test::Ser2net server(m_runtime.path().toStdString());
    // The server is pointed at the pseudo-terminal behind the simulator's link, resolved with
    // symLinkTarget, not at the link itself.
    QVERIFY2(server.Start({{true, QFileInfo(simLink).symLinkTarget().toStdString()}}),
             server.Log().c_str());
    // Address(0) is the address of the single port entry given to Start.
    linkTelnet(server.Address(0));

    m_dlg->m_nPort = kTelnetPort;
    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_OPEN), Qt::LeftButton);
    QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.value(0)));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    QTRY_VERIFY_WITH_TIMEOUT(ShowsReadings(*m_dlg), 10000);

    // The bench computer goes away: the operator sees "Err", nothing else.
    server.Kill();
    QTRY_COMPARE_WITH_TIMEOUT(LinkText(*m_dlg), QStringLiteral("Err"), 10000);
    // Losing the server is not a failed link: the window stays connected and raises no message
    // box.
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    QVERIFY(m_messages.isEmpty());

    // It comes back: readings resume without touching the window.
    const uint64_t atErr = m_dlg->m_decoder.FramesDecoded();
    // Restarted with no port list given here; the window must pick the readings up again without
    // OPEN being clicked.
    QVERIFY2(server.Start(), server.Log().c_str());
    QTRY_VERIFY_WITH_TIMEOUT(m_dlg->m_decoder.FramesDecoded() > atErr + 20 && ShowsReadings(*m_dlg),
                             20000);
    QVERIFY(m_messages.isEmpty());

    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_CLOSE), Qt::LeftButton);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    // CLOSE comes first, then the server and the simulator are stopped.
    server.Stop();
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
#endif
}

void LiveNetworkTest::com201ShowsTheServersReasonWhenItRefusesThePort() {
    ser2net_test::Ser2net server(m_runtime.path().toStdString());
    // The server starts, but the device it is told to serve does not exist, so it refuses the port
    // once a client connects.
    QVERIFY2(server.Start({{true, "/dev/oxidesk-no-such-device"}}), server.Log().c_str());
    linkTelnet(server.Address(0));

    m_dlg->m_nPort = kTelnetPort;
    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_OPEN), Qt::LeftButton);
    // The failed open raises exactly one box of two lines: the open failure, then the server's
    // reason.
    QCOMPARE(m_messages.size(), 1);
    const QStringList lines = m_messages.front().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("Com_Port 201 Open Fail"));
    // startsWith, since the reason may run on past the words checked here.
    QVERIFY2(lines[1].startsWith(QString::fromStdString(server.Address(0)) +
                                 QStringLiteral(": the server closed the connection: Device open failure")),
             qPrintable(lines[1]));
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
}

QTEST_MAIN(LiveNetworkTest)
#include "tst_live_network.moc"
