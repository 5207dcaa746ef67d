// Internal interface of the server's data path: the import of a shared
// device by a connection (exports.cpp) and the URB engine that carries its
// traffic (urb.cpp).
#pragma once

#include <libusb.h>
#include <stdint.h>

#include <atomic>

#include "usbip.h"

// ---- exports.cpp ----

// Whether an import request read now is served with traffic (set by
// usbip_server_set_traffic); off, the request is answered as a probe.
bool server_traffic_on();

// Answers an import request for `busid` on a connection that has passed TLS
// and the password handshake (its deadline bounds the reply) and, once the
// device is opened and claimed, serves the URB stream until it ends. Returns
// when the caller is to close the connection.
void import_serve(usbip_conn *conn, const char *busid);

// Ends the import of `busid`, if there is one, and waits (bounded) until
// its device is released.
void import_end_busid(const char *busid);

// An opened and claimed device, as the engine drives it. Owned by the
// import's connection thread.
struct usb_import {
    libusb_device_handle *handle = nullptr;
    // (busnum << 16) | devnum as the import answer told the client.
    uint32_t devid = 0;
    // Completions and end requests write here (an eventfd).
    int wake_fd = -1;
    // Set by unshare, stop and clean-up.
    std::atomic<bool> *end = nullptr;
    // Transfers asked for so far.
    std::atomic<uint64_t> *urbs = nullptr;
    // Interfaces claimed, and those whose kernel driver was detached (to be
    // attached again when the import ends).
    bool claimed[256] = {};
    bool detached[256] = {};
    // The alternate setting in force per interface.
    uint8_t alt[256] = {};
};

// Claims every interface of the active configuration, detaching a kernel
// driver first where one is bound. 0, or a libusb error (what was claimed
// stays claimed).
int import_claim_all(usb_import *imp);
// Releases every claimed interface, all of them first; with `reattach`,
// then gives the detached ones back to their kernel drivers and offers the
// kernel's drivers every interface of the configuration left without one.
void import_release_all(usb_import *imp, bool reattach);

// ---- urb.cpp ----

// Serves USBIP_CMD_SUBMIT and USBIP_CMD_UNLINK on the connection until the
// peer closes or breaks the framing, the device goes, or an end is
// requested; then cancels what is in flight and waits for it. true when
// every transfer came back, so the device may be closed; false leaves them
// (and the device) to the library's end. `unsettled` says the stream ended
// with transfers cut short or broke, so that the device is to be reset.
bool urb_serve(usbip_conn *conn, usb_import *imp, bool *unsettled);

// How long replies may wait for a client that reads none before it is
// taken as gone (for tests; 0 restores the default, 60 s).
void urb_set_write_stall_ms(int ms);

// The one libusb event thread: started by the first import that needs it,
// ended with the last. 0, or -1 when it cannot be started.
int urb_events_acquire();
void urb_events_release();
