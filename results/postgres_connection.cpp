/*
 * Implements SqlConnection over libpq. OpenPostgres connects with a default timeout and a fixed
 * application name, then hands the PGconn to a PostgresConnection, which owns it and finishes it
 * on destruction. Exec sends each statement as a parameterised text query and copies rows out as
 * strings. On failure it stores a SqlFailure class, which callers read through LastFailure, and
 * returns a one-line message. LockKey relies on BeginWrite having opened a transaction, because
 * its lock lasts only as long as the transaction around it.
 */
#include <libpq-fe.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "sql_connection.h"

namespace results {

namespace {

// libpq messages end with a newline and may span several lines. This trims trailing newlines and
// spaces and turns inner newlines into spaces; a null message gives an empty string.
std::string OneLine(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

class PostgresConnection final : public SqlConnection {
  public:
    explicit PostgresConnection(PGconn* conn) : m_conn(conn) {}
    ~PostgresConnection() override { PQfinish(m_conn); }

    bool Exec(const std::string& sql, const std::vector<SqlParam>& params,
              std::vector<SqlRow>* rows, std::string& error) override {
        // Reset first so that LastFailure reports only this call's outcome.
        m_failure = SqlFailure::None;
        std::vector<std::string> texts(params.size());
        // Entries left null are sent as SQL NULL; the else branch below leaves them so for any
        // parameter that is none of the three convertible kinds.
        std::vector<const char*> values(params.size(), nullptr);
        for (size_t i = 0; i < params.size(); ++i) {
            if (const auto* n = std::get_if<int64_t>(&params[i])) {
                texts[i] = std::to_string(*n);
            } else if (const auto* d = std::get_if<double>(&params[i])) {
                std::array<char, 32> buffer{};
                // %.17g gives enough significant digits for the text to read back as the same
                // double.
                std::snprintf(buffer.data(), buffer.size(), "%.17g", *d);
                texts[i] = buffer.data();
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                texts[i] = *s;
            } else {
                continue;
            }
            values[i] = texts[i].c_str();
        }
        // No type OIDs are passed, so the server infers each parameter's type from the statement.
        // All parameters and results travel in text format.
        PGresult* result = PQexecParams(m_conn, sql.c_str(), static_cast<int>(params.size()),
                                        nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            // Classify runs before PQclear because it reads the SQLSTATE from the result. A null
            // result falls back to the connection's own message.
            Classify(result);
            error = OneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(m_conn));
            if (error.empty()) error = OneLine(PQerrorMessage(m_conn));
            PQclear(result);
            return false;
        }
        if (rows) {
            const int n = PQntuples(result);
            const int columns = PQnfields(result);
            for (int r = 0; r < n; ++r) {
                SqlRow row;
                for (int c = 0; c < columns; ++c) {
                    // A NULL column becomes a default-constructed entry, so it stays distinct from
                    // an empty string.
                    if (PQgetisnull(result, r, c)) {
                        row.emplace_back();
                    } else {
                        // Copies exactly PQgetlength bytes of the text value.
                        row.emplace_back(std::string(PQgetvalue(result, r, c),
                                                     static_cast<size_t>(PQgetlength(result, r, c))));
                    }
                }
                rows->push_back(std::move(row));
            }
        }
        PQclear(result);
        return true;
    }

    bool BeginWrite(std::string& error) override { return Run("BEGIN", error); }

    bool LockKey(const std::string& key, std::string& error) override {
        // hashtext maps the key to an integer for the advisory lock. A second writer locking the
        // same key waits until the first writer's transaction ends, because only then is the lock
        // released.
        return Exec("SELECT pg_advisory_xact_lock(hashtext($1))", {key}, nullptr, error);
    }

    SqlFailure LastFailure() const override { return m_failure; }
    bool IsServer() const override { return true; }

    std::string Describe() const override {
        // Never the password: this goes into messages and the record's note.
        std::string host = PQhost(m_conn) ? PQhost(m_conn) : "";
        // A host that starts with '/' is a Unix socket directory; the brackets set it apart inside
        // the URL-like text.
        if (!host.empty() && host[0] == '/') host = "[" + host + "]";
        return "postgresql://" + host + ":" + (PQport(m_conn) ? PQport(m_conn) : "") + "/" +
               (PQdb(m_conn) ? PQdb(m_conn) : "");
    }

  private:
    void Classify(const PGresult* result) {
        // A lost connection counts as unreachable, whatever SQLSTATE the result carries.
        if (PQstatus(m_conn) != CONNECTION_OK) {
            m_failure = SqlFailure::Unreachable;
            return;
        }
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const std::string code = state ? state : "";
        // 40001 is a serialization failure and 40P01 a deadlock, both worth retrying. Class 08
        // (connection exceptions) and 57P (operator intervention, such as a server shutdown) mean
        // the server is unreachable, and 53100 is disk full.
        if (code == "40001" || code == "40P01")
            m_failure = SqlFailure::Retry;
        else if (code.rfind("08", 0) == 0 || code.rfind("57P", 0) == 0)
            m_failure = SqlFailure::Unreachable;
        else if (code == "53100")
            m_failure = SqlFailure::DiskFull;
        else
            m_failure = SqlFailure::Other;
    }

    PGconn* m_conn;
    SqlFailure m_failure = SqlFailure::None;
};

// Replaces libpq's default notice processor, which prints server notices to stderr.
void Quiet(void*, const char*) {}

}  // namespace

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& url, std::string& error,
                                            SqlFailure& failure) {
    // A station must not hang at the end of a run on a server that is away:
    // a connect timeout unless the URL gives its own (later keywords win).
    const std::array<const char*, 4> keys = {"connect_timeout", "dbname", "application_name",
                                             nullptr};
    // The last argument, expand_dbname, is 1, so the URL in dbname is parsed into connection
    // parameters. application_name comes after dbname and therefore overrides one given in the
    // URL.
    const std::array<const char*, 4> values = {"5", url.c_str(), "oxidesk", nullptr};
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    // PQconnectdbParams returns null only when it cannot allocate the connection object.
    if (!conn) {
        failure = SqlFailure::Unreachable;
        error = "out of memory";
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        failure = SqlFailure::Unreachable;
        error = OneLine(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    PQsetNoticeProcessor(conn, Quiet, nullptr);
    failure = SqlFailure::None;
    return std::make_unique<PostgresConnection>(conn);
}

}  // namespace results
