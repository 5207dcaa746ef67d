// The sharing server's registration with a relay: the REGISTER exchange that
// returns the pairing code, and the worker that keeps the registration alive
// (a heartbeat every 25 s, whose answer it expects), answers each DISPATCH
// with a fresh connection to the relay, served like an accepted one, and
// registers again whenever the control connection is lost.
//
// The registration's state is guarded by the server lock. The worker reads
// the generation and the server's flag (atomic) without it and takes it only
// briefly, to publish a new state or socket; it never holds it across the
// network.
#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "internal.h"
#include "json.h"
#include "protocol.h"
#include "relay_protocol.h"
#include "server_internal.h"
#include "transport.h"

namespace {

enum class relay_phase { none, registered, reconnecting };

// The registration with a relay: its code, the control connection and the
// worker that keeps it alive. Guarded by the server lock.
//
// g_relay_code is the text that usbip_server_register_relay returned; only
// host calls write it, so a host may read it while the worker runs. The code
// of the moment, which changes when the worker registers again, is
// g_relay_current_code, read through usbip_server_relay_state.
char g_relay_code[16];
char g_relay_current_code[16];
char g_relay_host[128];
int g_relay_port = 0;
relay_phase g_relay_phase = relay_phase::none;
int g_relay_attempts = 0;  // registrations tried since the connection was last up
time_t g_relay_since = 0;  // when the phase began (Unix seconds)
// The control socket while registered, or the socket of an attempt to
// register again while it is under way, so that ending the registration can
// wake either; -1 when none. Whoever takes it out of here closes it.
int g_relay_control_fd = -1;
pthread_t g_relay_thread;
bool g_relay_thread_joinable = false;  // a worker exists that nobody joined yet
// The registration a worker belongs to: each registration takes the next
// value and ending one moves it on, so a worker that was taken notices at its
// next look even when a newer registration has started meanwhile.
std::atomic<unsigned> g_relay_generation{0};
// Worker threads still in their loop (for tests). A counter, since a worker
// that a stop has taken may still end after the next one has started.
std::atomic<int> g_relay_worker_alive{0};
// Serialises registrations without holding the server lock across the
// exchange with the relay.
std::mutex g_register_mutex;
// Wakes a worker's pause between attempts when its registration ends. Used
// with the server lock; never destroyed, since a worker may still be pausing
// while the process exits.
std::condition_variable &g_relay_wake = *new std::condition_variable;

constexpr int kRegisterReplySize = 128;
constexpr int kControlLineSize = 256;
// The worker's read waits at most this long at a time, so that it notices an
// ended registration or a stopped server within a second.
constexpr int kControlWaitMs = 1000;
// The heartbeat goes out once more than kHeartbeatAfterSeconds have passed.
constexpr int kHeartbeatMs = (kHeartbeatAfterSeconds + 1) * 1000;
// The relay answers a heartbeat at once; one whose answer has not come after
// this long is taken for a lost connection (a relay that vanished without a
// close, a network that dropped). Well before the relay's own silence limit.
constexpr int kAnswerWaitMs = 10000;
static_assert(kHeartbeatMs + kAnswerWaitMs < kSilenceLimitSeconds * 1000);
// Pauses between attempts to register again: the first, doubled after each
// failed attempt up to the longest; each drawn up to a fifth shorter, so that
// the servers of one relay that restarts do not all come back at once.
constexpr int kBackoffFirstMs = 1000;
constexpr int kBackoffMaxMs = 30000;

std::atomic<int> g_heartbeat_ms{kHeartbeatMs};
std::atomic<int> g_answer_wait_ms{kAnswerWaitMs};
std::atomic<int> g_backoff_first_ms{kBackoffFirstMs};
std::atomic<int> g_backoff_max_ms{kBackoffMaxMs};

thread_local std::unique_ptr<char[]> t_relay_state;
constexpr size_t kStateJsonSize = 2048;

// True while the worker of registration `gen` is to go on.
bool worker_current(unsigned gen) {
    return g_relay_generation.load() == gen && g_server_running.load();
}

// Under the server lock: enters `phase` as of now.
void set_phase_locked(relay_phase phase) {
    g_relay_phase = phase;
    g_relay_since = time(nullptr);
}

}  // namespace

relay_teardown take_relay_registration_locked() {
    relay_teardown t;
    g_relay_generation.fetch_add(1);
    g_relay_code[0] = '\0';
    g_relay_current_code[0] = '\0';
    g_relay_phase = relay_phase::none;
    g_relay_attempts = 0;
    g_relay_since = 0;
    g_relay_wake.notify_all();
    if (g_relay_control_fd != -1) shutdown(g_relay_control_fd, SHUT_RDWR);
    t.fd = g_relay_control_fd;
    g_relay_control_fd = -1;
    if (g_relay_thread_joinable) {
        t.join = true;
        t.thread = g_relay_thread;
        g_relay_thread_joinable = false;
    }
    return t;
}

void finish_relay_teardown(const relay_teardown &t) {
    if (t.join) pthread_join(t.thread, nullptr);
    if (t.fd != -1) close(t.fd);
}

void server_end_relay_registration() {
    relay_teardown t;
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        t = take_relay_registration_locked();
    }
    finish_relay_teardown(t);
}

bool server_relay_worker_active() { return g_relay_worker_alive.load() != 0; }

void server_set_relay_timings(const relay_timings &t) {
    g_heartbeat_ms = t.heartbeat_ms > 0 ? t.heartbeat_ms : kHeartbeatMs;
    g_answer_wait_ms = t.answer_wait_ms > 0 ? t.answer_wait_ms : kAnswerWaitMs;
    g_backoff_first_ms = t.backoff_first_ms > 0 ? t.backoff_first_ms : kBackoffFirstMs;
    g_backoff_max_ms = t.backoff_max_ms > 0 ? t.backoff_max_ms : kBackoffMaxMs;
}

namespace {

// The argument word of a line: blanks skipped, then at most `max` non-blank
// characters; empty when there is none.
void take_word(const char *s, char *out, size_t max) {
    while (*s && isspace(static_cast<unsigned char>(*s))) s++;
    size_t n = 0;
    while (s[n] && !isspace(static_cast<unsigned char>(s[n])) && n < max) {
        out[n] = s[n];
        n++;
    }
    out[n] = '\0';
}

// After a failed line read: true when the relay has closed the connection
// (or it broke), as opposed to a quiet wait.
bool control_connection_gone(int fd) {
    if (wait_fd(fd, POLLIN, 0) <= 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The REGISTER exchange on a connection just made: the line, then the CODE
// reply within the connection's deadline. 0 with the code in `code` (16
// bytes), or -1 with the reason written; the caller closes the connection.
int register_exchange(usbip_conn *conn, char *code) {
    if (send(conn->fd, kLineRegister, sizeof kLineRegister - 1, MSG_NOSIGNAL) <= 0) {
        usbip_set_last_error("Failed to send REGISTER to relay");
        return -1;
    }
    char reply[kRegisterReplySize];
    if (conn_read_line(conn, reply, sizeof reply, kRegisterReplyWaitSeconds) <= 0) {
        usbip_set_last_error("Failed to read CODE response from relay");
        return -1;
    }
    if (!line_starts_with(reply, kWordCode)) {
        usbip_set_last_error("Relay returned invalid registration response: %s", reply);
        return -1;
    }
    take_word(reply + sizeof kWordCode - 1, code, 15);
    return 0;
}

}  // namespace

// What one relay worker works with, handed to it at its start and freed by
// it. Its own copy: a worker that a stop on one thread has taken may still be
// answering a dispatch while a registration on another thread stores the
// next relay's address.
struct relay_worker_args {
    int fd;  // the control socket
    char host[sizeof g_relay_host];
    int port;
    unsigned gen;  // the registration it belongs to
};

namespace {

// Answers one DISPATCH: a fresh connection to the relay, the ATTACH line,
// then the connection is served like an accepted one.
void answer_dispatch(const relay_worker_args &relay, const char *ticket) {
    usbip_conn conn;
    if (usbip_conn_connect(&conn, relay.host, relay.port) != 0) return;
    char line[80];
    int n = snprintf(line, sizeof line, "%s%s\n", kWordAttach, ticket);
    (void)send(conn.fd, line, static_cast<size_t>(n), MSG_NOSIGNAL);
    (void)start_connection(conn.fd, nullptr);  // owns the socket from here on
}

// Serves the control connection: heartbeats, their answers and dispatches.
// true when the connection is lost (closed, broken, or a heartbeat left
// unanswered), false when the registration or the server ended.
bool keep_registration(const relay_worker_args &relay, int fd) {
    int64_t next_heartbeat = now_ms() + g_heartbeat_ms.load();
    int64_t answer_due = 0;  // while a heartbeat waits for its answer
    char line[kControlLineSize];
    while (worker_current(relay.gen)) {
        int64_t until = now_ms() + kControlWaitMs;
        if (next_heartbeat < until) until = next_heartbeat;
        if (answer_due != 0 && answer_due < until) until = answer_due;
        int n = read_line(fd, line, sizeof line, -1, until);
        // Any line shows that the relay is still there.
        if (n >= 0) answer_due = 0;
        if (n >= 1 && line_starts_with(line, kWordDispatch)) {
            char ticket[64];
            take_word(line + sizeof kWordDispatch - 1, ticket, sizeof ticket - 1);
            answer_dispatch(relay, ticket);
        } else if (n < 0 && control_connection_gone(fd)) {
            return true;
        }
        const int64_t now = now_ms();
        if (answer_due != 0 && now >= answer_due) return true;
        if (now >= next_heartbeat) {
            // Never waits: a relay that stopped reading is found out by the
            // missing answer, not by a blocked worker.
            ssize_t sent =
                send(fd, kLineHeartbeat, sizeof kLineHeartbeat - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
            next_heartbeat = now + g_heartbeat_ms.load();
            if (answer_due == 0) answer_due = now + g_answer_wait_ms.load();
        }
    }
    return false;
}

// Pauses `ms`, cut short when registration `gen` ends. false when it ended.
bool pause_unless_ended(unsigned gen, int ms) {
    std::unique_lock<std::mutex> lock(g_server_mutex);
    return !g_relay_wake.wait_for(lock, std::chrono::milliseconds(ms),
                                  [gen] { return !worker_current(gen); });
}

// The pause before the next attempt: `step` less up to a fifth of it.
int jittered(int step) {
    uint32_t r = 0;
    (void)random_bytes(&r, sizeof r);
    return step - static_cast<int>(r % (static_cast<uint32_t>(step) / 5 + 1));
}

// One attempt to register again. The new control socket, or -1 when the
// attempt failed (`ended` tells whether the registration ended meanwhile).
int register_once(const relay_worker_args &relay, bool *ended) {
    *ended = false;
    usbip_conn conn;
    if (usbip_conn_connect_deadline(&conn, relay.host, relay.port) != 0) return -1;
    {
        // Published, so that ending the registration wakes the exchange.
        std::lock_guard<std::mutex> lock(g_server_mutex);
        if (!worker_current(relay.gen)) {
            usbip_conn_close(&conn);
            *ended = true;
            return -1;
        }
        g_relay_control_fd = conn.fd;
    }
    char code[16];
    const bool ok = register_exchange(&conn, code) == 0;
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (!worker_current(relay.gen)) {
        // The registration's end took the socket and closes it.
        *ended = true;
        return -1;
    }
    if (!ok) {
        g_relay_control_fd = -1;
        usbip_conn_close(&conn);
        return -1;
    }
    copy_text(g_relay_current_code, sizeof g_relay_current_code, code);
    set_phase_locked(relay_phase::registered);
    keep_alive(conn.fd);
    return conn.fd;
}

// After the control connection `fd` was lost: closes it and registers again,
// pausing between attempts. The new control socket, or -1 when the
// registration ended first.
int register_again(const relay_worker_args &relay, int fd) {
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        if (!worker_current(relay.gen)) return -1;  // its end closes the socket
        g_relay_control_fd = -1;
        g_relay_current_code[0] = '\0';
        g_relay_attempts = 0;
        set_phase_locked(relay_phase::reconnecting);
    }
    close(fd);
    int step = g_backoff_first_ms.load();
    for (;;) {
        if (!pause_unless_ended(relay.gen, jittered(step))) return -1;
        {
            std::lock_guard<std::mutex> lock(g_server_mutex);
            if (!worker_current(relay.gen)) return -1;
            g_relay_attempts++;
        }
        bool ended = false;
        const int next = register_once(relay, &ended);
        if (next >= 0 || ended) return next;
        const int longest = g_backoff_max_ms.load();
        step = step > longest / 2 ? longest : step * 2;
    }
}

}  // namespace

void *server_relay_worker_fn(void *arg) {
    const relay_worker_args relay = *static_cast<relay_worker_args *>(arg);
    delete static_cast<relay_worker_args *>(arg);
    int fd = relay.fd;
    while (fd >= 0 && keep_registration(relay, fd)) fd = register_again(relay, fd);
    g_relay_worker_alive.fetch_sub(1);
    return nullptr;
}

extern "C" {

USBIP_API const char *usbip_server_register_relay(const char *relay_host, int relay_port,
                                                  const char *password) {
    // Dispatched connections are served with the server's own password.
    (void)password;
    if (!relay_host || !valid_port(relay_port)) {
        usbip_set_last_error("Invalid relay host or port");
        return nullptr;
    }
    std::lock_guard<std::mutex> serial(g_register_mutex);
    relay_teardown old;
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        if (g_relay_phase != relay_phase::none || g_relay_thread_joinable ||
            g_relay_control_fd != -1)
            old = take_relay_registration_locked();
    }
    finish_relay_teardown(old);

    // The exchange runs under the client timeout, as a client conversation
    // does: a relay that answers slowly or not at all cannot hold this call
    // (and the registration lock) past it.
    usbip_conn conn;
    if (usbip_conn_connect_deadline(&conn, relay_host, relay_port) != 0) {
        usbip_set_last_error("Failed to connect to relay server at %s:%d", relay_host, relay_port);
        return nullptr;
    }
    char code[16];
    if (register_exchange(&conn, code) != 0) {
        usbip_conn_close(&conn);
        return nullptr;
    }
    keep_alive(conn.fd);

    auto *args = new (std::nothrow) relay_worker_args{conn.fd, {}, relay_port, 0};
    if (args) copy_text(args->host, sizeof args->host, relay_host);

    std::lock_guard<std::mutex> lock(g_server_mutex);
    copy_text(g_relay_code, sizeof g_relay_code, code);
    copy_text(g_relay_current_code, sizeof g_relay_current_code, code);
    copy_text(g_relay_host, sizeof g_relay_host, relay_host);
    g_relay_port = relay_port;
    g_relay_control_fd = conn.fd;
    g_relay_attempts = 1;
    set_phase_locked(relay_phase::registered);
    const unsigned gen = g_relay_generation.fetch_add(1) + 1;
    if (args) args->gen = gen;
    g_relay_worker_alive.fetch_add(1);  // the worker counts itself out at its end
    if (!args || pthread_create(&g_relay_thread, nullptr, server_relay_worker_fn, args) != 0) {
        delete args;
        usbip_set_last_error("Failed to start relay worker thread");
        g_relay_worker_alive.fetch_sub(1);
        g_relay_generation.fetch_add(1);
        g_relay_phase = relay_phase::none;
        g_relay_current_code[0] = '\0';
        close(g_relay_control_fd);
        g_relay_control_fd = -1;
        return nullptr;
    }
    g_relay_thread_joinable = true;
    return g_relay_code;
}

USBIP_API const char *usbip_server_relay_state(void) {
    char *buf = thread_buffer(t_relay_state, kStateJsonSize);
    if (!buf) return nullptr;
    // Escaped, each character may take six.
    char code[sizeof g_relay_current_code * 6];
    char host[sizeof g_relay_host * 6];
    const char *phase = "none";
    int port, attempts;
    long long since;
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        json_escape(g_relay_current_code, code, sizeof code);
        json_escape(g_relay_phase == relay_phase::none ? "" : g_relay_host, host, sizeof host);
        if (g_relay_phase == relay_phase::registered) phase = "registered";
        if (g_relay_phase == relay_phase::reconnecting) phase = "reconnecting";
        port = g_relay_port;
        attempts = g_relay_attempts;
        since = static_cast<long long>(g_relay_since);
    }
    char relay[sizeof host + 8] = "";
    if (host[0] != '\0') snprintf(relay, sizeof relay, "%s:%d", host, port);
    snprintf(buf, kStateJsonSize,
             "{\"state\":\"%s\",\"code\":\"%s\",\"relay\":\"%s\",\"attempts\":%d,\"since\":%lld}",
             phase, code, relay, attempts, since);
    return buf;
}

}  // extern "C"
