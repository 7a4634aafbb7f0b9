#pragma once
// Every message the window shows goes through ShowMessage: a modal box with
// a warning icon and one OK button. Tests replace the box with a recorder.
#include <QString>
#include <functional>

class QWidget;

using MessageBoxHook = std::function<void(const QString& text, const QString& caption)>;

// The program's title: its file name without extension.
QString AppTitle();

// Shows text modally (caption defaults to AppTitle()) and returns when the
// operator has closed the box, or at once when a hook is installed.
void ShowMessage(const QString& text, const QString& caption = QString());

// Installs hook in place of the box (an empty hook restores the box);
// returns the previous hook.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);
