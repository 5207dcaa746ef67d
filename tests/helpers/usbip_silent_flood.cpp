// Many silent clients in a process of their own, for tests of a service's
// connection caps that need more descriptors than one process may hold with
// both ends of every connection.
//   usbip_silent_flood PORT COUNT
// Opens COUNT connections to 127.0.0.1:PORT, 32 from each source address
// (127.0.0.2 on), that never send a byte; prints "READY <connected>". Then for
// every line "closed" on its input prints "CLOSED <n> FIRST <0|1>": how many
// the service has closed so far and whether the first is among them. Ends
// (closing them all) at the end of its input.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "process_stats.h"
#include "sockets.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
        return 2;
    }
    const int port = atoi(argv[1]), count = atoi(argv[2]);
    (void)raise_fd_limit(count + 64);
    std::vector<sock> held;
    for (int i = 0; i < count; i++) {
        const int fd = connect_loopback_from(port, flood_source(i).c_str());
        if (fd < 0) break;
        held.emplace_back(fd);
    }
    printf("READY %zu\n", held.size());
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "closed", 6) != 0) continue;
        std::vector<pollfd> p(held.size());
        for (size_t i = 0; i < held.size(); i++) p[i] = pollfd{held[i].fd, POLLIN, 0};
        (void)poll(p.data(), p.size(), 0);
        // A closed one is readable with nothing to read (or an error).
        int closed = 0;
        bool first = false;
        for (size_t i = 0; i < p.size(); i++) {
            char b;
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (recv(held[i].fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) > 0) continue;
            closed++;
            if (i == 0) first = true;
        }
        printf("CLOSED %d FIRST %d\n", closed, first ? 1 : 0);
        fflush(stdout);
    }
    return 0;
}
