// The server identity as tls.cpp keeps it: the key pair, its certificate
// and the copies that sign, with mbedTLS's types. For tls.cpp and the tests
// that look inside an identity; the modules use tls.h.
#pragma once

#include <mbedtls/pk.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>

#include <atomic>

#include "tls.h"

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

// The pair currently in place with a reference taken for the caller, or null
// when none is (never generated, the last generation failed, or the context
// was released). The caller gives the reference back with
// tls_identity_release.
tls_identity *tls_identity_acquire();
// Drops one reference; the last one frees the pair. Null does nothing.
void tls_identity_release(tls_identity *id);
// The key that the next server configuration made with `id` signs with.
mbedtls_pk_context *tls_identity_next_signer(tls_identity *id);
