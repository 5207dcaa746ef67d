// The pump between two streams: a USB/IP URB stream carried by TLS (or by
// anything else the library translates) on one side and a plain socket on the
// other. One thread per pump drives both directions without blocking on
// either, so that a full buffer one way never stalls the other way, and a
// TLS record is only ever touched from that thread.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>

#include "client_internal.h"
#include "internal.h"
#include "transport.h"

namespace {

// Bytes held per direction: room for many 16 KiB URBs in flight.
constexpr size_t kPumpBuffer = 512 * 1024;

std::atomic<int> g_pump_threads{0};

// One direction: bytes read from one side, waiting to be written to the other.
struct pump_dir {
    std::unique_ptr<unsigned char[]> buf;
    size_t start = 0, end = 0;
    bool pending() const { return end > start; }
    bool room() const { return end < kPumpBuffer; }
};

void make_nonblocking(usbip_conn *c) {
    c->deadline_ms = 0;
    int flags = fcntl(c->fd, F_GETFL);
    if (flags >= 0) (void)fcntl(c->fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes what `to` takes of the bytes waiting in `d`, and with none waiting
// pushes what its transport still keeps: the count, 0 when it takes nothing
// now, -1 when the side has ended.
ssize_t write_some(usbip_conn *to, pump_dir &d) {
    struct iovec iov = {d.buf.get() + d.start, d.end - d.start};
    return conn_write_some(to, &iov, d.pending() ? 1 : 0);
}

// Moves what it can from `from` through `d` to `to` without waiting. false
// when a side has ended (`*ended` names it).
bool step(usbip_conn *from, usbip_conn *to, pump_dir &d, usbip_conn **ended, bool *moved) {
    for (;;) {
        bool again = false;
        if (d.pending() || conn_output_pending(to)) {
            ssize_t n = write_some(to, d);
            if (n < 0) {
                *ended = to;
                return false;
            }
            if (n > 0) {
                d.start += static_cast<size_t>(n);
                if (d.start == d.end) d.start = d.end = 0;
                again = *moved = true;
            }
        }
        // Room is made at the front once the back is reached.
        if (!d.room() && d.start > 0) {
            memmove(d.buf.get(), d.buf.get() + d.start, d.end - d.start);
            d.end -= d.start;
            d.start = 0;
        }
        if (d.room()) {
            ssize_t n = conn_read_some(from, d.buf.get() + d.end, kPumpBuffer - d.end);
            if (n < 0) {
                *ended = from;
                return false;
            }
            if (n > 0) {
                d.end += static_cast<size_t>(n);
                again = *moved = true;
            }
        }
        if (!again) return true;
    }
}

// True once the owner asked the pump to stop. A stop may shut the sockets
// down too, and a side that ends so has not ended by itself.
bool stop_asked(int stop_fd) { return stop_fd >= 0 && wait_fd(stop_fd, POLLIN, 0) == 1; }

struct pump_thread_args {
    usbip_conn remote;
    int local_fd;
};

void *pump_thread_fn(void *arg) {
    std::unique_ptr<pump_thread_args> a(static_cast<pump_thread_args *>(arg));
    usbip_conn local;
    memset(&local, 0, sizeof local);
    local.fd = a->local_fd;
    (void)pump_streams(&a->remote, &local, -1);
    // A reset or a failed read may leave TLS without a close notification
    // to send; the close is made without waiting all the same.
    usbip_conn_close(&a->remote);
    usbip_conn_close(&local);
    g_pump_threads.fetch_sub(1);
    return nullptr;
}

}  // namespace

pump_end pump_streams(usbip_conn *first, usbip_conn *second, int stop_fd) {
    pump_dir up, down;  // first -> second, second -> first
    up.buf.reset(new (std::nothrow) unsigned char[kPumpBuffer]);
    down.buf.reset(new (std::nothrow) unsigned char[kPumpBuffer]);
    if (!up.buf || !down.buf) {
        usbip_set_last_error("Out of memory for a stream pump");
        return pump_end::first;
    }
    make_nonblocking(first);
    make_nonblocking(second);
    bool hung_up[2] = {false, false};
    for (;;) {
        usbip_conn *ended = nullptr;
        bool moved = false;
        if (!step(first, second, up, &ended, &moved) || !step(second, first, down, &ended, &moved))
            return stop_asked(stop_fd) ? pump_end::stopped
                   : ended == first    ? pump_end::first
                                       : pump_end::second;
        // A side that hung up while its buffer was full, and gave nothing
        // since, has ended: waiting for room would only spin.
        if (!moved && (hung_up[0] || hung_up[1]))
            return stop_asked(stop_fd) ? pump_end::stopped
                   : hung_up[0]        ? pump_end::first
                                       : pump_end::second;
        // Nothing moves without waiting: sleep until a side can take or give
        // more. A read is asked for only where there is room for it, so a
        // slow reader holds back its writer instead of growing a buffer.
        struct pollfd p[3];
        const bool out_first = down.pending() || conn_output_pending(first);
        const bool out_second = up.pending() || conn_output_pending(second);
        p[0] = {first->fd, static_cast<short>((up.room() ? POLLIN : 0) | (out_first ? POLLOUT : 0)),
                0};
        p[1] = {second->fd,
                static_cast<short>((down.room() ? POLLIN : 0) | (out_second ? POLLOUT : 0)), 0};
        p[2] = {stop_fd, POLLIN, 0};
        const nfds_t n = stop_fd >= 0 ? 3 : 2;
        if (socket_wait(p, n, -1) < 0) return pump_end::first;
        if (n == 3 && p[2].revents) return pump_end::stopped;
        for (int i = 0; i < 2; i++) {
            if (p[i].revents & (POLLERR | POLLNVAL))
                return i == 0 ? pump_end::first : pump_end::second;
            hung_up[i] = (p[i].revents & POLLHUP) != 0;
        }
    }
}

int pump_detached(usbip_conn *remote) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        usbip_set_last_error("socketpair() failed");
        usbip_conn_close(remote);
        return -1;
    }
    auto *args = new (std::nothrow) pump_thread_args{*remote, sv[1]};
    // The thread owns the record from here on.
    if (args) {
        memset(remote, 0, sizeof *remote);
        remote->fd = -1;
    }
    g_pump_threads.fetch_add(1);
    if (!args || !spawn_detached(pump_thread_fn, args)) {
        g_pump_threads.fetch_sub(1);
        if (args) {
            usbip_conn_close(&args->remote);
            delete args;
        } else {
            usbip_conn_close(remote);
        }
        close(sv[0]);
        close(sv[1]);
        usbip_set_last_error("Failed to start the stream pump thread");
        return -1;
    }
    return sv[0];
}

int pump_thread_count() { return g_pump_threads.load(); }

namespace {

bool stream_socket(int fd, const char *which) {
    int type = 0;
    socklen_t len = sizeof type;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        usbip_set_last_error(
            "usbip_stream_join: %s (%d) is %s", which, fd,
            fd >= 0 && errno == ENOTSOCK ? "not a socket" : "not an open descriptor");
        return false;
    }
    if (type != SOCK_STREAM) {
        usbip_set_last_error("usbip_stream_join: %s (%d) is not a stream socket", which, fd);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

USBIP_API int usbip_stream_join(int a, int b, int stop_fd) {
    // Checked first: a closed descriptor would otherwise look like a side
    // that ended at once, and another kind could never be copied.
    if (!stream_socket(a, "a") || !stream_socket(b, "b")) return -1;
    if (stop_fd >= 0 && fcntl(stop_fd, F_GETFD) < 0) {
        usbip_set_last_error("usbip_stream_join: stop_fd %d is not open", stop_fd);
        return -1;
    }
    usbip_conn first, second;
    memset(&first, 0, sizeof first);
    memset(&second, 0, sizeof second);
    first.fd = a;
    second.fd = b;
    switch (pump_streams(&first, &second, stop_fd)) {
        case pump_end::first: return 1;
        case pump_end::second: return 2;
        case pump_end::stopped: break;
    }
    return 0;
}

}  // extern "C"
