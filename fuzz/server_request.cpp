// The sharing server's connection handler (usbip_server_handle_client_socket)
// on a client whose bytes come from the input: the handshake reply, the
// request header and an import probe's bus id, TLS off, with a password set
// or unset. The server runs (the handler serves only while it does) and
// shares the devices of a fake USB bus, bus ids 1-1 .. 1-6; run with
// LD_PRELOAD=libumockdev-preload.so.0, or the shared table stays empty.
//
// Input: one selector byte, then the client's bytes.
//   bit 0: the server has the password "secret" (otherwise none); the server
//          is restarted only when this setting changes.
//   bit 1: the harness first runs the library's own client handshake with
//          the right password, so the input starts at the request header;
//          the handler then runs on a thread of its own. Without it the
//          input starts with the handshake reply.
// Whatever the server sends back is checked against the request.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_usb.h"
#include "fuzz_io.h"
#include "internal.h"
#include "protocol.h"
#include "sockets.h"
#include "usbip.h"

namespace {

const char kPassword[] = "secret";

std::unique_ptr<fake_usb_bus> g_bus;
std::vector<std::string> g_shared;
int g_mode = -1;  // the password setting the server now runs with

void init_once() {
    static bool done = false;
    if (done) return;
    done = true;
    g_bus = std::make_unique<fake_usb_bus>(numbered_devices(6));
    FUZZ_CHECK(usbip_init() == 0);
    if (usbip_enum_get_count() == 0)
        fprintf(stderr,
                "server_request: no fake USB bus (LD_PRELOAD=libumockdev-preload.so.0 "
                "missing?); the shared table stays empty\n");
}

void run_server(bool with_password) {
    const int mode = with_password ? 1 : 0;
    if (g_mode == mode) return;
    usbip_server_stop();
    // Any free port; the harness never connects to the listener.
    bool started = false;
    for (int attempt = 0; !started && attempt < 50; attempt++) {
        const int port = free_port();
        started = port > 0 && usbip_server_start(port, with_password ? kPassword : nullptr, 0) == 0;
    }
    FUZZ_CHECK(started);
    g_shared.clear();
    for (int i = 0; i < usbip_enum_get_count(); i++) {
        const usbip_device *d = usbip_enum_get_device(i);
        if (d && usbip_server_share(d->busid) == 0) g_shared.emplace_back(d->busid);
    }
    g_mode = mode;
}

// Checks what the server answered to `req` (the bytes after the handshake),
// reading from the harness's end until the server has closed.
void check_answer(usbip_conn *peer, const uint8_t *req, size_t len) {
    const uint16_t code = len >= 8 ? get_be16(req + 2) : 0;
    if (len >= 8 && code == kOpReqDevlist) {
        static usbip_device out[64];
        int count = 0;
        FUZZ_CHECK(usbip_recv_op_rep_devlist(peer, out, 64, &count) == 0);
        FUZZ_CHECK(count == static_cast<int>(g_shared.size()));
        for (int i = 0; i < count; i++)
            FUZZ_CHECK(g_shared[static_cast<size_t>(i)] == out[i].busid);
    } else if (len >= 8 + kBusidFieldSize && code == kOpReqImport) {
        // At most 31 characters of the field are compared.
        const std::string busid(reinterpret_cast<const char *>(req + 8),
                                strnlen(reinterpret_cast<const char *>(req + 8), 31));
        const bool shared = std::find(g_shared.begin(), g_shared.end(), busid) != g_shared.end();
        uint16_t rcode = 0;
        uint32_t status = 0;
        FUZZ_CHECK(recv_op_header(peer, &rcode, &status) == 0);
        FUZZ_CHECK(rcode == kOpRepImport && status == (shared ? kImportShared : kImportNotShared));
        if (shared) {
            usbip_device dev;
            int count = 0;
            FUZZ_CHECK(usbip_recv_op_rep_devlist(peer, &dev, 1, &count) == 0);
            FUZZ_CHECK(count == 1 && busid == dev.busid);
        }
    }
    // One request, one reply, then the server closes: nothing more follows.
    FUZZ_CHECK(fuzz::read_to_end(peer->fd).empty());
}

// The whole input is in the socket before the handler starts, which runs on
// this thread.
void serve_raw(const uint8_t *m, size_t len, bool with_password) {
    fuzz::socket_pair sp;
    len = sp.feed_and_end(m, len);
    (void)usbip_server_handle_client_socket(sp.take_test());

    usbip_conn peer = conn_over(sp.peer);
    uint8_t opening[36];
    FUZZ_CHECK(usbip_conn_recv_all(&peer, opening, sizeof opening) == 0);
    FUZZ_CHECK(get_be32(opening) == (with_password ? 1u : 0u));
    uint8_t result[4];
    if (with_password) {
        // A fresh challenge: raw bytes never hold its answer.
        if (len >= 32) {
            FUZZ_CHECK(usbip_conn_recv_all(&peer, result, sizeof result) == 0);
            FUZZ_CHECK(get_be32(result) == 1);
        }
        FUZZ_CHECK(fuzz::read_to_end(peer.fd).empty());
        return;
    }
    if (len < 4) {
        FUZZ_CHECK(fuzz::read_to_end(peer.fd).empty());
        return;
    }
    FUZZ_CHECK(usbip_conn_recv_all(&peer, result, sizeof result) == 0 && get_be32(result) == 0);
    check_answer(&peer, m + 4, len - 4);
}

// The library's client handshake first, then the input as the request.
void serve_after_handshake(const uint8_t *m, size_t len, bool with_password) {
    fuzz::socket_pair sp;
    const int fd = sp.take_test();
    std::thread handler([fd] { (void)usbip_server_handle_client_socket(fd); });
    usbip_conn peer = conn_over(sp.peer);
    FUZZ_CHECK(usbip_auth_handshake_client(&peer, with_password ? kPassword : nullptr) == 0);
    len = sp.feed_and_end(m, len);
    check_answer(&peer, m, len);
    handler.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    init_once();
    const bool with_password = data[0] & 1;
    const bool handshake_first = data[0] & 2;
    run_server(with_password);
    size_t len = size - 1;
    if (len > fuzz::kMaxFeed) len = fuzz::kMaxFeed;
    if (handshake_first)
        serve_after_handshake(data + 1, len, with_password);
    else
        serve_raw(data + 1, len, with_password);
    return 0;
}
