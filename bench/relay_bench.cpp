// The relay: pairing latency (a client's CONNECT until its "OK\n", with a
// server peer that attaches as soon as the DISPATCH arrives), and one stream
// of 1 GiB through a bridge, side by side with the same stream over a direct
// loopback connection and through socat.
//
//   relay_bench [--quick]
//
// Everything runs on loopback in this one process (socat in its own), so the
// writer, the reader and the relay share the machine's cores. Each stream is
// measured three times and the median is reported.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "relay_peer.h"
#include "server_env.h"
#include "sockets.h"
#include "usbip.h"

extern char **environ;

namespace {

constexpr size_t kIoChunk = 256 * 1024;

// Writes `bytes` on one socket while this thread reads them from the other;
// returns MiB/s from the first write to the last byte read, or 0 on a fault.
double stream(int writer_fd, int reader_fd, uint64_t bytes) {
    std::vector<char> out(kIoChunk, 'r');
    std::vector<char> in(kIoChunk);
    const double t0 = now_seconds();
    std::thread writer([&] {
        for (uint64_t sent = 0; sent < bytes;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kIoChunk, bytes - sent));
            if (!write_all(writer_fd, out.data(), n)) return;
            sent += n;
        }
    });
    uint64_t got = 0;
    while (got < bytes) {
        ssize_t n = recv(reader_fd, in.data(), in.size(), 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    const double t1 = now_seconds();
    writer.join();
    if (got != bytes) return 0;
    return static_cast<double>(bytes) / (1 << 20) / (t1 - t0);
}

// A sharing server's side of the relay: a control connection, and an attach
// connection opened for every DISPATCH at once. The attach sockets queue up
// for whoever measures.
struct server_peer {
    registration reg;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int> attached;

    // Each DISPATCH is awaited for a minute, longer than the relay keeps a
    // registration that sends no heartbeat (45 s).
    bool start(int relay_port) {
        reg = register_server(relay_port);
        if (reg.code.empty()) return false;
        worker = std::thread([this, relay_port] {
            for (;;) {
                const std::string ticket = next_ticket(reg.control.fd, 60000);
                if (ticket.empty()) return;
                int fd = connect_loopback(relay_port);
                if (fd < 0 || !write_str(fd, "ATTACH " + ticket + "\n")) return;
                std::lock_guard<std::mutex> lock(mutex);
                attached.push_back(fd);
                ready.notify_one();
            }
        });
        return true;
    }
    int take() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ready.wait_for(lock, std::chrono::seconds(10), [this] { return !attached.empty(); }))
            return -1;
        int fd = attached.front();
        attached.pop_front();
        return fd;
    }
    void stop() {
        if (reg.control.fd >= 0) shutdown(reg.control.fd, SHUT_RDWR);
        if (worker.joinable()) worker.join();
        reg.control.reset();
        for (int fd : attached) close(fd);
    }
};

double direct_stream(uint64_t bytes) {
    tcp_pair pair;
    return pair.a >= 0 && pair.b >= 0 ? stream(pair.a, pair.b, bytes) : 0;
}

double relay_stream(int relay_port, server_peer &server, uint64_t bytes) {
    int client = connect_by_code(relay_port, server.reg.code);
    int attach = server.take();
    double r = client >= 0 && attach >= 0 ? stream(client, attach, bytes) : 0;
    if (client >= 0) close(client);
    if (attach >= 0) close(attach);
    return r;
}

// socat -b16384 (the relay's chunk size) between a listening port and a sink
// of ours; -1 when socat cannot be started.
double socat_stream(uint64_t bytes) {
    tcp_listener sink(64);
    const int socat_port = free_port();
    std::string listen_arg =
        "TCP4-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr";
    std::string target_arg = "TCP4:127.0.0.1:" + std::to_string(sink.port);
    char *argv[] = {const_cast<char *>("socat"), const_cast<char *>("-b16384"), listen_arg.data(),
                    target_arg.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0) return -1;
    int writer = -1;
    for (int i = 0; i < 500 && writer < 0; i++) {
        writer = connect_loopback(socat_port);
        if (writer < 0) usleep(10000);
    }
    double r = -1;
    if (writer >= 0) {
        int reader = sink.accept_one(5000);
        r = reader >= 0 ? stream(writer, reader, bytes) : 0;
        close(writer);
        if (reader >= 0) close(reader);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = quick_run(argc, argv);
    const int pairings = quick ? 200 : 2000;
    const uint64_t bytes = quick ? (256ull << 20) : (1ull << 30);
    const int rounds = 3;

    const int relay_port = start_relay();
    if (relay_port < 0) {
        fprintf(stderr, "relay_bench: %s\n", usbip_last_error());
        return 1;
    }
    server_peer server;
    if (!server.start(relay_port)) {
        fprintf(stderr, "relay_bench: registration failed\n");
        return 1;
    }

    std::vector<double> latency_ms;
    for (int i = 0; i < pairings; i++) {
        const double t0 = now_seconds();
        int client = connect_by_code(relay_port, server.reg.code);
        const double t1 = now_seconds();
        int attach = server.take();
        if (client < 0 || attach < 0) {
            fprintf(stderr, "relay_bench: pairing %d failed\n", i);
            return 1;
        }
        latency_ms.push_back((t1 - t0) * 1000);
        close(client);
        close(attach);
    }
    const summary pairing = summarise(latency_ms);
    printf(
        "pairing latency, CONNECT to \"OK\\n\" (%d pairings): median %.3f ms, p99 %.3f ms, "
        "mean %.3f ms, max %.3f ms\n",
        pairings, pairing.median, pairing.p99, pairing.mean, pairing.max);

    std::vector<double> direct, relayed, socat;
    for (int i = 0; i < rounds; i++) {
        direct.push_back(direct_stream(bytes));
        relayed.push_back(relay_stream(relay_port, server, bytes));
        socat.push_back(socat_stream(bytes));
    }
    server.stop();
    usbip_relay_stop();

    const double d = summarise(direct).median, r = summarise(relayed).median,
                 s = summarise(socat).median;
    printf("one stream of %llu MiB, median of %d:\n", static_cast<unsigned long long>(bytes >> 20),
           rounds);
    printf("  direct loopback  %8.0f MiB/s\n", d);
    printf("  through relay    %8.0f MiB/s  (%.2f of direct", r, d > 0 ? r / d : 0);
    if (s > 0) printf(", %.2f of socat", r / s);
    printf(")\n");
    if (s > 0)
        printf("  through socat    %8.0f MiB/s  (%.2f of direct; -b16384)\n", s, d > 0 ? s / d : 0);
    else
        printf("  through socat    not run (socat not installed)\n");
    return d > 0 && r > 0 ? 0 : 1;
}
