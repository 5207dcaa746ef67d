// The options and the password retry that list and info share.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

#include "common.h"
#include "known_hosts.h"
#include "password.h"

namespace kelvarin {

struct client_options {
    std::string remote;
    std::string code;
    std::string relay;
    bool tls = false;
    std::string fingerprint;  // the server certificate's, when pinned by hand
    int timeout_ms = 0;
    bool json = false;
    password_options password;
};

// --fingerprint HEX, only with TLS (the --tls flag): 64 hex digits, any case,
// bare or in colon-separated pairs as certificate tools print them; stored as
// 64 lower-case digits. Anything else is a command-line error.
void add_fingerprint_option(CLI::App *cmd, std::string &fingerprint, CLI::Option *tls);

// The certificate a TLS server must show: --fingerprint, else the one known
// for KEY (host:port, or CODE@relay:port for a server reached by code), else
// none yet (trust on first use).
struct server_pin {
    bool tls = false;
    std::string key;
    std::string expected;  // "" until the first contact
    std::optional<known_host> known;
};
// Looks the pin up and gives it to the library, which checks it in every
// later TLS handshake of this process before any byte of the conversation.
server_pin pin_server(bool tls, const std::string &fingerprint, const std::string &key);
// After a failed conversation: a server that showed a certificate other than
// the pinned one is a failure, WHAT and the reason; loudly, naming the line
// to delete, when the pin came from the known hosts. Nothing to retry.
void refuse_if_changed(const server_pin &pin, const std::string &what);
// After a conversation that succeeded: on first contact, records what the
// handshake saw and pins it for the rest of this process.
void record_first_contact(server_pin &pin);

// After a call failed for want of a password that we do not have: whether to
// ask for it on the terminal and try once more.
bool ask_password_now(const secret &pw);

// --remote, --tls, (WITH_CODE: --code, --relay,) the password options,
// --timeout and --json.
void add_client_options(CLI::App *cmd, client_options &o, bool with_code);
// Passwords and time-outs need a server to apply to.
void check_client_options(const client_options &o);

// Runs QUERY (it takes the password, or null for none) against PEER, a
// "server" or a "relay", for TARGET in messages. When the server turns out to
// want a password that we do not have, asks for it on the terminal (if there
// is one) and tries once more. Returns the query's text.
//
// With TLS the server's certificate is checked against --fingerprint, else
// against the fingerprint known for SERVER_KEY (host:port, or CODE@relay for a
// server reached by code); the first contact records it, a changed one is
// refused loudly.
const char *query_with_password(const client_options &o, const std::string &target,
                                const address &peer, const char *role,
                                const std::string &server_key,
                                const std::function<const char *(const char *)> &query);

}  // namespace kelvarin
