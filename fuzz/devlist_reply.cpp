// The client's decoder of OP_REP_DEVLIST (usbip_recv_op_rep_devlist) on bytes
// from a peer socket, and the request check of usbip_recv_op_req_devlist.
//
// Input: one selector byte, then the peer's bytes. Selector bit 7 picks the
// request check; otherwise selector % 72 is the `max` of the decoder (the
// client queries use 64). The framing is walked independently here, so that
// the result, the decoded count and the bytes left unread can be checked.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "client_internal.h"
#include "fuzz_io.h"
#include "usbip.h"

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kEntry = 312;
constexpr int kMaxOut = 72;

void check_request(const uint8_t *m, size_t len) {
    fuzz::socket_pair sp;
    len = sp.feed_and_end(m, len);
    usbip_conn conn = conn_over(sp.take_test());
    const int r = usbip_recv_op_req_devlist(&conn);
    const bool whole = len >= kHeader;
    FUZZ_CHECK((r == 0) == (whole && get_be16(m + 2) == 0x8005));
    // Exactly the header is consumed, whatever its code.
    if (whole) FUZZ_CHECK(fuzz::read_pending(conn.fd).size() == len - kHeader);
    usbip_conn_close(&conn);
}

void check_reply(const uint8_t *m, size_t len, int max) {
    fuzz::socket_pair sp;
    len = sp.feed_and_end(m, len);
    usbip_conn conn = conn_over(sp.take_test());

    static usbip_device out[kMaxOut];
    int count = -7;
    const int r = usbip_recv_op_rep_devlist(&conn, out, max, &count);
    const std::string rest = fuzz::read_pending(conn.fd);
    usbip_conn_close(&conn);

    if (len < kHeader) {
        FUZZ_CHECK(r == -1 && count == -7);
        return;
    }
    if (get_be16(m + 2) != 0x0005 || get_be32(m + 4) != 0) {
        // Rejected on the header alone: the count is never read.
        FUZZ_CHECK(r == -1 && count == -7);
        FUZZ_CHECK(rest.size() == len - kHeader);
        return;
    }
    if (len < kHeader + 4) {
        FUZZ_CHECK(r == -1 && count == -7);
        return;
    }
    const uint32_t n = get_be32(m + kHeader);
    std::vector<size_t> entries;  // offsets of the complete device records
    size_t pos = kHeader + 4;
    while (entries.size() < n) {
        if (pos + kEntry > len) break;
        const size_t next = pos + kEntry + size_t{m[pos + 311]} * 4;
        if (next > len) break;
        entries.push_back(pos);
        pos = next;
    }
    const int expect_count = static_cast<int>(std::min<size_t>(entries.size(), max));
    if (entries.size() == n) {
        FUZZ_CHECK(r == 0);
        FUZZ_CHECK(rest.size() == len - pos);  // the stream stays in step
    } else {
        FUZZ_CHECK(r == -1);
    }
    FUZZ_CHECK(count == expect_count);

    for (int i = 0; i < count; i++) {
        const usbip_device &d = out[i];
        const uint8_t *e = m + entries[static_cast<size_t>(i)];
        FUZZ_CHECK(fuzz::device_texts_terminated(d));
        FUZZ_CHECK(strlen(d.path) == strnlen(reinterpret_cast<const char *>(e), 255));
        FUZZ_CHECK(memcmp(d.path, e, strlen(d.path)) == 0);
        FUZZ_CHECK(strlen(d.busid) == strnlen(reinterpret_cast<const char *>(e + 256), 31));
        FUZZ_CHECK(memcmp(d.busid, e + 256, strlen(d.busid)) == 0);
        FUZZ_CHECK(static_cast<uint32_t>(d.speed) == get_be32(e + 296));
        FUZZ_CHECK(d.idVendor == get_be16(e + 300) && d.idProduct == get_be16(e + 302));
        FUZZ_CHECK(d.bcdDevice == get_be16(e + 304) && d.bDeviceClass == e[306]);
        FUZZ_CHECK(d.bNumInterfaces == e[311]);
    }
    // What a client query does with the records next: peer texts into JSON.
    if (count > 0) {
        const char *json = format_devices_json(out, count);
        const size_t jl = strlen(json);
        FUZZ_CHECK(jl >= 2 && json[0] == '[' && json[jl - 1] == ']');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    if (sel & 0x80)
        check_request(data + 1, size - 1);
    else
        check_reply(data + 1, size - 1, sel % kMaxOut);
    return 0;
}
