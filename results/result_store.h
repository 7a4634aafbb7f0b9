#pragma once
// Where test records are kept: a SQLite file on the station (the default,
// nothing to set up) or a PostgreSQL server shared by a floor. One schema,
// numbered migrations applied at open, one transaction per record,
// idempotent by the record's UUID.
//
// Callers at the end of a run use StoreRecord(): it never loses a record to
// an absent server (the record waits in the station's outbox and is
// forwarded by the next run or by SyncOutbox()), and it returns false only
// when the record was kept nowhere, with one line that says why.
//
// A store is used by one thread at a time; open one per thread or process.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_record.h"

namespace results {

// The schema this build writes. A store with a newer one is refused at open.
inline constexpr int kSchemaVersion = 1;

// Which records. Dates are "YYYY-MM-DD" (a whole UTC day) or a full
// timestamp; since is inclusive, until exclusive of the following instant.
struct RecordFilter {
    std::optional<std::string> dut;
    std::optional<std::string> station;
    std::optional<RunOutcome> outcome;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<uint64_t> limit;
};

// A unit counts where and when its first record was made: its first record
// decides first-pass yield, its newest record final yield; every record
// after the first is a retest.
enum class YieldBy : uint8_t { All, Station, Day, Operator };
struct YieldRow {
    std::string key;  // the station, "YYYY-MM-DD", the operator; "all"
    uint64_t units = 0;
    uint64_t firstPass = 0;  // units whose first record passed
    uint64_t finalPass = 0;  // units whose newest record passed
    uint64_t retests = 0;    // records beyond each unit's first
    double FirstPassYield() const;  // percent; 0 when no units
    double FinalYield() const;
};

class ResultStore {
  public:
    virtual ~ResultStore() = default;

    // "sqlite:/home/op/.local/share/oxidesk/results.sqlite", "postgresql://host/db"
    // (without a password).
    virtual std::string Describe() const = 0;

    // Stores the whole record or nothing. `inserted` is false when a record
    // with its UUID was already there (the stored one is left as it is).
    virtual bool Put(const TestRecord& record, bool& inserted, std::string& error) = 0;

    // Newest first. Measurements are read only when asked: a listing does
    // not need them.
    virtual bool List(const RecordFilter& filter, bool withMeasurements,
                      std::vector<TestRecord>& out, std::string& error) = 0;
    virtual bool Get(const std::string& uuid, std::optional<TestRecord>& out,
                     std::string& error) = 0;
    // Only since/until of the filter apply (to the unit's first record).
    virtual bool Yield(YieldBy by, const RecordFilter& filter, std::vector<YieldRow>& out,
                       std::string& error) = 0;
};

// Opens (creating a SQLite file and its directory on first use, migrating an
// older schema) the store a URL names: a path, "sqlite:PATH" or
// "postgresql://..." / "postgres://..." (libpq's URI, so its environment
// variables and ~/.pgpass work too). Empty: DefaultStorePath(). Returns
// nullptr with a one-line reason.
std::unique_ptr<ResultStore> OpenStore(const std::string& url, std::string& error);

// $XDG_DATA_HOME/oxidesk/results.sqlite, else ~/.local/share/oxidesk/results.sqlite.
std::string DefaultStorePath();
// The station's outbox: records for a server that could not be reached,
// kept in the station's own SQLite file. OXIDESK_OUTBOX overrides it (tests).
std::string OutboxPath();
bool IsServerUrl(const std::string& url);

struct StoreReport {
    bool queued = false;      // kept in the outbox, not (yet) where the URL says
    bool duplicate = false;   // a record with this UUID was already stored
    uint64_t forwarded = 0;   // outbox records forwarded on the way
    std::string where;        // Describe() of where it went
    std::string note;         // why it was queued, when it was
};

// Stores a finished record where `url` says. For a server, the outbox is
// forwarded first; a server that cannot take the record leaves it in the
// outbox (report.queued). Returns false with one line only when the record
// is kept nowhere (the disk is full, the file is not a results store, ...).
bool StoreRecord(const TestRecord& record, const std::string& url, StoreReport& report,
                 std::string& error);

struct SyncReport {
    uint64_t forwarded = 0;
    uint64_t remaining = 0;
    std::string note;  // the first failure, when some remain
};
// Forwards every record of the outbox to the server it was meant for and
// removes it there after. Returns false with one line when the outbox cannot
// be read; records a server refused stay and count in `remaining`.
bool SyncOutbox(SyncReport& report, std::string& error);

}  // namespace results
