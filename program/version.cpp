/*
 * Hands out the build constants from oxidesk_build.h and joins them into the single --version
 * line.
 */
#include "version.h"

#include "oxidesk_build.h"

const char* VersionNumber() {
    return OXIDESK_VERSION_NUMBER;
}

const char* VersionShort() {
    return OXIDESK_VERSION_SHORT;
}

const char* BuildDescription() {
    return OXIDESK_BUILD_DESCRIPTION;
}

std::string VersionText(const char* program) {
    return std::string(program) + " (OXIDESK) " + VersionNumber() + " (git " + BuildDescription() +
           ")\n";
}
