// Internal interface of the relay module (usbip_relay): what its files share
// (relay.cpp: lifecycle, registry and the line protocol; loop.cpp: the event
// loop, its connection records and timers; bridge.cpp: bridges), and the
// figure the tests read. Nothing here is exported.
//
// One thread, the loop, owns every relay socket and every connection record;
// only it reads, writes, times out or closes them. Other threads (start,
// stop, the code list) meet it under the module's one mutex (relay.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>

#include "internal.h"
#include "peers.h"

// Accepted relay sockets not yet closed, from every run: the figure that the
// relay's connection limits are tested against.
int relay_connection_count();

// ---- settings (relay.cpp) ----

// The relay's limits, each a setting by name (usbip_relay_set_limit).
enum class relay_limit_id : uint8_t {
    max_registrations,
    registrations_per_address,
    pairings_per_code,
    pairings_per_address,
    connections_per_address,
    max_connections,
    bridges_per_address,
    queued_pairings_per_code,
    first_line_ms,
    bridge_idle_ms,
    guess_burst,
    guess_refill_ms,
    guess_max_wait_ms,
    guess_budget_per_s,
    count,
};
// The setting's value now (any thread).
int relay_limit(relay_limit_id id);

// ---- connection records (loop.cpp) ----

struct relay_conn;
struct relay_loop;

// Intrusive doubly linked lists: a record is on a list through one of its
// links, so adding, moving and removing never allocate.
struct conn_link {
    relay_conn *prev = nullptr;
    relay_conn *next = nullptr;
};
struct conn_list {
    relay_conn *head = nullptr;
    relay_conn *tail = nullptr;
};
void list_push(conn_list &l, relay_conn *c, conn_link relay_conn::*link);
void list_remove(conn_list &l, relay_conn *c, conn_link relay_conn::*link);

// The waits of the relay, each of one fixed length. A record that starts its
// wait goes to the tail of its wait's queue, so every queue stays in deadline
// order and only heads are ever looked at.
enum class relay_wait : uint8_t {
    first_line,    // the whole first line, from the accept
    registration,  // silence of a registration
    attach,        // a pairing's wait for its server, from its CONNECT (queued too)
    bridge_idle,   // a bridge that carries nothing
    count,
};
struct wait_queue {
    conn_list list;
    int ms = 0;
};

enum class conn_state : uint8_t {
    listening,   // the run's listening socket
    first_line,  // reading the connection's first line
    registered,  // a registration's control connection
    turn,        // a CONNECT waiting for its address's turn
    queued,      // a client waiting for a place among its code's pairings
    pairing,     // a client waiting for its server's ATTACH
    bridged,     // one side of a bridge
    closed,      // closed; the record goes at the end of the loop's pass
};

// Moves bytes of one direction of a bridge: a pipe while they are in flight.
struct relay_pipe {
    int r = -1;
    int w = -1;
};

// The longest first line the relay reads (511 characters and the NUL), and
// the longest line of a registration (127 and the NUL); the rest of a longer
// line is read as the next line.
constexpr int kFirstLineSize = 512;
constexpr int kRegistrationLineSize = 128;

// What a record counts against its address's limits while it holds them;
// its close gives back whatever it still holds.
enum conn_hold : uint8_t {
    hold_registration = 1,  // an active registration
    hold_pairing = 2,       // a pairing waiting for its server
    // One of its address's connections: from the accept until it closes or
    // becomes a bridge's server side, which is charged to the client that
    // asked for the bridge (a server attaches one per client, more than one
    // address may hold).
    hold_connection = 4,
    // A place among its address's bridges, from the CONNECT on: a pairing
    // that waits (queued or dispatched) is a bridge to be.
    hold_bridge = 8,
};

using turn_map = std::multimap<int64_t, relay_conn *>;

struct relay_conn {
    int fd = -1;
    conn_state state = conn_state::first_line;
    uint32_t run = 0;  // the run whose listener accepted it
    conn_link all;     // on the loop's list of records, until freed
    conn_link timer;   // on the queue of its wait, if it waits
    wait_queue *queue = nullptr;
    int64_t deadline_ms = 0;
    int slot = -1;        // its registry row (registered) or its code's row (queued, pairing)
    uint64_t serial = 0;  // that row's registration, which the row may outlive
    peer_address addr;    // its source, as the per-address limits see it
    uint8_t holds = 0;    // conn_hold bits
    bool on_turns = false;
    turn_map::iterator turn;  // on the loop's turns while it waits for one
    char ticket[32] = "";     // a waiting pairing's ticket
    conn_link queued_on;      // on its code's queue while queued
    // The line being read: line_len characters so far.
    int line_len = 0;
    char line[kFirstLineSize];
    // Bridged: the other side, and the bytes read here on their way to it.
    relay_conn *peer = nullptr;
    relay_pipe pipe;
    size_t in_pipe = 0;
    bool readable = false;  // may have bytes or an end to read
    bool writable = false;  // may take bytes
    bool copying = false;   // splice refused: this direction copies instead
    conn_link ready;        // on the loop's list of bridges with work left
    conn_list *ready_on = nullptr;
    relay_conn *dead_next = nullptr;
};

// One event loop: its epoll set, its wake-up, and what it owns.
struct relay_loop {
    int epfd = -1;
    int wakefd = -1;  // an eventfd: written to make the loop look at its run
    relay_conn *listener = nullptr;
    int64_t listen_resume_ms = 0;  // a paused listener listens again then
    uint32_t live_run = 0;         // the run whose connections it serves
    conn_list all;
    int conns = 0;  // accepted records not yet closed
    wait_queue waits[static_cast<int>(relay_wait::count)];
    // CONNECTs waiting for their address's turn, by the turn's time: turns
    // of different addresses come in no order of their start.
    turn_map turns;
    conn_list ready;
    relay_conn *dead = nullptr;
    int bridges = 0;  // live bridges
    // Pipes kept for the next bridge that moves bytes (bridge.cpp).
    relay_pipe spare[8];
    int spare_count = 0;
    char *copy_buf = nullptr;  // for directions that copy, made on first use
};

// A loop with its epoll set and wake-up, not yet running; null when either
// cannot be made. relay_loop_thread runs it and frees it at its end.
relay_loop *loop_open();
void loop_free(relay_loop *L);
void *relay_loop_thread(void *arg);
// Writes the wake-up (any thread, while the loop exists).
void loop_wake(relay_loop *L);

// Watches a record's socket for `events` (EPOLL* bits) instead of what it
// watched. False when the set refuses.
bool conn_watch(relay_loop *L, relay_conn *c, uint32_t events);
// Takes the waits' lengths from the settings (at a start: the waits of the
// run before have ended with it).
void loop_take_settings(relay_loop *L);
// Starts the wait that the record's state has (first line, registration,
// attach, bridge idle) anew from now; none for other states.
void wait_restart(relay_loop *L, relay_conn *c);
// Parks a record in the turn state until `turn_ms` (now_ms() time), watching
// only for its peer's hang-up. False when it cannot be parked.
bool wait_turn(relay_loop *L, relay_conn *c, int64_t turn_ms);
void wait_stop(relay_loop *L, relay_conn *c);
// Counts a hold against the record's address: false when the address holds
// `max` already.
bool conn_hold_take(relay_conn *c, conn_hold h, int max);
void conn_hold_give(relay_conn *c, conn_hold h);
// Takes the bytes of the record's line that have arrived, exactly up to its
// line feed. -1 at end of stream or on an error, 0 when nothing came, 1 when
// bytes came and the line goes on, 2 when the line is complete (line holds
// it, NUL-terminated, and line_len its length).
int conn_line_piece(relay_conn *c, int size);
// Closes the record's socket and gives its place back; the record itself
// goes at the end of the loop's pass, so events already taken for it in
// this pass find it closed.
void conn_close(relay_loop *L, relay_conn *c);
// Starts listening on a run's socket. False (the socket then closed) when
// the set refuses it.
bool loop_listen(relay_loop *L, int fd, uint32_t run);

// ---- the line protocol and the lifecycle (relay.cpp) ----

// A record's line is complete or its socket had news: reads what came and
// answers it.
void relay_on_readable(relay_loop *L, relay_conn *c);
// A record's wait ran out.
void relay_on_timeout(relay_loop *L, relay_conn *c);
// A CONNECT's turn came.
void relay_on_turn(relay_loop *L, relay_conn *c);
// Ends a record whatever it is doing, with what its end frees.
void relay_end_conn(relay_loop *L, relay_conn *c);
// Brings the loop in line with the lifecycle (a start's socket, a stop, a
// clean-up) and acknowledges every request made so far. True when the loop
// has nothing left and ends: it is then no longer the live loop.
bool relay_sync(relay_loop *L);
// The loop's thread has freed everything and ends.
void relay_loop_ended();

// ---- bridges (bridge.cpp) ----

// Joins a client and its server's attach connection: both records from now
// on move each other's bytes until either side ends.
void bridge_start(relay_loop *L, relay_conn *client, relay_conn *server);
// Events on one side of a bridge.
void bridge_on_event(relay_loop *L, relay_conn *c, uint32_t events);
// Moves bytes for the bridges that had work left after their last turn.
void bridge_run_ready(relay_loop *L);
// Closes both sides of a bridge.
void bridge_end(relay_loop *L, relay_conn *c);
// Closes every pipe the loop keeps and its copy buffer.
void bridge_release_spares(relay_loop *L);

// The relay's part in the library's clean-up: stops the relay, ends the
// pairings that still wait and returns once no thread of the relay runs.
void relay_cleanup();
