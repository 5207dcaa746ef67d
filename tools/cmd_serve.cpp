// kelvarin serve: a sharing server in the foreground, optionally registered
// with a relay.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common.h"
#include "files.h"
#include "foreground.h"
#include "output.h"
#include "password.h"
#include "usbip.h"

namespace kelvarin {

namespace {

struct serve_options {
    int port = kServerPort;
    std::string listen;
    bool tls = false;
    std::string identity;  // folder of the lasting TLS key and certificate
    bool traffic = false;  // carry USB traffic for imported devices
    std::vector<std::string> share;
    bool share_all = false;
    std::string relay;
    std::string stock;  // [ADDR:]PORT of the plain USB/IP listener, empty for none
    std::vector<std::string> stock_allow;
    bool json = false;
    password_options password;
};

// Writes a new file readable by its owner alone; false when it exists already
// or cannot be written.
bool write_private(const std::string &path, const char *text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const size_t len = strlen(text);
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    return close(fd) == 0 && ok;
}

// The server's lasting identity, like an ssh host key: DIR/key.pem and
// DIR/cert.pem, made on first use (the folder and its missing parents mode
// 700, the files 600). A folder or file that someone else could change is
// refused, a key that others could read warned of.
void use_identity(const std::string &dir) {
    const std::string key_path = dir + "/key.pem", cert_path = dir + "/cert.pem";
    secret_folder(dir, "identity folder");
    if (access(key_path.c_str(), F_OK) != 0 && access(cert_path.c_str(), F_OK) != 0) {
        char cert_pem[4096], key_pem[4096];
        if (usbip_tls_generate_identity(cert_pem, sizeof cert_pem, key_pem, sizeof key_pem) != 0)
            fail_library("cannot make a TLS identity");
        bool ok = write_private(key_path, key_pem) && write_private(cert_path, cert_pem);
        explicit_bzero(key_pem, sizeof key_pem);
        if (!ok)
            fail("cannot write the TLS identity in '" + printable(dir) + "': " + strerror(errno));
        printf("Made a new TLS identity in %s.\n", dir.c_str());
    }
    // The certificate is public: only who may change it matters.
    const std::string cert = read_secret_file(cert_path, "TLS certificate", false);
    std::string key = read_secret_file(key_path, "TLS key", true);
    int r = usbip_server_set_tls_identity(cert.c_str(), key.c_str());
    wipe_string(key);
    if (r != 0) fail_library("cannot use the TLS identity in '" + printable(dir) + "'");
}

// The live imports as last seen, by bus id: who imported the device and how
// many transfers it had asked for.
struct import_seen {
    std::string peer;
    long long urbs = 0;
};
using imports_seen = std::map<std::string, import_seen>;

// Prints each import that began and each that ended since the last look.
void report_imports(imports_seen &seen) {
    imports_seen now;
    for (const auto &i : parse_json(usbip_server_list_imports()))
        now[field(i, "busid")] = {field(i, "peer"), i.value("urbs", 0LL)};
    for (const auto &[busid, was] : seen)
        if (!now.count(busid) || now[busid].peer != was.peer)
            printf("Released %s (imported by %s, %lld transfers).\n", busid.c_str(),
                   was.peer.c_str(), was.urbs);
    for (const auto &[busid, is] : now)
        if (!seen.count(busid) || seen[busid].peer != is.peer)
            printf("Imported %s by %s.\n", busid.c_str(), is.peer.c_str());
    seen = std::move(now);
}

// The relay registration as last seen: a new code is printed as the first
// one was, and a lost registration once.
struct relay_seen {
    std::string relay;  // as the options named it
    std::string code;
    std::string state = "registered";
};

// Under a service manager one line per event; at a terminal, how to use it.
void print_pairing_code(const std::string &code, const std::string &relay, bool tls, bool service) {
    if (service) {
        printf("Pairing code: %s (at relay %s)\n", code.c_str(), relay.c_str());
        return;
    }
    printf("Pairing code: %s\n", code.c_str());
    printf("  list with: kelvarin list --code %s --relay %s%s\n", code.c_str(), relay.c_str(),
           tls ? " --tls" : "");
    printf("  attach with: kelvarin attach BUSID --code %s --relay %s%s\n", code.c_str(),
           relay.c_str(), tls ? " --tls" : "");
}

void report_relay(relay_seen &seen, bool tls, bool service) {
    const auto s = parse_json(usbip_server_relay_state());
    const std::string state = field(s, "state"), code = field(s, "code");
    if (state == "reconnecting" && seen.state != state)
        printf("Lost the relay at %s; registering again...\n", seen.relay.c_str());
    if (state == "registered" && !code.empty() && code != seen.code) {
        print_pairing_code(code, seen.relay, tls, service);
        seen.code = code;
    }
    seen.state = state;
}

// One line when the descriptor limit holds the server below its connection
// limit: silent peers then take a smaller share to fill.
void warn_descriptor_limit() {
    int wanted = 0;
    const int fits = usbip_server_connection_limit(&wanted);
    if (fits >= wanted) return;
    rlimit lim{};
    (void)getrlimit(RLIMIT_NOFILE, &lim);
    fprintf(stderr,
            "warning: the descriptor limit (%llu) leaves room for %d connections at once, not "
            "%d; raise its hard limit (ulimit -Hn, LimitNOFILE=) to serve more\n",
            static_cast<unsigned long long>(lim.rlim_max), fits, wanted);
}

std::string comma_joined(const std::vector<std::string> &words) {
    std::string out;
    for (const auto &w : words) out += (out.empty() ? "" : ",") + w;
    return out;
}

// Also puts the allow list in force, as the library checks it: at a reload
// it applies at once, and a bad range is a usage error (status 2), which a
// unit's restart does not mend.
void check_serve(const serve_options &o) {
    if (!o.identity.empty() && !o.tls) throw usage_error{"--identity needs --tls"};
    if (!o.stock_allow.empty() && o.stock.empty()) throw usage_error{"--stock-allow needs --stock"};
    const std::string allow = comma_joined(o.stock_allow);
    if (usbip_server_set_stock_allow(allow.empty() ? nullptr : allow.c_str()) != 0)
        throw usage_error{std::string("--stock-allow: ") + usbip_last_error()};
}

// --stock [ADDR:]PORT: a bare port listens on every IPv4 address (the allow
// list still admits loopback alone by default).
std::optional<address> parse_stock(const std::string &s) {
    if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos)
        return parse_address("0.0.0.0:" + s, -1);
    auto a = parse_address(s, -1);
    if (!a || a->port < 0 || !numeric_address(a->host)) return std::nullopt;
    return a;
}

// The stock listener of the start (its allow list is in force already).
void set_stock(const serve_options &o) {
    if (o.stock.empty()) return;
    const address a = *parse_stock(o.stock);
    if (usbip_server_set_stock_listener(a.host.c_str(), a.port) != 0)
        fail_library("cannot set up the stock listener");
}

// The bus ids a share list names: SHARE as given, or with SHARE_ALL every
// local device but the hubs (plumbing, not something a remote host can use).
std::vector<std::string> wanted_busids(const std::vector<std::string> &share, bool share_all) {
    if (!share_all) return share;
    std::vector<std::string> busids;
    for (int i = 0; i < usbip_enum_get_count(); i++) {
        const usbip_device *d = usbip_enum_get_device(i);
        if (d && d->bDeviceClass != 9) busids.emplace_back(d->busid);
    }
    return busids;
}

std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const auto &w : words) out += (out.empty() ? "" : ", ") + printable(w);
    return out.empty() ? "none" : out;
}

// What a reload cannot change while the server runs, as parsed.
std::vector<std::string> fixed_settings(CLI::App *serve) {
    std::vector<std::string> out;
    for (const char *name : {"--port", "--listen", "--tls", "--identity", "--traffic", "--relay",
                             "--password-file", "--stock"}) {
        out.emplace_back(name);
        for (const auto &r : serve->get_option(name)->results()) out.push_back(r);
    }
    return out;
}

// SIGHUP: parses the command line again, the configuration file read anew,
// enumerates the local devices again and makes the shared table what the
// share options now say. A row whose device changed under its bus id (a
// different device plugged in) is shared afresh. A configuration that no
// longer parses changes nothing.
void reload(CLI::App *running) {
    parsed_command_line fresh;
    try {
        fresh = parse_again();
    } catch (const usage_error &e) {
        fprintf(stderr, "Reload failed, the shared devices stay as they were: %s\n",
                e.message.c_str());
        return;
    }
    CLI::App *serve = fresh.app->get_subcommand("serve");
    const CLI::Option *all = serve->get_option("--share-all");
    const std::vector<std::string> busids = wanted_busids(
        serve->get_option("--share")->results(), !all->results().empty() && all->as<bool>());
    if (fixed_settings(serve) != fixed_settings(running))
        fprintf(stderr,
                "Reload: changes to the port, listen address, TLS, identity, traffic, relay, stock "
                "listener and password file take effect at the next start\n");

    // The parse's check put the new allow list in force.
    const auto &allow = serve->get_option("--stock-allow")->results();
    if (!running->get_option("--stock")->results().empty() &&
        allow != running->get_option("--stock-allow")->results())
        printf("Reloaded: stock clients from %s.\n",
               allow.empty() ? "loopback only" : joined(allow).c_str());

    usbip_enum_refresh();
    const nlohmann::json shared = parse_json(usbip_server_list_shared());
    for (const auto &row : shared) {
        const std::string busid = row.value("busid", "");
        const usbip_device *now = usbip_enum_find_by_busid(busid.c_str());
        char buf[4096] = "";
        if (now) usbip_dev_to_json(now, buf, sizeof buf);
        const bool wanted = std::find(busids.begin(), busids.end(), busid) != busids.end();
        if (!wanted || !now || nlohmann::json::parse(buf, nullptr, false) != row)
            (void)usbip_server_unshare(busid.c_str());
    }
    std::vector<std::string> sharing;
    for (const auto &b : busids) {
        if (usbip_server_share(b.c_str()) == 0)
            sharing.push_back(b);
        else
            fprintf(stderr, "Reload: cannot share %s: %s\n", printable(b).c_str(),
                    usbip_last_error());
    }
    printf("Reloaded: sharing %s.\n", joined(sharing).c_str());
}

int run_serve(const serve_options &o, CLI::App *cmd) {
    const bool service = supervised();
    secret pw = resolve_password(o.password, "Server password: ", true);
    enter_foreground();
    library lib;

    for (const auto &b : wanted_busids(o.share, o.share_all))
        if (usbip_server_share(b.c_str()) != 0) fail_library("cannot share " + printable(b));

    if (!o.identity.empty()) {
        use_identity(o.identity);
    } else if (o.tls) {
        puts("Generating an RSA key and a self-signed TLS certificate; this takes a moment...");
        fflush(stdout);
    }
    if (o.traffic) usbip_server_set_traffic(1);
    if (usbip_server_set_listen_address(o.listen.empty() ? nullptr : o.listen.c_str()) != 0)
        fail_library("cannot listen on " + o.listen);
    set_stock(o);
    if (usbip_server_start(o.port, pw.c_str(), o.tls) != 0) {
        if (!o.stock.empty() && strstr(usbip_last_error(), "(stock listener)")) {
            const address a = *parse_stock(o.stock);
            fail_start("cannot start the server", a.host, a.port);
        }
        fail_start("cannot start the server", o.listen, o.port);
    }
    printf("Serving on port %d%s (%s, %s).\n", o.port, at_address(o.listen).c_str(),
           o.tls ? "TLS" : "no TLS", pw.empty() ? "no password" : "password required");
    if (!o.stock.empty())
        printf("Stock USB/IP on port %d%s (no TLS, no password), for %s.\n",
               usbip_server_stock_port(), at_address(parse_stock(o.stock)->host).c_str(),
               o.stock_allow.empty() ? "loopback only (127.0.0.0/8, ::1)"
                                     : joined(o.stock_allow).c_str());
    if (const char *fp = usbip_server_tls_fingerprint()) printf("TLS fingerprint: %s\n", fp);
    warn_descriptor_limit();
    if (o.traffic) puts("USB traffic: on (an imported device is used remotely).");
    if (pw.empty())
        fprintf(stderr,
                "warning: no password is set; anyone who can reach port %d can list "
                "the shared devices\n",
                o.port);
    auto show_shared = [&] {
        const char *shared = usbip_server_list_shared();
        if (o.json)
            puts(shared);
        else if (service)
            print_devices_line(shared, "Shared devices");
        else
            print_devices(shared, "No devices shared (use --share BUSID or --share-all).");
    };
    show_shared();

    relay_seen relay_shown;
    if (!o.relay.empty()) {
        address relay = to_address(o.relay, kRelayPort);
        if (!service) {
            printf("Registering with relay %s...\n", relay.text().c_str());
            fflush(stdout);
        }
        const char *code = usbip_server_register_relay(relay.host.c_str(), relay.port, nullptr);
        if (!code) fail_client("cannot register with relay " + relay.text(), relay, "relay", false);
        print_pairing_code(code, relay.text(), o.tls, service);
        relay_shown = {relay.text(), code};
    }
    if (!service)
        puts(
            "Press Ctrl-C to stop (SIGUSR1 lists the shared devices, SIGHUP shares them "
            "again).");
    fflush(stdout);
    imports_seen seen;
    limits_seen limited;
    auto every_second = [&] {
        if (o.traffic) report_imports(seen);
        if (!o.relay.empty()) report_relay(relay_shown, o.tls, service);
        if (!pw.empty())
            print_newly_limited(usbip_server_list_limited(), limited, "password attempts",
                                "failed");
    };
    auto on_hup = [cmd] { reload(cmd); };
    int sig = wait_for_stop_every(show_shared, every_second, 1000, on_hup);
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
    add_listen_option(cmd, o->listen);
    cmd->fallthrough();  // --config FILE, written after the subcommand
    cmd->add_flag("--tls", o->tls,
                  "Serve over TLS (a fresh self-signed certificate unless --identity)");
    cmd->add_flag("--traffic", o->traffic,
                  "Carry USB traffic: an imported device is used remotely (USB/IP attach)");
    cmd->add_option("--identity", o->identity,
                    "Keep the TLS key and certificate in DIR (made on first use) so that the "
                    "fingerprint survives restarts")
        ->type_name("DIR");
    auto *share =
        cmd->add_option("--share,-s", o->share, "Share the device with this bus id (repeatable)")
            ->type_name("BUSID");
    cmd->add_flag("--share-all", o->share_all, "Share every local device except hubs")
        ->excludes(share);
    cmd->add_option("--relay", o->relay,
                    "Register with the relay at HOST[:PORT] and print the pairing code")
        ->type_name("HOST[:PORT]")
        ->check(address_check());
    cmd->add_option("--stock", o->stock,
                    "Also serve plain USB/IP (no TLS, no password) for stock clients on "
                    "[ADDR:]PORT")
        ->type_name("[ADDR:]PORT")
        ->check(CLI::Validator(
            [](std::string &s) -> std::string {
                return parse_stock(s) ? "" : "'" + s + "' is not PORT or ADDR:PORT";
            },
            ""));
    cmd->add_option("--stock-allow", o->stock_allow,
                    "Serve stock clients from this CIDR range (repeatable; default loopback only)")
        ->type_name("CIDR");
    add_password_options(cmd, o->password, "server");
    cmd->add_flag("--json", o->json, "Print tables as the library's JSON");
    cmd->footer(
        "--config FILE reads these options from the file's [serve] section (the command line "
        "wins).\nSIGHUP enumerates the devices again and shares what the share options (and the "
        "file) now name;\nSIGUSR1 lists the shared devices.\n"
        "Examples:\n  kelvarin serve --share-all --password-file ~/.kelvarin-pw\n"
        "  kelvarin serve --share 1-3 --relay relay.example.org --ask-password\n"
        "  kelvarin serve --config /etc/kelvarin/kelvarin.conf --listen ::");
    return {cmd, [o] { check_serve(*o); }, [o, cmd] { return run_serve(*o, cmd); }};
}

}  // namespace kelvarin
