// The sharing server: its shared table, start and stop, and the conversation
// of one connection byte for byte, with small raw peers on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "fake_usb.h"
#include "internal.h"
#include "json.h"
#include "server_env.h"
#include "server_internal.h"
#include "sockets.h"
#include "tls_identity.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

// The device entry and interface entries that a shared local row goes out
// as, written out independently of the library's encoder.
bytes device_entry(const usbip_device &d, uint32_t number) {
    auto one = [](uint8_t v) { return static_cast<uint8_t>(v ? v : 1); };
    wire_dev e;
    e.path = d.path;
    e.busid = d.busid;
    e.devnum = number;
    e.speed = d.speed == 4 ? 5 : static_cast<uint32_t>(d.speed);
    e.vid = d.idVendor;
    e.pid = d.idProduct;
    e.bcd = d.bcdDevice;
    e.cls = d.bDeviceClass;
    e.sub = d.bDeviceSubClass;
    e.proto = d.bDeviceProtocol;
    e.cfg = one(d.bConfigurationValue);
    e.ncfg = one(d.bNumConfigurations);
    e.nifs = one(d.bNumInterfaces);
    // Their one interface, of class 3, subclass and protocol 0.
    e.triples.assign(e.nifs, {3, 0, 0});
    return wire_entry(e);
}

bytes devlist_reply(const std::vector<std::string> &ids) {
    std::vector<bytes> entries;
    uint32_t n = 1;
    for (const std::string &id : ids) {
        const usbip_device *d = usbip_enum_find_by_busid(id.c_str());
        EXPECT_NE(d, nullptr) << id;
        if (d) entries.push_back(device_entry(*d, n++));
    }
    return wire_devlist(static_cast<uint32_t>(ids.size()), entries);
}

}  // namespace

TEST(ServerTable, ShareUnshareAndList) {
    server_env env;
    struct step {
        const char *what;
        int (*op)(const char *);
        const char *busid;
        int ret;
        const char *error;  // null: the last error is left alone
        std::vector<std::string> listed;
    };
    const char *not_local = "Device '9-9' not found locally to share";
    const char *not_shared = "Device '1-1' is not shared";
    const char *invalid = "Invalid busid provided";
    const std::array<step, 12> steps = {{
        {"share", usbip_server_share, "1-3", 0, nullptr, {"1-3"}},
        {"share twice", usbip_server_share, "1-3", 0, nullptr, {"1-3"}},
        {"share unknown", usbip_server_share, "9-9", -1, not_local, {"1-3"}},
        {"share empty", usbip_server_share, "", -1, "Invalid busid provided", {"1-3"}},
        {"share null", usbip_server_share, nullptr, -1, "Invalid busid provided", {"1-3"}},
        {"share second", usbip_server_share, "1-1", 0, nullptr, {"1-3", "1-1"}},
        {"share third", usbip_server_share, "1-2", 0, nullptr, {"1-3", "1-1", "1-2"}},
        {"unshare middle", usbip_server_unshare, "1-1", 0, nullptr, {"1-3", "1-2"}},
        {"unshare again", usbip_server_unshare, "1-1", -1, not_shared, {"1-3", "1-2"}},
        {"unshare empty", usbip_server_unshare, "", -1, "Device '' is not shared", {"1-3", "1-2"}},
        {"unshare null", usbip_server_unshare, nullptr, -1, invalid, {"1-3", "1-2"}},
        {"unshare first", usbip_server_unshare, "1-3", 0, nullptr, {"1-2"}},
    }};
    EXPECT_STREQ(usbip_server_list_shared(), "[]");
    for (const step &s : steps) {
        usbip_set_last_error("kept");
        EXPECT_EQ(s.op(s.busid), s.ret) << s.what;
        EXPECT_STREQ(usbip_last_error(), s.error ? s.error : "kept") << s.what;
        EXPECT_EQ(busids_of(usbip_server_list_shared()), s.listed) << s.what;
    }

    // A row is the local record as it was, rendered like the local list.
    char local[kDeviceJsonMax];
    usbip_dev_to_json(usbip_enum_find_by_busid("1-2"), local, sizeof local);
    EXPECT_EQ(std::string(usbip_server_list_shared()), std::string("[") + local + "]");
}

TEST(ServerTable, SixtyFourRowsAtMost) {
    server_env env(64);
    for (int i = 1; i <= 64; i++) {
        std::string id = "1-" + std::to_string(i);
        ASSERT_EQ(usbip_server_share(id.c_str()), 0) << id << ": " << usbip_last_error();
    }
    // Unplug 1-64 and plug in 2-1; the host enumerates again.
    std::vector<fake_device> devs = numbered_devices(63);
    fake_device other;
    other.bus = 2;
    other.port = "1";
    other.vid = 0x3000;
    devs.push_back(other);
    env.replace_bus(devs);
    ASSERT_NE(usbip_enum_find_by_busid("2-1"), nullptr);

    EXPECT_EQ(usbip_server_share("2-1"), -1);
    EXPECT_STREQ(usbip_last_error(), "Maximum shared devices reached");
    EXPECT_EQ(usbip_server_share("1-1"), 0);  // already shared: fine even when full
    EXPECT_EQ(usbip_server_share("1-64"), -1);
    EXPECT_STREQ(usbip_last_error(), "Device '1-64' not found locally to share");
    std::vector<std::string> ids = busids_of(usbip_server_list_shared());
    ASSERT_EQ(ids.size(), 64u);
    EXPECT_EQ(ids.back(), "1-64");  // the unplugged row stays as it was

    EXPECT_EQ(usbip_server_unshare("1-64"), 0);
    EXPECT_EQ(usbip_server_share("2-1"), 0);
    ids = busids_of(usbip_server_list_shared());
    ASSERT_EQ(ids.size(), 64u);
    EXPECT_EQ(ids.back(), "2-1");

    // The heaviest conversation (TLS and all 64 rows) on a connection
    // thread's small stack.
    int port = start_server("pw", 1);
    ASSERT_GT(port, 0) << usbip_last_error();
    const char *json = usbip_client_list_remote("127.0.0.1", port, "pw", 1);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), ids);
}

TEST(ServerLifecycle, StartStopAndRestart) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-2"), 0);
    usbip_server_stop();  // not running: the table is left alone
    ASSERT_EQ(usbip_server_share("1-5"), 0);

    int port = start_server("first", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    // Devices shared before the start are served.
    const char *json = usbip_client_list_remote("127.0.0.1", port, "first", 0);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), (std::vector<std::string>{"1-2", "1-5"}));

    // A second start changes nothing: not the port, password or TLS choice.
    int other = free_port();
    EXPECT_EQ(usbip_server_start(other, "second", 1), 0);
    EXPECT_NE(usbip_client_list_remote("127.0.0.1", port, "first", 0), nullptr)
        << usbip_last_error();
    EXPECT_EQ(connect_loopback(other), -1);

    auto t0 = std::chrono::steady_clock::now();
    usbip_server_stop();
    EXPECT_LT(elapsed_ms(t0), 500) << "stop waits only for the listener's poll";
    EXPECT_EQ(connect_loopback(port), -1);
    EXPECT_STREQ(usbip_server_list_shared(), "[]");
    usbip_server_stop();  // twice is harmless

    // The same port again, with an empty table.
    ASSERT_EQ(usbip_server_start(port, "", 0), 0) << usbip_last_error();
    json = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_STREQ(json, "[]");
}

TEST(ServerLifecycle, CleanupStopsTheServer) {
    server_env env;
    ASSERT_EQ(usbip_init(), 0) << usbip_last_error();
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    int port = start_server(nullptr, 1);
    ASSERT_GT(port, 0) << usbip_last_error();
    usbip_cleanup();
    EXPECT_EQ(connect_loopback(port), -1);
    EXPECT_STREQ(usbip_server_list_shared(), "[]");
}

TEST(ServerLifecycle, BindFailureNamesThePortAndLeavesItStopped) {
    server_env env;
    tcp_listener holder;
    ASSERT_GT(holder.port, 0);
    EXPECT_EQ(usbip_server_start(holder.port, nullptr, 0), -1);
    EXPECT_EQ(std::string(usbip_last_error()),
              "server_start: bind() failed on port " + std::to_string(holder.port));

    // Still stopped: the next start really listens.
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    int fd = open_session(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

// The server keeps the password's digest, never its text: what a connection
// is served with is the digest, and clients still get in with the password.
TEST(ServerLifecycle, KeepsOnlyThePasswordDigest) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    struct setting {
        const char *password;
        bool required;
    };
    for (const setting &s :
         {setting{"s3cret", true}, setting{nullptr, false}, setting{"", false}}) {
        const std::string shown = s.password ? s.password : "(null)";
        const int port = start_server(s.password, 0);
        ASSERT_GT(port, 0) << usbip_last_error();
        int use_tls = -1;
        char kept[kPasswordDigestSize];
        memset(kept, 'X', sizeof kept);
        server_copy_settings(&use_tls, kept);
        char digest[kPasswordDigestSize];
        ASSERT_EQ(usbip_hash_password(s.password, digest), 0);
        EXPECT_STREQ(kept, digest) << shown;
        EXPECT_EQ(strlen(kept), s.required ? 64u : 0u) << shown;
        EXPECT_NE(usbip_client_list_remote("127.0.0.1", port, s.password, 0), nullptr)
            << shown << ": " << usbip_last_error();
        if (s.required) {
            EXPECT_EQ(usbip_client_list_remote("127.0.0.1", port, digest, 0), nullptr)
                << "the digest is not the password";
        }
        usbip_server_stop();
    }
}

// Generating the key takes tens of milliseconds to seconds. It happens
// before the server lock is taken, so host calls that take the lock meanwhile
// return at once: while a TLS start runs, another thread's share and list
// calls are timed. A round shows it when no call took 50 ms and the start
// outlasted the slowest call by 50 ms or more; with the lock held throughout,
// a call made just after the start began would wait for all of the
// generation. A quick generation or a stall of a loaded machine spoils a
// round, so the best of up to twenty counts.
TEST(ServerLifecycle, KeyGenerationHoldsNoLock) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    std::string rounds;
    bool shown = false;
    for (int round = 0; round < 20 && !shown; round++) {
        std::atomic<int> phase{0};  // 1 while the start runs, 2 after it
        std::atomic<int> result{-2};
        std::atomic<int64_t> start_ms{0};
        std::string start_error;  // the starting thread's own last error
        std::thread starter([&] {
            const auto t0 = std::chrono::steady_clock::now();
            phase = 1;
            result = usbip_server_start(0, nullptr, 1);
            if (result.load() != 0) start_error = usbip_last_error();
            start_ms = elapsed_ms(t0);
            phase = 2;
        });
        const auto wait_start = std::chrono::steady_clock::now();
        while (phase.load() == 0 && elapsed_ms(wait_start) < 5000) std::this_thread::yield();
        int64_t worst = 0;
        int calls = 0;
        const auto loop_start = std::chrono::steady_clock::now();
        while (phase.load() == 1 && elapsed_ms(loop_start) < 30000) {
            const auto t0 = std::chrono::steady_clock::now();
            if (calls % 2 == 0) {
                EXPECT_NE(usbip_server_list_shared(), nullptr);
            } else {
                EXPECT_EQ(usbip_server_share("1-1"), 0);
            }
            worst = std::max<int64_t>(worst, elapsed_ms(t0));
            calls++;
        }
        starter.join();
        ASSERT_EQ(result.load(), 0) << start_error;
        usbip_server_stop();
        rounds += " [start " + std::to_string(start_ms.load()) + " ms, slowest call " +
                  std::to_string(worst) + " ms of " + std::to_string(calls) + "]";
        shown = calls > 0 && worst < 50 && start_ms.load() >= worst + 50;
    }
    EXPECT_TRUE(shown) << "rounds:" << rounds;
}

// A start while the server runs makes no key; two TLS starts at once may both
// make one, but only one server starts and it serves TLS.
TEST(ServerLifecycle, ConcurrentTlsStartsStartOneServer) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    bool done = false;
    for (int attempt = 0; attempt < 5 && !done; attempt++) {
        const int ports[2] = {free_port(), free_port()};
        if (ports[0] == ports[1]) continue;
        int results[2] = {-2, -2};
        std::thread a([&] { results[0] = usbip_server_start(ports[0], "pw", 1); });
        std::thread b([&] { results[1] = usbip_server_start(ports[1], "pw", 1); });
        a.join();
        b.join();
        if (results[0] != 0 || results[1] != 0) {
            // A port taken by another process meanwhile; the test needs both.
            usbip_server_stop();
            continue;
        }
        done = true;
        int listening[2];
        for (int i = 0; i < 2; i++) {
            const int fd = connect_loopback(ports[i]);
            listening[i] = fd >= 0 ? 1 : 0;
            if (fd >= 0) close(fd);
        }
        EXPECT_EQ(listening[0] + listening[1], 1) << "exactly one of the starts listens";
        EXPECT_EQ(usbip_server_port(), listening[0] ? ports[0] : ports[1]);
        const int port = listening[0] ? ports[0] : ports[1];
        EXPECT_NE(usbip_client_list_remote("127.0.0.1", port, "pw", 1), nullptr)
            << usbip_last_error();

        // Running: a further start neither listens nor makes another key.
        tls_identity *before = tls_identity_acquire();
        const int other = free_port();
        EXPECT_EQ(usbip_server_start(other, "pw", 1), 0);
        tls_identity *after = tls_identity_acquire();
        EXPECT_EQ(before, after) << "a start while running replaced the key";
        tls_identity_release(before);
        tls_identity_release(after);
        EXPECT_EQ(connect_loopback(other), -1);
        usbip_server_stop();
    }
    EXPECT_TRUE(done) << "no attempt got two free ports";
}

TEST(ServerLifecycle, RestartsLeaveNoDescriptorOrThreadBehind) {
    server_env env;
    // Descriptors of libusb and umockdev come and go on their own; a leak of
    // one per round would still show as 20.
    const int before = open_fd_count();
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; i++) {
        ASSERT_EQ(usbip_server_share("1-4"), 0);
        int port = start_server(nullptr, 0);
        ASSERT_GT(port, 0) << "round " << i << ": " << usbip_last_error();
        const char *json = usbip_client_list_remote("127.0.0.1", port, nullptr, 0);
        ASSERT_NE(json, nullptr) << "round " << i << ": " << usbip_last_error();
        EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-4"}) << "round " << i;
        usbip_server_stop();
    }
    EXPECT_TRUE(wait_served(0));
    EXPECT_LT(open_fd_count(), before + kRounds / 4);
}

TEST(ServerConversation, RequestsByteForByte) {
    server_env env;
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();

    // An empty table still gets a reply: the header and a count of 0.
    int fd = open_session(port);
    ASSERT_GE(fd, 0);
    bytes req = wire_header(0x8005);
    ASSERT_TRUE(write_all(fd, req.data(), req.size()));
    EXPECT_EQ(read_until_close(fd), cat(wire_header(0x0005), bytes{0, 0, 0, 0}));
    close(fd);

    ASSERT_EQ(usbip_server_share("1-2"), 0);
    ASSERT_EQ(usbip_server_share("1-4"), 0);
    bytes no_nul(32, 'A');
    struct exchange {
        const char *name;
        bytes request;
        bool half_close;  // the peer sends nothing more after the request
        bytes reply;      // everything before the server closes
    };
    const std::array<exchange, 9> cases = {{
        {"device list", wire_header(0x8005), false, devlist_reply({"1-2", "1-4"})},
        {"device list, other version and status", wire_header(0x8005, 7, 0x0000), false,
         devlist_reply({"1-2", "1-4"})},
        {"a second request is never read", cat(wire_header(0x8005), wire_header(0x8005)), false,
         devlist_reply({"1-2", "1-4"})},
        {"import of the second row is device 1", cat(wire_header(0x8003), text_field("1-4", 32)),
         false, cat(wire_header(0x0003), devlist_reply({"1-4"}))},
        {"import of an unshared id", cat(wire_header(0x8003), text_field("1-3", 32)), false,
         wire_header(0x0003, 1)},
        {"import with 32 bytes and no NUL", cat(wire_header(0x8003), no_nul), false,
         wire_header(0x0003, 1)},
        {"unknown command", wire_header(0x8001), false, {}},
        {"short header", bytes{0x01, 0x11, 0x80}, true, {}},
        {"short bus id", cat(wire_header(0x8003), bytes{'1', '-', '4'}), true, {}},
    }};
    for (const exchange &c : cases) {
        fd = open_session(port);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(write_all(fd, c.request.data(), c.request.size())) << c.name;
        if (c.half_close) shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_until_close(fd), c.reply) << c.name;
        close(fd);
    }
}

TEST(ServerConversation, WrongPasswordIsRefusedBeforeAnyRequest) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    int port = start_server("secret", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    bytes opening = read_exact(fd, 36);
    ASSERT_EQ(opening.size(), 36u);
    EXPECT_EQ(get_be32(opening.data()), 1u);
    bytes wrong(32, 0x5a);
    bytes req = wire_header(0x8005);
    ASSERT_TRUE(write_all(fd, cat(wrong, req).data(), 40));
    EXPECT_EQ(read_until_close(fd), (bytes{0, 0, 0, 1}));
    close(fd);
}

TEST(ServerConversation, ConnectionAcceptedJustBeforeStopGetsNoReply) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read_exact(fd, 36).size(), 36u);  // the server now waits for our word
    usbip_server_stop();
    bytes rest = cat(bytes(4, 0), wire_header(0x8005));
    ASSERT_TRUE(write_all(fd, rest.data(), rest.size()));
    EXPECT_EQ(read_until_close(fd), bytes(4, 0)) << "only the handshake result, then close";
    close(fd);
}

TEST(ServerConversation, HostHandsOverASocket) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-6"), 0);
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    // The host's own thread has no time limit, unlike the server's threads.
    server_set_time_limit_ms(200);

    for (bool running : {true, false}) {
        if (!running) usbip_server_stop();
        const char *name = running ? "server running" : "server stopped";
        tcp_pair pair;
        ASSERT_GE(pair.b, 0) << name;
        const int served = pair.release_b();
        void *result = reinterpret_cast<void *>(1);
        std::thread host([&] { result = usbip_server_handle_client_socket(served); });

        bytes opening = read_exact(pair.a, 36);
        ASSERT_EQ(opening.size(), 36u) << name;
        EXPECT_FALSE(wait_closed(pair.a, 600)) << name << ": closed by a time limit";
        bytes rest = cat(bytes(4, 0), wire_header(0x8005));
        ASSERT_TRUE(write_all(pair.a, rest.data(), rest.size())) << name;
        bytes expect = bytes(4, 0);
        if (running) expect = cat(expect, devlist_reply({"1-6"}));
        EXPECT_EQ(read_until_close(pair.a), expect) << name;
        host.join();
        EXPECT_EQ(result, nullptr) << name;
        EXPECT_EQ(fcntl(served, F_GETFD), -1) << name << ": the handler closes the socket";
    }
}

TEST(ServerLimits, SilentClientsAreClosedAtTheTimeLimit) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    server_set_time_limit_ms(1000);
    int port = start_server("pw", 1);
    ASSERT_GT(port, 0) << usbip_last_error();

    // Peers that stop at each step before their request: each is let go at
    // the limit, while others are served meanwhile.
    enum stop_at { greeting, mid_greeting, password, request };
    struct peer {
        const char *name;
        stop_at at;
        usbip_conn conn;
    };
    std::array<peer, 4> peers = {{{"silent before TLS", greeting, {}},
                                  {"half a TLS greeting", mid_greeting, {}},
                                  {"silent after TLS", password, {}},
                                  {"silent after the password handshake", request, {}}}};
    auto t0 = std::chrono::steady_clock::now();
    for (peer &p : peers) {
        p.conn = conn_over(connect_loopback(port));
        ASSERT_GE(p.conn.fd, 0) << p.name;
        copy_text(p.conn.target, sizeof p.conn.target, "silent peer");
        if (p.at == mid_greeting) {
            const unsigned char part[] = {0x16, 0x03, 0x01, 0x00, 0x64, 0x01};
            ASSERT_TRUE(write_all(p.conn.fd, part, sizeof part)) << p.name;
        }
        if (p.at >= password) {
            ASSERT_EQ(usbip_tls_wrap_client(&p.conn), 0) << p.name << ": " << usbip_last_error();
        }
        if (p.at == request) {
            ASSERT_EQ(usbip_auth_handshake_client(&p.conn, "pw"), 0)
                << p.name << ": " << usbip_last_error();
        }
    }
    const char *json = usbip_client_list_remote("127.0.0.1", port, "pw", 1);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});

    for (peer &p : peers) {
        if (p.at < password) {
            EXPECT_TRUE(wait_closed(p.conn.fd, 8000)) << p.name;
        } else {
            // A bound of our own, so that a server that never lets go fails
            // here instead of hanging the test. After TLS the server's flag
            // and challenge (36 bytes) are waiting; then comes the close.
            p.conn.deadline_ms = now_ms() + 8000;
            unsigned char buf[64];
            EXPECT_EQ(usbip_conn_recv_all(&p.conn, buf, p.at == password ? 37 : 1), -1) << p.name;
            EXPECT_EQ(p.conn.timed_out, 0) << p.name << ": the server never closed";
        }
        usbip_conn_close(&p.conn);
    }
    const int64_t took = elapsed_ms(t0);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 6000);
    EXPECT_TRUE(wait_served(0));
}

TEST(ServerLimits, SilentClientBlocksNeitherClientsNorHost) {
    server_env env;
    ASSERT_EQ(usbip_server_share("1-1"), 0);
    int port = start_server("pw", 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    int silent = connect_loopback(port);  // reads nothing, writes nothing
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(wait_served(1));

    auto t0 = std::chrono::steady_clock::now();
    const char *json = usbip_client_list_remote("127.0.0.1", port, "pw", 0);
    ASSERT_NE(json, nullptr) << usbip_last_error();
    EXPECT_EQ(busids_of(json), std::vector<std::string>{"1-1"});
    EXPECT_EQ(usbip_server_share("1-2"), 0);
    EXPECT_EQ(busids_of(usbip_server_list_shared()), (std::vector<std::string>{"1-1", "1-2"}));
    usbip_server_stop();
    EXPECT_LT(elapsed_ms(t0), 2000);
    // Stop leaves the silent connection to end by itself (the query's own
    // connection thread may still be finishing after its close).
    EXPECT_TRUE(wait_served(1));
    EXPECT_FALSE(wait_served(0, 300));
    close(silent);
    EXPECT_TRUE(wait_served(0));
}

// At the limit a new connection takes the place of the one that has waited
// longest for its peer: the count never passes the limit, and no newcomer
// is turned away while older ones only wait.
TEST(ServerLimits, AtMostTheConnectionLimitAtOnce) {
    services_off off;
    server_env env;
    constexpr int kLimit = 256;
    ASSERT_EQ(usbip_server_set_limit("max_connections", kLimit), 0);
    int port = start_server(nullptr, 0);
    ASSERT_GT(port, 0) << usbip_last_error();
    std::vector<sock> held;
    for (int i = 0; i < kLimit; i++) {
        held.emplace_back(connect_loopback_from(port, flood_source(i).c_str()));
        ASSERT_GE(held.back().fd, 0) << i;
        ASSERT_EQ(read_exact(held.back().fd, 36, 3000).size(), 36u) << i;
        // The first is the oldest by a clear margin.
        if (i == 0) sleep_ms(20);
    }
    ASSERT_TRUE(wait_served(kLimit));

    sock extra(connect_loopback(port));
    ASSERT_GE(extra.fd, 0);
    EXPECT_EQ(read_exact(extra.fd, 36, 3000).size(), 36u) << "the newcomer is served";
    EXPECT_TRUE(wait_closed(held.front().fd, 3000)) << "the oldest made room";
    EXPECT_FALSE(wait_closed(held[1].fd, 0));
    EXPECT_EQ(server_connection_count(), kLimit);

    // A client's whole conversation fits in the room the next oldest makes.
    int fd = open_session(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_LE(server_connection_count(), kLimit);

    held.clear();
    extra.reset();
    EXPECT_TRUE(wait_served(0));
}
