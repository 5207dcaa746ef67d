// Internal interface of the sharing server (usbip_server): the connection
// threads, which the relay registration starts too, and the bounds on them.
#pragma once

#include <stddef.h>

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

// Ends a relay registration whether or not the server runs (the library's
// clean-up: a registration made while the server was stopped would
// otherwise keep its worker and control socket past it).
void server_end_relay_registration();
