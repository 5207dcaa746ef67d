// Transport: the connection record and its deadline, the deadline-bounded
// connect, whole-buffer reads and writes (plain, or through the record's TLS),
// close, the client time-out, and the line reader of the relay protocol
// (within a record's deadline when it reads from one).
//
// A record is used by one thread at a time and none of these functions takes
// a lock; the client time-out is one atomic.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "internal.h"
#include "tls.h"
#include "transport.h"

namespace {

constexpr int kDefaultClientTimeoutMs = 10000;
// Keep-alive probes that notice a vanished peer within about a minute.
constexpr int kKeepIdleS = 30;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 3;

std::atomic<int> g_client_timeout_ms{kDefaultClientTimeoutMs};
// conn_set_thread_source's address; sin_family 0 when none is set.
thread_local sockaddr_in t_source{};

// ---- records ----

bool has_deadline(const usbip_conn *conn) { return conn->deadline_ms != 0; }

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Sets one of the socket's time-outs (SO_RCVTIMEO or SO_SNDTIMEO) from what
// is left of the record's deadline, at most 60 s; a zero timeval would mean
// "no time-out at all", so 1 ms is the least.
void arm_timeout(const usbip_conn *conn, int option) {
    const int64_t r = usbip_conn_remaining_ms(conn);
    const int64_t ms = r <= 0 ? 1 : (r < kMaxSocketTimeoutMs ? r : kMaxSocketTimeoutMs);
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    (void)setsockopt(conn->fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The loop that reads and writes share: moves at least `min` and at most
// `max` bytes and returns how many, or -1 with the reason written. Every
// attempt, a retry or the rest after a partial transfer alike, first checks
// the deadline. With a deadline each plain call first moves what it can
// without blocking; only when the socket would block is the time-out in
// that direction (`option`) set to what is left of the deadline before the
// call blocks, so bytes that are there already cost one call and no
// time-out is set for them. `tls_io` moves bytes through the record's TLS
// (more than 0 moved, 0 to retry, -1 failed with the reason written);
// `plain_io` is the socket call given its extra flags, and `plain_failure`
// names its failure.
template <typename TlsIo, typename PlainIo>
ssize_t transfer(usbip_conn *conn, size_t min, size_t max, int option, TlsIo tls_io,
                 PlainIo plain_io, const char *plain_failure) {
    if (conn->fd == -1) return -1;
    size_t done = 0;
    bool armed = false;
    while (done < min) {
        if (usbip_conn_deadline_hit(conn)) {
            conn_timeout_error(conn);
            return -1;
        }
        if (conn->tls_active && conn->ssl) {
            int r = tls_io(done, max - done);
            if (r < 0) return -1;
            done += static_cast<size_t>(r);
            continue;
        }
        const bool limited = has_deadline(conn);
        if (limited && armed) arm_timeout(conn, option);
        ssize_t n = plain_io(done, max - done, limited && !armed ? MSG_DONTWAIT : 0);
        armed = false;
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            usbip_set_last_error("%s", plain_failure);
            return -1;
        } else {
            // Would block (or the armed time-out ran out): block next time,
            // within what is left.
            armed = true;
        }
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

// ---- connection record ----

void conn_timeout_error(usbip_conn *conn) {
    const int ms = g_client_timeout_ms.load();
    const int seconds = ms < 1000 ? 1 : ms / 1000;
    const bool connecting = conn->phase[0] == '\0' || strcmp(conn->phase, "connect") == 0;
    usbip_set_last_error(
        "Timed out after %ds connecting to %s (%s)", seconds, conn->target,
        connecting
            ? "no answer to the TCP connection attempt - check the address and that the server "
              "is running"
            : "server accepted the connection but sent no response - check the port and that "
              "the server is running");
    conn->timed_out = 1;
}

void conn_apply_timeouts(usbip_conn *conn) {
    if (!conn || conn->fd == -1 || usbip_conn_remaining_ms(conn) < 0) return;
    arm_timeout(conn, SO_RCVTIMEO);
    arm_timeout(conn, SO_SNDTIMEO);
}

int conn_connect_impl(usbip_conn *conn, const char *host, int port, int use_deadline) {
    const char *who = use_deadline ? "usbip_conn_connect_deadline" : "usbip_conn_connect";
    if (!conn) {
        usbip_set_last_error("%s: null connection record", who);
        return -1;
    }
    // A failed connect always leaves the record closed, so that closing it
    // afterwards is safe whatever the reason.
    memset(conn, 0, sizeof *conn);
    conn->fd = -1;
    if (!host) {
        usbip_set_last_error("%s: null host", who);
        return -1;
    }
    if (!valid_port(port)) {
        usbip_set_last_error("%s: invalid port %d (must be 1-65535)", who, port);
        return -1;
    }
    snprintf(conn->target, sizeof conn->target, "%s:%d", host, port);  // cut to 63
    copy_text(conn->phase, sizeof conn->phase, "connect");
    const int timeout_ms = g_client_timeout_ms.load();
    conn->deadline_ms = use_deadline ? now_ms() + timeout_ms : 0;

    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0) {
        usbip_set_last_error("Failed to resolve host: %s", host);
        return -1;
    }

    auto time_out = [&](int fd) {
        if (fd >= 0) close(fd);
        freeaddrinfo(list);
        conn->fd = -1;
        conn_timeout_error(conn);
        return -1;
    };

    for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (usbip_conn_deadline_hit(conn)) return time_out(-1);
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (t_source.sin_family == AF_INET && ai->ai_family == AF_INET) {
            // The port is chosen at the connect, for the whole address pair,
            // rather than reserved for the source address alone.
            int one = 1;
            (void)setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            if (bind(fd, reinterpret_cast<const sockaddr *>(&t_source), sizeof t_source) != 0) {
                close(fd);
                continue;
            }
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            close(fd);
            continue;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
                close(fd);
                continue;
            }
            int64_t wait = timeout_ms;
            if (has_deadline(conn)) {
                wait = usbip_conn_remaining_ms(conn);
                if (wait <= 0) return time_out(fd);
            }
            int w = wait_fd(fd, POLLOUT, static_cast<int>(wait));
            if (w == 0) return time_out(fd);
            int err = 0;
            socklen_t len = sizeof err;
            if (w < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                close(fd);
                continue;
            }
        }
        flags = fcntl(fd, F_GETFL);
        if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        freeaddrinfo(list);
        int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conn->fd = fd;
        conn_apply_timeouts(conn);
        return 0;
    }

    freeaddrinfo(list);
    conn->fd = -1;
    if (usbip_conn_deadline_hit(conn)) {
        conn_timeout_error(conn);
    } else {
        usbip_set_last_error("Could not connect to %s:%d", host, port);
    }
    return -1;
}

bool conn_set_thread_source(const char *ipv4) {
    t_source = sockaddr_in{};
    if (!ipv4 || ipv4[0] == '\0') return true;
    if (inet_pton(AF_INET, ipv4, &t_source.sin_addr) != 1) return false;
    t_source.sin_family = AF_INET;
    return true;
}

ssize_t conn_recv(usbip_conn *conn, void *buf, size_t min, size_t max) {
    auto *p = static_cast<unsigned char *>(buf);
    return transfer(
        conn, min, max, SO_RCVTIMEO,
        [conn, p](size_t done, size_t left) { return tls_read(conn, p + done, left); },
        [conn, p](size_t done, size_t left, int flags) {
            return recv(conn->fd, p + done, left, flags);
        },
        "recv() failed or connection closed");
}

ssize_t conn_read_some(usbip_conn *conn, void *buf, size_t max) {
    if (conn->tls_active && conn->ssl) {
        const int r = tls_read(conn, static_cast<unsigned char *>(buf), max);
        if (r == kTlsPeerClosed) return kConnEnded;
        return r < 0 ? kConnFailed : r;
    }
    for (;;) {
        const ssize_t n = recv(conn->fd, buf, max, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0) {
            usbip_set_last_error("connection closed by peer");
            return kConnEnded;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        usbip_set_last_error("recv() failed: %s", strerror(errno));
        return kConnFailed;
    }
}

ssize_t conn_write_some(usbip_conn *conn, const struct iovec *iov, int count) {
    if (conn->tls_active && conn->ssl) return tls_write_some(conn, iov, count);
    if (count <= 0) return 0;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        const ssize_t w = sendmsg(conn->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        usbip_set_last_error("send() failed: %s", strerror(errno));
        return -1;
    }
}

bool conn_has_pending(const usbip_conn *conn) { return tls_input_pending(conn); }

bool conn_output_pending(const usbip_conn *conn) {
    return conn->tls_active && conn->ssl && tls_output_pending(conn);
}

ssize_t conn_send(usbip_conn *conn, const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    return transfer(
        conn, len, len, SO_SNDTIMEO,
        [conn, p](size_t done, size_t left) { return tls_write(conn, p + done, left); },
        [conn, p](size_t done, size_t left, int flags) {
            return send(conn->fd, p + done, left, MSG_NOSIGNAL | flags);
        },
        "send() failed");
}

void peer_text(int fd, char *out, size_t size) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    copy_text(out, size, "");
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return;
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<struct sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        snprintf(out, size, "%s:%d", host, port);
    } else if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        port = ntohs(a->sin6_port);
        // An IPv4 client of a dual-stack ("::") listener is shown as IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
            snprintf(out, size, "%s:%d", host, port);
        } else {
            inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
            snprintf(out, size, "[%s]:%d", host, port);
        }
    }
}

void keep_alive(int fd) {
    int one = 1;
    int idle = kKeepIdleS;
    int interval = kKeepIntervalS;
    int count = kKeepCount;
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

size_t line_take(char *buffer, int size, int *count, const char *chunk, size_t n, bool *done) {
    size_t used = 0;
    while (used < n && !*done) {
        char c = chunk[used++];
        if (c == '\n')
            *done = true;
        else if (c != '\r')
            buffer[(*count)++] = c;
        if (*count + 1 >= size) *done = true;
    }
    return used;
}

int read_line(int fd, char *buffer, int size, int timeout_seconds, int64_t deadline_ms) {
    if (!buffer || size < 1) return -1;
    const int byte_wait_ms = timeout_seconds < 0                ? -1
                             : timeout_seconds > INT_MAX / 1000 ? INT_MAX
                                                                : timeout_seconds * 1000;
    int count = 0;
    bool done = false;
    // The room test comes before each byte, so nothing is read once only
    // the terminator fits; the rest of a long line stays in the socket.
    while (!done && count + 1 < size) {
        // The per-byte wait, cut to what is left of the deadline: a peer
        // that trickles bytes cannot keep the line open past it.
        int wait_ms = byte_wait_ms;
        if (deadline_ms != 0) {
            const int64_t left = deadline_ms - now_ms();
            if (left <= 0) {
                buffer[0] = '\0';
                return -1;
            }
            if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
        }
        if (wait_fd(fd, POLLIN, wait_ms) <= 0) {
            buffer[0] = '\0';
            return -1;
        }
        // Look at what has arrived and take exactly the bytes of this line:
        // whatever follows the line feed belongs to the next reader. This
        // costs two calls per burst instead of two per byte.
        char chunk[512];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_PEEK);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            buffer[0] = '\0';
            return -1;
        }
        const ssize_t used = static_cast<ssize_t>(
            line_take(buffer, size, &count, chunk, static_cast<size_t>(n), &done));
        // The peeked bytes are queued, so this takes exactly `used` of them.
        for (ssize_t taken = 0; taken < used;) {
            ssize_t m = recv(fd, chunk, static_cast<size_t>(used - taken), 0);
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) {
                buffer[0] = '\0';
                return -1;
            }
            taken += m;
        }
    }
    buffer[count] = '\0';
    return count;
}

int conn_read_line(usbip_conn *conn, char *buffer, int size, int timeout_seconds) {
    const int n = read_line(conn->fd, buffer, size, timeout_seconds, conn->deadline_ms);
    if (n < 0 && usbip_conn_deadline_hit(conn)) conn_timeout_error(conn);
    return n;
}

extern "C" {

// ---- client timeout ----

USBIP_API int usbip_client_timeout_ms(void) { return g_client_timeout_ms.load(); }

USBIP_API void usbip_client_set_timeout_value(int ms) {
    g_client_timeout_ms.store(ms > 0 ? ms : kDefaultClientTimeoutMs);
}

USBIP_API int usbip_client_set_timeout(int ms) {
    usbip_client_set_timeout_value(ms);
    return g_client_timeout_ms.load();
}

// ---- connect and record state ----

USBIP_API int usbip_conn_connect(usbip_conn *conn, const char *host, int port) {
    return conn_connect_impl(conn, host, port, 0);
}

USBIP_API int usbip_conn_connect_deadline(usbip_conn *conn, const char *host, int port) {
    return conn_connect_impl(conn, host, port, 1);
}

USBIP_API void usbip_conn_set_phase(usbip_conn *conn, const char *phase) {
    if (!conn) return;
    copy_text(conn->phase, sizeof conn->phase, phase);
}

USBIP_API int64_t usbip_conn_remaining_ms(const usbip_conn *conn) {
    if (!conn || !has_deadline(conn)) return -1;
    return conn->deadline_ms - now_ms();
}

USBIP_API int usbip_conn_deadline_hit(const usbip_conn *conn) {
    return conn && has_deadline(conn) && now_ms() >= conn->deadline_ms ? 1 : 0;
}

USBIP_API void usbip_conn_restore_error(usbip_conn *conn) {
    if (conn && conn->timed_out) conn_timeout_error(conn);
}

// ---- whole-buffer I/O ----

namespace {

// The checks that both whole-buffer calls make before touching anything.
bool io_arguments_ok(const usbip_conn *conn, const void *buf, size_t len, const char *who) {
    if (!conn) {
        usbip_set_last_error("%s: null connection record", who);
        return false;
    }
    if (!buf && len > 0) {
        usbip_set_last_error("%s: null buffer", who);
        return false;
    }
    return true;
}

}  // namespace

USBIP_API int usbip_conn_send_all(usbip_conn *conn, const void *data, size_t len) {
    if (!io_arguments_ok(conn, data, len, "usbip_conn_send_all")) return -1;
    return conn_send(conn, data, len) < 0 ? -1 : 0;
}

USBIP_API int usbip_conn_recv_all(usbip_conn *conn, void *buf, size_t len) {
    if (!io_arguments_ok(conn, buf, len, "usbip_conn_recv_all")) return -1;
    return conn_recv(conn, buf, len, len) < 0 ? -1 : 0;
}

USBIP_API void usbip_conn_close(usbip_conn *conn) {
    if (!conn) return;
    if (conn->tls_active && conn->ssl) tls_end(conn);
    close_fd(conn->fd);
}

}  // extern "C"
