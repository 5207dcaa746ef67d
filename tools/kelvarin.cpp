// kelvarin: the command-line host of the library. One binary with subcommands,
// one file each: list and info (local, direct remote, or through a relay
// code), serve (a sharing server in the foreground), relay (a relay in the
// foreground), gateway (stock USB/IP clients in front of a server) and
// attach, port and detach (a remote device through vhci-hcd). This file
// builds the command line and dispatches.
//
// Exit status: 0 success, 1 the operation failed (the library's last error is
// on stderr), 2 the command line was wrong. Passwords come from a file, from
// KELVARIN_PASSWORD or from a prompt without echo, never from argv, and are
// never printed.
#include <stdio.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <string>

#include "common.h"
#include "files.h"
#include "foreground.h"
#include "usbip.h"

#ifndef KELVARIN_VERSION
#define KELVARIN_VERSION "unknown"
#endif

namespace kelvarin {

namespace {

std::string version() {
    char protocol[8];
    snprintf(protocol, sizeof protocol, "%04x", usbip_protocol_version());
    return std::string("kelvarin " KELVARIN_VERSION " (USB/IP protocol 0x") + protocol + ")";
}

// A configuration error that names a password key, said plainly.
std::string config_message(const CLI::ParseError &e) {
    const std::string text = e.what();
    const size_t at = text.find("password");
    if (at != std::string::npos && text.compare(at, 13, "password-file") != 0)
        return "passwords never go in a configuration file: name a file that holds the "
               "password with password-file = FILE (" +
               text + ")";
    return text;
}

// The Linux usbip tool's bind and unbind have no counterpart here: the server
// claims what it shares itself. Said instead of "unknown command" to someone
// with that habit; null for any other word.
const char *stock_habit(const std::string &word) {
    if (word == "bind")
        return "kelvarin has no bind: the server shares a device itself, with kelvarin serve "
               "--share BUSID, or once the bus id is in the share list of the configuration "
               "file's [serve] section and the running server is reloaded (SIGHUP, or "
               "systemctl reload kelvarin-serve)";
    if (word == "unbind")
        return "kelvarin has no unbind: a device is no longer shared once it leaves kelvarin "
               "serve's --share, or the share list of the configuration file's [serve] section "
               "and the running server is reloaded (SIGHUP, or systemctl reload kelvarin-serve)";
    return nullptr;
}

// A parse error of CLI11's, prefixed like every other error of the command,
// with the help of the subcommand it was in.
void print_parse_error(const CLI::App &app, const CLI::ParseError &e) {
    std::string help = "kelvarin";
    for (const CLI::App *sub : app.get_subcommands()) help += " " + sub->get_name();
    fprintf(stderr, "kelvarin: %s (see %s --help)\n", e.what(), help.c_str());
}

int g_argc = 0;
char **g_argv = nullptr;

int run(int argc, char **argv) {
    CLI::App app;
    const std::array<command, kCommandCount> commands = build_command_line(app);
    try {
        if (argc > 1 && stock_habit(argv[1])) throw usage_error{stock_habit(argv[1])};
        // CLI11 would only say that a subcommand is required.
        if (argc > 1 && argv[1][0] != '-' &&
            std::none_of(commands.begin(), commands.end(),
                         [&](const command &c) { return c.cli->check_name(argv[1]); }))
            throw usage_error{std::string("unknown command '") + argv[1] +
                              "'; the commands are list, info, serve, relay, gateway, attach, port "
                              "and detach (see --help)"};
        app.parse(argc, argv);
        for (const command &c : commands)
            if (c.cli->parsed() && c.check) c.check();
    } catch (const CLI::ConfigError &e) {
        fprintf(stderr, "kelvarin: %s\n", config_message(e).c_str());
        return 2;
    } catch (const CLI::ParseError &e) {
        // --help and --version end the parse this way too.
        if (e.get_exit_code() == 0) return app.exit(e);
        print_parse_error(app, e);
        return 2;
    } catch (const usage_error &e) {
        fprintf(stderr, "kelvarin: %s\n", e.message.c_str());
        return 2;
    }

    try {
        for (const command &c : commands)
            if (c.cli->parsed()) return c.run();
    } catch (const failure &e) {
        fflush(stdout);
        // Under a service manager the hint stays on the message's line: one
        // line per event in the journal.
        if (e.hint.empty())
            fprintf(stderr, "kelvarin: %s\n", e.message.c_str());
        else if (supervised())
            fprintf(stderr, "kelvarin: %s (hint: %s)\n", e.message.c_str(), e.hint.c_str());
        else
            fprintf(stderr, "kelvarin: %s\nkelvarin: hint: %s\n", e.message.c_str(),
                    e.hint.c_str());
        return 1;
    }
    return 2;
}

}  // namespace

std::array<command, kCommandCount> build_command_line(CLI::App &app) {
    app.description(
        "kelvarin: share USB devices over TCP (USB/IP device list), find them by a "
        "pairing code through a relay.\n"
        "Passwords come from --password-file, KELVARIN_PASSWORD or a prompt; never "
        "from the command line.");
    app.name("kelvarin");
    app.set_version_flag("--version", version());
    app.set_config("--config", "",
                   "Read options from FILE (INI or TOML): its [serve] section holds serve's, "
                   "its [relay] section relay's; the command line wins")
        ->type_name("FILE")
        // Read whole, so a regular file of bounded size: never a device or a
        // pipe that could be read forever.
        ->check(CLI::Validator(
            [](const std::string &s) {
                return s.empty() ? "" : small_file_problem(s, "configuration file");
            },
            ""));
    // A misspelt key is an error, not silently a default.
    app.allow_config_extras(CLI::config_extras_mode::error);
    app.require_subcommand(1);
    std::array<command, kCommandCount> commands{add_list_command(app),    add_info_command(app),
                                                add_serve_command(app),   add_relay_command(app),
                                                add_gateway_command(app), add_attach_command(app),
                                                add_port_command(app),    add_detach_command(app)};
    return commands;
}

void keep_arguments(int argc, char **argv) {
    g_argc = argc;
    g_argv = argv;
}

parsed_command_line parse_again() {
    parsed_command_line p;
    p.app = std::make_unique<CLI::App>();
    p.commands = build_command_line(*p.app);
    try {
        p.app->parse(g_argc, g_argv);
    } catch (const CLI::ConfigError &e) {
        throw usage_error{config_message(e)};
    } catch (const CLI::ParseError &e) {
        throw usage_error{e.what()};
    }
    for (const command &c : p.commands)
        if (c.cli->parsed() && c.check) c.check();
    return p;
}

}  // namespace kelvarin

int main(int argc, char **argv) {
    // Line by line even into a pipe, so that a supervising script sees each step.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    kelvarin::keep_arguments(argc, argv);
    try {
        return kelvarin::run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "kelvarin: %s\n", e.what());
        return 1;
    }
}
