#pragma once
// Whether an input that is no session stream can be a raw capture of module
// bytes at all. A JUnit file, a picture, a program or random bytes handed to
// oxidesk-report by mistake must be refused as a wrong input (exit 1,
// nothing written), never judged as a module that sent no frames.
#include <cstddef>
#include <string>
#include <string_view>

namespace session {

// How much of an input is looked at: its first 64 KiB (all of a shorter one).
inline constexpr size_t kRawProbeBytes = 64 * 1024;

// "" when head (the input's first kRawProbeBytes, or all of it) looks like a
// capture: frames (0xFA, nine payload bytes, 0xFB) make up at least a
// quarter of its bytes. Else one line saying what it is instead: empty, a
// known other format (PNG, JPEG, GIF, PDF, ELF program, gzip, zip, XML),
// or no frame, or too few.
std::string RawCaptureProblem(std::string_view head);

}  // namespace session
