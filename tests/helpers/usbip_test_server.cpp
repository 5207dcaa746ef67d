// A sharing server in a process of its own, for tests where two instances of
// the library talk. Fake USB devices 1-1 .. 1-8.
//   usbip_test_server PORT PASSWORD TLS [BUSID...]
// PASSWORD "" means none; TLS is 0 or 1. Prints "READY" once it listens
// ("READY <port>" for PORT 0, the kernel's choice), or "ERROR <reason>" and
// exits 1; it stops on end of input or SIGTERM.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "fake_usb.h"
#include "usbip.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s PORT PASSWORD TLS [BUSID...]\n", argv[0]);
        return 2;
    }
    // Blocked before any thread exists, so that only the signalfd sees it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int sfd = signalfd(-1, &term, SFD_CLOEXEC);

    fake_usb_bus bus(numbered_devices(8));
    if (usbip_init() != 0 || usbip_server_start(atoi(argv[1]), argv[2], atoi(argv[3])) != 0) {
        printf("ERROR %s\n", usbip_last_error());
        return 1;
    }
    for (int i = 4; i < argc; i++) {
        if (usbip_server_share(argv[i]) != 0) {
            printf("ERROR %s\n", usbip_last_error());
            usbip_cleanup();
            return 1;
        }
    }
    if (atoi(argv[1]) == 0)
        printf("READY %d\n", usbip_server_port());
    else
        printf("READY\n");
    fflush(stdout);

    pollfd fds[2] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[0].revents) {
            char buf[256];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0 && !(n < 0 && errno == EINTR)) break;
        }
    }
    usbip_cleanup();
    return 0;
}
