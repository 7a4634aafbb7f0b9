/*
 * Implements DecodeSession. Feed cuts each batch into pieces of at most kMaxBatch bytes, and
 * FeedBatch handles each piece in turn: it counts the bytes, copies them to the optional raw
 * capture, appends them to the stream ring and drains the ring through the framer. Each completed
 * payload is decoded and written as one compact JSON line. Fail keeps the first failure in
 * m_error, and that failure stops any further output. Finish flushes and closes the capture, then
 * flushes the frame stream.
 */
#include "decode_session.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cerrno>
#include <cstring>

#include "monitor/data_path.h"

DecodeSession::DecodeSession(std::FILE* frames) : m_frames(frames) {}

DecodeSession::~DecodeSession() {
    if (m_rawOut != nullptr) std::fclose(m_rawOut);
}

bool DecodeSession::OpenRawOut(const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot open raw output '" + path + "': " + std::strerror(errno);
        return false;
    }
    // The old capture is closed only after the new file has opened, so a failed open leaves the
    // previous copy running.
    if (m_rawOut != nullptr) std::fclose(m_rawOut);
    m_rawOut = f;
    m_rawOutPath = path;
    return true;
}

bool DecodeSession::Feed(const uint8_t* data, size_t size) {
    while (size > 0 && m_error.empty() && !Done()) {
        // For example, 2500 bytes go in as 1024, 1024 and 452, and each piece is drained before
        // the ring takes the next.
        const size_t n = size < kMaxBatch ? size : kMaxBatch;
        FeedBatch(data, n);
        data += n;
        size -= n;
    }
    return m_error.empty();
}

void DecodeSession::FeedBatch(const uint8_t* data, size_t size) {
    m_nBytesRead += size;
    // The capture is written before decoding so that it holds the batch even
    // if the frame output fails on it.
    if (m_rawOut != nullptr) {
        if (std::fwrite(data, 1, size, m_rawOut) != size || std::fflush(m_rawOut) != 0) {
            Fail("cannot write raw output '" + m_rawOutPath + "'", errno);
            return;
        }
    }
    m_ring.WriteStreamBytes(data, size);
    // Like the window, the beat flag covers one batch.
    uint8_t bBeatSeen = 0;
    const auto onFrame = [&](const uint8_t* payload) {
        const FrameReading reading = DecodeFrame(payload, m_counters, bBeatSeen);
        // After an error the frames are still decoded and counted, but no more lines are written.
        if (m_frames != nullptr && m_error.empty()) EmitFrame(reading);
    };
    // Without a limit the whole piece drains at once, and several frames may complete.
    if (m_nFrameLimit == 0) {
        DrainStreamRing(m_ring, m_framer, onFrame);
        return;
    }
    // A byte at a time, so that the framer neither completes nor drops a
    // frame past the limit and the summary counts what was printed.
    while (m_ring.m_nStreamPending != 0 && !Done()) {
        // Bytes still pending once Done() holds stay in the ring unread, though they were already
        // counted and captured above.
        if (m_framer.Step(m_ring.ReadStreamByte())) onFrame(m_framer.Payload());
    }
}

void DecodeSession::EmitFrame(const FrameReading& r) {
    QJsonObject o;
    // The number is the framer's completed count, the same counter that FramesDecoded() reports.
    o.insert(QStringLiteral("frame"), static_cast<qint64>(m_framer.FramesCompleted()));
    o.insert(QStringLiteral("wave"), r.wave);
    o.insert(QStringLiteral("heart_rate"), QString::fromStdString(r.heartRate.Text()));
    o.insert(QStringLiteral("spo2"), QString::fromStdString(r.spo2.Text()));
    o.insert(QStringLiteral("status"), QString::fromLatin1(r.status));
    o.insert(QStringLiteral("wave_gain"), QString::number(r.waveGain));
    o.insert(QStringLiteral("signal"), r.signal);
    o.insert(QStringLiteral("arrows"), QString::fromLatin1(r.arrows));
    o.insert(QStringLiteral("beat"), r.beat);
    QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact);
    line.append('\n');
    // Flushed per line: a station reading the pipe sees each frame at once.
    if (std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), m_frames) !=
            static_cast<size_t>(line.size()) ||
        std::fflush(m_frames) != 0) {
        Fail("cannot write standard output", errno);
    }
}

bool DecodeSession::Finish() {
    if (m_rawOut != nullptr) {
        const bool ok = std::fflush(m_rawOut) == 0;
        // errno is saved before fclose can overwrite it: the reason reported is the flush's if the
        // flush failed, otherwise the close's.
        const int err = errno;
        const bool closed = std::fclose(m_rawOut) == 0;
        m_rawOut = nullptr;
        if ((!ok || !closed) && m_error.empty()) {
            Fail("cannot write raw output '" + m_rawOutPath + "'", ok ? errno : err);
        }
    }
    // The frame stream is not owned here, so it is only flushed, never closed.
    if (m_frames != nullptr && m_error.empty() && std::fflush(m_frames) != 0) {
        Fail("cannot write standard output", errno);
    }
    return m_error.empty();
}

void DecodeSession::Fail(std::string what, int err) {
    // Only the first failure is kept, so Error() names the one that stopped the output.
    if (!m_error.empty()) return;
    m_error = std::move(what);
    if (err != 0) {
        m_error += ": ";
        m_error += std::strerror(err);
    }
}

std::string DecodeSession::Summary() const {
    return "oxidesk-decode: " + std::to_string(BytesRead()) + " bytes read, " +
           std::to_string(FramesDecoded()) + " frames decoded, " + std::to_string(FramesDropped()) +
           " frames dropped";
}
