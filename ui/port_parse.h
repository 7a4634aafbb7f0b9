#pragma once
// Turns a port name typed into the port combo ("com12", "COM 5") into a port
// number. Plain standard C++ with no window system, so that a fuzzer and the
// window share one parser.
#include <cstdint>
#include <string_view>

struct PortParse {
    enum class Status : uint8_t {
        Ok,          // port holds 1..255
        TooShort,    // fewer than four characters: nothing to look at
        BadPrefix,   // the first three characters are not C, O, M in either case
        NoNumber,    // the number text converts to 0 ("COM0", "COMX", "COM ")
        OutOfRange,  // a number outside 1..255 ("COM300", "COM-1", "COM256")
    };
    Status status = Status::TooShort;
    uint8_t port = 0;  // meaningful for Status::Ok only

    bool Ok() const { return status == Status::Ok; }
};

// The name is taken as bytes. After "COM" (any case) the number text runs up
// to the first character that sorts after '9' as an unsigned byte (letters,
// ':', anything non-ASCII); characters before '0' (blanks, signs) stay in it.
// The number text is then read like atoi (leading white space, one sign,
// digits up to the first other character), except that it never overflows:
// a value outside 1..255 is OutOfRange, never wrapped to another port.
PortParse ParsePortName(std::string_view name);
