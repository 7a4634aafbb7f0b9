// oxidesk-results: the test records of a station or a floor, listed, shown,
// summed up as yield, exported, and the station's outbox forwarded.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "command_line.h"
#include "results/record_format.h"
#include "results/result_store.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIo = 1;
constexpr const char* kProgram = "oxidesk-results";

const char* const kDescription =
    "Reads the test records that oxidesk-decode, oxidesk-report and the window keep\n"
    "for every run given a unit's id (--dut). COMMAND is one of:\n"
    "\n"
    "  list    the records, newest first (--dut, --station, --outcome, --since,\n"
    "          --until, --limit; --format table, json or csv)\n"
    "  show    UUID, or every record of --dut, whole: measurements, limits, files\n"
    "  yield   units tested, first-pass yield (the unit's first record passed),\n"
    "          final yield (its newest record passed) and retests, in all or\n"
    "          --by station, day or operator, for units first tested between\n"
    "          --since and --until; only judged records (PASS, FAIL) count\n"
    "  export  whole records for other systems (--format json, csv or junit)\n"
    "  sync    forward the station's outbox (records a server could not take)\n"
    "\n"
    "The store is --results URL: a path or sqlite:PATH (default\n"
    "$XDG_DATA_HOME/oxidesk/results.sqlite, created on first use) or a PostgreSQL\n"
    "URI, postgresql://[user@]host[:port]/dbname (passwords belong in ~/.pgpass).\n"
    "Dates are YYYY-MM-DD (a whole UTC day) or YYYY-MM-DDTHH:MM:SS; times are UTC.";

const char* const kExitCodes =
    "\n\nExit status:\n"
    "  0  done (sync: the outbox is empty)\n"
    "  1  the store cannot be read or written, the server refused, a record asked\n"
    "     for is not there, or records remain in the outbox\n"
    "  2  bad usage";

// Every usage mistake found while parsing goes through here, so each message carries the program's
// name. The exit code comes from CommandLine, not from the two constants above.
int UsageError(const QString& what) { return CommandLine::UsageError(kProgram, what); }

// The parsed command line. filter holds only the options that were given, and its other fields
// keep their defaults. uuid is set only by "show UUID". by stays All unless --by was given.
struct Options {
    std::string command;
    std::string uuid;
    std::string url;
    std::string format;
    results::RecordFilter filter;
    results::YieldBy by = results::YieldBy::All;
};

// The results library takes std::string, so each Qt string is turned into UTF-8 here.
std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// Returns nullopt once o is filled and the program should go on, or else the exit code to return
// at once. That code is either what cli.Process gave or a usage error. The checks run in this
// order: repeated options, the command name, the options the command allows, the count of
// positional words, and then each value.
std::optional<int> ParseOptions(const QStringList& args, Options& o) {
    CommandLine cli(kProgram, QString::fromUtf8(kDescription) + QString::fromUtf8(kExitCodes));
    QCommandLineParser& parser = cli.Parser();
    const auto option = [](const char* name, const char* help, const char* value) {
        return QCommandLineOption(QString::fromLatin1(name), QString::fromUtf8(help),
                                  QString::fromLatin1(value));
    };
    const QCommandLineOption results = option("results", "The store (see above).", "URL");
    const QCommandLineOption dut = option("dut", "Only the records of the unit <ID>.", "ID");
    const QCommandLineOption station = option("station", "Only the records of station <S>.", "S");
    const QCommandLineOption outcome =
        option("outcome", "Only records with outcome <O>: PASS, FAIL, ERROR or ABORTED.", "O");
    const QCommandLineOption since = option("since", "From <DATE> on.", "DATE");
    const QCommandLineOption until = option("until", "Up to <DATE>, that day included.", "DATE");
    const QCommandLineOption limit = option("limit", "At most <N> records.", "N");
    const QCommandLineOption format =
        option("format", "table, json or csv (list, yield); json, csv or junit (export).", "F");
    const QCommandLineOption by = option("by", "yield per station, day or operator.", "KEY");
    // This list does two jobs: it registers the options and drives the check of each command's
    // options below. An option registered but left out of it would escape that check.
    const std::vector<const QCommandLineOption*> all = {&results, &dut,   &station, &outcome, &since,
                                                        &until,   &limit, &format,  &by};
    for (const auto* opt : all) cli.AddOption(*opt);
    parser.addPositionalArgument(QStringLiteral("COMMAND"),
                                 QStringLiteral("list, show, yield, export or sync."),
                                 QStringLiteral("COMMAND [UUID]"));
    if (const std::optional<int> code = cli.Process(args)) return code;
    if (const std::optional<QString> name = cli.RepeatedOption())
        return UsageError(QStringLiteral("--%1 given more than once").arg(*name));

    const QStringList words = parser.positionalArguments();
    if (words.isEmpty()) return UsageError(QStringLiteral("no command given"));
    o.command = Utf8(words.front());
    // Which options each command takes: anything else is a mistake worth
    // saying, not an option quietly ignored.
    static const std::map<std::string, std::vector<std::string>> kAllowed = {
        {"list", {"results", "dut", "station", "outcome", "since", "until", "limit", "format"}},
        {"show", {"results", "dut"}},
        {"yield", {"results", "since", "until", "by", "format"}},
        {"export", {"results", "dut", "station", "outcome", "since", "until", "limit", "format"}},
        {"sync", {}},
    };
    const auto allowed = kAllowed.find(o.command);
    if (allowed == kAllowed.end())
        return UsageError(QStringLiteral("unknown command '%1'").arg(words.front()));
    // Each option that was set is looked up by its first name in the command's list. For example,
    // "list --by day" stops here with "--by is not an option of 'list'", and sync refuses every
    // option.
    for (const auto* opt : all) {
        const std::string name = Utf8(opt->names().front());
        if (!parser.isSet(*opt)) continue;
        if (std::find(allowed->second.begin(), allowed->second.end(), name) ==
            allowed->second.end())
            return UsageError(QStringLiteral("--%1 is not an option of '%2'")
                                  .arg(opt->names().front(), words.front()));
    }
    // show takes exactly one of a UUID word or --dut. "show X" sets uuid. "show --dut A" leaves
    // uuid empty, so main lists that unit's records. Both together, or neither, is an error. Every
    // other command refuses a second word.
    if (o.command == "show") {
        if (words.size() == 2 && !parser.isSet(dut)) {
            o.uuid = Utf8(words[1]);
        } else if (!(words.size() == 1 && parser.isSet(dut))) {
            return UsageError(QStringLiteral("show needs a UUID or --dut ID"));
        }
    } else if (words.size() > 1) {
        return UsageError(QStringLiteral("unexpected '%1'").arg(words[1]));
    }

    // Without --results this is an empty string, and it goes to OpenStore unchanged.
    o.url = Utf8(parser.value(results));
    if (parser.isSet(dut)) {
        std::string error;
        const std::string id = Utf8(parser.value(dut));
        if (!results::ValidateDut(id, error))
            return UsageError(QStringLiteral("--dut: %1").arg(QString::fromStdString(error)));
        o.filter.dut = id;
    }
    if (parser.isSet(station)) o.filter.station = Utf8(parser.value(station));
    if (parser.isSet(outcome)) {
        o.filter.outcome = results::OutcomeFromName(Utf8(parser.value(outcome)));
        if (!o.filter.outcome)
            return UsageError(QStringLiteral("--outcome needs PASS, FAIL, ERROR or ABORTED, got '%1'")
                                  .arg(parser.value(outcome)));
    }
    // The pattern checks only the shape of the text. It also takes minutes without seconds, up to
    // three fractional digits and a trailing Z. It never checks that a month or day exists, so
    // 0000-99-99 passes.
    static const QRegularExpression kDate(QStringLiteral(
        R"(^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?Z?)?$)"));
    // since and until share one check by pairing each option with the filter field it fills. The
    // text is stored as given, for the store to read.
    for (const auto& [opt, slot] :
         {std::pair{&since, &o.filter.since}, std::pair{&until, &o.filter.until}}) {
        if (!parser.isSet(*opt)) continue;
        if (!kDate.match(parser.value(*opt)).hasMatch())
            return UsageError(QStringLiteral("--%1 needs YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, got '%2'")
                                  .arg(opt->names().front(), parser.value(*opt)));
        *slot = Utf8(parser.value(*opt));
    }
    if (parser.isSet(limit)) {
        bool ok = false;
        // Text that is not a whole number fails the conversion, and zero is refused as well, so a
        // limit that is set is always at least 1.
        const qulonglong n = parser.value(limit).toULongLong(&ok);
        if (!ok || n == 0)
            return UsageError(QStringLiteral("--limit needs a positive whole number, got '%1'")
                                  .arg(parser.value(limit)));
        o.filter.limit = n;
    }
    if (parser.isSet(by)) {
        const QString key = parser.value(by);
        if (key == QStringLiteral("station"))
            o.by = results::YieldBy::Station;
        else if (key == QStringLiteral("day"))
            o.by = results::YieldBy::Day;
        else if (key == QStringLiteral("operator"))
            o.by = results::YieldBy::Operator;
        else
            return UsageError(QStringLiteral("--by needs station, day or operator, got '%1'").arg(key));
    }
    // The default is picked before the check below, so it always passes: json for export, table
    // for the rest. show takes no --format, so it keeps table.
    o.format = parser.isSet(format) ? Utf8(parser.value(format))
                                    : (o.command == "export" ? "json" : "table");
    const bool exporting = o.command == "export";
    if (exporting ? (o.format != "json" && o.format != "csv" && o.format != "junit")
                  : (o.format != "table" && o.format != "json" && o.format != "csv"))
        return UsageError(QStringLiteral("--format needs %1, got '%2'")
                              .arg(exporting ? QStringLiteral("json, csv or junit")
                                             : QStringLiteral("table, json or csv"),
                                   QString::fromStdString(o.format)));
    return std::nullopt;
}

// Reports a store, server or lookup failure on standard error and gives exit status 1.
int Fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return kExitIo;
}

// The flush makes a failed write, such as one to a full disk, end in status 1 here instead of
// going unnoticed. errno is read straight after fflush so that nothing else changes it first.
int Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0)
        return Fail(std::string("cannot write the output: ") + std::strerror(errno));
    return kExitOk;
}

// Status is 1 whenever records remain, even if some were forwarded: "3 forwarded, 2 waiting" still
// fails. When it succeeds, Write("") only flushes, so a failed write of the count line is still
// reported.
int Sync() {
    results::SyncReport report;
    std::string error;
    if (!results::SyncOutbox(report, error)) return Fail(error);
    std::printf("%llu forwarded, %llu waiting\n", static_cast<unsigned long long>(report.forwarded),
                static_cast<unsigned long long>(report.remaining));
    if (report.remaining != 0) return Fail(report.note.empty() ? "records remain" : report.note);
    return Write("");
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    Options o;
    if (const std::optional<int> code = ParseOptions(QCoreApplication::arguments(), o)) return *code;
    // sync takes no options, so it returns before any store is opened from the URL.
    if (o.command == "sync") return Sync();

    std::string error;
    // A null pointer means the store could not be opened, and error then holds the reason.
    const std::unique_ptr<results::ResultStore> store = results::OpenStore(o.url, error);
    if (!store) return Fail(error);

    if (o.command == "yield") {
        std::vector<results::YieldRow> rows;
        if (!store->Yield(o.by, o.filter, rows, error)) return Fail(store->Describe() + ": " + error);
        return Write(o.format == "json"  ? results::YieldJson(rows, o.by)
                     : o.format == "csv" ? results::YieldCsv(rows, o.by)
                                         : results::YieldTable(rows, o.by));
    }

    std::vector<results::TestRecord> records;
    // show with a UUID reads that one record. A UUID that is not in the store is a failure with
    // status 1, not empty output.
    if (o.command == "show" && !o.uuid.empty()) {
        std::optional<results::TestRecord> record;
        if (!store->Get(o.uuid, record, error)) return Fail(store->Describe() + ": " + error);
        if (!record) return Fail("no record " + o.uuid + " in " + store->Describe());
        return Write(results::RecordText(*record));
    }
    // Only list in table or csv form passes false to List here. show, export and list with json
    // all pass true.
    const bool whole = o.command != "list" || o.format == "json";
    if (!store->List(o.filter, whole, records, error)) return Fail(store->Describe() + ": " + error);
    if (o.command == "show") {
        // filter.dut holds a value here, because show without a UUID requires --dut. The records
        // are joined with one extra newline between them.
        if (records.empty()) return Fail("no record of unit " + *o.filter.dut);
        std::string text;
        for (const results::TestRecord& r : records) text += (text.empty() ? "" : "\n") + results::RecordText(r);
        return Write(text);
    }
    // Only list and export get this far. Each has its own allowed formats, so junit can come only
    // from export and table only from list.
    if (o.format == "json") return Write(results::RecordsJson(records));
    if (o.format == "csv") return Write(results::RecordsCsv(records));
    if (o.format == "junit") return Write(results::RecordsJUnit(records));
    return Write(results::RecordsTable(records));
}
