// The relay's connection handler on a client whose bytes come from the input:
// the first line and each branch (REGISTER and its heartbeats, CONNECT to an
// unknown code and to a live registration, ATTACH with a ticket, anything
// else). The relay's handler is internal to its module, so the relay itself
// runs (usbip_relay_start, once per process, on a port that was free) and
// every input arrives as one loopback connection, written whole and then
// ended.
//
// A harness thread keeps one registration alive (heartbeats every 20 s) and
// answers its DISPATCH lines like a server: it attaches with the ticket and
// echoes whatever the bridge brings. Every "$CODE$" in the input becomes that
// registration's code, so a CONNECT reaches a real pairing and bridge. When
// the relay is full (64 registrations active at once) it is restarted.
//
// The reply is checked against the first line as the relay reads it (line
// feed or 511 characters, carriage returns dropped).
#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_io.h"
#include "sockets.h"
#include "usbip.h"
#include "waits.h"
#include "wire.h"

namespace {

constexpr size_t kMaxInput = 16384;
constexpr int kHeartbeatSeconds = 20;
const std::string kCodeMark = "$CODE$";
const char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::atomic<int> g_port{0};
std::mutex g_mutex;
std::condition_variable g_code_set;
std::string g_code;  // the harness registration's code; empty while it has none

// A blocking loopback connection to the relay, or -1. connect_loopback waits
// out a connect that libFuzzer's timer signal cut short; one that fails for
// a moment (a busy machine, a full accept queue) is tried again. `who` names
// the caller in the first few failure notes.
int connect_relay(const char *who) {
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = connect_loopback(g_port.load());
        if (fd >= 0) return fd;
        const int err = errno;
        static std::atomic<int> s_reported{0};
        if (s_reported.fetch_add(1) < 20)
            fprintf(stderr, "relay_handler: %s: connect to port %d failed (%s), trying again\n",
                    who, g_port.load(), strerror(err));
        errno = err;
        sleep_ms(1);
    }
    return -1;
}

// Plays the server's side of a pairing: attach, then echo until the bridge ends.
void attach_and_echo(const std::string &ticket) {
    int fd = connect_relay("attach");
    if (fd < 0) return;
    const std::string line = "ATTACH " + ticket + "\n";
    if (write_all(fd, line.data(), line.size())) {
        char buf[16384];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !write_all(fd, buf, static_cast<size_t>(n))) break;
        }
    }
    close(fd);
}

void set_code(const std::string &code) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_code = code;
    g_code_set.notify_all();
}

// One registration for as long as the relay keeps it, then the next.
[[noreturn]] void registrar() {
    for (;;) {
        // Nothing to register with before the first start.
        if (g_port.load() == 0) {
            sleep_ms(10);
            continue;
        }
        int fd = connect_relay("registration");
        if (fd < 0) {
            sleep_ms(10);
            continue;
        }
        const std::string code = write_str(fd, "REGISTER\n") ? code_of(read_line_raw(fd)) : "";
        if (code.empty()) {
            close(fd);
            sleep_ms(10);
            continue;
        }
        set_code(code);
        time_t last = time(nullptr);
        for (;;) {
            if (time(nullptr) - last >= kHeartbeatSeconds) {
                if (!write_all(fd, "HEARTBEAT\n", 10)) break;
                last = time(nullptr);
            }
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 1000);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            if (r == 0) continue;
            // A line follows at once: the relay writes each one whole.
            const std::string line = read_line_raw(fd);
            if (line.empty() || line.back() != '\n') break;
            const std::string ticket = ticket_of(line);
            if (!ticket.empty()) attach_and_echo(ticket);
        }
        set_code("");
        close(fd);
    }
}

// Starts the relay, on the port it had when there was one, and waits for the
// harness registration.
void start_relay() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_code.clear();
    }
    bool started = g_port.load() > 0 && usbip_relay_start(g_port.load()) == 0;
    for (int attempt = 0; !started && attempt < 50; attempt++) {
        int port = free_port();
        if (port > 0 && usbip_relay_start(port) == 0) {
            g_port = port;
            started = true;
        }
    }
    FUZZ_CHECK(started);
    std::unique_lock<std::mutex> lock(g_mutex);
    FUZZ_CHECK(g_code_set.wait_for(lock, std::chrono::seconds(10), [] { return !g_code.empty(); }));
}

void init_once() {
    static bool done = false;
    if (done) return;
    done = true;
    // The handler is fuzzed here, not the guess limit: every input comes
    // from one address, and most name unknown codes.
    FUZZ_CHECK(usbip_relay_set_limit("guess_burst", 1 << 20) == 0);
    FUZZ_CHECK(usbip_relay_set_limit("guess_refill_ms", 1) == 0);
    FUZZ_CHECK(usbip_relay_set_limit("guess_budget_per_s", 1 << 20) == 0);
    std::thread(registrar).detach();
    start_relay();
}

std::string current_code() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_code;
}

// The first line as the relay's reader takes it, and how many bytes it used.
struct first_line {
    bool complete = false;
    std::string text;
    size_t consumed = 0;
};

first_line take_first_line(const std::string &in) {
    first_line f;
    for (size_t i = 0; i < in.size(); i++) {
        if (f.text.size() == 511) {
            f.complete = true;
            f.consumed = i;
            return f;
        }
        if (in[i] == '\n') {
            f.complete = true;
            f.consumed = i + 1;
            return f;
        }
        if (in[i] != '\r') f.text.push_back(in[i]);
    }
    // A line of exactly 511 characters at the very end is complete too.
    f.complete = f.text.size() == 511;
    f.consumed = in.size();
    return f;
}

// The word after a keyword, as sscanf's "%Ns" reads it from a C string.
std::string word_after(const std::string &line, size_t keyword, size_t max) {
    const char *s = line.c_str() + keyword;
    while (*s && isspace(static_cast<unsigned char>(*s))) s++;
    std::string w;
    while (*s && !isspace(static_cast<unsigned char>(*s)) && w.size() < max) w.push_back(*s++);
    return w;
}

bool is_code_line(const std::string &s) {
    if (s.size() != 12 || s.compare(0, 5, "CODE ") != 0 || s[11] != '\n') return false;
    for (size_t i = 5; i < 11; i++)
        if (!strchr(kCodeAlphabet, s[i]) || s[i] == '\0') return false;
    return true;
}

void check_reply(const std::string &in, const std::string &reply, const std::string &code) {
    const first_line f = take_first_line(in);
    if (!f.complete) {
        FUZZ_CHECK(reply.empty());
        return;
    }
    const std::string &l = f.text;
    if (l.compare(0, 8, "REGISTER") == 0) {
        if (reply == "ERROR Relay capacity reached\n") return;
        FUZZ_CHECK(is_code_line(reply.substr(0, 12)));
        // Only heartbeat answers follow.
        for (size_t i = 12; i < reply.size(); i += 3) FUZZ_CHECK(reply.compare(i, 3, "OK\n") == 0);
        FUZZ_CHECK((reply.size() - 12) % 3 == 0);
    } else if (l.compare(0, 8, "CONNECT ") == 0) {
        if (!code.empty() && word_after(l, 7, 15) == code) {
            // Paired: "OK\n", then the echo of what followed the line, in
            // order, as far as it came back before the bridge ended.
            FUZZ_CHECK(reply.compare(0, 3, "OK\n") == 0);
            const std::string echo = reply.substr(3);
            FUZZ_CHECK(in.compare(f.consumed, echo.size(), echo) == 0);
        } else {
            FUZZ_CHECK(reply == "ERROR Code not found\n");
        }
    } else if (l.compare(0, 7, "ATTACH ") == 0) {
        // No pairing waits while the harness sends: every ticket is unknown.
        FUZZ_CHECK(reply == "ERROR Invalid ticket\n");
    } else {
        FUZZ_CHECK(reply.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    init_once();
    std::string in(reinterpret_cast<const char *>(data), size < kMaxInput ? size : kMaxInput);
    const std::string code = current_code();
    if (!code.empty())
        for (size_t at = in.find(kCodeMark); at != std::string::npos; at = in.find(kCodeMark, at))
            in.replace(at, kCodeMark.size(), code);

    int fd = connect_relay("input");
    if (fd < 0) perror("relay_handler: connect to the relay");
    FUZZ_CHECK(fd >= 0);
    (void)write_all(fd, in.data(), in.size());
    shutdown(fd, SHUT_WR);
    const std::string reply = fuzz::read_to_end(fd);
    reset_close(fd);

    check_reply(in, reply, code);
    if (reply == "ERROR Relay capacity reached\n") {
        usbip_relay_stop();
        start_relay();
    }
    return 0;
}
