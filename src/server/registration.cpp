// The sharing server's registration with a relay: the REGISTER exchange that
// returns the pairing code, and the worker that keeps the registration alive
// (a heartbeat every 25 s) and answers each DISPATCH with a fresh connection
// to the relay, served like an accepted one.
//
// The registration's state is guarded by the server lock; the worker reads
// only the flags (atomic) and its own copy of the socket, host and port.
#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "internal.h"
#include "relay_protocol.h"
#include "server_internal.h"

namespace {

// The registration with a relay: its code, the control connection and the
// worker that keeps it alive. Guarded by the server lock; the worker reads
// only the flags (atomic) and its own copy of the socket, host and port.
char g_relay_code[16];
char g_relay_host[128];
int g_relay_port = 0;
int g_relay_control_fd = -1;
std::atomic<int> g_relay_worker_running{0};
pthread_t g_relay_thread;
bool g_relay_thread_joinable = false;  // a worker exists that nobody joined yet
// Worker threads still in their loop (for tests). A counter, since a worker
// that a stop has taken may still end after the next one has started.
std::atomic<int> g_relay_worker_alive{0};
// Serialises registrations without holding the server lock across the
// exchange with the relay.
std::mutex g_register_mutex;

constexpr int kRegisterReplySize = 128;
constexpr int kControlLineSize = 256;
// The worker's read waits this long at a time, so that it notices an ended
// registration or a stopped server within a second.
constexpr int kControlWaitSeconds = 1;

}  // namespace

relay_teardown take_relay_registration_locked() {
    relay_teardown t;
    g_relay_code[0] = '\0';
    g_relay_worker_running = 0;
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

int srv_read_line(int fd, char *buffer, int size, int timeout_seconds) {
    return read_line(fd, buffer, size, timeout_seconds, 0);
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
// (or it broke), as opposed to a quiet second.
bool control_connection_gone(int fd) {
    if (wait_fd(fd, POLLIN, 0) <= 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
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
    (void)start_connection(conn.fd);  // owns the socket from here on
}

}  // namespace

void *server_relay_worker_fn(void *arg) {
    const relay_worker_args relay = *static_cast<relay_worker_args *>(arg);
    delete static_cast<relay_worker_args *>(arg);
    const int fd = relay.fd;
    time_t last_heartbeat = time(nullptr);
    char line[kControlLineSize];
    while (g_relay_worker_running.load() && g_server_running.load()) {
        int n = srv_read_line(fd, line, sizeof line, kControlWaitSeconds);
        if (n >= 1 && line_starts_with(line, kWordDispatch)) {
            char ticket[64];
            take_word(line + sizeof kWordDispatch - 1, ticket, sizeof ticket - 1);
            answer_dispatch(relay, ticket);
        } else if (n < 0 && control_connection_gone(fd)) {
            // The relay dropped the registration; whoever ends it closes
            // the socket.
            break;
        }
        if (time(nullptr) - last_heartbeat > kHeartbeatAfterSeconds) {
            (void)send(fd, kLineHeartbeat, sizeof kLineHeartbeat - 1, MSG_NOSIGNAL);
            last_heartbeat = time(nullptr);
        }
    }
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
        if (g_relay_worker_running.load() || g_relay_thread_joinable || g_relay_control_fd != -1)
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
    if (send(conn.fd, kLineRegister, sizeof kLineRegister - 1, MSG_NOSIGNAL) <= 0) {
        usbip_set_last_error("Failed to send REGISTER to relay");
        usbip_conn_close(&conn);
        return nullptr;
    }
    char reply[kRegisterReplySize];
    if (conn_read_line(&conn, reply, sizeof reply, kRegisterReplyWaitSeconds) <= 0) {
        usbip_set_last_error("Failed to read CODE response from relay");
        usbip_conn_close(&conn);
        return nullptr;
    }
    if (!line_starts_with(reply, kWordCode)) {
        usbip_set_last_error("Relay returned invalid registration response: %s", reply);
        usbip_conn_close(&conn);
        return nullptr;
    }

    auto *args = new (std::nothrow) relay_worker_args{conn.fd, {}, relay_port};
    if (args) copy_text(args->host, sizeof args->host, relay_host);

    std::lock_guard<std::mutex> lock(g_server_mutex);
    take_word(reply + sizeof kWordCode - 1, g_relay_code, sizeof g_relay_code - 1);
    copy_text(g_relay_host, sizeof g_relay_host, relay_host);
    g_relay_port = relay_port;
    g_relay_control_fd = conn.fd;
    g_relay_worker_running = 1;
    g_relay_worker_alive.fetch_add(1);  // the worker counts itself out at its end
    if (!args || pthread_create(&g_relay_thread, nullptr, server_relay_worker_fn, args) != 0) {
        delete args;
        usbip_set_last_error("Failed to start relay worker thread");
        g_relay_worker_running = 0;
        g_relay_worker_alive.fetch_sub(1);
        close(g_relay_control_fd);
        g_relay_control_fd = -1;
        return nullptr;
    }
    g_relay_thread_joinable = true;
    return g_relay_code;
}

}  // extern "C"
