#pragma once
// The version of every OXIDESK program: one number, set by the project, and
// the git description of the tree it was built from.
#include <string>

// "1.0.0.1": the version block's file and product version.
const char* VersionNumber();
// "1.0": major and minor, as the About box shows them.
const char* VersionShort();
// `git describe --always --dirty --tags` of the built tree, or "unknown".
const char* BuildDescription();

// What --version prints, GNU style with the build after the number, on one
// line so that help2man takes all of it as the version:
// "oxidesk-sim (OXIDESK) 1.0.0.1 (git v1.0-3-gabc1234)".
std::string VersionText(const char* program);
