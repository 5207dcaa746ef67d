#include "common.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "output.h"
#include "usbip.h"

namespace kelvarin {

namespace {

std::string library_error() {
    const char *e = usbip_last_error();
    return e && *e ? e : "unknown error";
}

bool has(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// The library says only that bind() failed; a bind of our own, made as the
// library makes it, tells why. Zero when the address is free by now.
int bind_error(const std::string &listen, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo *list = nullptr;
    const std::string service = std::to_string(port);
    // AI_NUMERICHOST rules out a name lookup. A text that does not convert gives 0, for which
    // fail_start adds no hint.
    if (getaddrinfo(listen.empty() ? "0.0.0.0" : listen.c_str(), service.c_str(), &hints, &list) !=
        0)
        return 0;
    int err = 0;
    int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int one = 1, zero = 0;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // With V6ONLY off, a bind to :: claims the port on IPv4 too, so a program that holds it
        // there also shows up as a conflict.
        if (list->ai_family == AF_INET6)
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        // errno is taken at once, before close and freeaddrinfo can change it.
        err = bind(fd, list->ai_addr, list->ai_addrlen) == 0 ? 0 : errno;
        close(fd);
    }
    freeaddrinfo(list);
    return err;
}

}  // namespace

bool numeric_address(const std::string &s) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo *list = nullptr;
    if (s.empty() || getaddrinfo(s.c_str(), "0", &hints, &list) != 0) return false;
    freeaddrinfo(list);
    return true;
}

namespace {

int parse_port(const std::string &s) {
    // Five digits at most keep stoi within int: the largest value, 99999, is then turned down by
    // the range test.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int p = std::stoi(s);
    return p >= 1 && p <= 65535 ? p : -1;
}

// "[ADDR]:PORT" when TEXT, whether an IPv6 address itself or not, reads as
// the address ADDR with a port after it, brackets left out; else empty.
std::string bracketed(const std::string &text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') == colon) return "";
    const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    return numeric_address(host) && parse_port(port) > 0 ? "[" + host + "]:" + port : "";
}

}  // namespace

void fail(std::string message) { throw failure{std::move(message), {}}; }

void fail_library(const std::string &what) { fail(what + ": " + library_error()); }

void fail_client(const std::string &what, const address &peer, const char *role, bool tls) {
    const std::string e = library_error();
    const std::string who = role;
    std::string hint;
    // mbedTLS's MBEDTLS_ERR_SSL_INVALID_RECORD: the first bytes back were no
    // TLS record.
    if (has(e, "-0x7200")) {
        hint = "the " + who + " does not speak TLS (try without --tls)";
    } else if (!tls && who == "server" && has(e, "Timed out") &&
               has(e, "accepted the connection but sent no response")) {
        // A TLS server waits for the client's hello in silence.
        hint = "is it a TLS server? try --tls";
    } else if (const std::string meant = bracketed(peer.host);
               !meant.empty() && (has(e, "connect") || has(e, "resolve"))) {
        // A valid IPv6 address too, so taken whole; but the end may be a port.
        hint = "if the address ends in a port, write it after brackets: " + meant;
    } else if (has(e, "Could not connect to") || has(e, "Failed to connect to")) {
        hint = "connection refused (or the host is unreachable): is the " + who + " running on " +
               peer.text() + "?";
    }
    throw failure{what + ": " + e, hint};
}

void fail_start(const std::string &what, const std::string &listen, int port) {
    // Copied before bind_error runs, so that the message thrown is that of the failed start.
    const std::string e = library_error();
    std::string hint;
    if (has(e, "bind() failed")) {
        const int err = bind_error(listen, port);
        const std::string where = "port " + std::to_string(port) + at_address(listen);
        if (err == EADDRINUSE)
            hint = "address already in use: another program listens on " + where;
        else if (err == EADDRNOTAVAIL)
            hint = "no local interface has the address " + listen;
        else if (err != 0)
            hint = where + ": " + strerror(err);
    }
    throw failure{what + ": " + e, hint};
}

void add_listen_option(CLI::App *cmd, std::string &listen) {
    cmd->add_option("--listen,-l", listen,
                    "Listen on this address (default 0.0.0.0, all of IPv4); :: for IPv6 and "
                    "IPv4, ::1 or 127.0.0.1 for loopback only")
        ->type_name("ADDR")
        ->transform(CLI::Validator(
            [](std::string &s) -> std::string {
                // "[::1]" has 5 characters, so substr(1, 3) leaves "::1"; changing s in place is
                // how transform stores the bare form. "[]" is too short to strip and then fails
                // the numeric check.
                if (s.size() > 2 && s.front() == '[' && s.back() == ']')
                    s = s.substr(1, s.size() - 2);
                return numeric_address(s) ? ""
                                          : "'" + s + "' is not a numeric IPv4 or IPv6 address";
            },
            ""));
}

std::string at_address(const std::string &listen) { return listen.empty() ? "" : " at " + listen; }

library::library() {
    // A throw here means the object was never built, so its destructor, and with it usbip_cleanup,
    // does not run after a failed usbip_init.
    if (usbip_init() != 0) fail_library("cannot initialise");
}
library::~library() { usbip_cleanup(); }

std::string address::text() const {
    // Brackets keep an IPv6 host's colons apart from the port: ::1 with 3240 gives [::1]:3240,
    // which parse_address reads back.
    return host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                               : host + ":" + std::to_string(port);
}

// The colons decide the form. "[::1]:80" gives host "::1" and port 80; "pi:80" has one colon and
// is split there; "::1" has two, so it is all host and keeps default_port. A colon with nothing
// after it, as in "pi:", is refused rather than given the default.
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
    // port is empty only when none was written, and then the default set above stays.
    if (!port.empty() && (a.port = parse_port(port)) < 0) return std::nullopt;
    return a;
}

namespace {

// What is wrong with S as HOST[:PORT]; empty when nothing is. No host name
// holds a colon, so an unbracketed host with colons must be an IPv6 address;
// when it is none but reads as one with a port after it, the brackets were
// left out.
std::string address_problem(const std::string &s) {
    const std::optional<address> a = parse_address(s, 1);
    const std::string wrong = "'" + printable(s) + "' is not HOST or HOST:PORT";
    if (!a) return wrong;
    if (s[0] == '[' || a->host.find(':') == std::string::npos || numeric_address(a->host))
        return "";
    const std::string meant = bracketed(s);
    if (!meant.empty()) return wrong + ": an IPv6 address with a port goes in brackets, " + meant;
    return wrong + " (nor an IPv6 address)";
}

}  // namespace

CLI::Validator address_check() {
    return CLI::Validator([](std::string &s) { return address_problem(s); }, "");
}

address to_address(const std::string &s, int default_port) {
    // s must have passed address_check or parse_address before: dereferencing an empty optional is
    // undefined.
    return *parse_address(s, default_port);
}

void add_timeout_option(CLI::App *cmd, int &timeout_ms) {
    cmd->add_option("--timeout", timeout_ms,
                    "Give up on a server after MS milliseconds (default 10000)")
        ->type_name("MS")
        ->check(CLI::Range(1, 3600 * 1000));
}

void apply_client_timeout(int timeout_ms) {
    if (timeout_ms > 0) usbip_client_set_timeout(timeout_ms);
}

void add_code_options(CLI::App *cmd, std::string &code, std::string &relay, CLI::Option *remote,
                      const char *code_help) {
    auto *c = cmd->add_option("--code,-c", code, code_help)
                  ->type_name("CODE")
                  ->excludes(remote)
                  // Codes are upper case; accept them typed in lower case.
                  ->transform(CLI::Validator(
                      [](std::string &s) {
                          for (char &ch : s)
                              ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
                          return std::string();
                      },
                      ""));
    auto *r = cmd->add_option("--relay", relay, "The relay at HOST[:PORT] (port 3241 by default)")
                  ->type_name("HOST[:PORT]")
                  ->check(address_check())
                  ->needs(c);
    c->needs(r);
}

void check_code(const std::string &code) {
    // The relay draws its codes from these: no 0, 1, I or O, which read alike.
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    if (code.empty()) return;
    if (code.size() != 6 || code.find_first_not_of(kAlphabet) != std::string::npos)
        throw usage_error{"'" + printable(code) +
                          "' is not a pairing code: a code is six letters and digits as the "
                          "server printed it (like K7P2QX), without 0, 1, I or O"};
}

}  // namespace kelvarin
