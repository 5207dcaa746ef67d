// Internal interface of the sharing server: the lifecycle and shared table
// (server.cpp), the steps of one connection (connection.cpp), the limit on
// password guessing (limits.cpp), the workers
// that accept connections and run their steps, with the epoll instance on
// which connections wait for their peers (workers.cpp), and the registration
// with a relay (registration.cpp).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "auth.h"
#include "enum.h"
#include "guess_buckets.h"
#include "internal.h"
#include "listener.h"
#include "peers.h"
#include "usbip.h"

// Rows of the shared table.
constexpr int kMaxShared = 64;

// A served connection's reply must be written within this time; its TLS,
// password handshake and request have at most this long too, and by default
// less (the handshake limit, connection.cpp).
constexpr int kServeTimeLimitMs = 30000;
// Connections served at once, the most the max_connections setting allows
// and its default. A connection waiting for its peer holds no thread, only
// its record and its socket, so this is sized for descriptors, not threads.
// When the server is full, a new connection takes the place of the one
// accepted longest ago that still waits for its peer before its request
// (workers.cpp).
constexpr int kMaxServedConnections = kServiceConnections;
// Stack of a worker, small so that many workers stay cheap. The deepest path
// (a TLS handshake, an import's URB stream, or the reply of all 64 rows
// encoded from copies when memory ran out) stays well below it, also under
// AddressSanitizer; bench/server_bench measures the conversation's.
constexpr size_t kConnectionStackSize = 256 * 1024;

// ---- server.cpp ----

// The server lock: guards the settings, the shared table and the relay
// registration's state. Constant-initialised, so share, unshare and list may
// take it before any start; never destroyed while the library is loaded. It
// is held only briefly and never while reading from or writing to the
// network.
extern std::mutex g_server_mutex;
// Written under the lock; read without it by the listener, the handlers and
// the relay worker.
extern std::atomic<int> g_server_running;

// Copies the settings a connection is served with: the TLS choice and the
// password's digest (kPasswordDigestSize bytes, empty for no password). The
// server keeps no password text: start hashes it and keeps the digest alone.
void server_copy_settings(int *use_tls, char *digest);
// Copies every shared row into `rows` and its interfaces into `ifaces`
// (kMaxShared of each); the count.
int server_copy_shared(usbip_device *rows, device_interfaces *ifaces);
// The device-list reply of the shared table, encoded whenever the table
// changes (share, unshare, stop) and published under the server lock, so that
// a query copies no row: it takes a reference, sends the bytes and gives the
// reference back. Immutable once published; the last reference frees it.
struct encoded_devlist {
    std::atomic<int> refs;
    size_t len;
    const unsigned char *bytes;
};
// The reply in force with a reference taken for the caller; null only when
// memory ran out at the last change (the caller then encodes from copies).
encoded_devlist *server_devlist_acquire();
void server_devlist_release(encoded_devlist *reply);
// Copies the first shared row with this bus id (compared byte for byte) and
// its interfaces (unless `ifaces` is null); false when none is shared.
bool server_copy_shared_row(const char *busid, usbip_device *row,
                            device_interfaces *ifaces = nullptr);

// True when the stock allow list in force covers the peer.
bool server_stock_allows(const peer_address &peer);

// ---- connection.cpp ----

// One served connection and where its conversation stands, so that it can
// wait for its peer without a thread: TLS when the server asks for it, the
// password handshake, one request, one reply. A connection is run by one
// thread at a time: the worker that accepted it for its first steps, then
// a worker each time its peer has sent something. A host that hands over a
// socket runs the same steps on its own thread.
struct tls_server_handshake;  // tls.h
struct served {
    usbip_conn conn;                   // deadline_ms: the time limit (0: none)
    tls_server_handshake *tls;         // while the TLS handshake is under way
    uint8_t stage;                     // connection.cpp's steps
    bool evented;                      // driven by the workers
    uint8_t have;                      // bytes of `in` so far
    bool answer_due;                   // the peer's next bytes answer what was just sent
    char digest[kPasswordDigestSize];  // the server's at the start, wiped at the end
    unsigned char opening[36];         // the flag and the challenge sent
    unsigned char in[32];              // the answer, the request header or a bus id
    // The address it counts against (key_len 0: none, as for the server's
    // own connections to a relay), given back when it ends.
    peer_address peer;
    // Kept by workers.cpp: the places among the parked connections, by
    // deadline and by age (-1 when not parked), and the epoll instance its
    // socket was added to.
    int parked_at;
    int aged_at;
    unsigned epoll_generation;
    int64_t started_ms;  // when it was taken (now_ms() time)
    // Closed to make room for a newer one: no longer counted among the
    // served (its place went to the newer one).
    bool evicted;
    // From the stock listener: plain USB/IP, no opening.
    bool stock;
};

// Runs the connection's steps for as long as they need no wait. 0 when the
// conversation is over (the caller ends the connection), else what it waits
// for: POLLIN or POLLOUT on conn.fd. With `until_read` it does no more than
// a plain connection's opening: it stops before the TLS objects (POLLOUT)
// and before the first step that reads from the peer (POLLIN), even when
// bytes are there already.
short served_advance(served *s, bool until_read = false);
// Ends a connection of the workers: closes it, frees it and counts it out.
void served_end(served *s);

// Takes a socket from here on: counts it and gives it its handshake's
// deadline. An accepted one (on the worker that accepted it, from `peer` as
// the accept gave it) also counts against its peer's address and runs its
// first steps here, all of them up to its first wait (workers_run); a
// dispatched one (null `peer`) runs only a plain connection's opening on the
// calling thread before the workers take it (workers_submit). When a limit
// is reached or nothing can be set up, the socket is closed at once. true
// when it is served.
// A `stock` one (from the stock listener) is closed at once, before it
// counts, unless the stock allow list covers its peer; it then goes straight
// to its request: no TLS, no opening, no password.
bool start_connection(int fd, const peer_address *peer, bool stock = false);

// Connections now being served (accepted and not yet closed).
int server_connection_count();
// Raises the process's descriptor limit for max_connections (at each start)
// and sizes the limit in force to what the descriptors leave room for.
void server_fit_descriptors();
// The connections served at once from now on: max_connections, or fewer
// when descriptors are short.
int server_connection_cap();
// Accepted connections that the address (numeric IPv4 or IPv6) holds now;
// -1 for a text that is no address.
int server_address_connection_count(const char *address);

// Replaces the time limit of connections started from now on (tests use a
// short one; it also bounds the handshake's); 0 or less restores the default.
void server_set_time_limit_ms(int ms);

// Serves one connection on the calling thread and closes it. `deadline_ms`
// 0 means no time limit.
void serve_connection(int fd, int64_t deadline_ms);

// ---- limits.cpp ----

// Takes a turn to answer one password response from the connection's peer
// (one that `costs`: a wrong password) and waits for it here (bounded by the
// connection's deadline and the longest wait). Not granted when the turn
// would come too late, the peer went away meanwhile or the server stopped.
guess_turn guess_take_turn(usbip_conn *conn, bool costs);
// Records the verdict of a turn (guess_buckets_settle).
void guess_settle(const guess_turn &t, guess_verdict verdict);
// The budget of guesses a second for every address together.
void guess_limits_set_budget(int per_s);
// Forgets every address: each server run starts with a clean table.
void guess_limits_reset();

// ---- workers.cpp ----

// Runs a plain connection's opening on the calling thread (served_advance
// until_read), then parks the connection for the workers, who own it from
// then on. The caller never waits for the peer, so it may be a thread with
// other work.
void workers_submit(served *s);
// Runs a connection's steps on the calling thread for as long as they need
// no wait (and the short wait for an answer to what was just sent), then
// parks or ends it. The workers own it from then on.
void workers_run(served *s);
// When the server is full: the parked connection that has waited longest
// since it was taken is closed to make room (its deadline brought to now and
// its reading side shut, so that the worker woken for it ends it as at its
// deadline), and stops counting among the served at once. Every parked
// connection waits for its peer before its request is complete: one being
// answered or carrying an import is never parked, so never evicted. false
// when none is parked.
bool workers_evict_oldest();
// Accepts on one of the server's listening sockets from now on (the workers
// accept and take each connection with start_connection): its own, or the
// stock one. false when no worker can start or the slot is taken.
bool workers_listen(int fd, bool stock);
// Stops accepting on one, waits until no worker is in an accept on it, and
// closes it.
void workers_unlisten(int fd);
// Worker threads running now, and the connections parked (for tests and
// benchmarks).
int server_worker_count();
int server_parked_count();
// Replace how long a worker waits without an event before it ends, and how
// long it waits on a socket for the answer to what it just sent before it
// parks the connection (tests); 0 or less restores the default.
void server_set_idle_ms(int ms);
void server_set_grace_ms(int ms);

// ---- registration.cpp ----

// Body of the relay worker: heartbeats and dispatches on the control socket
// of the relay_worker_args passed as the argument (the registration's own
// copy of the socket and the relay's address, which the worker frees). When
// the control connection is lost it registers again, with growing pauses,
// until the registration or the server ends.
struct relay_worker_args;
void *server_relay_worker_fn(void *arg);

// True while a relay worker thread runs.
bool server_relay_worker_active();

// The worker's timings, in milliseconds: the heartbeat interval, how long a
// heartbeat's answer may take before the connection counts as lost, and the
// first and longest pause between attempts to register again. Tests shorten
// them; 0 or less restores a default. Taken at each use.
struct relay_timings {
    int heartbeat_ms;
    int answer_wait_ms;
    int backoff_first_ms;
    int backoff_max_ms;
};
void server_set_relay_timings(const relay_timings &t);

// What ending a registration leaves to do once the server lock is released:
// join the worker, then close its control socket, in that order.
struct relay_teardown {
    bool join = false;
    pthread_t thread{};
    int fd = -1;
};
// Under the server lock: ends the registration (its code too), stops the
// worker's loop and wakes its pending read. Nothing to do when there is none.
relay_teardown take_relay_registration_locked();
void finish_relay_teardown(const relay_teardown &t);

// ---- the server's part in the library's clean-up ----

// Ends a relay registration whether or not the server runs: one made while
// the server was stopped would otherwise keep its worker and control socket
// past the clean-up.
void server_end_relay_registration();
// Ends every import (its device released, its connection closed) and waits,
// bounded, until they are gone; before the libusb context ends (the server
// registers it as the enumeration's clean-up hook).
void server_end_imports();
// Idle connection workers and an idle event loop end now rather than after
// their idle time, so that no thread of the library is left waiting when the
// host unloads it; waits (bounded) for them. Those still serving or holding
// parked connections go on.
void server_end_idle_threads();
