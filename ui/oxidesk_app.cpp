#include "oxidesk_app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app_icon.h"
#include "command_line.h"
#include "display_probe.h"
#include "monitor_dlg.h"
#include "station/station_strip.h"
#include "window_recording.h"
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

const QCommandLineOption& RecordOption() {
    static const QCommandLineOption option(
        QStringLiteral("record"),
        QStringLiteral("Record from the next successful OPEN on: the session stream to PATH "
                       "(.csv for CSV, else JSON Lines) and the raw bytes beside it (.cap). "
                       "An existing file is refused (a finished recording is never replaced "
                       "by accident) unless --overwrite is given; a file another window is "
                       "recording is always refused, and the window goes on monitoring."),
        QStringLiteral("PATH"));
    return option;
}

const QCommandLineOption& StationOption() {
    static const QCommandLineOption option(
        QStringLiteral("station"),
        QStringLiteral("Station mode: judge each scanned unit by the profile FILE (one option "
                       "a line in oxidesk-decode's words: expect, status, settle, seconds, port, "
                       "station, results, record-dir, ...) and show its verdict in a strip "
                       "below the window."),
        QStringLiteral("FILE"));
    return option;
}

const QCommandLineOption& OverwriteOption() {
    static const QCommandLineOption option(
        QStringLiteral("overwrite"),
        QStringLiteral("Let --record replace an existing file that nobody is recording."));
    return option;
}

void DeclareOptions(CommandLine& cli) {
    cli.AddOption(RecordOption());
    cli.AddOption(StationOption());
    cli.AddOption(OverwriteOption());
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
    CommandLine cli(kProgram, QString::fromUtf8(kDescription));
    DeclareOptions(cli);
    return help ? cli.PrintHelp() : cli.PrintVersion();
}

namespace {

// SIGTERM (a session ending, `kill`), SIGINT, SIGHUP and SIGQUIT end the program the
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
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

namespace {

// Bad usage is exit 2 with or without a display: a long option that is
// neither ours nor one of Qt's own is refused before the display is asked
// for (Qt takes its options with one dash or two).
std::optional<int> UnknownLongOption(int argc, char** argv) {
    static const char* const kKnown[] = {
        "record", "overwrite", "help", "version", "platform", "platformpluginpath",
        "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle", "reverse",
        "session", "display", "geometry", "style", "stylesheet", "widgetcount", "name", "title",
        "visual", "ncols", "cmap", "nograb", "dograb", "sync", "qmljsdebugger", "testability",
        "fn", "font", "bg", "background", "fg", "foreground", "btn", "button", "im",
        "inputstyle"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (arg.rfind("--", 0) != 0) continue;
        const std::string name = arg.substr(2, arg.find('=') == std::string::npos
                                                   ? std::string::npos
                                                   : arg.find('=') - 2);
        bool known = false;
        for (const char* k : kKnown) known = known || name == k;
        if (!known) {
            return CommandLine::UsageError(
                kProgram, QStringLiteral("unrecognized option '%1'").arg(QString::fromLocal8Bit(argv[i])));
        }
    }
    return std::nullopt;
}

// Under runuser, cron or a service XDG_RUNTIME_DIR is unset and Qt says so
// on every run; the window's port directory has its own fallback
// (/tmp/oxidesk-<uid>), so the warning says nothing to the user.
QtMessageHandler g_previousHandler = nullptr;
void QuietRuntimeDirWarning(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (msg.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
    if (g_previousHandler != nullptr) g_previousHandler(type, context, msg);
}

}  // namespace

int CMonitorApp::Run(int& argc, char** argv) {
    if (const std::optional<int> exitCode = AnswerInfoOptions(argc, argv)) return *exitCode;
    if (const std::optional<int> exitCode = UnknownLongOption(argc, argv)) return *exitCode;
    g_previousHandler = qInstallMessageHandler(QuietRuntimeDirWarning);
    QString why;
    DisplayProbe display;
    if (!display.Available(argc, argv, why)) {
        std::fprintf(stderr,
                     "%s: no display to show the window on (%s); without one, run it as "
                     "'xvfb-run -a %s'\n",
                     kProgram, why.toLocal8Bit().constData(), kProgram);
        return kExitNoDisplay;
    }
    PrepareDisplayConnection();
    m_pApp = std::make_unique<QApplication>(argc, argv);
    display.Release();
    const int exitCode = ParseCommandLine().value_or(0);
    if (exitCode == 0) {
        ConfigureApplication();
        EndOnStopSignals();
        InitInstance();
    }
    // The application goes before the statics Qt tears down at exit.
    m_pApp.reset();
    return exitCode;
}

std::optional<int> CMonitorApp::ParseCommandLine() {
    // Qt has taken its own options off the command line; whatever is left
    // is ours or nobody's.
    CommandLine parsing(kProgram, QString::fromUtf8(kDescription));
    DeclareOptions(parsing);
    QString error;
    if (!parsing.Parse(QCoreApplication::arguments(), error)) return parsing.UsageError(error);
    const QStringList rest = parsing.Parser().positionalArguments();
    if (!rest.isEmpty())
        return parsing.UsageError(
            QStringLiteral("unexpected argument '%1'").arg(rest.constFirst()));
    m_strRecordPath = parsing.Parser().value(RecordOption());
    // A profile is read before the window exists: a refused line ends the
    // start with its number and text, as bad usage.
    if (parsing.Parser().isSet(StationOption())) {
        const QString path = parsing.Parser().value(StationOption());
        if (path.isEmpty()) return parsing.UsageError(QStringLiteral("--station needs a file"));
        StationProfile profile;
        if (!LoadStationProfile(path, profile, error)) return parsing.UsageError(error);
        m_station = std::move(profile);
    }
    m_bOverwrite = parsing.Parser().isSet(OverwriteOption());
    return std::nullopt;
}

void CMonitorApp::PrepareDisplayConnection() {
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
}

void CMonitorApp::ConfigureApplication() {
    QApplication::setApplicationVersion(QString::fromLatin1(VersionNumber()));
    QApplication::setDesktopFileName(QStringLiteral("oxidesk"));
    QApplication::setWindowIcon(AppIcon());
}

bool CMonitorApp::InitInstance() {
    CMonitorDlg dlg;
    dlg.m_pRecording->RecordAtOpen(m_strRecordPath, m_bOverwrite);
    if (m_station) CStationStrip::Attach(dlg, *m_station);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return false;
}
