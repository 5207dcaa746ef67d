// The server side of the password handshake (usbip_auth_handshake_server)
// against a client whose bytes come from the input.
//
// Input: one selector byte, then the client's bytes. Bit 0: the server has
// the password "secret". Bit 1 (with a password): the harness reads the
// challenge first and XORs the correct response digest into the first 32
// input bytes before sending them, so that all-zero bytes are the right
// answer and the accepting path is reachable; the handshake then runs on a
// thread of its own. The outcome and the server's bytes are checked.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "fuzz_io.h"
#include "usbip.h"

namespace {

const char kPassword[] = "secret";

// Raw: the whole input is in the socket before the server starts.
void run_raw(const uint8_t *m, size_t len, bool with_password) {
    fuzz::socket_pair sp;
    len = sp.feed_and_end(m, len);
    usbip_conn conn = conn_over(sp.take_test());
    const int r = usbip_auth_handshake_server(&conn, with_password ? kPassword : nullptr);
    usbip_conn_close(&conn);
    const std::string got = fuzz::read_to_end(sp.peer);

    FUZZ_CHECK(got.size() >= 36);
    FUZZ_CHECK(get_be32(reinterpret_cast<const uint8_t *>(got.data())) ==
               (with_password ? 1u : 0u));
    if (!with_password) {
        // Any 4-byte word is accepted and answered with 0.
        FUZZ_CHECK((r == 0) == (len >= 4));
        FUZZ_CHECK(got.size() == (len >= 4 ? 40u : 36u));
        if (len >= 4) FUZZ_CHECK(get_be32(reinterpret_cast<const uint8_t *>(got.data()) + 36) == 0);
    } else {
        // The challenge is fresh, so raw bytes never match it.
        FUZZ_CHECK(r == -1);
        FUZZ_CHECK(got.size() == (len >= 32 ? 40u : 36u));
        if (len >= 32)
            FUZZ_CHECK(get_be32(reinterpret_cast<const uint8_t *>(got.data()) + 36) == 1);
    }
}

// Answering: the harness reads the challenge before it sends anything.
void run_answering(const uint8_t *m, size_t len) {
    fuzz::socket_pair sp;
    usbip_conn conn = conn_over(sp.take_test());
    int r = -2;
    std::thread server([&] {
        r = usbip_auth_handshake_server(&conn, kPassword);
        usbip_conn_close(&conn);
    });
    uint8_t opening[36];
    usbip_conn peer = conn_over(sp.peer);
    FUZZ_CHECK(usbip_conn_recv_all(&peer, opening, sizeof opening) == 0);
    FUZZ_CHECK(get_be32(opening) == 1);
    const bytes digest = reference_response(opening + 4, kPassword);
    FUZZ_CHECK(digest.size() == 32);
    std::vector<uint8_t> reply(m, m + len);
    bool correct = len >= 32;
    for (size_t i = 0; i < 32 && i < reply.size(); i++) {
        correct = correct && reply[i] == 0;
        reply[i] ^= digest[i];
    }
    (void)sp.feed_and_end(reply.data(), reply.size());
    const std::string got = fuzz::read_to_end(sp.peer);
    server.join();

    FUZZ_CHECK((r == 0) == correct);
    if (len >= 32) {
        FUZZ_CHECK(got.size() == 4);
        FUZZ_CHECK(get_be32(reinterpret_cast<const uint8_t *>(got.data())) == (correct ? 0u : 1u));
    } else {
        FUZZ_CHECK(got.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool with_password = data[0] & 1;
    const bool answering = data[0] & 2;
    size_t len = size - 1;
    if (len > fuzz::kMaxFeed) len = fuzz::kMaxFeed;
    if (with_password && answering)
        run_answering(data + 1, len);
    else
        run_raw(data + 1, len, with_password);
    return 0;
}
