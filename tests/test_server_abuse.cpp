// The sharing server against peers that would hold its places: connections
// per source address, one deadline for the handshake and request however the
// peer paces its bytes, room made from the oldest unfinished connection when
// the server is full, and the descriptor limit that sizes it. Raw peers
// bind to other loopback addresses (all of 127.0.0.0/8 is loopback); the
// library's own clients come from 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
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
#include "traffic_env.h"
#include "urb_client.h"
#include "usb_model.h"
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
        {"connections_per_address", 16384, 0, nullptr},
        {"connections_per_address", 16385, -1,
         "The server limit connections_per_address is at most"},
        {"max_connections", 1, 0, nullptr},
        {"max_connections", 16384, 0, nullptr},
        {"max_connections", 16385, -1, "The server limit max_connections is at most"},
        {"max_connections", 0, 0, nullptr},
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
// server closes it, far more than the address's share: real clients from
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

namespace {

// A flood that keeps the server full: `per_address` connections from each of
// `addresses` source addresses, every other one trickling the password's
// answer a byte every 200 ms (well within the handshake's deadline), the
// rest silent. What the server closes is opened again, a few at a time.
struct flood {
    std::atomic<bool> stop{false}, opened{false};
    std::atomic<int> closed{0}, most_per_address{0};
    std::thread thread;

    flood(int port, int addresses, int per_address) {
        thread = std::thread([=, this] { run(port, addresses, per_address); });
    }
    ~flood() {
        stop = true;
        thread.join();
    }

    void run(int port, int addresses, int per_address) {
        const size_t n = static_cast<size_t>(addresses * per_address);
        std::vector<std::string> from(n);
        std::vector<int> fds(n, -1);
        for (size_t i = 0; i < n; i++) {
            from[i] = loopback_source(static_cast<int>(i) / per_address);
            fds[i] = connect_loopback_from(port, from[i].c_str());
        }
        opened = true;
        std::vector<pollfd> polls(n);
        int64_t next_byte = mono_now_ms();
        const int64_t end = mono_now_ms() + 60000;
        while (!stop.load() && mono_now_ms() < end) {
            for (size_t i = 0; i < n; i++) polls[i] = {fds[i], POLLIN, 0};
            if (poll(polls.data(), polls.size(), 10) < 0) continue;
            for (size_t i = 0; i < n; i++) {
                if (fds[i] < 0 || polls[i].revents == 0) continue;
                char scratch[64];
                if (read(fds[i], scratch, sizeof scratch) > 0) continue;
                closed++;
                close(fds[i]);
                fds[i] = -1;
            }
            if (mono_now_ms() >= next_byte) {
                next_byte += 200;
                const char byte = 0x5a;
                for (size_t i = 1; i < n; i += 2)
                    if (fds[i] >= 0) (void)!write(fds[i], &byte, 1);
            }
            // Slower than the whole flood turns over within a client's
            // conversation, even on a busy machine.
            int budget = 8;
            for (size_t i = 0; i < n && budget > 0; i++) {
                if (fds[i] >= 0) continue;
                fds[i] = connect_loopback_from(port, from[i].c_str());
                budget--;
            }
            for (int a = 0; a < addresses; a++) {
                const int held = server_address_connection_count(loopback_source(a).c_str());
                if (held > most_per_address.load()) most_per_address = held;
            }
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

}  // namespace

// 16 addresses with 64 silent or trickling connections each fill a server of
// 1,024 places: every real client is still served, each taking the place of
// the flood's oldest connection, and the count never passes the limit.
TEST(ServerAbuse, FullOfSilentAndTricklingPeersRealClientsStillServed) {
    constexpr int kAddresses = 16, kPerAddress = 64, kLimit = kAddresses * kPerAddress;
    ASSERT_TRUE(raise_fd_limit(2 * kLimit + 1024)) << "descriptor limit too low";
    services_off off;
    server_env env(2);
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    ASSERT_EQ(usbip_server_set_limit("max_connections", kLimit), 0);
    const int port = start_server("pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();

    int served = 0, most = 0;
    std::string error;
    {
        flood f(port, kAddresses, kPerAddress);
        ASSERT_TRUE(eventually([&] { return f.opened.load(); }, 30000));
        ASSERT_TRUE(eventually([] { return server_connection_count() == kLimit; }, 20000))
            << server_connection_count() << " served";
        for (int i = 0; i < 60; i++) {
            // Full of the flood again before each client (the last
            // client's connection may still be ending).
            ASSERT_TRUE(eventually([] {
                return server_connection_count() == kLimit &&
                       server_address_connection_count("127.0.0.1") == 0;
            })) << server_connection_count()
                << " served";
            const char *json = usbip_client_list_remote("127.0.0.1", port, "pw", 0);
            if (json && busids_of(json) == std::vector<std::string>{"1-1"}) {
                served++;
            } else if (error.empty()) {
                error = json ? json : usbip_last_error();
            }
            most = std::max(most, server_connection_count());
        }
        EXPECT_TRUE(eventually([&] { return f.closed.load() >= 60; }))
            << f.closed.load() << " closed: each client takes the place of one of the flood";
        EXPECT_LE(f.most_per_address.load(), kPerAddress);
    }
    EXPECT_EQ(served, 60) << error;
    EXPECT_LE(most, kLimit);
    EXPECT_TRUE(wait_served(0, 10000)) << server_connection_count() << " still served";
}

namespace {

// The model device answers a ping over the import's stream.
bool pings(urb_client &c) {
    urb_reply r;
    return c.control(0xc0, USB_MODEL_REQ_PING, 0x77, 3, {}, 8, &r) && r.status == 0 &&
           r.data.size() == 8 && r.data[0] == 0x77;
}

}  // namespace

// Room is made from the connection taken longest ago that has not finished
// its handshake or request, whatever it sent since; an import is served and
// never gives up its place, and with nothing else to close a newcomer is
// closed at once.
TEST(ServerAbuse, RoomComesFromTheOldestUnfinished) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok()) << usbip_last_error();
    const int port = env.port;
    ASSERT_EQ(usbip_server_set_limit("max_connections", 3), 0);
    const int fd = usbip_client_import("127.0.0.1", port, kModelBusid, nullptr, 0, nullptr);
    ASSERT_GE(fd, 0) << usbip_last_error();
    urb_client import(fd);
    import.devid = usbip_client_last_import_devid();
    ASSERT_TRUE(pings(import));

    // The oldest says nothing; the next has sent part of its answer.
    sock oldest(held_from(port, "127.0.0.2"));
    ASSERT_GE(oldest.fd, 0);
    sleep_ms(20);
    sock partial(held_from(port, "127.0.0.2"));
    ASSERT_GE(partial.fd, 0);
    ASSERT_TRUE(write_all(partial.fd, kZero.data(), 2));
    ASSERT_TRUE(eventually([] { return server_parked_count() == 2; }));
    ASSERT_TRUE(wait_served(3));

    sleep_ms(20);
    sock first(held_from(port, "127.0.0.3"));
    EXPECT_GE(first.fd, 0) << "a newcomer is served";
    EXPECT_TRUE(wait_closed(oldest.fd, 3000));
    EXPECT_FALSE(wait_closed(partial.fd, 200));

    // A byte more does not make it any younger.
    ASSERT_TRUE(write_all(partial.fd, kZero.data(), 1));
    sleep_ms(20);
    sock second(held_from(port, "127.0.0.3"));
    EXPECT_GE(second.fd, 0);
    EXPECT_TRUE(wait_closed(partial.fd, 3000));
    EXPECT_FALSE(wait_closed(first.fd, 200));
    EXPECT_TRUE(pings(import)) << "the import kept its place";
    EXPECT_EQ(server_connection_count(), 3);

    // An address past its share takes no one's place.
    ASSERT_EQ(usbip_server_set_limit("connections_per_address", 2), 0);
    EXPECT_TRUE(refused_from(port, "127.0.0.3"));
    EXPECT_FALSE(wait_closed(first.fd, 200));
    EXPECT_FALSE(wait_closed(second.fd, 0));

    // Nothing but the import to close: a newcomer is closed without a byte.
    first.reset();
    second.reset();
    ASSERT_TRUE(wait_served(1));
    ASSERT_EQ(usbip_server_set_limit("max_connections", 1), 0);
    EXPECT_TRUE(refused_from(port, "127.0.0.4"));
    EXPECT_TRUE(pings(import));
    EXPECT_EQ(live_imports(), 1);
}

namespace {

// In a process of its own: a start raises a low soft limit as far as the
// connections need, and under a low hard limit serves fewer connections at
// once, which it tells. "" when all is as it should be, else what was not.
std::string descriptor_limits_child() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return "getrlimit failed";
    server_env env(2);
    if (usbip_server_share("1-1") != 0) return usbip_last_error();
    char what[256];
    int wanted = 0, fits = 0;
    if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= kMaxServedConnections + 1024) {
        const rlimit low{1024, lim.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return "cannot lower the soft limit";
        if (start_server(nullptr, 0) < 0) return usbip_last_error();
        fits = usbip_server_connection_limit(&wanted);
        (void)getrlimit(RLIMIT_NOFILE, &lim);
        usbip_server_stop();
        snprintf(what, sizeof what, "soft limit raised: fits %d of %d, soft %llu", fits, wanted,
                 static_cast<unsigned long long>(lim.rlim_cur));
        if (fits != kMaxServedConnections || wanted != kMaxServedConnections ||
            lim.rlim_cur < static_cast<rlim_t>(kMaxServedConnections) ||
            lim.rlim_cur > static_cast<rlim_t>(kMaxServedConnections) + 1024)
            return what;
    }
    const rlimit tight{600, 600};
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return "cannot lower the hard limit";
    const int port = start_server(nullptr, 0);
    if (port < 0) return usbip_last_error();
    fits = usbip_server_connection_limit(&wanted);
    (void)getrlimit(RLIMIT_NOFILE, &lim);
    snprintf(what, sizeof what, "hard limit 600: fits %d of %d, soft %llu", fits, wanted,
             static_cast<unsigned long long>(lim.rlim_cur));
    // A quarter of so low a limit is kept aside, besides what is open.
    if (fits < 300 || fits > 450 || wanted != kMaxServedConnections || lim.rlim_cur != 600)
        return what;
    const char *json = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
    if (!json) return usbip_last_error();
    usbip_server_stop();
    return usbip_server_connection_limit(nullptr) == 0 ? "" : "a limit without a server";
}

}  // namespace

TEST(ServerAbuseDeathTest, DescriptorLimitSizesTheConnections) {
    // A fresh process runs the check, so no thread of this one shares it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failed = descriptor_limits_child();
            fprintf(stderr, "%s\n", failed.empty() ? "all as expected" : failed.c_str());
            _exit(failed.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "all as expected");
}
