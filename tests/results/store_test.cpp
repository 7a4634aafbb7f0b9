// The stores on their real engines: a SQLite file in a temporary directory
// and a PostgreSQL server this program starts once for all its tests.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "pg_server.h"
#include "record_fixture.h"
#include "results/result_store.h"

namespace {

using results::RunOutcome;
using results::TestRecord;

// The program's one PostgreSQL server, made by ServerEnvironment; null means it could not start,
// g_pgProblem then says why, and every PostgreSQL test skips.
testpg::Server* g_pg = nullptr;
std::string g_pgProblem;

// Registered in main, so SetUp runs once before the first test and TearDown after the last; a
// failed Start deletes the server (its destructor stops it and removes its directory) instead of
// failing the run.
class ServerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_pg = new testpg::Server;
        if (!g_pg->Start(g_pgProblem)) {
            delete g_pg;
            g_pg = nullptr;
        }
    }
    void TearDown() override {
        delete g_pg;
        g_pg = nullptr;
    }
};

enum class Engine { Sqlite, Postgres };
// Used to build parameterised test names, so it must give identifier-safe text.
std::string EngineName(Engine e) { return e == Engine::Sqlite ? "SQLite" : "PostgreSQL"; }

// mkdtemp makes a new directory from the template; the destructor removes it with the error_code
// overload, so a failed removal does not throw.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/oxidesk-results-test-XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

// A fresh store of the engine: a new file, or a new database on the server.
class Stores {
  public:
    // The counter is static, so it is shared by every Stores object and both engines, and every
    // call in the process gets a new name, e.g. "/tmp/.../store3.sqlite" or database "t4242_3" for
    // pid 4242. NewDatabase drops an existing database of that name first.
    std::string Url(Engine engine) {
        static int n = 0;
        ++n;
        if (engine == Engine::Sqlite) return m_dir.Path() + "/store" + std::to_string(n) + ".sqlite";
        return g_pg->NewDatabase("t" + std::to_string(getpid()) + "_" + std::to_string(n));
    }
    const TempDir& Dir() const { return m_dir; }

  private:
    TempDir m_dir;
};

// The macro is an unbraced if and the caller supplies the semicolon; GTEST_SKIP returns from the
// enclosing function, so in SetUp it skips the test body.
#define SKIP_WITHOUT_SERVER(engine)                                                   \
    if ((engine) == Engine::Postgres && !g_pg)                                        \
    GTEST_SKIP() << "PostgreSQL server not started: " << g_pgProblem

// EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
// callers ASSERT on the pointer.
std::unique_ptr<results::ResultStore> Open(const std::string& url) {
    std::string error;
    auto store = results::OpenStore(url, error);
    EXPECT_TRUE(store) << error;
    return store;
}

// Returns whether the record was newly inserted; a failed Put is recorded as a non-fatal failure
// and returns false.
bool Put(results::ResultStore& store, const TestRecord& r) {
    bool inserted = false;
    std::string error;
    EXPECT_TRUE(store.Put(r, inserted, error)) << error;
    return inserted;
}

// ---- one record of each outcome, read back whole ---------------------------

class OutcomeRoundTrip : public ::testing::TestWithParam<std::tuple<Engine, RunOutcome>> {};

// One record per engine and outcome, with a summary and a stream file attached and no capture,
// must come back field by field.
TEST_P(OutcomeRoundTrip, isReadBackWithItsMeasurementsSummaryAndFiles) {
    const auto [engine, outcome] = GetParam();
    SKIP_WITHOUT_SERVER(engine);
    Stores stores;
    auto store = Open(stores.Url(engine));
    ASSERT_TRUE(store);
    TestRecord r = testrec::Judged("SN-1", "2026-12-13T08:00:00.000Z", outcome);
    session::SessionSummary s;
    s.t = 9.5;
    s.frames = 3300;
    s.hangups = 1;
    s.deviceLost = outcome == RunOutcome::Error;
    s.statusSeconds[4] = 8.25;
    s.hr.Add(71);
    s.hr.Add(73);
    r.summary = s;
    r.stream = results::RecordedFile{"/var/tmp/run.jsonl", std::string(64, 'a')};
    ASSERT_TRUE(Put(*store, r));

    std::optional<TestRecord> back;
    std::string error;
    ASSERT_TRUE(store->Get(r.uuid, back, error)) << error;
    ASSERT_TRUE(back);
    EXPECT_EQ(back->outcome, outcome);
    EXPECT_EQ(back->reason, r.reason);
    EXPECT_EQ(back->started, r.started);
    EXPECT_EQ(back->port, "COM1");
    ASSERT_EQ(back->measurements.size(), 2u);
    const results::Measurement& hr = back->measurements[0];
    EXPECT_EQ(hr.name, "hr=72±2");
    EXPECT_EQ(hr.low, 70.0);
    EXPECT_EQ(hr.high, 74.0);
    EXPECT_EQ(hr.mean, 72.25);
    EXPECT_EQ(hr.passed, outcome != RunOutcome::Fail);
    EXPECT_EQ(hr.worst, r.measurements[0].worst);
    EXPECT_EQ(hr.firstFailT, r.measurements[0].firstFailT);
    EXPECT_FALSE(back->measurements[1].low);  // a yes/no has no limits
    ASSERT_TRUE(back->summary);
    EXPECT_EQ(back->summary->frames, 3300u);
    EXPECT_EQ(back->summary->deviceLost, outcome == RunOutcome::Error);
    EXPECT_EQ(back->summary->statusSeconds[4], 8.25);
    EXPECT_EQ(back->summary->hr.max, 73u);
    ASSERT_TRUE(back->stream);
    EXPECT_EQ(back->stream->sha256, std::string(64, 'a'));
    EXPECT_FALSE(back->capture);
}

// Two engines times four outcomes give eight cases, named e.g. "SQLite_" plus the outcome's name.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeRoundTrip,
    ::testing::Combine(::testing::Values(Engine::Sqlite, Engine::Postgres),
                       ::testing::Values(RunOutcome::Pass, RunOutcome::Fail, RunOutcome::Error,
                                         RunOutcome::Aborted)),
    [](const auto& info) {
        return EngineName(std::get<0>(info.param)) + "_" +
               results::OutcomeName(std::get<1>(info.param));
    });

// ---- per engine ------------------------------------------------------------

class StoreTest : public ::testing::TestWithParam<Engine> {
  protected:
    // When the macro skips, m_store stays null and the test body does not run.
    void SetUp() override {
        SKIP_WITHOUT_SERVER(GetParam());
        m_url = m_stores.Url(GetParam());
        m_store = Open(m_url);
        ASSERT_TRUE(m_store);
    }
    std::vector<results::YieldRow> Yield(results::YieldBy by, results::RecordFilter f = {}) {
        std::vector<results::YieldRow> rows;
        std::string error;
        EXPECT_TRUE(m_store->Yield(by, f, rows, error)) << error;
        return rows;
    }
    std::vector<TestRecord> List(results::RecordFilter f = {}) {
        std::vector<TestRecord> rows;
        std::string error;
        EXPECT_TRUE(m_store->List(f, false, rows, error)) << error;
        return rows;
    }

    Stores m_stores;
    std::string m_url;
    std::unique_ptr<results::ResultStore> m_store;
};

// The second Put carries the same uuid, so it must report "not inserted" and leave the first
// outcome in place; yield then sees one unit and no retest.
TEST_P(StoreTest, sameUuidWrittenTwiceIsOneRecordAndCountsOnce) {
    const TestRecord r = testrec::Judged("SN-2", "2026-12-13T08:00:00.000Z", RunOutcome::Pass);
    EXPECT_TRUE(Put(*m_store, r));
    TestRecord again = r;
    again.outcome = RunOutcome::Fail;  // a replay must not rewrite what was stored
    EXPECT_FALSE(Put(*m_store, again));
    const auto rows = List();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, RunOutcome::Pass);
    const auto y = Yield(results::YieldBy::All);
    ASSERT_EQ(y.size(), 1u);
    EXPECT_EQ(y[0].units, 1u);
    EXPECT_EQ(y[0].retests, 0u);
}

TEST_P(StoreTest, reopeningAMigratedStoreKeepsItsRecords) {
    ASSERT_TRUE(Put(*m_store, testrec::Judged("SN-3", "2026-12-13T08:00:00.000Z", RunOutcome::Pass)));
    // Closing the store first makes the second Open go through the path for an existing, already
    // migrated file or database.
    m_store.reset();
    m_store = Open(m_url);
    ASSERT_TRUE(m_store);
    EXPECT_EQ(List().size(), 1u);
}

// Starts, newest first: C (13th), A (12th 10:00), B (12th 00:00), A (11th 23:59:59.999), so the
// full list is "CABA". A single day of 2026-12-12 keeps A and B and drops both edges; st-2 with
// Pass keeps only C, because B failed; a limit of 1 keeps the newest, C.
TEST_P(StoreTest, listFiltersAndGivesTheNewestFirst) {
    Put(*m_store, testrec::Judged("A", "2026-12-11T23:59:59.999Z", RunOutcome::Pass, "st-1"));
    Put(*m_store, testrec::Judged("B", "2026-12-12T00:00:00.000Z", RunOutcome::Fail, "st-2"));
    Put(*m_store, testrec::Judged("A", "2026-12-12T10:00:00.000Z", RunOutcome::Error, "st-1"));
    Put(*m_store, testrec::Judged("C", "2026-12-13T00:00:00.000Z", RunOutcome::Pass, "st-2"));
    const auto dutsOf = [](const std::vector<TestRecord>& rs) {
        std::string s;
        for (const auto& r : rs) s += r.dut;
        return s;
    };
    EXPECT_EQ(dutsOf(List()), "CABA");
    results::RecordFilter f;
    f.dut = "A";
    EXPECT_EQ(dutsOf(List(f)), "AA");
    f = {};
    f.since = "2026-12-12";
    f.until = "2026-12-12";  // the whole day, its last millisecond included
    EXPECT_EQ(dutsOf(List(f)), "AB");
    f = {};
    f.station = "st-2";
    f.outcome = RunOutcome::Pass;
    EXPECT_EQ(dutsOf(List(f)), "C");
    f = {};
    f.limit = 1;
    EXPECT_EQ(dutsOf(List(f)), "C");
}

// Only judged records count; a unit's first record decides first pass, its
// newest the final outcome, whatever order the records arrive in (an outbox
// forwarded late brings old records after new ones).
TEST_P(StoreTest, yieldIsTheSameWhicheverOrderTheRecordsArriveIn) {
    // U1 passes at once; U2 fails then passes on the next day; U3 errors, then fails twice; U4 is
    // only aborted. The counts in check follow from this.
    std::vector<TestRecord> history = {
        testrec::Judged("U1", "2026-12-12T09:00:00.000Z", RunOutcome::Pass, "st-1", "ann"),
        testrec::Judged("U2", "2026-12-12T09:10:00.000Z", RunOutcome::Fail, "st-1", "ann"),
        testrec::Judged("U2", "2026-12-13T09:20:00.000Z", RunOutcome::Pass, "st-2", "bob"),
        testrec::Judged("U3", "2026-12-12T09:30:00.000Z", RunOutcome::Error, "st-2", "bob"),
        testrec::Judged("U3", "2026-12-13T09:40:00.000Z", RunOutcome::Fail, "st-2", "bob"),
        testrec::Judged("U3", "2026-12-13T09:50:00.000Z", RunOutcome::Fail, "st-1", "ann"),
        testrec::Judged("U4", "2026-12-13T10:00:00.000Z", RunOutcome::Aborted, "st-1", "ann"),
    };
    // check reads through whatever m_store holds at the time, so the same expectations cover both
    // stores.
    const auto check = [&](const std::string& order) {
        SCOPED_TRACE(order);
        const auto all = Yield(results::YieldBy::All);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].units, 3u);      // U4 was never judged
        EXPECT_EQ(all[0].firstPass, 1u);  // U1
        EXPECT_EQ(all[0].finalPass, 2u);  // U1, U2
        EXPECT_EQ(all[0].retests, 2u);    // U2 once, U3 once (its error is no test)
        const auto days = Yield(results::YieldBy::Day);
        ASSERT_EQ(days.size(), 2u);
        EXPECT_EQ(days[0].key, "2026-12-12");
        EXPECT_EQ(days[0].units, 2u);  // U1, U2: where their first judged record was
        EXPECT_EQ(days[1].key, "2026-12-13");
        EXPECT_EQ(days[1].units, 1u);  // U3
        const auto stations = Yield(results::YieldBy::Station);
        ASSERT_EQ(stations.size(), 2u);
        EXPECT_EQ(stations[0].key, "st-1");
        EXPECT_EQ(stations[0].units, 2u);
        EXPECT_EQ(stations[1].units, 1u);
        results::RecordFilter since;
        since.since = "2026-12-13";
        const auto late = Yield(results::YieldBy::All, since);
        ASSERT_EQ(late.size(), 1u);
        EXPECT_EQ(late[0].units, 1u);
    };
    // First pass: the records arrive in start order.
    for (const TestRecord& r : history) Put(*m_store, r);
    check("in order");

    // A second, empty store replaces m_store, so the in-order records do not mix into the reversed
    // run.
    auto other = Open(m_stores.Url(GetParam()));
    ASSERT_TRUE(other);
    m_store = std::move(other);
    std::reverse(history.begin(), history.end());
    // `r` is a copy, so the new uuid leaves history unchanged.
    for (TestRecord r : history) {
        r.uuid = results::NewUuid();
        Put(*m_store, r);
    }
    check("newest first");
}

struct VerbatimText {
    const char* name;
    const char* dut;
    const char* op;
};

class VerbatimTest : public ::testing::TestWithParam<std::tuple<Engine, VerbatimText>> {};

// The DUT text must first pass ValidateDut, so each case is a value the program would accept; an
// unrelated record goes in first so the second List can show it survived.
TEST_P(VerbatimTest, isStoredAndFoundExactlyAsTyped) {
    const auto [engine, text] = GetParam();
    SKIP_WITHOUT_SERVER(engine);
    std::string error;
    ASSERT_TRUE(results::ValidateDut(text.dut, error)) << error;
    Stores stores;
    auto store = Open(stores.Url(engine));
    ASSERT_TRUE(store);
    Put(*store, testrec::Judged("other", "2026-12-13T08:00:00.000Z", RunOutcome::Pass));
    const TestRecord r =
        testrec::Judged(text.dut, "2026-12-13T09:00:00.000Z", RunOutcome::Pass, "st-1", text.op);
    ASSERT_TRUE(Put(*store, r));
    results::RecordFilter f;
    f.dut = text.dut;
    std::vector<TestRecord> rows;
    ASSERT_TRUE(store->List(f, true, rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dut, text.dut);
    EXPECT_EQ(rows[0].operatorName, text.op);
    // The other record and the tables are all still there.
    EXPECT_TRUE(store->List({}, false, rows, error)) << error;
    EXPECT_EQ(rows.size(), 2u);
}

// The texts hold quotes and comment markers, placeholder, wildcard and format characters, and
// multibyte UTF-8, each of which must be stored and matched as typed.
INSTANTIATE_TEST_SUITE_P(
    Texts, VerbatimTest,
    ::testing::Combine(
        ::testing::Values(Engine::Sqlite, Engine::Postgres),
        ::testing::Values(VerbatimText{"quote_and_comment", "SN-1'; DROP TABLE test_records;--",
                                       "O'Brien\"; --"},
                          VerbatimText{"placeholders_and_wildcards", "$1 ? ?1 :a @b %_\\",
                                       "%s %n"},
                          VerbatimText{"non_ascii", "Ünït-日本-😀", "Jürgen Groß"})),
    [](const auto& info) {
        return EngineName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

// Eight stations, each a process with its own connection, write 500
// records at once; a tenth of the units are shared by all of them, so that
// the unit counts are contended too. Each also sends its first 50 again.
TEST_P(StoreTest, eightStationsAtOnceLoseNothingAndDoubleNothing) {
    // Each child opens its own connection from m_url and reports by exit code: 10 if the open
    // failed, 11 if a first write failed or was not inserted, 12 if a resend failed or was
    // inserted. _exit skips gtest's and the parent's exit handlers in the child.
    constexpr int kStations = 8;
    constexpr int kRecords = 500;
    std::vector<pid_t> children;
    for (int s = 0; s < kStations; ++s) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::string error;
            auto store = results::OpenStore(m_url, error);
            if (!store) _exit(10);
            std::vector<TestRecord> mine;
            for (int i = 0; i < kRecords; ++i) {
                // Every tenth index gives a name such as "shared-40" that is the same in all eight
                // stations; the rest are unique to the station.
                const std::string dut = i % 10 == 0 ? "shared-" + std::to_string(i)
                                                    : "st" + std::to_string(s) + "-" + std::to_string(i);
                char when[40];
                // Minute is the station and the milliseconds equal i (i < 500), so each station
                // and index gets its own start time.
                std::snprintf(when, sizeof when, "2026-12-13T10:%02d:%02d.%03dZ", s, i % 60, i % 1000);
                mine.push_back(testrec::Judged(dut, when, i % 7 == 0 ? RunOutcome::Fail : RunOutcome::Pass,
                                               "station-" + std::to_string(s)));
            }
            bool inserted = false;
            for (const TestRecord& r : mine)
                if (!store->Put(r, inserted, error) || !inserted) _exit(11);
            for (int i = 0; i < 50; ++i)
                if (!store->Put(mine[static_cast<size_t>(i)], inserted, error) || inserted) _exit(12);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "station exit " << status;
    }
    const auto rows = List();
    std::set<std::string> uuids;
    for (const TestRecord& r : rows) uuids.insert(r.uuid);
    // 8 × 500 = 4000 records with 4000 distinct uuids: none lost, none doubled.
    EXPECT_EQ(rows.size(), static_cast<size_t>(kStations * kRecords));
    EXPECT_EQ(uuids.size(), rows.size());
    const auto all = Yield(results::YieldBy::All);
    ASSERT_EQ(all.size(), 1u);
    // Units: 8 × 450 = 3600 own units plus 50 shared ones = 3650. Each shared unit has eight
    // records, so 50 × 7 = 350 retests, and 3650 + 350 = 4000, one count per record.
    EXPECT_EQ(all[0].units, static_cast<uint64_t>(kStations * kRecords * 9 / 10 + kRecords / 10));
    EXPECT_EQ(all[0].units + all[0].retests, static_cast<uint64_t>(kStations * kRecords));
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return EngineName(info.param); });

// ---- files that are not a store of this program ----------------------------

struct BadFile {
    const char* name;
    void (*make)(const std::string& path);
    const char* says;
};

// 8192 'x' bytes, which is not an SQLite file.
void Garbage(const std::string& path) {
    std::ofstream(path) << std::string(8192, 'x');
}
// The ASSERT in this void helper returns from the helper only; the caller goes on.
void Execute(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}
// Somebody else's SQLite file: tables, none of them ours.
void Foreign(const std::string& path) { Execute(path, "CREATE TABLE invoices (id INTEGER)"); }
// A store a later OXIDESK migrated further.
void Newer(const std::string& path) {
    std::string error;
    ASSERT_TRUE(results::OpenStore(path, error)) << error;
    // OpenStore's store is a temporary, so it is closed before the schema row of version 2 is
    // added.
    Execute(path, "INSERT INTO oxidesk_schema VALUES (2, 'later')");
}

class BadFileTest : public ::testing::TestWithParam<BadFile> {};

// Each bad file must be refused with one line that names the file first and contains the expected
// phrase, and the file's size must not change.
TEST_P(BadFileTest, isRefusedWithOneLineAndLeftAsItWas) {
    TempDir dir;
    const std::string path = dir.Path() + "/results.sqlite";
    GetParam().make(path);
    const auto before = std::filesystem::file_size(path);
    std::string error;
    EXPECT_FALSE(results::OpenStore(path, error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the path.
    EXPECT_EQ(error.rfind(path, 0), 0u) << error;  // names the file first
    EXPECT_EQ(std::filesystem::file_size(path), before);
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest,
                         ::testing::Values(BadFile{"corrupt", Garbage, "not a results store"},
                                           BadFile{"foreign", Foreign, "something else"},
                                           BadFile{"newer_schema", Newer, "schema 2 is newer"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the outbox --------------------------------------------------------------

// The server goes away between runs: records wait in the outbox, the next
// run to the server forwards them, sync forwards the rest, each lands once.
TEST(Outbox, recordsWaitWhileTheServerIsAwayAndLandOnceWhenItIsBack) {
    // OXIDESK_OUTBOX points the station outbox into the temporary directory; setenv overwrites any
    // value already set.
    if (!g_pg) GTEST_SKIP() << "PostgreSQL server not started: " << g_pgProblem;
    TempDir dir;
    setenv("OXIDESK_OUTBOX", (dir.Path() + "/station.sqlite").c_str(), 1);
    const std::string url = g_pg->NewDatabase("outbox");
    const auto store = [&](const TestRecord& r, results::StoreReport& report) {
        std::string error;
        EXPECT_TRUE(results::StoreRecord(r, url, report, error)) << error;
    };
    results::StoreReport report;
    // With the server up, the record goes straight to it and is not queued.
    store(testrec::Judged("B1", "2026-12-13T08:00:00.000Z", RunOutcome::Pass), report);
    EXPECT_FALSE(report.queued);

    // Stop keeps the data directory, so Resume brings back the same database.
    g_pg->Stop();
    std::vector<TestRecord> away;
    for (int i = 0; i < 3; ++i) {
        away.push_back(testrec::Judged("B2", "2026-12-13T09:0" + std::to_string(i) + ":00.000Z",
                                       RunOutcome::Fail));
        store(away.back(), report);
        EXPECT_TRUE(report.queued);
        EXPECT_NE(report.where.find("station.sqlite"), std::string::npos);
    }
    // The last B2 record is sent again; remaining stays at 3, so it is held once.
    store(away.back(), report);  // queued twice, waits once
    results::SyncReport sync;
    std::string error;
    // Sync with the server away still succeeds, forwards nothing and leaves a note.
    EXPECT_TRUE(results::SyncOutbox(sync, error)) << error;
    EXPECT_EQ(sync.remaining, 3u);
    EXPECT_FALSE(sync.note.empty());

    std::string why;
    ASSERT_TRUE(g_pg->Resume(why)) << why;
    // The next run takes what waited with it.
    store(testrec::Judged("B3", "2026-12-13T10:00:00.000Z", RunOutcome::Pass), report);
    EXPECT_FALSE(report.queued);
    EXPECT_EQ(report.forwarded, 3u);
    EXPECT_TRUE(results::SyncOutbox(sync, error)) << error;
    EXPECT_EQ(sync.forwarded, 0u);
    EXPECT_EQ(sync.remaining, 0u);

    auto server = Open(url);
    ASSERT_TRUE(server);
    std::vector<TestRecord> rows;
    ASSERT_TRUE(server->List({}, false, rows, error)) << error;
    // B1, three B2 records and B3 make five rows, each with its own uuid.
    EXPECT_EQ(rows.size(), 5u);
    std::set<std::string> uuids;
    for (const auto& r : rows) uuids.insert(r.uuid);
    EXPECT_EQ(uuids.size(), 5u);
    unsetenv("OXIDESK_OUTBOX");
}

TEST(Outbox, syncForwardsEverythingThatWaitedOnceTheServerIsBack) {
    if (!g_pg) GTEST_SKIP() << "PostgreSQL server not started: " << g_pgProblem;
    TempDir dir;
    setenv("OXIDESK_OUTBOX", (dir.Path() + "/station.sqlite").c_str(), 1);
    const std::string url = g_pg->NewDatabase("outbox_sync");
    // The database is created first, so the four records wait for a database that already exists.
    g_pg->Stop();
    for (int i = 0; i < 4; ++i) {
        results::StoreReport report;
        std::string error;
        EXPECT_TRUE(results::StoreRecord(
            testrec::Judged("C" + std::to_string(i), "2026-12-13T11:00:00.000Z", RunOutcome::Pass),
            url, report, error))
            << error;
        EXPECT_TRUE(report.queued);
    }
    std::string why;
    ASSERT_TRUE(g_pg->Resume(why)) << why;
    results::SyncReport sync;
    std::string error;
    EXPECT_TRUE(results::SyncOutbox(sync, error)) << error;
    EXPECT_EQ(sync.forwarded, 4u);
    EXPECT_EQ(sync.remaining, 0u);
    auto server = Open(url);
    ASSERT_TRUE(server);
    const auto y = [&] {
        std::vector<results::YieldRow> rows;
        // Yield's return value is not checked here; the size check below catches an empty result.
        server->Yield(results::YieldBy::All, {}, rows, error);
        return rows;
    }();
    ASSERT_EQ(y.size(), 1u);
    EXPECT_EQ(y[0].units, 4u);
    unsetenv("OXIDESK_OUTBOX");
}

}  // namespace

// A main of its own, so the server environment is registered before RUN_ALL_TESTS; gtest takes
// ownership of the environment object.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);
    return RUN_ALL_TESTS();
}
