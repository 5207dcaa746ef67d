// A sharing server with traffic on, in a process of its own, serving the
// model device that moves data (bus id 1-1), for command-line tests that
// drive URBs. Run it with umockdev's preload.
//   usbip_model_server PORT PASSWORD TLS
// PASSWORD "" means none; TLS is 0 or 1. Prints "READY" once it listens
// ("READY <port>" for PORT 0, the kernel's choice), or "ERROR <reason>" and
// exits 1; it stops on SIGTERM.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <vector>

#include "fake_usb.h"
#include "traffic_env.h"
#include "usb_model.h"
#include "usbip.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PORT PASSWORD TLS\n", argv[0]);
        return 2;
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int sfd = signalfd(-1, &term, SFD_CLOEXEC);

    fake_usb_bus bus(std::vector<fake_device>{});
    usb_model_ptr model(usb_model_plug_default(bus));
    if (!model || usbip_init() != 0) {
        printf("ERROR %s\n", model ? usbip_last_error() : "the model device could not be plugged");
        return 1;
    }
    usbip_server_set_traffic(1);
    if (usbip_server_share("1-1") != 0 ||
        usbip_server_start(atoi(argv[1]), argv[2], atoi(argv[3])) != 0) {
        printf("ERROR %s\n", usbip_last_error());
        usbip_cleanup();
        return 1;
    }
    if (atoi(argv[1]) == 0)
        printf("READY %d\n", usbip_server_port());
    else
        printf("READY\n");
    fflush(stdout);

    pollfd p = {sfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    usbip_cleanup();
    return 0;
}
