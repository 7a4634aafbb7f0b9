#include "beep_player.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSoundEffect>
#include <QUrl>

QString GetModuleDir() {
    QString dir = QCoreApplication::applicationDirPath();
    if (!dir.endsWith(u'/')) dir += u'/';
    return dir;
}

QString FindBeepFile(const QString& exeDir) {
    const QDir dir(exeDir);
    const QString beside = dir.filePath(QLatin1String(kBeepFileName));
    if (QFileInfo::exists(beside)) return beside;
    const QString installed = QDir::cleanPath(
        dir.filePath(QLatin1String(OXIDESK_DATA_FROM_BIN "/") + QLatin1String(kBeepFileName)));
    if (QFileInfo::exists(installed)) return installed;
    return beside;
}

QString BeepFilePath() { return FindBeepFile(QCoreApplication::applicationDirPath()); }

CBeepPlayer::CBeepPlayer(QObject* parent) : CBeepPlayer(BeepFilePath(), parent) {}

CBeepPlayer::CBeepPlayer(const QString& path, QObject* parent, Clock clock)
    : QObject(parent), m_path(path), m_clock(std::move(clock)) {
    if (!m_clock) m_clock = [] { return std::chrono::steady_clock::now(); };
    // Loading early lets the first beat sound without a decoding delay.
    Load();
}

CBeepPlayer::~CBeepPlayer() = default;

std::chrono::microseconds CBeepPlayer::ClipLength() const {
    return m_wav ? m_wav->Duration() : std::chrono::microseconds{0};
}

bool CBeepPlayer::IsSounding() const { return m_bSounding && m_clock() < m_soundingUntil; }

// Makes the effect hold the file as it is now. The file is looked at on
// every beep, so one that appears, is replaced or disappears while the
// monitor runs is noticed at the next beat.
bool CBeepPlayer::Load() {
    const QFileInfo file(m_path);
    const QString stamp =
        file.exists() ? QString::number(file.size()) + u'@' +
                            QString::number(file.lastModified().toMSecsSinceEpoch())
                      : QString();
    if (stamp == m_loadedStamp) return m_wav.has_value();

    m_loadedStamp = stamp;
    m_wav = stamp.isEmpty() ? std::nullopt : ReadWavInfo(m_path);
    delete m_effect;
    m_effect = nullptr;
    if (!m_wav) return false;

    m_effect = new QSoundEffect(this);
    connect(m_effect, &QSoundEffect::playingChanged, this, &CBeepPlayer::OnPlayingChanged);
    connect(m_effect, &QSoundEffect::statusChanged, this, &CBeepPlayer::OnStatusChanged);
    m_effect->setSource(QUrl::fromLocalFile(m_path));
    return true;
}

void CBeepPlayer::PlayBeep() {
    const auto now = m_clock();
    if (m_bSounding && now < m_soundingUntil) {
        ++m_nDropped;
        emit beepDropped();
        return;
    }
    m_bSounding = false;
    if (!Load()) {
        ++m_nBells;
        QApplication::beep();
        emit bellRung();
        return;
    }
    m_bSounding = true;
    m_soundingUntil = now + m_wav->Duration();
    m_effect->play();
    ++m_nPlayed;
    emit beepPlayed();
}

void CBeepPlayer::OnPlayingChanged() {
    if (!m_effect->isPlaying()) m_bSounding = false;
}

// A file whose header looked fine but that the decoder rejects counts as
// missing until it changes: the bell now, for the beep that found it out,
// and for every beep after.
void CBeepPlayer::OnStatusChanged() {
    if (m_effect->status() != QSoundEffect::Error) return;
    const bool wasSounding = m_bSounding;
    m_bSounding = false;
    m_wav.reset();  // m_loadedStamp stays: this very file is not tried again
    m_effect->deleteLater();
    m_effect = nullptr;
    if (wasSounding) {
        ++m_nBells;
        QApplication::beep();
        emit bellRung();
    }
}
