// Faults and load on every socket the library serves or opens: floods of
// silent peers, descriptors numbered above 1024, peers that end or reset their
// connection in the middle of every message, services stopped under live
// connections, and a server killed mid-transfer. Loopback only; every wait is bounded. SIGPIPE
// keeps its default action, so a write that raised it would end the test program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "fake_usb.h"
#include "process_stats.h"
#include "relay_internal.h"
#include "relay_peer.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "traffic_env.h"
#include "urb_client.h"
#include "usb_model.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

// Every test here relies on SIGPIPE ending the program if it were raised:
// each one makes sure of the default action once its fake bus exists (GLib
// under umockdev sets it to be ignored) and checks at its end that it stayed.
bool sigpipe_is_default() {
    struct sigaction sa {};
    sigset_t blocked;
    return sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL &&
           pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && !sigismember(&blocked, SIGPIPE);
}

struct default_sigpipe {
    default_sigpipe() {
        signal(SIGPIPE, SIG_DFL);
        EXPECT_TRUE(sigpipe_is_default());
    }
    ~default_sigpipe() { EXPECT_TRUE(sigpipe_is_default()) << "SIGPIPE is no longer default"; }
};

bool send_bytes(int fd, const bytes &b) { return write_all(fd, b.data(), b.size()); }

// How a test peer ends its side in the middle of a message: end of stream
// (its write side shut, the rest read until the library closes) or a reset.
enum class cut_kind { fin, rst };

const char *cut_name(cut_kind how) { return how == cut_kind::fin ? "FIN" : "RST"; }

// First half of a cut: the end of stream or the reset goes out.
void begin_cut(int fd, cut_kind how) {
    if (how == cut_kind::rst) {
        reset_close(fd);
    } else {
        shutdown(fd, SHUT_WR);
    }
}

// Second half: after an end of stream, the library must close its side
// within 3 s (it does not wait for more); then the socket is closed.
void end_cut(int fd, cut_kind how) {
    if (how == cut_kind::rst) return;
    EXPECT_TRUE(wait_closed(fd, 3000)) << "the library kept its side open";
    close(fd);
}

void cut(int fd, cut_kind how) {
    begin_cut(fd, how);
    end_cut(fd, how);
}

// The same for a record with TLS objects: the library's close (and its
// close notification) follows the cut, on a peer that has gone.
void cut_tls(usbip_conn &conn, cut_kind how) {
    vanish(conn.fd, how == cut_kind::rst);
    if (how == cut_kind::fin) {
        EXPECT_TRUE(wait_closed(conn.fd, 3000)) << "the library kept its side open";
    }
    usbip_conn_close(&conn);
}

// The one descriptor of this process that listens on `port`; -1 if none.
int listening_fd(int port) {
    for (int fd = 0; fd < 8192; fd++) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
            continue;
        sockaddr_in a{};
        len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

// The socket descriptors of this process numbered below `limit`.
std::set<int> sockets_below(int limit) {
    std::set<int> found;
    for (int fd = 0; fd < limit; fd++) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) found.insert(fd);
    }
    return found;
}

}  // namespace

// ---- floods of silent peers ----

namespace {

// One service under a flood of connections that send nothing.
struct flood_target {
    const char *name;
    int port;
    std::function<int()> held;            // silent connections the service holds now
    std::function<const char *()> query;  // one ordinary client's query
    // A service that holds each connection on a thread of its own; the relay
    // and the sharing server park them on an event loop instead.
    bool thread_per_connection;
    // The sharing server's workers wait a moment on each new connection
    // before they park it: the threads that took them go once idle.
    bool threads_go_once_idle = false;
};

// What one round of a flood measured.
struct flood_round {
    int threads_peak = 0;
    long rss_peak = 0;   // KiB with every silent peer held
    long rss_after = 0;  // KiB once they went and the threads ended
};

// Opens `count` silent connections, serves ordinary clients beside them,
// closes them and waits until the service has let them all go.
void flood_once(const flood_target &t, int count, int threads0, int64_t normal_ms, flood_round &r) {
    std::vector<int> silent;
    const int64_t flood_start = mono_now_ms();
    for (int i = 0; i < count; i++) {
        int fd = connect_loopback_from(t.port, flood_source(i).c_str());
        ASSERT_GE(fd, 0) << "connection " << i;
        silent.push_back(fd);
        // Paced to the listener, so that its backlog of 32 never overflows
        // into one-second SYN retries.
        if (i % 16 == 15) {
            ASSERT_TRUE(eventually([&] { return t.held() > i - 16; })) << t.held() << " held";
        }
    }
    ASSERT_TRUE(eventually([&] { return t.held() >= count; })) << t.held() << " held";
    const int64_t flood_ms = mono_now_ms() - flood_start;
    r.threads_peak = thread_count();
    r.rss_peak = resident_kib();

    // Ordinary clients are served meanwhile, in their normal time.
    const int64_t allowed_ms = std::max<int64_t>(1500, 10 * normal_ms);
    int64_t slowest_ms = 0;
    for (int i = 0; i < 5; i++) {
        const int64_t t0 = mono_now_ms();
        const char *json = t.query();
        const int64_t took = mono_now_ms() - t0;
        ASSERT_NE(json, nullptr) << usbip_last_error();
        EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});
        EXPECT_LT(took, allowed_ms) << "normally " << normal_ms << " ms";
        slowest_ms = std::max(slowest_ms, took);
    }
    EXPECT_TRUE(eventually([&] { return t.held() == count; }, 3000))
        << t.held() << " held: every silent peer is still held";
    if (t.thread_per_connection) {
        EXPECT_GE(r.threads_peak - threads0, count) << "a thread per connection";
    } else {
        if (t.threads_go_once_idle) {
            EXPECT_TRUE(eventually([&] { return thread_count() <= threads0; }, 5000))
                << thread_count() << " threads, " << threads0 << " before the flood";
            EXPECT_EQ(t.held(), count) << "every silent peer is still held";
        } else {
            // A margin for threads of other libraries; 1,000 parked ones
            // would show.
            EXPECT_LE(r.threads_peak - threads0, 2) << "no thread for a parked connection";
        }
    }

    for (int fd : silent) close(fd);
    EXPECT_TRUE(eventually([&] { return t.held() == 0; }, 10000)) << t.held() << " held";
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads0; }, 10000))
        << thread_count() << " threads, " << threads0 << " before the flood";
    sleep_ms(100);  // the stacks of the last threads to end go back
    r.rss_after = resident_kib();
    printf(
        "[ flood    ] %s: %d silent connections in %lld ms; threads %d -> %d -> %d; "
        "queries meanwhile at most %lld ms (normally %lld ms); resident at the height %ld "
        "KiB, after %ld KiB\n",
        t.name, count, static_cast<long long>(flood_ms), threads0, r.threads_peak, thread_count(),
        static_cast<long long>(slowest_ms), static_cast<long long>(normal_ms), r.rss_peak,
        r.rss_after);
}

void silent_flood(const flood_target &t, int count) {
    // Warm up first, so that what the flood costs is measured alone.
    for (int i = 0; i < 3; i++) ASSERT_NE(t.query(), nullptr) << usbip_last_error();
    int64_t normal_ms = 0;
    for (int i = 0; i < 3; i++) {
        const int64_t t0 = mono_now_ms();
        ASSERT_NE(t.query(), nullptr) << usbip_last_error();
        normal_ms = std::max(normal_ms, mono_now_ms() - t0);
    }
    // The warm-up's own threads end first (the server's idle workers too),
    // so that the flood is counted alone.
    ASSERT_TRUE(eventually([&] {
        return t.held() == 0 && server_connection_count() == 0 && server_worker_count() <= 1;
    }));
    int threads0 = thread_count();
    for (int i = 0; i < 20; i++) {
        sleep_ms(50);
        const int now = thread_count();
        if (now == threads0) break;
        threads0 = now;
    }
    const long rss0 = resident_kib();
    const int fds0 = open_fd_count();

    flood_round first, second;
    flood_once(t, count, threads0, normal_ms, first);
    if (testing::Test::HasFatalFailure()) return;
    const double kib_per_conn = static_cast<double>(first.rss_peak - rss0) / count;
    printf("[ flood    ] %s: %.1f KiB resident per held connection (%ld KiB before)\n", t.name,
           kib_per_conn, rss0);
    ::testing::Test::RecordProperty("kib_per_held_connection", std::to_string(kib_per_conn));
    // A second flood of the same size: what the first gave back is used
    // again, so memory does not grow from one flood to the next.
    flood_once(t, count, threads0, normal_ms, second);
    if (testing::Test::HasFatalFailure()) return;
    const long growth = first.rss_peak - rss0;
    EXPECT_LE(second.rss_after, first.rss_after + growth / 4 + 2048)
        << "resident memory grows with every flood";
    // Thread stacks go back at once; the allocator may keep a little of what
    // the threads used. Under the sanitizers their runtimes keep what they
    // took (quarantine, caches), so only the second flood's reuse counts.
    if (!kSanitized) {
        EXPECT_LE(first.rss_after, rss0 + growth / 4 + 2048)
            << "resident memory stays up after the peers went";
    }
    EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds0; }, 10000));
    // And the service is as good as before.
    ASSERT_NE(t.query(), nullptr) << usbip_last_error();
}

constexpr int kFloodSize = 1000;

}  // namespace

TEST(Faults, ThousandSilentConnectionsToTheServer) {
    ASSERT_TRUE(raise_fd_limit(2 * kFloodSize + 256)) << "descriptor limit too low";
    services_off off;
    server_env env(2);
    const default_sigpipe sigpipe;
    const resource_baseline start;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    // Each round holds its peers for longer than a handshake may take.
    ASSERT_EQ(usbip_server_set_limit("handshake_ms", 30000), 0);
    const int port = start_server("pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    silent_flood(
        {"server", port, [] { return server_connection_count(); },
         [port] { return usbip_client_list_remote("127.0.0.1", port, "pw", 0); }, false, true},
        kFloodSize);
    usbip_server_stop();
    start.expect_released();
}

// The relay closes a connection whose first line does not come within 10 s,
// so this flood is opened, measured and served within that time.
TEST(Faults, ThousandSilentConnectionsToTheRelay) {
    ASSERT_TRUE(raise_fd_limit(2 * kFloodSize + 256)) << "descriptor limit too low";
    services_off off;
    server_env env(2);
    const default_sigpipe sigpipe;
    const resource_baseline start;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    const int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    ASSERT_GT(start_server("pw", 0), 0) << usbip_last_error();
    const char *code_text = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
    ASSERT_NE(code_text, nullptr) << usbip_last_error();
    const std::string code = code_text;
    const int control = relay_connection_count();  // the registration's own
    silent_flood({"relay", relay_port, [control] { return relay_connection_count() - control; },
                  [relay_port, code] {
                      return usbip_client_list_by_code("127.0.0.1", relay_port, code.c_str(), "pw");
                  },
                  false},
                 kFloodSize);
    usbip_server_stop();
    usbip_relay_stop();
    start.expect_released();
}

// ---- descriptors numbered above 1024 ----

// Every socket of the library here is numbered 1100 or more: its listeners,
// connects, line readers (relay, registration, client), the bridge and the
// server's connection threads, plain and TLS, and waits that run out.
TEST(Faults, DescriptorsAbove1024InEveryWait) {
    ASSERT_TRUE(raise_fd_limit(1400)) << "descriptor limit too low";
    services_off off;
    server_env env(2);
    const default_sigpipe sigpipe;
    const resource_baseline start;
    {
        constexpr int kLow = 1100;
        // umockdev closes the sockets of an earlier test's fake bus on its
        // own thread; the filling starts once they are gone.
        std::set<int> settled = sockets_below(kLow);
        for (int i = 0; i < 15; i++) {
            sleep_ms(200);
            std::set<int> now = sockets_below(kLow);
            if (now == settled) break;
            settled = now;
        }
        low_fd_filler filler(kLow);
        ASSERT_GE(lowest_free_fd(), kLow);

        const std::set<int> low_before = sockets_below(kLow);
        // Between steps: no socket of the library took a low number, and
        // numbers that other code gave back are taken again.
        auto checkpoint = [&](const char *step) {
            for (int fd : sockets_below(kLow))
                EXPECT_TRUE(low_before.count(fd)) << step << ": socket " << fd << " below " << kLow;
            filler.refill();
        };
        ASSERT_EQ(usbip_server_share("1-1"), 0);
        relay_limit_scope first_line("first_line_ms", 5000);
        const int relay_port = start_relay();
        ASSERT_GT(relay_port, 0) << usbip_last_error();
        int port = start_server(nullptr, 0);
        ASSERT_GT(port, 0) << usbip_last_error();
        EXPECT_GE(listening_fd(relay_port), kLow);
        EXPECT_GE(listening_fd(port), kLow);
        // A first line that never comes: the relay's 5 s wait runs out
        // while the steps below go on.
        const int mute = connect_loopback(relay_port);
        ASSERT_GE(mute, kLow);
        const int64_t mute_since = mono_now_ms();
        checkpoint("listeners");

        const char *code_text = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
        ASSERT_NE(code_text, nullptr) << usbip_last_error();
        const std::string code = code_text;
        const char *json =
            usbip_client_list_by_code("127.0.0.1", relay_port, code.c_str(), nullptr);
        ASSERT_NE(json, nullptr) << usbip_last_error();
        EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});
        checkpoint("registration and listing by code");

        // An idle bridge and the registration sleep through their
        // one-second waits, and both still work after them.
        const int bridge = raw_pairing(relay_port, code);
        ASSERT_GE(bridge, kLow);
        sleep_ms(1300);
        checkpoint("idle bridge");
        ASSERT_TRUE(send_bytes(bridge, bytes(4, 0)));
        EXPECT_EQ(read_exact(bridge, 4, 3000), bytes(4, 0)) << "the handshake through the bridge";
        close(bridge);
        json = usbip_client_list_by_code("127.0.0.1", relay_port, code.c_str(), nullptr);
        ASSERT_NE(json, nullptr) << usbip_last_error();
        checkpoint("bridge");

        // A connection that says nothing meets the server's time limit.
        server_set_time_limit_ms(1000);
        const int silent = connect_loopback(port);
        ASSERT_GE(silent, kLow);
        EXPECT_TRUE(wait_closed(silent, 4000));
        close(silent);
        checkpoint("time limit");

        // TLS on high descriptors.
        usbip_server_stop();
        port = start_server(nullptr, 1);
        ASSERT_GT(port, 0) << usbip_last_error();
        ASSERT_EQ(usbip_server_share("1-1"), 0);
        json = usbip_client_list_remote("127.0.0.1", port, nullptr, 1);
        ASSERT_NE(json, nullptr) << usbip_last_error();
        EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});
        checkpoint("TLS");

        // A connect that waits out its deadline.
        unanswering_listener unanswering;
        ASSERT_TRUE(unanswering.pending);
        usbip_client_set_timeout(500);
        EXPECT_EQ(usbip_client_list_remote("127.0.0.1", unanswering.port(), nullptr, 0), nullptr);
        EXPECT_EQ(std::string(usbip_last_error()).rfind("Timed out after 1s connecting to", 0), 0u)
            << usbip_last_error();
        usbip_client_set_timeout(10000);
        checkpoint("pending connect");

        EXPECT_TRUE(wait_closed(mute, 7000)) << "the relay's first-line wait";
        EXPECT_GE(mono_now_ms() - mute_since, 4500);
        close(mute);
        usbip_server_stop();
        usbip_relay_stop();
    }
    start.expect_released();
}

// ---- peers that end or reset their connection mid-message ----

namespace {

enum class server_mode { plain, password, tls };

// The state the phase table runs in: a relay, and a server that each row
// asks for in the mode it needs.
struct phase_env {
    int relay_port = -1;
    int port = -1;
    bool running = false;
    server_mode mode = server_mode::plain;

    void ensure(server_mode m) {
        if (running && mode == m) return;
        usbip_server_stop();
        port = start_server(m == server_mode::password ? "pw" : nullptr, m == server_mode::tls);
        ASSERT_GT(port, 0) << usbip_last_error();
        for (const char *id : {"1-1", "1-2", "1-3", "1-4"}) ASSERT_EQ(usbip_server_share(id), 0);
        running = true;
        mode = m;
    }
    void stopped() { running = false; }
};

// A client call on a thread of its own, against a peer that the test plays.
struct client_call {
    // Copied on the call's thread: the returned text lives in that thread's
    // buffer, which goes with the thread.
    bool ok = false;
    std::string json;
    std::string error;
    int64_t took_ms = 0;
    std::atomic<long> tid{0};
    std::thread thread;
    explicit client_call(std::function<const char *()> call) {
        thread = std::thread([this, call] {
            tid = syscall(SYS_gettid);
            const int64_t t0 = mono_now_ms();
            const char *result = call();
            took_ms = mono_now_ms() - t0;
            ok = result != nullptr;
            if (result) json = result;
            error = usbip_last_error();
        });
    }
    // Waits until the call is blocked in a receive: it has connected and
    // waits for the first message. False after 3 s.
    bool reading() {
        return eventually(
            [this] {
                if (tid.load() == 0) return false;
                char path[64];
                snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid.load());
                FILE *f = fopen(path, "re");
                if (!f) return false;
                long nr = -1;
                const bool got = fscanf(f, "%ld", &nr) == 1;
                fclose(f);
                return got && nr == SYS_recvfrom;
            },
            3000);
    }
    // The call failed because of the cut, well before the client timeout.
    void expect_failed_by_the_cut(const std::string &message = "") {
        thread.join();
        EXPECT_FALSE(ok) << json;
        EXPECT_LT(took_ms, 3000);
        EXPECT_EQ(error.rfind("Timed out", 0), std::string::npos) << error;
        if (!message.empty()) {
            EXPECT_EQ(error, message);
        }
    }
    ~client_call() {
        if (thread.joinable()) thread.join();
    }
};

struct phase_row {
    const char *side;
    const char *phase;
    server_mode mode;
    std::function<void(phase_env &, cut_kind)> run;
};

const bytes kZero(4, 0);

// Plays the server of a library client up to the end of the password
// handshake (no password): flag, challenge, the client's word, result 0.
bool serve_handshake(int fd) {
    return send_bytes(fd, bytes(36, 0)) && read_exact(fd, 4, 3000) == kZero &&
           send_bytes(fd, kZero);
}

// A device entry with `interfaces` interface entries.
bytes device_entry(uint8_t interfaces) {
    wire_dev d;
    d.busid = "9-9";
    d.nifs = interfaces;
    return wire_entry(d);
}

std::vector<phase_row> phase_rows() {
    std::vector<phase_row> rows;
    // The server side: the test is the client and cuts.
    rows.push_back({"server", "TLS handshake", server_mode::tls, [](phase_env &e, cut_kind how) {
                        int fd = connect_loopback(e.port);
                        ASSERT_GE(fd, 0);
                        ASSERT_TRUE(send_bytes(fd, {0x16, 0x03, 0x01, 0x00, 0x64, 0x01}));
                        ASSERT_TRUE(wait_served(1));
                        cut(fd, how);
                    }});
    rows.push_back({"server", "reply over TLS", server_mode::tls, [](phase_env &e, cut_kind how) {
                        usbip_conn c = conn_over(connect_loopback(e.port));
                        ASSERT_GE(c.fd, 0);
                        ASSERT_EQ(usbip_tls_wrap_client(&c), 0) << usbip_last_error();
                        ASSERT_EQ(usbip_auth_handshake_client(&c, nullptr), 0);
                        ASSERT_EQ(usbip_send_op_req_devlist(&c), 0);
                        cut_tls(c, how);  // the server writes its reply to a peer gone
                    }});
    rows.push_back(
        {"server", "password handshake", server_mode::password, [](phase_env &e, cut_kind how) {
             int fd = connect_loopback(e.port);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(read_exact(fd, 36, 3000).size(), 36u);
             ASSERT_TRUE(send_bytes(fd, bytes(10, 0xab)));  // 10 of 32
             cut(fd, how);
         }});
    rows.push_back({"server", "request header", server_mode::plain, [](phase_env &e, cut_kind how) {
                        int fd = open_session(e.port);
                        ASSERT_GE(fd, 0);
                        ASSERT_TRUE(send_bytes(fd, {0x01, 0x11, 0x80}));  // 3 of 8
                        cut(fd, how);
                    }});
    rows.push_back({"server", "import bus id", server_mode::plain, [](phase_env &e, cut_kind how) {
                        int fd = open_session(e.port);
                        ASSERT_GE(fd, 0);
                        // 10 of 32 bytes of the bus id
                        ASSERT_TRUE(
                            send_bytes(fd, cat(wire_header(0x8003), text_field("1-1", 10))));
                        cut(fd, how);
                    }});
    rows.push_back({"server", "reply", server_mode::plain, [](phase_env &e, cut_kind how) {
                        int fd = open_session(e.port);
                        ASSERT_GE(fd, 0);
                        ASSERT_TRUE(send_bytes(fd, wire_header(0x8005)));
                        cut(fd, how);  // before a byte of the reply is read
                    }});

    // The client side: the test is the server (or the relay) and cuts.
    auto client_row = [&rows](const char *phase, bool tls, const std::string &message,
                              std::function<void(int)> drive) {
        rows.push_back(
            {"client", phase, server_mode::plain, [tls, message, drive](phase_env &, cut_kind how) {
                 tcp_listener fake;
                 const int fake_port = fake.port;
                 client_call call([fake_port, tls] {
                     return usbip_client_list_remote("127.0.0.1", fake_port, nullptr, tls);
                 });
                 int fd = fake.accept_one(3000);
                 ASSERT_GE(fd, 0);
                 // Past its connect: a reset during the connect
                 // would be another phase.
                 if (!tls) {
                     EXPECT_TRUE(call.reading());
                 }
                 drive(fd);
                 cut(fd, how);
                 call.expect_failed_by_the_cut(message);
             }});
    };
    client_row("TLS handshake", true, "", [](int fd) {
        EXPECT_EQ(read_exact(fd, 5, 3000).size(), 5u) << "the start of the client's hello";
    });
    client_row("challenge", false, "Failed to receive authentication challenge from server",
               [](int fd) { EXPECT_TRUE(send_bytes(fd, bytes(14, 0))); });  // 14 of 36
    client_row("result", false, "Server handshake rejected", [](int fd) {
        EXPECT_TRUE(send_bytes(fd, bytes(36, 0)));
        EXPECT_EQ(read_exact(fd, 4, 3000), kZero);
        EXPECT_TRUE(send_bytes(fd, bytes(2, 0)));  // 2 of 4
    });
    client_row("request", false, "", [](int fd) {
        // The result goes out and the peer is gone before the request
        // arrives: the client writes to a peer that has ended.
        EXPECT_TRUE(serve_handshake(fd));
    });
    client_row("reply count", false, "", [](int fd) {
        EXPECT_TRUE(serve_handshake(fd));
        EXPECT_EQ(read_exact(fd, 8, 3000), wire_header(0x8005));
        EXPECT_TRUE(send_bytes(fd, cat(wire_header(0x0005), {0, 0})));  // 2 of 4
    });
    client_row("device entry", false, "", [](int fd) {
        EXPECT_TRUE(serve_handshake(fd));
        EXPECT_EQ(read_exact(fd, 8, 3000), wire_header(0x8005));
        const bytes entry = device_entry(1);
        EXPECT_TRUE(send_bytes(fd, wire_devlist(1, {{entry.begin(), entry.begin() + 100}})));
    });
    client_row("interface entries", false, "", [](int fd) {
        EXPECT_TRUE(serve_handshake(fd));
        EXPECT_EQ(read_exact(fd, 8, 3000), wire_header(0x8005));
        const bytes entry = device_entry(2);
        // the device and 3 of its 8 interface bytes
        EXPECT_TRUE(send_bytes(fd, wire_devlist(1, {{entry.begin(), entry.begin() + 312 + 3}})));
    });
    auto by_code_row = [&rows](const char *phase, const std::string &message,
                               std::function<void(int)> drive) {
        rows.push_back(
            {"client", phase, server_mode::plain, [message, drive](phase_env &, cut_kind how) {
                 tcp_listener fake;
                 const int fake_port = fake.port;
                 client_call call([fake_port] {
                     return usbip_client_list_by_code("127.0.0.1", fake_port, "ABC234", nullptr);
                 });
                 int fd = fake.accept_one(3000);
                 ASSERT_GE(fd, 0);
                 EXPECT_EQ(read_line_raw(fd, 3000), "CONNECT ABC234\n");
                 drive(fd);
                 cut(fd, how);
                 call.expect_failed_by_the_cut(message);
             }});
    };
    by_code_row("relay answer", "Relay timeout on connection response",
                [](int fd) { EXPECT_TRUE(write_str(fd, "O")); });
    by_code_row("challenge through the relay",
                "Failed to receive authentication challenge from server", [](int fd) {
                    EXPECT_TRUE(write_str(fd, "OK\n"));
                    EXPECT_TRUE(send_bytes(fd, bytes(10, 0)));
                });

    // The relay: the test plays the servers and clients and cuts.
    rows.push_back({"relay", "first line", server_mode::plain, [](phase_env &e, cut_kind how) {
                        const int before = relay_connection_count();
                        int fd = connect_loopback(e.relay_port);
                        ASSERT_GE(fd, 0);
                        ASSERT_TRUE(write_str(fd, "REGIS"));
                        ASSERT_TRUE(eventually([&] { return relay_connection_count() > before; }));
                        cut(fd, how);
                    }});
    rows.push_back(
        {"relay", "registration line", server_mode::plain, [](phase_env &e, cut_kind how) {
             registration r = register_server(e.relay_port);
             ASSERT_EQ(r.code.size(), 6u);
             ASSERT_TRUE(write_str(r.control.fd, "HEART"));
             cut(r.control.release(), how);
             EXPECT_TRUE(
                 eventually([] { return std::string(usbip_relay_list_codes()) == "[]"; }, 3000))
                 << "the registration ended";
         }});
    rows.push_back({"relay", "CONNECT wait", server_mode::plain, [](phase_env &e, cut_kind how) {
                        registration r = register_server(e.relay_port);
                        ASSERT_EQ(r.code.size(), 6u);
                        int client = connect_loopback(e.relay_port);
                        ASSERT_TRUE(write_str(client, "CONNECT " + r.code + "\n"));
                        const std::string ticket = next_ticket(r.control.fd);
                        ASSERT_FALSE(ticket.empty());
                        // The client goes during the attach wait; the attach
                        // then comes, the relay answers "OK" to a peer gone
                        // and the bridge ends at once.
                        begin_cut(client, how);
                        sleep_ms(50);
                        int attach = connect_loopback(e.relay_port);
                        ASSERT_TRUE(write_str(attach, "ATTACH " + ticket + "\n"));
                        EXPECT_TRUE(wait_closed(attach, 3000));
                        close(attach);
                        end_cut(client, how);
                    }});
    rows.push_back({"relay", "ATTACH line", server_mode::plain, [](phase_env &e, cut_kind how) {
                        const int before = relay_connection_count();
                        int fd = connect_loopback(e.relay_port);
                        ASSERT_GE(fd, 0);
                        ASSERT_TRUE(write_str(fd, "ATTACH TK10"));
                        ASSERT_TRUE(eventually([&] { return relay_connection_count() > before; }));
                        cut(fd, how);
                    }});
    // One side of a bridge cut in the middle of its bytes: the other side ends.
    for (bool client_cuts : {true, false}) {
        rows.push_back({"relay", client_cuts ? "bridge, client side" : "bridge, server side",
                        server_mode::plain, [client_cuts](phase_env &e, cut_kind how) {
                            registration r = register_server(e.relay_port);
                            bridged b = pair_up(e.relay_port, r);
                            ASSERT_GE(b.server.fd, 0);
                            sock &cutting = client_cuts ? b.client : b.server;
                            const sock &other = client_cuts ? b.server : b.client;
                            const std::string part = client_cuts ? "partial" : "half";
                            ASSERT_TRUE(write_str(cutting.fd, part));
                            EXPECT_EQ(text(read_exact(other.fd, part.size(), 3000)), part);
                            cut(cutting.release(), how);
                            EXPECT_TRUE(wait_closed(other.fd, 3000)) << "the bridge ended";
                        }});
    }
    rows.push_back(
        {"relay", "bridge while it writes", server_mode::plain, [](phase_env &e, cut_kind how) {
             registration r = register_server(e.relay_port);
             bridged b = pair_up(e.relay_port, r);
             ASSERT_GE(b.server.fd, 0);
             // The server side floods a client that does not read,
             // until the bridge waits for room to write.
             std::thread flood(write_until_refused, b.server.fd);
             EXPECT_TRUE(eventually([&] { return !writable_now(b.server.fd); }))
                 << "the flood fills every buffer";
             cut(b.client.release(), how);
             flood.join();
             EXPECT_TRUE(wait_closed(b.server.fd, 3000)) << "the bridge ended";
         }});

    // The server's registration: the test is the relay and cuts. The control
    // connection, once the server has registered with the fake relay.
    auto registered = [](fake_relay &fake) {
        EXPECT_NE(usbip_server_register_relay("127.0.0.1", fake.listener.port, nullptr), nullptr)
            << usbip_last_error();
        fake.join();
        EXPECT_TRUE(server_relay_worker_active());
        return std::exchange(fake.control, -1);
    };
    rows.push_back(
        {"server", "relay control line", server_mode::plain,
         [registered](phase_env &e, cut_kind how) {
             fake_relay fake("CODE CUT234\n");
             int control = registered(fake);
             ASSERT_GE(control, 0);
             ASSERT_TRUE(write_str(control, "DISPA"));
             begin_cut(control, how);
             EXPECT_TRUE(eventually([] { return relay_state_now().state == "reconnecting"; }, 3000))
                 << "the worker sees the relay drop the registration";
             // Whoever ends the registration closes its socket.
             usbip_server_stop();
             e.stopped();
             end_cut(control, how);
         }});
    rows.push_back({"server", "attach connection", server_mode::plain,
                    [registered](phase_env &e, cut_kind how) {
                        fake_relay fake("CODE CUT234\n");
                        int control = registered(fake);
                        ASSERT_GE(control, 0);
                        ASSERT_TRUE(write_str(control, "DISPATCH TK7_1\n"));
                        int attach = fake.listener.accept_one(3000);
                        ASSERT_GE(attach, 0);
                        EXPECT_EQ(read_line_raw(attach, 3000), "ATTACH TK7_1\n");
                        EXPECT_EQ(read_exact(attach, 10, 3000).size(), 10u);  // 10 of 36
                        cut(attach, how);
                        EXPECT_TRUE(wait_served(0, 3000));
                        usbip_server_stop();
                        e.stopped();
                        close(control);
                    }});
    return rows;
}

}  // namespace

TEST(Faults, PeersThatEndOrResetMidMessageOnEverySide) {
    services_off off;
    server_env env(4);
    const default_sigpipe sigpipe;
    const resource_baseline start;
    phase_env e;
    e.relay_port = start_relay();
    ASSERT_GT(e.relay_port, 0) << usbip_last_error();
    const std::vector<phase_row> rows = phase_rows();
    int runs = 0;
    for (const phase_row &row : rows) {
        for (cut_kind how : {cut_kind::fin, cut_kind::rst}) {
            runs++;
            SCOPED_TRACE(std::string(row.side) + ", " + row.phase + ", " + cut_name(how));
            e.ensure(row.mode);
            const int fds0 = open_fd_count();
            const int relay0 = relay_connection_count();
            const int64_t t0 = mono_now_ms();
            row.run(e, how);
            EXPECT_TRUE(wait_served(0, 3000))
                << server_connection_count() << " connections still served";
            EXPECT_TRUE(eventually([&] { return relay_connection_count() <= relay0; }, 3000))
                << relay_connection_count() << " relay sockets, " << relay0 << " before";
            EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds0; }, 3000))
                << open_fd_count() << " descriptors, " << fds0 << " before";
            EXPECT_LT(mono_now_ms() - t0, 5000);
        }
    }
    printf("[ phases   ] %zu phases x {FIN, RST}: %d runs\n", rows.size(), runs);
    // Both services still serve.
    e.ensure(server_mode::plain);
    const char *code = usbip_server_register_relay("127.0.0.1", e.relay_port, nullptr);
    ASSERT_NE(code, nullptr) << usbip_last_error();
    const char *json = usbip_client_list_by_code("127.0.0.1", e.relay_port, code, nullptr);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json).size(), 4u);
    usbip_server_stop();
    usbip_relay_stop();
    start.expect_released();
}

// ---- services stopped under live connections ----

// A relay stop with bridges live: each bridge ends within about a second,
// the server's connections on their far side end with them (well before
// the server's time limit), and the relay's close of the control connection
// sends the server's worker to register again. The server serves on, and a
// new registration with another relay pairs.
TEST(Faults, RelayStopWithLiveBridgesAndTheServerBehindThem) {
    services_off off;
    server_env env(2);
    const default_sigpipe sigpipe;
    const resource_baseline start;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    int relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    const int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    const char *code = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
    ASSERT_NE(code, nullptr) << usbip_last_error();

    std::vector<int> bridges;
    for (int i = 0; i < 4; i++) {
        bridges.push_back(raw_pairing(relay_port, code));
        ASSERT_GE(bridges.back(), 0) << "bridge " << i;
    }
    ASSERT_TRUE(wait_served(4));
    // One bridge in the middle of a transfer toward a server that reads it.
    ASSERT_TRUE(send_bytes(bridges[0], bytes(2, 0)));  // half of the answer word

    const int64_t t0 = mono_now_ms();
    usbip_relay_stop();
    for (int fd : bridges) {
        EXPECT_TRUE(wait_closed(fd, 2500)) << "the bridge ended";
        close(fd);
    }
    EXPECT_TRUE(wait_served(0, 2500)) << "the server's side of each bridge ended with it";
    EXPECT_TRUE(eventually([] { return relay_state_now().state == "reconnecting"; }, 2500))
        << "the worker saw the relay close the control connection";
    EXPECT_LT(mono_now_ms() - t0, 3500);

    const char *json = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});
    relay_port = start_relay();
    ASSERT_GT(relay_port, 0) << usbip_last_error();
    code = usbip_server_register_relay("127.0.0.1", relay_port, nullptr);
    ASSERT_NE(code, nullptr) << usbip_last_error();
    json = usbip_client_list_by_code("127.0.0.1", relay_port, code, nullptr);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});
    usbip_server_stop();
    usbip_relay_stop();
    start.expect_released();
}

namespace {

// A loopback proxy in front of a server. Of each client's stream it passes
// the first `head` bytes at once and holds the rest until opened; the
// server's bytes always pass.
struct gated_proxy {
    tcp_listener listener;
    const int target;
    const size_t head;
    std::atomic<bool> open{false};
    std::atomic<bool> quit{false};
    std::atomic<int> heads_passed{0};
    std::mutex m;
    std::vector<std::thread> pumps;
    std::thread acceptor;

    gated_proxy(int target_port, size_t head_bytes) : target(target_port), head(head_bytes) {
        acceptor = std::thread([this] {
            while (!quit.load()) {
                int client = listener.accept_one(50);
                if (client < 0) continue;
                int server = connect_loopback(target);
                if (server < 0) {
                    close(client);
                    continue;
                }
                std::lock_guard<std::mutex> lock(m);
                pumps.emplace_back([this, client, server] { pump(client, server); });
            }
        });
    }
    ~gated_proxy() {
        quit = true;
        acceptor.join();
        std::lock_guard<std::mutex> lock(m);
        for (std::thread &t : pumps) t.join();
    }

    void pump(int client, int server) {
        size_t passed = 0;
        char buf[16384];
        while (!quit.load()) {
            const bool hold = !open.load() && passed >= head;
            pollfd p[2] = {{client, static_cast<short>(hold ? 0 : POLLIN), 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 20) < 0) break;
            if (p[0].revents & POLLIN) {
                size_t want = open.load() ? sizeof buf : std::min(sizeof buf, head - passed);
                ssize_t n = recv(client, buf, want, 0);
                if (n <= 0 || !write_all(server, buf, static_cast<size_t>(n))) break;
                if (passed < head && passed + static_cast<size_t>(n) >= head) heads_passed++;
                passed += static_cast<size_t>(n);
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(server, buf, sizeof buf, 0);
                if (n <= 0 || !write_all(client, buf, static_cast<size_t>(n))) break;
            }
        }
        close(client);
        close(server);
    }
};

}  // namespace

// A server stop, a new start with a new key and another generation while
// connections are in the middle of their TLS handshake: each one finishes
// with the key and certificate it began with (the sanitizers see any use
// of a freed one), is served, and ends.
TEST(Faults, ServerStopWhileConnectionsAreInTheirTlsHandshake) {
    services_off off;
    server_env env(2);
    const default_sigpipe sigpipe;
    const resource_baseline start;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    const int port = start_server("pw", 1);
    ASSERT_GT(port, 0) << usbip_last_error();

    constexpr int kHeld = 4;
    {
        // The client's hello passes in part; the rest waits at the proxy.
        gated_proxy proxy(port, 40);
        std::vector<std::unique_ptr<client_call>> clients;
        for (int i = 0; i < kHeld; i++) {
            clients.push_back(std::make_unique<client_call>([p = proxy.listener.port] {
                return usbip_client_list_remote("127.0.0.1", p, "pw", 1);
            }));
        }
        // Beside them, peers that sent a piece of a hello and then nothing.
        std::vector<int> stalled;
        for (int i = 0; i < kHeld; i++) {
            stalled.push_back(connect_loopback(port));
            ASSERT_TRUE(send_bytes(stalled.back(), {0x16, 0x03, 0x01, 0x00, 0x64, 0x01}));
        }
        ASSERT_TRUE(eventually([&] { return proxy.heads_passed.load() == kHeld; }));
        ASSERT_TRUE(wait_served(2 * kHeld));
        sleep_ms(100);  // every handshake is under way on the first key

        usbip_server_stop();
        ASSERT_EQ(usbip_server_start(port, "pw", 1), 0) << usbip_last_error();  // a second key
        ASSERT_EQ(usbip_server_share("1-1"), 0);
        ASSERT_EQ(usbip_tls_generate_cert(), 0) << usbip_last_error();  // and a third
        for (int fd : stalled) reset_close(fd);

        proxy.open = true;
        for (auto &c : clients) {
            c->thread.join();
            ASSERT_TRUE(c->ok) << c->error;
            EXPECT_EQ(busids_of(c->json.c_str()), std::vector<std::string>{"1-1"});
        }
    }
    // New connections use the key in place now.
    const char *json = usbip_client_list_remote("127.0.0.1", port, "pw", 1);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    usbip_server_stop();
    start.expect_released();
}

// ---- a server killed mid-transfer ----

namespace {

// The model server in a process of its own, serving the device this process
// holds; its port in *port, or null.
std::unique_ptr<child_process> start_model_server(int *port) {
    // The port was free a moment ago; another process may take it first.
    for (int attempt = 0; attempt < 5; attempt++) {
        const int p = free_port();
        auto server = std::make_unique<child_process>(
            helper_path("usbip_model_server"),
            std::vector<std::string>{std::to_string(p), "", "0", "inherited"});
        if (!server->started()) return nullptr;
        const std::string line = server->read_line(60000);
        if (line == "READY") {
            *port = p;
            return server;
        }
        if (line.find("bind() failed") == std::string::npos) {
            ADD_FAILURE() << line;
            return nullptr;
        }
    }
    return nullptr;
}

std::unique_ptr<urb_client> import_from(int port) {
    usbip_conn c;
    if (usbip_conn_connect_deadline(&c, "127.0.0.1", port) != 0) return nullptr;
    if (usbip_auth_handshake_client(&c, nullptr) != 0) {
        usbip_conn_close(&c);
        return nullptr;
    }
    auto u = std::make_unique<urb_client>(c);
    if (u->import(kModelBusid) != 0) return nullptr;
    return u;
}

}  // namespace

TEST(Faults, AServerKilledMidTransferIsRestartedOnAWorkingDevice) {
    fake_usb_bus bus(std::vector<fake_device>{});
    // Kernel drivers bound at plug time: the killed server never gives them
    // back, the next one's release does.
    usb_model_config cfg = usb_model_default_config();
    cfg.kernel_driver = "usbfake";
    usb_model_ptr model(usb_model_plug(bus, cfg));
    ASSERT_TRUE(model);
    int port = -1;
    auto server = start_model_server(&port);
    ASSERT_TRUE(server);
    auto c = import_from(port);
    ASSERT_TRUE(c);
    // Mid-transfer: bytes in the device's echo, another alternate setting,
    // and an interrupt transfer pending.
    urb_reply r;
    ASSERT_TRUE(c->bulk_out(USB_MODEL_EP_BULK_OUT, urb_bytes(100, 0xee), &r));
    ASSERT_TRUE(c->control(0x01, 0x0b /* SET_INTERFACE */, 1, 1, {}, 0, &r));
    urb_request q;
    q.endpoint = USB_MODEL_EP_INT_IN;
    q.length = 8;
    ASSERT_NE(c->submit(q), 0u);
    ASSERT_TRUE(usb_model_wait(model.get(), [](const usb_model_counters &k) {
        return k.interrupt_pending == 1 && k.echo_queued == 100 && k.alt_setting[1] == 1;
    }));
    const int resets_before = usb_model_get_counters(model.get()).resets;

    ASSERT_EQ(kill(server->pid, SIGKILL), 0);
    EXPECT_EQ(server->finish(), -1) << "killed, not ended";
    server.reset();
    c.reset();
    // The process's device file went with it; the state it left stays.
    ASSERT_TRUE(usb_model_wait(model.get(), [](const usb_model_counters &k) {
        return k.opens == k.closes && k.claimed == 0;
    }));
    EXPECT_EQ(usb_model_get_counters(model.get()).echo_queued, 100u);
    EXPECT_EQ(usb_model_get_counters(model.get()).driver_attaches, 0);

    server = start_model_server(&port);
    ASSERT_TRUE(server);
    c = import_from(port);
    ASSERT_TRUE(c);
    auto k = usb_model_get_counters(model.get());
    EXPECT_EQ(k.resets, resets_before + 1) << "the new server resets what it claims";
    EXPECT_EQ(k.echo_queued, 0u);
    EXPECT_EQ(k.alt_setting[1], 0);
    // Driven again: only what this client sends comes back.
    ASSERT_TRUE(c->bulk_out(USB_MODEL_EP_BULK_OUT, pattern(32, 5), &r));
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(c->bulk_in(USB_MODEL_EP_BULK_IN, 512, &r));
    EXPECT_EQ(r.data, pattern(32, 5));
    ASSERT_TRUE(c->control(0xc0, USB_MODEL_REQ_PING, 1, 2, {}, 8, &r));
    EXPECT_EQ(r.status, 0);
    c.reset();
    EXPECT_TRUE(usb_model_wait(model.get(), [](const usb_model_counters &n) {
        return n.driver_attaches == 2;
    })) << "the interfaces left without their drivers get them back";
    EXPECT_EQ(server->terminate(), 0);
}
