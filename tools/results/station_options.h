#pragma once
// The options that make a judged run of oxidesk-decode or oxidesk-report a
// stored test record (--dut, --station, --operator, --results), in one place
// for both, and the end of such a run: the record kept, or one line that
// says why it was not.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <cstdio>
#include <optional>
#include <string>

#include "command_line.h"
#include "results/result_store.h"
#include "results/test_record.h"
#include "session/expectations.h"

class StationOptions {
  public:
    StationOptions();

    void AddTo(CommandLine& cli) const;
    // Returns false with a one-line reason on bad usage (an id that is
    // empty, too long or holds control characters).
    bool Read(const QCommandLineParser& parser, QString& error);

    // A unit's id was given: the run is stored.
    bool Storing() const { return !m_identity.dut.empty(); }
    const results::UnitIdentity& Identity() const { return m_identity; }
    const std::string& Url() const { return m_url; }

    // The paragraph for --help.
    static const char* HelpText();

    // What a tool knows at the end of a run, for its record.
    struct RunEnd {
        const char* program = "";
        std::optional<session::SessionHeader> header;  // none when the run never started
        std::string port;    // for a run that never started
        std::string device;  // for a run that never started
        std::optional<session::Verdict> verdict;
        const session::ExpectationConfig* config = nullptr;
        std::optional<session::SessionSummary> summary;
        bool failed = false;   // input, output or port error, device lost
        bool aborted = false;  // a signal stopped it
        std::string reason;
        bool judgedAfterwards = false;
        std::string streamPath;   // files the run wrote or read, to be hashed
        std::string capturePath;
    };
    results::TestRecord RecordOf(const RunEnd& end) const;

    // Keeps the finished record and writes one line to `out` saying where
    // ("oxidesk-decode: record 3f2c... (PASS) stored in sqlite:...", or
    // "... waits in the outbox: ..."). Returns 0, or 1 with the reason on
    // standard error when it was kept nowhere.
    int Store(results::TestRecord record, std::FILE* out, const char* program) const;

  private:
    QCommandLineOption m_dut;
    QCommandLineOption m_station;
    QCommandLineOption m_operator;
    QCommandLineOption m_results;

    results::UnitIdentity m_identity;
    std::string m_url;
};
