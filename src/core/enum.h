// Local USB enumeration (enum.cpp): the device table the server shares from.
#pragma once

#include "internal.h"
#include "protocol.h"

struct libusb_context;
struct libusb_device;

// ---- enumeration (enum.cpp) ----

// Rows of the local device table.
constexpr int kMaxLocalDevices = 64;

// The class, subclass and protocol of each interface of a local record's
// active configuration (its first alternate setting), in interface order. The
// public record has no room for them, so every table of local rows keeps one
// of these beside each row and copies it with the row. count is 0 when the
// configuration could not be read.
constexpr int kMaxInterfaces = 32;  // libusb refuses configurations with more
struct device_interfaces {
    uint8_t count;
    uint8_t cls[kMaxInterfaces][3];
};

// Looks a bus id up in the local table and copies the row, and its interfaces
// when `ifaces` is not null, while holding the enumeration lock. 0 when
// found, -1 when not.
int enum_copy_by_busid(const char *busid, usbip_device *out, device_interfaces *ifaces = nullptr);

// The bus id of a libusb device as the local table names it, cut to size-1.
void enum_busid_of(libusb_device *dev, char *out, size_t size);
// The libusb context of the enumeration; null before usbip_enum_init and
// after usbip_enum_cleanup.
libusb_context *enum_usb_context();
// Sets what runs at the start of usbip_enum_cleanup, before the libusb context
// ends: the owner of open device handles (the server's imports) registers how
// to let them go, so that enumeration never names the modules above it. One
// hook; null removes it.
void enum_set_cleanup_hook(void (*hook)());
// The device that the bus id names now, with a reference taken for the
// caller (libusb_unref_device), or null.
libusb_device *enum_find_usb_device(const char *busid);

// Class names that local and decoded records share; null for any other code.
const char *common_class_name(int cls);
// Device names by class code for local records, and for decoded records of
// class 0, which are named by their first interface as local ones are.
const char *local_class_name(int cls);
