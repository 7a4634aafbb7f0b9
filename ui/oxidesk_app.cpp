#include "oxidesk_app.h"

#include "app_icon.h"
#include "monitor_dlg.h"
#include "resource.h"

int CMonitorApp::Run(int& argc, char** argv) {
    m_pApp = std::make_unique<QApplication>(argc, argv);
    // The application name stays the program file's name: it is the
    // caption of every message box.
    QApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
    QApplication::setDesktopFileName(QStringLiteral("oxidesk"));
    QApplication::setWindowIcon(AppIcon());
    InitInstance();
    m_pApp.reset();
    return 0;
}

bool CMonitorApp::InitInstance() {
    CMonitorDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return false;
}
