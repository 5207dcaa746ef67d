// Prints a small sample USB bus in umockdev's format: a root hub, an external
// hub, a keyboard, a flash drive and a webcam, and behind a second hub on the
// first one a headset, two hubs deep. The demo runs on it on machines without
// a USB bus. Bus ids: usb1, 1-1, 1-1.2, 1-3, 1-1.4, 1-1.1, 1-1.1.3. Most
// devices carry the names the kernel keeps in sysfs; the two without (the
// first hub and the webcam) are named by the hardware database when the
// machine has one.
#include <stdio.h>

#include "fake_usb.h"

int main() {
    fake_device root{.bus = 1,
                     .port = "",
                     .devnum = 1,
                     .speed = "480",
                     .vid = 0x1d6b,
                     .pid = 0x0002,
                     .bcd = 0x0601,
                     .cls = 9,
                     .interfaces = {9},
                     .manufacturer = "Linux 6.1.0-18-amd64 xhci-hcd",
                     .product = "xHCI Host Controller"};
    fake_device hub{.bus = 1,
                    .port = "1",
                    .devnum = 2,
                    .speed = "480",
                    .vid = 0x05e3,
                    .pid = 0x0610,
                    .bcd = 0x9223,
                    .cls = 9,
                    .interfaces = {9}};
    fake_device keyboard{.bus = 1,
                         .port = "1.2",
                         .devnum = 3,
                         .speed = "1.5",
                         .vid = 0x046d,
                         .pid = 0xc31c,
                         .bcd = 0x6400,
                         .cls = 0,
                         .interfaces = {3, 3},
                         .manufacturer = "Logitech",
                         .product = "USB Keyboard",
                         .interface_sub_proto = {{1, 1}, {0, 0}}};
    fake_device flash{.bus = 1,
                      .port = "3",
                      .devnum = 4,
                      .speed = "5000",
                      .vid = 0x0781,
                      .pid = 0x5583,
                      .bcd = 0x0100,
                      .cls = 0,
                      .interfaces = {8},
                      .manufacturer = "SanDisk",
                      .product = "Ultra Fit",
                      .interface_sub_proto = {{6, 0x50}}};
    fake_device webcam{.bus = 1,
                       .port = "1.4",
                       .devnum = 5,
                       .speed = "480",
                       .vid = 0x046d,
                       .pid = 0x0825,
                       .bcd = 0x0012,
                       .cls = 0xef,
                       .sub = 2,
                       .proto = 1,
                       .interfaces = {0x0e, 0x0e, 1, 1},
                       .interface_sub_proto = {{1, 0}, {2, 0}, {1, 0}, {2, 0}}};
    fake_device hub2{.bus = 1,
                     .port = "1.1",
                     .devnum = 6,
                     .speed = "480",
                     .vid = 0x2109,
                     .pid = 0x2812,
                     .bcd = 0x9094,
                     .cls = 9,
                     .interfaces = {9},
                     .manufacturer = "VIA Labs, Inc.",
                     .product = "USB2.0 Hub"};
    fake_device headset{.bus = 1,
                        .port = "1.1.3",
                        .devnum = 7,
                        .speed = "12",
                        .vid = 0x046d,
                        .pid = 0x0a44,
                        .bcd = 0x0127,
                        .cls = 0,
                        .interfaces = {1, 1, 1, 3},
                        .manufacturer = "Logitech",
                        .product = "Logitech USB Headset",
                        .interface_sub_proto = {{1, 0}, {2, 0}, {2, 0}, {0, 0}}};
    fputs(umockdev_text({root, hub, keyboard, flash, webcam, hub2, headset}).c_str(), stdout);
    return 0;
}
