/*
 * Adds a bench strip below the monitor window that tests one scanned unit at a time against a
 * station profile. Enter in the unit field calls StartUnit, which checks the id and the window's
 * port and starts a CUnitRun writing the unit's stream and capture; the window feeds the run
 * through OnBatch and OnLinkEvent. Tick, driven by a 100 ms timer and a deadline timer, updates
 * the rows and ends the unit when time is up or the port closes. EndUnit builds the record and
 * verdict, Store saves it on a worker thread, and OnStored shows the verdict, or NOT SAVED with
 * Save again.
 */
#include "station_strip.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <cmath>

#include "link/device_identity.h"
#include "link/port_names.h"
#include "message_box.h"
#include "monitor_dlg.h"
#include "results/result_store.h"
#include "session/session_recorder.h"
#include "version.h"

namespace {

// Sizes in pixels, for a bench screen seen from two metres: the verdict's
// letters are about 2 cm tall on a common 24-inch monitor.
constexpr int kVerdictPixels = 72;
constexpr int kDetailPixels = 24;
constexpr int kRowPixels = 17;
constexpr int kFieldPixels = 22;
// Height Attach adds below the window's own area, and ChooseProfile takes away again.
constexpr int kStripHeight = 300;
// Fixed width of the verdict column, so a long detail wraps instead of widening the strip.
constexpr int kVerdictWidth = 330;

// Colours that keep their meaning without colour: every state also has its
// word, and the verdict its word in capitals.
const QColor kGreen(0x1b, 0x6e, 0x20);
const QColor kRed(0xb7, 0x1c, 0x1c);
// Amber marks ERROR. Amber and grey carry black text; green, red and blue carry white.
const QColor kAmber(0xf9, 0xa8, 0x25);
const QColor kGrey(0x9e, 0x9e, 0x9e);
const QColor kLightGrey(0xe0, 0xe0, 0xe0);
const QColor kBlue(0x15, 0x65, 0xc0);

// Sizes are set in pixels, not points, to match the pixel constants above.
QFont PixelFont(int pixels, bool bold) {
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// Each call replaces the label's whole style sheet, so background and text colour always change
// together.
void Paint(QLabel* label, const QColor& background, const QColor& text) {
    label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding: 2px 6px; }")
                             .arg(background.name(), text.name()));
}

struct StateLook {
    const char* word;
    QColor background;
    QColor text;
};

// Holding and Passed share green and differ only in their word. The fallback covers a value
// outside the four cases.
StateLook LookOf(CUnitRun::RowState s) {
    switch (s) {
        case CUnitRun::RowState::Waiting:
            return {"WAITING", kLightGrey, Qt::black};
        case CUnitRun::RowState::Holding:
            return {"HOLDING", kGreen, Qt::white};
        case CUnitRun::RowState::Passed:
            return {"PASSED", kGreen, Qt::white};
        case CUnitRun::RowState::Failed:
            return {"FAILED", kRed, Qt::white};
    }
    return {"?", kGrey, Qt::black};
}

// One decimal: 29.96 gives "30.0 s". Where the profile's length is shown, a trailing ".0 s" is
// turned into " s", so 30 reads "30 s".
QString Seconds(double t) {
    return QString::number(t, 'f', 1) + QStringLiteral(" s");
}

// A unit id in a file name: what a file system or a shell would take for
// something else becomes '_'.
QString FileSafe(const QString& dut) {
    // Letters and digits of any script stay; anything else, spaces and slashes included, becomes
    // '_': "SN 12/3" gives "SN_12_3". A leading dot also becomes '_', so the name cannot start a
    // hidden file.
    QString out;
    for (const QChar c : dut) {
        const bool plain = c.isLetterOrNumber() || c == u'-' || c == u'_' || c == u'.';
        out += plain ? c : QChar(u'_');
    }
    if (out.startsWith(u'.')) out[0] = u'_';
    return out;
}

// The unit's own files: "<record-dir>/<id>-20261213T101502Z.jsonl" and ".cap".
QString UnitFileBase(const QString& dir, const QString& dut) {
    // UTC to the second, so runs of the same unit at different times get different file names.
    const QString when =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    return QDir(dir).filePath(FileSafe(dut) + QLatin1Char('-') + when);
}

// Appended to every message about a lost device.
const char* const kCheckDevice =
    "Check the module's cable and the fixture's contacts; the port comes back by itself when "
    "the device returns.";

}  // namespace

// The strip becomes a child of the window, sits at the window's former bottom edge, and the window
// is fixed to the taller size.
CStationStrip* CStationStrip::Attach(CMonitorDlg& dlg, StationProfile profile) {
    auto* strip = new CStationStrip(dlg, std::move(profile));
    // The template's area stays where and as it is; the window grows below.
    const int width = dlg.width();
    const int top = dlg.height();
    strip->setGeometry(0, top, width, kStripHeight);
    dlg.setFixedSize(width, top + kStripHeight);
    dlg.m_pStation = strip;
    // EXIT, Esc or the close box while a unit runs: the unit is ABORTED and
    // its record kept before the window's link closes.
    connect(&dlg, &QDialog::finished, strip, [strip] {
        // Because the strip is the connection's context, this handler goes away with the strip.
        // Only a Running unit is ended here; EndUnit then starts storing its record, and the
        // destructor waits for that.
        if (strip->m_phase == Phase::Running) {
            strip->EndUnit(
                results::RunOutcome::Aborted,
                QStringLiteral("the window was closed at %1").arg(Seconds(strip->m_run->Elapsed())),
                QString());
        }
    });
    strip->show();
    return strip;
}

// Refused while a unit runs or is being saved. The new profile is loaded before the old strip is
// removed, so a file that fails to load leaves the current strip in place.
void CStationStrip::ChooseProfile(CMonitorDlg& dlg) {
    CStationStrip* current = dlg.m_pStation;
    if (current != nullptr &&
        (current->m_phase == Phase::Running || current->m_phase == Phase::Saving)) {
        ShowMessage(QStringLiteral("A unit is running: stop it first."));
        return;
    }
    const QString path = QFileDialog::getOpenFileName(&dlg, QStringLiteral("Station profile"));
    if (path.isEmpty()) return;
    StationProfile profile;
    QString error;
    if (!LoadStationProfile(path, profile, error)) {
        ShowMessage(error);
        return;
    }
    if (current != nullptr) {
        // Back to the template's size before the window grows again.
        const int height = current->y();
        // Cleared before the delete, so the window holds no pointer to a strip that is gone.
        dlg.m_pStation = nullptr;
        delete current;
        dlg.setFixedSize(dlg.width(), height);
    }
    Attach(dlg, std::move(profile));
}

// Builds the widgets from the profile once. The number of expectation rows is fixed here, and
// ShowRows only refills them.
CStationStrip::CStationStrip(CMonitorDlg& dlg, StationProfile profile)
    : QWidget(&dlg), m_dlg(dlg), m_profile(std::move(profile)) {
    setObjectName(QStringLiteral("stationStrip"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xf5, 0xf5, 0xf5));
    setPalette(pal);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(10, 8, 10, 8);
    outer->setSpacing(12);
    auto* left = new QVBoxLayout;
    left->setSpacing(6);
    outer->addLayout(left, 1);

    // The unit field, the stop button, the profile and the time left.
    auto* top = new QHBoxLayout;
    auto* unitLabel = new QLabel(QStringLiteral("UNIT"), this);
    unitLabel->setFont(PixelFont(kFieldPixels, true));
    m_unitField = new QLineEdit(this);
    m_unitField->setObjectName(QStringLiteral("unitField"));
    m_unitField->setFont(PixelFont(kFieldPixels, false));
    m_unitField->setPlaceholderText(QStringLiteral("scan the unit"));
    // Longer than any id, so that an over-long scan is refused in words
    // rather than cut short.
    m_unitField->setMaxLength(static_cast<int>(results::kMaxDutLength) * 4);
    // Enter in this field goes to eventFilter, which starts the unit.
    m_unitField->installEventFilter(this);
    m_stopButton = new QPushButton(QStringLiteral("Stop"), this);
    m_stopButton->setFont(PixelFont(kDetailPixels, true));
    m_stopButton->setEnabled(false);
    // The button never takes focus, so the field keeps it for the next scan.
    m_stopButton->setFocusPolicy(Qt::NoFocus);
    connect(m_stopButton, &QPushButton::clicked, this, [this] { StopUnit(); });
    m_timeLabel = new QLabel(this);
    m_timeLabel->setFont(PixelFont(kFieldPixels, true));
    m_timeLabel->setMinimumWidth(90);
    m_timeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    top->addWidget(unitLabel);
    top->addWidget(m_unitField, 1);
    top->addWidget(m_stopButton);
    top->addWidget(m_timeLabel);
    left->addLayout(top);

    m_profileLabel = new QLabel(this);
    m_profileLabel->setFont(PixelFont(kRowPixels, false));
    m_profileLabel->setText(
        QStringLiteral("Profile %1 \u2014 %2 \u2014 %3 a unit")
            .arg(m_profile.name,
                 m_profile.station.isEmpty() ? QString::fromStdString(results::DefaultStation())
                                             : m_profile.station,
                 Seconds(m_profile.seconds).replace(QStringLiteral(".0 s"), QStringLiteral(" s"))));
    left->addWidget(m_profileLabel);

    // One row per expectation: its name, its figure now, its state.
    auto* rowsFrame = new QFrame(this);
    rowsFrame->setFrameShape(QFrame::StyledPanel);
    m_rowsGrid = new QGridLayout(rowsFrame);
    m_rowsGrid->setContentsMargins(6, 4, 6, 4);
    m_rowsGrid->setVerticalSpacing(3);
    m_rowsGrid->setColumnStretch(0, 1);
    {
        // A throwaway run, started with an empty header and no file paths, only to learn the rows'
        // names and count; its error text is ignored.
        CUnitRun preview(m_profile.judge, m_profile.seconds);
        std::string ignored;
        preview.Start(session::SessionHeader{}, {}, {}, ignored);
        const auto rows = preview.Rows();
        for (size_t i = 0; i < rows.size(); ++i) {
            std::array<QLabel*, 3> labels{};
            for (int c = 0; c < 3; ++c) {
                labels[c] = new QLabel(rowsFrame);
                // Name and state columns are bold; only the figure column, in the middle, is
                // regular.
                labels[c]->setFont(PixelFont(kRowPixels, c != 1));
                m_rowsGrid->addWidget(labels[c], static_cast<int>(i), c);
            }
            labels[0]->setText(QString::fromStdString(rows[i].name));
            labels[1]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            labels[1]->setMinimumWidth(110);
            labels[2]->setAlignment(Qt::AlignCenter);
            labels[2]->setMinimumWidth(100);
            m_rowLabels.push_back(labels);
        }
        // Rows keep their height; the frame's spare room stays below them.
        m_rowsGrid->setRowStretch(static_cast<int>(rows.size()), 1);
    }
    left->addWidget(rowsFrame, 1);

    m_warning = new QLabel(this);
    m_warning->setFont(PixelFont(kRowPixels, true));
    m_warning->setWordWrap(true);
    m_warning->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(kRed.name()));
    left->addWidget(m_warning);

    // The verdict, on the right, large.
    auto* right = new QVBoxLayout;
    right->setSpacing(4);
    m_verdictWord = new QLabel(this);
    m_verdictWord->setObjectName(QStringLiteral("verdictWord"));
    m_verdictWord->setFont(PixelFont(kVerdictPixels, true));
    m_verdictWord->setAlignment(Qt::AlignCenter);
    m_verdictWord->setFixedWidth(kVerdictWidth);
    m_verdictDetail = new QLabel(this);
    m_verdictDetail->setFont(PixelFont(kDetailPixels, true));
    m_verdictDetail->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_verdictDetail->setWordWrap(true);
    m_verdictDetail->setFixedWidth(kVerdictWidth);
    m_saveAgainButton = new QPushButton(QStringLiteral("Save again"), this);
    m_saveAgainButton->setFont(PixelFont(kDetailPixels, true));
    m_saveAgainButton->setVisible(false);
    connect(m_saveAgainButton, &QPushButton::clicked, this, [this] { SaveAgain(); });
    right->addWidget(m_verdictWord, 3);
    right->addWidget(m_verdictDetail, 2);
    right->addWidget(m_saveAgainButton);
    outer->addLayout(right);

    // Before the first scan the verdict says READY and every row shows "-" and WAITING.
    ShowVerdict(QStringLiteral("READY"), QStringLiteral("scan a unit"), kLightGrey, Qt::black);
    ShowRows();
    m_timeLabel->setText(Seconds(m_profile.seconds));

    // The 100 ms tick redraws the time and figures. The single-shot precise deadline fires at the
    // unit's end so the end is not late by up to one tick. Both go through Tick, which ends the
    // unit only once TimeIsUp says so.
    m_tick.setInterval(100);
    connect(&m_tick, &QTimer::timeout, this, [this] { Tick(); });
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, [this] { Tick(); });

    // Esc reaches the window after the focused control has passed it on.
    m_dlg.installEventFilter(this);
}

CStationStrip::~CStationStrip() {
    // The window may be half gone (its children go last): nothing of it is
    // touched here. A record on its way to the store is waited for: it must not be lost
    // because the window closed.
    if (m_pStoreThread != nullptr) {
        m_pStoreThread->wait();
        delete m_pStoreThread;
    }
}

void CStationStrip::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Once only: hiding and showing the window again does not reopen the port.
    if (m_bStarted) return;
    m_bStarted = true;
    // After the window's own start (OnInitDialog picks COM1 and focuses
    // CLOSE), which runs once every child has been shown.
    QTimer::singleShot(0, this, [this] {
        // The zero-delay timer runs this after the current event has been handled, which is after
        // the window's own start.
        OpenStationPort();
        m_unitField->setFocus(Qt::OtherFocusReason);
    });
}

void CStationStrip::OpenStationPort() {
    // The window's own OPEN, on the profile's port: the same link, the same
    // messages, the same watchdog restart.
    if (m_dlg.m_comm.m_bConnected == TRUE && m_dlg.m_nPort == m_profile.port) return;
    if (m_dlg.m_comm.m_bConnected == TRUE) m_dlg.OnButtonClose();
    m_dlg.m_nPort = m_profile.port;
    m_dlg.m_strPort = QStringLiteral("COM%1").arg(m_profile.port);
    m_dlg.UpdateData(false);
    m_dlg.OnButtonOpen();
    QString why;
    // A success clears any earlier warning; a failure shows PortReady's reason.
    if (PortReady(why)) {
        SetWarning(QString());
    } else {
        SetWarning(why);
    }
}

// Three checks in order, and the first one that fails fills `why`: the port is not connected (with
// the link's own reason), the window has another port open, or OnLinkEvent has reported the device
// gone.
bool CStationStrip::PortReady(QString& why) {
    const QString com = QStringLiteral("COM%1").arg(m_profile.port);
    if (m_dlg.m_comm.m_bConnected != TRUE) {
        why = QStringLiteral(
                  "%1 is not open: %2. Check the port and its cable; scanning the "
                  "next unit tries again.")
                  .arg(com, QString::fromStdString(m_dlg.m_comm.LastOpenReason()));
        return false;
    }
    if (m_dlg.m_nPort != m_profile.port) {
        why = QStringLiteral("The window has %1 open, the profile asks for %2: press CLOSE.")
                  .arg(QStringLiteral("COM%1").arg(m_dlg.m_nPort), com);
        return false;
    }
    if (m_bDeviceGone) {
        why = QStringLiteral("The device on %1 is gone. %2").arg(com, QLatin1String(kCheckDevice));
        return false;
    }
    return true;
}

bool CStationStrip::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(e);
        // Enter is taken even when StartUnit refuses the unit, so it does not reach the window.
        if (watched == m_unitField &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            // The scanner's Enter starts the unit; it never reaches the
            // window, where it would be the dialog's OK.
            StartUnit();
            return true;
        }
        // Esc is taken only while a unit runs; in any other phase it passes on to the window.
        if (key->key() == Qt::Key_Escape && m_phase == Phase::Running) {
            StopUnit();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

// Nothing on screen changes until the id and the port are accepted. A NotSaved record blocks every
// new unit until Save again succeeds.
void CStationStrip::StartUnit() {
    if (m_phase == Phase::Running || m_phase == Phase::Saving) return;
    if (m_phase == Phase::NotSaved) {
        SetWarning(
            QStringLiteral("The last unit's record is not saved yet: fix the cause, then "
                           "press Save again."));
        return;
    }
    const QString dut = m_unitField->text().trimmed();
    std::string why;
    if (!results::ValidateDut(dut.toStdString(), why)) {
        SetWarning(QStringLiteral("Refused: %1.").arg(QString::fromStdString(why)));
        m_unitField->selectAll();
        return;
    }
    // A closed port is retried at each scan; PortReady then decides whether the unit may start.
    if (m_dlg.m_comm.m_bConnected != TRUE) OpenStationPort();
    QString notReady;
    if (!PortReady(notReady)) {
        SetWarning(notReady);
        return;
    }
    SetWarning(QString());

    m_strUnit = dut;
    // File names come from the trimmed id plus the current UTC time.
    const QString base = UnitFileBase(m_profile.recordDir, dut);
    m_strStreamPath = base + QStringLiteral(".jsonl");
    m_strCapturePath = base + QStringLiteral(".cap");
    QString fileTrouble;
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(m_profile.recordDir)) {
        fileTrouble = QStringLiteral("cannot make %1").arg(m_profile.recordDir);
    }

    session::SessionHeader header;
    header.start = session::IsoUtc(std::chrono::system_clock::now());
    header.program = "oxidesk";
    header.version = VersionNumber();
    header.com = PortName(m_profile.port);
    header.device = m_dlg.m_comm.LastOpenPath();
    header.byId = StableNameOf(header.device);

    results::UnitIdentity identity;
    identity.dut = dut.toStdString();
    identity.station = m_profile.station.toStdString();
    // EndUnit takes this pending record; it already carries the unit's id and the header's port
    // and device.
    m_pending = results::NewRecord(identity, header);

    m_run = std::make_unique<CUnitRun>(m_profile.judge, m_profile.seconds);
    std::string error;
    if (!fileTrouble.isEmpty() ||
        !m_run->Start(header, QFile::encodeName(m_strStreamPath).toStdString(),
                      QFile::encodeName(m_strCapturePath).toStdString(), error)) {
        if (fileTrouble.isEmpty()) fileTrouble = QString::fromLocal8Bit(error.c_str());
        // The unit is judged all the same; its record says why its files
        // are missing, and it is not shown as PASS.
        SetWarning(QStringLiteral("The unit's stream cannot be written: %1. Check the record "
                                  "directory (%2).")
                       .arg(fileTrouble, m_profile.recordDir));
    }
    ++m_nUnits;
    m_phase = Phase::Running;
    m_unitField->setReadOnly(true);
    m_stopButton->setEnabled(true);
    // Counted per id in this session: the first scan of an id gives 1; a second scan gives 2 and
    // the word "retest".
    const int runs = ++m_runsThisSession[dut];
    ShowVerdict(QStringLiteral("TESTING"),
                runs > 1 ? QStringLiteral("%1 \u2014 retest").arg(dut) : dut, kBlue, Qt::white);
    // Rounded up to whole milliseconds: 30 s gives 30000, 2.0004 s gives 2001.
    m_deadline.start(static_cast<int>(std::ceil(m_profile.seconds * 1000.0)));
    m_tick.start();
    // An immediate Tick fills the time and rows without waiting for the first 100 ms.
    Tick();
}

void CStationStrip::StopUnit() {
    // Only a Running unit can be stopped; the unit is recorded as ABORTED with the time it had
    // run.
    if (m_phase != Phase::Running) return;
    EndUnit(results::RunOutcome::Aborted,
            QStringLiteral("stopped by the operator at %1").arg(Seconds(m_run->Elapsed())),
            QString());
}

void CStationStrip::OnBatch(const uint8_t* bytes, size_t size) {
    // Bytes outside a run belong to no unit and are dropped.
    if (m_phase == Phase::Running && m_run) m_run->OnBytes(bytes, size);
}

void CStationStrip::OnLinkEvent(session::EventKind kind, const std::string& device) {
    // The gone flag is kept in every phase, so PortReady refuses the next scan until the device is
    // back.
    if (kind == session::EventKind::HangUp) m_bDeviceGone = true;
    if (kind == session::EventKind::Reopened) {
        m_bDeviceGone = false;
        // The warning of a running or not-saved unit stays in place.
        if (m_phase != Phase::Running && m_phase != Phase::NotSaved) SetWarning(QString());
    }
    // Outside a run a hang-up is only reported; no unit is ended.
    if (m_phase != Phase::Running || !m_run) {
        if (kind == session::EventKind::HangUp) {
            SetWarning(QStringLiteral("The device is gone (%1). %2")
                           .arg(QString::fromStdString(device), QLatin1String(kCheckDevice)));
        }
        return;
    }
    // The run hears of the event before the unit ends, so its record includes it.
    m_run->OnLinkEvent(kind, device);
    if (kind == session::EventKind::HangUp) {
        EndUnit(results::RunOutcome::Error,
                QStringLiteral("device lost at %1 (%2)")
                    .arg(Seconds(m_run->Elapsed()), QString::fromStdString(device)),
                QLatin1String(kCheckDevice));
    }
}

void CStationStrip::Tick() {
    if (m_phase != Phase::Running || !m_run) return;
    // The window's own CLOSE during a run ends the unit as ERROR.
    if (m_dlg.m_comm.m_bConnected != TRUE) {
        EndUnit(results::RunOutcome::Error,
                QStringLiteral("the port was closed at %1").arg(Seconds(m_run->Elapsed())),
                QStringLiteral("Leave the port open while a unit runs; scan the unit again."));
        return;
    }
    // Pass here only asks EndUnit to judge; the verdict may still be FAIL.
    if (m_run->TimeIsUp()) {
        EndUnit(results::RunOutcome::Pass, QString(), QString());
        return;
    }
    const double left = std::max(0.0, m_profile.seconds - m_run->Elapsed());
    // Rounded up: with 29.95 s left the label shows "30 s". The text is set only when it changes.
    const QString text = QStringLiteral("%1 s").arg(static_cast<int>(std::ceil(left)));
    if (m_timeLabel->text() != text) m_timeLabel->setText(text);
    ShowRows();
}

// forced: Pass means "judge it"; Error and Aborted end it with reason.
void CStationStrip::EndUnit(results::RunOutcome forced, const QString& reason,
                            const QString& check) {
    // Timers stop first, so no Tick comes in while the unit is being ended.
    m_tick.stop();
    m_deadline.stop();
    const CUnitRun::Result result = m_run->Finish();
    // The pending record is copied out and cleared; each StartUnit is matched by one EndUnit.
    results::TestRecord record = *m_pending;
    m_pending.reset();
    QString word;
    QString detail;
    QColor background;
    QColor text = Qt::white;
    if (forced == results::RunOutcome::Pass) {
        results::AddVerdict(record, result.verdict, m_profile.judge, result.summary);
        if (result.verdict.passed) {
            word = QStringLiteral("PASS");
            detail = QStringLiteral("%1 \u2014 %2 expectations met")
                         .arg(m_strUnit)
                         .arg(result.verdict.outcomes.size());
            background = kGreen;
        } else {
            // The detail is the first failed expectation's name, plus its time when known, e.g.
            // "<name> at 12.3 s".
            const std::optional<FirstFailure> first = FirstFailed(result.verdict);
            word = QStringLiteral("FAIL");
            detail = QString::fromStdString(first ? first->name : std::string("failed"));
            if (first && first->t) detail += QStringLiteral(" at ") + Seconds(*first->t);
            background = kRed;
        }
    } else {
        results::SetSummary(record, result.summary);
        if (forced == results::RunOutcome::Error) {
            results::MarkError(record, reason.toStdString());
            word = QStringLiteral("ERROR");
            detail = reason + QStringLiteral(". ") + check;
            background = kAmber;
            text = Qt::black;
        } else {
            results::MarkAborted(record, reason.toStdString());
            word = QStringLiteral("ABORTED");
            detail = reason;
            background = kGrey;
            text = Qt::black;
        }
    }
    // A unit without its stream and capture has no evidence behind its
    // verdict: it is an error of the station, to be tested again.
    if (!result.filesWritten) {
        const QString why = result.writeError.empty()
                                ? QStringLiteral("not written")
                                : QString::fromLocal8Bit(result.writeError.c_str());
        // Only a judged PASS or FAIL becomes ERROR; an ERROR or ABORTED keeps its own outcome and
        // reason, with the warning below.
        if (record.outcome == results::RunOutcome::Pass ||
            record.outcome == results::RunOutcome::Fail) {
            const QString judged = QString::fromLatin1(results::OutcomeName(record.outcome));
            results::MarkError(record, "the unit's stream and capture could not be written (" +
                                           why.toStdString() + "); judged " + judged.toStdString());
            word = QStringLiteral("ERROR");
            detail = QStringLiteral(
                         "judged %1, but its recording failed: %2. Check %3, then "
                         "test the unit again.")
                         .arg(judged, why, m_profile.recordDir);
            background = kAmber;
            text = Qt::black;
        }
        SetWarning(
            QStringLiteral("The unit's stream and capture could not be written: %1.").arg(why));
    } else {
        std::string error;
        // The capture is attached only if the stream attached. A failure here only warns; the
        // verdict stays.
        if (!results::AttachFile(record, results::FileRole::Stream,
                                 QFile::encodeName(m_strStreamPath).toStdString(), error) ||
            !results::AttachFile(record, results::FileRole::Capture,
                                 QFile::encodeName(m_strCapturePath).toStdString(), error)) {
            SetWarning(QStringLiteral("The unit's files cannot be read back: %1.")
                           .arg(QString::fromLocal8Bit(error.c_str())));
        }
    }
    results::FinishRecord(record);
    ShowRows();
    m_timeLabel->setText(QStringLiteral("0 s"));
    m_stopButton->setEnabled(false);

    // The final word, detail and colours are held back until the store answers, and OnStored shows
    // them. The colours are kept as properties on the verdict label.
    m_strShownWord = word;
    m_strShownDetail = detail;
    m_verdictWord->setProperty("finalBackground", background);
    m_verdictWord->setProperty("finalText", text);
    Store(std::move(record));
}

void CStationStrip::Store(results::TestRecord record) {
    // Nothing is shown as a verdict until the record is safe.
    m_phase = Phase::Saving;
    m_saveAgainButton->setVisible(false);
    ShowVerdict(QStringLiteral("SAVING"), m_strUnit, kLightGrey, Qt::black);
    // Kept for Save again, which stores this same record once more.
    m_lastRecord = record;
    const std::string url = m_profile.results.toStdString();
    // The worker gets copies of the record and the URL. It calls OnStored on the strip's own
    // thread only if this pointer still holds a strip.
    QPointer<CStationStrip> self(this);
    // A server may take its time: the window goes on meanwhile.
    m_pStoreThread = QThread::create([self, record, url] {
        results::StoreReport report;
        std::string error;
        const bool ok = results::StoreRecord(record, url, report, error);
        // The store counts a unit's runs; how many it holds for this one.
        int runs = 0;
        // Counted only when the store took the record directly, so the count includes the record
        // just stored; a queued record leaves runs at 0.
        if (ok && !report.queued) {
            std::string why;
            if (auto store = results::OpenStore(url, why)) {
                results::RecordFilter filter;
                filter.dut = record.dut;
                std::vector<results::TestRecord> found;
                if (store->List(filter, false, found, why)) runs = static_cast<int>(found.size());
            }
        }
        const QString text = QString::fromLocal8Bit(error.c_str());
        QMetaObject::invokeMethod(
            self.data(),
            [self, ok, report, text, runs] {
                if (self) self->OnStored(ok, report, text, runs);
            },
            Qt::QueuedConnection);
    });
    m_pStoreThread->start();
}

void CStationStrip::OnStored(bool ok, const results::StoreReport& report, const QString& error,
                             int runsOfUnit) {
    // The worker has already posted its result, so the wait is only for its last steps; the thread
    // object is deleted and cleared before any new Store.
    if (m_pStoreThread != nullptr) {
        m_pStoreThread->wait();
        delete m_pStoreThread;
        m_pStoreThread = nullptr;
    }
    if (!ok) {
        // NotSaved keeps new units out, and the judged word is shown inside the NOT SAVED detail
        // so the operator still sees the verdict.
        m_phase = Phase::NotSaved;
        ShowVerdict(QStringLiteral("NOT SAVED"),
                    QStringLiteral("%1 \u2014 judged %2").arg(m_strUnit, m_strShownWord), kRed,
                    Qt::white);
        SetWarning(QStringLiteral("The record of %1 is kept nowhere: %2. Fix it, then press Save "
                                  "again; the next unit waits.")
                       .arg(m_strUnit, error));
        m_saveAgainButton->setVisible(true);
        emit unitFinished(QStringLiteral("NOT SAVED"));
        return;
    }
    ++m_nStored;
    QString detail = m_strShownDetail;
    // The larger of the store's count and this session's count: if the store holds 3 runs of the
    // id, the detail ends "retest, run 3".
    const int runs = std::max(runsOfUnit, m_runsThisSession.value(m_strUnit));
    if (runs > 1) detail += QStringLiteral(" \u2014 retest, run %1").arg(runs);
    ShowVerdict(m_strShownWord, detail, m_verdictWord->property("finalBackground").value<QColor>(),
                m_verdictWord->property("finalText").value<QColor>());
    // A queued record shows the outbox note. An ERROR keeps the warning it already has. Any other
    // verdict clears the warning, unless the device is gone.
    if (report.queued) {
        // Safe on this station, on its way to the server.
        SetWarning(QStringLiteral("Record kept in the outbox: %1")
                       .arg(QString::fromStdString(report.note)));
    } else if (m_strShownWord != QLatin1String("ERROR")) {
        if (m_bDeviceGone) {
            SetWarning(QStringLiteral("The device is gone. %1").arg(QLatin1String(kCheckDevice)));
        } else {
            SetWarning(QString());
        }
    }
    ReadyForNext();
    emit unitFinished(m_strShownWord);
}

void CStationStrip::SaveAgain() {
    // Only a NotSaved record is stored again.
    if (m_phase != Phase::NotSaved || !m_lastRecord) return;
    Store(*m_lastRecord);
}

void CStationStrip::ReadyForNext() {
    // The finished run stays: its rows show how each expectation ended.
    m_phase = Phase::Done;
    m_unitField->setReadOnly(false);
    m_unitField->clear();
    m_unitField->setFocus(Qt::OtherFocusReason);
    m_timeLabel->setText(
        Seconds(m_profile.seconds).replace(QStringLiteral(".0 s"), QStringLiteral(" s")));
}

void CStationStrip::ShowVerdict(const QString& word, const QString& detail,
                                const QColor& background, const QColor& text) {
    m_verdictWord->setText(word);
    Paint(m_verdictWord, background, text);
    m_verdictDetail->setText(detail);
}

// Before the first unit, a preview gives the same rows with "-" and WAITING.
std::vector<CUnitRun::Row> CStationStrip::Rows() const {
    if (m_run) return m_run->Rows();
    CUnitRun preview(m_profile.judge, m_profile.seconds);
    std::string ignored;
    preview.Start(session::SessionHeader{}, {}, {}, ignored);
    auto rows = preview.Rows();
    for (auto& r : rows) {
        r.figure = "-";
        r.state = CUnitRun::RowState::Waiting;
    }
    return rows;
}

void CStationStrip::ShowRows() {
    const std::vector<CUnitRun::Row> rows = Rows();
    // Bounded by both lists. Labels are set only when their text changes, so the 100 ms tick does
    // not restyle every row.
    for (size_t i = 0; i < rows.size() && i < m_rowLabels.size(); ++i) {
        const auto& labels = m_rowLabels[i];
        const QString figure = QString::fromStdString(rows[i].figure);
        if (labels[1]->text() != figure) labels[1]->setText(figure);
        const StateLook look = LookOf(rows[i].state);
        const QString word = QString::fromLatin1(look.word);
        if (labels[2]->text() != word) {
            labels[2]->setText(word);
            Paint(labels[2], look.background, look.text);
        }
    }
}

void CStationStrip::SetWarning(const QString& text) {
    if (m_warning->text() != text) m_warning->setText(text);
}

// Read back from the labels, so they return exactly what the operator sees.
QString CStationStrip::VerdictWord() const {
    return m_verdictWord->text();
}

QString CStationStrip::VerdictDetail() const {
    return m_verdictDetail->text();
}

QString CStationStrip::Warning() const {
    return m_warning->text();
}
