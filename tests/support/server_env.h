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
    ~server_env();
    server_env(const server_env &) = delete;
    server_env &operator=(const server_env &) = delete;
    // Replaces the fake bus and enumerates again; shared rows stay.
    void replace_bus(const std::vector<fake_device> &devices);
};

// Starts the server on a port that was free a moment ago (tries again when
// another process took it meanwhile). The port, or -1 with the last error.
int start_server(const char *password, int use_tls);

// Unshares every row of the shared table.
void clear_shared();

// The "busid" values of a JSON device array, in order.
std::vector<std::string> busids_of(const char *json);
