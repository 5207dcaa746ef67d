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
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
