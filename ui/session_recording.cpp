/*
 * Turns what the window's data path handles into a session recording. Start opens a SessionWriter
 * for the stream and its ".cap" capture, wraps it in a SessionRecorder and writes the header. The
 * On… handlers pass bytes, frames, drops and link events on only while a recorder exists. Stop
 * closes the recorder before the writer. RecordAtOpen only stores a path; OnPortOpened starts the
 * recording later. A write error raised on the writer's thread is posted back here, where it stops
 * the recording and shows one message.
 */
#include "session_recording.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QWidget>
#include <cstdio>

#include "link/device_identity.h"
#include "message_box.h"
#include "resource.h"
#include "session/session_recorder.h"
#include "session/session_writer.h"
#include "version.h"

// The window is the QObject parent, so the recording is deleted with it, and the destructor's Stop
// closes any open files first.
CSessionRecording::CSessionRecording(QWidget* window) : QObject(window), m_pWindow(window) {}

CSessionRecording::~CSessionRecording() {
    Stop();
}

// Index 0 is the program itself. The first match wins, and a trailing "--record" with no path
// after it is passed over. mid(9) drops the nine characters of "--record=", so "--record=a.csv"
// gives "a.csv".
QString CSessionRecording::RecordPathFromArguments(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--record") && i + 1 < arguments.size()) return arguments[i + 1];
        if (a.startsWith(QLatin1String("--record="))) return a.mid(9);
    }
    return QString();
}

bool CSessionRecording::OverwriteFromArguments(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // An "--overwrite" after "--" is not taken as the option.
        if (arguments[i] == QLatin1String("--")) break;
        if (arguments[i] == QLatin1String("--overwrite")) return true;
    }
    return false;
}

QString CSessionRecording::DefaultFileName(const QString& comName) {
    const QString when = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHHmm"));
    return QStringLiteral("oxidesk-%1-%2.jsonl")
        .arg(when, comName.isEmpty() ? QStringLiteral("COM") : comName);
}

// "/tmp/run.jsonl" gives "/tmp/run.cap", "run.tar.jsonl" gives "run.tar.cap", and "run" with no
// suffix gives "run.cap", in the same directory.
QString CSessionRecording::CapturePathFor(const QString& path) {
    const QFileInfo info(path);
    const QString base = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    return info.dir().filePath(base + QStringLiteral(".cap"));
}

bool CSessionRecording::Start(const QString& path, const QString& comName,
                              const std::string& device, uint64_t framerDropped, bool portOpen,
                              QString& error, bool overwrite) {
    // A previous recording is finished before the new files open. A ".csv" suffix, in any case,
    // selects CSV; anything else selects JSON lines.
    Stop();
    session::SessionWriter::Options options;
    options.format = path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive)
                         ? session::StreamFormat::Csv
                         : session::StreamFormat::JsonLines;
    // The writer thread reports here; the report is handled on the window's
    // thread, where the recording is stopped.
    QPointer<CSessionRecording> self(this);
    std::string why;
    auto writer = session::SessionWriter::Open(
        QFile::encodeName(path).toStdString(),
        QFile::encodeName(CapturePathFor(path)).toStdString(), options,
        [self](const std::string& message, int /*err*/) {
            const QString text = QString::fromLocal8Bit(message.c_str());
            // The lambda is queued to run on this object's thread. self is tested again inside,
            // because the recording can be destroyed between the post and the run.
            QMetaObject::invokeMethod(
                self.data(),
                [self, text] {
                    if (self) self->OnWriteError(text);
                },
                Qt::QueuedConnection);
        },
        why, overwrite);
    // The earlier recording is already stopped at this point, so a failure leaves the recording
    // idle.
    if (!writer) {
        error = QString::fromLocal8Bit(why.c_str());
        return false;
    }
    m_writer = std::move(writer);
    // The recorder writes through *m_writer, so Stop must reset the recorder before the writer.
    m_recorder = std::make_unique<session::SessionRecorder>(*m_writer);
    session::SessionHeader header;
    header.program = "oxidesk";
    header.version = VersionNumber();
    header.com = comName.toStdString();
    header.device = device;
    header.byId = StableNameOf(device);
    m_recorder->SetFramerDropBaseline(framerDropped);
    m_recorder->Start(std::move(header));
    // When the port is already open, an Opened event follows the header at once.
    if (portOpen) m_recorder->OnLinkEvent(session::EventKind::Opened, device);
    m_strPath = path;
    // Without this, a later OPEN after Stop would start the pending --record again.
    m_strRecordAtOpen.clear();
    UpdateTitle();
    emit recordingChanged(true);
    return true;
}

void CSessionRecording::Stop() {
    if (!m_recorder) return;
    m_recorder->Finish();
    m_writer->Finish();
    // Both counts are read only after the writer's Finish.
    if (m_writer->NotQueued() != 0 || m_writer->BytesNotQueued() != 0) {
        std::fprintf(stderr,
                     "oxidesk: recording %s: %llu lines and %llu capture bytes could not be "
                     "queued\n",
                     qPrintable(m_strPath), static_cast<unsigned long long>(m_writer->NotQueued()),
                     static_cast<unsigned long long>(m_writer->BytesNotQueued()));
    }
    m_recorder.reset();
    m_writer.reset();
    UpdateTitle();
    emit recordingChanged(false);
}

void CSessionRecording::OnWriteError(const QString& message) {
    // Several queued errors can arrive from one writer. Only the first stops the recording and
    // shows a message; the rest find no recorder.
    if (!m_recorder) return;
    const QString text = QStringLiteral("Recording stopped: %1").arg(message);
    std::fprintf(stderr, "oxidesk: %s\n", qPrintable(text));
    Stop();
    ShowMessage(text);
}

void CSessionRecording::UpdateTitle() {
    // The title is taken once, before any recording suffix is added, so Stop restores it.
    if (m_strBaseTitle.isEmpty()) m_strBaseTitle = m_pWindow->windowTitle();
    m_pWindow->setWindowTitle(m_recorder ? QStringLiteral("%1 - recording %2")
                                               .arg(m_strBaseTitle, QFileInfo(m_strPath).fileName())
                                         : m_strBaseTitle);
}

void CSessionRecording::OnStreamBytes(const CStreamRing& ring, uint32_t pendingBefore) {
    if (!m_recorder) return;
    // Unsigned subtraction wraps, so the count stays right even when the pending counter passes
    // 2^32.
    uint32_t count = ring.m_nStreamPending - pendingBefore;
    if (count == 0) return;
    // The batch ends where the ring's write position stands now.
    const uint32_t end = ring.m_nStreamWrite % CStreamRing::kSize;
    // If kSize were 8, a write position of 2 and a count of 3 would give start 7, and the bytes 7,
    // 0 and 1.
    uint32_t start = (end + CStreamRing::kSize - count % CStreamRing::kSize) % CStreamRing::kSize;
    // Bytes are passed on in chunks of at most 2048.
    uint8_t batch[2048];
    size_t n = 0;
    const auto flush = [&] {
        m_recorder->OnBytes(batch, n);
        n = 0;
    };
    for (; count > 0; --count) {
        batch[n++] = ring.m_byStreamBuf[start];
        start = (start + 1) % CStreamRing::kSize;
        if (n == sizeof batch) flush();
    }
    if (n != 0) flush();
}

void CSessionRecording::OnFrame(const FrameReading& reading) {
    if (m_recorder) m_recorder->OnFrame(reading);
}

void CSessionRecording::OnBatchEnd(uint64_t framerDropped) {
    if (m_recorder) m_recorder->OnFramerDrops(framerDropped);
}

void CSessionRecording::OnPortOpened(const QString& comName, const std::string& device,
                                     uint64_t framerDropped) {
    // While a recording runs, an OPEN is only logged. Otherwise a waiting --record starts here,
    // with the port open.
    if (m_recorder) {
        m_recorder->OnLinkEvent(session::EventKind::Opened, device);
        return;
    }
    if (m_strRecordAtOpen.isEmpty()) return;
    // A copy is needed because Start clears m_strRecordAtOpen, which a reference would then see
    // emptied.
    const QString path = m_strRecordAtOpen;
    QString error;
    if (!Start(path, comName, device, framerDropped, true, error, m_bOverwriteAtOpen)) {
        // On failure the path is cleared, so later OPENs do not retry it.
        m_strRecordAtOpen.clear();
        std::fprintf(stderr, "oxidesk: cannot record: %s\n", qPrintable(error));
        ShowMessage(QStringLiteral("Cannot record: %1").arg(error));
    }
}

void CSessionRecording::OnPortClosed() {
    if (m_recorder) m_recorder->OnLinkEvent(session::EventKind::Closed, std::string());
}

void CSessionRecording::OnPartialAtOpen() {
    if (m_recorder) m_recorder->OnPartialAtOpen();
}

void CSessionRecording::OnLinkEvent(session::EventKind kind, const std::string& device) {
    if (m_recorder) m_recorder->OnLinkEvent(kind, device);
}
