#pragma once
// The program's two dialog templates and the port combo's list.
#include <array>

#include "dialog_template.h"

// Template 102, the main window.
extern const DialogTemplate kMonitorTemplate;
// Template 100, the About box.
extern const DialogTemplate kAboutTemplate;

// The port combo's list: an entry's index is its port number.
inline constexpr std::array<const char*, 11> kPortList = {
    "SELECT PORT", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM10"};
