#pragma once
// --list-ports: the ports as the monitor would resolve them now, one a line
// on standard output ("COM<N> <device> <state>[ <stable name>[ (<usb>)]]"),
// each device opened briefly to ask whether another program holds it.
// Returns the exit code: 1 when the port directory is not to be trusted or
// the listing could not be written.
int ListPortsNow();
