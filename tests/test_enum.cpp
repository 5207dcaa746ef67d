// Local enumeration against fake USB trees: the real libusb reads a umockdev
// testbed built from the compact descriptions below.
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "enum.h"
#include "fake_usb.h"
#include "internal.h"
#include "usbip.h"
#include "waits.h"

namespace {

// Enumerates a fresh fake bus for the test and releases it afterwards.
struct enumerated {
    // The bus is built before init, so enumeration finds the fake devices. It is also destroyed
    // after the destructor body has run, so cleanup happens while the fake tree still exists.
    fake_usb_bus bus;
    // EXPECT is used because ASSERT returns from the function, which googletest does not support
    // in a constructor. A failure here is recorded but the test body still runs, so tests check
    // the row count or a row pointer before they read rows.
    explicit enumerated(const std::vector<fake_device> &devs) : bus(devs) {
        EXPECT_TRUE(bus.ok());
        EXPECT_EQ(usbip_enum_init(), 0);
    }
    ~enumerated() { usbip_enum_cleanup(); }
};

// Sets only what places a device on a bus; every other field keeps the default of fake_device.
// Some tests lean on those defaults: the speed test expects product id 0x5678 and the JSON test
// expects speed "high" without setting either.
fake_device dev(int bus, std::string port, int devnum) {
    fake_device d;
    d.bus = bus;
    d.port = std::move(port);
    d.devnum = devnum;
    return d;
}

// Finds the first row with this vendor id. Tests that use it give each device its own id, so a
// case finds its row without assuming any row order. The result is the very pointer
// usbip_enum_get_device returns, which lets KernelBusIds compare it with a lookup by bus id. It is
// null when nothing matches, so callers assert before reading.
const usbip_device *row_with(uint16_t vid) {
    for (int i = 0; i < usbip_enum_get_count(); i++)
        if (usbip_enum_get_device(i)->idVendor == vid) return usbip_enum_get_device(i);
    return nullptr;
}

}  // namespace

// Before init the list is the text "[]" rather than null, refresh reports 0 rows rather than an
// error, and lookups return null, even for a null bus id. This holds only while no other test
// leaves an enumeration running, which is why each one ends with a cleanup.
TEST(Enum, EmptyBeforeInit) {
    EXPECT_STREQ(usbip_list_local_devices(), "[]");
    EXPECT_EQ(usbip_enum_refresh(), 0);
    EXPECT_EQ(usbip_enum_get_count(), 0);
    EXPECT_EQ(usbip_local_device_count(), 0);
    EXPECT_EQ(usbip_local_device_info(0), nullptr);
    EXPECT_EQ(usbip_enum_get_device(0), nullptr);
    EXPECT_EQ(usbip_enum_find_by_busid("1-1"), nullptr);
    EXPECT_EQ(usbip_enum_find_by_busid(nullptr), nullptr);
}

TEST(Enum, KernelBusIds) {
    struct {
        int bus;
        const char *port;
        int devnum;
        uint8_t cls;
        const char *busid;
    } cases[] = {
        {2, "", 1, 9, "usb2"},
        {2, "1", 7, 0, "2-1"},
        {1, "", 1, 9, "usb1"},
        {1, "2", 3, 9, "1-2"},
        {1, "2.4", 9, 0, "1-2.4"},
        {1, "2.3", 4, 9, "1-2.3"},
        {1, "2.3.1", 5, 0, "1-2.3.1"},
        {1, "2.3.7", 6, 9, "1-2.3.7"},
        {1, "2.3.7.5", 8, 0, "1-2.3.7.5"},
        {1, "12", 10, 0, "1-12"},
    };
    std::vector<fake_device> devs;
    for (size_t i = 0; i < std::size(cases); i++) {
        fake_device d = dev(cases[i].bus, cases[i].port, cases[i].devnum);
        // The vendor id carries the case index, linking a row back to its case: index 8 becomes
        // 0x3008.
        d.vid = static_cast<uint16_t>(0x3000 + i);
        d.cls = cases[i].cls;
        devs.push_back(d);
    }
    enumerated e(devs);
    ASSERT_EQ(usbip_enum_get_count(), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); i++) {
        const usbip_device *r = row_with(static_cast<uint16_t>(0x3000 + i));
        ASSERT_NE(r, nullptr) << cases[i].busid;
        EXPECT_STREQ(r->busid, cases[i].busid);
        const std::string path = std::string("/sys/bus/usb/devices/") + cases[i].busid;
        EXPECT_EQ(r->path, path);
        // The path names the device's own sysfs folder.
        FILE *f = fopen((path + "/devnum").c_str(), "r");
        // Stays -1 when the file cannot be opened, so a wrong path fails the comparison below
        // instead of skipping it.
        int devnum = -1;
        if (f) {
            EXPECT_EQ(fscanf(f, "%d", &devnum), 1) << path;
            fclose(f);
        }
        EXPECT_EQ(devnum, cases[i].devnum) << path;
        // Every id names one row.
        EXPECT_EQ(usbip_enum_find_by_busid(cases[i].busid), r) << cases[i].busid;
    }
    // Names of the last port alone are no longer taken.
    for (const char *gone : {"1-4", "1-5", "2-1.0", "9-9", "usb3"})
        EXPECT_EQ(usbip_enum_find_by_busid(gone), nullptr) << gone;

    usbip_device copy;
    EXPECT_EQ(enum_copy_by_busid("1-2.3.7.5", &copy), 0);
    EXPECT_EQ(copy.idVendor, 0x3008);
    EXPECT_EQ(enum_copy_by_busid("1-5", &copy), -1);
}

// String reads fail on the fake bus, as on every device the process may not
// open: names come from sysfs, else from made-up names. The ids without sysfs
// names are ones the hardware database does not know.
TEST(Enum, NamesFromSysfsOrFallback) {
    // Vendor and product are chosen separately: a device with only the manufacturer "Acme Labs"
    // still gets "Product_0x0102". Without other names, product ids 1 and 3 become "USB Root Hub"
    // even under an unknown vendor, while 4 becomes "Product_0x0004". Names stop at 255
    // characters, so 300 of 'm' are cut and 255 of 'p' pass whole.
    struct {
        uint16_t vid, pid;
        std::string sysfs_manufacturer, sysfs_product;
        std::string vendor, product;
    } cases[] = {
        {0x1d6b, 0x0abc, "", "", "Linux Foundation", "Product_0x0abc"},
        {0xfffe, 0x0003, "", "", "Vendor_0xfffe", "USB Root Hub"},
        {0xabce, 0x0001, "", "", "Vendor_0xabce", "USB Root Hub"},
        {0xffff, 0x5678, "", "", "Vendor_0xffff", "Product_0x5678"},
        {0xffff, 0x0004, "", "", "Vendor_0xffff", "Product_0x0004"},
        {0xffff, 0x0101, "Acme \"Labs\"", "Widget 3000", "Acme \"Labs\"", "Widget 3000"},
        {0xffff, 0x0102, "Acme Labs", "", "Acme Labs", "Product_0x0102"},
        {0xffff, 0x0002, "", "Hub of Acme", "Vendor_0xffff", "Hub of Acme"},
        {0x1d6b, 0x0002, "Linux 6.1.0 xhci-hcd", "xHCI Host Controller", "Linux 6.1.0 xhci-hcd",
         "xHCI Host Controller"},
        {0x046d, 0xc31c, "Logitech", "USB Keyboard", "Logitech", "USB Keyboard"},
        {0xffff, 0x0105, std::string(300, 'm'), std::string(255, 'p'), std::string(255, 'm'),
         std::string(255, 'p')},
    };
    std::vector<fake_device> devs;
    int port = 1;
    for (auto &c : cases) {
        if (c.sysfs_manufacturer.empty()) {
            // A vendor known to the database would get that name instead of the made-up one
            // expected here. 0x1d6b is exempt because its expected name, "Linux Foundation", is
            // also what the database test expects.
            EXPECT_TRUE(c.vid == 0x1d6b || hwdb_lookup(c.vid, c.pid).vendor.empty())
                << std::hex << c.vid << ": the hardware database knows this vendor";
        }
        if (c.sysfs_product.empty()) {
            EXPECT_TRUE(hwdb_lookup(c.vid, c.pid).model.empty())
                << std::hex << c.vid << ":" << c.pid << ": the hardware database knows this model";
        }
        fake_device d = dev(1, std::to_string(port), port + 1);
        port++;
        d.vid = c.vid;
        d.pid = c.pid;
        d.manufacturer = c.sysfs_manufacturer;
        d.product = c.sysfs_product;
        devs.push_back(d);
    }
    enumerated e(devs);
    ASSERT_EQ(usbip_enum_get_count(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < usbip_enum_get_count(); i++) {
        const usbip_device *d = usbip_enum_get_device(i);
        // Rows are matched on vendor and product id together, since 0xffff appears in several
        // cases. The flag catches a row that fits no case, which would otherwise pass unchecked.
        bool found = false;
        for (auto &c : cases) {
            if (c.vid != d->idVendor || c.pid != d->idProduct) continue;
            found = true;
            EXPECT_EQ(d->vendor, c.vendor) << d->busid;
            EXPECT_EQ(d->product, c.product) << d->busid;
        }
        EXPECT_TRUE(found) << d->busid;
    }
}

// Without strings or sysfs names the hardware database names the device,
// each name on its own; only what it does not know is made up.
TEST(Enum, NamesFromTheHardwareDatabase) {
    // The installed flag tells a missing database from a device it does not know, so the test is
    // skipped only in the first case.
    if (!hwdb_lookup(0x1d6b, 0x0002).installed) GTEST_SKIP() << "no hardware database installed";
    // One row may mix sources: 0xfff0 takes its vendor from the database but a made-up product,
    // and 0xc31c takes "Logitech" from sysfs but "Keyboard K120" from the database.
    struct {
        uint16_t vid, pid;
        std::string sysfs_manufacturer;
        std::string vendor, product;
    } cases[] = {
        {0x1d6b, 0x0002, "", "Linux Foundation", "2.0 root hub"},
        {0x046d, 0x0825, "", "Logitech, Inc.", "Webcam C270"},
        {0x046d, 0xfff0, "", "Logitech, Inc.", "Product_0xfff0"},
        {0x046d, 0xc31c, "Logitech", "Logitech", "Keyboard K120"},
    };
    std::vector<fake_device> devs;
    int port = 1;
    for (auto &c : cases) {
        fake_device d = dev(2, std::to_string(port), port + 1);
        port++;
        d.vid = c.vid;
        d.pid = c.pid;
        d.manufacturer = c.sysfs_manufacturer;
        devs.push_back(d);
    }
    enumerated e(devs);
    ASSERT_EQ(usbip_enum_get_count(), static_cast<int>(std::size(cases)));
    for (auto &c : cases) {
        const usbip_device *d = nullptr;
        // Three cases share vendor 0x046d, so rows are found by product id, which differs in every
        // case.
        for (int i = 0; i < usbip_enum_get_count(); i++)
            if (usbip_enum_get_device(i)->idProduct == c.pid) d = usbip_enum_get_device(i);
        ASSERT_NE(d, nullptr) << c.product;
        EXPECT_EQ(d->vendor, c.vendor) << d->busid;
        EXPECT_EQ(d->product, c.product) << d->busid;
    }
}

TEST(Enum, ClassNamesAndInterfaceResolution) {
    // Two cases a line, as laid out by hand.
    // clang-format off
    struct {
        // A non-zero device class decides the name by itself. With class 0 the first interface
        // decides, so {3, 8} gives "hid". No interfaces, no active configuration or an interface
        // of class 0 gives "other".
        uint8_t cls;
        std::vector<uint8_t> interfaces;
        bool active;
        const char *name;
    } cases[] = {
        {1, {1}, true, "audio"},
        {2, {2}, true, "comm"},
        {3, {3}, true, "hid"},
        {6, {6}, true, "still-image"},
        {7, {7}, true, "printer"},
        {8, {8}, true, "mass-storage"},
        {9, {9}, true, "hub"},
        {0x0e, {0x0e}, true, "video"},
        {0xe0, {0xe0}, true, "wireless"},
        {0xff, {0xff}, true, "vendor-specific"},
        {0x0a, {0x0a}, true, "other"},
        {0, {3, 8}, true, "hid"},
        {0, {8}, true, "mass-storage"},
        {0, {}, true, "other"},
        {0, {3}, false, "other"},
        {0, {0}, true, "other"},
    };
    // clang-format on
    std::vector<fake_device> devs;
    for (size_t i = 0; i < std::size(cases); i++) {
        fake_device d = dev(3, std::to_string(i + 1), static_cast<int>(i + 2));
        d.vid = static_cast<uint16_t>(0x4000 + i);
        d.cls = cases[i].cls;
        d.interfaces = cases[i].interfaces;
        d.active_config = cases[i].active;
        devs.push_back(d);
    }
    enumerated e(devs);
    ASSERT_EQ(usbip_enum_get_count(), static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); i++) {
        const usbip_device *d = row_with(static_cast<uint16_t>(0x4000 + i));
        ASSERT_NE(d, nullptr) << i;
        EXPECT_STREQ(d->class_name, cases[i].name) << "case " << i;
        EXPECT_EQ(d->bDeviceClass, cases[i].cls) << "case " << i;
        if (cases[i].active) {
            EXPECT_EQ(d->bConfigurationValue, 1) << "case " << i;
            EXPECT_EQ(d->bNumInterfaces, cases[i].interfaces.size()) << "case " << i;
        } else {
            // The device still describes interface 3, but with no active configuration the row
            // reports configuration 0 and no interfaces.
            EXPECT_EQ(d->bConfigurationValue, 0) << "case " << i;
            EXPECT_EQ(d->bNumInterfaces, 0) << "case " << i;
        }
        // The interfaces kept beside the row, as a copy of it hands them out.
        usbip_device row;
        device_interfaces ifaces;
        // Asserting the lookup and then the count keeps the loop below from reading entries that
        // were never filled in.
        ASSERT_EQ(enum_copy_by_busid(d->busid, &row, &ifaces), 0) << "case " << i;
        const size_t kept = cases[i].active ? cases[i].interfaces.size() : 0;
        ASSERT_EQ(ifaces.count, kept) << "case " << i;
        for (size_t k = 0; k < kept; k++)
            EXPECT_EQ(ifaces.cls[k][0], cases[i].interfaces[k]) << "case " << i << ", " << k;
    }
}

TEST(Enum, SpeedNamesAndDescriptorFields) {
    // Sysfs gives the speed as text in Mbit/s, and the row holds libusb's speed code: "12" becomes
    // 2, "full". For "10000" the code 5 is kept although the name is "unknown".
    struct {
        const char *sysfs;
        int code;
        const char *name;
    } cases[] = {
        {"1.5", 1, "low"},    {"12", 2, "full"},       {"480", 3, "high"},
        {"5000", 4, "super"}, {"10000", 5, "unknown"},  // super-plus has no name of its own
    };
    std::vector<fake_device> devs;
    for (size_t i = 0; i < std::size(cases); i++) {
        fake_device d = dev(4, std::to_string(i + 1), static_cast<int>(i + 2));
        d.vid = static_cast<uint16_t>(0x5000 + i);
        d.speed = cases[i].sysfs;
        d.bcd = 0x0213;
        d.sub = 0x01;
        d.proto = 0x02;
        d.num_configs = 2;
        devs.push_back(d);
    }
    enumerated e(devs);
    for (size_t i = 0; i < std::size(cases); i++) {
        const usbip_device *d = row_with(static_cast<uint16_t>(0x5000 + i));
        ASSERT_NE(d, nullptr) << cases[i].sysfs;
        EXPECT_EQ(d->speed, cases[i].code) << cases[i].sysfs;
        EXPECT_STREQ(d->speed_name, cases[i].name) << cases[i].sysfs;
        EXPECT_EQ(d->bcdDevice, 0x0213);
        EXPECT_EQ(d->bDeviceSubClass, 1);
        EXPECT_EQ(d->bDeviceProtocol, 2);
        EXPECT_EQ(d->bNumConfigurations, 2);
        // Never set above, so this is the default product id of fake_device.
        EXPECT_EQ(d->idProduct, 0x5678);
    }
}

// The table holds at most 64 rows. The 6 extra devices are left out without making init or refresh
// fail, refresh returns the rows kept, and 63 is the last valid index.
TEST(Enum, SeventyDevicesGiveSixtyFourRows) {
    enumerated e(numbered_devices(70));
    EXPECT_EQ(usbip_enum_get_count(), 64);
    EXPECT_EQ(usbip_enum_refresh(), 64);
    auto j = nlohmann::json::parse(usbip_list_local_devices());
    EXPECT_EQ(j.size(), 64u);
    EXPECT_NE(usbip_local_device_info(63), nullptr);
    EXPECT_EQ(usbip_local_device_info(64), nullptr);
}

TEST(Enum, JsonTextExactly) {
    // An empty port makes this the root hub of bus 2, hence "usb2". Ids are written as four hex
    // digits, so product 2 appears as "0x0002".
    fake_device d = dev(2, "", 1);
    d.vid = 0x1d6b;
    d.pid = 2;
    d.cls = 9;
    d.interfaces = {9};
    d.manufacturer = "Linux 6.1.0 xhci-hcd";
    d.product = "xHCI Host Controller";
    enumerated e({d});
    const char *expect =
        "{\"busid\":\"usb2\",\"vid\":\"0x1d6b\",\"pid\":\"0x0002\",\"vendor\":\"Linux "
        "6.1.0 xhci-hcd\",\"product\":\"xHCI Host Controller\",\"speed\":\"high\",\"class\":"
        "\"hub\"}";
    EXPECT_STREQ(usbip_local_device_info(0), expect);
    EXPECT_EQ(std::string(usbip_list_local_devices()), std::string("[") + expect + "]");
    auto j = nlohmann::json::parse(usbip_list_local_devices());
    EXPECT_EQ(j[0]["pid"], "0x0002");

    // An index past either end returns null without touching the last error, so the marker text
    // must survive both calls.
    usbip_set_last_error("kept");
    EXPECT_EQ(usbip_local_device_info(1), nullptr);
    EXPECT_EQ(usbip_local_device_info(-1), nullptr);
    EXPECT_STREQ(usbip_last_error(), "kept");
}

TEST(Enum, ListRebuildsButCountsWaitForARebuild) {
    fake_usb_bus bus({dev(5, "1", 2)});
    ASSERT_EQ(usbip_enum_init(), 0);
    ASSERT_EQ(usbip_enum_get_count(), 1);
    fake_device later = dev(5, "2", 3);
    later.vid = 0x7777;
    bus.add({later});
    // libusb learns of the new device through a uevent; give it a moment.
    int listed = 0;
    // No refresh is needed, as each list call rebuilds the rows itself. Polling stops at two or
    // more, and the exact check afterwards also catches a surplus row.
    eventually(
        [&] {
            listed = static_cast<int>(nlohmann::json::parse(usbip_list_local_devices()).size());
            return listed >= 2;
        },
        1000);
    EXPECT_EQ(listed, 2);
    EXPECT_EQ(usbip_local_device_count(), 2);
    usbip_enum_cleanup();
    // The fake bus is still up here, so this shows that cleanup drops the rows and that listing
    // without a context does not bring them back.
    EXPECT_EQ(usbip_enum_get_count(), 0);
    EXPECT_STREQ(usbip_list_local_devices(), "[]");
}

TEST(Enum, PerThreadBuffers) {
    enumerated e(numbered_devices(3));
    const char *mine = usbip_list_local_devices();
    // The list text in mine is compared after this call, so fetching one device must not overwrite
    // the list held by the same thread.
    const char *info = usbip_local_device_info(0);
    std::string theirs, their_info;
    const char *their_ptr = nullptr;
    std::thread t([&] {
        their_ptr = usbip_list_local_devices();
        // The text is copied inside the thread because its buffer may not outlive it. After the
        // join the raw pointer is only compared, never read.
        theirs = their_ptr;
        their_info = usbip_local_device_info(2);
    });
    t.join();
    EXPECT_NE(their_ptr, mine);
    EXPECT_EQ(theirs, mine);
    EXPECT_EQ(nlohmann::json::parse(info)["busid"], usbip_enum_get_device(0)->busid);
    EXPECT_EQ(nlohmann::json::parse(their_info)["busid"], usbip_enum_get_device(2)->busid);
}

TEST(Enum, InitCleanupInit) {
    {
        // The inner scope ends the first enumeration and its bus before the second is built, so
        // the later count of 5 must come from the new bus alone.
        enumerated e(numbered_devices(2));
        EXPECT_EQ(usbip_enum_get_count(), 2);
        EXPECT_EQ(usbip_enum_init(), 0);  // existing context: only rebuilds
        EXPECT_EQ(usbip_enum_get_count(), 2);
    }
    EXPECT_EQ(usbip_enum_get_count(), 0);
    usbip_enum_cleanup();  // twice is harmless
    enumerated again(numbered_devices(5));
    EXPECT_EQ(usbip_enum_get_count(), 5);
}
