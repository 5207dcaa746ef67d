// The guess limiter that the server and the relay share (guess_buckets.cpp).
#pragma once

#include "internal.h"
#include "peers.h"

// ---- guess buckets (guess_buckets.cpp) ----

// What failed guesses (wrong passwords, unknown pairing codes) cost their
// source address: a token bucket of `burst` failures, refilled by one each
// `refill_ms`; beyond it the address's attempts take turns spaced by a wait
// that starts at refill_ms and doubles with each turn up to `max_wait_ms`.
// A limited address is forgiven once it has let as long pass after its last
// turn as its whole bucket takes to refill. An IPv4 address also draws from
// its /24's bucket (four times the burst, refilled four times as fast). On
// top, at most `budget_per_s` guesses a second for the whole table; beyond
// it the addresses with the most recent guesses wait first. A table of at
// most 4,096 records; an address that finds no room is not limited by its
// bucket, only by the budget. Thread-safe.
constexpr int kGuessBudgetPerS = 64;  // the services' default budget
struct guess_buckets;
guess_buckets *guess_buckets_new(int burst, int refill_ms, int max_wait_ms, int budget_per_s);
// The services' tables live as long as the process; tests free theirs.
void guess_buckets_free(guess_buckets *t);
// New settings, for every address from now on.
void guess_buckets_set(guess_buckets *t, int burst, int refill_ms, int max_wait_ms);
void guess_buckets_set_budget(guess_buckets *t, int per_s);

// One attempt's turn.
struct guess_turn {
    bool granted = true;        // false: the turn would come too late; not answered
    bool tracked = false;       // the peer's address is in the table
    bool by_token = false;      // taken from the address's bucket
    bool net_tracked = false;   // its /24 is in the table
    bool net_by_token = false;  // taken from the /24's bucket
    int64_t turn_ms = 0;        // when the attempt may be answered (now_ms() time)
    peer_address peer;
};
enum class guess_verdict { right, wrong, none };
// Reserves a turn for an attempt from `peer` that is answered no later than
// latest_ms: at once within its buckets and the budget, else at the later of
// its address's and its /24's next turns and its place in the budget (not
// granted when that comes after latest_ms). An attempt that does not `cost`
// (one known to be no guess, such as a known code) takes nothing from the
// buckets and goes at once when neither its address nor its /24 has
// guessed; otherwise it takes its turn and place like any other, so that
// parallel attempts cannot tell a hit by its speed. `now` is for tests.
guess_turn guess_buckets_reserve(guess_buckets *t, const peer_address &peer, int64_t latest_ms,
                                 bool costs, int64_t now = now_ms());
// Records what a granted attempt turned out to be: a wrong one counts as a
// failure; a right one (or none) gives its tokens back, and a right one ends
// the limit.
void guess_buckets_settle(guess_buckets *t, const guess_turn &g, guess_verdict verdict,
                          int64_t now = now_ms());
// Forgets every address and every place taken.
void guess_buckets_clear(guess_buckets *t);
// The addresses and /24s that failed or were refused, as a JSON array in
// buf: each {"address", "failures", "delayed", "refused", "limited",
// "since"}; a /24 shows as "A.B.C.0/24".
const char *guess_buckets_list(guess_buckets *t, char *buf, size_t cap);
