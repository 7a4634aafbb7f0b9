/*
 * Turns a typed port name into a port number. It checks the length and a "COM" prefix in either
 * case, collects the number text up to the first byte above '9', reads that text like atoi, and
 * sorts the value into Ok, NoNumber or OutOfRange.
 */
#include "port_parse.h"

#include <string>

namespace {

bool IsCSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi's reading of the number text, saturated far above 255 so that no
// input can overflow.
long ReadNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsCSpace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Growth stops once the value reaches 100000, so it stays below 1000000. For "COM99999999"
        // it stops at 999999, which is OutOfRange rather than an overflowed long.
        if (value < 100000) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

}  // namespace

PortParse ParsePortName(std::string_view name) {
    PortParse result;
    if (name.size() < 4) {
        result.status = PortParse::Status::TooShort;
        return result;
    }
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm')) {
        result.status = PortParse::Status::BadPrefix;
        return result;
    }

    std::string numberText;
    for (size_t i = 3; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Blanks and signs sort below '0' and stay in the text: "COM -1" gives " -1", which reads
        // as -1.
        if (c > '9') break;
        numberText.push_back(static_cast<char>(c));
    }

    const long value = ReadNumber(numberText);
    // Zero is tested first, so that "COMX" (empty text) counts as NoNumber.
    if (value == 0) {
        result.status = PortParse::Status::NoNumber;
    } else if (value < 1 || value > 255) {
        result.status = PortParse::Status::OutOfRange;
    } else {
        result.status = PortParse::Status::Ok;
        result.port = static_cast<uint8_t>(value);
    }
    return result;
}
