// kelvarin gateway: a local listener for stock USB/IP clients (the Linux
// tools' usbip list and attach, Windows clients) in front of one server,
// reached through TLS, the password and a relay's pairing code.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <memory>

#include "client.h"
#include "common.h"
#include "foreground.h"
#include "output.h"
#include "password.h"
#include "remote.h"
#include "usbip.h"

namespace kelvarin {

namespace {

// Turns the parsed options into a running gateway and reports what its clients do until a stop
// signal arrives. add_gateway_command registers the subcommand and returns a check step and a run
// step that share one options object. run_gateway settles the target and the password, starts the
// library's gateway and then waits, while print_events drains the library's pending events at
// short intervals. They are drained once more after the signal, before the gateway is stopped.
constexpr const char *kDefaultListen = "127.0.0.1";

struct gateway_options {
    remote_options target;
    // Loopback by default, so clients on other machines cannot connect unless --listen names
    // another address.
    std::string listen = kDefaultListen;
};

// Takes the pending events from the library and prints a line for each; a null result means there
// is nothing to report. An event kind without its own wording gets the generic line, where an
// empty busid drops out along with its separator: peer P and detail D print as "P: D", and with
// busid 1-3 as "P: 1-3: D".
void print_events() {
    const char *text = usbip_gateway_take_events();
    if (!text) return;
    for (const auto &e : parse_json(text)) {
        const std::string peer = field(e, "peer"), busid = field(e, "busid");
        const std::string event = field(e, "event"), detail = field(e, "detail");
        if (event == "list")
            printf("%s listed the devices (%s)\n", peer.c_str(), detail.c_str());
        else if (event == "import")
            printf("%s imported %s\n", peer.c_str(), busid.c_str());
        else if (event == "release")
            printf("%s released %s (%s)\n", peer.c_str(), busid.c_str(), detail.c_str());
        else
            printf("%s: %s%s%s\n", peer.c_str(), busid.empty() ? "" : busid.c_str(),
                   busid.empty() ? "" : ": ", detail.c_str());
    }
}

// The gateway's cap on client connections, each a descriptor (and one more
// for the target while it is answered), and some to spare.
constexpr rlim_t kWantedDescriptors = 16384 + 256;

// Says so when the descriptor limit, which the gateway's start raises as far
// as the hard one allows, is short of the cap (the gateway then makes room
// sooner).
void warn_descriptor_limit() {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    if (lim.rlim_cur < kWantedDescriptors)
        printf(
            "Descriptor limit %llu (ulimit -n, hard limit %llu): room for fewer than 16384 "
            "clients at once.\n",
            static_cast<unsigned long long>(lim.rlim_cur),
            static_cast<unsigned long long>(lim.rlim_max));
}

// How often a target that was down at start is tried again before the
// gateway can serve (the 200 ms ticks of the foreground loop).
constexpr int kTickMs = 200;
constexpr int kRetryTicks = 10;

// Checks the whole road to the target once (a device-list request): true
// when it answered. A refused or missing password and a certificate other
// than the pinned one are failures, since trying again cannot help; anything
// else is the target being down, false.
bool check_target(const gateway_options &o, const remote_target &t, secret &pw, server_pin &pin) {
    auto once = [&] {
        if (!t.code.empty())
            return usbip_client_list_by_code_tls(t.peer.host.c_str(), t.peer.port, t.code.c_str(),
                                                 pw.c_str(), o.target.tls);
        return usbip_client_list_remote(t.peer.host.c_str(), t.peer.port, pw.c_str(), o.target.tls);
    };
    const char *result = once();
    if (!result && ask_password_now(pw)) {
        pw = prompt_password("Password for " + t.where + ": ");
        result = once();
    }
    if (result) {
        record_first_contact(pin);
        return true;
    }
    const std::string what = "the gateway's target " + t.where;
    refuse_if_changed(pin, what);
    const std::string e = usbip_last_error();
    if (e.find("Authentication rejected") != std::string::npos ||
        e.find("requires password authentication") != std::string::npos)
        throw failure{what + ": " + e, "give the server's password (--password-file FILE)"};
    return false;
}

int run_gateway(const gateway_options &o) {
    const remote_target t = resolve_target(o.target);
    secret pw = resolve_password(o.target.password, "Password for " + t.where + ": ", false);
    const address listen = to_address(o.listen, kServerPort);
    enter_foreground();
    library lib;
    apply_client_timeout(o.target.timeout_ms);
    server_pin pin = pin_server(o.target.tls, o.target.fingerprint, t.key);
    bool serving = false;
    auto start = [&] {
        const int port = usbip_gateway_start(listen.host.c_str(), listen.port, t.peer.host.c_str(),
                                             t.peer.port, t.code.empty() ? nullptr : t.code.c_str(),
                                             pw.c_str(), o.target.tls);
        if (port < 0) fail_start("cannot start the gateway", listen.host, listen.port);
        warn_descriptor_limit();
        serving = true;
        address shown = listen;
        shown.port = port;
        printf("Gateway on %s for %s (%s, %s).\n", shown.text().c_str(), t.where.c_str(),
               o.target.tls ? "TLS" : "no TLS", pw.empty() ? "no password" : "password");
        printf("  list with:   usbip --tcp-port %d list -r %s\n", port, listen.host.c_str());
        printf("  attach with: usbip --tcp-port %d attach -r %s -b BUSID\n", port,
               listen.host.c_str());
        puts("Press Ctrl-C to stop.");
    };
    if (!check_target(o, t, pw, pin)) {
        // Every request checks the pin; without one yet (TLS, first contact)
        // nothing is served until the target has shown its certificate.
        const bool wait = o.target.tls && pin.expected.empty();
        printf("Cannot reach %s now: %s; %s.\n", t.where.c_str(), usbip_last_error(),
               wait ? "the gateway starts once it is back and its TLS fingerprint is recorded"
                    : "the gateway keeps running and serves once it is back");
        if (!wait) start();
    } else {
        start();
    }
    int ticks = 0;
    auto every = [&] {
        if (serving) return print_events();
        if (++ticks % kRetryTicks == 0 && check_target(o, t, pw, pin)) start();
    };
    int sig = wait_for_stop_every([] {}, every, kTickMs);
    if (!serving) {
        printf("Stopping (%s).\n", strsignal(sig));
        return 0;
    }
    print_events();
    printf("Stopping the gateway (%s).\n", strsignal(sig));
    fflush(stdout);
    usbip_gateway_stop();
    return 0;
}

}  // namespace

command add_gateway_command(CLI::App &app) {
    // CLI11 keeps references to these fields and fills them in after this function has returned.
    // The copies of the pointer held by the two lambdas keep them alive until then.
    auto o = std::make_shared<gateway_options>();
    auto *cmd = app.add_subcommand(
        "gateway", "Let stock USB/IP clients reach a server through TLS, a password or a code");
    add_remote_options(cmd, o->target);
    cmd->add_option("--listen,-l", o->listen,
                    "Listen at ADDR[:PORT] (default 127.0.0.1:3240; 0.0.0.0 or :: for every "
                    "address)")
        ->type_name("ADDR[:PORT]")
        ->check(address_check());
    cmd->footer(
        "Examples:\n  kelvarin gateway --remote 192.168.1.20 --tls --password-file ~/.kelvarin-pw\n"
        "  kelvarin gateway --code K7P2QX --relay relay.example.org --listen 0.0.0.0");
    return {cmd, [o] { check_remote_options(o->target); }, [o] { return run_gateway(*o); }};
}

}  // namespace kelvarin
