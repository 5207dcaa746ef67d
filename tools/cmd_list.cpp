// kelvarin list: the local devices, a server's shared devices, or those of the
// server behind a pairing code.
#include <stdio.h>

#include <memory>

#include "client.h"
#include "common.h"
#include "output.h"
#include "usbip.h"

namespace kelvarin {

namespace {

struct list_options {
    client_options client;
    bool local = false;  // --local is the default anyway; taken only to refuse it beside a server
};

int run_list(const client_options &o) {
    library lib;
    apply_client_timeout(o.timeout_ms);
    const char *result;
    std::string where;
    if (!o.code.empty()) {
        address relay = to_address(o.relay, kRelayPort);
        const std::string &code = o.code;
        where = "code " + printable(code) + " at relay " + relay.text();
        result = query_with_password(
            o, where, relay, "relay", code + "@" + relay.text(), [&](const char *pw) {
                return usbip_client_list_by_code_tls(relay.host.c_str(), relay.port, code.c_str(),
                                                     pw, o.tls);
            });
    } else if (!o.remote.empty()) {
        address server = to_address(o.remote, kServerPort);
        where = server.text();
        result = query_with_password(o, where, server, "server", where, [&](const char *pw) {
            return usbip_client_list_remote(server.host.c_str(), server.port, pw, o.tls);
        });
    } else {
        result = usbip_list_local_devices();
    }
    if (o.json)
        puts(result);
    else
        print_devices(result,
                      where.empty() ? "No local USB devices." : where + " shares no devices.");
    return 0;
}

}  // namespace

command add_list_command(CLI::App &app) {
    auto o = std::make_shared<list_options>();
    auto *cmd = app.add_subcommand("list", "List local USB devices, or a server's shared devices");
    add_client_options(cmd, o->client, true);
    // The stock tool's spelling of the default, taken so that its habit works.
    cmd->add_flag("--local,-l", o->local, "List the local devices (the default)")
        ->excludes(cmd->get_option("--remote"))
        ->excludes(cmd->get_option("--code"));
    cmd->footer(
        "Examples:\n  kelvarin list\n  kelvarin list --remote 192.168.1.20\n"
        "  KELVARIN_PASSWORD=... kelvarin list --code K7P2QX --relay relay.example.org");
    return {cmd, [o] { check_client_options(o->client); }, [o] { return run_list(o->client); }};
}

}  // namespace kelvarin
