// A fake USB device that moves data, for tests that drive real libusb
// transfers (synchronous or asynchronous) without a USB bus.
//
// The device is a node of a fake_usb_bus: its sysfs attributes come from a
// compact fake_device (bus, port, address, ids, speed), its sysfs
// descriptors from the model, so libusb enumerates it like any fake device
// (bus id "1-1" by default) and libusb_open works. The model then answers
// the usbfs ioctls libusb issues on Linux (SUBMITURB, REAPURB and
// REAPURBNDELAY, DISCARDURB, CLAIMINTERFACE, RELEASEINTERFACE,
// DISCONNECT_CLAIM, SETINTERFACE, SETCONFIGURATION, CLEAR_HALT, RESETEP,
// RESET, CONTROL, CONNECTINFO, GET_CAPABILITIES, GET_SPEED, GETDRIVER, and
// IOCTL with DISCONNECT / CONNECT); any other request fails with ENOTTY,
// which libusb reads as "not supported".
//
// The device (one configuration, value 1; class per interface, 0xff):
//   interface 0, alt 0:
//     0x01 bulk OUT   echo: the bytes written are queued ...
//     0x81 bulk IN    ... and an IN URB completes with as many queued bytes
//                     as fit; with none queued it stays pending until some
//                     arrive, it is discarded, or the device goes.
//     0x82 interrupt IN: completes only through usb_model_interrupt_fire().
//   interface 1, alt 0: no endpoints; alt 1:
//     0x83 isochronous IN: every packet completes at once, with the status,
//          length and bytes usb_model_iso_in_packet() gives.
//     0x03 isochronous OUT: every packet completes whole; its bytes are
//          recorded (usb_model_iso_out()).
//   endpoint 0:
//     GET_DESCRIPTOR: device, configuration, strings 0 (US English), 1
//     manufacturer, 2 product, 3 serial; BOS at super speed.
//     GET_STATUS, GET_CONFIGURATION, GET_INTERFACE from the model's state.
//     Vendor IN USB_MODEL_REQ_PING: 8 bytes, wValue and wIndex (little
//     endian) then A5 5A C3 3C.
//     Vendor OUT USB_MODEL_REQ_STORE keeps its data (up to 4096 bytes);
//     vendor IN USB_MODEL_REQ_STORE returns it.
//     Standard SET_* / CLEAR_FEATURE requests sent as plain control
//     transfers are acknowledged without touching the model's state (that
//     changes only through the ioctls, as with a real kernel).
//     Anything else stalls.
// Full ("12"), high ("480", the default) and super speed ("5000") shape the
// descriptors: bulk max packet 64 / 512 / 1024, isochronous 1023 / 1024 /
// 1024, interrupt 64.
//
// Behaviour as the Linux kernel shows it: submitting to an endpoint outside
// the current alternate setting fails with ENOENT, to an unclaimed interface
// claims it, to an interface another open file claimed fails with EBUSY. A
// halted endpoint (usb_model_stall) completes its URBs with -EPIPE until
// CLEAR_HALT. SETINTERFACE, SETCONFIGURATION and RESET end the affected
// pending URBs with -ESHUTDOWN; RESET also drops the echo queue, the halts,
// every claim and the alternate settings, as the kernel unbinds usbfs; an
// interface claimed at the reset gets the kernel driver back, one without a
// driver stays without (the count of resets is in the counters).
// SETCONFIGURATION fails with EBUSY while any interface is claimed or has a
// kernel driver. A discarded URB completes with -ENOENT. Closing the device
// file drops its URBs and releases its claims.
//
// Threads: umockdev answers the ioctls on its testbed's own worker thread
// (with its own GLib main context, which nothing else has to iterate), so
// libusb may be used from any thread. Every function below may be called
// from any thread; the model's state sits behind one mutex. The device
// file's poll() readiness follows the reap queue: it is writable exactly
// while some URB waits to be reaped (or the device is gone with URBs left),
// so a libusb event thread sleeps until there is work.
//
// Lifetime: plug the model into a live bus, close every libusb handle on it
// before usb_model_free(), and free the model before the bus.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_usb.h"

enum : uint8_t {
    USB_MODEL_EP_BULK_OUT = 0x01,
    USB_MODEL_EP_BULK_IN = 0x81,
    USB_MODEL_EP_INT_IN = 0x82,
    USB_MODEL_EP_ISO_IN = 0x83,
    USB_MODEL_EP_ISO_OUT = 0x03,
    USB_MODEL_REQ_PING = 0x01,   // vendor, device recipient, IN
    USB_MODEL_REQ_STORE = 0x02,  // vendor, device recipient, OUT stores / IN returns
};

// Where the device sits and what it claims to be. bus 1, port "1" (bus id
// "1-1"), address 2, 1209:0001, high speed unless set otherwise;
// where.active_config = false plugs it unconfigured. The interface fields of
// fake_device are not used: the model has its own descriptors.
struct usb_model_config {
    fake_device where = [] {
        fake_device d;
        d.port = "1";
        d.vid = 0x1209;
        d.pid = 0x0001;
        return d;
    }();
    // A kernel driver bound to both interfaces at plug time ("" for none):
    // claiming then needs libusb_detach_kernel_driver or auto-detach, and
    // GETDRIVER reports this name.
    std::string kernel_driver;
};

struct usb_model;

// Adds the device to the bus and answers its device file from now on. nullptr
// (with a message on stderr) when the bus or the testbed refuses. Also sets
// the calling thread's timer slack to 1 ns (threads it starts later inherit
// it): umockdev's preload sleeps 0 us after every ioctl, which the default
// 50 us slack stretches to about 55 us.
usb_model *usb_model_plug(fake_usb_bus &bus, const usb_model_config &config = {});
// Unplugs the device if it is still there, waits (at most 2 s) until umockdev
// has dropped the closed device files, and stops answering.
void usb_model_free(usb_model *model);

struct usb_model_deleter {
    void operator()(usb_model *m) const { usb_model_free(m); }
};
using usb_model_ptr = std::unique_ptr<usb_model, usb_model_deleter>;

// Completes the oldest pending interrupt IN URB with these bytes (at most
// its length; a longer report ends it with -EOVERFLOW). With none pending the
// report waits for the next URB. True when a pending URB took it; false, and
// nothing kept, once the device is gone.
bool usb_model_interrupt_fire(usb_model *model, const void *data, size_t len);

// Halts a bulk or interrupt endpoint: its pending URBs end with -EPIPE, and
// so do later ones until a CLEAR_HALT on it. False for other endpoints.
bool usb_model_stall(usb_model *model, uint8_t endpoint);

// The device goes away mid-transfer: pending URBs end with -ESHUTDOWN (libusb:
// LIBUSB_TRANSFER_NO_DEVICE) and can still be reaped, every other request
// fails with ENODEV (reaping too, once nothing is left), and the device leaves
// the bus (sysfs, device node, and a "remove" uevent for libusb's hot-plug
// monitor).
void usb_model_unplug(usb_model *model);

// What the device has seen so far.
struct usb_model_counters {
    int opens = 0, closes = 0;    // device file opened / closed
    uint64_t urbs_submitted = 0;  // accepted by SUBMITURB
    uint64_t urbs_completed = 0;  // ended, whatever the status (discarded too)
    uint64_t urbs_reaped = 0;
    uint64_t urbs_discarded = 0;  // DISCARDURB that found its URB still pending
    int reaps_waiting = 0;        // blocking REAPURB calls not answered yet
    int bulk_in_pending = 0;      // IN URBs waiting on 0x81
    int interrupt_pending = 0;    // IN URBs waiting on 0x82
    uint64_t bulk_out_bytes = 0, bulk_in_bytes = 0;
    size_t echo_queued = 0;  // bytes written to 0x01 not yet read from 0x81
    uint64_t control_requests = 0;
    uint8_t last_setup[8] = {};    // of the latest control request
    int claims = 0, releases = 0;  // successful CLAIMINTERFACE / DISCONNECT_CLAIM, RELEASEINTERFACE
    int driver_detaches = 0, driver_attaches = 0;  // kernel driver unbound / bound again
    int set_interface_calls = 0, set_configuration_calls = 0, clear_halts = 0, resets = 0;
    uint8_t last_clear_halt = 0;  // endpoint of the latest CLEAR_HALT
    int configuration = 1;        // current bConfigurationValue, 0 unconfigured
    uint8_t alt_setting[2] = {};  // current alternate setting of interfaces 0 and 1
    uint32_t claimed = 0;         // bit per interface claimed by any open file
    bool unplugged = false;
};

// A snapshot, taken under the model's lock.
usb_model_counters usb_model_get_counters(usb_model *model);

// Waits (at most timeout_ms) until `until` holds for the counters; checked at
// once and after every change. False on time-out.
bool usb_model_wait(usb_model *model, const std::function<bool(const usb_model_counters &)> &until,
                    int timeout_ms = 5000);

// Every byte isochronous OUT packets have carried, in order.
std::vector<uint8_t> usb_model_iso_out(usb_model *model);

// Isochronous IN packets are numbered from 0 since the last SETINTERFACE on
// interface 1 (or plug, reset, SETCONFIGURATION). Packet n asked for
// `requested` bytes: every 8th (n % 8 == 7) fails with -EXDEV and no data,
// every other 4th (n % 4 == 3) carries half, the rest carry all; byte i of
// packet n is (n * 31 + i) & 0xff.
struct usb_model_iso_packet {
    int status;  // 0 or -EXDEV
    unsigned actual;
};
usb_model_iso_packet usb_model_iso_in_packet(uint32_t n, unsigned requested);
inline uint8_t usb_model_iso_in_byte(uint32_t n, unsigned i) {
    return static_cast<uint8_t>(n * 31 + i);
}
