// TLS: the process-wide entropy, generator and server key/certificate, the
// server and client wraps, and the TLS side of a record's reads, writes and
// close (the transport calls in for records with TLS).
//
// The TLS lock guards initialisation, release and
// certificate generation; the wraps only read the atomic flags and take
// counted references to the published generator and key/certificate pair, so
// handshakes never wait for a generation, and a release while detached
// connections still use TLS frees nothing under them.
#include <errno.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "internal.h"
#include "protocol.h"
#include "tls.h"
#include "tls_identity.h"
#include "transport.h"

namespace {

// ---- TLS context ----

constexpr char kPersonalisation[] = "kelvarin-usbip-tls";  // 18 bytes
static_assert(sizeof kPersonalisation - 1 == 18);

constexpr char kCertName[] = "CN=kelvarin-usbip,O=Kelvarin,C=NZ";

}  // namespace

// The entropy source and the generator, counted like the key pair: the
// process-wide slot holds one reference and every TLS configuration another,
// so that a release while detached connection threads still handshake, read,
// write or close leaves their generator whole. The last holder frees it.
struct tls_rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    std::atomic<int> refs;
};

namespace {

std::mutex g_tls_mutex;
std::atomic<int> g_tls_inited{0};
std::atomic<int> g_cert_generated{0};
// The published generator and key/certificate pair. Replaced under the TLS
// lock; the slot lock is a leaf lock held only to copy or swap a pointer and
// count a reference, so the wraps never wait for a generation.
std::mutex g_slot_mutex;
tls_rng *g_rng = nullptr;
tls_identity *g_srv_identity = nullptr;
std::atomic<int> g_live_configurations{0};

void rng_release(tls_rng *rng) {
    if (!rng || rng->refs.fetch_sub(1) != 1) return;
    mbedtls_ctr_drbg_free(&rng->drbg);
    mbedtls_entropy_free(&rng->entropy);
    delete rng;
}

// A counted reference to what a slot now holds, or null when it is empty.
template <typename T>
T *slot_acquire(T *const &slot) {
    std::lock_guard<std::mutex> lock(g_slot_mutex);
    if (slot) slot->refs.fetch_add(1);
    return slot;
}

// Drops one counted reference; the overload picks the holder's own release.
void release_ref(tls_rng *rng) { rng_release(rng); }
void release_ref(tls_identity *id) { tls_identity_release(id); }

// Puts `value` (with the reference the caller hands over) in the slot and
// drops the slot's reference to what it held.
template <typename T>
void slot_publish(T *&slot, T *value) {
    T *old;
    {
        std::lock_guard<std::mutex> lock(g_slot_mutex);
        old = slot;
        slot = value;
    }
    release_ref(old);
}

tls_rng *rng_acquire() { return slot_acquire(g_rng); }

// A counted reference to the generator for one function's use.
struct rng_ref {
    tls_rng *rng = rng_acquire();
    rng_ref() = default;
    rng_ref(const rng_ref &) = delete;
    rng_ref &operator=(const rng_ref &) = delete;
    ~rng_ref() { rng_release(rng); }
};

void publish_rng(tls_rng *rng) { slot_publish(g_rng, rng); }

void publish_identity(tls_identity *id) { slot_publish(g_srv_identity, id); }

tls_identity *new_identity() {
    auto *id = new (std::nothrow) tls_identity;
    if (!id) return nullptr;
    mbedtls_pk_init(&id->key);
    mbedtls_x509_crt_init(&id->crt);
    for (mbedtls_pk_context &s : id->signers) mbedtls_pk_init(&s);
    id->signer_count = 0;
    id->next_signer.store(0);
    id->refs.store(1);
    mbedtls_ssl_ticket_init(&id->tickets);
    id->tickets_ready = false;
    id->rng = nullptr;
    memset(id->fingerprint, 0, sizeof id->fingerprint);
    return id;
}

// ---- host identity, client pins and kept sessions ----

// The host's key and certificate, kept as the texts it gave (wiped when
// replaced) so that every server start makes a fresh identity from them,
// with ticket keys of its own. Guarded by the TLS lock.
std::string g_host_cert_pem;
std::string g_host_key_pem;

void wipe_text(std::string &s) {
    if (!s.empty()) mbedtls_platform_zeroize(s.data(), s.size());
    s.clear();
}

// The fingerprint every client handshake expects; empty: none (unverified).
std::mutex g_pin_mutex;
char g_client_pin[65];

// The server fingerprint that the calling thread's latest client handshake
// saw, for a host that records it on first contact.
thread_local char t_seen_fingerprint[65];

std::atomic<long> g_full_handshakes{0};
std::atomic<long> g_resumed_handshakes{0};

// The latest session of each target, offered for resumption by the next
// client handshake to it. A few dozen targets at most in practice; the one
// used longest ago makes room for a new one.
constexpr int kKeptSessions = 32;
struct kept_session {
    char key[160];
    mbedtls_ssl_session session;
    bool used;
    int64_t last_used;
};
std::mutex g_session_mutex;
kept_session g_sessions[kKeptSessions];
bool g_sessions_ready = false;

// Under g_session_mutex: the row for `key`, or null.
kept_session *find_session_locked(const char *key) {
    if (!g_sessions_ready) {
        for (kept_session &k : g_sessions) {
            mbedtls_ssl_session_init(&k.session);
            k.used = false;
        }
        g_sessions_ready = true;
    }
    for (kept_session &k : g_sessions)
        if (k.used && strcmp(k.key, key) == 0) return &k;
    return nullptr;
}

void forget_session(const char *key) {
    std::lock_guard<std::mutex> lock(g_session_mutex);
    if (kept_session *k = find_session_locked(key)) {
        mbedtls_ssl_session_free(&k->session);
        mbedtls_ssl_session_init(&k->session);
        k->used = false;
    }
}

std::atomic<bool> g_offer_sessions{true};

// Offers the session kept for `key`, if any, to the handshake about to run.
void offer_session(mbedtls_ssl_context *ssl, const char *key) {
    if (!g_offer_sessions.load()) return;
    std::lock_guard<std::mutex> lock(g_session_mutex);
    if (kept_session *k = find_session_locked(key)) {
        (void)mbedtls_ssl_set_session(ssl, &k->session);
        k->last_used = now_ms();
    }
}

// Keeps the session of a completed handshake for `key`.
void keep_session(mbedtls_ssl_context *ssl, const char *key) {
    std::lock_guard<std::mutex> lock(g_session_mutex);
    kept_session *k = find_session_locked(key);
    if (!k) {
        k = &g_sessions[0];
        for (kept_session &c : g_sessions) {
            if (!c.used) {
                k = &c;
                break;
            }
            if (c.last_used < k->last_used) k = &c;
        }
    }
    mbedtls_ssl_session_free(&k->session);
    mbedtls_ssl_session_init(&k->session);
    if (mbedtls_ssl_get_session(ssl, &k->session) != 0) {
        mbedtls_ssl_session_free(&k->session);
        mbedtls_ssl_session_init(&k->session);
        k->used = false;
        return;
    }
    copy_text(k->key, sizeof k->key, key);
    k->used = true;
    k->last_used = now_ms();
}

void hex_of(const unsigned char *bytes, size_t n, char *out) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0f];
    }
    out[2 * n] = '\0';
}

// Only TLS 1.2 with ephemeral ECDH and AEAD ciphers: no CBC, no static RSA
// key exchange. Both ends offer the same list.
const int kCipherSuites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    0,
};

// One signing copy of the key per core lets every core sign at once; round
// robin over twice as many keeps two handshakes that started close together
// off the same copy. A copy that cannot be made leaves fewer.
void make_signers(tls_identity *id) {
    unsigned cores = std::thread::hardware_concurrency();
    unsigned want = cores == 0 ? 1 : 2 * cores;
    if (want > static_cast<unsigned>(kMaxSigners)) want = kMaxSigners;
    for (unsigned i = 0; i < want; i++) {
        mbedtls_pk_context *s = &id->signers[i];
        if (mbedtls_pk_setup(s, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
            mbedtls_rsa_copy(mbedtls_pk_rsa(*s), mbedtls_pk_rsa(id->key)) != 0) {
            mbedtls_pk_free(s);
            mbedtls_pk_init(s);
            return;
        }
        // Each copy draws blinding values of its own on first use, rather
        // than all stepping through the same sequence.
        mbedtls_rsa_context *rsa = mbedtls_pk_rsa(*s);
        mbedtls_mpi_free(&rsa->Vi);
        mbedtls_mpi_free(&rsa->Vf);
        id->signer_count = static_cast<int>(i) + 1;
    }
}

// Parses a PEM text (which mbedTLS wants with its NUL counted) into a key.
int parse_key(mbedtls_pk_context *key, const std::string &pem) {
    return mbedtls_pk_parse_key(key, reinterpret_cast<const unsigned char *>(pem.c_str()),
                                pem.size() + 1, nullptr, 0);
}

// Fills `id` from the host's texts: the certificate, the key, and one signing
// copy of the key per core, each parsed anew so that no two handshakes share
// a key's lock or its lazily built tables. 0, or an mbedTLS code with the
// failing call's name in `what`.
int load_host_identity(tls_identity *id, const char **what) {
    *what = "mbedtls_x509_crt_parse";
    int r = mbedtls_x509_crt_parse(&id->crt,
                                   reinterpret_cast<const unsigned char *>(g_host_cert_pem.c_str()),
                                   g_host_cert_pem.size() + 1);
    if (r != 0) return r;
    *what = "mbedtls_pk_parse_key";
    r = parse_key(&id->key, g_host_key_pem);
    if (r != 0) return r;
    unsigned cores = std::thread::hardware_concurrency();
    unsigned want = cores == 0 ? 1 : 2 * cores;
    if (want > static_cast<unsigned>(kMaxSigners)) want = kMaxSigners;
    for (unsigned i = 0; i < want; i++) {
        if (parse_key(&id->signers[i], g_host_key_pem) != 0) {
            mbedtls_pk_free(&id->signers[i]);
            mbedtls_pk_init(&id->signers[i]);
            break;
        }
        id->signer_count = static_cast<int>(i) + 1;
    }
    return 0;
}

// What every identity gets once its pair is in place: the fingerprint and
// session-ticket keys of its own, drawn from `rng` (a reference is taken).
// 0, or an mbedTLS code.
int finish_identity(tls_identity *id, tls_rng *rng) {
    int r = mbedtls_sha256_ret(id->crt.raw.p, id->crt.raw.len, id->fingerprint, 0);
    if (r != 0) return r;
    rng->refs.fetch_add(1);
    id->rng = rng;
    // A day's lifetime; mbedTLS rotates the key as each one ends.
    r = mbedtls_ssl_ticket_setup(&id->tickets, mbedtls_ctr_drbg_random, &rng->drbg,
                                 MBEDTLS_CIPHER_AES_256_GCM, 86400);
    if (r != 0) return r;
    id->tickets_ready = true;
    return 0;
}

// Sets up the generator when it is not. Under the TLS lock; 0 or -1 with the
// reason written.
int tls_init_locked() {
    if (g_tls_inited.load()) return 0;
    auto *rng = new (std::nothrow) tls_rng;
    if (!rng) {
        usbip_set_last_error("mbedtls_ctr_drbg_seed failed: %d",
                             MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED);
        return -1;
    }
    mbedtls_entropy_init(&rng->entropy);
    mbedtls_ctr_drbg_init(&rng->drbg);
    rng->refs.store(1);
    int r = mbedtls_ctr_drbg_seed(&rng->drbg, mbedtls_entropy_func, &rng->entropy,
                                  reinterpret_cast<const unsigned char *>(kPersonalisation),
                                  sizeof kPersonalisation - 1);
    if (r != 0) {
        rng_release(rng);
        usbip_set_last_error("mbedtls_ctr_drbg_seed failed: %d", r);
        return -1;
    }
    publish_identity(nullptr);
    publish_rng(rng);
    g_tls_inited.store(1);
    return 0;
}

// The published generator with a reference for the caller, setting the
// context up first when it is not (also when a release came in between).
// Null with the reason written.
tls_rng *rng_acquire_or_init() {
    tls_rng *rng = g_tls_inited.load() ? rng_acquire() : nullptr;
    if (rng) return rng;
    if (usbip_tls_init() != 0) return nullptr;
    rng = rng_acquire();
    if (!rng) usbip_set_last_error("TLS context was released during set-up");
    return rng;
}

// The socket cell behind net_ctx: the descriptor and the record's deadline
// for the callbacks, and the references that keep the generator and, on a
// server record, the key and certificate alive as long as the configuration.
struct tls_socket_cell {
    int fd;
    // The record's deadline as of its latest read, write or close; the
    // record is copied in before each, so a deadline moved by the record's
    // owner (a server refreshing it for its reply) is the one in force.
    int64_t deadline_ms;
    tls_identity *identity;  // one counted reference, or null (client records)
    tls_rng *rng;            // one counted reference
    // Set while an event loop drives the record: the callbacks never wait,
    // they report "try again" and the loop waits for readiness instead.
    bool no_wait = false;
    // What a non-blocking writer handed over and the socket has not taken:
    // one record of up to kTlsStage bytes, made at the first such write.
    // mbedTLS must be given the same bytes again after "try again", so they
    // stay here as they are until written.
    std::unique_ptr<unsigned char[]> stage;
    size_t staged = 0;
};

bool want_io(int r) { return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE; }

// Small replies share a record, so the record is as large as TLS allows.
constexpr size_t kTlsStage = 16384;

// Writes the staged record: 1 when nothing is left, 0 when the socket would
// block, -1 on failure with the reason written.
int flush_stage(mbedtls_ssl_context *ssl, tls_socket_cell *cell) {
    while (cell->staged > 0) {
        const int r = mbedtls_ssl_write(ssl, cell->stage.get(), cell->staged);
        if (r > 0) {
            const auto n = static_cast<size_t>(r);
            memmove(cell->stage.get(), cell->stage.get() + n, cell->staged - n);
            cell->staged -= n;
            continue;
        }
        if (want_io(r)) return 0;
        usbip_set_last_error("mbedtls_ssl_write failed: %d", r);
        return -1;
    }
    return 1;
}

void sync_cell_deadline(usbip_conn *conn) {
    auto *cell = static_cast<tls_socket_cell *>(conn->net_ctx);
    if (cell) cell->deadline_ms = conn->deadline_ms;
}

}  // namespace

namespace {

// ---- TLS socket callbacks ----

// mbedTLS calls these over and over inside one record without coming back to
// the caller, so a peer that trickles a byte at a time would keep it reading
// long past the record's deadline. With a deadline, each call waits only for
// what is left of it (at most 60 s at a stretch) and, once it has passed,
// not at all: it moves only what the socket takes or holds at once, else
// reports "try again", and the caller's loop sees the deadline and issues the
// timeout message (a close past the deadline still sends its notification
// when the socket takes it). Without a deadline the blocking socket waits as
// long as the peer takes.

// How long a callback may wait: -1 for no deadline, 0 once it has passed.
int cell_wait_ms(const tls_socket_cell *cell) {
    if (cell->no_wait) return 0;
    if (cell->deadline_ms == 0) return -1;
    int64_t left = cell->deadline_ms - now_ms();
    if (left <= 0) return 0;
    return static_cast<int>(left < kMaxSocketTimeoutMs ? left : kMaxSocketTimeoutMs);
}

// One socket call for a callback: without a deadline the blocking socket
// waits as long as the peer takes; with one the call never blocks, and when
// the socket would block it waits for readiness within what is left of the
// deadline and tries once more. Whatever is queued already is moved at once,
// without a wait. The call's result, errno set when it is negative.
template <typename Io>
ssize_t cell_io(const tls_socket_cell *cell, short events, Io io) {
    int wait = cell_wait_ms(cell);
    if (wait < 0) return io(0);
    ssize_t n = io(MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || wait == 0) return n;
    int w = wait_fd(cell->fd, events, wait);
    if (w < 0) {
        errno = EIO;
        return -1;
    }
    if (w == 0) {
        errno = EAGAIN;
        return -1;
    }
    return io(MSG_DONTWAIT);
}

// Sends never raise SIGPIPE. A socket time-out (EAGAIN) or an interruption is
// reported as "try again" so that the caller's loop checks the deadline.
int tls_send_cb(void *ctx, const unsigned char *buf, size_t len) {
    const auto *cell = static_cast<tls_socket_cell *>(ctx);
    ssize_t n = cell_io(cell, POLLOUT,
                        [&](int flags) { return send(cell->fd, buf, len, MSG_NOSIGNAL | flags); });
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int tls_recv_cb(void *ctx, unsigned char *buf, size_t len) {
    const auto *cell = static_cast<tls_socket_cell *>(ctx);
    ssize_t n = cell_io(cell, POLLIN, [&](int flags) { return recv(cell->fd, buf, len, flags); });
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == EPIPE || errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

// x25519 first, then secp256r1, then the rest of mbedTLS's default list in
// its order: the default starts with secp521r1, which roughly halves the
// full-handshake rate, yet every curve stays allowed for other peers.
const mbedtls_ecp_group_id *preferred_curves() {
    static const auto list = [] {
        std::array<mbedtls_ecp_group_id, 64> ids{};
        size_t n = 0;
        const mbedtls_ecp_group_id first[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1};
        const mbedtls_ecp_group_id *defaults = mbedtls_ecp_grp_id_list();
        for (mbedtls_ecp_group_id id : first) {
            for (const mbedtls_ecp_group_id *d = defaults; *d != MBEDTLS_ECP_DP_NONE; ++d) {
                if (*d == id) ids[n++] = id;
            }
        }
        for (const mbedtls_ecp_group_id *d = defaults; *d != MBEDTLS_ECP_DP_NONE; ++d) {
            if (*d != first[0] && *d != first[1] && n + 1 < ids.size()) ids[n++] = *d;
        }
        ids[n] = MBEDTLS_ECP_DP_NONE;
        return ids;
    }();
    return list.data();
}

// Releases a record's TLS objects: the context and the configuration before
// the generator and key/certificate references that they point into. Null
// parts are skipped.
void free_tls_objects(mbedtls_ssl_context *ssl, mbedtls_ssl_config *conf, tls_socket_cell *cell) {
    if (ssl) {
        mbedtls_ssl_free(ssl);
        delete ssl;
    }
    if (conf) {
        mbedtls_ssl_config_free(conf);
        delete conf;
    }
    if (cell) {
        tls_identity_release(cell->identity);
        rng_release(cell->rng);
        delete cell;
        g_live_configurations.fetch_sub(1);
    }
}

// The per-record TLS objects while a wrap builds them. Whatever is still held
// when the wrap fails is released here; a completed handshake hands all three
// to the record. The references pass to the cell once it exists.
struct tls_parts {
    mbedtls_ssl_config *conf = nullptr;
    mbedtls_ssl_context *ssl = nullptr;
    tls_socket_cell *cell = nullptr;
    tls_identity *identity = nullptr;
    tls_rng *rng = nullptr;

    ~tls_parts() {
        free_tls_objects(ssl, conf, cell);
        tls_identity_release(identity);
        rng_release(rng);
    }

    void hand_to(usbip_conn *conn) {
        conn->ssl = std::exchange(ssl, nullptr);
        conn->ssl_conf = std::exchange(conf, nullptr);
        conn->net_ctx = std::exchange(cell, nullptr);
        conn->tls_active = 1;
    }
};

// Allocates and configures the TLS objects for one endpoint; the caller adds
// the endpoint's own settings through `configure` before the context is set
// up. `identity` is a reference the caller hands over (null on the client
// side). 0 or -1 with the reason written.
template <typename Configure>
int tls_build(tls_parts &p, usbip_conn *conn, int endpoint, tls_identity *identity,
              Configure configure) {
    p.identity = identity;
    p.rng = rng_acquire_or_init();
    if (!p.rng) return -1;
    p.conf = new (std::nothrow) mbedtls_ssl_config;
    p.ssl = new (std::nothrow) mbedtls_ssl_context;
    if (!p.conf || !p.ssl) {
        delete p.conf;
        delete p.ssl;
        p.conf = nullptr;
        p.ssl = nullptr;
        usbip_set_last_error("Out of memory allocating SSL context");
        return -1;
    }
    mbedtls_ssl_config_init(p.conf);
    mbedtls_ssl_init(p.ssl);
    int r = mbedtls_ssl_config_defaults(p.conf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0) {
        usbip_set_last_error("mbedtls_ssl_config_defaults failed: %d", r);
        return -1;
    }
    mbedtls_ssl_conf_rng(p.conf, mbedtls_ctr_drbg_random, &p.rng->drbg);
    mbedtls_ssl_conf_curves(p.conf, preferred_curves());
    mbedtls_ssl_conf_min_version(p.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(p.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(p.conf, kCipherSuites);
    mbedtls_ssl_conf_renegotiation(p.conf, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
    r = configure(p.conf);
    if (r != 0) return -1;
    r = mbedtls_ssl_setup(p.ssl, p.conf);
    if (r != 0) {
        usbip_set_last_error("mbedtls_ssl_setup failed: %d", r);
        return -1;
    }
    p.cell = new (std::nothrow)
        tls_socket_cell{conn->fd, conn->deadline_ms, p.identity, p.rng, false, nullptr, 0};
    if (!p.cell) {
        usbip_set_last_error("Out of memory allocating TLS net context");
        return -1;
    }
    p.identity = nullptr;
    p.rng = nullptr;
    g_live_configurations.fetch_add(1);
    mbedtls_ssl_set_bio(p.ssl, p.cell, tls_send_cb, tls_recv_cb, nullptr);
    return 0;
}

}  // namespace

int tls_read(usbip_conn *conn, unsigned char *buf, size_t len) {
    sync_cell_deadline(conn);
    int r = mbedtls_ssl_read(static_cast<mbedtls_ssl_context *>(conn->ssl), buf, len);
    if (r > 0) return r;
    if (want_io(r)) return 0;
    usbip_set_last_error("mbedtls_ssl_read failed: %d", r);
    return r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY ? kTlsPeerClosed : -1;
}

int tls_write(usbip_conn *conn, const unsigned char *buf, size_t len) {
    sync_cell_deadline(conn);
    // What a non-blocking writer left goes first, so bytes keep their order.
    if (auto *cell = static_cast<tls_socket_cell *>(conn->net_ctx)) {
        const int f = flush_stage(static_cast<mbedtls_ssl_context *>(conn->ssl), cell);
        if (f <= 0) return f;
    }
    int r = mbedtls_ssl_write(static_cast<mbedtls_ssl_context *>(conn->ssl), buf, len);
    if (r > 0) return r;
    if (want_io(r)) return 0;
    usbip_set_last_error("mbedtls_ssl_write failed: %d", r);
    return -1;
}

ssize_t tls_write_some(usbip_conn *conn, const struct iovec *iov, int count) {
    sync_cell_deadline(conn);
    auto *ssl = static_cast<mbedtls_ssl_context *>(conn->ssl);
    auto *cell = static_cast<tls_socket_cell *>(conn->net_ctx);
    if (!cell) {
        usbip_set_last_error("TLS record without its socket cell");
        return -1;
    }
    const int f = flush_stage(ssl, cell);
    if (f <= 0) return f;
    if (count <= 0) return 0;
    if (!cell->stage) {
        cell->stage.reset(new (std::nothrow) unsigned char[kTlsStage]);
        if (!cell->stage) {
            usbip_set_last_error("Out of memory for a TLS record");
            return -1;
        }
    }
    size_t taken = 0;
    for (int i = 0; i < count && cell->staged < kTlsStage; i++) {
        const size_t room = kTlsStage - cell->staged;
        const size_t take = iov[i].iov_len < room ? iov[i].iov_len : room;
        memcpy(cell->stage.get() + cell->staged, iov[i].iov_base, take);
        cell->staged += take;
        taken += take;
    }
    if (flush_stage(ssl, cell) < 0) return -1;
    return static_cast<ssize_t>(taken);
}

bool tls_output_pending(const usbip_conn *conn) {
    const auto *cell = static_cast<const tls_socket_cell *>(conn->net_ctx);
    return cell && cell->staged > 0;
}

void tls_end(usbip_conn *conn) {
    auto *ssl = static_cast<mbedtls_ssl_context *>(conn->ssl);
    sync_cell_deadline(conn);
    (void)mbedtls_ssl_close_notify(ssl);
    free_tls_objects(ssl, static_cast<mbedtls_ssl_config *>(conn->ssl_conf),
                     static_cast<tls_socket_cell *>(conn->net_ctx));
    conn->net_ctx = nullptr;
    conn->ssl = nullptr;
    conn->ssl_conf = nullptr;
    conn->tls_active = 0;
}

tls_identity *tls_identity_acquire() { return slot_acquire(g_srv_identity); }

void tls_identity_release(tls_identity *id) {
    if (!id || id->refs.fetch_sub(1) != 1) return;
    mbedtls_ssl_ticket_free(&id->tickets);
    rng_release(id->rng);
    for (mbedtls_pk_context &s : id->signers) mbedtls_pk_free(&s);
    mbedtls_x509_crt_free(&id->crt);
    mbedtls_pk_free(&id->key);
    delete id;
}

mbedtls_pk_context *tls_identity_next_signer(tls_identity *id) {
    if (id->signer_count == 0) return &id->key;
    const unsigned slot = id->next_signer.fetch_add(1, std::memory_order_relaxed);
    return &id->signers[slot % static_cast<unsigned>(id->signer_count)];
}

int tls_live_configurations() { return g_live_configurations.load(); }

int tls_wrap_client_keyed(usbip_conn *conn, const char *session_key) {
    // The generator is taken (and the context set up when needed) first.
    tls_parts p;
    if (tls_build(p, conn, MBEDTLS_SSL_IS_CLIENT, nullptr, [](mbedtls_ssl_config *c) {
            // The server's certificate is self-signed and not verified.
            mbedtls_ssl_conf_authmode(c, MBEDTLS_SSL_VERIFY_NONE);
            return 0;
        }) != 0) {
        return -1;
    }
    char pin[65];
    {
        std::lock_guard<std::mutex> lock(g_pin_mutex);
        memcpy(pin, g_client_pin, sizeof pin);
    }
    offer_session(p.ssl, session_key);
    usbip_conn_set_phase(conn, "TLS handshake");
    for (;;) {
        int r = mbedtls_ssl_handshake(p.ssl);
        if (r == 0) break;
        if (usbip_conn_deadline_hit(conn)) {
            conn_timeout_error(conn);
            return -1;
        }
        if (!want_io(r)) {
            usbip_set_last_error("TLS client handshake failed: -0x%04x", static_cast<unsigned>(-r));
            return -1;
        }
        // The callbacks wait no longer than the deadline; a step that gave
        // up comes back here, so the deadline check above ends the wait.
    }
    t_seen_fingerprint[0] = '\0';
    if (pin[0] == '\0') {
        const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(p.ssl);
        unsigned char digest[32];
        if (peer && mbedtls_sha256_ret(peer->raw.p, peer->raw.len, digest, 0) == 0)
            hex_of(digest, sizeof digest, t_seen_fingerprint);
    }
    // Checked before a byte of the conversation goes out, so a server that
    // is not the pinned one never sees an answer to its challenge.
    if (pin[0] != '\0') {
        const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(p.ssl);
        unsigned char digest[32];
        char seen[65] = "none";
        if (peer && mbedtls_sha256_ret(peer->raw.p, peer->raw.len, digest, 0) == 0)
            hex_of(digest, sizeof digest, seen);
        copy_text(t_seen_fingerprint, sizeof t_seen_fingerprint, seen);
        if (strcmp(seen, pin) != 0) {
            forget_session(session_key);
            usbip_set_last_error(
                "TLS server certificate of %s does not match the pinned fingerprint (expected "
                "%s, got %s)",
                conn->target, pin, seen);
            return -1;
        }
    }
    keep_session(p.ssl, session_key);
    p.hand_to(conn);
    return 0;
}

bool tls_published_fingerprint(char *hex) {
    tls_identity *id = g_cert_generated.load() ? tls_identity_acquire() : nullptr;
    if (!id) return false;
    hex_of(id->fingerprint, sizeof id->fingerprint, hex);
    tls_identity_release(id);
    return true;
}

int tls_set_host_identity(const char *cert_pem, const char *key_pem) {
    if (!cert_pem != !key_pem) {
        usbip_set_last_error("A TLS identity needs both a certificate and a key");
        return -1;
    }
    std::string cert = cert_pem ? cert_pem : "";
    std::string key = key_pem ? key_pem : "";
    if (cert_pem) {
        // Checked now, so that a bad identity is reported to the call that gave
        // it rather than to a later start.
        mbedtls_x509_crt crt;
        mbedtls_pk_context pk;
        mbedtls_x509_crt_init(&crt);
        mbedtls_pk_init(&pk);
        int r = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(cert.c_str()),
                                       cert.size() + 1);
        const char *problem = nullptr;
        if (r != 0) {
            problem = "the certificate does not parse";
        } else if ((r = parse_key(&pk, key)) != 0) {
            problem = "the key does not parse";
        } else if (mbedtls_pk_get_type(&pk) == MBEDTLS_PK_ECKEY &&
                   mbedtls_pk_ec(pk)->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
            problem = "an ECDSA key must be on the P-256 curve";
        } else if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA &&
                   mbedtls_pk_get_type(&pk) != MBEDTLS_PK_ECKEY) {
            problem = "the key must be RSA or ECDSA P-256";
        } else if ((r = mbedtls_pk_check_pair(&crt.pk, &pk)) != 0) {
            problem = "the key does not belong to the certificate";
        }
        mbedtls_pk_free(&pk);
        mbedtls_x509_crt_free(&crt);
        if (problem) {
            wipe_text(key);
            usbip_set_last_error("Invalid TLS identity: %s (-0x%04x)", problem,
                                 static_cast<unsigned>(r < 0 ? -r : r));
            return -1;
        }
    }
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    wipe_text(g_host_key_pem);
    g_host_cert_pem = std::move(cert);
    g_host_key_pem = std::move(key);
    wipe_text(key);
    return 0;
}

long tls_full_handshakes() { return g_full_handshakes.load(); }
long tls_resumed_handshakes() { return g_resumed_handshakes.load(); }

void tls_set_resumption(bool offer) { g_offer_sessions = offer; }

void tls_forget_sessions() {
    std::lock_guard<std::mutex> lock(g_session_mutex);
    (void)find_session_locked("");
    for (kept_session &k : g_sessions) {
        mbedtls_ssl_session_free(&k.session);
        mbedtls_ssl_session_init(&k.session);
        k.used = false;
    }
}

// ---- the server handshake, step by step ----

struct tls_server_handshake {
    tls_parts parts;
    int last = 0;                                   // the latest step's result
    mbedtls_ssl_ticket_context *tickets = nullptr;  // the identity's, when it has them
    bool resumed = false;
};

// Sessions resume only by ticket here, so a ticket that parses is a resumed
// handshake: the public ticket hook tells it without reading mbedTLS's
// private handshake state. Each connection has its own configuration, so the
// hook's context can be the handshake itself, until it ends.
namespace {

int write_ticket(void *p, const mbedtls_ssl_session *session, unsigned char *start,
                 const unsigned char *end, size_t *len, uint32_t *lifetime) {
    auto *h = static_cast<tls_server_handshake *>(p);
    return mbedtls_ssl_ticket_write(h->tickets, session, start, end, len, lifetime);
}

int parse_ticket(void *p, mbedtls_ssl_session *session, unsigned char *buf, size_t len) {
    auto *h = static_cast<tls_server_handshake *>(p);
    const int r = mbedtls_ssl_ticket_parse(h->tickets, session, buf, len);
    if (r == 0) h->resumed = true;
    return r;
}

}  // namespace

tls_server_handshake *tls_server_begin(usbip_conn *conn, bool no_wait) {
    tls_identity *id = g_cert_generated.load() ? tls_identity_acquire() : nullptr;
    // None in place (never generated, released, or the last generation
    // failed): make one now.
    if (!id) {
        if (usbip_tls_generate_cert() != 0) return nullptr;
        id = tls_identity_acquire();
        if (!id) {
            usbip_set_last_error("TLS server certificate was released during set-up");
            return nullptr;
        }
    }
    auto *h = new (std::nothrow) tls_server_handshake;
    if (!h) {
        tls_identity_release(id);
        usbip_set_last_error("Out of memory allocating SSL context");
        return nullptr;
    }
    // From here the reference belongs to the parts, then to the socket cell.
    if (tls_build(h->parts, conn, MBEDTLS_SSL_IS_SERVER, id, [id, h](mbedtls_ssl_config *c) {
            int r = mbedtls_ssl_conf_own_cert(c, &id->crt, tls_identity_next_signer(id));
            if (r != 0) usbip_set_last_error("mbedtls_ssl_conf_own_cert failed: %d", r);
            if (id->tickets_ready) {
                h->tickets = &id->tickets;
                mbedtls_ssl_conf_session_tickets_cb(c, write_ticket, parse_ticket, h);
            }
            return r;
        }) != 0) {
        delete h;
        return nullptr;
    }
    h->parts.cell->no_wait = no_wait;
    return h;
}

int tls_server_continue(tls_server_handshake *h, usbip_conn *conn, short *events) {
    const int r = mbedtls_ssl_handshake(h->parts.ssl);
    h->last = r;
    if (want_io(r)) {
        *events = r == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN;
        return 0;
    }
    if (r != 0) {
        usbip_set_last_error("TLS server handshake failed: -0x%04x", static_cast<unsigned>(-r));
        delete h;
        return -1;
    }
    (h->resumed ? g_resumed_handshakes : g_full_handshakes).fetch_add(1);
    // The hooks' context ends here; the connection keeps the plain ones.
    if (h->tickets)
        mbedtls_ssl_conf_session_tickets_cb(h->parts.conf, mbedtls_ssl_ticket_write,
                                            mbedtls_ssl_ticket_parse, h->tickets);
    h->parts.hand_to(conn);
    delete h;
    return 1;
}

void tls_server_abandon(tls_server_handshake *h) { delete h; }

void tls_set_no_wait(usbip_conn *conn, bool no_wait) {
    auto *cell = static_cast<tls_socket_cell *>(conn->net_ctx);
    if (cell) cell->no_wait = no_wait;
}

bool tls_input_pending(const usbip_conn *conn) {
    return conn->tls_active && conn->ssl &&
           mbedtls_ssl_get_bytes_avail(static_cast<const mbedtls_ssl_context *>(conn->ssl)) > 0;
}

extern "C" {

// ---- TLS context ----

USBIP_API int usbip_tls_init(void) {
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    return tls_init_locked();
}

USBIP_API void usbip_tls_cleanup(void) {
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    if (!g_tls_inited.load()) return;
    // Drops the context's references; a configuration still holding the
    // pair or the generator keeps it, and the last one frees it.
    publish_identity(nullptr);
    publish_rng(nullptr);
    g_cert_generated.store(0);
    g_tls_inited.store(0);
}

USBIP_API int usbip_tls_generate_cert(void) {
    std::lock_guard<std::mutex> lock(g_tls_mutex);
    // Set up under the same hold, so that no release can come in between.
    if (tls_init_locked() != 0) return -1;
    rng_ref rng;
    mbedtls_ctr_drbg_context *drbg = &rng.rng->drbg;
    // Every generation starts from empty holders, also after a failed one. The
    // pair in place stays published until the new one replaces it, so a
    // handshake meanwhile uses the old pair instead of generating again.
    tls_identity *id = new_identity();
    auto fail = [&](const char *what, int r) {
        usbip_set_last_error("%s failed: %d", what, r);
        tls_identity_release(id);
        publish_identity(nullptr);
        g_cert_generated.store(0);
        return -1;
    };
    if (!id) return fail("mbedtls_pk_setup", MBEDTLS_ERR_PK_ALLOC_FAILED);

    if (!g_host_key_pem.empty()) {
        const char *what = "";
        int r = load_host_identity(id, &what);
        if (r != 0) return fail(what, r);
        r = finish_identity(id, rng.rng);
        if (r != 0) return fail("mbedtls_ssl_ticket_setup", r);
        publish_identity(id);
        g_cert_generated.store(1);
        return 0;
    }

    int r = mbedtls_pk_setup(&id->key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (r != 0) return fail("mbedtls_pk_setup", r);
    r = mbedtls_rsa_gen_key(mbedtls_pk_rsa(id->key), mbedtls_ctr_drbg_random, drbg, 2048, 65537);
    if (r != 0) return fail("mbedtls_rsa_gen_key", r);

    mbedtls_x509write_cert writer;
    mbedtls_mpi serial;
    mbedtls_x509write_crt_init(&writer);
    mbedtls_mpi_init(&serial);
    (void)mbedtls_mpi_read_string(&serial, 10, "1");
    (void)mbedtls_x509write_crt_set_serial(&writer, &serial);
    mbedtls_x509write_crt_set_subject_key(&writer, &id->key);
    mbedtls_x509write_crt_set_issuer_key(&writer, &id->key);
    (void)mbedtls_x509write_crt_set_subject_name(&writer, kCertName);
    (void)mbedtls_x509write_crt_set_issuer_name(&writer, kCertName);
    (void)mbedtls_x509write_crt_set_validity(&writer, "20260101000000", "20360101000000");
    mbedtls_x509write_crt_set_md_alg(&writer, MBEDTLS_MD_SHA256);
    unsigned char pem[4096];
    memset(pem, 0, sizeof pem);
    r = mbedtls_x509write_crt_pem(&writer, pem, sizeof pem, mbedtls_ctr_drbg_random, drbg);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&writer);
    if (r != 0) return fail("mbedtls_x509write_crt_pem", r);

    r = mbedtls_x509_crt_parse(&id->crt, pem, strlen(reinterpret_cast<char *>(pem)) + 1);
    if (r != 0) return fail("mbedtls_x509_crt_parse", r);
    make_signers(id);
    r = finish_identity(id, rng.rng);
    if (r != 0) return fail("mbedtls_ssl_ticket_setup", r);

    publish_identity(id);
    g_cert_generated.store(1);
    return 0;
}

// ---- wraps ----

USBIP_API int usbip_tls_wrap_server(usbip_conn *conn) {
    if (!conn) {
        usbip_set_last_error("usbip_tls_wrap_server: null connection record");
        return -1;
    }
    // No phase is set, and a record without a deadline waits as long as the
    // client takes. A record that the caller gave a deadline ends there: the
    // callbacks report "try again" once it has passed, which must not turn
    // into an endless retry.
    tls_server_handshake *h = tls_server_begin(conn, false);
    if (!h) return -1;
    for (;;) {
        short events;
        int r = tls_server_continue(h, conn, &events);
        if (r != 0) return r > 0 ? 0 : -1;
        if (usbip_conn_deadline_hit(conn)) {
            // Named by the step that gave up, as any other failed step.
            usbip_set_last_error("TLS server handshake failed: -0x%04x",
                                 static_cast<unsigned>(-h->last));
            tls_server_abandon(h);
            return -1;
        }
    }
}

USBIP_API int usbip_tls_wrap_client(usbip_conn *conn) {
    if (!conn) {
        usbip_set_last_error("usbip_tls_wrap_client: null connection record");
        return -1;
    }
    return tls_wrap_client_keyed(conn, conn->target);
}

USBIP_API const char *usbip_client_last_tls_fingerprint(void) {
    return t_seen_fingerprint[0] ? t_seen_fingerprint : nullptr;
}

USBIP_API int usbip_tls_generate_identity(char *cert_pem, size_t cert_size, char *key_pem,
                                          size_t key_size) {
    if (!cert_pem || !key_pem || cert_size == 0 || key_size == 0) {
        usbip_set_last_error("tls_generate_identity: null or empty output buffer");
        return -1;
    }
    rng_ref rng;
    if (!rng.rng) {
        if (usbip_tls_init() != 0) return -1;
        rng.rng = rng_acquire();
        if (!rng.rng) {
            usbip_set_last_error("TLS context was released during set-up");
            return -1;
        }
    }
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    mbedtls_x509write_cert w;
    mbedtls_x509write_crt_init(&w);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    const char *what = "mbedtls_pk_setup";
    int r = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (r == 0) {
        what = "mbedtls_ecp_gen_key";
        r = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk),
                                mbedtls_ctr_drbg_random, &rng.rng->drbg);
    }
    if (r == 0) {
        // A random serial, so that two identities never look alike.
        unsigned char serial_bytes[16];
        what = "mbedtls_mpi_read_binary";
        r = mbedtls_ctr_drbg_random(&rng.rng->drbg, serial_bytes, sizeof serial_bytes);
        serial_bytes[0] &= 0x7f;
        if (r == 0) r = mbedtls_mpi_read_binary(&serial, serial_bytes, sizeof serial_bytes);
    }
    if (r == 0) {
        (void)mbedtls_x509write_crt_set_serial(&w, &serial);
        mbedtls_x509write_crt_set_subject_key(&w, &pk);
        mbedtls_x509write_crt_set_issuer_key(&w, &pk);
        (void)mbedtls_x509write_crt_set_subject_name(&w, kCertName);
        (void)mbedtls_x509write_crt_set_issuer_name(&w, kCertName);
        (void)mbedtls_x509write_crt_set_validity(&w, "20260101000000", "20760101000000");
        mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
        what = "mbedtls_x509write_crt_pem";
        r = mbedtls_x509write_crt_pem(&w, reinterpret_cast<unsigned char *>(cert_pem), cert_size,
                                      mbedtls_ctr_drbg_random, &rng.rng->drbg);
    }
    if (r == 0) {
        what = "mbedtls_pk_write_key_pem";
        r = mbedtls_pk_write_key_pem(&pk, reinterpret_cast<unsigned char *>(key_pem), key_size);
    }
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&w);
    mbedtls_pk_free(&pk);
    if (r != 0) {
        mbedtls_platform_zeroize(key_pem, key_size);
        usbip_set_last_error("%s failed: %d", what, r);
        return -1;
    }
    return 0;
}

USBIP_API int usbip_client_set_tls_fingerprint(const char *hex) {
    char pin[65] = "";
    if (hex) {
        size_t n = strlen(hex);
        bool ok = n == 64;
        for (size_t i = 0; ok && i < n; i++) {
            const char c = hex[i];
            ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            pin[i] = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        }
        if (!ok) {
            usbip_set_last_error("Invalid TLS fingerprint: expected 64 hexadecimal digits");
            return -1;
        }
        pin[64] = '\0';
    }
    std::lock_guard<std::mutex> lock(g_pin_mutex);
    memcpy(g_client_pin, pin, sizeof pin);
    return 0;
}

}  // extern "C"
