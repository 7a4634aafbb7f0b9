#include "network_address.h"

namespace {

constexpr const char kRfc2217[] = "rfc2217://";
constexpr const char kTcp[] = "tcp://";

bool StartsWith(const std::string& text, const char* prefix) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

bool IsNetworkAddress(const std::string& text) {
    return StartsWith(text, kRfc2217) || StartsWith(text, kTcp);
}

bool ParseNetworkAddress(const std::string& text, NetworkAddress& out, std::string& why) {
    NetworkAddress a;
    a.text = text;
    std::string rest;
    std::string form;
    if (StartsWith(text, kRfc2217)) {
        a.protocol = NetworkAddress::Protocol::Rfc2217;
        // sizeof counts the terminating NUL, hence the - 1.
        rest = text.substr(sizeof kRfc2217 - 1);
        form = " (rfc2217://HOST:PORT)";
    } else if (StartsWith(text, kTcp)) {
        a.protocol = NetworkAddress::Protocol::RawTcp;
        rest = text.substr(sizeof kTcp - 1);
        form = " (tcp://HOST:PORT)";
    } else {
        why = text + ": not a network address (rfc2217://HOST:PORT or tcp://HOST:PORT)";
        return false;
    }
    // Only one trailing slash is removed.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();  // a trailing slash, as URLs allow
    size_t colon = std::string::npos;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            why = text + ": an IPv6 address needs its closing bracket" + form;
            return false;
        }
        a.host = rest.substr(1, close - 1);
        // With brackets the colon must follow ']' directly; "[::1]" with nothing after leaves
        // colon unset and fails below as no port.
        if (close + 1 < rest.size() && rest[close + 1] == ':') colon = close + 1;
        else if (close + 1 != rest.size()) {
            why = text + ": unexpected text after the host" + form;
            return false;
        }
    } else {
        // Without brackets the last colon splits host from port, so a colon left in the host means
        // an unbracketed IPv6 address; with no colon at all, the whole rest becomes the host.
        colon = rest.rfind(':');
        a.host = rest.substr(0, colon);
        if (a.host.find(':') != std::string::npos) {
            why = text + ": an IPv6 address goes in brackets" + form;
            return false;
        }
    }
    if (a.host.empty()) {
        why = text + ": no host" + form;
        return false;
    }
    for (char c : a.host) {
        // Refuses space, control characters, '/' and '@', so a path or a user@ part cannot pass as
        // part of the host.
        if (c == '/' || c == '@' || c == ' ' || static_cast<unsigned char>(c) < 0x21) {
            why = text + ": the host has characters a host name cannot have" + form;
            return false;
        }
    }
    if (colon == std::string::npos || colon + 1 >= rest.size()) {
        why = text + ": no port" + form;
        return false;
    }
    a.port = rest.substr(colon + 1);
    long number = 0;
    for (char c : a.port) {
        // Testing number before each digit stops long input before long can overflow; 70000 still
        // passes the loop, since 7000 is not yet over the limit at its last digit.
        if (c < '0' || c > '9' || number > 65535) {
            why = text + ": the port is not a number from 1 to 65535" + form;
            return false;
        }
        number = number * 10 + (c - '0');
    }
    // Catches 0 and values such as 70000 that the loop let through.
    if (number < 1 || number > 65535) {
        why = text + ": the port is not a number from 1 to 65535" + form;
        return false;
    }
    // out is assigned only on success; on any failure it keeps its old value.
    out = std::move(a);
    return true;
}
