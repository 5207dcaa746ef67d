// The core's commons: the per-thread last-error text and the small helpers
// every module shares (clock, the one poll-based socket wait, strong random
// bytes, fixed-width text copies, lazily allocated per-thread buffers,
// detached threads). Start-up and shut-down, which know every module, live
// above the modules in src/library.cpp.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "internal.h"

namespace {

// 1,024 bytes per thread, zero at thread start: small enough to be static.
thread_local char t_last_error[1024];

}  // namespace

extern "C" {

USBIP_API void usbip_set_last_error(const char *fmt, ...) {
    if (!fmt) {
        // Still a failure being reported: say what went wrong with it.
        copy_text(t_last_error, sizeof t_last_error, "usbip_set_last_error: null format");
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_last_error, sizeof t_last_error, fmt, ap);
    va_end(ap);
    t_last_error[sizeof t_last_error - 1] = '\0';
}

USBIP_API const char *usbip_last_error(void) { return t_last_error; }

USBIP_API int usbip_protocol_version(void) { return 0x0111; }

}  // extern "C"

void clear_last_error() { t_last_error[0] = '\0'; }

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int socket_wait(struct pollfd *fds, nfds_t count, int timeout_ms) {
    const int64_t end = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            int64_t left = end - now_ms();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int r = poll(fds, count, wait);
        if (r >= 0) return r;
        if (errno != EINTR) return -1;
    }
}

int wait_fd(int fd, short events, int timeout_ms) {
    struct pollfd p = {fd, events, 0};
    int r = socket_wait(&p, 1, timeout_ms);
    if (r <= 0) return r;
    // POLLNVAL means the descriptor is not open: a failure, not readiness.
    if (p.revents & POLLNVAL) return -1;
    return 1;
}

int random_bytes(void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

bool valid_port(int port) { return port >= 1 && port <= 65535; }

void copy_text(char *dst, size_t width, const char *src) {
    if (width == 0) return;
    if (!src) src = "";
    size_t n = strnlen(src, width - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

char *thread_buffer(std::unique_ptr<char[]> &slot, size_t size) {
    if (!slot) slot.reset(new (std::nothrow) char[size]());
    return slot.get();
}

bool spawn_detached(void *(*fn)(void *), void *arg, size_t stack_size) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size) (void)pthread_attr_setstacksize(&attr, stack_size);
    pthread_t t;
    int rc = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

int named_limit_set(named_limit *limits, size_t count, const char *who, const char *name,
                    int value) {
    for (size_t i = 0; name && i < count; i++) {
        named_limit &l = limits[i];
        if (strcmp(l.name, name) != 0) continue;
        if (value > l.high || (value > 0 && value < l.low)) {
            usbip_set_last_error("The %s limit %s is at %s %d (0 or less: its default, %d), not %d",
                                 who, l.name, value > l.high ? "most" : "least",
                                 value > l.high ? l.high : l.low, l.fallback, value);
            return -1;
        }
        l.value = value > 0 ? value : l.fallback;
        return 0;
    }
    usbip_set_last_error("No %s limit is called \"%.64s\"", who, name ? name : "(null)");
    return -1;
}
