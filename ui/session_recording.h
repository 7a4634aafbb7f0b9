#pragma once
// CSessionRecording: the window's recorder. It turns what the window's data
// path handled (the bytes of each batch, each frame as decoded for the
// display, the framer's drops, OPEN and CLOSE, the link's events) into a
// session stream beside a raw capture of the same bytes, written by the
// session room's writer thread. The window's thread only hands records over;
// a write error ends the recording with one message and the monitor goes on.
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>

#include "monitor/decoder.h"
#include "monitor/stream_ring.h"
#include "session/record.h"

namespace session {
class SessionRecorder;
class SessionWriter;
}  // namespace session

class QWidget;

class CSessionRecording : public QObject {
    Q_OBJECT

  public:
    explicit CSessionRecording(QWidget* window);
    ~CSessionRecording() override;

    // --record PATH (or --record=PATH) from the program's arguments; empty
    // when not given.
    static QString RecordPathFromArguments(const QStringList& arguments);
    // "oxidesk-2026-12-13T0915-COM1.jsonl": the date and time now, and the
    // port.
    static QString DefaultFileName(const QString& comName);
    // The capture beside a stream: the same name with ".cap".
    static QString CapturePathFor(const QString& path);

    // --overwrite: --record may replace an existing file.
    static bool OverwriteFromArguments(const QStringList& arguments);

    // Records from the next successful OPEN on (--record). An existing file
    // is refused unless overwrite (--overwrite) is given.
    void RecordAtOpen(const QString& path, bool overwrite = false) {
        m_strRecordAtOpen = path;
        m_bOverwriteAtOpen = overwrite;
    }

    // Starts writing path and its capture now. comName/device describe the
    // port ("" when none is open); framerDropped is the framer's running
    // count. A file another recorder writes is always refused, an existing
    // one unless overwrite (the Record… dialog has asked). False with the
    // reason in error.
    bool Start(const QString& path, const QString& comName, const std::string& device,
               uint64_t framerDropped, bool portOpen, QString& error, bool overwrite = false);
    // Writes the closing lines and closes the files. Nothing when idle.
    void Stop();
    bool IsRecording() const { return m_recorder != nullptr; }
    QString Path() const { return m_strPath; }

    // The window's data path, on its thread.
    // Bytes just appended to the stream ring: pendingBefore was its pending
    // count before this batch.
    void OnStreamBytes(const CStreamRing& ring, uint32_t pendingBefore);
    void OnFrame(const FrameReading& reading);
    void OnBatchEnd(uint64_t framerDropped);
    // OPEN succeeded (a --record waiting for it starts here) and CLOSE.
    void OnPortOpened(const QString& comName, const std::string& device, uint64_t framerDropped);
    void OnPortClosed();
    // The link's events (hang-up, reopened), on the window's thread (a link
    // observer on the reader thread posts them here first).
    void OnLinkEvent(session::EventKind kind, const std::string& device);
    void OnPartialAtOpen();

  signals:
    // Recording started or stopped (the window's title shows it).
    void recordingChanged(bool recording);

  private:
    void OnWriteError(const QString& message);
    void UpdateTitle();

    QWidget* m_pWindow;
    QString m_strBaseTitle;
    QString m_strRecordAtOpen;
    bool m_bOverwriteAtOpen = false;
    QString m_strPath;
    std::unique_ptr<session::SessionWriter> m_writer;
    std::unique_ptr<session::SessionRecorder> m_recorder;
};
