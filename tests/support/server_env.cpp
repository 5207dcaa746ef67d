#include "server_env.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "process_stats.h"
#include "relay_internal.h"
#include "server_internal.h"
#include "sockets.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

server_env::server_env(int devices) : server_env(numbered_devices(devices)) {}

server_env::server_env(const std::vector<fake_device> &devices) {
    usbip_server_stop();
    clear_shared();
    bus = std::make_unique<fake_usb_bus>(devices);
    usbip_enum_init();
}

server_env::~server_env() {
    usbip_server_stop();
    clear_shared();
    server_set_time_limit_ms(0);
    usbip_server_set_limit("connections_per_address", 0);
    usbip_server_set_limit("handshake_ms", 0);
    usbip_server_set_limit("max_connections", 0);
    usbip_server_set_stock_listener(nullptr, -1);
    usbip_server_set_stock_allow(nullptr);
    usbip_client_set_timeout_value(0);
    usbip_enum_cleanup();
}

void server_env::replace_bus(const std::vector<fake_device> &devices) {
    usbip_enum_cleanup();
    // The old testbed goes before the new one is made; the assignment alone would build the new
    // one first.
    bus.reset();
    bus = std::make_unique<fake_usb_bus>(devices);
    usbip_enum_init();
}

int start_server(const char *password, int use_tls) {
    if (usbip_server_start(0, password, use_tls) != 0) return -1;
    return usbip_server_port();
}

services_off::~services_off() {
    usbip_server_stop();
    usbip_relay_stop();
    server_set_time_limit_ms(0);
    usbip_server_set_limit("connections_per_address", 0);
    usbip_server_set_limit("handshake_ms", 0);
    usbip_server_set_limit("max_connections", 0);
    usbip_server_set_stock_listener(nullptr, -1);
    usbip_server_set_stock_allow(nullptr);
    usbip_client_set_timeout_value(0);
    server_set_relay_timings({});
}

resource_baseline::resource_baseline() : threads(thread_count()), fds(open_fd_count()) {}

void resource_baseline::expect_released(int timeout_ms) const {
    EXPECT_TRUE(eventually([] { return server_connection_count() == 0; }, timeout_ms))
        << server_connection_count() << " connections still served";
    EXPECT_TRUE(eventually([] { return relay_connection_count() == 0; }, timeout_ms))
        << relay_connection_count() << " relay sockets still open";
    EXPECT_TRUE(eventually([this] { return thread_count() <= threads; }, timeout_ms))
        << thread_count() << " threads, " << threads << " at the start";
    EXPECT_TRUE(eventually([this] { return open_fd_count() <= fds; }, timeout_ms))
        << open_fd_count() << " descriptors, " << fds << " at the start";
}

int start_relay() {
    if (usbip_relay_start(0) != 0) return -1;
    return usbip_relay_port();
}

int open_session(int port, int timeout_ms) {
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    // A big-endian flag of 4 bytes and a 32-byte challenge; the session goes on only when the flag
    // is 0, then sends four zero bytes and expects four back.
    const bytes opening = read_exact(fd, 36, timeout_ms);
    const bytes zero(4, 0);
    if (opening.size() != 36 || get_be32(opening.data()) != 0 || !write_all(fd, zero.data(), 4) ||
        read_exact(fd, 4, timeout_ms) != zero) {
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_served(int n, int timeout_ms) {
    return eventually([n] { return server_connection_count() == n; }, timeout_ms);
}

void clear_shared() {
    // busids_of copies the ids out first, so the loop doesn't depend on the library's list text
    // while it unshares.
    for (const std::string &id : busids_of(usbip_server_list_shared()))
        usbip_server_unshare(id.c_str());
}

relay_state_view relay_state_now() {
    relay_state_view v;
    const char *text = usbip_server_relay_state();
    // With exceptions off, bad text gives a discarded value that is not an object, so null or
    // broken input returns the default view.
    auto j = nlohmann::json::parse(text ? text : "", nullptr, false);
    if (!j.is_object()) return v;
    v.state = j.value("state", "?");
    v.code = j.value("code", "?");
    v.relay = j.value("relay", "?");
    v.attempts = j.value("attempts", -1);
    v.since = j.value("since", -1LL);
    return v;
}

std::vector<std::string> busids_of(const char *json) {
    std::vector<std::string> ids;
    if (!json) return ids;
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_array()) return ids;
    for (const auto &d : j) ids.push_back(d.value("busid", ""));
    return ids;
}
