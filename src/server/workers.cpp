// The threads that serve connections: workers, started before they are
// needed and kept while there is work, and one event loop on which every
// connection waits for its peer, so that an idle or slow client holds no
// thread and only its record (a few hundred bytes) and socket.
//
// Workers take ready connections from one queue. A connection that finds
// the queue without an idle worker starts one (one start at a time, each new
// worker starting the next while work still waits), up to the connection
// limit; a worker that has waited for work for a second ends. The loop waits
// on epoll (one-shot, so a connection is armed only while it is parked) and
// keeps the parked connections in a heap by deadline: a ready one goes to
// the queue, one whose time is up is closed by the loop. With nothing parked
// for a second the loop ends and closes its descriptors; the next park
// starts it again.
//
// One lock guards the queue, the counts, the heap and the loop's
// descriptors. A connection belongs to exactly one of: the thread running
// its steps, the queue, or the heap; so whoever holds it may use it without
// the lock. epoll_ctl on a parked connection is made under the lock, so the
// loop never ends (and frees) a connection that is still being armed.
#include <errno.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal.h"
#include "server_internal.h"

namespace {

constexpr int kDefaultIdleMs = 1000;
constexpr int kLoopBatch = 64;

// Neither is ever destroyed: workers and the loop may outlive the host's
// last call, even the process's static destructors.
std::mutex g_mutex;
std::condition_variable &work_ready() {
    static auto *cv = new std::condition_variable;
    return *cv;
}
std::atomic<int> g_idle_ms{kDefaultIdleMs};
// Set by the library's clean-up: idle threads end at once.
bool g_ending = false;

// ---- the ready queue and the workers ----

served *g_head = nullptr;
served *g_tail = nullptr;
int g_queued = 0;
int g_workers = 0;        // started and not ended
int g_idle = 0;           // waiting for work
bool g_starting = false;  // a worker was started and has not taken work yet

// ---- the loop ----

int g_epoll = -1;
int g_wake = -1;  // an eventfd: the loop looks at its deadlines again
unsigned g_generation = 0;
bool g_loop_running = false;
// A min-heap on conn.deadline_ms; never more than the connections served.
served *g_parked[kMaxServedConnections];
size_t g_parked_count = 0;

void *worker_fn(void *);

// Under the lock: starts a worker when work waits that no idle worker will
// take, unless one is starting already. When none can start and none runs,
// the waiting connections are taken out for the caller to end.
served *grow_locked() {
    if (g_queued <= g_idle || g_starting || g_workers >= kMaxServedConnections) return nullptr;
    if (spawn_detached(worker_fn, nullptr, kConnectionStackSize)) {
        g_workers++;
        g_starting = true;
        return nullptr;
    }
    if (g_workers > 0) return nullptr;
    served *all = g_head;
    g_head = g_tail = nullptr;
    g_queued = 0;
    return all;
}

void end_all(served *s) {
    while (s) {
        served *next = s->next;
        served_end(s);
        s = next;
    }
}

void enqueue_locked(served *s) {
    s->next = nullptr;
    if (g_tail) {
        g_tail->next = s;
    } else {
        g_head = s;
    }
    g_tail = s;
    g_queued++;
    if (g_idle > 0) work_ready().notify_one();
}

void run(served *s) {
    const short events = served_advance(s);
    if (events == 0) {
        served_end(s);
    } else {
        workers_park(s, events);
    }
}

void *worker_fn(void *) {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_starting = false;
    for (;;) {
        if (g_head) {
            served *s = g_head;
            g_head = s->next;
            if (!g_head) g_tail = nullptr;
            g_queued--;
            // More work than idle workers: the next one starts now, while
            // this one serves.
            served *orphans = grow_locked();
            lock.unlock();
            end_all(orphans);
            run(s);
            lock.lock();
            continue;
        }
        if (g_ending) break;
        g_idle++;
        const bool woken = work_ready().wait_for(lock, std::chrono::milliseconds(g_idle_ms.load()),
                                                 [] { return g_head || g_ending; });
        g_idle--;
        if (!woken) break;
    }
    g_workers--;
    work_ready().notify_all();  // a clean-up may be waiting for the count
    return nullptr;
}

// ---- the heap of parked connections ----

bool earlier(const served *a, const served *b) { return a->conn.deadline_ms < b->conn.deadline_ms; }

void heap_set(size_t i, served *s) {
    g_parked[i] = s;
    s->parked_at = static_cast<int>(i);
}

void heap_up(size_t i) {
    served *s = g_parked[i];
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!earlier(s, g_parked[parent])) break;
        heap_set(i, g_parked[parent]);
        i = parent;
    }
    heap_set(i, s);
}

void heap_down(size_t i) {
    served *s = g_parked[i];
    const size_t n = g_parked_count;
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && earlier(g_parked[child + 1], g_parked[child])) child++;
        if (!earlier(g_parked[child], s)) break;
        heap_set(i, g_parked[child]);
        i = child;
    }
    heap_set(i, s);
}

void heap_remove(served *s) {
    const size_t i = static_cast<size_t>(s->parked_at);
    s->parked_at = -1;
    served *last = g_parked[--g_parked_count];
    if (last == s) return;
    g_parked[i] = last;
    last->parked_at = static_cast<int>(i);
    heap_up(i);
    heap_down(static_cast<size_t>(last->parked_at));
}

// ---- the loop ----

void wake_loop_locked() {
    const uint64_t one = 1;
    (void)!write(g_wake, &one, sizeof one);
}

void *loop_fn(void *) {
    epoll_event events[kLoopBatch];
    std::unique_lock<std::mutex> lock(g_mutex);
    const int epoll_fd = g_epoll;
    const int wake_fd = g_wake;
    int64_t empty_since = now_ms();
    for (;;) {
        const int64_t now = now_ms();
        int timeout;
        if (g_parked_count == 0) {
            const int64_t idle = g_ending ? 0 : g_idle_ms.load() - (now - empty_since);
            if (idle <= 0) break;
            timeout = static_cast<int>(idle);
        } else {
            empty_since = now;
            const int64_t left = g_parked[0]->conn.deadline_ms - now;
            timeout = left <= 0 ? 0 : (left > 60000 ? 60000 : static_cast<int>(left));
        }
        lock.unlock();
        const int n = epoll_wait(epoll_fd, events, kLoopBatch, timeout);
        lock.lock();
        for (int i = 0; i < n; i++) {
            auto *s = static_cast<served *>(events[i].data.ptr);
            if (!s) {
                uint64_t count;
                (void)!read(wake_fd, &count, sizeof count);
                continue;
            }
            heap_remove(s);
            enqueue_locked(s);
        }
        served *orphans = grow_locked();
        // Whose time is up is closed here, as a connection thread that gave
        // up at its deadline would have closed it.
        served *expired = nullptr;
        const int64_t after = now_ms();
        while (g_parked_count > 0 && g_parked[0]->conn.deadline_ms <= after) {
            served *s = g_parked[0];
            heap_remove(s);
            s->next = expired;
            expired = s;
        }
        if (orphans || expired) {
            lock.unlock();
            end_all(orphans);
            end_all(expired);
            lock.lock();
        }
    }
    g_loop_running = false;
    g_epoll = g_wake = -1;
    work_ready().notify_all();  // a clean-up may be waiting for the loop
    lock.unlock();
    close(epoll_fd);
    close(wake_fd);
    return nullptr;
}

// Under the lock: makes sure the loop runs. false when it cannot start.
bool ensure_loop_locked() {
    if (g_loop_running) return true;
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_fd < 0 || wake_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
        if (epoll_fd >= 0) close(epoll_fd);
        if (wake_fd >= 0) close(wake_fd);
        return false;
    }
    g_epoll = epoll_fd;
    g_wake = wake_fd;
    if (!spawn_detached(loop_fn, nullptr, kConnectionStackSize)) {
        close(epoll_fd);
        close(wake_fd);
        g_epoll = g_wake = -1;
        return false;
    }
    g_generation++;
    g_loop_running = true;
    return true;
}

}  // namespace

void workers_submit(served *s) {
    served *orphans;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        enqueue_locked(s);
        orphans = grow_locked();
    }
    end_all(orphans);
}

void workers_park(served *s, short events) {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!ensure_loop_locked()) {
        lock.unlock();
        served_end(s);
        return;
    }
    epoll_event ev{};
    ev.events = static_cast<uint32_t>(events & POLLOUT ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    ev.data.ptr = s;
    // Added to this loop's epoll once; armed again for every later wait.
    int r;
    if (s->loop_generation == g_generation) {
        r = epoll_ctl(g_epoll, EPOLL_CTL_MOD, s->conn.fd, &ev);
    } else {
        s->loop_generation = g_generation;
        r = epoll_ctl(g_epoll, EPOLL_CTL_ADD, s->conn.fd, &ev);
    }
    if (r != 0) {
        lock.unlock();
        served_end(s);
        return;
    }
    heap_set(g_parked_count++, s);
    heap_up(g_parked_count - 1);
    // The loop sleeps until the earliest deadline it knew of.
    if (s->parked_at == 0) wake_loop_locked();
}

int server_worker_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_workers;
}

int server_idle_worker_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_idle;
}

int server_parked_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_parked_count);
}

bool server_loop_running() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_loop_running;
}

void server_set_idle_ms(int ms) { g_idle_ms = ms > 0 ? ms : kDefaultIdleMs; }

void server_end_idle_threads() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_ending = true;
    work_ready().notify_all();
    if (g_loop_running) wake_loop_locked();
    // Workers still serving and a loop with connections parked go on; the
    // idle ones are gone within moments.
    work_ready().wait_for(lock, std::chrono::seconds(2), [] {
        return g_idle == 0 && !g_starting && (!g_loop_running || g_parked_count > 0);
    });
    g_ending = false;
}
