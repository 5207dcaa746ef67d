// Password digest and the challenge-response handshake: each side against a
// small hand-written peer that checks the bytes, and both sides together.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "sockets.h"
#include "usbip.h"
#include "wire.h"

namespace {

// Checks digests against fixed values, then runs handshakes over socket pairs. An opening of 36
// bytes, a big-endian flag word and a 32-byte challenge, is answered by four bytes or a 32-byte
// digest, and the server closes the exchange with a result word, which `word` builds for
// comparison. The server end runs in its own thread wherever it has to act, because both ends
// block on each other. What that thread stores is read only after join(), and the last error is
// fetched in the thread that made the call, since each thread has its own.
bytes word(uint32_t v) {
    bytes b;
    put_be32(b, v);
    return b;
}

}  // namespace

// The third input is 56 bytes long: with the padding byte and the 8-byte length SHA-256 appends,
// it comes to 65 and no longer fits one 64-byte block. The empty input still has to give a full
// digest.
TEST(AuthDigest, Sha256Vectors) {
    struct vec {
        const char *name;
        std::string input;
        const char *digest;
    };
    const std::array<vec, 3> cases{{
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    }};
    for (const auto &c : cases) {
        // Filled with 0xee so that digest bytes the call leaves unwritten show up in the
        // comparison.
        bytes d(32, 0xee);
        EXPECT_EQ(usbip_calc_sha256(c.input.data(), c.input.size(), d.data()), 0) << c.name;
        EXPECT_EQ(hex(d), c.digest) << c.name;
    }
}

// 64 hexadecimal characters and a NUL fill the 65 bytes exactly. No password, null or empty, gives
// the empty string and not the digest of zero bytes that the vectors above expect from
// usbip_calc_sha256.
TEST(AuthDigest, PasswordDigestText) {
    char out[65];
    for (const char *none : {static_cast<const char *>(nullptr), ""}) {
        // No terminator is left in the buffer, so the one found afterwards was written by the
        // call.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(usbip_hash_password(none, out), 0);
        EXPECT_STREQ(out, "") << (none ? "empty" : "null");
    }
    memset(out, 'x', sizeof out);
    EXPECT_EQ(usbip_hash_password("abc", out), 0);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The escape \xa4 ends at the "s" because that is no hexadecimal digit; a letter from a to f
    // in its place would be taken into the escape.
    const std::string pw = "p\xc3\xa4ss w0rd";  // bytes as given, no re-encoding
    EXPECT_EQ(usbip_hash_password(pw.c_str(), out), 0);
    EXPECT_EQ(std::string(out), hex(sha256_of(pw.data(), pw.size())));
}

// The server's opening, then what it answers to each kind of reply.
TEST(AuthServer, OpeningAndResult) {
    // What the test's client sends back: four arbitrary bytes, the correct response, the response
    // for another password, or the correct one with a single bit changed.
    enum reply_kind { any_word, right_digest, wrong_digest, last_byte_off };
    struct step {
        const char *name;
        const char *password;
        uint32_t flag;
        reply_kind reply;
        uint32_t result;
        int ret;
        const char *error;  // null: not examined
    };
    // An empty password must behave as a null one: flag 0, and the four bytes of the reply are
    // accepted whatever they hold. With a password the flag is 1, and a refusal shows both as
    // result word 1 on the wire and as -1 with a message on the server's side.
    const std::array<step, 5> cases{{
        {"no password", nullptr, 0, any_word, 0, 0, nullptr},
        {"empty password", "", 0, any_word, 0, 0, nullptr},
        {"right digest", "s3cret", 1, right_digest, 0, 0, nullptr},
        {"wrong digest", "s3cret", 1, wrong_digest, 1, -1, "Client password authentication failed"},
        {"last byte off", "s3cret", 1, last_byte_off, 1, -1,
         "Client password authentication failed"},
    }};
    for (const auto &c : cases) {
        tcp_pair p;
        // Neither 0 nor -1, so a result that was never stored cannot pass for one.
        int ret = 99;
        std::string err;
        std::thread server([&] {
            usbip_set_last_error("untouched");
            usbip_conn conn = conn_over(p.b);
            ret = usbip_auth_handshake_server(&conn, c.password);
            err = usbip_last_error();
        });
        bytes opening = read_exact(p.a, 36);
        ASSERT_EQ(opening.size(), 36u) << c.name;
        EXPECT_EQ(get_be32(opening.data()), c.flag) << c.name;
        bytes reply;
        if (c.reply == any_word) reply = {0xde, 0xad, 0xbe, 0xef};
        if (c.reply == right_digest) reply = reference_response(opening.data() + 4, c.password);
        // Differs from the real password by a trailing space only, so a server that trimmed its
        // input would wrongly admit it.
        if (c.reply == wrong_digest) reply = reference_response(opening.data() + 4, "s3cret ");
        if (c.reply == last_byte_off) {
            reply = reference_response(opening.data() + 4, c.password);
            // Flips the lowest bit of the last of the 32 bytes; a comparison that stopped after 31
            // bytes would accept this reply.
            reply[31] ^= 1;
        }
        ASSERT_TRUE(write_all(p.a, reply.data(), reply.size())) << c.name;
        EXPECT_EQ(read_exact(p.a, 4), word(c.result)) << c.name;
        server.join();
        // Closing the server's end lets the read below finish; it returns whatever was sent after
        // the result word.
        close_fd(p.b);
        EXPECT_TRUE(read_until_close(p.a).empty()) << c.name << ": nothing after the result";
        EXPECT_EQ(ret, c.ret) << c.name;
        if (c.error) {
            EXPECT_EQ(err, c.error) << c.name;
        }
        // Success must leave the last error as it was before the call.
        if (c.ret == 0) {
            EXPECT_EQ(err, "untouched") << c.name;
        }
    }
}

// A client that leaves after the opening: the server fails on its read and
// writes no result word.
TEST(AuthServer, ClientLeavesAfterOpening) {
    // The cast gives both list elements the type const char *; a bare nullptr beside a string
    // literal would not compile here.
    for (const char *password : {static_cast<const char *>(nullptr), "s3cret"}) {
        const char *name = password ? "with password" : "without password";
        tcp_pair p;
        int ret = 99;
        std::string err;
        std::thread server([&] {
            usbip_conn conn = conn_over(p.b);
            ret = usbip_auth_handshake_server(&conn, password);
            err = usbip_last_error();
        });
        EXPECT_EQ(read_exact(p.a, 36).size(), 36u) << name;
        // Closes the sending direction only: the server sees the end of the stream, while a result
        // word written by mistake could still be read from p.a below.
        shutdown(p.a, SHUT_WR);
        server.join();
        EXPECT_EQ(ret, -1) << name;
        EXPECT_EQ(err, "recv() failed or connection closed") << name;
        close_fd(p.b);
        EXPECT_TRUE(read_until_close(p.a).empty()) << name;
    }
}

// With the same password twice, both the challenge and the response derived from it must differ,
// so the response of one handshake does not answer another.
TEST(AuthServer, FreshChallengeEveryHandshake) {
    bytes challenges[2], responses[2];
    for (int i = 0; i < 2; i++) {
        tcp_pair p;
        int ret = 99;
        std::thread server([&] {
            usbip_conn conn = conn_over(p.b);
            ret = usbip_auth_handshake_server(&conn, "same");
        });
        bytes opening = read_exact(p.a, 36);
        ASSERT_EQ(opening.size(), 36u);
        // Drops the four flag bytes and keeps the 32 of the challenge.
        challenges[i].assign(opening.begin() + 4, opening.end());
        responses[i] = reference_response(opening.data() + 4, "same");
        write_all(p.a, responses[i].data(), responses[i].size());
        EXPECT_EQ(read_exact(p.a, 4), word(0));
        server.join();
        EXPECT_EQ(ret, 0);
    }
    EXPECT_NE(challenges[0], challenges[1]);
    EXPECT_NE(responses[0], responses[1]);
    EXPECT_NE(challenges[0], bytes(32, 0));
}

// The client against scripted servers: what it sends, what it makes of the
// result word.
TEST(AuthClient, AgainstScriptedServers) {
    // What the client is expected to send after the opening: four zero bytes, the 32-byte
    // response, or nothing because it gives up first.
    enum sends { zero_word, digest, nothing };
    struct script {
        const char *name;
        size_t opening_len;  // below 36: the server closes after that many bytes
        bytes flag;
        const char *password;
        sends expect;
        bytes result;  // empty: the server closes instead of answering
        int ret;
        const char *error;
    };
    const bytes f0 = {0, 0, 0, 0}, f1 = {0, 0, 0, 1};
    const char *kRejected = "Server handshake rejected";
    const char *kInvalid = "Authentication rejected by server (invalid password)";
    const char *kNoChallenge = "Failed to receive authentication challenge from server";
    const char *kNoResult = "Failed to receive authentication result from server";
    const char *kNeedsPassword = "Server requires password authentication but none was provided";
    // Any non-zero flag demands the password, even with its only set bit in the first byte, and
    // any non-zero result word is a refusal, so 1 is tried in both byte orders. A password given
    // to a server with flag 0 is not used: the client sends zeros. The cut openings end after the
    // flag (4 bytes) or halfway through the challenge (4 + 16 = 20 bytes).
    const std::array<script, 15> cases{{
        {"flag 0, password kept", 36, f0, "pw", zero_word, {0, 0, 0, 0}, 0, nullptr},
        {"flag 0, no password", 36, f0, nullptr, zero_word, {0, 0, 0, 0}, 0, nullptr},
        {"flag 0, result 1", 36, f0, "pw", zero_word, {0, 0, 0, 1}, -1, kRejected},
        {"flag 0, result 1 other order", 36, f0, "pw", zero_word, {1, 0, 0, 0}, -1, kRejected},
        {"flag 0, closed before result", 36, f0, "pw", zero_word, {}, -1, kRejected},
        {"flag 1, right password", 36, f1, "pw", digest, {0, 0, 0, 0}, 0, nullptr},
        {"flag 2 demands the password", 36, {0, 0, 0, 2}, "pw", digest, {0, 0, 0, 0}, 0, nullptr},
        {"high byte flag demands it", 36, {0x80, 0, 0, 0}, "pw", digest, {0, 0, 0, 0}, 0, nullptr},
        {"flag 1, result 1", 36, f1, "pw", digest, {0, 0, 0, 1}, -1, kInvalid},
        {"flag 1, result 1 other order", 36, f1, "pw", digest, {1, 0, 0, 0}, -1, kInvalid},
        {"flag 1, closed before result", 36, f1, "pw", digest, {}, -1, kNoResult},
        {"flag 1, null password", 36, f1, nullptr, nothing, {}, -1, kNeedsPassword},
        {"flag 1, empty password", 36, f1, "", nothing, {}, -1, kNeedsPassword},
        {"flag only", 4, f1, "pw", nothing, {}, -1, kNoChallenge},
        {"cut challenge", 20, f0, "pw", nothing, {}, -1, kNoChallenge},
    }};
    bytes challenge(32);
    // The bytes run from 0xa0 to 0xbf without repeats, so a challenge read from the wrong offset
    // or in another order gives another digest.
    for (size_t i = 0; i < challenge.size(); i++) challenge[i] = static_cast<uint8_t>(0xa0 + i);

    for (const auto &c : cases) {
        tcp_pair p;
        bytes got, extra;
        std::thread server([&] {
            bytes opening = c.flag;
            opening.insert(opening.end(), challenge.begin(), challenge.end());
            write_all(p.b, opening.data(), c.opening_len);
            if (c.opening_len < 36) {
                shutdown(p.b, SHUT_WR);
            } else {
                // Zero for a client that must refuse on its own; waiting for bytes here would wait
                // for a reply that never comes.
                size_t want = c.expect == zero_word ? 4 : c.expect == digest ? 32 : 0;
                got = read_exact(p.b, want);
                if (c.result.empty())
                    shutdown(p.b, SHUT_WR);
                else
                    write_all(p.b, c.result.data(), c.result.size());
            }
            // Ends only when the client's end is closed, and so collects everything sent beyond
            // the expected reply.
            extra = read_until_close(p.b);
        });
        usbip_set_last_error("untouched");
        usbip_conn conn = conn_over(p.a);
        conn.deadline_ms = now_ms() + 5000;  // a fault here fails the case, not the suite
        int ret = usbip_auth_handshake_client(&conn, c.password);
        std::string err = usbip_last_error();
        // Must come before join(): the scripted server is still reading until this end closes.
        close_fd(p.a);
        server.join();

        EXPECT_EQ(ret, c.ret) << c.name;
        EXPECT_EQ(err, c.error ? c.error : "untouched") << c.name;
        if (c.expect == zero_word) {
            EXPECT_EQ(got, word(0)) << c.name;
        }
        if (c.expect == digest) {
            EXPECT_EQ(got, reference_response(challenge.data(), "pw")) << c.name;
        }
        EXPECT_TRUE(extra.empty()) << c.name << ": the client sent more than its reply";
    }
}

// A server that accepts and then says nothing: the call must end at the deadline and mark the
// record as timed out, although the handshake itself reports only its general message.
TEST(AuthClient, DeadlineWhileWaitingForChallenge) {
    tcp_pair p;  // the server end stays silent
    usbip_conn conn = conn_over(p.a);
    // Only text for the message; the connection is the socket pair, so finding this address later
    // proves that the record's target was used.
    copy_text(conn.target, sizeof conn.target, "127.0.0.1:9");
    usbip_conn_set_phase(&conn, "authentication handshake");
    const int64_t start = now_ms();
    conn.deadline_ms = start + 300;
    EXPECT_EQ(usbip_auth_handshake_client(&conn, "pw"), -1);
    const int64_t took = now_ms() - start;
    EXPECT_STREQ(usbip_last_error(), "Failed to receive authentication challenge from server");
    EXPECT_EQ(conn.timed_out, 1);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 5000);
    // Replaces the handshake's message with the timeout text that names the target; it needs the
    // target set above.
    usbip_conn_restore_error(&conn);
    EXPECT_NE(std::string(usbip_last_error()).find("connecting to 127.0.0.1:9 (server accepted"),
              std::string::npos)
        << usbip_last_error();
}

// Both real sides on one connection, each with its own last error.
TEST(AuthHandshake, BothSides) {
    // Expected outcome for each side separately, since the two report the same failure in
    // different words.
    struct pairing {
        const char *name;
        const char *server_pw;
        const char *client_pw;
        int server_ret;
        int client_ret;
        const char *server_err;  // null: not examined
        const char *client_err;
    };
    // "s3cre" is a prefix of the right password and must still be refused. In the last case the
    // client gives up without replying, so the server fails on its read and not on a comparison.
    const std::array<pairing, 5> cases{{
        {"same password", "s3cret", "s3cret", 0, 0, nullptr, nullptr},
        {"wrong password", "s3cret", "s3cre", -1, -1, "Client password authentication failed",
         "Authentication rejected by server (invalid password)"},
        {"server without, client with", nullptr, "s3cret", 0, 0, nullptr, nullptr},
        {"neither", "", nullptr, 0, 0, nullptr, nullptr},
        {"server with, client without", "s3cret", nullptr, -1, -1,
         "recv() failed or connection closed",
         "Server requires password authentication but none was provided"},
    }};
    for (const auto &c : cases) {
        tcp_pair p;
        int server_ret = 99;
        std::string server_err;
        std::thread server([&] {
            usbip_conn conn = conn_over(p.b);
            server_ret = usbip_auth_handshake_server(&conn, c.server_pw);
            server_err = usbip_last_error();
        });
        usbip_conn conn = conn_over(p.a);
        conn.deadline_ms = now_ms() + 5000;
        int client_ret = usbip_auth_handshake_client(&conn, c.client_pw);
        // Taken at once, before another library call in this thread can replace it.
        std::string client_err = usbip_last_error();
        close_fd(p.a);  // the caller closes; a waiting server then fails
        server.join();
        EXPECT_EQ(server_ret, c.server_ret) << c.name;
        EXPECT_EQ(client_ret, c.client_ret) << c.name;
        if (c.server_err) {
            EXPECT_EQ(server_err, c.server_err) << c.name;
        }
        if (c.client_err) {
            EXPECT_EQ(client_err, c.client_err) << c.name;
        }
    }
}
