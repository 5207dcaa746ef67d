// The sharing server's limit on password guessing: wrong passwords are
// counted per source address (and per /24) in the core's guess buckets,
// within a budget for every address together (the setting
// guess_budget_per_s, connection.cpp). Within the bucket a response is
// answered at once; beyond it the address's responses are answered one at a
// time at their turns, waited for here on the connection's worker, and one
// whose turn would come after its connection's time limit is not answered
// at all.
//
// Right passwords take nothing from the bucket, and from an address (and
// /24) that never guessed they go at once. A right password from an address
// that has guessed takes its turn and its place in the budget like any other
// response: answering it early would tell a guesser which of its parallel
// guesses was the right one without waiting for the others. Other addresses
// are affected only through the budget, where those that guessed most wait
// first.
#include <atomic>
#include <memory>

#include "internal.h"
#include "server_internal.h"

namespace {

constexpr int kDefaultBurst = 10;
constexpr int kDefaultRefillMs = 1000;
constexpr int kDefaultMaxWaitMs = 60000;
// How often a connection waiting for its turn looks at its peer and at the
// server.
constexpr int kTurnPollMs = 100;

// Never destroyed: a connection thread may settle its turn while the process
// exits.
guess_buckets *const g_guesses =
    guess_buckets_new(kDefaultBurst, kDefaultRefillMs, kDefaultMaxWaitMs, kGuessBudgetPerS);
std::atomic<int> g_max_wait_ms{kDefaultMaxWaitMs};

thread_local std::unique_ptr<char[]> t_limited_json;

// Waits until `turn` (now_ms() time). false when the peer went away first or,
// for one of the library's own connections, the server stopped.
bool wait_for_turn(const usbip_conn *conn, int64_t turn) {
    for (;;) {
        const int64_t left = turn - now_ms();
        if (left <= 0) return true;
        if (conn->deadline_ms != 0 && !g_server_running.load()) return false;
        // Only a hang-up wakes this: bytes that a client sent ahead do not.
        if (wait_fd(conn->fd, POLLRDHUP,
                    static_cast<int>(left < kTurnPollMs ? left : kTurnPollMs)) != 0)
            return false;
    }
}

}  // namespace

guess_turn guess_take_turn(usbip_conn *conn, bool costs) {
    peer_address peer;
    if (!g_guesses || !peer_address_of(conn->fd, &peer)) return guess_turn{};
    // A turn must come while the connection may still be answered; one
    // without a time limit waits no longer than the longest wait.
    const int64_t latest = conn->deadline_ms != 0 ? conn->deadline_ms : now_ms() + g_max_wait_ms;
    guess_turn t = guess_buckets_reserve(g_guesses, peer, latest, costs);
    if (t.granted && t.turn_ms > now_ms()) t.granted = wait_for_turn(conn, t.turn_ms);
    return t;
}

void guess_settle(const guess_turn &t, guess_verdict verdict) {
    if (g_guesses) guess_buckets_settle(g_guesses, t, verdict);
}

void guess_limits_set_budget(int per_s) {
    if (g_guesses) guess_buckets_set_budget(g_guesses, per_s);
}

void guess_limits_reset() {
    if (g_guesses) guess_buckets_clear(g_guesses);
}

extern "C" {

USBIP_API int usbip_server_set_guess_limits(int burst, int refill_ms, int max_wait_ms) {
    const int max_wait = max_wait_ms > 0 ? max_wait_ms : kDefaultMaxWaitMs;
    g_max_wait_ms = max_wait;
    if (g_guesses)
        guess_buckets_set(g_guesses, burst > 0 ? burst : kDefaultBurst,
                          refill_ms > 0 ? refill_ms : kDefaultRefillMs, max_wait);
    return 0;
}

USBIP_API const char *usbip_server_list_limited(void) {
    char *buf = thread_buffer(t_limited_json, kJsonBufSize);
    if (!buf) return nullptr;
    if (!g_guesses) return "[]";
    return guess_buckets_list(g_guesses, buf, kJsonBufSize);
}

}  // extern "C"
