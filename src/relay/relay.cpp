// Relay service: the rendezvous point where sharing servers register over a
// control connection and receive a pairing code, and where a client that
// knows a code is joined to a fresh connection of that server.
//
// Owns the registry (64 registrations active at once), the pending-bridge
// table (64 pairings waiting at once), the ticket counter and the listening
// socket, all under g_relay_mutex. Threads: the listener (joined by stop),
// one detached handler per accepted connection and one detached bridge per
// pairing. Every accepted socket has exactly one owner at a time: its
// handler, then a pending row, then a bridge; whoever owns it last closes it.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "internal.h"
#include "relay_internal.h"
#include "relay_protocol.h"

namespace {

constexpr int kRelayRows = 64;
constexpr int kPendingRows = 64;
// Each connection costs a thread; beyond this many a flood of idle
// connections is turned away instead of exhausting the process.
constexpr int kMaxConnections = 1024;
constexpr int kBridgeWakeMs = 1000;
constexpr size_t kBridgeChunk = 16384;

const char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A row is free while it is not active; the next registration takes the
// first free row.
struct relay_entry {
    char code[7] = "";
    int fd = -1;  // the control socket; -1 once the row gives it up
    int active = 0;
    int clients = 0;
};

struct pending_bridge {
    char ticket[32];
    int client_fd;
    int server_fd;  // meaningful once attached
    int attached;
    // Set while a pairing handler owns the row (from its CONNECT until its
    // wait ends); only that handler frees it, so a row is never handed out
    // again under a waiting handler, whichever run it came from.
    int waiting;
};

struct bridge_pair {
    int client_fd;
    int server_fd;
};

std::mutex g_relay_mutex;
// Signalled when a row is attached. Never destroyed: a pairing handler may
// still be waiting on it when the process exits, and destroying a condition
// variable that has waiters blocks (or worse) in the exit path.
union attach_signal {
    std::condition_variable cv;
    attach_signal() : cv() {}
    ~attach_signal() {}
};
attach_signal g_relay_attach;
std::atomic<int> g_relay_started_once{0};  // set by the first start
std::atomic<int> g_relay_running{0};
// Rows of registrations active now. A stop frees every row, so rows of
// ended registrations and of earlier runs are handed out again.
relay_entry g_relay_entries[kRelayRows];
pending_bridge g_pending_bridges[kPendingRows];
int g_pending_bridge_count = 0;  // rows owned by waiting pairings
listener g_relay_listener;
// Accepted sockets not yet closed, across runs: handlers and bridges of an
// earlier run still hold threads.
std::atomic<int> g_relay_connections{0};

thread_local std::unique_ptr<char[]> tls_relay_json;

// Closes an accepted socket and gives its place back.
void close_conn(int fd) {
    close(fd);
    g_relay_connections.fetch_sub(1);
}

// Every line goes out in one send. Never raises SIGPIPE.
void send_text(int fd, const char *text, int flags = 0) {
    (void)send(fd, text, strlen(text), MSG_NOSIGNAL | flags);
}

// Caller holds the lock. Redraws while the code equals that of another
// active registration, so a CONNECT always reaches the server it names.
int draw_code(char *code) {
    for (;;) {
        unsigned char r[6];
        if (random_bytes(r, sizeof r) != 0) return -1;
        for (int i = 0; i < 6; i++) code[i] = kCodeAlphabet[r[i] & 31];
        code[6] = '\0';
        bool taken = false;
        for (int i = 0; i < kRelayRows && !taken; i++)
            taken = g_relay_entries[i].active && strcmp(g_relay_entries[i].code, code) == 0;
        if (!taken) return 0;
    }
}

// Caller holds the lock. The first free row, or -1 when every row holds an
// active registration.
int free_row() {
    for (int i = 0; i < kRelayRows; i++)
        if (!g_relay_entries[i].active) return i;
    return -1;
}

// Caller holds the lock. "TK<counter>_<18 random digits>": the counter keeps
// tickets unique for the life of the process, the digits make them
// unguessable (a guessed ticket would let anyone attach in the server's
// place). At most 2 + 10 + 1 + 18 = 31 characters.
int make_ticket(char *ticket, size_t size) {
    static unsigned s_ticket_counter = 1000;
    constexpr uint64_t kDigits = 1000000000000000000ull;  // 10^18
    uint64_t r;
    do {
        if (random_bytes(&r, sizeof r) != 0) return -1;
    } while (r >= 18 * kDigits);  // rejection keeps the digits uniform
    snprintf(ticket, size, "TK%u_%018llu", s_ticket_counter++,
             static_cast<unsigned long long>(r % kDigits));
    return 0;
}

// Writes the whole chunk. Waits for room a second at a time so that a relay
// stop still ends a bridge whose peer has stopped reading.
bool send_chunk(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!g_relay_running.load()) return false;
            if (wait_fd(fd, POLLOUT, kBridgeWakeMs) < 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Moves one chunk from `from` to `to`; false when the bridge must end.
bool pump(int from, int to, char *buf) {
    ssize_t n = recv(from, buf, kBridgeChunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    return send_chunk(to, buf, static_cast<size_t>(n));
}

void bridge_worker(bridge_pair *pair) {
    const int client_fd = pair->client_fd;
    const int server_fd = pair->server_fd;
    delete pair;
    char buf[kBridgeChunk];
    while (g_relay_running.load()) {
        struct pollfd p[2] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}};
        int r = socket_wait(p, 2, kBridgeWakeMs);
        if (r < 0 || ((p[0].revents | p[1].revents) & POLLNVAL)) break;
        if (r == 0) continue;
        if (p[0].revents && !pump(client_fd, server_fd, buf)) break;
        if (p[1].revents && !pump(server_fd, client_fd, buf)) break;
    }
    close_conn(client_fd);
    close_conn(server_fd);
}

void *bridge_thread(void *arg) {
    bridge_worker(static_cast<bridge_pair *>(arg));
    return nullptr;
}

void start_bridge(int client_fd, int server_fd) {
    auto *pair = new (std::nothrow) bridge_pair{client_fd, server_fd};
    if (pair && spawn_detached(bridge_thread, pair)) return;
    delete pair;
    close_conn(client_fd);
    close_conn(server_fd);
}

void handle_register(int fd) {
    int row;
    {
        std::lock_guard<std::mutex> lock(g_relay_mutex);
        // A handler that read its line just before a stop must not add a
        // row that the stop has already passed over: nobody would end it.
        if (!g_relay_running.load()) {
            close_conn(fd);
            return;
        }
        row = free_row();
        if (row < 0) {
            send_text(fd, kReplyCapacity, MSG_DONTWAIT);
            close_conn(fd);
            return;
        }
        char code[7];
        if (draw_code(code) != 0) {
            close_conn(fd);
            return;
        }
        relay_entry &e = g_relay_entries[row];
        e = relay_entry{};
        memcpy(e.code, code, sizeof e.code);
        e.fd = fd;
        e.active = 1;
        char line[32];
        snprintf(line, sizeof line, "%s%s\n", kWordCode, e.code);
        // A fresh connection's send buffer is empty: this never waits.
        send_text(fd, line, MSG_DONTWAIT);
    }

    char line[128];
    while (g_relay_running.load()) {
        int n = read_line(fd, line, sizeof line, kSilenceLimitSeconds, 0);
        if (n <= 0) break;
        // Non-blocking, like DISPATCH: a server that stops reading misses
        // answers it ignores anyway, and two non-blocking sends on one
        // socket never interleave.
        if (line_starts_with(line, kWordHeartbeat)) send_text(fd, kLineOk, MSG_DONTWAIT);
    }

    {
        std::lock_guard<std::mutex> lock(g_relay_mutex);
        // The socket is still open, so a row holding its number is this
        // registration's own: a stop may have freed the row meanwhile and
        // another registration may hold it now, always with another socket.
        relay_entry &e = g_relay_entries[row];
        if (e.fd == fd) e = relay_entry{};
    }
    close_conn(fd);
}

void handle_connect(int fd, const char *line) {
    char code[16] = "";
    (void)sscanf(line, "CONNECT %15s", code);

    int attached = 0;
    int server_fd = -1;
    {
        std::unique_lock<std::mutex> lock(g_relay_mutex);
        int row = -1;
        for (int i = 0; i < kRelayRows && row < 0; i++)
            if (g_relay_entries[i].active && strcmp(g_relay_entries[i].code, code) == 0) row = i;
        if (row < 0) {
            lock.unlock();
            send_text(fd, kReplyCodeNotFound);
            close_conn(fd);
            return;
        }
        int slot = -1;
        for (int i = 0; i < kPendingRows && slot < 0 && g_pending_bridge_count < kPendingRows; i++)
            if (!g_pending_bridges[i].waiting) slot = i;
        // A failed random source refuses the pairing too: a weak ticket is
        // worse than none.
        char ticket[32];
        if (slot < 0 || make_ticket(ticket, sizeof ticket) != 0) {
            lock.unlock();
            send_text(fd, kReplyBusy);
            close_conn(fd);
            return;
        }
        pending_bridge &p = g_pending_bridges[slot];
        p = pending_bridge{};
        memcpy(p.ticket, ticket, sizeof p.ticket);
        p.client_fd = fd;
        p.server_fd = -1;
        p.attached = 0;
        p.waiting = 1;
        g_pending_bridge_count++;

        // Sent under the lock, which keeps it off a control socket that its
        // registration is giving up. It must not wait: a server that stopped
        // reading misses this dispatch and the wait below runs out.
        char dispatch[48];
        snprintf(dispatch, sizeof dispatch, "%s%s\n", kWordDispatch, ticket);
        send_text(g_relay_entries[row].fd, dispatch, MSG_DONTWAIT);
        g_relay_entries[row].clients++;

        // Not cut short by a relay stop: an ATTACH already read may still
        // match, and the bridge then ends at once.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAttachWaitMs);
        g_relay_attach.cv.wait_until(lock, until, [&p] { return p.attached != 0; });
        attached = p.attached;
        server_fd = p.server_fd;
        // Freed either way: a late ATTACH for this ticket then finds no row
        // and is refused instead of being left open without a bridge.
        p = pending_bridge{};
        p.client_fd = -1;
        p.server_fd = -1;
        g_pending_bridge_count--;
    }

    if (!attached) {
        send_text(fd, kReplyNoAttach);
        close_conn(fd);
        return;
    }
    // "OK\n" goes out before the bridge copies anything, so the server's
    // first bytes always follow it.
    send_text(fd, kLineOk);
    start_bridge(fd, server_fd);
}

void handle_attach(int fd, const char *line) {
    char ticket[32] = "";
    (void)sscanf(line, "ATTACH %31s", ticket);
    {
        std::lock_guard<std::mutex> lock(g_relay_mutex);
        for (pending_bridge &p : g_pending_bridges) {
            if (p.waiting && !p.attached && strcmp(p.ticket, ticket) == 0) {
                // The socket now belongs to the row and through it to the
                // bridge that the waiting pairing starts.
                p.server_fd = fd;
                p.attached = 1;
                g_relay_attach.cv.notify_all();
                return;
            }
        }
    }
    send_text(fd, kReplyBadTicket);
    close_conn(fd);
}

void relay_client_handler(int fd) {
    char line[512];
    if (read_line(fd, line, sizeof line, kFirstLineWaitSeconds, 0) < 0) {
        close_conn(fd);
        return;
    }
    if (line_starts_with(line, kWordRegister))
        handle_register(fd);
    else if (line_starts_with(line, kWordConnect))
        handle_connect(fd, line);
    else if (line_starts_with(line, kWordAttach))
        handle_attach(fd, line);
    else
        close_conn(fd);
}

void *relay_handler_thread(void *arg) {
    relay_client_handler(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

// Each accepted connection gets a handler thread, within the connection cap.
struct accept_for_relay {
    void operator()(int fd) const {
        if (g_relay_connections.load() >= kMaxConnections) {
            close(fd);
            return;
        }
        g_relay_connections.fetch_add(1);
        if (!spawn_detached(relay_handler_thread,
                            reinterpret_cast<void *>(static_cast<intptr_t>(fd))))
            close_conn(fd);
    }
};

}  // namespace

int relay_connection_count() { return g_relay_connections.load(); }

extern "C" {

USBIP_API int usbip_relay_start(int port) {
    if (!valid_port(port)) {
        usbip_set_last_error("relay_start: invalid port %d (must be 1-65535)", port);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    g_relay_started_once.store(1);
    if (g_relay_running.load()) return 0;

    // Running before the first accept, so no connection is refused as late.
    g_relay_running.store(1);
    if (listener_start<accept_for_relay>(&g_relay_listener, nullptr, static_cast<uint16_t>(port),
                                         port, "relay_start",
                                         "relay_start: failed to spawn listener thread") != 0) {
        g_relay_running.store(0);
        return -1;
    }
    // Pending rows are left alone: each one still in use belongs to a
    // pairing handler of the previous run, which frees it when its wait ends.
    return 0;
}

USBIP_API void usbip_relay_stop(void) {
    if (!g_relay_started_once.load()) return;
    listener_stop listening;
    {
        std::lock_guard<std::mutex> lock(g_relay_mutex);
        if (!g_relay_running.load()) return;
        g_relay_running.store(0);
        listening = listener_take(&g_relay_listener);
        // Ends every registration loop's wait at once (end of stream); each
        // handler then closes its own socket. The rows are free from here
        // on, so the next run starts with an empty registry.
        for (relay_entry &e : g_relay_entries) {
            if (e.active) shutdown(e.fd, SHUT_RDWR);
            e = relay_entry{};
        }
    }
    listener_finish(listening);
}

USBIP_API const char *usbip_relay_list_codes(void) {
    if (!g_relay_started_once.load()) return "[]";
    char *buf = thread_buffer(tls_relay_json, kJsonBufSize);
    if (!buf) return "[]";
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    json_array a;
    json_array_begin(&a, buf, kJsonBufSize);
    for (const relay_entry &e : g_relay_entries) {
        if (!e.active) continue;
        char item[96];
        snprintf(item, sizeof item, "{\"code\":\"%.6s\",\"active\":%d,\"clients\":%d}", e.code,
                 e.active, e.clients);
        if (!json_array_add(&a, item)) break;
    }
    return json_array_end(&a);
}

}  // extern "C"
