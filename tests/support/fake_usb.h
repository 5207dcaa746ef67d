// Fake USB trees for tests: a compact description of each device becomes a
// umockdev testbed in-process, which the real libusb then enumerates. Opening
// a fake device works; string reads fail, so names come from the sysfs
// attributes the description gives, the hardware database or fall back.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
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
    // The strings as the kernel keeps them in sysfs; "" for no attribute.
    std::string manufacturer{}, product{};
    // Subclass and protocol of each interface; 0 and 0 past the end.
    std::vector<std::pair<uint8_t, uint8_t>> interface_sub_proto{};
};

// The umockdev text of a device list (blocks separated by blank lines).
std::string umockdev_text(const std::vector<fake_device> &devices);

// Convenience: n devices on bus 1, ports 1..n, ids 0x1000+i : 0x2000+i.
std::vector<fake_device> numbered_devices(int n);

// The names the machine's hardware database gives vid:pid, as libudev reads
// them (empty when it has none); `installed` is false without a database.
struct hwdb_names {
    bool installed = false;
    std::string vendor, model;
};
hwdb_names hwdb_lookup(uint16_t vid, uint16_t pid);

// numbered_devices(n) whose descriptors name no strings, so that enumerating
// them opens no device node. For tests that enumerate while other threads
// open and close descriptors: umockdev's preload records each open device
// node in a table that it also searches, without a lock, on every close in
// the process. A close that runs while another thread records a node can
// find an entry half written and abort the program ("fd_map_remove(): did
// not find fd N"), although nothing was closed twice.
std::vector<fake_device> stringless_devices(int n);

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
