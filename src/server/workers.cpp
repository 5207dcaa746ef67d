// The threads that serve connections: workers, started before they are
// needed and kept while there is work, which between steps wait together on
// one epoll instance. A connection waiting for its peer is parked there
// (one-shot, so it is armed only while parked) and holds no thread, only its
// record (a few hundred bytes) and its socket; whichever worker the kernel
// wakes for it runs its next step at once, with no hand-over to another
// thread. Where the peer is to answer what the server just sent, the worker
// first waits a few milliseconds on the socket itself: an active client is
// served without an epoll call, and only a slow or silent one is parked.
//
// The server's listening socket is in the same instance, level-triggered: a
// worker accepts a connection and runs its first steps, and while more are
// pending the kernel wakes the next worker, so accepting spreads over them.
//
// Growth: a worker that starts on a connection's steps while every other is
// busy too starts one more (a few starts at a time), up to the connection
// limit, so that someone always waits while others serve; an import, which
// keeps its worker for as long as it lasts, never holds up the rest. A
// worker that has waited a second without an event ends, except the last one
// not busy while the server listens or connections are parked. When the last worker
// ends, the epoll instance and its timer go with it; the next park or start
// makes them again.
//
// Deadlines: the parked connections are kept in a heap by deadline, and a
// timerfd in the same epoll instance fires at the earliest. The worker that
// takes it shuts the reading side of every connection whose time is up,
// which wakes it like any other event (nothing goes on the wire); its step
// then sees the deadline and closes it, as a thread that gave up at its
// deadline would have. Only the thread that took a connection's event, or
// parks it, ever holds it, so a pointer from epoll is never freed under a
// worker's feet.
//
// Room: when the server is full, a new connection takes the place of the
// parked one taken longest ago. The same way as at a deadline, its deadline
// is brought to now and its reading side shut, and the worker woken for it
// ends it. Only connections that wait for their peer are ever parked, so
// one being answered or carrying an import is never the one that goes.
//
// One lock guards the heaps, the counts and the descriptors of the instance.
#include <errno.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "internal.h"
#include "listener.h"
#include "peers.h"
#include "server_internal.h"

namespace {

constexpr int kDefaultIdleMs = 1000;
// How long a worker waits for an answer to what it just sent before it
// parks the connection.
constexpr int kGraceMs = 5;
std::atomic<int> g_grace_ms{kGraceMs};
// Workers that may wait out a grace at once.
constexpr int kMaxGraces = 64;
std::atomic<int> g_in_grace{0};
// Workers that may be starting at once: a burst grows the pool quickly
// without a start for every event.
constexpr int kStartsAtOnce = 16;

// Constant-initialised and never destroyed: workers may outlive the host's
// last call, even the process's static destructors.
std::mutex g_mutex;
std::atomic<int> g_idle_ms{kDefaultIdleMs};

// ---- the instance (guarded by g_mutex; fixed while any worker runs) ----

int g_epoll = -1;
int g_timer = -1;           // timerfd on CLOCK_MONOTONIC: the earliest deadline
int g_wake = -1;            // eventfd: the clean-up's call to idle workers
int64_t g_timer_at = 0;     // what g_timer is set to (now_ms() time), 0 for unset
unsigned g_generation = 0;  // counts instances, so a socket is added once to each
// Markers in epoll_data for the descriptors of the instance itself and for
// the server's listening socket.
char g_timer_tag, g_wake_tag;
// The server's listening sockets (its own and the stock one) while they are
// open, -1 otherwise, and the workers accepting on each now (a stop closes
// one only once none does). The slot itself marks each in epoll_data.
struct listen_slot {
    int fd;
    int users;
};
listen_slot g_listens[2] = {{-1, 0}, {-1, 0}};

// Started and not ended; written under the lock, read without it.
std::atomic<int> g_workers{0};
// Workers running a connection's steps now (not waiting, not accepting).
std::atomic<int> g_busy{0};
int g_starting = 0;     // workers started that have not begun to wait yet
bool g_ending = false;  // the clean-up asks idle workers to end
// Workers in epoll_wait or about to be; atomic so that the hot path reads it
// without the lock.
std::atomic<int> g_waiting{0};

// The parked connections, in two min-heaps over the same records: by
// deadline, for the timer, and by age, for making room when the server is
// full. A connection is in both or in neither; never more than the
// connections served.
struct parked_heap {
    served *at[kMaxServedConnections];
    size_t count;
    int served::*place;  // the connection's index in this heap
    bool by_age;         // ordered by started_ms, else by deadline
};
parked_heap g_by_deadline{{}, 0, &served::parked_at, false};
parked_heap g_by_age{{}, 0, &served::aged_at, true};
// Parked now: the size of both.
const size_t &g_parked_count = g_by_deadline.count;

// ---- the heaps of parked connections ----

// A plain test rather than a comparison through a pointer: no indirect call
// for the sanitizers to check against a host that cannot link their runtime.
bool earlier(const parked_heap &h, const served *a, const served *b) {
    return h.by_age ? a->started_ms < b->started_ms : a->conn.deadline_ms < b->conn.deadline_ms;
}

void heap_set(parked_heap &h, size_t i, served *s) {
    h.at[i] = s;
    s->*h.place = static_cast<int>(i);
}

void heap_up(parked_heap &h, size_t i) {
    served *s = h.at[i];
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!earlier(h, s, h.at[parent])) break;
        heap_set(h, i, h.at[parent]);
        i = parent;
    }
    heap_set(h, i, s);
}

void heap_down(parked_heap &h, size_t i) {
    served *s = h.at[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= h.count) break;
        if (child + 1 < h.count && earlier(h, h.at[child + 1], h.at[child])) child++;
        if (!earlier(h, h.at[child], s)) break;
        heap_set(h, i, h.at[child]);
        i = child;
    }
    heap_set(h, i, s);
}

void heap_remove(parked_heap &h, served *s) {
    const size_t i = static_cast<size_t>(s->*h.place);
    s->*h.place = -1;
    served *last = h.at[--h.count];
    if (last == s) return;
    heap_set(h, i, last);
    heap_up(h, i);
    heap_down(h, static_cast<size_t>(last->*h.place));
}

// Under the lock: a connection is parked, or taken out (it is parked while
// parked_at >= 0).
void heaps_add(served *s) {
    for (parked_heap *h : {&g_by_deadline, &g_by_age}) {
        heap_set(*h, h->count++, s);
        heap_up(*h, h->count - 1);
    }
}
void heaps_remove(served *s) {
    heap_remove(g_by_deadline, s);
    heap_remove(g_by_age, s);
}

// ---- the instance ----

// Under the lock: sets the timer to the earliest deadline, if it changed.
void arm_timer_locked() {
    const int64_t at = g_parked_count > 0 ? g_by_deadline.at[0]->conn.deadline_ms : 0;
    if (at == g_timer_at) return;
    g_timer_at = at;
    itimerspec t{};
    // An absolute time on CLOCK_MONOTONIC, as now_ms() counts; zero disarms.
    if (at > 0) {
        t.it_value.tv_sec = static_cast<time_t>(at / 1000);
        t.it_value.tv_nsec = static_cast<long>(at % 1000) * 1000000;
    }
    (void)timerfd_settime(g_timer, TFD_TIMER_ABSTIME, &t, nullptr);
}

// (Re)arms one of the instance's own descriptors for a single event.
void arm_own(int fd, char *tag) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = tag;
    (void)epoll_ctl(g_epoll, EPOLL_CTL_MOD, fd, &ev);
}

// Under the lock, by the last worker as it ends: the instance goes.
void teardown_locked() {
    close(g_epoll);
    close(g_timer);
    close(g_wake);
    g_epoll = g_timer = g_wake = -1;
    g_timer_at = 0;
}

void *worker_fn(void *);

// Under the lock: starts one more worker unless kStartsAtOnce are starting
// already or the limit is reached. false when it could not start.
bool grow_locked() {
    if (g_starting >= kStartsAtOnce || g_workers >= kMaxServedConnections) return true;
    if (!spawn_detached(worker_fn, nullptr, kConnectionStackSize)) return false;
    g_workers++;
    g_starting++;
    return true;
}

// Under the lock: makes the instance and its first worker when none runs.
bool ensure_instance_locked() {
    if (g_workers > 0) return true;
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_epoll = epoll_fd;
    g_timer = timer_fd;
    g_wake = wake_fd;
    bool ok = epoll_fd >= 0 && timer_fd >= 0 && wake_fd >= 0;
    for (auto [fd, tag] :
         {std::pair<int, char *>{timer_fd, &g_timer_tag}, {wake_fd, &g_wake_tag}}) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.ptr = tag;
        ok = ok && epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
    }
    if (ok) ok = grow_locked() && g_workers > 0;
    if (!ok) {
        for (int fd : {epoll_fd, timer_fd, wake_fd})
            if (fd >= 0) close(fd);
        g_epoll = g_timer = g_wake = -1;
        return false;
    }
    g_generation++;
    g_timer_at = 0;
    return true;
}

// The timer fired: every parked connection whose time is up has its reading
// side shut, which wakes it on its own; then the timer is set again.
void expire() {
    uint64_t count;
    std::lock_guard<std::mutex> lock(g_mutex);
    (void)!read(g_timer, &count, sizeof count);
    const int64_t now = now_ms();
    while (g_parked_count > 0 && g_by_deadline.at[0]->conn.deadline_ms <= now) {
        served *s = g_by_deadline.at[0];
        heaps_remove(s);
        (void)shutdown(s->conn.fd, SHUT_RD);
    }
    g_timer_at = -1;  // set it afresh whatever it held
    arm_timer_locked();
    arm_own(g_timer, &g_timer_tag);
}

// Under the lock: whether this idle worker ends now. The last one not busy
// stays while connections are parked or the server listens, since someone
// must wait for them: a busy one may be held by an import for hours.
bool leave_locked() {
    const bool needed = g_parked_count != 0 || g_listens[0].fd >= 0 || g_listens[1].fd >= 0;
    if (needed && g_workers - g_busy.load() <= 1) return false;
    if (--g_workers == 0) {
        teardown_locked();
        return true;
    }
    // A worker turning busy (busy_begin, without the lock) may have counted
    // this one as still here and started none: looked at again after the
    // count dropped, so that of the two, one always sees the other's change.
    if (needed && g_busy.load() >= g_workers.load()) {
        g_workers++;
        return false;
    }
    return true;
}

// A worker starts on a connection's steps: when every worker is then busy,
// one more starts, so that the next event is not left to wait for a step.
void busy_begin() {
    if (g_busy.fetch_add(1) + 1 < g_workers.load()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    (void)grow_locked();
}

void run_busy(served *s);

// A connection is pending on a listening socket: one is accepted (none
// when another worker was first) and its first steps run here.
void accept_one(listen_slot *slot) {
    int listen_fd;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (slot->fd < 0) return;
        listen_fd = slot->fd;
        slot->users++;
    }
    bool pause;
    peer_address peer;
    const int fd = accept_ready(listen_fd, &pause, &peer);
    // Out of descriptors and the like: the socket stays ready, so a pause
    // keeps the workers from spinning on it.
    if (pause) (void)socket_wait(nullptr, 0, kListenPollMs);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        slot->users--;
    }
    if (fd >= 0) {
        busy_begin();
        (void)start_connection(fd, &peer, slot == &g_listens[1]);
        g_busy.fetch_sub(1);
    }
}

void run_busy(served *s) {
    busy_begin();
    workers_run(s);
    g_busy.fetch_sub(1);
}

void *worker_fn(void *) {
    (void)prctl(PR_SET_NAME, "usbip-worker");
    int epoll_fd;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_starting--;
        epoll_fd = g_epoll;
        g_waiting++;
    }
    for (;;) {
        epoll_event ev;
        const int n = epoll_wait(epoll_fd, &ev, 1, g_idle_ms.load());
        if (n < 0 && errno == EINTR) continue;
        g_waiting.fetch_sub(1);
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (leave_locked()) return nullptr;
            g_waiting++;
            continue;
        }
        if (ev.data.ptr == &g_listens[0] || ev.data.ptr == &g_listens[1]) {
            accept_one(static_cast<listen_slot *>(ev.data.ptr));
        } else if (ev.data.ptr == &g_timer_tag) {
            expire();
        } else if (ev.data.ptr == &g_wake_tag) {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_ending && leave_locked()) {
                // Passed on, so that the next idle worker hears it too.
                if (g_epoll >= 0) arm_own(g_wake, &g_wake_tag);
                return nullptr;
            }
        } else {
            auto *s = static_cast<served *>(ev.data.ptr);
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                if (s->parked_at >= 0) heaps_remove(s);
            }
            run_busy(s);
        }
        g_waiting++;
    }
}

// Parks a connection until its socket is ready for `events` (POLLIN or
// POLLOUT) or its deadline passes; the worker that the kernel wakes for it
// then runs its next step. Ended here when nothing can be set up.
void park(served *s, short events) {
    int epoll_fd;
    bool add;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!ensure_instance_locked()) {
            epoll_fd = -1;
            add = false;
        } else {
            epoll_fd = g_epoll;
            add = s->epoll_generation != g_generation;
            s->epoll_generation = g_generation;
            // In the heap before it is armed, so that its event always finds
            // it there; a worker of this instance runs, so the instance stays.
            heaps_add(s);
            if (s->parked_at == 0) arm_timer_locked();
        }
    }
    if (epoll_fd < 0) {
        served_end(s);
        return;
    }
    epoll_event ev{};
    // A connection waiting to write also hears the timer's shutdown of its
    // reading side (EPOLLRDHUP), but not its peer's ordinary bytes.
    ev.events =
        static_cast<uint32_t>(events & POLLOUT ? EPOLLOUT | EPOLLRDHUP : EPOLLIN) | EPOLLONESHOT;
    ev.data.ptr = s;
    if (epoll_ctl(epoll_fd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s->conn.fd, &ev) == 0) return;
    // Not armed: no event will come for it, so it is taken back and ended.
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (s->parked_at < 0) {
            // The timer (or room for a newer one) took it out already and
            // shut it; ended here alike.
        } else {
            heaps_remove(s);
        }
    }
    served_end(s);
}

}  // namespace

// Runs a connection's steps. Where the peer is to answer what was just
// sent, it usually does within a round trip: the worker waits that long
// (kGraceMs) on the socket itself before it parks the connection, so an
// active client costs no epoll call. A peer that sends a message in pieces,
// or is silent, is parked after that one wait.
void workers_run(served *s) {
    short events = served_advance(s);
    while (events == POLLIN && s->answer_due) {
        s->answer_due = false;
        // Bounded, so that a flood of silent peers starts no more workers
        // than a few dozen active clients would.
        if (g_in_grace.fetch_add(1) >= kMaxGraces) {
            g_in_grace.fetch_sub(1);
            break;
        }
        const int ready = wait_fd(s->conn.fd, POLLIN, g_grace_ms.load());
        g_in_grace.fetch_sub(1);
        if (ready != 1) break;
        events = served_advance(s);
    }
    if (events == 0) {
        served_end(s);
    } else {
        park(s, events);
    }
}

void workers_submit(served *s) {
    // The opening goes out from here: a hand-over to a worker before it
    // would put a thread's wake-up between the connect and the server's
    // first bytes. Whatever the peer sends is left to the workers.
    const short events = served_advance(s, true);
    s->answer_due = false;
    if (events == 0) {
        served_end(s);
    } else {
        park(s, events);
    }
}

bool workers_listen(int fd, bool stock) {
    std::lock_guard<std::mutex> lock(g_mutex);
    listen_slot &slot = g_listens[stock ? 1 : 0];
    if (slot.fd >= 0 || !ensure_instance_locked()) return false;
    // Level-triggered: while connections are pending, the kernel wakes one
    // waiting worker after another, so they accept side by side.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &slot;
    if (epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    slot.fd = fd;
    return true;
}

void workers_unlisten(int fd) {
    for (;;) {
        int users = 0;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (listen_slot &slot : g_listens) {
                if (slot.fd == fd) {
                    slot.fd = -1;
                    (void)epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
                }
                users += slot.users;
            }
            if (users == 0) break;
        }
        // A worker is in an accept (or its pause after a failed one).
        (void)socket_wait(nullptr, 0, 1);
    }
    close(fd);
}

bool workers_evict_oldest() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_parked_count == 0) return false;
    served *s = g_by_age.at[0];
    heaps_remove(s);
    s->evicted = true;
    s->conn.deadline_ms = now_ms();
    (void)shutdown(s->conn.fd, SHUT_RD);
    return true;
}

int server_worker_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_workers;
}

int server_parked_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_parked_count);
}

void server_set_idle_ms(int ms) { g_idle_ms = ms > 0 ? ms : kDefaultIdleMs; }

void server_set_grace_ms(int ms) { g_grace_ms = ms > 0 ? ms : kGraceMs; }

void server_end_idle_threads() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_workers == 0) return;
        g_ending = true;
        const uint64_t one = 1;
        (void)!write(g_wake, &one, sizeof one);
        arm_own(g_wake, &g_wake_tag);
    }
    // Workers still serving, and the one that waits for parked connections,
    // go on; the idle ones are gone within moments.
    const int64_t end = now_ms() + 2000;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            const int stay = g_parked_count > 0 ? 1 : 0;
            if (g_workers == 0 || (g_starting == 0 && g_waiting.load() <= stay) ||
                now_ms() >= end) {
                g_ending = false;
                uint64_t count;
                if (g_wake >= 0) (void)!read(g_wake, &count, sizeof count);
                return;
            }
        }
        (void)socket_wait(nullptr, 0, 1);
    }
}
