// The relay's event loop: one thread that accepts, reads first lines and
// registration lines, keeps pairings waiting and moves bridged bytes for
// every relay connection, on an epoll set. A connection that waits costs its
// record (about a KiB) and no thread. The waits (first line, a
// registration's silence, a pairing's attach, a bridge's idleness) are
// queues of one fixed length each, so a deadline is set, moved or dropped in
// constant time; CONNECTs that wait for their address's turn are kept by
// their turn's time.
//
// Connections are counted per source address as they are accepted, and so
// are the registrations, waiting pairings and bridges they hold; a record's
// close gives back all it holds. The first-line wait is in the order of the
// accepts, so its head is the connection a full relay ends to make room.
//
// Records are closed at once but freed only at the end of a pass, so an
// event taken for a record in the same pass finds it closed, never freed.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>

#include "internal.h"
#include "listener.h"
#include "peers.h"
#include "relay_internal.h"
#include "relay_protocol.h"
#include "transport.h"

namespace {

constexpr int kEventsPerPass = 64;
// Accepts per turn of the listener, so that a burst of connects does not
// hold up the connections already served.
constexpr int kAcceptsPerTurn = 64;
constexpr uint32_t kLineEvents = EPOLLIN | EPOLLRDHUP;

// Accepted sockets not yet closed, across runs and loops, and those of them
// that hold an active registration.
std::atomic<int> g_relay_connections{0};
std::atomic<int> g_relay_registered{0};

// What each source address holds: connections, registrations, waiting
// pairings. Never destroyed (a loop may end while the process exits).
address_counts *const g_conns_by_address = address_counts_new();
address_counts *const g_registrations_by_address = address_counts_new();
address_counts *const g_pairings_by_address = address_counts_new();
address_counts *const g_bridges_by_address = address_counts_new();

address_counts *counts_of(conn_hold h) {
    switch (h) {
        case hold_registration: return g_registrations_by_address;
        case hold_pairing: return g_pairings_by_address;
        case hold_connection: return g_conns_by_address;
        case hold_bridge: return g_bridges_by_address;
    }
    return nullptr;
}

wait_queue *queue_for(relay_loop *L, conn_state s) {
    switch (s) {
        case conn_state::first_line: return &L->waits[static_cast<int>(relay_wait::first_line)];
        case conn_state::registered: return &L->waits[static_cast<int>(relay_wait::registration)];
        case conn_state::queued:
        case conn_state::pairing: return &L->waits[static_cast<int>(relay_wait::attach)];
        case conn_state::bridged: return &L->waits[static_cast<int>(relay_wait::bridge_idle)];
        default: return nullptr;
    }
}

// Milliseconds until the loop has something to do without an event: a
// bridge with work left, the first deadline, a paused listener; -1 for none.
int next_timeout(relay_loop *L) {
    if (L->ready.head) return 0;
    int64_t first = L->listen_resume_ms;
    if (!L->turns.empty() && (first == 0 || L->turns.begin()->first < first))
        first = L->turns.begin()->first;
    for (const wait_queue &q : L->waits)
        if (q.list.head && (first == 0 || q.list.head->deadline_ms < first))
            first = q.list.head->deadline_ms;
    if (first == 0) return -1;
    const int64_t left = first - now_ms();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void expire_waits(relay_loop *L) {
    const int64_t now = now_ms();
    for (wait_queue &q : L->waits) {
        // Each time-out ends the head's wait (the record leaves the queue).
        while (q.list.head && q.list.head->deadline_ms <= now) relay_on_timeout(L, q.list.head);
    }
    // Each turn taken leaves the map; one that parks again goes later.
    while (!L->turns.empty() && L->turns.begin()->first <= now) {
        relay_conn *c = L->turns.begin()->second;
        wait_stop(L, c);
        relay_on_turn(L, c);
    }
}

void free_dead(relay_loop *L) {
    while (relay_conn *c = L->dead) {
        L->dead = c->dead_next;
        list_remove(L->all, c, &relay_conn::all);
        delete c;
    }
}

// A failed accept with a connection still queued (out of descriptors) would
// wake the loop at once, again and again: the listener rests for one poll.
void pause_listener(relay_loop *L) {
    if (conn_watch(L, L->listener, 0)) L->listen_resume_ms = now_ms() + kListenPollMs;
}

void resume_listener(relay_loop *L) {
    if (L->listen_resume_ms == 0 || now_ms() < L->listen_resume_ms) return;
    L->listen_resume_ms = 0;
    if (L->listener) (void)conn_watch(L, L->listener, EPOLLIN);
}

// Each connection is a socket and a record (about a KiB); active
// registrations are not counted here, their own limit bounds them.
bool relay_full() {
    return g_relay_connections.load() - g_relay_registered.load() >=
           relay_limit(relay_limit_id::max_connections);
}

// Ends the connection that has waited longest for the rest of its first
// line: false when none waits so (live bridges, registrations and pairings
// are never ended to make room).
bool relay_evict_oldest(relay_loop *L) {
    relay_conn *oldest = L->waits[static_cast<int>(relay_wait::first_line)].list.head;
    if (!oldest) return false;
    relay_end_conn(L, oldest);
    return true;
}

// Takes the connections that are queued. A full relay, or one out of
// descriptors, makes room by ending the connection that has waited longest
// for its first line, so that silent peers never keep a real one out; with
// no such connection the new one is closed.
void accept_some(relay_loop *L, relay_conn *listener) {
    for (int i = 0; i < kAcceptsPerTurn; i++) {
        bool pause;
        peer_address addr;
        const int fd = accept_ready(listener->fd, &pause, &addr);
        if (fd < 0) {
            if (pause && (errno == EMFILE || errno == ENFILE) && relay_evict_oldest(L)) continue;
            if (pause) pause_listener(L);
            return;
        }
        // The address's own limit first: a peer refused anyway ends nobody.
        if (!address_counts_take(g_conns_by_address, addr,
                                 relay_limit(relay_limit_id::connections_per_address))) {
            close(fd);
            continue;
        }
        if (relay_full() && !relay_evict_oldest(L)) {
            close(fd);
            address_counts_give(g_conns_by_address, addr);
            continue;
        }
        auto *c = new (std::nothrow) relay_conn;
        struct epoll_event ev {};
        ev.events = kLineEvents;
        ev.data.ptr = c;
        if (!c || fcntl(fd, F_SETFL, O_NONBLOCK) != 0 ||
            epoll_ctl(L->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            delete c;
            close(fd);
            address_counts_give(g_conns_by_address, addr);
            continue;
        }
        g_relay_connections.fetch_add(1);
        c->fd = fd;
        c->addr = addr;
        c->holds = hold_connection;
        c->run = listener->run;
        list_push(L->all, c, &relay_conn::all);
        L->conns++;
        wait_restart(L, c);
        // A peer sends its first line with its connect, so the line is often
        // here already: read it now rather than one pass later.
        relay_on_readable(L, c);
    }
}

void dispatch(relay_loop *L, relay_conn *c, uint32_t events) {
    switch (c->state) {
        case conn_state::listening: accept_some(L, c); break;
        case conn_state::first_line:
        case conn_state::registered: relay_on_readable(L, c); break;
        case conn_state::bridged: bridge_on_event(L, c, events); break;
        // Waiting for a turn or in its code's queue, a connection watches
        // only for its hang-up, which frees its place at once.
        case conn_state::turn:
        case conn_state::queued: relay_end_conn(L, c); break;
        // A waiting client is not read: its bytes are the bridge's. It
        // watches nothing, and a hang-up is reported once (edge-triggered).
        case conn_state::pairing:
        case conn_state::closed: break;
    }
}

}  // namespace

void list_push(conn_list &l, relay_conn *c, conn_link relay_conn::*link) {
    (c->*link).prev = l.tail;
    (c->*link).next = nullptr;
    if (l.tail)
        (l.tail->*link).next = c;
    else
        l.head = c;
    l.tail = c;
}

void list_remove(conn_list &l, relay_conn *c, conn_link relay_conn::*link) {
    conn_link &k = c->*link;
    if (k.prev)
        (k.prev->*link).next = k.next;
    else
        l.head = k.next;
    if (k.next)
        (k.next->*link).prev = k.prev;
    else
        l.tail = k.prev;
    k = conn_link{};
}

int relay_connection_count() { return g_relay_connections.load(); }

bool conn_hold_take(relay_conn *c, conn_hold h, int max) {
    if (c->holds & h) return true;
    if (!counts_of(h) || !address_counts_take(counts_of(h), c->addr, max)) return false;
    c->holds |= h;
    if (h == hold_registration) g_relay_registered.fetch_add(1);
    return true;
}

void conn_hold_give(relay_conn *c, conn_hold h) {
    if (!(c->holds & h)) return;
    address_counts_give(counts_of(h), c->addr);
    c->holds &= static_cast<uint8_t>(~h);
    if (h == hold_registration) g_relay_registered.fetch_sub(1);
}

relay_loop *loop_open() {
    auto *L = new (std::nothrow) relay_loop;
    if (!L) return nullptr;
    loop_take_settings(L);
    L->waits[static_cast<int>(relay_wait::registration)].ms = kSilenceLimitSeconds * 1000;
    L->waits[static_cast<int>(relay_wait::attach)].ms = kAttachWaitMs;
    L->epfd = epoll_create1(EPOLL_CLOEXEC);
    L->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up: the one entry without a record
    if (L->epfd < 0 || L->wakefd < 0 || epoll_ctl(L->epfd, EPOLL_CTL_ADD, L->wakefd, &ev) != 0) {
        loop_free(L);
        return nullptr;
    }
    return L;
}

void loop_free(relay_loop *L) {
    bridge_release_spares(L);
    if (L->wakefd >= 0) close(L->wakefd);
    if (L->epfd >= 0) close(L->epfd);
    delete L;
}

void loop_wake(relay_loop *L) {
    const uint64_t one = 1;
    (void)!write(L->wakefd, &one, sizeof one);
}

bool loop_listen(relay_loop *L, int fd, uint32_t run) {
    auto *c = new (std::nothrow) relay_conn;
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (!c || epoll_ctl(L->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        delete c;
        close(fd);
        return false;
    }
    c->fd = fd;
    c->state = conn_state::listening;
    c->run = run;
    list_push(L->all, c, &relay_conn::all);
    L->listener = c;
    L->listen_resume_ms = 0;
    return true;
}

bool conn_watch(relay_loop *L, relay_conn *c, uint32_t events) {
    struct epoll_event ev {};
    ev.events = events;
    ev.data.ptr = c;
    return epoll_ctl(L->epfd, EPOLL_CTL_MOD, c->fd, &ev) == 0;
}

void loop_take_settings(relay_loop *L) {
    L->waits[static_cast<int>(relay_wait::first_line)].ms =
        relay_limit(relay_limit_id::first_line_ms);
    L->waits[static_cast<int>(relay_wait::bridge_idle)].ms =
        relay_limit(relay_limit_id::bridge_idle_ms);
}

void wait_restart(relay_loop *L, relay_conn *c) {
    wait_stop(L, c);
    wait_queue *q = queue_for(L, c->state);
    if (!q) return;
    c->queue = q;
    c->deadline_ms = now_ms() + q->ms;
    list_push(q->list, c, &relay_conn::timer);
}

bool wait_turn(relay_loop *L, relay_conn *c, int64_t turn_ms) {
    wait_stop(L, c);
    if (!conn_watch(L, c, EPOLLRDHUP)) return false;
    try {
        c->turn = L->turns.emplace(turn_ms, c);
    } catch (const std::bad_alloc &) {
        return false;
    }
    c->on_turns = true;
    c->state = conn_state::turn;
    return true;
}

void wait_stop(relay_loop *L, relay_conn *c) {
    if (c->on_turns) {
        L->turns.erase(c->turn);
        c->on_turns = false;
    }
    if (!c->queue) return;
    list_remove(c->queue->list, c, &relay_conn::timer);
    c->queue = nullptr;
}

int conn_line_piece(relay_conn *c, int size) {
    char chunk[512];
    ssize_t n = recv(c->fd, chunk, sizeof chunk, MSG_PEEK);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) return -1;
    bool done = false;
    const size_t used =
        line_take(c->line, size, &c->line_len, chunk, static_cast<size_t>(n), &done);
    // The peeked bytes are queued, so this takes exactly `used` of them; the
    // bytes after the line feed stay for the next reader.
    for (size_t taken = 0; taken < used;) {
        ssize_t m = recv(c->fd, chunk, used - taken, 0);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) return -1;
        taken += static_cast<size_t>(m);
    }
    if (!done) return 1;
    c->line[c->line_len] = '\0';
    return 2;
}

void conn_close(relay_loop *L, relay_conn *c) {
    if (c->state == conn_state::closed) return;
    wait_stop(L, c);
    if (c->ready_on) {
        list_remove(*c->ready_on, c, &relay_conn::ready);
        c->ready_on = nullptr;
    }
    if (c->pipe.r >= 0) {
        close(c->pipe.r);
        close(c->pipe.w);
        c->pipe = relay_pipe{};
    }
    close(c->fd);
    c->fd = -1;
    if (c->state == conn_state::listening) {
        if (L->listener == c) L->listener = nullptr;
    } else {
        conn_hold_give(c, hold_registration);
        conn_hold_give(c, hold_pairing);
        conn_hold_give(c, hold_connection);
        conn_hold_give(c, hold_bridge);
        L->conns--;
        g_relay_connections.fetch_sub(1);
    }
    c->state = conn_state::closed;
    c->dead_next = L->dead;
    L->dead = c;
}

void *relay_loop_thread(void *arg) {
    auto *L = static_cast<relay_loop *>(arg);
    // splice() into a socket whose peer has gone may raise SIGPIPE (it has
    // no MSG_NOSIGNAL); blocked here, it stays with this thread, and the
    // call fails with EPIPE like any other write to a vanished peer.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    (void)pthread_setname_np(pthread_self(), "usbip-relay");
    bool ended = relay_sync(L);
    struct epoll_event events[kEventsPerPass];
    while (!ended) {
        int n = epoll_wait(L->epfd, events, kEventsPerPass, next_timeout(L));
        if (n < 0) n = 0;  // EINTR; the set itself never fails
        bool woken = false;
        for (int i = 0; i < n; i++) {
            auto *c = static_cast<relay_conn *>(events[i].data.ptr);
            if (c) {
                dispatch(L, c, events[i].events);
                continue;
            }
            uint64_t count;
            (void)!read(L->wakefd, &count, sizeof count);
            woken = true;
        }
        bridge_run_ready(L);
        expire_waits(L);
        resume_listener(L);
        // A stopped loop whose last connection just went ends here too.
        if (woken || (L->conns == 0 && !L->listener)) ended = relay_sync(L);
        free_dead(L);
    }
    loop_free(L);
    relay_loop_ended();
    return nullptr;
}
