// Relay service: the rendezvous point where sharing servers register over a
// control connection and receive a pairing code, and where a client that
// knows a code is joined to a fresh connection of that server.
//
// This file holds the lifecycle (start, stop, clean-up), the registry (64
// registrations active at once), the pending-pairing table (64 pairings
// waiting at once), the ticket counter, and what the relay answers to each
// line. The connections themselves are records of the event loop
// (loop.cpp), which calls in here for every complete line and every wait
// that runs out; bridges are in bridge.cpp.
//
// g_relay_mutex guards the lifecycle state and the registry, which other
// threads read (the code list) and clear (a stop). The pending table and
// the ticket counter belong to the loop's thread alone.
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal.h"
#include "relay_internal.h"
#include "relay_protocol.h"

namespace {

constexpr int kRelayRows = 64;
constexpr int kPendingRows = 64;

const char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A row is free while it is not active; the next registration takes the
// first free row. The owner is the registration's record, alive for as long
// as the row names it: whoever frees the row does so before the record goes.
struct relay_entry {
    char code[7] = "";
    relay_conn *owner = nullptr;
    int active = 0;
    int clients = 0;
};

// A pairing between its CONNECT and its server's ATTACH (or the end of its
// wait). Rows outlive a stop: an ATTACH of the next run may still match.
struct pending_pairing {
    char ticket[32] = "";
    relay_conn *client = nullptr;
    bool waiting = false;
};

// What the hosts asked for, and how far the loop has followed. Every start,
// stop and clean-up is a request; it returns once the loop has acknowledged
// it, so a stop returns with its listening socket closed.
struct relay_lifecycle {
    bool running = false;
    uint32_t run = 0;         // counts starts; the live run while running
    int listen_fd = -1;       // a start's socket, until the loop takes it
    uint32_t failed_run = 0;  // a run whose socket the loop could not watch
    bool finishing = false;   // a clean-up: waiting pairings end too
    uint64_t requested = 0;
    uint64_t applied = 0;
    relay_loop *loop = nullptr;  // the live loop, if any
    int loops_alive = 0;         // loop threads not yet ended
};

std::mutex g_relay_mutex;
// Signalled when the loop acknowledges requests or a loop ends. Never
// destroyed: a host thread may still wait on it while the process exits,
// and destroying a condition variable that has waiters blocks (or worse).
union relay_signal {
    std::condition_variable cv;
    relay_signal() : cv() {}
    ~relay_signal() {}
};
relay_signal g_relay_signal;
std::atomic<int> g_relay_started_once{0};  // set by the first start
relay_lifecycle g_life;
// Rows of registrations active now. A stop frees every row, so rows of
// ended registrations and of earlier runs are handed out again.
relay_entry g_relay_entries[kRelayRows];
pending_pairing g_pending[kPendingRows];
int g_pending_count = 0;  // rows of waiting pairings
// Empty for the default (every IPv4 address).
char g_relay_listen_address[kListenAddressSize];

thread_local std::unique_ptr<char[]> tls_relay_json;

// Every line goes out in one send, without waiting: a fresh connection's
// send buffer is empty, and a server that stopped reading its control
// connection misses answers it would not read anyway. Never raises SIGPIPE.
void send_text(int fd, const char *text) {
    (void)send(fd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// ---- the registry (caller holds the lock) ----
//
// Looked up by code in one place, find_code, and changed only by
// handle_register, release_row and clear_registry.

// The row of the active registration with this code, or -1.
int find_code(const char *code) {
    for (int i = 0; i < kRelayRows; i++)
        if (g_relay_entries[i].active && strcmp(g_relay_entries[i].code, code) == 0) return i;
    return -1;
}

// Redraws while the code equals that of another active registration, so a
// CONNECT always reaches the server it names.
int draw_code(char *code) {
    for (;;) {
        unsigned char r[6];
        if (random_bytes(r, sizeof r) != 0) return -1;
        for (int i = 0; i < 6; i++) code[i] = kCodeAlphabet[r[i] & 31];
        code[6] = '\0';
        if (find_code(code) < 0) return 0;
    }
}

// The first free row, or -1 when every row holds an active registration.
int free_row() {
    for (int i = 0; i < kRelayRows; i++)
        if (!g_relay_entries[i].active) return i;
    return -1;
}

// Frees the row a registration's record holds, unless a stop has freed it
// already (another registration may hold it now).
void release_row(relay_conn *c) {
    if (c->state != conn_state::registered) return;
    relay_entry &e = g_relay_entries[c->slot];
    if (e.owner == c) e = relay_entry{};
}

void clear_registry() {
    for (relay_entry &e : g_relay_entries) e = relay_entry{};
}

// ---- pairings and tickets (the loop's thread) ----

// "TK<counter>_<18 random digits>": the counter keeps tickets unique for the
// life of the process, the digits make them unguessable (a guessed ticket
// would let anyone attach in the server's place). At most 2 + 10 + 1 + 18 =
// 31 characters.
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

int free_pending_row() {
    if (g_pending_count >= kPendingRows) return -1;
    for (int i = 0; i < kPendingRows; i++)
        if (!g_pending[i].waiting) return i;
    return -1;
}

// Ends a pairing's wait; a late ATTACH for its ticket then finds no row and
// is refused instead of being left open without a bridge.
void release_pending(relay_conn *c) {
    g_pending[c->slot] = pending_pairing{};
    g_pending_count--;
    c->slot = -1;
}

// Ends a record; the caller has freed its registry row if it had one.
void finish_conn(relay_loop *L, relay_conn *c) {
    switch (c->state) {
        case conn_state::pairing:
            release_pending(c);
            conn_close(L, c);
            break;
        case conn_state::bridged: bridge_end(L, c); break;
        case conn_state::closed: break;
        default: conn_close(L, c); break;
    }
}

// ---- the lines ----

void handle_register(relay_loop *L, relay_conn *c) {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    // A connection of a run that is over must not add a row that the stop
    // has already passed over: nobody would end it.
    if (!g_life.running || c->run != g_life.run) {
        conn_close(L, c);
        return;
    }
    const int row = free_row();
    if (row < 0) {
        send_text(c->fd, kReplyCapacity);
        conn_close(L, c);
        return;
    }
    char code[7];
    if (draw_code(code) != 0) {
        conn_close(L, c);
        return;
    }
    relay_entry &e = g_relay_entries[row];
    e = relay_entry{};
    memcpy(e.code, code, sizeof e.code);
    e.owner = c;
    e.active = 1;
    char line[32];
    snprintf(line, sizeof line, "%s%s\n", kWordCode, e.code);
    send_text(c->fd, line);
    c->state = conn_state::registered;
    c->slot = row;
    wait_restart(L, c);
}

void handle_connect(relay_loop *L, relay_conn *c) {
    char code[16] = "";
    (void)sscanf(c->line, "CONNECT %15s", code);
    int slot = -1;
    {
        std::lock_guard<std::mutex> lock(g_relay_mutex);
        const int row = find_code(code);
        if (row < 0) {
            send_text(c->fd, kReplyCodeNotFound);
            conn_close(L, c);
            return;
        }
        // A failed random source refuses the pairing too: a weak ticket is
        // worse than none. The client watches nothing while it waits, so
        // the bytes it sends behind its line stay for the bridge.
        char ticket[32];
        slot = free_pending_row();
        if (slot < 0 || make_ticket(ticket, sizeof ticket) != 0 || !conn_watch(L, c, EPOLLET)) {
            send_text(c->fd, kReplyBusy);
            conn_close(L, c);
            return;
        }
        pending_pairing &p = g_pending[slot];
        memcpy(p.ticket, ticket, sizeof p.ticket);
        p.client = c;
        p.waiting = true;
        g_pending_count++;
        // A server that stopped reading misses this dispatch, and the
        // pairing's wait runs out.
        char dispatch[48];
        snprintf(dispatch, sizeof dispatch, "%s%s\n", kWordDispatch, ticket);
        send_text(g_relay_entries[row].owner->fd, dispatch);
        g_relay_entries[row].clients++;
    }
    c->state = conn_state::pairing;
    c->slot = slot;
    wait_restart(L, c);
}

void handle_attach(relay_loop *L, relay_conn *c) {
    char ticket[32] = "";
    (void)sscanf(c->line, "ATTACH %31s", ticket);
    for (pending_pairing &p : g_pending) {
        if (!p.waiting || strcmp(p.ticket, ticket) != 0) continue;
        relay_conn *client = p.client;
        release_pending(client);
        // "OK\n" goes out before the bridge moves anything, so the server's
        // first bytes always follow it.
        send_text(client->fd, kLineOk);
        bridge_start(L, client, c);
        return;
    }
    send_text(c->fd, kReplyBadTicket);
    conn_close(L, c);
}

void on_first_line(relay_loop *L, relay_conn *c) {
    if (line_starts_with(c->line, kWordRegister))
        handle_register(L, c);
    else if (line_starts_with(c->line, kWordConnect))
        handle_connect(L, c);
    else if (line_starts_with(c->line, kWordAttach))
        handle_attach(L, c);
    else
        conn_close(L, c);
}

// A registration's line: an empty one ends it, a heartbeat is answered,
// anything else is ignored.
void on_registration_line(relay_loop *L, relay_conn *c, int length) {
    if (length == 0) {
        relay_end_conn(L, c);
        return;
    }
    if (line_starts_with(c->line, kWordHeartbeat)) send_text(c->fd, kLineOk);
}

// ---- the lifecycle ----

// Caller holds the lock. Makes the request known to the loop; it returns
// the number to wait for.
uint64_t request(relay_loop *L) {
    g_life.requested++;
    loop_wake(L);
    return g_life.requested;
}

void wait_applied(std::unique_lock<std::mutex> &lock, uint64_t ticket) {
    g_relay_signal.cv.wait(lock, [ticket] { return g_life.applied >= ticket; });
}

// Caller holds the lock. The live loop, started if there is none. Null when
// it cannot be started.
relay_loop *live_loop() {
    if (g_life.loop) return g_life.loop;
    relay_loop *L = loop_open();
    if (!L) return nullptr;
    if (!spawn_detached(relay_loop_thread, L)) {
        loop_free(L);
        return nullptr;
    }
    g_life.loop = L;
    g_life.loops_alive++;
    return L;
}

}  // namespace

void relay_on_readable(relay_loop *L, relay_conn *c) {
    const bool first = c->state == conn_state::first_line;
    const int r = conn_line_piece(c, first ? kFirstLineSize : kRegistrationLineSize);
    if (r < 0) {
        relay_end_conn(L, c);
        return;
    }
    if (r == 0) return;
    // Bytes came: the wait for the next ones starts again.
    wait_restart(L, c);
    if (r == 1) return;
    const int length = c->line_len;
    c->line_len = 0;
    if (first)
        on_first_line(L, c);
    else
        on_registration_line(L, c, length);
}

void relay_on_timeout(relay_loop *L, relay_conn *c) {
    if (c->state == conn_state::pairing) send_text(c->fd, kReplyNoAttach);
    relay_end_conn(L, c);
}

void relay_end_conn(relay_loop *L, relay_conn *c) {
    if (c->state == conn_state::registered) {
        std::lock_guard<std::mutex> lock(g_relay_mutex);
        release_row(c);
    }
    finish_conn(L, c);
}

bool relay_sync(relay_loop *L) {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    // The listening socket of a run that is over closes; a start's socket
    // is taken into the set.
    if (L->listener && (!g_life.running || L->listener->run != g_life.run))
        conn_close(L, L->listener);
    if (g_life.listen_fd >= 0) {
        const int fd = g_life.listen_fd;
        g_life.listen_fd = -1;
        if (!g_life.running) {
            close(fd);
        } else if (!loop_listen(L, fd, g_life.run)) {
            g_life.failed_run = g_life.run;
            g_life.running = false;
        }
    }
    // Connections of a run that is over end at once, bridges too; waiting
    // pairings wait on (an ATTACH of the next run may still match them),
    // unless the library is being cleaned up.
    const uint32_t live = g_life.running ? g_life.run : 0;
    if (L->live_run != live || g_life.finishing) {
        for (relay_conn *c = L->all.head; c; c = c->all.next) {
            if (c->state == conn_state::listening || c->state == conn_state::closed) continue;
            if (c->state == conn_state::pairing) {
                if (!g_life.finishing) continue;
                send_text(c->fd, kReplyNoAttach);
            } else if (c->run == live) {
                continue;
            }
            release_row(c);
            finish_conn(L, c);
        }
        L->live_run = live;
        g_life.finishing = false;
    }
    g_life.applied = g_life.requested;
    g_relay_signal.cv.notify_all();
    if (g_life.running || L->listener || L->conns > 0) return false;
    g_life.loop = nullptr;
    return true;
}

void relay_loop_ended() {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    g_life.loops_alive--;
    g_relay_signal.cv.notify_all();
}

// Called by usbip_cleanup: stops the relay, ends the pairings that still
// wait (with the answer their wait would have had) and waits until no loop
// runs, so nothing of the relay is left behind.
void relay_cleanup() {
    usbip_relay_stop();
    std::unique_lock<std::mutex> lock(g_relay_mutex);
    if (g_life.loop) {
        g_life.finishing = true;
        (void)request(g_life.loop);
    }
    // A start from another thread meanwhile keeps its loop.
    g_relay_signal.cv.wait(lock, [] { return g_life.loops_alive == 0 || g_life.running; });
}

extern "C" {

USBIP_API int usbip_relay_start(int port) {
    if (!valid_port(port)) {
        usbip_set_last_error("relay_start: invalid port %d (must be 1-65535)", port);
        return -1;
    }
    std::unique_lock<std::mutex> lock(g_relay_mutex);
    g_relay_started_once.store(1);
    if (g_life.running) return 0;

    const int fd =
        open_listener(g_relay_listen_address, static_cast<uint16_t>(port), port, "relay_start");
    if (fd < 0) return -1;
    relay_loop *L = live_loop();
    if (!L) {
        close(fd);
        usbip_set_last_error("relay_start: failed to spawn listener thread");
        return -1;
    }
    // A socket of a start that a stop overtook before the loop took it.
    if (g_life.listen_fd >= 0) close(g_life.listen_fd);
    g_life.running = true;
    const uint32_t run = ++g_life.run;
    g_life.listen_fd = fd;
    wait_applied(lock, request(L));
    if (g_life.failed_run == run) {
        usbip_set_last_error("relay_start: failed to spawn listener thread");
        return -1;
    }
    return 0;
}

USBIP_API int usbip_relay_set_listen_address(const char *addr) {
    std::lock_guard<std::mutex> lock(g_relay_mutex);
    return listen_address_store(g_relay_listen_address, sizeof g_relay_listen_address, addr,
                                "relay_set_listen_address");
}

USBIP_API void usbip_relay_stop(void) {
    if (!g_relay_started_once.load()) return;
    std::unique_lock<std::mutex> lock(g_relay_mutex);
    if (!g_life.running) return;
    g_life.running = false;
    // The rows are free from here on, so the next run starts with an empty
    // registry; the loop closes the control connections.
    clear_registry();
    wait_applied(lock, request(g_life.loop));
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
