#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "sql_connection.h"

namespace results {

namespace {

class SqliteConnection final : public SqlConnection {
  public:
    SqliteConnection(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {}
    ~SqliteConnection() override {
        // Every cached statement is finalized before the handle is closed, so sqlite3_close_v2
        // finds no statement still open.
        for (auto& [sql, stmt] : m_statements) sqlite3_finalize(stmt);
        sqlite3_close_v2(m_db);
    }

    bool Exec(const std::string& sql, const std::vector<SqlParam>& params,
              std::vector<SqlRow>* rows, std::string& error) override {
        // Cleared first so LastFailure describes only this call.
        m_failure = SqlFailure::None;
        sqlite3_stmt* stmt = Prepared(sql, error);
        if (!stmt) return false;
        // A cached statement still holds its last run's state and bindings; resetting and clearing
        // them means a parameter not given this time binds as NULL.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        for (size_t i = 0; i < params.size(); ++i) {
            // Parameters bind by name, params[0] to $1 and params[1] to $2; a value whose $n is
            // absent from the text gets index 0 and is skipped, so a statement may use fewer
            // parameters than it is given.
            const std::string name = "$" + std::to_string(i + 1);
            const int index = sqlite3_bind_parameter_index(stmt, name.c_str());
            if (index == 0) continue;
            int rc = SQLITE_OK;
            if (const auto* n = std::get_if<int64_t>(&params[i])) {
                rc = sqlite3_bind_int64(stmt, index, *n);
            } else if (const auto* d = std::get_if<double>(&params[i])) {
                rc = sqlite3_bind_double(stmt, index, *d);
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need not
                // outlive the call.
                rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()),
                                       SQLITE_TRANSIENT);
            } else {
                rc = sqlite3_bind_null(stmt, index);
            }
            if (rc != SQLITE_OK) return Fail(rc, error);
        }
        // Steps until DONE; with no rows vector the rows are stepped through and dropped, which is
        // how Run executes a statement.
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                sqlite3_reset(stmt);
                return Fail(rc, error);
            }
            if (!rows) continue;
            SqlRow row;
            const int columns = sqlite3_column_count(stmt);
            for (int c = 0; c < columns; ++c) {
                // NULL becomes an empty optional; any other type is read in SQLite's text form,
                // using its byte length rather than a terminator.
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                    row.emplace_back();
                } else {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                    row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
                }
            }
            rows->push_back(std::move(row));
        }
        // Resetting after the last row leaves the cached statement inactive between calls.
        sqlite3_reset(stmt);
        return true;
    }

    bool BeginWrite(std::string& error) override { return Run("BEGIN IMMEDIATE", error); }
    // Always succeeds without doing anything; here the lock BeginWrite takes covers the whole
    // database.
    bool LockKey(const std::string&, std::string&) override { return true; }
    SqlFailure LastFailure() const override { return m_failure; }
    bool IsServer() const override { return false; }
    std::string Describe() const override { return "sqlite:" + m_path; }

  private:
    // The cache is searched before preparing, and the map owns each statement until the
    // destructor; a failed prepare is not cached, so the same text is prepared again next time.
    sqlite3_stmt* Prepared(const std::string& sql, std::string& error) {
        if (const auto it = m_statements.find(sql); it != m_statements.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &stmt,
                                          nullptr);
        if (rc != SQLITE_OK) {
            Fail(rc, error);
            return nullptr;
        }
        m_statements.emplace(sql, stmt);
        return stmt;
    }

    bool Fail(int rc, std::string& error) {
        // A write that fails for want of space may surface as an I/O error
        // (the WAL's shared-memory file, say); the system's errno tells.
        if ((rc & 0xFF) == SQLITE_IOERR && sqlite3_system_errno(m_db) == ENOSPC) rc = SQLITE_FULL;
        // The low byte is the primary result code, so extended codes such as SQLITE_IOERR_WRITE or
        // SQLITE_CORRUPT_VTAB fall into their family.
        switch (rc & 0xFF) {
            case SQLITE_FULL:
                m_failure = SqlFailure::DiskFull;
                break;
            case SQLITE_NOTADB:
            case SQLITE_CORRUPT:
                m_failure = SqlFailure::NotAStore;
                break;
            default:
                m_failure = SqlFailure::Other;
        }
        error = sqlite3_errmsg(m_db);
        // A disk-full failure gets a fixed message, since SQLite's text for an I/O error would not
        // say the disk is full.
        if (m_failure == SqlFailure::DiskFull) error = "the disk is full";
        return false;
    }

    sqlite3* m_db;
    std::string m_path;
    std::map<std::string, sqlite3_stmt*> m_statements;
    SqlFailure m_failure = SqlFailure::None;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, std::string& error,
                                          SqlFailure& failure) {
    failure = SqlFailure::Other;
    const std::filesystem::path file(path);
    std::error_code ec;
    // Only a missing parent is created; a bare file name has no parent path and opens in the
    // working directory.
    if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), ec)) {
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) {
            error = "cannot create its directory: " + ec.message();
            return nullptr;
        }
    }
    sqlite3* db = nullptr;
    // NOMUTEX drops SQLite's per-connection mutex, so the connection must be used by one thread at
    // a time.
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still hand back a handle carrying the message; it is closed either
        // way, and sqlite3_close_v2 accepts null.
        error = std::string("cannot open: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        if ((rc & 0xFF) == SQLITE_FULL) failure = SqlFailure::DiskFull;
        sqlite3_close_v2(db);
        return nullptr;
    }
    // Other processes (eight stations on one file, a listing during a run)
    // wait for the write lock rather than fail at once.
    sqlite3_busy_timeout(db, 10000);
    auto connection = std::make_unique<SqliteConnection>(db, path);
    // WAL: readers never block the station's writer. synchronous=FULL: a
    // record reported as stored survives a power cut.
    std::vector<SqlRow> rows;
    // journal_mode returns a row, so it goes through Exec with a rows vector; these first
    // statements are also where a file that is not a database is detected.
    if (!connection->Exec("PRAGMA journal_mode=WAL", {}, &rows, error) ||
        !connection->Run("PRAGMA synchronous=FULL", error) ||
        !connection->Run("PRAGMA foreign_keys=ON", error)) {
        failure = connection->LastFailure();
        if (failure == SqlFailure::NotAStore) error = "not a results store (" + error + ")";
        return nullptr;
    }
    failure = SqlFailure::None;
    return connection;
}

}  // namespace results
