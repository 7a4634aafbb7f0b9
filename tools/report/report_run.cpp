/*
 * Runs one report over a session stream or a raw capture. It checks every output path first, then
 * opens the input (a path, or "-" for standard input) and probes its first bytes to pick the input
 * kind. It reads the input once through a Fanout, which hands each record in order to the
 * evaluator, the optional accuracy judge and the optional picture. Afterwards it prints the
 * summary table, judges when asked, saves the images, concludes the verdict and stores a station
 * record. Each failure prints one line to stderr and returns kExitIo; otherwise the result is
 * kExitOk or the judge's code.
 */
#include "report_run.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "accuracy_picture.h"
#include "report_picture.h"
#include "session/atomic_file.h"
#include "session/expectations.h"
#include "session/input_check.h"
#include "session/session_reader.h"
#include "session/summary_table.h"

namespace {

// Hands every record to everyone that wants it, in stream order.
class Fanout : public session::RecordHandler {
  public:
    // Either pointer may be null and is checked on each record; accuracy_ is filled in from
    // outside after construction and before reading starts.
    Fanout(session::Evaluator* evaluator, ReportPicture* picture)
        : m_evaluator(evaluator), m_picture(picture) {}

    void OnHeader(const session::SessionHeader& header) override {
        // Only the first header is kept; any later header is ignored.
        if (!header_) header_ = header;
    }
    void OnFrame(const session::FrameRecord& frame) override {
        if (m_evaluator != nullptr) m_evaluator->Add(frame);
        // The accuracy judge sees frames only, never events.
        if (accuracy_) accuracy_->Add(frame);
        if (m_picture != nullptr) m_picture->Add(frame);
    }
    void OnEvent(const session::EventRecord& event) override {
        if (m_evaluator != nullptr) m_evaluator->Add(event);
        if (m_picture != nullptr) m_picture->Add(event);
    }
    void OnSummary(const session::SessionSummary& summary) override {
        // Each summary replaces the one before, and the picture is finished once for every summary
        // it receives.
        summary_ = summary;
        if (m_picture != nullptr) m_picture->Finish(summary);
    }

    // header_ stays empty if the input has no header, and summary_ keeps its defaults if no
    // summary arrives; the table and the station record use them either way.
    std::optional<session::SessionHeader> header_;
    session::SessionSummary summary_;
    std::optional<session::AccuracyJudge> accuracy_;

  private:
    session::Evaluator* m_evaluator;
    ReportPicture* m_picture;
};

}  // namespace

int RunReport(const ReportOptions& options, const JudgeOptions& judge) {
    const ReferenceOptions& reference = options.reference;
    // Every output is checked before the input is read.
    for (const QString& out : {options.png, options.svg}) {
        // An empty path means that output was not asked for.
        if (out.isEmpty()) continue;
        if (const std::string problem =
                session::OutputPathProblem(QFile::encodeName(out).toStdString());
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
    // Standard input is used as it is and is never closed here.
    std::FILE* in = fromStdin ? stdin : std::fopen(name.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "oxidesk-report: cannot open '%s': %s\n", name.c_str(),
                     std::strerror(errno));
        return kExitIo;
    }
    // Opening a directory can succeed, so a directory is refused here with the EISDIR message, and
    // the handle is closed first.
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
    // A short file or a read error leaves head shorter than kRawProbeBytes. The same bytes go to
    // ReadSession, so nothing already read is lost.
    const size_t headSize = std::fread(headBuf.data(), 1, headBuf.size(), in);
    const std::string_view head(headBuf.data(), headSize);
    const session::InputKind kind =
        options.raw ? session::InputKind::Raw : session::DetectInputKind(head);
    // The raw option forces the raw kind; the capture check runs only when the probe read raised
    // no error.
    if (kind == session::InputKind::Raw && !std::ferror(in)) {
        if (const std::string problem = session::RawCaptureProblem(head); !problem.empty()) {
            std::fprintf(stderr, "oxidesk-report: %s: %s\n",
                         fromStdin ? "standard input" : ("'" + name + "'").c_str(),
                         problem.c_str());
            if (!fromStdin) std::fclose(in);
            return kExitIo;
        }
    }

    session::Evaluator evaluator(judge.Config());
    std::unique_ptr<ReportPicture> picture;
    // The picture is built only when an image is wanted. Its evaluator pointer stays valid because
    // evaluator is declared first and so is destroyed after the picture.
    if (!options.png.isEmpty() || !options.svg.isEmpty()) {
        picture = std::make_unique<ReportPicture>(&evaluator, judge.Config().settleSeconds);
    }
    Fanout sink(&evaluator, picture.get());
    if (reference.Given()) sink.accuracy_.emplace(*reference.Config());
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

    // A record must not stand on a recording whose end is missing: its
    // summary would be a guess.
    const StationOptions& station = options.station;
    // Raw captures never have a summary line, so a cut-short raw input does not block storing.
    if (station.Storing() && stats.cutShort && kind != session::InputKind::Raw) {
        std::fprintf(stderr, "oxidesk-report: %s has no summary line (cut short); no record stored\n",
                     fromStdin ? "standard input" : ("'" + name + "'").c_str());
        return kExitIo;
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
    std::string text = session::SummaryTable(table);
    std::optional<session::AccuracyResult> accuracy;
    if (sink.accuracy_) {
        accuracy = sink.accuracy_->Finish(sink.summary_);
        text += "\n" + accuracy->Tables();
    }
    std::fputs(text.c_str(), stdout);

    int code = kExitOk;
    std::optional<session::Verdict> verdict;
    // Complete: the stream's own summary line closed it.
    const bool complete = kind != session::InputKind::Raw && !stats.cutShort;
    // The evaluator is finished only when a verdict is needed, and the accuracy results are
    // appended to that verdict.
    if (judge.Judging() || reference.Judging() || station.Storing()) {
        verdict = evaluator.Finish(sink.summary_, complete);
        if (accuracy) accuracy->AppendTo(*verdict);
    }

    if (picture) {
        // The title uses the file name without its directories. A summary with t = 125.34 and 7000
        // frames gives "name — 125.3 s, 7000 frames".
        const QString base = QFileInfo(QString::fromStdString(shownName)).fileName();
        picture->SetTitle(QStringLiteral("%1 \u2014 %2 s, %3 frames")
                              .arg(base)
                              .arg(sink.summary_.t, 0, 'f', 1)
                              .arg(sink.summary_.frames));
        if (verdict) {
            picture->SetVerdict(QString::fromStdString(verdict->Line()), verdict->passed);
        }
        // The accuracy panels are added before saving, so both image formats contain them.
        if (accuracy) AddAccuracyPanels(*picture, *accuracy, options.size.width());
        std::string why;
        // A failed write prints the message and sets kExitIo, but the other format is still tried
        // and the verdict is still concluded.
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
        // A failed image write takes precedence over the verdict's exit code.
        if (code == kExitOk) code = judged;
    }
    // If flushing fails, the table and verdict output may be incomplete, so kExitIo is returned
    // before any record is stored.
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "oxidesk-report: cannot write the output: %s\n", std::strerror(errno));
        return kExitIo;
    }
    if (station.Storing()) {
        StationOptions::RunEnd end;
        end.program = "oxidesk-report";
        end.header = sink.header_;
        end.device = shownName;
        end.verdict = verdict;
        end.config = &judge.Config();
        end.summary = sink.summary_;
        end.judgedAfterwards = true;
        // A path is recorded only for a named file: capturePath for a raw capture, streamPath for
        // a stream.
        if (!fromStdin) (kind == session::InputKind::Raw ? end.capturePath : end.streamPath) = name;
        // A failed store returns kExitIo and overrides any earlier code.
        if (station.Store(station.RecordOf(end), stdout, "oxidesk-report") != kExitOk) return kExitIo;
    }
    return code;
}
