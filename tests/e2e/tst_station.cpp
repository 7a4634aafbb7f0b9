// Station mode end to end: the real window with its station strip, the real
// simulator on a pseudo-terminal as the unit in the fixture, a real SQLite
// results store, and scanner input as key clicks into the unit field. Each
// unit's record is held against what oxidesk-decode makes of the unit's own
// capture. The same suite runs on the offscreen platform and under Xvfb.
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "e2e_support.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "results/result_store.h"
#include "station/station_strip.h"

using namespace e2e;

namespace {

// One number ties together the simulator's --port argument, the com6 link the fixture waits for,
// the profile's port line, the window's m_nPort and the "COM6" stored in each record.
constexpr int kPort = 6;

// A file that cannot be opened yields an empty array, so a missing stream turns into a content
// mismatch in the comparisons below rather than an early stop.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The frame lines of a session stream, their time taken out.
QStringList FrameLines(const QByteArray& stream) {
    // The pattern matches from the line start through the time field and its comma, and replacing
    // that match with "{" drops both the type and the time. For example,
    // {"type":"frame","t":1.25,"seq":3} becomes {"seq":3}. It is static, so it is compiled once
    // for all calls.
    static const QRegularExpression time(QStringLiteral("^\\{\"type\":\"frame\",\"t\":[0-9.]+,"));
    QStringList frames;
    // Both the unit's stream and decode's output pass through here. Lines without the frame
    // prefix, such as the summary, are skipped, so the two lists compare equal only when the same
    // frames come in the same order, times aside.
    for (const QByteArray& line : stream.split('\n')) {
        const QString text = QString::fromUtf8(line);
        // The copy is needed because text is const and replace works in place.
        if (text.contains(time)) frames << QString(text).replace(time, QStringLiteral("{"));
    }
    return frames;
}

// Only the first summary line is parsed. With none, the result is an empty object, and every value
// looked up in it is undefined.
QJsonObject SummaryOf(const QByteArray& stream) {
    for (const QByteArray& line : stream.split('\n')) {
        if (line.startsWith("{\"type\":\"summary\"")) return QJsonDocument::fromJson(line).object();
    }
    return {};
}

// The code stays -1 when the tool never finishes, so any check against exit code 0 fails.
struct ToolRun {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the decode tool at the path fixed at build time, with stdout and stderr kept apart. It
// waits at most 60 seconds. A tool that fails to start or runs past the limit returns code -1 with
// both outputs empty.
ToolRun RunDecode(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral(OXIDESK_DECODE_EXE), args);
    ToolRun r;
    if (!p.waitForFinished(60000)) return r;
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

}  // namespace

// init gives each slot a fresh directory and outbox, each slot starts its own simulator and window
// through startStation, and cleanup destroys the window first and then stops the simulator.
class StationTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void aNormalUnitPassesWithTheMeasurementsDecodeGivesItsCapture();
    void aMovingUnitFailsNamingTheStatusRule();
    void anUnplugDuringAUnitIsAnErrorThatSaysWhatToCheck();
    void escAbortsTheUnitAndLeavesTheWindowOpen();
    void threeUnitsInARowTheSecondOfThemARetest();
    // By Qt Test's naming rule, a _data slot supplies the rows for the slot of the same name
    // without the suffix.
    void aBadIdIsRefusedInTheStrip_data();
    void aBadIdIsRefusedInTheStrip();
    void aUnitWhoseFilesCannotBeWrittenIsNoPass_data();
    void aUnitWhoseFilesCannotBeWrittenIsNoPass();
    void aRecordKeptNowhereWaitsForSaveAgain();
    void anUnreachableServerKeepsTheRecordInTheOutbox();

  private:
    // Starts the simulator as COM6 with scenario and a window in station
    // mode with the profile's lines (results and record-dir added).
    void startStation(const QString& scenario, const QStringList& lines);
    void scan(const QString& id);
    bool waitForVerdict(int seconds);
    std::vector<results::TestRecord> records(const QString& dut = QString());
    void keepScreenshot(const QString& name);

    // This directory lives for the whole run and holds the private port directory. m_dir is
    // replaced in every init and holds the results store, record directory, outbox and profile.
    QTemporaryDir m_runtime;
    QString m_portDir;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_sim;
    std::unique_ptr<CMonitorDlg> m_dlg;
    // Returned by Attach. cleanup sets it to null right after the window is destroyed.
    CStationStrip* m_strip = nullptr;
    // Defaults to a file in m_dir. A test may point it elsewhere so that records() reads the store
    // the profile named.
    QString m_results;
    QString m_recordDir;
    // Text of every message box raised during a test, caught by the hook instead of being shown.
    QStringList m_messages;
};

// The port directory is set up once, before any test, for every simulator and window in the run.
void StationTest::initTestCase() {
    QVERIFY(m_runtime.isValid());
    m_portDir = UsePrivatePortDirectory(m_runtime);
}

void StationTest::init() {
    m_messages.clear();
    SetMessageBoxHook([this](const QString& text, const QString&) { m_messages << text; });
    m_dir = std::make_unique<QTemporaryDir>();
    m_results = m_dir->filePath(QStringLiteral("results.sqlite"));
    m_recordDir = m_dir->filePath(QStringLiteral("runs"));
    // Set before startStation builds any window, so each test's outbox is a fresh file inside its
    // own temporary directory.
    qputenv("OXIDESK_OUTBOX", m_dir->filePath(QStringLiteral("outbox.sqlite")).toLocal8Bit());
}

// The window goes first. The simulator is then sent a terminate request, given up to five seconds
// to exit, and dropped whether or not it did.
void StationTest::cleanup() {
    m_dlg.reset();
    m_strip = nullptr;
    if (m_sim) {
        m_sim->terminate();
        m_sim->waitForFinished(5000);
        m_sim.reset();
    }
    SetMessageBoxHook({});
}

// The order matters: the simulator first, then a wait for its com link, then the profile, then the
// window that opens the port. A failed check here returns from this helper only, though the test
// is already marked failed.
void StationTest::startStation(const QString& scenario, const QStringList& lines) {
    m_sim = std::make_unique<QProcess>();
    // The simulator's stderr appears in the test's output, while its stdout stays in the process
    // buffer.
    m_sim->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_sim->start(QStringLiteral(OXIDESK_SIM_PATH),
                 {QStringLiteral("--port"), QString::number(kPort), QStringLiteral("--scenario"),
                  scenario, QStringLiteral("-q")});
    QVERIFY(m_sim->waitForStarted());
    const QString link = m_portDir + QStringLiteral("/com%1").arg(kPort);
    // Polls for up to five seconds for the simulator to create the link the window will open.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(link), 5000);

    const QString path = m_dir->filePath(QStringLiteral("bench.profile"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The caller's lines come first, and the port and station name are always appended. Default
    // results and record-dir lines are added only when the caller gave none. A line "results
    // /x/junk.sqlite", for example, contains "results " and suppresses the default store.
    QStringList all = lines;
    all << QStringLiteral("port %1").arg(kPort) << QStringLiteral("station Bench 6");
    if (!lines.join(QLatin1Char('\n')).contains(QStringLiteral("results ")))
        all << QStringLiteral("results ") + m_results;
    if (!lines.join(QLatin1Char('\n')).contains(QStringLiteral("record-dir ")))
        all << QStringLiteral("record-dir ") + m_recordDir;
    f.write(all.join(QLatin1Char('\n')).toUtf8());
    f.close();
    StationProfile profile;
    QString error;
    // On failure, the parser's own error text is printed.
    QVERIFY2(LoadStationProfile(path, profile, error), qPrintable(error));

    // Decoder counters are reset before each window, so counts start from zero per test.
    ProgramDecoderCounters() = DecoderCounters{};
    m_dlg = std::make_unique<CMonitorDlg>();
    // The strip is attached before the window is shown, so the port opens only after the window is
    // exposed.
    m_strip = CStationStrip::Attach(*m_dlg, profile);
    m_dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_dlg.get()));
    // The station opens the profile's port once the window is up, and the
    // unit field has the focus for the scanner.
    QTRY_VERIFY_WITH_TIMEOUT(m_dlg->m_comm.m_bConnected == TRUE, 5000);
    // The profile's port line has reached the window's port field.
    QCOMPARE(m_dlg->m_nPort, uint8_t(kPort));
    // Any message box raised during start-up fails the test, with all texts joined by "|".
    QVERIFY2(m_messages.isEmpty(), qPrintable(m_messages.join(QLatin1Char('|'))));
    // Focus is required only while the window is the active one.
    QTRY_VERIFY(m_strip->UnitField()->hasFocus() || !m_dlg->isActiveWindow());
}

// With an empty id, only Return is typed.
void StationTest::scan(const QString& id) {
    // A scanner types the id and Enter into whatever has the focus: the
    // unit field.
    QTest::keyClicks(m_strip->UnitField(), id);
    QTest::keyClick(m_strip->UnitField(), Qt::Key_Return);
}

// Allows twenty seconds beyond the unit's own run; a 3-second unit may take up to 23 seconds. The
// loop polls the phase every 20 ms while events are processed. NotSaved counts as an ended unit,
// just as Done does.
bool StationTest::waitForVerdict(int seconds) {
    QDeadlineTimer guard(static_cast<qint64>(seconds + 20) * 1000);
    while (!guard.hasExpired()) {
        const auto phase = m_strip->CurrentPhase();
        if (phase == CStationStrip::Phase::Done || phase == CStationStrip::Phase::NotSaved)
            return true;
        QTest::qWait(20);
    }
    return false;
}

// Opens the store afresh on each call. An open that fails logs the error and returns no records,
// so the caller's size checks fail. An empty dut means no filter.
std::vector<results::TestRecord> StationTest::records(const QString& dut) {
    std::string error;
    auto store = results::OpenStore(m_results.toStdString(), error);
    if (!store) {
        qWarning("%s", error.c_str());
        return {};
    }
    results::RecordFilter filter;
    if (!dut.isEmpty()) filter.dut = dut.toStdString();
    std::vector<results::TestRecord> found;
    if (!store->List(filter, true, found, error)) qWarning("%s", error.c_str());
    return found;
}

// OXIDESK_STATION_SHOTS=DIR keeps the window as the screen shows it (under
// Xvfb: the X server's pixels) for the documentation.
void StationTest::keepScreenshot(const QString& name) {
    // Without the variable set, no picture is taken.
    const QString dir = qEnvironmentVariable("OXIDESK_STATION_SHOTS");
    if (dir.isEmpty()) return;
    QTest::qWait(200);
    // The offscreen platform has no screen to read, so the widget paints itself instead.
    const QImage shot = QGuiApplication::platformName() == QLatin1String("offscreen")
                            ? m_dlg->grab().toImage()
                            : ScreenOf(*m_dlg);
    shot.save(dir + QLatin1Char('/') + name);
}

// The normal scenario runs for three seconds with two figure expectations and a status rule.
void StationTest::aNormalUnitPassesWithTheMeasurementsDecodeGivesItsCapture() {
    startStation(QStringLiteral("normal"),
                 {QStringLiteral("seconds 3"), QStringLiteral("settle 1"),
                  QStringLiteral("expect hr=72±5"), QStringLiteral("expect spo2=98±2"),
                  QStringLiteral("status Measuring>=95%"), QStringLiteral("no-hangup")});
    scan(QStringLiteral("OX-1001"));
    // Return on the unit field starts the run at once, before any event loop turn.
    QCOMPARE(m_strip->VerdictWord(), QStringLiteral("TESTING"));
    QVERIFY(waitForVerdict(3));
    QCOMPARE(m_strip->VerdictWord(), QStringLiteral("PASS"));
    QVERIFY2(m_strip->Warning().isEmpty(), qPrintable(m_strip->Warning()));
    // The test requires every row to be Passed.
    for (const CUnitRun::Row& row : m_strip->Rows())
        QVERIFY2(row.state == CUnitRun::RowState::Passed, row.name.c_str());
    // Ready for the next unit: the field is cleared and has the focus.
    QVERIFY(m_strip->UnitField()->text().isEmpty());
    QVERIFY(!m_strip->UnitField()->isReadOnly());
    keepScreenshot(QStringLiteral("station-pass.png"));

    const auto stored = records();
    QCOMPARE(stored.size(), size_t(1));
    const results::TestRecord& r = stored.front();
    QCOMPARE(r.dut, std::string("OX-1001"));
    QCOMPARE(r.station, std::string("Bench 6"));
    QCOMPARE(r.outcome, results::RunOutcome::Pass);
    QCOMPARE(r.port, std::string("COM6"));
    // All three are dereferenced below.
    QVERIFY(r.stream && r.capture && r.summary);

    // oxidesk-decode over the unit's own capture: the same frames, and the
    // same figures in its summary as in the record.
    const QString capture = QString::fromStdString(r.capture->path);
    const QByteArray unitStream = ReadAll(QString::fromStdString(r.stream->path));
    const ToolRun decoded = RunDecode({capture});
    QCOMPARE(decoded.code, 0);
    const QStringList frames = FrameLines(decoded.out);
    QVERIFY(frames.size() > 200);
    QCOMPARE(FrameLines(unitStream), frames);
    const QJsonObject summary = SummaryOf(decoded.out);
    // Frame, byte and dropped counts must match decode's summary exactly.
    QCOMPARE(qint64(r.summary->frames), summary.value(QStringLiteral("frames")).toInteger());
    QCOMPARE(qint64(r.summary->bytes), summary.value(QStringLiteral("bytes")).toInteger());
    QCOMPARE(qint64(r.summary->dropped), summary.value(QStringLiteral("dropped")).toInteger());
    // Minimum and maximum must match exactly, and the mean to three decimals, for both hr and
    // spo2.
    for (const auto& [name, stats] : {std::pair{QStringLiteral("hr"), r.summary->hr},
                                      std::pair{QStringLiteral("spo2"), r.summary->spo2}}) {
        const QJsonObject fig = summary.value(name).toObject();
        QCOMPARE(int(stats.min), fig.value(QStringLiteral("min")).toInt());
        QCOMPARE(int(stats.max), fig.value(QStringLiteral("max")).toInt());
        QCOMPARE(QString::number(stats.Mean(), 'f', 3),
                 QString::number(fig.value(QStringLiteral("mean")).toDouble(), 'f', 3));
    }
    // The record's figure measurements, judged the same way by decode (a
    // file's frames all come at once, so nothing is held back to settle).
    const ToolRun judged =
        RunDecode({QStringLiteral("--stats-only"), QStringLiteral("--settle"), QStringLiteral("0"),
                   QStringLiteral("--expect"), QStringLiteral("hr=72±5"),
                   QStringLiteral("--expect"), QStringLiteral("spo2=98±2"), capture});
    // Exit code 0 and the PASS line on stderr mean decode judged the capture a pass on its own.
    QCOMPARE(judged.code, 0);
    QVERIFY2(judged.err.contains("PASS: 4 expectations met"), judged.err.constData());
    // Only the two figure measurements are counted; the link and status measurements are skipped.
    // value_or(-1) makes a missing mean fail the comparison.
    int figures = 0;
    for (const results::Measurement& m : r.measurements) {
        if (m.name != "hr=72±5" && m.name != "spo2=98±2") continue;
        ++figures;
        QVERIFY(m.passed);
        const auto& stats = m.name == "hr=72±5" ? r.summary->hr : r.summary->spo2;
        QCOMPARE(m.mean.value_or(-1), stats.Mean());
    }
    QCOMPARE(figures, 2);
}

void StationTest::aMovingUnitFailsNamingTheStatusRule() {
    // Six seconds cover at least one of the scenario's motion runs, whatever
    // moment the unit starts at.
    startStation(QStringLiteral("motion"), {QStringLiteral("seconds 6"), QStringLiteral("settle 0"),
                                            QStringLiteral("status Measuring>=95%")});
    scan(QStringLiteral("OX-2001"));
    QVERIFY(waitForVerdict(6));
    QCOMPARE(m_strip->VerdictWord(), QStringLiteral("FAIL"));
    // The detail names the failed rule as written in the profile, followed by " at " and, after
    // it, the rest of the detail.
    QVERIFY2(m_strip->VerdictDetail().startsWith(QStringLiteral("status Measuring>=95% at ")),
             qPrintable(m_strip->VerdictDetail()));
    const auto rows = m_strip->Rows();
    // The profile has only the status rule, so one row.
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows[0].state, CUnitRun::RowState::Failed);
    keepScreenshot(QStringLiteral("station-fail.png"));
    const auto stored = records();
    QCOMPARE(stored.size(), size_t(1));
    QCOMPARE(stored.front().outcome, results::RunOutcome::Fail);
    // The link's measurement first, then the profile's rule.
    QCOMPARE(stored.front().measurements.size(), size_t(2));
    QCOMPARE(stored.front().measurements[0].name, std::string("link"));
    QVERIFY(stored.front().measurements[0].passed);
    QCOMPARE(stored.front().measurements[1].name, std::string("status Measuring>=95%"));
    QVERIFY(!stored.front().measurements[1].passed);
}

void StationTest::anUnplugDuringAUnitIsAnErrorThatSaysWhatToCheck() {
    // The scenario unplugs the module every six seconds.
    startStation(QStringLiteral("unplug"), {QStringLiteral("seconds 8"), QStringLiteral("settle 0"),
                                            QStringLiteral("expect hr=72±5")});
    scan(QStringLiteral("OX-3001"));
    QVERIFY(waitForVerdict(8));
    QCOMPARE(m_strip->VerdictWord(), QStringLiteral("ERROR"));
    QVERIFY2(m_strip->VerdictDetail().startsWith(QStringLiteral("device lost at ")),
             qPrintable(m_strip->VerdictDetail()));
    QVERIFY2(m_strip->VerdictDetail().contains(QStringLiteral("Check the module's cable")),
             qPrintable(m_strip->VerdictDetail()));
    const auto stored = records();
    QCOMPARE(stored.size(), size_t(1));
    QCOMPARE(stored.front().outcome, results::RunOutcome::Error);
    // rfind with position 0 tests for a prefix, the same check the strip's detail passed above.
    QVERIFY(stored.front().reason.rfind("device lost at ", 0) == 0);
    // The port stays the station's: the link waits for the device and
    // takes it back.
    QVERIFY(m_dlg->m_comm.m_bConnected == TRUE);
    // Polls for up to ten seconds for the warning to clear once the link has the device back.
    QTRY_VERIFY_WITH_TIMEOUT(m_strip->Warning().isEmpty(), 10000);
}

// A 60-second unit is stopped long before its end. Waiting for more than 30 new frames first
// ensures the aborted record has frames in its summary.
void StationTest::escAbortsTheUnitAndLeavesTheWindowOpen() {
    startStation(QStringLiteral("normal"),
                 {QStringLiteral("seconds 60"), QStringLiteral("expect hr=72±5")});
    scan(QStringLiteral("OX-4001"));
    const uint64_t before = m_dlg->m_decoder.FramesDecoded();
    QTRY_VERIFY_WITH_TIMEOUT(m_dlg->m_decoder.FramesDecoded() > before + 30, 5000);
    QTest::keyClick(m_strip->UnitField(), Qt::Key_Escape);
    // One second plus the twenty-second margin allows for the abort to reach a verdict.
    QVERIFY(waitForVerdict(1));
    QCOMPARE(m_strip->VerdictWord(), QStringLiteral("ABORTED"));
    QVERIFY(m_dlg->isVisible());
    const auto stored = records();
    QCOMPARE(stored.size(), size_t(1));
    QCOMPARE(stored.front().outcome, results::RunOutcome::Aborted);
    QVERIFY(stored.front().summary && stored.front().summary->frames > 0);
    // The strip's Stop does the same.
    scan(QStringLiteral("OX-4002"));
    // Scanning from Done starts the next unit at once.
    QCOMPARE(m_strip->CurrentPhase(), CStationStrip::Phase::Running);
    QTest::mouseClick(m_strip->StopButton(), Qt::LeftButton);
    QVERIFY(waitForVerdict(1));
    QCOMPARE(m_strip->VerdictWord(), QStringLiteral("ABORTED"));
    // Filtered by id, so the earlier unit's record is not counted.
    QCOMPARE(records(QStringLiteral("OX-4002")).size(), size_t(1));
}

void StationTest::threeUnitsInARowTheSecondOfThemARetest() {
    startStation(QStringLiteral("normal"),
                 {QStringLiteral("seconds 2"), QStringLiteral("settle 0.5"),
                  QStringLiteral("expect hr=72±5")});
    // The second scan repeats the first id, which is what makes it a retest.
    for (const QString& id :
         {QStringLiteral("OX-5001"), QStringLiteral("OX-5001"), QStringLiteral("OX-5002")}) {
        scan(id);
        QVERIFY(waitForVerdict(2));
        QCOMPARE(m_strip->VerdictWord(), QStringLiteral("PASS"));
    }
    QCOMPARE(m_strip->UnitsStored(), 3);
    QCOMPARE(records().size(), size_t(3));
    QCOMPARE(records(QStringLiteral("OX-5001")).size(), size_t(2));
    // The store counts the retest; each unit's files are its own.
    std::string error;
    auto store = results::OpenStore(m_results.toStdString(), error);
    QVERIFY(store);
    std::vector<results::YieldRow> yield;
    // One row for all units: two distinct units and one retest among the three runs.
    QVERIFY(store->Yield(results::YieldBy::All, {}, yield, error));
    QCOMPARE(yield.size(), size_t(1));
    QCOMPARE(yield[0].units, uint64_t(2));
    QCOMPARE(yield[0].retests, uint64_t(1));
    // Six files for three runs, with two captures named for OX-5001. The retest's capture
    // therefore sits beside the first run's and does not replace it.
    QCOMPARE(QDir(m_recordDir).entryList(QDir::Files).size(), 6);
    QCOMPARE(QDir(m_recordDir).entryList({QStringLiteral("OX-5001-*.cap")}).size(), 2);
}

void StationTest::aBadIdIsRefusedInTheStrip_data() {
    QTest::addColumn<QString>("id");
    // Two rows: an empty id, and a 65-character id.
    QTest::newRow("empty") << QString();
    QTest::newRow("65 characters") << QString(65, QLatin1Char('7'));
}

void StationTest::aBadIdIsRefusedInTheStrip() {
    QFETCH(QString, id);
    startStation(QStringLiteral("normal"),
                 {QStringLiteral("seconds 2"), QStringLiteral("expect hr=72±5")});
    scan(id);
    // A refused id leaves the strip Ready and starts no run.
    QCOMPARE(m_strip->CurrentPhase(), CStationStrip::Phase::Ready);
    QVERIFY2(m_strip->Warning().startsWith(QStringLiteral("Refused: ")),
             qPrintable(m_strip->Warning()));
    // In the strip, not in a box, and Enter did not end the window.
    QVERIFY(m_messages.isEmpty());
    QVERIFY(m_dlg->isVisible());
    QVERIFY(records().empty());
}

// A leading "ro," becomes the read-only mount flag and the rest the tmpfs options. "ro,size=64k"
// mounts read-only with size=64k, while "size=16k" mounts writable with 16k of space.
void StationTest::aUnitWhoseFilesCannotBeWrittenIsNoPass_data() {
    QTest::addColumn<QString>("options");
    QTest::newRow("a read-only record directory") << QStringLiteral("ro,size=64k");
    QTest::newRow("a full disk") << QStringLiteral("size=16k");
}

void StationTest::aUnitWhoseFilesCannotBeWrittenIsNoPass() {
    QFETCH(QString, options);
    // The mount point must exist before anything can be mounted on it.
    QVERIFY(QDir().mkpath(m_recordDir));
    const bool readOnly = options.startsWith(QStringLiteral("ro,"));
    // Without the privilege to mount, the row is skipped rather than failed.
    if (::mount("oxidesk-station", m_recordDir.toLocal8Bit().constData(), "tmpfs",
                readOnly ? MS_RDONLY : 0,
                options.mid(readOnly ? 3 : 0).toLocal8Bit().constData()) != 0)
        QSKIP("cannot mount a tmpfs here: needs root");
    // The guard unmounts on every way out of the test, a failed check included. MNT_DETACH lets
    // the unmount go through even while files on the mount are still open.
    const auto unmount =
        qScopeGuard([&] { ::umount2(m_recordDir.toLocal8Bit().constData(), MNT_DETACH); });
    startStation(QStringLiteral("normal"), {QStringLiteral("seconds 3"), QStringLiteral("settle 0"),
                                            QStringLiteral("expect hr=72±5")});
    scan(QStringLiteral("OX-6001"));
    QVERIFY(waitForVerdict(3));
    // Judged a pass, but without its stream and capture it is none.
    QCOMPARE(m_strip->VerdictWord(), QStringLiteral("ERROR"));
    QVERIFY2(m_strip->VerdictDetail().startsWith(QStringLiteral("judged PASS, but its recording "
                                                                "failed")),
             qPrintable(m_strip->VerdictDetail()));
    QVERIFY2(m_strip->Warning().contains(QStringLiteral("could not be written")),
             qPrintable(m_strip->Warning()));
    const auto stored = records();
    QCOMPARE(stored.size(), size_t(1));
    QCOMPARE(stored.front().outcome, results::RunOutcome::Error);
    // A record without its stream is still stored, with the outcome Error.
    QVERIFY(!stored.front().stream);
    QCOMPARE(stored.front().measurements.size(), size_t(3));  // the link's too
}

void StationTest::aRecordKeptNowhereWaitsForSaveAgain() {
    // A "store" that is no database: SQLite refuses it, the record is kept
    // nowhere.
    const QString junk = m_dir->filePath(QStringLiteral("junk.sqlite"));
    QFile f(junk);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    startStation(QStringLiteral("normal"),
                 {QStringLiteral("seconds 2"), QStringLiteral("settle 0"),
                  QStringLiteral("expect hr=72±5"), QStringLiteral("results ") + junk});
    scan(QStringLiteral("OX-7001"));
    QVERIFY(waitForVerdict(2));
    // The run ended, but no store took the record.
    QCOMPARE(m_strip->CurrentPhase(), CStationStrip::Phase::NotSaved);
    QCOMPARE(m_strip->VerdictWord(), QStringLiteral("NOT SAVED"));
    QVERIFY(m_strip->Warning().contains(QStringLiteral("kept nowhere")));
    // The next unit waits: the record in hand would be lost.
    scan(QStringLiteral("OX-7002"));
    // A new scan does not start a unit while the record is unsaved.
    QCOMPARE(m_strip->CurrentPhase(), CStationStrip::Phase::NotSaved);
    // The cause gone, Save again keeps it and the verdict shows.
    QVERIFY(QFile::remove(junk));
    m_strip->SaveAgain();
    // Saving may take a while, so the phase is polled for up to ten seconds.
    QTRY_VERIFY_WITH_TIMEOUT(m_strip->CurrentPhase() == CStationStrip::Phase::Done, 10000);
    QCOMPARE(m_strip->VerdictWord(), QStringLiteral("PASS"));
    m_results = junk;
    QCOMPARE(records(QStringLiteral("OX-7001")).size(), size_t(1));
}

void StationTest::anUnreachableServerKeepsTheRecordInTheOutbox() {
    // Nothing listens on port 9 of this host.
    startStation(
        QStringLiteral("normal"),
        {QStringLiteral("seconds 2"), QStringLiteral("settle 0"), QStringLiteral("expect hr=72±5"),
         QStringLiteral("results postgresql://127.0.0.1:9/oxidesk?connect_timeout=2")});
    // connect_timeout=2 bounds the attempt to reach the server. The six-second wait below, with
    // its margin, covers the two-second unit plus that attempt.
    scan(QStringLiteral("OX-8001"));
    QVERIFY(waitForVerdict(6));
    // The verdict still reads PASS, and the warning says the record went to the outbox, which init
    // placed in this test's directory.
    QCOMPARE(m_strip->VerdictWord(), QStringLiteral("PASS"));
    QVERIFY2(m_strip->Warning().startsWith(QStringLiteral("Record kept in the outbox")),
             qPrintable(m_strip->Warning()));
}

// QTEST_MAIN provides main, which creates the application and runs the slots in order. The moc
// include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(StationTest)
#include "tst_station.moc"
