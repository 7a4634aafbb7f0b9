/*
 * Maps event kinds and status words to and from their stream names by position in fixed tables.
 */
#include "record.h"

namespace session {

namespace {

constexpr std::array<const char*, 6> kEventNames = {"opened",   "closed",  "hangup",
                                                    "reopened", "silence", "dropped"};

}  // namespace

const char* EventName(EventKind kind) {
    // Looks the name up by the enum's value, so kEventNames must list the names in EventKind's
    // order.
    return kEventNames[static_cast<size_t>(kind)];
}

std::optional<EventKind> EventFromName(const std::string& name) {
    for (size_t i = 0; i < kEventNames.size(); ++i) {
        if (name == kEventNames[i]) return static_cast<EventKind>(i);
    }
    return std::nullopt;
}

int StatusIndexOf(const std::string& status) {
    for (size_t i = 0; i < kStatusNames.size(); ++i) {
        if (status == kStatusNames[i]) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace session
