#include "display_probe.h"

#include <xcb/xcb.h>

#include <QByteArray>

namespace {

// The value of Qt's own option (-platform NAME, --platform NAME or
// -platform=NAME), or an empty one.
QByteArray QtOptionValue(int argc, char** argv, const char* name) {
    const QByteArray single = QByteArray("-") + name;
    const QByteArray dbl = QByteArray("--") + name;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--") break;
        if ((arg == single || arg == dbl) && i + 1 < argc) return QByteArray(argv[i + 1]);
        for (const QByteArray& form : {single, dbl}) {
            if (arg.startsWith(form + '=')) return arg.mid(form.size() + 1);
        }
    }
    return {};
}

}  // namespace

bool DisplayProbe::Available(int argc, char** argv, QString& why) {
    Release();
    QByteArray platform = QtOptionValue(argc, argv, "platform");
    if (platform.isEmpty()) platform = qgetenv("QT_QPA_PLATFORM");
    // "xcb:option=value" carries plugin options; "wayland;xcb" is a list Qt
    // tries in turn, which only Qt can judge.
    if (const qsizetype colon = platform.indexOf(':'); colon >= 0) platform.truncate(colon);
    if (platform.isEmpty()) {
        // Qt's own default: Wayland in a Wayland session, X11 otherwise.
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return true;
        platform = "xcb";
    }
    if (platform != "xcb") return true;

    QByteArray display = QtOptionValue(argc, argv, "display");
    if (display.isEmpty()) display = qgetenv("DISPLAY");
    if (display.isEmpty()) {
        why = QStringLiteral("DISPLAY is not set");
        return false;
    }
    m_connection = xcb_connect(display.constData(), nullptr);
    if (xcb_connection_has_error(m_connection) == 0) return true;
    Release();
    why = QStringLiteral("cannot open display '%1'").arg(QString::fromLocal8Bit(display));
    return false;
}

void DisplayProbe::Release() {
    // xcb_connect never returns null; a failed connection is freed the same way.
    if (m_connection != nullptr) xcb_disconnect(m_connection);
    m_connection = nullptr;
}
