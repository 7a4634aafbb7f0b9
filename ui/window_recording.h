#pragma once
// CWindowRecording: the window's recording (its files, its title, its
// menu commands), on top of the session room's SessionRecorder. It turns
// what the window's data path handled (the bytes of each batch, each frame as decoded for the
// display, the framer's drops, OPEN and CLOSE, the link's events) into a
// session stream beside a raw capture of the same bytes, written by the
// session room's writer thread. The window's thread only hands records over;
// a write error ends the recording with one message and the monitor goes on.
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "monitor/decoder.h"
#include "session/record.h"

namespace session {
class SessionRecorder;
class SessionWriter;
}  // namespace session

class QWidget;

class CWindowRecording : public QObject {
    Q_OBJECT

  public:
    explicit CWindowRecording(QWidget* window);
    ~CWindowRecording() override;

    // "oxidesk-2026-12-13T0915-COM1.jsonl": the date and time now, and the
    // port.
    static QString DefaultFileName(const QString& comName);
    // The capture beside a stream: the same name with ".cap".
    static QString CapturePathFor(const QString& path);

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

    // The window's data path, on its thread: one batch's bytes, the frames
    // decoded from them, and the framer's running drop count after it.
    void OnBatch(const uint8_t* data, size_t size, std::span<const FrameReading> frames,
                 uint64_t framerDropped);
    // OPEN succeeded (a --record waiting for it starts here) and CLOSE,
    // told from inside OpenPort and ClosePort on the window's thread.
    void OnPortOpened(const QString& comName, const std::string& device, uint64_t framerDropped);
    void OnPortClosed();
    // The link's events (hang-up, reopened), on the window's thread (the
    // window's hand-over posts them here from the reader thread).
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
