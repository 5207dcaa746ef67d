// USB traffic through an import, against the tests' model device (umockdev;
// run with LD_PRELOAD=libumockdev-preload.so.0): 8-byte vendor control
// transfers one at a time (round trips per second, median and p99 latency)
// and bulk throughput (16 KiB URBs, 64 in flight, echo OUT then IN), direct,
// with TLS and through the relay, beside the same device driven by libusb in
// this process with no network (the floor).
#include <libusb.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "relay_peer.h"
#include "server_env.h"
#include "sockets.h"
#include "urb_client.h"
#include "usb_model.h"
#include "usbip.h"

namespace {

// Both bulk measurements move whole chunks only, so the byte total should be a multiple of this: 8
// MiB makes 512 chunks, 128 MiB makes 8192.
constexpr size_t kChunk = 16384;
constexpr int kWindow = 64;

// The figures of one road. ok turns true only when every control transfer and both bulk runs
// succeeded, so a default result reads as a failed road.
struct result {
    double rate = 0;  // control round trips per second
    summary lat;      // microseconds
    double out_mib_s = 0, in_mib_s = 0;
    bool ok = false;
};

// ---- the floor: libusb in this process ----

// One slot of the floor's window: its transfer and whether it is out.
struct floor_slot {
    libusb_transfer *t = nullptr;
    std::vector<uint8_t> buf = std::vector<uint8_t>(kChunk, 0x5a);
    bool busy = false;
    // Starts true so that a slot not yet used does not count as a failure.
    bool ok = true;
};

// Runs inside libusb_handle_events on the measuring thread, so the slot's flags need no lock. A
// short transfer fails the run even if its status is completed.
void LIBUSB_CALL floor_done(libusb_transfer *t) {
    auto *slot = static_cast<floor_slot *>(t->user_data);
    slot->busy = false;
    slot->ok = t->status == LIBUSB_TRANSFER_COMPLETED && t->actual_length == t->length;
}

// Streams `bytes` through the echo with kWindow transfers in flight; MiB/s,
// or 0 on failure. Events are handled on this thread.
double floor_bulk(libusb_context *ctx, libusb_device_handle *h, uint8_t ep, size_t bytes) {
    // Sized once and not grown afterwards: each transfer holds the address of its slot and of that
    // slot's buffer while it is out.
    std::vector<floor_slot> slots(kWindow);
    for (floor_slot &s : slots) s.t = libusb_alloc_transfer(0);
    const size_t chunks = bytes / kChunk;
    size_t submitted = 0, finished = 0;
    bool ok = true;
    const double start = now_seconds();
    while (ok && finished < chunks) {
        for (floor_slot &s : slots) {
            // Free slots are refilled only while chunks remain, so towards the end the window
            // drains instead of sending more than was asked.
            if (s.busy || submitted >= chunks) continue;
            libusb_fill_bulk_transfer(s.t, h, ep, s.buf.data(), kChunk, floor_done, &s, 0);
            // Set before the submit and taken back if that fails, so busy marks only transfers
            // whose completion is still to come.
            s.busy = true;
            if (libusb_submit_transfer(s.t) != 0) {
                s.busy = false;
                ok = false;
                break;
            }
            submitted++;
        }
        (void)libusb_handle_events(ctx);
        // One round of events may complete several transfers, so the finished count is derived
        // from the slots: 70 submitted with 64 still busy means 6 finished.
        size_t out = 0;
        for (floor_slot &s : slots) {
            out += s.busy ? 1 : 0;
            ok = ok && s.ok;
        }
        finished = submitted - out;
    }
    const double secs = now_seconds() - start;
    for (floor_slot &s : slots) libusb_free_transfer(s.t);
    return ok ? bytes / secs / (1 << 20) : 0;
}

// Times the control transfers one by one, then bulk OUT, then bulk IN. The interface and the
// handle are given up before returning, so they are not held while the library's roads run.
result measure_floor(int controls, size_t bytes) {
    result r;
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0) return r;
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0x0001);
    if (!h || libusb_claim_interface(h, 0) != 0) {
        fprintf(stderr, "traffic_bench: the model device cannot be opened\n");
        if (h) libusb_close(h);
        libusb_exit(ctx);
        return r;
    }
    std::vector<double> lat;
    unsigned char buf[8];
    const double start = now_seconds();
    for (int i = 0; i < controls; i++) {
        const double t0 = now_seconds();
        // The call returns the byte count or a negative error, so a short answer ends the loop
        // just as an error does. The missing sample then keeps r.ok false.
        if (libusb_control_transfer(h, 0xc0, USB_MODEL_REQ_PING, 1, 2, buf, 8, 1000) != 8) break;
        lat.push_back((now_seconds() - t0) * 1e6);
    }
    // Divides by the samples gathered, not by `controls`, because the loop may have stopped early.
    r.rate = lat.size() / (now_seconds() - start);
    r.lat = summarise(lat);
    r.out_mib_s = floor_bulk(ctx, h, USB_MODEL_EP_BULK_OUT, bytes);
    r.in_mib_s = floor_bulk(ctx, h, USB_MODEL_EP_BULK_IN, bytes);
    r.ok = lat.size() == static_cast<size_t>(controls) && r.out_mib_s > 0 && r.in_mib_s > 0;
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    return r;
}

// ---- through the library ----

double client_bulk(urb_client &c, uint8_t ep, size_t bytes) {
    const size_t chunks = bytes / kChunk;
    size_t sent = 0, done = 0;
    urb_request q;
    q.endpoint = ep;
    // The top bit of an endpoint address means IN: such a request names the length it wants, while
    // an OUT request carries its data.
    if (ep & 0x80)
        q.length = kChunk;
    else
        q.data.assign(kChunk, 0xa5);
    urb_reply r;
    const double start = now_seconds();
    while (done < chunks) {
        // Tops up the window: the first pass submits 64, after which each reply read makes room
        // for one more. Replies are counted without being matched to requests, which suffices
        // because all the requests are identical.
        while (sent < chunks && sent - done < kWindow) {
            if (c.submit(q) == 0) return 0;
            sent++;
        }
        if (!c.read(&r) || r.status != 0 || r.actual != kChunk) return 0;
        done++;
    }
    return bytes / (now_seconds() - start) / (1 << 20);
}

// Follows measure_floor step by step, with the same request, sizes and conditions for ok, so that
// the two results can be compared directly. The client stays open for the caller to drop.
result measure_client(urb_client &c, int controls, size_t bytes) {
    result r;
    std::vector<double> lat;
    urb_reply rep;
    const double start = now_seconds();
    for (int i = 0; i < controls; i++) {
        const double t0 = now_seconds();
        if (!c.control(0xc0, USB_MODEL_REQ_PING, 1, 2, {}, 8, &rep) || rep.actual != 8) break;
        lat.push_back((now_seconds() - t0) * 1e6);
    }
    r.rate = lat.size() / (now_seconds() - start);
    r.lat = summarise(lat);
    r.out_mib_s = client_bulk(c, USB_MODEL_EP_BULK_OUT, bytes);
    r.in_mib_s = client_bulk(c, USB_MODEL_EP_BULK_IN, bytes);
    r.ok = lat.size() == static_cast<size_t>(controls) && r.out_mib_s > 0 && r.in_mib_s > 0;
    return r;
}

// Connects, wraps the connection in TLS if asked, authenticates and then imports, in that order,
// since TLS has to be up before the handshake runs over it. Null if a step fails. The null
// password matches the one main starts the server with.
std::unique_ptr<urb_client> import_direct(int port, int use_tls) {
    usbip_conn c;
    if (usbip_conn_connect_deadline(&c, "127.0.0.1", port) != 0) return nullptr;
    if ((use_tls && usbip_tls_wrap_client(&c) != 0) ||
        usbip_auth_handshake_client(&c, nullptr) != 0) {
        usbip_conn_close(&c);
        return nullptr;
    }
    auto client = std::make_unique<urb_client>(c);
    if (client->import("1-1") != 0) return nullptr;
    return client;
}

// Differs from import_direct in how the socket is obtained: the code from the server's
// registration leads to it through the relay. No TLS is added on this road.
std::unique_ptr<urb_client> import_by_relay(int relay_port, const std::string &code) {
    int fd = connect_by_code(relay_port, code);
    if (fd < 0) return nullptr;
    usbip_conn c = conn_over(fd);
    if (usbip_auth_handshake_client(&c, nullptr) != 0) {
        usbip_conn_close(&c);
        return nullptr;
    }
    auto client = std::make_unique<urb_client>(c);
    if (client->import("1-1") != 0) return nullptr;
    return client;
}

void print_row(const char *road, const result &r) {
    if (!r.ok) {
        printf("%-8s failed\n", road);
        return;
    }
    // The column widths repeat those of the heading in main, so the two must change together.
    printf("%-8s %12.0f %11.1f %9.1f %14.1f %13.1f\n", road, r.rate, r.lat.median, r.lat.p99,
           r.out_mib_s, r.in_mib_s);
}

// The model's configuration: g++ 12 at -O3 reports a false overlap in the
// string assignment of its default (libstdc++'s inlined copy).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
usb_model *plug_model(fake_usb_bus &bus) {
    usb_model_config cfg;
    return usb_model_plug(bus, cfg);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

int main(int argc, char **argv) {
    const bool quick = quick_run(argc, argv);
    const int controls = quick ? 300 : 5000;
    const size_t bytes = quick ? (8u << 20) : (128u << 20);
    // The bus starts empty and the model is plugged in before usbip_init runs. Without a model,
    // the || below skips the initialisation.
    fake_usb_bus bus(std::vector<fake_device>{});
    usb_model_ptr model(plug_model(bus));
    if (!model || usbip_init() != 0) {
        fprintf(stderr, "traffic_bench: no model device (LD_PRELOAD=libumockdev-preload.so.0?)\n");
        return 1;
    }
    printf("%d control round trips of 8 bytes; %zu MiB each way in %zu KiB URBs, %d in flight\n",
           controls, bytes >> 20, kChunk >> 10, kWindow);
    printf("%-8s %12s %11s %9s %14s %13s\n", "road", "ctrl rt/s", "median us", "p99 us",
           "bulk OUT MiB/s", "bulk IN MiB/s");
    // Measured before a server is started or the device shared, so libusb here does not compete
    // with the library's traffic.
    const result floor = measure_floor(controls, bytes);
    print_row("floor", floor);

    usbip_server_set_traffic(1);
    const char *names[] = {"direct", "TLS", "relay"};
    result roads[3];
    for (int i = 0; i < 3; i++) {
        const char *name = names[i];
        const bool tls = i == 1;
        const bool relay = i == 2;
        const int port = start_server(nullptr, tls ? 1 : 0);
        // Stopping a server empties its shared table, so each road starts a server and shares the
        // device again.
        if (port < 0 || usbip_server_share("1-1") != 0) {
            fprintf(stderr, "traffic_bench: server: %s\n", usbip_last_error());
            return 1;
        }
        std::unique_ptr<urb_client> c;
        if (relay) {
            const int relay_port = start_relay();
            const char *code = relay_port > 0
                                   ? usbip_server_register_relay("127.0.0.1", relay_port, nullptr)
                                   : nullptr;
            if (code) c = import_by_relay(relay_port, code);
        } else {
            c = import_direct(port, tls ? 1 : 0);
        }
        // If the relay, its registration or the import failed, c is null and r keeps ok false: the
        // road is printed as failed and the loop goes on.
        result r;
        if (c) r = measure_client(*c, controls, bytes);
        // The client is dropped while its server still runs, then the server and the relay are
        // stopped. The relay stop is called on every road, also on those that started none.
        c.reset();
        usbip_server_stop();
        usbip_relay_stop();
        print_row(name, r);
        roads[i] = r;
    }
    // Becomes the exit status: a failed floor or road makes it 1. Ratios are printed only when
    // both sides succeeded, which also rules out dividing by zero.
    bool ok = floor.ok;
    printf("\nagainst the floor: bulk OUT, IN throughput ratio; control median latency added\n");
    for (int i = 0; i < 3; i++) {
        const char *name = names[i];
        const result &r = roads[i];
        ok = ok && r.ok;
        if (!r.ok || !floor.ok) continue;
        // With a floor of 400 MiB/s and a road of 300 the ratio is 0.75; medians of 50 us and 80
        // us show as +30.0 us.
        printf("%-8s %5.2f %5.2f  %+8.1f us\n", name, r.out_mib_s / floor.out_mib_s,
               r.in_mib_s / floor.in_mib_s, r.lat.median - floor.lat.median);
    }
    usbip_cleanup();
    model.reset();
    return ok ? 0 : 1;
}
