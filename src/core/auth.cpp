// Password digest and the challenge-response that opens every server
// conversation. No state of its own: each handshake lives in its call, on the
// thread that owns the connection. Challenges come from the kernel's strong
// generator (random_bytes), which any number of connection threads may use at
// once; the password itself never crosses the connection. The server side
// needs only the password's digest, which is all a sharing server keeps.
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <string.h>

#include "auth.h"
#include "internal.h"
#include "protocol.h"

// This mbedTLS header lacks the C++ linkage guard that its others have.
extern "C" {
#include <mbedtls/constant_time.h>
}

namespace {

constexpr size_t kChallengeSize = 32;
constexpr size_t kDigestSize = 32;
constexpr size_t kHexDigestLen = 64;

static_assert(kPasswordDigestSize == kHexDigestLen + 1);
static_assert(kAuthOpeningSize == 4 + kChallengeSize);

// SHA-256 over the challenge followed by the 64 hex characters of the
// password digest (no terminator). 0 or -1.
int response_from_digest(const unsigned char *challenge, const char *hex, unsigned char *out) {
    unsigned char joined[kChallengeSize + kHexDigestLen];
    wipe_on_exit w{joined, sizeof joined};
    memcpy(joined, challenge, kChallengeSize);
    memcpy(joined + kChallengeSize, hex, kHexDigestLen);
    return usbip_calc_sha256(joined, sizeof joined, out);
}

// The same from the password's text.
int response_digest(const unsigned char *challenge, const char *password, unsigned char *out) {
    char hex[kPasswordDigestSize];
    wipe_on_exit w{hex, sizeof hex};
    if (usbip_hash_password(password, hex) != 0) return -1;
    return response_from_digest(challenge, hex, out);
}

bool has_password(const char *password) { return password && password[0] != '\0'; }

bool word_is_zero(const unsigned char *w) { return (w[0] | w[1] | w[2] | w[3]) == 0; }

int send_result(usbip_conn *conn, unsigned char result) {
    const unsigned char word[4] = {0, 0, 0, result};
    return usbip_conn_send_all(conn, word, sizeof word);
}

}  // namespace

void wipe(void *p, size_t n) { mbedtls_platform_zeroize(p, n); }

bool password_too_long(const char *password, const char *who) {
    if (!password || strnlen(password, kMaxPasswordLength + 1) <= kMaxPasswordLength) return false;
    usbip_set_last_error("%s: password longer than %zu characters", who, kMaxPasswordLength);
    return true;
}

int auth_server_opening(const char *digest, unsigned char *opening) {
    const bool need = has_password(digest);
    if (need && strnlen(digest, kPasswordDigestSize) != kHexDigestLen) {
        usbip_set_last_error("Invalid password digest");
        return -1;
    }
    memset(opening, 0, 4);
    opening[3] = need ? 1 : 0;
    if (random_bytes(opening + 4, kChallengeSize) != 0) {
        usbip_set_last_error("Failed to generate authentication challenge");
        return -1;
    }
    return 0;
}

size_t auth_answer_size(const char *digest) { return has_password(digest) ? kDigestSize : 4; }

int auth_server_verdict(const unsigned char *opening, const char *digest,
                        const unsigned char *answer) {
    // Without a password the client answers with a placeholder word that
    // carries nothing.
    if (!has_password(digest)) return 0;
    unsigned char expected[kDigestSize];
    wipe_on_exit w{expected, sizeof expected};
    if (response_from_digest(opening + 4, digest, expected) != 0) return -1;
    // Constant time, so the comparison leaks nothing about how much matched.
    if (mbedtls_ct_memcmp(answer, expected, kDigestSize) == 0) return 0;
    usbip_set_last_error("Client password authentication failed");
    return 1;
}

int auth_handshake_server_digest(usbip_conn *conn, const char *digest) {
    if (!conn) {
        usbip_set_last_error("usbip_auth_handshake_server: null connection");
        return -1;
    }
    // The flag and the challenge go out in one write.
    unsigned char opening[kAuthOpeningSize];
    if (auth_server_opening(digest, opening) != 0) return -1;
    if (usbip_conn_send_all(conn, opening, sizeof opening) != 0) return -1;
    unsigned char answer[kDigestSize];
    if (usbip_conn_recv_all(conn, answer, auth_answer_size(digest)) != 0) return -1;
    const int verdict = auth_server_verdict(opening, digest, answer);
    if (verdict < 0) return -1;
    if (verdict == 0) return send_result(conn, 0);
    // The refusal is the reason, whatever becomes of its word.
    (void)send_result(conn, 1);
    usbip_set_last_error("Client password authentication failed");
    return -1;
}

extern "C" {

USBIP_API int usbip_calc_sha256(const void *data, size_t len, unsigned char *digest) {
    if (!digest || (!data && len > 0)) {
        usbip_set_last_error("usbip_calc_sha256: null argument");
        return -1;
    }
    // mbedTLS reads nothing for a length of 0 but still wants a pointer.
    static const unsigned char s_empty[1] = {0};
    const auto *in = len > 0 ? static_cast<const unsigned char *>(data) : s_empty;
    return mbedtls_sha256_ret(in, len, digest, 0) == 0 ? 0 : -1;
}

USBIP_API int usbip_hash_password(const char *password, char *out) {
    if (!out) {
        usbip_set_last_error("usbip_hash_password: null output");
        return -1;
    }
    if (!has_password(password)) {
        out[0] = '\0';
        return 0;
    }
    unsigned char digest[kDigestSize];
    wipe_on_exit w{digest, sizeof digest};
    if (usbip_calc_sha256(password, strlen(password), digest) != 0) return -1;
    static const char s_hex[] = "0123456789abcdef";
    for (size_t i = 0; i < kDigestSize; i++) {
        out[2 * i] = s_hex[digest[i] >> 4];
        out[2 * i + 1] = s_hex[digest[i] & 0x0f];
    }
    out[kHexDigestLen] = '\0';
    return 0;
}

USBIP_API int usbip_auth_handshake_server(usbip_conn *conn, const char *password) {
    if (!conn) {
        usbip_set_last_error("usbip_auth_handshake_server: null connection");
        return -1;
    }
    char digest[kPasswordDigestSize];
    wipe_on_exit w{digest, sizeof digest};
    if (usbip_hash_password(password, digest) != 0) return -1;
    return auth_handshake_server_digest(conn, digest);
}

USBIP_API int usbip_auth_handshake_client(usbip_conn *conn, const char *password) {
    if (!conn) {
        usbip_set_last_error("usbip_auth_handshake_client: null connection");
        return -1;
    }
    // The flag and the challenge in one read.
    unsigned char opening[kAuthOpeningSize];
    const unsigned char *flag = opening;
    const unsigned char *challenge = opening + 4;
    if (usbip_conn_recv_all(conn, opening, sizeof opening) != 0) {
        usbip_set_last_error("Failed to receive authentication challenge from server");
        return -1;
    }

    unsigned char result[4];
    if (word_is_zero(flag)) {
        // No password on the server: our own, if any, stays here.
        const unsigned char zero[4] = {0, 0, 0, 0};
        if (usbip_conn_send_all(conn, zero, sizeof zero) != 0) return -1;
        if (usbip_conn_recv_all(conn, result, sizeof result) != 0 || !word_is_zero(result)) {
            usbip_set_last_error("Server handshake rejected");
            return -1;
        }
        return 0;
    }

    if (!has_password(password)) {
        usbip_set_last_error("Server requires password authentication but none was provided");
        return -1;
    }
    unsigned char response[kDigestSize];
    wipe_on_exit w{response, sizeof response};
    if (response_digest(challenge, password, response) != 0) return -1;
    if (usbip_conn_send_all(conn, response, sizeof response) != 0) return -1;
    if (usbip_conn_recv_all(conn, result, sizeof result) != 0) {
        usbip_set_last_error("Failed to receive authentication result from server");
        return -1;
    }
    if (!word_is_zero(result)) {
        usbip_set_last_error("Authentication rejected by server (invalid password)");
        return -1;
    }
    return 0;
}

}  // extern "C"
