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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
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

#include "usbip.h"

extern char **environ;

namespace {

constexpr size_t kIoChunk = 256 * 1024;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int listen_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

int free_port() {
    int port = 0;
    int fd = listen_loopback(&port);
    if (fd >= 0) close(fd);
    return port;
}

int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool send_str(int fd, const std::string &s) {
    return send_all(fd, s.data(), s.size());
}

// One line, byte by byte, as every side of the protocol reads it.
std::string recv_line(int fd) {
    std::string s;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return s;
        s.push_back(c);
    }
    return "";
}

// Writes `bytes` on one socket while this thread reads them from the other;
// returns MiB/s from the first write to the last byte read, or 0 on a fault.
double stream(int writer_fd, int reader_fd, uint64_t bytes) {
    std::vector<char> out(kIoChunk, 'r');
    std::vector<char> in(kIoChunk);
    const double t0 = now_s();
    std::thread writer([&] {
        for (uint64_t sent = 0; sent < bytes;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kIoChunk, bytes - sent));
            if (!send_all(writer_fd, out.data(), n)) return;
            sent += n;
        }
    });
    uint64_t got = 0;
    while (got < bytes) {
        ssize_t n = recv(reader_fd, in.data(), in.size(), 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    const double t1 = now_s();
    writer.join();
    if (got != bytes) return 0;
    return static_cast<double>(bytes) / (1 << 20) / (t1 - t0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A sharing server's side of the relay: a control connection, and an attach
// connection opened for every DISPATCH at once. The attach sockets queue up
// for whoever measures.
struct server_peer {
    int control = -1;
    std::string code;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int> attached;

    bool start(int relay_port) {
        control = dial(relay_port);
        if (control < 0 || !send_str(control, "REGISTER \n")) return false;
        std::string reply = recv_line(control);
        if (reply.compare(0, 5, "CODE ") != 0) return false;
        code = reply.substr(5);
        worker = std::thread([this, relay_port] {
            for (;;) {
                std::string line = recv_line(control);
                if (line.compare(0, 9, "DISPATCH ") != 0) return;
                int fd = dial(relay_port);
                if (fd < 0 || !send_str(fd, "ATTACH " + line.substr(9) + "\n")) return;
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
        if (control >= 0) shutdown(control, SHUT_RDWR);
        if (worker.joinable()) worker.join();
        if (control >= 0) close(control);
        for (int fd : attached) close(fd);
    }
};

// A client's CONNECT answered by "OK\n": the client socket, or -1.
int pair_through_relay(int relay_port, const std::string &code) {
    int fd = dial(relay_port);
    if (fd < 0) return -1;
    if (!send_str(fd, "CONNECT " + code + "\n") || recv_line(fd) != "OK") {
        close(fd);
        return -1;
    }
    return fd;
}

double direct_stream(uint64_t bytes) {
    int port = 0;
    int listener = listen_loopback(&port);
    int writer = dial(port);
    int reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    double r = writer >= 0 && reader >= 0 ? stream(writer, reader, bytes) : 0;
    close(writer);
    close(reader);
    return r;
}

double relay_stream(int relay_port, server_peer &server, uint64_t bytes) {
    int client = pair_through_relay(relay_port, server.code);
    int attach = server.take();
    double r = client >= 0 && attach >= 0 ? stream(client, attach, bytes) : 0;
    if (client >= 0) close(client);
    if (attach >= 0) close(attach);
    return r;
}

// socat -b16384 (the relay's chunk size) between a listening port and a sink
// of ours; -1 when socat cannot be started.
double socat_stream(uint64_t bytes) {
    int sink_port = 0;
    int sink = listen_loopback(&sink_port);
    const int socat_port = free_port();
    std::string listen_arg =
        "TCP4-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr";
    std::string target_arg = "TCP4:127.0.0.1:" + std::to_string(sink_port);
    char *argv[] = {const_cast<char *>("socat"), const_cast<char *>("-b16384"), listen_arg.data(),
                    target_arg.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0) {
        close(sink);
        return -1;
    }
    int writer = -1;
    for (int i = 0; i < 500 && writer < 0; i++) {
        writer = dial(socat_port);
        if (writer < 0) usleep(10000);
    }
    double r = -1;
    if (writer >= 0) {
        pollfd p{sink, POLLIN, 0};
        int reader = poll(&p, 1, 5000) == 1 ? accept4(sink, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        r = reader >= 0 ? stream(writer, reader, bytes) : 0;
        close(writer);
        if (reader >= 0) close(reader);
    }
    close(sink);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int pairings = quick ? 200 : 2000;
    const uint64_t bytes = quick ? (256ull << 20) : (1ull << 30);
    const int rounds = 3;

    int relay_port = 0;
    for (int i = 0; i < 20 && relay_port == 0; i++) {
        int p = free_port();
        if (usbip_relay_start(p) == 0) relay_port = p;
    }
    if (relay_port == 0) {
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
        const double t0 = now_s();
        int client = pair_through_relay(relay_port, server.code);
        const double t1 = now_s();
        int attach = server.take();
        if (client < 0 || attach < 0) {
            fprintf(stderr, "relay_bench: pairing %d failed\n", i);
            return 1;
        }
        latency_ms.push_back((t1 - t0) * 1000);
        close(client);
        close(attach);
    }
    std::sort(latency_ms.begin(), latency_ms.end());
    double mean = 0;
    for (double v : latency_ms) mean += v;
    mean /= static_cast<double>(latency_ms.size());
    printf(
        "pairing latency, CONNECT to \"OK\\n\" (%d pairings): median %.3f ms, p99 %.3f ms, "
        "mean %.3f ms, max %.3f ms\n",
        pairings, latency_ms[latency_ms.size() / 2], latency_ms[latency_ms.size() * 99 / 100], mean,
        latency_ms.back());

    std::vector<double> direct, relayed, socat;
    for (int i = 0; i < rounds; i++) {
        direct.push_back(direct_stream(bytes));
        relayed.push_back(relay_stream(relay_port, server, bytes));
        socat.push_back(socat_stream(bytes));
    }
    server.stop();
    usbip_relay_stop();

    const double d = median(direct), r = median(relayed), s = median(socat);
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
