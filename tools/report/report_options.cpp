/*
 * Builds oxidesk-report's command line on the shared CommandLine helper and turns what it parses
 * into ReportOptions and JudgeOptions. The help text is the description, the judge, station and
 * reference groups' help and the exit codes, joined in that order. The program's own options are
 * registered first, then each group adds its own, and all are in place before Process runs.
 * ParseReportOptions returns an exit code when the run should end there and nothing when the
 * caller goes on. Its own checks run before the groups' Read calls, so a group's error is reported
 * only once the picture options are valid.
 */
#include "report_options.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <initializer_list>
#include <utility>

#include "command_line.h"

namespace {

// The same name heads the help and every usage error.
constexpr const char* kProgram = "oxidesk-report";

const char* const kDescription =
    "Reads a recorded session from FILE (standard input when FILE is '-' or absent)\n"
    "and writes its summary as a table on standard output. The input is either a\n"
    "session stream, JSON Lines or CSV as oxidesk-decode --format and the window's\n"
    "recordings write it (told apart by its first line), or a raw capture of module\n"
    "bytes (oxidesk-decode --raw-out, oxidesk-sim --stdout), decoded through the\n"
    "monitor's own framer and decoder. A raw capture carries no clock: its frame k\n"
    "is placed at k x 2.865 ms, one frame's time at the line rate (11 bytes of 10\n"
    "bits at 38400 baud). A stream without its summary line (a recording cut\n"
    "short) is summed up from its lines; a last line cut off (the input ends\n"
    "without a line end) is left out (--require-complete fails it instead). Any\n"
    "other damaged line, a line or CSV record longer than 1 MiB, and records out\n"
    "of order (the header not first, t going back or beyond ten years, anything\n"
    "after the summary) make the input malformed, and the error names the line.\n"
    "An input that is neither a session stream nor a plausible capture (empty, a\n"
    "known other format such as a JUnit file, a picture or a program, or frames\n"
    "in less than a quarter of its first 64 KiB) is refused (exit 1) and nothing\n"
    "is written.\n"
    "\n"
    "--png and --svg draw the session: heart rate and SpO2 over time with the\n"
    "expected bands shaded, the status as coloured bands, silences and hang-ups\n"
    "marked, and the plethysmogram around the worst moment. The input is read once\n"
    "and never held whole, so a day-long capture needs no more memory than a\n"
    "minute's.\n"
    "\n";

// Appended last to the help text; the two leading line ends set it apart from the group help
// before it.
const char* const kExitCodes =
    "\n\nExit status:\n"
    "  0  read to its end; every expectation met (or none given)\n"
    "  1  the input cannot be read, is malformed or no session at all, or an output\n"
    "     cannot be written (outputs are checked before the input is read, and\n"
    "     are written whole or not at all)\n"
    "  2  bad usage\n"
    "  3  an expectation failed";

// The caller returns this value unchanged as the program's exit code.
int UsageError(const QString& what) {
    return CommandLine::UsageError(kProgram, what);
}

}  // namespace

std::optional<int> ParseReportOptions(const QStringList& args, ReportOptions& options,
                                      JudgeOptions& judge) {
    // -h, -V and the wording of bad usage are every program's.
    CommandLine cli(kProgram, QString::fromUtf8(kDescription) +
                                  QString::fromUtf8(JudgeOptions::HelpText()) +
                                  QString::fromUtf8(StationOptions::HelpText()) +
                                  QString::fromUtf8(ReferenceOptions::HelpText()) +
                                  QString::fromUtf8(kExitCodes));
    QCommandLineParser& parser = cli.Parser();
    const QCommandLineOption raw(QStringLiteral("raw"),
                                 QStringLiteral("Read FILE as a raw capture whatever it begins "
                                                "with."));
    const QCommandLineOption png(QStringLiteral("png"),
                                 QStringLiteral("Draw the session picture into <FILE> (PNG)."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption svg(QStringLiteral("svg"),
                                 QStringLiteral("Draw the session picture into <FILE> (SVG)."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption size(
        QStringLiteral("size"),
        QStringLiteral("Size of the picture in pixels, <W>x<H> (default 1200x860)."),
        QStringLiteral("WxH"));
    // Registered before the groups add theirs; every option must be in the parser before Process
    // reads args.
    for (const auto* o : {&raw, &png, &svg, &size}) cli.AddOption(*o);
    judge.AddTo(cli);
    options.station.AddTo(cli);
    options.reference.AddTo(cli);
    parser.addPositionalArgument(QStringLiteral("FILE"),
                                 QStringLiteral("A session stream or a raw capture; '-' or "
                                                "nothing reads standard input."),
                                 QStringLiteral("[FILE|-]"));
    // Help, version and the helper's own usage errors end the run here, before any value below is
    // looked at.
    if (const std::optional<int> exitCode = cli.Process(args)) return exitCode;
    // A repeated option would silently take its last value; say so instead.
    if (const std::optional<QString> name = cli.RepeatedOption())
        return UsageError(QStringLiteral("--%1 given more than once").arg(*name));
    // No FILE leaves the default "-" from ReportOptions, which reads standard input.
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        return UsageError(QStringLiteral("expected at most one FILE, got %1").arg(files.size()));
    }
    if (!files.isEmpty()) options.file = files.front();
    // An option given an empty value (such as --png=) is refused here; an empty png or svg path
    // would otherwise read later as no picture at all.
    for (const auto* o : {&png, &svg, &size}) {
        if (parser.isSet(*o) && parser.value(*o).isEmpty()) {
            return UsageError(QStringLiteral("--%1 needs a value").arg(o->names().front()));
        }
    }
    // A picture is written in the format its option names; a name that says
    // another format would mislead whoever opens it.
    for (const auto& [o, suffix] :
         {std::pair{&png, QStringLiteral("png")}, std::pair{&svg, QStringLiteral("svg")}}) {
        // The suffix compare ignores case, so 'out.PNG' passes --png, a name with no suffix
        // passes, and 'out.jpg' given to --png is refused.
        const QString ext = QFileInfo(parser.value(*o)).suffix();
        if (parser.isSet(*o) && !ext.isEmpty() && ext.compare(suffix, Qt::CaseInsensitive) != 0) {
            return UsageError(
                QStringLiteral("--%1 writes %2; '%3' names a .%4 file")
                    .arg(o->names().front(), suffix.toUpper(), parser.value(*o), ext));
        }
    }
    // An unset option's value is empty, and an empty png or svg path means that picture is not
    // drawn.
    options.raw = parser.isSet(raw);
    options.png = parser.value(png);
    options.svg = parser.value(svg);
    if (parser.isSet(size)) {
        // '1200x860' splits into two parts; a capital X gives one part and '1x2x3' gives three,
        // and both fail because okW and okH stay false.
        const QStringList wh = parser.value(size).split(QLatin1Char('x'));
        bool okW = false;
        bool okH = false;
        const int w = wh.size() == 2 ? wh[0].toInt(&okW) : 0;
        const int h = wh.size() == 2 ? wh[1].toInt(&okH) : 0;
        // Both bounds are inclusive: 400x400 and 8000x8000 pass, 399x600 is refused.
        if (!okW || !okH || w < 400 || h < 400 || w > 8000 || h > 8000) {
            return UsageError(QStringLiteral("--size needs WxH, each 400..8000, got '%1'")
                                  .arg(parser.value(size)));
        }
        // Left alone when --size is absent, so the 1200x860 default from ReportOptions holds.
        options.size = QSize(w, h);
    }
    // Shared by the three Read calls; the first group that fails ends the run with its message.
    QString error;
    if (!judge.Read(parser, error)) return UsageError(error);
    if (!options.station.Read(parser, error)) return UsageError(error);
    if (!options.reference.Read(parser, error)) return UsageError(error);
    return std::nullopt;
}
