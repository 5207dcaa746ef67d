// TLS (tls.cpp): wrapping a connection record, the step-by-step server
// handshake for event loops, the host's identity, pinning and resumption.
// mbedTLS stays behind this header: nothing here names its types.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include "internal.h"

// The TLS side of a record that has TLS (tls.cpp), for the transport's
// whole-buffer loop: more than 0 for the bytes moved, 0 when the call is to be
// retried (the socket would block, or a wait gave up at the deadline), -1 on
// failure with the reason written ("mbedtls_ssl_read failed: %d", ...). A
// read is kTlsPeerClosed instead when the peer ended the stream with its
// close notification, which an orderly end sends.
constexpr int kTlsPeerClosed = -2;
int tls_read(usbip_conn *conn, unsigned char *buf, size_t len);
int tls_write(usbip_conn *conn, const unsigned char *buf, size_t len);
// Sends the close notification (within the record's deadline) and releases
// the record's TLS objects; the socket stays open.
void tls_end(usbip_conn *conn);

// A server handshake driven step by step, for an event loop (or for
// usbip_tls_wrap_server, which loops over it). Begin builds the TLS objects
// on the record's socket (with `no_wait`, the callbacks never wait: a step
// that would block comes back at once); null with the reason written.
// Continue runs the steps that can run now: 1 when the handshake is over
// (the TLS objects are the record's from then on), 0 when it waits for the
// socket to be readable or writable (`events`: POLLIN or POLLOUT), -1 when
// it failed ("TLS server handshake failed: -0x%04x"). After 1 or -1 the
// handshake is gone; abandon drops one that is still under way.
struct tls_server_handshake;
tls_server_handshake *tls_server_begin(usbip_conn *conn, bool no_wait);
int tls_server_continue(tls_server_handshake *h, usbip_conn *conn, short *events);
void tls_server_abandon(tls_server_handshake *h);
// Switches a record's TLS callbacks between never waiting (an event loop
// waits for them) and waiting within the record's deadline.
void tls_set_no_wait(usbip_conn *conn, bool no_wait);
// True when the record's TLS holds decrypted bytes not read yet, which no
// readiness of the socket would announce.
bool tls_input_pending(const usbip_conn *conn);
// The TLS side of conn_write_some and conn_output_pending.
ssize_t tls_write_some(usbip_conn *conn, const struct iovec *iov, int count);
bool tls_output_pending(const usbip_conn *conn);

// ---- identity, pinning and resumption ----

// The key and certificate (PEM texts) that the next server identity is made
// from instead of a generated RSA-2048 pair; both null go back to generating.
// Checked at once: the certificate must parse, the key be RSA or ECDSA P-256
// and match it. 0, or -1 with the reason written.
int tls_set_host_identity(const char *cert_pem, const char *key_pem);

// The fingerprint of the published server identity as 64 lower-case hex
// digits and a NUL; false when none is published.
bool tls_published_fingerprint(char *hex);

// The client side of a TLS wrap with the session kept under `session_key`
// (the target, or relay and code for a pairing): a later wrap with the same
// key offers it for resumption. 0, or -1 with the reason written.
int tls_wrap_client_keyed(usbip_conn *conn, const char *session_key);

// Server handshakes completed since the library was loaded, full and resumed
// (for tests and benchmarks).
long tls_full_handshakes();
long tls_resumed_handshakes();
// Forgets every kept client session, so that the next handshakes are full.
void tls_forget_sessions();
// Whether client handshakes offer kept sessions (on by default; benchmarks
// turn it off to measure full handshakes).
void tls_set_resumption(bool offer);

// TLS configurations attached to a socket now (handshakes under way and
// records with TLS). Each one holds the generator and, on the server side,
// the key pair it uses.
int tls_live_configurations();
