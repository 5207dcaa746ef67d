/*
 * Reads the process's thread and memory figures from procfs, lifts its descriptor limit and
 * controls which descriptor numbers are free. The filler keeps the duplicates it makes in a list,
 * so refill can be called again and the destructor can release them all.
 */
#include "process_stats.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The number on one "Name:   value" line of /proc/self/status.
long status_field(const char *name) {
    FILE *f = fopen("/proc/self/status", "re");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = strlen(name);
    while (fgets(line, sizeof line, f)) {
        // The colon check demands the whole field name, not just a prefix. strtol then skips the
        // blanks and stops before the unit, so "VmRSS:   5120 kB" gives 5120.
        if (strncmp(line, name, n) == 0 && line[n] == ':') {
            value = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

}  // namespace

int thread_count() { return static_cast<int>(status_field("Threads")); }

long resident_kib() { return status_field("VmRSS"); }

bool raise_fd_limit(long at_least) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &lim);
        (void)getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur >= static_cast<rlim_t>(at_least);
}

low_fd_filler::low_fd_filler(int below_) : below(below_) { refill(); }

// Duplicates of one event descriptor: umockdev's preload keeps a small table
// of what is opened under /dev, so /dev/null would overflow it.
void low_fd_filler::refill() {
    if (fds.empty()) {
        int first = eventfd(0, EFD_CLOEXEC);
        if (first < 0) return;
        fds.push_back(first);
        // Even a descriptor already at or past the bound is kept, because later refills duplicate
        // it.
        if (first >= below) return;
    }
    for (;;) {
        // With a minimum of 0 this takes the lowest free number, so the first result at or past
        // the bound shows that no gap was left under it.
        int fd = fcntl(fds.front(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return;
        if (fd >= below) {
            close(fd);
            return;
        }
        fds.push_back(fd);
    }
}

low_fd_filler::~low_fd_filler() {
    for (int fd : fds) close(fd);
}

int lowest_free_fd() {
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd;
}
