/*
 * Keeps test records in SQL through one store class that runs over either a SQLite file or a
 * PostgreSQL server behind SqlConnection, plus free functions that open stores, store a finished
 * record and drain the station's outbox. Opening a store runs Migrate, which brings the schema up
 * to kSchemaVersion before any read or write. Each Put writes the record, its measurements and the
 * yield tallies in one transaction under a per-unit lock, so Yield can sum small tally rows
 * instead of scanning records. A record a server cannot take is queued as JSON in a local SQLite
 * outbox, and Forward later replays it through Put.
 */
#include "result_store.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include "record_json.h"
#include "sql_connection.h"

namespace results {

namespace {

// Numbered migrations, applied in order at open, each in the transaction
// that records its number. A released migration is never edited: a change
// is the next number. Types are chosen to mean the same in both engines
// (flags are integers, times are ISO 8601 text in UTC, which sorts).
struct Migration {
    // Compared with the highest version in oxidesk_schema; only migrations above it are run, in
    // vector order.
    int version;
    // Run one after another inside the transaction that Migrate opened; a failing statement rolls
    // back everything Migrate did.
    std::vector<const char*> statements;
};

// Built once, on the first call, as a function-local static.
const std::vector<Migration>& Migrations() {
    static const std::vector<Migration> kMigrations = {
        {1,
         {R"(CREATE TABLE test_records (
                uuid TEXT PRIMARY KEY,
                dut TEXT NOT NULL,
                station TEXT NOT NULL,
                operator TEXT NOT NULL,
                started TEXT NOT NULL,
                ended TEXT NOT NULL,
                program TEXT NOT NULL,
                version TEXT NOT NULL,
                port TEXT NOT NULL,
                device TEXT NOT NULL,
                outcome TEXT NOT NULL,
                reason TEXT NOT NULL,
                judged_afterwards INTEGER NOT NULL,
                summary TEXT,
                stream_path TEXT,
                stream_sha256 TEXT,
                capture_path TEXT,
                capture_sha256 TEXT))",
          "CREATE INDEX test_records_dut ON test_records (dut, started)",
          "CREATE INDEX test_records_started ON test_records (started)",
          R"(CREATE TABLE measurements (
                record_uuid TEXT NOT NULL REFERENCES test_records (uuid) ON DELETE CASCADE,
                position INTEGER NOT NULL,
                name TEXT NOT NULL,
                text TEXT NOT NULL,
                unit TEXT NOT NULL,
                low DOUBLE PRECISION,
                high DOUBLE PRECISION,
                worst TEXT NOT NULL,
                mean DOUBLE PRECISION,
                first_fail_t DOUBLE PRECISION,
                outcome TEXT NOT NULL,
                PRIMARY KEY (record_uuid, position)))",
          // Yield is asked of a million records in well under a second: each
          // judged record keeps its unit's first and newest outcome here,
          // and the counts of the unit's first day, station and operator.
          R"(CREATE TABLE units (
                dut TEXT PRIMARY KEY,
                first_started TEXT NOT NULL,
                first_uuid TEXT NOT NULL,
                last_started TEXT NOT NULL,
                last_uuid TEXT NOT NULL,
                first_day TEXT NOT NULL,
                first_station TEXT NOT NULL,
                first_operator TEXT NOT NULL,
                first_passed INTEGER NOT NULL,
                final_passed INTEGER NOT NULL,
                records BIGINT NOT NULL))",
          R"(CREATE TABLE yield_counts (
                day TEXT NOT NULL,
                station TEXT NOT NULL,
                operator TEXT NOT NULL,
                units BIGINT NOT NULL,
                first_pass BIGINT NOT NULL,
                final_pass BIGINT NOT NULL,
                records BIGINT NOT NULL,
                PRIMARY KEY (day, station, operator)))",
          R"(CREATE TABLE outbox (
                uuid TEXT PRIMARY KEY,
                target TEXT NOT NULL,
                queued TEXT NOT NULL,
                record TEXT NOT NULL))"}},
    };
    return kMigrations;
}

// Column order that TryPut's values ($1..$18) and FromRow's indices (row[0]..row[17]) both rely
// on; a column added here must be added at the same position in both.
const char* kRecordColumns =
    "uuid, dut, station, operator, started, ended, program, version, port, device, outcome, "
    "reason, judged_afterwards, summary, stream_path, stream_sha256, capture_path, capture_sha256";

// A NULL column reads as an empty string.
std::string Text(const std::optional<std::string>& v) { return v.value_or(std::string()); }
// A NULL column stays absent; otherwise the text is parsed by strtod with no check of what it
// rejects.
std::optional<double> Number(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    return std::strtod(v->c_str(), nullptr);
}
// A NULL column counts as 0, which is how max(version) over an empty oxidesk_schema yields version
// 0.
uint64_t Count(const std::optional<std::string>& v) {
    return v ? std::strtoull(v->c_str(), nullptr, 10) : 0;
}
// Absent values are bound as SQL NULL, so low, high, mean and first_fail_t keep the difference
// between "none" and zero.
SqlParam Optional(const std::optional<double>& v) {
    return v ? SqlParam(*v) : SqlParam(nullptr);
}
SqlParam Optional(const std::optional<std::string>& v) {
    return v ? SqlParam(*v) : SqlParam(nullptr);
}

// The last instant a date or timestamp given as "until" still includes:
// "2026-12-13" is the whole day ('U' sorts after every "T..." of that day).
std::string UntilBound(const std::string& until) {
    // Only a 10-character date gets the suffix; a full timestamp is used as given, so the bound is
    // inclusive by plain text comparison.
    return until.size() == 10 ? until + "U" : until;
}

// Single implementation of ResultStore; m_failure keeps the kind of the last failure so that Put
// can tell a retryable conflict from any other.
class SqlStore final : public ResultStore {
  public:
    explicit SqlStore(std::unique_ptr<SqlConnection> sql) : m_sql(std::move(sql)) {}

    std::string Describe() const override { return m_sql->Describe(); }
    // Read by OpenSqlStore after a failed Migrate to pass the failure kind back to its caller.
    SqlFailure LastFailure() const { return m_failure; }

    // Called once right after the connection opens. The schema lock serializes stations opening
    // the same store at once, so only one of them creates or upgrades tables; the rest wait and
    // then find the version already recorded.
    bool Migrate(std::string& error) {
        if (!Begin(error) || !m_sql->LockKey("oxidesk schema", error)) return Abandon();
        std::vector<SqlRow> rows;
        const bool server = m_sql->IsServer();
        const char* hasSchema =
            server ? "SELECT count(*) FROM information_schema.tables "
                     "WHERE table_schema = current_schema() AND table_name = 'oxidesk_schema'"
                   : "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                     "'oxidesk_schema'";
        // The query depends on the engine: information_schema on a server, sqlite_master in a
        // file.
        if (!Exec(hasSchema, {}, &rows, error)) return Abandon();
        int current = 0;
        // No version table: either an empty store, which gets one and starts at version 0, or (for
        // SQLite only) a file holding other tables, which is refused.
        if (Count(rows.at(0).at(0)) == 0) {
            // A file with tables of its own is somebody else's: never add ours to it.
            if (!server) {
                rows.clear();
                if (!Exec("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'", {},
                          &rows, error))
                    return Abandon();
                if (Count(rows.at(0).at(0)) != 0) {
                    error = "an SQLite file of something else, not a results store";
                    m_failure = SqlFailure::NotAStore;
                    return Abandon();
                }
            }
            // Created in the same transaction, so a failure below leaves no half-made store
            // behind.
            if (!Exec("CREATE TABLE oxidesk_schema (version INTEGER PRIMARY KEY, applied TEXT NOT "
                      "NULL)",
                      {}, nullptr, error))
                return Abandon();
        } else {
            rows.clear();
            if (!Exec("SELECT max(version) FROM oxidesk_schema", {}, &rows, error)) return Abandon();
            // Example: rows with versions 1 and 2 give current 2, and only migrations numbered 3
            // and up are applied.
            current = static_cast<int>(Count(rows.at(0).at(0)));
        }
        // A store migrated by a newer build is refused rather than written with a schema this
        // build does not know.
        if (current > kSchemaVersion) {
            error = "results schema " + std::to_string(current) + " is newer than this program's " +
                    std::to_string(kSchemaVersion) + "; use a newer OXIDESK";
            m_failure = SqlFailure::NotAStore;
            return Abandon();
        }
        for (const Migration& m : Migrations()) {
            if (m.version <= current) continue;
            for (const char* statement : m.statements)
                if (!Exec(statement, {}, nullptr, error)) return Abandon();
            // Each applied number is recorded with its UTC time, so the next open skips it.
            if (!Exec("INSERT INTO oxidesk_schema (version, applied) VALUES ($1, $2)",
                      {int64_t{m.version}, UtcNow()}, nullptr, error))
                return Abandon();
        }
        return Commit(error);
    }

    // Runs TryPut at most five times (attempts 0 to 4), and repeats only while the failure kind is
    // Retry; any other failure returns at once with its error.
    bool Put(const TestRecord& record, bool& inserted, std::string& error) override {
        // A server may pick this transaction to break a deadlock with
        // another station's; it is then run again, whole.
        for (int attempt = 0;; ++attempt) {
            if (TryPut(record, inserted, error)) return true;
            if (m_failure != SqlFailure::Retry || attempt == 4) return false;
        }
    }

    // Builds one SELECT whose placeholders are numbered in the order conditions are added.
    // Example: dut and since set give " WHERE dut = $1 AND started >= $2"; a limit then becomes
    // "LIMIT $3".
    bool List(const RecordFilter& filter, bool withMeasurements, std::vector<TestRecord>& out,
              std::string& error) override {
        std::string sql = std::string("SELECT ") + kRecordColumns + " FROM test_records";
        std::vector<SqlParam> params;
        std::string where;
        auto add = [&](const char* condition, std::string value) {
            params.emplace_back(std::move(value));
            where += (where.empty() ? " WHERE " : " AND ") + std::string(condition) + " $" +
                     std::to_string(params.size());
        };
        if (filter.dut) add("dut =", *filter.dut);
        if (filter.station) add("station =", *filter.station);
        if (filter.outcome) add("outcome =", OutcomeName(*filter.outcome));
        if (filter.since) add("started >=", *filter.since);
        if (filter.until) add("started <=", UntilBound(*filter.until));
        // uuid breaks ties between records that share a start time, so the order is the same on
        // every call.
        sql += where + " ORDER BY started DESC, uuid DESC";
        if (filter.limit) {
            params.emplace_back(static_cast<int64_t>(*filter.limit));
            sql += " LIMIT $" + std::to_string(params.size());
        }
        std::vector<SqlRow> rows;
        if (!Exec(sql, params, &rows, error)) return false;
        // Measurements are read one record at a time after the list; a failure there returns false
        // with out holding the records read so far.
        out.clear();
        out.reserve(rows.size());
        for (const SqlRow& row : rows) {
            out.push_back(FromRow(row));
            if (withMeasurements && !ReadMeasurements(out.back(), error)) return false;
        }
        return true;
    }

    // A missing UUID is not an error: true with out empty.
    bool Get(const std::string& uuid, std::optional<TestRecord>& out, std::string& error) override {
        std::vector<SqlRow> rows;
        out.reset();
        if (!Exec(std::string("SELECT ") + kRecordColumns + " FROM test_records WHERE uuid = $1",
                  {uuid}, &rows, error))
            return false;
        if (rows.empty()) return true;
        out = FromRow(rows.front());
        return ReadMeasurements(*out, error);
    }

    // Sums the yield_counts tally rows rather than records, so the cost grows with days, stations
    // and operators, not with records.
    bool Yield(YieldBy by, const RecordFilter& filter, std::vector<YieldRow>& out,
               std::string& error) override {
        // The key is one of four fixed column names, never the caller's text.
        const char* key = by == YieldBy::Station    ? "station"
                          : by == YieldBy::Day      ? "day"
                          : by == YieldBy::Operator ? "operator"
                                                    : "'all'";
        std::vector<SqlParam> params;
        std::string where;
        if (filter.since) {
            // Only the first 10 characters are used, so a full timestamp narrows to its whole day:
            // tallies are kept per day.
            params.emplace_back(filter.since->substr(0, 10));
            where += " WHERE day >= $1";
        }
        if (filter.until) {
            params.emplace_back(filter.until->substr(0, 10));
            where += std::string(where.empty() ? " WHERE" : " AND") + " day <= $" +
                     std::to_string(params.size());
        }
        const std::string sql = std::string("SELECT ") + key +
                                ", sum(units), sum(first_pass), sum(final_pass), sum(records) "
                                "FROM yield_counts" +
                                where + " GROUP BY 1 HAVING sum(records) > 0 ORDER BY 1";
        std::vector<SqlRow> rows;
        if (!Exec(sql, params, &rows, error)) return false;
        out.clear();
        for (const SqlRow& row : rows) {
            YieldRow y;
            y.key = Text(row[0]);
            y.units = Count(row[1]);
            y.firstPass = Count(row[2]);
            y.finalPass = Count(row[3]);
            // Records beyond each unit's first: a unit tested three times gives units 1, records
            // 3, retests 2.
            y.retests = Count(row[4]) - y.units;
            out.push_back(std::move(y));
        }
        return true;
    }

    // The outbox: records meant for a server, kept whole as JSON.
    bool Queue(const TestRecord& record, const std::string& target, std::string& error) {
        if (!Begin(error)) return Abandon();
        if (!Exec("INSERT INTO outbox (uuid, target, queued, record) VALUES ($1, $2, $3, $4) "
                  "ON CONFLICT (uuid) DO NOTHING",
                  {record.uuid, target, UtcNow(), RecordToJson(record)}, nullptr, error))
            return Abandon();
        return Commit(error);
    }
    // Ordered by queue time (ISO text sorts as time), so records are forwarded in the order they
    // were queued.
    bool Queued(std::vector<SqlRow>& rows, const std::string* target, std::string& error) {
        if (target)
            return Exec("SELECT uuid, target, record FROM outbox WHERE target = $1 ORDER BY queued",
                        {*target}, &rows, error);
        return Exec("SELECT uuid, target, record FROM outbox ORDER BY queued", {}, &rows, error);
    }
    // A single statement outside any explicit transaction; called only after the server has
    // accepted the record.
    bool Dequeue(const std::string& uuid, std::string& error) {
        return Exec("DELETE FROM outbox WHERE uuid = $1", {uuid}, nullptr, error);
    }
    bool CountQueued(uint64_t& count, std::string& error) {
        std::vector<SqlRow> rows;
        if (!Exec("SELECT count(*) FROM outbox", {}, &rows, error)) return false;
        count = Count(rows.at(0).at(0));
        return true;
    }

  private:
    // Every statement goes through here so that m_failure always holds the kind of the latest
    // failure.
    bool Exec(const std::string& sql, const std::vector<SqlParam>& params,
              std::vector<SqlRow>* rows, std::string& error) {
        if (m_sql->Exec(sql, params, rows, error)) return true;
        m_failure = m_sql->LastFailure();
        return false;
    }
    bool Begin(std::string& error) {
        // Cleared first so that a failure from an earlier call is not read as this one's.
        m_failure = SqlFailure::None;
        if (m_sql->BeginWrite(error)) return true;
        m_failure = m_sql->LastFailure();
        return false;
    }
    // A failed COMMIT is rolled back, so the connection is not left inside a transaction.
    bool Commit(std::string& error) {
        if (Exec("COMMIT", {}, nullptr, error)) return true;
        Abandon();
        return false;
    }
    // Rolls back what the transaction did; the first error stays the one told.
    bool Abandon() {
        std::string ignored;
        m_sql->Exec("ROLLBACK", {}, nullptr, ignored);
        return false;
    }

    bool TryPut(const TestRecord& r, bool& inserted, std::string& error) {
        inserted = false;
        // The per-unit lock serializes stations writing records for the same unit, because
        // CountForYield reads the units row and then rewrites it from what it read.
        if (!Begin(error) || !m_sql->LockKey("unit " + r.dut, error)) {
            // When Begin succeeded but LockKey failed, m_failure is still None, so the kind is
            // taken from the connection here.
            if (m_failure == SqlFailure::None) m_failure = m_sql->LastFailure();
            return Abandon();
        }
        std::vector<SqlRow> rows;
        // Same order as kRecordColumns; the judged flag is stored as an integer 0 or 1 so both
        // engines read it the same way.
        const std::vector<SqlParam> values = {
            r.uuid,
            r.dut,
            r.station,
            r.operatorName,
            r.started,
            r.ended,
            r.program,
            r.version,
            r.port,
            r.device,
            std::string(OutcomeName(r.outcome)),
            r.reason,
            int64_t{r.judgedAfterwards ? 1 : 0},
            r.summary ? SqlParam(SummaryToJson(*r.summary)) : SqlParam(nullptr),
            Optional(r.stream ? std::optional(r.stream->path) : std::nullopt),
            Optional(r.stream ? std::optional(r.stream->sha256) : std::nullopt),
            Optional(r.capture ? std::optional(r.capture->path) : std::nullopt),
            Optional(r.capture ? std::optional(r.capture->sha256) : std::nullopt),
        };
        // RETURNING yields a row only when the insert happened; on a UUID conflict no row comes
        // back.
        if (!Exec(std::string("INSERT INTO test_records (") + kRecordColumns +
                      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
                      "$15, $16, $17, $18) ON CONFLICT (uuid) DO NOTHING RETURNING uuid",
                  values, &rows, error))
            return Abandon();
        // A duplicate leaves inserted false and succeeds: the stored record, its measurements and
        // the yield tallies are all left as they were.
        if (rows.empty()) {
            Abandon();  // nothing was written
            return true;
        }
        // The index is stored as position, so ReadMeasurements returns measurements in the
        // record's order.
        for (size_t i = 0; i < r.measurements.size(); ++i) {
            const Measurement& m = r.measurements[i];
            if (!Exec("INSERT INTO measurements (record_uuid, position, name, text, unit, low, "
                      "high, worst, mean, first_fail_t, outcome) VALUES ($1, $2, $3, $4, $5, $6, "
                      "$7, $8, $9, $10, $11)",
                      {r.uuid, static_cast<int64_t>(i), m.name, m.text, m.unit, Optional(m.low),
                       Optional(m.high), m.worst, Optional(m.mean), Optional(m.firstFailT),
                       std::string(m.passed ? "PASS" : "FAIL")},
                      nullptr, error))
                return Abandon();
        }
        // Only judged outcomes reach the yield tables; ERROR and ABORTED records are stored but
        // not counted.
        if ((r.outcome == RunOutcome::Pass || r.outcome == RunOutcome::Fail) &&
            !CountForYield(r, error))
            return Abandon();
        if (!Commit(error)) return false;
        // Set only after COMMIT, so inserted is never true for a record that was rolled back.
        inserted = true;
        return true;
    }

    // Adds the given amounts to one (day, station, operator) tally row and creates the row when
    // missing. Negative amounts subtract, which is how CountForYield moves a unit from one tally
    // row to another.
    bool AddCounts(const std::string& day, const std::string& station, const std::string& op,
                   int64_t units, int64_t firstPass, int64_t finalPass, int64_t records,
                   std::string& error) {
        return Exec(
            "INSERT INTO yield_counts (day, station, operator, units, first_pass, final_pass, "
            "records) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (day, station, operator) DO "
            "UPDATE SET units = yield_counts.units + excluded.units, first_pass = "
            "yield_counts.first_pass + excluded.first_pass, final_pass = yield_counts.final_pass + "
            "excluded.final_pass, records = yield_counts.records + excluded.records",
            {day, station, op, units, firstPass, finalPass, records}, nullptr, error);
    }

    // Only judged records (PASS, FAIL) count: a port that would not open
    // says nothing of the unit. Records may arrive out of order (an outbox
    // forwarded late), so a record older than the unit's first takes its
    // place and moves the unit's counts to its own day and station.
    bool CountForYield(const TestRecord& r, std::string& error) {
        // The unit's standing is kept as (started, uuid) pairs: the uuid breaks ties between equal
        // start times, so a record is never both first and last unless it is the only one.
        const int64_t passed = r.outcome == RunOutcome::Pass ? 1 : 0;
        const std::string day = r.started.substr(0, 10);
        std::vector<SqlRow> rows;
        if (!Exec("SELECT first_started, first_uuid, last_started, last_uuid, first_day, "
                  "first_station, first_operator, first_passed, final_passed, records FROM units "
                  "WHERE dut = $1",
                  {r.dut}, &rows, error))
            return false;
        // First record of a unit: it is both first and newest, so the tally of its own day,
        // station and operator gets units 1, first and final pass equal to its outcome, records 1.
        if (rows.empty()) {
            return Exec("INSERT INTO units (dut, first_started, first_uuid, last_started, "
                        "last_uuid, first_day, first_station, first_operator, first_passed, "
                        "final_passed, records) VALUES ($1, $2, $3, $2, $3, $4, $5, $6, $7, $7, 1)",
                        {r.dut, r.started, r.uuid, day, r.station, r.operatorName, passed}, nullptr,
                        error) &&
                   AddCounts(day, r.station, r.operatorName, 1, passed, passed, 1, error);
        }
        const SqlRow& u = rows.front();
        const auto me = std::make_pair(r.started, r.uuid);
        const auto first = std::make_pair(Text(u[0]), Text(u[1]));
        const auto last = std::make_pair(Text(u[2]), Text(u[3]));
        const std::string oldDay = Text(u[4]), oldStation = Text(u[5]), oldOperator = Text(u[6]);
        const auto firstPassed = static_cast<int64_t>(Count(u[7]));
        const auto finalPassed = static_cast<int64_t>(Count(u[8]));
        const auto records = static_cast<int64_t>(Count(u[9]));
        // Newer than the newest: final pass moves by the difference, in the tally of the unit's
        // first record. Example: first FAIL, now PASS gives final_pass +1 (1 - 0) and records +1,
        // with units and first_pass unchanged.
        if (me > last) {
            return AddCounts(oldDay, oldStation, oldOperator, 0, 0, passed - finalPassed, 1,
                             error) &&
                   Exec("UPDATE units SET last_started = $2, last_uuid = $3, final_passed = $4, "
                        "records = records + 1 WHERE dut = $1",
                        {r.dut, r.started, r.uuid, passed}, nullptr, error);
        }
        // Older than the first: the unit's whole tally leaves its old row and is added again under
        // this record's day, station and operator, with this record's outcome as first pass and
        // one more record. Final pass keeps its old value, since the newest record is still the
        // same.
        if (me < first) {
            return AddCounts(oldDay, oldStation, oldOperator, -1, -firstPassed, -finalPassed,
                             -records, error) &&
                   AddCounts(day, r.station, r.operatorName, 1, passed, finalPassed, records + 1,
                             error) &&
                   Exec("UPDATE units SET first_started = $2, first_uuid = $3, first_day = $4, "
                        "first_station = $5, first_operator = $6, first_passed = $7, records = "
                        "records + 1 WHERE dut = $1",
                        {r.dut, r.started, r.uuid, day, r.station, r.operatorName, passed}, nullptr,
                        error);
        }
        // Between first and newest: only one more retest, counted where the unit's first record
        // is.
        return AddCounts(oldDay, oldStation, oldOperator, 0, 0, 0, 1, error) &&
               Exec("UPDATE units SET records = records + 1 WHERE dut = $1", {r.dut}, nullptr,
                    error);
    }

    // Indices follow kRecordColumns. An outcome name it does not know reads as Error, and a
    // summary whose JSON does not parse is left absent rather than failing the read.
    static TestRecord FromRow(const SqlRow& row) {
        TestRecord r;
        r.uuid = Text(row[0]);
        r.dut = Text(row[1]);
        r.station = Text(row[2]);
        r.operatorName = Text(row[3]);
        r.started = Text(row[4]);
        r.ended = Text(row[5]);
        r.program = Text(row[6]);
        r.version = Text(row[7]);
        r.port = Text(row[8]);
        r.device = Text(row[9]);
        r.outcome = OutcomeFromName(Text(row[10])).value_or(RunOutcome::Error);
        r.reason = Text(row[11]);
        r.judgedAfterwards = Count(row[12]) != 0;
        if (row[13]) {
            session::SessionSummary s;
            if (SummaryFromJson(*row[13], s)) r.summary = s;
        }
        // A file is present when its path is; a NULL hash then reads as an empty string.
        if (row[14]) r.stream = RecordedFile{*row[14], Text(row[15])};
        if (row[16]) r.capture = RecordedFile{*row[16], Text(row[17])};
        return r;
    }

    // Appends to r.measurements without clearing it; callers pass records fresh from FromRow.
    bool ReadMeasurements(TestRecord& r, std::string& error) {
        std::vector<SqlRow> rows;
        if (!Exec("SELECT name, text, unit, low, high, worst, mean, first_fail_t, outcome FROM "
                  "measurements WHERE record_uuid = $1 ORDER BY position",
                  {r.uuid}, &rows, error))
            return false;
        for (const SqlRow& row : rows) {
            Measurement m;
            m.name = Text(row[0]);
            m.text = Text(row[1]);
            m.unit = Text(row[2]);
            m.low = Number(row[3]);
            m.high = Number(row[4]);
            m.worst = Text(row[5]);
            m.mean = Number(row[6]);
            m.firstFailT = Number(row[7]);
            m.passed = Text(row[8]) == "PASS";
            r.measurements.push_back(std::move(m));
        }
        return true;
    }

    std::unique_ptr<SqlConnection> m_sql;
    SqlFailure m_failure = SqlFailure::None;
};

// "sqlite:/data/r.sqlite" gives "/data/r.sqlite"; any other text that is not a server URL is taken
// as a path as it stands.
std::string SqlitePathOf(const std::string& url) {
    if (url.empty()) return DefaultStorePath();
    if (url.rfind("sqlite:", 0) == 0) return url.substr(7);
    return url;
}

// Opens the connection, then migrates; every error comes back prefixed with what was opened.
// failure reports the kind to callers that must tell a refused store from an unreachable one.
std::unique_ptr<SqlStore> OpenSqlStore(const std::string& url, std::string& error,
                                       SqlFailure& failure) {
    std::unique_ptr<SqlConnection> sql;
    std::string label;
    if (IsServerUrl(url)) {
        sql = OpenPostgres(url, error, failure);
        label = "results server";
    } else {
        label = SqlitePathOf(url);
        sql = OpenSqlite(label, error, failure);
    }
    if (!sql) {
        error = label + ": " + error;
        return nullptr;
    }
    // After opening, errors name the store as the connection describes it, without the "sqlite:"
    // prefix.
    label = sql->Describe();
    if (label.rfind("sqlite:", 0) == 0) label = label.substr(7);
    auto store = std::make_unique<SqlStore>(std::move(sql));
    if (!store->Migrate(error)) {
        failure = store->LastFailure();
        // A refusal message that does not already say what kind of file it is gets wrapped as "not
        // a results store (...)".
        if (failure == SqlFailure::NotAStore && error.find("results") == std::string::npos &&
            error.find("something else") == std::string::npos)
            error = "not a results store (" + error + ")";
        error = label + ": " + error;
        return nullptr;
    }
    return store;
}

// The error_code overload turns a failed check (permissions, for one) into false instead of
// throwing.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Forwards what the outbox holds for `target` (all targets when null)
// through `server` or a connection of its own per target.
void Forward(SqlStore& outbox, const std::string* target, SqlStore* server, uint64_t& forwarded,
             uint64_t& remaining, std::string& note) {
    // Each row is parsed, put and then dequeued, in queue order. A put that succeeds while its
    // dequeue fails leaves the row to be sent again later, where Put finds the UUID and reports a
    // duplicate.
    std::vector<SqlRow> rows;
    std::string error;
    if (!outbox.Queued(rows, target, error)) {
        if (note.empty()) note = "outbox: " + error;
        return;
    }
    // One connection per target for the whole call; a target that failed to open is remembered and
    // its remaining rows are counted without another attempt.
    std::map<std::string, std::unique_ptr<SqlStore>> servers;
    std::map<std::string, std::string> unreachable;
    for (const SqlRow& row : rows) {
        const std::string uuid = Text(row[0]), to = Text(row[1]);
        SqlStore* store = server;
        if (!store) {
            if (unreachable.count(to)) {
                ++remaining;
                continue;
            }
            auto& slot = servers[to];
            if (!slot) {
                SqlFailure failure = SqlFailure::None;
                slot = OpenSqlStore(to, error, failure);
                if (!slot) {
                    unreachable[to] = error;
                    if (note.empty()) note = error;
                    ++remaining;
                    continue;
                }
            }
            store = slot.get();
        }
        TestRecord record;
        bool inserted = false;
        if (!RecordFromJson(Text(row[2]), record, error) || !store->Put(record, inserted, error) ||
            !outbox.Dequeue(uuid, error)) {
            // note keeps only the first failure; later ones only raise remaining.
            if (note.empty()) note = uuid + ": " + error;
            ++remaining;
            continue;
        }
        ++forwarded;
    }
}

}  // namespace

// Percent of units: 3 first passes out of 4 units gives 75.0.
double YieldRow::FirstPassYield() const {
    return units != 0 ? 100.0 * static_cast<double>(firstPass) / static_cast<double>(units) : 0.0;
}
double YieldRow::FinalYield() const {
    return units != 0 ? 100.0 * static_cast<double>(finalPass) / static_cast<double>(units) : 0.0;
}

// Only these two prefixes mean a server; anything else, the empty string included, is a SQLite
// path.
bool IsServerUrl(const std::string& url) {
    return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

std::string DefaultStorePath() {
    std::string base;
    // XDG_DATA_HOME is used only when it is an absolute path; with no usable HOME either, a
    // per-user directory under /tmp keeps users apart.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local/share";
    } else {
        base = "/tmp/oxidesk-" + std::to_string(getuid());
    }
    return base + "/oxidesk/results.sqlite";
}

std::string OutboxPath() {
    // An empty OXIDESK_OUTBOX counts as unset.
    if (const char* path = std::getenv("OXIDESK_OUTBOX"); path && *path) return path;
    return DefaultStorePath();
}

// The failure kind is dropped; callers see only the message.
std::unique_ptr<ResultStore> OpenStore(const std::string& url, std::string& error) {
    SqlFailure failure = SqlFailure::None;
    return OpenSqlStore(url, error, failure);
}

bool StoreRecord(const TestRecord& record, const std::string& url, StoreReport& report,
                 std::string& error) {
    report = StoreReport{};
    SqlFailure failure = SqlFailure::None;
    // A SQLite target has no outbox: the record is stored there or the call fails. substr(7) drops
    // the "sqlite:" prefix from the description.
    if (!IsServerUrl(url)) {
        auto store = OpenSqlStore(url, error, failure);
        if (!store) return false;
        bool inserted = false;
        if (!store->Put(record, inserted, error)) {
            error = store->Describe().substr(7) + ": " + error;
            return false;
        }
        report.where = store->Describe();
        report.duplicate = !inserted;
        return true;
    }

    std::string serverError;
    auto server = OpenSqlStore(url, serverError, failure);
    if (server) {
        // What waited for this server goes first, so that it keeps its order.
        if (FileExists(OutboxPath())) {
            std::string outboxError;
            if (auto outbox = OpenSqlStore(OutboxPath(), outboxError, failure)) {
                uint64_t remaining = 0;
                std::string note;
                Forward(*outbox, &url, server.get(), report.forwarded, remaining, note);
            }
        }
        bool inserted = false;
        if (server->Put(record, inserted, serverError)) {
            report.where = server->Describe();
            report.duplicate = !inserted;
            return true;
        }
        // Both a failed open and a failed put end here with serverError set, and the record falls
        // through to the outbox.
        serverError = server->Describe() + ": " + serverError;
    }
    // The server is away or refused the record: it waits in the station's
    // outbox, in one transaction, and counts as kept only once that commits.
    std::string outboxError;
    auto outbox = OpenSqlStore(OutboxPath(), outboxError, failure);
    // The record counts as kept when Queue commits; the server's error becomes report.note.
    if (!outbox || !outbox->Queue(record, url, outboxError)) {
        error = serverError + "; the outbox too: " + outboxError;
        return false;
    }
    report.queued = true;
    report.where = outbox->Describe();
    report.note = serverError;
    return true;
}

bool SyncOutbox(SyncReport& report, std::string& error) {
    report = SyncReport{};
    // No outbox file means nothing was ever queued: success with zero counts, and no file is
    // created.
    if (!FileExists(OutboxPath())) return true;
    SqlFailure failure = SqlFailure::None;
    auto outbox = OpenSqlStore(OutboxPath(), error, failure);
    if (!outbox) return false;
    // Null target and null server: every queued record is sent, each target getting its own
    // connection.
    Forward(*outbox, nullptr, nullptr, report.forwarded, report.remaining, report.note);
    uint64_t left = 0;
    if (!outbox->CountQueued(left, error)) return false;
    // remaining is replaced by a fresh count of what is left in the outbox, not the count Forward
    // added up.
    report.remaining = left;
    return true;
}

}  // namespace results
