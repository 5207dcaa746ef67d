// The sharing server's workers and the connections parked between their
// steps: many idle peers beside active clients, a pool that grows for a
// burst and shrinks back, and stop and clean-up while peers are parked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

// The workers' timings as a test set them, restored when it ends.
struct worker_timings {
    ~worker_timings() {
        server_set_idle_ms(0);
        server_set_grace_ms(0);
    }
};

const bytes kZero(4, 0);

// `n` clients, each on a thread of its own, query at once; the count that
// failed, with the first reason.
int query_at_once(int port, const char *password, int n, std::string *first_error) {
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    std::vector<std::string> errors(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            const char *json = usbip_client_list_remote("127.0.0.1", port, password, 0);
            if (!json || busids_of(json) != std::vector<std::string>{"1-1"}) {
                failed++;
                errors[static_cast<size_t>(i)] = json ? json : usbip_last_error();
            }
        });
    }
    go = true;
    for (auto &t : threads) t.join();
    for (const std::string &e : errors)
        if (!e.empty() && first_error->empty()) *first_error = e;
    return failed.load();
}

}  // namespace

TEST(ServerWorkers, ThousandIdleConnectionsBesideActiveClients) {
    constexpr int kIdle = 1000;
    ASSERT_TRUE(raise_fd_limit(2 * kIdle + 1024)) << "descriptor limit too low";
    services_off off;
    server_env env(2);
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    // The idle peers stay for the whole test, longer than a handshake may
    // take.
    ASSERT_EQ(usbip_server_set_limit("handshake_ms", 30000), 0);
    // Nearly full: no idle peer has to make room for the clients.
    ASSERT_EQ(usbip_server_set_limit("max_connections", 1024), 0);
    const int port = start_server("pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    ASSERT_TRUE(eventually([] { return server_worker_count() == 1; }));
    const int threads0 = thread_count();

    // A thousand peers connect at once and say nothing: the listen queue
    // takes the burst, and each waits parked, without a thread.
    std::vector<int> idle;
    for (int i = 0; i < kIdle; i++) {
        const int fd = connect_loopback_from(port, flood_source(i).c_str());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    ASSERT_TRUE(eventually([] { return server_parked_count() == kIdle; }, 10000))
        << server_parked_count() << " parked";

    // 256 clients meanwhile, 16 at a time (the limit leaves 24 places).
    std::string error;
    int failed = 0;
    for (int round = 0; round < 16; round++) failed += query_at_once(port, "pw", 16, &error);
    EXPECT_EQ(failed, 0) << error;
    EXPECT_EQ(server_parked_count(), kIdle) << "every idle peer is still held";
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads0; }, 5000))
        << thread_count() << " threads, " << threads0 << " with no peer";
    for (int fd : {idle.front(), idle.back()}) EXPECT_FALSE(wait_closed(fd, 0));

    for (int fd : idle) close(fd);
    ASSERT_TRUE(wait_served(0, 10000)) << server_connection_count() << " still served";

    // 256 clients at once, none refused and none timed out. The library's
    // clients all come from 127.0.0.1, so its limit is raised for them.
    ASSERT_EQ(usbip_server_set_limit("connections_per_address", 256), 0);
    error.clear();
    EXPECT_EQ(query_at_once(port, "pw", 256, &error), 0) << error;
    EXPECT_TRUE(wait_served(0));
}

TEST(ServerWorkers, PoolGrowsForABurstAndShrinksBack) {
    services_off off;
    worker_timings timings;
    server_env env(2);
    const resource_baseline start;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    // Each worker holds a silent peer for its grace, so that the burst needs
    // a worker per peer, then parks it and goes idle.
    server_set_grace_ms(3000);
    server_set_idle_ms(300);
    const int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    ASSERT_TRUE(eventually([] { return server_worker_count() == 1; }));

    constexpr int kBurst = 32;
    std::vector<int> peers;
    for (int i = 0; i < kBurst; i++) {
        peers.push_back(connect_loopback(port));
        ASSERT_GE(peers.back(), 0) << i;
    }
    EXPECT_TRUE(eventually([] { return server_worker_count() > kBurst; }, 2500))
        << server_worker_count() << " workers for " << kBurst << " peers in their grace";
    EXPECT_LE(server_worker_count(), kMaxServedConnections);
    // Past the grace every peer is parked, and the pool is back to the one
    // worker that waits for them.
    EXPECT_TRUE(eventually([] { return server_parked_count() == kBurst; }, 5000))
        << server_parked_count() << " parked";
    EXPECT_TRUE(eventually([] { return server_worker_count() == 1; }, 5000))
        << server_worker_count() << " workers";

    // The parked peers are served as ever.
    for (int fd : peers) {
        ASSERT_EQ(read_exact(fd, 36).size(), 36u);
        ASSERT_TRUE(write_all(fd, kZero.data(), kZero.size()));
        EXPECT_EQ(read_exact(fd, 4), kZero);
        close(fd);
    }
    usbip_server_stop();
    EXPECT_TRUE(eventually([] { return server_worker_count() == 0; }, 5000))
        << server_worker_count() << " workers after the stop";
    start.expect_released();
}

TEST(ServerWorkers, StopAndCleanupWithPeersParked) {
    services_off off;
    server_env env(2);
    const resource_baseline start;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    server_set_time_limit_ms(3000);
    const int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();

    // Parked at each wait of the conversation: before the answer, before the
    // request, inside the request, and one that never speaks again.
    const int before_answer = connect_loopback(port);
    ASSERT_EQ(read_exact(before_answer, 36).size(), 36u);
    const int before_request = open_session(port);
    const int mid_request = open_session(port);
    ASSERT_GE(before_request, 0);
    ASSERT_GE(mid_request, 0);
    const bytes request = wire_header(0x8005);
    ASSERT_TRUE(write_all(mid_request, request.data(), 3));
    const int silent = connect_loopback(port);
    ASSERT_TRUE(eventually([] { return server_parked_count() == 4; })) << server_parked_count();
    const int64_t t0 = mono_now_ms();

    // Stop and clean-up return at once and leave them parked.
    usbip_server_stop();
    usbip_cleanup();
    EXPECT_LT(mono_now_ms() - t0, 2000);
    EXPECT_EQ(server_parked_count(), 4);
    EXPECT_GE(server_worker_count(), 1) << "a worker waits for the parked peers";

    // Each goes on as a peer of a stopped server does: the handshake is
    // finished but no request read; a request read before the stop is
    // answered from the emptied table.
    ASSERT_TRUE(write_all(before_answer, kZero.data(), kZero.size()));
    EXPECT_EQ(read_until_close(before_answer), kZero);
    ASSERT_TRUE(write_all(before_request, request.data(), request.size()));
    EXPECT_EQ(read_until_close(before_request), wire_devlist(0, {}));
    ASSERT_TRUE(write_all(mid_request, request.data() + 3, request.size() - 3));
    EXPECT_EQ(read_until_close(mid_request), wire_devlist(0, {}));
    // The silent one is closed at its time limit.
    EXPECT_EQ(read_exact(silent, 36).size(), 36u);
    EXPECT_TRUE(wait_closed(silent, 5000));
    EXPECT_GE(mono_now_ms() - t0, 2500) << "closed before its time limit";
    for (int fd : {before_answer, before_request, mid_request, silent}) close(fd);

    EXPECT_TRUE(wait_served(0));
    start.expect_released();
    // The library starts and serves again.
    ASSERT_EQ(usbip_init(), 0) << usbip_last_error();
    env.replace_bus(numbered_devices(2));
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    const int again = start_server(nullptr, 0);
    ASSERT_GT(again, 0) << usbip_last_error();
    const char *json = usbip_client_list_remote("127.0.0.1", again, nullptr, 0);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});
}

// Room is made while the parked peers it would take it from wake up: a full
// server's peers all send their request at the moment as many newcomers
// arrive. Each old one is either answered or closed without a word, each
// newcomer served or closed at once, the count never passes the limit, and
// every place is given back.
TEST(ServerWorkers, RoomMadeWhileTheOldestWake) {
    services_off off;
    server_env env(2);
    const resource_baseline start;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    constexpr int kLimit = 64;
    ASSERT_EQ(usbip_server_set_limit("max_connections", kLimit), 0);
    const int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    const bytes request = cat(kZero, wire_header(0x8005));
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        std::vector<sock> old;
        for (int i = 0; i < kLimit; i++) {
            old.emplace_back(connect_loopback_from(port, flood_source(i).c_str()));
            ASSERT_EQ(read_exact(old.back().fd, 36).size(), 36u) << i;
        }
        ASSERT_TRUE(eventually([] { return server_parked_count() == kLimit; }));
        std::atomic<int> most{0};
        std::vector<sock> fresh(kLimit);
        std::thread newcomers([&] {
            for (int i = 0; i < kLimit; i++) {
                fresh[static_cast<size_t>(i)] =
                    sock(connect_loopback_from(port, flood_source(kLimit + i).c_str()));
                most = std::max(most.load(), server_connection_count());
            }
        });
        for (sock &s : old) ASSERT_TRUE(write_all(s.fd, request.data(), request.size()));
        newcomers.join();
        int answered = 0;
        for (sock &s : old) {
            const bytes got = read_until_close(s.fd);
            if (got.empty()) continue;
            EXPECT_GT(got.size(), kZero.size() + 12) << "the result and the device list";
            answered++;
        }
        int served = 0;
        for (sock &s : fresh) {
            const size_t got = read_exact(s.fd, 36, 2000).size();
            EXPECT_TRUE(got == 0 || got == 36) << got;
            if (got == 36) served++;
        }
        EXPECT_LE(most.load(), kLimit);
        EXPECT_GE(answered + served, kLimit) << "no place left unused";
        old.clear();
        fresh.clear();
        ASSERT_TRUE(wait_served(0)) << server_connection_count() << " still served";
        for (int i = 0; i < 2 * kLimit; i += 32)
            EXPECT_EQ(server_address_connection_count(flood_source(i).c_str()), 0);
    }
    usbip_server_stop();
    start.expect_released();
}
