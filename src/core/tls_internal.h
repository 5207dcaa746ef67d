// Internal interface of the transport (transport.cpp) and TLS (tls.cpp): the
// pieces of the connection layer and the TLS context that other modules and
// the tests reach. Nothing here is exported.
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>

#include "usbip.h"

// A blocking read or write never waits longer than this at a stretch.
constexpr int64_t kMaxSocketTimeoutMs = 60000;

// Issues the timeout message for the record ("Timed out after %ds connecting
// to %s (%s)", the explanation chosen by its phase) and sets its timed_out.
void conn_timeout_error(usbip_conn *conn);

// Sets the socket's receive and send time-outs from the record's remaining
// time (at most 60 s); does nothing without a deadline or past it. Connects
// call it once; reads and writes within a deadline never depend on it.
void conn_apply_timeouts(usbip_conn *conn);

// Reads at least `min` and at most `max` bytes (whatever has arrived beyond
// `min` up to `max`, so a reader can take large buffered receives), within
// the record's deadline. The count, or -1 with the reason written, as
// usbip_conn_recv_all gives it. The arguments are the caller's to check.
ssize_t conn_recv(usbip_conn *conn, void *buf, size_t min, size_t max);
// Non-blocking I/O for event loops, plain or TLS alike: callers read and
// write a connection, the transport decides what that means for its bytes.
//
// Reads what has arrived, at most `max` bytes, without waiting (with TLS,
// waiting only as the record's callbacks do): the count, 0 when nothing is
// there yet, kConnEnded when the peer ended a plain stream, kConnFailed when
// the connection failed (a TLS stream that ends is a failure: no close
// notification came), with the reason written.
constexpr ssize_t kConnEnded = -1;
constexpr ssize_t kConnFailed = -2;
ssize_t conn_read_some(usbip_conn *conn, void *buf, size_t max);
// Writes what the socket takes of `iov` now: the bytes taken (0 when the
// socket would block), or -1 on failure with the reason written. With TLS the
// bytes taken are gathered into records of up to 16 KiB that the transport
// keeps until the socket has them, so a caller never repeats a write; with
// `count` 0 it only pushes what it keeps.
ssize_t conn_write_some(usbip_conn *conn, const struct iovec *iov, int count);
// True when decrypted bytes wait to be read, which no readiness of the
// socket would announce.
bool conn_has_pending(const usbip_conn *conn);
// True when the transport keeps bytes that the socket has not taken yet
// (TLS records waiting for room): the caller waits for POLLOUT and writes
// again.
bool conn_output_pending(const usbip_conn *conn);
// Writes all `len` bytes; len, or -1 as usbip_conn_send_all.
ssize_t conn_send(usbip_conn *conn, const void *data, size_t len);

// The connect algorithm behind usbip_conn_connect (use_deadline 0) and
// usbip_conn_connect_deadline (use_deadline 1).
int conn_connect_impl(usbip_conn *conn, const char *host, int port, int use_deadline);
// The IPv4 address that this thread's IPv4 connects bind to first (null or
// "": the system's choice), for benchmarks and tests whose many clients must
// come from several addresses of 127.0.0.0/8. false when it is no address.
bool conn_set_thread_source(const char *ipv4);

// The TLS side of a record that has TLS (tls.cpp), for the transport's
// whole-buffer loop: more than 0 for the bytes moved, 0 when the call is to be
// retried (the socket would block, or a wait gave up at the deadline), -1 on
// failure with the reason written ("mbedtls_ssl_read failed: %d", ...).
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

// The most copies of a server key that handshakes sign with.
constexpr int kMaxSigners = 32;

// One generated server key and its self-signed certificate, counted: the
// process-wide slot holds one reference and every server-side TLS record made
// with it holds another, so a later generation never frees a pair that an
// open or handshaking connection still uses.
//
// mbedTLS holds an RSA context's own lock for the whole of a signature, so
// handshakes that shared `key` would sign one at a time. Each configuration
// is given one of `signers` instead, round robin: copies of `key` (same pair,
// own lock, own blinding values) that live and die with the pair.
//
// Each pair also carries the session-ticket keys of the server run that made
// it, so tickets never outlive the run: a restarted server does a full
// handshake with every client.
struct tls_rng;
struct tls_identity {
    mbedtls_pk_context key;
    mbedtls_x509_crt crt;
    mbedtls_pk_context signers[kMaxSigners];
    int signer_count;  // copies made; 0 leaves `key` to sign
    std::atomic<unsigned> next_signer;
    std::atomic<int> refs;
    mbedtls_ssl_ticket_context tickets;  // keys rotate by themselves, in memory only
    bool tickets_ready;
    tls_rng *rng;                   // one counted reference: the ticket keys draw from it
    unsigned char fingerprint[32];  // SHA-256 of the certificate's DER
};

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

// The pair currently in place with a reference taken for the caller, or null
// when none is (never generated, the last generation failed, or the context
// was released). The caller gives the reference back with
// tls_identity_release.
tls_identity *tls_identity_acquire();
// Drops one reference; the last one frees the pair. Null does nothing.
void tls_identity_release(tls_identity *id);
// The key that the next server configuration made with `id` signs with.
mbedtls_pk_context *tls_identity_next_signer(tls_identity *id);

// TLS configurations attached to a socket now (handshakes under way and
// records with TLS). Each one holds the generator and, on the server side,
// the key pair it uses.
int tls_live_configurations();
