// A second program reaches for the port the window holds: oxidesk-decode,
// by the port's number and by the device's path, again and again while the
// module streams. Every attempt fails at once with the port busy (root
// included), takes nothing from the window, whose readings go on, and
// leaves nothing behind in the window's process.
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "e2e_support.h"
#include "fault_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"

using namespace e2e;
using namespace fault;

namespace {

constexpr int kPort = 7;
constexpr int kAttempts = 20;
constexpr int kWarmUpAttempts = 2;
constexpr long kRssToleranceKb = 2048;
// Hang guards only.
constexpr int kToolGuardMs = 30000;
constexpr int kFramesGuardMs = 10000;
constexpr int kRespondBoundMs = 5000;

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
    qint64 ms = 0;
};

// Runs oxidesk-decode to its end while the window goes on handling its
// events. --seconds bounds a run that would wrongly get the port.
ToolRun RunDecode(const QStringList& args) {
    QProcess tool;
    QElapsedTimer clock;
    clock.start();
    tool.start(QStringLiteral(OXIDESK_DECODE_PATH),
               args + QStringList{QStringLiteral("--seconds"), QStringLiteral("20")});
    ToolRun run;
    if (!tool.waitForStarted()) return run;
    while (tool.state() != QProcess::NotRunning && clock.elapsed() < kToolGuardMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        tool.waitForFinished(10);
    }
    if (tool.state() != QProcess::NotRunning) {
        tool.kill();
        tool.waitForFinished();
        return run;
    }
    run.ms = clock.elapsed();
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.out = QString::fromLocal8Bit(tool.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(tool.readAllStandardError());
    return run;
}

bool DecodesMoreFrames(CMonitorDlg& dlg, uint64_t count) {
    const uint64_t target = dlg.m_decoder.FramesDecoded() + count;
    QElapsedTimer clock;
    clock.start();
    while (dlg.m_decoder.FramesDecoded() < target) {
        if (clock.elapsed() > kFramesGuardMs) return false;
        ServeEvents(5);
    }
    return true;
}

}  // namespace

class FaultBusyPortTest : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();

    void secondProgramFindsTheHeldPortBusy();

  private:
    std::unique_ptr<PrivateRuntime> m_runtime;
    std::unique_ptr<CMonitorDlg> m_dlg;
    QStringList m_messages;
};

void FaultBusyPortTest::init() {
    m_runtime = std::make_unique<PrivateRuntime>();
    QVERIFY(m_runtime->ok());
    QVERIFY(QFileInfo(QStringLiteral(OXIDESK_DECODE_PATH)).isExecutable());
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    m_dlg = std::make_unique<CMonitorDlg>();
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

void FaultBusyPortTest::cleanup() {
    m_dlg.reset();
    SetMessageBoxHook({});
    m_runtime.reset();
}

void FaultBusyPortTest::secondProgramFindsTheHeldPortBusy() {
    Pty pty(/*nonBlockingMaster=*/true);
    QVERIFY(pty.ok());
    QVERIFY(LinkPort(m_runtime->portDir(), kPort, pty.slavePath()));
    m_dlg->m_nPort = kPort;
    Click(*m_dlg, IDC_BUTTON_OPEN);
    QVERIFY2(m_dlg->m_comm.m_bConnected == TRUE, qPrintable(m_messages.value(0)));

    // The module: a frame every 20 ms.
    QTimer module;
    connect(&module, &QTimer::timeout, this, [&] { pty.write(FrameWithStatus(0x03)); });
    module.start(20);
    QVERIFY(DecodesMoreFrames(*m_dlg, 5));

    // The window's lock file names it as the holder, where /run/lock takes one.
    const QString lockName = QStringLiteral("/run/lock/LCK..") +
                             pty.slavePath().mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
    const QString busy =
        QDir(QStringLiteral("/run/lock")).exists() && ::access("/run/lock", W_OK) == 0
            ? QStringLiteral(": Device or resource busy (locked by process %1, %2)\n")
                  .arg(QCoreApplication::applicationPid())
                  .arg(lockName)
            : QStringLiteral(": Device or resource busy\n");
    const QList<QPair<QStringList, QString>> attempts = {
        {{QStringLiteral("--port"), QString::number(kPort)},
         QStringLiteral("oxidesk-decode: COM%1: %2").arg(kPort).arg(pty.slavePath()) + busy},
        {{QStringLiteral("--device"), pty.slavePath()},
         QStringLiteral("oxidesk-decode: ") + pty.slavePath() + busy},
    };
    const auto attempt = [&](int n) -> bool {
        const auto& [args, said] = attempts[n % attempts.size()];
        const ToolRun run = RunDecode(args);
        if (run.exitCode != 1 || !run.out.isEmpty() || run.err != said) {
            qWarning("attempt %d (%s): exit %d, stdout '%s', stderr '%s'", n,
                     qPrintable(args.join(QLatin1Char(' '))), run.exitCode, qPrintable(run.out),
                     qPrintable(run.err));
            return false;
        }
        // The window's readings go on as before.
        return DecodesMoreFrames(*m_dlg, 3);
    };

    for (int n = 0; n < kWarmUpAttempts; ++n) QVERIFY(attempt(n));
    const ProcessResources before = ProcessResources::Now();
    QElapsedTimer run;
    run.start();
    for (int n = 0; n < kAttempts; ++n) QVERIFY2(attempt(n), qPrintable(QString::number(n)));
    qInfo("%d attempts on the held port in %lld ms", kAttempts,
          static_cast<long long>(run.elapsed()));
    const ProcessResources after = LogResources("second program on the held port", before);
    QString why;
    QVERIFY2(SameResources(before, after, kRssToleranceKb, &why), qPrintable(why));

    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), TRUE);
    QVERIFY(IsArrows(ShownText(*m_dlg, IDC_STATIC_LINK)));
    QCOMPARE(ShownText(*m_dlg, IDC_STATIC_HEARTRATE), QStringLiteral("72"));
    QVERIFY(WindowResponds(*m_dlg, kRespondBoundMs));
    module.stop();

    // Once the window lets go, the port is anybody's.
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    QCOMPARE(m_dlg->m_comm.m_bConnected.load(), FALSE);
    QProcess tool;
    tool.start(QStringLiteral(OXIDESK_DECODE_PATH),
               {QStringLiteral("--port"), QString::number(kPort), QStringLiteral("--seconds"),
                QStringLiteral("0.5")});
    QVERIFY(tool.waitForFinished(kToolGuardMs));
    QCOMPARE(tool.exitCode(), 0);

    // And the window takes it back.
    Click(*m_dlg, IDC_BUTTON_OPEN);
    QVERIFY2(m_dlg->m_comm.m_bConnected == TRUE, qPrintable(m_messages.value(0)));
    module.start(20);
    QVERIFY(DecodesMoreFrames(*m_dlg, 3));
    module.stop();
    Click(*m_dlg, IDC_BUTTON_CLOSE);
    QVERIFY(m_messages.isEmpty());
}

QTEST_MAIN(FaultBusyPortTest)
#include "tst_fault_busy_port.moc"
