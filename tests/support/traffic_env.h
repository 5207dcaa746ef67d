// Test state for USB traffic: the model device on a fake bus, shared by a
// running server with traffic on, and what tests ask of imports.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>

#include "fake_usb.h"
#include "server_env.h"
#include "urb_client.h"
#include "usb_model.h"
#include "usbip.h"

// The model device's bus id on the fake bus.
inline constexpr const char kModelBusid[] = "1-1";

// A fake bus with the model device on it (bus id 1-1), enumerated, shared by
// a running server with traffic on; everything off again at the end.
struct traffic_env {
    std::unique_ptr<fake_usb_bus> bus;
    usb_model_ptr model;
    int port = -1;

    // Without `cfg`, the model's default configuration.
    explicit traffic_env(const char *password = nullptr, int use_tls = 0,
                         const usb_model_config *cfg = nullptr);
    ~traffic_env();
    explicit traffic_env(const char *password, int use_tls, const usb_model_config &cfg)
        : traffic_env(password, use_tls, &cfg) {}
    usb_model_counters counters() { return usb_model_get_counters(model.get()); }
    bool wait(const std::function<bool(const usb_model_counters &)> &until) {
        return usb_model_wait(model.get(), until, 5000);
    }
    bool ok() const { return model && port > 0; }
};

// The model device with its default configuration on `bus` (bus id 1-1).
usb_model *usb_model_plug_default(fake_usb_bus &bus);
// The model's default configuration, made out of line: g++ 12 warns falsely
// (-Wrestrict) where it inlines the default's strings into a test at -O3.
usb_model_config usb_model_default_config();

// Imports live on the server now.
int live_imports();
// Waits (5 s at most) until no import is live.
bool no_imports_left();

// n bytes of a pattern that differs with the seed.
urb_bytes pattern(size_t n, uint8_t seed);
