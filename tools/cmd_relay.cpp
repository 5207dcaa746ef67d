// kelvarin relay: a relay in the foreground; SIGUSR1 prints its codes.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "common.h"
#include "foreground.h"
#include "output.h"
#include "usbip.h"

namespace kelvarin {

namespace {

using nlohmann::json;

// A limit left at 0 was not given on the command line or in the configuration, since the options
// themselves accept only 1 and up; run_relay passes the 0 on as it is.
struct relay_options {
    int port = kRelayPort;
    std::string listen;
    bool json = false;
    int max_registrations = 0;  // 0: the library's default
    int max_per_address = 0;
    int max_bridges_per_address = 0;
};

// Prints the library's code list as one line, which run_relay asks for when the process is
// supervised, or else as a table. Text that parses to something other than an array counts as an
// empty list.
void print_codes(const char *text, bool one_line) {
    json list = parse_json(text);
    if (!list.is_array() || list.empty()) {
        puts(one_line ? "Active pairing codes: none" : "No active pairing codes.");
        return;
    }
    if (one_line) {
        std::string line = "Active pairing codes:";
        const char *separator = " ";
        // A client count that is missing or not a number shows as "?". Two codes AB with 2 clients
        // and CD without a count give "Active pairing codes: AB (2 clients), CD (? clients)".
        for (const auto &c : list) {
            auto clients = c.find("clients");
            line += separator + field(c, "code") + " (" +
                    (clients != c.end() && clients->is_number() ? clients->dump() : "?") +
                    " clients)";
            separator = ", ";
        }
        puts(line.c_str());
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto &c : list) {
        auto clients = c.find("clients");
        rows.push_back(
            {field(c, "code"), clients != c.end() && clients->is_number() ? clients->dump() : "?"});
    }
    print_table({"CODE", "CLIENTS"}, rows);
}

int run_relay(const relay_options &o) {
    const bool service = supervised();
    enter_foreground();
    library lib;
    // The limits and the listen address are set before the relay starts. The chain stops at the
    // first limit refused, so the failure reported belongs to that one.
    if (usbip_relay_set_limit("max_registrations", o.max_registrations) != 0 ||
        usbip_relay_set_limit("registrations_per_address", o.max_per_address) != 0 ||
        usbip_relay_set_limit("bridges_per_address", o.max_bridges_per_address) != 0)
        fail_library("cannot set the relay's limits");
    if (usbip_relay_set_listen_address(o.listen.empty() ? nullptr : o.listen.c_str()) != 0)
        fail_library("cannot listen on " + o.listen);
    if (usbip_relay_start(o.port) != 0) fail_start("cannot start the relay", o.listen, o.port);
    if (service)
        printf("Relay listening on port %d%s.\n", o.port, at_address(o.listen).c_str());
    else
        printf(
            "Relay listening on port %d%s. Press Ctrl-C to stop; "
            "kill -USR1 %d lists the active pairing codes.\n",
            o.port, at_address(o.listen).c_str(), static_cast<int>(getpid()));
    // Stdout to a pipe or a file is fully buffered, so without the flush this line could stay
    // unseen while the relay waits below.
    fflush(stdout);
    // Declared outside the callbacks and captured by reference, so that what it holds lasts from
    // one tick to the next.
    limits_seen limited;
    // Blocks here until a stop signal, whose number it returns. The first callback answers
    // SIGUSR1, the second runs every 1000 ms, the last takes SIGHUP.
    int sig = wait_for_stop_every(
        [&] {
            const char *codes = usbip_relay_list_codes();
            if (o.json)
                puts(codes);
            else
                print_codes(codes, service);
        },
        [&] {
            print_newly_limited(usbip_relay_list_limited(), limited, "pairing-code guesses",
                                "unknown codes");
        },
        1000,
        // A relay keeps nothing that a file could change while it runs.
        [] { puts("Ignoring SIGHUP: a relay has nothing to reload."); });
    printf("Stopping the relay (%s).\n", strsignal(sig));
    fflush(stdout);
    return 0;
}

}  // namespace

command add_relay_command(CLI::App &app) {
    // CLI11 writes the parsed values into these fields after this function has returned; the run
    // callback's copy of the pointer keeps them alive until then.
    auto o = std::make_shared<relay_options>();
    auto *cmd =
        app.add_subcommand("relay", "Run a relay in the foreground; SIGUSR1 prints its codes");
    cmd->add_option("--port,-p", o->port, "TCP port (default 3241)")
        ->type_name("N")
        ->check(CLI::Range(1, 65535));
    add_listen_option(cmd, o->listen);
    // The ranges of the three limits run from 1 to 1048576, which keeps 0 free to mean "not
    // given".
    cmd->add_option("--max-registrations", o->max_registrations,
                    "Registrations active at once (default 4096)")
        ->type_name("N")
        ->check(CLI::Range(1, 1 << 20));
    cmd->add_option("--max-per-address", o->max_per_address,
                    "Registrations active at once per source address (default 16)")
        ->type_name("N")
        ->check(CLI::Range(1, 1 << 20));
    cmd->add_option("--max-bridges-per-address", o->max_bridges_per_address,
                    "Live bridges per client source address (default 16)")
        ->type_name("N")
        ->check(CLI::Range(1, 1 << 20));
    cmd->fallthrough();  // --config FILE, written after the subcommand
    cmd->add_flag("--json", o->json, "Print the code list as the library's JSON");
    cmd->footer(
        "--config FILE reads these options from the file's [relay] section (the command line "
        "wins).\nSIGUSR1 prints the active codes; SIGHUP is ignored (nothing to reload).");
    // The empty second slot means no check across options, unlike list or attach; the ranges above
    // check each value by itself.
    return {cmd, nullptr, [o] { return run_relay(*o); }};
}

}  // namespace kelvarin
