// kelvarin serve: a sharing server in the foreground, optionally registered
// with a relay.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "common.h"
#include "foreground.h"
#include "output.h"
#include "password.h"
#include "usbip.h"

namespace kelvarin {

namespace {

struct serve_options {
    int port = kServerPort;
    bool tls = false;
    std::vector<std::string> share;
    bool share_all = false;
    std::string relay;
    bool json = false;
    password_options password;
};

int run_serve(const serve_options &o) {
    secret pw = resolve_password(o.password, "Server password: ", true);
    enter_foreground();
    library lib;

    std::vector<std::string> busids = o.share;
    if (o.share_all) {
        // Hubs are plumbing, not something a remote host can use.
        for (int i = 0; i < usbip_enum_get_count(); i++) {
            const usbip_device *d = usbip_enum_get_device(i);
            if (d && d->bDeviceClass != 9) busids.emplace_back(d->busid);
        }
    }
    for (const auto &b : busids)
        if (usbip_server_share(b.c_str()) != 0) fail_library("cannot share " + printable(b));

    if (o.tls) {
        puts("Generating an RSA key and a self-signed TLS certificate; this takes a moment...");
        fflush(stdout);
    }
    if (usbip_server_start(o.port, pw.c_str(), o.tls) != 0)
        fail_start("cannot start the server", o.port);
    printf("Serving on port %d (%s, %s).\n", o.port, o.tls ? "TLS" : "no TLS",
           pw.empty() ? "no password" : "password required");
    if (pw.empty())
        fprintf(stderr,
                "warning: no password is set; anyone who can reach port %d can list "
                "the shared devices\n",
                o.port);
    auto show_shared = [&] {
        const char *shared = usbip_server_list_shared();
        if (o.json)
            puts(shared);
        else
            print_devices(shared, "No devices shared (use --share BUSID or --share-all).");
    };
    show_shared();

    if (!o.relay.empty()) {
        address relay = to_address(o.relay, kRelayPort);
        printf("Registering with relay %s...\n", relay.text().c_str());
        fflush(stdout);
        const char *code = usbip_server_register_relay(relay.host.c_str(), relay.port, nullptr);
        if (!code) fail_client("cannot register with relay " + relay.text(), relay, "relay", false);
        printf("Pairing code: %s\n", code);
        printf("  list with: kelvarin list --code %s --relay %s\n", code, relay.text().c_str());
        printf("  attach with: kelvarin attach BUSID --code %s --relay %s%s\n", code,
               relay.text().c_str(), o.tls ? " --tls" : "");
    }
    puts("Press Ctrl-C to stop (SIGUSR1 lists the shared devices).");
    fflush(stdout);
    int sig = wait_for_stop(show_shared);
    printf("Stopping the server (%s).\n", strsignal(sig));
    fflush(stdout);
    return 0;
}

}  // namespace

command add_serve_command(CLI::App &app) {
    auto o = std::make_shared<serve_options>();
    auto *cmd = app.add_subcommand("serve", "Run a sharing server in the foreground");
    cmd->add_option("--port,-p", o->port, "TCP port (default 3240)")
        ->type_name("N")
        ->check(CLI::Range(1, 65535));
    cmd->add_flag("--tls", o->tls, "Serve over TLS with a fresh self-signed certificate");
    auto *share =
        cmd->add_option("--share,-s", o->share, "Share the device with this bus id (repeatable)")
            ->type_name("BUSID");
    cmd->add_flag("--share-all", o->share_all, "Share every local device except hubs")
        ->excludes(share);
    cmd->add_option("--relay", o->relay,
                    "Register with the relay at HOST[:PORT] and print the pairing code")
        ->type_name("HOST[:PORT]")
        ->check(address_check());
    add_password_options(cmd, o->password, "server");
    cmd->add_flag("--json", o->json, "Print tables as the library's JSON");
    cmd->footer(
        "Examples:\n  kelvarin serve --share-all --password-file ~/.kelvarin-pw\n"
        "  kelvarin serve --share 1-3 --relay relay.example.org --ask-password");
    return {cmd, nullptr, [o] { return run_serve(*o); }};
}

}  // namespace kelvarin
