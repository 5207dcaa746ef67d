// TLS session resumption: device-list queries with full handshakes against
// resumed ones, with one client and with 16, side by side in one run, and the
// plain query beside them. The server holds 8 shared fake devices and uses a
// generated RSA-2048 certificate, as by default.
//
//   resume_bench [--quick]
//
// Goals: resumed queries/s >= 5x full with one client; resumed p50 <= 2x the
// plain query's p50.
#include <stdio.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "internal.h"
#include "server_env.h"
#include "tls.h"
#include "usbip.h"

namespace {

struct result {
    double per_second = 0;
    summary latency;  // microseconds
};

// `clients` threads querying for `seconds`; every query timed.
result run(int port, int use_tls, int clients, double seconds) {
    std::vector<std::vector<double>> samples(clients);
    std::atomic<bool> failed{false};
    const double end = now_seconds() + seconds;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&, c] {
            while (now_seconds() < end) {
                const double t0 = now_seconds();
                if (!usbip_client_list_remote("127.0.0.1", port, nullptr, use_tls)) {
                    failed = true;
                    return;
                }
                samples[c].push_back((now_seconds() - t0) * 1e6);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    if (failed) fprintf(stderr, "a query failed: %s\n", usbip_last_error());
    std::vector<double> all;
    for (auto &s : samples) all.insert(all.end(), s.begin(), s.end());
    result r;
    r.per_second = static_cast<double>(all.size()) / seconds;
    r.latency = summarise(all);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = quick_run(argc, argv);
    const double seconds = quick ? 0.5 : 3.0;
    auto bus = bus_and_init(8, "resume_bench");
    if (!bus) return 1;
    const int tls_port = start_server(nullptr, 1);
    if (tls_port < 0 || !share_numbered(8, "resume_bench")) return 1;

    printf("%-22s %10s %10s %10s %12s\n", "road", "clients", "q/s", "p50 us", "p99 us");
    auto row = [](const char *road, int clients, const result &r) {
        printf("%-22s %10d %10.0f %10.0f %12.0f\n", road, clients, r.per_second, r.latency.median,
               r.latency.p99);
    };
    result full[2], resumed[2];
    const int levels[2] = {1, 16};
    for (int i = 0; i < 2; i++) {
        tls_set_resumption(false);
        full[i] = run(tls_port, 1, levels[i], seconds);
        row("TLS, full handshake", levels[i], full[i]);
        tls_set_resumption(true);
        tls_forget_sessions();
        resumed[i] = run(tls_port, 1, levels[i], seconds);
        row("TLS, resumed", levels[i], resumed[i]);
    }
    usbip_server_stop();
    const int plain_port = start_server(nullptr, 0);
    if (plain_port < 0 || !share_numbered(8, "resume_bench")) return 1;
    const result plain = run(plain_port, 0, 1, seconds);
    row("plain", 1, plain);
    usbip_server_stop();

    printf("\nresumed/full queries/s: 1 client %.1fx (goal >= 5x), 16 clients %.1fx\n",
           resumed[0].per_second / full[0].per_second, resumed[1].per_second / full[1].per_second);
    printf("resumed p50 / plain p50, 1 client: %.2fx (goal <= 2x)\n",
           resumed[0].latency.median / plain.latency.median);
    usbip_cleanup();
    return 0;
}
