// The device-list query through a relay by pairing code, beside the direct
// query against the same sharing server in the same run: a relay and a
// server sharing 8 fake devices (password on, no TLS) in this one process,
// the server registered with the relay, then N sequential queries of each
// kind, interleaved so that both see the same machine load. Reports median
// and p99 latency of each and their ratios; and, to show where the
// difference goes, the pairing alone (a bare client's CONNECT until its
// "OK\n", the library's server attaching) and a bare loopback connect (a
// query by code opens two more connections than a direct one).
//
//   code_bench [--quick]
//
// Fake USB devices come through umockdev, so it needs
// LD_PRELOAD=libumockdev-preload.so.0 (scripts/bench sets it).
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "relay_peer.h"
#include "server_env.h"
#include "sockets.h"
#include "usbip.h"

namespace {

constexpr const char *kPassword = "bench";
constexpr int kShared = 8;
constexpr int kWarmup = 20;

// One loopback connect until the listener holds the accepted socket, then
// both closed: what each extra connection of a query by code costs at least.
std::vector<double> bare_connects(int n) {
    tcp_listener listener(64);
    std::vector<double> us;
    if (listener.fd < 0) return us;
    for (int i = 0; i < n + kWarmup; i++) {
        const double t0 = now_seconds();
        int fd = connect_loopback(listener.port);
        if (fd < 0) break;
        // A plain accept, not accept_one: its extra poll would be timed too.
        int afd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        const double t1 = now_seconds();
        close(fd);
        if (afd >= 0) close(afd);
        if (i >= kWarmup) us.push_back((t1 - t0) * 1e6);
    }
    return us;
}

}  // namespace

int main(int argc, char **argv) {
    const int n = quick_run(argc, argv) ? 100 : 500;

    const auto bus = bus_and_init(kShared, "code_bench: ");
    if (!bus || !share_numbered(kShared, "code_bench: ")) return 1;
    const int server_port = start_server(kPassword, 0);
    const int relay_port = start_relay();
    if (server_port < 0 || relay_port < 0) {
        fprintf(stderr, "code_bench: start failed: %s\n", usbip_last_error());
        return 1;
    }
    const char *registered = usbip_server_register_relay("127.0.0.1", relay_port, kPassword);
    if (!registered) {
        fprintf(stderr, "code_bench: registration failed: %s\n", usbip_last_error());
        return 1;
    }
    const std::string code = registered;

    // Both kinds must return the same list, or the comparison means nothing.
    auto direct = [&] {
        const char *j = usbip_client_list_remote("127.0.0.1", server_port, kPassword, 0);
        return j ? std::string(j) : std::string();
    };
    auto by_code = [&] {
        const char *j = usbip_client_list_by_code("127.0.0.1", relay_port, code.c_str(), kPassword);
        return j ? std::string(j) : std::string();
    };
    const std::string expected = direct();
    const std::string through_relay = by_code();
    if (expected.empty() || through_relay != expected) {
        fprintf(stderr, "code_bench: lists differ or failed: %s\n", usbip_last_error());
        return 1;
    }
    for (int i = 0; i < kWarmup; i++) {
        (void)direct();
        (void)by_code();
    }

    // Closing right after ends the bridge; the server's handler sees the end.
    auto pairing = [&] {
        const int fd = connect_by_code(relay_port, code);
        if (fd < 0) return std::string();
        close(fd);
        return expected;
    };
    for (int i = 0; i < kWarmup; i++) (void)pairing();

    std::vector<double> direct_us, code_us, pairing_us;
    int failed = 0;
    auto timed = [&](auto query, std::vector<double> &out) {
        const double t0 = now_seconds();
        const bool ok = query() == expected;
        out.push_back((now_seconds() - t0) * 1e6);
        if (!ok) {
            failed++;
            fprintf(stderr, "code_bench: query failed: %s\n", usbip_last_error());
        }
    };
    // Rotating which kind goes first keeps none from always following
    // another's closing connections.
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < 3; k++) {
            switch ((i + k) % 3) {
                case 0: timed(direct, direct_us); break;
                case 1: timed(by_code, code_us); break;
                default: timed(pairing, pairing_us); break;
            }
        }
    }
    usbip_server_stop();
    usbip_relay_stop();
    usbip_cleanup();

    const summary d = summarise(direct_us), c = summarise(code_us), p = summarise(pairing_us);
    const std::vector<double> connects = bare_connects(n);
    printf(
        "device-list query, %d shared devices, password on, no TLS, loopback, %d of each "
        "(interleaved):\n",
        kShared, n);
    printf("  direct          median %6.0f us  p99 %6.0f us  mean %6.0f us  max %6.0f us\n",
           d.median, d.p99, d.mean, d.max);
    printf("  by code (relay) median %6.0f us  p99 %6.0f us  mean %6.0f us  max %6.0f us\n",
           c.median, c.p99, c.mean, c.max);
    printf("  ratio by code / direct: median %.2f, p99 %.2f (median difference %.0f us)\n",
           c.median / d.median, c.p99 / d.p99, c.median - d.median);
    printf(
        "  where it goes: pairing alone (CONNECT to \"OK\\n\") median %.0f us, p99 %.0f us;\n"
        "    the rest, the conversation through the bridge, %.0f us more than direct (medians)\n",
        p.median, p.p99, c.median - p.median - d.median);
    if (!connects.empty()) {
        const summary b = summarise(connects);
        printf("  for scale, one bare loopback connect+accept: median %.0f us, p99 %.0f us\n",
               b.median, b.p99);
    }
    if (failed) printf("  %d queries failed\n", failed);
    return failed ? 1 : 0;
}
