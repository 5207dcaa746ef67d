// Listen addresses and IPv6: the server and the relay bound to chosen
// addresses (IPv4 and IPv6 loopback, dual-stack "::"), reached over each
// family directly and by pairing code, every road of a pairing
// (registration, the attach connection, the bridge) over IPv6 loopback, and
// the gateway for stock clients on IPv6 in front of all that.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "server_env.h"
#include "sockets.h"
#include "usbip.h"
#include "wire.h"

namespace {

// Both listen addresses back at the default when a test ends.
struct default_addresses {
    ~default_addresses() {
        usbip_server_set_listen_address(nullptr);
        usbip_relay_set_listen_address(nullptr);
    }
};

// What a client gets from a server, by family: the JSON, or the error.
std::string list_at(const char *host, int port, const char *password) {
    const char *json = usbip_client_list_remote(host, port, password, 0);
    return json ? json : std::string("error: ") + usbip_last_error();
}

std::string list_by_code_at(const char *host, int port, const std::string &code) {
    const char *json = usbip_client_list_by_code(host, port, code.c_str(), "pw");
    return json ? json : std::string("error: ") + usbip_last_error();
}

bool listed(const std::string &result) { return result.rfind("[", 0) == 0; }

// A stock client's device list from a gateway at host:port: the number of
// devices in the reply, or -1 when there was none.
int gateway_list_count(const char *host, int port) {
    usbip_conn c;
    if (usbip_conn_connect_deadline(&c, host, port) != 0) return -1;
    const bytes request = wire_header(0x8005);
    int count = -1;
    if (write_all(c.fd, request.data(), request.size())) {
        const bytes reply = read_exact(c.fd, 12, 5000);
        if (reply.size() == 12 && get_be16(reply.data() + 2) == 0x0005 &&
            get_be32(reply.data() + 4) == 0)
            count = static_cast<int>(get_be32(reply.data() + 8));
    }
    usbip_conn_close(&c);
    return count;
}

// The code's row leaves the relay's list once the registration has ended.
bool code_gone(const std::string &code) {
    for (int i = 0; i < 100; i++) {
        if (std::string(usbip_relay_list_codes()).find(code) == std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct family_case {
    const char *listen;  // null: the default
    bool over_ipv4;      // reached at 127.0.0.1
    bool over_ipv6;      // reached at ::1
};

const family_case kFamilies[] = {
    {nullptr, true, false},     {"", true, false},    {"0.0.0.0", true, false},
    {"127.0.0.1", true, false}, {"::1", false, true}, {"::", true, true},
};

std::string name_of(const family_case &c) { return c.listen ? c.listen : "(null)"; }

}  // namespace

TEST(ListenAddress, OnlyNumericAddressesAreTaken) {
    default_addresses restore;
    const char *good[] = {nullptr, "", "0.0.0.0", "127.0.0.1", "::", "::1", "fe80::1%lo"};
    for (const char *a : good) {
        EXPECT_EQ(usbip_server_set_listen_address(a), 0)
            << (a ? a : "(null)") << ": " << usbip_last_error();
        EXPECT_EQ(usbip_relay_set_listen_address(a), 0) << (a ? a : "(null)");
    }
    const std::string too_long(80, '1');
    const char *bad[] = {"localhost", "::1 ", "[::1]", "::g", "1.2.3.4.5", too_long.c_str()};
    for (const char *a : bad) {
        EXPECT_EQ(usbip_server_set_listen_address(a), -1) << a;
        EXPECT_EQ(std::string(usbip_last_error()), "server_set_listen_address: '" +
                                                       std::string(a).substr(0, 80) +
                                                       "' is not a numeric IPv4 or IPv6 address");
        EXPECT_EQ(usbip_relay_set_listen_address(a), -1) << a;
        EXPECT_EQ(std::string(usbip_last_error()), "relay_set_listen_address: '" +
                                                       std::string(a).substr(0, 80) +
                                                       "' is not a numeric IPv4 or IPv6 address");
    }
}

TEST(ListenAddress, RefusedTextLeavesTheSettingAndBindFailureNamesTheAddress) {
    services_off off;
    default_addresses restore;
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    ASSERT_EQ(usbip_server_set_listen_address("::1"), 0);
    ASSERT_EQ(usbip_server_set_listen_address("not-an-address"), -1);
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    EXPECT_TRUE(listed(list_at("::1", port, nullptr)));
    EXPECT_FALSE(listed(list_at("127.0.0.1", port, nullptr)));
    usbip_server_stop();

    // An address of no local interface (TEST-NET-1): the bind fails.
    ASSERT_EQ(usbip_server_set_listen_address("192.0.2.1"), 0);
    EXPECT_EQ(usbip_server_start(port, nullptr, 0), -1);
    EXPECT_EQ(std::string(usbip_last_error()),
              "server_start: bind() failed on port " + std::to_string(port) + " at 192.0.2.1");
    ASSERT_EQ(usbip_relay_set_listen_address("192.0.2.1"), 0);
    EXPECT_EQ(usbip_relay_start(port), -1);
    EXPECT_EQ(std::string(usbip_last_error()),
              "relay_start: bind() failed on port " + std::to_string(port) + " at 192.0.2.1");
}

TEST(ListenAddress, ServerIsReachedOverTheFamiliesItListensOn) {
    services_off off;
    default_addresses restore;
    server_env env;
    for (const family_case &c : kFamilies) {
        ASSERT_EQ(usbip_server_set_listen_address(c.listen), 0) << name_of(c);
        int port = start_server("pw", 0);
        ASSERT_GT(port, 0) << name_of(c) << ": " << usbip_last_error();
        ASSERT_EQ(usbip_server_share("1-3"), 0);
        const std::string v4 = list_at("127.0.0.1", port, "pw");
        const std::string v6 = list_at("::1", port, "pw");
        EXPECT_EQ(listed(v4), c.over_ipv4) << name_of(c) << ": " << v4;
        EXPECT_EQ(listed(v6), c.over_ipv6) << name_of(c) << ": " << v6;
        if (listed(v4)) {
            EXPECT_EQ(busids_of(v4.c_str()), std::vector<std::string>{"1-3"});
        }
        if (listed(v6)) {
            EXPECT_EQ(busids_of(v6.c_str()), std::vector<std::string>{"1-3"});
        }
        usbip_server_stop();
    }
}

TEST(ListenAddress, RelayIsReachedOverTheFamiliesItListensOn) {
    services_off off;
    default_addresses restore;
    server_env env;
    // The server registers over IPv6 whenever the relay takes it, else over
    // IPv4; the client then asks by code over each family.
    for (const family_case &c : kFamilies) {
        ASSERT_EQ(usbip_relay_set_listen_address(c.listen), 0) << name_of(c);
        int relay_port = start_relay();
        ASSERT_GT(relay_port, 0) << name_of(c) << ": " << usbip_last_error();
        ASSERT_GT(start_server("pw", 0), 0) << usbip_last_error();
        ASSERT_EQ(usbip_server_share("1-2"), 0);
        const char *registered =
            usbip_server_register_relay(c.over_ipv6 ? "::1" : "127.0.0.1", relay_port, nullptr);
        ASSERT_NE(registered, nullptr) << name_of(c) << ": " << usbip_last_error();
        const std::string code = registered;
        const std::string v4 = list_by_code_at("127.0.0.1", relay_port, code);
        const std::string v6 = list_by_code_at("::1", relay_port, code);
        EXPECT_EQ(listed(v4), c.over_ipv4) << name_of(c) << ": " << v4;
        EXPECT_EQ(listed(v6), c.over_ipv6) << name_of(c) << ": " << v6;
        if (listed(v4)) {
            EXPECT_EQ(busids_of(v4.c_str()), std::vector<std::string>{"1-2"});
        }
        if (listed(v6)) {
            EXPECT_EQ(busids_of(v6.c_str()), std::vector<std::string>{"1-2"});
        }
        usbip_server_stop();
        EXPECT_TRUE(code_gone(code)) << name_of(c);
        usbip_relay_stop();
    }
}

TEST(ListenAddress, EveryRoadOverIPv6Loopback) {
    services_off off;
    default_addresses restore;
    server_env env;
    // Server and relay on IPv6 loopback alone: the registration, each
    // dispatched attach connection and the bridge can only go over IPv6.
    ASSERT_EQ(usbip_server_set_listen_address("::1"), 0);
    ASSERT_EQ(usbip_relay_set_listen_address("::1"), 0);
    int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    int port = start_server("pw", 1);
    ASSERT_GT(port, 0) << usbip_last_error();
    ASSERT_EQ(usbip_server_share("1-4"), 0);
    ASSERT_EQ(usbip_server_share("1-6"), 0);

    const char *tls_json = usbip_client_list_remote("::1", port, "pw", 1);
    ASSERT_NE(tls_json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(tls_json), (std::vector<std::string>{"1-4", "1-6"}));
    const char *one = usbip_client_device_info("::1", port, "1-6", "pw", 1);
    ASSERT_NE(one, nullptr) << usbip_last_error();
    EXPECT_NE(std::string(one).find("\"busid\":\"1-6\""), std::string::npos) << one;
    // TLS end to end through the relay's bridge, both legs over IPv6.
    const char *tls_code = usbip_server_register_relay("::1", relay_port, nullptr);
    ASSERT_NE(tls_code, nullptr) << usbip_last_error();
    const std::string tls_code_text = tls_code;
    const char *by_code =
        usbip_client_list_by_code_tls("::1", relay_port, tls_code_text.c_str(), "pw", 1);
    ASSERT_NE(by_code, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(by_code), (std::vector<std::string>{"1-4", "1-6"}));
    usbip_server_stop();
    EXPECT_TRUE(code_gone(tls_code_text));

    port = start_server("pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    ASSERT_EQ(usbip_server_share("1-4"), 0);
    const char *registered = usbip_server_register_relay("::1", relay_port, nullptr);
    ASSERT_NE(registered, nullptr) << usbip_last_error();
    const std::string code = registered;
    // Several pairings in a row, each with its own attach connection and bridge.
    for (int i = 0; i < 3; i++) {
        const std::string json = list_by_code_at("::1", relay_port, code);
        ASSERT_TRUE(listed(json)) << json;
        EXPECT_EQ(busids_of(json.c_str()), std::vector<std::string>{"1-4"});
    }
    EXPECT_NE(std::string(usbip_relay_list_codes()).find("\"clients\":3"), std::string::npos)
        << usbip_relay_list_codes();
    EXPECT_FALSE(listed(list_by_code_at("127.0.0.1", relay_port, code)));
}

TEST(ListenAddress, DualStackRelayBridgesAcrossFamilies) {
    services_off off;
    default_addresses restore;
    server_env env;
    // The server's side of the bridge over IPv4, the client's over IPv6,
    // and the reverse.
    ASSERT_EQ(usbip_relay_set_listen_address("::"), 0);
    ASSERT_EQ(usbip_server_set_listen_address("::"), 0);
    int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    for (const char *server_side : {"127.0.0.1", "::1"}) {
        ASSERT_GT(start_server("pw", 0), 0) << usbip_last_error();
        ASSERT_EQ(usbip_server_share("1-5"), 0);
        const char *registered = usbip_server_register_relay(server_side, relay_port, nullptr);
        ASSERT_NE(registered, nullptr) << server_side << ": " << usbip_last_error();
        const std::string code = registered;
        for (const char *client_side : {"::1", "127.0.0.1"}) {
            const std::string json = list_by_code_at(client_side, relay_port, code);
            ASSERT_TRUE(listed(json)) << server_side << " / " << client_side << ": " << json;
            EXPECT_EQ(busids_of(json.c_str()), std::vector<std::string>{"1-5"});
        }
        usbip_server_stop();
        EXPECT_TRUE(code_gone(code)) << server_side;
    }
}

TEST(ListenAddress, GatewayOnIPv6InFrontOfACodeOverIPv6) {
    services_off off;
    default_addresses restore;
    server_env env;
    struct gateway_off {
        ~gateway_off() { usbip_gateway_stop(); }
    } gateway_stop;
    ASSERT_EQ(usbip_server_set_listen_address("::1"), 0);
    ASSERT_EQ(usbip_relay_set_listen_address("::1"), 0);
    int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    ASSERT_GT(start_server("pw", 0), 0) << usbip_last_error();
    ASSERT_EQ(usbip_server_share("1-2"), 0);
    ASSERT_EQ(usbip_server_share("1-3"), 0);
    const char *code = usbip_server_register_relay("::1", relay_port, nullptr);
    ASSERT_NE(code, nullptr) << usbip_last_error();
    // Dual-stack: stock clients of either family; the gateway reaches the
    // server by its code through the relay, over IPv6.
    const int port = usbip_gateway_start("::", 0, "::1", relay_port, code, "pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    EXPECT_EQ(gateway_list_count("::1", port), 2);
    EXPECT_EQ(gateway_list_count("127.0.0.1", port), 2);
    const std::string events = usbip_gateway_take_events();
    EXPECT_NE(events.find("\"peer\":\"[::1]:"), std::string::npos) << events;
    EXPECT_NE(events.find("\"peer\":\"127.0.0.1:"), std::string::npos) << events;
}

// Port 0 leaves the choice to the kernel: each service tells the port it got
// while it runs, is reached on it, and tells nothing once stopped.
TEST(ListenAddress, PortZeroTakesAFreePortThatTheServiceTells) {
    services_off off;
    server_env env;
    EXPECT_EQ(usbip_server_port(), -1);
    EXPECT_STREQ(usbip_last_error(), "server_port: the server is not running");
    EXPECT_EQ(usbip_relay_port(), -1);
    EXPECT_STREQ(usbip_last_error(), "relay_port: the relay is not running");

    ASSERT_EQ(usbip_server_start(0, "pw", 0), 0) << usbip_last_error();
    const int server_port = usbip_server_port();
    ASSERT_GT(server_port, 0);
    ASSERT_EQ(usbip_server_share("1-3"), 0);
    EXPECT_TRUE(listed(list_at("127.0.0.1", server_port, "pw")));
    ASSERT_EQ(usbip_relay_start(0), 0) << usbip_last_error();
    const int relay_port = usbip_relay_port();
    ASSERT_GT(relay_port, 0);
    EXPECT_NE(relay_port, server_port);
    const char *code = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
    ASSERT_NE(code, nullptr) << usbip_last_error();
    EXPECT_TRUE(listed(list_by_code_at("127.0.0.1", relay_port, code)));

    usbip_server_stop();
    usbip_relay_stop();
    EXPECT_EQ(usbip_server_port(), -1);
    EXPECT_EQ(usbip_relay_port(), -1);
}
