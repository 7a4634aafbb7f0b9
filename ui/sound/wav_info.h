#pragma once
// What the beep player needs from a WAV file's header: whether it holds
// sound the player can play, and for how long it sounds.
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

class QIODevice;

struct WavInfo {
    uint16_t format = 0;  // 1 PCM, 3 IEEE float, 0xFFFE extensible
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    uint32_t dataBytes = 0;  // the sound data actually present in the file

    // Rounded up, so a clip is never taken for shorter than it sounds.
    std::chrono::microseconds Duration() const;
};

// Reads a RIFF/WAVE header from the device's current position, walking the
// chunks up to "data". Nothing for a file that is not a WAV, is cut short
// before its data, or holds a format that cannot be played as samples.
// A data size larger than what follows (a recording that was never
// finalised) counts only the bytes present.
std::optional<WavInfo> ReadWavInfo(QIODevice& device);
std::optional<WavInfo> ReadWavInfo(const QString& path);
