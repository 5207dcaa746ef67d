// The relay at scale and under guessing: pairing latency (a client's CONNECT
// until its "OK\n", through one registration that attaches as soon as its
// DISPATCH arrives) with 10, 1,000 and 10,000 registrations active, side by
// side, and 10 again at the end to show the drift of the machine; then the
// CONNECT guesses for unknown codes one address gets answered per second,
// from one sequential client and from 12 threads at once, with the default
// limits.
//
//   relay_limits_bench [--quick]
//
// The relay runs in this process. The idle registrations are held by a
// child process forked before the library starts any thread (a process may
// not open both ends of 10,000 connections), from many loopback addresses
// since one address may hold only 16.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "process_stats.h"
#include "relay_peer.h"
#include "server_env.h"
#include "sockets.h"
#include "usbip.h"

namespace {

constexpr int kSizes[] = {10, 1000, 10000, 10};
constexpr int kMaxRegistrations = 10000;

// The child: reads "<port> <count>\n" lines and holds that many idle
// registrations at the port (opening or closing from the end), answering
// "ok\n" or "fail\n" once they are held.
[[noreturn]] void hold_registrations(int in, int out) {
    (void)raise_fd_limit(kMaxRegistrations + 256);
    std::vector<int> held;
    FILE *f = fdopen(in, "r");
    int port = 0, count = 0;
    while (f && fscanf(f, "%d %d", &port, &count) == 2) {
        bool ok = true;
        while (static_cast<int>(held.size()) > count) {
            close(held.back());
            held.pop_back();
        }
        while (ok && static_cast<int>(held.size()) < count) {
            const std::string source = loopback_source(static_cast<int>(held.size()) / 16);
            int fd = connect_loopback_from(port, source.c_str());
            ok = fd >= 0 && write_str(fd, "REGISTER \n") &&
                 read_line_raw(fd, 5000).rfind("CODE ", 0) == 0;
            if (ok)
                held.push_back(fd);
            else if (fd >= 0)
                close(fd);
        }
        (void)!write(out, ok ? "ok\n" : "fail\n", ok ? 3 : 5);
    }
    _exit(0);
}

struct holder {
    pid_t pid = -1;
    int to = -1, from = -1;
    bool start() {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            hold_registrations(down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        to = down[1];
        from = up[0];
        return true;
    }
    // Pipes, not sockets: plain write and read.
    bool hold(int port, int count) {
        const std::string line = std::to_string(port) + " " + std::to_string(count) + "\n";
        if (write(to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        std::string answer;
        char c;
        while (answer.size() < 8 && read(from, &c, 1) == 1 && c != '\n') answer += c;
        return answer == "ok";
    }
    void end() {
        if (to >= 0) close(to);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// One pairing through the registration, timed from the CONNECT to its
// "OK\n"; -1 when it fails.
double pairing_us(int port, const registration &r) {
    const double t0 = now_seconds();
    sock client = dial(port, "CONNECT " + r.code + "\n");
    const std::string ticket = next_ticket(r.control.fd, 5000);
    if (ticket.empty()) return -1;
    sock server = dial(port, "ATTACH " + ticket + "\n");
    if (read_line_raw(client.fd, 5000) != "OK\n") return -1;
    return (now_seconds() - t0) * 1e6;
}

// CONNECTs for unknown codes from one address for `seconds`, from `threads`
// clients at once: how many were answered and how many closed unanswered.
struct guessed {
    long answered = 0, closed = 0;
};
guessed guess(int port, int threads, double seconds) {
    std::atomic<long> answered{0}, closed{0};
    const double end = now_seconds() + seconds;
    std::vector<std::thread> t;
    for (int i = 0; i < threads; i++)
        t.emplace_back([&, i] {
            for (long n = 0; now_seconds() < end; n++) {
                char code[16];
                snprintf(code, sizeof code, "Z%02d%03ld", i, n % 1000);
                sock s = dial(port, std::string("CONNECT ") + code + "\n", "127.0.0.2");
                if (s.fd < 0) {
                    closed++;
                    continue;
                }
                const double left = end - now_seconds();
                const std::string line =
                    read_line_raw(s.fd, left > 0 ? static_cast<int>(left * 1000) + 1 : 1);
                if (line == "ERROR Code not found\n")
                    answered++;
                else
                    closed++;
            }
        });
    for (std::thread &x : t) x.join();
    return {answered.load(), closed.load()};
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = quick_run(argc, argv);
    const int pairings = quick ? 300 : 3000;
    const double guess_seconds = quick ? 5 : 30;
    signal(SIGPIPE, SIG_IGN);
    holder h;
    if (!h.start()) {
        fprintf(stderr, "relay_limits_bench: cannot start the holder\n");
        return 1;
    }
    if (!raise_fd_limit(kMaxRegistrations + 512))
        fprintf(stderr, "relay_limits_bench: descriptor limit too low for %d registrations\n",
                kMaxRegistrations);
    if (usbip_relay_set_limit("max_registrations", kMaxRegistrations + 1) != 0) return 1;
    const int port = start_relay();
    if (port < 0) {
        fprintf(stderr, "relay_limits_bench: %s\n", usbip_last_error());
        return 1;
    }
    registration measured = register_server(port);
    if (measured.code.empty()) return 1;

    printf("pairing latency, CONNECT to \"OK\\n\" (%d pairings each), by active registrations:\n",
           pairings);
    double p50_small = 0, p50_large = 0;
    for (int size : kSizes) {
        if (!h.hold(port, size - 1)) {
            fprintf(stderr, "relay_limits_bench: could not hold %d registrations\n", size);
            h.end();
            return 1;
        }
        std::vector<double> us;
        for (int i = 0; i < pairings; i++) {
            const double t = pairing_us(port, measured);
            if (t < 0) {
                fprintf(stderr, "relay_limits_bench: pairing failed at %d registrations\n", size);
                h.end();
                return 1;
            }
            us.push_back(t);
        }
        const summary s = summarise(us);
        printf("  %6d registrations: median %.0f us, p99 %.0f us, mean %.0f us\n", size, s.median,
               s.p99, s.mean);
        if (size == 10 && p50_small == 0) p50_small = s.median;
        if (size == kMaxRegistrations) p50_large = s.median;
    }
    h.end();

    printf("CONNECT guesses for unknown codes from one address, %.0f s each (default limits):\n",
           guess_seconds);
    usbip_relay_stop();  // a fresh run: the address starts with a full bucket
    const int port2 = start_relay();
    const guessed one = guess(port2, 1, guess_seconds);
    printf("  1 client:    %ld answered (%.2f/s), %ld closed unanswered\n", one.answered,
           one.answered / guess_seconds, one.closed);
    usbip_relay_stop();
    const int port3 = start_relay();
    const guessed many = guess(port3, 12, guess_seconds);
    printf("  12 threads:  %ld answered (%.2f/s), %ld closed unanswered\n", many.answered,
           many.answered / guess_seconds, many.closed);
    usbip_relay_stop();

    const double ratio = p50_small > 0 ? p50_large / p50_small : 0;
    printf("against the goals:\n");
    printf("  pairing p50 at 10,000 registrations %.2fx that at 10 (goal <= 1.2)  %s\n", ratio,
           ratio > 0 && ratio <= 1.2 ? "met" : "NOT met");
    return 0;
}
