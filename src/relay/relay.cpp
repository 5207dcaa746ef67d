// Relay service: the rendezvous point where sharing servers register over a
// control connection and receive a pairing code, and where a client that
// knows a code is joined to a fresh connection of that server.
//
// This file holds the settings, the lifecycle (start, stop, clean-up), the
// registry (rows of active registrations, found by code through a hash
// map, each row with the pairings queued for its code), the waiting
// pairings by ticket, the ticket counter, the limit on guessing codes, and
// what the relay answers to each line. The connections
// themselves are records of the event loop (loop.cpp), which calls in here
// for every complete line, every wait that runs out and every turn that
// comes; bridges are in bridge.cpp.
//
// g_relay_mutex guards the lifecycle state and the registry, which other
// threads read (the code list) and clear (a stop). The waiting pairings and
// the ticket counter belong to the loop's thread alone.
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "guess_buckets.h"
#include "internal.h"
#include "json.h"
#include "listener.h"
#include "protocol.h"
#include "relay_internal.h"
#include "relay_protocol.h"

namespace {

const char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr int kCodeLength = 6;

// ---- settings ----

named_limit g_settings[] = {
    {"max_registrations", 4096, 1, 1 << 20, {4096}},
    {"registrations_per_address", 16, 1, 1 << 20, {16}},
    {"pairings_per_code", 4, 1, 1024, {4}},
    {"pairings_per_address", 16, 1, 1 << 20, {16}},
    {"connections_per_address", 64, 1, 1 << 20, {64}},
    // Held by records on one event loop, a connection costs about a KiB.
    {"max_connections", 16384, 16, 1 << 20, {16384}},
    {"bridges_per_address", 16, 1, 1 << 20, {16}},
    {"queued_pairings_per_code", 64, 1, 1 << 16, {64}},
    {"first_line_ms", 10000, 10, 3600 * 1000, {10000}},
    {"bridge_idle_ms", 600 * 1000, 10, 7 * 24 * 3600 * 1000, {600 * 1000}},
    {"guess_burst", 10, 1, 1 << 20, {10}},
    {"guess_refill_ms", 1000, 1, 3600 * 1000, {1000}},
    {"guess_max_wait_ms", 60000, 1, 24 * 3600 * 1000, {60000}},
    {"guess_budget_per_s", kGuessBudgetPerS, 1, 1 << 20, {kGuessBudgetPerS}},
};
static_assert(sizeof g_settings / sizeof g_settings[0] ==
              static_cast<size_t>(relay_limit_id::count));

int setting(relay_limit_id id) { return g_settings[static_cast<int>(id)].value.load(); }

// CONNECTs by source address, for the limit on guessing codes. Never
// destroyed: the loop may still settle a turn while the process exits.
guess_buckets *const g_code_guesses = guess_buckets_new(
    setting(relay_limit_id::guess_burst), setting(relay_limit_id::guess_refill_ms),
    setting(relay_limit_id::guess_max_wait_ms), setting(relay_limit_id::guess_budget_per_s));

// ---- the registry's rows ----

// A row is free while it is not active; rows freed are handed out again
// before new ones are made. The owner is the registration's record, alive
// for as long as the row names it: whoever frees the row does so before the
// record goes. `serial` tells a pairing whether the row still holds the
// registration it waits for.
struct relay_entry {
    char code[kCodeLength + 1] = "";
    relay_conn *owner = nullptr;
    int active = 0;
    int clients = 0;
    int waiting = 0;  // pairings waiting for this registration's ATTACH
    // Pairings waiting for a place among those, in the order they came.
    int queued = 0;
    conn_list queue;
    uint64_t serial = 0;
};

// What the hosts asked for, and how far the loop has followed. Every start,
// stop and clean-up is a request; it returns once the loop has acknowledged
// it, so a stop returns with its listening socket closed.
struct relay_lifecycle {
    bool running = false;
    uint32_t run = 0;         // counts starts; the live run while running
    int listen_fd = -1;       // a start's socket, until the loop takes it
    uint32_t failed_run = 0;  // a run whose socket the loop could not watch
    bool finishing = false;   // a clean-up: waiting pairings end too
    uint64_t requested = 0;
    uint64_t applied = 0;
    relay_loop *loop = nullptr;  // the live loop, if any
    int loops_alive = 0;         // loop threads not yet ended
};

std::mutex g_relay_mutex;
// Signalled when the loop acknowledges requests or a loop ends. Never
// destroyed: a host thread may still wait on it while the process exits,
// and destroying a condition variable that has waiters blocks (or worse).
union relay_signal {
    std::condition_variable cv;
    relay_signal() : cv() {}
    ~relay_signal() {}
};
relay_signal g_relay_signal;
std::atomic<int> g_relay_started_once{0};  // set by the first start
relay_lifecycle g_life;
// Rows of registrations active now, and the row of each active code. A
// stop frees every row, so rows of ended registrations and of earlier runs
// are handed out again.
std::vector<relay_entry> g_rows;
std::vector<int> g_free_rows;
std::unordered_map<uint64_t, int> g_row_of_code;
int g_active_rows = 0;
uint64_t g_serials = 0;
// Pairings between their CONNECT and their server's ATTACH (or the end of
// their wait), by ticket. They outlive a stop: an ATTACH of the next run may
// still match. The loop's thread alone.
std::unordered_map<std::string, relay_conn *> g_pending;
// Empty for the default (every IPv4 address).
char g_relay_listen_address[kListenAddressSize];
// The port the running relay listens on (the kernel's choice for port 0);
// under the relay lock.
int g_relay_port = -1;

thread_local std::unique_ptr<char[]> t_relay_json;
thread_local std::unique_ptr<char[]> t_limited_json;

// Every line goes out in one send, without waiting: a fresh connection's
// send buffer is empty, and a server that stopped reading its control
// connection misses answers it would not read anyway. Never raises SIGPIPE.
void send_text(int fd, const char *text) {
    (void)send(fd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// ---- the registry (caller holds the lock) ----
//
// Looked up by code in one place, find_code, and changed only by
// handle_register, release_row and clear_registry.

// A code as the map's key: its six characters side by side; false for a
// text that is no code's length.
bool code_key(const char *code, uint64_t *key) {
    if (strnlen(code, kCodeLength + 1) != kCodeLength) return false;
    *key = 0;
    memcpy(key, code, kCodeLength);
    return true;
}

// The row of the active registration with this code, or -1.
int find_code(const char *code) {
    uint64_t key;
    if (!code_key(code, &key)) return -1;
    auto it = g_row_of_code.find(key);
    return it == g_row_of_code.end() ? -1 : it->second;
}

// Redraws while the code equals that of another active registration, so a
// CONNECT always reaches the server it names.
int draw_code(char *code) {
    for (;;) {
        unsigned char r[kCodeLength];
        if (random_bytes(r, sizeof r) != 0) return -1;
        for (int i = 0; i < kCodeLength; i++) code[i] = kCodeAlphabet[r[i] & 31];
        code[kCodeLength] = '\0';
        if (find_code(code) < 0) return 0;
    }
}

// Room for one more of a vector, grown by doubling (reserve alone would
// grow it one element at a time).
template <typename T>
void room_for_one(std::vector<T> &v) {
    if (v.size() == v.capacity()) v.reserve(v.capacity() < 64 ? 64 : 2 * v.capacity());
}

// A free row for `code`, entered in the map: -1 when the registry holds as
// many as it may or no memory is left.
int take_row(const char *code) {
    if (g_active_rows >= setting(relay_limit_id::max_registrations)) return -1;
    uint64_t key;
    if (!code_key(code, &key)) return -1;
    const bool fresh = g_free_rows.empty();
    const int row = fresh ? static_cast<int>(g_rows.size()) : g_free_rows.back();
    try {
        // Everything that allocates comes first, so that nothing after it
        // can fail half-way; the free list has room for every row.
        if (fresh) {
            room_for_one(g_rows);
            g_free_rows.reserve(g_rows.capacity());
        }
        g_row_of_code.emplace(key, row);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (fresh)
        g_rows.emplace_back();
    else
        g_free_rows.pop_back();
    g_active_rows++;
    return row;
}

void end_queue(relay_loop *L, relay_entry &e);

// Frees the row a registration's record holds, unless a stop has freed it
// already (another registration may hold it now). The pairings queued for
// it end: no server will dispatch them.
void release_row(relay_loop *L, relay_conn *c) {
    if (c->state != conn_state::registered || c->slot < 0 ||
        c->slot >= static_cast<int>(g_rows.size()))
        return;
    relay_entry &e = g_rows[c->slot];
    if (e.owner != c) return;
    end_queue(L, e);
    uint64_t key;
    if (code_key(e.code, &key)) g_row_of_code.erase(key);
    e = relay_entry{};
    // Never throws: the free list has room for every row.
    g_free_rows.push_back(c->slot);
    g_active_rows--;
}

void clear_registry() {
    g_rows.clear();
    g_free_rows.clear();
    g_row_of_code.clear();
    g_active_rows = 0;
}

// The row a pairing waits on, if it still holds the same registration.
relay_entry *row_of_pairing(const relay_conn *c) {
    if (c->slot < 0 || c->slot >= static_cast<int>(g_rows.size())) return nullptr;
    relay_entry &e = g_rows[c->slot];
    return e.active && e.serial == c->serial ? &e : nullptr;
}

// ---- pairings and tickets (the loop's thread) ----

// "TK<counter>_<18 random digits>": the counter keeps tickets unique for the
// life of the process, the digits make them unguessable (a guessed ticket
// would let anyone attach in the server's place). The counter starts at a
// random value, so that tickets tell nobody how many pairings the relay
// made. At most 2 + 10 + 1 + 18 = 31 characters.
int make_ticket(char *ticket, size_t size) {
    static unsigned s_ticket_counter = 0;
    static bool s_counter_drawn = false;
    if (!s_counter_drawn) {
        uint32_t start;
        if (random_bytes(&start, sizeof start) != 0) return -1;
        // Far below the wrap, which would repeat the first tickets.
        s_ticket_counter = start >> 1;
        s_counter_drawn = true;
    }
    constexpr uint64_t kDigits = 1000000000000000000ull;  // 10^18
    uint64_t r;
    do {
        if (random_bytes(&r, sizeof r) != 0) return -1;
    } while (r >= 18 * kDigits);  // rejection keeps the digits uniform
    snprintf(ticket, size, "TK%u_%018llu", s_ticket_counter++,
             static_cast<unsigned long long>(r % kDigits));
    return 0;
}

// Caller holds the lock. Sends the row's server a DISPATCH for the client,
// which from then on waits for that server's ATTACH, within the wait it has
// had since its CONNECT. False when no ticket could be made: a weak ticket
// is worse than none.
bool dispatch_pairing(relay_loop *L, relay_entry &e, relay_conn *c) {
    char ticket[32];
    // The client watches nothing while it waits, so the bytes it sends
    // behind its line stay for the bridge.
    if (make_ticket(ticket, sizeof ticket) != 0 || !conn_watch(L, c, EPOLLET)) return false;
    try {
        if (!g_pending.emplace(ticket, c).second) return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    memcpy(c->ticket, ticket, sizeof c->ticket);
    e.waiting++;
    e.clients++;
    // A server that stopped reading misses this dispatch, and the pairing's
    // wait runs out.
    char dispatch[48];
    snprintf(dispatch, sizeof dispatch, "%s%s\n", kWordDispatch, ticket);
    send_text(e.owner->fd, dispatch);
    c->state = conn_state::pairing;
    return true;
}

// Caller holds the lock. Takes a queued pairing off its code's queue, if
// its registration still holds the row (a stop frees the rows, and their
// queues with them).
void release_queued(relay_conn *c) {
    if (relay_entry *e = row_of_pairing(c)) {
        list_remove(e->queue, c, &relay_conn::queued_on);
        e->queued--;
    } else {
        c->queued_on = conn_link{};
    }
    conn_hold_give(c, hold_pairing);
    c->slot = -1;
}

// Caller holds the lock. Dispatches the queued pairings of the row, oldest
// first, while its code has room among its waiting pairings.
void advance_queue(relay_loop *L, relay_entry &e) {
    while (e.queue.head && e.waiting < setting(relay_limit_id::pairings_per_code)) {
        relay_conn *next = e.queue.head;
        list_remove(e.queue, next, &relay_conn::queued_on);
        e.queued--;
        if (dispatch_pairing(L, e, next)) continue;
        send_text(next->fd, kReplyBusy);
        conn_close(L, next);  // gives back the holds
    }
}

// Caller holds the lock. Ends every pairing queued for the row, with the
// answer their wait would have had.
void end_queue(relay_loop *L, relay_entry &e) {
    while (relay_conn *q = e.queue.head) {
        send_text(q->fd, kReplyNoAttach);
        release_queued(q);
        conn_close(L, q);
    }
}

// Caller holds the lock. Ends a pairing's wait; a late ATTACH for its
// ticket then finds nothing and is refused instead of being left open
// without a bridge. Its place among its code's waiting pairings goes to the
// first one queued.
void release_pending(relay_loop *L, relay_conn *c) {
    g_pending.erase(c->ticket);
    c->ticket[0] = '\0';
    conn_hold_give(c, hold_pairing);
    if (relay_entry *e = row_of_pairing(c)) {
        e->waiting--;
        advance_queue(L, *e);
    }
    c->slot = -1;
}

// Caller holds the lock. Ends a record; the caller has freed its registry
// row if it had one.
void finish_conn(relay_loop *L, relay_conn *c) {
    switch (c->state) {
        case conn_state::pairing:
            release_pending(L, c);
            conn_close(L, c);
            break;
        case conn_state::queued:
            release_queued(c);
            conn_close(L, c);
            break;
        case conn_state::bridged: bridge_end(L, c); break;
        case conn_state::closed: break;
        default: conn_close(L, c); break;
    }
}

// ---- the lines ----

void handle_register(relay_loop *L, relay_conn *c) {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    // A connection of a run that is over must not add a row that the stop
    // has already passed over: nobody would end it.
    if (!g_life.running || c->run != g_life.run) {
        conn_close(L, c);
        return;
    }
    char code[kCodeLength + 1];
    if (draw_code(code) != 0) {
        conn_close(L, c);
        return;
    }
    // Full for everyone, or for this address only: the same answer.
    const int row =
        conn_hold_take(c, hold_registration, setting(relay_limit_id::registrations_per_address))
            ? take_row(code)
            : -1;
    if (row < 0) {
        send_text(c->fd, kReplyCapacity);
        conn_close(L, c);  // gives back the hold
        return;
    }
    relay_entry &e = g_rows[row];
    e = relay_entry{};
    memcpy(e.code, code, sizeof e.code);
    e.owner = c;
    e.active = 1;
    e.serial = ++g_serials;
    char line[32];
    snprintf(line, sizeof line, "%s%s\n", kWordCode, e.code);
    send_text(c->fd, line);
    c->state = conn_state::registered;
    c->slot = row;
    wait_restart(L, c);
}

// The code a CONNECT line names ("" for none).
void connect_code(const relay_conn *c, char (&code)[16]) {
    code[0] = '\0';
    (void)sscanf(c->line, "CONNECT %15s", code);
}

// Answers a CONNECT whose turn has come (at once for most): pairs it with
// the registration of its code, or refuses it.
void answer_connect(relay_loop *L, relay_conn *c) {
    char code[16];
    connect_code(c, code);
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    const int row = find_code(code);
    if (row < 0) {
        send_text(c->fd, kReplyCodeNotFound);
        conn_close(L, c);
        return;
    }
    relay_entry &e = g_rows[row];
    // A pairing beyond the code's waiting ones waits in its queue, within
    // the same deadline. Busy for this code, or for this address, only: the
    // address's waiting pairings and bridges (a pairing is one to be).
    bool placed = false;
    if (conn_hold_take(c, hold_pairing, setting(relay_limit_id::pairings_per_address)) &&
        conn_hold_take(c, hold_bridge, setting(relay_limit_id::bridges_per_address))) {
        if (e.waiting < setting(relay_limit_id::pairings_per_code)) {
            placed = dispatch_pairing(L, e, c);
        } else if (e.queued < setting(relay_limit_id::queued_pairings_per_code)) {
            // Queued, it watches only for its hang-up, which gives its place
            // back at once.
            placed = conn_watch(L, c, EPOLLRDHUP);
            if (placed) {
                list_push(e.queue, c, &relay_conn::queued_on);
                e.queued++;
                c->state = conn_state::queued;
            }
        }
    }
    if (!placed) {
        send_text(c->fd, kReplyBusy);
        conn_close(L, c);  // gives back the holds
        return;
    }
    c->slot = row;
    c->serial = e.serial;
    wait_restart(L, c);
}

// A CONNECT for a code that no registration holds is a guess: guesses cost
// their address a token, and beyond its bucket the address's CONNECTs are
// answered one at a time at its turns. Once an address is being limited,
// every CONNECT from it takes its turn, known code or not: answering a hit
// at once would let parallel guesses spot it by its speed. A hit neither
// refills the bucket nor ends the limit, since anyone may register a code
// of their own to hit. Known codes from an address that is not limited are
// never slowed; other addresses are affected only through the budget for
// every address together, where those that guessed most wait first.
void handle_connect(relay_loop *L, relay_conn *c) {
    char code[16];
    connect_code(c, code);
    bool known;
    {
        std::lock_guard<std::mutex> lock(g_relay_mutex);
        known = find_code(code) >= 0;
    }
    guess_turn g;
    if (g_code_guesses) g = guess_buckets_reserve(g_code_guesses, c->addr, c->deadline_ms, !known);
    if (!g.granted) {
        conn_close(L, c);
        return;
    }
    if (!known && g_code_guesses) guess_buckets_settle(g_code_guesses, g, guess_verdict::wrong);
    if (g.turn_ms <= now_ms()) {
        answer_connect(L, c);
        return;
    }
    if (!wait_turn(L, c, g.turn_ms)) conn_close(L, c);
}

void handle_attach(relay_loop *L, relay_conn *c) {
    char ticket[32] = "";
    (void)sscanf(c->line, "ATTACH %31s", ticket);
    auto it = g_pending.find(ticket);
    if (it == g_pending.end()) {
        send_text(c->fd, kReplyBadTicket);
        conn_close(L, c);
        return;
    }
    relay_conn *client = it->second;
    {
        std::lock_guard<std::mutex> lock(g_relay_mutex);
        release_pending(L, client);
    }
    // The client's connection and bridge count for this bridge at its
    // address; the server's side must not count at the server's, or a
    // server would be cut off after as many bridges as one address may
    // hold connections.
    conn_hold_give(c, hold_connection);
    // "OK\n" goes out before the bridge moves anything, so the server's
    // first bytes always follow it.
    send_text(client->fd, kLineOk);
    bridge_start(L, client, c);
}

void on_first_line(relay_loop *L, relay_conn *c) {
    if (line_starts_with(c->line, kWordRegister))
        handle_register(L, c);
    else if (line_starts_with(c->line, kWordConnect))
        handle_connect(L, c);
    else if (line_starts_with(c->line, kWordAttach))
        handle_attach(L, c);
    else
        conn_close(L, c);
}

// A registration's line: an empty one ends it, a heartbeat is answered,
// anything else is ignored.
void on_registration_line(relay_loop *L, relay_conn *c, int length) {
    if (length == 0) {
        relay_end_conn(L, c);
        return;
    }
    if (line_starts_with(c->line, kWordHeartbeat)) send_text(c->fd, kLineOk);
}

// ---- the lifecycle ----

// Caller holds the lock. Makes the request known to the loop; it returns
// the number to wait for.
uint64_t request(relay_loop *L) {
    g_life.requested++;
    loop_wake(L);
    return g_life.requested;
}

void wait_applied(std::unique_lock<std::mutex> &lock, uint64_t ticket) {
    g_relay_signal.cv.wait(lock, [ticket] { return g_life.applied >= ticket; });
}

// Caller holds the lock. The live loop, started if there is none. Null when
// it cannot be started.
relay_loop *live_loop() {
    if (g_life.loop) return g_life.loop;
    relay_loop *L = loop_open();
    if (!L) return nullptr;
    if (!spawn_detached(relay_loop_thread, L)) {
        loop_free(L);
        return nullptr;
    }
    g_life.loop = L;
    g_life.loops_alive++;
    return L;
}

}  // namespace

int relay_limit(relay_limit_id id) { return setting(id); }

void relay_on_readable(relay_loop *L, relay_conn *c) {
    const bool first = c->state == conn_state::first_line;
    const int r = conn_line_piece(c, first ? kFirstLineSize : kRegistrationLineSize);
    if (r < 0) {
        relay_end_conn(L, c);
        return;
    }
    if (r == 0) return;
    // A registration's silence is counted from its last bytes; a first line
    // has one deadline from the accept, however its bytes trickle in.
    if (!first) wait_restart(L, c);
    if (r == 1) return;
    const int length = c->line_len;
    c->line_len = 0;
    if (first)
        on_first_line(L, c);
    else
        on_registration_line(L, c, length);
}

void relay_on_timeout(relay_loop *L, relay_conn *c) {
    if (c->state == conn_state::pairing || c->state == conn_state::queued)
        send_text(c->fd, kReplyNoAttach);
    relay_end_conn(L, c);
}

void relay_on_turn(relay_loop *L, relay_conn *c) { answer_connect(L, c); }

void relay_end_conn(relay_loop *L, relay_conn *c) {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    release_row(L, c);
    finish_conn(L, c);
}

bool relay_sync(relay_loop *L) {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    // The listening socket of a run that is over closes; a start's socket
    // is taken into the set.
    if (L->listener && (!g_life.running || L->listener->run != g_life.run))
        conn_close(L, L->listener);
    if (g_life.listen_fd >= 0) {
        const int fd = g_life.listen_fd;
        g_life.listen_fd = -1;
        if (!g_life.running) {
            close(fd);
        } else {
            // A run's waits have the lengths set when it started.
            loop_take_settings(L);
            if (!loop_listen(L, fd, g_life.run)) {
                g_life.failed_run = g_life.run;
                g_life.running = false;
            }
        }
    }
    // Connections of a run that is over end at once, bridges too; waiting
    // pairings wait on (an ATTACH of the next run may still match them),
    // unless the library is being cleaned up.
    const uint32_t live = g_life.running ? g_life.run : 0;
    if (L->live_run != live || g_life.finishing) {
        for (relay_conn *c = L->all.head; c; c = c->all.next) {
            if (c->state == conn_state::listening || c->state == conn_state::closed) continue;
            if (c->state == conn_state::pairing) {
                if (!g_life.finishing) continue;
                send_text(c->fd, kReplyNoAttach);
            } else if (c->state == conn_state::queued) {
                // Its row went with the stop: no server will dispatch it.
                if (!g_life.finishing && row_of_pairing(c)) continue;
                send_text(c->fd, kReplyNoAttach);
            } else if (c->run == live) {
                continue;
            }
            release_row(L, c);
            finish_conn(L, c);
        }
        L->live_run = live;
        g_life.finishing = false;
    }
    g_life.applied = g_life.requested;
    g_relay_signal.cv.notify_all();
    if (g_life.running || L->listener || L->conns > 0) return false;
    g_life.loop = nullptr;
    return true;
}

void relay_loop_ended() {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    g_life.loops_alive--;
    g_relay_signal.cv.notify_all();
}

// Called by usbip_cleanup: stops the relay, ends the pairings that still
// wait (with the answer their wait would have had) and waits until no loop
// runs, so nothing of the relay is left behind.
void relay_cleanup() {
    usbip_relay_stop();
    std::unique_lock<std::mutex> lock(g_relay_mutex);
    if (g_life.loop) {
        g_life.finishing = true;
        (void)request(g_life.loop);
    }
    // A start from another thread meanwhile keeps its loop.
    g_relay_signal.cv.wait(lock, [] { return g_life.loops_alive == 0 || g_life.running; });
}

extern "C" {

USBIP_API int usbip_relay_start(int port) {
    if (!valid_listen_port(port)) {
        usbip_set_last_error("relay_start: invalid port %d (must be 0-65535)", port);
        return -1;
    }
    std::unique_lock<std::mutex> lock(g_relay_mutex);
    g_relay_started_once.store(1);
    if (g_life.running) return 0;

    // Descriptors for the connections held and every registration's.
    (void)raise_descriptor_limit(kServiceConnections + setting(relay_limit_id::max_registrations));
    const int fd =
        open_listener(g_relay_listen_address, static_cast<uint16_t>(port), port, "relay_start");
    if (fd < 0) return -1;
    relay_loop *L = live_loop();
    if (!L) {
        close(fd);
        usbip_set_last_error("relay_start: failed to spawn listener thread");
        return -1;
    }
    // A socket of a start that a stop overtook before the loop took it.
    if (g_life.listen_fd >= 0) close(g_life.listen_fd);
    g_life.running = true;
    const uint32_t run = ++g_life.run;
    // Each run judges guesses afresh.
    if (g_code_guesses) guess_buckets_clear(g_code_guesses);
    g_life.listen_fd = fd;
    const int bound = listening_port(fd);
    wait_applied(lock, request(L));
    if (g_life.failed_run == run) {
        usbip_set_last_error("relay_start: failed to spawn listener thread");
        return -1;
    }
    g_relay_port = bound;
    return 0;
}

USBIP_API int usbip_relay_port(void) {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    if (!g_life.running || g_relay_port < 0) {
        usbip_set_last_error("relay_port: the relay is not running");
        return -1;
    }
    return g_relay_port;
}

USBIP_API int usbip_relay_set_listen_address(const char *addr) {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    return listen_address_store(g_relay_listen_address, sizeof g_relay_listen_address, addr,
                                "relay_set_listen_address");
}

USBIP_API void usbip_relay_stop(void) {
    if (!g_relay_started_once.load()) return;
    std::unique_lock<std::mutex> lock(g_relay_mutex);
    if (!g_life.running) return;
    g_life.running = false;
    g_relay_port = -1;
    // The rows are free from here on, so the next run starts with an empty
    // registry; the loop closes the control connections.
    clear_registry();
    wait_applied(lock, request(g_life.loop));
}

USBIP_API int usbip_relay_set_limit(const char *name, int value) {
    if (named_limit_set(g_settings, sizeof g_settings / sizeof g_settings[0], "relay", name,
                        value) != 0)
        return -1;
    if (g_code_guesses && strncmp(name, "guess_", 6) == 0) {
        guess_buckets_set(g_code_guesses, setting(relay_limit_id::guess_burst),
                          setting(relay_limit_id::guess_refill_ms),
                          setting(relay_limit_id::guess_max_wait_ms));
        guess_buckets_set_budget(g_code_guesses, setting(relay_limit_id::guess_budget_per_s));
    }
    return 0;
}

USBIP_API const char *usbip_relay_list_limited(void) {
    char *buf = thread_buffer(t_limited_json, kJsonBufSize);
    if (!buf) return nullptr;
    if (!g_code_guesses) return "[]";
    return guess_buckets_list(g_code_guesses, buf, kJsonBufSize);
}

USBIP_API const char *usbip_relay_list_codes(void) {
    if (!g_relay_started_once.load()) return "[]";
    char *buf = thread_buffer(t_relay_json, kJsonBufSize);
    if (!buf) return "[]";
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    json_array a;
    json_array_begin(&a, buf, kJsonBufSize);
    for (const relay_entry &e : g_rows) {
        if (!e.active) continue;
        char item[96];
        snprintf(item, sizeof item, "{\"code\":\"%.6s\",\"active\":%d,\"clients\":%d}", e.code,
                 e.active, e.clients);
        if (!json_array_add(&a, item)) break;
    }
    return json_array_end(&a);
}

}  // extern "C"
