#include "oxidesk_app.h"

#include "app_icon.h"
#include "monitor_dlg.h"
#include "resource.h"

int CMonitorApp::Run(int& argc, char** argv) {
    m_pApp = std::make_unique<QApplication>(argc, argv);
    ConfigureApplication();
    InitInstance();
    m_pApp.reset();
    return 0;
}

void CMonitorApp::ConfigureApplication() {
    QApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
    QApplication::setDesktopFileName(QStringLiteral("oxidesk"));
    QApplication::setWindowIcon(AppIcon());
}

bool CMonitorApp::InitInstance() {
    CMonitorDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return false;
}
