#include "sim_options.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace {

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
    "Exit codes: 0 done or stopped by a signal (also when the reader of standard output\n"
    "goes away), 1 runtime error (port in use, no pseudo-terminal, unreadable capture),\n"
    "2 bad usage.";

bool ParseUnsigned(const QString& text, uint64_t lo, uint64_t hi, uint64_t& out) {
    const std::string s = text.toStdString();
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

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
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        text += line + "\n";
    }
    text += "Every scenario loops until --frames or --seconds ends the run.\n";
    return text;
}

bool ParseSimOptions(const QStringList& args, SimOptions& o, std::string& error) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
    const QCommandLineOption version("version", "Show the version and exit.");
    const QCommandLineOption port("port", "Register as COM<N>, 1..255 (default 1).", "N");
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
        "frames", "Stop after K frames (with --replay: K complete frames of the capture).", "K");
    const QCommandLineOption seconds(
        "seconds", "Stop after S seconds of stream (silences and unplugs count).", "S");
    const QCommandLineOption replay("replay",
                                    "Send the bytes of a capture (oxidesk-decode --raw-out), at "
                                    "the line rate or at --rate frames (x11 bytes) per second.",
                                    "FILE");
    const QCommandLineOption loop("loop", "With --replay: start the capture again at its end.");
    const QCommandLineOption toStdout("stdout", "Write the bytes to standard output instead.");
    const QCommandLineOption quiet({"q", "quiet"}, "Print nothing but errors.");
    for (const auto* opt : {&help, &version, &port, &scenario, &list, &hr, &spo2, &signal, &gain,
                            &rate, &lineRate, &seed, &frames, &seconds, &replay, &loop, &toStdout,
                            &quiet}) {
        parser.addOption(*opt);
    }

    if (!parser.parse(args)) {
        // Qt's texts end with a full stop; ours are one line without.
        error = parser.errorText().toStdString();
        while (!error.empty() && (error.back() == '.' || error.back() == '\n')) error.pop_back();
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        error = "unexpected argument '" + parser.positionalArguments().first().toStdString() + "'";
        return false;
    }
    // A repeated option would silently take its last value; say so instead.
    for (const QString& name : parser.optionNames()) {
        if (parser.optionNames().count(name) > 1) {
            error = "--" + name.toStdString() + " given more than once";
            return false;
        }
    }
    if (parser.isSet(help)) {
        o.action = SimOptions::Action::Help;
        o.helpText = parser.helpText().toStdString();
        return true;
    }
    if (parser.isSet(version)) {
        o.action = SimOptions::Action::Version;
        return true;
    }
    if (parser.isSet(list)) {
        o.action = SimOptions::Action::ListScenarios;
        return true;
    }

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
    if (!unsignedOpt(seed, 0, UINT64_MAX, o.seed)) return false;
    if (parser.isSet(frames)) {
        v = 0;
        if (!unsignedOpt(frames, 1, UINT64_MAX, v)) return false;
        o.frames = v;
    }
    if (!decimalOpt(rate, 0.1, 349.0, "from 0.1 to 349", o.rate)) return false;
    if (!decimalOpt(seconds, 0.001, 1e9, "of seconds above 0", o.seconds)) return false;

    o.lineRate = parser.isSet(lineRate);
    o.loop = parser.isSet(loop);
    o.toStdout = parser.isSet(toStdout);
    o.quiet = parser.isSet(quiet);
    if (parser.isSet(scenario)) {
        const std::string name = parser.value(scenario).toStdString();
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

    if (o.rate && o.lineRate) {
        error = "--rate and --line-rate exclude each other";
        return false;
    }
    if (o.toStdout && parser.isSet(port)) {
        error = "--port and --stdout exclude each other";
        return false;
    }
    if (!o.replayPath.empty()) {
        for (const auto* opt : {&scenario, &hr, &spo2, &signal, &gain, &seed}) {
            if (parser.isSet(*opt)) {
                error = "--" + opt->names().last().toStdString() +
                        " does not apply to --replay, which sends the capture as it is";
                return false;
            }
        }
    } else if (o.loop) {
        error = "--loop applies to --replay only (scenarios always loop)";
        return false;
    }
    return true;
}
