#pragma once
// The expectation options that oxidesk-decode and oxidesk-report share, in
// one place: adding them to a command line, turning them into the
// evaluator's configuration, and ending a run with the verdict.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <cstdio>
#include <optional>
#include <string>

#include "command_line.h"
#include "session/expectations.h"
#include "session/junit.h"

class JudgeOptions {
  public:
    JudgeOptions();

    // Adds --expect, --status, --settle, --max-invalid, --min-frames,
    // --max-drop-rate, --max-silence, --no-hangup, --max-hangup,
    // --require-complete and --junit.
    void AddTo(CommandLine& cli) const;

    // Reads them back after parsing. Returns false with a one-line reason on
    // bad usage.
    bool Read(const QCommandLineParser& parser, QString& error);

    // Whether any expectation was given: the run then ends with a verdict.
    bool Judging() const { return m_config.Any(); }
    // A recording without its summary fails (--require-complete; the
    // results store's --dut turns it on as well).
    void RequireComplete() { m_config.requireComplete = true; }
    // The unit under test's id, carried in the JUnit suite's name.
    void SetUnit(std::string unit) { m_unit = std::move(unit); }
    const std::string& Unit() const { return m_unit; }
    // Before a run: "" when every output named can be written, else one
    // line saying why not.
    std::string OutputProblem() const;
    const session::ExpectationConfig& Config() const { return m_config; }
    const std::string& JUnitPath() const { return m_junitPath; }

    // Options that may be given more than once (--expect, --status).
    static bool Repeatable(const QString& name);

    // The paragraph for --help: what the expectations mean and the exit codes.
    static const char* HelpText();

    // Ends a judged run: writes the verdict line to `out`, and the JUnit
    // file when asked. Returns the exit code: 0 pass, 3 fail, 1 when the
    // JUnit file cannot be written.
    int Conclude(const session::Verdict& verdict, const session::JUnitInfo& info, std::FILE* out,
                 const char* program) const;

    // What the JUnit file says besides the verdict: the program as the
    // suite, when and where the session ran.
    // The suite is named for the unit: the program, the port (the header's
    // COM name, else its device, else the input's name) and the unit id.
    static session::JUnitInfo JUnitInfoFor(const char* program,
                                           const std::optional<session::SessionHeader>& header,
                                           const std::string& input,
                                           const std::string& unit = std::string());

  private:
    QCommandLineOption m_expect;
    QCommandLineOption m_status;
    QCommandLineOption m_settle;
    QCommandLineOption m_maxInvalid;
    QCommandLineOption m_minFrames;
    QCommandLineOption m_maxDropRate;
    QCommandLineOption m_maxSilence;
    QCommandLineOption m_noHangup;
    QCommandLineOption m_maxHangup;
    QCommandLineOption m_requireComplete;
    QCommandLineOption m_junit;

    session::ExpectationConfig m_config;
    std::string m_junitPath;
    std::string m_unit;
};
