// Local enumeration against fake USB trees: the real libusb reads a umockdev
// testbed built from the compact descriptions below.
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fake_usb.h"
#include "internal.h"
#include "usbip.h"

namespace {

// Enumerates a fresh fake bus for the test and releases it afterwards.
struct enumerated {
    fake_usb_bus bus;
    explicit enumerated(const std::vector<fake_device> &devs) : bus(devs) {
        EXPECT_TRUE(bus.ok());
        EXPECT_EQ(usbip_enum_init(), 0);
    }
    ~enumerated() { usbip_enum_cleanup(); }
};

fake_device dev(int bus, std::string port, int devnum) {
    fake_device d;
    d.bus = bus;
    d.port = std::move(port);
    d.devnum = devnum;
    return d;
}

const usbip_device *row_with(uint16_t vid) {
    for (int i = 0; i < usbip_enum_get_count(); i++)
        if (usbip_enum_get_device(i)->idVendor == vid) return usbip_enum_get_device(i);
    return nullptr;
}

}  // namespace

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

TEST(Enum, BusIdsFromPortOrAddress) {
    fake_device root = dev(2, "", 1);
    root.vid = 0x1d6b;
    root.pid = 2;
    root.cls = 9;
    fake_device on_port1 = dev(2, "1", 7);
    on_port1.vid = 0x1111;
    fake_device hub = dev(1, "2", 3);
    hub.vid = 0x2222;
    hub.cls = 9;
    fake_device behind_hub = dev(1, "2.4", 9);
    behind_hub.vid = 0x3333;
    enumerated e({root, on_port1, hub, behind_hub});
    ASSERT_EQ(usbip_enum_get_count(), 4);

    const usbip_device *r = row_with(0x1d6b);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->busid, "2-1");
    EXPECT_STREQ(r->path, "/sys/bus/usb/devices/2-1");
    EXPECT_STREQ(row_with(0x1111)->busid, "2-1");
    EXPECT_STREQ(row_with(0x2222)->busid, "1-2");
    EXPECT_STREQ(row_with(0x3333)->busid, "1-4");  // only the last port counts

    // Two rows share 2-1: the look-up returns the first in table order.
    const usbip_device *first = nullptr;
    for (int i = 0; i < usbip_enum_get_count() && !first; i++)
        if (std::string(usbip_enum_get_device(i)->busid) == "2-1") first = usbip_enum_get_device(i);
    EXPECT_EQ(usbip_enum_find_by_busid("2-1"), first);
    EXPECT_EQ(usbip_enum_find_by_busid("9-9"), nullptr);

    usbip_device copy;
    EXPECT_EQ(enum_copy_by_busid("1-4", &copy), 0);
    EXPECT_EQ(copy.idVendor, 0x3333);
    EXPECT_EQ(enum_copy_by_busid("9-9", &copy), -1);
}

TEST(Enum, FallbackNames) {
    struct {
        uint16_t vid, pid;
        const char *vendor, *product;
    } cases[] = {
        {0x1d6b, 0x0002, "Linux Foundation", "USB Root Hub"},
        {0x1d6b, 0x0104, "Linux Foundation", "Product_0x0104"},
        {0xabcd, 0x0003, "Vendor_0xabcd", "USB Root Hub"},
        {0xabce, 0x0001, "Vendor_0xabce", "USB Root Hub"},
        {0x1234, 0x5678, "Vendor_0x1234", "Product_0x5678"},
        {0x1235, 0x0004, "Vendor_0x1235", "Product_0x0004"},
    };
    std::vector<fake_device> devs;
    int port = 1;
    for (auto &c : cases) {
        fake_device d = dev(1, std::to_string(port), port + 1);
        port++;
        d.vid = c.vid;
        d.pid = c.pid;
        devs.push_back(d);
    }
    enumerated e(devs);
    ASSERT_EQ(usbip_enum_get_count(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < usbip_enum_get_count(); i++) {
        const usbip_device *d = usbip_enum_get_device(i);
        bool found = false;
        for (auto &c : cases) {
            if (c.vid != d->idVendor || c.pid != d->idProduct) continue;
            found = true;
            EXPECT_STREQ(d->vendor, c.vendor) << c.vendor;
            EXPECT_STREQ(d->product, c.product) << c.product;
        }
        EXPECT_TRUE(found) << d->busid;
    }
}

TEST(Enum, ClassNamesAndInterfaceResolution) {
    // Two cases a line, as laid out by hand.
    // clang-format off
    struct {
        uint8_t cls;
        std::vector<uint8_t> interfaces;
        bool active;
        const char *name;
    } cases[] = {
        {1, {1}, true, "audio"},          {2, {2}, true, "comm"},
        {3, {3}, true, "hid"},            {6, {6}, true, "still-image"},
        {7, {7}, true, "printer"},        {8, {8}, true, "mass-storage"},
        {9, {9}, true, "hub"},            {0x0e, {0x0e}, true, "video"},
        {0xe0, {0xe0}, true, "wireless"}, {0xff, {0xff}, true, "vendor-specific"},
        {0x0a, {0x0a}, true, "other"},    {0, {3, 8}, true, "hid"},
        {0, {8}, true, "mass-storage"},   {0, {}, true, "other"},
        {0, {3}, false, "other"},         {0, {0}, true, "other"},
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
            EXPECT_EQ(d->bConfigurationValue, 0) << "case " << i;
            EXPECT_EQ(d->bNumInterfaces, 0) << "case " << i;
        }
    }
}

TEST(Enum, SpeedNamesAndDescriptorFields) {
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
        EXPECT_EQ(d->idProduct, 0x5678);
    }
}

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
    fake_device d = dev(2, "", 1);
    d.vid = 0x1d6b;
    d.pid = 2;
    d.cls = 9;
    d.interfaces = {9};
    enumerated e({d});
    const char *expect =
        "{\"busid\":\"2-1\",\"vid\":\"0x1d6b\",\"pid\":\"0x0002\",\"vendor\":\"Linux "
        "Foundation\",\"product\":\"USB Root Hub\",\"speed\":\"high\",\"class\":\"hub\"}";
    EXPECT_STREQ(usbip_local_device_info(0), expect);
    EXPECT_EQ(std::string(usbip_list_local_devices()), std::string("[") + expect + "]");
    auto j = nlohmann::json::parse(usbip_list_local_devices());
    EXPECT_EQ(j[0]["pid"], "0x0002");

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
    for (int i = 0; i < 50 && listed < 2; i++) {
        listed = static_cast<int>(nlohmann::json::parse(usbip_list_local_devices()).size());
        if (listed < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(listed, 2);
    EXPECT_EQ(usbip_local_device_count(), 2);
    usbip_enum_cleanup();
    EXPECT_EQ(usbip_enum_get_count(), 0);
    EXPECT_STREQ(usbip_list_local_devices(), "[]");
}

TEST(Enum, PerThreadBuffers) {
    enumerated e(numbered_devices(3));
    const char *mine = usbip_list_local_devices();
    const char *info = usbip_local_device_info(0);
    std::string theirs, their_info;
    const char *their_ptr = nullptr;
    std::thread t([&] {
        their_ptr = usbip_list_local_devices();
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
