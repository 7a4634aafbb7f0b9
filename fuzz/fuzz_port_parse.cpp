// The typed port-name parse against a model written here from its rules, and
// against the C library's own atoi wherever atoi is defined.
//
// Rules: fewer than four characters fail; the first three must be C, O, M in
// either case; the number text is every following character up to the first
// that sorts after '9' as an unsigned byte; it is read like atoi (leading
// white space, one sign, digits up to the first other character). The result
// is a port only when that number is 1..255: a number outside the range fails
// and is never reduced to its low 8 bits.
//
// Input: the typed name, as bytes.
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ui/port_parse.h"

namespace {

struct RefNumber {
    bool negative = false;
    bool huge = false;       // more than nine significant digits
    long long magnitude = 0; // exact when !huge
};

RefNumber RefRead(const std::string& text) {
    RefNumber n;
    size_t i = 0;
    while (i < text.size() && std::string_view(" \t\n\v\f\r").find(text[i]) != std::string_view::npos)
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) n.negative = text[i++] == '-';
    int significant = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (n.magnitude == 0 && text[i] == '0') continue;  // leading zeros
        if (++significant > 9) {
            n.huge = true;
            continue;
        }
        n.magnitude = n.magnitude * 10 + (text[i] - '0');
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const PortParse got = ParsePortName(name);

    using S = PortParse::Status;
    if (name.size() < 4) {
        FUZZ_CHECK(got.status == S::TooShort && !got.Ok());
        return 0;
    }
    const auto is = [&](size_t i, char upper) { return name[i] == upper || name[i] == upper + 32; };
    if (!is(0, 'C') || !is(1, 'O') || !is(2, 'M')) {
        FUZZ_CHECK(got.status == S::BadPrefix && !got.Ok());
        return 0;
    }

    std::string text;
    for (size_t i = 3; i < name.size() && static_cast<unsigned char>(name[i]) <= '9'; ++i)
        text.push_back(name[i]);
    const RefNumber n = RefRead(text);

    if (!n.huge && n.magnitude == 0) {
        FUZZ_CHECK(got.status == S::NoNumber && !got.Ok());
    } else if (n.negative || n.huge || n.magnitude > 255) {
        FUZZ_CHECK(got.status == S::OutOfRange && !got.Ok());
    } else {
        FUZZ_CHECK(got.status == S::Ok && got.Ok());
        FUZZ_CHECK(got.port == n.magnitude);
    }
    FUZZ_CHECK(!got.Ok() || (got.port >= 1 && got.port <= 255));

    // Where atoi is defined (the value fits an int), it reads the same number
    // text the same way; c_str() ends it at an embedded NUL, which the model
    // treats as the first character that is not a digit.
    if (!n.huge) {
        const long long expected = n.negative ? -n.magnitude : n.magnitude;
        FUZZ_CHECK(std::atoi(text.c_str()) == expected);
    }
    return 0;
}
