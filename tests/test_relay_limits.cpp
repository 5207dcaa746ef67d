// The relay under abuse, against raw peers from many loopback addresses (all
// of 127.0.0.0/8 is loopback): a server that never attaches, code guessing,
// slow first lines, idle bridges, 10,000 registrations, and the limits of
// one address, each with real pairings served beside it.
#include <ctype.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "process_stats.h"
#include "relay_internal.h"
#include "relay_peer.h"
#include "server_env.h"
#include "sockets.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

// A running relay on a free port, stopped at the end of the scope.
struct relay_on {
    int port = start_relay();
    relay_on() { EXPECT_GT(port, 0) << usbip_last_error(); }
    ~relay_on() { usbip_relay_stop(); }
};

// A pairing through the registration, with a round trip of bytes: what a
// real client and server do. False when any step fails.
bool pairs(int port, const registration &r, const char *client_source = nullptr) {
    sock client = dial(port, "CONNECT " + r.code + "\n", client_source);
    const std::string ticket = next_ticket(r.control.fd, 3000);
    if (ticket.empty()) return false;
    sock server = dial(port, "ATTACH " + ticket + "\n");
    if (read_line_raw(client.fd, 3000) != "OK\n" || !write_str(client.fd, "ping") ||
        text(read_exact(server.fd, 4, 3000)) != "ping" || !write_str(server.fd, "pong"))
        return false;
    return text(read_exact(client.fd, 4, 3000)) == "pong";
}

// The relay's guess record for `address`; null when it has none.
nlohmann::json limited_entry(const std::string &address) {
    for (const auto &e : nlohmann::json::parse(usbip_relay_list_limited()))
        if (e.value("address", "") == address) return e;
    return nullptr;
}

// Reads the one-line answers of `socks` within a common deadline: each
// answer, or "" for a socket that said nothing by then.
std::vector<std::string> answers(std::vector<sock> &socks, int timeout_ms) {
    const int64_t end = mono_now_ms() + timeout_ms;
    std::vector<std::string> out;
    for (sock &s : socks) {
        const int64_t left = end - mono_now_ms();
        out.push_back(wait_readable(s.fd, end) ? read_line_raw(s.fd, left > 0 ? left : 1) : "");
    }
    return out;
}

int count(const std::vector<std::string> &v, const std::string &what) {
    return static_cast<int>(std::count(v.begin(), v.end(), what));
}

}  // namespace

// The names of the limits, their ranges, and 0 for the default.
TEST(RelayLimits, SettingsByName) {
    struct set_case {
        const char *name;
        int value;
        int rc;
    };
    const set_case cases[] = {
        {"max_registrations", 65536, 0},
        {"max_registrations", 0, 0},
        {"registrations_per_address", 1, 0},
        {"pairings_per_code", 1025, -1},
        {"pairings_per_address", -5, 0},
        {"connections_per_address", 2000000, -1},
        {"max_connections", 15, -1},
        {"max_connections", 1 << 20, 0},
        {"bridges_per_address", 0, 0},
        {"queued_pairings_per_code", 65537, -1},
        {"first_line_ms", 5, -1},
        {"bridge_idle_ms", 1000, 0},
        {"guess_burst", 1, 0},
        {"guess_refill_ms", 1, 0},
        {"guess_max_wait_ms", 100000000, -1},
        {"no_such_limit", 1, -1},
    };
    for (const set_case &c : cases) {
        EXPECT_EQ(usbip_relay_set_limit(c.name, c.value), c.rc) << c.name << "=" << c.value;
        if (c.rc != 0) {
            EXPECT_NE(std::string(usbip_last_error()).find(c.name), std::string::npos)
                << usbip_last_error();
        }
        usbip_relay_set_limit(c.name, 0);
    }
    EXPECT_EQ(usbip_relay_set_limit(nullptr, 1), -1);
    EXPECT_EQ(relay_limit(relay_limit_id::max_registrations), 4096);
    EXPECT_EQ(relay_limit(relay_limit_id::max_connections), 16384);
    EXPECT_EQ(relay_limit(relay_limit_id::bridges_per_address), 16);
    EXPECT_EQ(relay_limit(relay_limit_id::queued_pairings_per_code), 64);
    EXPECT_EQ(relay_limit(relay_limit_id::first_line_ms), 10000);
    EXPECT_EQ(relay_limit(relay_limit_id::bridge_idle_ms), 600000);
}

// A server that never attaches, and 72 CONNECTs to its code from nine
// addresses at once: four wait for its ATTACH, the next 64 wait in the
// code's queue, and only the four beyond are busy; queued ones that hang up
// give their places to newcomers, and every one waiting is answered within
// its own deadline. A real pairing to another code goes on meanwhile, from
// one of those addresses too.
TEST(RelayLimits, ServerThatNeverAttachesHoldsOnlyItsOwnCode) {
    relay_on relay;
    registration own = register_from(relay.port, "127.0.0.2");
    registration real = register_server(relay.port);
    ASSERT_EQ(own.code.size(), 6u);
    ASSERT_EQ(real.code.size(), 6u);
    std::vector<sock> all;
    const int64_t t0 = mono_now_ms();
    for (int i = 0; i < 72; i++)
        all.push_back(
            dial(relay.port, "CONNECT " + own.code + "\n", loopback_source(10 + i % 9).c_str()));
    for (int i = 0; i < 4; i++) EXPECT_FALSE(next_ticket(own.control.fd, 3000).empty()) << i;
    const std::vector<std::string> first = answers(all, 3000);
    EXPECT_EQ(count(first, "ERROR Relay busy\n"), 4) << "beyond the queue";
    std::vector<sock> waiting;
    for (size_t i = 0; i < all.size(); i++)
        if (first[i].empty()) waiting.push_back(std::move(all[i]));
    ASSERT_EQ(waiting.size(), 68u);
    // Queued ones that hang up give their places back at once.
    waiting.resize(60);
    std::vector<sock> more;
    const int64_t t1 = mono_now_ms();
    for (int i = 0; i < 9; i++)
        more.push_back(
            dial(relay.port, "CONNECT " + own.code + "\n", loopback_source(30 + i).c_str()));
    const std::vector<std::string> later = answers(more, 1000);
    EXPECT_EQ(count(later, "ERROR Relay busy\n"), 1) << "eight take their places";
    EXPECT_TRUE(pairs(relay.port, real)) << "another code pairs";
    EXPECT_TRUE(pairs(relay.port, real, "127.0.0.4")) << "from another address";
    // Each of the attacker's addresses holds 8 of its 16 pairings.
    EXPECT_TRUE(pairs(relay.port, real, loopback_source(10).c_str()));
    // The queued ones were dispatched as places came free, but no ATTACH
    // came: all are told so by the end of the wait they had from the start.
    EXPECT_EQ(count(answers(waiting, 10000), "ERROR Server failed to attach\n"), 60);
    EXPECT_LT(mono_now_ms() - t0, 10000) << "within the deadline of their CONNECT";
    std::vector<sock> queued_later;
    for (size_t i = 0; i < more.size(); i++)
        if (later[i].empty()) queued_later.push_back(std::move(more[i]));
    EXPECT_EQ(count(answers(queued_later, 10000), "ERROR Server failed to attach\n"), 8);
    EXPECT_LT(mono_now_ms() - t1, 10000);
}

// Guessing codes from one address: at least ten misses at once, then the
// address takes turns (a known code too), parallel guesses are answered one
// at a time or closed unanswered; another address's misses and a known code
// from a clean address are answered at once.
TEST(RelayLimits, CodeGuessingFromOneAddressTakesTurns) {
    constexpr int kRefill = 1000;  // the default
    // An answer without a turn comes sooner; one after a turn of a full
    // refill later.
    constexpr int kAtOnce = 600;
    relay_limit_scope first_line("first_line_ms", 3000);
    relay_on relay;
    registration r = register_server(relay.port);
    ASSERT_EQ(r.code.size(), 6u);
    auto miss = [&](const char *source) {
        const int64_t t0 = mono_now_ms();
        sock s = dial(relay.port, "CONNECT ZZZZZ1\n", source);
        EXPECT_EQ(read_line_raw(s.fd, 5000), "ERROR Code not found\n") << source;
        return mono_now_ms() - t0;
    };
    auto limited = [](const char *address) {
        const nlohmann::json e = limited_entry(address);
        return e.is_object() && e["limited"].get<bool>();
    };
    for (int i = 0; i < 5; i++) EXPECT_LT(miss("127.0.0.3"), kAtOnce) << "another address";
    int64_t t0 = mono_now_ms();
    EXPECT_TRUE(pairs(relay.port, r, "127.0.0.4"));
    EXPECT_LT(mono_now_ms() - t0, kAtOnce) << "a known code from a clean address";

    // Misses until the bucket runs dry (it refills meanwhile): ten at least.
    int misses = 0;
    while (misses < 40 && !limited("127.0.0.2")) {
        miss("127.0.0.2");
        misses++;
    }
    EXPECT_GE(misses, 11) << "a burst of ten, then the miss that starts the limit";
    ASSERT_TRUE(limited("127.0.0.2"));
    t0 = mono_now_ms();
    EXPECT_TRUE(pairs(relay.port, r, "127.0.0.2"));
    EXPECT_GE(mono_now_ms() - t0, kAtOnce) << "a known code takes its turn too";

    // Turns now 2, 4, 8, ... refills apart: of four at once, those whose
    // turn comes within the 3 s first-line deadline are answered one at a
    // time, the others closed unanswered at once.
    std::vector<sock> parallel;
    for (int i = 0; i < 4; i++)
        parallel.push_back(dial(relay.port, "CONNECT ZZZZZ2\n", "127.0.0.2"));
    std::vector<int64_t> answered_at;
    int closed = 0;
    for (sock &s : parallel) {
        const std::string line = read_line_raw(s.fd, 5000);
        if (line == "ERROR Code not found\n")
            answered_at.push_back(mono_now_ms());
        else if (line.empty())
            closed++;
    }
    EXPECT_GE(answered_at.size(), 1u);
    EXPECT_GE(closed, 1) << "turns past the deadline are closed";
    EXPECT_EQ(answered_at.size() + closed, 4u);
    for (size_t i = 1; i < answered_at.size(); i++)
        EXPECT_GE(answered_at[i] - answered_at[i - 1], kRefill) << "one at a time";

    EXPECT_TRUE(pairs(relay.port, r, "127.0.0.5")) << "clean addresses are never slowed";
    const nlohmann::json guesser = limited_entry("127.0.0.2");
    ASSERT_TRUE(guesser.is_object()) << usbip_relay_list_limited();
    EXPECT_TRUE(guesser["limited"].get<bool>());
    EXPECT_GT(guesser["since"].get<long long>(), 0);
    EXPECT_EQ(guesser["failures"].get<int>(), misses + static_cast<int>(answered_at.size()));
    EXPECT_EQ(guesser["refused"].get<int>(), closed);
    const nlohmann::json other = limited_entry("127.0.0.3");
    ASSERT_TRUE(other.is_object());
    EXPECT_EQ(other["failures"], 5);
    EXPECT_FALSE(other["limited"].get<bool>());
    EXPECT_TRUE(limited_entry("127.0.0.4").is_null()) << "known codes leave no record";
}

// 1,100 connections that send a byte a second fill a relay of 1,024: real
// registrations and pairings are served at once all the same (each ends the
// slow line that has waited longest), and each line has one deadline however
// its bytes trickle in, so every slow one is closed by then.
TEST(RelayLimits, SlowFirstLinesEndAtTheirDeadline) {
    constexpr int kSlow = 1100;
    constexpr int kFirstLineMs = 5000;
    ASSERT_TRUE(raise_fd_limit(2 * kSlow + 256)) << "descriptor limit too low";
    relay_limit_scope first_line("first_line_ms", kFirstLineMs);
    relay_limit_scope cap("max_connections", 1024);
    relay_on relay;
    std::vector<sock> slow;
    const int64_t t0 = mono_now_ms();
    for (int i = 0; i < kSlow; i++) {
        slow.push_back(dial(relay.port, "C", flood_source(i).c_str()));
        ASSERT_GE(slow.back().fd, 0) << i;
        // Paced to the listener's backlog.
        if (i % 16 == 15 && i < 1024) {
            ASSERT_TRUE(eventually([&] { return relay_connection_count() > i - 16; }));
        }
    }
    const int64_t opened = mono_now_ms() - t0;
    ASSERT_LT(opened, kFirstLineMs) << "the flood must be open before its deadline";
    ASSERT_TRUE(eventually([] { return relay_connection_count() == 1024; }))
        << relay_connection_count() << ": the flood fills the relay";

    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop.load()) {
            for (sock &s : slow) (void)send(s.fd, "O", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 100 && !stop.load(); i++) sleep_ms(10);
        }
    });
    registration r = register_server(relay.port, "REGISTER \n", 2000);
    ASSERT_EQ(r.code.size(), 6u) << "served at once";
    EXPECT_TRUE(pairs(relay.port, r)) << "a pairing too, while the slow bytes come";
    const int64_t served_after = mono_now_ms() - t0;
    EXPECT_LT(served_after, kFirstLineMs) << "before the flood's deadline";
    // The slow lines go one by one at their deadlines, in the order they
    // came; once they are gone a client pairs as ever.
    EXPECT_TRUE(eventually([] { return relay_connection_count() == 1; }, kFirstLineMs + 2000))
        << relay_connection_count();
    EXPECT_TRUE(pairs(relay.port, r));
    stop = true;
    trickle.join();
    // Every one is closed: ended to make room, or at its deadline.
    const int64_t end = mono_now_ms() + kFirstLineMs + 1000;
    int still_open = 0;
    for (sock &s : slow) {
        const int64_t left = end - mono_now_ms();
        still_open += !wait_closed(s.fd, left > 0 ? static_cast<int>(left) : 0);
    }
    EXPECT_EQ(still_open, 0) << "every slow line was closed";
}

// 50 bridges that carry nothing end after the idle time; one that carries a
// byte now and then goes on.
TEST(RelayLimits, IdleBridgesEnd) {
    constexpr int kIdleMs = 1500;
    relay_limit_scope idle_time("bridge_idle_ms", kIdleMs);
    relay_on relay;
    registration r = register_server(relay.port);
    std::vector<bridged> idle;
    for (int i = 0; i < 50; i++) {
        // Four client addresses, within the bridges one address may hold.
        idle.push_back(pair_up(relay.port, r, 5000, loopback_source(i % 4).c_str()));
        ASSERT_GE(idle.back().server.fd, 0) << i;
    }
    bridged busy = pair_up(relay.port, r);
    ASSERT_GE(busy.server.fd, 0);
    const int64_t t0 = mono_now_ms();
    // Bytes every 100 ms both ways keep the busy one going past the time.
    while (mono_now_ms() - t0 < 2 * kIdleMs) {
        ASSERT_TRUE(write_str(busy.client.fd, "a"));
        ASSERT_EQ(text(read_exact(busy.server.fd, 1, 2000)), "a");
        ASSERT_TRUE(write_str(busy.server.fd, "b"));
        ASSERT_EQ(text(read_exact(busy.client.fd, 1, 2000)), "b");
        sleep_ms(100);
    }
    int ended = 0;
    for (bridged &b : idle) ended += wait_closed(b.client.fd, 100) && wait_closed(b.server.fd, 100);
    EXPECT_EQ(ended, 50);
    ASSERT_TRUE(write_str(busy.client.fd, "still"));
    EXPECT_EQ(text(read_exact(busy.server.fd, 5, 2000)), "still") << "the busy one goes on";
    EXPECT_TRUE(wait_closed(busy.client.fd, 2 * kIdleMs)) << "and ends once it is idle";
}

// A bridge's server side is charged to the client that asked for it: one
// server attaches more bridges than one address may hold connections or
// bridges, while its clients stay within their addresses' limits.
TEST(RelayLimits, AServersAttachConnectionsCountForItsClients) {
    relay_on relay;
    registration r = register_server(relay.port);
    std::vector<bridged> bridges;
    for (int i = 0; i < 100; i++) {
        bridges.push_back(pair_up(relay.port, r, 5000, loopback_source(i % 8).c_str()));
        ASSERT_GE(bridges.back().server.fd, 0) << i;
    }
    for (bridged &b : bridges) {
        ASSERT_TRUE(write_str(b.client.fd, "x"));
        ASSERT_EQ(text(read_exact(b.server.fd, 1, 3000)), "x");
    }
}

// 10,000 registrations from 625 addresses, at a relay in a process of its
// own (this one holds their 10,000 ends): pairing works at the first, the
// middle and the last, and capacity refuses the next from a fresh address.
TEST(RelayLimits, TenThousandRegistrations) {
    constexpr int kRegistrations = 10000;
    ASSERT_TRUE(raise_fd_limit(kRegistrations + 512)) << "descriptor limit too low";
    child_process relay(helper_path("usbip_test_relay"),
                        {"max_registrations=" + std::to_string(kRegistrations)});
    ASSERT_TRUE(relay.started());
    const std::string ready = relay.read_line(10000);
    ASSERT_EQ(ready.rfind("PORT ", 0), 0u) << ready;
    const int port = std::stoi(ready.substr(5));
    std::vector<registration> regs;
    regs.reserve(kRegistrations);
    const int64_t t0 = mono_now_ms();
    for (int i = 0; i < kRegistrations; i++) {
        regs.push_back(register_from(port, loopback_source(i / 16)));
        ASSERT_EQ(regs.back().code.size(), 6u) << "registration " << i;
    }
    printf("[ relay    ] %d registrations in %lld ms\n", kRegistrations,
           static_cast<long long>(mono_now_ms() - t0));
    for (int i : {0, kRegistrations / 2, kRegistrations - 1})
        EXPECT_TRUE(pairs(port, regs[i])) << "registration " << i;
    sock over = dial(port, "REGISTER \n", loopback_source(kRegistrations).c_str());
    EXPECT_EQ(text(read_until_close(over.fd)), "ERROR Relay capacity reached\n");
    regs[7].control.reset();
    EXPECT_TRUE(eventually([&] { return register_from(port, "127.0.0.1").code.size() == 6u; }))
        << "an ended registration's place is taken again";
    regs.clear();
    EXPECT_EQ(relay.finish(10000), 0);
}

// What one address holds is bounded, and its limits never reach another
// address: registrations, waiting pairings and connections.
TEST(RelayLimits, PerAddressLimitsLeaveOthersAlone) {
    relay_on relay;
    // Registrations: 16 per address.
    std::vector<registration> regs;
    for (int i = 0; i < 16; i++) {
        regs.push_back(register_from(relay.port, "127.0.0.2"));
        ASSERT_EQ(regs.back().code.size(), 6u) << i;
    }
    sock refused = dial(relay.port, "REGISTER \n", "127.0.0.2");
    EXPECT_EQ(text(read_until_close(refused.fd)), "ERROR Relay capacity reached\n");
    registration other = register_from(relay.port, "127.0.0.3");
    ASSERT_EQ(other.code.size(), 6u) << "another address registers";

    // Waiting pairings: 16 per client address, over four codes (four each).
    std::vector<sock> waiting;
    for (int i = 0; i < 16; i++) {
        waiting.push_back(dial(relay.port, "CONNECT " + regs[i / 4].code + "\n", "127.0.0.4"));
        EXPECT_FALSE(next_ticket(regs[i / 4].control.fd, 3000).empty()) << i;
    }
    sock busy = dial(relay.port, "CONNECT " + regs[5].code + "\n", "127.0.0.4");
    EXPECT_EQ(text(read_until_close(busy.fd)), "ERROR Relay busy\n");
    EXPECT_TRUE(pairs(relay.port, regs[5], "127.0.0.5")) << "the same code from another address";

    // Connections: 64 per address; the next is closed at once.
    std::vector<sock> held;
    for (int i = 0; i < 64; i++) held.push_back(dial(relay.port, "", "127.0.0.6"));
    ASSERT_TRUE(eventually([&] { return relay_connection_count() == 64 + 16 + 17; }))
        << relay_connection_count();
    const int before = relay_connection_count();
    sock over = dial(relay.port, "REGISTER \n", "127.0.0.6");
    EXPECT_TRUE(wait_closed(over.fd, 2000)) << "closed at once";
    // Its place is given back just after the close the peer saw.
    EXPECT_TRUE(eventually([&] { return relay_connection_count() == before; }, 2000));
    EXPECT_TRUE(pairs(relay.port, other, "127.0.0.7")) << "another address connects";
    held.pop_back();
    EXPECT_TRUE(eventually([&] {
        return register_server(relay.port, "REGISTER \n", 500, "127.0.0.6").code.size() == 6u;
    })) << "a place given back is taken again";
}

namespace {

// A CONNECT from `source` to the registration's code, its DISPATCH attached
// at once from there too: the bridge, or one without a server when the
// relay answered the client instead (its answer in `refusal`).
bridged try_bridge(int port, const registration &r, const char *source, std::string *refusal) {
    bridged b;
    b.client = dial(port, "CONNECT " + r.code + "\n", source);
    pollfd p[2] = {{b.client.fd, POLLIN, 0}, {r.control.fd, POLLIN, 0}};
    if (poll(p, 2, 3000) <= 0) return b;
    if (p[0].revents) {
        *refusal = read_line_raw(b.client.fd, 1000);
        return b;
    }
    b.server = dial(port, "ATTACH " + next_ticket(r.control.fd, 1000) + "\n", source);
    if (read_line_raw(b.client.fd, 3000) != "OK\n") b.server.reset();
    return b;
}

// A byte each way through every bridge.
bool all_carry(std::vector<bridged> &bridges) {
    for (bridged &b : bridges)
        if (!write_str(b.client.fd, "x") || text(read_exact(b.server.fd, 1, 3000)) != "x" ||
            !write_str(b.server.fd, "y") || text(read_exact(b.client.fd, 1, 3000)) != "y")
            return false;
    return true;
}

}  // namespace

// One party with its own codes and tickets asks for 64 bridges from each of
// 8 addresses: 16 per address stand and the rest are busy, so the party
// holds 256 of the relay's connections, not all of them, and real servers
// register and real clients pair beside it. A bridge that ends gives its
// address its place back.
TEST(RelayLimits, BridgesPerClientAddressAreBounded) {
    relay_on relay;
    std::vector<registration> regs;
    std::vector<bridged> held;
    int refused = 0;
    for (int a = 0; a < 8; a++) {
        const std::string source = loopback_source(20 + a);
        regs.push_back(register_from(relay.port, source));
        ASSERT_EQ(regs.back().code.size(), 6u) << source;
        for (int i = 0; i < 64; i++) {
            std::string refusal;
            bridged b = try_bridge(relay.port, regs.back(), source.c_str(), &refusal);
            if (b.server.fd >= 0) {
                held.push_back(std::move(b));
            } else {
                EXPECT_EQ(refusal, "ERROR Relay busy\n") << source << " #" << i;
                refused++;
            }
        }
    }
    EXPECT_EQ(held.size(), 8u * 16) << "16 from each address";
    EXPECT_EQ(refused, 8 * 48);
    EXPECT_TRUE(eventually([] { return relay_connection_count() == 8 + 2 * 8 * 16; }))
        << relay_connection_count();
    registration real = register_server(relay.port);
    ASSERT_EQ(real.code.size(), 6u) << "a real server registers";
    for (int i = 0; i < 5; i++) EXPECT_TRUE(pairs(relay.port, real, "127.0.0.5")) << i;
    EXPECT_TRUE(all_carry(held));
    held.erase(held.begin());  // one of the first address's
    EXPECT_TRUE(eventually([&] {
        std::string refusal;
        return try_bridge(relay.port, regs[0], loopback_source(20).c_str(), &refusal).server.fd >=
               0;
    })) << "a place given back is taken again";
}

// 16 addresses hold 64 silent or half-line connections each. At the default
// cap they fill a sixteenth of it; at a cap of 1,024 they fill it, and each
// real client ends the one that has waited longest. Either way every real
// server and client is served at once.
TEST(RelayLimits, SilentConnectionsNeverKeepRealClientsOut) {
    ASSERT_TRUE(raise_fd_limit(2 * 1024 + 512)) << "descriptor limit too low";
    relay_limit_scope long_lines("first_line_ms", 120000);
    for (const int cap : {0, 1024}) {
        relay_limit_scope limit("max_connections", cap);
        relay_on relay;
        registration r = register_server(relay.port);
        ASSERT_EQ(r.code.size(), 6u);
        std::vector<sock> held;
        for (int i = 0; i < 16 * 64; i++) {
            held.push_back(
                dial(relay.port, i % 2 ? "CONNECT AB" : "", loopback_source(40 + i / 64).c_str()));
            ASSERT_GE(held.back().fd, 0) << i;
            // Paced to the listener's backlog.
            if (i % 16 == 15) {
                ASSERT_TRUE(eventually([&] { return relay_connection_count() > i - 16; }));
            }
        }
        ASSERT_TRUE(eventually([] { return relay_connection_count() == 1 + 16 * 64; }))
            << relay_connection_count();
        int served = 0;
        for (int k = 0; k < 10; k++) served += pairs(relay.port, r, "127.0.0.5");
        EXPECT_EQ(served, 10) << "cap " << cap;
        EXPECT_EQ(register_server(relay.port, "REGISTER \n", 2000).code.size(), 6u) << cap;
        if (cap) {
            EXPECT_TRUE(wait_closed(held[0].fd, 2000)) << "the oldest made room";
            EXPECT_FALSE(wait_closed(held.back().fd, 100)) << "the newest waits on";
        }
    }
}

// A relay full of live bridges and pairings ends none of them for a
// newcomer: it ends a silent connection while there is one, and closes the
// newcomer when there is not.
TEST(RelayLimits, LiveBridgesAndPairingsAreNeverEndedForRoom) {
    relay_limit_scope cap("max_connections", 32);
    relay_on relay;
    registration r = register_server(relay.port);
    std::vector<bridged> bridges;
    for (int i = 0; i < 15; i++) {
        bridges.push_back(pair_up(relay.port, r, 5000, loopback_source(i % 2).c_str()));
        ASSERT_GE(bridges.back().server.fd, 0) << i;
    }
    sock waiting = dial(relay.port, "CONNECT " + r.code + "\n");
    ASSERT_FALSE(next_ticket(r.control.fd).empty());
    sock silent = dial(relay.port);
    ASSERT_TRUE(eventually([] { return relay_connection_count() == 1 + 32; }))
        << relay_connection_count();
    sock newcomer = dial(relay.port, "CONNECT " + r.code + "\n");
    EXPECT_TRUE(wait_closed(silent.fd, 2000)) << "the silent one made room";
    EXPECT_FALSE(next_ticket(r.control.fd).empty()) << "the newcomer is dispatched";
    sock refused = dial(relay.port, "CONNECT " + r.code + "\n");
    EXPECT_EQ(text(read_until_close(refused.fd, 2000)), "") << "closed unanswered";
    EXPECT_TRUE(all_carry(bridges)) << "every bridge goes on";
    EXPECT_FALSE(wait_closed(waiting.fd, 100)) << "and every pairing waits on";
    EXPECT_FALSE(wait_closed(newcomer.fd, 100));
}

// 16 registrations from each of 4 addresses fill those addresses, not the
// relay: servers from other addresses register and are paired with.
TEST(RelayLimits, AFewAddressesCannotFillTheRegistry) {
    relay_on relay;
    std::vector<registration> regs;
    for (int i = 0; i < 4 * 16; i++) {
        regs.push_back(register_from(relay.port, loopback_source(60 + i / 16)));
        ASSERT_EQ(regs.back().code.size(), 6u) << i;
    }
    sock full = dial(relay.port, "REGISTER \n", loopback_source(60).c_str());
    EXPECT_EQ(text(read_until_close(full.fd)), "ERROR Relay capacity reached\n");
    for (int k = 0; k < 10; k++) {
        regs.push_back(register_from(relay.port, loopback_source(70 + k)));
        ASSERT_EQ(regs.back().code.size(), 6u) << "a real server " << k;
        EXPECT_TRUE(pairs(relay.port, regs.back(), "127.0.0.5")) << k;
    }
    EXPECT_EQ(nlohmann::json::parse(usbip_relay_list_codes()).size(), 4u * 16 + 10);
}

// 20 clients pair with one code at the same instant, from 20 addresses,
// each sending a byte behind its CONNECT: four wait for the server's ATTACH and the others in the
// code's queue, and a server that attaches each DISPATCH as it comes serves all 20, each bridge
// carrying its client's byte and its server's answer.
TEST(RelayLimits, TwentyClientsPairOneCodeAtOnce) {
    constexpr int kClients = 20;
    relay_on relay;
    registration r = register_server(relay.port);
    ASSERT_EQ(r.code.size(), 6u);
    std::vector<sock> clients;
    for (int i = 0; i < kClients; i++) {
        std::string line = "CONNECT " + r.code + "\n";
        line += static_cast<char>('a' + i);
        clients.push_back(dial(relay.port, line, loopback_source(80 + i).c_str()));
    }
    std::vector<sock> servers;
    for (int i = 0; i < kClients; i++) {
        const std::string ticket = next_ticket(r.control.fd);
        ASSERT_FALSE(ticket.empty()) << "dispatch " << i;
        servers.push_back(dial(relay.port, "ATTACH " + ticket + "\n"));
        const std::string got = text(read_exact(servers.back().fd, 1));
        ASSERT_EQ(got.size(), 1u) << "the client's byte, bridge " << i;
        ASSERT_TRUE(
            write_str(servers.back().fd, std::string(1, static_cast<char>(toupper(got[0])))));
    }
    for (int i = 0; i < kClients; i++) {
        EXPECT_EQ(read_line_raw(clients[i].fd), "OK\n") << i;
        EXPECT_EQ(text(read_exact(clients[i].fd, 1)), std::string(1, static_cast<char>('A' + i)))
            << "client " << i << " met the server that got its byte";
    }
}

// A relay out of descriptors is full too: 300 silent connections at a relay
// of 128 descriptors (in a process of its own), and real servers and
// clients are served at once, each ending the connection that has waited
// longest instead of waiting in the listen queue for a deadline.
TEST(RelayLimits, OutOfDescriptorsEndsTheOldestSilentConnection) {
    child_process relay(helper_path("usbip_test_relay"), {"descriptors=128"});
    ASSERT_TRUE(relay.started());
    const std::string ready = relay.read_line(10000);
    ASSERT_EQ(ready.rfind("PORT ", 0), 0u) << ready;
    const int port = std::stoi(ready.substr(5));
    std::vector<sock> silent;
    for (int i = 0; i < 300; i++) {
        silent.push_back(dial(port, "", flood_source(i).c_str()));
        ASSERT_GE(silent.back().fd, 0) << i;
    }
    // The first ones go as the later ones come in.
    EXPECT_TRUE(wait_closed(silent[0].fd, 5000)) << "the oldest made room";
    for (int k = 0; k < 5; k++) {
        registration r = register_server(port, "REGISTER \n", 2000);
        ASSERT_EQ(r.code.size(), 6u) << "a real server " << k;
        EXPECT_TRUE(pairs(port, r)) << k;
    }
    EXPECT_FALSE(wait_closed(silent.back().fd, 100)) << "the newest waits on";
    silent.clear();
    EXPECT_EQ(relay.finish(10000), 0);
}
