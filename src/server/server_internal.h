// Internal interface of the sharing server: the lifecycle and shared table
// (server.cpp), the handler of one connection and the connection threads
// (connection.cpp), and the registration with a relay (registration.cpp).
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <mutex>

#include "usbip.h"

struct device_interfaces;  // internal.h

// Rows of the shared table.
constexpr int kMaxShared = 64;

// A served connection that has not finished TLS, the password handshake and
// its request within this time is closed; its reply gets the same again.
constexpr int kServeTimeLimitMs = 30000;
// Connections served at once by the library's threads; one accepted beyond
// this is closed at once. As many as the relay takes, so that a thousand
// silent peers still leave room for ordinary clients.
constexpr int kMaxServedConnections = 1024;
// Stack of a connection thread, small so that many connections stay cheap.
// The deepest path (the reply of all 64 rows, copied onto the stack, over
// TLS) reaches about 80 KiB, also under AddressSanitizer; bench/server_bench
// measures it.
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

// ---- connection.cpp ----

// Body of every connection thread: serves the socket passed as the argument
// (an int carried in the pointer) with the time limit and closes it.
void *server_client_thread_fn(void *arg);

// Starts a detached connection thread that owns `fd` from then on. When the
// limit is reached or the thread cannot be started, the socket is closed at
// once. true when a thread was started.
bool start_connection_thread(int fd);

// Connections now being served by connection threads.
int server_connection_count();

// Replaces the time limit of connections started from now on (tests use a
// short one); 0 or less restores the default.
void server_set_time_limit_ms(int ms);

// Serves one connection and closes it. `deadline_ms` 0 means no time limit.
void serve_connection(int fd, int64_t deadline_ms);

// ---- registration.cpp ----

// The server module's name for the one line reader.
int srv_read_line(int fd, char *buffer, int size, int timeout_seconds);

// Body of the relay worker: heartbeats and dispatches on the control socket
// of the relay_worker_args passed as the argument (the registration's own
// copy of the socket and the relay's address, which the worker frees); ends
// with the registration, the server, or when the relay closes the control
// connection.
struct relay_worker_args;
void *server_relay_worker_fn(void *arg);

// True while a relay worker thread runs.
bool server_relay_worker_active();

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
