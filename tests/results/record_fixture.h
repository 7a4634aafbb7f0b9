#pragma once
// Records as a run would make them, for the store suites and the benchmark.
#include <string>

#include "results/test_record.h"

namespace testrec {

// A judged run of `dut` at `started`: two measurements, one failing when
// the run failed.
inline results::TestRecord Judged(const std::string& dut, const std::string& started,
                                  results::RunOutcome outcome, const std::string& station = "st-1",
                                  const std::string& op = "op-1") {
    session::SessionHeader header;
    header.start = started;
    header.program = "oxidesk-decode";
    header.version = "1.0.0.1";
    header.com = "COM1";
    header.device = "/dev/pts/3";
    results::TestRecord r = results::NewRecord({dut, station, op}, header);
    r.outcome = outcome;
    r.ended = started;
    results::Measurement hr;
    hr.name = "hr=72±2";
    hr.text = "judged figures";
    hr.unit = "bpm";
    hr.low = 70;
    hr.high = 74;
    hr.mean = 72.25;
    hr.passed = outcome != results::RunOutcome::Fail;
    if (!hr.passed) {
        hr.worst = "79";
        hr.firstFailT = 12.345;
    }
    results::Measurement hang;
    hang.name = "no hang-up";
    hang.text = "0 hang-ups";
    r.measurements = {hr, hang};
    if (outcome == results::RunOutcome::Error) r.reason = "the port could not be opened";
    if (outcome == results::RunOutcome::Aborted) r.reason = "stopped by a signal";
    return r;
}

}  // namespace testrec
