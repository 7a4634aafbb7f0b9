#pragma once
// A capture: the raw bytes a port delivered, exactly as oxidesk-decode
// --raw-out writes them (no header, no framing of its own).
#include <cstdint>
#include <string>
#include <vector>

// Reads the whole file. On failure returns false with a one-line reason.
bool ReadCapture(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);
