// The bytes of the protocols as a hand-written peer writes them, built here
// independently of the library's encoders: USB/IP message headers and device
// entries, the password handshake's response, and the relay's lines. Nothing
// here needs the test framework, so fuzz targets and benchmarks use it too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// Big-endian numbers, appended or read.
void put_be16(bytes &v, uint16_t x);
void put_be32(bytes &v, uint32_t x);
uint16_t get_be16(const uint8_t *p);
uint32_t get_be32(const uint8_t *p);

// The bytes as text, and as lower-case hexadecimal.
std::string text(const bytes &b);
std::string hex(const bytes &b);

// `a` followed by `b`.
bytes cat(bytes a, const bytes &b);

// `s` in a field of `width` bytes: cut to the width, or padded with NULs.
bytes text_field(const std::string &s, size_t width);

// The 8-byte header of a USB/IP message: version, code, status.
bytes wire_header(uint16_t code, uint32_t status = 0, uint16_t version = 0x0111);

// A device entry as it appears on the wire, field by field.
struct wire_dev {
    std::string path = "/sys/bus/usb/devices/1-1";
    std::string busid = "1-1";
    uint32_t busnum = 1, devnum = 1, speed = 3;
    uint16_t vid = 0x1234, pid = 0x5678, bcd = 0x0100;
    uint8_t cls = 0, sub = 0, proto = 0, cfg = 1, ncfg = 1, nifs = 1;
    uint8_t iface_fill = 0xaa;  // what the peer puts in its interface entries
    // When not empty: class, subclass and protocol of each interface entry
    // (nifs of them), each followed by a zero byte.
    std::vector<std::array<uint8_t, 3>> triples{};
};

// The entry (312 bytes) and its `nifs` interface entries (4 bytes each):
// `triples` when given, else with `triple` set the device's class triple (as
// the library writes an entry it knows no interfaces of), else iface_fill.
bytes wire_entry(const wire_dev &d, bool triple = false);

// A device-list reply: its header, `count`, then the entries as given.
bytes wire_devlist(uint32_t count, const std::vector<bytes> &entries);

// SHA-256 straight from mbedTLS, so that expected digests do not come from
// the code under test; empty if mbedTLS fails.
bytes sha256_of(const void *data, size_t len);

// What a client with `password` answers to a 32-byte challenge: SHA-256 over
// the challenge and the 64 hexadecimal characters of the password's digest.
bytes reference_response(const uint8_t *challenge, const std::string &password);

// The code of a relay's "CODE <code>\n" line (six characters); "" for any
// other line.
std::string code_of(const std::string &line);

// The ticket of a relay's "DISPATCH <ticket>\n" line; "" for any other line.
std::string ticket_of(const std::string &line);
