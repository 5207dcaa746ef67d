#include "client.h"

#include <string.h>

#include "usbip.h"

namespace kelvarin {

namespace {

constexpr const char *kNeedsPassword =
    "Server requires password authentication but none was provided";

}  // namespace

void add_client_options(CLI::App *cmd, client_options &o, bool with_code) {
    auto *remote = cmd->add_option("--remote,-r", o.remote,
                                   "Ask the sharing server at HOST[:PORT] (port 3240 by default)")
                       ->type_name("HOST[:PORT]")
                       ->check(address_check());
    auto *tls =
        cmd->add_flag("--tls", o.tls, "The server runs TLS (its certificate is not verified)")
            ->needs(remote);
    if (with_code) {
        auto *code = cmd->add_option("--code,-c", o.code,
                                     "Ask the server with this pairing code, through --relay")
                         ->type_name("CODE")
                         ->excludes(remote)
                         ->excludes(tls);
        auto *relay =
            cmd->add_option("--relay", o.relay, "The relay at HOST[:PORT] (port 3241 by default)")
                ->type_name("HOST[:PORT]")
                ->check(address_check())
                ->needs(code);
        code->needs(relay);
    }
    add_password_options(cmd, o.password, "server's");
    cmd->add_option("--timeout", o.timeout_ms,
                    "Give up on a server after MS milliseconds (default 10000)")
        ->type_name("MS")
        ->check(CLI::Range(1, 3600 * 1000));
    cmd->add_flag("--json", o.json, "Print the library's JSON unchanged");
}

void check_client_options(const client_options &o) {
    if (o.remote.empty() && o.code.empty() &&
        (!o.password.file.empty() || o.password.ask || o.timeout_ms))
        throw usage_error{
            "--password-file, --ask-password and --timeout only apply to a "
            "server (--remote or --code)"};
}

void apply_timeout(const client_options &o) {
    if (o.timeout_ms > 0) usbip_client_set_timeout(o.timeout_ms);
}

const char *query_with_password(const client_options &o, const std::string &target,
                                const address &peer, const char *role,
                                const std::function<const char *(const char *)> &query) {
    secret pw = resolve_password(o.password, "Password for " + target + ": ", false);
    const char *result = query(pw.c_str());
    if (!result && pw.empty() && strcmp(usbip_last_error(), kNeedsPassword) == 0 && interactive()) {
        pw = prompt_password("Password for " + target + ": ");
        result = query(pw.c_str());
    }
    if (!result) fail_client(target, peer, role, o.tls);
    return result;
}

}  // namespace kelvarin
