#pragma once
// A verdict as JUnit XML, the report Jenkins and GitLab read: one testsuite,
// one testcase per expectation, a failure element on each that failed.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expectations.h"

namespace session {

struct JUnitInfo {
    std::string suite = "oxidesk";  // the testsuite's name
    // The testcases' classname; empty: the suite's name + ".expectations".
    // Both carry the unit (port, unit id) so that two modules' results stay
    // apart in a CI server (see SuiteFor).
    std::string classname;
    std::string timestamp;          // when the session began, ISO 8601 (may be empty)
    std::string hostname;
    // Shown with the suite: device, input file, program, ...
    std::vector<std::pair<std::string, std::string>> properties;
    std::string systemOut;  // the summary table, for a person reading the report
};

std::string JUnitXml(const Verdict& verdict, const JUnitInfo& info);

// Names the suite and the classname for one unit under test: program, the
// port ("COM1", else the device or the input's name) and the unit id when
// given. "oxidesk-decode COM1 SN0042" and "oxidesk-decode.COM1.SN0042.expectations".
void NameSuiteFor(JUnitInfo& info, const std::string& program, const std::string& port,
                  const std::string& unit);

// Text made safe for XML: markup characters escaped, and characters XML 1.0
// cannot carry at all (control characters, broken UTF-8) replaced by '?'.
// Line breaks and tabs are kept as characters in element text and as
// references in attributes, where a parser would fold them to spaces.
std::string XmlEscape(std::string_view text, bool attribute = true);

}  // namespace session
