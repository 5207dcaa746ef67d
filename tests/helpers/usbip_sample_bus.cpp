// Prints a small sample USB bus in umockdev's format: a root hub, an external
// hub, a keyboard, a flash drive and a webcam. The demo runs on it on machines
// without a USB bus.
#include <stdio.h>

#include "fake_usb.h"

int main() {
    // A device a line or two, not a field a line.
    // clang-format off
    fake_device root{.bus = 1, .port = "", .devnum = 1, .speed = "480", .vid = 0x1d6b,
                     .pid = 0x0002, .bcd = 0x0601, .cls = 9, .interfaces = {9}};
    fake_device hub{.bus = 1, .port = "1", .devnum = 2, .speed = "480", .vid = 0x05e3,
                    .pid = 0x0610, .bcd = 0x9223, .cls = 9, .interfaces = {9}};
    fake_device keyboard{.bus = 1, .port = "1.2", .devnum = 3, .speed = "1.5", .vid = 0x046d,
                         .pid = 0xc31c, .bcd = 0x6400, .cls = 0, .interfaces = {3, 3}};
    fake_device flash{.bus = 1, .port = "3", .devnum = 4, .speed = "5000", .vid = 0x0781,
                      .pid = 0x5583, .bcd = 0x0100, .cls = 0, .interfaces = {8}};
    fake_device webcam{.bus = 1, .port = "1.4", .devnum = 5, .speed = "480", .vid = 0x046d,
                       .pid = 0x0825, .bcd = 0x0012, .cls = 0xef, .sub = 2, .proto = 1,
                       .interfaces = {0x0e, 0x0e, 1, 1}};
    // clang-format on
    fputs(umockdev_text({root, hub, keyboard, flash, webcam}).c_str(), stdout);
    return 0;
}
