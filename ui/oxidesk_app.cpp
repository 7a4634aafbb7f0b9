#include "oxidesk_app.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>

#include "app_icon.h"
#include "command_line.h"
#include "display_probe.h"
#include "monitor_dlg.h"
#include "version.h"

namespace {

constexpr const char* kProgram = "oxidesk";
constexpr int kExitNoDisplay = 1;

const char* const kDescription =
    "Shows the readings of a pulse-oximetry sensor module on a serial port: heart\n"
    "rate, SpO2, status, signal level and wave gain, a sweeping two-row\n"
    "plethysmogram, and a beat mark with a beep. COM1 is selected at start; pick\n"
    "another port in the window and press OPEN.\n"
    "\n"
    "COM<N> is the link com<N> in the port directory ($XDG_RUNTIME_DIR/oxidesk/,\n"
    "else /tmp/oxidesk-<uid>/) when there is one, else the N-th serial device\n"
    "(/dev/ttyUSB*, /dev/ttyACM*, then real UARTs). The window also takes Qt's own\n"
    "options, such as -platform NAME, -display DISPLAY or -style STYLE.\n"
    "\n"
    "It needs a display. On a machine without one, run it on a virtual one:\n"
    "xvfb-run -a oxidesk\n"
    "\n"
    "Exit status:\n"
    "  0  the window was closed (EXIT, Esc or its close box)\n"
    "  1  there is no display to show the window on\n"
    "  2  bad usage";

CommandLine MakeCommandLine() {
    return CommandLine(kProgram, QString::fromUtf8(kDescription));
}

}  // namespace

std::optional<int> CMonitorApp::AnswerInfoOptions(int& argc, char** argv) {
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        help = help || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0;
        version =
            version || std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0;
    }
    if (!help && !version) return std::nullopt;
    // A core application, which needs no display, for the help's texts.
    QCoreApplication core(argc, argv);
    const CommandLine cli = MakeCommandLine();
    return help ? cli.PrintHelp() : cli.PrintVersion();
}

int CMonitorApp::Run(int& argc, char** argv) {
    if (const std::optional<int> exitCode = AnswerInfoOptions(argc, argv)) return *exitCode;
    QString why;
    DisplayProbe display;
    if (!display.Available(argc, argv, why)) {
        std::fprintf(stderr,
                     "%s: no display to show the window on (%s); without one, run it as "
                     "'xvfb-run -a %s'\n",
                     kProgram, why.toLocal8Bit().constData(), kProgram);
        return kExitNoDisplay;
    }
    m_pApp = std::make_unique<QApplication>(argc, argv);
    display.Release();
    const int exitCode = RejectLeftOverArguments().value_or(0);
    if (exitCode == 0) {
        ConfigureApplication();
        InitInstance();
    }
    // The application goes before the statics Qt tears down at exit.
    m_pApp.reset();
    return exitCode;
}

std::optional<int> CMonitorApp::RejectLeftOverArguments() {
    // Qt has taken its own options off the command line; whatever is left
    // is nobody's.
    CommandLine parsing = MakeCommandLine();
    QString error;
    if (!parsing.Parse(QCoreApplication::arguments(), error)) return parsing.UsageError(error);
    const QStringList rest = parsing.Parser().positionalArguments();
    if (!rest.isEmpty())
        return parsing.UsageError(
            QStringLiteral("unexpected argument '%1'").arg(rest.constFirst()));
    return std::nullopt;
}

void CMonitorApp::ConfigureApplication() {
    QApplication::setApplicationVersion(QString::fromLatin1(VersionNumber()));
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
