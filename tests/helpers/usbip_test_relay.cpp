// A relay in a process of its own, for tests that hold more sockets than one
// process may open (the relay's ends and the peers' ends of thousands of
// registrations).
//   usbip_test_relay [NAME=VALUE...] [descriptors=N]
// Sets each relay limit NAME to VALUE, raises its descriptor limit to the
// hard limit (or, once started, lowers it to N, for a relay that runs out of
// descriptors), starts the relay on a free port and prints "PORT <n>" (or
// "ERROR <reason>" and exits 1); stops on end of input.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "process_stats.h"
#include "server_env.h"
#include "usbip.h"

int main(int argc, char **argv) {
    // Initialised, so that the clean-up at the end waits for the relay's loop.
    if (usbip_init() != 0) {
        printf("ERROR %s\n", usbip_last_error());
        return 1;
    }
    rlim_t descriptors = 0;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (arg.rfind("descriptors=", 0) == 0) {
            descriptors = strtoul(arg.c_str() + eq + 1, nullptr, 10);
            continue;
        }
        if (eq == std::string::npos ||
            usbip_relay_set_limit(arg.substr(0, eq).c_str(), atoi(arg.c_str() + eq + 1)) != 0) {
            printf("ERROR %s: %s\n", argv[i], usbip_last_error());
            return 1;
        }
    }
    (void)raise_fd_limit(0);
    const int port = start_relay();
    if (port < 0) {
        printf("ERROR %s\n", usbip_last_error());
        return 1;
    }
    rlimit lim{};
    if (descriptors > 0 && (getrlimit(RLIMIT_NOFILE, &lim) != 0 ||
                            (lim.rlim_cur = descriptors, setrlimit(RLIMIT_NOFILE, &lim) != 0))) {
        printf("ERROR descriptors=%lu: %s\n", static_cast<unsigned long>(descriptors),
               strerror(errno));
        return 1;
    }
    printf("PORT %d\n", port);
    fflush(stdout);
    char buf[256];
    for (;;) {
        const ssize_t n = read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    usbip_cleanup();
    return 0;
}
