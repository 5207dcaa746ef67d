// The client's side of USB traffic: the import call and the gateway for stock
// clients, on every road (plain, TLS with a password, a relay's code with and
// without TLS), against the model device behind a server with traffic on.
// The URB side is the tests' own client, which checks the bytes; a stock
// client's view of the gateway is its plain USB/IP requests.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client_internal.h"
#include "process_stats.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "traffic_env.h"
#include "urb_client.h"
#include "urb_stream.h"
#include "usb_model.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

const char kPassword[] = "s3cret";

struct road {
    const char *name;
    int use_tls;
    bool relay;
    const char *password;
};
const road kRoads[] = {{"plain", 0, false, nullptr},
                       {"TLS and password", 1, false, kPassword},
                       {"relay", 0, true, kPassword},
                       {"relay with TLS", 1, true, kPassword}};

// The model device served on a road: the server (TLS and password as the
// road has them) and, for a relay road, a relay and the server's code.
struct road_env {
    traffic_env env;
    int relay_port = -1;
    std::string code;
    const road &r;

    explicit road_env(const road &how) : env(how.password, how.use_tls), r(how) {
        if (!how.relay || !env.ok()) return;
        relay_port = start_relay();
        const char *c = relay_port > 0
                            ? usbip_server_register_relay("127.0.0.1", relay_port, nullptr)
                            : nullptr;
        if (c) code = c;
    }
    bool ok() const { return env.ok() && (!r.relay || !code.empty()); }
    // The import call on this road, for `busid`.
    int import(const char *busid, usbip_device *out, const char *password) const {
        if (r.relay)
            return usbip_client_import_by_code("127.0.0.1", relay_port, code.c_str(), busid,
                                               password, r.use_tls, out);
        return usbip_client_import("127.0.0.1", env.port, busid, password, r.use_tls, out);
    }
    int import(usbip_device *out = nullptr) const { return import(kModelBusid, out, r.password); }
    // A gateway in front of this road's target; its port.
    int gateway() const {
        if (r.relay)
            return usbip_gateway_start(nullptr, 0, "127.0.0.1", relay_port, code.c_str(),
                                       r.password, r.use_tls);
        return usbip_gateway_start(nullptr, 0, "127.0.0.1", env.port, nullptr, r.password,
                                   r.use_tls);
    }
};

struct gateway_off {
    ~gateway_off() { usbip_gateway_stop(); }
};

// Threads and descriptors back where they were (a relay's registration,
// which the baseline holds, stays).
void expect_back_to(const resource_baseline &b, const std::string &what) {
    EXPECT_TRUE(eventually([] { return server_connection_count() == 0; })) << what;
    EXPECT_TRUE(eventually([&] { return thread_count() <= b.threads; }))
        << what << ": " << thread_count() << " threads, " << b.threads << " before";
    EXPECT_TRUE(eventually([&] { return open_fd_count() <= b.fds; }))
        << what << ": " << open_fd_count() << " descriptors, " << b.fds << " before";
}

bool pumps_ended() {
    return eventually([] { return pump_thread_count() == 0; });
}

// A URB client on an imported stream, with the device id the import gave.
std::unique_ptr<urb_client> on_stream(int fd) {
    auto c = std::make_unique<urb_client>(fd);
    c->devid = usbip_client_last_import_devid();
    return c;
}

void expect_ping(urb_client &c, uint16_t value, const std::string &what) {
    urb_reply r;
    ASSERT_TRUE(c.control(0xc0, USB_MODEL_REQ_PING, value, 3, {}, 8, &r)) << what;
    EXPECT_EQ(r.status, 0) << what;
    ASSERT_EQ(r.data.size(), 8u) << what;
    EXPECT_EQ(r.data[0], value & 0xff) << what;
    EXPECT_EQ(r.data[2], 3) << what;
}

// The decoded device list a stock client gets from the gateway: a plain
// OP_REQ_DEVLIST with no handshake before it.
std::vector<usbip_device> stock_list(int port) {
    std::vector<usbip_device> out(64);
    int fd = connect_loopback(port);
    if (fd < 0) return {};
    usbip_conn c = conn_over(fd);
    c.deadline_ms = mono_now_ms() + 5000;
    int count = 0;
    if (usbip_send_op_req_devlist(&c) != 0 ||
        usbip_recv_op_rep_devlist(&c, out.data(), 64, &count) != 0)
        count = 0;
    usbip_conn_close(&c);
    out.resize(static_cast<size_t>(count));
    return out;
}

std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto &e : nlohmann::json::parse(usbip_gateway_take_events()))
        names.push_back(e["event"].get<std::string>());
    return names;
}

// ---- the import call ----

TEST(Import, CarriesUrbsIntactOnEveryRoad) {
    services_off off;
    for (const road &k : kRoads) {
        {
            road_env e(k);
            ASSERT_TRUE(e.ok()) << k.name << ": " << usbip_last_error();
            resource_baseline baseline;
            usbip_device dev;
            int fd = e.import(&dev);
            ASSERT_GE(fd, 0) << k.name << ": " << usbip_last_error();
            EXPECT_STREQ(dev.busid, kModelBusid) << k.name;
            EXPECT_EQ(dev.idVendor, 0x1209) << k.name;
            EXPECT_EQ(dev.speed, 3) << k.name;  // high speed in the protocol's numbering
            EXPECT_EQ(usbip_client_last_import_devid(), 0x00010001u) << k.name;
            // Plain roads hand over the socket itself; TLS goes through a pump.
            EXPECT_EQ(pump_thread_count(), k.use_tls ? 1 : 0) << k.name;
            auto c = on_stream(fd);
            expect_ping(*c, 0x1234, k.name);
            urb_stream_bulk(*c, pattern(4u << 20, 5));
            EXPECT_EQ(live_imports(), 1) << k.name;
            c.reset();  // closing the descriptor ends the import
            EXPECT_TRUE(no_imports_left()) << k.name;
            EXPECT_TRUE(pumps_ended()) << k.name;
            expect_back_to(baseline, k.name);
        }
        usbip_relay_stop();
    }
}

// Whichever side goes first, by close or by reset, the other side is closed,
// the pump ends and the device is free again.
TEST(Import, EndsWhenEitherSideEnds) {
    services_off off;
    enum ending { client_close, client_reset, server_stop };
    const struct {
        const char *name;
        ending how;
    } endings[] = {{"client closes", client_close},
                   {"client resets", client_reset},
                   {"server stops", server_stop}};
    for (const road &k : {kRoads[0], kRoads[1]}) {
        for (const auto &end : endings) {
            const std::string what = std::string(k.name) + ", " + end.name;
            road_env e(k);
            ASSERT_TRUE(e.ok()) << what;
            int fd = e.import();
            ASSERT_GE(fd, 0) << what << ": " << usbip_last_error();
            auto c = on_stream(fd);
            // Transfers in flight when it ends: IN URBs the echo holds.
            for (int i = 0; i < 4; i++) {
                urb_request in;
                in.endpoint = USB_MODEL_EP_BULK_IN;
                in.length = 512;
                ASSERT_NE(c->submit(in), 0u) << what;
            }
            ASSERT_TRUE(e.env.wait([](const usb_model_counters &n) {
                return n.bulk_in_pending == 4;
            })) << what;
            if (end.how == server_stop) {
                usbip_server_stop();
                EXPECT_TRUE(c->closed_by_peer(5000)) << what;
                c.reset();
            } else {
                // A socketpair end has no reset of its own: its close is the end.
                if (end.how == client_reset && !k.use_tls)
                    reset_close(c->conn.fd);
                else
                    close(c->conn.fd);
                c->conn.fd = -1;
                c.reset();
            }
            EXPECT_TRUE(no_imports_left()) << what;
            EXPECT_TRUE(pumps_ended()) << what;
            EXPECT_TRUE(e.env.wait([](const usb_model_counters &n) {
                return n.opens == n.closes && n.bulk_in_pending == 0;
            })) << what;
        }
    }
}

TEST(Import, FailuresSayWhy) {
    services_off off;
    road_env e(kRoads[2]);  // a relay road with a password
    ASSERT_TRUE(e.ok());
    const int held = e.import();
    ASSERT_GE(held, 0) << usbip_last_error();
    const struct {
        const char *name;
        std::function<int()> call;
        const char *message;
    } cases[] = {
        {"not shared", [&] { return e.import("9-9", nullptr, kPassword); },
         "Import of '9-9' refused (status 1): the server does not share it"},
        {"busy", [&] { return e.import(kModelBusid, nullptr, kPassword); },
         "(status 2): busy: another client has imported it"},
        {"wrong password", [&] { return e.import(kModelBusid, nullptr, "nope"); },
         "Authentication rejected by server (invalid password)"},
        {"no password", [&] { return e.import(kModelBusid, nullptr, nullptr); },
         "Server requires password authentication but none was provided"},
        {"unknown code",
         [&] {
             return usbip_client_import_by_code("127.0.0.1", e.relay_port, "ZZZZZZ", kModelBusid,
                                                kPassword, 0, nullptr);
         },
         "Relay returned: ERROR Code not found"},
        {"server down",
         [&] {
             return usbip_client_import("127.0.0.1", free_port(), kModelBusid, nullptr, 0, nullptr);
         },
         "Could not connect to 127.0.0.1:"},
        {"empty bus id", [&] { return e.import("", nullptr, kPassword); }, "Invalid bus id"},
        {"traffic off",
         [&] {
             usbip_server_set_traffic(0);
             int fd = usbip_client_import("127.0.0.1", e.env.port, "1-1", kPassword, 0, nullptr);
             usbip_server_set_traffic(1);
             return fd;
         },
         "carries no USB traffic"},
    };
    for (const auto &c : cases) {
        if (std::string(c.name) == "traffic off") {
            close(held);  // the device is free again, so only the setting answers
            ASSERT_TRUE(no_imports_left());
        }
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_NE(std::string(usbip_last_error()).find(c.message), std::string::npos)
            << c.name << ": " << usbip_last_error();
    }
    EXPECT_TRUE(no_imports_left());
}

// ---- the gateway ----

TEST(Gateway, ListsAndCarriesUrbsOnEveryRoad) {
    services_off off;
    gateway_off gw_off;
    for (const road &k : kRoads) {
        {
            road_env e(k);
            ASSERT_TRUE(e.ok()) << k.name;
            resource_baseline baseline;
            const int port = e.gateway();
            ASSERT_GT(port, 0) << k.name << ": " << usbip_last_error();

            // A stock client's list holds what the server shares.
            std::vector<usbip_device> listed = stock_list(port);
            ASSERT_EQ(listed.size(), 1u) << k.name;
            EXPECT_STREQ(listed[0].busid, kModelBusid) << k.name;
            EXPECT_EQ(listed[0].idVendor, 0x1209) << k.name;
            EXPECT_EQ(listed[0].bNumInterfaces, 2) << k.name;

            // A stock client's import: the plain request, then URBs.
            int fd = connect_loopback(port);
            ASSERT_GE(fd, 0);
            urb_client c(fd);
            urb_bytes record;
            ASSERT_EQ(c.import(kModelBusid, &record), 0) << k.name;
            EXPECT_EQ(c.devid, 0x00010001u) << k.name;
            expect_ping(c, 0x77, k.name);
            urb_stream_bulk(c, pattern(4u << 20, 9));
            EXPECT_EQ(live_imports(), 1) << k.name;
            close(c.conn.fd);
            c.conn.fd = -1;
            EXPECT_TRUE(no_imports_left()) << k.name;
            std::vector<std::string> events;
            EXPECT_TRUE(eventually([&] {
                for (const std::string &n : event_names()) events.push_back(n);
                return events.size() >= 3u;
            })) << k.name;
            EXPECT_EQ(events, (std::vector<std::string>{"list", "import", "release"})) << k.name;
            usbip_gateway_stop();
            expect_back_to(baseline, k.name);
        }
        usbip_relay_stop();
    }
}

// The import ends, whichever of the three goes: the stock client, the target
// or the gateway itself.
TEST(Gateway, EndsWhenAnySideEnds) {
    services_off off;
    gateway_off gw_off;
    enum ending { client_reset, target_stop, gateway_stop };
    const struct {
        const char *name;
        ending how;
        const char *release;
    } endings[] = {{"client resets", client_reset, "the client closed"},
                   {"server stops", target_stop, "the target closed"},
                   {"gateway stops", gateway_stop, "gateway stopped"}};
    for (const auto &end : endings) {
        road_env e(kRoads[1]);
        ASSERT_TRUE(e.ok()) << end.name;
        const int port = e.gateway();
        ASSERT_GT(port, 0) << end.name;
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        urb_client c(fd);
        ASSERT_EQ(c.import(kModelBusid), 0) << end.name;
        expect_ping(c, 1, end.name);
        urb_request in;
        in.endpoint = USB_MODEL_EP_BULK_IN;
        in.length = 512;
        ASSERT_NE(c.submit(in), 0u);
        ASSERT_TRUE(e.env.wait([](const usb_model_counters &n) { return n.bulk_in_pending == 1; }));
        (void)usbip_gateway_take_events();
        if (end.how == client_reset) {
            reset_close(c.conn.fd);
            c.conn.fd = -1;
        } else if (end.how == target_stop) {
            usbip_server_stop();
            EXPECT_TRUE(c.closed_by_peer(5000)) << end.name;
        } else {
            usbip_gateway_stop();
            EXPECT_TRUE(c.closed_by_peer(5000)) << end.name;
        }
        EXPECT_TRUE(no_imports_left()) << end.name;
        std::string release;
        EXPECT_TRUE(eventually([&] {
            for (const auto &ev : nlohmann::json::parse(usbip_gateway_take_events()))
                if (ev["event"] == "release") release = ev["detail"];
            return !release.empty();
        })) << end.name;
        EXPECT_EQ(release, end.release) << end.name;
        usbip_gateway_stop();
    }
}

// A target that is down, refuses the password or lacks the device: the stock
// client gets a failure status it understands, and the events say why.
TEST(Gateway, TargetProblemsReachTheClientAsStatuses) {
    services_off off;
    gateway_off gw_off;
    road_env e(kRoads[1]);
    ASSERT_TRUE(e.ok());
    const struct {
        const char *name;
        int target_port;
        const char *password;
        const char *busid;
        uint32_t list_status, import_status;
        const char *detail;
    } cases[] = {
        {"target down", free_port(), kPassword, kModelBusid, 5, 5, "Could not connect"},
        {"wrong password", e.env.port, "nope", kModelBusid, 5, 5, "invalid password"},
        {"no such device", e.env.port, kPassword, "7-7", 0, 1, "status 1"},
    };
    for (const auto &k : cases) {
        const int port =
            usbip_gateway_start("127.0.0.1", 0, "127.0.0.1", k.target_port, nullptr, k.password, 1);
        ASSERT_GT(port, 0) << k.name;
        (void)usbip_gateway_take_events();
        // The list: a failure is the reply header with a non-zero status.
        int fd = connect_loopback(port);
        ASSERT_TRUE(write_all(fd, wire_header(0x8005).data(), 8));
        bytes h = read_exact(fd, 8);
        ASSERT_EQ(h.size(), 8u) << k.name;
        EXPECT_EQ(get_be16(h.data() + 2), 0x0005) << k.name;
        EXPECT_EQ(get_be32(h.data() + 4), k.list_status) << k.name;
        close(fd);
        // The import: the import reply with the status, then the close.
        fd = connect_loopback(port);
        ASSERT_TRUE(write_all(fd, import_request_bytes(k.busid).data(), 40));
        h = read_exact(fd, 8);
        ASSERT_EQ(h.size(), 8u) << k.name;
        EXPECT_EQ(get_be16(h.data() + 2), 0x0003) << k.name;
        EXPECT_EQ(get_be32(h.data() + 4), k.import_status) << k.name;
        EXPECT_TRUE(wait_closed(fd)) << k.name;
        close(fd);
        std::string details;
        EXPECT_TRUE(eventually([&] {
            for (const auto &ev : nlohmann::json::parse(usbip_gateway_take_events()))
                if (ev["event"] == "failure") details += ev["detail"].get<std::string>() + "\n";
            return details.find(k.detail) != std::string::npos;
        })) << k.name
            << ": " << details;
        usbip_gateway_stop();
    }
    // A gateway that cannot listen says so.
    const int port =
        usbip_gateway_start("127.0.0.1", 0, "127.0.0.1", e.env.port, nullptr, kPassword, 1);
    ASSERT_GT(port, 0);
    usbip_gateway_stop();
    EXPECT_EQ(usbip_gateway_start("not-an-address", 0, "127.0.0.1", 1, nullptr, nullptr, 0), -1);
    EXPECT_NE(std::string(usbip_last_error()).find("is not a numeric IPv4 or IPv6 address"),
              std::string::npos)
        << usbip_last_error();
}

}  // namespace
