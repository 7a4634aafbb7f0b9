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
    std::string timestamp;          // when the session began, ISO 8601 (may be empty)
    std::string hostname;
    // Shown with the suite: device, input file, program, ...
    std::vector<std::pair<std::string, std::string>> properties;
    std::string systemOut;  // the summary table, for a person reading the report
};

std::string JUnitXml(const Verdict& verdict, const JUnitInfo& info);

// Text made safe for XML: markup characters escaped, and characters XML 1.0
// cannot carry at all (control characters, broken UTF-8) replaced by '?'.
// Line breaks and tabs are kept as characters in element text and as
// references in attributes, where a parser would fold them to spaces.
std::string XmlEscape(std::string_view text, bool attribute = true);

}  // namespace session
