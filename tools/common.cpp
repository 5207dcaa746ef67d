#include "common.h"

#include <algorithm>

#include "usbip.h"

namespace kelvarin {

namespace {

std::string library_error() {
    const char *e = usbip_last_error();
    return e && *e ? e : "unknown error";
}

}  // namespace

void fail(std::string message) { throw failure{std::move(message)}; }

void fail_library(const std::string &what) { fail(what + ": " + library_error()); }

library::library() {
    if (usbip_init() != 0) fail_library("cannot initialise");
}
library::~library() { usbip_cleanup(); }

std::string address::text() const {
    return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                               : host + ":" + std::to_string(port);
}

namespace {

int parse_port(const std::string &s) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int p = std::stoi(s);
    return p >= 1 && p <= 65535 ? p : -1;
}

}  // namespace

std::optional<address> parse_address(const std::string &s, int default_port) {
    address a;
    a.port = default_port;
    std::string port;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos) return std::nullopt;
        a.host = s.substr(1, close - 1);
        std::string rest = s.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (std::count(s.begin(), s.end(), ':') == 1) {
        size_t colon = s.find(':');
        a.host = s.substr(0, colon);
        port = s.substr(colon + 1);
        if (port.empty()) return std::nullopt;
    } else {
        a.host = s;
    }
    if (a.host.empty() || a.host.size() > 127) return std::nullopt;
    if (!port.empty() && (a.port = parse_port(port)) < 0) return std::nullopt;
    return a;
}

CLI::Validator address_check() {
    return CLI::Validator(
        [](std::string &s) -> std::string {
            return parse_address(s, 1) ? "" : "'" + s + "' is not HOST or HOST:PORT";
        },
        "");
}

address to_address(const std::string &s, int default_port) {
    return *parse_address(s, default_port);
}

}  // namespace kelvarin
