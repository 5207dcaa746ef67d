/*
 * Encodes USB/IP requests, sends them over a connection record and decodes the replies. A client
 * first imports a device, which sets the devid that later commands carry, then submits or unlinks
 * transfers under rising sequence numbers. submit notes each request's direction and kind in
 * pending, and read looks them up there to know which bytes follow the reply header. Sends and
 * reads set a fresh deadline from timeout_ms. After a failed read the position in the stream is no
 * longer known, so the connection is of no further use for replies.
 */
#include "urb_client.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

void be32(urb_bytes &v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

uint32_t rd32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A positive packet count is enough, so a test can announce packets without supplying descriptors.
bool is_iso(const urb_request &r) { return !r.iso.empty() || r.packets > 0; }

}  // namespace

urb_bytes urb_submit_bytes(uint32_t seqnum, uint32_t devid, const urb_request &r) {
    const bool in = (r.endpoint & 0x80) != 0;
    urb_bytes b;
    be32(b, 1);
    be32(b, seqnum);
    be32(b, devid);
    be32(b, in ? 1 : 0);
    be32(b, r.endpoint & 0x0f);
    be32(b, r.flags);
    // An explicit length wins even for OUT, so a test can announce a size that differs from the
    // data it sends.
    const uint32_t length =
        r.length != 0 ? r.length : static_cast<uint32_t>(in ? 0 : r.data.size());
    be32(b, length);
    be32(b, 0);  // start_frame
    // An isochronous request that leaves packets at -1 gets the number of its descriptors; any
    // other request sends packets as it stands, -1 becoming 0xffffffff.
    be32(b, static_cast<uint32_t>(is_iso(r) && r.packets < 0 ? static_cast<int32_t>(r.iso.size())
                                                             : r.packets));
    be32(b, static_cast<uint32_t>(r.interval));
    b.insert(b.end(), r.setup, r.setup + 8);
    if (!in) b.insert(b.end(), r.data.begin(), r.data.end());
    for (const urb_iso &p : r.iso) {
        be32(b, p.offset);
        be32(b, p.length);
        be32(b, p.actual);
        be32(b, static_cast<uint32_t>(p.status));
    }
    return b;
}

urb_bytes urb_unlink_bytes(uint32_t seqnum, uint32_t devid, uint32_t victim) {
    urb_bytes b;
    be32(b, 2);
    be32(b, seqnum);
    be32(b, devid);
    be32(b, 0);
    be32(b, 0);
    be32(b, victim);
    // The six words fill 24 bytes; zeros bring the command to the 48 bytes that each header in
    // this stream takes.
    b.resize(48, 0);
    return b;
}

urb_bytes import_request_bytes(const std::string &busid) {
    urb_bytes b = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
    urb_bytes id(32, 0);
    // The field is always 32 bytes: a shorter id is padded with zeros, a longer one is cut and
    // then has no terminating zero.
    memcpy(id.data(), busid.data(), busid.size() < 32 ? busid.size() : 32);
    b.insert(b.end(), id.begin(), id.end());
    return b;
}

void urb_setup(uint8_t *out, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
               uint16_t length) {
    // Setup packets are little-endian, unlike the big-endian header around them: a value of 0x0100
    // goes out as 00 01.
    const uint8_t s[8] = {type,
                          request,
                          static_cast<uint8_t>(value),
                          static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(index),
                          static_cast<uint8_t>(index >> 8),
                          static_cast<uint8_t>(length),
                          static_cast<uint8_t>(length >> 8)};
    memcpy(out, s, 8);
}

urb_client::urb_client(int fd) {
    memset(&conn, 0, sizeof conn);
    conn.fd = fd;
}

// The record is copied and the destructor closes the copy, so the caller must not close its own as
// well.
urb_client::urb_client(const usbip_conn &c) : conn(c) {}

urb_client::~urb_client() {
    // Gives the close one second of its own, since the deadline left by the last call may already
    // have passed.
    conn.deadline_ms = mono_ms() + 1000;
    usbip_conn_close(&conn);
}

bool urb_client::send_raw(const urb_bytes &b) {
    conn.deadline_ms = mono_ms() + timeout_ms;
    return usbip_conn_send_all(&conn, b.data(), b.size()) == 0;
}

int urb_client::import(const std::string &busid, urb_bytes *record) {
    if (!send_raw(import_request_bytes(busid))) return -1;
    conn.deadline_ms = mono_ms() + timeout_ms;
    uint8_t h[8];
    if (usbip_conn_recv_all(&conn, h, sizeof h) != 0) return -1;
    if (h[0] != 0x01 || h[1] != 0x11 || h[2] != 0x00 || h[3] != 0x03) return -1;
    const uint32_t status = rd32(h + 4);
    // A refusal carries no device record, so reading on here would wait for bytes that never come.
    if (status != 0) return static_cast<int>(status);
    urb_bytes r(312);
    if (usbip_conn_recv_all(&conn, r.data(), r.size()) != 0) return -1;
    // The path (256 bytes) and bus id (32) come first, so the bus number is at 288 and the device
    // number at 292. Bus 1, device 2 gives 0x00010002.
    devid = (rd32(r.data() + 288) << 16) | (rd32(r.data() + 292) & 0xffff);
    if (record) *record = r;
    return 0;
}

uint32_t urb_client::submit(const urb_request &r) {
    const uint32_t seq = next_seqnum++;
    // Noted under the number about to be sent, because read cannot tell from the reply alone
    // whether data or descriptors follow.
    pending[seq] = sent{(r.endpoint & 0x80) != 0, is_iso(r)};
    return send_raw(urb_submit_bytes(seq, devid, r)) ? seq : 0;
}

// Nothing goes into pending: the reply to an unlink is known by its command and has no payload.
uint32_t urb_client::unlink(uint32_t victim) {
    const uint32_t seq = next_seqnum++;
    return send_raw(urb_unlink_bytes(seq, devid, victim)) ? seq : 0;
}

bool urb_client::read(urb_reply *out) {
    conn.deadline_ms = mono_ms() + timeout_ms;
    uint8_t h[48];
    if (usbip_conn_recv_all(&conn, h, sizeof h) != 0) return false;
    urb_reply r;
    r.command = rd32(h);
    r.seqnum = rd32(h + 4);
    r.devid = rd32(h + 8);
    r.direction = rd32(h + 12);
    r.ep = rd32(h + 16);
    r.status = static_cast<int32_t>(rd32(h + 20));
    if (r.command == 4) {
        r.padding.assign(h + 24, h + 48);
        *out = r;
        return true;
    }
    if (r.command != 3) return false;
    r.actual = rd32(h + 24);
    r.start_frame = static_cast<int32_t>(rd32(h + 28));
    r.packets = static_cast<int32_t>(rd32(h + 32));
    r.errors = static_cast<int32_t>(rd32(h + 36));
    r.padding.assign(h + 40, h + 48);
    auto it = pending.find(r.seqnum);
    // A reply to an unknown number is taken to have no payload, so whatever did follow it would be
    // read as the next header.
    const sent what = it != pending.end() ? it->second : sent{false, false};
    if (it != pending.end()) pending.erase(it);
    // For OUT, actual only counts the bytes the device took; no data follows.
    if (what.in && r.actual > 0) {
        // The size comes from the wire, so it is bounded before memory is set aside for it.
        if (r.actual > 64u * 1024 * 1024) return false;
        r.data.resize(r.actual);
        if (usbip_conn_recv_all(&conn, r.data.data(), r.data.size()) != 0) return false;
    }
    if (what.iso && r.packets > 0) {
        if (r.packets > 1024) return false;
        // Each descriptor is four words, so 3 packets take 48 bytes. They follow the data.
        urb_bytes d(16 * static_cast<size_t>(r.packets));
        if (usbip_conn_recv_all(&conn, d.data(), d.size()) != 0) return false;
        for (int i = 0; i < r.packets; i++) {
            const uint8_t *p = d.data() + 16 * i;
            r.iso.push_back(
                {rd32(p), rd32(p + 4), rd32(p + 8), static_cast<int32_t>(rd32(p + 12))});
        }
    }
    *out = r;
    return true;
}

bool urb_client::call(const urb_request &r, urb_reply *out) {
    const uint32_t seq = submit(r);
    // The very next reply has to be the answer, so no other request may be outstanding when this
    // is called.
    if (seq == 0 || !read(out)) return false;
    return out->command == 3 && out->seqnum == seq;
}

bool urb_client::control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                         const urb_bytes &out_data, uint16_t in_length, urb_reply *reply) {
    urb_request r;
    const bool in = (type & 0x80) != 0;
    r.endpoint = in ? 0x80 : 0x00;
    r.data = out_data;
    // The same length goes into the header here and into the setup packet below.
    r.length = in ? in_length : static_cast<uint32_t>(out_data.size());
    urb_setup(r.setup, type, request, value, index,
              in ? in_length : static_cast<uint16_t>(out_data.size()));
    return call(r, reply);
}

bool urb_client::bulk_out(uint8_t endpoint, const urb_bytes &data, urb_reply *reply) {
    urb_request r;
    r.endpoint = endpoint;
    r.data = data;
    return call(r, reply);
}

// The endpoint must come with bit 0x80 set, as the direction is taken from that bit alone.
bool urb_client::bulk_in(uint8_t endpoint, uint32_t length, urb_reply *reply) {
    urb_request r;
    r.endpoint = endpoint;
    r.length = length;
    return call(r, reply);
}

bool urb_client::closed_by_peer(int wait_ms) {
    const int64_t until = mono_ms() + wait_ms;
    uint8_t buf[4096];
    for (;;) {
        int64_t left = until - mono_ms();
        if (left <= 0) return false;
        // With TLS, bytes may already sit decrypted inside the library where poll on the socket
        // would not see them, so the read goes through the connection.
        if (conn.tls_active) {
            conn.deadline_ms = mono_ms() + left;
            // A TLS read fails at the close notification or the end of the
            // stream, and at the deadline, which the remaining time tells.
            if (usbip_conn_recv_all(&conn, buf, 1) != 0) return until - mono_ms() > 0;
            continue;
        }
        struct pollfd p = {conn.fd, POLLIN, 0};
        // A time-out or a signal goes back to the top, where the remaining time decides.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}
