// The sharing server against peers that would hold its places: connections
// per source address, and one deadline for the handshake and request however
// the peer paces its bytes. Raw peers bind to other loopback addresses (all
// of 127.0.0.0/8 is loopback); the library's own clients come from
// 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

const bytes kZero(4, 0);

// Waits until the address holds exactly `n` of the server's connections.
bool wait_held(const char *address, int n, int timeout_ms = 5000) {
    return eventually([&] { return server_address_connection_count(address) == n; }, timeout_ms);
}

// A connection from `source` that the server took: its opening (the flag and
// the challenge) has come. -1 when it was closed or nothing came.
int held_from(int port, const char *source) {
    const int fd = connect_loopback_from(port, source);
    if (fd < 0) return -1;
    if (read_exact(fd, 36, 3000).size() != 36) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection from `source` that the server refused at once: closed
// without a byte.
bool refused_from(int port, const char *source) {
    sock s(connect_loopback_from(port, source));
    return s.fd >= 0 && read_until_close(s.fd, 3000).empty();
}

}  // namespace

TEST(ServerAbuse, SettingsByName) {
    services_off off;
    struct row {
        const char *name;
        int value;
        int result;
        const char *error;  // the start of the last error when refused
    };
    const row rows[] = {
        {"connections_per_address", 1, 0, nullptr},
        {"connections_per_address", 1024, 0, nullptr},
        {"connections_per_address", 1025, -1,
         "The server limit connections_per_address is at most"},
        {"connections_per_address", 0, 0, nullptr},
        {"connections_per_address", -5, 0, nullptr},
        {"handshake_ms", 1, 0, nullptr},
        {"handshake_ms", 30000, 0, nullptr},
        {"handshake_ms", 30001, -1, "The server limit handshake_ms is at most"},
        {"handshake_ms", 0, 0, nullptr},
        {"handshake", 100, -1, "No server limit is called \"handshake\""},
        {"", 100, -1, "No server limit is called \"\""},
        {nullptr, 100, -1, "No server limit is called"},
    };
    for (const row &r : rows) {
        usbip_set_last_error("%s", "");
        EXPECT_EQ(usbip_server_set_limit(r.name, r.value), r.result)
            << (r.name ? r.name : "null") << " " << r.value;
        if (r.error) {
            EXPECT_EQ(std::string(usbip_last_error()).rfind(r.error, 0), 0u) << usbip_last_error();
        }
    }
}

// Past its cap an address's next connection is closed at once, without a
// byte, while other addresses (and the library's clients from 127.0.0.1)
// are served; a place given back is taken again.
TEST(ServerAbuse, ConnectionsPerAddressLeaveOtherAddressesServed) {
    services_off off;
    server_env env(2);
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    const int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();

    // The default: 64.
    std::vector<sock> held;
    for (int i = 0; i < 64; i++) {
        held.emplace_back(held_from(port, "127.0.0.2"));
        ASSERT_GE(held.back().fd, 0) << i;
    }
    ASSERT_TRUE(wait_held("127.0.0.2", 64));
    EXPECT_TRUE(refused_from(port, "127.0.0.2"));
    EXPECT_TRUE(wait_held("127.0.0.2", 64)) << "a refused connection takes no place";

    sock other(held_from(port, "127.0.0.3"));
    EXPECT_GE(other.fd, 0) << "another address is served";
    const char *json = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});

    // A place given back is taken again.
    held.pop_back();
    ASSERT_TRUE(wait_held("127.0.0.2", 63));
    held.emplace_back(held_from(port, "127.0.0.2"));
    EXPECT_GE(held.back().fd, 0);

    // A lower cap applies to connections from then on.
    ASSERT_EQ(usbip_server_set_limit("connections_per_address", 2), 0);
    EXPECT_TRUE(refused_from(port, "127.0.0.2"));
    sock second(held_from(port, "127.0.0.4"));
    sock third(held_from(port, "127.0.0.4"));
    EXPECT_GE(second.fd, 0);
    EXPECT_GE(third.fd, 0);
    EXPECT_TRUE(refused_from(port, "127.0.0.4"));

    held.clear();
    other.reset();
    second.reset();
    third.reset();
    EXPECT_TRUE(wait_served(0));
    for (const char *a : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        EXPECT_EQ(server_address_connection_count(a), 0) << a;
}

// Every way a connection ends gives its place back once: with a cap of 2
// and one connection held, a second that ends in each of these ways leaves
// the address holding exactly the first.
TEST(ServerAbuse, EveryEndGivesThePlaceBackOnce) {
    services_off off;
    server_env env(2);
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    ASSERT_EQ(usbip_server_set_limit("connections_per_address", 2), 0);
    const int port = start_server("pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    constexpr const char *kFrom = "127.0.0.5";
    // The first outlasts the test; the others meet a deadline of 1 s.
    ASSERT_EQ(usbip_server_set_limit("handshake_ms", 30000), 0);
    sock first(held_from(port, kFrom));
    ASSERT_GE(first.fd, 0);
    ASSERT_EQ(usbip_server_set_limit("handshake_ms", 1000), 0);

    struct row {
        const char *how;
        std::function<void(int fd)> end;  // on a connection whose opening has come
    };
    auto answer = [](int fd, const char *password) {
        const bytes opening = read_exact(fd, 36, 3000);
        return opening.size() == 36 &&
               write_all(fd, reference_response(opening.data() + 4, password).data(), 32);
    };
    const row rows[] = {
        {"hang-up in the handshake", [](int) {}},
        {"reset in the handshake", [](int fd) { vanish(fd, true); }},
        {"deadline", [](int fd) { EXPECT_TRUE(wait_closed(fd, 4000)); }},
        {"wrong password",
         [&](int fd) {
             ASSERT_TRUE(answer(fd, "wrong"));
             EXPECT_EQ(read_until_close(fd), bytes({0, 0, 0, 1}));
         }},
        {"device list",
         [&](int fd) {
             ASSERT_TRUE(answer(fd, "pw"));
             EXPECT_EQ(read_exact(fd, 4), kZero);
             const bytes request = wire_header(0x8005);
             ASSERT_TRUE(write_all(fd, request.data(), request.size()));
             EXPECT_GT(read_until_close(fd).size(), 12u);
         }},
        {"import probe",
         [&](int fd) {
             ASSERT_TRUE(answer(fd, "pw"));
             EXPECT_EQ(read_exact(fd, 4), kZero);
             const bytes request = cat(wire_header(0x8003), text_field("1-1", 32));
             ASSERT_TRUE(write_all(fd, request.data(), request.size()));
             EXPECT_GT(read_until_close(fd).size(), 8u);
         }},
        {"unknown request",
         [&](int fd) {
             ASSERT_TRUE(answer(fd, "pw"));
             EXPECT_EQ(read_exact(fd, 4), kZero);
             const bytes request = wire_header(0x8077);
             ASSERT_TRUE(write_all(fd, request.data(), request.size()));
             EXPECT_TRUE(read_until_close(fd).empty());
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.how);
        {
            // Read by the row itself where its end needs the opening.
            sock s(connect_loopback_from(port, kFrom));
            ASSERT_GE(s.fd, 0);
            ASSERT_TRUE(wait_held(kFrom, 2));
            r.end(s.fd);
        }
        EXPECT_TRUE(wait_held(kFrom, 1));
        // The place is free again, and only the one.
        sock again(held_from(port, kFrom));
        EXPECT_GE(again.fd, 0);
        EXPECT_TRUE(wait_held(kFrom, 2));
        EXPECT_TRUE(refused_from(port, kFrom));
        again.reset();
        ASSERT_TRUE(wait_held(kFrom, 1));
    }
    first.reset();
    EXPECT_TRUE(wait_served(0));
    EXPECT_EQ(server_address_connection_count(kFrom), 0);
}

// The server's own connection to a relay for a pairing is not counted
// against the relay's address, which here is the same as a capped client's.
TEST(ServerAbuse, DispatchedConnectionsDoNotCount) {
    services_off off;
    server_env env(2);
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    const int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    const int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    const char *code_text = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
    ASSERT_NE(code_text, nullptr) << usbip_last_error();
    const std::string code = code_text;

    ASSERT_EQ(usbip_server_set_limit("connections_per_address", 1), 0);
    sock local(held_from(port, "127.0.0.1"));
    ASSERT_GE(local.fd, 0);
    EXPECT_TRUE(refused_from(port, "127.0.0.1"));
    const char *json = usbip_client_list_by_code("127.0.0.1", relay_port, code.c_str(), nullptr);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});
    EXPECT_EQ(server_address_connection_count("127.0.0.1"), 1);
}

// Peers that send their handshake a byte at a time, each byte well within
// any wait for one, are closed at the handshake's deadline counted from the
// accept, with nothing more on the wire: in the TLS handshake, in the
// password's answer, and in the request.
TEST(ServerAbuse, HandshakeDeadlineClosesATrickler) {
    services_off off;
    server_env env(2);
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    constexpr int kDeadlineMs = 600;
    ASSERT_EQ(usbip_server_set_limit("handshake_ms", kDeadlineMs), 0);

    struct row {
        const char *phase;
        const char *password;
        int use_tls;
        size_t opening;  // bytes the server sends before the trickle
        bytes trickle;   // what the peer sends a byte at a time
    };
    bytes hello = {0x16, 0x03, 0x01, 0x00, 0x64, 0x01};
    hello.resize(5 + 0x64, 0x00);
    const row rows[] = {
        {"TLS handshake", nullptr, 1, 0, hello},
        {"password answer", "pw", 0, 36, bytes(32, 0xab)},
        {"request", nullptr, 0, 36 + 4, cat(kZero, wire_header(0x8005))},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.phase);
        const int port = start_server(r.password, r.use_tls);
        ASSERT_GT(port, 0) << usbip_last_error();
        sock s(connect_loopback(port));
        ASSERT_GE(s.fd, 0);
        const int64_t t0 = mono_now_ms();
        // 80 ms a byte: the whole trickle would take several deadlines.
        bytes got;
        bool closed = false;
        for (size_t i = 0; i < r.trickle.size() && !closed; i++) {
            if (!write_all(s.fd, &r.trickle[i], 1)) break;
            pollfd p{s.fd, POLLIN, 0};
            if (poll(&p, 1, 80) == 1) {
                uint8_t buf[256];
                const ssize_t n = read(s.fd, buf, sizeof buf);
                if (n <= 0) closed = true;
                if (n > 0) got.insert(got.end(), buf, buf + n);
            }
        }
        if (!closed) {
            const bytes rest = read_until_close(s.fd, 3000);
            got.insert(got.end(), rest.begin(), rest.end());
        }
        const int64_t took = mono_now_ms() - t0;
        EXPECT_GE(took, kDeadlineMs - 50);
        EXPECT_LT(took, kDeadlineMs + 1000);
        if (r.opening == 36 + 4) {
            EXPECT_EQ(got.size(), 40u);  // the opening and the result word
        } else {
            EXPECT_EQ(got.size(), r.opening);
        }
        s.reset();
        EXPECT_TRUE(wait_served(0));
        usbip_server_stop();
    }
}

// A turn of the guess limiter that would come after the handshake's deadline
// closes the connection at once, its response unjudged.
TEST(ServerAbuse, GuessTurnPastTheHandshakeDeadlineIsRefused) {
    services_off off;
    server_env env(2);
    struct default_guess_limits {
        ~default_guess_limits() { usbip_server_set_guess_limits(0, 0, 0); }
    } restore;
    usbip_server_set_guess_limits(1, 60000, 60000);
    ASSERT_EQ(usbip_server_set_limit("handshake_ms", 1500), 0);
    const int port = start_server("pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    auto try_wrong = [port](int64_t *took) {
        sock s(connect_loopback_from(port, "127.0.0.6"));
        const bytes opening = read_exact(s.fd, 36, 2000);
        if (opening.size() != 36) return bytes{};
        const int64_t t0 = mono_now_ms();
        if (!write_all(s.fd, reference_response(opening.data() + 4, "wrong").data(), 32))
            return bytes{};
        const bytes word = read_until_close(s.fd, 5000);
        *took = mono_now_ms() - t0;
        return word;
    };
    int64_t took = 0;
    EXPECT_EQ(try_wrong(&took), bytes({0, 0, 0, 1})) << "within the bucket";
    // The next turn is a refill (60 s) away, far past the deadline.
    EXPECT_TRUE(try_wrong(&took).empty());
    EXPECT_LT(took, 500);
    const std::string limited = usbip_server_list_limited();
    EXPECT_NE(limited.find("\"refused\":1"), std::string::npos) << limited;
}

// Silent connections from one attacker address, each reopened as soon as the
// server closes it, more than the server's global limit: real clients from
// another address are all served meanwhile, and the attacker never holds
// more than its address's share.
TEST(ServerAbuse, SilentAttackerLeavesRealClientsServed) {
    constexpr int kSilent = 1100;
    ASSERT_TRUE(raise_fd_limit(2 * kSilent + 512)) << "descriptor limit too low";
    services_off off;
    server_env env(2);
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    // Short, so that the attacker's held connections turn over while the
    // test runs, yet ample for a real client's handshake on a busy machine.
    ASSERT_EQ(usbip_server_set_limit("handshake_ms", 1000), 0);
    const int port = start_server("pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();

    std::atomic<bool> stop{false}, opened{false};
    std::atomic<int> most_held{0}, expired{0};
    std::thread attacker([&] {
        std::vector<int> fds;
        for (int i = 0; i < kSilent && !stop.load(); i++)
            fds.push_back(connect_loopback_from(port, "127.0.0.2"));
        opened = true;
        // Whether each got its opening (the server held it).
        std::vector<char> spoken(fds.size(), 0);
        // Reopens what the server closed, a few at a time, until told to stop
        // (bounded in any case).
        const int64_t end = mono_now_ms() + 30000;
        std::vector<pollfd> polls(fds.size());
        while (!stop.load() && mono_now_ms() < end) {
            for (size_t i = 0; i < fds.size(); i++) polls[i] = {fds[i], POLLIN, 0};
            if (poll(polls.data(), polls.size(), 10) < 0) continue;
            for (size_t i = 0; i < fds.size(); i++) {
                if (fds[i] < 0 || polls[i].revents == 0) continue;
                char scratch[64];
                if (read(fds[i], scratch, sizeof scratch) > 0) {
                    spoken[i] = 1;
                    continue;
                }
                if (spoken[i]) expired++;
                close(fds[i]);
                fds[i] = -1;
            }
            int budget = 16;
            for (size_t i = 0; i < fds.size() && budget > 0; i++) {
                if (fds[i] >= 0) continue;
                fds[i] = connect_loopback_from(port, "127.0.0.2");
                spoken[i] = 0;
                budget--;
            }
            const int held = server_address_connection_count("127.0.0.2");
            if (held > most_held.load()) most_held = held;
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    });

    // The attack is at its height before the clients start.
    EXPECT_TRUE(eventually([&] { return opened.load(); }, 20000));
    const bool full = wait_held("127.0.0.2", 64);
    int served = 0;
    std::string error;
    for (int i = 0; i < 40; i++) {
        const char *json = usbip_client_list_remote("127.0.0.1", port, "pw", 0);
        if (json && busids_of(json) == std::vector<std::string>{"1-1"}) {
            served++;
        } else if (error.empty()) {
            error = json ? json : usbip_last_error();
        }
    }
    // Long enough for the held ones to meet their deadline and be reopened.
    sleep_ms(1100);
    stop = true;
    attacker.join();
    EXPECT_TRUE(full) << server_address_connection_count("127.0.0.2") << " held";
    EXPECT_EQ(served, 40) << error;
    EXPECT_LE(most_held.load(), 64);
    EXPECT_GE(expired.load(), 64) << "the held ones met the handshake's deadline";
    EXPECT_TRUE(wait_served(0, 10000)) << server_connection_count() << " still served";
}
