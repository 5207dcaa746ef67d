// Guess buckets: what a failed guess (a wrong password, an unknown pairing
// code) costs its source address. Each address has a token bucket; within it
// an attempt goes at once, beyond it the address's attempts go one at a time
// at turns whose spacing doubles with every turn, up to the longest wait. A
// limited address is forgiven (a full bucket, no wait) once it has let as
// long pass after the turn it would have had next as a whole bucket takes to
// refill. An IPv4 address also draws from its /24's bucket, which holds
// kSubnetShare addresses' worth, so that one party spread over a /24 guesses
// little faster than a few addresses would.
//
// On top of the buckets, a budget of guesses a second for the whole table:
// every attempt that costs, and every attempt from an address or /24 that
// has guessed, takes a place in a second of the budget, the first with room
// at or after its turn. Room is kept for the addresses that guessed least:
// an address's "heat" (its guesses, fading over a minute), plus one for each
// second ahead, is how many places of a second it leaves to others, up to
// half, so under a flood the addresses with the most guesses are the first
// to wait and one that has not guessed finds room soonest.
//
// The table is bounded: when it is full, records that hold nothing a fresh
// one would not make room; an address that finds no room is not limited.
// One mutex per table, held only for the bookkeeping.
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "guess_buckets.h"
#include "internal.h"
#include "json.h"
#include "peers.h"

namespace {

constexpr size_t kMaxTracked = 4096;
// A /24's bucket: this many addresses' burst, refilled as many times faster.
constexpr int kSubnetShare = 4;
// How long an address's heat takes to fade to 1/e.
constexpr double kHeatFadeMs = 60000;
constexpr int64_t kSecondMs = 1000;

struct guess_record {
    double tokens = 0;     // failures it may still make at once
    int64_t stamp_ms = 0;  // when `tokens` was last brought up to date
    // While limited: the spacing of the next turn after the one reserved
    // last, and the earliest free turn. wait_ms is 0 while not limited.
    int64_t wait_ms = 0;
    int64_t next_ms = 0;
    time_t since = 0;  // when the current limit began (Unix seconds)
    double heat = 0;   // guesses of late, fading (see the header)
    int64_t heat_ms = 0;
    bool subnet = false;  // a /24's record rather than an address's
    uint64_t failures = 0, delayed = 0, refused = 0;
    char shown[kPeerShownSize] = "";
};

std::string key_of(const peer_address &a) {
    return std::string(reinterpret_cast<const char *>(a.key), a.key_len);
}

// The /24 of an IPv4 address, as a key no address has, and as shown; false
// for an IPv6 peer (its key is a /64 already).
bool subnet_of(const peer_address &a, std::string *key, char *shown, size_t cap) {
    if (a.key_len != 5 || a.key[0] != 4) return false;
    *key = std::string("s", 1) + std::string(reinterpret_cast<const char *>(a.key + 1), 3);
    snprintf(shown, cap, "%u.%u.%u.0/24", a.key[1], a.key[2], a.key[3]);
    return true;
}

// A bucket's settings: an address's, or a /24's.
struct bucket_shape {
    int burst;
    int refill_ms;
};

}  // namespace

struct guess_buckets {
    std::atomic<int> burst;
    std::atomic<int> refill_ms;
    std::atomic<int> max_wait_ms;
    std::atomic<int> budget_per_s;
    std::mutex mutex;
    std::map<std::string, guess_record> records;
    // Places taken in each second of the budget, by second (now_ms() / 1000).
    std::map<int64_t, int> taken;
};

namespace {

bucket_shape shape_of(guess_buckets *t, const guess_record &r) {
    const int burst = t->burst.load(), refill = t->refill_ms.load();
    if (!r.subnet) return {burst, refill};
    return {burst > (1 << 24) ? burst : burst * kSubnetShare,
            refill / kSubnetShare > 0 ? refill / kSubnetShare : 1};
}

// Under the lock: brings a record up to `now`. The bucket refills while the
// address is not limited; a limited one is forgiven as the header says.
void bring_up_to_date(guess_buckets *t, guess_record &r, int64_t now) {
    const bucket_shape b = shape_of(t, r);
    if (r.heat_ms < now) {
        r.heat *= std::exp(static_cast<double>(r.heat_ms - now) / kHeatFadeMs);
        r.heat_ms = now;
    }
    if (r.wait_ms != 0) {
        if (now < r.next_ms + static_cast<int64_t>(b.burst) * b.refill_ms) return;
        r.wait_ms = 0;
        r.since = 0;
        r.tokens = b.burst;
    } else if (now > r.stamp_ms) {
        r.tokens += static_cast<double>(now - r.stamp_ms) / b.refill_ms;
        if (r.tokens > b.burst) r.tokens = b.burst;
    }
    r.stamp_ms = now;
}

// Under the lock: true when the record holds nothing that a fresh one would
// not (its bucket full, nothing to forgive), so that it may make room.
bool idle_record(guess_buckets *t, guess_record &r, int64_t now) {
    bring_up_to_date(t, r, now);
    return r.wait_ms == 0 && r.tokens >= shape_of(t, r).burst;
}

// Under the lock: the record of `key`, made when there is room; null when
// there is none. Making room never takes `keep` (a record in use).
guess_record *find_or_add(guess_buckets *t, const std::string &key, const char *shown, bool subnet,
                          int64_t now, const guess_record *keep = nullptr) {
    auto it = t->records.find(key);
    if (it != t->records.end()) return &it->second;
    if (t->records.size() >= kMaxTracked) {
        for (auto i = t->records.begin(); i != t->records.end();)
            i = &i->second != keep && idle_record(t, i->second, now) ? t->records.erase(i)
                                                                     : std::next(i);
        if (t->records.size() >= kMaxTracked) return nullptr;
    }
    guess_record &r = t->records[key];
    r.subnet = subnet;
    r.tokens = shape_of(t, r).burst;
    r.stamp_ms = now;
    r.heat_ms = now;
    copy_text(r.shown, sizeof r.shown, shown);
    return &r;
}

guess_record *find(guess_buckets *t, const std::string &key) {
    auto it = t->records.find(key);
    return it == t->records.end() ? nullptr : &it->second;
}

// Under the lock: one record's part of a reservation, brought up to `now`.
// Within the bucket an attempt that costs takes a token (*by_token); a
// limited record, or one whose bucket ran dry, gives the attempt its next
// turn in *turn. False when that turn comes after latest_ms (counted).
bool reserve_in(guess_buckets *t, guess_record &r, int64_t now, int64_t latest_ms, bool costs,
                int64_t *turn, bool *by_token) {
    bring_up_to_date(t, r, now);
    if (r.wait_ms == 0 && !costs) return true;
    if (r.wait_ms == 0 && r.tokens >= 1) {
        r.tokens -= 1;
        *by_token = true;
        return true;
    }
    const int max_wait = t->max_wait_ms.load();
    if (r.wait_ms == 0) {
        // The bucket ran dry: from now on the address takes turns, the
        // first when its next token would have come.
        const int refill = shape_of(t, r).refill_ms;
        r.wait_ms = refill;
        r.next_ms = now + static_cast<int64_t>((1 - r.tokens) * refill);
        r.since = time(nullptr);
    }
    const int64_t at = r.next_ms > now ? r.next_ms : now;
    if (at > latest_ms) {
        r.refused++;
        return false;
    }
    r.next_ms = at + r.wait_ms;
    r.wait_ms = r.wait_ms > max_wait / 2 ? max_wait : r.wait_ms * 2;
    r.delayed++;
    if (at > *turn) *turn = at;
    return true;
}

// Under the lock: a place in the budget at or after `turn`, in the first
// second with room for an address of this heat; false when none comes by
// latest_ms. Moves *turn to the place.
bool take_place(guess_buckets *t, double heat, int64_t now, int64_t latest_ms, int64_t *turn) {
    const int budget = t->budget_per_s.load();
    const int64_t current = now / kSecondMs;
    t->taken.erase(t->taken.begin(), t->taken.lower_bound(current));
    const double most_kept = budget / 2;
    // One guess counts as one for some 40 s, until it has faded to a half.
    const double hot = heat < most_kept ? std::round(heat) : most_kept;
    for (int64_t second = *turn / kSecondMs; second * kSecondMs <= latest_ms; second++) {
        // A second further ahead keeps one place more, so that what was
        // taken early never fills the seconds a newcomer will find.
        const double ahead = static_cast<double>(second - current);
        const double kept = hot + ahead < most_kept ? hot + ahead : most_kept;
        auto it = t->taken.find(second);
        const int used = it == t->taken.end() ? 0 : it->second;
        if (used >= budget - static_cast<int>(kept)) continue;
        // Spread over the second, so that no moment takes a whole second's
        // worth at once.
        const int64_t spread = second * kSecondMs + used * kSecondMs / budget;
        const int64_t at = spread > *turn ? spread : *turn;
        if (at > latest_ms) break;
        t->taken[second] = used + 1;
        *turn = at;
        return true;
    }
    return false;
}

// Under the lock: settles one record's part of a granted attempt.
void settle_in(guess_buckets *t, guess_record &r, bool by_token, guess_verdict verdict,
               int64_t now) {
    bring_up_to_date(t, r, now);
    if (verdict == guess_verdict::wrong) {
        r.failures++;
        return;
    }
    // A right guess, or an attempt that could not be judged, costs nothing;
    // a right one also ends the limit.
    if (by_token) {
        r.tokens += 1;
        const int burst = shape_of(t, r).burst;
        if (r.tokens > burst) r.tokens = burst;
    }
    if (verdict == guess_verdict::right && r.wait_ms != 0) {
        r.wait_ms = 0;
        r.since = 0;
        r.stamp_ms = now;
    }
}

// Under the lock: the reservation (guess_buckets_reserve).
guess_turn reserve_locked(guess_buckets *t, const peer_address &peer, int64_t latest_ms, bool costs,
                          int64_t now) {
    guess_turn g;
    g.peer = peer;
    g.turn_ms = now;
    const std::string key = key_of(peer);
    std::string net_key;
    char net_shown[kPeerShownSize];
    const bool has_net = subnet_of(peer, &net_key, net_shown, sizeof net_shown);
    // What costs nothing writes nothing down, so clean addresses never fill
    // the table; it goes at once unless its address or /24 has guessed.
    guess_record *r = find(t, key);
    guess_record *net = has_net ? find(t, net_key) : nullptr;
    if (!costs && !r && !net) return g;
    if (costs && !r) r = find_or_add(t, key, peer.shown, false, now);
    if (costs && has_net && !net) net = find_or_add(t, net_key, net_shown, true, now, r);
    g.tracked = r != nullptr;
    g.net_tracked = net != nullptr;
    if (r) bring_up_to_date(t, *r, now);
    const double heat = r ? r->heat : 0;
    // Every guess heats its address, answered or not.
    if (r && costs) r->heat += 1;
    // What a right answer's turn took is given back when the budget refuses
    // it after all: a real client retrying under a flood must not push its
    // address's next turn further out.
    const guess_record r_before = r ? *r : guess_record{};
    const guess_record net_before = net ? *net : guess_record{};
    if ((r && !reserve_in(t, *r, now, latest_ms, costs, &g.turn_ms, &g.by_token)) ||
        (net && !reserve_in(t, *net, now, latest_ms, costs, &g.turn_ms, &g.net_by_token))) {
        g.granted = false;
        return g;
    }
    // What costs nothing from an address and /24 that are not being limited
    // goes at once, as from a clean one: a right answer never waits for the
    // budget that others' misses use up.
    if (!costs && (!r || r->wait_ms == 0) && (!net || net->wait_ms == 0)) return g;
    // The budget holds whether or not the table had room for the address.
    if (!take_place(t, heat, now, latest_ms, &g.turn_ms)) {
        if (!costs) {
            if (r) *r = r_before;
            if (net) *net = net_before;
        }
        if (r) r->refused++;
        g.granted = false;
    }
    return g;
}

}  // namespace

guess_buckets *guess_buckets_new(int burst, int refill_ms, int max_wait_ms, int budget_per_s) {
    auto *t = new (std::nothrow) guess_buckets;
    if (!t) return nullptr;
    guess_buckets_set(t, burst, refill_ms, max_wait_ms);
    guess_buckets_set_budget(t, budget_per_s);
    return t;
}

void guess_buckets_free(guess_buckets *t) { delete t; }

void guess_buckets_set(guess_buckets *t, int burst, int refill_ms, int max_wait_ms) {
    t->burst = burst;
    t->refill_ms = refill_ms;
    t->max_wait_ms = max_wait_ms;
}

void guess_buckets_set_budget(guess_buckets *t, int per_s) { t->budget_per_s = per_s; }

guess_turn guess_buckets_reserve(guess_buckets *t, const peer_address &peer, int64_t latest_ms,
                                 bool costs, int64_t now) {
    guess_turn g;
    g.peer = peer;
    if (peer.key_len == 0) return g;
    try {
        std::lock_guard<std::mutex> lock(t->mutex);
        g = reserve_locked(t, peer, latest_ms, costs, now);
    } catch (const std::bad_alloc &) {
        guess_turn free_pass;  // no room to track: not limited
        free_pass.peer = peer;
        return free_pass;
    }
    return g;
}

void guess_buckets_settle(guess_buckets *t, const guess_turn &g, guess_verdict verdict,
                          int64_t now) {
    if (!g.tracked && !g.net_tracked) return;
    std::lock_guard<std::mutex> lock(t->mutex);
    if (guess_record *r = g.tracked ? find(t, key_of(g.peer)) : nullptr)
        settle_in(t, *r, g.by_token, verdict, now);
    std::string net_key;
    char net_shown[kPeerShownSize];
    if (!g.net_tracked || !subnet_of(g.peer, &net_key, net_shown, sizeof net_shown)) return;
    if (guess_record *net = find(t, net_key)) settle_in(t, *net, g.net_by_token, verdict, now);
}

void guess_buckets_clear(guess_buckets *t) {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->records.clear();
    t->taken.clear();
}

const char *guess_buckets_list(guess_buckets *t, char *buf, size_t cap) {
    json_array a;
    json_array_begin(&a, buf, cap);
    std::lock_guard<std::mutex> lock(t->mutex);
    const int64_t now = now_ms();
    for (auto &entry : t->records) {
        guess_record &r = entry.second;
        if (r.failures == 0 && r.refused == 0) continue;
        bring_up_to_date(t, r, now);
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
