// The client's roads for USB traffic, side by side in one run against the
// model device behind a server with traffic on: the direct road (the tests'
// URB client on the server's own connection), the import call's stream
// (plain: the socket itself; TLS: through the library's pump) and a gateway
// in front of the server (plain and TLS). Bulk throughput with 64 URBs of
// 16 KiB in flight (echo OUT then IN), and 8-byte control round trips one at
// a time (median and p99).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "server_env.h"
#include "sockets.h"
#include "traffic_env.h"
#include "urb_client.h"
#include "usb_model.h"
#include "usbip.h"

namespace {

constexpr size_t kChunk = 16384;
constexpr size_t kWindow = 64;

// MiB/s for `total` bytes out to the echo and back in.
double bulk_mib_s(urb_client &c, size_t total) {
    const size_t chunks = total / kChunk;
    const urb_bytes payload = pattern(kChunk, 3);
    urb_reply r;
    const double t0 = now_seconds();
    for (int dir = 0; dir < 2; dir++) {
        size_t sent = 0, done = 0;
        while (done < chunks) {
            while (sent < chunks && sent - done < kWindow) {
                urb_request q;
                q.endpoint = dir == 0 ? USB_MODEL_EP_BULK_OUT : USB_MODEL_EP_BULK_IN;
                if (dir == 0)
                    q.data = payload;
                else
                    q.length = kChunk;
                if (c.submit(q) == 0) return -1;
                sent++;
            }
            if (!c.read(&r) || r.status != 0) return -1;
            done++;
        }
    }
    const double s = now_seconds() - t0;
    return 2.0 * static_cast<double>(chunks * kChunk) / (1024.0 * 1024.0) / s;
}

summary control_us(urb_client &c, int n) {
    std::vector<double> v;
    urb_reply r;
    for (int i = 0; i < n; i++) {
        const double t0 = now_seconds();
        if (!c.control(0xc0, USB_MODEL_REQ_PING, static_cast<uint16_t>(i), 0, {}, 8, &r)) break;
        v.push_back((now_seconds() - t0) * 1e6);
    }
    return summarise(v);
}

struct result {
    std::string name;
    double mib_s;
    summary rtt;
};

}  // namespace

int main(int argc, char **argv) {
    const bool quick = quick_run(argc, argv);
    const size_t total = quick ? (8u << 20) : (64u << 20);
    const int rounds = quick ? 300 : 3000;
    std::vector<result> results;
    for (int tls = 0; tls < 2; tls++) {
        traffic_env env(nullptr, tls);
        if (!env.ok()) {
            fprintf(stderr, "client_bench: no server: %s\n", usbip_last_error());
            return 1;
        }
        const std::string road = tls ? "TLS" : "plain";
        // The direct road: the server's own connection, past the handshake.
        auto measure = [&](const std::string &name, std::unique_ptr<urb_client> c) {
            if (!c) {
                fprintf(stderr, "client_bench: %s: %s\n", name.c_str(), usbip_last_error());
                return false;
            }
            control_us(*c, 50);  // warm-up
            results.push_back({name, bulk_mib_s(*c, total), control_us(*c, rounds)});
            c.reset();
            return no_imports_left();
        };
        {
            usbip_conn conn;
            std::unique_ptr<urb_client> c;
            if (usbip_conn_connect_deadline(&conn, "127.0.0.1", env.port) == 0 &&
                (!tls || usbip_tls_wrap_client(&conn) == 0) &&
                usbip_auth_handshake_client(&conn, nullptr) == 0) {
                c = std::make_unique<urb_client>(conn);
                if (c->import(kModelBusid) != 0) c.reset();
            }
            if (!measure("direct " + road, std::move(c))) return 1;
        }
        {
            const int fd =
                usbip_client_import("127.0.0.1", env.port, kModelBusid, nullptr, tls, nullptr);
            std::unique_ptr<urb_client> c;
            if (fd >= 0) {
                c = std::make_unique<urb_client>(fd);
                c->devid = usbip_client_last_import_devid();
            }
            if (!measure("import call " + road, std::move(c))) return 1;
        }
        {
            const int port =
                usbip_gateway_start(nullptr, 0, "127.0.0.1", env.port, nullptr, nullptr, tls);
            std::unique_ptr<urb_client> c;
            int fd = port > 0 ? connect_loopback(port) : -1;
            if (fd >= 0) {
                c = std::make_unique<urb_client>(fd);
                if (c->import(kModelBusid) != 0) c.reset();
            }
            const bool ok = measure("gateway " + road, std::move(c));
            usbip_gateway_stop();
            if (!ok) return 1;
        }
    }
    printf("%-20s %10s %12s %10s %10s %12s %12s\n", "road", "bulk MiB/s", "bulk vs dir",
           "ctl med us", "ctl p99 us", "med - dir us", "p99 - dir us");
    for (size_t i = 0; i < results.size(); i++) {
        const result &d = results[i - i % 3];  // the direct road of the same kind
        const result &r = results[i];
        printf("%-20s %10.1f %12.2f %10.1f %10.1f %12.1f %12.1f\n", r.name.c_str(), r.mib_s,
               r.mib_s / d.mib_s, r.rtt.median, r.rtt.p99, r.rtt.median - d.rtt.median,
               r.rtt.p99 - d.rtt.p99);
    }
    return 0;
}
