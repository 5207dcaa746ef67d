// The target options of the commands that use a remote device (gateway and
// attach): a server by address, or by pairing code through a relay, with TLS
// on either road, the password and the client time-out.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "client.h"
#include "common.h"
#include "password.h"
#include "usbip.h"

namespace kelvarin {

struct remote_options {
    std::string remote;
    std::string code;
    std::string relay;
    bool tls = false;
    std::string fingerprint;  // the server certificate's, when pinned by hand
    int timeout_ms = 0;
    password_options password;
};

// --remote, --code, --relay, --tls, --fingerprint, the password options and
// --timeout.
void add_remote_options(CLI::App *cmd, remote_options &o);
// Exactly one road: --remote, or --code with --relay.
void check_remote_options(const remote_options &o);

// The road as the library takes it.
struct remote_target {
    address peer;       // the server, or the relay for a code
    std::string code;   // upper case; empty for a direct server
    std::string where;  // for messages: "HOST:PORT" or "code C at relay HOST:PORT"
    const char *role;   // "server" or "relay", for hints
    std::string key;    // in the known hosts: "HOST:PORT" or "CODE@HOST:PORT"
};
remote_target resolve_target(const remote_options &o);

// Imports BUSID from the target with the password in PW; when the server
// turns out to want one that we do not have, asks on the terminal (if there
// is one, keeping the answer in PW) and tries once more. With TLS the
// certificate must match PIN (a changed one is refused loudly, a first
// contact recorded). The descriptor, or -1 with the library's reason.
int import_device(const remote_options &o, const remote_target &t, const std::string &busid,
                  secret &pw, server_pin &pin, usbip_device *dev);

}  // namespace kelvarin
