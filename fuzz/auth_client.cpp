// The client side of the password handshake (usbip_auth_handshake_client)
// against a peer whose every byte comes from the input: flag, challenge and
// result word.
//
// Input: one selector byte (bit 0: the client has the password "secret"),
// then the server's bytes. What the client writes back is checked too: the
// zero word, the response digest (computed here with mbedTLS directly), or
// nothing.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_io.h"
#include "usbip.h"

namespace {

const char kPassword[] = "secret";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool with_password = data[0] & 1;
    const uint8_t *m = data + 1;

    fuzz::socket_pair sp;
    const size_t len = sp.feed_and_end(m, size - 1);
    usbip_conn conn = conn_over(sp.take_test());
    const int r = usbip_auth_handshake_client(&conn, with_password ? kPassword : nullptr);
    usbip_conn_close(&conn);
    const std::string sent = fuzz::read_to_end(sp.peer);

    if (len < 36) {
        FUZZ_CHECK(r == -1 && sent.empty());
        return 0;
    }
    const bool result_zero = len >= 40 && get_be32(m + 36) == 0;
    if (get_be32(m) == 0) {
        // No password on the server: a zero word, never the client's secret.
        FUZZ_CHECK(sent == std::string(4, '\0'));
        FUZZ_CHECK((r == 0) == result_zero);
    } else if (!with_password) {
        FUZZ_CHECK(r == -1 && sent.empty());
    } else {
        const bytes expected = reference_response(m + 4, kPassword);
        FUZZ_CHECK(expected.size() == 32 && sent == text(expected));
        FUZZ_CHECK((r == 0) == result_zero);
    }
    return 0;
}
