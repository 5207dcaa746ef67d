/*
 * Puts a model USB device behind a running server and takes it all down again. The fake bus and
 * the model must exist before enumeration, and the share comes last because it needs the
 * enumerated device. The server and shared table are process-wide, so both ends of a traffic_env's
 * life stop the one and clear the other.
 */
#include "traffic_env.h"

#include <nlohmann/json.hpp>

#include "waits.h"

int live_imports() {
    auto j = nlohmann::json::parse(usbip_server_list_imports());
    return static_cast<int>(j.size());
}

bool no_imports_left() {
    return eventually([] { return live_imports() == 0; }, 5000);
}

urb_bytes pattern(size_t n, uint8_t seed) {
    urb_bytes b(n);
    // i * 7 alone would repeat every 256 bytes; adding i >> 8 shifts each block, so with seed 0
    // byte 0 is 0 and byte 256 is 1.
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// g++ 12 inlines the default configuration's strings here and then warns
// about a copy it made up itself (-Wrestrict, a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
usb_model *usb_model_plug_default(fake_usb_bus &bus) { return usb_model_plug(bus); }

usb_model_config usb_model_default_config() { return usb_model_config{}; }

traffic_env::traffic_env(const char *password, int use_tls, const usb_model_config *cfg) {
    usbip_server_stop();
    clear_shared();
    bus = std::make_unique<fake_usb_bus>(std::vector<fake_device>{});
    model.reset(cfg ? usb_model_plug(*bus, *cfg) : usb_model_plug(*bus));
    usbip_enum_init();
    usbip_server_set_traffic(1);
    port = start_server(password, use_tls);
    if (port > 0) usbip_server_share(kModelBusid);
}

traffic_env::~traffic_env() {
    usbip_server_stop();
    clear_shared();
    usbip_server_set_traffic(0);
    usbip_enum_cleanup();
    model.reset();
    bus.reset();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
