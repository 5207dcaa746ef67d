// Raw peers of the relay's line protocol, for tests that play a sharing
// server or a client by hand against the library's relay, and a fake relay
// that the library's own registration meets. Every read waits within a time
// limit; a step that fails is a test failure where it says so.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "sockets.h"

// Connects to the relay (from `source`, an address of 127.0.0.0/8; null:
// the system's choice) and sends `first` unless it is empty (a failed write
// is a test failure). The socket; empty when the connect failed.
sock dial(int relay_port, const std::string &first = "", const char *source = nullptr);

// A raw sharing server registered at the relay.
struct registration {
    sock control;
    std::string code;  // "" when the relay answered with anything but a code
};

// Sends `line` on a new control connection (from `source`) and waits for
// the relay's "CODE <code>\n" line.
registration register_server(int relay_port, const std::string &line = "REGISTER \n",
                             int timeout_ms = 5000, const char *source = nullptr);
// register_server from `source`.
registration register_from(int relay_port, const std::string &source);

// One of the relay's limits set for a scope (usbip_relay_set_limit), its
// default again at the end.
struct relay_limit_scope {
    std::string name;
    relay_limit_scope(const char *limit, int value);
    ~relay_limit_scope();
    relay_limit_scope(const relay_limit_scope &) = delete;
    relay_limit_scope &operator=(const relay_limit_scope &) = delete;
};

// Waits for the next line on a control connection: the ticket when it is a
// DISPATCH line, else "".
std::string next_ticket(int control, int timeout_ms = 5000);

// Both ends of a bridge made of raw peers.
struct bridged {
    sock client;  // past its "OK\n"
    sock server;  // the attach connection; empty when the pairing failed
};

// A client's CONNECT to the registration's code, answered by an ATTACH with
// the dispatched ticket: waits for the DISPATCH, then for the client's
// "OK\n". Either one missing is a test failure and leaves `server` empty.
bridged pair_up(int relay_port, const registration &reg, int timeout_ms = 5000,
                const char *client_source = nullptr);

// A client's CONNECT with `code`, waiting for the relay's "OK\n": the client's
// socket of a live bridge, or -1 (the socket is then closed). From the
// loopback address `source` when it is set (connect_loopback_from).
int connect_by_code(int relay_port, const std::string &code, int timeout_ms = 5000,
                    const char *source = nullptr);

// connect_by_code, then waits for the sharing server's opening of the
// password handshake (flag and challenge, 36 bytes) through the bridge: the
// client's socket, or -1 (the socket is then closed).
int raw_pairing(int relay_port, const std::string &code, int timeout_ms = 5000);

// The test as a relay that the library talks to: on a thread of its own it
// accepts one connection, reads its first line (REGISTER or CONNECT) and
// answers `reply` (nothing unless `answer`), or hands the connection to
// `then`; join() waits for that, within 5 s for the accept and the line.
struct fake_relay {
    tcp_listener listener;
    int control = -1;  // closed with the fake relay unless taken
    std::string first_line;
    std::thread thread;

    explicit fake_relay(std::string reply, bool answer = true);
    explicit fake_relay(std::function<void(int)> then);
    void join();
    ~fake_relay();
    fake_relay(const fake_relay &) = delete;
    fake_relay &operator=(const fake_relay &) = delete;
};
