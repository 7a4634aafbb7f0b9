#pragma once
// Whether the window has a display to open on, asked before QApplication
// exists: without one Qt aborts the process, and an operator (or help2man,
// or a station's script) gets a core dump instead of a reason.
#include <QString>

// True when the platform Qt will use can show a window. Only X11 is asked
// (a connection is opened and closed again); Wayland and Qt's display-less
// platforms (offscreen, minimal, vnc, ...) are trusted. why names what is
// missing when it returns false ("DISPLAY is not set").
bool DisplayAvailable(int argc, char** argv, QString& why);
