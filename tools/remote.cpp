#include "remote.h"

#include "output.h"

namespace kelvarin {

void add_remote_options(CLI::App *cmd, remote_options &o) {
    auto *remote = cmd->add_option("--remote,-r", o.remote,
                                   "The sharing server at HOST[:PORT] (port 3240 by default)")
                       ->type_name("HOST[:PORT]")
                       ->check(address_check());
    add_code_options(cmd, o.code, o.relay, remote, "The server with this pairing code");
    auto *tls = cmd->add_flag("--tls", o.tls,
                              "The server runs TLS (end to end through a relay; its certificate "
                              "is checked against --fingerprint or the known hosts)");
    add_fingerprint_option(cmd, o.fingerprint, tls);
    add_password_options(cmd, o.password, "server's");
    add_timeout_option(cmd, o.timeout_ms);
}

void check_remote_options(const remote_options &o) {
    if (o.remote.empty() && o.code.empty())
        throw usage_error{"name the server: --remote HOST[:PORT], or --code CODE --relay HOST"};
    check_code(o.code);
}

remote_target resolve_target(const remote_options &o) {
    remote_target t;
    if (!o.code.empty()) {
        t.peer = to_address(o.relay, kRelayPort);
        t.code = o.code;
        t.where = "code " + t.code + " at relay " + t.peer.text();
        t.role = "relay";
        t.key = t.code + "@" + t.peer.text();
    } else {
        t.peer = to_address(o.remote, kServerPort);
        t.where = t.peer.text();
        t.role = "server";
        t.key = t.where;
    }
    return t;
}

int import_device(const remote_options &o, const remote_target &t, const std::string &busid,
                  secret &pw, server_pin &pin, usbip_device *dev) {
    auto once = [&] {
        if (!t.code.empty())
            return usbip_client_import_by_code(t.peer.host.c_str(), t.peer.port, t.code.c_str(),
                                               busid.c_str(), pw.c_str(), o.tls, dev);
        return usbip_client_import(t.peer.host.c_str(), t.peer.port, busid.c_str(), pw.c_str(),
                                   o.tls, dev);
    };
    int fd = once();
    if (fd < 0 && ask_password_now(pw)) {
        pw = prompt_password("Password for " + t.where + ": ");
        fd = once();
    }
    if (fd < 0) refuse_if_changed(pin, "cannot import " + printable(busid) + " from " + t.where);
    if (fd >= 0) record_first_contact(pin);
    return fd;
}

}  // namespace kelvarin
