/*
 * Turns a station profile's text into a StationProfile by rewriting each meaningful line as a
 * "--name=value" argument for the same command-line parser the judging tools use. ProfileOptions
 * bundles a CommandLine with the profile's own options and JudgeOptions; Parse must succeed before
 * Read checks the values and fills a StationProfile. ParseStationProfile parses every line alone
 * with a fresh ProfileOptions, so a refusal names its line, then parses all lines together to
 * catch repeats, and writes `out` only on success. LoadStationProfile reads the file and takes the
 * profile's name and path from it; DefaultRecordDir gives the directory when none is named.
 */
#include "station_profile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <cmath>
#include <vector>

#include "command_line.h"
#include "judge_options.h"
#include "results/test_record.h"

namespace {

// The options a profile takes beyond the judging tools' expectations, with
// the same names and rules as oxidesk-decode's --seconds and --port.
class ProfileOptions {
  public:
    // Five options of the profile's own; the judging options are added by JudgeOptions. All of
    // them are registered in the constructor, before any Parse, because the parser knows only what
    // was added to m_cli.
    ProfileOptions()
        : m_cli("oxidesk", QString()),
          m_seconds(QStringLiteral("seconds"), QStringLiteral("How long a unit runs."),
                    QStringLiteral("S")),
          m_port({QStringLiteral("p"), QStringLiteral("port")},
                 QStringLiteral("The COM number the station opens."), QStringLiteral("N")),
          m_station(QStringLiteral("station"), QStringLiteral("The station's name."),
                    QStringLiteral("NAME")),
          m_results(QStringLiteral("results"), QStringLiteral("The results store."),
                    QStringLiteral("URL")),
          m_recordDir(QStringLiteral("record-dir"),
                      QStringLiteral("Where each unit's stream and capture go."),
                      QStringLiteral("DIR")) {
        // The same option objects are later given to isSet and value, which find them by their
        // names.
        for (const QCommandLineOption* o :
             {&m_seconds, &m_port, &m_station, &m_results, &m_recordDir})
            m_cli.AddOption(*o);
        m_judge.AddTo(m_cli);
    }

    // Only parses; no value is checked until Read.
    bool Parse(const QStringList& args, QString& error) { return m_cli.Parse(args, error); }
    const CommandLine& Cli() const { return m_cli; }

    // The values, by the rules oxidesk-decode applies to the same options.
    bool Read(StationProfile& out, QString& error) {
        // Read relies on a successful Parse of this same parser.
        const QCommandLineParser& p = m_cli.Parser();
        // The judging options are read first, so a bad judging value is reported before the
        // profile's own options are looked at.
        if (!m_judge.Read(p, error)) return false;
        // A JUnit file per bench makes no sense: each unit's record goes to
        // the results store.
        if (!m_judge.JUnitPath().empty()) {
            error = QStringLiteral("junit is not a station option");
            return false;
        }
        out.judge = m_judge.Config();
        if (p.isSet(m_seconds)) {
            bool ok = false;
            const double s = p.value(m_seconds).toDouble(&ok);
            if (!ok || !std::isfinite(s) || s <= 0.0) {
                error = QStringLiteral("seconds needs a number of seconds above 0, got '%1'")
                            .arg(p.value(m_seconds));
                return false;
            }
            out.seconds = s;
        }
        if (p.isSet(m_port)) {
            bool ok = false;
            // Base 10 only, so "0x1" is refused. After the range check the value fits in uint8_t:
            // "256" is refused, "3" becomes 3.
            const uint n = p.value(m_port).toUInt(&ok, 10);
            if (!ok || n < 1 || n > 255) {
                error = QStringLiteral("port needs a number from 1 to 255, got '%1'")
                            .arg(p.value(m_port));
                return false;
            }
            out.port = static_cast<uint8_t>(n);
        }
        // The three text options share one rule: a value that is empty after trimming, as in
        // "--station=" or a value of blanks only, is refused.
        for (const auto& [option, target] :
             {std::pair{&m_station, &out.station}, std::pair{&m_results, &out.results},
              std::pair{&m_recordDir, &out.recordDir}}) {
            if (!p.isSet(*option)) continue;
            *target = p.value(*option).trimmed();
            if (target->isEmpty()) {
                // Each of these options has one name, so this is "station", "results" or
                // "record-dir".
                error = QStringLiteral("%1 needs a value").arg(option->names().constLast());
                return false;
            }
            // The station's name is printed in every table, as the tools'
            // --station is: one printable line of at most 64 characters.
            std::string why;
            // ValidateDut's own reason in `why` is dropped for a message about the station.
            if (option == &m_station && !results::ValidateDut(target->toStdString(), why)) {
                error = QStringLiteral("station must be printable text of 1 to 64 characters");
                return false;
            }
        }
        // Only "~" alone or a leading "~/" is expanded: "~/runs" becomes the home directory plus
        // "/runs", while "~bench/runs" stays as written.
        if (out.recordDir == QLatin1String("~") || out.recordDir.startsWith(QLatin1String("~/")))
            out.recordDir = QDir::homePath() + out.recordDir.mid(1);
        return true;
    }

  private:
    CommandLine m_cli;
    QCommandLineOption m_seconds;
    QCommandLineOption m_port;
    QCommandLineOption m_station;
    QCommandLineOption m_results;
    QCommandLineOption m_recordDir;
    JudgeOptions m_judge;
};

// The parser speaks of "--name"; a profile has no dashes.
QString ProfileWords(QString message) {
    // "unknown option '--foo'" becomes "unknown option 'foo'". The dashes go only at the start or
    // after a quote or space, so a value such as "a--b" keeps its own.
    static const QRegularExpression dashes(QStringLiteral("(^|[' ])--([a-z])"));
    message.replace(dashes, QStringLiteral("\\1\\2"));
    return message;
}

// One meaningful profile line, kept so that later checks can report it by number and text.
struct Line {
    int number = 0;
    QString text;      // as written, for messages
    QString argument;  // "--name=value" or "--name"
    QString name;
};

// "expect hr=72±3   # the band" -> name "expect", value "hr=72±3". A '#'
// starts a comment at the start of a line or after a blank, so that a value
// such as a URL's fragment keeps its own.
bool SplitLine(const QString& raw, Line& line, QString& error) {
    // The '#' must start the line or follow whitespace; that whitespace goes with the comment.
    static const QRegularExpression comment(QStringLiteral("(^|\\s)#.*$"));
    QString text = raw;
    text.remove(comment);
    text = text.trimmed();
    // A blank or comment-only line returns true with `line.argument` left empty, which the caller
    // skips.
    if (text.isEmpty()) return true;
    // Name and value split at the first whitespace and the value keeps its inner blanks: "station
    // Bench 3" gives name "station" and value "Bench 3".
    const qsizetype blank = text.indexOf(QRegularExpression(QStringLiteral("\\s")));
    line.name = blank < 0 ? text : text.left(blank);
    const QString value = blank < 0 ? QString() : text.mid(blank + 1).trimmed();
    // Dashes, short letters and the programs' own -h/-V are the command
    // line's business, not a profile's.
    static const QRegularExpression name(QStringLiteral("^[a-z][a-z-]+$"));
    // The pattern needs a lowercase letter followed by at least one more letter or dash, so "p",
    // "Port" and "--port" are refused as unknown.
    if (!name.match(line.name).hasMatch() || line.name == QLatin1String("help") ||
        line.name == QLatin1String("version") || line.name == QLatin1String("junit")) {
        error = QStringLiteral("unknown option '%1'").arg(line.name);
        return false;
    }
    // A line without a value, such as "no-hangup", becomes "--no-hangup"; "seconds 30" becomes
    // "--seconds=30".
    line.argument = QStringLiteral("--") + line.name;
    if (blank >= 0) line.argument += QLatin1Char('=') + value;
    return true;
}

}  // namespace

// On any failure `out` stays as it was; only its name and path are read, since the caller may
// already have set them.
bool ParseStationProfile(const QString& text, const QString& source, StationProfile& out,
                         QString& error) {
    std::vector<Line> lines;
    // A trailing '\r' is removed per line below, for text that was not read in text mode.
    const QStringList raw = text.split(QLatin1Char('\n'));
    const auto refuse = [&](int number, const QString& lineText, const QString& why) {
        // Gives "bench3.profile:4: 'expect hr=abc': why", with the line trimmed.
        error =
            QStringLiteral("%1:%2: '%3': %4").arg(source).arg(number).arg(lineText.trimmed(), why);
        return false;
    };
    for (qsizetype i = 0; i < raw.size(); ++i) {
        QString lineText = raw[i];
        if (lineText.endsWith(QLatin1Char('\r'))) lineText.chop(1);
        Line line;
        line.number = static_cast<int>(i + 1);
        line.text = lineText;
        QString why;
        if (!SplitLine(lineText, line, why)) return refuse(line.number, lineText, why);
        if (line.argument.isEmpty()) continue;
        // Each line alone first, so that a refusal names its line.
        ProfileOptions alone;
        StationProfile scratch;
        // A fresh ProfileOptions for each line checks that argument alone; `scratch` only takes
        // the values and is thrown away.
        if (!alone.Parse({QStringLiteral("oxidesk"), line.argument}, why)) {
            // The parser names the whole argument it was given.
            if (why.startsWith(QLatin1String("unrecognized option")))
                why = QStringLiteral("unknown option '%1'").arg(line.name);
            // For a line "foo 1" the message becomes "unknown option 'foo'" instead of naming the
            // whole "--foo=1".
            return refuse(line.number, lineText, ProfileWords(why));
        }
        if (!alone.Read(scratch, why)) return refuse(line.number, lineText, ProfileWords(why));
        lines.push_back(std::move(line));
    }

    // Then all of them, as one command line: repeats and the values together.
    QStringList args{QStringLiteral("oxidesk")};
    // Arguments follow the file's order.
    for (const Line& line : lines) args << line.argument;
    ProfileOptions all;
    QString why;
    // A failure here belongs to no single line, so only the source is named.
    if (!all.Parse(args, why)) {
        error = source + QStringLiteral(": ") + ProfileWords(why);
        return false;
    }
    if (const std::optional<QString> repeated = all.Cli().RepeatedOption()) {
        const Line* second = nullptr;
        int seen = 0;
        for (const Line& line : lines) {
            if (line.name == *repeated && ++seen == 2) second = &line;
        }
        if (second != nullptr)
            return refuse(second->number, second->text,
                          QStringLiteral("%1 given more than once").arg(*repeated));
    }
    // A fresh profile keeps `out` untouched on failure; only the name and path set by the caller
    // carry over.
    StationProfile profile;
    profile.name = out.name;
    profile.path = out.path;
    if (!all.Read(profile, why)) {
        error = source + QStringLiteral(": ") + ProfileWords(why);
        return false;
    }
    // Read refuses a given seconds of 0 or less, so 0 here can only mean there was no seconds
    // line.
    if (profile.seconds <= 0) {
        error = source + QStringLiteral(": no 'seconds' line: how long each unit runs");
        return false;
    }
    if (!profile.judge.Any()) {
        error = source + QStringLiteral(
                             ": no expectation: a station judges each unit by expect, status, "
                             "min-frames, max-drop-rate, max-silence or no-hangup lines");
        return false;
    }
    // A profile without record-dir gets DefaultRecordDir's path, so the station never runs with an
    // empty directory.
    if (profile.recordDir.isEmpty()) profile.recordDir = DefaultRecordDir();
    out = std::move(profile);
    return true;
}

bool LoadStationProfile(const QString& path, StationProfile& out, QString& error) {
    QFile file(path);
    // Text mode turns CRLF into LF as the file is read.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    const QFileInfo info(path);
    StationProfile profile;
    profile.path = info.absoluteFilePath();
    // The name drops only the last extension: "bench3.profile" gives "bench3" and "a.b.profile"
    // gives "a.b".
    profile.name = info.completeBaseName();
    // Messages name the file without its directory.
    if (!ParseStationProfile(QString::fromUtf8(bytes), info.fileName(), profile, error))
        return false;
    out = std::move(profile);
    return true;
}

QString DefaultRecordDir() {
    // A relative XDG_DATA_HOME is ignored, as the XDG base-directory rules require: an unset value
    // and "data" both lead to "$HOME/.local/share/oxidesk/runs".
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/oxidesk/runs");
}
