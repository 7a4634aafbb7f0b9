#pragma once
// The accuracy options oxidesk-decode and oxidesk-report share: a reference
// sequence to judge the readings against, and the limits on the result.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <optional>

#include "command_line.h"
#include "session/accuracy.h"

class ReferenceOptions {
  public:
    ReferenceOptions();

    // Adds --reference, --reference-start, --plateau-settle, --max-arms,
    // --max-bias and --max-missing.
    void AddTo(CommandLine& cli) const;

    // Reads them back after parsing and loads the sequence. Returns false
    // with a one-line reason on bad usage (an unreadable or malformed
    // sequence included: the station's set-up is wrong, not the module).
    bool Read(const QCommandLineParser& parser, QString& error);

    bool Given() const { return m_config.has_value(); }
    // Whether the accuracy ends the run with a verdict.
    bool Judging() const { return m_config && m_config->Any(); }
    const std::optional<session::AccuracyConfig>& Config() const { return m_config; }

    static const char* HelpText();

  private:
    QCommandLineOption m_reference;
    QCommandLineOption m_start;
    QCommandLineOption m_settle;
    QCommandLineOption m_maxArms;
    QCommandLineOption m_maxBias;
    QCommandLineOption m_maxMissing;

    std::optional<session::AccuracyConfig> m_config;
};
