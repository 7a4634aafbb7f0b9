#pragma once
// Who holds a serial device, as far as the system lets us see: the PID in
// its UUCP lock file (/run/lock/LCK..<name>, minicom, cu and our own
// programs write one), else the process holding an flock on it (our
// programs and picocom take one), read from /proc/locks. A program that
// keeps the device to itself with TIOCEXCL alone leaves no trace.
#include <sys/types.h>

#include <string>

// The holder's PID from the flock table, 0 when none holds one.
pid_t FlockHolder(const std::string& devicePath);

// "process 123 (oxidesk-decode)", "process 123 (picocom, flock)", or "" when
// no holder can be named.
std::string DescribeHolder(const std::string& devicePath);
