// TLS that proves who the server is: a host-given identity and its
// fingerprint, clients pinned to a fingerprint (against the right server and
// a man in the middle), session resumption and its fallback, TLS end to end
// through the relay, and the versions and suites that are refused. All on
// loopback, against the real server, relay and mbedTLS peers.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal.h"
#include "server_env.h"
#include "sockets.h"
#include "tls.h"
#include "usbip.h"

namespace {

// A generator for the test's own keys and peers.
struct test_rng {
    // The seeded generator keeps the address of `entropy`, so a test_rng has to stay where it was
    // built: a copy would still draw from the first object's entropy.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    test_rng() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor. A failed seed is reported and the test runs on.
        EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
    }
    ~test_rng() {
        // The generator goes first because it refers to the entropy source.
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// A key (ECDSA on `curve`, or RSA-2048) and a self-signed certificate for it,
// as PEM texts.
struct pem_identity {
    std::string cert;
    std::string key;
};

// Generates the key inside `pk`, has that same key sign a certificate over itself, and writes both
// out as PEM. Failures are reported through EXPECT without stopping, since a function with a
// return value cannot use ASSERT.
pem_identity make_identity(test_rng &rng, bool ecdsa, const char *name,
                           mbedtls_ecp_group_id curve = MBEDTLS_ECP_DP_SECP256R1) {
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    if (ecdsa) {
        EXPECT_EQ(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
        // The key pair is filled in place inside `pk`, which owns it, so the one mbedtls_pk_free
        // at the end releases it.
        EXPECT_EQ(mbedtls_ecp_gen_key(curve, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &rng.drbg),
                  0);
    } else {
        EXPECT_EQ(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), 0);
        EXPECT_EQ(mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &rng.drbg, 2048,
                                      65537),
                  0);
    }
    mbedtls_x509write_cert w;
    mbedtls_x509write_crt_init(&w);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    mbedtls_mpi_lset(&serial, 7);
    mbedtls_x509write_crt_set_serial(&w, &serial);
    // The writer stores pointers to the key and does not copy it, so `pk` must live until the PEM
    // has been written. The same key as subject and issuer, with the same name for both, is what
    // makes the certificate self-signed.
    mbedtls_x509write_crt_set_subject_key(&w, &pk);
    mbedtls_x509write_crt_set_issuer_key(&w, &pk);
    mbedtls_x509write_crt_set_subject_name(&w, name);
    mbedtls_x509write_crt_set_issuer_name(&w, name);
    mbedtls_x509write_crt_set_validity(&w, "20260101000000", "20360101000000");
    mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
    unsigned char buf[8192] = {};
    EXPECT_EQ(mbedtls_x509write_crt_pem(&w, buf, sizeof buf, mbedtls_ctr_drbg_random, &rng.drbg),
              0);
    pem_identity id;
    // Taken as a C string up to the terminating NUL, so `size()` does not count the NUL. Whoever
    // parses these texts has to pass `size() + 1`.
    id.cert = reinterpret_cast<char *>(buf);
    // Both texts pass through one buffer; clearing it leaves nothing of the certificate behind the
    // key.
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(mbedtls_pk_write_key_pem(&pk, buf, sizeof buf), 0);
    id.key = reinterpret_cast<char *>(buf);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&w);
    mbedtls_pk_free(&pk);
    return id;
}

// SHA-256 of a PEM certificate's DER, as 64 lower-case hex digits.
std::string fingerprint_of(const std::string &cert_pem) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    // For PEM input mbedTLS wants the length to include the terminating NUL, hence the + 1;
    // without it the text would not be recognised as PEM.
    EXPECT_EQ(
        mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(cert_pem.c_str()),
                               cert_pem.size() + 1),
        0);
    unsigned char d[32];
    // The hash covers the whole DER certificate, signature included, and not just the public key,
    // so a new certificate for the same key has another fingerprint. The last argument 0 selects
    // SHA-256 over SHA-224. `raw` belongs to `crt`, so this comes before the free.
    mbedtls_sha256_ret(crt.raw.p, crt.raw.len, d, 0);
    mbedtls_x509_crt_free(&crt);
    std::string hex;
    char two[3];
    for (unsigned char c : d) {
        // Two digits for each byte keep leading zeros: 0x0a gives "0a", not "a". The 32 bytes thus
        // give 64 digits, and `two` has room for the pair and its NUL.
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// Puts the process-wide TLS settings back whichever way a test ends.
struct tls_settings_off {
    ~tls_settings_off() {
        // The server is stopped first because the identity cannot be changed while it runs; in the
        // other order the reset would be refused and the host identity would leak into the next
        // test.
        usbip_server_stop();
        (void)usbip_server_set_tls_identity(nullptr, nullptr);
        (void)usbip_client_set_tls_fingerprint(nullptr);
        // Kept sessions outlive the server too. Dropping them keeps a later test from resuming
        // where it expects a full handshake.
        tls_forget_sessions();
    }
};

// One identity for the whole file: RSA and ECDSA generation is slow.
test_rng &rng() {
    // Built on first use, so that tests which need no key do not pay for seeding, and shared by
    // the key generation, the impostor's thread and the raw client.
    static test_rng r;
    return r;
}
const pem_identity &ecdsa_identity() {
    static const pem_identity id = make_identity(rng(), true, "CN=host-given,O=Test");
    return id;
}

// A TLS server of the test's own with its own certificate, standing between
// client and server: it completes the handshake and counts every byte the
// client sends after it (an answer to a challenge it would forward).
struct mitm_server {
    tcp_listener listener;
    std::thread thread;
    std::atomic<int> handshakes{0};
    std::atomic<long> bytes_after{0};
    explicit mitm_server(const pem_identity &id) {
        // Started in the constructor's body, when the counters declared after `thread` are already
        // initialised. `id` is captured by copy, so the thread does not depend on the caller's
        // object.
        thread = std::thread([this, id] {
            int fd = listener.accept_one(5000);
            // Without a connection the thread ends with both counters at zero, and wait() still
            // returns.
            if (fd < 0) return;
            mbedtls_x509_crt crt;
            mbedtls_pk_context pk;
            mbedtls_ssl_config conf;
            mbedtls_ssl_context ssl;
            mbedtls_x509_crt_init(&crt);
            mbedtls_pk_init(&pk);
            mbedtls_ssl_config_init(&conf);
            mbedtls_ssl_init(&ssl);
            mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(id.cert.c_str()),
                                   id.cert.size() + 1);
            mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char *>(id.key.c_str()),
                                 id.key.size() + 1, nullptr, 0);
            mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
            // This draws from the shared generator on the server's thread. A test should therefore
            // not generate keys or run raw_handshake while the conversation is going on, unless
            // mbedTLS is built with its threading support.
            mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &rng().drbg);
            mbedtls_ssl_conf_own_cert(&conf, &crt, &pk);
            mbedtls_ssl_setup(&ssl, &conf);
            int sock = fd;
            // The callbacks capture nothing, so they convert to the plain function pointers
            // mbedTLS takes; the socket reaches them through the context pointer, and `sock` must
            // outlive `ssl`. MSG_NOSIGNAL matters because a client that refuses the certificate
            // hangs up, and a write to it would otherwise raise SIGPIPE and end the test process.
            mbedtls_ssl_set_bio(
                &ssl, &sock,
                [](void *c, const unsigned char *b, size_t n) {
                    return static_cast<int>(send(*static_cast<int *>(c), b, n, MSG_NOSIGNAL));
                },
                [](void *c, unsigned char *b, size_t n) {
                    return static_cast<int>(recv(*static_cast<int *>(c), b, n, 0));
                },
                nullptr);
            // In a full TLS 1.2 handshake the server finishes last, so success here means the
            // client has already sent its own Finished message. A pinned client that refuses only
            // after that still counts as one handshake.
            if (mbedtls_ssl_handshake(&ssl) == 0) {
                handshakes++;
                // A server's opening (password required, a challenge): any
                // answer to it could be forwarded to the real server.
                unsigned char opening[36] = {0, 0, 0, 1};
                mbedtls_ssl_write(&ssl, opening, sizeof opening);
                unsigned char in[256];
                for (;;) {
                    // The wait bounds the conversation: a client that stays connected but says
                    // nothing ends the loop instead of blocking the join.
                    if (wait_fd(fd, POLLIN, 2000) <= 0) break;
                    int n = mbedtls_ssl_read(&ssl, in, sizeof in);
                    if (n <= 0) break;
                    // Only decrypted application data is counted. A close notification or a
                    // dropped connection makes the read return zero or a negative code and leaves
                    // the loop, so a client that just hangs up adds nothing.
                    bytes_after += n;
                }
            }
            // Freed from the user down to what it uses: `ssl` points to `conf`, and `conf` points
            // to the key and the certificate.
            mbedtls_ssl_free(&ssl);
            mbedtls_ssl_config_free(&conf);
            mbedtls_pk_free(&pk);
            mbedtls_x509_crt_free(&crt);
            close(fd);
        });
    }
    // Waits for the one conversation to end.
    void wait() {
        // The check lets a test call this and the destructor call it again. Counters are final
        // only after the join, so read them after wait().
        if (thread.joinable()) thread.join();
    }
    ~mitm_server() { wait(); }
};

// A client of the test's own that offers only versions up to TLS 1.`max_minor`-1
// and `suites` (null: mbedTLS's defaults); 0 when
// its handshake with the server completes, else the mbedTLS code.
int raw_handshake(int port, int max_minor, const int *suites) {
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    // The server's certificate is self-signed and no authority is configured, so with verification
    // on even the accepted case would fail. Only the choice of version and suite is under test.
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &rng().drbg);
    // The lower bound is opened to TLS 1.0 so that a capped client still has a version to offer,
    // and the refusal comes from the server and not from the client's own minimum.
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
    mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, max_minor);
    // mbedTLS keeps the pointer and does not copy the list, so the array must end in 0 and outlive
    // the handshake.
    if (suites) mbedtls_ssl_conf_ciphersuites(&conf, suites);
    mbedtls_ssl_setup(&ssl, &conf);
    // If the server stays silent for five seconds, recv fails and the handshake returns an error
    // instead of hanging the test.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int sock = fd;
    mbedtls_ssl_set_bio(
        &ssl, &sock,
        [](void *c, const unsigned char *b, size_t n) {
            return static_cast<int>(send(*static_cast<int *>(c), b, n, MSG_NOSIGNAL));
        },
        [](void *c, unsigned char *b, size_t n) {
            return static_cast<int>(recv(*static_cast<int *>(c), b, n, 0));
        },
        nullptr);
    int r = mbedtls_ssl_handshake(&ssl);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    close(fd);
    return r;
}

}  // namespace

TEST(TlsIdentity, HostIdentityIsUsedAndItsFingerprintReported) {
    // These guards are destroyed in reverse order, so `env` goes first, then the TLS settings are
    // reset, then `off` runs. The order is the same in the tests below that use all three.
    services_off off;
    tls_settings_off tls_off;
    server_env env(2);
    const pem_identity &id = ecdsa_identity();
    EXPECT_EQ(usbip_server_tls_fingerprint(), nullptr) << "no TLS server runs";
    ASSERT_EQ(usbip_server_set_tls_identity(id.cert.c_str(), id.key.c_str()), 0)
        << usbip_last_error();
    int port = start_server(nullptr, 1);
    ASSERT_GT(port, 0) << usbip_last_error();
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    const char *fp = usbip_server_tls_fingerprint();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(std::string(fp), fingerprint_of(id.cert));
    // The refusal leaves the running server alone: the pinned listing that follows still finds the
    // same certificate.
    EXPECT_EQ(usbip_server_set_tls_identity(nullptr, nullptr), -1) << "not while running";

    // A client pinned to it lists; the same fingerprint after a restart.
    ASSERT_EQ(usbip_client_set_tls_fingerprint(fp), 0);
    EXPECT_NE(usbip_client_list_remote("127.0.0.1", port, nullptr, 1), nullptr)
        << usbip_last_error();
    usbip_server_stop();
    EXPECT_EQ(usbip_server_tls_fingerprint(), nullptr);
    port = start_server(nullptr, 1);
    ASSERT_GT(port, 0);
    // The identity survives a stop and start, which is what lets a client keep its pin over a
    // restart.
    EXPECT_EQ(std::string(usbip_server_tls_fingerprint()), fingerprint_of(id.cert));
    usbip_server_stop();

    // Without a host identity each start makes a fresh certificate.
    ASSERT_EQ(usbip_server_set_tls_identity(nullptr, nullptr), 0);
    port = start_server(nullptr, 1);
    ASSERT_GT(port, 0);
    // Copied into a string because it is compared after this server has been stopped and another
    // one started.
    const std::string first = usbip_server_tls_fingerprint();
    EXPECT_NE(first, fingerprint_of(id.cert));
    usbip_server_stop();
    port = start_server(nullptr, 1);
    ASSERT_GT(port, 0);
    EXPECT_NE(std::string(usbip_server_tls_fingerprint()), first);
    // A plain server has no fingerprint.
    usbip_server_stop();
    ASSERT_GT(start_server(nullptr, 0), 0);
    EXPECT_EQ(usbip_server_tls_fingerprint(), nullptr);
}

TEST(TlsIdentity, BadIdentitiesAndPinsAreRefused) {
    tls_settings_off tls_off;
    const pem_identity &id = ecdsa_identity();
    static const pem_identity other = make_identity(rng(), true, "CN=other");
    static const pem_identity p384 =
        make_identity(rng(), true, "CN=p384", MBEDTLS_ECP_DP_SECP384R1);
    struct {
        const char *name;
        const char *cert;
        const char *key;
        // Only part of the message is compared, chosen to tell the cases apart: "the key does not
        // parse" cannot be met by a complaint about the certificate.
        const char *message_part;
    } cases[] = {
        {"cert alone", id.cert.c_str(), nullptr, "both a certificate and a key"},
        {"key alone", nullptr, id.key.c_str(), "both a certificate and a key"},
        {"garbage certificate", "not a certificate", id.key.c_str(), "does not parse"},
        {"garbage key", id.cert.c_str(), "not a key", "the key does not parse"},
        {"another's key", id.cert.c_str(), other.key.c_str(), "does not belong"},
        {"P-384", p384.cert.c_str(), p384.key.c_str(), "P-256"},
    };
    for (const auto &c : cases) {
        // No server is started in this test, so a refusal here is about the identity itself and
        // not about a running server.
        EXPECT_EQ(usbip_server_set_tls_identity(c.cert, c.key), -1) << c.name;
        EXPECT_NE(strstr(usbip_last_error(), c.message_part), nullptr)
            << c.name << ": " << usbip_last_error();
    }
    // The last two are near misses: one has the right 64 characters but ends in "g", the other is
    // all hex but has 65 digits.
    for (const char *pin : {"", "abc", "zz" /* not hex */,
                            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg",
                            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"}) {
        EXPECT_EQ(usbip_client_set_tls_fingerprint(pin), -1) << pin;
    }
    // Upper-case digits are accepted as well, although fingerprint_of writes lower case.
    EXPECT_EQ(usbip_client_set_tls_fingerprint(
                  "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"),
              0);
}

TEST(TlsIdentity, PinnedClientRefusesAManInTheMiddleBeforeAnswering) {
    services_off off;
    tls_settings_off tls_off;
    server_env env(1);
    const pem_identity &id = ecdsa_identity();
    ASSERT_EQ(usbip_server_set_tls_identity(id.cert.c_str(), id.key.c_str()), 0);
    int port = start_server("secret", 1);
    ASSERT_GT(port, 0);
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    ASSERT_EQ(usbip_client_set_tls_fingerprint(usbip_server_tls_fingerprint()), 0);
    // A control: with the right server, this pin and password do give a listing, so the failure
    // against the impostor is due to its certificate.
    EXPECT_NE(usbip_client_list_remote("127.0.0.1", port, "secret", 1), nullptr)
        << usbip_last_error();

    // The same name as the real identity but a key of its own, so nothing except the fingerprint
    // tells the two apart.
    static const pem_identity impostor = make_identity(rng(), true, "CN=host-given,O=Test");
    mitm_server mitm(impostor);
    EXPECT_EQ(usbip_client_list_remote("127.0.0.1", mitm.listener.port, "secret", 1), nullptr);
    const std::string error = usbip_last_error();
    EXPECT_NE(error.find("does not match the pinned fingerprint"), std::string::npos) << error;
    // The error also names the fingerprint that was actually seen, so a user can compare it with
    // the expected one.
    EXPECT_NE(error.find(fingerprint_of(impostor.cert)), std::string::npos) << error;
    // Joins the impostor's thread before its counters are read; otherwise a zero could just mean
    // that the answer had not arrived yet.
    mitm.wait();
    EXPECT_EQ(mitm.handshakes.load(), 1);
    EXPECT_EQ(mitm.bytes_after.load(), 0) << "no challenge answer reaches the impostor";

    // Unpinned, the same impostor is trusted, as by default.
    ASSERT_EQ(usbip_client_set_tls_fingerprint(nullptr), 0);
    // A second impostor is needed because each one accepts a single connection.
    mitm_server open_mitm(impostor);
    (void)usbip_client_list_remote("127.0.0.1", open_mitm.listener.port, "secret", 1);
    open_mitm.wait();
    // This also shows that the counter works, which gives the zero in the pinned case its meaning.
    EXPECT_GT(open_mitm.bytes_after.load(), 0);
}

TEST(TlsIdentity, SecondQueryResumesAndARestartFallsBackToAFullHandshake) {
    services_off off;
    tls_settings_off tls_off;
    server_env env(1);
    // Makes the first listing a full handshake whatever ran earlier in this process.
    tls_forget_sessions();
    int port = start_server(nullptr, 1);
    ASSERT_GT(port, 0);
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    // The counters are running totals for the process, so the test compares differences. Each
    // connection adds one to just one of them, although client and server both live here.
    const long full0 = tls_full_handshakes();
    const long resumed0 = tls_resumed_handshakes();
    ASSERT_NE(usbip_client_list_remote("127.0.0.1", port, nullptr, 1), nullptr)
        << usbip_last_error();
    EXPECT_EQ(tls_full_handshakes() - full0, 1);
    EXPECT_EQ(tls_resumed_handshakes() - resumed0, 0);
    for (int i = 0; i < 3; i++)
        ASSERT_NE(usbip_client_list_remote("127.0.0.1", port, nullptr, 1), nullptr)
            << usbip_last_error();
    EXPECT_EQ(tls_full_handshakes() - full0, 1) << "no further signature on the server";
    // One full handshake for the first query and one resumption for each of the three that
    // followed.
    EXPECT_EQ(tls_resumed_handshakes() - resumed0, 3);

    // A restarted server (here on another port) starts with a full
    // handshake, then resumes again.
    usbip_server_stop();
    port = start_server(nullptr, 1);
    ASSERT_GT(port, 0);
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    ASSERT_NE(usbip_client_list_remote("127.0.0.1", port, nullptr, 1), nullptr)
        << usbip_last_error();
    ASSERT_NE(usbip_client_list_remote("127.0.0.1", port, nullptr, 1), nullptr);
    // The restart adds one full handshake, 1 + 1 = 2, and the query after it one resumption, 3 + 1
    // = 4.
    EXPECT_EQ(tls_full_handshakes() - full0, 2);
    EXPECT_EQ(tls_resumed_handshakes() - resumed0, 4);
}

TEST(TlsIdentity, KeptSessionOfAnEarlierRunIsRefusedAndFallsBack) {
    services_off off;
    tls_settings_off tls_off;
    server_env env(1);
    tls_forget_sessions();
    int port = start_server(nullptr, 1);
    ASSERT_GT(port, 0);
    ASSERT_NE(usbip_client_list_remote("127.0.0.1", port, nullptr, 1), nullptr);
    usbip_server_stop();
    // The same port again, so the client offers the session of the first run.
    int again = -1;
    // The port may not be free right after the stop, so the start is tried up to 50 times, 20 ms
    // apart, for about a second in all. The loop ends as soon as `again` is 0.
    for (int i = 0; i < 50 && again != 0; i++) {
        again = usbip_server_start(port, nullptr, 1);
        if (again != 0) usleep(20000);
    }
    ASSERT_EQ(again, 0) << usbip_last_error();
    // Read after the restart, so the first run's handshake is not in the differences.
    const long full0 = tls_full_handshakes();
    const long resumed0 = tls_resumed_handshakes();
    // The stale session must not cost the user the query: the listing succeeds, at the price of
    // one full handshake and no resumption.
    EXPECT_NE(usbip_client_list_remote("127.0.0.1", port, nullptr, 1), nullptr)
        << usbip_last_error();
    EXPECT_EQ(tls_full_handshakes() - full0, 1);
    EXPECT_EQ(tls_resumed_handshakes() - resumed0, 0);
}

TEST(TlsIdentity, ListingByCodeRunsTlsEndToEndThroughTheRelay) {
    services_off off;
    tls_settings_off tls_off;
    server_env env(2);
    const int relay_port = start_relay();
    ASSERT_GT(relay_port, 0);
    const pem_identity &id = ecdsa_identity();
    ASSERT_EQ(usbip_server_set_tls_identity(id.cert.c_str(), id.key.c_str()), 0);
    ASSERT_GT(start_server("pw", 1), 0);
    ASSERT_EQ(usbip_server_share("1-2"), 0);
    const char *code = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
    ASSERT_NE(code, nullptr) << usbip_last_error();
    // Copied, since the code is used over several later library calls.
    const std::string c = code;
    // The pin is the server's fingerprint although the client connects to the relay. A relay that
    // ended the TLS itself would have to show another certificate, so a listing under this pin
    // proves that the encryption reaches the server.
    ASSERT_EQ(usbip_client_set_tls_fingerprint(usbip_server_tls_fingerprint()), 0);
    const long full0 = tls_full_handshakes();
    const char *json = usbip_client_list_by_code_tls("127.0.0.1", relay_port, c.c_str(), "pw", 1);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-2"});
    EXPECT_EQ(tls_full_handshakes() - full0, 1);
    // And resumed the second time, keyed by relay and code.
    ASSERT_NE(usbip_client_list_by_code_tls("127.0.0.1", relay_port, c.c_str(), "pw", 1), nullptr);
    // The total is unchanged, so the second listing made no full handshake.
    EXPECT_EQ(tls_full_handshakes() - full0, 1);
    // Plain through the relay against a TLS server gets no listing (the
    // client waits for an opening that never comes in plain text).
    usbip_client_set_timeout(1500);
    EXPECT_EQ(usbip_client_list_by_code("127.0.0.1", relay_port, c.c_str(), "pw"), nullptr);
}

TEST(TlsIdentity, WeakVersionsAndSuitesAreRefused) {
    services_off off;
    server_env env(1);
    int port = start_server(nullptr, 1);
    ASSERT_GT(port, 0);
    // Suite lists end in 0. This one has an ephemeral key exchange but a CBC cipher; the next has
    // a GCM cipher but no ephemeral exchange, and so no forward secrecy.
    static const int cbc[] = {MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256, 0};
    static const int static_rsa[] = {MBEDTLS_TLS_RSA_WITH_AES_128_GCM_SHA256, 0};
    struct {
        const char *name;
        int max_minor;
        const int *suites;
        bool accepted;
    } cases[] = {
        {"TLS 1.2, default suites", MBEDTLS_SSL_MINOR_VERSION_3, nullptr, true},
        {"TLS 1.1 at most", MBEDTLS_SSL_MINOR_VERSION_2, nullptr, false},
        {"TLS 1.0 at most", MBEDTLS_SSL_MINOR_VERSION_1, nullptr, false},
        {"CBC suite only", MBEDTLS_SSL_MINOR_VERSION_3, cbc, false},
        {"static RSA only", MBEDTLS_SSL_MINOR_VERSION_3, static_rsa, false},
    };
    // Any nonzero result counts as a refusal, whatever the code. The first case, which must
    // succeed, shows that the server can be reached and that the raw client works, so the failures
    // after it come from the offer.
    for (const auto &c : cases)
        EXPECT_EQ(raw_handshake(port, c.max_minor, c.suites) == 0, c.accepted) << c.name;
}
