// The device-list query through a relay by pairing code, beside the direct
// query against the same sharing server in the same run: a relay and a
// server sharing 8 fake devices (password on, no TLS) in this one process,
// the server registered with the relay, then N sequential queries of each
// kind, interleaved so that both see the same machine load. Reports median
// and p99 latency of each and their ratios; and, to show where the
// difference goes, the pairing alone (a bare client's CONNECT until its
// "OK\n", the library's server attaching) and a bare loopback connect (a
// query by code opens two more connections than a direct one). Beside them,
// in the same interleaving, the floor (bench/floor.h) queries its own
// server directly and by code through its own minimal relay, and through
// the library's relay: what a query by code costs over a direct one at the
// least, and the relay's share of the library's figure.
//
//   code_bench [--quick]
//
// Fake USB devices come through umockdev, so it needs
// LD_PRELOAD=libumockdev-preload.so.0 (scripts/bench sets it).
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "floor.h"
#include "relay_peer.h"
#include "server_env.h"
#include "server_internal.h"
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

// One byte there and back between two threads over a loopback connection:
// what each further leg of a conversation costs at least on this machine (a
// relay's bridge puts one more wake-up into every message).
std::vector<double> round_trips(int n) {
    tcp_pair pair;
    std::vector<double> us;
    std::thread echo([&] {
        char b;
        while (recv(pair.b, &b, 1, 0) == 1 && send(pair.b, &b, 1, MSG_NOSIGNAL) == 1) {
        }
    });
    char b = 'x';
    for (int i = 0; i < n + kWarmup; i++) {
        const double t0 = now_seconds();
        if (send(pair.a, &b, 1, MSG_NOSIGNAL) != 1 || recv(pair.a, &b, 1, 0) != 1) break;
        if (i >= kWarmup) us.push_back((now_seconds() - t0) * 1e6);
    }
    shutdown(pair.a, SHUT_RDWR);
    echo.join();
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

    // The floor's server answers with the library's reply bytes: directly,
    // registered at the floor's relay, and (a second one) at the library's.
    encoded_devlist *published = server_devlist_acquire();
    const size_t reply_size = published ? published->len : 0;
    const std::vector<unsigned char> reply(published->bytes, published->bytes + reply_size);
    server_devlist_release(published);
    floor_server fl, fl_at_library;
    floor_relay relay_floor;
    if (!floor_start(fl, 4, reply, kPassword) || !floor_start(fl_at_library, 4, reply, kPassword) ||
        !floor_relay_start(relay_floor)) {
        fprintf(stderr, "code_bench: the floor did not start\n");
        return 1;
    }
    const std::string floor_code = floor_register(fl, relay_floor.port);
    const std::string floor_code_at_library = floor_register(fl_at_library, relay_port);
    if (floor_code.empty() || floor_code_at_library.empty()) {
        fprintf(stderr, "code_bench: the floor's registration failed\n");
        return 1;
    }
    auto floor_direct = [&] {
        return floor_query(fl.port, kPassword, reply_size) ? expected : std::string();
    };
    auto floor_by_code = [&] {
        return floor_query_by_code(relay_floor.port, floor_code, kPassword, reply_size)
                   ? expected
                   : std::string();
    };
    auto floor_by_library_relay = [&] {
        return floor_query_by_code(relay_port, floor_code_at_library, kPassword, reply_size)
                   ? expected
                   : std::string();
    };
    for (int i = 0; i < kWarmup; i++) {
        (void)floor_direct();
        (void)floor_by_code();
        (void)floor_by_library_relay();
    }

    // Closing right after ends the bridge; the server's handler sees the end.
    auto pairing = [&] {
        const int fd = connect_by_code(relay_port, code);
        if (fd < 0) return std::string();
        close(fd);
        return expected;
    };
    for (int i = 0; i < kWarmup; i++) (void)pairing();

    std::vector<double> direct_us, code_us, pairing_us, floor_direct_us, floor_code_us,
        floor_library_relay_us;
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
    constexpr int kKinds = 6;
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < kKinds; k++) {
            switch ((i + k) % kKinds) {
                case 0: timed(direct, direct_us); break;
                case 1: timed(by_code, code_us); break;
                case 2: timed(pairing, pairing_us); break;
                case 3: timed(floor_direct, floor_direct_us); break;
                case 4: timed(floor_by_code, floor_code_us); break;
                default: timed(floor_by_library_relay, floor_library_relay_us); break;
            }
        }
    }
    floor_stop(fl);
    floor_stop(fl_at_library);
    floor_relay_stop(relay_floor);
    usbip_server_stop();
    usbip_relay_stop();
    usbip_cleanup();

    const summary d = summarise(direct_us), c = summarise(code_us), p = summarise(pairing_us);
    const summary fd = summarise(floor_direct_us), fc = summarise(floor_code_us),
                  fl_lr = summarise(floor_library_relay_us);
    const std::vector<double> connects = bare_connects(n);
    const std::vector<double> trips = round_trips(n);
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
    if (!trips.empty()) {
        const summary t = summarise(trips);
        printf("  and one byte there and back between two threads: median %.0f us, p99 %.0f us\n",
               t.median, t.p99);
    }
    printf("the floor, same interleaving:\n");
    printf("  direct          median %6.0f us  p99 %6.0f us\n", fd.median, fd.p99);
    printf("  by code, the floor's relay    median %6.0f us  p99 %6.0f us (direct + %.0f us)\n",
           fc.median, fc.p99, fc.median - fd.median);
    printf("  by code, the library's relay  median %6.0f us  p99 %6.0f us (direct + %.0f us)\n",
           fl_lr.median, fl_lr.p99, fl_lr.median - fd.median);
    const double over = c.median - d.median;
    printf(
        "goal: list by code <= direct + 150 us: direct + %.0f us: %s (the floor's own: direct + "
        "%.0f us)\n",
        over, over <= 150 ? "met" : "NOT met", fc.median - fd.median);
    if (failed) printf("  %d queries failed\n", failed);
    return failed ? 1 : 0;
}
