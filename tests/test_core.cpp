// Last-error reporting and the library lifecycle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fake_usb.h"
#include "usbip.h"

// The main thread's text must survive the other thread's write. Its "main 1" also shows that the
// arguments are formatted when the text is set.
TEST(LastError, PerThreadAndCut) {
    EXPECT_NE(usbip_last_error(), nullptr);
    usbip_set_last_error("main %d", 1);
    std::string seen_by_other = "unset";
    std::thread t([&] {
        seen_by_other = usbip_last_error();  // a new thread reads the empty text
        usbip_set_last_error("other");
    });
    // Joining first matters: seen_by_other is written on the other thread without a lock.
    t.join();
    EXPECT_EQ(seen_by_other, "");
    EXPECT_STREQ(usbip_last_error(), "main 1");

    // An overlong text is cut rather than refused: of 2000 characters the first 1023 come back.
    std::string longer(2000, 'e');
    usbip_set_last_error("%s", longer.c_str());
    EXPECT_EQ(std::string(usbip_last_error()), longer.substr(0, 1023));
}

TEST(Lifecycle, ProtocolVersion) { EXPECT_EQ(usbip_protocol_version(), 273); }

TEST(Lifecycle, InitClearsOnceThenLeavesErrorsAlone) {
    usbip_cleanup();  // before any init: nothing happens
    fake_usb_bus bus(numbered_devices(2));
    usbip_set_last_error("before");
    ASSERT_EQ(usbip_init(), 0);
    EXPECT_STREQ(usbip_last_error(), "");
    EXPECT_EQ(usbip_local_device_count(), 2);

    usbip_set_last_error("kept");
    EXPECT_EQ(usbip_init(), 0);
    EXPECT_STREQ(usbip_last_error(), "kept");

    usbip_cleanup();
    EXPECT_EQ(usbip_local_device_count(), 0);
    usbip_cleanup();  // twice: nothing
    // Added while the library is down, so the count of 3 (two numbered devices and this one) can
    // only come from the next init.
    bus.add({fake_device{.bus = 7, .port = "1", .devnum = 3}});
    ASSERT_EQ(usbip_init(), 0);  // init again: a fresh enumeration
    EXPECT_EQ(usbip_local_device_count(), 3);
    EXPECT_EQ(nlohmann::json::parse(usbip_list_local_devices()).size(), 3u);
    usbip_cleanup();
}

TEST(Lifecycle, TwoThreadsRaceTheFirstInit) {
    // Neither starts at the expected 0, so a result that was never stored cannot pass.
    int r1 = -2, r2 = -2;
    std::thread a([&] { r1 = usbip_init(); });
    std::thread b([&] { r2 = usbip_init(); });
    a.join();
    b.join();
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    usbip_cleanup();
}
