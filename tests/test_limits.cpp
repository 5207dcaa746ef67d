// The limits on guessing. The guess buckets' logic on a clock of the test's
// own: the budget for every address together, room kept for the addresses
// that guessed least, and the /24 bucket. Then the sharing server's limit on
// password guessing, against raw clients from more than one loopback
// address (all of 127.0.0.0/8 is loopback): wrong passwords from one address
// wait for turns, right ones and other addresses do not, parallel guesses
// take their turns one at a time, and an address that stops is forgiven; and
// floods from 200 addresses at the server and the relay, which stay within
// the budget while a real client is served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "relay_peer.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

constexpr const char *kRight = "right horse";

// One password handshake from `source`: the result word the server sent
// (0 right, 1 wrong), or -1 when it closed the connection without one; and
// how long the answer took after the response went out.
struct guess {
    int result = -1;
    int64_t took_ms = 0;
};

guess try_password(int port, const char *source, const char *password, int timeout_ms = 5000) {
    guess g;
    sock s(connect_loopback_from(port, source));
    if (s.fd < 0) return g;
    const bytes opening = read_exact(s.fd, 36, 2000);
    if (opening.size() != 36 || get_be32(opening.data()) != 1) return g;
    const bytes response = reference_response(opening.data() + 4, password);
    const int64_t t0 = mono_now_ms();
    if (!write_all(s.fd, response.data(), response.size())) return g;
    const bytes word = read_exact(s.fd, 4, timeout_ms);
    g.took_ms = mono_now_ms() - t0;
    if (word.size() == 4) g.result = static_cast<int>(get_be32(word.data()));
    return g;
}

// The limiter's entry for `address`; null when it has none.
nlohmann::json limited_entry(const std::string &address) {
    auto list = nlohmann::json::parse(usbip_server_list_limited());
    for (const auto &e : list)
        if (e.value("address", "") == address) return e;
    return nullptr;
}

// Restores the default limits when a test ends.
struct default_limits {
    ~default_limits() { usbip_server_set_guess_limits(0, 0, 0); }
};

// ---- the buckets on the test's clock ----

// The start of the test's clock: a second boundary, so that places fall
// into seconds as the test counts them, just ahead of the library's clock,
// which the list of records reads.
int64_t clock_start() { return (now_ms() / 1000 + 2) * 1000; }

peer_address address(const char *text) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
    peer_address p;
    EXPECT_TRUE(peer_address_from(reinterpret_cast<struct sockaddr *>(&a), sizeof a, &p));
    return p;
}

struct buckets_deleter {
    void operator()(guess_buckets *t) const { guess_buckets_free(t); }
};
using buckets = std::unique_ptr<guess_buckets, buckets_deleter>;

// A miss from `peer` at `now` that may be answered within 10 s: its turn,
// settled as wrong when granted.
guess_turn miss(guess_buckets *t, const peer_address &peer, int64_t now) {
    const guess_turn g = guess_buckets_reserve(t, peer, now + 10000, true, now);
    if (g.granted) guess_buckets_settle(t, g, guess_verdict::wrong, now);
    return g;
}

nlohmann::json entry_in(guess_buckets *t, const std::string &shown) {
    std::vector<char> buf(1 << 20);
    for (const auto &e : nlohmann::json::parse(guess_buckets_list(t, buf.data(), buf.size())))
        if (e.value("address", "") == shown) return e;
    return nullptr;
}

// ---- floods from many addresses ----

// 200 attackers, each from a /24 of its own (127.1.1.1, 127.1.2.1, ...),
// each making one miss after another with `miss` (true when the miss was
// answered) until stopped, resting a little after one that was not, and
// counting the misses answered within the window.
struct flood {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> from{INT64_MAX}, until{INT64_MAX};
    std::atomic<int> attempts{0}, answered_within{0};
    std::vector<std::thread> threads;
    template <typename F>
    explicit flood(F miss) {
        for (int i = 0; i < 200; i++)
            threads.emplace_back([this, miss, i] {
                const std::string source =
                    "127." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) + ".1";
                while (!stop.load()) {
                    attempts++;
                    const bool answered = miss(source.c_str());
                    const int64_t at = mono_now_ms();
                    if (answered && at >= from.load() && at < until.load()) answered_within++;
                    if (!answered) sleep_ms(50);
                }
            });
    }
    // Once every attacker has tried and the misses of addresses that had not
    // guessed before are behind (a newcomer's equals), counts the answers
    // of the next `ms`, running `meanwhile` at their start.
    template <typename F>
    void measure(int ms, F meanwhile) {
        EXPECT_TRUE(eventually([this] { return attempts.load() >= 200; }, 20000));
        sleep_ms(2000);
        const int64_t t0 = mono_now_ms();
        from = t0;
        until = t0 + ms;
        meanwhile();
        sleep_ms(static_cast<int>(std::max<int64_t>(0, t0 + ms - mono_now_ms())));
    }
    // Stopping the service ends the waiting attempts, then the threads end.
    void join() {
        stop = true;
        for (std::thread &t : threads) t.join();
    }
};

// The server's limit by name for a scope, its default again at the end.
struct server_limit_scope {
    const char *name;
    server_limit_scope(const char *n, int value) : name(n) {
        EXPECT_EQ(usbip_server_set_limit(n, value), 0) << usbip_last_error();
    }
    ~server_limit_scope() { usbip_server_set_limit(name, 0); }
};

constexpr int kFloodBudget = 20;
constexpr int kWindowMs = 4000;
// What a budget of 20 allows in a 4 s window: each second it touches.
constexpr int kMostInWindow = kFloodBudget * (kWindowMs / 1000 + 1);

}  // namespace

// 200 addresses, each in a /24 of its own and with a bucket too large to
// limit it, guess twice a second for five seconds against a budget of 20 a
// second: no second holds more than 20 turns, the turns that would come past
// the answer's deadline are refused, and meanwhile a known code from a clean
// address goes at once and a first miss from a fresh one within the second.
TEST(GuessBuckets, TheBudgetBoundsEverySecondAndLeavesRoomForNewcomers) {
    const int64_t kT0 = clock_start();
    buckets t(guess_buckets_new(1 << 20, 1, 60000, 20));
    ASSERT_TRUE(t);
    std::vector<peer_address> flood;
    for (int i = 0; i < 200; i++)
        flood.push_back(address(
            ("10." + std::to_string(1 + i / 100) + "." + std::to_string(i % 100) + ".1").c_str()));
    std::map<int64_t, int> turns_in;
    int refused = 0;
    for (int64_t now = kT0; now < kT0 + 5000; now += 500) {
        for (const peer_address &p : flood) {
            const guess_turn g = miss(t.get(), p, now);
            if (!g.granted) {
                refused++;
                continue;
            }
            EXPECT_GE(g.turn_ms, now);
            turns_in[g.turn_ms / 1000]++;
        }
        const guess_turn known =
            guess_buckets_reserve(t.get(), address("10.9.9.9"), now + 10000, false, now);
        EXPECT_TRUE(known.granted);
        EXPECT_EQ(known.turn_ms, now) << "a known code from a clean address";
    }
    for (const auto &[second, count] : turns_in)
        EXPECT_LE(count, 20) << "second " << second - kT0 / 1000;
    EXPECT_GT(refused, 1000) << "2,000 misses, at most 20 places a second for 15 s";
    const int64_t now = kT0 + 5200;
    const guess_turn fresh = miss(t.get(), address("10.8.0.1"), now);
    ASSERT_TRUE(fresh.granted);
    EXPECT_LT(fresh.turn_ms, now + 1000) << "the flood kept room for a fresh address";
}

// Against a budget of 10, one address that sends 30 misses at once leaves
// half of each second to others: a miss from another address that comes
// after them all is answered within the first second, while the heavy
// address's last ones wait five seconds.
TEST(GuessBuckets, TheAddressWithMostMissesWaitsFirst) {
    const int64_t kT0 = clock_start();
    buckets t(guess_buckets_new(1 << 20, 1, 60000, 10));
    ASSERT_TRUE(t);
    const peer_address heavy = address("10.0.0.1"), light = address("10.0.1.1");
    std::vector<int64_t> heavy_turns;
    for (int i = 0; i < 30; i++) heavy_turns.push_back(miss(t.get(), heavy, kT0).turn_ms - kT0);
    const guess_turn l = miss(t.get(), light, kT0);
    ASSERT_TRUE(l.granted);
    EXPECT_LT(l.turn_ms - kT0, 1000);
    EXPECT_EQ(
        std::count_if(heavy_turns.begin(), heavy_turns.end(), [](int64_t at) { return at < 1000; }),
        5);
    EXPECT_GE(heavy_turns.back(), 5000);
    EXPECT_LT(heavy_turns.back(), 6000);
}

// An IPv4 address also draws from its /24's bucket, four times its own: with
// buckets of 2 (the /24's refilled every second), eight addresses of one /24 miss at once, the
// ninth waits though its own bucket is full, and a known code from a clean address of that /24
// takes its turn too; another /24 is not slowed.
TEST(GuessBuckets, AddressesOfOneSlash24ShareItsBucket) {
    const int64_t kT0 = clock_start();
    buckets t(guess_buckets_new(2, 4000, 60000, 1 << 20));
    ASSERT_TRUE(t);
    for (int i = 1; i <= 8; i++) {
        const guess_turn g = miss(t.get(), address(("10.0.0." + std::to_string(i)).c_str()), kT0);
        EXPECT_EQ(g.turn_ms, kT0) << i;
        EXPECT_TRUE(g.by_token && g.net_by_token) << i;
    }
    const guess_turn ninth = miss(t.get(), address("10.0.0.9"), kT0);
    EXPECT_TRUE(ninth.by_token) << "its own bucket is full";
    EXPECT_GT(ninth.turn_ms, kT0) << "its /24's is not";
    const guess_turn known =
        guess_buckets_reserve(t.get(), address("10.0.0.50"), kT0 + 60000, false, kT0);
    EXPECT_GT(known.turn_ms, kT0);
    EXPECT_EQ(miss(t.get(), address("10.0.1.9"), kT0).turn_ms, kT0);
    const nlohmann::json net = entry_in(t.get(), "10.0.0.0/24");
    ASSERT_TRUE(net.is_object());
    EXPECT_EQ(net["failures"], 9);
    EXPECT_EQ(net["limited"], true);
    EXPECT_EQ(entry_in(t.get(), "10.0.0.9")["limited"], false);
    EXPECT_EQ(entry_in(t.get(), "10.0.1.0/24")["limited"], false);
}

// A table one short of full (4,095 records, all forgiven by now): a miss
// from a fresh address of a fresh /24 makes its address's record, and room
// for its /24's never takes that one.
TEST(GuessBuckets, AFullTableMakesRoomForBothRecordsOfAMiss) {
    const int64_t kT0 = clock_start();
    buckets t(guess_buckets_new(2, 1000, 60000, 1 << 20));
    ASSERT_TRUE(t);
    for (int i = 0; i < 2047; i++)
        miss(t.get(),
             address(
                 ("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1").c_str()),
             kT0);
    miss(t.get(), address("10.0.0.2"), kT0);
    const int64_t later = kT0 + 60000;
    const guess_turn g = miss(t.get(), address("10.200.0.1"), later);
    EXPECT_TRUE(g.granted && g.tracked && g.net_tracked);
    EXPECT_EQ(entry_in(t.get(), "10.200.0.1")["failures"], 1);
    EXPECT_EQ(entry_in(t.get(), "10.200.0.0/24")["failures"], 1);
}

// With the default limits: ten failures at once, then turns a second apart
// and more; right passwords cost nothing, another address is not slowed, and
// a turn that would come after the connection's time limit closes it.
TEST(GuessLimit, OneAddressWaitsOthersAndRightPasswordsDoNot) {
    services_off off;
    server_env env(2);
    const int port = start_server(kRight, 0);
    ASSERT_GT(port, 0) << usbip_last_error();

    // Ten failures with right passwords between them are answered at once.
    // The bucket refills by one a second meanwhile, so a slow run may see one
    // more before the first that waits for a turn.
    auto delayed = [] {
        const nlohmann::json e = limited_entry("127.0.0.1");
        return e.is_object() ? e["delayed"].get<int>() : 0;
    };
    const int64_t t0 = mono_now_ms();
    int at_once = 0;
    guess g;
    for (int i = 0; i < 40 && delayed() == 0; i++) {
        const bool right = i >= 5 && i < 15;
        g = try_password(port, "127.0.0.1", right ? kRight : "wrong");
        EXPECT_EQ(g.result, right ? 0 : 1) << "attempt " << i;
        if (!right && delayed() == 0) {
            at_once++;
            EXPECT_LT(g.took_ms, 500) << "attempt " << i;
        }
    }
    const int64_t spent = mono_now_ms() - t0;
    EXPECT_GE(at_once, 10);
    EXPECT_LE(at_once, 11 + spent / 1000);
    // That turn came when the next token would have; the next one follows
    // a second later, the one after that 2 s later.
    EXPECT_LT(g.took_ms, 1500);
    g = try_password(port, "127.0.0.1", "wrong");
    EXPECT_EQ(g.result, 1);
    EXPECT_GE(g.took_ms, 850);
    EXPECT_LT(g.took_ms, 2500);
    nlohmann::json e = limited_entry("127.0.0.1");
    ASSERT_TRUE(e.is_object()) << usbip_server_list_limited();
    EXPECT_EQ(e["failures"], at_once + 2);
    EXPECT_EQ(e["delayed"], 2);
    EXPECT_EQ(e["refused"], 0);
    EXPECT_EQ(e["limited"], true);
    EXPECT_GT(e["since"].get<long long>(), 0);

    // Another address is answered at once, wrong and right alike.
    g = try_password(port, "127.0.0.2", "wrong");
    EXPECT_EQ(g.result, 1);
    EXPECT_LT(g.took_ms, 500);
    g = try_password(port, "127.0.0.2", kRight);
    EXPECT_EQ(g.result, 0);
    EXPECT_LT(g.took_ms, 500);
    EXPECT_EQ(limited_entry("127.0.0.2")["failures"], 1);
    EXPECT_EQ(limited_entry("127.0.0.2")["limited"], false);

    // The next turn of 127.0.0.1 is 2 s away: past a 1.5 s time limit, so the
    // connection is closed at once, its response unjudged.
    server_set_time_limit_ms(1500);
    g = try_password(port, "127.0.0.1", kRight);
    EXPECT_EQ(g.result, -1);
    EXPECT_LT(g.took_ms, 500);
    EXPECT_EQ(limited_entry("127.0.0.1")["refused"], 1);
    // Within the default limit a right password waits for that turn, is
    // accepted, and ends the limit.
    server_set_time_limit_ms(0);
    g = try_password(port, "127.0.0.1", kRight);
    EXPECT_EQ(g.result, 0);
    EXPECT_GE(g.took_ms, 1000);
    EXPECT_LT(g.took_ms, 3500);
    EXPECT_EQ(limited_entry("127.0.0.1")["limited"], false);
    EXPECT_EQ(usbip_client_list_remote("127.0.0.1", port, "wrong", 0), nullptr);
    EXPECT_STREQ(usbip_last_error(), "Authentication rejected by server (invalid password)");
}

// Limits as settings (a bucket of 2, refilled every 300 ms, waits up to
// 1.2 s): guesses sent at once from one address are judged at turns whose
// spacing doubles up to the longest wait; after a quiet spell the address is
// forgiven and has its whole bucket again.
TEST(GuessLimit, ParallelGuessesTakeTurnsAndAQuietAddressIsForgiven) {
    services_off off;
    default_limits limits;
    server_env env(2);
    // The bucket is emptied with a refill too slow to matter, then the
    // settings of the test apply from the next handshake on.
    usbip_server_set_guess_limits(2, 60000, 1200);
    const int port = start_server(kRight, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    for (int i = 0; i < 2; i++) EXPECT_LT(try_password(port, "127.0.0.3", "wrong").took_ms, 500);
    usbip_server_set_guess_limits(2, 300, 1200);

    const int64_t t0 = mono_now_ms();
    std::array<int64_t, 5> answered{};
    std::array<int, 5> results{};
    std::vector<std::thread> guessers;
    for (size_t i = 0; i < answered.size(); i++)
        guessers.emplace_back([&, i] {
            results[i] = try_password(port, "127.0.0.3", "wrong").result;
            answered[i] = mono_now_ms() - t0;
        });
    for (std::thread &t : guessers) t.join();
    std::sort(answered.begin(), answered.end());
    // Turns at 0.3 s, then 0.3, 0.6, 1.2 and 1.2 s apart.
    const std::array<int64_t, 5> turns{300, 600, 1200, 2400, 3600};
    for (size_t i = 0; i < turns.size(); i++) {
        EXPECT_EQ(results[i], 1) << "guess " << i;
        EXPECT_GE(answered[i], turns[i] - 60) << "guess " << i;
        EXPECT_LT(answered[i], turns[i] + 700) << "guess " << i;
    }
    EXPECT_EQ(limited_entry("127.0.0.3")["delayed"], 5);

    // Quiet for as long as the bucket takes to refill after the last turn:
    // two failures at once again.
    const int64_t free_at = t0 + 4800 + 2 * 300;
    sleep_ms(static_cast<int>(std::max<int64_t>(0, free_at - mono_now_ms()) + 100));
    EXPECT_EQ(limited_entry("127.0.0.3")["limited"], false);
    for (int i = 0; i < 2; i++) {
        const guess g = try_password(port, "127.0.0.3", "wrong");
        EXPECT_EQ(g.result, 1);
        EXPECT_LT(g.took_ms, 500) << "forgiven, attempt " << i;
    }
    EXPECT_EQ(limited_entry("127.0.0.3")["failures"], 9);
}

// 200 addresses guess passwords as fast as they are answered, against a
// budget of 20 a second: within a 4 s window at most 100 wrong passwords are
// answered, far fewer than were tried, while a client with the right
// password from an address that did not guess is answered within a second
// or so.
TEST(GuessLimit, ManyAddressesShareTheBudgetAndARealClientIsServed) {
    services_off off;
    server_env env(2);
    server_limit_scope budget("guess_budget_per_s", kFloodBudget);
    const int port = start_server(kRight, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    flood f([port](const char *source) {
        return try_password(port, source, "wrong", 12000).result == 1;
    });
    int64_t took = -1;
    f.measure(kWindowMs, [&] {
        const int64_t t0 = mono_now_ms();
        EXPECT_NE(usbip_client_list_remote("127.0.0.1", port, kRight, 0), nullptr)
            << usbip_last_error();
        took = mono_now_ms() - t0;
    });
    const int answered = f.answered_within.load();
    usbip_server_stop();
    f.join();
    EXPECT_LE(answered, kMostInWindow);
    EXPECT_GT(answered, 0);
    EXPECT_GT(f.attempts.load(), 2 * kMostInWindow) << "the flood asked for more";
    EXPECT_LT(took, 2500) << "the real client";
}

// The same at the relay with unknown codes: at most 100 answered in the
// window, while a client with a live code pairs at once.
TEST(GuessLimit, ManyAddressesShareTheRelaysBudgetAndARealClientPairs) {
    services_off off;
    relay_limit_scope budget("guess_budget_per_s", kFloodBudget);
    const int port = start_relay();
    ASSERT_GT(port, 0) << usbip_last_error();
    registration r = register_server(port, "REGISTER \n", 5000, "127.0.0.1");
    ASSERT_EQ(r.code.size(), 6u);
    flood f([port](const char *source) {
        sock s = dial(port, "CONNECT ZZZZZ2\n", source);
        return read_line_raw(s.fd, 12000) == "ERROR Code not found\n";
    });
    int64_t took = -1;
    f.measure(kWindowMs, [&] {
        const int64_t t0 = mono_now_ms();
        const bridged b = pair_up(port, r, 5000, "127.0.0.1");
        EXPECT_GE(b.server.fd, 0);
        took = mono_now_ms() - t0;
    });
    const int answered = f.answered_within.load();
    usbip_relay_stop();
    f.join();
    EXPECT_LE(answered, kMostInWindow);
    EXPECT_GT(answered, 0);
    EXPECT_GT(f.attempts.load(), 2 * kMostInWindow) << "the flood asked for more";
    EXPECT_LT(took, 1000) << "the real client";
}

// A right answer under a flood that uses up the budget, from an address
// whose one old miss left it unlimited, goes at once, as from a clean one.
TEST(GuessBuckets, ARightAnswerIsNotHeldBackByOthersMisses) {
    const int64_t kT0 = clock_start();
    buckets t(guess_buckets_new(2, 1000, 60000, 5));
    ASSERT_TRUE(t);
    const peer_address typo = address("10.0.9.1");
    guess_buckets_settle(t.get(), miss(t.get(), typo, kT0), guess_verdict::wrong, kT0);
    // Ten minutes later, 200 fresh addresses take every place of the budget.
    const int64_t later = kT0 + 600000;
    for (int i = 0; i < 200; i++)
        (void)miss(t.get(), address(("10.1." + std::to_string(i) + ".1").c_str()), later);
    const guess_turn right = guess_buckets_reserve(t.get(), typo, later + 1000, false, later);
    EXPECT_TRUE(right.granted);
    EXPECT_EQ(right.turn_ms, later) << "an unlimited address waits for no budget";
}

// The stock listener's allow list: a range covers the peers of its prefix
// in its own family only, an IPv4 peer mapped into IPv6 as the IPv4 one.
TEST(AddressRanges, CoverThePeersOfTheirPrefixOnly) {
    auto peer = [](const char *text) {
        struct sockaddr_in6 a6 {};
        a6.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, text, &a6.sin6_addr) == 1) {
            peer_address p;
            EXPECT_TRUE(peer_address_from(reinterpret_cast<struct sockaddr *>(&a6), sizeof a6, &p));
            return p;
        }
        return address(text);
    };
    struct {
        const char *range, *peer;
        bool covered;
    } cases[] = {
        {"127.0.0.0/8", "127.255.0.9", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"127.0.0.1/32", "127.0.0.2", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"192.168.1.0/23", "192.168.0.200", true},
        {"192.168.1.0/23", "192.168.2.1", false},
        {"0.0.0.0/0", "203.0.113.5", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"::1", "::1", true},
        {"::1/128", "::2", false},
        {"::1", "127.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
    };
    for (const auto &c : cases) {
        address_range r;
        ASSERT_TRUE(address_range_parse(c.range, &r)) << c.range;
        EXPECT_EQ(address_range_covers(r, peer(c.peer)), c.covered) << c.range << " " << c.peer;
    }
    address_range r;
    for (const char *bad : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8x",
                            "10.0.0.0/0008", "name/8", "10.0.0.0 /8"})
        EXPECT_FALSE(address_range_parse(bad, &r)) << bad;
}
