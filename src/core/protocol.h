// USB/IP message pieces that the server's connection handler and the tests
// use beyond the four exported device-list functions (usbip_protocol).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "usbip.h"

struct device_interfaces;  // enum.h

constexpr uint16_t kOpReqDevlist = 0x8005;
constexpr uint16_t kOpRepDevlist = 0x0005;
constexpr uint16_t kOpReqImport = 0x8003;
constexpr uint16_t kOpRepImport = 0x0003;

constexpr uint32_t kImportShared = 0;
constexpr uint32_t kImportNotShared = 1;
// With traffic on: already imported by another connection, and the device
// could not be opened or claimed (the statuses the Linux tools know).
constexpr uint32_t kImportBusy = 2;
constexpr uint32_t kImportDeviceError = 3;

constexpr size_t kOpHeaderSize = 8;
constexpr size_t kBusidFieldSize = 32;    // OP_REQ_IMPORT's bus id
constexpr size_t kDeviceEntrySize = 312;  // one device entry of OP_REP_DEVLIST
constexpr size_t kInterfaceEntrySize = 4;

// Where each field of a device entry starts, as the kernel's USB/IP protocol
// document tables them; integers are big-endian. Encoder and decoder both
// name fields by these.
constexpr size_t kEntryPath = 0;      // 256 bytes, NUL-padded text
constexpr size_t kEntryBusid = 256;   // 32 bytes, NUL-padded text
constexpr size_t kEntryBusnum = 288;  // 4 bytes
constexpr size_t kEntryDevnum = 292;  // 4 bytes
constexpr size_t kEntrySpeed = 296;   // 4 bytes, the protocol's speed codes
constexpr size_t kEntryVendor = 300;  // 2 bytes each: idVendor, idProduct, bcdDevice
constexpr size_t kEntryProduct = 302;
constexpr size_t kEntryBcdDevice = 304;
constexpr size_t kEntryClass = 306;  // 1 byte each from here
constexpr size_t kEntrySubClass = 307;
constexpr size_t kEntryProtocol = 308;
constexpr size_t kEntryConfigValue = 309;
constexpr size_t kEntryNumConfigs = 310;
constexpr size_t kEntryNumInterfaces = 311;  // the interface entries that follow
constexpr size_t kEntryPathSize = kEntryBusid - kEntryPath;
constexpr size_t kEntryBusidSize = kEntryBusnum - kEntryBusid;
static_assert(kEntryNumInterfaces + 1 == kDeviceEntrySize);

// Reads one 8-byte message header and hands back its code and, when `status`
// is not null, its status; the version is not examined. 0, or -1 when the
// read fails (the read has written the reason).
int recv_op_header(usbip_conn *conn, uint16_t *code, uint32_t *status);

// Writes the 8-byte OP_REP_IMPORT header: 01 11 00 03 and the status. 0 or -1.
int send_op_rep_import_header(usbip_conn *conn, uint32_t status);

// Writes a whole OP_REP_IMPORT answer in as few writes as it takes: for a
// shared device (dev not null) the status-0 header followed by a one-device
// OP_REP_DEVLIST; otherwise the status-1 header alone. `dev` is a local
// record, `ifaces` its interfaces (null: entries repeat the device's class
// triple). 0 or -1.
int send_op_rep_import(usbip_conn *conn, const usbip_device *dev,
                       const device_interfaces *ifaces = nullptr);

// OP_REP_DEVLIST of `count` local rows, each interface entry carrying that
// interface's class, subclass and protocol from `ifaces` (parallel to
// `devices`; null for none, as usbip_send_op_rep_devlist writes it). The
// arguments are the caller's to check. 0 or -1.
int send_op_rep_devlist_rows(usbip_conn *conn, const usbip_device *devices,
                             const device_interfaces *ifaces, int count);

// The same message encoded into memory once, for a server that sends it to
// many clients: its size for `count` rows, and the bytes, written into `out`
// of exactly that size.
size_t devlist_rows_size(const usbip_device *devices, int count);
void encode_devlist_rows(unsigned char *out, size_t size, const usbip_device *devices,
                         const device_interfaces *ifaces, int count);

// Names that a record decoded from the wire carries: the speed in the
// protocol's numbering (1 low, 2 full, 3 high, 4 wireless, 5 super, else
// "unknown"), and the device class ("vendor-specific" outside the table); a
// class of 0 is named through the first interface entry by the local names.
const char *wire_speed_name(uint32_t speed);
const char *wire_class_name(int cls);

// Writes the import answer that USB/IP clients attach with: the status-0
// header, then the 312-byte device entry of the local record `dev` as device
// 1 (bus 1), without interface entries. 0 or -1.
int send_op_rep_import_device(usbip_conn *conn, const usbip_device *dev);

// ---- the client's side of an import, and entries passed on unchanged ----

// One device entry as it came off the wire, with its interface entries
// (entry[kEntryNumInterfaces] of them), kept whole so that a gateway hands its clients
// exactly what the target sent: paths, bus and device numbers and each
// interface's class triple included.
struct wire_device {
    unsigned char entry[kDeviceEntrySize];
    unsigned char interfaces[255 * kInterfaceEntrySize];
};

// The interface entries' length of a raw entry.
size_t wire_device_interfaces_size(const wire_device &d);
// (busnum << 16) | devnum of a raw entry: the device id of its URB stream.
uint32_t wire_entry_devid(const unsigned char *entry);
// Decodes a raw entry into a record of the protocol's numbering, as
// usbip_recv_op_rep_devlist does; a class-0 device is named by its first
// interface entry when one is given (an import reply has none).
void wire_entry_decode(const unsigned char *entry, usbip_device *out,
                       const unsigned char *first_iface = nullptr);

// Reads an OP_REP_DEVLIST into `rows` (the first `max` kept, every entry
// consumed). 0, or -1 with the reason written.
int recv_devlist_raw(usbip_conn *conn, wire_device *rows, int max, int *count);
// Writes OP_REP_DEVLIST status 0 with these raw entries. 0 or -1.
int send_devlist_raw(usbip_conn *conn, const wire_device *rows, int count);
// Writes an OP_REP_DEVLIST header with a failure status and no count, which
// the Linux tools report as a failed request. 0 or -1.
int send_devlist_failure(usbip_conn *conn, uint32_t status);

// Writes OP_REQ_IMPORT for a bus id (cut to 31 characters). 0 or -1.
int send_op_req_import(usbip_conn *conn, const char *busid);

// What an import request got back.
enum class import_answer {
    ok,          // status 0 and the 312-byte entry: the URB stream follows
    refused,     // a non-zero status (in *status)
    probe_only,  // status 0 and a device list: the server carries no traffic
    broken,      // anything else (the reason written)
};
// Reads an OP_REP_IMPORT. On `ok`, `entry` holds the device entry.
import_answer recv_op_rep_import(usbip_conn *conn, unsigned char *entry, uint32_t *status);
// The reason for an import status, as the Linux tools number them.
const char *import_status_text(uint32_t status);
// Statuses a gateway answers with when it cannot reach its target at all.
constexpr uint32_t kImportNoDevice = 4;
constexpr uint32_t kImportError = 5;
