// What the test process holds, read from /proc/self, and the descriptor
// limit raised for tests that need many descriptors.
#pragma once

#include <vector>

// The Threads: line of /proc/self/status; -1 when it cannot be read.
int thread_count();

// The VmRSS: line of /proc/self/status in KiB; -1 when it cannot be read.
long resident_kib();

// Raises the soft RLIMIT_NOFILE to the hard limit. True when the soft limit
// is then at least `at_least`.
bool raise_fd_limit(long at_least);

// Occupies every free descriptor below `below`, so that every descriptor
// opened afterwards is numbered `below` or more; closes them when it goes.
struct low_fd_filler {
    std::vector<int> fds;
    int below;
    explicit low_fd_filler(int below);
    // Occupies again what other code (libusb, umockdev) closed meanwhile.
    void refill();
    ~low_fd_filler();
    low_fd_filler(const low_fd_filler &) = delete;
    low_fd_filler &operator=(const low_fd_filler &) = delete;
};

// The lowest descriptor number that is free now.
int lowest_free_fd();
