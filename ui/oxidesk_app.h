#pragma once
// CMonitorApp: starts the program, runs the main window modally and ends the
// program when it closes. There is no document, no frame window and no
// message loop of the application's own.
#include <QApplication>
#include <memory>

class QWidget;

class CMonitorApp {
  public:
    // The framework's entry: makes the QApplication, runs InitInstance and
    // ends. The exit status carries no meaning.
    int Run(int& argc, char** argv);

    // The application's identity: version 1.0.0.1, desktop entry, icon. The
    // name stays the program file's name, the caption of every message box.
    static void ConfigureApplication();

    // SIGTERM, SIGINT and SIGHUP end the main window as EXIT does (a message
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
};

extern CMonitorApp theApp;
