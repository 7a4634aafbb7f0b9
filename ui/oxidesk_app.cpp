#include "oxidesk_app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDialog>
#include <QSocketNotifier>
#include <cerrno>

#include "app_icon.h"
#include "monitor_dlg.h"
#include "resource.h"

namespace {

// SIGTERM (a session ending, `kill`), SIGINT and SIGHUP end the program the
// way EXIT does, so that the window closes its port: the port's lock file
// goes with it instead of staying behind for the next program to clear.
// The handler only writes a byte; the event loop does the rest.
int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_stopPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void CMonitorApp::EndOnStopSignals() {
    QObject* parent = QCoreApplication::instance();
    if (parent == nullptr || g_stopPipe[0] >= 0) return;
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [this] {
        char drained[16];
        while (::read(g_stopPipe[0], drained, sizeof drained) > 0) {
        }
        // A message box in front is dismissed first; the main window then
        // ends as on EXIT, which closes the port.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            if (dialog != nullptr && dialog != m_pMainWnd && dialog->isVisible()) dialog->reject();
        }
        if (auto* main = qobject_cast<QDialog*>(m_pMainWnd)) main->reject();
    });
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int CMonitorApp::Run(int& argc, char** argv) {
    m_pApp = std::make_unique<QApplication>(argc, argv);
    ConfigureApplication();
    EndOnStopSignals();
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
