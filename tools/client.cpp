#include "client.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "output.h"
#include "usbip.h"

namespace kelvarin {

namespace {

// Compared with strcmp against the library's last error, so it must match that text exactly; any
// difference turns off the password prompt.
constexpr const char *kNeedsPassword =
    "Server requires password authentication but none was provided";

}  // namespace

void add_client_options(CLI::App *cmd, client_options &o, bool with_code) {
    auto *remote = cmd->add_option("--remote,-r", o.remote,
                                   "Ask the sharing server at HOST[:PORT] (port 3240 by default)")
                       ->type_name("HOST[:PORT]")
                       ->check(address_check());
    auto *tls = cmd->add_flag("--tls", o.tls,
                              "The server runs TLS (its certificate is checked against "
                              "--fingerprint or the known hosts)");
    add_fingerprint_option(cmd, o.fingerprint, tls);
    if (with_code)
        add_code_options(cmd, o.code, o.relay, remote,
                         "Ask the server with this pairing code, through --relay");
    add_password_options(cmd, o.password, "server's");
    add_timeout_option(cmd, o.timeout_ms);
    cmd->add_flag("--json", o.json, "Print the library's JSON unchanged");
}

void check_client_options(const client_options &o) {
    check_code(o.code);
    if (o.tls && o.remote.empty() && o.code.empty())
        throw usage_error{"--tls needs a server: --remote HOST[:PORT] or --code CODE"};
    if (o.remote.empty() && o.code.empty() &&
        (!o.password.file.empty() || o.password.ask || o.timeout_ms))
        throw usage_error{
            "--password-file, --ask-password and --timeout only apply to a "
            "server (--remote or --code)"};
}

void add_fingerprint_option(CLI::App *cmd, std::string &fingerprint, CLI::Option *tls) {
    cmd->add_option("--fingerprint", fingerprint,
                    "Expect this server certificate fingerprint (SHA-256: 64 hex digits, colons "
                    "between pairs allowed)")
        ->type_name("HEX")
        ->needs(tls)
        ->transform(CLI::Validator(
            [](std::string &s) -> std::string {
                std::string digits;
                // Pairs joined by colons, or no colons at all.
                const bool paired = s.find(':') != std::string::npos;
                for (size_t i = 0; i < s.size(); i++) {
                    const auto c = static_cast<unsigned char>(s[i]);
                    if (paired && i % 3 == 2) {
                        if (c != ':') return "'" + printable(s) + "' is not a fingerprint";
                        continue;
                    }
                    if (!isxdigit(c)) return "'" + printable(s) + "' is not a fingerprint";
                    digits += static_cast<char>(tolower(c));
                }
                if (digits.size() != 64 || (paired && s.size() != 95))
                    return "'" + printable(s) +
                           "' is not a fingerprint (64 hex digits, or 32 pairs joined by colons)";
                s = digits;
                return "";
            },
            ""));
}

bool ask_password_now(const secret &pw) {
    return pw.empty() && strcmp(usbip_last_error(), kNeedsPassword) == 0 && interactive();
}

server_pin pin_server(bool tls, const std::string &fingerprint, const std::string &key) {
    server_pin pin;
    pin.tls = tls;
    pin.key = key;
    if (!tls) return pin;
    if (!fingerprint.empty()) {
        pin.expected = fingerprint;
    } else {
        pin.known = known_host_of(key);
        if (pin.known) pin.expected = pin.known->fingerprint;
    }
    if (usbip_client_set_tls_fingerprint(pin.expected.empty() ? nullptr : pin.expected.c_str()) !=
        0)
        fail_library("the fingerprint known for " + key + " (" + printable(pin.expected) + ")");
    return pin;
}

void refuse_if_changed(const server_pin &pin, const std::string &what) {
    if (pin.expected.empty() ||
        !strstr(usbip_last_error(), "does not match the pinned fingerprint"))
        return;
    if (!pin.known) throw failure{what + ": " + usbip_last_error(), ""};
    const char *now = usbip_client_last_tls_fingerprint();
    const std::string seen = now ? now : "unknown";
    const std::string path = known_hosts_path();
    const std::string line = std::to_string(pin.known->line);
    throw failure{"WARNING: THE TLS FINGERPRINT OF " + pin.key + " HAS CHANGED!\n" +
                      "  recorded: " + pin.known->fingerprint + "\n  now:      " + seen + "\n" +
                      "Someone may be intercepting the connection, or the server's identity "
                      "was replaced. Nothing was sent to it.",
                  "if the server's identity changed on purpose, forget the old one by deleting "
                  "line " +
                      line + " of " + path + " (sed -i '" + line + "d' " + path +
                      "), or give --fingerprint " + seen};
}

void record_first_contact(server_pin &pin) {
    const char *seen = usbip_client_last_tls_fingerprint();
    if (!pin.tls || !pin.expected.empty() || !seen) return;
    const std::string path = known_hosts_path();
    if (remember_host(pin.key, seen))
        fprintf(stderr, "kelvarin: first TLS contact with %s: recorded its fingerprint %s in %s\n",
                pin.key.c_str(), seen, path.c_str());
    else
        fprintf(stderr, "kelvarin: warning: could not record the TLS fingerprint of %s in %s\n",
                pin.key.c_str(), path.c_str());
    pin.expected = seen;
    pin.known = known_host_of(pin.key);
    (void)usbip_client_set_tls_fingerprint(seen);
}

const char *query_with_password(const client_options &o, const std::string &target,
                                const address &peer, const char *role,
                                const std::string &server_key,
                                const std::function<const char *(const char *)> &query) {
    server_pin pin = pin_server(o.tls, o.fingerprint, server_key);
    secret pw = resolve_password(o.password, "Password for " + target + ": ", false);
    const char *result = query(pw.c_str());
    if (!result && ask_password_now(pw)) {
        pw = prompt_password("Password for " + target + ": ");
        result = query(pw.c_str());
    }
    if (!result) refuse_if_changed(pin, target);
    if (!result) fail_client(target, peer, role, o.tls);
    record_first_contact(pin);
    return result;
}

}  // namespace kelvarin
