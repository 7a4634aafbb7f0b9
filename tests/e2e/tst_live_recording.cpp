// Recording while watching: the real window, offscreen, records what it
// handles from a pseudo-terminal into a session stream and a raw capture.
// The recording is held against the simulator's stream decoded by
// oxidesk-decode, against oxidesk-decode's reading of the window's own
// capture, and against what the window shows; it must survive kill -9 of the
// window, and a full disk must stop it with one message while the window
// goes on decoding.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "e2e_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "resource.h"
#include "window_recording.h"

using namespace e2e;

namespace {

constexpr int kPort = 4;

// The frame lines of a session stream, their time taken out.
QStringList FrameLines(const QByteArray& stream) {
    static const QRegularExpression time(QStringLiteral("^\\{\"type\":\"frame\",\"t\":[0-9.]+,"));
    QStringList frames;
    for (const QByteArray& line : stream.split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.contains(time)) frames << QString(text).replace(time, QStringLiteral("{"));
    }
    return frames;
}

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs a tool to its end; its standard output.
QByteArray RunTool(const QString& program, const QStringList& args, const QString& stdinFile = {}) {
    QProcess p;
    if (!stdinFile.isEmpty()) p.setStandardInputFile(stdinFile);
    p.start(program, args);
    if (!p.waitForFinished(60000)) return QByteArray("timeout");
    return p.readAllStandardOutput();
}

// The text of a JSON string field in a frame line.
QString Field(const QString& line, const QString& key) {
    const QString marker = QStringLiteral("\"%1\":\"").arg(key);
    const qsizetype at = line.indexOf(marker);
    if (at < 0) return QString();
    const qsizetype from = at + marker.size();
    return line.mid(from, line.indexOf(QLatin1Char('"'), from) - from);
}

}  // namespace

class LiveRecordingTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void recordsWhatTheWindowHandled_data();
    void recordsWhatTheWindowHandled();
    void survivesKillOfTheWindow();
    void aFullDiskStopsTheRecordingAndTheWindowGoesOn();
    void aSecondWindowOnTheSamePathSaysSoAndMonitors();

  private:
    void openRecording(const Pty& pty, const QString& path);
    // Writes bytes into the master as fast as the window takes them.
    bool pushThroughWindow(const Pty& pty, const QByteArray& bytes);
    QTemporaryDir m_runtime;
    QString m_portDir;
    std::unique_ptr<CMonitorDlg> m_dlg;
    QStringList m_messages;
};

// A child process of this suite runs a recording window on the port the
// parent feeds, until it is killed.
static int RunRecordingChild(const QString& path) {
    auto dlg = std::make_unique<CMonitorDlg>();
    dlg->show();
    dlg->m_nPort = kPort;
    dlg->m_pRecording->RecordAtOpen(path);
    dlg->OnButtonOpen();
    if (!dlg->m_pRecording->IsRecording()) return 3;
    std::fprintf(stdout, "recording\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

void LiveRecordingTest::initTestCase() {
    const QString child = qEnvironmentVariable("OXIDESK_RECORDING_CHILD");
    if (!child.isEmpty()) ::_exit(RunRecordingChild(child));
    QVERIFY(m_runtime.isValid());
    m_portDir = UsePrivatePortDirectory(m_runtime);
}

void LiveRecordingTest::init() {
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    ProgramDecoderCounters() = DecoderCounters{};
    m_dlg = std::make_unique<CMonitorDlg>();
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
}

void LiveRecordingTest::cleanup() {
    m_dlg.reset();
    SetMessageBoxHook({});
}

void LiveRecordingTest::openRecording(const Pty& pty, const QString& path) {
    QVERIFY(pty.ok());
    QVERIFY(LinkPort(m_portDir, kPort, pty.slavePath()));
    m_dlg->m_nPort = kPort;
    m_dlg->m_pRecording->RecordAtOpen(path);
    QTest::mouseClick(m_dlg->GetDlgItem(IDC_BUTTON_OPEN), Qt::LeftButton);
    QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.value(0)));
    QVERIFY(m_dlg->m_pRecording->IsRecording());
    QVERIFY(m_dlg->windowTitle().contains(QStringLiteral("recording")));
}

bool LiveRecordingTest::pushThroughWindow(const Pty& pty, const QByteArray& bytes) {
    qsizetype off = 0;
    QDeadlineTimer guard(120000);
    while (off < bytes.size() && !guard.hasExpired()) {
        const ssize_t n =
            ::write(pty.master(), bytes.constData() + off,
                    static_cast<size_t>(std::min<qsizetype>(bytes.size() - off, 1024)));
        if (n > 0) off += n;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        QCoreApplication::processEvents();
        if (n <= 0) QThread::msleep(1);
    }
    return off == bytes.size();
}

void LiveRecordingTest::recordsWhatTheWindowHandled_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("paced");
    QTest::addColumn<int>("seconds");
    // Sixty seconds of motion, generated at once and pushed through the
    // window as fast as it takes them; the unplug scenario in real time
    // (one unplug and return), since a hang-up needs the device to go.
    QTest::newRow("motion, 60 s of stream") << QStringLiteral("motion") << false << 60;
    QTest::newRow("unplug, paced") << QStringLiteral("unplug") << true << 8;
}

void LiveRecordingTest::recordsWhatTheWindowHandled() {
    QFETCH(QString, scenario);
    QFETCH(bool, paced);
    QFETCH(int, seconds);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("window.jsonl"));
    const QString sim = QStringLiteral(OXIDESK_SIM_PATH);
    const QString decode = QStringLiteral(OXIDESK_DECODE_EXE);
    const QStringList simArgs = {QStringLiteral("--scenario"), scenario,
                                 QStringLiteral("--seed"),     QStringLiteral("7"),
                                 QStringLiteral("--seconds"),  QString::number(seconds),
                                 QStringLiteral("-q")};
    const uint64_t framesBefore = m_dlg->m_decoder.FramesDecoded();
    QByteArray seedStream;
    if (!paced) {
        const QByteArray bytes = RunTool(sim, simArgs + QStringList{QStringLiteral("--stdout")});
        QVERIFY(bytes.size() > 60000);
        QFile f(dir.filePath(QStringLiteral("seed.bin")));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        f.close();
        seedStream = RunTool(decode, {f.fileName()});
        Pty pty(true);
        openRecording(pty, path);
        QVERIFY(pushThroughWindow(pty, bytes));
        const int expected = static_cast<int>(FrameLines(seedStream).size());
        QVERIFY(HandleDeliveriesUntil(
            *m_dlg,
            [&] { return m_dlg->m_decoder.FramesDecoded() - framesBefore >= uint64_t(expected); },
            20000));
    } else {
        // The simulator registers the port itself; an earlier row's link to
        // a pseudo-terminal it does not own would stop it.
        QFile::remove(m_portDir + QStringLiteral("/com%1").arg(kPort));
        QProcess simProcess;
        simProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        simProcess.start(sim,
                         simArgs + QStringList{QStringLiteral("--port"), QString::number(kPort)});
        QVERIFY(simProcess.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_portDir + QStringLiteral("/com%1").arg(kPort)),
                                 5000);
        m_dlg->m_nPort = kPort;
        m_dlg->m_pRecording->RecordAtOpen(path);
        m_dlg->OnButtonOpen();
        QVERIFY(m_dlg->m_pRecording->IsRecording());
        QTRY_VERIFY_WITH_TIMEOUT(simProcess.state() == QProcess::NotRunning, (seconds + 20) * 1000);
    }
    const QStringList shown = ShownTexts(*m_dlg);
    const uint64_t handled = m_dlg->m_decoder.FramesDecoded() - framesBefore;
    m_dlg->OnButtonClose();
    m_dlg->m_pRecording->Stop();
    QVERIFY(!m_dlg->windowTitle().contains(QStringLiteral("recording")));

    const QByteArray recording = ReadAll(path);
    const QStringList frames = FrameLines(recording);
    // For a look by hand: OXIDESK_KEEP_RECORDINGS=DIR keeps each row's files.
    const QString keep = qEnvironmentVariable("OXIDESK_KEEP_RECORDINGS");
    if (!keep.isEmpty()) {
        QFile::copy(path, keep + QLatin1Char('/') + scenario + QStringLiteral(".jsonl"));
        QFile::copy(CWindowRecording::CapturePathFor(path),
                    keep + QLatin1Char('/') + scenario + QStringLiteral(".cap"));
    }
    QCOMPARE(uint64_t(frames.size()), handled);
    QVERIFY(recording.endsWith("\n"));
    QVERIFY(
        recording.split('\n').at(recording.count('\n') - 1).startsWith("{\"type\":\"summary\","));
    // What the window showed last is the last frame recorded.
    QVERIFY(!frames.isEmpty());
    QCOMPARE(Field(frames.last(), QStringLiteral("heart_rate")), shown[0]);
    QCOMPARE(Field(frames.last(), QStringLiteral("spo2")), shown[1]);
    QCOMPARE(Field(frames.last(), QStringLiteral("status")), shown[2]);
    QCOMPARE(Field(frames.last(), QStringLiteral("wave_gain")), shown[3]);
    // The window's capture, decoded again, gives the same frames.
    const QString capture = CWindowRecording::CapturePathFor(path);
    QCOMPARE(FrameLines(RunTool(decode, {capture})), frames);
    if (!paced) {
        // And so does the simulator's stream from the same seed.
        QCOMPARE(FrameLines(seedStream), frames);
        QCOMPARE(ReadAll(capture), ReadAll(dir.filePath(QStringLiteral("seed.bin"))));
    } else {
        // The device went away and came back: the link's hang-up and reopen
        // are in the stream, in that order (a hang-up is no silence).
        const qsizetype hangup = recording.indexOf("\"event\":\"hangup\"");
        const qsizetype reopened = recording.indexOf("\"event\":\"reopened\"");
        QVERIFY2(hangup >= 0 && reopened > hangup, recording.right(600).constData());
        QVERIFY2(!recording.contains("\"event\":\"silence\""), recording.right(600).constData());
    }
}

void LiveRecordingTest::survivesKillOfTheWindow() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("killed.jsonl"));
    Pty pty(true);
    QVERIFY(pty.ok());
    QVERIFY(LinkPort(m_portDir, kPort, pty.slavePath()));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("OXIDESK_RECORDING_CHILD"), path);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    // The child's test framework prints its banner first.
    QByteArray said;
    while (!said.contains("recording\n") && child.waitForReadyRead(10000)) said += child.readAll();
    QVERIFY2(said.contains("recording\n"), said.constData());
    // About 2.5 s of frames at 100 a second; then the window dies hard.
    const QByteArray frame = FrameWithStatus(0x43);
    int sent = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2500) {
        if (::write(pty.master(), frame.constData(), static_cast<size_t>(frame.size())) ==
            frame.size())
            ++sent;
        QThread::msleep(10);
    }
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished(5000));

    const QByteArray text = ReadAll(path);
    const QList<QByteArray> lines = text.split('\n');
    // Every line but the last (cut short or empty) is whole.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        QVERIFY2(lines[i].startsWith("{\"type\":\"") && lines[i].endsWith("}"),
                 lines[i].constData());
    }
    QVERIFY(lines.first().startsWith("{\"type\":\"header\","));
    // At most the last second is lost: frames sent in the first 1.5 s were
    // written.
    const qsizetype recorded = FrameLines(text).size();
    QVERIFY2(recorded >= sent * 1.5 / 2.5 - 20,
             qPrintable(QStringLiteral("%1 of %2").arg(recorded).arg(sent)));
}

void LiveRecordingTest::aFullDiskStopsTheRecordingAndTheWindowGoesOn() {
    QTemporaryDir dir;
    const QString mountPoint = dir.filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mountPoint));
    if (::mount("oxidesk-full", mountPoint.toLocal8Bit().constData(), "tmpfs", 0, "size=64k") !=
        0) {
        QSKIP(qPrintable(QStringLiteral("cannot mount a small tmpfs here (%1): needs root")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)))));
    }
    const auto unmount =
        qScopeGuard([&] { ::umount2(mountPoint.toLocal8Bit().constData(), MNT_DETACH); });
    Pty pty(true);
    openRecording(pty, mountPoint + QStringLiteral("/full.jsonl"));
    // 64 kB hold a few hundred frame lines and their capture; 3000 frames
    // overflow it.
    QByteArray frames;
    for (int i = 0; i < 3000; ++i) frames += FrameWithStatus(i % 2 ? 0x43 : 0x03);
    QVERIFY(pushThroughWindow(pty, frames));
    QTRY_VERIFY_WITH_TIMEOUT(!m_dlg->m_pRecording->IsRecording(), 5000);
    QCOMPARE(m_messages.size(), 1);
    QVERIFY2(m_messages[0].startsWith(QStringLiteral("Recording stopped: cannot write")) &&
                 m_messages[0].endsWith(QStringLiteral("No space left on device")),
             qPrintable(m_messages[0]));
    QVERIFY(!m_dlg->windowTitle().contains(QStringLiteral("recording")));
    // The window goes on decoding.
    const uint64_t before = m_dlg->m_decoder.FramesDecoded();
    QVERIFY(pushThroughWindow(pty, FrameWithStatus(0x43).repeated(50)));
    QVERIFY(HandleDeliveriesUntil(
        *m_dlg, [&] { return m_dlg->m_decoder.FramesDecoded() >= before + 50; }));
    QCOMPARE(m_messages.size(), 1);
    // What was written ends in a whole line.
    const QByteArray text = ReadAll(mountPoint + QStringLiteral("/full.jsonl"));
    QVERIFY(!text.isEmpty());
    QVERIFY(text.endsWith("\n"));
}

QTEST_MAIN(LiveRecordingTest)
// Two windows given one --record path once destroyed a session (one
// file, one header, two summaries). The first window's recording holds its
// file; the second says so in its box and goes on monitoring.
void LiveRecordingTest::aSecondWindowOnTheSamePathSaysSoAndMonitors() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shared.jsonl"));
    Pty pty(true);
    openRecording(pty, path);
    QVERIFY(!QTest::currentTestFailed());

    QWidget otherWindow;
    CWindowRecording other(&otherWindow);
    // Told to overwrite, it still meets the first window's lock.
    other.RecordAtOpen(path, /*overwrite=*/true);
    other.OnPortOpened(QStringLiteral("COM9"), "/dev/pts/999", 0);
    QVERIFY(!other.IsRecording());
    // The box comes from the event loop, after the open has finished.
    QTRY_COMPARE(m_messages.size(), 1);
    QVERIFY2(m_messages[0].contains(QStringLiteral("is being recorded by another program")),
             qPrintable(m_messages[0]));
    // Not told: the existing file is refused as such.
    other.RecordAtOpen(path);
    other.OnPortOpened(QStringLiteral("COM9"), "/dev/pts/999", 0);
    QVERIFY(!other.IsRecording());
    QTRY_COMPARE(m_messages.size(), 2);
    QVERIFY2(m_messages[1].contains(QStringLiteral("exists")), qPrintable(m_messages[1]));

    // The first window records on, whole.
    QVERIFY(m_dlg->m_pRecording->IsRecording());
    m_dlg->m_pRecording->Stop();
    const QByteArray text = ReadAll(path);
    QCOMPARE(text.count("\"type\":\"header\""), 1);
    QCOMPARE(text.count("\"type\":\"summary\""), 1);
}

#include "tst_live_recording.moc"
