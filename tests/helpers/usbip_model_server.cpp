// A sharing server with traffic on, in a process of its own, serving the
// model device that moves data (bus id 1-1), for command-line tests that
// drive URBs. Run it with umockdev's preload.
//   usbip_model_server PORT PASSWORD TLS [inherited]
// PASSWORD "" means none; TLS is 0 or 1. With "inherited" it plugs no device
// of its own but serves the one its parent's fake bus holds (the bus and the
// model's answers come through umockdev's environment), so that the device
// outlives the server. Prints "READY" once it listens (or "ERROR <reason>"
// and exits 1), and stops on SIGTERM.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "fake_usb.h"
#include "traffic_env.h"
#include "usb_model.h"
#include "usbip.h"

int main(int argc, char **argv) {
    const bool inherited = argc == 5 && strcmp(argv[4], "inherited") == 0;
    if (argc != 4 && !inherited) {
        fprintf(stderr, "usage: %s PORT PASSWORD TLS [inherited]\n", argv[0]);
        return 2;
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int sfd = signalfd(-1, &term, SFD_CLOEXEC);

    std::unique_ptr<fake_usb_bus> bus;
    usb_model_ptr model;
    if (!inherited) {
        bus = std::make_unique<fake_usb_bus>(std::vector<fake_device>{});
        model.reset(usb_model_plug_default(*bus));
    }
    if ((!inherited && !model) || usbip_init() != 0) {
        printf("ERROR %s\n",
               inherited || model ? usbip_last_error() : "the model device could not be plugged");
        return 1;
    }
    usbip_server_set_traffic(1);
    if (usbip_server_share("1-1") != 0 ||
        usbip_server_start(atoi(argv[1]), argv[2], atoi(argv[3])) != 0) {
        printf("ERROR %s\n", usbip_last_error());
        usbip_cleanup();
        return 1;
    }
    printf("READY\n");
    fflush(stdout);

    pollfd p = {sfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    usbip_cleanup();
    return 0;
}
