/*
 * Turns device descriptions into umockdev's text form, with sysfs path, udev properties,
 * attributes and binary USB descriptors, and loads that text into a testbed that lives as long as
 * the bus object. The descriptors are built byte by byte from the description, so lengths and
 * counts follow from its interface list. Two generators make lists of distinct devices, and a
 * separate lookup asks libudev's hardware database for the names it holds for an id pair.
 */
#include "fake_usb.h"

#include <libudev.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <umockdev.h>

namespace {

// Sysfs path: every hub on the way is a directory level.
std::string sysfs_path(const fake_device &d) {
    std::string p = "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(d.bus);
    if (d.port.empty()) return p;
    std::string prefix = std::to_string(d.bus) + "-";
    size_t start = 0;
    // Each dot ends one hub level, and each level repeats the whole port chain so far: bus 1, port
    // "2.4" adds "/1-2" and then "/1-2.4". At the last level dot is npos, and substr takes the
    // entire string.
    for (;;) {
        size_t dot = d.port.find('.', start);
        p += "/" + prefix + d.port.substr(0, dot);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return p;
}

// Low byte first, as USB descriptors store 16-bit fields: 0x1234 is appended as 34 12.
void le16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

std::string hex(const std::vector<uint8_t> &v) {
    std::string s;
    char b[3];
    for (uint8_t c : v) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// An 18-byte device descriptor, then for each configuration a 9-byte header and 9 bytes per
// interface. The interfaces declare no endpoints.
std::vector<uint8_t> descriptors(const fake_device &d) {
    std::vector<uint8_t> v = {18, 1};
    le16(v, 0x0200);
    v.insert(v.end(), {d.cls, d.sub, d.proto, 64});
    le16(v, d.vid);
    le16(v, d.pid);
    le16(v, d.bcd);
    v.insert(v.end(), {d.iManufacturer, d.iProduct, 0, d.num_configs});
    for (int c = 1; c <= d.num_configs; c++) {
        // The total length covers the configuration header and its interfaces: one interface gives
        // 18, three give 36.
        uint16_t total = static_cast<uint16_t>(9 + 9 * d.interfaces.size());
        v.insert(v.end(), {9, 2});
        le16(v, total);
        v.insert(v.end(),
                 {static_cast<uint8_t>(d.interfaces.size()), static_cast<uint8_t>(c), 0, 0x80, 50});
        for (size_t i = 0; i < d.interfaces.size(); i++) {
            const auto sp = i < d.interface_sub_proto.size() ? d.interface_sub_proto[i]
                                                             : std::pair<uint8_t, uint8_t>{0, 0};
            v.insert(v.end(), {9, 4, static_cast<uint8_t>(i), 0, 0, d.interfaces[i], sp.first,
                               sp.second, 0});
        }
    }
    return v;
}

}  // namespace

std::string umockdev_text(const std::vector<fake_device> &devices) {
    std::string out;
    char num[32];
    for (const fake_device &d : devices) {
        // Zero-padded to three digits, so bus 1, device 2 gives the node name "001/002"; num is
        // reused below for each number alone.
        snprintf(num, sizeof num, "%03d/%03d", d.bus, d.devnum);
        out += "P: " + sysfs_path(d) + "\n";
        out += std::string("N: bus/usb/") + num + "\n";
        out += std::string("E: DEVNAME=/dev/bus/usb/") + num + "\n";
        out += "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
        snprintf(num, sizeof num, "%03d", d.bus);
        out += std::string("E: BUSNUM=") + num + "\n";
        snprintf(num, sizeof num, "%03d", d.devnum);
        out += std::string("E: DEVNUM=") + num + "\n";
        out += "A: busnum=" + std::to_string(d.bus) + "\n";
        out += "A: devnum=" + std::to_string(d.devnum) + "\n";
        out += "A: devpath=" + (d.port.empty() ? std::string("0") : d.port) + "\n";
        out += "A: speed=" + d.speed + "\n";
        // Without an active configuration the attribute is present but empty.
        out += std::string("A: bConfigurationValue=") + (d.active_config ? "1" : "") + "\n";
        // Binary, so that the value ends in a line feed as the kernel's does.
        if (!d.manufacturer.empty())
            out += "H: manufacturer=" + hex(bytes_of(d.manufacturer + "\n")) + "\n";
        if (!d.product.empty()) out += "H: product=" + hex(bytes_of(d.product + "\n")) + "\n";
        out += "H: descriptors=" + hex(descriptors(d)) + "\n\n";
    }
    return out;
}

// Every hundred devices start a new bus, which keeps addresses within 2 to 101: i = 0 is 1-1 at
// address 2, and i = 100 is 2-1 at address 2 again. The ids keep counting across buses, so they
// still tell the devices apart.
std::vector<fake_device> numbered_devices(int n) {
    std::vector<fake_device> v;
    for (int i = 0; i < n; i++) {
        fake_device d;
        d.bus = 1 + i / 100;
        d.port = std::to_string(1 + i % 100);
        d.devnum = 2 + i % 100;
        d.vid = static_cast<uint16_t>(0x1000 + i);
        d.pid = static_cast<uint16_t>(0x2000 + i);
        v.push_back(d);
    }
    return v;
}

hwdb_names hwdb_lookup(uint16_t vid, uint16_t pid) {
    hwdb_names names;
    udev *context = udev_new();
    udev_hwdb *db = context ? udev_hwdb_new(context) : nullptr;
    if (db) {
        names.installed = true;
        char modalias[32];
        // The database keys use upper-case hex, so vendor 0x1d6b must be looked up as "usb:v1D6Bp"
        // and so on.
        snprintf(modalias, sizeof modalias, "usb:v%04Xp%04X*", vid, pid);
        udev_list_entry *e = nullptr;
        // The list belongs to db, so the values are copied into names before db is released.
        udev_list_entry_foreach(e, udev_hwdb_get_properties_list_entry(db, modalias, 0)) {
            if (strcmp(udev_list_entry_get_name(e), "ID_VENDOR_FROM_DATABASE") == 0)
                names.vendor = udev_list_entry_get_value(e);
            if (strcmp(udev_list_entry_get_name(e), "ID_MODEL_FROM_DATABASE") == 0)
                names.model = udev_list_entry_get_value(e);
        }
        udev_hwdb_unref(db);
    }
    if (context) udev_unref(context);
    return names;
}

std::vector<fake_device> stringless_devices(int n) {
    std::vector<fake_device> v = numbered_devices(n);
    // String index 0 in a device descriptor stands for no string.
    for (fake_device &d : v) d.iManufacturer = d.iProduct = 0;
    return v;
}

fake_usb_bus::fake_usb_bus(const std::vector<fake_device> &devices) {
    // The testbed's worker thread soon sets up GTask, which starts GLib's own
    // worker thread, at a moment of its choosing. Done here first, so that a
    // test's count of its threads, taken after this returns, is final.
    g_type_ensure(G_TYPE_TASK);
    UMockdevTestbed *tb = umockdev_testbed_new();
    testbed = tb;
    // GLib's socket class, which the testbed loads, makes the whole process
    // ignore SIGPIPE. The tests want its default action back, so that a
    // library write that raised it would end the test program.
    signal(SIGPIPE, SIG_DFL);
    add(devices);
}

void fake_usb_bus::add(const std::vector<fake_device> &devices) {
    if (!testbed || devices.empty()) return;
    GError *err = nullptr;
    // A failure is printed but not returned: ok() reports only whether the testbed exists.
    if (!umockdev_testbed_add_from_string(static_cast<UMockdevTestbed *>(testbed),
                                          umockdev_text(devices).c_str(), &err)) {
        fprintf(stderr, "umockdev: %s\n", err ? err->message : "?");
        if (err) g_error_free(err);
    }
}

fake_usb_bus::~fake_usb_bus() {
    if (testbed) g_object_unref(static_cast<UMockdevTestbed *>(testbed));
}
