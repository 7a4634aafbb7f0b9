#pragma once
// A test record: what one judged run says about one unit under test, kept
// after the run's files are gone. Qt-free; stores live in result_store.h.
//
// How a caller makes one from a judged run and keeps it:
//   1. At the start, `TestRecord record = NewRecord(identity, header);` with
//      the unit's id (ValidateDut() first: the operator's text is checked
//      before any device is opened), the station and operator (empty takes
//      DefaultStation()/DefaultOperator()) and the session header the run
//      writes (start time, program, version, port, device). The record gets
//      a fresh UUID here, so a run retried by its caller stays one record.
//   2. At the end, one of: AddVerdict() with the evaluator's verdict, its
//      configuration and the summary (outcome PASS or FAIL, one measurement
//      per expectation); MarkError() when the port could not be opened or
//      the device was lost; MarkAborted() when a signal or the operator
//      stopped the run before its end. A summary without a verdict goes in
//      with SetSummary().
//   3. AttachFile() for the session stream and the raw capture when the run
//      recorded them (the file is hashed; call it after the file is closed).
//   4. FinishRecord() stamps the end time; StoreRecord() (result_store.h)
//      keeps it, in one transaction, idempotent by the UUID.
// Others add measurements of their own (accuracy figures, say) by pushing
// Measurement rows: the list is generic and the stores keep every field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/expectations.h"
#include "session/record.h"

namespace results {

// PASS and FAIL come from a verdict; ERROR is a run that could not judge
// (the port would not open, the device was lost); ABORTED is a run stopped
// before its end (a signal, the operator).
enum class RunOutcome : uint8_t { Pass, Fail, Error, Aborted };
const char* OutcomeName(RunOutcome outcome);  // "PASS", "FAIL", "ERROR", "ABORTED"
std::optional<RunOutcome> OutcomeFromName(std::string_view name);  // any case

// One judged quantity. Everything but name and passed is optional because a
// measurement may be a band (low..high), a one-sided limit, or a yes/no.
struct Measurement {
    std::string name;   // "hr=72±2", "status Measuring>=95%", "no hang-up"
    std::string text;   // one sentence for a person
    std::string unit;   // "bpm", "%", "s", "" for a count
    std::optional<double> low;
    std::optional<double> high;
    std::string worst;  // as the verdict shows it ("79", "74.8%", "2.52 s"); empty when none
    std::optional<double> mean;
    std::optional<double> firstFailT;  // seconds into the run
    bool passed = true;
};

// A file the run wrote, pinned by its content.
struct RecordedFile {
    std::string path;    // absolute when it could be made so
    std::string sha256;  // lower-case hex
};

inline constexpr size_t kMaxDutLength = 64;

struct UnitIdentity {
    std::string dut;           // what the operator scanned or typed
    std::string station;       // empty: DefaultStation()
    std::string operatorName;  // empty: DefaultOperator()
};

struct TestRecord {
    std::string uuid;  // lower-case 8-4-4-4-12
    std::string dut;
    std::string station;
    std::string operatorName;
    std::string started;  // UTC, ISO 8601 with milliseconds: 2026-12-13T00:34:40.123Z
    std::string ended;
    std::string program;  // "oxidesk-decode", "oxidesk-report", "oxidesk"
    std::string version;
    std::string port;    // "COM1"; empty for a file
    std::string device;  // the device path, network address or input file
    RunOutcome outcome = RunOutcome::Error;
    std::string reason;  // one line for ERROR and ABORTED
    // Judged from a recording after the run (oxidesk-report), not live.
    bool judgedAfterwards = false;
    std::vector<Measurement> measurements;
    std::optional<session::SessionSummary> summary;
    std::optional<RecordedFile> stream;
    std::optional<RecordedFile> capture;
};

// Any printable text (UTF-8 allowed, no control characters) of 1 to 64
// characters. Returns false with a one-line reason.
bool ValidateDut(std::string_view dut, std::string& error);
std::string DefaultStation();   // the host name
std::string DefaultOperator();  // the login name, else the user's name, else the uid
std::string NewUuid();
std::string UtcNow();  // the same form as TestRecord::started

TestRecord NewRecord(const UnitIdentity& identity, const session::SessionHeader& header);

// Outcome PASS or FAIL and one measurement per outcome of the verdict, with
// the limits and means the configuration and summary know.
void AddVerdict(TestRecord& record, const session::Verdict& verdict,
                const session::ExpectationConfig& config, const session::SessionSummary& summary);
void SetSummary(TestRecord& record, const session::SessionSummary& summary);
void MarkError(TestRecord& record, std::string reason);
void MarkAborted(TestRecord& record, std::string reason);

// Hashes the file and attaches it as the stream or the capture. Returns
// false with a one-line reason when it cannot be read.
enum class FileRole : uint8_t { Stream, Capture };
bool AttachFile(TestRecord& record, FileRole role, const std::string& path, std::string& error);
bool Sha256OfFile(const std::string& path, std::string& hex, std::string& error);

void FinishRecord(TestRecord& record);  // ended = now, unless already set

// The whole record as one JSON object (show, export, the outbox) and back.
std::string RecordToJson(const TestRecord& record, int indent = -1);
bool RecordFromJson(std::string_view json, TestRecord& record, std::string& error);

}  // namespace results
