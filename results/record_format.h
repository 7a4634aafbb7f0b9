#pragma once
// Test records as people and the floor's other systems read them: tables,
// CSV, JSON and JUnit XML. Kept apart from the stores so that a test can
// check a format without an engine and a program only picks one.
#include <string>
#include <vector>

#include "result_store.h"
#include "test_record.h"

namespace results {

// Newest first as given; one line per record, columns padded to the widest
// cell (counted in characters, so ids in any script stay aligned).
std::string RecordsTable(const std::vector<TestRecord>& records);
// RFC 4180: a header line, fields quoted when they hold a comma, a quote or
// a line break. No measurements (one line per record).
std::string RecordsCsv(const std::vector<TestRecord>& records);
// A JSON array of whole records (RecordToJson), one per line.
std::string RecordsJson(const std::vector<TestRecord>& records);
// One testsuite per record (named after the unit), one testcase per
// measurement; an ERROR or ABORTED record is one testcase with an error.
std::string RecordsJUnit(const std::vector<TestRecord>& records);
// The whole record for a person: identity, times, files, summary figures
// and each measurement with its limits.
std::string RecordText(const TestRecord& record);

// "units  first-pass  final  retests" per key, and a total line when more
// than one key.
std::string YieldTable(const std::vector<YieldRow>& rows, YieldBy by);
std::string YieldJson(const std::vector<YieldRow>& rows, YieldBy by);
std::string YieldCsv(const std::vector<YieldRow>& rows, YieldBy by);

}  // namespace results
