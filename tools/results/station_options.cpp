/*
 * Turns the four record options into a run's identity and store URL, and at the end of the run
 * builds and keeps its test record. AddTo registers the options, and Read, after the parser has
 * run, fills m_identity and m_url. RecordOf turns what a tool knows at the end into a record, and
 * Store finishes it and saves it. Read must come before RecordOf and Store, because both depend on
 * what it sets.
 */
#include "station_options.h"

#include "version.h"

StationOptions::StationOptions()
    : m_dut(QStringLiteral("dut"),
            QStringLiteral("Store the run as a test record of the unit <ID> (what the operator "
                           "scans or types; printable, up to 64 characters)."),
            QStringLiteral("ID")),
      m_station(QStringLiteral("station"),
                QStringLiteral("The station in the record (default: the host name)."),
                QStringLiteral("NAME")),
      m_operator(QStringLiteral("operator"),
                 QStringLiteral("The operator in the record (default: the login name)."),
                 QStringLiteral("NAME")),
      m_results(QStringLiteral("results"),
                QStringLiteral("Where records are kept: a path or sqlite:PATH, or "
                               "postgresql://host/db (default "
                               "$XDG_DATA_HOME/oxidesk/results.sqlite)."),
                QStringLiteral("URL")) {}

void StationOptions::AddTo(CommandLine& cli) const {
    for (const auto* o : {&m_dut, &m_station, &m_operator, &m_results}) cli.AddOption(*o);
}

// The state is cleared first, so a second Read never keeps an older identity or URL. Without
// --dut, giving any of the other three options is a usage error, and Storing() stays false.
bool StationOptions::Read(const QCommandLineParser& parser, QString& error) {
    const auto text = [&](const QCommandLineOption& o) {
        return parser.value(o).toUtf8().toStdString();
    };
    m_identity = {};
    m_url.clear();
    if (!parser.isSet(m_dut)) {
        for (const auto* o : {&m_station, &m_operator, &m_results}) {
            if (parser.isSet(*o)) {
                error = QStringLiteral("--%1 needs --dut").arg(o->names().front());
                return false;
            }
        }
        return true;
    }
    std::string why;
    if (!results::ValidateDut(text(m_dut), why)) {
        error = QStringLiteral("--dut: %1").arg(QString::fromStdString(why));
        return false;
    }
    m_identity.dut = text(m_dut);
    // Station and operator go through the id's validation, but they report their own message and
    // drop the reason ValidateDut gave.
    for (const auto& [option, slot] : {std::pair{&m_station, &m_identity.station},
                                       std::pair{&m_operator, &m_identity.operatorName}}) {
        if (!parser.isSet(*option)) continue;
        // The same rule as the unit's id: one printable line in every table.
        if (!results::ValidateDut(text(*option), why)) {
            error = QStringLiteral("--%1 must be printable text of 1 to 64 characters")
                        .arg(option->names().front());
            return false;
        }
        *slot = text(*option);
    }
    // m_url stays empty when --results is absent. Only an explicit empty value, such as
    // --results=, is refused.
    m_url = text(m_results);
    if (parser.isSet(m_results) && m_url.empty()) {
        error = QStringLiteral("--results needs a path or a URL");
        return false;
    }
    return true;
}

const char* StationOptions::HelpText() {
    return "Test records: given --dut ID, the run is kept as a test record of that unit: a\n"
           "UUID, the station, the operator, start and end in UTC, the program, the port\n"
           "and device, the outcome (PASS, FAIL, ERROR when the input or port failed or\n"
           "the device was lost, ABORTED when a signal stopped the run), each expectation\n"
           "with its limits, worst value and first failure, the summary, and the SHA-256\n"
           "of the files written. It goes to --results (default the station's SQLite file);\n"
           "a PostgreSQL server that cannot take it leaves it in the station's outbox\n"
           "(oxidesk-results sync). A record that cannot be kept anywhere is exit status 1.\n"
           "\n";
}

// When there is no header, one is built from what the tool knew: the program, this build's version
// number, the port and the device.
results::TestRecord StationOptions::RecordOf(const RunEnd& end) const {
    session::SessionHeader header;
    if (end.header) {
        header = *end.header;
    } else {
        header.program = end.program;
        header.version = VersionNumber();
        header.com = end.port;
        header.device = end.device;
    }
    results::TestRecord record = results::NewRecord(m_identity, header);
    record.judgedAfterwards = end.judgedAfterwards;
    // A run that never started (the port would not open) has nothing to
    // judge: an empty verdict's "no frames" would only mislead.
    const bool started = end.header.has_value() || !end.failed;
    // The outcome is decided in this order: a failure of the run outweighs
    // its verdict, and a stop by signal is told from both.
    if (started && end.verdict && end.config)
        results::AddVerdict(record, *end.verdict, *end.config,
                            end.summary.value_or(session::SessionSummary{}));
    else if (started && end.summary)
        results::SetSummary(record, *end.summary);
    // These marks are applied after the verdict and override it. A signal stop wins over a
    // failure, and a failure wins over any verdict. A run with no verdict and no failure is marked
    // as an error with "not judged".
    if (end.aborted)
        results::MarkAborted(record, end.reason.empty() ? "stopped by a signal" : end.reason);
    else if (end.failed)
        results::MarkError(record, end.reason.empty() ? "input or output error" : end.reason);
    else if (!end.verdict)
        results::MarkError(record, "not judged");
    std::string ignored;
    // A file that cannot be read back is left out of the record; the record
    // itself still counts.
    if (started && !end.streamPath.empty())
        results::AttachFile(record, results::FileRole::Stream, end.streamPath, ignored);
    // Unlike the stream file, the capture file is attached even when the run never started.
    if (!end.capturePath.empty())
        results::AttachFile(record, results::FileRole::Capture, end.capturePath, ignored);
    return record;
}

// The record is taken by value because FinishRecord changes it. A record left waiting in the
// outbox still returns 0; only a record kept nowhere returns 1.
int StationOptions::Store(results::TestRecord record, std::FILE* out, const char* program) const {
    results::FinishRecord(record);
    results::StoreReport report;
    std::string error;
    if (!results::StoreRecord(record, m_url, report, error)) {
        std::fprintf(stderr, "%s: record %s not stored: %s\n", program, record.uuid.c_str(),
                     error.c_str());
        return 1;
    }
    if (report.forwarded != 0)
        std::fprintf(out, "%s: %llu records forwarded from the outbox\n", program,
                     static_cast<unsigned long long>(report.forwarded));
    if (report.queued) {
        std::fprintf(out, "%s: record %s (%s) waits in the outbox %s: %s\n", program,
                     record.uuid.c_str(), results::OutcomeName(record.outcome),
                     report.where.c_str(), report.note.c_str());
    } else {
        std::fprintf(out, "%s: record %s (%s) stored in %s\n", program, record.uuid.c_str(),
                     results::OutcomeName(record.outcome), report.where.c_str());
    }
    // The flush puts the line on `out` before the tool goes on or exits.
    std::fflush(out);
    return 0;
}
