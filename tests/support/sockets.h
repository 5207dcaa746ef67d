// Small socket fixtures for tests: owned descriptors, connected pairs,
// loopback listeners, free ports, bounded reads and writes, and the ways a
// peer goes away. Everything stays on loopback; every read waits within a
// time limit.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "usbip.h"

// Owns one descriptor: closes it when it goes.
struct sock {
    int fd = -1;
    sock() = default;
    explicit sock(int f) : fd(f) {}
    sock(sock &&o) noexcept : fd(o.release()) {}
    sock &operator=(sock &&o) noexcept {
        reset();
        fd = o.release();
        return *this;
    }
    ~sock() { reset(); }
    // Closes it now.
    void reset();
    // Gives up ownership (the caller closes it).
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Closes fd if it is open, and marks it closed (-1).
void close_fd(int &fd);

// Waits until fd has something to read (bytes, end of stream or an error)
// or the monotonic clock reaches `end` (mono_now_ms()); false at the end.
bool wait_readable(int fd, int64_t end);

// A connected pair of TCP sockets over loopback (a real TCP connection, so
// TCP options and shutdown behave as in production). Both ends blocking.
struct tcp_pair {
    int a = -1;
    int b = -1;
    tcp_pair();
    ~tcp_pair();
    tcp_pair(const tcp_pair &) = delete;
    tcp_pair &operator=(const tcp_pair &) = delete;
    // Gives up ownership of one end (the caller closes it).
    int release_a();
    int release_b();
};

// A port on 127.0.0.1 that refuses connections for as long as this lives: a
// socket bound to it that never listens. Unlike a port that was free a
// moment ago, no other test can start listening on it meanwhile.
struct refusing_port {
    int fd = -1;
    int port = 0;
    refusing_port();
    ~refusing_port();
    refusing_port(const refusing_port &) = delete;
    refusing_port &operator=(const refusing_port &) = delete;
};

// A listening socket on 127.0.0.1 with an ephemeral port.
struct tcp_listener {
    int fd = -1;
    int port = 0;
    explicit tcp_listener(int backlog = 16);
    ~tcp_listener();
    tcp_listener(const tcp_listener &) = delete;
    tcp_listener &operator=(const tcp_listener &) = delete;
    // Accepts one connection, waiting at most timeout_ms; -1 on time-out.
    int accept_one(int timeout_ms = 5000);
};

// A loopback listener that never accepts, with its queue filled until a
// connect stays pending: a further connect to it never completes.
struct unanswering_listener {
    tcp_listener listener{0};
    std::vector<int> fillers;
    bool pending = false;  // false when the queue could not be filled
    unanswering_listener();
    ~unanswering_listener();
    unanswering_listener(const unanswering_listener &) = delete;
    unanswering_listener &operator=(const unanswering_listener &) = delete;
    int port() const { return listener.port; }
};

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// A port kept for a test that must start its services on the same port again
// and again: a socket bound to it with SO_REUSEADDR that never listens, so
// the kernel hands the port to no other socket (no port-0 bind, no connect)
// while the library's listeners, which set SO_REUSEADDR too, still bind it.
struct port_reservation {
    int fd = -1;
    int port = 0;
    port_reservation();
    ~port_reservation();
    port_reservation(const port_reservation &) = delete;
    port_reservation &operator=(const port_reservation &) = delete;
};

// Connects a blocking socket (TCP_NODELAY) to 127.0.0.1:port; -1 on failure,
// with errno. A signal during the connect does not fail it.
int connect_loopback(int port);
// The same from `source` (any address of 127.0.0.0/8, all of it loopback;
// null: the system's choice), for tests that need more than one client
// address.
int connect_loopback_from(int port, const char *source);
// The i-th of many client addresses for such tests (i from 0): 127.0.0.2,
// 127.0.0.3, ..., then on through 127.0.1.1 and so on (never .0 or .255,
// never 127.0.0.1).
std::string loopback_source(int i);
// The source of the i-th connection of a flood: 32 to each of 127.0.0.2,
// 127.0.0.3 and on, so that a flood the size of a global connection limit
// stays well within any per-address one.
std::string flood_source(int i);

// Writes all bytes (MSG_NOSIGNAL); false on failure.
bool write_all(int fd, const void *data, size_t len);
bool write_str(int fd, const std::string &s);

// Reads exactly len bytes within timeout_ms; returns what was read (shorter on
// time-out or end of stream).
std::vector<uint8_t> read_exact(int fd, size_t len, int timeout_ms = 5000);

// Reads until end of stream or timeout_ms; returns everything read.
std::vector<uint8_t> read_until_close(int fd, int timeout_ms = 5000);

// Reads one line up to and including '\n', byte by byte so as to take
// nothing after it, waiting only while no byte is there; "" on time-out, what
// came before the end of stream at its end.
std::string read_line_raw(int fd, int timeout_ms = 5000);

// True when the peer closed (read returns 0) within timeout_ms.
bool wait_closed(int fd, int timeout_ms = 5000);

// Resets a TCP connection (SO_LINGER 0, then close).
void reset_close(int fd);

// Closes fd, or with `reset` resets its connection.
void close_or_reset(int fd, bool reset);

// Makes the peer see this end go without closing it here (a record's own
// close follows): shuts the write side, or with `reset` sets the socket to
// reset the connection at its close.
void vanish(int fd, bool reset);

// Room to write at once: false once every buffer on the way is full.
bool writable_now(int fd);

// Writes 1 MiB chunks until a write fails (the peer went, or the socket was
// shut), 256 MiB at most: a flood toward a peer that does not read.
void write_until_refused(int fd);

// Writes 64 KiB chunks on the record until one fails, 100 chunks 10 ms apart
// at most: how a write to a vanished peer comes to fail. The last result (0
// when every chunk went).
int send_until_refused(usbip_conn *c);

// A usbip_conn record over an existing socket, as the server sets one up.
usbip_conn conn_over(int fd);

// Number of open descriptors of this process.
int open_fd_count();
