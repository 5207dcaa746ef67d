// The listeners of the services (listener.cpp): listen addresses, listening
// sockets, accepting, the descriptor limit, and the listening thread that
// the gateway's loop runs on.
#pragma once

#include "internal.h"

// ---- listeners (listener.cpp) ----

// How long an accepting loop pauses after a failure that leaves its socket
// ready (out of descriptors), so that it never spins.
constexpr int kListenPollMs = 50;

// The address a listener binds when its owner names none: every IPv4
// address, as before listen addresses could be chosen.
constexpr const char *kDefaultListenAddress = "0.0.0.0";
// Room for a listen address: the longest IPv6 text with a scope name.
constexpr size_t kListenAddressSize = 64;

// Checks a listen address and keeps it in `slot` (`size` bytes): a numeric
// IPv4 or IPv6 address, or null/empty for the default. 0, or -1 with
// "%s: '...' is not a numeric IPv4 or IPv6 address" (`who`) and the slot
// unchanged.
int listen_address_store(char *slot, size_t size, const char *addr, const char *who);

// A non-blocking, close-on-exec stream socket with SO_REUSEADDR, bound to
// `address` (numeric IPv4 or IPv6; null or empty for 0.0.0.0) on `port` and
// listening (backlog SOMAXCONN, so that a burst of connects is queued, not
// dropped). An IPv6 socket also takes IPv4 (IPV6_V6ONLY off),
// so "::" is dual-stack. `who` names the caller in the messages ("%s:
// socket() failed", "%s: bind() failed on port %d" with `shown_port`, the
// port as the host gave it, followed by " at ADDRESS" when one was chosen,
// "%s: listen() failed"). The socket, or -1 with the reason written.
int open_listener(const char *address, uint16_t port, int shown_port, const char *who);
// True for a port a service may listen on: 0 (the kernel picks a free one,
// which listening_port then tells) to 65535.
bool valid_listen_port(int port);
// The local port a listening socket is bound to, or -1.
int listening_port(int fd);

// Accepts a connection that is pending on a listening socket, without
// waiting, with TCP_NODELAY set; -1 when there is none or accept failed, with
// *pause set after a failure that leaves the socket ready (out of
// descriptors), so that the caller pauses before it tries again. With
// `peer`, the peer's address is written there from the accept itself.
struct peer_address;
int accept_ready(int listen_fd, bool *pause, peer_address *peer = nullptr);

// Connections a service holds at once by default: sized for an event loop,
// where a connection that waits for its peer costs its record (a few hundred
// bytes), its socket's buffers and one descriptor, and no thread.
constexpr int kServiceConnections = 16384;

// Raises the process's soft limit on open descriptors (RLIMIT_NOFILE) so
// that `connections` more fit beside those open now and a spare share for
// everything else the process opens (listening sockets, epoll instances,
// imported devices, the host's own files): as far as the hard limit allows,
// never lowering it, and never past what is asked. Returns how many
// connections the limit in force leaves room for, more or fewer than asked
// (at least 1). A service holds no more than that, so that when it is full
// it makes room itself rather than failing its accepts for descriptors.
int raise_descriptor_limit(int connections);

// One listening socket and the thread that waits on it (the gateway's loop;
// the sharing server's workers and the relay's loop accept on their own). The
// owner keeps one in its state and calls start and take under its own lock,
// finish after releasing it.
struct listener {
    // The socket while the listener runs, -1 once a stop has taken it. The
    // thread serves only the socket it was started with and ends once this
    // no longer names it, even when a new start has put another here.
    std::atomic<int> fd{-1};
    pthread_t thread{};
};

// What a listener's thread is given: the listener and the socket it was
// started with, which it serves for as long as the listener holds it.
struct listen_args {
    listener *owner;
    int fd;
};
// The thread's first step: takes its argument (and frees it).
listen_args listen_args_take(void *arg);

// Opens the socket (as open_listener) and starts `thread_fn` on it. 0, or -1
// with the reason written (`spawn_failure` when the thread cannot start).
int listener_spawn(listener *l, const char *address, uint16_t port, int shown_port, const char *who,
                   const char *spawn_failure, void *(*thread_fn)(void *));

// What a stop leaves to do once the owner's lock is released.
struct listener_stop {
    pthread_t thread{};
    int fd = -1;
};
// Marks the listener stopped and shuts its socket down, which wakes the
// thread's wait at once. The socket stays open until the thread has ended,
// so the thread never polls a number that names another socket meanwhile.
listener_stop listener_take(listener *l);
// Joins the thread, then closes the socket. Nothing for an empty stop.
void listener_finish(const listener_stop &stop);
