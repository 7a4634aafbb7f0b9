#pragma once
// The little of an SQL engine the stores need, over SQLite's C API and over
// libpq, so that the schema, the migrations and the queries are written
// once. Statements number their parameters $1, $2, ... in both engines, and
// every value is bound, never put into the text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace results {

using SqlParam = std::variant<std::nullptr_t, int64_t, double, std::string>;
using SqlRow = std::vector<std::optional<std::string>>;  // every column as text; NULL as none

// Why a statement failed, as far as the caller must tell them apart.
enum class SqlFailure : uint8_t {
    None,
    Unreachable,  // no server, the connection broke
    Retry,        // a deadlock or serialization failure: run the transaction again
    DiskFull,
    NotAStore,    // not a database, corrupt
    Other,
};

class SqlConnection {
  public:
    virtual ~SqlConnection() = default;

    // Runs one statement; the rows it returns go to `rows` when given.
    virtual bool Exec(const std::string& sql, const std::vector<SqlParam>& params,
                      std::vector<SqlRow>* rows, std::string& error) = 0;
    bool Run(const std::string& sql, std::string& error) { return Exec(sql, {}, nullptr, error); }

    // Begins a transaction that writes. SQLite takes its write lock at once
    // (no upgrade deadlock between two processes); the server's lock for the
    // schema and for a unit are LockKey().
    virtual bool BeginWrite(std::string& error) = 0;
    virtual bool LockKey(const std::string& key, std::string& error) = 0;

    virtual SqlFailure LastFailure() const = 0;
    virtual bool IsServer() const = 0;
    virtual std::string Describe() const = 0;
};

// A path to an SQLite file, created with its directory when missing.
std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, std::string& error,
                                          SqlFailure& failure);
// A libpq connection string or URI.
std::unique_ptr<SqlConnection> OpenPostgres(const std::string& url, std::string& error,
                                            SqlFailure& failure);

}  // namespace results
