/*
 * Turns oxidesk-sim's arguments into SimOptions and formats the scenario list. ParseSimOptions
 * registers every option on a CommandLine and parses. It returns early for help, version or the
 * list. For a run it range-checks the figures, resolves the scenario, loads a --sequence file and
 * rejects options that do not fit together. It stops at the first problem and leaves a one-line
 * message in error. Options that are not given keep the defaults already in SimOptions.
 */
#include "sim_options.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <QCommandLineOption>
#include <QCommandLineParser>

#include "command_line.h"
#include "session/reference_sequence.h"

namespace {

// Passed to CommandLine as the program's description in the help text.
const char* kDescription =
    "Stands in for the pulse-oximetry module: sends its frames on a pseudo-terminal that\n"
    "is registered as port COM<N> for the monitor (a link com<N>, or telnet for ports\n"
    "201..255, in $XDG_RUNTIME_DIR/oxidesk/, else /tmp/oxidesk-<uid>/), or on standard\n"
    "output. The link is removed again when the simulator ends (Ctrl-C, SIGTERM, --frames,\n"
    "--seconds).\n"
    "\n"
    "Pacing: frames leave at --rate per second on a monotonic clock, each at 38400 baud,\n"
    "grouped into writes like a USB serial adapter delivers them. --line-rate sends back\n"
    "to back at 38400 baud 8N1 (3840 bytes/s). With --stdout nothing is paced unless\n"
    "--rate or --line-rate is given. A full port buffer (nobody reading) never blocks the\n"
    "simulator: whole frames are dropped, as a module keeps sending to a deaf line; a\n"
    "replay instead waits for the reader, so a capture arrives complete: it starts once\n"
    "a reader has opened the port (and flushed it, as the monitor does), and never\n"
    "drops a byte; a reader that flushes its input again later is reported.\n"
    "\n"
    "--sequence plays a patient simulator's set points (CSV: seconds,spo2,hr[,label],\n"
    "one plateau a row, the file oxidesk-report --reference judges against): the true\n"
    "SpO2 and heart rate step through them, the module's figures follow over a few\n"
    "seconds (a 2 s averaging lag) and are refreshed once a second with the reading\n"
    "error --spo2-bias/--spo2-sd/--hr-bias/--hr-sd (Gaussian, default none) before\n"
    "they are rounded to whole numbers. The run ends with the sequence unless\n"
    "--seconds or --frames says otherwise. With --stdout and no --rate or\n"
    "--line-rate, frame slots come at the line rate (about 349/s) and are written at\n"
    "once: a raw capture places its frames at the line rate when read back, so the\n"
    "capture keeps the sequence's timeline and an hour takes seconds to write.\n"
    "\n"
    "Exit status:\n"
    "  0  done, or stopped by a signal (also when the reader of standard output\n"
    "     goes away)\n"
    "  1  runtime error (port in use, no pseudo-terminal, unreadable capture)\n"
    "  2  bad usage";

// The whole text must be digits: from_chars takes no sign or space, and "12x" fails because end
// stops short of the text's end. The bounds are inclusive, and out is left untouched on failure.
bool ParseUnsigned(const QString& text, uint64_t lo, uint64_t hi, uint64_t& out) {
    const std::string s = text.toStdString();
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

// Fixed format only, so "1e3" stops at 'e' and is rejected. A leading '+' is rejected too, and any
// "inf" or "nan" that from_chars reads fails the isfinite test.
bool ParseDecimal(const QString& text, double lo, double hi, double& out) {
    const std::string s = text.toStdString();
    double v = 0;
    const auto [end, ec] =
        std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
    if (!std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

// Each name is padded to column 14, and its summary is wrapped at 80 columns, with continuation
// lines indented to 14.
std::string ScenarioListText() {
    constexpr size_t kIndent = 14;
    constexpr size_t kWidth = 80;
    std::string text;
    for (const ScenarioInfo& s : Scenarios()) {
        std::string line(s.name);
        line.resize(kIndent, ' ');
        size_t col = kIndent;
        std::string_view rest = s.summary;
        while (!rest.empty()) {
            const size_t space = rest.find(' ');
            const std::string_view word = rest.substr(0, space);
            // A word moves to a new line only if the line already holds a word and a space plus
            // the word would pass 80. For example, at column 75 a 5-letter word gives 81 and
            // wraps. A first word is always placed, however long.
            if (col > kIndent && col + 1 + word.size() > kWidth) {
                text += line + "\n";
                line.assign(kIndent, ' ');
                col = kIndent;
            }
            if (col > kIndent) {
                line += ' ';
                ++col;
            }
            line += word;
            col += word.size();
            // With no space left, this was the last word and the loop ends.
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        text += line + "\n";
    }
    text += "Every scenario loops until --frames or --seconds ends the run.\n";
    return text;
}

bool ParseSimOptions(const QStringList& args, SimOptions& o, std::string& error) {
    // -h, -V and the wording of bad usage are every program's.
    CommandLine cli("oxidesk-sim", QString::fromUtf8(kDescription));
    const QCommandLineParser& parser = cli.Parser();
    const QCommandLineOption port({"p", "port"}, "Register as COM<N>, 1..255 (default 1).", "N");
    const QCommandLineOption scenario("scenario", "Scenario to play (default normal).", "NAME");
    const QCommandLineOption list("list-scenarios", "Describe the scenarios and exit.");
    const QCommandLineOption hr("hr", "Heart rate, 20..500 per minute (default 72).", "BPM");
    const QCommandLineOption spo2("spo2", "SpO2, 0..100 percent (default 98).", "PCT");
    const QCommandLineOption signal("signal", "Signal level, 0..10 (default 7).", "LEVEL");
    const QCommandLineOption gain("gain", "Wave gain, 0..99 (default 3).", "GAIN");
    const QCommandLineOption rate("rate", "Frames per second, 0.1..349 (default 100).", "FPS");
    const QCommandLineOption lineRate("line-rate",
                                      "Send back to back at 38400 baud (about 349 frames/s).");
    const QCommandLineOption seed("seed", "Seed of the random variation (default 1).", "N");
    const QCommandLineOption frames(
        {"n", "frames"}, "Stop after K frames (with --replay: K complete frames of the capture).", "K");
    const QCommandLineOption seconds(
        "seconds", "Stop after S seconds of stream (silences and unplugs count).", "S");
    const QCommandLineOption replay("replay",
                                    "Send the bytes of a capture (oxidesk-decode --raw-out), at "
                                    "the line rate or at --rate frames (x11 bytes) per second.",
                                    "FILE");
    const QCommandLineOption loop("loop", "With --replay: start the capture again at its end.");
    const QCommandLineOption toStdout("stdout", "Write the bytes to standard output instead.");
    const QCommandLineOption quiet({"q", "quiet"}, "Print nothing but errors.");
    const QCommandLineOption sequence(
        "sequence", "Step the true SpO2 and heart rate through the set points in FILE.", "FILE");
    const QCommandLineOption spo2Bias("spo2-bias", "SpO2 reading error: bias, percent.", "B");
    const QCommandLineOption spo2Sd("spo2-sd", "SpO2 reading error: standard deviation.", "S");
    const QCommandLineOption hrBias("hr-bias", "Heart-rate reading error: bias, per minute.", "B");
    const QCommandLineOption hrSd("hr-sd", "Heart-rate reading error: standard deviation.", "S");
    const QCommandLineOption spo2Floor(
        "spo2-floor", "Show \"---\" for SpO2 while the averaged value is below PCT.", "PCT");
    for (const auto* opt :
         {&port, &scenario, &list, &hr, &spo2, &signal, &gain, &rate, &lineRate, &seed, &frames,
          &seconds, &replay, &loop, &toStdout, &quiet, &sequence, &spo2Bias, &spo2Sd, &hrBias,
          &hrSd, &spo2Floor}) {
        cli.AddOption(*opt);
    }

    // Parse failures such as an unknown option come back in CommandLine's own wording.
    QString parseError;
    if (!cli.Parse(args, parseError)) {
        error = parseError.toStdString();
        return false;
    }
    // Positional arguments are refused, and only the first one is named.
    if (!parser.positionalArguments().isEmpty()) {
        error = "unexpected argument '" + parser.positionalArguments().first().toStdString() + "'";
        return false;
    }
    // A repeated option would silently take its last value; say so instead.
    if (const std::optional<QString> name = cli.RepeatedOption()) {
        error = "--" + name->toStdString() + " given more than once";
        return false;
    }
    // Help is checked before version, and version before the list. All three come after the
    // positional and repeated-option checks, so those errors still win over --help.
    if (cli.HelpRequested()) {
        o.action = SimOptions::Action::Help;
        o.helpText = cli.HelpText().toStdString();
        return true;
    }
    if (cli.VersionRequested()) {
        o.action = SimOptions::Action::Version;
        return true;
    }
    if (parser.isSet(list)) {
        o.action = SimOptions::Action::ListScenarios;
        return true;
    }

    // When the option is absent, out is untouched, so callers preload it with the default. The
    // message names the option by its last name, for example "port" for {"p","port"}. An upper
    // bound of UINT64_MAX is worded "of at least lo".
    auto unsignedOpt = [&](const QCommandLineOption& opt, uint64_t lo, uint64_t hi,
                           uint64_t& out) {
        if (!parser.isSet(opt)) return true;
        const QString v = parser.value(opt);
        if (ParseUnsigned(v, lo, hi, out)) return true;
        const std::string range = hi == UINT64_MAX ? "of at least " + std::to_string(lo)
                                                   : "from " + std::to_string(lo) + " to " +
                                                         std::to_string(hi);
        error = "--" + opt.names().last().toStdString() + " wants a whole number " + range +
                ", not '" + v.toStdString() + "'";
        return false;
    };
    // out is set only when the option is given and valid, and the caller supplies the wording of
    // the range.
    auto decimalOpt = [&](const QCommandLineOption& opt, double lo, double hi, const char* range,
                          std::optional<double>& out) {
        if (!parser.isSet(opt)) return true;
        const QString v = parser.value(opt);
        double d = 0;
        if (ParseDecimal(v, lo, hi, d)) {
            out = d;
            return true;
        }
        error = "--" + opt.names().last().toStdString() + " wants a number " + range + ", not '" +
                v.toStdString() + "'";
        return false;
    };

    // v starts as the current field, so an absent option keeps its default. The range check keeps
    // each value within its field's type, for example a port of 1..255 fits uint8_t.
    uint64_t v = 0;
    v = o.port;
    if (!unsignedOpt(port, 1, 255, v)) return false;
    o.port = static_cast<uint8_t>(v);
    v = o.heartRate;
    if (!unsignedOpt(hr, 20, 500, v)) return false;
    o.heartRate = static_cast<uint32_t>(v);
    v = o.spo2;
    if (!unsignedOpt(spo2, 0, 100, v)) return false;
    o.spo2 = static_cast<uint32_t>(v);
    v = o.signal;
    if (!unsignedOpt(signal, 0, 10, v)) return false;
    o.signal = static_cast<uint32_t>(v);
    v = o.gain;
    if (!unsignedOpt(gain, 0, 99, v)) return false;
    o.gain = static_cast<uint32_t>(v);
    // The seed is parsed straight into its 64-bit field, and 0 is allowed.
    if (!unsignedOpt(seed, 0, UINT64_MAX, o.seed)) return false;
    // --frames starts at 1, and when the option is absent the optional stays empty.
    if (parser.isSet(frames)) {
        v = 0;
        if (!unsignedOpt(frames, 1, UINT64_MAX, v)) return false;
        o.frames = v;
    }
    // --rate is stored as given. Whether it was given matters later, when it is tested against
    // --line-rate.
    if (!decimalOpt(rate, 0.1, 349.0, "from 0.1 to 349", o.rate)) return false;
    // The lower bound of 0.001 keeps a zero or negative duration out.
    if (!decimalOpt(seconds, 0.001, 1e9, "of seconds above 0", o.seconds)) return false;

    o.lineRate = parser.isSet(lineRate);
    o.loop = parser.isSet(loop);
    o.toStdout = parser.isSet(toStdout);
    o.quiet = parser.isSet(quiet);
    if (parser.isSet(scenario)) {
        const std::string name = parser.value(scenario).toStdString();
        // A name FindScenario does not know is an error. Without --scenario the pointer stays
        // null.
        o.scenario = FindScenario(name);
        if (o.scenario == nullptr) {
            error = "unknown scenario '" + name + "' (see --list-scenarios)";
            return false;
        }
    }
    if (parser.isSet(replay)) {
        // An empty name would fall back to the default scenario unnoticed.
        if (parser.value(replay).isEmpty()) {
            error = "--replay needs a file name";
            return false;
        }
        o.replayPath = parser.value(replay).toStdString();
    }

    // One leading '+' is stripped, so "+1.5" parses as 1.5. A '-' is read by from_chars itself.
    // The error text formats the bounds with %g, for example "from -100 to 100", and repeats the
    // text exactly as typed.
    const auto signedOpt = [&](const QCommandLineOption& opt, double lo, double hi, double& out) {
        if (!parser.isSet(opt)) return true;
        const QString v = parser.value(opt);
        const std::string text = v.toStdString();
        // A leading '+' reads as the sign a bias is written with.
        if (ParseDecimal(QString::fromStdString(text.rfind('+', 0) == 0 ? text.substr(1) : text),
                         lo, hi, out)) {
            return true;
        }
        char range[64];
        std::snprintf(range, sizeof range, "from %g to %g", lo, hi);
        error = "--" + opt.names().last().toStdString() + " wants a number " + range + ", not '" +
                text + "'";
        return false;
    };
    // Evaluation stops at the first bad value, so only one error is reported.
    if (!signedOpt(spo2Bias, -100, 100, o.error.spo2Bias) ||
        !signedOpt(spo2Sd, 0, 100, o.error.spo2Sd) || !signedOpt(hrBias, -500, 500, o.error.hrBias) ||
        !signedOpt(hrSd, 0, 500, o.error.hrSd)) {
        return false;
    }
    // Parsed into a local, so the field is set only when the option is given.
    if (parser.isSet(spo2Floor)) {
        double floor = 0;
        if (!signedOpt(spo2Floor, 0, 100, floor)) return false;
        o.error.spo2Floor = floor;
    }
    if (parser.isSet(sequence)) {
        o.sequencePath = parser.value(sequence).toStdString();
        session::ReferenceSequence seq;
        std::string why;
        // The empty-name check runs before loading, so the message names the option rather than a
        // file error.
        if (o.sequencePath.empty()) {
            error = "--sequence needs a file name";
            return false;
        }
        if (!session::LoadReferenceSequence(o.sequencePath, seq, why)) {
            error = "--sequence: " + why;
            return false;
        }
        // Each plateau becomes a SetPoint of seconds, SpO2 and heart rate, and any label is
        // dropped.
        for (const session::Plateau& p : seq.plateaus) o.sequence.push_back({p.seconds, p.spo2, p.hr});
        // The patient simulator's sequence is the run.
        if (!o.seconds && !o.frames) o.seconds = seq.Length();
        // Checked after loading, so a bad file is reported before a clash with --hr, --spo2 or
        // --replay.
        for (const auto* opt : {&hr, &spo2, &replay}) {
            if (parser.isSet(*opt)) {
                error = "--" + opt->names().last().toStdString() +
                        " does not apply to --sequence, whose rows set the figures";
                return false;
            }
        }
    } else {
        // Without --sequence, the reading-error options and --spo2-floor are refused rather than
        // ignored.
        for (const auto* opt : {&spo2Bias, &spo2Sd, &hrBias, &hrSd, &spo2Floor}) {
            if (parser.isSet(*opt)) {
                error = "--" + opt->names().last().toStdString() + " applies to --sequence only";
                return false;
            }
        }
    }

    // This tests whether --rate was given, not its size.
    if (o.rate && o.lineRate) {
        error = "--rate and --line-rate exclude each other";
        return false;
    }
    // isSet is used because o.port always holds a value, 1 by default.
    if (o.toStdout && parser.isSet(port)) {
        error = "--port and --stdout exclude each other";
        return false;
    }
    // A replay refuses the options that shape generated frames. --rate, --line-rate, --frames,
    // --seconds, --stdout and --loop still apply.
    if (!o.replayPath.empty()) {
        for (const auto* opt : {&scenario, &hr, &spo2, &signal, &gain, &seed}) {
            if (parser.isSet(*opt)) {
                error = "--" + opt->names().last().toStdString() +
                        " does not apply to --replay, which sends the capture as it is";
                return false;
            }
        }
    } else if (o.loop) {
        // --loop without --replay is refused rather than ignored.
        error = "--loop applies to --replay only (scenarios always loop)";
        return false;
    }
    // The action is still the default Run.
    return true;
}
