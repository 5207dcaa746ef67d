// USB/IP device-list and import-probe messages (protocol 0x0111): their bytes
// on the wire, written from local records and decoded into records of the
// protocol's numbering. No state: every call works on its arguments and on a
// connection that the calling thread alone uses.
#include <stdio.h>
#include <string.h>

#include "enum.h"
#include "internal.h"
#include "protocol.h"
#include "transport.h"
#include "wire_bytes.h"

namespace {

constexpr uint16_t kVersion = 0x0111;
constexpr const char *kDefaultPath = "/sys/devices/usb/0";

// Outgoing bytes are gathered into chunks of one full TLS record, so that a
// long reply costs a handful of writes (and records) instead of two per
// device. The largest device record (312 + 255 * 4 bytes) always fits.
constexpr size_t kWriteChunk = 16384;
constexpr size_t kMaxRecord = kDeviceEntrySize + 255 * kInterfaceEntrySize;
static_assert(kMaxRecord + 2 * kOpHeaderSize + 4 <= kWriteChunk);

void put_header(unsigned char *p, uint16_t code, uint32_t status) {
    put16(p, kVersion);
    put16(p + 2, code);
    put32(p + 4, status);
}

// Where outgoing bytes are gathered: a chunk on the caller's stack, flushed
// to `conn` when the next piece would not fit and at the end (a failed flush
// leaves the peer a cut message), or, without a connection, memory measured
// beforehand to hold the whole message.
struct wire_out {
    usbip_conn *conn;
    unsigned char *buf;
    size_t cap;
    size_t len;
};

int flush(wire_out &w) {
    if (w.len == 0) return 0;
    int r = w.conn ? usbip_conn_send_all(w.conn, w.buf, w.len) : -1;
    w.len = 0;
    return r;
}

// Room for n more bytes, flushing first when needed; null when a flush fails.
unsigned char *reserve(wire_out &w, size_t n) {
    if (w.len + n > w.cap && flush(w) != 0) return nullptr;
    unsigned char *p = w.buf + w.len;
    w.len += n;
    return p;
}

uint8_t at_least_one(uint8_t v) { return v == 0 ? 1 : v; }

// Local super speed (libusb 4) is the protocol's 5; 1..3 mean the same in both.
uint32_t wire_speed(int32_t local) { return local == 4 ? 5 : static_cast<uint32_t>(local); }

// The 312 bytes of a device entry, from a local record, as device number
// `position` (counted from 1).
void put_entry(unsigned char *p, const usbip_device &d, uint32_t position) {
    const uint8_t ifaces = at_least_one(d.bNumInterfaces);
    memset(p, 0, kDeviceEntrySize);
    const char *path = d.path[0] != '\0' ? d.path : kDefaultPath;
    memcpy(p + kEntryPath, path, strnlen(path, kEntryPathSize - 1));
    memcpy(p + kEntryBusid, d.busid, strnlen(d.busid, kEntryBusidSize - 1));
    put32(p + kEntryBusnum, 1);  // one virtual bus for everything shared
    put32(p + kEntryDevnum, position);
    put32(p + kEntrySpeed, wire_speed(d.speed));
    put16(p + kEntryVendor, d.idVendor);
    put16(p + kEntryProduct, d.idProduct);
    put16(p + kEntryBcdDevice, d.bcdDevice);
    p[kEntryClass] = d.bDeviceClass;
    p[kEntrySubClass] = d.bDeviceSubClass;
    p[kEntryProtocol] = d.bDeviceProtocol;
    p[kEntryConfigValue] = at_least_one(d.bConfigurationValue);
    p[kEntryNumConfigs] = at_least_one(d.bNumConfigurations);
    p[kEntryNumInterfaces] = ifaces;
}

// One device entry and its interface entries, from a local record and its
// interfaces (null when unknown), as device number `position`.
int put_device(wire_out &w, const usbip_device &d, const device_interfaces *known,
               uint32_t position) {
    const uint8_t ifaces = at_least_one(d.bNumInterfaces);
    unsigned char *p = reserve(w, kDeviceEntrySize + ifaces * kInterfaceEntrySize);
    if (!p) return -1;
    put_entry(p, d, position);
    // Each interface's own class, subclass and protocol, as the kernel's
    // server sends them. An interface the row knows nothing of (a record
    // alone, or the one entry written for a device without a configuration)
    // repeats the device's class triple.
    unsigned char *q = p + kDeviceEntrySize;
    for (uint8_t i = 0; i < ifaces; i++, q += kInterfaceEntrySize) {
        if (known && i < known->count) {
            memcpy(q, known->cls[i], 3);
        } else {
            q[0] = d.bDeviceClass;
            q[1] = d.bDeviceSubClass;
            q[2] = d.bDeviceProtocol;
        }
        q[3] = 0;
    }
    return 0;
}

int put_devlist(wire_out &w, const usbip_device *devices, const device_interfaces *ifaces,
                int count) {
    unsigned char *p = reserve(w, kOpHeaderSize + 4);
    if (!p) return -1;
    put_header(p, kOpRepDevlist, 0);
    put32(p + kOpHeaderSize, static_cast<uint32_t>(count));
    for (int i = 0; i < count; i++)
        if (put_device(w, devices[i], ifaces ? &ifaces[i] : nullptr,
                       static_cast<uint32_t>(i) + 1) != 0)
            return -1;
    return 0;
}

// `first_iface` is the device's first interface entry, null when it has none.
void decode_entry(const unsigned char *e, const unsigned char *first_iface, usbip_device *d) {
    memset(d, 0, sizeof *d);
    // copy_text stops at the first NUL and never reads past width-1 bytes, so
    // a field without any NUL stays within its own bytes.
    copy_text(d->path, sizeof d->path, reinterpret_cast<const char *>(e + kEntryPath));
    copy_text(d->busid, sizeof d->busid, reinterpret_cast<const char *>(e + kEntryBusid));
    d->speed = static_cast<int32_t>(get32(e + kEntrySpeed));
    d->idVendor = get16(e + kEntryVendor);
    d->idProduct = get16(e + kEntryProduct);
    d->bcdDevice = get16(e + kEntryBcdDevice);
    d->bDeviceClass = e[kEntryClass];
    d->bDeviceSubClass = e[kEntrySubClass];
    d->bDeviceProtocol = e[kEntryProtocol];
    d->bConfigurationValue = e[kEntryConfigValue];
    d->bNumConfigurations = e[kEntryNumConfigs];
    d->bNumInterfaces = e[kEntryNumInterfaces];
    copy_text(d->speed_name, sizeof d->speed_name, wire_speed_name(get32(e + kEntrySpeed)));
    // A device of class 0 is named by its first interface, exactly as the
    // local side names it, so that it lists alike locally and remotely.
    const char *class_name = d->bDeviceClass != 0
                                 ? wire_class_name(d->bDeviceClass)
                                 : local_class_name(first_iface ? first_iface[0] : 0);
    copy_text(d->class_name, sizeof d->class_name, class_name);
    snprintf(d->vendor, sizeof d->vendor, "Vendor_0x%04x", d->idVendor);
    snprintf(d->product, sizeof d->product, "Product_0x%04x", d->idProduct);
}

// The entries of a device list, read in large buffered receives: each asks
// for everything the reply is known to hold still (every entry not yet seen
// counted without interface entries), so that no byte past the reply is
// taken, however many entries are queued. Entries are decoded as they
// complete, so a cut reply leaves the complete ones counted; entries past
// `max` are read and dropped.
int recv_devlist_entries(usbip_conn *conn, uint32_t n, usbip_device *out, int max, int *count) {
    constexpr size_t kWindow = 16384;
    static_assert(kWindow >= kMaxRecord);
    unsigned char buf[kWindow];
    size_t have = 0;     // bytes in buf, from the start of entry `done`
    uint64_t known = 0;  // bytes of the reply known to follow buf's start
    uint32_t done = 0;
    while (done < n) {
        // Complete the entries that are in; `known` grows by the interface
        // entries of each entry whose head is seen.
        size_t at = 0;
        known = 0;
        uint32_t i = done;
        for (; i < n; i++) {
            if (have - at < kDeviceEntrySize) break;
            const size_t size =
                kDeviceEntrySize + buf[at + kEntryNumInterfaces] * kInterfaceEntrySize;
            if (have - at < size) break;
            if (i < static_cast<uint32_t>(max)) {
                decode_entry(buf + at,
                             size > kDeviceEntrySize ? buf + at + kDeviceEntrySize : nullptr,
                             &out[i]);
                ++*count;
            }
            at += size;
        }
        done = i;
        if (done == n) break;
        memmove(buf, buf + at, have - at);
        have -= at;
        known = have >= kDeviceEntrySize
                    ? kDeviceEntrySize + buf[kEntryNumInterfaces] * kInterfaceEntrySize
                    : kDeviceEntrySize;
        known += static_cast<uint64_t>(n - done - 1) * kDeviceEntrySize;
        const size_t room = sizeof buf - have;
        const size_t want = static_cast<size_t>(known - have < room ? known - have : room);
        const ssize_t got = conn_recv(conn, buf + have, 1, want);
        if (got < 0) return -1;
        have += static_cast<size_t>(got);
    }
    return 0;
}

// The OP_REP_DEVLIST header and device count. 0, or -1 with the reason.
int recv_devlist_head(usbip_conn *conn, uint32_t *n) {
    uint16_t code = 0;
    uint32_t status = 0;
    if (recv_op_header(conn, &code, &status) != 0) return -1;
    if (code != kOpRepDevlist || status != 0) {
        usbip_set_last_error("DEVLIST reply error code: 0x%04x status: %u", code, status);
        return -1;
    }
    unsigned char word[4];
    if (usbip_conn_recv_all(conn, word, sizeof word) != 0) return -1;
    *n = get32(word);
    return 0;
}

}  // namespace

const char *wire_speed_name(uint32_t speed) {
    switch (speed) {
        case 1: return "low";
        case 2: return "full";
        case 3: return "high";
        case 4: return "wireless";
        case 5: return "super";
        default: return "unknown";
    }
}

const char *wire_class_name(int cls) {
    const char *name = common_class_name(cls);
    return name ? name : "vendor-specific";
}

int recv_op_header(usbip_conn *conn, uint16_t *code, uint32_t *status) {
    unsigned char h[kOpHeaderSize];
    if (usbip_conn_recv_all(conn, h, sizeof h) != 0) return -1;
    if (code) *code = get16(h + 2);
    if (status) *status = get32(h + 4);
    return 0;
}

int send_op_rep_import_header(usbip_conn *conn, uint32_t status) {
    unsigned char h[kOpHeaderSize];
    put_header(h, kOpRepImport, status);
    return usbip_conn_send_all(conn, h, sizeof h);
}

int send_op_rep_import(usbip_conn *conn, const usbip_device *dev, const device_interfaces *ifaces) {
    if (!dev) return send_op_rep_import_header(conn, kImportNotShared);
    unsigned char chunk[kWriteChunk];
    wire_out w{conn, chunk, sizeof chunk, 0};
    unsigned char *p = reserve(w, kOpHeaderSize);
    put_header(p, kOpRepImport, kImportShared);
    if (put_devlist(w, dev, ifaces, 1) != 0) return -1;
    return flush(w);
}

int send_op_rep_devlist_rows(usbip_conn *conn, const usbip_device *devices,
                             const device_interfaces *ifaces, int count) {
    unsigned char chunk[kWriteChunk];
    wire_out w{conn, chunk, sizeof chunk, 0};
    if (put_devlist(w, devices, ifaces, count) != 0) return -1;
    return flush(w);
}

size_t devlist_rows_size(const usbip_device *devices, int count) {
    size_t n = kOpHeaderSize + 4;
    for (int i = 0; i < count; i++)
        n += kDeviceEntrySize + at_least_one(devices[i].bNumInterfaces) * kInterfaceEntrySize;
    return n;
}

void encode_devlist_rows(unsigned char *out, size_t size, const usbip_device *devices,
                         const device_interfaces *ifaces, int count) {
    wire_out w{nullptr, out, size, 0};
    (void)put_devlist(w, devices, ifaces, count);  // sized to fit: nothing is flushed
}

int send_op_rep_import_device(usbip_conn *conn, const usbip_device *dev) {
    unsigned char b[kOpHeaderSize + kDeviceEntrySize];
    put_header(b, kOpRepImport, kImportShared);
    put_entry(b + kOpHeaderSize, *dev, 1);
    return usbip_conn_send_all(conn, b, sizeof b);
}

extern "C" {

USBIP_API int usbip_send_op_req_devlist(usbip_conn *conn) {
    if (!conn) {
        usbip_set_last_error("usbip_send_op_req_devlist: null connection");
        return -1;
    }
    unsigned char h[kOpHeaderSize];
    put_header(h, kOpReqDevlist, 0);
    return usbip_conn_send_all(conn, h, sizeof h);
}

USBIP_API int usbip_recv_op_req_devlist(usbip_conn *conn) {
    if (!conn) {
        usbip_set_last_error("usbip_recv_op_req_devlist: null connection");
        return -1;
    }
    uint16_t code = 0;
    if (recv_op_header(conn, &code, nullptr) != 0) return -1;
    if (code != kOpReqDevlist) {
        usbip_set_last_error("Unexpected command opcode: 0x%04x (expected 0x%04x)", code,
                             kOpReqDevlist);
        return -1;
    }
    return 0;
}

USBIP_API int usbip_send_op_rep_devlist(usbip_conn *conn, const usbip_device *devices, int count) {
    if (!conn || count < 0 || (count > 0 && !devices)) {
        usbip_set_last_error("usbip_send_op_rep_devlist: invalid arguments");
        return -1;
    }
    // A host's records carry no interfaces: their entries repeat the device's
    // class triple.
    return send_op_rep_devlist_rows(conn, devices, nullptr, count);
}

USBIP_API int usbip_recv_op_rep_devlist(usbip_conn *conn, usbip_device *out, int max, int *count) {
    if (!conn || !count || max < 0 || (max > 0 && !out)) {
        usbip_set_last_error("usbip_recv_op_rep_devlist: invalid arguments");
        return -1;
    }
    uint32_t n = 0;
    if (recv_devlist_head(conn, &n) != 0) return -1;
    *count = 0;
    return recv_devlist_entries(conn, n, out, max, count);
}

}  // extern "C"

// ---- raw entries and the client's side of an import ----

size_t wire_device_interfaces_size(const wire_device &d) {
    return static_cast<size_t>(d.entry[kEntryNumInterfaces]) * kInterfaceEntrySize;
}

uint32_t wire_entry_devid(const unsigned char *entry) {
    return (get32(entry + kEntryBusnum) << 16) | (get32(entry + kEntryDevnum) & 0xffff);
}

void wire_entry_decode(const unsigned char *entry, usbip_device *out,
                       const unsigned char *first_iface) {
    decode_entry(entry, first_iface, out);
}

int recv_devlist_raw(usbip_conn *conn, wire_device *rows, int max, int *count) {
    *count = 0;
    uint32_t n = 0;
    if (recv_devlist_head(conn, &n) != 0) return -1;
    wire_device spare;
    for (uint32_t i = 0; i < n; i++) {
        wire_device &d = i < static_cast<uint32_t>(max) ? rows[i] : spare;
        if (usbip_conn_recv_all(conn, d.entry, sizeof d.entry) != 0) return -1;
        const size_t size = wire_device_interfaces_size(d);
        if (size > 0 && usbip_conn_recv_all(conn, d.interfaces, size) != 0) return -1;
        if (&d != &spare) ++*count;
    }
    return 0;
}

int send_devlist_raw(usbip_conn *conn, const wire_device *rows, int count) {
    unsigned char chunk[kWriteChunk];
    wire_out w{conn, chunk, sizeof chunk, 0};
    unsigned char *p = reserve(w, kOpHeaderSize + 4);
    put_header(p, kOpRepDevlist, 0);
    put32(p + kOpHeaderSize, static_cast<uint32_t>(count));
    for (int i = 0; i < count; i++) {
        const size_t size = wire_device_interfaces_size(rows[i]);
        unsigned char *q = reserve(w, kDeviceEntrySize + size);
        if (!q) return -1;
        memcpy(q, rows[i].entry, kDeviceEntrySize);
        memcpy(q + kDeviceEntrySize, rows[i].interfaces, size);
    }
    return flush(w);
}

int send_devlist_failure(usbip_conn *conn, uint32_t status) {
    unsigned char h[kOpHeaderSize];
    put_header(h, kOpRepDevlist, status);
    return usbip_conn_send_all(conn, h, sizeof h);
}

int send_op_req_import(usbip_conn *conn, const char *busid) {
    unsigned char b[kOpHeaderSize + kBusidFieldSize];
    memset(b, 0, sizeof b);
    put_header(b, kOpReqImport, 0);
    memcpy(b + kOpHeaderSize, busid, strnlen(busid, kBusidFieldSize - 1));
    return usbip_conn_send_all(conn, b, sizeof b);
}

import_answer recv_op_rep_import(usbip_conn *conn, unsigned char *entry, uint32_t *status) {
    uint16_t code = 0;
    *status = 0;
    if (recv_op_header(conn, &code, status) != 0) return import_answer::broken;
    if (code != kOpRepImport) {
        usbip_set_last_error("Unexpected reply to the import request: 0x%04x", code);
        return import_answer::broken;
    }
    if (*status != 0) return import_answer::refused;
    if (usbip_conn_recv_all(conn, entry, kDeviceEntrySize) != 0) return import_answer::broken;
    // A server without traffic answers with a device list (its header, then
    // the count) where the entry's path would begin.
    if (get16(entry) == kVersion && get16(entry + 2) == kOpRepDevlist)
        return import_answer::probe_only;
    return import_answer::ok;
}

const char *import_status_text(uint32_t status) {
    switch (status) {
        case kImportNotShared: return "the server does not share it";
        case kImportBusy: return "busy: another client has imported it";
        case kImportDeviceError: return "the server could not open or claim it";
        case kImportNoDevice: return "no such device";
        default: return "the server refused the request";
    }
}
