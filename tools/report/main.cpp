// oxidesk-report: reads a recorded session (a session stream or a raw
// capture) once, front to back, and writes its summary, the verdict on the
// expectations given, JUnit XML and a picture.
#include <QApplication>
#include <QCoreApplication>
#include <memory>
#include <optional>

#include "report_options.h"
#include "report_run.h"

namespace {

// Under runuser, cron or a service XDG_RUNTIME_DIR is unset and Qt says so
// on every run; the report needs no runtime directory.
QtMessageHandler g_previousHandler = nullptr;
void QuietRuntimeDirWarning(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (msg.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
    if (g_previousHandler != nullptr) g_previousHandler(type, context, msg);
}

}  // namespace

int main(int argc, char* argv[]) {
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    ReportOptions options;
    JudgeOptions judge;
    // Options are parsed before the application exists: only a picture
    // needs the GUI application, and it never needs a display.
    if (const std::optional<int> code = ParseReportOptions(args, options, judge)) return *code;
    const bool drawing = !options.png.isEmpty() || !options.svg.isEmpty();
    g_previousHandler = qInstallMessageHandler(QuietRuntimeDirWarning);
    if (drawing && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    std::unique_ptr<QCoreApplication> app;
    if (drawing) {
        app = std::make_unique<QApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }

    return RunReport(options, judge);
}
