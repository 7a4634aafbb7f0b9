#pragma once
// Every program's first call, before it opens anything: a standard stream
// the caller closed (`<&-`, `>&-`) would hand its number to the next
// descriptor opened (an input file, a signal descriptor, a capture, a
// pseudo-terminal), and output or reads would silently go to the wrong
// place. Each closed one is held by /dev/null opened the other way round, so
// that using it fails with EBADF exactly as the closed stream would.
void HoldClosedStandardStreams();
