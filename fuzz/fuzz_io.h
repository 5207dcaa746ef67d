// Pieces shared by the fuzz targets. Every input travels through a real
// connected socket: the harness writes it whole into one end and shuts that
// end's write side, so the code under test reads the bytes with its own I/O
// and meets end of stream right after them; nothing ever waits for a time-out.
#pragma once

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sockets.h"
#include "usbip.h"
#include "wire.h"

// A broken expectation is a finding: abort, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

namespace fuzz {

// Inputs beyond this are cut: every message under test is far shorter, and
// the whole input must fit in the socket buffer before anyone reads it.
constexpr size_t kMaxFeed = 65536;

// Writes as much of the bytes as the socket takes without waiting; the
// count written.
inline size_t write_some(int fd, const uint8_t *data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Everything the peer sends until it closes (or resets).
inline std::string read_to_end(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// What is already waiting in the socket, without blocking.
inline std::string read_pending(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A connected AF_UNIX stream pair: `peer` plays the remote side, `test` goes
// to the code under test. Both blocking.
struct socket_pair {
    int peer = -1;
    int test = -1;
    socket_pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            perror("socketpair");
            abort();
        }
        peer = fds[0];
        test = fds[1];
        int big = 1 << 20;
        (void)setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        (void)setsockopt(test, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    ~socket_pair() {
        close_fd(peer);
        close_fd(test);
    }
    socket_pair(const socket_pair &) = delete;
    socket_pair &operator=(const socket_pair &) = delete;

    // Feeds the bytes (cut to kMaxFeed and to what the buffer holds) and
    // ends the stream; the count fed.
    size_t feed_and_end(const uint8_t *data, size_t len) {
        size_t n = write_some(peer, data, len < kMaxFeed ? len : kMaxFeed);
        shutdown(peer, SHUT_WR);
        return n;
    }
    // Hands the test end over (the new owner closes it).
    int take_test() {
        int fd = test;
        test = -1;
        return fd;
    }
};

// True when a text field holds its terminator within its width.
inline bool terminated(const char *field, size_t width) {
    return memchr(field, '\0', width) != nullptr;
}

inline bool device_texts_terminated(const usbip_device &d) {
    return terminated(d.busid, sizeof d.busid) && terminated(d.path, sizeof d.path) &&
           terminated(d.vendor, sizeof d.vendor) && terminated(d.product, sizeof d.product) &&
           terminated(d.speed_name, sizeof d.speed_name) &&
           terminated(d.class_name, sizeof d.class_name);
}

}  // namespace fuzz
