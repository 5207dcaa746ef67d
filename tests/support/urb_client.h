// A small USB/IP client for tests: the import request and the URB stream
// that follows, with its own encoder and decoder of the kernel's wire format
// (written from the protocol's description, not from the library's codec),
// over a connection record (plain, or with the library's client TLS and
// password handshake in place). Every read has a deadline.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "usbip.h"

using urb_bytes = std::vector<uint8_t>;

struct urb_iso {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actual = 0;
    int32_t status = 0;
};

// One command as the client sends it.
struct urb_request {
    uint8_t endpoint = 0;  // address: 0x80 for IN; 0 or 0x80 for control
    uint32_t length = 0;   // transfer_buffer_length (OUT: data.size() unless set)
    urb_bytes data;        // OUT data (the whole buffer for isochronous OUT)
    uint8_t setup[8] = {};
    uint32_t flags = 0;
    int32_t packets = -1;  // number_of_packets; -1 (0xffffffff) outside isochronous
    std::vector<urb_iso> iso;
    int32_t interval = 0;
};

// One reply as the client reads it.
struct urb_reply {
    uint32_t command = 0;  // 3 RET_SUBMIT, 4 RET_UNLINK
    uint32_t seqnum = 0;
    uint32_t devid = 0, direction = 0, ep = 0;
    int32_t status = 0;
    uint32_t actual = 0;
    int32_t start_frame = 0;
    int32_t packets = 0;
    int32_t errors = 0;
    urb_bytes data;
    std::vector<urb_iso> iso;
    urb_bytes padding;  // the 8 (RET_SUBMIT) or 24 (RET_UNLINK) trailing bytes
};

// Wire pieces, big-endian, for tests that write their own bytes.
urb_bytes urb_submit_bytes(uint32_t seqnum, uint32_t devid, const urb_request &r);
urb_bytes urb_unlink_bytes(uint32_t seqnum, uint32_t devid, uint32_t victim);
// OP_REQ_IMPORT for a bus id.
urb_bytes import_request_bytes(const std::string &busid);

// Setup packets.
void urb_setup(uint8_t *out, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
               uint16_t length);

struct urb_client {
    usbip_conn conn;
    uint32_t devid = 0;
    uint32_t next_seqnum = 1;
    int timeout_ms = 5000;
    // What the client asked for, by sequence number, to read the replies.
    struct sent {
        bool in;
        bool iso;
    };
    std::map<uint32_t, sent> pending;

    // Takes the connected socket (`fd`, already past TLS and the password
    // handshake when `c` is given instead).
    explicit urb_client(int fd);
    explicit urb_client(const usbip_conn &c);
    ~urb_client();
    urb_client(const urb_client &) = delete;
    urb_client &operator=(const urb_client &) = delete;

    // Sends OP_REQ_IMPORT and reads the answer: its status, and on status 0
    // the 312-byte record (whose bus and device numbers make `devid`).
    // -1 when the answer is cut or not an import answer.
    int import(const std::string &busid, urb_bytes *record = nullptr);

    bool send_raw(const urb_bytes &b);
    // Sends a command; its sequence number, or 0 when the write failed.
    uint32_t submit(const urb_request &r);
    uint32_t unlink(uint32_t victim);
    // Reads the next reply within timeout_ms; false when none came whole.
    bool read(urb_reply *out);
    // submit, then read; the reply must answer it.
    bool call(const urb_request &r, urb_reply *out);

    // Convenience requests.
    bool control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                 const urb_bytes &out_data, uint16_t in_length, urb_reply *reply);
    bool bulk_out(uint8_t endpoint, const urb_bytes &data, urb_reply *reply);
    bool bulk_in(uint8_t endpoint, uint32_t length, urb_reply *reply);

    // True when the server closed the connection within timeout_ms (anything
    // that arrives first is read and dropped).
    bool closed_by_peer(int timeout_ms);
};
