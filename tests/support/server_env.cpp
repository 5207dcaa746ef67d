#include "server_env.h"

#include <string.h>

#include <nlohmann/json.hpp>

#include "server_internal.h"
#include "sockets.h"
#include "usbip.h"

server_env::server_env(int devices) {
    usbip_server_stop();
    clear_shared();
    bus = std::make_unique<fake_usb_bus>(numbered_devices(devices));
    usbip_enum_init();
}

server_env::~server_env() {
    usbip_server_stop();
    clear_shared();
    server_set_time_limit_ms(0);
    usbip_client_set_timeout_value(0);
    usbip_enum_cleanup();
}

void server_env::replace_bus(const std::vector<fake_device> &devices) {
    usbip_enum_cleanup();
    bus.reset();
    bus = std::make_unique<fake_usb_bus>(devices);
    usbip_enum_init();
}

int start_server(const char *password, int use_tls) {
    for (int attempt = 0; attempt < 10; attempt++) {
        int port = free_port();
        if (usbip_server_start(port, password, use_tls) == 0) return port;
        if (!strstr(usbip_last_error(), "bind() failed")) return -1;
    }
    return -1;
}

void clear_shared() {
    for (const std::string &id : busids_of(usbip_server_list_shared()))
        usbip_server_unshare(id.c_str());
}

std::vector<std::string> busids_of(const char *json) {
    std::vector<std::string> ids;
    if (!json) return ids;
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_array()) return ids;
    for (const auto &d : j) ids.push_back(d.value("busid", ""));
    return ids;
}
