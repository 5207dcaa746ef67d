// The sharing server's limit on password guessing: failed handshakes are
// counted per source address (an IPv6 address per /64, which one party
// usually holds whole) in a token bucket. Within the bucket a response is
// judged at once; beyond it the address's responses are judged one at a time
// at turns whose spacing doubles with every turn, and one whose turn would
// come after its connection's time limit is not judged at all.
//
// Right passwords take nothing from the bucket. A right password from an
// address that is being limited waits for its turn like any other response:
// judging it early would tell a guesser which of its parallel guesses was the
// right one without waiting for the others. Other addresses are never
// affected.
//
// One mutex guards the table; it is held only for the bookkeeping, never
// while a connection waits for its turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "internal.h"
#include "server_internal.h"

namespace {

constexpr int kDefaultBurst = 10;
constexpr int kDefaultRefillMs = 1000;
constexpr int kDefaultMaxWaitMs = 60000;
// Addresses tracked at once. When the table is full, those that have
// nothing left to forgive make room; an address that finds no room is not
// limited (the table must not grow without bound under a spread attack).
constexpr size_t kMaxTracked = 4096;
// How often a connection waiting for its turn looks at its peer and at the
// server.
constexpr int kTurnPollMs = 100;

std::atomic<int> g_burst{kDefaultBurst};
std::atomic<int> g_refill_ms{kDefaultRefillMs};
std::atomic<int> g_max_wait_ms{kDefaultMaxWaitMs};

struct guess_record {
    double tokens = 0;     // failures it may still make at once
    int64_t stamp_ms = 0;  // when `tokens` was last brought up to date
    // While limited: the spacing of the next turn after the one reserved
    // last, and the earliest free turn. wait_ms is 0 while not limited.
    int64_t wait_ms = 0;
    int64_t next_ms = 0;
    time_t since = 0;  // when the current limit began (Unix seconds)
    uint64_t failures = 0, delayed = 0, refused = 0;
    char shown[kPeerShownSize] = "";
};

std::mutex g_guess_mutex;
// Never destroyed: a connection thread may settle its turn while the process
// exits.
std::map<std::string, guess_record> &g_guesses = *new std::map<std::string, guess_record>;

thread_local std::unique_ptr<char[]> tls_limited_json;

// Under the lock: brings a record up to `now`. The bucket refills while the
// address is not limited; a limited address is forgiven (a full bucket, no
// wait) once it has let as long pass after its last turn as a whole bucket
// takes to refill.
void bring_up_to_date(guess_record &r, int64_t now) {
    const int burst = g_burst.load();
    const int refill = g_refill_ms.load();
    if (r.wait_ms != 0) {
        if (now < r.next_ms + static_cast<int64_t>(burst) * refill) return;
        r.wait_ms = 0;
        r.since = 0;
        r.tokens = burst;
    } else {
        r.tokens += static_cast<double>(now - r.stamp_ms) / refill;
        if (r.tokens > burst) r.tokens = burst;
    }
    r.stamp_ms = now;
}

// Under the lock: true when the record holds nothing that a fresh one would
// not (its bucket full, nothing to forgive), so that it may make room.
bool idle_record(guess_record &r, int64_t now) {
    bring_up_to_date(r, now);
    return r.wait_ms == 0 && r.tokens >= g_burst.load();
}

// Under the lock: the record of `key`, made when there is room; null when
// there is none (or no memory).
guess_record *find_or_add_locked(const std::string &key, const char *shown, int64_t now) {
    auto it = g_guesses.find(key);
    if (it != g_guesses.end()) return &it->second;
    if (g_guesses.size() >= kMaxTracked) {
        for (auto i = g_guesses.begin(); i != g_guesses.end();)
            i = idle_record(i->second, now) ? g_guesses.erase(i) : std::next(i);
        if (g_guesses.size() >= kMaxTracked) return nullptr;
    }
    guess_record &r = g_guesses[key];
    r.tokens = g_burst.load();
    r.stamp_ms = now;
    copy_text(r.shown, sizeof r.shown, shown);
    return &r;
}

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

guess_turn guess_take_turn(usbip_conn *conn) {
    guess_turn t;
    if (!peer_address_of(conn->fd, &t.peer)) return t;
    const int64_t now = now_ms();
    const int max_wait = g_max_wait_ms.load();
    // A turn must come while the connection may still be answered; one
    // without a time limit waits no longer than the longest wait.
    const int64_t latest = conn->deadline_ms != 0 ? conn->deadline_ms : now + max_wait;
    int64_t turn;
    try {
        std::lock_guard<std::mutex> lock(g_guess_mutex);
        guess_record *r = find_or_add_locked(
            std::string(reinterpret_cast<char *>(t.peer.key), t.peer.key_len), t.peer.shown, now);
        if (!r) return t;
        bring_up_to_date(*r, now);
        t.tracked = true;
        if (r->wait_ms == 0 && r->tokens >= 1) {
            r->tokens -= 1;
            t.by_token = true;
            return t;
        }
        if (r->wait_ms == 0) {
            // The bucket ran dry: from now on the address takes turns, the
            // first when its next token would have come.
            const int refill = g_refill_ms.load();
            r->wait_ms = refill;
            r->next_ms = now + static_cast<int64_t>((1 - r->tokens) * refill);
            r->since = time(nullptr);
        }
        turn = r->next_ms > now ? r->next_ms : now;
        if (turn > latest) {
            r->refused++;
            t.granted = false;
            return t;
        }
        r->next_ms = turn + r->wait_ms;
        r->wait_ms = r->wait_ms > max_wait / 2 ? max_wait : r->wait_ms * 2;
        r->delayed++;
    } catch (const std::bad_alloc &) {
        return guess_turn{};  // no room to track: not limited
    }
    t.granted = wait_for_turn(conn, turn);
    return t;
}

void guess_settle(const guess_turn &t, guess_verdict verdict) {
    if (!t.tracked) return;
    std::lock_guard<std::mutex> lock(g_guess_mutex);
    auto it =
        g_guesses.find(std::string(reinterpret_cast<const char *>(t.peer.key), t.peer.key_len));
    if (it == g_guesses.end()) return;
    guess_record &r = it->second;
    const int64_t now = now_ms();
    bring_up_to_date(r, now);
    if (verdict == guess_verdict::wrong) {
        r.failures++;
        return;
    }
    // A right password, or a response that could not be judged, costs
    // nothing; a right one also ends the address's limit.
    if (t.by_token) {
        r.tokens += 1;
        if (r.tokens > g_burst.load()) r.tokens = g_burst.load();
    }
    if (verdict == guess_verdict::right && r.wait_ms != 0) {
        r.wait_ms = 0;
        r.since = 0;
        r.stamp_ms = now;
    }
}

void guess_limits_reset() {
    std::lock_guard<std::mutex> lock(g_guess_mutex);
    g_guesses.clear();
}

extern "C" {

USBIP_API int usbip_server_set_guess_limits(int burst, int refill_ms, int max_wait_ms) {
    g_burst = burst > 0 ? burst : kDefaultBurst;
    g_refill_ms = refill_ms > 0 ? refill_ms : kDefaultRefillMs;
    g_max_wait_ms = max_wait_ms > 0 ? max_wait_ms : kDefaultMaxWaitMs;
    return 0;
}

USBIP_API const char *usbip_server_list_limited(void) {
    char *buf = thread_buffer(tls_limited_json, kJsonBufSize);
    if (!buf) return nullptr;
    json_array a;
    json_array_begin(&a, buf, kJsonBufSize);
    std::lock_guard<std::mutex> lock(g_guess_mutex);
    const int64_t now = now_ms();
    for (auto &entry : g_guesses) {
        guess_record &r = entry.second;
        if (r.failures == 0 && r.refused == 0) continue;
        bring_up_to_date(r, now);
        char item[256];
        snprintf(item, sizeof item,
                 "{\"address\":\"%s\",\"failures\":%llu,\"delayed\":%llu,\"refused\":%llu,"
                 "\"limited\":%s,\"since\":%lld}",
                 r.shown, static_cast<unsigned long long>(r.failures),
                 static_cast<unsigned long long>(r.delayed),
                 static_cast<unsigned long long>(r.refused), r.wait_ms != 0 ? "true" : "false",
                 static_cast<long long>(r.since));
        if (!json_array_add(&a, item)) break;
    }
    return json_array_end(&a);
}

}  // extern "C"
