#pragma once
// CMonitorApp: starts the program, runs the main window modally and ends the
// program when it closes. There is no document, no frame window and no
// message loop of the application's own.
#include <QApplication>
#include <QString>
#include <memory>
#include <optional>

#include "station/station_profile.h"

class QWidget;

class CMonitorApp {
  public:
    // The framework's entry: answers --help and --version, makes sure there
    // is a display, makes the QApplication, runs InitInstance and ends.
    // Returns 0 when the window was closed, 1 without a display, 2 on bad
    // usage.
    int Run(int& argc, char** argv);

    // --help and --version, answered before anything needs a display.
    // Nothing when neither is given.
    static std::optional<int> AnswerInfoOptions(int& argc, char** argv);

    // The command line once Qt has taken its own options: --record and
    // --station (its profile read now) are kept for the window, anything
    // else is bad usage, reported with its exit code. Needs the QApplication.
    std::optional<int> ParseCommandLine();

    // How the window's pixels reach an X server, settled before the
    // QApplication connects: plain image requests rather than MIT shared
    // memory. The window sends a few small strips sixty times a second, and
    // a shared-memory image makes every repaint that touches the strip just
    // sent wait for a round trip to the server first. A QT_XCB_NO_MITSHM
    // already in the environment is left as it is.
    static void PrepareDisplayConnection();

    // The application's identity: version 1.0.0.1, desktop entry, icon. The
    // name stays the program file's name, the caption of every message box.
    static void ConfigureApplication();

    // SIGTERM, SIGINT, SIGHUP and SIGQUIT end the main window as EXIT does (a message
    // box in front is dismissed first), so that it closes its port and the
    // port's lock file goes. Needs the QApplication; Run calls it. Once per
    // process: the first application object to call it is the one ended.
    void EndOnStopSignals();

    // Builds the main window and runs it until it closes; returns false so
    // that no message loop follows.
    bool InitInstance();

    QWidget* m_pMainWnd = nullptr;  // the main window while it runs

  private:
    std::unique_ptr<QApplication> m_pApp;
    QString m_strRecordPath;  // --record: the window records from its next OPEN on
    // --station: the window grows by the station strip for this profile.
    std::optional<StationProfile> m_station;
    bool m_bOverwrite = false;  // --overwrite: --record may replace an existing file
};

extern CMonitorApp theApp;
