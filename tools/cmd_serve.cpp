// kelvarin serve: a sharing server in the foreground, optionally registered
// with a relay.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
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
    std::string identity;  // folder of the lasting TLS key and certificate
    bool traffic = false;  // carry USB traffic for imported devices
    std::vector<std::string> share;
    bool share_all = false;
    std::string relay;
    bool json = false;
    password_options password;
};

// The whole of a small file; false when it cannot be read.
bool read_file(const std::string &path, std::string &text) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return false;
    char buf[4096];
    size_t n;
    text.clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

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
// DIR/cert.pem, made on first use (the folder mode 700, the files 600).
void use_identity(const std::string &dir) {
    const std::string key_path = dir + "/key.pem", cert_path = dir + "/cert.pem";
    if (access(key_path.c_str(), F_OK) != 0 && access(cert_path.c_str(), F_OK) != 0) {
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            fail("cannot create the identity folder '" + printable(dir) + "': " + strerror(errno));
        char cert_pem[4096], key_pem[4096];
        if (usbip_tls_generate_identity(cert_pem, sizeof cert_pem, key_pem, sizeof key_pem) != 0)
            fail_library("cannot make a TLS identity");
        bool ok = write_private(key_path, key_pem) && write_private(cert_path, cert_pem);
        explicit_bzero(key_pem, sizeof key_pem);
        if (!ok)
            fail("cannot write the TLS identity in '" + printable(dir) + "': " + strerror(errno));
        printf("Made a new TLS identity in %s.\n", dir.c_str());
    }
    std::string cert, key;
    bool ok = read_file(cert_path, cert) && read_file(key_path, key);
    int r = ok ? usbip_server_set_tls_identity(cert.c_str(), key.c_str()) : -1;
    explicit_bzero(key.data(), key.size());
    if (!ok) fail("cannot read the TLS identity in '" + printable(dir) + "': " + strerror(errno));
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

void print_pairing_code(const std::string &code, const std::string &relay, bool tls) {
    printf("Pairing code: %s\n", code.c_str());
    printf("  list with: kelvarin list --code %s --relay %s%s\n", code.c_str(), relay.c_str(),
           tls ? " --tls" : "");
    printf("  attach with: kelvarin attach BUSID --code %s --relay %s%s\n", code.c_str(),
           relay.c_str(), tls ? " --tls" : "");
}

void report_relay(relay_seen &seen, bool tls) {
    const auto s = parse_json(usbip_server_relay_state());
    const std::string state = field(s, "state"), code = field(s, "code");
    if (state == "reconnecting" && seen.state != state)
        printf("Lost the relay at %s; registering again...\n", seen.relay.c_str());
    if (state == "registered" && !code.empty() && code != seen.code) {
        print_pairing_code(code, seen.relay, tls);
        seen.code = code;
    }
    seen.state = state;
}

// The start of each address's current limit as last seen, so that each
// limit is told once.
using limits_seen = std::map<std::string, long long>;

void report_limited(limits_seen &seen) {
    for (const auto &e : parse_json(usbip_server_list_limited())) {
        if (!e.value("limited", false)) continue;
        const std::string address = field(e, "address");
        const long long since = e.value("since", 0LL);
        if (seen[address] == since) continue;
        seen[address] = since;
        printf("Limiting password attempts from %s (%lld failed so far).\n", address.c_str(),
               e.value("failures", 0LL));
    }
}

void check_serve(const serve_options &o) {
    if (!o.identity.empty() && !o.tls) throw usage_error{"--identity needs --tls"};
}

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

    if (!o.identity.empty()) {
        use_identity(o.identity);
    } else if (o.tls) {
        puts("Generating an RSA key and a self-signed TLS certificate; this takes a moment...");
        fflush(stdout);
    }
    if (o.traffic) usbip_server_set_traffic(1);
    if (usbip_server_start(o.port, pw.c_str(), o.tls) != 0)
        fail_start("cannot start the server", o.port);
    printf("Serving on port %d (%s, %s).\n", o.port, o.tls ? "TLS" : "no TLS",
           pw.empty() ? "no password" : "password required");
    if (const char *fp = usbip_server_tls_fingerprint()) printf("TLS fingerprint: %s\n", fp);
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
        else
            print_devices(shared, "No devices shared (use --share BUSID or --share-all).");
    };
    show_shared();

    relay_seen relay_shown;
    if (!o.relay.empty()) {
        address relay = to_address(o.relay, kRelayPort);
        printf("Registering with relay %s...\n", relay.text().c_str());
        fflush(stdout);
        const char *code = usbip_server_register_relay(relay.host.c_str(), relay.port, nullptr);
        if (!code) fail_client("cannot register with relay " + relay.text(), relay, "relay", false);
        print_pairing_code(code, relay.text(), o.tls);
        relay_shown = {relay.text(), code};
    }
    puts("Press Ctrl-C to stop (SIGUSR1 lists the shared devices).");
    fflush(stdout);
    imports_seen seen;
    limits_seen limited;
    auto every_second = [&] {
        if (o.traffic) report_imports(seen);
        if (!o.relay.empty()) report_relay(relay_shown, o.tls);
        if (!pw.empty()) report_limited(limited);
    };
    int sig = wait_for_stop_every(show_shared, every_second, 1000);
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
    add_password_options(cmd, o->password, "server");
    cmd->add_flag("--json", o->json, "Print tables as the library's JSON");
    cmd->footer(
        "Examples:\n  kelvarin serve --share-all --password-file ~/.kelvarin-pw\n"
        "  kelvarin serve --share 1-3 --relay relay.example.org --ask-password");
    return {cmd, [o] { check_serve(*o); }, [o] { return run_serve(*o); }};
}

}  // namespace kelvarin
