// Host threads, the library's own threads and the start and stop of its
// services, all at once. These run in every build and, alone, in a
// ThreadSanitizer build (scripts/test), where any report fails them. Their
// fake devices name no strings, so that enumerating opens no device node
// while other threads close sockets (see stringless_devices).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_usb.h"
#include "process_stats.h"
#include "relay_internal.h"
#include "relay_peer.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

// Lets threads go at the same moment.
struct start_gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

// Runs body(i) for i in [0, n) on n threads released together; joins them.
void run_together(int n, const std::function<void(int)> &body) {
    start_gate gate;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([&gate, &body, i] {
            gate.wait();
            body(i);
        });
    }
    gate.release();
    for (std::thread &t : threads) t.join();
}

// Ends the process when a test does not finish in time, so that a hang
// shows as a named failure instead of the harness's time-out.
struct watchdog {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t;
    watchdog(const char *what, int seconds) {
        t = std::thread([this, what, seconds] {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return done; })) {
                fprintf(stderr, "hung: %s did not end within %d s\n", what, seconds);
                abort();
            }
        });
    }
    ~watchdog() {
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_all();
        t.join();
    }
};

bool is_json_array(const char *text) {
    if (!text) return false;
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_array();
}

// The bus ids of a device array are distinct and each one of `allowed`.
bool consistent_busids(const char *json, const std::set<std::string> &allowed) {
    if (!is_json_array(json)) return false;
    std::set<std::string> seen;
    for (const std::string &id : busids_of(json))
        if (!allowed.count(id) || !seen.insert(id).second) return false;
    return true;
}

std::set<std::string> bus_ids(int n) {
    std::set<std::string> s;
    for (int i = 1; i <= n; i++) s.insert("1-" + std::to_string(i));
    return s;
}

}  // namespace

// Declared first: run alone (as CTest runs each test) or first in the
// program, it meets a library that nobody has initialised yet.
TEST(Concurrency, ThreadsRaceTheFirstInitThenInitAndCleanupCycles) {
    fake_usb_bus bus(stringless_devices(3));
    ASSERT_TRUE(bus.ok());
    constexpr int kThreads = 8;
    std::vector<int> results(kThreads, -2);
    run_together(kThreads, [&](int i) { results[i] = usbip_init(); });
    for (int r : results) EXPECT_EQ(r, 0);
    EXPECT_EQ(usbip_local_device_count(), 3);

    // Init and cleanup from several threads at once, with readers of every
    // module beside them: each call sees a whole initialised or released
    // library.
    run_together(4, [](int i) {
        for (int k = 0; k < 20; k++) {
            if ((i + k) % 2 == 0) {
                EXPECT_EQ(usbip_init(), 0) << usbip_last_error();
            } else {
                usbip_cleanup();
            }
            EXPECT_TRUE(is_json_array(usbip_list_local_devices()));
            EXPECT_TRUE(is_json_array(usbip_server_list_shared()));
            EXPECT_TRUE(is_json_array(usbip_relay_list_codes()));
        }
    });
    ASSERT_EQ(usbip_init(), 0) << usbip_last_error();
    EXPECT_EQ(nlohmann::json::parse(usbip_list_local_devices()).size(), 3u);
    usbip_cleanup();
}

TEST(Concurrency, SharingUnsharingAndListingWhileClientsQuery) {
    services_off off;
    server_env env(stringless_devices(12));
    const resource_baseline start;
    const std::set<std::string> all = bus_ids(12);
    ASSERT_EQ(usbip_server_share("1-1"), 0);  // stays shared throughout
    const int port = start_server("pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();

    constexpr int kClients = 4;
    constexpr int kQueries = 25;
    std::atomic<int> clients_left{kClients};
    std::atomic<int> host_rounds{0};
    std::vector<std::thread> threads;
    // Host threads: two share and unshare, one lists the table, one lists
    // the local devices (which enumerates again each time).
    for (int h = 0; h < 2; h++) {
        threads.emplace_back([&, h] {
            std::minstd_rand rng(h + 1);
            while (clients_left.load() > 0) {
                const std::string id = "1-" + std::to_string(2 + rng() % 11);
                if (rng() % 2) {
                    EXPECT_EQ(usbip_server_share(id.c_str()), 0) << usbip_last_error();
                } else if (usbip_server_unshare(id.c_str()) != 0) {
                    EXPECT_EQ(std::string(usbip_last_error()), "Device '" + id + "' is not shared");
                }
                host_rounds++;
            }
        });
    }
    threads.emplace_back([&] {
        while (clients_left.load() > 0) {
            const char *json = usbip_server_list_shared();
            EXPECT_TRUE(consistent_busids(json, all)) << json;
            EXPECT_NE(std::string(json).find("\"1-1\""), std::string::npos) << json;
        }
    });
    threads.emplace_back([&] {
        while (clients_left.load() > 0) {
            EXPECT_EQ(nlohmann::json::parse(usbip_list_local_devices()).size(), 12u);
            sleep_ms(5);
        }
    });
    for (int c = 0; c < kClients; c++) {
        threads.emplace_back([&] {
            for (int q = 0; q < kQueries; q++) {
                const char *json = usbip_client_list_remote("127.0.0.1", port, "pw", 0);
                ASSERT_NE(json, nullptr) << usbip_last_error();
                EXPECT_TRUE(consistent_busids(json, all)) << json;
                EXPECT_NE(std::string(json).find("\"1-1\""), std::string::npos) << json;
                const char *one = usbip_client_device_info("127.0.0.1", port, "1-1", "pw", 0);
                ASSERT_NE(one, nullptr) << usbip_last_error();
                EXPECT_EQ(nlohmann::json::parse(one).value("busid", ""), "1-1");
            }
            clients_left--;
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_GT(host_rounds.load(), 0);
    usbip_server_stop();
    start.expect_released();
}

TEST(Concurrency, ManyClientsAtOnceDirectAndByCode) {
    services_off off;
    server_env env(stringless_devices(4));
    const resource_baseline start;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    ASSERT_EQ(usbip_server_share("1-2"), 0);
    const std::vector<std::string> shared{"1-1", "1-2"};
    // Eight clients pair with one code at once: those beyond the four a
    // code keeps waiting for its server wait in the code's queue.
    const int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    int port = start_server("pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    const char *code_text = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
    ASSERT_NE(code_text, nullptr) << usbip_last_error();
    const std::string code = code_text;

    constexpr int kThreads = 16;
    constexpr int kEach = 3;
    std::atomic<int> served{0};
    run_together(kThreads, [&](int i) {
        for (int k = 0; k < kEach; k++) {
            const char *json =
                i % 2 ? usbip_client_list_by_code("127.0.0.1", relay_port, code.c_str(), "pw")
                      : usbip_client_list_remote("127.0.0.1", port, "pw", 0);
            ASSERT_NE(json, nullptr) << (i % 2 ? "by code: " : "direct: ") << usbip_last_error();
            EXPECT_EQ(busids_of(json), shared);
            served++;
        }
    });
    EXPECT_EQ(served.load(), kThreads * kEach);
    auto codes = nlohmann::json::parse(usbip_relay_list_codes());
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].value("clients", 0), kThreads / 2 * kEach) << "every pairing counted";

    // The same crowd over TLS: handshakes at once on one key and generator.
    usbip_server_stop();
    port = start_server("pw", 1);
    ASSERT_GT(port, 0) << usbip_last_error();
    ASSERT_EQ(usbip_server_share("1-2"), 0);
    served = 0;
    run_together(kThreads, [&](int i) {
        for (int k = 0; k < kEach; k++) {
            const char *json = i % 2 ? usbip_client_device_info("127.0.0.1", port, "1-2", "pw", 1)
                                     : usbip_client_list_remote("127.0.0.1", port, "pw", 1);
            ASSERT_NE(json, nullptr) << usbip_last_error();
            if (i % 2) {
                EXPECT_EQ(nlohmann::json::parse(json).value("busid", ""), "1-2");
            } else {
                EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-2"});
            }
            served++;
        }
    });
    EXPECT_EQ(served.load(), kThreads * kEach);
    usbip_server_stop();
    usbip_relay_stop();
    start.expect_released();
}

// A stop that releases its lock before it waits for its listener must not
// then wait for a listener of the next run, which another thread started
// meanwhile: the stop returns while the service runs on.
TEST(Concurrency, StopReturnsWhileAnotherThreadStartsAgain) {
    services_off off;
    server_env env(stringless_devices(1));
    struct service {
        const char *name;
        std::function<int()> start;
        std::function<void()> stop;
    };
    const std::vector<service> services{
        {"server", [] { return start_server(nullptr, 0); }, [] { usbip_server_stop(); }},
        {"relay", [] { return start_relay(); }, [] { usbip_relay_stop(); }},
    };
    for (const service &s : services) {
        // A round counts when the new start came after the stop had begun;
        // otherwise the start found the service running and the stop ended it.
        int interleaved = 0;
        for (int round = 0; round < 20 && interleaved < 5; round++) {
            SCOPED_TRACE(std::string(s.name) + " round " + std::to_string(round));
            ASSERT_GT(s.start(), 0) << usbip_last_error();
            std::atomic<bool> stopping{false};
            std::atomic<bool> stopped{false};
            std::thread stopper([&] {
                stopping = true;
                s.stop();
                stopped = true;
            });
            ASSERT_TRUE(eventually([&] { return stopping.load(); }));
            sleep_ms(5 + round % 4 * 10);  // within the old listener's 50 ms poll
            const int port = s.start();
            ASSERT_GT(port, 0) << usbip_last_error();
            EXPECT_TRUE(eventually([&] { return stopped.load(); }, 2000))
                << "the stop waits for the new run";
            const int probe = connect_loopback(port);
            if (probe >= 0) {
                interleaved++;
                close(probe);
            }
            s.stop();
            stopper.join();
        }
        EXPECT_GT(interleaved, 0) << s.name << ": no start came after a stop had begun";
    }
}

TEST(Concurrency, RegistrationOnOneThreadWhileAnotherStopsTheServer) {
    services_off off;
    server_env env(stringless_devices(1));
    const resource_baseline start;
    ASSERT_GT(start_server(nullptr, 0), 0) << usbip_last_error();
    const int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();

    // The first relay is a test peer that answers the registration and then
    // closes its listener, so the worker's dispatch connect fails at once
    // and starts no connection thread.
    auto first = std::make_unique<fake_relay>("CODE FIRST2\n");
    const char *code = usbip_server_register_relay("127.0.0.1", first->listener.port, nullptr);
    first->join();
    ASSERT_NE(code, nullptr) << usbip_last_error();
    const int control = std::exchange(first->control, -1);
    ASSERT_GE(control, 0);
    first.reset();
    ASSERT_TRUE(write_str(control, "DISPATCH TK1_1\n"));
    sleep_ms(300);  // the worker reads its relay's address and fails to connect

    std::string second;
    std::thread registrar([&] {
        sleep_ms(20);  // after the stop below has taken the old registration
        const char *c = usbip_server_register_relay("localhost", relay_port, nullptr);
        second = c ? c : "";
    });
    usbip_server_stop();
    registrar.join();
    EXPECT_EQ(second.size(), 6u) << usbip_last_error();
    EXPECT_TRUE(wait_closed(control, 2000)) << "the first registration ended";
    close(control);
    // The second registration came after the stop: a stop of a running
    // server ends it.
    ASSERT_GT(start_server(nullptr, 0), 0) << usbip_last_error();
    usbip_server_stop();
    EXPECT_FALSE(server_relay_worker_active());
    usbip_relay_stop();
    start.expect_released();
}

TEST(Concurrency, StartStopChurnWhileConnectionsRegistrationsAndBridgesLive) {
    services_off off;
    server_env env(stringless_devices(4));
    // Silent connections that the churn leaves behind end soon.
    server_set_time_limit_ms(2000);
    watchdog dog("the start/stop churn", 120);
    // Every round starts on the same two ports: kept from other processes.
    const port_reservation server_reserved;
    const port_reservation relay_reserved;
    const int server_port = server_reserved.port;
    const int relay_port = relay_reserved.port;
    ASSERT_GT(server_port, 0);
    ASSERT_GT(relay_port, 0);
    const resource_baseline start;

    // The returned code is the process-wide text that a stop empties, so it
    // is read, and a concurrent server stop made, under this test lock.
    std::mutex code_mutex;
    std::string code;
    auto current_code = [&] {
        std::lock_guard<std::mutex> lock(code_mutex);
        return code;
    };
    std::atomic<int64_t> longest_stop_ms{0};
    auto timed_stop = [&](const std::function<void()> &stop) {
        const int64_t t0 = mono_now_ms();
        stop();
        const int64_t took = mono_now_ms() - t0;
        int64_t seen = longest_stop_ms.load();
        while (took > seen && !longest_stop_ms.compare_exchange_weak(seen, took)) {
        }
    };
    std::atomic<bool> churning{true};
    std::atomic<int> listed{0};
    std::atomic<int> bridges{0};
    constexpr int kRounds = 12;

    auto server_churn = [&] {  // the server: start, share, register, stop
        std::minstd_rand rng(7);
        for (int r = 0; r < kRounds; r++) {
            // Two runs with TLS: stops meet handshakes too.
            (void)usbip_server_start(server_port, nullptr, r == 3 || r == 8);
            (void)usbip_server_share("1-1");
            {
                std::lock_guard<std::mutex> lock(code_mutex);
                const char *c = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
                code = c ? c : "";
            }
            sleep_ms(20 + static_cast<int>(rng() % 60));
            timed_stop([] { usbip_server_stop(); });
        }
    };
    auto relay_churn = [&] {  // the relay: start, stop
        std::minstd_rand rng(11);
        for (int r = 0; r < kRounds; r++) {
            (void)usbip_relay_start(relay_port);
            sleep_ms(30 + static_cast<int>(rng() % 80));
            timed_stop([] { usbip_relay_stop(); });
        }
    };
    auto stop_churn = [&] {  // stops from another thread, racing the others
        std::minstd_rand rng(13);
        for (int r = 0; r < kRounds; r++) {
            sleep_ms(static_cast<int>(rng() % 90));
            timed_stop([&] {
                std::lock_guard<std::mutex> lock(code_mutex);
                usbip_server_stop();
            });
            sleep_ms(static_cast<int>(rng() % 90));
            timed_stop([] { usbip_relay_stop(); });
        }
    };
    // A fixed array, not a growing vector: g++ 12 at -O3 takes the vector's
    // reallocation path for an out-of-bounds std::thread (-Warray-bounds).
    std::array<std::thread, 3> churn{std::thread(server_churn), std::thread(relay_churn),
                                     std::thread(stop_churn)};

    std::vector<std::thread> users;
    for (int c = 0; c < 2; c++) {  // clients, direct and by code; failures allowed
        users.emplace_back([&] {
            while (churning.load()) {
                const char *json = usbip_client_list_remote("127.0.0.1", server_port, nullptr, 0);
                if (json) {
                    EXPECT_TRUE(consistent_busids(json, {"1-1"})) << json;
                    listed++;
                }
                const std::string c = current_code();
                if (!c.empty()) {
                    json = usbip_client_list_by_code("127.0.0.1", relay_port, c.c_str(), nullptr);
                    if (json) {
                        EXPECT_TRUE(consistent_busids(json, {"1-1"})) << json;
                        listed++;
                    }
                }
                EXPECT_TRUE(is_json_array(usbip_relay_list_codes()));
                EXPECT_TRUE(is_json_array(usbip_server_list_shared()));
            }
        });
    }
    users.emplace_back([&] {  // live bridges and silent connections across stops
        std::minstd_rand rng(17);
        while (churning.load()) {
            const std::string c = current_code();
            int bridge = c.empty() ? -1 : raw_pairing(relay_port, c, 2000);
            int silent = connect_loopback(server_port);
            if (bridge >= 0) bridges++;
            sleep_ms(20 + static_cast<int>(rng() % 120));
            if (bridge >= 0) close(bridge);
            if (silent >= 0) close(silent);
        }
    });

    for (std::thread &t : churn) t.join();
    churning = false;
    for (std::thread &t : users) t.join();
    usbip_server_stop();
    usbip_relay_stop();
    EXPECT_LT(longest_stop_ms.load(), 3000) << "every stop returns promptly";
    EXPECT_FALSE(server_relay_worker_active());
    // Pairing handlers that met a server gone may wait out their 8 s.
    start.expect_released(15000);
    printf("[ churn    ] %d lists and %d live bridges during %d rounds; longest stop %lld ms\n",
           listed.load(), bridges.load(), kRounds, static_cast<long long>(longest_stop_ms.load()));
}

// Cleanup from one thread while the server and the relay run, connections
// and a bridge are live and other threads query and share; then everything
// starts again. With TLS, handshakes are under way when the generator and
// key are released.
TEST(Concurrency, CleanupWhileServerAndRelayRunThenInitAgain) {
    services_off off;
    server_env env(stringless_devices(4));
    server_set_time_limit_ms(1500);
    const resource_baseline start;
    for (int use_tls : {0, 1}) {
        SCOPED_TRACE(use_tls ? "TLS" : "plain");
        ASSERT_EQ(usbip_init(), 0);
        ASSERT_EQ(usbip_server_share("1-1"), 0);
        const int relay_port = start_relay();
        ASSERT_GT(relay_port, 0) << usbip_last_error();
        const int port = start_server(nullptr, use_tls);
        ASSERT_GT(port, 0) << usbip_last_error();
        const char *code_text = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
        ASSERT_NE(code_text, nullptr) << usbip_last_error();
        const std::string code = code_text;

        // A live bridge (to a TLS server it carries nothing yet) and a
        // silent connection, each held by a connection thread.
        int bridge;
        if (use_tls) {
            bridge = connect_by_code(relay_port, code);
        } else {
            bridge = raw_pairing(relay_port, code);
        }
        ASSERT_GE(bridge, 0) << "a live bridge";
        const int silent = connect_loopback(port);
        ASSERT_GE(silent, 0);
        ASSERT_TRUE(eventually([] { return server_connection_count() == 2; }));

        std::atomic<bool> running{true};
        std::atomic<int> served{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < 3; c++) {
            threads.emplace_back([&, c] {
                while (running.load()) {
                    const char *json =
                        c == 2 && !use_tls
                            ? usbip_client_list_by_code("127.0.0.1", relay_port, code.c_str(),
                                                        nullptr)
                            : usbip_client_list_remote("127.0.0.1", port, nullptr, use_tls);
                    if (json) {
                        // 1-2 is shared for moments by the thread below.
                        EXPECT_TRUE(consistent_busids(json, {"1-1", "1-2"})) << json;
                        served++;
                    }
                }
            });
        }
        threads.emplace_back([&] {
            while (running.load()) {
                (void)usbip_server_share("1-2");
                (void)usbip_server_unshare("1-2");
                EXPECT_TRUE(is_json_array(usbip_server_list_shared()));
                EXPECT_TRUE(is_json_array(usbip_list_local_devices()));
                EXPECT_TRUE(is_json_array(usbip_relay_list_codes()));
                // A breath between rounds: back to back on one core, this
                // loop keeps the enumeration lock from the cleanup for seconds.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(eventually([&] { return served.load() >= 6; }));

        const int64_t t0 = mono_now_ms();
        usbip_cleanup();
        EXPECT_LT(mono_now_ms() - t0, 2000);
        EXPECT_EQ(connect_loopback(port), -1) << "the server stopped";
        EXPECT_EQ(connect_loopback(relay_port), -1) << "the relay stopped";
        EXPECT_STREQ(usbip_relay_list_codes(), "[]");
        EXPECT_TRUE(wait_closed(bridge, 2500)) << "the relay stop ends the bridge";
        EXPECT_TRUE(wait_closed(silent, 4000)) << "the connection ends at its time limit";
        running = false;
        for (std::thread &t : threads) t.join();
        close(bridge);
        close(silent);

        // A fresh start of everything.
        ASSERT_EQ(usbip_init(), 0) << usbip_last_error();
        EXPECT_EQ(usbip_local_device_count(), 4);
        ASSERT_EQ(usbip_server_share("1-3"), 0);
        ASSERT_EQ(usbip_relay_start(relay_port), 0) << usbip_last_error();
        ASSERT_EQ(usbip_server_start(port, nullptr, use_tls), 0) << usbip_last_error();
        const char *json = usbip_client_list_remote("127.0.0.1", port, nullptr, use_tls);
        ASSERT_NE(json, nullptr) << usbip_last_error();
        EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-3"});
        if (!use_tls) {
            code_text = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
            ASSERT_NE(code_text, nullptr) << usbip_last_error();
            json = usbip_client_list_by_code("127.0.0.1", relay_port, code_text, nullptr);
            ASSERT_NE(json, nullptr) << usbip_last_error();
            EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-3"});
        }
        usbip_cleanup();
    }
    start.expect_released();
}

// Every kind of relay connection parked on its event loop when the relay
// stops and when the library is cleaned up: a stop ends all but the waiting
// pairings at once (bridges, a stuck one too, within about a second) and
// returns with them closed; a clean-up ends the waiting pairings too, with
// the answer their wait would have had, and returns with no relay socket
// left; then no thread or descriptor of the relay is left either.
TEST(Concurrency, RelayStopAndCleanupWithEveryKindOfConnectionParked) {
    services_off off;
    // A runtime that starts a helper with the program's first thread
    // (ThreadSanitizer's) has done so before the baseline.
    std::thread([] {}).join();
    const resource_baseline start;
    for (bool stop_first : {true, false}) {
        SCOPED_TRACE(stop_first ? "stop, then clean-up" : "clean-up alone");
        ASSERT_EQ(usbip_init(), 0);
        const int port = start_relay();
        ASSERT_GT(port, 0) << usbip_last_error();
        sock silent = dial(port);
        sock partial = dial(port, "CONNE");
        registration reg = register_server(port);
        ASSERT_EQ(reg.code.size(), 6u);
        sock waiting = dial(port, "CONNECT " + reg.code + "\n");
        ASSERT_FALSE(next_ticket(reg.control.fd).empty());
        bridged idle = pair_up(port, reg);
        bridged stuck = pair_up(port, reg);
        ASSERT_GE(idle.server.fd, 0);
        ASSERT_GE(stuck.server.fd, 0);
        // The stuck bridge's server never reads.
        std::thread flood(write_until_refused, stuck.client.fd);
        EXPECT_TRUE(eventually([&] { return !writable_now(stuck.client.fd); }));
        EXPECT_TRUE(eventually([] { return relay_connection_count() == 8; }))
            << relay_connection_count();
        const std::array<int, 6> ended{silent.fd,      partial.fd,     reg.control.fd,
                                       idle.client.fd, idle.server.fd, stuck.server.fd};

        if (stop_first) {
            const int64_t t0 = mono_now_ms();
            usbip_relay_stop();
            EXPECT_LT(mono_now_ms() - t0, 500);
            EXPECT_EQ(relay_connection_count(), 1) << "only the waiting pairing is left";
            for (int fd : ended) EXPECT_TRUE(wait_closed(fd, 1500));
            EXPECT_FALSE(wait_readable(waiting.fd, mono_now_ms() + 200))
                << "a waiting pairing waits on";
        }
        const int64_t t0 = mono_now_ms();
        usbip_cleanup();
        EXPECT_LT(mono_now_ms() - t0, 1000);
        EXPECT_EQ(relay_connection_count(), 0) << "the clean-up returns with every socket closed";
        EXPECT_EQ(text(read_until_close(waiting.fd, 1000)), "ERROR Server failed to attach\n");
        for (int fd : ended) EXPECT_TRUE(wait_closed(fd, 1500));
        flood.join();
        EXPECT_EQ(connect_loopback(port), -1);
    }
    start.expect_released();
}
