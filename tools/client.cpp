/*
 * Defines the options for querying a sharing server, rejects combinations that make no sense, and
 * runs a query with certificate pinning and at most one password retry. The options are registered
 * first, then parsed, then checked, and only then used for a query. A query sets the expected
 * fingerprint in the library, calls the caller's function, and ends in either its text or a
 * failure. The library's last error and last seen fingerprint carry the outcome between these
 * steps, so no other library call should come between a query and reading them.
 */
#include "client.h"

#include <stdio.h>
#include <string.h>

#include <optional>

#include "known_hosts.h"
#include "output.h"
#include "usbip.h"

namespace kelvarin {

namespace {

// Compared with strcmp against the library's last error, so it must match that text exactly; any
// difference turns off the password prompt.
constexpr const char *kNeedsPassword =
    "Server requires password authentication but none was provided";

}  // namespace

// The options write straight into o, which therefore has to outlive parsing. Because of
// needs(tls), --fingerprint without --tls is already rejected by the parser.
void add_client_options(CLI::App *cmd, client_options &o, bool with_code) {
    auto *remote = cmd->add_option("--remote,-r", o.remote,
                                   "Ask the sharing server at HOST[:PORT] (port 3240 by default)")
                       ->type_name("HOST[:PORT]")
                       ->check(address_check());
    auto *tls = cmd->add_flag("--tls", o.tls,
                              "The server runs TLS (its certificate is checked against "
                              "--fingerprint or the known hosts)");
    cmd->add_option("--fingerprint", o.fingerprint,
                    "Expect this server certificate fingerprint (SHA-256, 64 hex digits)")
        ->type_name("HEX")
        ->needs(tls);
    if (with_code)
        add_code_options(cmd, o.code, o.relay, remote,
                         "Ask the server with this pairing code, through --relay");
    add_password_options(cmd, o.password, "server's");
    add_timeout_option(cmd, o.timeout_ms);
    cmd->add_flag("--json", o.json, "Print the library's JSON unchanged");
}

void check_client_options(const client_options &o) {
    if (o.tls && o.remote.empty() && o.code.empty())
        throw usage_error{"--tls needs a server: --remote HOST[:PORT] or --code CODE"};
    // A time-out of 0 counts as not given, since that is the field's default.
    if (o.remote.empty() && o.code.empty() &&
        (!o.password.file.empty() || o.password.ask || o.timeout_ms))
        throw usage_error{
            "--password-file, --ask-password and --timeout only apply to a "
            "server (--remote or --code)"};
}

namespace {

// The fingerprint the TLS handshake must see, or "" to trust on first use.
std::string expected_fingerprint(const client_options &o, const std::string &server_key,
                                 std::optional<known_host> &known) {
    // Returns before known is set, so a mismatch with a fingerprint given by hand is reported as
    // an ordinary failure, not as a changed host.
    if (!o.fingerprint.empty()) return o.fingerprint;
    known = known_host_of(server_key);
    return known ? known->fingerprint : "";
}

// Relies on the fingerprint seen in the handshake that just failed; if the library has none, the
// message says "unknown".
[[noreturn]] void refuse_changed(const std::string &server_key, const known_host &known) {
    const char *now = usbip_client_last_tls_fingerprint();
    const std::string seen = now ? now : "unknown";
    const std::string path = known_hosts_path();
    const std::string line = std::to_string(known.line);
    throw failure{"WARNING: THE TLS FINGERPRINT OF " + server_key + " HAS CHANGED!\n" +
                      "  recorded: " + known.fingerprint + "\n  now:      " + seen + "\n" +
                      "Someone may be intercepting the connection, or the server's identity "
                      "was replaced. Nothing was sent to it.",
                  "if the server's identity changed on purpose, forget the old one by deleting "
                  "line " +
                      line + " of " + path + " (sed -i '" + line + "d' " + path +
                      "), or give --fingerprint " + seen};
}

}  // namespace

const char *query_with_password(const client_options &o, const std::string &target,
                                const address &peer, const char *role,
                                const std::string &server_key,
                                const std::function<const char *(const char *)> &query) {
    std::optional<known_host> known;
    // Empty without TLS, and also on first contact with a server that has no record; the recording
    // step below tells the two apart by o.tls.
    const std::string pin = o.tls ? expected_fingerprint(o, server_key, known) : "";
    // Has to precede the query, whose handshake is checked against it. Null means that no
    // particular certificate is expected.
    if (o.tls && usbip_client_set_tls_fingerprint(pin.empty() ? nullptr : pin.c_str()) != 0)
        fail_library("--fingerprint " + printable(pin));
    secret pw = resolve_password(o.password, "Password for " + target + ": ", false);
    const char *result = query(pw.c_str());
    // Asks only if no password was supplied and a terminal is there, so a wrong password is never
    // retried. The second result goes through the same checks as the first.
    if (!result && pw.empty() && strcmp(usbip_last_error(), kNeedsPassword) == 0 && interactive()) {
        pw = prompt_password("Password for " + target + ": ");
        result = query(pw.c_str());
    }
    // Comes before the general failure, which would otherwise hide the warning about a changed
    // fingerprint.
    if (!result && known && strstr(usbip_last_error(), "does not match the pinned fingerprint"))
        refuse_changed(server_key, *known);
    if (!result) fail_client(target, peer, role, o.tls);
    // Trust on first use: what this first TLS contact saw is what later ones
    // must see.
    const char *seen = usbip_client_last_tls_fingerprint();
    // Reached only after a successful query, so a failed contact records nothing. If recording
    // fails, the user is warned but still gets the result.
    if (o.tls && pin.empty() && seen) {
        const std::string path = known_hosts_path();
        if (remember_host(server_key, seen))
            fprintf(stderr,
                    "kelvarin: first TLS contact with %s: recorded its fingerprint %s in %s\n",
                    server_key.c_str(), seen, path.c_str());
        else
            fprintf(stderr, "kelvarin: warning: could not record the TLS fingerprint of %s in %s\n",
                    server_key.c_str(), path.c_str());
    }
    return result;
}

}  // namespace kelvarin
