/*
 * Relays one direction inside the kernel: splice() needs a pipe at one end, so each round fills a
 * pipe from one descriptor and drains it into the other.
 */
#include "splice_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

void splice_direction(int in, int out) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    (void)fcntl(p[1], F_SETPIPE_SZ, kAnchorPipeBytes);
    for (;;) {
        ssize_t n = splice(in, nullptr, p[1], nullptr, kAnchorPipeBytes, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A splice may move less than was asked, so n counts what still sits in the pipe.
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
}
