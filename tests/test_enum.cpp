// Local enumeration against fake USB trees: the real libusb reads a umockdev
// testbed built from the compact descriptions below.
#include <gtest/gtest.h>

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

}  // namespace

TEST(Enum, SmokeOneDevice) {
    enumerated e({dev(1, "3", 4)});
    ASSERT_EQ(usbip_enum_get_count(), 1);
    const usbip_device *d = usbip_enum_get_device(0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->busid, "1-3");
    printf("%s\n", usbip_list_local_devices());
}
