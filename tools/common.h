// What every kelvarin subcommand shares: the default ports, failures and the
// hints added to them, the library's lifetime, server and relay addresses,
// and the shape of a subcommand.
#pragma once

#include <CLI/CLI.hpp>

#include <array>
#include <functional>
#include <memory>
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

// --timeout MS, the client time-out, and setting it in the library when given.
void add_timeout_option(CLI::App *cmd, int &timeout_ms);
void apply_client_timeout(int timeout_ms);

// --code CODE (described by CODE_HELP, stored in upper case) and --relay
// HOST[:PORT], each needing the other, and --code excluding REMOTE (--remote).
void add_code_options(CLI::App *cmd, std::string &code, std::string &relay, CLI::Option *remote,
                      const char *code_help);
// A code (empty: none given) that the relay cannot have drawn is a
// command-line error, found before anything is sent. Checked after the parse,
// so that a wrong combination of options is told first.
void check_code(const std::string &code);

// A client call to PEER, a "server" or a "relay", failed; TLS tells whether
// the call used TLS. The library's message stays as it is.
[[noreturn]] void fail_client(const std::string &what, const address &peer, const char *role,
                              bool tls);
// Starting a server or relay on PORT of LISTEN (empty: the default address)
// failed.
[[noreturn]] void fail_start(const std::string &what, const std::string &listen, int port);

// True for a numeric IPv4 or IPv6 address.
bool numeric_address(const std::string &s);
// --listen ADDR for serve and relay: a numeric IPv4 or IPv6 address, also
// taken in brackets ("[::1]"), which the option stores without them.
void add_listen_option(CLI::App *cmd, std::string &listen);
// " at ADDR" after "on port N" when an address was chosen, else nothing.
std::string at_address(const std::string &listen);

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

// The whole command line: the program's own options (--version and
// --config FILE, whose [serve] and [relay] sections hold those subcommands'
// options) and every subcommand, built on APP.
constexpr size_t kCommandCount = 8;
std::array<command, kCommandCount> build_command_line(CLI::App &app);

// A command line parsed by a parser of its own; the subcommands' options
// live as long as it does.
struct parsed_command_line {
    std::unique_ptr<CLI::App> app;
    std::array<command, kCommandCount> commands;
};
// The arguments that main was given, parsed again by a fresh parser, the
// configuration file read anew: serve re-reads its configuration this way on
// SIGHUP. Throws CLI::ParseError or usage_error as the first parse would.
parsed_command_line parse_again();
// Keeps main's arguments for parse_again.
void keep_arguments(int argc, char **argv);

}  // namespace kelvarin
