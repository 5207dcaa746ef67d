// The device-list query through a relay by pairing code, beside the direct
// query against the same sharing server in the same run: a relay and a
// server sharing 8 fake devices (password on, no TLS) in this one process,
// the server registered with the relay, then N sequential queries of each
// kind, interleaved so that both see the same machine load. Reports median
// and p99 latency of each and their ratios; and, to show where the
// difference goes, the pairing alone (a bare client's CONNECT until its
// "OK\n", the library's server attaching) and a bare loopback connect (a
// query by code opens two more connections than a direct one).
//
//   code_bench [--quick]
//
// Fake USB devices come through umockdev, so it needs
// LD_PRELOAD=libumockdev-preload.so.0 (scripts/bench sets it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fake_usb.h"
#include "usbip.h"

namespace {

constexpr const char *kPassword = "bench";
constexpr int kShared = 8;
constexpr int kWarmup = 20;

double now_us() {
    return std::chrono::duration<double, std::micro>(
               std::chrono::steady_clock::now().time_since_epoch())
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

// A port picked by the kernel may be taken again before the library binds
// it; a few attempts make that harmless.
template <typename Start>
int start_on_free_port(Start start) {
    for (int attempt = 0; attempt < 20; attempt++) {
        int port = free_port();
        if (port > 0 && start(port) == 0) return port;
    }
    return -1;
}

struct stats {
    double median, p99, mean, max;
};

stats summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)],
            sum / static_cast<double>(v.size()), v.back()};
}

// A bare client pairing with the registered server: CONNECT until "OK\n".
// Closing right after ends the bridge; the server's handler sees the end.
bool pair_once(int relay_port, const std::string &code) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(relay_port));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string line = "CONNECT " + code + "\n";
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
              send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    std::string reply;
    char c;
    while (ok && recv(fd, &c, 1, 0) == 1 && c != '\n') reply.push_back(c);
    close(fd);
    return ok && reply == "OK";
}

// One loopback connect until the listener holds the accepted socket, then
// both closed: what each extra connection of a query by code costs at least.
std::vector<double> bare_connects(int n) {
    int port = 0;
    int lfd = listen_loopback(&port);
    std::vector<double> us;
    if (lfd < 0) return us;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < n + kWarmup; i++) {
        const double t0 = now_us();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            break;
        }
        int afd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        const double t1 = now_us();
        close(fd);
        if (afd >= 0) close(afd);
        if (i >= kWarmup) us.push_back(t1 - t0);
    }
    close(lfd);
    return us;
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int n = quick ? 100 : 500;

    fake_usb_bus bus(numbered_devices(kShared));
    if (!bus.ok() || usbip_init() != 0) {
        fprintf(stderr, "code_bench: set-up failed: %s\n", usbip_last_error());
        return 1;
    }
    for (int i = 1; i <= kShared; i++) {
        std::string id = "1-" + std::to_string(i);
        if (usbip_server_share(id.c_str()) != 0) {
            fprintf(stderr,
                    "code_bench: share %s: %s (run with LD_PRELOAD=libumockdev-preload.so.0)\n",
                    id.c_str(), usbip_last_error());
            return 1;
        }
    }
    const int server_port =
        start_on_free_port([](int p) { return usbip_server_start(p, kPassword, 0); });
    const int relay_port = start_on_free_port([](int p) { return usbip_relay_start(p); });
    if (server_port < 0 || relay_port < 0) {
        fprintf(stderr, "code_bench: start failed: %s\n", usbip_last_error());
        return 1;
    }
    const char *registered = usbip_server_register_relay("127.0.0.1", relay_port, kPassword);
    if (!registered) {
        fprintf(stderr, "code_bench: registration failed: %s\n", usbip_last_error());
        return 1;
    }
    const std::string code = registered;

    // Both kinds must return the same list, or the comparison means nothing.
    auto direct = [&] {
        const char *j = usbip_client_list_remote("127.0.0.1", server_port, kPassword, 0);
        return j ? std::string(j) : std::string();
    };
    auto by_code = [&] {
        const char *j = usbip_client_list_by_code("127.0.0.1", relay_port, code.c_str(), kPassword);
        return j ? std::string(j) : std::string();
    };
    const std::string expected = direct();
    const std::string through_relay = by_code();
    if (expected.empty() || through_relay != expected) {
        fprintf(stderr, "code_bench: lists differ or failed: %s\n", usbip_last_error());
        return 1;
    }
    for (int i = 0; i < kWarmup; i++) {
        (void)direct();
        (void)by_code();
    }

    auto pairing = [&] { return pair_once(relay_port, code) ? expected : std::string(); };
    for (int i = 0; i < kWarmup; i++) (void)pairing();

    std::vector<double> direct_us, code_us, pairing_us;
    int failed = 0;
    auto timed = [&](auto query, std::vector<double> &out) {
        const double t0 = now_us();
        const bool ok = query() == expected;
        out.push_back(now_us() - t0);
        if (!ok) {
            failed++;
            fprintf(stderr, "code_bench: query failed: %s\n", usbip_last_error());
        }
    };
    // Rotating which kind goes first keeps none from always following
    // another's closing connections.
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < 3; k++) {
            switch ((i + k) % 3) {
                case 0:
                    timed(direct, direct_us);
                    break;
                case 1:
                    timed(by_code, code_us);
                    break;
                default:
                    timed(pairing, pairing_us);
                    break;
            }
        }
    }
    usbip_server_stop();
    usbip_relay_stop();
    usbip_cleanup();

    const stats d = summarise(direct_us), c = summarise(code_us), p = summarise(pairing_us);
    const std::vector<double> connects = bare_connects(n);
    printf(
        "device-list query, %d shared devices, password on, no TLS, loopback, %d of each "
        "(interleaved):\n",
        kShared, n);
    printf("  direct          median %6.0f us  p99 %6.0f us  mean %6.0f us  max %6.0f us\n",
           d.median, d.p99, d.mean, d.max);
    printf("  by code (relay) median %6.0f us  p99 %6.0f us  mean %6.0f us  max %6.0f us\n",
           c.median, c.p99, c.mean, c.max);
    printf("  ratio by code / direct: median %.2f, p99 %.2f (median difference %.0f us)\n",
           c.median / d.median, c.p99 / d.p99, c.median - d.median);
    printf(
        "  where it goes: pairing alone (CONNECT to \"OK\\n\") median %.0f us, p99 %.0f us;\n"
        "    the rest, the conversation through the bridge, %.0f us more than direct (medians)\n",
        p.median, p.p99, c.median - p.median - d.median);
    if (!connects.empty()) {
        const stats b = summarise(connects);
        printf("  for scale, one bare loopback connect+accept: median %.0f us, p99 %.0f us\n",
               b.median, b.p99);
    }
    if (failed) printf("  %d queries failed\n", failed);
    return failed ? 1 : 0;
}
