/*
 * Builds the expectation options shared by the judging programs and registers them on a
 * CommandLine. After parsing, it turns their values into a session::ExpectationConfig plus a JUnit
 * path. The calls go in this order: AddTo before parsing, Read after it, OutputProblem before the
 * run, and Conclude at the end, which prints the verdict line and writes the JUnit file
 * atomically. JUnitInfoFor gathers the suite name, port properties, timestamp and host name for
 * that file. Read builds a fresh config and commits it only at its end, so a failed Read leaves
 * the previous configuration and JUnit path in place.
 */
#include "judge_options.h"

#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

#include "session/atomic_file.h"

namespace {

// A value name makes the option take an argument, and without one it is a flag. Names are Latin-1,
// while the help is UTF-8 because it contains "±".
QCommandLineOption Option(const char* name, const char* help, const char* value = nullptr) {
    return value != nullptr
               ? QCommandLineOption(QString::fromLatin1(name), QString::fromUtf8(help),
                                    QString::fromLatin1(value))
               : QCommandLineOption(QString::fromLatin1(name), QString::fromUtf8(help));
}

}  // namespace

// Every option here has a single long name, so names().constFirst() and constLast() are the same
// string.
JudgeOptions::JudgeOptions()
    : m_expect(Option("expect",
                      "Expect a figure in a band after the settle time: hr=72±2 (or hr=72+-2), "
                      "spo2=98±1, hr=60..100. May be given more than once.",
                      "FIGURE=BAND")),
      m_status(Option("status",
                      "Expect a share of the judged time in a status: Measuring>=95%, "
                      "Motion<=5%. May be given more than once.",
                      "RULE")),
      m_settle(
          Option("settle", "Readings in the first <S> seconds are not judged (default 5).", "S")),
      m_maxInvalid(Option("max-invalid",
                          "Allow up to <P> percent of the judged frames to show \"---\" or "
                          "blanks in an expected figure (default 0).",
                          "P")),
      m_minFrames(Option("min-frames", "Expect at least <N> decoded frames.", "N")),
      m_maxDropRate(Option("max-drop-rate",
                           "Allow up to <P> percent of frames dropped by the framer, counted "
                           "against the bytes received (11 bytes a frame).",
                           "P")),
      m_maxSilence(Option("max-silence", "Allow no silence longer than <S> seconds.", "S")),
      m_noHangup(Option("no-hangup", "Expect the device never to hang up.")),
      m_maxHangup(Option("max-hangup",
                         "Allow hang-ups the device comes back from within <S> seconds; a "
                         "longer one fails the link (default: any it comes back from).",
                         "S")),
      m_requireComplete(Option("require-complete",
                               "Fail a recording that has no summary line (cut short: its "
                               "program was killed, its disk filled) or that is a raw capture, "
                               "instead of judging what it holds.")),
      m_junit(Option("junit",
                     "Also write the verdict as JUnit XML to <FILE>, one testcase per "
                     "expectation.",
                     "FILE")) {}

const char* JudgeOptions::HelpText() {
    return "Expectations (--expect, --status, --max-invalid, --min-frames, --max-drop-rate,\n"
           "--max-silence, --no-hangup) end the run with a verdict line: PASS, or FAIL with\n"
           "each failed expectation, the time it first failed and its worst value. Figure\n"
           "bands are inclusive and judge every frame after the settle time that shows a\n"
           "figure; frames showing \"---\" or blanks there count against --max-invalid.\n"
           "Status shares count each frame's status until the next frame, as the summary\n"
           "does. The drop rate is the framer's dropped frames per 11 bytes received, in\n"
           "percent. Link expectations (silences, hang-ups, drops, frames) cover the whole\n"
           "run. The link is judged in every verdict (testcase \"link\"): a run that ends\n"
           "with its device gone (hung up, not back by the end) fails, however it ended,\n"
           "and so does a hang-up longer than --max-hangup. A run with no frames fails\n"
           "(\"no frames\"). A run that cannot be judged (the port never opened, an output\n"
           "failed) ends with \"ERROR: ...\" and exit status 1, never with a verdict on\n"
           "the module; the JUnit file then holds an error testcase. Outputs (--junit\n"
           "and the pictures) are checked before the run starts and are written whole\n"
           "or not at all. oxidesk-decode writes the\n"
           "verdict to standard error after its summary line, oxidesk-report to standard\n"
           "output after its table; times are seconds since the session's start (for\n"
           "oxidesk-decode reading a FILE, the time it was read).";
}

void JudgeOptions::AddTo(CommandLine& cli) const {
    for (const QCommandLineOption* o :
         {&m_expect, &m_status, &m_settle, &m_maxInvalid, &m_minFrames, &m_maxDropRate,
          &m_maxSilence, &m_noHangup, &m_maxHangup, &m_requireComplete, &m_junit}) {
        // Repeatable() goes by the last name, so --expect and --status land in CommandLine's
        // repeatable list and never trip RepeatedOption.
        cli.AddOption(*o, Repeatable(o->names().constLast()));
    }
}

bool JudgeOptions::Read(const QCommandLineParser& parser, QString& error) {
    session::ExpectationConfig c;
    std::string why;
    // Values are parsed in the order given. The first bad one ends Read with its reason prefixed
    // by the option's name, and nothing is committed.
    for (const QString& v : parser.values(m_expect)) {
        session::FigureExpectation e;
        if (!session::ParseFigureExpectation(v.toStdString(), e, why)) {
            error = QStringLiteral("--expect: ") + QString::fromStdString(why);
            return false;
        }
        c.figures.push_back(std::move(e));
    }
    for (const QString& v : parser.values(m_status)) {
        session::StatusExpectation e;
        if (!session::ParseStatusExpectation(v.toStdString(), e, why)) {
            error = QStringLiteral("--status: ") + QString::fromStdString(why);
            return false;
        }
        c.statuses.push_back(std::move(e));
    }
    // Options that take one value: a repeat would silently win.
    for (const QCommandLineOption* o :
         {&m_settle, &m_maxInvalid, &m_minFrames, &m_maxDropRate, &m_maxSilence, &m_maxHangup,
          &m_junit}) {
        // values() has one entry per occurrence, so "--settle 3 --settle 4" fails here before any
        // value is parsed. The flags --no-hangup and --require-complete are not checked.
        if (parser.values(*o).size() > 1) {
            error = QStringLiteral("--%1 given more than once").arg(o->names().constFirst());
            return false;
        }
    }
    // An unset option succeeds and leaves out untouched, so the defaults in c survive. A
    // percentage that parses must also be at most 100, so "--max-invalid 150" gives "--max-invalid
    // needs a percentage from 0 to 100, got '150'".
    const auto number = [&](const QCommandLineOption& o, bool percent, double& out) {
        if (!parser.isSet(o)) return true;
        if (session::ParseNonNegative(parser.value(o).toStdString(), percent, out) &&
            (!percent || out <= 100)) {
            return true;
        }
        error = percent ? QStringLiteral("--%1 needs a percentage from 0 to 100, got '%2'")
                              .arg(o.names().constFirst(), parser.value(o))
                        : QStringLiteral("--%1 needs a number of seconds (0 or more), got '%2'")
                              .arg(o.names().constFirst(), parser.value(o));
        return false;
    };
    if (!number(m_settle, false, c.settleSeconds)) return false;
    if (!number(m_maxInvalid, true, c.maxInvalidPercent)) return false;
    // Whether --max-invalid was given is recorded apart from its value, so an explicit 0 can be
    // told from an option never given.
    c.maxInvalidGiven = parser.isSet(m_maxInvalid);
    // The value goes through a local and is stored only when the option is set, so an unset option
    // leaves the config's own default.
    if (parser.isSet(m_maxDropRate)) {
        double p = 0;
        if (!number(m_maxDropRate, true, p)) return false;
        c.maxDropRatePercent = p;
    }
    if (parser.isSet(m_maxSilence)) {
        double s = 0;
        if (!number(m_maxSilence, false, s)) return false;
        c.maxSilenceSeconds = s;
    }
    if (parser.isSet(m_minFrames)) {
        bool ok = false;
        // Parsed in base 10; any text that is not a whole number sets ok to false and is refused.
        const qulonglong n = parser.value(m_minFrames).toULongLong(&ok, 10);
        if (!ok) {
            error = QStringLiteral("--min-frames needs a whole number, got '%1'")
                        .arg(parser.value(m_minFrames));
            return false;
        }
        c.minFrames = n;
    }
    c.noHangup = parser.isSet(m_noHangup);
    if (parser.isSet(m_maxHangup)) {
        double sec = 0;
        if (!number(m_maxHangup, false, sec)) return false;
        c.maxHangupSeconds = sec;
    }
    // c starts fresh, so a RequireComplete() call made before Read is carried over here. A call
    // made after Read sets m_config directly, so either order works.
    c.requireComplete = parser.isSet(m_requireComplete) || m_config.requireComplete;
    if (parser.isSet(m_junit)) {
        // An empty "--junit=" is refused here, not when the file would be written.
        if (parser.value(m_junit).isEmpty()) {
            error = QStringLiteral("--junit needs a file name");
            return false;
        }
        // encodeName gives the path in the local file-name encoding for the std::string file
        // functions.
        m_junitPath = QFile::encodeName(parser.value(m_junit)).toStdString();
    }
    m_config = std::move(c);
    return true;
}

std::string JudgeOptions::OutputProblem() const {
    // An empty string means no problem; with no JUnit file there is nothing to check.
    if (m_junitPath.empty()) return {};
    return session::OutputPathProblem(m_junitPath);
}

int JudgeOptions::Conclude(const session::Verdict& verdict, const session::JUnitInfo& info,
                           std::FILE* out, const char* program) const {
    std::fprintf(out, "%s\n", verdict.Line().c_str());
    // The verdict line is flushed first, so it is shown even when the JUnit write then fails.
    std::fflush(out);
    if (!m_junitPath.empty()) {
        // Whole or absent: a CI server never parses half a file.
        std::string error;
        if (!session::WriteFileAtomically(m_junitPath, session::JUnitXml(verdict, info), error)) {
            // A failed write replaces the verdict's exit code with session::kExitError, whether
            // the verdict passed or failed.
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return session::kExitError;
        }
    }
    return verdict.ExitCode();
}

bool JudgeOptions::Repeatable(const QString& name) {
    return name == QStringLiteral("expect") || name == QStringLiteral("status");
}

session::JUnitInfo JudgeOptions::JUnitInfoFor(const char* program,
                                              const std::optional<session::SessionHeader>& header,
                                              const std::string& input, const std::string& unit) {
    session::JUnitInfo info;
    std::string port;
    // The header's COM name is preferred, then its device. With no header, an empty port or "-",
    // the input's file name after its last '/' is used, so "/tmp/run/a.rec" gives "a.rec".
    if (header) port = !header->com.empty() ? header->com : header->device;
    if (port.empty() || port == "-") {
        port = input;
        if (const size_t slash = port.rfind('/'); slash != std::string::npos) port.erase(0, slash + 1);
    }
    session::NameSuiteFor(info, program, port, unit);
    // The unit goes into the suite name above and, when given, also into a property of its own.
    if (!unit.empty()) info.properties.emplace_back("unit", unit);
    if (header) {
        info.timestamp = header->start;
        if (!header->com.empty()) info.properties.emplace_back("com", header->com);
        if (!header->device.empty()) info.properties.emplace_back("device", header->device);
        if (!header->byId.empty()) info.properties.emplace_back("by_id", header->byId);
    }
    if (!input.empty()) info.properties.emplace_back("input", input);
    char host[256] = {};
    // The buffer is zeroed and one byte short is passed, so the name stays terminated even if it
    // is cut short; on failure hostname is left unset.
    if (::gethostname(host, sizeof host - 1) == 0) info.hostname = host;
    return info;
}
