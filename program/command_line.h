#pragma once
// The command-line conventions every OXIDESK program shares, after GNU:
//
//   -h, --help      the help on standard output, exit 0;
//   -V, --version   "prog (OXIDESK) 1.0.0.1" and the build, exit 0;
//   bad usage       "prog: unrecognized option '--bogus'" (or the program's
//                   own one-line reason) and "Try 'prog --help' for more
//                   information." on standard error, exit 2.
//
// Short options are compacted as GNU's are: -n5 and -qn 5 both work. The
// programs add their own options to Parser() and keep every rule about
// their values; this piece owns only what they all say alike.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <optional>

inline constexpr int kExitUsage = 2;

class CommandLine {
  public:
    // program: the bare name in usage lines and messages ("oxidesk-sim").
    CommandLine(const char* program, const QString& description);

    // The program's options, positional arguments and values.
    QCommandLineParser& Parser() { return m_parser; }
    const QCommandLineParser& Parser() const { return m_parser; }
    // A repeatable option (--expect A --expect B) is never reported by
    // RepeatedOption().
    void AddOption(const QCommandLineOption& option, bool repeatable = false);

    // Parses args (args[0] is the program). Returns false with the reason in
    // GNU wording ("unrecognized option '--bogus'") on bad usage.
    bool Parse(const QStringList& args, QString& error);

    // Parse, then handle what ends the run here: --help and --version print
    // and give 0, bad usage prints the two lines and gives 2. Nothing when
    // the program goes on.
    std::optional<int> Process(const QStringList& args);

    bool HelpRequested() const { return m_parser.isSet(m_help); }
    bool VersionRequested() const { return m_parser.isSet(m_version); }

    // The help with the bare program name in its usage line.
    QString HelpText() const;
    int PrintHelp() const;
    int PrintVersion() const;

    // The long name of an option given more than once, by any of its names
    // (-p 3 --port 4), or nothing. A repeated option would otherwise take its
    // last value silently.
    std::optional<QString> RepeatedOption() const;

    // "prog: message" and the pointer to --help on standard error; gives 2.
    int UsageError(const QString& message) const;
    static int UsageError(const char* program, const QString& message);

  private:
    QString DescribeParseError(const QStringList& args) const;
    const QCommandLineOption* Find(const QString& name) const;

    const char* m_program;
    QCommandLineParser m_parser;
    QCommandLineOption m_help;
    QCommandLineOption m_version;
    QList<QCommandLineOption> m_options;
    QList<QCommandLineOption> m_repeatable;
};
