// The sharing server's limit on password guessing, against raw clients from
// more than one loopback address (all of 127.0.0.0/8 is loopback): wrong
// passwords from one address wait for turns, right ones and other addresses
// do not, parallel guesses take their turns one at a time, and an address
// that stops is forgiven.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace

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
