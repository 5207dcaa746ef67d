// The relay: pairing latency (a client's CONNECT until its "OK\n", with a
// server peer that attaches as soon as the DISPATCH arrives); one stream of
// 1 GiB through a bridge, side by side with the same stream over a direct
// loopback connection, through a minimal splice() relay (the anchor,
// bench/splice_relay.cpp) and through socat, with the CPU time each relay
// spends per GiB; and what an idle connection held by the relay costs
// (resident memory and threads), for silent connections and idle bridges,
// whose peers connect from several loopback addresses (bench_util's
// client_source). The closing lines give the ratios against the goals.
//
//   relay_bench [--quick]
//
// Everything runs on loopback in this one process (socat in its own), so the
// writer, the reader and the relay share the machine's cores. Each stream is
// measured three times and the median is reported. The CPU time of a relay
// in this process (the library's, the anchor) is the process's less that of
// the writer and the reader; socat's is that of its process.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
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
#include "process_stats.h"
#include "relay_internal.h"
#include "relay_peer.h"
#include "server_env.h"
#include "sockets.h"
#include "splice_relay.h"
#include "usbip.h"

extern char **environ;

namespace {

constexpr size_t kIoChunk = 256 * 1024;
constexpr double kGiB = 1024.0 * 1024 * 1024;

// CPU seconds of the calling thread, and of the whole process (every thread,
// ended ones included).
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process (utime + stime of /proc/<pid>/stat).
double other_process_cpu_seconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return -1;
    char buf[1024] = "";
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The fields after the command name, which is in parentheses.
    const char *p = strrchr(buf, ')');
    unsigned long long utime = 0, stime = 0;
    if (!p ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Writes `bytes` on one socket while this thread reads them from the other.
// MiB/s from the first write to the last byte read (0 on a fault), and the
// CPU seconds the writer and the reader spent.
struct streamed {
    double mib_s = 0;
    double io_cpu = 0;
};
streamed stream(int writer_fd, int reader_fd, uint64_t bytes) {
    std::vector<char> out(kIoChunk, 'r');
    std::vector<char> in(kIoChunk);
    double writer_cpu = 0;
    const double reader_cpu0 = thread_cpu_seconds();
    const double t0 = now_seconds();
    std::thread writer([&] {
        const double c0 = thread_cpu_seconds();
        for (uint64_t sent = 0; sent < bytes;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kIoChunk, bytes - sent));
            if (!write_all(writer_fd, out.data(), n)) break;
            sent += n;
        }
        writer_cpu = thread_cpu_seconds() - c0;
    });
    uint64_t got = 0;
    while (got < bytes) {
        ssize_t n = recv(reader_fd, in.data(), in.size(), 0);
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    const double t1 = now_seconds();
    const double reader_cpu = thread_cpu_seconds() - reader_cpu0;
    writer.join();
    streamed r;
    if (got == bytes) r.mib_s = static_cast<double>(bytes) / (1 << 20) / (t1 - t0);
    r.io_cpu = writer_cpu + reader_cpu;
    return r;
}

// One measured stream: MiB/s, and the CPU seconds per GiB its relay spent
// (-1 when not known).
struct stream_result {
    double mib_s = 0;
    double cpu_per_gib = -1;
};

// A sharing server's side of the relay: a control connection, and an attach
// connection opened for every DISPATCH at once. The attach sockets queue up
// for whoever measures.
struct server_peer {
    registration reg;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int> attached;
    int attaches = 0;  // picks each attach connection's source address

    // Each DISPATCH is awaited for a minute, longer than the relay keeps a
    // registration that sends no heartbeat (45 s).
    bool start(int relay_port) {
        reg = register_server(relay_port);
        if (reg.code.empty()) return false;
        worker = std::thread([this, relay_port] {
            for (;;) {
                const std::string ticket = next_ticket(reg.control.fd, 60000);
                if (ticket.empty()) return;
                int fd = connect_loopback_from(relay_port, client_source(attaches++));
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

stream_result direct_stream(uint64_t bytes) {
    tcp_pair pair;
    stream_result r;
    if (pair.a >= 0 && pair.b >= 0) r.mib_s = stream(pair.a, pair.b, bytes).mib_s;
    return r;
}

// The CPU time a relay in this process spent on a stream: the process's,
// less the writer's and the reader's (the other threads are idle meanwhile).
double per_gib(double process_cpu, const streamed &st, uint64_t bytes) {
    return (process_cpu - st.io_cpu) / (static_cast<double>(bytes) / kGiB);
}

stream_result relay_stream(int relay_port, server_peer &server, uint64_t bytes) {
    stream_result r;
    int client = connect_by_code(relay_port, server.reg.code);
    int attach = server.take();
    if (client >= 0 && attach >= 0) {
        const double cpu0 = process_cpu_seconds();
        const streamed st = stream(client, attach, bytes);
        r.mib_s = st.mib_s;
        r.cpu_per_gib = per_gib(process_cpu_seconds() - cpu0, st, bytes);
    }
    if (client >= 0) close(client);
    if (attach >= 0) close(attach);
    return r;
}

// The anchor between a front listener and a sink: the writer connects to the
// front, the anchor's two directions join the accepted socket and one it
// opens to the sink, and the reader reads what reaches the sink.
stream_result anchor_stream(uint64_t bytes) {
    stream_result r;
    tcp_listener front(4), sink(4);
    const int writer = connect_loopback(front.port);
    const int a = front.accept_one(5000);
    const int b = connect_loopback(sink.port);
    const int reader = sink.accept_one(5000);
    if (writer >= 0 && a >= 0 && b >= 0 && reader >= 0) {
        const double cpu0 = process_cpu_seconds();
        std::thread ab([&] { splice_direction(a, b); });
        std::thread ba([&] { splice_direction(b, a); });
        const streamed st = stream(writer, reader, bytes);
        shutdown(writer, SHUT_WR);
        shutdown(reader, SHUT_WR);
        ab.join();
        ba.join();
        r.mib_s = st.mib_s;
        r.cpu_per_gib = per_gib(process_cpu_seconds() - cpu0, st, bytes);
    }
    for (int fd : {writer, a, b, reader})
        if (fd >= 0) close(fd);
    return r;
}

// socat -b16384 (the copy size the relay's bridges had) between a listening
// port and a sink of ours; mib_s -1 when socat cannot be started.
stream_result socat_stream(uint64_t bytes) {
    stream_result r;
    r.mib_s = -1;
    tcp_listener sink(64);
    const int socat_port = free_port();
    std::string listen_arg =
        "TCP4-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr";
    std::string target_arg = "TCP4:127.0.0.1:" + std::to_string(sink.port);
    char *argv[] = {const_cast<char *>("socat"), const_cast<char *>("-b16384"), listen_arg.data(),
                    target_arg.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0) return r;
    int writer = -1;
    for (int i = 0; i < 500 && writer < 0; i++) {
        writer = connect_loopback(socat_port);
        if (writer < 0) usleep(10000);
    }
    if (writer >= 0) {
        int reader = sink.accept_one(5000);
        const double cpu0 = other_process_cpu_seconds(pid);
        r.mib_s = reader >= 0 ? stream(writer, reader, bytes).mib_s : 0;
        const double cpu1 = other_process_cpu_seconds(pid);
        if (cpu0 >= 0 && cpu1 >= 0)
            r.cpu_per_gib = (cpu1 - cpu0) / (static_cast<double>(bytes) / kGiB);
        close(writer);
        if (reader >= 0) close(reader);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return r;
}

// What holding idle connections costs the relay: resident KiB and threads
// per held connection (or per bridge), measured in this process, with the
// connections it holds open until release().
struct held_cost {
    int count = 0;
    double kib_each = 0;
    double threads_each = 0;
    bool ok = false;
    std::vector<int> fds;
    void release() {
        for (int fd : fds) close(fd);
        fds.clear();
    }
};

// Waits until the relay holds `n` connections; false after 5 s.
bool relay_holds(int n) {
    for (int i = 0; i < 500; i++) {
        if (relay_connection_count() == n) return true;
        usleep(10000);
    }
    return false;
}

// `count` connections that send nothing; the relay holds each for its 5 s
// first-line wait, within which this measures.
held_cost silent_connections(int relay_port, int count) {
    held_cost h;
    h.count = count;
    const int base = relay_connection_count();
    const long rss0 = resident_kib();
    const int threads0 = thread_count();
    for (int i = 0; i < count; i++) {
        int fd = connect_loopback_from(relay_port, client_source(i));
        if (fd < 0) break;
        h.fds.push_back(fd);
    }
    h.ok = relay_holds(base + count);
    h.kib_each = static_cast<double>(resident_kib() - rss0) / count;
    h.threads_each = static_cast<double>(thread_count() - threads0) / count;
    return h;
}

// `count` bridges that carry nothing, each a client past its "OK\n" and the
// server's attach connection. The clients' sources start at `first_source`,
// past those of connections still held, so that no address holds more than
// its limit.
held_cost idle_bridges(int relay_port, server_peer &server, int count, int first_source) {
    held_cost h;
    h.count = count;
    const int base = relay_connection_count();
    const long rss0 = resident_kib();
    const int threads0 = thread_count();
    for (int i = 0; i < count; i++) {
        const int client =
            connect_by_code(relay_port, server.reg.code, 5000, client_source(first_source + i));
        const int attach = server.take();
        for (int fd : {client, attach})
            if (fd >= 0) h.fds.push_back(fd);
    }
    h.ok = relay_holds(base + 2 * count);
    h.kib_each = static_cast<double>(resident_kib() - rss0) / count;
    h.threads_each = static_cast<double>(thread_count() - threads0) / count;
    return h;
}

void print_stream(const char *name, const stream_result &r, double direct) {
    printf("  %-16s %8.0f MiB/s  (%.2f of direct)", name, r.mib_s,
           direct > 0 ? r.mib_s / direct : 0);
    if (r.cpu_per_gib >= 0) printf("  %.2f s CPU per GiB", r.cpu_per_gib);
    printf("\n");
}

stream_result median_of(const std::vector<stream_result> &v) {
    std::vector<double> mib, cpu;
    for (const stream_result &r : v) {
        mib.push_back(r.mib_s);
        if (r.cpu_per_gib >= 0) cpu.push_back(r.cpu_per_gib);
    }
    stream_result m;
    m.mib_s = summarise(mib).median;
    m.cpu_per_gib = cpu.empty() ? -1 : summarise(cpu).median;
    return m;
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = quick_run(argc, argv);
    const int pairings = quick ? 200 : 2000;
    const uint64_t bytes = quick ? (256ull << 20) : (1ull << 30);
    const int rounds = 3;
    const int silent = 600;
    const int bridges = 200;
    signal(SIGPIPE, SIG_IGN);
    if (!raise_fd_limit(2 * silent + 4 * bridges + 256))
        fprintf(stderr, "relay_bench: descriptor limit too low for %d connections\n", silent);

    // The idle bridges' clients come kClientsPerSource to an address.
    if (usbip_relay_set_limit("bridges_per_address", kClientsPerSource) != 0) return 1;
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

    std::vector<double> latency_us;
    for (int i = 0; i < pairings; i++) {
        const double t0 = now_seconds();
        int client = connect_by_code(relay_port, server.reg.code);
        const double t1 = now_seconds();
        int attach = server.take();
        if (client < 0 || attach < 0) {
            fprintf(stderr, "relay_bench: pairing %d failed\n", i);
            return 1;
        }
        latency_us.push_back((t1 - t0) * 1e6);
        close(client);
        close(attach);
    }
    const summary pairing = summarise(latency_us);
    printf(
        "pairing latency, CONNECT to \"OK\\n\" (%d pairings): median %.0f us, p99 %.0f us, "
        "mean %.0f us, max %.0f us\n",
        pairings, pairing.median, pairing.p99, pairing.mean, pairing.max);

    // Both kinds are held at once, so that neither reuses memory the other
    // gave back; together they stay well within the relay's connections.
    relay_holds(1);  // the closed pairings have gone: only the registration
    held_cost held = silent_connections(relay_port, silent);
    held_cost idle = idle_bridges(relay_port, server, bridges, silent);
    held.release();
    idle.release();
    relay_holds(1);
    printf("idle connections held by the relay (resident memory and threads of this process):\n");
    printf("  %d silent connections: %.2f KiB and %.3f threads each%s\n", held.count, held.kib_each,
           held.threads_each, held.ok ? "" : " (not all were held)");
    printf("  %d idle bridges:       %.2f KiB and %.3f threads per bridge%s\n", idle.count,
           idle.kib_each, idle.threads_each, idle.ok ? "" : " (not all were made)");

    std::vector<stream_result> direct, relayed, anchor, socat;
    for (int i = 0; i < rounds; i++) {
        direct.push_back(direct_stream(bytes));
        relayed.push_back(relay_stream(relay_port, server, bytes));
        anchor.push_back(anchor_stream(bytes));
        socat.push_back(socat_stream(bytes));
    }
    server.stop();
    usbip_relay_stop();

    const stream_result d = median_of(direct), r = median_of(relayed), a = median_of(anchor),
                        s = median_of(socat);
    printf("one stream of %llu MiB, median of %d:\n", static_cast<unsigned long long>(bytes >> 20),
           rounds);
    print_stream("direct loopback", d, d.mib_s);
    print_stream("through relay", r, d.mib_s);
    print_stream("splice anchor", a, d.mib_s);
    if (s.mib_s > 0)
        print_stream("socat -b16384", s, d.mib_s);
    else
        printf("  socat            not run (socat not installed)\n");

    printf("against the goals:\n");
    const double speed = a.mib_s > 0 ? r.mib_s / a.mib_s : 0;
    const double cpu = a.cpu_per_gib > 0 && r.cpu_per_gib >= 0 ? r.cpu_per_gib / a.cpu_per_gib : 0;
    printf("  one bridged stream  %.2fx the splice anchor's MiB/s (goal >= 0.8)  %s\n", speed,
           speed >= 0.8 ? "met" : "NOT met");
    printf("  its CPU per GiB     %.2fx the splice anchor's (goal <= 1.5)  %s\n", cpu,
           cpu > 0 && cpu <= 1.5 ? "met" : "NOT met");
    if (s.mib_s > 0)
        printf("  beside socat        %.2fx its MiB/s, %.2fx its CPU per GiB\n", r.mib_s / s.mib_s,
               s.cpu_per_gib > 0 ? r.cpu_per_gib / s.cpu_per_gib : 0);
    const bool small = held.kib_each <= 4 && idle.kib_each / 2 <= 4;
    const bool threadless = held.threads_each == 0 && idle.threads_each == 0;
    printf("  idle connection     %.2f KiB silent, %.2f KiB per bridged side (goal <= 4)  %s\n",
           held.kib_each, idle.kib_each / 2, small ? "met" : "NOT met");
    printf("  threads per idle    %.3f silent, %.3f per bridge (goal 0)  %s\n", held.threads_each,
           idle.threads_each, threadless ? "met" : "NOT met");
    printf("  (list by code <= direct + 150 us: see code_bench)\n");
    return d.mib_s > 0 && r.mib_s > 0 && held.ok && idle.ok ? 0 : 1;
}
