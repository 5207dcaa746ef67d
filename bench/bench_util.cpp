/*
 * Gives the benchmarks their clock, their loopback source addresses, the statistics of their
 * samples, and a fake bus whose devices are then shared by bus id.
 */
#include "bench_util.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "usbip.h"

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool quick_run(int argc, char **argv) { return argc > 1 && strcmp(argv[1], "--quick") == 0; }

const char *client_source(int i) {
    // 127.0.0.2 to 127.0.0.254; built once, read by any thread.
    static const std::vector<std::string> addresses = [] {
        std::vector<std::string> a;
        for (int last = 2; last <= 254; last++) a.push_back("127.0.0." + std::to_string(last));
        return a;
    }();
    return addresses[static_cast<size_t>(i / kClientsPerSource) % addresses.size()].c_str();
}

summary summarise(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    // These are sorted samples picked by index, without interpolation: of 500, the median is
    // v[250], the upper of the two middle ones, and p99 is v[495].
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)],
            sum / static_cast<double>(v.size()), v.back()};
}

std::unique_ptr<fake_usb_bus> bus_and_init(int n, const char *who) {
    auto bus = std::make_unique<fake_usb_bus>(numbered_devices(n));
    if (!bus->ok() || usbip_init() != 0) {
        fprintf(stderr, "%sset-up failed: %s\n", who, usbip_last_error());
        return nullptr;
    }
    return bus;
}

bool share_numbered(int n, const char *who) {
    for (int i = 1; i <= n; i++) {
        std::string id = "1-" + std::to_string(i);
        if (usbip_server_share(id.c_str()) != 0) {
            fprintf(stderr, "%sshare %s: %s (run with LD_PRELOAD=libumockdev-preload.so.0)\n", who,
                    id.c_str(), usbip_last_error());
            return false;
        }
    }
    return true;
}
