// Sharing server: the settings, the table of up to 64 shared local devices,
// the listener and the handler that serves one connection (TLS when asked,
// the password handshake, one request, one reply, close).
//
// Threads: host threads call the exported functions; one listener while the
// server runs (joined by stop); one detached thread per served connection,
// which stop does not end. The server lock guards the settings, the table,
// the listening descriptor's slot and the relay registration state. It is
// held only briefly and never while reading from or writing to the network:
// a connection copies what it will send, then releases the lock.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctype.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

#include "internal.h"
#include "protocol_internal.h"
#include "server_internal.h"
#include "tls_internal.h"

namespace {

constexpr int kMaxShared = 64;
constexpr int kListenPollMs = 50;
constexpr size_t kPasswordSize = 128;

// Constant-initialised, so share, unshare and list may take it before any
// start; never destroyed while the library is loaded.
std::mutex g_server_mutex;
std::atomic<int> g_server_mutex_inited{0};
// Written under the lock; read without it by the listener and the handlers.
std::atomic<int> g_server_running{0};
std::atomic<int> g_server_listen_fd{-1};
pthread_t g_server_listen_thread;
int g_server_use_tls = 0;
char g_server_password[kPasswordSize];
usbip_device g_shared_devices[kMaxShared];
int g_shared_count = 0;

// Connections being served by the library's own threads; bounded so that a
// flood of connections cannot exhaust threads or descriptors.
std::atomic<int> g_server_conn_count{0};
// How long one of those connections may take for TLS, the password handshake
// and its request (and again for its reply), so that a silent client never
// holds a thread for good.
std::atomic<int> g_serve_time_limit_ms{kServeTimeLimitMs};

// ---- relay registration state ----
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
constexpr int kRegisterReplyWaitSeconds = 5;
constexpr int kControlLineSize = 256;
constexpr int kControlWaitSeconds = 1;
// A heartbeat goes out once the clock has moved on by more than this, that
// is every 25 seconds; the relay drops a registration after 45 silent ones.
constexpr time_t kHeartbeatAfterSeconds = 24;
// ---- end of relay registration state ----

thread_local std::unique_ptr<char[]> tls_srv_json;

// What ending a registration leaves to do once the lock is released: join
// the worker, then close its control socket, in that order.
struct relay_teardown {
    bool join = false;
    pthread_t thread;
    int fd = -1;
};

// Under the server lock: stops the worker's loop and wakes its pending read.
relay_teardown take_relay_registration_locked() {
    relay_teardown t;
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

// Under the server lock: the first shared row with this bus id, byte for
// byte, or -1.
int find_shared_locked(const char *busid) {
    for (int i = 0; i < g_shared_count; i++)
        if (strcmp(g_shared_devices[i].busid, busid) == 0) return i;
    return -1;
}

void finish_relay_teardown(const relay_teardown &t) {
    if (t.join) pthread_join(t.thread, nullptr);
    if (t.fd != -1) close(t.fd);
}

// Serves the listening socket it was started with. The socket stays open
// until this thread has been joined, so a later start cannot get the same
// number: a listener whose socket is no longer the server's ends, even when
// a new start has set the running flag again meanwhile.
void *server_listen_thread_fn(void *arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    while (g_server_running.load() && g_server_listen_fd.load() == fd) {
        int c = accept_connection(fd, kListenPollMs);
        if (c >= 0) (void)start_connection_thread(c);
    }
    return nullptr;
}

// The conversation of one connection, up to the point where it is closed.
// A record with a deadline is one of the library's own connection threads.
void converse(usbip_conn *conn) {
    int use_tls;
    char password[kPasswordSize];
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        use_tls = g_server_use_tls;
        memcpy(password, g_server_password, sizeof password);
    }
    const bool limited = conn->deadline_ms != 0;

    if (use_tls) {
        // The server wrap sets no socket time-outs itself; with these a read
        // that gives up brings it back to its deadline check.
        if (limited) conn_apply_timeouts(conn);
        if (usbip_tls_wrap_server(conn) != 0) return;
    }
    if (usbip_auth_handshake_server(conn, password) != 0) return;
    if (!g_server_running.load()) return;

    // Once the request is in, the reply gets a fresh allowance: a request
    // that came just in time is still answered, and a client that stops
    // reading still ends.
    auto start_reply = [conn, limited] {
        if (limited) conn->deadline_ms = now_ms() + g_serve_time_limit_ms.load();
    };
    uint16_t code = 0;
    if (recv_op_header(conn, &code, nullptr) != 0) return;

    if (code == kOpReqDevlist) {
        start_reply();
        usbip_device rows[kMaxShared];
        int count;
        {
            std::lock_guard<std::mutex> lock(g_server_mutex);
            count = g_shared_count;
            memcpy(rows, g_shared_devices, sizeof(usbip_device) * count);
        }
        (void)usbip_send_op_rep_devlist(conn, rows, count);
    } else if (code == kOpReqImport) {
        char busid[kBusidFieldSize];
        if (usbip_conn_recv_all(conn, busid, sizeof busid) != 0) return;
        busid[sizeof busid - 1] = '\0';  // at most 31 characters are compared
        start_reply();
        usbip_device row;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(g_server_mutex);
            int i = find_shared_locked(busid);
            if (i >= 0) {
                row = g_shared_devices[i];
                found = true;
            }
        }
        (void)send_op_rep_import(conn, found ? &row : nullptr);
    }
    // Any other command: no reply.
}

// Serves one connection and closes it. `deadline_ms` 0 means no time limit.
void serve_connection(int fd, int64_t deadline_ms) {
    usbip_conn conn;
    memset(&conn, 0, sizeof conn);
    conn.fd = fd;
    conn.deadline_ms = deadline_ms;
    converse(&conn);
    usbip_conn_close(&conn);
}

}  // namespace

void *server_client_thread_fn(void *arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    serve_connection(fd, now_ms() + g_serve_time_limit_ms.load());
    g_server_conn_count.fetch_sub(1);
    return nullptr;
}

bool start_connection_thread(int fd) {
    if (g_server_conn_count.fetch_add(1) >= kMaxServedConnections) {
        g_server_conn_count.fetch_sub(1);
        close(fd);
        return false;
    }
    bool started = spawn_detached(server_client_thread_fn,
                                  reinterpret_cast<void *>(static_cast<intptr_t>(fd)),
                                  kConnectionStackSize);
    if (!started) {
        g_server_conn_count.fetch_sub(1);
        close(fd);
    }
    return started;
}

int server_connection_count() {
    return g_server_conn_count.load();
}

void server_set_time_limit_ms(int ms) {
    g_serve_time_limit_ms = ms > 0 ? ms : kServeTimeLimitMs;
}

void server_end_relay_registration() {
    relay_teardown t;
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        t = take_relay_registration_locked();
        g_relay_code[0] = '\0';
    }
    finish_relay_teardown(t);
}

bool server_relay_worker_active() { return g_relay_worker_alive.load() != 0; }

int srv_read_line(int fd, char *buffer, int size, int timeout_seconds) {
    return read_line(fd, buffer, size, timeout_seconds);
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
    int n = snprintf(line, sizeof line, "ATTACH %s\n", ticket);
    (void)send(conn.fd, line, static_cast<size_t>(n), MSG_NOSIGNAL);
    (void)start_connection_thread(conn.fd);  // owns the socket from here on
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
        if (n >= 1 && strncmp(line, "DISPATCH ", 9) == 0) {
            char ticket[64];
            take_word(line + 9, ticket, sizeof ticket - 1);
            answer_dispatch(relay, ticket);
        } else if (n < 0 && control_connection_gone(fd)) {
            // The relay dropped the registration; whoever ends it closes
            // the socket.
            break;
        }
        if (time(nullptr) - last_heartbeat > kHeartbeatAfterSeconds) {
            (void)send(fd, "HEARTBEAT\n", 10, MSG_NOSIGNAL);
            last_heartbeat = time(nullptr);
        }
    }
    g_relay_worker_alive.fetch_sub(1);
    return nullptr;
}

extern "C" {

USBIP_API int usbip_server_start(int port, const char *password, int use_tls) {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    g_server_mutex_inited = 1;
    if (g_server_running.load()) return 0;

    g_server_use_tls = use_tls ? 1 : 0;
    copy_text(g_server_password, sizeof g_server_password, password);
    if (use_tls && usbip_tls_generate_cert() != 0) return -1;

    // Only the low 16 bits of the port reach the socket.
    int fd = open_listener(static_cast<uint16_t>(port), port, "server_start");
    if (fd < 0) return -1;

    g_server_listen_fd = fd;
    g_server_running = 1;
    if (pthread_create(&g_server_listen_thread, nullptr, server_listen_thread_fn,
                       reinterpret_cast<void *>(static_cast<intptr_t>(fd))) != 0) {
        usbip_set_last_error("server_start: failed to spawn listen thread");
        g_server_running = 0;
        close(fd);
        g_server_listen_fd = -1;
        return -1;
    }
    return 0;
}

USBIP_API void usbip_server_stop(void) {
    if (!g_server_mutex_inited.load()) return;
    int listen_fd;
    pthread_t listener;
    relay_teardown relay;
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        if (!g_server_running.load()) return;
        g_server_running = 0;
        // Taken now: a start right after the lock is released writes new ones.
        listener = g_server_listen_thread;
        listen_fd = g_server_listen_fd.load();
        // Wakes the listener's wait at once; the descriptor is closed only
        // after the listener has ended, so it never polls a reused number.
        if (listen_fd != -1) shutdown(listen_fd, SHUT_RDWR);
        g_server_listen_fd = -1;
        if (g_relay_worker_running.load() || g_relay_thread_joinable)
            relay = take_relay_registration_locked();
        g_relay_code[0] = '\0';
        g_shared_count = 0;
    }
    pthread_join(listener, nullptr);
    if (listen_fd != -1) close(listen_fd);
    finish_relay_teardown(relay);
}

USBIP_API int usbip_server_share(const char *busid) {
    if (!busid || busid[0] == '\0') {
        usbip_set_last_error("Invalid busid provided");
        return -1;
    }
    // Copied under the enumeration lock alone; the two locks never nest.
    usbip_device dev;
    if (enum_copy_by_busid(busid, &dev) != 0) {
        usbip_set_last_error("Device '%s' not found locally to share", busid);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (find_shared_locked(busid) >= 0) return 0;
    if (g_shared_count >= kMaxShared) {
        usbip_set_last_error("Maximum shared devices reached");
        return -1;
    }
    g_shared_devices[g_shared_count++] = dev;
    return 0;
}

USBIP_API int usbip_server_unshare(const char *busid) {
    if (!busid) return -1;
    std::lock_guard<std::mutex> lock(g_server_mutex);
    int i = find_shared_locked(busid);
    if (i >= 0) {
        memmove(&g_shared_devices[i], &g_shared_devices[i + 1],
                sizeof(usbip_device) * (g_shared_count - i - 1));
        g_shared_count--;
        return 0;
    }
    usbip_set_last_error("Device '%s' is not shared", busid);
    return -1;
}

USBIP_API const char *usbip_server_list_shared(void) {
    char *buf = thread_buffer(tls_srv_json, kJsonBufSize);
    std::lock_guard<std::mutex> lock(g_server_mutex);
    return json_device_array(buf, kJsonBufSize, g_shared_devices, g_shared_count);
}

USBIP_API const char *usbip_server_register_relay(const char *relay_host, int relay_port,
                                                  const char *password) {
    // Dispatched connections are served with the server's own password.
    (void)password;
    if (!relay_host || relay_port <= 0) {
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

    usbip_conn conn;
    if (usbip_conn_connect(&conn, relay_host, relay_port) != 0) {
        usbip_set_last_error("Failed to connect to relay server at %s:%d", relay_host, relay_port);
        return nullptr;
    }
    static const char kRegister[] = "REGISTER \n";
    if (send(conn.fd, kRegister, sizeof kRegister - 1, MSG_NOSIGNAL) <= 0) {
        usbip_set_last_error("Failed to send REGISTER to relay");
        usbip_conn_close(&conn);
        return nullptr;
    }
    char reply[kRegisterReplySize];
    if (srv_read_line(conn.fd, reply, sizeof reply, kRegisterReplyWaitSeconds) <= 0) {
        usbip_set_last_error("Failed to read CODE response from relay");
        usbip_conn_close(&conn);
        return nullptr;
    }
    if (strncmp(reply, "CODE ", 5) != 0) {
        usbip_set_last_error("Relay returned invalid registration response: %s", reply);
        usbip_conn_close(&conn);
        return nullptr;
    }

    auto *args = new (std::nothrow) relay_worker_args{conn.fd, {}, relay_port};
    if (args) copy_text(args->host, sizeof args->host, relay_host);

    std::lock_guard<std::mutex> lock(g_server_mutex);
    take_word(reply + 5, g_relay_code, sizeof g_relay_code - 1);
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

USBIP_API void *usbip_server_handle_client_socket(int fd) {
    serve_connection(fd, 0);
    return nullptr;
}

}  // extern "C"
