// The gateway's deadline and caps against silent and trickling clients: they
// hold no thread, a real stock client (the Linux tools' usbip) is served
// meanwhile, each waits 10 s at most, 64 per source address, and a full
// gateway closes the one that has waited longest to make room.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "process_stats.h"
#include "server_env.h"
#include "sockets.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

constexpr const char *kStockClient = "/usr/sbin/usbip";
constexpr int kRequestLimitMs = 10000;
constexpr int kPerAddress = 64;
constexpr int kGlobalCap = 16384;

struct gateway_off {
    ~gateway_off() { usbip_gateway_stop(); }
};

// A plain server with two fake devices and a gateway in front of it; the
// gateway's port.
int start_gateway() {
    if (usbip_server_share("1-1") != 0 || usbip_server_share("1-2") != 0) return -1;
    const int server = start_server(nullptr, 0);
    if (server < 0) return -1;
    return usbip_gateway_start(nullptr, 0, "127.0.0.1", server, nullptr, nullptr, 0);
}

// `usbip --tcp-port PORT list -r 127.0.0.1`: its exit status and output.
int stock_list(int port, std::string *out) {
    child_process usbip(kStockClient,
                        {"--tcp-port", std::to_string(port), "list", "-r", "127.0.0.1"});
    if (!usbip.started()) return -1;
    const int64_t end = mono_now_ms() + 30000;
    char buf[4096];
    ssize_t n;
    while (wait_readable(usbip.from_child, end) &&
           (n = read(usbip.from_child, buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    return usbip.finish(30000);
}

bool served_list(int fd) {
    usbip_conn c = conn_over(fd);
    c.deadline_ms = mono_now_ms() + 10000;
    usbip_device devices[8];
    int count = 0;
    const bool ok = usbip_recv_op_rep_devlist(&c, devices, 8, &count) == 0 && count == 2;
    c.fd = -1;
    return ok;
}

TEST(GatewayLimits, SilentClientsHoldNoThreadAndKeepNoStockClientOut) {
    if (access(kStockClient, X_OK) != 0) GTEST_SKIP() << kStockClient << " is not installed";
    ASSERT_TRUE(raise_fd_limit(2 * 3000 + 512)) << "the descriptor limit is too low";
    services_off off;
    gateway_off gw_off;
    server_env env(2);
    const int port = start_gateway();
    ASSERT_GT(port, 0) << usbip_last_error();
    const int threads = thread_count();

    const int64_t first_connect = mono_now_ms();
    std::vector<sock> silent;
    for (int i = 0; i < 3000; i++) {
        silent.emplace_back(connect_loopback_from(port, flood_source(i).c_str()));
        ASSERT_GE(silent.back().fd, 0) << "connection " << i;
    }
    std::string out;
    EXPECT_EQ(stock_list(port, &out), 0) << out;
    EXPECT_NE(out.find("1-1"), std::string::npos) << out;
    EXPECT_LE(thread_count(), threads + 2) << "threads while 3,000 clients are silent";

    // One that sends its request a byte at a time is answered.
    sock trickle(connect_loopback_from(port, "127.0.8.1"));
    unsigned char request[8] = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
    for (unsigned char b : request) {
        ASSERT_TRUE(write_all(trickle.fd, &b, 1));
        sleep_ms(20);
    }
    EXPECT_TRUE(served_list(trickle.fd));

    // 64 from one address; the 65th is closed at once, the others wait.
    std::vector<sock> one_address;
    for (int i = 0; i < kPerAddress; i++)
        one_address.emplace_back(connect_loopback_from(port, "127.0.9.9"));
    sock beyond(connect_loopback_from(port, "127.0.9.9"));
    EXPECT_TRUE(wait_closed(beyond.fd, 5000)) << "the 65th from one address";
    EXPECT_FALSE(wait_closed(one_address.back().fd, 200)) << "the 64th from one address";

    // Every silent one is closed at its deadline, not before.
    EXPECT_TRUE(wait_closed(silent.front().fd, 3 * kRequestLimitMs));
    EXPECT_GE(mono_now_ms() - first_connect, kRequestLimitMs - 100);
    EXPECT_TRUE(wait_closed(silent.back().fd, 3 * kRequestLimitMs));
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads; }, 10000));
}

TEST(GatewayLimits, FullGatewayClosesTheLongestWaitingForARealClient) {
    if (!raise_fd_limit(kGlobalCap + 1024))
        GTEST_SKIP() << "the descriptor limit is below " << kGlobalCap + 1024;
    services_off off;
    gateway_off gw_off;
    server_env env(2);
    const int port = start_gateway();
    ASSERT_GT(port, 0) << usbip_last_error();
    const int64_t start = mono_now_ms();
    child_process flood(helper_path("usbip_silent_flood"),
                        {std::to_string(port), std::to_string(kGlobalCap)});
    ASSERT_TRUE(flood.started());
    ASSERT_EQ(flood.read_line(60000), "READY " + std::to_string(kGlobalCap));
    // Every one of them is accepted before the real client below is.
    sock real(connect_loopback_from(port, "127.0.8.2"));
    ASSERT_GE(real.fd, 0);
    unsigned char request[8] = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
    ASSERT_TRUE(write_all(real.fd, request, sizeof request));
    EXPECT_TRUE(served_list(real.fd)) << "a real client at the cap";
    ASSERT_EQ(write(flood.to_child, "closed\n", 7), 7);
    const std::string closed = flood.read_line(30000);
    if (mono_now_ms() - start < kRequestLimitMs - 1000) {
        // Not yet at any deadline: only the room made for the real client.
        EXPECT_EQ(closed, "CLOSED 1 FIRST 1");
    } else {
        EXPECT_NE(closed.find("FIRST 1"), std::string::npos) << closed;
    }
}

}  // namespace
