/*
 * Wraps QCommandLineParser so that programs share GNU-style help, version and usage-error
 * handling. The constructor registers -h/--help and -V/--version through AddOption, which also
 * records each option in one of two lists that Find and RepeatedOption search. Process runs Parse,
 * then checks help, then version, and returns an exit code only when the run should end there.
 * When parsing fails, DescribeParseError walks the arguments again to phrase the first fault in
 * GNU wording, and falls back to Qt's own error text.
 */
#include "command_line.h"

#include <cstdio>

#include "version.h"

CommandLine::CommandLine(const char* program, const QString& description)
    : m_program(program),
      m_help({QStringLiteral("h"), QStringLiteral("help")},
             QStringLiteral("Show this help and exit.")),
      m_version({QStringLiteral("V"), QStringLiteral("version")},
                QStringLiteral("Show the version and the build, and exit.")) {
    m_parser.setApplicationDescription(description);
    // Compacted mode reads "-qn5" as -q and then -n with the value 5, instead of as one word
    // option.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // Our own help and version: Qt's add a --help-all about Qt's own
    // options, which no OXIDESK program takes.
    AddOption(m_help);
    AddOption(m_version);
}

// Each option goes to the parser and to exactly one of the two lists. An option added straight
// through Parser() stays unknown to Find and RepeatedOption.
void CommandLine::AddOption(const QCommandLineOption& option, bool repeatable) {
    m_parser.addOption(option);
    (repeatable ? m_repeatable : m_options).append(option);
}

const QCommandLineOption* CommandLine::Find(const QString& name) const {
    // Non-repeatable options are searched first, then repeatable ones; the first option matching
    // by any of its names wins.
    for (const auto* list : {&m_options, &m_repeatable}) {
        for (const QCommandLineOption& option : *list) {
            if (option.names().contains(name)) return &option;
        }
    }
    return nullptr;
}

// Qt's texts drop the dashes and end with a full stop; GNU names the
// argument as given. The arguments are walked as Qt walks them to find the
// first one at fault.
QString CommandLine::DescribeParseError(const QStringList& args) const {
    // Index 0 is the program, so the walk starts at 1; a bare "--" ends option parsing, as it does
    // for Qt.
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--")) break;
        if (arg.startsWith(QLatin1String("--"))) {
            // For "--port=4", eq is 6 and name is mid(2, 4) = "port"; without '=', mid(2, -1)
            // takes the rest of the argument.
            const qsizetype eq = arg.indexOf(u'=');
            const QString name = arg.mid(2, eq < 0 ? -1 : eq - 2);
            const QCommandLineOption* option = Find(name);
            if (option == nullptr) return QStringLiteral("unrecognized option '%1'").arg(arg);
            // The message names the option without its value, so "--help=x" gives "option '--help'
            // doesn't allow an argument".
            const QString given = QStringLiteral("--") + name;
            if (option->valueName().isEmpty()) {
                if (eq >= 0)
                    return QStringLiteral("option '%1' doesn't allow an argument").arg(given);
            } else if (eq < 0) {
                // A valued long option given without '=' consumes the next argument, so the walk
                // skips that argument.
                if (i + 1 >= args.size())
                    return QStringLiteral("option '%1' requires an argument").arg(given);
                ++i;
            }
            continue;
        }
        // Plain words and a lone "-" are positional arguments and are skipped.
        if (!arg.startsWith(u'-') || arg.size() == 1) continue;
        // Each letter of a compacted group is looked up in turn. For "-qn5", q is a flag and n
        // takes the rest, "5", so the inner loop breaks; if n were the last letter, its value
        // would be the next argument.
        for (qsizetype j = 1; j < arg.size(); ++j) {
            const QString name = arg.mid(j, 1);
            const QCommandLineOption* option = Find(name);
            if (option == nullptr) return QStringLiteral("invalid option -- '%1'").arg(name);
            if (option->valueName().isEmpty()) continue;
            if (j + 1 == arg.size()) {
                if (i + 1 >= args.size())
                    return QStringLiteral("option requires an argument -- '%1'").arg(name);
                ++i;
            }
            break;
        }
    }
    // Reached when the walk finds no fault: Qt's text is trimmed, loses its full stop and starts
    // in lower case.
    QString text = m_parser.errorText().trimmed();
    if (text.endsWith(u'.')) text.chop(1);
    if (!text.isEmpty()) text[0] = text[0].toLower();
    return text;
}

bool CommandLine::Parse(const QStringList& args, QString& error) {
    if (m_parser.parse(args)) return true;
    error = DescribeParseError(args);
    return false;
}

std::optional<int> CommandLine::Process(const QStringList& args) {
    QString error;
    if (!Parse(args, error)) return UsageError(error);
    if (HelpRequested()) return PrintHelp();
    if (VersionRequested()) return PrintVersion();
    return std::nullopt;
}

QString CommandLine::HelpText() const {
    QString text = m_parser.helpText();
    // Qt names the program by the path it was started with.
    const QString usage = QStringLiteral("Usage: ");
    if (text.startsWith(usage)) {
        // This rewrites "Usage: /some/path/prog [options]". The path ends at the first space, or
        // at the first line end when that comes earlier.
        const qsizetype end = text.indexOf(u' ', usage.size());
        const qsizetype lineEnd = text.indexOf(u'\n');
        const qsizetype cut = (end < 0 || (lineEnd >= 0 && lineEnd < end)) ? lineEnd : end;
        text.replace(usage.size(), cut - usage.size(), QString::fromUtf8(m_program));
    }
    return text;
}

int CommandLine::PrintHelp() const {
    std::fputs(HelpText().toLocal8Bit().constData(), stdout);
    // A write error on standard output turns a successful help into exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int CommandLine::PrintVersion() const {
    std::fputs(VersionText(m_program).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

std::optional<QString> CommandLine::RepeatedOption() const {
    const QStringList given = m_parser.optionNames();
    for (const QCommandLineOption& option : m_options) {
        qsizetype times = 0;
        // optionNames() lists each name every time it was given, so "-p 3 --port 4" counts 2 for
        // an option named p and port. Only m_options is checked, so repeatable options never
        // count.
        for (const QString& name : given) times += option.names().contains(name) ? 1 : 0;
        if (times > 1) return option.names().constLast();
    }
    return std::nullopt;
}

int CommandLine::UsageError(const QString& message) const {
    return UsageError(m_program, message);
}

// The static form takes the program name directly and needs no instance.
int CommandLine::UsageError(const char* program, const QString& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
                 message.toLocal8Bit().constData(), program);
    return kExitUsage;
}
