// TLS on the connection record: the process-wide context, the generated
// certificate read back field by field, the server and client wraps against
// each other and against peers that do not speak TLS, and reads, writes and
// close over TLS with peers that vanish. All traffic is on loopback.
#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "sockets.h"
#include "tls_internal.h"
#include "usbip.h"

namespace {

constexpr const char *kSilent =
    "server accepted the connection but sent no response - check the port and that the server "
    "is running";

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

// Makes a server record's peer see the connection end without a TLS close
// notification: the write side is shut before the record's own close (whose
// notification then fails without a signal), or the socket is set to reset.
void vanish(int fd, bool reset) {
    if (reset) {
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
        shutdown(fd, SHUT_WR);
    }
}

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
    // The replaced pair is still whole for whoever holds it.
    EXPECT_EQ(mbedtls_pk_check_pair(&first->crt.pk, &first->key), 0);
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
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            vanish(c.fd, reset);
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
            vanish(c.fd, reset);
        });
        usbip_conn c = client_over(p.release_a());
        ASSERT_EQ(usbip_tls_wrap_client(&c), 0) << usbip_last_error();
        ASSERT_EQ(usbip_conn_send_all(&c, "x", 1), 0);
        server.join();
        std::vector<char> chunk(65536, 'x');
        int rc = 0;
        for (int i = 0; i < 100 && rc == 0; i++) {
            rc = usbip_conn_send_all(&c, chunk.data(), chunk.size());
            if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(rc, -1);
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
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    EXPECT_EQ(std::string(usbip_last_error()), "Timed out after 1s connecting to 127.0.0.1:" +
                                                   std::to_string(l.port) + " (" + kSilent + ")");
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
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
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

}  // namespace
