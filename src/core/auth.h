// Passwords and the challenge-response handshake (auth.cpp).
#pragma once

#include "internal.h"

// ---- passwords (auth.cpp) ----

// The longest password taken, in bytes. A longer one is refused with an
// error wherever it enters, never cut: a cut password would make the
// library's own server and client disagree.
constexpr size_t kMaxPasswordLength = 127;
// A password digest as usbip_hash_password writes it: 64 hex characters and
// the NUL.
constexpr size_t kPasswordDigestSize = 65;

// True when `password` (null: none) is longer than kMaxPasswordLength; then
// writes "%s: password longer than 127 characters" with `who`. Reads at most
// one byte past the limit.
bool password_too_long(const char *password, const char *who);

// The server side of the handshake with the password's digest instead of its
// text (null or empty: no password), so that a server keeps no text.
// usbip_auth_handshake_server is this after hashing its argument.
int auth_handshake_server_digest(usbip_conn *conn, const char *digest);

// The server side's pieces, for a caller that does its own I/O (the
// server's event-driven connections): the opening (the 4-byte flag and the
// 32-byte challenge) for `digest`, 0 or -1 with the reason written; the size
// of the client's answer (the response digest, or a placeholder word without
// a password); and the verdict on an answer: 0 accepted, 1 refused ("Client
// password authentication failed"), -1 failure with the reason written (the
// connection is then closed without a result). The verdict only judges: a
// caller that limits guessing takes the guess turn around it. The result
// word carries the verdict.
constexpr size_t kAuthOpeningSize = 36;
int auth_server_opening(const char *digest, unsigned char *opening);
size_t auth_answer_size(const char *digest);
int auth_server_verdict(const unsigned char *opening, const char *digest,
                        const unsigned char *answer);
