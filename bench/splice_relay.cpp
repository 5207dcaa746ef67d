#include "splice_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

double splice_direction(int in, int out) {
    const double t0 = thread_cpu_seconds();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 0;
    (void)fcntl(p[1], F_SETPIPE_SZ, kAnchorPipeBytes);
    for (;;) {
        ssize_t n = splice(in, nullptr, p[1], nullptr, kAnchorPipeBytes, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        while (n > 0) {
            ssize_t m = splice(p[0], nullptr, out, nullptr, static_cast<size_t>(n), SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) break;
            n -= m;
        }
        if (n > 0) break;
    }
    shutdown(out, SHUT_WR);
    close(p[0]);
    close(p[1]);
    return thread_cpu_seconds() - t0;
}
