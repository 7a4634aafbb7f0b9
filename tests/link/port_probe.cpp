// A second monitor in another process: tries to open the device given as
// its argument with its own link. Exit 0: opened (and closed again);
// exit 3: refused, with the link's reason on stdout.
#include <cstdio>

#include "comm.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    CComm comm;
    comm.SetPortParams(1, 38400, 8, 0, 0);
    comm.SetDevicePath(argv[1]);
    comm.InitEvents();
    if (!comm.OpenPort()) {
        std::printf("%s\n", comm.LastOpenError().c_str());
        return 3;
    }
    comm.ClosePort();
    return 0;
}
