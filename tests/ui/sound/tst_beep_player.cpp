// The beep player against real WAV files: the beep the build generates and
// files written here. No sound device is needed: the player bounds a beep
// by its clip's length, not by what the device reports.
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "beep_player.h"
#include "wav_info.h"

using namespace std::chrono_literals;

namespace {

// A WAV file built field by field, so each row can break one thing.
struct WavLayout {
    // Format code for the fmt chunk. Rows use 1 for plain PCM, 3 with 32 bits for float and 2 for
    // compressed ADPCM, which the reader must refuse.
    uint16_t format = 1;
    uint16_t channels = 1;
    uint32_t sampleRate = 8000;
    uint16_t bits = 16;
    uint32_t dataBytes = 1600;  // 100 ms at 8 kHz, 16-bit mono
    std::optional<uint32_t> declaredDataBytes;  // what the header claims, if not dataBytes
    QByteArray chunkBeforeData;                  // e.g. a LIST chunk, written whole
    // When false, the fmt chunk is written after the data chunk, a layout wavHeader expects
    // ReadWavInfo to refuse.
    bool fmtFirst = true;
};

// Appends v as two little-endian bytes, the byte order RIFF fields use; PutU32 does the same with
// four bytes.
void PutU16(QByteArray& out, uint16_t v) {
    char b[2];
    qToLittleEndian<quint16>(v, b);
    out.append(b, 2);
}

void PutU32(QByteArray& out, uint32_t v) {
    char b[4];
    qToLittleEndian<quint32>(v, b);
    out.append(b, 4);
}

// Wraps body as a RIFF chunk: a four-byte tag, a 32-bit body size, the body, then one zero byte
// when the size is odd, so the next chunk starts on an even offset. The pad is not counted: a
// 17-byte body gives size 17 and 26 bytes in all.
QByteArray Chunk(const char* tag, const QByteArray& body) {
    QByteArray out(tag, 4);
    PutU32(out, static_cast<uint32_t>(body.size()));
    out += body;
    if (body.size() % 2) out += '\0';
    return out;
}

QByteArray MakeWav(const WavLayout& layout) {
    QByteArray fmt;
    PutU16(fmt, layout.format);
    PutU16(fmt, layout.channels);
    PutU32(fmt, layout.sampleRate);
    // Byte rate is rate × channels × bits / 8, e.g. 8000 × 1 × 16 / 8 = 16000 for the plain layout
    // and 22050 × 2 × 16 / 8 = 88200 for the stereo row.
    PutU32(fmt, layout.sampleRate * layout.channels * layout.bits / 8);
    // Block align is channels × bits / 8 in integer division, so the ADPCM row's 1 × 4 / 8 gives
    // 0.
    PutU16(fmt, static_cast<uint16_t>(layout.channels * layout.bits / 8));
    PutU16(fmt, layout.bits);

    // The data chunk is built by hand rather than through Chunk, so its declared size can differ
    // from the bytes that follow; it is never padded.
    QByteArray data("data", 4);
    PutU32(data, layout.declaredDataBytes.value_or(layout.dataBytes));
    data += QByteArray(static_cast<qsizetype>(layout.dataBytes), '\0');

    // Order is WAVE, then fmt if first, any extra chunk, data, then fmt last when fmtFirst is
    // false.
    QByteArray body("WAVE", 4);
    if (layout.fmtFirst) body += Chunk("fmt ", fmt);
    body += layout.chunkBeforeData;
    body += data;
    if (!layout.fmtFirst) body += Chunk("fmt ", fmt);
    QByteArray out("RIFF", 4);
    // The RIFF size counts everything after itself. The plain layout gives 4 (WAVE) + 24 (fmt) +
    // 1608 (data) = 1636.
    PutU32(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

// True only when the file opened, was truncated and took every byte; callers wrap it in QVERIFY so
// a short write fails the test.
bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A clock the test moves by hand.
struct ManualClock {
    // Starts at the clock's epoch; tests take beep times as offsets from this value, so its
    // absolute value does not matter.
    std::chrono::steady_clock::time_point now{};
    // The returned function reads now at each call, so moving now later is seen by the player. It
    // captures this, so the ManualClock must outlive any player given it.
    CBeepPlayer::Clock Fn() {
        return [this] { return now; };
    }
};

}  // namespace

// Tests ReadWavInfo, the beep-file lookup and CBeepPlayer. Most player tests inject a ManualClock,
// so whether a beep plays depends only on the times the test sets.
class TestBeepPlayer : public QObject {
    Q_OBJECT

private slots:
    void wavHeader_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("expectedUs");  // -1: not playable
        const WavLayout plain;
        // 1600 bytes at 2 bytes a frame are 800 frames, 800 / 8000 Hz = 0.1 s = 100000 µs.
        QTest::newRow("16-bit mono PCM") << MakeWav(plain) << qint64{100000};

        WavLayout stereo;
        stereo.channels = 2;
        stereo.sampleRate = 22050;
        // 22050 × 4 / 2 = 44100 bytes; at 4 bytes a frame that is 11025 frames, half a second.
        stereo.dataBytes = 22050 * 4 / 2;
        QTest::newRow("16-bit stereo PCM") << MakeWav(stereo) << qint64{500000};

        WavLayout odd;
        odd.sampleRate = 22050;
        // 1544 frames at 22050 Hz are 70022.68 µs. The row expects 70023, so the reader must round
        // up.
        odd.dataBytes = 1544 * 2;
        QTest::newRow("length rounded up, never down") << MakeWav(odd) << qint64{70023};

        WavLayout list;
        // The LIST body is 17 bytes, so Chunk pads it to 26 bytes on disk, and the reader has to
        // skip the pad to find data.
        list.chunkBeforeData = Chunk("LIST", QByteArray("INFOISFT\x05\0\0\0abcde", 17));
        QTest::newRow("odd-sized LIST chunk before the data") << MakeWav(list) << qint64{100000};

        WavLayout unfinished;
        // The header claims the largest 32-bit size while only 1600 bytes follow. The expected 100
        // ms is the length of the bytes actually present.
        unfinished.declaredDataBytes = 0xFFFFFFFF;
        QTest::newRow("data size never finalised") << MakeWav(unfinished) << qint64{100000};

        WavLayout floatWav;
        floatWav.format = 3;
        floatWav.bits = 32;
        // 32-bit mono is 4 bytes a frame, so 3200 bytes are again 800 frames, 100 ms.
        floatWav.dataBytes = 3200;
        QTest::newRow("32-bit float") << MakeWav(floatWav) << qint64{100000};

        QTest::newRow("not a RIFF file") << QByteArray("just some text, not a sound file") << qint64{-1};
        // The fmt body spans bytes 20 to 35, so cutting at 30 ends inside it.
        QTest::newRow("header cut short") << MakeWav(plain).left(30) << qint64{-1};

        WavLayout dataFirst;
        dataFirst.fmtFirst = false;
        QTest::newRow("data before its format") << MakeWav(dataFirst) << qint64{-1};

        WavLayout adpcm;
        adpcm.format = 2;
        adpcm.bits = 4;
        QTest::newRow("compressed (ADPCM)") << MakeWav(adpcm) << qint64{-1};

        WavLayout noChannels;
        noChannels.channels = 0;
        // Zero channels also makes the byte rate and block align 0.
        QTest::newRow("zero channels") << MakeWav(noChannels) << qint64{-1};

        WavLayout empty;
        empty.dataBytes = 0;
        // A well-formed header with no samples still counts as not playable.
        QTest::newRow("no samples") << MakeWav(empty) << qint64{-1};
    }

    // Reads through a QBuffer, so ReadWavInfo is tested on a QIODevice rather than a path. A
    // negative expectation means the reader must return nothing.
    void wavHeader() {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, expectedUs);
        QBuffer buffer(&bytes);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        const std::optional<WavInfo> info = ReadWavInfo(buffer);
        if (expectedUs < 0) {
            QVERIFY(!info);
        } else {
            QVERIFY(info);
            QCOMPARE(qint64{info->Duration().count()}, expectedUs);
        }
    }

    // The build's beep is a short, small, plain PCM file.
    void generatedBeepIsAShortPcmClip() {
        const std::optional<WavInfo> info = ReadWavInfo(QStringLiteral(OXIDESK_BEEP_FILE));
        QVERIFY(info);
        QCOMPARE(info->format, uint16_t{1});
        QCOMPARE(info->channels, uint16_t{1});
        QCOMPARE(info->bitsPerSample, uint16_t{16});
        // 40 to 150 ms brackets the 70.02 ms clip that the noStop rows are timed around.
        QVERIFY(info->Duration() >= 40ms && info->Duration() <= 150ms);
        QVERIFY(QFile(QStringLiteral(OXIDESK_BEEP_FILE)).size() < 16 * 1024);
    }

    // By default the player plays the beep beside the executable; the
    // directory and the name join with a single separator.
    // An installed program (bin/oxidesk) finds the beep in share/oxidesk/;
    // a file beside the program wins, as in the build tree.
    void beepFileOfAnExecutable_data() {
        // beside and installed say which of the two candidate files exist before the lookup.
        QTest::addColumn<bool>("beside");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("expected");  // relative to the prefix
        QTest::newRow("beside only") << true << false << QStringLiteral("bin/ZUKBEEP.wav");
        QTest::newRow("data directory only")
            << false << true << QStringLiteral("share/oxidesk/ZUKBEEP.wav");
        QTest::newRow("both: beside wins") << true << true << QStringLiteral("bin/ZUKBEEP.wav");
        // With neither file present, the bin path is still returned, so a player built on it finds
        // nothing playable and rings the bell.
        QTest::newRow("neither: beside, for the bell")
            << false << false << QStringLiteral("bin/ZUKBEEP.wav");
    }

    // Builds a prefix with bin and share directories, writes the 100 ms WAV wherever the row asks,
    // and hands FindBeepFile the bin directory.
    void beepFileOfAnExecutable() {
        QFETCH(bool, beside);
        QFETCH(bool, installed);
        QFETCH(QString, expected);
        QTemporaryDir prefix;
        QVERIFY(prefix.isValid());
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
        QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/oxidesk")));
        const QByteArray wav = MakeWav(WavLayout{});
        auto put = [&](const QString& rel) {
            QFile f(prefix.filePath(rel));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(wav);
        };
        if (beside) put(QStringLiteral("bin/ZUKBEEP.wav"));
        if (installed) put(QStringLiteral("share/oxidesk/ZUKBEEP.wav"));
        QCOMPARE(FindBeepFile(prefix.filePath(QStringLiteral("bin"))), prefix.filePath(expected));
    }

    // GetModuleDir must end in exactly one slash, so appending the bare name gives one separator.
    // A player built without arguments takes that path, and since the file exists there, the first
    // beep plays rather than rings.
    void defaultBeepLiesBesideTheExecutable() {
        const QString dir = GetModuleDir();
        QCOMPARE(dir, QCoreApplication::applicationDirPath() + u'/');
        QVERIFY(!dir.endsWith(QLatin1String("//")));
        QCOMPARE(BeepFilePath(), dir + QLatin1String("ZUKBEEP.wav"));

        CBeepPlayer player;
        QCOMPARE(player.Path(), BeepFilePath());
        QVERIFY2(QFile::exists(player.Path()), qPrintable(player.Path()));
        player.PlayBeep();
        QCOMPARE(player.PlayedCount(), 1);
        QCOMPARE(player.BellCount(), 0);
    }

    // Times are offsets in ms from the first beep, one outcome letter per beep. With the 70.02 ms
    // clip, 69 falls inside and 71 after. In the third row, the dropped beep at 50 does not
    // restart the window, so 71 still plays.
    void noStop_data() {
        QTest::addColumn<QList<int>>("beepAtMs");  // from the first beep
        QTest::addColumn<QString>("outcome");      // P played, D dropped
        QTest::newRow("second beep inside the clip") << QList<int>{0, 30} << "PD";
        QTest::newRow("just before the clip ends") << QList<int>{0, 69} << "PD";
        QTest::newRow("just after the clip ends") << QList<int>{0, 71} << "PP";
        QTest::newRow("a dropped beep does not lengthen the clip") << QList<int>{0, 50, 71} << "PDP";
        // Beeps at 1, 2, 3 and 40 ms all fall within 70 ms of the first, so all are dropped.
        QTest::newRow("a burst keeps only its first") << QList<int>{0, 1, 2, 3, 40} << "PDDDD";
        QTest::newRow("one beat apart") << QList<int>{0, 400, 800} << "PPP";
    }

    // A beep that finds the previous one still sounding is dropped; the
    // generated beep sounds for 70.02 ms.
    void noStop() {
        QFETCH(QList<int>, beepAtMs);
        QFETCH(QString, outcome);
        ManualClock clock;
        // The injected clock makes each outcome depend only on clock.now, never on wall time.
        CBeepPlayer player(QStringLiteral(OXIDESK_BEEP_FILE), nullptr, clock.Fn());
        QSignalSpy played(&player, &CBeepPlayer::beepPlayed);
        QSignalSpy dropped(&player, &CBeepPlayer::beepDropped);
        const auto start = clock.now;
        QString got;
        for (int ms : beepAtMs) {
            // Times are set from start, not added step by step.
            clock.now = start + std::chrono::milliseconds(ms);
            const int before = player.PlayedCount();
            player.PlayBeep();
            // Each outcome is read from PlayedCount; the checks below match it against both
            // signals and DroppedCount.
            got += player.PlayedCount() > before ? u'P' : u'D';
        }
        QCOMPARE(got, outcome);
        QCOMPARE(played.count(), int(outcome.count(u'P')));
        QCOMPARE(dropped.count(), int(outcome.count(u'D')));
        QCOMPARE(player.DroppedCount(), int(outcome.count(u'D')));
        QCOMPARE(player.BellCount(), 0);
    }

    // With the real clock: the beep after a finished one plays again, a
    // beep right on top of a long clip is dropped.
    void realClock() {
        // Uses the real steady clock. QTRY_VERIFY_WITH_TIMEOUT polls IsSounding for up to 5 s
        // while processing events, so the second beep comes after the clip has ended.
        CBeepPlayer shortBeep(QStringLiteral(OXIDESK_BEEP_FILE));
        shortBeep.PlayBeep();
        QVERIFY(shortBeep.PlayedCount() == 1);
        QTRY_VERIFY_WITH_TIMEOUT(!shortBeep.IsSounding(), 5000);
        shortBeep.PlayBeep();
        QCOMPARE(shortBeep.PlayedCount(), 2);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        WavLayout tenSeconds;
        tenSeconds.bits = 8;
        // 8-bit mono at 8000 Hz is one byte a frame, so 80000 bytes are 10 s, far longer than two
        // back-to-back calls take.
        tenSeconds.dataBytes = 80000;
        const QString longPath = dir.filePath(QStringLiteral("long.wav"));
        QVERIFY(WriteFile(longPath, MakeWav(tenSeconds)));
        CBeepPlayer longBeep(longPath);
        QCOMPARE(longBeep.ClipLength(), std::chrono::microseconds(10s));
        longBeep.PlayBeep();
        longBeep.PlayBeep();
        QCOMPARE(longBeep.PlayedCount(), 1);
        QCOMPARE(longBeep.DroppedCount(), 1);
    }

    void unplayableFileRingsTheBell_data() {
        // Empty contents mean no file is written at all, not an empty file.
        QTest::addColumn<QByteArray>("contents");  // empty: no file at all
        QTest::newRow("no file") << QByteArray();
        QTest::newRow("not a WAV") << QByteArray("ZUKBEEP, but text");
        // 40 bytes end right after the data tag, with neither the data size nor any sample.
        QTest::newRow("cut off before its samples") << MakeWav(WavLayout{}).left(40);
    }

    // Without a playable file every beep rings the system bell instead, and
    // the bell holds nothing off. Once a good file appears it plays.
    void unplayableFileRingsTheBell() {
        // The test expects two quick beeps both to ring, with a clip length of 0 holding nothing
        // off. The same player is then expected to play the good file once it is copied in.
        QFETCH(QByteArray, contents);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QLatin1String(kBeepFileName));
        if (!contents.isEmpty()) QVERIFY(WriteFile(path, contents));

        ManualClock clock;
        CBeepPlayer player(path, nullptr, clock.Fn());
        QSignalSpy bells(&player, &CBeepPlayer::bellRung);
        player.PlayBeep();
        player.PlayBeep();
        QCOMPARE(bells.count(), 2);
        QCOMPARE(player.BellCount(), 2);
        QCOMPARE(player.PlayedCount(), 0);
        QCOMPARE(player.ClipLength(), std::chrono::microseconds(0));

        // The remove comes first because QFile::copy does not overwrite an existing file.
        QFile::remove(path);
        QVERIFY(QFile::copy(QStringLiteral(OXIDESK_BEEP_FILE), path));
        player.PlayBeep();
        QCOMPARE(player.PlayedCount(), 1);
        QCOMPARE(player.BellCount(), 2);
    }

    // The file going away between beats is noticed at the next beat.
    void fileRemovedWhileRunning() {
        // The clock moves 1 s, past the 70 ms clip, so the second beep cannot be dropped for
        // overlap. The bell then shows that the missing file was noticed.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QLatin1String(kBeepFileName));
        QVERIFY(QFile::copy(QStringLiteral(OXIDESK_BEEP_FILE), path));
        ManualClock clock;
        CBeepPlayer player(path, nullptr, clock.Fn());
        player.PlayBeep();
        QCOMPARE(player.PlayedCount(), 1);

        QVERIFY(QFile::remove(path));
        clock.now += 1s;
        player.PlayBeep();
        QCOMPARE(player.BellCount(), 1);
        QCOMPARE(player.PlayedCount(), 1);
    }
};

// QTEST_MAIN here builds the QApplication that applicationDirPath in
// defaultBeepLiesBesideTheExecutable depends on.
QTEST_MAIN(TestBeepPlayer)
#include "tst_beep_player.moc"
