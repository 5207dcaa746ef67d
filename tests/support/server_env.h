// Test state for the sharing server: a fake USB bus enumerated for the test,
// and a stopped server with an empty shared table before and after it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fake_usb.h"

struct server_env {
    std::unique_ptr<fake_usb_bus> bus;
    // numbered_devices(n): bus ids 1-1 .. 1-n.
    explicit server_env(int devices = 8);
    explicit server_env(const std::vector<fake_device> &devices);
    ~server_env();
    server_env(const server_env &) = delete;
    server_env &operator=(const server_env &) = delete;
    // Replaces the fake bus and enumerates again; shared rows stay.
    void replace_bus(const std::vector<fake_device> &devices);
};

// Starts the server on a port that was free a moment ago (tries again when
// another process took it meanwhile). The port, or -1 with the last error.
int start_server(const char *password, int use_tls);

// Stops the server and the relay and restores the default server time limit
// and limits, client timeout and relay worker timings when a test ends,
// whichever way it ends.
struct services_off {
    services_off() = default;
    ~services_off();
    services_off(const services_off &) = delete;
    services_off &operator=(const services_off &) = delete;
};

// The process's threads and descriptors when a test begins.
struct resource_baseline {
    int threads;
    int fds;
    resource_baseline();
    // Expects, each within a bounded settling wait, that no connection is
    // served and no relay socket is open any more, and that threads and
    // descriptors are back at (or below) their starting figures.
    void expect_released(int timeout_ms = 12000) const;
};

// Starts the relay on a port that was free a moment ago. The port, or -1.
int start_relay();

// A raw client of a server without a password, through the opening of its
// password handshake: waits for the flag (0) and the challenge, sends the
// zero word, waits for the result 0. The socket, ready for a request, or -1
// when any of it is off (the socket is then closed).
int open_session(int port, int timeout_ms = 5000);

// Waits until the server serves exactly `n` connections (each one counts
// until its connection thread ends).
bool wait_served(int n, int timeout_ms = 5000);

// Unshares every row of the shared table.
void clear_shared();

// usbip_server_relay_state, parsed.
struct relay_state_view {
    std::string state, code, relay;
    int attempts = -1;
    long long since = -1;
};
relay_state_view relay_state_now();

// The "busid" values of a JSON device array, in order.
std::vector<std::string> busids_of(const char *json);
