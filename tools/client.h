// The options and the password retry that list and info share.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "common.h"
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
