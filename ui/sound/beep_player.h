#pragma once
// The beat beep. PlayBeep returns at once and the sound plays on its own.
// A beep that comes while the previous one still sounds is dropped, never
// queued; a beep file that is missing or cannot be played rings the system
// bell instead. Whether to beep at all (SOUND OFF) is the caller's decision.
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "wav_info.h"

class QSoundEffect;

inline constexpr char kBeepFileName[] = "ZUKBEEP.wav";

// The running executable's directory, ending in exactly one '/'.
QString GetModuleDir();

// The beep file of an executable in exeDir: beside it (the build tree, or
// a copy an operator put there) when there is one, else in the installed
// data directory, found relative to exeDir (../share/oxidesk/ from bin/), so
// that a package unpacked anywhere finds its own. Neither: the path beside
// the executable, where a missing file rings the bell.
QString FindBeepFile(const QString& exeDir);

// FindBeepFile for the running executable.
QString BeepFilePath();

class CBeepPlayer : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The executable's beep (BeepFilePath). Needs a QApplication (or
    // QGuiApplication) and runs on its thread.
    explicit CBeepPlayer(QObject* parent = nullptr);
    // Any WAV file; clock replaces the steady clock for tests.
    explicit CBeepPlayer(const QString& path, QObject* parent = nullptr, Clock clock = {});
    ~CBeepPlayer() override;

    void PlayBeep();

    QString Path() const { return m_path; }
    // Zero while the file is missing or not a playable WAV.
    std::chrono::microseconds ClipLength() const;
    // True from a played beep until its clip has run out or the sound
    // device reports it finished, whichever comes first.
    bool IsSounding() const;

    // What became of every PlayBeep call so far.
    int PlayedCount() const { return m_nPlayed; }
    int DroppedCount() const { return m_nDropped; }
    int BellCount() const { return m_nBells; }

signals:
    void beepPlayed();
    void beepDropped();
    void bellRung();

private:
    bool Load();
    void OnPlayingChanged();
    void OnStatusChanged();

    QString m_path;
    Clock m_clock;
    // Both set together, only while the file is a playable WAV; the effect
    // is a child, made again whenever the file changes.
    QSoundEffect* m_effect = nullptr;
    std::optional<WavInfo> m_wav;
    QString m_loadedStamp;  // size and time of the file the effect holds
    // Without a sound device QSoundEffect reports "playing" for ever, so the
    // clip's own length bounds the sounding time; the device's "finished"
    // may end it sooner.
    bool m_bSounding = false;
    std::chrono::steady_clock::time_point m_soundingUntil{};
    int m_nPlayed = 0;
    int m_nDropped = 0;
    int m_nBells = 0;
};
