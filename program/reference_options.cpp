/*
 * Defines the six accuracy options, registers them with a CommandLine, and after parsing turns
 * them into one session::AccuracyConfig held in m_config. Use them in order: construct, call AddTo
 * before the parser runs, then call Read on the parsed result. Given, Judging and Config only mean
 * something after a Read that succeeded. Read also loads the reference sequence file, so every
 * problem, from a missing --reference to a malformed row or a repeated limit, comes back as one
 * error string before the run starts.
 */
#include "reference_options.h"

#include <QFile>

// Each option takes a value, named in the help by the third argument; none of them is a plain
// flag.
ReferenceOptions::ReferenceOptions()
    : m_reference(QStringLiteral("reference"),
                  QStringLiteral("Judge the readings against the set-point sequence in <FILE> "
                                 "(CSV: seconds,spo2,hr[,label], one plateau a row)."),
                  QStringLiteral("FILE")),
      m_start(QStringLiteral("reference-start"),
              QStringLiteral("The sequence starts <S> seconds into the session (default: at "
                             "its first frame)."),
              QStringLiteral("S")),
      m_settle(QStringLiteral("plateau-settle"),
               QStringLiteral("Pair no reading in the first <S> seconds of a plateau (default "
                              "10)."),
               QStringLiteral("S")),
      m_maxArms(QStringLiteral("max-arms"),
                QStringLiteral("Expect the Arms over all pairs of a figure within a limit: "
                               "spo2=3, hr=3. May be given once per figure."),
                QStringLiteral("FIGURE=LIMIT")),
      m_maxBias(QStringLiteral("max-bias"),
                QStringLiteral("Expect the bias (mean difference) of a figure within plus or "
                               "minus a limit: spo2=1. May be given once per figure."),
                QStringLiteral("FIGURE=LIMIT")),
      m_maxMissing(QStringLiteral("max-missing"),
                   QStringLiteral("Allow up to <P> percent of a plateau's seconds without a "
                                  "reading (default: not judged; a plateau without any pair "
                                  "fails --max-arms and --max-bias anyway)."),
                   QStringLiteral("P")) {}

const char* ReferenceOptions::HelpText() {
    // Starts with two newlines so that it stands as its own paragraph after whatever text it is
    // appended to.
    return "\n\nAccuracy (--reference): in each plateau of the sequence, from --plateau-settle\n"
           "seconds after its start to its end, the reading shown at each whole second of\n"
           "the sequence is paired with the set point (difference = reading - set point);\n"
           "\"---\", blanks, a reading older than a silence (1.1 s) and seconds after the\n"
           "session's end count as missing. Per plateau and over all pairs: pairs, missing,\n"
           "bias (mean difference), SD (n - 1), Arms (root mean square of every difference)\n"
           "and the worst difference, printed as a table per figure. --max-arms, --max-bias\n"
           "and --max-missing are expectations like the others: a verdict, the exit code and\n"
           "one JUnit testcase each, with the per-plateau table in its output. A plateau\n"
           "without a single pair fails --max-arms and --max-bias of its figure. A sequence\n"
           "file that cannot be read, or has a bad row, is bad usage (exit 2), named with its\n"
           "line.";
}

void ReferenceOptions::AddTo(CommandLine& cli) const {
    cli.AddOption(m_reference);
    cli.AddOption(m_start);
    cli.AddOption(m_settle);
    cli.AddOption(m_maxArms, true);
    cli.AddOption(m_maxBias, true);
    cli.AddOption(m_maxMissing);
}

bool ReferenceOptions::Read(const QCommandLineParser& parser, QString& error) {
    const bool given = parser.isSet(m_reference);
    // Without --reference, every other accuracy option is rejected, naming the first one set in
    // the order listed: --max-arms spo2=3 alone gives "--max-arms needs --reference". With none of
    // them set, m_config is cleared so that Given reports false.
    if (!given) {
        for (const QCommandLineOption* o :
             {&m_start, &m_settle, &m_maxArms, &m_maxBias, &m_maxMissing}) {
            if (parser.isSet(*o)) {
                error = QStringLiteral("--%1 needs --reference").arg(o->names().constFirst());
                return false;
            }
        }
        m_config.reset();
        return true;
    }
    // Every failure below returns before m_config is assigned, so m_config keeps whatever an
    // earlier successful Read stored.
    session::AccuracyConfig c;
    const QString path = parser.value(m_reference);
    if (path.isEmpty()) {
        error = QStringLiteral("--reference needs a file name");
        return false;
    }
    std::string why;
    // encodeName turns the path into the local file-system encoding, so the loader gets the name
    // as the operating system spells it. The loader's reason is passed on after the option name.
    if (!session::LoadReferenceSequence(QFile::encodeName(path).toStdString(), c.sequence, why)) {
        error = QStringLiteral("--reference: ") + QString::fromStdString(why);
        return false;
    }
    // Parses one option's value into out. On failure it writes a message naming the option and its
    // unit. percent switches both the parse and the unit word, so --max-missing abc gives "needs a
    // number of percent (0 or more), got 'abc'".
    const auto number = [&](const QCommandLineOption& o, bool percent, double& out) {
        if (session::ParseNonNegative(parser.value(o).toStdString(), percent, out)) return true;
        error = QStringLiteral("--%1 needs a number of %2 (0 or more), got '%3'")
                    .arg(o.names().constFirst(),
                         percent ? QStringLiteral("percent") : QStringLiteral("seconds"),
                         parser.value(o));
        return false;
    };
    // The start is stored only when given, so an unset option leaves referenceStart as
    // AccuracyConfig sets it.
    if (parser.isSet(m_start)) {
        double s = 0;
        if (!number(m_start, false, s)) return false;
        c.referenceStart = s;
    }
    // settleSeconds is parsed in place, so when the option is absent the field keeps the value it
    // was constructed with.
    if (parser.isSet(m_settle) && !number(m_settle, false, c.settleSeconds)) return false;
    if (parser.isSet(m_maxMissing)) {
        double p = 0;
        if (!number(m_maxMissing, true, p)) return false;
        c.maxMissingPercent = p;
    }
    // Fills one slot per figure from every occurrence of a repeatable option, indexing the array
    // by the figure parsed from FIGURE=LIMIT. A second value for a slot already filled is an
    // error: spo2=3 then spo2=2 fails, while spo2=3 and hr=3 fill two slots.
    const auto limits = [&](const QCommandLineOption& o,
                            std::array<std::optional<double>, session::kAccuracyFigures>& out) {
        for (const QString& v : parser.values(o)) {
            session::AccuracyFigure f{};
            double limit = 0;
            if (!session::ParseAccuracyLimit(v.toStdString(), f, limit, why)) {
                error = QStringLiteral("--%1: %2")
                            .arg(o.names().constFirst(), QString::fromStdString(why));
                return false;
            }
            auto& slot = out[static_cast<size_t>(f)];
            if (slot) {
                error = QStringLiteral("--%1 given twice for %2")
                            .arg(o.names().constFirst(),
                                 QString::fromLatin1(session::AccuracyFigureName(f)));
                return false;
            }
            slot = limit;
        }
        return true;
    };
    // Arms limits are read before bias limits, so when both are wrong only the --max-arms error is
    // reported.
    if (!limits(m_maxArms, c.maxArms) || !limits(m_maxBias, c.maxBias)) return false;
    m_config = std::move(c);
    return true;
}
