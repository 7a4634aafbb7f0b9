#pragma once
// CStationStrip: station mode, a strip the window grows by below its
// template. The operator scans a unit's id into the unit field (the scanner
// types it and Enter), the unit runs for the profile's seconds while each
// expectation's row shows its live figure and state, and the verdict ends
// it in letters large enough to read from two metres: PASS, or FAIL with the
// expectation that failed first and when, ERROR with what to check, or
// ABORTED (Esc, Stop). Every unit's record goes to the results store and
// its stream and capture to the profile's record directory; a verdict is
// shown as PASS only once its record is safe.
//
// The template's area, controls and behaviour stay as they are: the strip
// takes the window's port through its own OPEN and reads the batches the
// window handles (OnBatch, OnLinkEvent, on the window's thread).
#include <QHash>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "results/result_store.h"
#include "results/test_record.h"
#include "session/record.h"
#include "station_profile.h"
#include "unit_run.h"

class CMonitorDlg;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QThread;

class CStationStrip : public QWidget {
    Q_OBJECT

  public:
    // What the verdict area shows.
    enum class Phase : uint8_t { Ready, Running, Saving, Done, NotSaved };

    // Grows the window by the strip and starts the station: the profile's
    // port opens once the window is shown. The window owns the strip.
    static CStationStrip* Attach(CMonitorDlg& dlg, StationProfile profile);
    // The context menu's "Station…": picks a profile file and attaches a
    // strip for it, in place of an idle one. A refused profile is shown in a
    // message box with its line.
    static void ChooseProfile(CMonitorDlg& dlg);

    ~CStationStrip() override;

    // The window's data path, on its thread.
    // One batch of the link as the window took it.
    void OnBatch(const uint8_t* bytes, size_t size);
    void OnLinkEvent(session::EventKind kind, const std::string& device);

    // The operator's commands: what Enter in the unit field, Stop (or Esc)
    // and "Save again" do.
    void StartUnit();
    void StopUnit();
    void SaveAgain();

    // For tests and the screenshots.
    Phase CurrentPhase() const { return m_phase; }
    QString VerdictWord() const;    // "PASS", "FAIL", "ERROR", "ABORTED", "TESTING", ...
    QString VerdictDetail() const;  // the line under it
    QString Warning() const;        // the red line; empty when all is well
    QLineEdit* UnitField() const { return m_unitField; }
    QPushButton* StopButton() const { return m_stopButton; }
    const StationProfile& Profile() const { return m_profile; }
    // The last unit's record as it was stored (or was to be).
    const std::optional<results::TestRecord>& LastRecord() const { return m_lastRecord; }
    // Units run since the station started; stored ones.
    int UnitsRun() const { return m_nUnits; }
    int UnitsStored() const { return m_nStored; }
    std::vector<CUnitRun::Row> Rows() const;

  signals:
    // A unit's verdict is on show and its record safe (or not: NotSaved).
    void unitFinished(const QString& outcome);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void showEvent(QShowEvent* e) override;

  private:
    CStationStrip(CMonitorDlg& dlg, StationProfile profile);
    void OpenStationPort();
    bool PortReady(QString& why);
    void Tick();
    void EndUnit(results::RunOutcome forced, const QString& reason, const QString& check);
    void Store(results::TestRecord record);
    void OnStored(bool ok, const results::StoreReport& report, const QString& error,
                  int runsOfUnit);
    void ShowVerdict(const QString& word, const QString& detail, const QColor& background,
                     const QColor& text);
    void ShowRows();
    void SetWarning(const QString& text);
    void ReadyForNext();

    CMonitorDlg& m_dlg;
    StationProfile m_profile;
    Phase m_phase = Phase::Ready;
    bool m_bStarted = false;
    bool m_bDeviceGone = false;

    std::unique_ptr<CUnitRun> m_run;
    QString m_strUnit;
    QString m_strStreamPath;
    QString m_strCapturePath;
    std::optional<results::TestRecord> m_pending;  // made, not yet safe
    std::optional<results::TestRecord> m_lastRecord;
    QString m_strShownWord;  // the verdict to show once its record is safe
    QString m_strShownDetail;
    QHash<QString, int> m_runsThisSession;
    int m_nUnits = 0;
    int m_nStored = 0;
    QThread* m_pStoreThread = nullptr;

    QTimer m_tick;
    QTimer m_deadline;

    QLineEdit* m_unitField = nullptr;
    QPushButton* m_stopButton = nullptr;
    QPushButton* m_saveAgainButton = nullptr;
    QLabel* m_profileLabel = nullptr;
    QLabel* m_timeLabel = nullptr;
    QGridLayout* m_rowsGrid = nullptr;
    std::vector<std::array<QLabel*, 3>> m_rowLabels;
    QLabel* m_verdictWord = nullptr;
    QLabel* m_verdictDetail = nullptr;
    QLabel* m_warning = nullptr;
};
