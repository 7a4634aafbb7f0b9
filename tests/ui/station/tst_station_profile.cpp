// Station profiles: one option a line in oxidesk-decode's words, read by the
// same parser as its command line. A good profile gives the evaluator's
// configuration; a bad line is refused with its number and its text.
#include <QTemporaryDir>
#include <QtTest>

#include "station_profile.h"

// Each private slot is one test; QtTest runs them in declaration order, and each *_data slot
// supplies rows for the slot of the same name.
class StationProfileTest : public QObject {
    Q_OBJECT

  private slots:
    void aBenchProfileGivesTheStationAndTheExpectations();
    void commentsBlankLinesAndCarriageReturnsAreSkipped();
    void aBadLineIsRefusedWithItsNumberAndText_data();
    void aBadLineIsRefusedWithItsNumberAndText();
    void aProfileWithoutRunOrJudgementIsRefused_data();
    void aProfileWithoutRunOrJudgementIsRefused();
    void aFileIsNamedAfterItselfAndAMissingOneSaysSo();
};

namespace {

// A full bench profile, parsed as text by the first test and written to disk by the last. Both ±
// and +- spell a band, and the first line is a comment.
const char* const kBench =
    "# Bench 3: SpO2 modules\n"
    "station Bench 3\n"
    "port 7\n"
    "seconds 30\n"
    "settle 5\n"
    "expect hr=72±3\n"
    "expect spo2=98+-1\n"
    "status Measuring>=95%\n"
    "max-silence 1.5\n"
    "no-hangup\n"
    "results postgresql://line/oxidesk\n"
    "record-dir ~/runs\n";

}  // namespace

// expect hr=72±3 becomes the band 69 to 75, and spo2=98+-1 is kept with its text rewritten to ±.
// The ~ in record-dir expands to the home directory.
void StationProfileTest::aBenchProfileGivesTheStationAndTheExpectations() {
    StationProfile p;
    QString error;
    QVERIFY2(
        ParseStationProfile(QString::fromUtf8(kBench), QStringLiteral("bench3.profile"), p, error),
        qPrintable(error));
    QCOMPARE(p.station, QStringLiteral("Bench 3"));
    QCOMPARE(p.port, uint8_t(7));
    QCOMPARE(p.seconds, 30.0);
    QCOMPARE(p.judge.settleSeconds, 5.0);
    QCOMPARE(p.judge.figures.size(), size_t(2));
    QCOMPARE(p.judge.figures[0].low, 69.0);
    QCOMPARE(p.judge.figures[0].high, 75.0);
    // Normalised as the tools write it in their verdicts.
    QCOMPARE(QString::fromStdString(p.judge.figures[1].text), QStringLiteral("spo2=98±1"));
    QCOMPARE(p.judge.statuses.size(), size_t(1));
    QCOMPARE(QString::fromStdString(p.judge.statuses[0].text),
             QStringLiteral("status Measuring>=95%"));
    // An unset optional gives 0, so a missing max-silence fails against 1.5.
    QCOMPARE(p.judge.maxSilenceSeconds.value_or(0), 1.5);
    QVERIFY(p.judge.noHangup);
    QCOMPARE(p.results, QStringLiteral("postgresql://line/oxidesk"));
    QCOMPARE(p.recordDir, QDir::homePath() + QStringLiteral("/runs"));
}

// Covers CRLF endings, blank lines, a leading tab and spaces, and a comment after spaces. A '#'
// with no space before it, as in the results value, stays part of the value.
void StationProfileTest::commentsBlankLinesAndCarriageReturnsAreSkipped() {
    StationProfile p;
    QString error;
    const QString text = QStringLiteral(
        "\r\n   # indented comment\r\nseconds 3   # a short unit\r\n\r\n\tno-hangup\r\n"
        "results sqlite:/tmp/x.sqlite#kept\r\n");
    QVERIFY2(ParseStationProfile(text, QStringLiteral("p"), p, error), qPrintable(error));
    QCOMPARE(p.seconds, 3.0);
    QVERIFY(p.judge.noHangup);
    // A '#' inside a value is the value's.
    QCOMPARE(p.results, QStringLiteral("sqlite:/tmp/x.sqlite#kept"));
    // Defaults: COM1, the tools' settle time, the data directory.
    QCOMPARE(p.port, uint8_t(1));
    QCOMPARE(p.judge.settleSeconds, 5.0);
    QVERIFY(p.recordDir.endsWith(QStringLiteral("/oxidesk/runs")));
}

// Each row gives one bad line and a fragment its message must contain. The fragment is matched
// with contains, so a row checks only the wording it cares about.
void StationProfileTest::aBadLineIsRefusedWithItsNumberAndText_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("why");
    QTest::newRow("unknown option") << "expects hr=72±3"
                                    << "unknown option 'expects'";
    QTest::newRow("a value missing") << "expect"
                                     << "requires an argument";
    QTest::newRow("a flag given a value") << "no-hangup yes"
                                          << "doesn't allow an argument";
    QTest::newRow("a band that is no band") << "expect hr=fast"
                                            << "expect:";
    QTest::newRow("a status nobody shows") << "status Sleeping>=5%"
                                           << "status:";
    QTest::newRow("seconds of zero") << "seconds 0"
                                     << "seconds needs a number of seconds above 0";
    QTest::newRow("a port above 255") << "port 256"
                                      << "port needs a number from 1 to 255";
    QTest::newRow("a negative settle time") << "settle -1"
                                            << "settle needs a number";
    QTest::newRow("the command line's dashes") << "--seconds 3"
                                               << "unknown option '--seconds'";
    QTest::newRow("a short option") << "p 3"
                                    << "unknown option 'p'";
    QTest::newRow("junit, which a bench has no use for") << "junit out.xml"
                                                         << "unknown option";
    QTest::newRow("help") << "help"
                          << "unknown option 'help'";
    QTest::newRow("a station name with a tab") << "station A\tB"
                                               << "printable";
    QTest::newRow("a repeated single option") << "seconds 4"
                                              << "seconds given more than once";
}

void StationProfileTest::aBadLineIsRefusedWithItsNumberAndText() {
    QFETCH(QString, line);
    QFETCH(QString, why);
    // The bad line is the fourth, after a comment, a blank and a good line.
    const QString text =
        QStringLiteral("# bench\n\nseconds 3\n") + line + QStringLiteral("\nexpect hr=72±3\n");
    StationProfile p;
    p.station = QStringLiteral("untouched");
    QString error;
    QVERIFY(!ParseStationProfile(text, QStringLiteral("bench.profile"), p, error));
    QVERIFY2(error.startsWith(QStringLiteral("bench.profile:4: '") + line.trimmed() +
                              QStringLiteral("': ")),
             qPrintable(error));
    QVERIFY2(error.contains(why), qPrintable(error));
    QVERIFY(!error.contains(QLatin1Char('\n')));
    QCOMPARE(p.station, QStringLiteral("untouched"));
}

// Every line here is valid, but a required one is missing, so the error names the file with no
// line number.
void StationProfileTest::aProfileWithoutRunOrJudgementIsRefused_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("why");
    QTest::newRow("no seconds") << "expect hr=72±3\n"
                                << "no 'seconds' line";
    QTest::newRow("no expectation") << "seconds 3\nsettle 1\nport 2\n"
                                    << "no expectation";
    // An empty text reports the missing seconds line, so seconds is checked before any
    // expectation.
    QTest::newRow("empty") << ""
                           << "no 'seconds' line";
}

void StationProfileTest::aProfileWithoutRunOrJudgementIsRefused() {
    QFETCH(QString, text);
    QFETCH(QString, why);
    StationProfile p;
    QString error;
    QVERIFY(!ParseStationProfile(text, QStringLiteral("b.profile"), p, error));
    QVERIFY2(error.startsWith(QStringLiteral("b.profile: ")) && error.contains(why),
             qPrintable(error));
}

// LoadStationProfile names the profile after the file's base name without its suffix and keeps the
// full path. The same p and error are reused for a missing file, whose error must name it.
void StationProfileTest::aFileIsNamedAfterItselfAndAMissingOneSaysSo() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench3.profile"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(kBench);
    f.close();
    StationProfile p;
    QString error;
    QVERIFY2(LoadStationProfile(path, p, error), qPrintable(error));
    QCOMPARE(p.name, QStringLiteral("bench3"));
    QCOMPARE(p.path, path);
    QVERIFY(!LoadStationProfile(dir.filePath(QStringLiteral("none.profile")), p, error));
    QVERIFY2(error.contains(QStringLiteral("none.profile")), qPrintable(error));
}

// Runs without a GUI application object, since these tests only parse text and read files.
QTEST_GUILESS_MAIN(StationProfileTest)
#include "tst_station_profile.moc"
