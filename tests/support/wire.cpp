/*
 * Builds big-endian byte buffers for tests and takes received ones apart. The put functions append
 * to the caller's buffer, and the header, device entry and device list builders stack on them,
 * each returning a new buffer. The hash helpers work out a challenge response, and the last two
 * functions cut the payload from a text line, giving an empty string when its shape is wrong.
 */
#include "wire.h"

#include <mbedtls/sha256.h>

void put_be16(bytes &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

void put_be32(bytes &v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get_be32(const uint8_t *p) {
    // Widened before shifting, since a promoted byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

std::string hex(const bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes text_field(const std::string &s, size_t width) {
    bytes b(s.begin(), s.end());
    // Pads with zeros but also cuts: 40 characters in a width of 32 lose the last 8 and leave no
    // terminating zero.
    b.resize(width, 0);
    return b;
}

bytes wire_header(uint16_t code, uint32_t status, uint16_t version) {
    bytes b;
    put_be16(b, version);
    put_be16(b, code);
    put_be32(b, status);
    return b;
}

// The fixed part is 256 + 32 + 12 + 6 + 6 = 312 bytes, then 4 per interface.
bytes wire_entry(const wire_dev &d, bool triple) {
    bytes b = cat(text_field(d.path, 256), text_field(d.busid, 32));
    put_be32(b, d.busnum);
    put_be32(b, d.devnum);
    put_be32(b, d.speed);
    put_be16(b, d.vid);
    put_be16(b, d.pid);
    put_be16(b, d.bcd);
    for (uint8_t v : {d.cls, d.sub, d.proto, d.cfg, d.ncfg, d.nifs}) b.push_back(v);
    for (int i = 0; i < d.nifs; i++) {
        // Non-empty triples override the flag and must hold at least nifs rows.
        if (!d.triples.empty())
            b = cat(b, {d.triples[i][0], d.triples[i][1], d.triples[i][2], 0});
        else
            b = cat(b, triple ? bytes{d.cls, d.sub, d.proto, 0} : bytes(4, d.iface_fill));
    }
    return b;
}

bytes wire_devlist(uint32_t count, const std::vector<bytes> &entries) {
    bytes b = wire_header(0x0005);
    // Written as given, so it may differ from the number of entries.
    put_be32(b, count);
    for (const bytes &e : entries) b = cat(b, e);
    return b;
}

bytes sha256_of(const void *data, size_t len) {
    bytes out(32);
    // The final 0 selects SHA-256 rather than SHA-224.
    if (mbedtls_sha256_ret(static_cast<const unsigned char *>(data), len, out.data(), 0) != 0)
        return {};
    return out;
}

bytes reference_response(const uint8_t *challenge, const std::string &password) {
    // The digest enters as 64 lowercase hex characters, so the second hash covers 32 + 64 = 96
    // bytes.
    const std::string h = hex(sha256_of(password.data(), password.size()));
    bytes joined(challenge, challenge + 32);
    joined.insert(joined.end(), h.begin(), h.end());
    return sha256_of(joined.data(), joined.size());
}

std::string code_of(const std::string &line) {
    // The length test comes first, which keeps line[11] in range.
    if (line.size() != 12 || line.compare(0, 5, "CODE ") != 0 || line[11] != '\n') return "";
    return line.substr(5, 6);
}

std::string ticket_of(const std::string &line) {
    if (line.size() < 11 || line.compare(0, 9, "DISPATCH ") != 0 || line.back() != '\n') return "";
    // Drops 9 prefix characters and the newline: a 12-character line yields 2.
    return line.substr(9, line.size() - 10);
}
