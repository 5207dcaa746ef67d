// Small socket fixtures for tests: connected pairs, loopback listeners, free
// ports, and raw byte helpers. Everything stays on 127.0.0.1.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "usbip.h"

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

// Connects a blocking socket to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);

// Writes all bytes (MSG_NOSIGNAL); false on failure.
bool write_all(int fd, const void *data, size_t len);
bool write_str(int fd, const std::string &s);

// Reads exactly len bytes within timeout_ms; returns what was read (shorter on
// time-out or end of stream).
std::vector<uint8_t> read_exact(int fd, size_t len, int timeout_ms = 5000);

// Reads until end of stream or timeout_ms; returns everything read.
std::vector<uint8_t> read_until_close(int fd, int timeout_ms = 5000);

// Reads one line up to and including '\n' (byte by byte); "" on time-out.
std::string read_line_raw(int fd, int timeout_ms = 5000);

// True when the peer closed (read returns 0) within timeout_ms.
bool wait_closed(int fd, int timeout_ms = 5000);

// Resets a TCP connection (SO_LINGER 0, then close).
void reset_close(int fd);

// A usbip_conn record over an existing socket, as the server sets one up.
usbip_conn conn_over(int fd);

// Big-endian helpers for building and checking wire bytes.
void put_be16(std::vector<uint8_t> &v, uint16_t x);
void put_be32(std::vector<uint8_t> &v, uint32_t x);
uint32_t get_be32(const uint8_t *p);
uint16_t get_be16(const uint8_t *p);

// Number of open descriptors of this process.
int open_fd_count();
