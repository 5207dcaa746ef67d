// What every kelvarin subcommand shares: the default ports, failures and the
// hints added to them, the library's lifetime, server and relay addresses,
// and the shape of a subcommand.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

namespace kelvarin {

constexpr int kServerPort = 3240;  // the USB/IP port
constexpr int kRelayPort = 3241;

// The operation failed: exit status 1, the message (and the hint, when the
// cause is known) on stderr.
struct failure {
    std::string message;
    std::string hint;
};
// The command line was wrong: exit status 2.
struct usage_error {
    std::string message;
};

[[noreturn]] void fail(std::string message);
// WHAT failed for the reason in the library's last error.
[[noreturn]] void fail_library(const std::string &what);

struct address {
    std::string host;
    int port = 0;
    std::string text() const;
};

// HOST, HOST:PORT, [V6] or [V6]:PORT; a bare IPv6 address has no port.
std::optional<address> parse_address(const std::string &s, int default_port);
// For options that take HOST[:PORT]; the text must parse.
CLI::Validator address_check();
address to_address(const std::string &s, int default_port);

// A client call to PEER, a "server" or a "relay", failed; TLS tells whether
// the call used TLS. The library's message stays as it is.
[[noreturn]] void fail_client(const std::string &what, const address &peer, const char *role,
                              bool tls);
// Starting a server or relay on PORT failed.
[[noreturn]] void fail_start(const std::string &what, int port);

// usbip_init for the command's lifetime.
struct library {
    library();
    ~library();
    library(const library &) = delete;
    library &operator=(const library &) = delete;
};

// A subcommand as main sees it: its parser, the checks that CLI11 cannot
// express (run after parsing, they throw usage_error), and the run itself
// (it returns the exit status or throws failure).
struct command {
    CLI::App *cli = nullptr;
    std::function<void()> check;
    std::function<int()> run;
};

command add_list_command(CLI::App &app);
command add_info_command(CLI::App &app);
command add_serve_command(CLI::App &app);
command add_relay_command(CLI::App &app);
command add_gateway_command(CLI::App &app);
command add_attach_command(CLI::App &app);
command add_port_command(CLI::App &app);
command add_detach_command(CLI::App &app);

}  // namespace kelvarin
