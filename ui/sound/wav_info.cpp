/*
 * Decides whether a RIFF WAVE file is playable and how long it plays. After checking "RIFF" and
 * "WAVE", it walks the chunks: it reads the first 16 bytes of "fmt ", skips any other chunk with
 * its pad byte, and stops at "data". Duration then divides the data bytes by the bytes per second.
 * Only PCM, float or extensible formats with whole-byte samples of up to 32 bits and some data
 * pass.
 */
#include "wav_info.h"

#include <QFile>
#include <QIODevice>
#include <QtEndian>
#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

bool ReadExact(QIODevice& device, char* out, qint64 n) { return device.read(out, n) == n; }

// Skips n bytes; sequential devices cannot seek, so read them away.
bool Skip(QIODevice& device, qint64 n) {
    if (!device.isSequential()) {
        // On a seekable device, a skip past the end fails, so a truncated file is rejected.
        if (device.pos() + n > device.size()) return false;
        return device.seek(device.pos() + n);
    }
    return device.skip(n) == n;
}

}  // namespace

// 22050 Hz mono 16-bit gives 44100 bytes/s, and 3088 data bytes give 70022.7 µs, rounded up to
// 70023. The 64-bit product cannot overflow for any 32-bit size.
std::chrono::microseconds WavInfo::Duration() const {
    const uint64_t bytesPerSecond =
        uint64_t{sampleRate} * channels * ((bitsPerSample + 7u) / 8u);
    if (bytesPerSecond == 0) return std::chrono::microseconds{0};
    const uint64_t us = (uint64_t{dataBytes} * 1000000u + bytesPerSecond - 1) / bytesPerSecond;
    return std::chrono::microseconds{static_cast<int64_t>(us)};
}

std::optional<WavInfo> ReadWavInfo(QIODevice& device) {
    char riff[12];
    if (!ReadExact(device, riff, sizeof riff)) return std::nullopt;
    if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;

    WavInfo info;
    bool haveFormat = false;
    for (;;) {
        char chunk[8];
        if (!ReadExact(device, chunk, sizeof chunk)) return std::nullopt;
        // RIFF sizes are little-endian.
        const uint32_t size = qFromLittleEndian<quint32>(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) return std::nullopt;
            char fmt[16];
            if (!ReadExact(device, fmt, sizeof fmt)) return std::nullopt;
            info.format = qFromLittleEndian<quint16>(fmt);
            info.channels = qFromLittleEndian<quint16>(fmt + 2);
            info.sampleRate = qFromLittleEndian<quint32>(fmt + 4);
            // Bytes 8 to 13 (byte rate, block align) are left unread; Duration works out its own
            // rate.
            info.bitsPerSample = qFromLittleEndian<quint16>(fmt + 14);
            haveFormat = true;
            // Chunks are padded to an even size.
            if (!Skip(device, qint64{size} - 16 + (size & 1))) return std::nullopt;
        } else if (memcmp(chunk, "data", 4) == 0) {
            // A "data" chunk before any "fmt " is refused.
            if (!haveFormat) return std::nullopt;
            qint64 present = size;
            // The size is trimmed to the bytes actually left in the file; a sequential device's
            // size is taken as claimed.
            if (!device.isSequential()) present = std::min<qint64>(size, device.size() - device.pos());
            info.dataBytes = static_cast<uint32_t>(present);
            break;
        } else if (!Skip(device, qint64{size} + (size & 1))) {
            return std::nullopt;
        }
    }

    const bool playableFormat = info.format == kFormatPcm || info.format == kFormatFloat ||
                                info.format == kFormatExtensible;
    const bool playableShape = info.channels > 0 && info.sampleRate > 0 &&
                               info.bitsPerSample > 0 && info.bitsPerSample <= 32 &&
                               info.bitsPerSample % 8 == 0;
    // 24-bit passes, 12-bit fails the %8 test, and an empty data chunk fails.
    if (!playableFormat || !playableShape || info.dataBytes == 0) return std::nullopt;
    return info;
}

std::optional<WavInfo> ReadWavInfo(const QString& path) {
    QFile file(path);
    // A file that cannot be opened counts the same as an invalid one.
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return ReadWavInfo(file);
}
