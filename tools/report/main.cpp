// oxidesk-report: reads a recorded session (a session stream or a raw
// capture) once, front to back, and writes its summary, the verdict on the
// expectations given, JUnit XML and a picture.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "command_line.h"
#include "judge_options.h"
#include "session/atomic_file.h"
#include "session/expectations.h"
#include "session/input_check.h"
#include "session/session_reader.h"
#include "session/summary_table.h"
#include "session_picture.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIo = 1;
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

const char* const kExitCodes =
    "\n\nExit status:\n"
    "  0  read to its end; every expectation met (or none given)\n"
    "  1  the input cannot be read, is malformed or no session at all, or an output\n"
    "     cannot be written (outputs are checked before the input is read, and\n"
    "     are written whole or not at all)\n"
    "  2  bad usage\n"
    "  3  an expectation failed";

int UsageError(const QString& what) {
    return CommandLine::UsageError(kProgram, what);
}

// Under runuser, cron or a service XDG_RUNTIME_DIR is unset and Qt says so
// on every run; the report needs no runtime directory.
QtMessageHandler g_previousHandler = nullptr;
void QuietRuntimeDirWarning(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (msg.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
    if (g_previousHandler != nullptr) g_previousHandler(type, context, msg);
}

// Hands every record to everyone that wants it, in stream order.
class Fanout : public session::RecordHandler {
  public:
    Fanout(session::Evaluator* evaluator, SessionPicture* picture)
        : m_evaluator(evaluator), m_picture(picture) {}

    void OnHeader(const session::SessionHeader& header) override {
        if (!header_) header_ = header;
    }
    void OnFrame(const session::FrameRecord& frame) override {
        if (m_evaluator != nullptr) m_evaluator->Add(frame);
        if (m_picture != nullptr) m_picture->Add(frame);
    }
    void OnEvent(const session::EventRecord& event) override {
        if (m_evaluator != nullptr) m_evaluator->Add(event);
        if (m_picture != nullptr) m_picture->Add(event);
    }
    void OnSummary(const session::SessionSummary& summary) override {
        summary_ = summary;
        if (m_picture != nullptr) m_picture->Finish(summary);
    }

    std::optional<session::SessionHeader> header_;
    session::SessionSummary summary_;

  private:
    session::Evaluator* m_evaluator;
    SessionPicture* m_picture;
};

struct Options {
    QString file = QStringLiteral("-");
    bool raw = false;
    QString png;
    QString svg;
    QSize size{1200, 860};
};

std::optional<int> ParseOptions(const QStringList& args, Options& options, JudgeOptions& judge) {
    // -h, -V and the wording of bad usage are every program's.
    CommandLine cli(kProgram, QString::fromUtf8(kDescription) +
                                  QString::fromUtf8(JudgeOptions::HelpText()) +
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
    for (const auto* o : {&raw, &png, &svg, &size}) cli.AddOption(*o);
    judge.AddTo(cli);
    parser.addPositionalArgument(QStringLiteral("FILE"),
                                 QStringLiteral("A session stream or a raw capture; '-' or "
                                                "nothing reads standard input."),
                                 QStringLiteral("[FILE|-]"));
    if (const std::optional<int> exitCode = cli.Process(args)) return exitCode;
    // A repeated option would silently take its last value; say so instead.
    if (const std::optional<QString> name = cli.RepeatedOption())
        return UsageError(QStringLiteral("--%1 given more than once").arg(*name));
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        return UsageError(QStringLiteral("expected at most one FILE, got %1").arg(files.size()));
    }
    if (!files.isEmpty()) options.file = files.front();
    for (const auto* o : {&png, &svg, &size}) {
        if (parser.isSet(*o) && parser.value(*o).isEmpty()) {
            return UsageError(QStringLiteral("--%1 needs a value").arg(o->names().front()));
        }
    }
    // A picture is written in the format its option names; a name that says
    // another format would mislead whoever opens it.
    for (const auto& [o, suffix] : {std::pair{&png, QStringLiteral("png")},
                                    std::pair{&svg, QStringLiteral("svg")}}) {
        const QString ext = QFileInfo(parser.value(*o)).suffix();
        if (parser.isSet(*o) && !ext.isEmpty() && ext.compare(suffix, Qt::CaseInsensitive) != 0) {
            return UsageError(QStringLiteral("--%1 writes %2; '%3' names a .%4 file")
                                  .arg(o->names().front(), suffix.toUpper(), parser.value(*o), ext));
        }
    }
    options.raw = parser.isSet(raw);
    options.png = parser.value(png);
    options.svg = parser.value(svg);
    if (parser.isSet(size)) {
        const QStringList wh = parser.value(size).split(QLatin1Char('x'));
        bool okW = false;
        bool okH = false;
        const int w = wh.size() == 2 ? wh[0].toInt(&okW) : 0;
        const int h = wh.size() == 2 ? wh[1].toInt(&okH) : 0;
        if (!okW || !okH || w < 400 || h < 400 || w > 8000 || h > 8000) {
            return UsageError(QStringLiteral("--size needs WxH, each 400..8000, got '%1'")
                                  .arg(parser.value(size)));
        }
        options.size = QSize(w, h);
    }
    QString error;
    if (!judge.Read(parser, error)) return UsageError(error);
    return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    Options options;
    JudgeOptions judge;
    // Options are parsed before the application exists: only a picture
    // needs the GUI application, and it never needs a display.
    if (const std::optional<int> code = ParseOptions(args, options, judge)) return *code;
    const bool drawing = !options.png.isEmpty() || !options.svg.isEmpty();
    g_previousHandler = qInstallMessageHandler(QuietRuntimeDirWarning);
    if (drawing && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    std::unique_ptr<QCoreApplication> app;
    if (drawing) {
        app = std::make_unique<QApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }

    // Every output is checked before the input is read.
    for (const QString& out : {options.png, options.svg}) {
        if (out.isEmpty()) continue;
        if (const std::string problem = session::OutputPathProblem(QFile::encodeName(out).toStdString());
            !problem.empty()) {
            std::fprintf(stderr, "oxidesk-report: %s\n", problem.c_str());
            return kExitIo;
        }
    }
    if (const std::string problem = judge.OutputProblem(); !problem.empty()) {
        std::fprintf(stderr, "oxidesk-report: %s\n", problem.c_str());
        return kExitIo;
    }

    const bool fromStdin = options.file == QStringLiteral("-");
    const std::string name =
        fromStdin ? std::string("standard input") : QFile::encodeName(options.file).toStdString();
    std::FILE* in = fromStdin ? stdin : std::fopen(name.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "oxidesk-report: cannot open '%s': %s\n", name.c_str(),
                     std::strerror(errno));
        return kExitIo;
    }
    if (!fromStdin && QFileInfo(options.file).isDir()) {
        std::fprintf(stderr, "oxidesk-report: cannot read '%s': %s\n", name.c_str(),
                     std::strerror(EISDIR));
        std::fclose(in);
        return kExitIo;
    }
    // Large blocks: a day's capture is hundreds of megabytes.
    std::setvbuf(in, nullptr, _IOFBF, 1 << 20);

    // The first 64 KiB tell a stream from a capture, and a capture from
    // something else altogether.
    std::string headBuf(session::kRawProbeBytes, '\0');
    const size_t headSize = std::fread(headBuf.data(), 1, headBuf.size(), in);
    const std::string_view head(headBuf.data(), headSize);
    const session::InputKind kind =
        options.raw ? session::InputKind::Raw : session::DetectInputKind(head);
    if (kind == session::InputKind::Raw && !std::ferror(in)) {
        if (const std::string problem = session::RawCaptureProblem(head); !problem.empty()) {
            std::fprintf(stderr, "oxidesk-report: %s: %s\n",
                         fromStdin ? "standard input" : ("'" + name + "'").c_str(), problem.c_str());
            if (!fromStdin) std::fclose(in);
            return kExitIo;
        }
    }

    session::Evaluator evaluator(judge.Config());
    std::unique_ptr<SessionPicture> picture;
    if (drawing) {
        picture = std::make_unique<SessionPicture>(&evaluator, judge.Config().settleSeconds);
    }
    Fanout sink(&evaluator, picture.get());
    session::ReadStats stats;
    std::string error;
    const bool ok = session::ReadSession(in, head, kind, sink, stats, error);
    if (!fromStdin) std::fclose(in);
    if (!ok) {
        std::fprintf(stderr, "oxidesk-report: %s: %s\n",
                     fromStdin ? "standard input" : ("'" + name + "'").c_str(), error.c_str());
        return kExitIo;
    }
    if (stats.lastLineDropped) {
        std::fprintf(stderr, "oxidesk-report: the last line of %s is cut short and left out\n",
                     fromStdin ? "standard input" : ("'" + name + "'").c_str());
    }

    session::SummaryTableInput table;
    table.header = sink.header_;
    table.summary = sink.summary_;
    table.cutShort = stats.cutShort && kind != session::InputKind::Raw;
    const std::string shownName = fromStdin ? std::string("standard input") : name;
    table.input = shownName + " (" + session::InputKindName(kind) +
                  (kind == session::InputKind::Raw
                       ? ", " + std::to_string(stats.bytes) + " bytes, frames at the line rate)"
                       : ", " + std::to_string(stats.lines) + " lines)");
    const std::string text = session::SummaryTable(table);
    std::fputs(text.c_str(), stdout);

    int code = kExitOk;
    std::optional<session::Verdict> verdict;
    // Complete: the stream's own summary line closed it.
    const bool complete = kind != session::InputKind::Raw && !stats.cutShort;
    if (judge.Judging()) verdict = evaluator.Finish(sink.summary_, complete);

    if (picture) {
        const QString base = QFileInfo(QString::fromStdString(shownName)).fileName();
        picture->SetTitle(QStringLiteral("%1 \u2014 %2 s, %3 frames")
                              .arg(base)
                              .arg(sink.summary_.t, 0, 'f', 1)
                              .arg(sink.summary_.frames));
        if (verdict) {
            picture->SetVerdict(QString::fromStdString(verdict->Line()), verdict->passed);
        }
        std::string why;
        if (!options.png.isEmpty() && !picture->SavePng(options.png, options.size, why)) {
            std::fprintf(stderr, "oxidesk-report: %s\n", why.c_str());
            code = kExitIo;
        }
        if (!options.svg.isEmpty() && !picture->SaveSvg(options.svg, options.size, why)) {
            std::fprintf(stderr, "oxidesk-report: %s\n", why.c_str());
            code = kExitIo;
        }
    }

    if (verdict) {
        session::JUnitInfo info =
            JudgeOptions::JUnitInfoFor("oxidesk-report", sink.header_, shownName, judge.Unit());
        info.systemOut = text;
        const int judged = judge.Conclude(*verdict, info, stdout, "oxidesk-report");
        if (code == kExitOk) code = judged;
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "oxidesk-report: cannot write the output: %s\n", std::strerror(errno));
        return kExitIo;
    }
    return code;
}
