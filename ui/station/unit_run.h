#pragma once
// CUnitRun: one unit's run at a station, judged from the bytes the window's
// link delivered since the run started. It decodes them afresh (its own
// batch decoder with its own counters, from zero), records them as
// a session stream beside a raw capture, and judges the records with the
// session evaluator: what oxidesk-decode does with the same bytes and the
// same expectations (the same batch decoder, the same recorder hand-over). The window's own display
// goes on with its own decoder.
//
// Standard C++ only; one thread (the window's) drives it. The writer behind
// it has a thread of its own, which only reports a failure.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/batch_decoder.h"
#include "monitor/decoder.h"
#include "session/expectations.h"
#include "session/record.h"

namespace session {
class SessionRecorder;
class SessionWriter;
}  // namespace session

class CUnitRun {
  public:
    // One expectation as the strip shows it while the unit runs.
    enum class RowState : uint8_t { Waiting, Holding, Failed, Passed };
    struct Row {
        std::string name;    // the verdict's name: "hr=72±3", "status Measuring>=95%"
        std::string figure;  // what it stands at now: "73", "97.2%", "0 hang-ups"
        RowState state = RowState::Waiting;
    };

    CUnitRun(session::ExpectationConfig config, double seconds);
    ~CUnitRun();
    CUnitRun(const CUnitRun&) = delete;
    CUnitRun& operator=(const CUnitRun&) = delete;

    // Creates the stream and the capture (empty paths: none) and starts the
    // session's clock. False with the reason when a file cannot be made; the
    // run still starts and judges, without files.
    bool Start(session::SessionHeader header, const std::string& streamPath,
               const std::string& capturePath, std::string& error);

    // One batch of the link, as it arrived.
    void OnBytes(const uint8_t* data, size_t size);
    // Opened, Closed, HangUp, Reopened.
    void OnLinkEvent(session::EventKind kind, const std::string& device);

    double Elapsed() const;
    double Seconds() const { return m_seconds; }
    bool TimeIsUp() const { return Elapsed() >= m_seconds; }
    // The writer failed (a full disk, a vanished directory); from any thread.
    bool WriteFailed() const { return m_writeFailed.load(); }
    std::string WriteError() const;

    // The expectations as they stand now.
    std::vector<Row> Rows() const;

    struct Result {
        session::Verdict verdict;
        session::SessionSummary summary;
        bool filesWritten = false;  // both files whole (false when there were none)
        std::string writeError;
    };
    // Writes the closing lines, closes the files and judges. Once.
    Result Finish();

    const session::ExpectationConfig& Config() const { return m_config; }
    const session::SessionHeader& Header() const { return m_header; }

  private:
    class Judge;

    session::ExpectationConfig m_config;
    double m_seconds;
    session::SessionHeader m_header;
    std::unique_ptr<session::SessionWriter> m_writer;
    std::unique_ptr<Judge> m_judge;
    std::unique_ptr<session::SessionRecorder> m_recorder;
    std::atomic<bool> m_writeFailed{false};
    bool m_finished = false;
    std::optional<Result> m_result;

    CBatchDecoder m_decoder;  // counters of its own, from zero; 40 kB: kept off the stack
};

// "PASS", or the failed expectation that failed first (those without a time,
// such as "no frames", before all others) and when: for the strip's verdict.
struct FirstFailure {
    std::string name;
    std::optional<double> t;
};
std::optional<FirstFailure> FirstFailed(const session::Verdict& verdict);
