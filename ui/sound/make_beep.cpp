// Writes the monitor's beep: a short 1 kHz tone with a soft attack and decay,
// 22.05 kHz mono 16-bit PCM. Run by the build; the output is the same bytes
// on every machine. Usage: make_beep <output.wav>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSampleRate = 22050;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBitsPerSample = 16;
constexpr double kSeconds = 0.070;
constexpr double kToneHz = 1000.0;
constexpr double kPeak = 0.5;  // -6 dBFS: audible, never harsh
constexpr double kAttackSeconds = 0.004;
constexpr double kReleaseSeconds = 0.012;
constexpr double kDecayPerSecond = 18.0;  // the tone fades while it sounds

void PutU16(std::vector<unsigned char>& out, uint16_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

void PutU32(std::vector<unsigned char>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void PutTag(std::vector<unsigned char>& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

double Envelope(double t) {
    using std::numbers::pi;
    double gain = std::exp(-kDecayPerSecond * t);
    if (t < kAttackSeconds) gain *= 0.5 - 0.5 * std::cos(pi * t / kAttackSeconds);
    const double left = kSeconds - t;
    if (left < kReleaseSeconds) gain *= 0.5 - 0.5 * std::cos(pi * left / kReleaseSeconds);
    return gain;
}

std::vector<unsigned char> MakeWav() {
    const auto frames = static_cast<uint32_t>(std::lround(kSeconds * kSampleRate));
    const uint16_t blockAlign = kChannels * kBitsPerSample / 8;
    const uint32_t dataBytes = frames * blockAlign;

    std::vector<unsigned char> out;
    PutTag(out, "RIFF");
    PutU32(out, 4 + (8 + 16) + (8 + dataBytes));
    PutTag(out, "WAVE");
    PutTag(out, "fmt ");
    PutU32(out, 16);
    PutU16(out, 1);  // PCM
    PutU16(out, kChannels);
    PutU32(out, kSampleRate);
    PutU32(out, kSampleRate * blockAlign);
    PutU16(out, blockAlign);
    PutU16(out, kBitsPerSample);
    PutTag(out, "data");
    PutU32(out, dataBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kSampleRate;
        const double phase = 2.0 * std::numbers::pi * kToneHz * t;
        // A little second harmonic takes the edge off a pure sine.
        const double wave = 0.9 * std::sin(phase) + 0.1 * std::sin(2.0 * phase);
        const long sample = std::lround(32767.0 * kPeak * Envelope(t) * wave);
        PutU16(out, static_cast<uint16_t>(static_cast<int16_t>(sample)));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.wav>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path target = argv[1];
    const std::filesystem::path partial = target.string() + ".part";
    const std::vector<unsigned char> wav = MakeWav();
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
        if (!file.flush()) {
            std::fprintf(stderr, "make_beep: cannot write %s\n", partial.c_str());
            return 1;
        }
    }
    // A build interrupted half-way never leaves a truncated beep behind.
    std::error_code ec;
    std::filesystem::rename(partial, target, ec);
    if (ec) {
        std::fprintf(stderr, "make_beep: cannot create %s: %s\n", target.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}
