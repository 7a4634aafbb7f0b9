#pragma once
// Whether the window has a display to open on, asked before QApplication
// exists: without one Qt aborts the process, and an operator (or help2man,
// or a station's script) gets a core dump instead of a reason.
#include <QString>

struct xcb_connection_t;

class DisplayProbe {
  public:
    DisplayProbe() = default;
    ~DisplayProbe() { Release(); }
    DisplayProbe(const DisplayProbe&) = delete;
    DisplayProbe& operator=(const DisplayProbe&) = delete;

    // True when the platform Qt will use can show a window. Only X11 is
    // asked, by connecting to the server; Wayland and Qt's display-less
    // platforms (offscreen, minimal, vnc, ...) are trusted. why names what
    // is missing when it returns false ("DISPLAY is not set").
    bool Available(int argc, char** argv, QString& why);

    // Closes the probe's connection. Call it once the application holds its
    // own: an X server left without clients resets itself (Xvfb does by
    // default), and the window's connection would land in that reset.
    void Release();

  private:
    xcb_connection_t* m_connection = nullptr;
};
