// Fake USB trees for tests: a compact description of each device becomes a
// umockdev testbed in-process, which the real libusb then enumerates. Opening
// a fake device works; string reads fail, so names fall back.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct fake_device {
    int bus = 1;
    std::string port;           // "" for a root hub, "3", or "2.4" behind a hub
    int devnum = 2;             // device address
    std::string speed = "480";  // sysfs speed: 1.5, 12, 480, 5000, or anything
    uint16_t vid = 0x1234, pid = 0x5678, bcd = 0x0100;
    uint8_t cls = 0, sub = 0, proto = 0;
    uint8_t num_configs = 1;
    bool active_config = true;           // false: no active configuration
    std::vector<uint8_t> interfaces{3};  // class of each interface (one alt each)
    uint8_t iManufacturer = 1, iProduct = 2;
};

// The umockdev text of a device list (blocks separated by blank lines).
std::string umockdev_text(const std::vector<fake_device> &devices);

// Convenience: n devices on bus 1, ports 1..n, ids 0x1000+i : 0x2000+i.
std::vector<fake_device> numbered_devices(int n);

// A live testbed; libusb contexts created while it exists see its devices.
struct fake_usb_bus {
    void *testbed = nullptr;
    explicit fake_usb_bus(const std::vector<fake_device> &devices);
    ~fake_usb_bus();
    fake_usb_bus(const fake_usb_bus &) = delete;
    fake_usb_bus &operator=(const fake_usb_bus &) = delete;
    bool ok() const { return testbed != nullptr; }
    void add(const std::vector<fake_device> &devices);
};
