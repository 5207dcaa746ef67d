// Helpers the benchmarks share: the clock, summaries of timed samples, and
// the fake bus with its shared rows. Sockets, raw relay peers and starting
// the server or the relay come from tests/support.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fake_usb.h"

// Seconds on the steady clock.
double now_seconds();

// True when the first argument is --quick.
bool quick_run(int argc, char **argv);

// Order statistics of a sample set; all zero when it is empty.
struct summary {
    double median = 0, p99 = 0, mean = 0, max = 0;
};
summary summarise(std::vector<double> v);

// The loopback address that client `i` of a benchmark's many connects from:
// kClientsPerSource clients to each of 127.0.0.2, 127.0.0.3, ..., so that no
// address holds more connections at once than a per-address cap of the
// server or the relay (64) lets through. Half of it: a client that connects
// again at once may still be counted for its last connection, which the
// server is closing (a TLS one takes a while).
constexpr int kClientsPerSource = 25;
const char *client_source(int i);

// The library initialised over a fake bus of n numbered devices (1-1 .. 1-n);
// null, with the reason on stderr after `who`, when either fails.
std::unique_ptr<fake_usb_bus> bus_and_init(int n, const char *who);

// Shares 1-1 .. 1-n; false, with the reason on stderr after `who`, at the
// first refusal.
bool share_numbered(int n, const char *who);
