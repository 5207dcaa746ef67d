/*
 * Wraps IPv4 loopback TCP sockets for tests: it opens listening, full, refusing and reserving
 * sockets, connects clients to them and moves bytes within deadlines. A timed read computes one
 * absolute deadline on the mono_now_ms clock and hands it to wait_readable, so many short reads
 * share a single time budget. A descriptor of -1 marks a holder that is empty, released or failed,
 * and close_fd keeps that mark, so destructors also cope with a failed constructor. Port numbers
 * come from binding port 0 and asking getsockname which one the kernel chose.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "waits.h"

namespace {

sockaddr_in loopback_address(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// A blocking connect that a signal cut short goes on in the background:
// waits (within 5 s) for its outcome.
int finish_interrupted_connect(int fd) {
    // The socket turns writable when the connect ends, in success or in failure, so SO_ERROR is
    // needed to tell the two apart.
    pollfd p{fd, POLLOUT, 0};
    int r;
    while ((r = poll(&p, 1, 5000)) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (r <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    // Copied into errno so that connect_loopback_from reports this failure just as it reports one
    // from connect itself.
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

bool wait_readable(int fd, int64_t end) {
    for (;;) {
        // Computed again on each round, so an interrupted poll does not stretch the deadline. A
        // deadline already past becomes 0: poll then looks once without waiting, where a negative
        // value would wait forever.
        int64_t left = end - mono_now_ms();
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

void sock::reset() { close_fd(fd); }

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

tcp_pair::tcp_pair() {
    // The kernel completes the handshake into the listener's queue, so one thread can connect
    // first and accept afterwards. The listener closes when the constructor ends; the accepted
    // connection lives on.
    tcp_listener l;
    a = connect_loopback(l.port);
    b = l.accept_one();
}

tcp_pair::~tcp_pair() {
    close_fd(a);
    close_fd(b);
}

int tcp_pair::release_a() {
    int fd = a;
    a = -1;
    return fd;
}

int tcp_pair::release_b() {
    int fd = b;
    b = -1;
    return fd;
}

tcp_listener::tcp_listener(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback_address(0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        fd = -1;
        return;
    }
    socklen_t len = sizeof sa;
    // Overwrites sa, which went in with port 0, with the address the kernel actually bound.
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
}

tcp_listener::~tcp_listener() { close_fd(fd); }

int tcp_listener::accept_one(int timeout_ms) {
    if (!wait_readable(fd, mono_now_ms() + timeout_ms)) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

unanswering_listener::unanswering_listener() {
    // Adds one non-blocking connect at a time until one is still not writable after 300 ms, the
    // sign that the queue is full. The fillers stay open until the destructor, because closing
    // them could make room again.
    for (int i = 0; i < 64 && !pending; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback_address(listener.port);
        (void)connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        fillers.push_back(s);
        pollfd p{s, POLLOUT, 0};
        pending = poll(&p, 1, 300) == 0;
    }
}

unanswering_listener::~unanswering_listener() {
    for (int s : fillers) close(s);
}

refusing_port::refusing_port() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback_address(0);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return;
    port = ntohs(sa.sin_port);
}

refusing_port::~refusing_port() { close_fd(fd); }

int free_port() {
    // The port is read before the listener's destructor frees it; 0 means that the bind or listen
    // failed.
    tcp_listener l;
    return l.port;
}

port_reservation::port_reservation() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;  // every address, as the services' default listen
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        close_fd(fd);
        return;
    }
    port = ntohs(sa.sin_port);
}

port_reservation::~port_reservation() { close_fd(fd); }

int connect_loopback(int port) { return connect_loopback_from(port, nullptr); }

std::string flood_source(int i) { return loopback_source(i / 32); }

int connect_loopback_from(int port, const char *source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source) {
        // The port is left to the connect, and a listener of another test
        // may still bind it meanwhile (as any ephemeral port): thousands of
        // sourced clients must not make a relay or server restart on its
        // port fail.
        int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        (void)setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            // Saved because close may change errno, and the caller is promised the bind's error.
            const int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    sockaddr_in sa = loopback_address(port);
    int r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    // The interrupted connect is still under way, so its outcome is awaited; calling connect again
    // would report EALREADY.
    if (r != 0 && errno == EINTR) r = finish_interrupted_connect(fd);
    if (r != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    // Small writes go out at once instead of waiting for earlier ones to be acknowledged.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string loopback_source(int i) {
    // 253 addresses per /24 from .2, then 254 from .1 in each next one.
    int n = i + 1;
    const int third = n / 254;
    const int fourth = n % 254 + 1;
    return "127." + std::to_string(third / 256) + "." + std::to_string(third % 256) + "." +
           std::to_string(fourth);
}

bool write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        // The kernel may take only part of the data, so the loop advances by n. MSG_NOSIGNAL turns
        // a broken connection into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool write_str(int fd, const std::string &s) { return write_all(fd, s.data(), s.size()); }

std::vector<uint8_t> read_exact(int fd, size_t len, int timeout_ms) {
    std::vector<uint8_t> out;
    int64_t end = mono_now_ms() + timeout_ms;
    uint8_t buf[65536];
    while (out.size() < len) {
        if (!wait_readable(fd, end)) break;
        // Asking for no more than what is missing leaves later bytes in the socket for the next
        // reader.
        size_t want = len - out.size();
        ssize_t n = recv(fd, buf, want < sizeof buf ? want : sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::vector<uint8_t> read_until_close(int fd, int timeout_ms) {
    // This length is out of reach, so the end of stream, an error or the deadline ends the read.
    return read_exact(fd, SIZE_MAX, timeout_ms);
}

std::string read_line_raw(int fd, int timeout_ms) {
    std::string s;
    int64_t end = mono_now_ms() + timeout_ms;
    for (;;) {
        char c;
        // Tries before it waits, so a line that is already buffered is read without a poll per
        // byte.
        ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_readable(fd, end)) return "";
            continue;
        }
        if (n <= 0) return s;
        s.push_back(c);
        if (c == '\n') return s;
    }
}

bool wait_closed(int fd, int timeout_ms) {
    int64_t end = mono_now_ms() + timeout_ms;
    char buf[4096];
    for (;;) {
        if (!wait_readable(fd, end)) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        // A reset counts as closed too, an interrupted read goes round again, and another error
        // gives false.
        if (n < 0 && errno != EINTR) return errno == ECONNRESET;
    }
}

void reset_close(int fd) {
    vanish(fd, true);
    close(fd);
}

void close_or_reset(int fd, bool reset) {
    if (reset) {
        reset_close(fd);
    } else {
        close(fd);
    }
}

void vanish(int fd, bool reset) {
    if (reset) {
        // Lingering switched on with 0 seconds makes the later close drop unsent data and send a
        // reset instead of an orderly end of stream.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
        shutdown(fd, SHUT_WR);
    }
}

bool writable_now(int fd) {
    pollfd p{fd, POLLOUT, 0};
    // A broken socket counts as writable as well, since poll reports an error as an event.
    return poll(&p, 1, 0) == 1;
}

void write_until_refused(int fd) {
    const std::vector<uint8_t> junk(1 << 20, 'j');
    for (int i = 0; i < 256 && write_all(fd, junk.data(), junk.size()); i++) {
    }
}

int send_until_refused(usbip_conn *c) {
    const std::vector<char> chunk(65536, 'x');
    int rc = 0;
    for (int i = 0; i < 100 && rc == 0; i++) {
        rc = usbip_conn_send_all(c, chunk.data(), chunk.size());
        // The first write to a vanished peer usually succeeds locally; the pause lets the peer's
        // reset arrive so that a later write fails.
        if (rc == 0) sleep_ms(10);
    }
    return rc;
}

usbip_conn conn_over(int fd) {
    usbip_conn c;
    memset(&c, 0, sizeof c);
    c.fd = fd;
    return c;
}

int open_fd_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}
