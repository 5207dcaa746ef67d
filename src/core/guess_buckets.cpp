// Guess buckets: what a failed guess (a wrong password, an unknown pairing
// code) costs its source address. Each address has a token bucket; within it
// an attempt goes at once, beyond it the address's attempts go one at a time
// at turns whose spacing doubles with every turn, up to the longest wait. A
// limited address is forgiven (a full bucket, no wait) once it has let as
// long pass after the turn it would have had next as a whole bucket takes to
// refill.
//
// The table is bounded: when it is full, records that hold nothing a fresh
// one would not make room; an address that finds no room is not limited.
// One mutex per table, held only for the bookkeeping.
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "internal.h"

namespace {

constexpr size_t kMaxTracked = 4096;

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

std::string key_of(const peer_address &a) {
    return std::string(reinterpret_cast<const char *>(a.key), a.key_len);
}

}  // namespace

struct guess_buckets {
    std::atomic<int> burst;
    std::atomic<int> refill_ms;
    std::atomic<int> max_wait_ms;
    std::mutex mutex;
    std::map<std::string, guess_record> records;
};

namespace {

// Under the lock: brings a record up to `now`. The bucket refills while the
// address is not limited; a limited one is forgiven as the header says.
void bring_up_to_date(guess_buckets *t, guess_record &r, int64_t now) {
    const int burst = t->burst.load();
    const int refill = t->refill_ms.load();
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
bool idle_record(guess_buckets *t, guess_record &r, int64_t now) {
    bring_up_to_date(t, r, now);
    return r.wait_ms == 0 && r.tokens >= t->burst.load();
}

// Under the lock: the record of `key`, made when there is room; null when
// there is none.
guess_record *find_or_add(guess_buckets *t, const std::string &key, const char *shown,
                          int64_t now) {
    auto it = t->records.find(key);
    if (it != t->records.end()) return &it->second;
    if (t->records.size() >= kMaxTracked) {
        for (auto i = t->records.begin(); i != t->records.end();)
            i = idle_record(t, i->second, now) ? t->records.erase(i) : std::next(i);
        if (t->records.size() >= kMaxTracked) return nullptr;
    }
    guess_record &r = t->records[key];
    r.tokens = t->burst.load();
    r.stamp_ms = now;
    copy_text(r.shown, sizeof r.shown, shown);
    return &r;
}

}  // namespace

guess_buckets *guess_buckets_new(int burst, int refill_ms, int max_wait_ms) {
    auto *t = new (std::nothrow) guess_buckets;
    if (t) guess_buckets_set(t, burst, refill_ms, max_wait_ms);
    return t;
}

void guess_buckets_set(guess_buckets *t, int burst, int refill_ms, int max_wait_ms) {
    t->burst = burst;
    t->refill_ms = refill_ms;
    t->max_wait_ms = max_wait_ms;
}

guess_turn guess_buckets_reserve(guess_buckets *t, const peer_address &peer, int64_t latest_ms,
                                 bool costs) {
    guess_turn g;
    g.peer = peer;
    if (peer.key_len == 0) return g;
    const int64_t now = now_ms();
    g.turn_ms = now;
    const int max_wait = t->max_wait_ms.load();
    try {
        std::lock_guard<std::mutex> lock(t->mutex);
        const std::string key = key_of(peer);
        // An address that never missed is not written down by what costs
        // nothing, so clean addresses never fill the table.
        if (!costs && t->records.find(key) == t->records.end()) return g;
        guess_record *r = find_or_add(t, key, peer.shown, now);
        if (!r) return g;
        bring_up_to_date(t, *r, now);
        g.tracked = true;
        if (r->wait_ms == 0 && !costs) return g;
        if (r->wait_ms == 0 && r->tokens >= 1) {
            r->tokens -= 1;
            g.by_token = true;
            return g;
        }
        if (r->wait_ms == 0) {
            // The bucket ran dry: from now on the address takes turns, the
            // first when its next token would have come.
            const int refill = t->refill_ms.load();
            r->wait_ms = refill;
            r->next_ms = now + static_cast<int64_t>((1 - r->tokens) * refill);
            r->since = time(nullptr);
        }
        const int64_t turn = r->next_ms > now ? r->next_ms : now;
        if (turn > latest_ms) {
            r->refused++;
            g.granted = false;
            return g;
        }
        r->next_ms = turn + r->wait_ms;
        r->wait_ms = r->wait_ms > max_wait / 2 ? max_wait : r->wait_ms * 2;
        r->delayed++;
        g.turn_ms = turn;
    } catch (const std::bad_alloc &) {
        guess_turn free_pass;  // no room to track: not limited
        free_pass.peer = peer;
        return free_pass;
    }
    return g;
}

void guess_buckets_settle(guess_buckets *t, const guess_turn &g, guess_verdict verdict) {
    if (!g.tracked) return;
    std::lock_guard<std::mutex> lock(t->mutex);
    auto it = t->records.find(key_of(g.peer));
    if (it == t->records.end()) return;
    guess_record &r = it->second;
    const int64_t now = now_ms();
    bring_up_to_date(t, r, now);
    if (verdict == guess_verdict::wrong) {
        r.failures++;
        return;
    }
    // A right guess, or an attempt that could not be judged, costs nothing;
    // a right one also ends the address's limit.
    if (g.by_token) {
        r.tokens += 1;
        if (r.tokens > t->burst.load()) r.tokens = t->burst.load();
    }
    if (verdict == guess_verdict::right && r.wait_ms != 0) {
        r.wait_ms = 0;
        r.since = 0;
        r.stamp_ms = now;
    }
}

void guess_buckets_clear(guess_buckets *t) {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->records.clear();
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
