/*
 * Turns the decode tool's command line into a DecodeOptions. The tool's own options and those of
 * the judge, station and reference groups are all registered first, and then CommandLine handles
 * help, version and bad usage. After that the checks run in a fixed order: repeated options, the
 * --list-ports mode, the choice of one input source, the numeric limits, the raw output and
 * format, and last the three groups' own values. A returned exit code ends the program;
 * std::nullopt means the filled options may be used.
 */
#include "decode_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cmath>
#include <initializer_list>

#include "command_line.h"

namespace {

// Opening part of the help text; the three option groups' help texts are appended after it when
// the CommandLine is built.
const char* const kDescription =
    "Decodes raw bytes of the pulse-oximetry module (frames of 0xFA, nine payload\n"
    "bytes, 0xFB) read from FILE, from standard input when FILE is '-' or absent,\n"
    "or live from a serial port: --port N opens COM<N> as the monitor resolves it\n"
    "(see --list-ports), --device PATH a device by its path; either is opened\n"
    "exclusively at 38400 baud 8N1 and read batch by batch exactly as the monitor\n"
    "reads it. A serial device server is reached by its address instead of a path\n"
    "(--device rfc2217://HOST:PORT for Telnet with the RFC 2217 serial options,\n"
    "tcp://HOST:PORT for raw bytes), or by a port-directory link whose target is\n"
    "such an address; a connection that closes is a hang-up, and the same address\n"
    "is connected again. A device that goes away is waited for and reopened: only the same\n"
    "device (the port-directory link re-created, or the adapter's\n"
    "/dev/serial/by-id name wherever it lands), never whatever else takes its\n"
    "number. Each hang-up and reopen is written to standard error as it happens\n"
    "(UTC time, COM name, device) and counted in the summary.\n"
    "\n"
    "It prints the run as a session stream (--format jsonl, the default: one compact\n"
    "JSON object a line; --format csv: one header row, then one row a line): a\n"
    "header (format, start time, program, COM name, device), then for every decoded\n"
    "frame a line with type \"frame\", t (seconds since the start, monotonic clock,\n"
    "to the millisecond) and the keys frame (1-based number of the decoded frame),\n"
    "wave, heart_rate, spo2, status, wave_gain, signal, arrows and beat: the texts\n"
    "exactly as the monitor's fields show them after that frame (\"---\" and three\n"
    "blanks included), wave and signal as numbers, beat true when the frame is\n"
    "sensor-ready and carries the beat bit; then hr, spo2_pct (numbers, null when\n"
    "the field shows no figure) and gain. Link events (opened, closed, hangup,\n"
    "reopened), silences longer than the watchdog's 1.1 s and frames dropped (per\n"
    "second) are lines of type \"event\"; a summary line ends the stream. The\n"
    "decoder starts from zero for each run. A summary line (bytes read, frames\n"
    "decoded, frames dropped) also goes to standard error at the end.\n"
    "\n"
    "A run ends at the end of FILE, after --count frames, after --seconds, or on\n"
    "SIGINT, SIGTERM, SIGHUP (its terminal closed) or SIGQUIT, whichever comes\n"
    "first; a live run has no end of its own, and every one of these ends it\n"
    "with its closed event, summary and verdict, its port and lock released.\n"
    "The summary is printed however it ends, also when the reader of standard\n"
    "output goes away (`oxidesk-decode ... | head -2`), which ends the run too.\n"
    "\n"
    "Exit status:\n"
    "  0  the input was read to its end, or the run was stopped (--count,\n"
    "     --seconds, SIGINT, SIGTERM, SIGHUP, SIGQUIT)\n"
    "  1  input or output error (missing or unreadable FILE, a directory, a port\n"
    "     that has no device or cannot be opened, standard output, a raw output\n"
    "     or the JUnit file that cannot be written), or, without expectations, a\n"
    "     live run that ended while its device was gone (\"device lost at TIME\")\n"
    "  2  bad usage\n"
    "  3  an expectation failed (see below), the link's included: with\n"
    "     expectations, a run that ended with its device gone fails\n\n";

// Every usage complaint below goes through here, so each one carries the program's name and
// returns the exit code CommandLine::UsageError gives.
int UsageError(const QString& what) {
    return CommandLine::UsageError("oxidesk-decode", what);
}

}  // namespace

std::optional<int> ParseDecodeOptions(DecodeOptions& options) {
    // -h, -V and the wording of bad usage are every program's.
    CommandLine cli("oxidesk-decode",
                    QString::fromUtf8(kDescription) + QString::fromUtf8(JudgeOptions::HelpText()) +
                        QString::fromUtf8(StationOptions::HelpText()) +
                        QString::fromUtf8(ReferenceOptions::HelpText()));
    QCommandLineParser& parser = cli.Parser();
    // The range 1 to 255 is not enforced by the parser; it is checked by hand after parsing.
    const QCommandLineOption port(
        {QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("Decode live from COM<N>, 1..255 (201..255 are \\\\.\\TELNET): the link "
                       "com<N> in the port directory, else the N-th serial device."),
        QStringLiteral("N"));
    const QCommandLineOption device(QStringLiteral("device"),
                                    QStringLiteral("Decode live from the serial device <PATH>, or from a serial "
                                                   "device server at rfc2217://HOST:PORT or "
                                                   "tcp://HOST:PORT."),
                                    QStringLiteral("PATH"));
    const QCommandLineOption listPorts(
        QStringLiteral("list-ports"),
        QStringLiteral("Print the ports as the monitor would resolve them now, one a line: "
                       "'COM<N> <device> <state> [<stable name> [(<vendor:product name, "
                       "serial>)]]', state being free, busy (held by another program), "
                       "dangling (a port-directory link whose device is gone), no-access or "
                       "not-a-terminal; each device is opened briefly to ask. A network port shows its "
                       "address and 'answers (<what the server acknowledged>)' or 'fails: "
                       "<reason>'. Then exit."));
    const QCommandLineOption count({QStringLiteral("n"), QStringLiteral("count")},
                                   QStringLiteral("Stop after <K> decoded frames (K >= 1)."),
                                   QStringLiteral("K"));
    const QCommandLineOption seconds(
        QStringLiteral("seconds"),
        QStringLiteral("Stop after <S> seconds (S > 0), counted from the opening of the input."),
        QStringLiteral("S"));
    const QCommandLineOption statsOnly(QStringLiteral("stats-only"),
                                       QStringLiteral("Print only the summary line, no frames."));
    const QCommandLineOption format(
        QStringLiteral("format"),
        QStringLiteral("Write the session stream as <FORMAT>: jsonl (JSON Lines, the default) "
                       "or csv."),
        QStringLiteral("FORMAT"));
    const QCommandLineOption rawOut(
        QStringLiteral("raw-out"),
        QStringLiteral("Also write every byte read, unchanged, to <FILE> (a capture to replay "
                       "later)."),
        QStringLiteral("FILE"));
    // The tool's eight options are registered through cli.AddOption, and the positional FILE goes
    // directly to the parser.
    for (const auto* option :
         {&port, &device, &listPorts, &count, &seconds, &statsOnly, &format, &rawOut}) {
        cli.AddOption(*option);
    }
    // The groups add their options before Process runs, so that their names are known when the
    // arguments are parsed.
    options.judge.AddTo(cli);
    options.station.AddTo(cli);
    options.reference.AddTo(cli);
    parser.addPositionalArgument(QStringLiteral("FILE"),
                                 QStringLiteral("Raw module bytes; '-' or nothing reads standard "
                                                "input."),
                                 QStringLiteral("[FILE|-]"));

    // A value here means help, version or a parse error was already handled, and its exit code is
    // passed on unchanged.
    if (const std::optional<int> exitCode = cli.Process(QCoreApplication::arguments()))
        return exitCode;

    // A repeated option would silently take its last value (two --port
    // options open the second port); say so instead.
    if (const std::optional<QString> name = cli.RepeatedOption())
        return UsageError(QStringLiteral("--%1 given more than once").arg(*name));

    const QStringList files = parser.positionalArguments();
    // optionNames lists each option that was given, and repeats were already rejected, so any size
    // above 1 means --list-ports came with another option.
    if (parser.isSet(listPorts)) {
        if (parser.optionNames().size() > 1 || !files.isEmpty()) {
            return UsageError(QStringLiteral("--list-ports takes no other option or FILE"));
        }
        options.source = DecodeOptions::Source::ListPorts;
        // Returns before any other check, so the rest of options stays as the caller left it.
        return std::nullopt;
    }
    if (files.size() > 1) {
        return UsageError(QStringLiteral("expected at most one FILE, got %1").arg(files.size()));
    }
    // Counts the live port, the device and a FILE; when the count is zero the source is left as it
    // was and file stays untouched, which the help text describes as reading standard input.
    const int sources =
        (parser.isSet(port) ? 1 : 0) + (parser.isSet(device) ? 1 : 0) + (files.isEmpty() ? 0 : 1);
    if (sources > 1) {
        return UsageError(QStringLiteral("--port, --device and FILE exclude each other"));
    }
    if (parser.isSet(port)) {
        bool ok = false;
        // Base 10 keeps prefixed forms from being taken as other bases; for example, "0" and "256"
        // fail the range check, and "abc" fails the conversion.
        const uint n = parser.value(port).toUInt(&ok, 10);
        if (!ok || n < 1 || n > 255) {
            return UsageError(QStringLiteral("--port needs a number from 1 to 255, got '%1'")
                                  .arg(parser.value(port)));
        }
        options.source = DecodeOptions::Source::Port;
        // The narrowing cannot lose bits, because n was just checked to be between 1 and 255.
        options.port = static_cast<uint8_t>(n);
    } else if (parser.isSet(device)) {
        // "--device=" gives an empty value, which the parser accepts; it is refused here.
        if (parser.value(device).isEmpty())
            return UsageError(QStringLiteral("--device needs a path"));
        options.source = DecodeOptions::Source::Device;
        // encodeName gives the bytes of the path in the local file-name encoding, the form the
        // device is later opened with.
        options.device = QFile::encodeName(parser.value(device)).toStdString();
    } else if (!files.isEmpty()) {
        options.file = files.front();
    }
    if (parser.isSet(count)) {
        bool ok = false;
        // An unsigned 64-bit count; zero is rejected because a run that stops after no frames
        // would be meaningless.
        const qulonglong k = parser.value(count).toULongLong(&ok, 10);
        if (!ok || k == 0) {
            return UsageError(
                QStringLiteral("--count needs a whole number of frames above 0, got '%1'")
                    .arg(parser.value(count)));
        }
        options.count = k;
    }
    if (parser.isSet(seconds)) {
        bool ok = false;
        const double s = parser.value(seconds).toDouble(&ok);
        // std::isfinite rejects the infinity and NaN a conversion can yield, so the limit is
        // always a real positive number of seconds.
        if (!ok || !std::isfinite(s) || s <= 0.0) {
            return UsageError(
                QStringLiteral("--seconds needs a number of seconds above 0, got '%1'")
                    .arg(parser.value(seconds)));
        }
        options.seconds = s;
    }
    // Only an explicitly empty value is refused here; when the option is not given, rawOut stays
    // empty further down.
    if (parser.isSet(rawOut) && parser.value(rawOut).isEmpty()) {
        return UsageError(QStringLiteral("--raw-out needs a file name"));
    }
    // Without --format, options.format keeps whatever value it already held.
    if (parser.isSet(format)) {
        const QString f = parser.value(format);
        if (f == QStringLiteral("jsonl")) {
            options.format = session::StreamFormat::JsonLines;
        } else if (f == QStringLiteral("csv")) {
            options.format = session::StreamFormat::Csv;
        } else {
            return UsageError(QStringLiteral("--format is jsonl or csv, got '%1'").arg(f));
        }
    }
    // value() of an option that was not given is an empty string, so rawOut is empty exactly when
    // no raw copy is asked for.
    options.rawOut = QFile::encodeName(parser.value(rawOut)).toStdString();
    options.statsOnly = parser.isSet(statsOnly);
    // The groups read their values in this order, and only the first error found becomes the usage
    // message.
    if (QString error; !options.judge.Read(parser, error)) return UsageError(error);
    if (QString error; !options.station.Read(parser, error)) return UsageError(error);
    if (QString error; !options.reference.Read(parser, error)) return UsageError(error);
    // Every check passed, and the caller goes on with the filled options.
    return std::nullopt;
}
