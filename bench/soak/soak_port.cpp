/*
 * Creates the pseudo-terminal that serves as the module's end of the line and sets its slave raw
 * at 38400 baud. It links the slave under the window's port directory, so the window's COM1 opens
 * it. The destructor removes that link and closes both ends.
 */
#include "soak_port.h"
#include "link/port_names.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool SoakPort::Open(std::string& error) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char path[128] = {};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, path, sizeof path) != 0) {
        error = std::string("pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slavePath = path;
    slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave < 0 || tcgetattr(slave, &tio) != 0) {
        error = "cannot open " + slavePath + ": " + std::strerror(errno);
        return false;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    tcsetattr(slave, TCSANOW, &tio);

    // The same port directory and link name the window resolves COM1 through.
    linkPath = EnsurePortDirectory() + "/" + PortLinkName(1);
    // Removes any link already at that name, since symlink fails when the path exists.
    unlink(linkPath.c_str());
    if (symlink(slavePath.c_str(), linkPath.c_str()) != 0) {
        error = "cannot link " + linkPath + ": " + std::strerror(errno);
        // Cleared so the destructor does not unlink a path this object failed to create.
        linkPath.clear();
        return false;
    }
    return true;
}

SoakPort::~SoakPort() {
    if (!linkPath.empty()) unlink(linkPath.c_str());
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
}
