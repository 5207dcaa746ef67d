// TLS on the connection record: the process-wide context, the generated
// certificate read back field by field, the server and client wraps against
// each other and against peers that do not speak TLS, many handshakes at
// once, reads, writes and close over TLS with peers that vanish or trickle,
// and a library clean-up while connections are still in their handshake.
// All traffic is on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_internal.h>  // the configuration's key and certificate list
#include <mbedtls/x509_crt.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "messages.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "tls.h"
#include "tls_identity.h"
#include "transport.h"
#include "usbip.h"
#include "waits.h"

namespace {

std::string dn_text(const mbedtls_x509_name *dn) {
    char buf[256];
    int n = mbedtls_x509_dn_gets(buf, sizeof buf, dn);
    std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    // mbedTLS writes ", " between the parts.
    std::string out;
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == ' ' && i > 0 && s[i - 1] == ',')) out.push_back(s[i]);
    return out;
}

// True when `text` is `prefix` followed by a code: a signed decimal, or with
// `hex` a minus sign, "0x" and at least four lower-case hexadecimal digits.
bool is_code_message(const std::string &text, const std::string &prefix, bool hex = false) {
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    std::string code = text.substr(prefix.size());
    if (hex) {
        if (code.compare(0, 3, "-0x") != 0 || code.size() < 7) return false;
        return code.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
    }
    if (!code.empty() && code[0] == '-') code.erase(0, 1);
    return !code.empty() && code.find_first_not_of("0123456789") == std::string::npos;
}

// A counted reference to the pair in place, given back at scope end.
struct identity_ref {
    tls_identity *id = tls_identity_acquire();
    identity_ref() = default;
    identity_ref(const identity_ref &) = delete;
    identity_ref &operator=(const identity_ref &) = delete;
    ~identity_ref() { tls_identity_release(id); }
    tls_identity *operator->() const { return id; }
    explicit operator bool() const { return id != nullptr; }
};

bool same_der(const mbedtls_x509_crt &a, const mbedtls_x509_crt &b) {
    return a.raw.len == b.raw.len && memcmp(a.raw.p, b.raw.p, a.raw.len) == 0;
}

class Tls : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_DFL);
        usbip_client_set_timeout(10000);
        ASSERT_EQ(usbip_tls_init(), 0) << usbip_last_error();
    }
    void TearDown() override { usbip_client_set_timeout(10000); }
};

// The library's own server wrap on one end of a loopback pair, run on a
// thread; `serve` runs on the wrapped record when the handshake succeeded.
struct tls_server {
    int wrap_result = -2;
    std::string wrap_error;
    std::thread thread;

    template <typename Serve>
    tls_server(int fd, Serve serve) {
        thread = std::thread([this, fd, serve] {
            usbip_conn c = conn_over(fd);
            wrap_result = usbip_tls_wrap_server(&c);
            if (wrap_result == 0) {
                serve(c);
            } else {
                wrap_error = usbip_last_error();
            }
            usbip_conn_close(&c);
        });
    }
    ~tls_server() { join(); }
    void join() {
        if (thread.joinable()) thread.join();
    }
};

// A client record over the other end, with the deadline a connect would set.
usbip_conn client_over(int fd) {
    usbip_conn c = conn_over(fd);
    copy_text(c.target, sizeof c.target, "127.0.0.1:3240");
    c.deadline_ms = now_ms() + usbip_client_timeout_ms();
    conn_apply_timeouts(&c);
    return c;
}

// ---- the context ----

TEST_F(Tls, InitTwiceAndCleanupWhenReleased) {
    EXPECT_EQ(usbip_tls_init(), 0);
    usbip_tls_cleanup();
    usbip_tls_cleanup();  // not initialised: nothing happens
    EXPECT_EQ(usbip_tls_init(), 0);
}

TEST_F(Tls, GenerationInitialisesTheContextFirst) {
    usbip_tls_cleanup();
    ASSERT_EQ(usbip_tls_generate_cert(), 0) << usbip_last_error();
    EXPECT_TRUE(identity_ref());
    usbip_tls_cleanup();
    EXPECT_FALSE(identity_ref());
}

TEST_F(Tls, CertificateHasTheFixedFields) {
    ASSERT_EQ(usbip_tls_generate_cert(), 0) << usbip_last_error();
    identity_ref id;
    ASSERT_TRUE(id);

    // Read it back from its DER bytes, as a peer would.
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&crt, id->crt.raw.p, id->crt.raw.len), 0);

    EXPECT_EQ(dn_text(&crt.subject), "CN=kelvarin-usbip,O=Kelvarin,C=NZ");
    EXPECT_EQ(dn_text(&crt.issuer), "CN=kelvarin-usbip,O=Kelvarin,C=NZ");
    ASSERT_EQ(crt.serial.len, 1u);
    EXPECT_EQ(crt.serial.p[0], 1);
    EXPECT_EQ(crt.valid_from.year, 2026);
    EXPECT_EQ(crt.valid_from.mon, 1);
    EXPECT_EQ(crt.valid_from.day, 1);
    EXPECT_EQ(crt.valid_from.hour + crt.valid_from.min + crt.valid_from.sec, 0);
    EXPECT_EQ(crt.valid_to.year, 2036);
    EXPECT_EQ(crt.valid_to.mon, 1);
    EXPECT_EQ(crt.valid_to.day, 1);
    EXPECT_EQ(crt.valid_to.hour + crt.valid_to.min + crt.valid_to.sec, 0);
    EXPECT_EQ(crt.sig_md, MBEDTLS_MD_SHA256);
    EXPECT_EQ(crt.sig_pk, MBEDTLS_PK_RSA);
    // No extension: mbedTLS writes a version 3 certificate whose extension
    // list is empty.
    EXPECT_EQ(crt.ext_types, 0);
    EXPECT_TRUE(crt.v3_ext.len == 0 ||
                (crt.v3_ext.len == 2 && crt.v3_ext.p[0] == 0x30 && crt.v3_ext.p[1] == 0));

    ASSERT_EQ(mbedtls_pk_get_type(&crt.pk), MBEDTLS_PK_RSA);
    EXPECT_EQ(mbedtls_pk_get_bitlen(&crt.pk), 2048u);
    mbedtls_mpi e;
    mbedtls_mpi_init(&e);
    ASSERT_EQ(mbedtls_rsa_export(mbedtls_pk_rsa(crt.pk), nullptr, nullptr, nullptr, nullptr, &e),
              0);
    EXPECT_EQ(mbedtls_mpi_cmp_int(&e, 65537), 0);
    mbedtls_mpi_free(&e);

    // Self-signed: the certificate verifies against itself.
    uint32_t flags = 0;
    mbedtls_x509_crt_verify(&crt, &crt, nullptr, nullptr, &flags, nullptr, nullptr);
    EXPECT_EQ(flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0u);
    // The private key belongs to the certificate.
    EXPECT_EQ(mbedtls_pk_check_pair(&crt.pk, &id->key), 0);
    mbedtls_x509_crt_free(&crt);
}

TEST_F(Tls, EachGenerationMakesANewKeyAndKeepsTheOldPairForItsUsers) {
    ASSERT_EQ(usbip_tls_generate_cert(), 0) << usbip_last_error();
    identity_ref first;
    ASSERT_EQ(usbip_tls_generate_cert(), 0) << usbip_last_error();
    identity_ref second;
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(mbedtls_mpi_cmp_mpi(&mbedtls_pk_rsa(first->key)->N, &mbedtls_pk_rsa(second->key)->N),
              0);
    EXPECT_FALSE(same_der(first->crt, second->crt));
    // The replaced pair is still whole for whoever holds it, signing copies
    // included.
    EXPECT_EQ(mbedtls_pk_check_pair(&first->crt.pk, &first->key), 0);
    ASSERT_GE(first->signer_count, 1);
    EXPECT_EQ(mbedtls_pk_check_pair(&first->crt.pk, &first->signers[0]), 0);
}

// ---- wraps against each other ----

TEST_F(Tls, RoundTripBetweenTheLibrarysServerAndClient) {
    tcp_pair p;
    std::string server_got;
    tls_server server(p.release_b(), [&](usbip_conn &c) {
        char buf[5];
        if (usbip_conn_recv_all(&c, buf, sizeof buf) == 0) {
            server_got.assign(buf, sizeof buf);
            usbip_conn_send_all(&c, "world!", 6);
        }
    });
    usbip_conn c = client_over(p.release_a());
    ASSERT_EQ(usbip_tls_wrap_client(&c), 0) << usbip_last_error();
    EXPECT_EQ(c.tls_active, 1);
    EXPECT_NE(c.ssl, nullptr);
    EXPECT_NE(c.ssl_conf, nullptr);
    EXPECT_NE(c.net_ctx, nullptr);
    EXPECT_STREQ(c.phase, "TLS handshake");

    // The client saw the server's current certificate (not verified, and
    // not valid before 2026).
    auto *ssl = static_cast<mbedtls_ssl_context *>(c.ssl);
    const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(ssl);
    ASSERT_NE(peer, nullptr);
    identity_ref id;
    ASSERT_TRUE(id);
    EXPECT_TRUE(same_der(*peer, id->crt));
    EXPECT_NE(std::string(mbedtls_ssl_get_ciphersuite(ssl)).find("ECDHE"), std::string::npos);

    // Both configurations prefer x25519, then secp256r1, and keep every
    // curve of mbedTLS's default list.
    const auto *conf = static_cast<mbedtls_ssl_config *>(c.ssl_conf);
    ASSERT_NE(conf->curve_list, nullptr);
    EXPECT_EQ(conf->curve_list[0], MBEDTLS_ECP_DP_CURVE25519);
    EXPECT_EQ(conf->curve_list[1], MBEDTLS_ECP_DP_SECP256R1);
    size_t defaults = 0, listed = 0;
    for (const mbedtls_ecp_group_id *g = mbedtls_ecp_grp_id_list(); *g != MBEDTLS_ECP_DP_NONE;
         ++g) {
        defaults++;
        for (const mbedtls_ecp_group_id *h = conf->curve_list; *h != MBEDTLS_ECP_DP_NONE; ++h)
            if (*h == *g) listed++;
    }
    EXPECT_EQ(listed, defaults);

    ASSERT_EQ(usbip_conn_send_all(&c, "hello", 5), 0) << usbip_last_error();
    char reply[6];
    ASSERT_EQ(usbip_conn_recv_all(&c, reply, sizeof reply), 0) << usbip_last_error();
    EXPECT_EQ(std::string(reply, 6), "world!");
    server.join();
    EXPECT_EQ(server.wrap_result, 0) << server.wrap_error;
    EXPECT_EQ(server_got, "hello");

    usbip_conn_close(&c);
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(c.tls_active, 0);
    EXPECT_EQ(c.ssl, nullptr);
    EXPECT_EQ(c.ssl_conf, nullptr);
    EXPECT_EQ(c.net_ctx, nullptr);
    EXPECT_STREQ(c.phase, "TLS handshake");
    EXPECT_STREQ(c.target, "127.0.0.1:3240");
    usbip_conn_close(&c);
}

TEST_F(Tls, ServerConfigurationPrefersTheFastCurves) {
    tcp_pair p;
    int first = -1, second = -1;
    tls_server server(p.release_b(), [&](usbip_conn &c) {
        const auto *conf = static_cast<mbedtls_ssl_config *>(c.ssl_conf);
        first = conf->curve_list[0];
        second = conf->curve_list[1];
    });
    usbip_conn c = client_over(p.release_a());
    ASSERT_EQ(usbip_tls_wrap_client(&c), 0) << usbip_last_error();
    server.join();
    EXPECT_EQ(first, MBEDTLS_ECP_DP_CURVE25519);
    EXPECT_EQ(second, MBEDTLS_ECP_DP_SECP256R1);
    usbip_conn_close(&c);
}

TEST_F(Tls, CloseSendsTheCloseNotification) {
    tcp_pair p;
    int server_read = 0;
    std::string server_error;
    tls_server server(p.release_b(), [&](usbip_conn &c) {
        char b;
        server_read = usbip_conn_recv_all(&c, &b, 1);
        server_error = usbip_last_error();
    });
    usbip_conn c = client_over(p.release_a());
    ASSERT_EQ(usbip_tls_wrap_client(&c), 0) << usbip_last_error();
    usbip_conn_close(&c);
    server.join();
    EXPECT_EQ(server_read, -1);
    EXPECT_EQ(server_error,
              "mbedtls_ssl_read failed: " + std::to_string(MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY));
}

TEST_F(Tls, ServerWrapAfterCleanupStartsAFreshContext) {
    ASSERT_EQ(usbip_tls_generate_cert(), 0);
    identity_ref before;
    usbip_tls_cleanup();
    tcp_pair p;
    tls_server server(p.release_b(), [](usbip_conn &) {});
    usbip_conn c = client_over(p.release_a());
    ASSERT_EQ(usbip_tls_wrap_client(&c), 0) << usbip_last_error();
    server.join();
    EXPECT_EQ(server.wrap_result, 0) << server.wrap_error;
    identity_ref after;
    ASSERT_TRUE(after);
    EXPECT_NE(after.id, before.id);
    usbip_conn_close(&c);
}

// ---- peers that vanish ----

TEST_F(Tls, PeerClosingOrResettingDuringATlsRead) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        tcp_pair p;
        tls_server server(p.release_b(), [&](usbip_conn &c) {
            char b;
            usbip_conn_recv_all(&c, &b, 1);  // the client's handshake is done
            sleep_ms(100);
            vanish(c.fd, reset);  // gone without a TLS close notification
        });
        usbip_conn c = client_over(p.release_a());
        ASSERT_EQ(usbip_tls_wrap_client(&c), 0) << usbip_last_error();
        ASSERT_EQ(usbip_conn_send_all(&c, "x", 1), 0);
        char buf[16];
        EXPECT_EQ(usbip_conn_recv_all(&c, buf, sizeof buf), -1);
        EXPECT_TRUE(is_code_message(usbip_last_error(), "mbedtls_ssl_read failed: "))
            << usbip_last_error();
        server.join();
        usbip_conn_close(&c);
    }
}

TEST_F(Tls, TlsWritesToAVanishedPeerFailWithoutASignal) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        tcp_pair p;
        tls_server server(p.release_b(), [&](usbip_conn &c) {
            char b;
            usbip_conn_recv_all(&c, &b, 1);  // the client's handshake is done
            vanish(c.fd, reset);             // gone without a TLS close notification
        });
        usbip_conn c = client_over(p.release_a());
        ASSERT_EQ(usbip_tls_wrap_client(&c), 0) << usbip_last_error();
        ASSERT_EQ(usbip_conn_send_all(&c, "x", 1), 0);
        server.join();
        EXPECT_EQ(send_until_refused(&c), -1);
        EXPECT_TRUE(is_code_message(usbip_last_error(), "mbedtls_ssl_write failed: "))
            << usbip_last_error();
        usbip_conn_close(&c);  // the close notification meets a dead peer too
    }
}

// ---- the client wrap against servers that do not speak TLS ----

TEST_F(Tls, ClientWrapAgainstAPlainServer) {
    struct row {
        const char *name;
        std::string greeting;  // what the plain server sends before it closes
    };
    const std::vector<row> rows{{"sends nothing, then closes", ""},
                                {"sends a text line", "USBIP READY\n"},
                                {"sends zeros", std::string(16, '\0')}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tcp_pair p;
        std::thread plain([&] {
            write_str(p.b, r.greeting);
            read_exact(p.b, 1 << 16, 300);
            close(p.release_b());
        });
        usbip_conn c = client_over(p.release_a());
        EXPECT_EQ(usbip_tls_wrap_client(&c), -1);
        EXPECT_TRUE(is_code_message(usbip_last_error(), "TLS client handshake failed: ", true))
            << usbip_last_error();
        EXPECT_GE(c.fd, 0);  // the caller closes it
        EXPECT_EQ(c.tls_active, 0);
        EXPECT_EQ(c.ssl, nullptr);
        EXPECT_EQ(c.ssl_conf, nullptr);
        EXPECT_EQ(c.net_ctx, nullptr);
        EXPECT_EQ(c.timed_out, 0);
        plain.join();
        usbip_conn_close(&c);
    }
}

TEST_F(Tls, ClientWrapAgainstASilentServerEndsAtTheDeadline) {
    tcp_listener l;
    usbip_client_set_timeout(1500);
    usbip_conn c;
    ASSERT_EQ(usbip_conn_connect_deadline(&c, "127.0.0.1", l.port), 0) << usbip_last_error();
    int peer = l.accept_one();
    ASSERT_GE(peer, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usbip_tls_wrap_client(&c), -1);
    const int64_t took = elapsed_ms(start);
    EXPECT_EQ(usbip_last_error(), timeout_text(1, loopback_target(l.port), kSilent));
    EXPECT_EQ(c.timed_out, 1);
    EXPECT_STREQ(c.phase, "TLS handshake");
    EXPECT_EQ(c.tls_active, 0);
    EXPECT_EQ(c.ssl, nullptr);
    EXPECT_GE(c.fd, 0);
    EXPECT_LT(took, 6000);
    usbip_conn_close(&c);
    close(peer);
}

TEST_F(Tls, ServerWrapAgainstAPlainClientFails) {
    tcp_pair p;
    tls_server server(p.release_b(), [](usbip_conn &) {});
    write_str(p.a, "GET / HTTP/1.0\r\n\r\n");
    server.join();
    EXPECT_EQ(server.wrap_result, -1);
    EXPECT_TRUE(is_code_message(server.wrap_error, "TLS server handshake failed: ", true))
        << server.wrap_error;
}

TEST_F(Tls, ServerWrapWithADeadlineEndsThereAgainstASilentClient) {
    // A server-side record has no deadline of its own; one that its caller
    // gave a deadline and socket time-outs ends its handshake there.
    tcp_pair p;
    usbip_conn c = client_over(p.a);
    c.deadline_ms = now_ms() + 1000;
    conn_apply_timeouts(&c);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usbip_tls_wrap_server(&c), -1);
    const int64_t took = elapsed_ms(start);
    EXPECT_EQ(std::string(usbip_last_error()), "TLS server handshake failed: -0x6900");
    EXPECT_EQ(c.tls_active, 0);
    EXPECT_EQ(c.ssl, nullptr);
    EXPECT_LT(took, 6000);
}

TEST_F(Tls, InitAndCleanupOfTheLibrarySetUpAndReleaseTls) {
    usbip_tls_cleanup();
    ASSERT_EQ(usbip_init(), 0) << usbip_last_error();
    ASSERT_EQ(usbip_tls_generate_cert(), 0);
    EXPECT_TRUE(identity_ref());
    usbip_cleanup();
    EXPECT_FALSE(identity_ref());
}

// ---- many handshakes at once ----

TEST_F(Tls, ConcurrentHandshakesAllPresentTheOneCertificate) {
    ASSERT_EQ(usbip_tls_generate_cert(), 0) << usbip_last_error();
    identity_ref id;
    ASSERT_TRUE(id);
    // Every signing copy belongs to the certificate, and with more than one
    // core there is more than one, so that handshakes sign side by side.
    ASSERT_GE(id->signer_count, 1);
    ASSERT_LE(id->signer_count, kMaxSigners);
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(id->signer_count, 1);
    }
    for (int i = 0; i < id->signer_count; i++)
        EXPECT_EQ(mbedtls_pk_check_pair(&id->crt.pk, &id->signers[i]), 0) << "copy " << i;

    constexpr int kClients = 48;
    struct slot {
        std::unique_ptr<tcp_pair> pair = std::make_unique<tcp_pair>();
        std::unique_ptr<tls_server> server;
        const mbedtls_pk_context *signer = nullptr;
        int client_result = -2;
        std::string client_error;
        bool same_certificate = false;
        std::string echoed;
    };
    std::vector<slot> slots(kClients);
    for (slot &s : slots) {
        ASSERT_GE(s.pair->a, 0);
        ASSERT_GE(s.pair->b, 0);
        s.server = std::make_unique<tls_server>(s.pair->release_b(), [&s](usbip_conn &c) {
            s.signer = static_cast<mbedtls_ssl_config *>(c.ssl_conf)->key_cert->key;
            char b;
            if (usbip_conn_recv_all(&c, &b, 1) == 0) usbip_conn_send_all(&c, &b, 1);
        });
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back([&, i] {
            slot &s = slots[static_cast<size_t>(i)];
            usbip_conn c = client_over(s.pair->release_a());
            s.client_result = usbip_tls_wrap_client(&c);
            if (s.client_result == 0) {
                const mbedtls_x509_crt *peer =
                    mbedtls_ssl_get_peer_cert(static_cast<mbedtls_ssl_context *>(c.ssl));
                s.same_certificate = peer && same_der(*peer, id->crt);
                const char b = static_cast<char>('a' + i % 26);
                char back = 0;
                if (usbip_conn_send_all(&c, &b, 1) == 0 && usbip_conn_recv_all(&c, &back, 1) == 0)
                    s.echoed.assign(1, back);
            } else {
                s.client_error = usbip_last_error();
            }
            usbip_conn_close(&c);
        });
    }
    for (std::thread &t : clients) t.join();
    std::set<const mbedtls_pk_context *> used;
    for (int i = 0; i < kClients; i++) {
        slot &s = slots[static_cast<size_t>(i)];
        s.server->join();
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(s.client_result, 0) << s.client_error;
        EXPECT_EQ(s.server->wrap_result, 0) << s.server->wrap_error;
        EXPECT_TRUE(s.same_certificate);
        EXPECT_EQ(s.echoed, std::string(1, static_cast<char>('a' + i % 26)));
        used.insert(s.signer);
    }
    // Each configuration got one of the pair's copies, in turn.
    std::set<const mbedtls_pk_context *> copies;
    for (int i = 0; i < id->signer_count; i++) copies.insert(&id->signers[i]);
    for (const mbedtls_pk_context *k : used) EXPECT_EQ(copies.count(k), 1u);
    EXPECT_EQ(used.size(), static_cast<size_t>(std::min(kClients, id->signer_count)));
    EXPECT_EQ(tls_live_configurations(), 0);
}

// ---- peers that trickle ----

// A peer's socket callback that sends one byte at a time, a gap apart, until
// told to stop (then it fails at once).
struct trickle {
    int fd = -1;
    std::atomic<bool> stop{false};
    static constexpr int kGapMs = 250;

    // Waits one gap; false when told to stop meanwhile.
    bool gap() {
        return !eventually([this] { return stop.load(); }, kGapMs);
    }
    static int send_cb(void *ctx, const unsigned char *buf, size_t len) {
        auto *t = static_cast<trickle *>(ctx);
        if (len == 0) return 0;
        if (!t->gap()) return MBEDTLS_ERR_NET_SEND_FAILED;
        return send(t->fd, buf, 1, MSG_NOSIGNAL) == 1 ? 1 : MBEDTLS_ERR_NET_SEND_FAILED;
    }
    static int recv_cb(void *ctx, unsigned char *buf, size_t len) {
        ssize_t n = recv(static_cast<trickle *>(ctx)->fd, buf, len, 0);
        return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_RECV_FAILED;
    }
    // Raw bytes: a record header announcing 200 bytes, then zeros, for at
    // most 32 gaps (8 s), far short of the record.
    void raw(const unsigned char header[5]) {
        for (int i = 0; i < 32; i++) {
            const unsigned char b = i < 5 ? header[i] : 0;
            if (!gap() || send(fd, &b, 1, MSG_NOSIGNAL) != 1) return;
        }
    }
};

TEST_F(Tls, PeersThatTrickleARecordEndAtTheDeadline) {
    // mbedTLS keeps reading inside one record; each byte arriving before the
    // socket time-out must not carry the read past the record's deadline.
    // The record under test gets a deadline of 1 s, the peer sends a byte
    // every 250 ms.
    struct row {
        const char *name;
        bool client;     // the record under test is the client end
        bool handshake;  // trickled during the handshake (else a record after it)
    };
    const std::vector<row> rows{{"server handshake, client trickles its greeting", false, true},
                                {"client handshake, server trickles its answer", true, true},
                                {"server read, deadline set after the wrap", false, false},
                                {"client read", true, false}};
    usbip_client_set_timeout(1000);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tcp_pair p;
        trickle t;
        t.fd = p.b;
        std::thread peer([&] {
            if (r.handshake) {
                static const unsigned char hello[5] = {0x16, 0x03, 0x01, 0x00, 0xc8};
                static const unsigned char answer[5] = {0x16, 0x03, 0x03, 0x00, 0xc8};
                t.raw(r.client ? answer : hello);
                return;
            }
            usbip_conn c = conn_over(p.b);
            int w = r.client ? usbip_tls_wrap_server(&c) : usbip_tls_wrap_client(&c);
            if (w == 0) {
                mbedtls_ssl_set_bio(static_cast<mbedtls_ssl_context *>(c.ssl), &t, trickle::send_cb,
                                    trickle::recv_cb, nullptr);
                const std::string data(64, 'd');
                (void)usbip_conn_send_all(&c, data.data(), data.size());
            }
            usbip_conn_close(&c);
            p.b = -1;  // closed with the record
        });

        usbip_conn c = conn_over(p.a);
        copy_text(c.target, sizeof c.target, "127.0.0.1:3240");
        auto start = std::chrono::steady_clock::now();
        int64_t deadline = now_ms() + 1000;
        if (r.client || r.handshake) {
            // As a connect with a deadline or the sharing server sets it up.
            c.deadline_ms = deadline;
            conn_apply_timeouts(&c);
        }
        int rc;
        if (r.handshake) {
            rc = r.client ? usbip_tls_wrap_client(&c) : usbip_tls_wrap_server(&c);
        } else {
            ASSERT_EQ(r.client ? usbip_tls_wrap_client(&c) : usbip_tls_wrap_server(&c), 0)
                << usbip_last_error();
            if (!r.client) {
                start = std::chrono::steady_clock::now();
                c.deadline_ms = now_ms() + 1000;
            }
            char buf[64];
            rc = usbip_conn_recv_all(&c, buf, sizeof buf);
        }
        const std::string error = usbip_last_error();
        const int64_t took = elapsed_ms(start);
        t.stop = true;
        peer.join();

        EXPECT_EQ(rc, -1);
        EXPECT_LT(took, 3500) << "the trickle kept the record going";
        if (!r.client && r.handshake) {
            EXPECT_EQ(error, "TLS server handshake failed: -0x6900");
        } else if (r.client) {
            EXPECT_EQ(error, timeout_text(1, "127.0.0.1:3240", kSilent));
            EXPECT_EQ(c.timed_out, 1);
        } else {
            EXPECT_EQ(c.timed_out, 1) << error;
        }
        usbip_conn_close(&c);
        p.a = -1;
    }
    EXPECT_EQ(tls_live_configurations(), 0);
}

TEST_F(Tls, SharingServerEndsATricklingClientAtItsTimeLimit) {
    server_set_time_limit_ms(1000);
    const int port = start_server("", 1);
    ASSERT_GT(port, 0) << usbip_last_error();
    trickle t;
    t.fd = connect_loopback(port);
    ASSERT_GE(t.fd, 0);
    std::thread peer([&] {
        static const unsigned char hello[5] = {0x16, 0x03, 0x01, 0x00, 0xc8};
        t.raw(hello);
    });
    auto start = std::chrono::steady_clock::now();
    const bool closed = wait_closed(t.fd, 5000);
    const int64_t took = elapsed_ms(start);
    t.stop = true;
    peer.join();
    close(t.fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(took, 3500) << "the trickle kept the connection going";
    usbip_server_stop();
    server_set_time_limit_ms(0);
    EXPECT_TRUE(wait_served(0)) << server_connection_count();
}

// ---- clean-up while connections are in their handshake ----

// A TLS client of the test's own, with a generator that the library's
// release does not touch. It can stop part-way through its handshake and go
// on later: before sending anything, after a few bytes of its greeting, or
// with the server's whole first flight read and its own key exchange unsent.
struct own_rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    own_rng() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0;
    }
    ~own_rng() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    bool ok = false;
};

enum class stall { silent, part_of_greeting, before_key_exchange };

struct own_client {
    int fd = -1;
    size_t allowed = 0;  // bytes it may send while stalled
    size_t sent = 0;
    bool stalled = true;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;

    own_client(own_rng &rng, int port) {
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        fd = connect_loopback(port);
        mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &rng.drbg);
        mbedtls_ssl_setup(&ssl, &conf);
        mbedtls_ssl_set_bio(&ssl, this, send_cb, recv_cb, nullptr);
    }
    ~own_client() {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        if (fd >= 0) close(fd);
    }
    own_client(const own_client &) = delete;
    own_client &operator=(const own_client &) = delete;

    static int send_cb(void *ctx, const unsigned char *buf, size_t len) {
        auto *c = static_cast<own_client *>(ctx);
        if (c->stalled) {
            if (c->sent >= c->allowed) return MBEDTLS_ERR_SSL_WANT_WRITE;
            len = std::min(len, c->allowed - c->sent);
        }
        ssize_t n = send(c->fd, buf, len, MSG_NOSIGNAL);
        if (n < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
        c->sent += static_cast<size_t>(n);
        return static_cast<int>(n);
    }
    // Every wait is bounded: a server that stops answering ends the step.
    static int recv_cb(void *ctx, unsigned char *buf, size_t len) {
        auto *c = static_cast<own_client *>(ctx);
        if (wait_fd(c->fd, POLLIN, 5000) <= 0) return MBEDTLS_ERR_SSL_TIMEOUT;
        ssize_t n = recv(c->fd, buf, len, 0);
        return n >= 0 ? static_cast<int>(n) : MBEDTLS_ERR_NET_RECV_FAILED;
    }

    // Runs the handshake to the stall point; 0 when it got there.
    int advance(stall at) {
        switch (at) {
            case stall::silent: return fd >= 0 ? 0 : -1;
            case stall::part_of_greeting:
                allowed = 10;
                if (mbedtls_ssl_handshake(&ssl) != MBEDTLS_ERR_SSL_WANT_WRITE) return -1;
                return sent == 10 ? 0 : -1;
            case stall::before_key_exchange:
                allowed = SIZE_MAX;
                while (ssl.state != MBEDTLS_SSL_CLIENT_KEY_EXCHANGE) {
                    int r = mbedtls_ssl_handshake_step(&ssl);
                    if (r != 0) return r;
                }
                return 0;
        }
        return -1;
    }

    // Finishes the handshake and the opening of a server without a password
    // (flag and challenge in, the zero word out, the result in). 0, or the
    // step that failed.
    int finish(std::vector<unsigned char> *peer_der) {
        stalled = false;
        int r = mbedtls_ssl_handshake(&ssl);
        if (r != 0) return r;
        if (const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(&ssl))
            peer_der->assign(peer->raw.p, peer->raw.p + peer->raw.len);
        unsigned char opening[36];
        if (read_all(opening, sizeof opening) != 0) return -1;
        const unsigned char zero[4] = {0, 0, 0, 0};
        if (mbedtls_ssl_write(&ssl, zero, sizeof zero) != 4) return -2;
        unsigned char result[4];
        if (read_all(result, sizeof result) != 0 || memcmp(result, zero, 4) != 0) return -3;
        return 0;
    }

    int read_all(unsigned char *buf, size_t len) {
        size_t done = 0;
        while (done < len) {
            int r = mbedtls_ssl_read(&ssl, buf + done, len - done);
            if (r <= 0) return -1;
            done += static_cast<size_t>(r);
        }
        return 0;
    }
};

// Waits until `n` TLS configurations are alive.
bool wait_configurations(int n) {
    return eventually([n] { return tls_live_configurations() == n; }, 10000);
}

// Starts the library and a TLS sharing server, and connects clients that
// stop at each stall point (three of each) once the server's connection
// threads are all in their handshake. The server certificate's bytes go to
// `der`.
std::vector<std::unique_ptr<own_client>> stall_clients(own_rng &rng,
                                                       std::vector<unsigned char> *der) {
    std::vector<std::unique_ptr<own_client>> clients;
    EXPECT_EQ(usbip_init(), 0) << usbip_last_error();
    const int port = start_server("", 1);
    EXPECT_GT(port, 0) << usbip_last_error();
    if (port <= 0) return clients;
    {
        identity_ref id;
        EXPECT_TRUE(id);
        if (id) der->assign(id->crt.raw.p, id->crt.raw.p + id->crt.raw.len);
    }
    for (stall at : {stall::silent, stall::part_of_greeting, stall::before_key_exchange}) {
        for (int i = 0; i < 3; i++) {
            clients.push_back(std::make_unique<own_client>(rng, port));
            EXPECT_EQ(clients.back()->advance(at), 0) << "stall " << static_cast<int>(at);
        }
    }
    EXPECT_TRUE(wait_configurations(static_cast<int>(clients.size())))
        << tls_live_configurations() << " configurations";
    return clients;
}

// The stalled clients go on: every handshake completes with the certificate
// they started with, the conversation opens, and every connection thread
// ends and frees its TLS objects.
void finish_clients(std::vector<std::unique_ptr<own_client>> &clients,
                    const std::vector<unsigned char> &der) {
    for (size_t i = 0; i < clients.size(); i++) {
        std::vector<unsigned char> peer;
        EXPECT_EQ(clients[i]->finish(&peer), 0) << "client " << i;
        EXPECT_TRUE(peer == der) << "client " << i << ": another certificate";
    }
    clients.clear();
    EXPECT_TRUE(wait_served(0, 10000));
    EXPECT_TRUE(wait_configurations(0)) << tls_live_configurations() << " configurations";
}

TEST_F(Tls, CleanupWhileHandshakesStallLeavesThemWhole) {
    own_rng rng;
    ASSERT_TRUE(rng.ok);
    usbip_tls_cleanup();
    std::vector<unsigned char> der;
    auto clients = stall_clients(rng, &der);
    ASSERT_EQ(clients.size(), 9u);
    usbip_cleanup();
    EXPECT_FALSE(identity_ref());
    finish_clients(clients, der);
}

TEST_F(Tls, LibraryStartsAgainWhileStalledHandshakesFinish) {
    own_rng rng;
    ASSERT_TRUE(rng.ok);
    usbip_tls_cleanup();
    std::vector<unsigned char> der;
    auto clients = stall_clients(rng, &der);
    ASSERT_EQ(clients.size(), 9u);
    usbip_cleanup();

    // A fresh start serves TLS clients with a new pair of its own.
    ASSERT_EQ(usbip_init(), 0) << usbip_last_error();
    const int port = start_server("", 1);
    ASSERT_GT(port, 0) << usbip_last_error();
    {
        identity_ref fresh;
        ASSERT_TRUE(fresh);
        const mbedtls_x509_buf &raw = fresh->crt.raw;
        EXPECT_FALSE(std::vector<unsigned char>(raw.p, raw.p + raw.len) == der);
    }
    const char *list = usbip_client_list_remote("127.0.0.1", port, "", 1);
    ASSERT_NE(list, nullptr) << usbip_last_error();
    EXPECT_STREQ(list, "[]");

    finish_clients(clients, der);
    usbip_cleanup();
}

}  // namespace

// ---- non-blocking I/O through the transport ----

// A writer that never blocks meets a reader that takes its time, plain and
// TLS alike: what the socket cannot take is either refused (0) or kept by
// the transport (TLS records), never lost or reordered, and pushed once
// there is room; the reader's end of the stream reads as its end.
TEST_F(Tls, NonBlockingWritesArriveWholeAndInOrder) {
    constexpr size_t kTotal = 6u << 20;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        tcp_pair p;
        std::string got;
        std::atomic<bool> reading{false};
        auto read_all = [&](usbip_conn &c) {
            while (!reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            got.resize(kTotal);
            if (usbip_conn_recv_all(&c, got.data(), kTotal) != 0) got.clear();
        };
        std::unique_ptr<tls_server> server;
        std::thread plain_reader;
        usbip_conn c;
        if (tls) {
            server = std::make_unique<tls_server>(p.release_b(), read_all);
            c = client_over(p.release_a());
            ASSERT_EQ(usbip_tls_wrap_client(&c), 0) << usbip_last_error();
            tls_set_no_wait(&c, true);
        } else {
            plain_reader = std::thread([&, fd = p.release_b()] {
                usbip_conn r = conn_over(fd);
                read_all(r);
                usbip_conn_close(&r);
            });
            c = conn_over(p.release_a());
        }
        c.deadline_ms = 0;
        ASSERT_EQ(fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK), 0);
        std::string sent(kTotal, '\0');
        for (size_t i = 0; i < kTotal; i++) sent[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
        size_t done = 0;
        bool blocked = false, kept = false;
        const int64_t end = now_ms() + 60000;
        while ((done < kTotal || conn_output_pending(&c)) && now_ms() < end) {
            // Pieces of several sizes, as replies of a stream come.
            struct iovec iov[3];
            int n = 0;
            for (size_t at = done, piece = 48; n < 3 && at < kTotal; n++, piece *= 9) {
                iov[n].iov_base = sent.data() + at;
                iov[n].iov_len = std::min(piece, kTotal - at);
                at += iov[n].iov_len;
            }
            const ssize_t w = conn_write_some(&c, iov, n);
            ASSERT_GE(w, 0) << usbip_last_error();
            done += static_cast<size_t>(w);
            if (w == 0) {
                blocked = true;
                kept = kept || conn_output_pending(&c);
                reading = true;
                ASSERT_GE(wait_fd(c.fd, POLLOUT, 5000), 0);
            }
        }
        reading = true;
        EXPECT_EQ(done, kTotal);
        EXPECT_FALSE(conn_output_pending(&c));
        EXPECT_TRUE(blocked) << "the socket never filled";
        EXPECT_EQ(kept, tls) << "only TLS keeps bytes back";
        if (server) server->join();
        if (plain_reader.joinable()) plain_reader.join();
        EXPECT_TRUE(got == sent) << "the stream arrived changed";
        usbip_conn_close(&c);
    }
}

// A plain peer's end of the stream is its end; a reset is a failure.
TEST_F(Tls, NonBlockingReadTellsAnEndFromAFailure) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "end");
        tcp_pair p;
        usbip_conn c = conn_over(p.release_a());
        ASSERT_EQ(fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK), 0);
        char buf[16];
        EXPECT_EQ(conn_read_some(&c, buf, sizeof buf), 0);
        ASSERT_EQ(write(p.b, "hi", 2), 2);
        ASSERT_EQ(wait_fd(c.fd, POLLIN, 5000), 1);
        EXPECT_EQ(conn_read_some(&c, buf, sizeof buf), 2);
        if (reset) {
            struct linger l = {1, 0};
            ASSERT_EQ(setsockopt(p.b, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
            // Unread bytes at the peer make its close a reset.
            ASSERT_EQ(write(c.fd, "x", 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close_fd(p.b);
        ASSERT_EQ(wait_fd(c.fd, POLLIN, 5000), 1);
        EXPECT_EQ(conn_read_some(&c, buf, sizeof buf), reset ? kConnFailed : kConnEnded);
        usbip_conn_close(&c);
    }
}
