// The relay's event loop under what its shape can break: many parked
// connections beside live pairings without a thread each, bridges that move
// tens of MiB both ways (by splice, and by copy when no pipe can be had),
// bridges whose peer stops reading or has gone, and a listener out of
// descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "process_stats.h"
#include "relay_internal.h"
#include "relay_peer.h"
#include "server_env.h"
#include "sockets.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

// A running relay on a free port, stopped at the end of the scope.
struct relay_on {
    int port = start_relay();
    relay_on() { EXPECT_GT(port, 0) << usbip_last_error(); }
    ~relay_on() { usbip_relay_stop(); }
};

uint8_t pattern(uint64_t i, uint8_t seed) {
    return static_cast<uint8_t>((i * 2654435761u >> 11) ^ seed);
}

// Writes `bytes` of the seed's pattern, in pieces that are no multiple of
// anything the relay moves at once; false when a write fails.
bool write_pattern(int fd, uint64_t bytes, uint8_t seed) {
    std::vector<uint8_t> chunk(100000);
    for (uint64_t off = 0; off < bytes;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - off));
        for (size_t i = 0; i < n; i++) chunk[i] = pattern(off + i, seed);
        if (!write_all(fd, chunk.data(), n)) return false;
        off += n;
    }
    return true;
}

// Reads until `bytes` of the seed's pattern came in order, within
// timeout_ms; the number that did before the first fault or the end.
uint64_t read_pattern(int fd, uint64_t bytes, uint8_t seed, int timeout_ms) {
    std::vector<uint8_t> buf(65536);
    const int64_t end = mono_now_ms() + timeout_ms;
    uint64_t good = 0;
    while (good < bytes && wait_readable(fd, end)) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - good));
        ssize_t n = recv(fd, buf.data(), want, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] != pattern(good + i, seed)) return good + i;
        good += static_cast<uint64_t>(n);
    }
    return good;
}

// The soft descriptor limit set to what is open now, so that no descriptor
// can be opened until it goes.
struct descriptors_exhausted {
    rlimit saved{};
    bool ok = false;
    descriptors_exhausted() {
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free_fd());
        ok = setrlimit(RLIMIT_NOFILE, &tight) == 0 && lowest_free_fd() < 0;
    }
    ~descriptors_exhausted() { setrlimit(RLIMIT_NOFILE, &saved); }
};

// The CPU time of the relay's event-loop thread (named "usbip-relay"), read
// from its schedstat, which stays open so that it can be read when no
// descriptor can be opened.
struct loop_cpu {
    int fd = -1;
    loop_cpu() {
        DIR *d = opendir("/proc/self/task");
        if (!d) return;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = std::string("/proc/self/task/") + e->d_name;
            char name[32] = "";
            const int comm = open((task + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
            if (comm < 0) continue;
            const ssize_t n = read(comm, name, sizeof name - 1);
            close(comm);
            if (n > 0 && strncmp(name, "usbip-relay", 11) == 0 && fd < 0)
                fd = open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
        }
        closedir(d);
    }
    ~loop_cpu() { close_fd(fd); }
    loop_cpu(const loop_cpu &) = delete;
    loop_cpu &operator=(const loop_cpu &) = delete;
    // Milliseconds so far; -1 when unknown.
    double ms() const {
        char buf[128] = "";
        if (fd < 0 || pread(fd, buf, sizeof buf - 1, 0) <= 0) return -1;
        return static_cast<double>(strtoull(buf, nullptr, 10)) / 1e6;
    }
};

}  // namespace

// 1,000 connections that have not finished their first line, held at once
// without a thread each, while pairings come and go beside them: every
// pairing is served, every idle connection is still there, and at the end
// each one's line is answered. With the registration and the live bridges
// they stay well within the connections the relay holds.
TEST(RelayLoop, ThousandIdleConnectionsBesideLivePairings) {
    constexpr int kIdle = 1000;
    // Each pairer holds at most two bridges' sockets at the relay at once
    // (the last one's, closing, and the next one's).
    constexpr int kPairers = 4;
    constexpr int kPairingsEach = 50;
    ASSERT_TRUE(raise_fd_limit(2 * 1024 + 256)) << "descriptor limit too low";
    // Lines that take their time, and misses that are not limited: the
    // idle connections are answered all at once at the end.
    relay_limit_scope long_lines("first_line_ms", 120000);
    relay_limit_scope no_guess_limit("guess_burst", 1 << 20);
    relay_on relay;
    registration r = register_server(relay.port);
    ASSERT_EQ(r.code.size(), 6u);
    const int threads0 = thread_count();

    // Opened as fast as they connect: the listen queue takes the burst.
    // Each says half a CONNECT line; "1" is in no code. 32 come from each
    // address, within the 64 one address may hold.
    std::vector<sock> idle;
    for (int i = 0; i < kIdle; i++) {
        idle.push_back(dial(relay.port, "CONNECT 1", flood_source(i).c_str()));
        ASSERT_GE(idle.back().fd, 0) << "connection " << i;
    }
    int64_t last_touch = mono_now_ms();
    // A byte every second, as a slow peer would send its line.
    auto touch = [&] {
        if (mono_now_ms() - last_touch < 1000) return;
        for (sock &s : idle) ASSERT_TRUE(write_str(s.fd, "1"));
        last_touch = mono_now_ms();
    };
    ASSERT_TRUE(eventually(
        [&] {
            touch();
            return relay_connection_count() == kIdle + 1;
        },
        10000))
        << relay_connection_count();
    EXPECT_LE(thread_count(), threads0) << "no thread for a parked connection";

    // Pairings from several threads at once, each carrying a round trip;
    // the registration is read by one thread that matches tickets in order.
    std::atomic<int> served{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pairers;
    std::mutex dispatch_mutex;
    for (int p = 0; p < kPairers; p++) {
        pairers.emplace_back([&, p] {
            for (int i = 0; i < kPairingsEach && !failed; i++) {
                bridged b;
                {
                    // One pairing at a time on the control connection, so
                    // each DISPATCH read belongs to the CONNECT just sent.
                    std::lock_guard<std::mutex> lock(dispatch_mutex);
                    b = pair_up(relay.port, r);
                }
                // Appended piece by piece: g++ 12 -O3 misreads "literal" +
                // std::string as an overlapping copy (-Wrestrict).
                std::string word = std::to_string(p);
                word += '-';
                word += std::to_string(i);
                if (b.server.fd < 0 || !write_str(b.client.fd, word) ||
                    text(read_exact(b.server.fd, word.size())) != word ||
                    !write_str(b.server.fd, word) ||
                    text(read_exact(b.client.fd, word.size())) != word) {
                    failed = true;
                    return;
                }
                served++;
            }
        });
    }
    while (served.load() < kPairers * kPairingsEach && !failed.load()) {
        touch();
        sleep_ms(20);
    }
    for (std::thread &t : pairers) t.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(served.load(), kPairers * kPairingsEach);
    EXPECT_LE(thread_count(), threads0 + kPairers) << "only the test's own threads";
    EXPECT_TRUE(eventually([] { return relay_connection_count() == kIdle + 1; }))
        << relay_connection_count() << ": every idle connection is still held";

    for (sock &s : idle) ASSERT_TRUE(write_str(s.fd, "\n"));
    int answered = 0;
    for (sock &s : idle) answered += text(read_until_close(s.fd, 5000)) == "ERROR Code not found\n";
    EXPECT_EQ(answered, kIdle);
    EXPECT_TRUE(eventually([] { return relay_connection_count() == 1; }));
}

// Tens of MiB both ways at once through one bridge, in order: through
// splice() and pipes, and copied when no descriptor for a pipe is left.
TEST(RelayLoop, BridgeCarriesTensOfMiBBothWays) {
    constexpr uint64_t kBytes = 32ull << 20;
    for (bool no_pipes : {false, true}) {
        SCOPED_TRACE(no_pipes ? "copied (no descriptor for a pipe)" : "spliced");
        relay_on relay;
        registration r = register_server(relay.port);
        bridged b = pair_up(relay.port, r);
        ASSERT_GE(b.server.fd, 0);
        // An idle bridge holds no pipe, so with the limit reached no pipe
        // can be had once bytes come.
        std::unique_ptr<descriptors_exhausted> tight;
        if (no_pipes) {
            tight = std::make_unique<descriptors_exhausted>();
            ASSERT_TRUE(tight->ok);
        }
        uint64_t to_server = 0, to_client = 0;
        std::thread w1([&] { write_pattern(b.client.fd, kBytes, 0x11); });
        std::thread w2([&] { write_pattern(b.server.fd, kBytes, 0x77); });
        std::thread r1([&] { to_server = read_pattern(b.server.fd, kBytes, 0x11, 60000); });
        to_client = read_pattern(b.client.fd, kBytes, 0x77, 60000);
        r1.join();
        w1.join();
        w2.join();
        tight.reset();
        EXPECT_EQ(to_server, kBytes);
        EXPECT_EQ(to_client, kBytes);
        EXPECT_FALSE(wait_readable(b.client.fd, mono_now_ms() + 50)) << "nothing beyond it";
    }
}

// One side stops reading: the relay holds what it cannot deliver and reads
// no more from the other side, and the bridge does not end; the other
// direction goes on meanwhile, and once the side reads again every byte
// arrives in order.
TEST(RelayLoop, PeerThatStopsReading) {
    constexpr uint64_t kStuck = 64ull << 20;  // more than every buffer on the way
    constexpr uint64_t kFlowing = 8ull << 20;
    relay_on relay;
    registration r = register_server(relay.port);
    bridged b = pair_up(relay.port, r);
    ASSERT_GE(b.server.fd, 0);

    std::atomic<bool> stuck_done{false};
    std::thread stuck([&] {
        write_pattern(b.client.fd, kStuck, 0x21);
        stuck_done = true;
    });
    EXPECT_TRUE(eventually([&] { return !writable_now(b.client.fd); }))
        << "the client's bytes fill every buffer";
    sleep_ms(100);
    EXPECT_FALSE(stuck_done.load());
    EXPECT_TRUE(eventually([] { return relay_connection_count() == 3; })) << "bridge held";

    std::thread flowing([&] { write_pattern(b.server.fd, kFlowing, 0x42); });
    EXPECT_EQ(read_pattern(b.client.fd, kFlowing, 0x42, 30000), kFlowing)
        << "the other direction goes on";
    flowing.join();

    EXPECT_EQ(read_pattern(b.server.fd, kStuck, 0x21, 60000), kStuck);
    stuck.join();
    EXPECT_TRUE(stuck_done.load());
}

// A peer that ends its sending (the relay, holding bytes for it, does not
// read its end), then resets: the relay's next write to it fails with EPIPE
// and ends the bridge. splice() raises SIGPIPE for such a write; it must
// not reach a host that keeps the default action (which ends the process).
TEST(RelayLoop, WriteToAPeerGoneEndsTheBridgeWithoutSigpipe) {
    signal(SIGPIPE, SIG_DFL);
    relay_on relay;
    registration r = register_server(relay.port);
    bridged b = pair_up(relay.port, r);
    ASSERT_GE(b.server.fd, 0);

    // The client stops reading; the server's bytes fill the way to it.
    std::thread flood(write_until_refused, b.server.fd);
    EXPECT_TRUE(eventually([&] { return !writable_now(b.server.fd); }));
    shutdown(b.server.fd, SHUT_WR);  // ends the flood too
    flood.join();
    sleep_ms(50);
    reset_close(b.server.release());
    sleep_ms(50);

    ASSERT_TRUE(write_str(b.client.fd, "after the reset"));
    EXPECT_TRUE(wait_closed(b.client.fd, 3000)) << "the bridge ended";
    EXPECT_TRUE(eventually([] { return relay_connection_count() == 1; }));
}

// Out of descriptors, the relay cannot accept: the connection waits in the
// listen queue while the listener rests (no busy loop), and it is served as
// soon as a descriptor is free again.
TEST(RelayLoop, ListenerOutOfDescriptorsServesLater) {
    relay_on relay;
    // Made before the limit is reached: connecting needs no new descriptor.
    sock client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client.fd, 0);
    sockaddr_in relay_address{};
    relay_address.sin_family = AF_INET;
    relay_address.sin_port = htons(static_cast<uint16_t>(relay.port));
    relay_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int before = relay_connection_count();
    const loop_cpu cpu;
    ASSERT_GE(cpu.ms(), 0) << "the relay's loop thread";
    {
        const double cpu0 = cpu.ms();
        descriptors_exhausted tight;
        ASSERT_TRUE(tight.ok);
        ASSERT_EQ(
            connect(client.fd, reinterpret_cast<sockaddr *>(&relay_address), sizeof relay_address),
            0);
        ASSERT_TRUE(write_str(client.fd, "REGISTER \n"));
        sleep_ms(300);  // several of the listener's rests
        EXPECT_EQ(relay_connection_count(), before) << "nothing could be accepted";
        EXPECT_LT(cpu.ms() - cpu0, 100) << "ms of CPU in 300 ms: the listener rests";
    }
    EXPECT_EQ(read_line_raw(client.fd, 2000).substr(0, 5), "CODE ");
}
