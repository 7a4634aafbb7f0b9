#pragma once
// The module's end of the line: a pseudo-terminal whose slave, raw at
// 38400 baud, is linked as com1 in the port directory, so the window's COM1
// is this line. The soak keeps a slave descriptor of its own so the master
// never sees a hang-up between the window's opens.
#include <string>

struct SoakPort {
    int master = -1;  // non-blocking; the line writer writes here
    int slave = -1;
    std::string slavePath;
    std::string linkPath;

    // Links com1 in $XDG_RUNTIME_DIR/oxidesk (which the caller points at a
    // directory of its own).
    bool Open(std::string& error);
    ~SoakPort();
};
