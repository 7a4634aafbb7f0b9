/*
 * Keeps at most one recording. Start stops any earlier one, opens a SessionWriter for the stream
 * and its capture, puts a SessionRecorder on top of it, writes the header and marks the window
 * title; Stop finishes both and restores the title. The window's batch and link callbacks reach
 * the recorder only while one exists. A path given to RecordAtOpen waits until OnPortOpened starts
 * it, and write errors from the writer thread are queued back to this object's thread, where they
 * stop the recording.
 */
#include "window_recording.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "link/device_identity.h"
#include "message_box.h"
#include "resource.h"
#include "session/session_recorder.h"
#include "session/session_writer.h"
#include "version.h"

CWindowRecording::CWindowRecording(QWidget* window) : QObject(window), m_pWindow(window) {}

CWindowRecording::~CWindowRecording() {
    Stop();
}

// The time is formatted as yyyy-MM-ddTHHmm, with no colon in it. An empty port name becomes COM,
// so with no port open the name ends in -COM.jsonl.
QString CWindowRecording::DefaultFileName(const QString& comName) {
    const QString when = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHHmm"));
    return QStringLiteral("oxidesk-%1-%2.jsonl")
        .arg(when, comName.isEmpty() ? QStringLiteral("COM") : comName);
}

// For data/run.jsonl the capture is data/run.cap, and for a.b.csv it is a.b.cap because only the
// last suffix goes. A name with no suffix keeps its whole file name.
QString CWindowRecording::CapturePathFor(const QString& path) {
    const QFileInfo info(path);
    const QString base = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    return info.dir().filePath(base + QStringLiteral(".cap"));
}

bool CWindowRecording::Start(const QString& path, const QString& comName, const std::string& device,
                             uint64_t framerDropped, bool portOpen, QString& error, bool overwrite) {
    // Stopping first closes any earlier files, with their closing lines, before the new ones open.
    Stop();
    session::SessionWriter::Options options;
    options.format = path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive)
                         ? session::StreamFormat::Csv
                         : session::StreamFormat::JsonLines;
    // The writer thread reports here; the report is handled on the window's
    // thread, where the recording is stopped.
    QPointer<CWindowRecording> self(this);
    std::string why;
    auto writer = session::SessionWriter::Open(
        QFile::encodeName(path).toStdString(),
        QFile::encodeName(CapturePathFor(path)).toStdString(), options,
        [self](const std::string& message, int /*err*/) {
            // This runs on the writer thread. The QPointer is checked again when the queued call
            // runs, so a message that arrives after this object is gone does nothing.
            const QString text = QString::fromLocal8Bit(message.c_str());
            QMetaObject::invokeMethod(
                self.data(),
                [self, text] {
                    if (self) self->OnWriteError(text);
                },
                Qt::QueuedConnection);
        },
        why, overwrite);
    if (!writer) {
        error = QString::fromLocal8Bit(why.c_str());
        return false;
    }
    // The recorder keeps a reference to the writer, which is why Stop resets the recorder before
    // the writer.
    m_writer = std::move(writer);
    m_recorder = std::make_unique<session::SessionRecorder>(*m_writer);
    session::SessionHeader header;
    header.program = "oxidesk";
    header.version = VersionNumber();
    header.com = comName.toStdString();
    header.device = device;
    header.byId = StableNameOf(device);
    m_recorder->SetFramerDropBaseline(framerDropped);
    m_recorder->Start(std::move(header));
    // With a port already open, an Opened event right after the header names its device, as
    // OnPortOpened would have.
    if (portOpen) m_recorder->OnLinkEvent(session::EventKind::Opened, device);
    m_strPath = path;
    m_strRecordAtOpen.clear();
    UpdateTitle();
    emit recordingChanged(true);
    return true;
}

void CWindowRecording::Stop() {
    if (!m_recorder) return;
    // The recorder's closing lines are handed to the writer before the writer finishes. The counts
    // read after Finish report what never reached the writer's queue.
    m_recorder->Finish();
    m_writer->Finish();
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

void CWindowRecording::OnWriteError(const QString& message) {
    if (!m_recorder) return;
    const QString text = QStringLiteral("Recording stopped: %1").arg(message);
    std::fprintf(stderr, "oxidesk: %s\n", qPrintable(text));
    // Stopping before the message box means the title and recordingChanged already show the end
    // while the box is up.
    Stop();
    ShowMessage(text);
}

void CWindowRecording::UpdateTitle() {
    // The title is taken once, on the first call, while it has no suffix yet. A title T becomes "T
    // - recording run.jsonl" and goes back to T on Stop.
    if (m_strBaseTitle.isEmpty()) m_strBaseTitle = m_pWindow->windowTitle();
    m_pWindow->setWindowTitle(m_recorder ? QStringLiteral("%1 - recording %2")
                                               .arg(m_strBaseTitle, QFileInfo(m_strPath).fileName())
                                         : m_strBaseTitle);
}

void CWindowRecording::OnBatch(const uint8_t* data, size_t size,
                               std::span<const FrameReading> frames, uint64_t framerDropped) {
    if (m_recorder) m_recorder->OnBatch(data, size, frames, framerDropped);
}

void CWindowRecording::OnPortOpened(const QString& comName, const std::string& device,
                                    uint64_t framerDropped) {
    if (m_recorder) {
        m_recorder->OnLinkEvent(session::EventKind::Opened, device);
        return;
    }
    if (m_strRecordAtOpen.isEmpty()) return;
    const QString path = m_strRecordAtOpen;
    QString error;
    if (!Start(path, comName, device, framerDropped, true, error, m_bOverwriteAtOpen)) {
        // The pending path is cleared so a failed --record is not tried again at each OPEN.
        m_strRecordAtOpen.clear();
        std::fprintf(stderr, "oxidesk: cannot record: %s\n", qPrintable(error));
        // The link tells OPEN from inside OpenPort, before its reader runs: a
        // modal box there would serve events (a stop signal's CLOSE among
        // them) in the middle of the open. It waits for the event loop.
        const QString text = QStringLiteral("Cannot record: %1").arg(error);
        QTimer::singleShot(0, this, [text] { ShowMessage(text); });
    }
}

void CWindowRecording::OnPortClosed() {
    // A Closed event carries an empty device name.
    if (m_recorder) m_recorder->OnLinkEvent(session::EventKind::Closed, std::string());
}

void CWindowRecording::OnPartialAtOpen() {
    if (m_recorder) m_recorder->OnPartialAtOpen();
}

void CWindowRecording::OnLinkEvent(session::EventKind kind, const std::string& device) {
    if (m_recorder) m_recorder->OnLinkEvent(kind, device);
}
