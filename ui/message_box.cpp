/*
 * Routes every warning message either to a replaceable hook or to a modal box parented to the
 * active window. The hook lives in one function-local static that both ShowMessage and
 * SetMessageBoxHook use.
 */
#include "message_box.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <utility>

namespace {

MessageBoxHook& Hook() {
    static MessageBoxHook hook;
    return hook;
}

}  // namespace

QString AppTitle() {
    const QString path = QCoreApplication::applicationFilePath();
    // When no executable path is known, the application's name stands in as the title.
    if (path.isEmpty()) return QCoreApplication::applicationName();
    return QFileInfo(path).completeBaseName();
}

void ShowMessage(const QString& text, const QString& caption) {
    const QString title = caption.isEmpty() ? AppTitle() : caption;
    if (Hook()) {
        Hook()(text, title);
        return;
    }
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    return std::exchange(Hook(), std::move(hook));
}
