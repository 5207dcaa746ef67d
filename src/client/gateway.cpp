// The gateway: a local listener that speaks plain, standard USB/IP to stock
// clients and reaches one target for them through TLS, the password and a
// relay's pairing code. One loop thread accepts and waits for every client's
// request together (epoll), within the deadline and the caps; a connection
// gets a detached thread of its own only once its request is in. A
// device-list request is answered with the target's entries exactly as they
// came, an import request imports at the target and pumps the stream.
//
// The gateway lock guards the settings, the listener, the connections' count,
// the sockets being served, and the event queue; it is never held while
// talking to a peer. The connections still waiting for their request belong
// to the loop thread alone.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "client_internal.h"
#include "internal.h"
#include "json.h"
#include "listener.h"
#include "peers.h"
#include "protocol.h"
#include "transport.h"
#include "wire_bytes.h"

namespace {

// Client connections at once, waiting or served. When full, the one that has
// waited longest for its request is closed to make room.
constexpr int kMaxGatewayConnections = 16384;
// Client connections from one source address (IPv6: one /64), as the
// sharing server allows.
constexpr int kMaxPerAddress = 64;
// A client has this long from its connect to send its whole request; the
// target then has the client timeout to answer it.
constexpr int kRequestLimitMs = 10000;
// Accepts per wake-up of the loop, so that waiting clients are read between
// bursts; and the pause after an accept failed for want of descriptors.
constexpr int kAcceptBurst = 64;
constexpr int kAcceptPauseMs = 100;
constexpr int kLoopEvents = 256;
// Caps the queue when nobody collects events: the next event pushes out the oldest.
constexpr size_t kMaxEvents = 256;
// Sizes the row array of answer_list and is also the limit passed to recv_devlist_raw, so the two
// must stay equal.
constexpr int kMaxTargetDevices = 64;
constexpr const char *kDefaultGatewayAddress = "127.0.0.1";

// Fixed arrays rather than pointers, so one assignment under the lock gives a connection a copy of
// its own. Each size counts the terminator: start takes a host of at most 127 characters, a code
// of 63 and a password of 127.
struct gateway_settings {
    char host[128];
    int port;
    char code[64];
    // Kept beside the text because null means a direct target: once copied into the array, a null
    // code could not be told from an empty one.
    bool has_code;
    char password[128];
    int use_tls;
};

// Owns its strings, since peer and busid come from buffers on the stack of a connection's thread,
// which may be gone when the event is read. `time` is in whole seconds, as time() gives it.
struct gateway_event {
    int64_t time;
    std::string peer, event, busid, detail;
};

std::mutex g_gw_mutex;
std::condition_variable g_gw_changed;
listener g_gw_listener;
bool g_gw_running = false;
gateway_settings g_gw;
// Readable once a stop has begun: every pump and wait of a connection ends.
int g_gw_stop_fd = -1;
// The loop's epoll set (the stop registered), made by the start and handed
// to the loop thread, which closes it.
int g_gw_epoll_fd = -1;
// Every client connection, waiting or served, counts here from its accept
// until it is closed; a stop waits for it to come back to 0.
int g_gw_connections = 0;
// The sockets of the connections being served, which a stop shuts down.
std::unordered_set<int> g_gw_served;
address_counts *g_gw_per_address = nullptr;
std::deque<gateway_event> g_gw_events;

thread_local std::unique_ptr<char[]> t_gw_json;

// Takes the gateway lock itself, so a caller must not hold it: std::mutex is not recursive.
void add_event(const char *peer, const char *event, const char *busid, const char *detail) {
    std::lock_guard<std::mutex> lock(g_gw_mutex);
    if (g_gw_events.size() >= kMaxEvents) g_gw_events.pop_front();
    g_gw_events.push_back(
        gateway_event{static_cast<int64_t>(time(nullptr)), peer, event, busid, detail});
}

// A connection is gone: its count and its address's.
void connection_gone(const peer_address &peer) {
    address_counts_give(g_gw_per_address, peer);
    std::lock_guard<std::mutex> lock(g_gw_mutex);
    g_gw_connections--;
    g_gw_changed.notify_all();
}

gateway_settings copy_settings() {
    std::lock_guard<std::mutex> lock(g_gw_mutex);
    return g_gw;
}

// The result points into `s`, which must outlive it; hence the reference to the caller's copy. An
// empty password is passed on as null.
client_target target_of(const gateway_settings &s) {
    return client_target{s.host, s.port, s.has_code ? s.code : nullptr,
                         s.password[0] ? s.password : nullptr, s.use_tls};
}

// Fetches the whole list from the target before sending the client anything, so a failure halfway
// can still be answered with a clean failure reply instead of a cut-off list.
void answer_list(usbip_conn *client, const gateway_settings &s, const char *peer) {
    std::unique_ptr<wire_device[]> rows(new (std::nothrow) wire_device[kMaxTargetDevices]);
    usbip_conn target;
    int count = 0;
    // Without rows the target is never opened, so there is nothing to close on that path.
    bool ok = rows && client_open_session(target_of(s), &target) == 0;
    if (ok) {
        usbip_conn_set_phase(&target, "device list request");
        ok = usbip_send_op_req_devlist(&target) == 0 &&
             recv_devlist_raw(&target, rows.get(), kMaxTargetDevices, &count) == 0;
        // Has to come before usbip_last_error() is read below, so that a timeout is what the event
        // reports.
        if (!ok) usbip_conn_restore_error(&target);
        usbip_conn_close(&target);
    }
    if (!ok) {
        add_event(peer, "failure", "", usbip_last_error());
        (void)send_devlist_failure(client, kImportError);
        return;
    }
    char detail[32];
    snprintf(detail, sizeof detail, "%d device%s", count, count == 1 ? "" : "s");
    add_event(peer, "list", "", detail);
    (void)send_devlist_raw(client, rows.get(), count);
}

void answer_import(usbip_conn *client, const gateway_settings &s, const char *peer,
                   const char *busid, int stop_fd) {
    usbip_conn target;
    if (client_open_session(target_of(s), &target) != 0) {
        add_event(peer, "failure", busid, usbip_last_error());
        (void)send_op_rep_import_header(client, kImportError);
        return;
    }
    unsigned char entry[kDeviceEntrySize];
    uint32_t status = 0;
    // Stays `broken` when the request cannot even be sent, so that case shares the failure path
    // below.
    import_answer a = import_answer::broken;
    usbip_conn_set_phase(&target, "import request");
    if (send_op_req_import(&target, busid) == 0) a = recv_op_rep_import(&target, entry, &status);
    if (a != import_answer::ok) {
        // Only a refusal has a status of the target's to hand on; the other failures reach the
        // client as kImportError. The event is queued before the reply, while the last error still
        // belongs to the target.
        char why[256];
        if (a == import_answer::refused)
            snprintf(why, sizeof why, "import refused (status %u): %s", status,
                     import_status_text(status));
        else if (a == import_answer::probe_only)
            snprintf(why, sizeof why, "the server carries no USB traffic");
        else
            snprintf(why, sizeof why, "%s", usbip_last_error());
        add_event(peer, "failure", busid, why);
        usbip_conn_close(&target);
        (void)send_op_rep_import_header(client,
                                        a == import_answer::refused ? status : kImportError);
        return;
    }
    // The client gets the target's own entry: its device id is the one the
    // target checks in every URB header.
    unsigned char reply[kOpHeaderSize + kDeviceEntrySize];
    const unsigned char header[kOpHeaderSize] = {0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0};
    memcpy(reply, header, sizeof header);
    memcpy(reply + kOpHeaderSize, entry, kDeviceEntrySize);
    if (usbip_conn_send_all(client, reply, sizeof reply) != 0) {
        usbip_conn_close(&target);
        return;
    }
    // Queued only once the client has the full reply, so each import event is followed by one
    // release event.
    add_event(peer, "import", busid, "");
    keep_alive(client->fd);
    keep_alive(target.fd);
    // The argument order gives the result its meaning: `first` is the client, `second` the target.
    // Only the target is closed here, as the client record belongs to serve_client.
    const pump_end end = pump_streams(client, &target, stop_fd);
    usbip_conn_close(&target);
    add_event(peer, "release", busid,
              end == pump_end::stopped ? "gateway stopped"
              : end == pump_end::first ? "the client closed"
                                       : "the target closed");
}

// A client's request as the loop read it: the header, and the bus id of an
// import request.
struct request {
    int fd;
    peer_address peer;
    unsigned char bytes[kOpHeaderSize + kBusidFieldSize];
};

uint16_t request_code(const unsigned char *bytes) { return get16(bytes + 2); }

// How many bytes the request that starts with the HAVE bytes read so far
// needs in all.
size_t request_size(const unsigned char *bytes, size_t have) {
    if (have < kOpHeaderSize) return kOpHeaderSize;
    return request_code(bytes) == kOpReqImport ? kOpHeaderSize + kBusidFieldSize : kOpHeaderSize;
}

void serve_request(const request &r, int stop_fd) {
    char peer[64];
    peer_text(r.fd, peer, sizeof peer);
    usbip_conn client;
    memset(&client, 0, sizeof client);
    client.fd = r.fd;
    const uint16_t code = request_code(r.bytes);
    const gateway_settings s = copy_settings();
    if (code == kOpReqDevlist) {
        // The reply is small, but a client that never reads it must not
        // hold the thread.
        client.deadline_ms = now_ms() + kRequestLimitMs;
        answer_list(&client, s, peer);
    } else if (code == kOpReqImport) {
        char busid[kBusidFieldSize];
        memcpy(busid, r.bytes + kOpHeaderSize, sizeof busid);
        busid[sizeof busid - 1] = '\0';
        answer_import(&client, s, peer, busid, stop_fd);
    } else {
        char detail[48];
        snprintf(detail, sizeof detail, "unknown request 0x%04x", code);
        add_event(peer, "failure", "", detail);
    }
    // Out of the table before the number is free for another socket to take.
    {
        std::lock_guard<std::mutex> lock(g_gw_mutex);
        g_gw_served.erase(r.fd);
    }
    usbip_conn_close(&client);
}

void *gateway_request_fn(void *arg) {
    std::unique_ptr<request> r(static_cast<request *>(arg));
    int stop_fd;
    {
        std::lock_guard<std::mutex> lock(g_gw_mutex);
        stop_fd = g_gw_stop_fd;
    }
    serve_request(*r, stop_fd);  // closes the socket
    connection_gone(r->peer);
    return nullptr;
}

// ---- the loop: accepts, and the connections waiting for their request ----

struct waiting {
    int fd;
    int64_t deadline_ms;
    peer_address peer;
    unsigned char bytes[kOpHeaderSize + kBusidFieldSize];
    size_t have;
};

struct gateway_loop {
    int epoll_fd = -1;
    int listen_fd = -1;
    int stop_fd = -1;
    // Oldest first: accept order is deadline order, and the front is the one
    // to close when the gateway is full.
    std::list<waiting> queue;
    std::unordered_map<int, std::list<waiting>::iterator> by_fd;
    int64_t listen_paused_until = 0;
};

void drop_waiting(gateway_loop &l, std::list<waiting>::iterator it) {
    const peer_address peer = it->peer;
    close(it->fd);  // which takes it out of the epoll set too
    l.by_fd.erase(it->fd);
    l.queue.erase(it);
    connection_gone(peer);
}

// The request is in: the connection leaves the loop for a thread of its own.
void hand_over(gateway_loop &l, std::list<waiting>::iterator it) {
    (void)epoll_ctl(l.epoll_fd, EPOLL_CTL_DEL, it->fd, nullptr);
    auto *r = new (std::nothrow) request;
    bool handed = false;
    if (r) {
        r->fd = it->fd;
        r->peer = it->peer;
        memcpy(r->bytes, it->bytes, sizeof r->bytes);
        const int flags = fcntl(it->fd, F_GETFL);
        if (flags >= 0) (void)fcntl(it->fd, F_SETFL, flags & ~O_NONBLOCK);
        bool listed = false;
        {
            std::lock_guard<std::mutex> lock(g_gw_mutex);
            try {
                listed = g_gw_running && g_gw_served.insert(it->fd).second;
            } catch (const std::bad_alloc &) {
            }
        }
        handed = listed && spawn_detached(gateway_request_fn, r);
        if (listed && !handed) {
            std::lock_guard<std::mutex> lock(g_gw_mutex);
            g_gw_served.erase(it->fd);
        }
    }
    if (handed) {
        l.by_fd.erase(it->fd);
        l.queue.erase(it);
        return;
    }
    delete r;
    drop_waiting(l, it);
}

void read_waiting(gateway_loop &l, std::list<waiting>::iterator it) {
    for (;;) {
        const size_t want = request_size(it->bytes, it->have);
        if (it->have >= want) return hand_over(l, it);
        const ssize_t n = recv(it->fd, it->bytes + it->have, want - it->have, 0);
        if (n > 0) {
            it->have += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        return drop_waiting(l, it);  // closed before its request, or reset
    }
}

// Room for one more connection: true when there is, after closing the
// connection that has waited longest for its request if need be.
bool make_room(gateway_loop &l) {
    {
        std::lock_guard<std::mutex> lock(g_gw_mutex);
        if (g_gw_connections < kMaxGatewayConnections) {
            g_gw_connections++;
            return true;
        }
    }
    if (l.queue.empty()) return false;
    drop_waiting(l, l.queue.begin());
    std::lock_guard<std::mutex> lock(g_gw_mutex);
    g_gw_connections++;
    return true;
}

void take_connection(gateway_loop &l, int fd, const peer_address &peer) {
    if (!address_counts_take(g_gw_per_address, peer, kMaxPerAddress)) {
        close(fd);
        return;
    }
    if (!make_room(l)) {
        close(fd);
        address_counts_give(g_gw_per_address, peer);
        return;
    }
    const int flags = fcntl(fd, F_GETFL);
    try {
        auto it =
            l.queue.insert(l.queue.end(), waiting{fd, now_ms() + kRequestLimitMs, peer, {}, 0});
        l.by_fd[fd] = it;
    } catch (const std::bad_alloc &) {
        if (!l.queue.empty() && l.queue.back().fd == fd) l.queue.pop_back();
        close(fd);
        connection_gone(peer);
        return;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        auto it = l.by_fd[fd];
        l.by_fd.erase(fd);
        l.queue.erase(it);
        close(fd);
        connection_gone(peer);
    }
}

void set_listening(gateway_loop &l, bool on) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
    ev.data.fd = l.listen_fd;
    (void)epoll_ctl(l.epoll_fd, EPOLL_CTL_MOD, l.listen_fd, &ev);
}

void accept_burst(gateway_loop &l) {
    for (int i = 0; i < kAcceptBurst; i++) {
        bool pause = false;
        peer_address peer;
        const int fd = accept_ready(l.listen_fd, &pause, &peer);
        if (fd >= 0) {
            take_connection(l, fd, peer);
            continue;
        }
        if (!pause) return;
        // Out of descriptors: the longest waiting gives its own up, else the
        // listener rests a moment instead of spinning.
        if (!l.queue.empty()) {
            drop_waiting(l, l.queue.begin());
            continue;
        }
        l.listen_paused_until = now_ms() + kAcceptPauseMs;
        set_listening(l, false);
        return;
    }
}

void close_expired(gateway_loop &l, int64_t now) {
    while (!l.queue.empty() && l.queue.front().deadline_ms <= now) drop_waiting(l, l.queue.begin());
}

int next_wait_ms(const gateway_loop &l, int64_t now) {
    int64_t until = -1;
    if (!l.queue.empty()) until = l.queue.front().deadline_ms;
    if (l.listen_paused_until && (until < 0 || l.listen_paused_until < until))
        until = l.listen_paused_until;
    if (until < 0) return -1;
    return until <= now ? 0 : static_cast<int>(until - now);
}

void run_loop(gateway_loop &l) {
    struct epoll_event events[kLoopEvents];
    for (;;) {
        const int n = epoll_wait(l.epoll_fd, events, kLoopEvents, next_wait_ms(l, now_ms()));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; i++) {
            const int fd = events[i].data.fd;
            if (fd == l.stop_fd) return;
            if (fd == l.listen_fd) {
                accept_burst(l);
                continue;
            }
            auto found = l.by_fd.find(fd);
            if (found != l.by_fd.end()) read_waiting(l, found->second);
        }
        const int64_t now = now_ms();
        close_expired(l, now);
        if (l.listen_paused_until && l.listen_paused_until <= now) {
            l.listen_paused_until = 0;
            set_listening(l, true);
        }
    }
}

void *gateway_loop_fn(void *arg) {
    const listen_args a = listen_args_take(arg);
    gateway_loop l;
    l.listen_fd = a.fd;
    {
        std::lock_guard<std::mutex> lock(g_gw_mutex);
        l.stop_fd = g_gw_stop_fd;
        l.epoll_fd = g_gw_epoll_fd;
        g_gw_epoll_fd = -1;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.fd = l.listen_fd;
    // Adding to a set made moments ago fails only without memory; the stop
    // still ends the thread then.
    if (epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, l.listen_fd, &ev) == 0) run_loop(l);
    while (!l.queue.empty()) drop_waiting(l, l.queue.begin());
    close(l.epoll_fd);
    return nullptr;
}

}  // namespace

extern "C" {

USBIP_API int usbip_gateway_start(const char *listen_addr, int port, const char *host,
                                  int target_port, const char *code, const char *password,
                                  int use_tls) {
    if (!host || host[0] == '\0' || strlen(host) >= sizeof g_gw.host || target_port <= 0 ||
        target_port > 65535 || port < 0 || port > 65535) {
        usbip_set_last_error("gateway_start: invalid listen port or target");
        return -1;
    }
    if ((code && strlen(code) >= sizeof g_gw.code) ||
        (password && strlen(password) >= sizeof g_gw.password)) {
        usbip_set_last_error("gateway_start: code or password too long");
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_gw_mutex);
    if (g_gw_running) {
        usbip_set_last_error("gateway_start: a gateway already runs");
        return -1;
    }
    // Room for every client it may hold (the command says when the hard limit
    // is short of that; a full table then makes room sooner).
    (void)raise_descriptor_limit(kMaxGatewayConnections);
    g_gw_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_gw_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    // Undoes the above after a failure.
    auto undo = [] {
        if (g_gw_stop_fd >= 0) close(g_gw_stop_fd);
        if (g_gw_epoll_fd >= 0) close(g_gw_epoll_fd);
        g_gw_stop_fd = g_gw_epoll_fd = -1;
    };
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.fd = g_gw_stop_fd;
    if (g_gw_stop_fd < 0 || g_gw_epoll_fd < 0 ||
        epoll_ctl(g_gw_epoll_fd, EPOLL_CTL_ADD, g_gw_stop_fd, &ev) != 0) {
        undo();
        usbip_set_last_error("gateway_start: cannot make the loop's descriptors");
        return -1;
    }
    copy_text(g_gw.host, sizeof g_gw.host, host);
    g_gw.port = target_port;
    g_gw.has_code = code != nullptr;
    copy_text(g_gw.code, sizeof g_gw.code, code);
    copy_text(g_gw.password, sizeof g_gw.password, password);
    g_gw.use_tls = use_tls ? 1 : 0;
    if (!g_gw_per_address) g_gw_per_address = address_counts_new();
    if (!g_gw_per_address) {
        undo();
        usbip_set_last_error("gateway_start: out of memory");
        return -1;
    }
    g_gw_running = true;
    const char *address = listen_addr && listen_addr[0] ? listen_addr : kDefaultGatewayAddress;
    if (listener_spawn(&g_gw_listener, address, static_cast<uint16_t>(port), port, "gateway_start",
                       "gateway_start: failed to spawn the gateway's thread",
                       gateway_loop_fn) != 0) {
        g_gw_running = false;
        undo();
        return -1;
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int bound = port;
    if (getsockname(g_gw_listener.fd.load(), reinterpret_cast<struct sockaddr *>(&ss), &len) == 0) {
        bound = ss.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port)
                    : ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    }
    return bound;
}

USBIP_API void usbip_gateway_stop(void) {
    listener_stop listening;
    int stop_fd;
    {
        std::lock_guard<std::mutex> lock(g_gw_mutex);
        if (!g_gw_running) return;
        g_gw_running = false;
        listening = listener_take(&g_gw_listener);
        stop_fd = g_gw_stop_fd;
        const uint64_t one = 1;
        (void)!write(stop_fd, &one, sizeof one);
        for (int s : g_gw_served) shutdown(s, SHUT_RDWR);
    }
    listener_finish(listening);
    // Each connection ends within the client timeout at most (a target that
    // is being reached); a pump or a client read ends at once.
    std::unique_lock<std::mutex> lock(g_gw_mutex);
    g_gw_changed.wait(lock, [] { return g_gw_connections == 0; });
    close(stop_fd);
    if (g_gw_stop_fd == stop_fd) g_gw_stop_fd = -1;
}

USBIP_API const char *usbip_gateway_take_events(void) {
    char *buf = thread_buffer(t_gw_json, kJsonBufSize);
    if (!buf) {
        usbip_set_last_error("Out of memory for the gateway's events");
        return nullptr;
    }
    std::deque<gateway_event> events;
    {
        std::lock_guard<std::mutex> lock(g_gw_mutex);
        events.swap(g_gw_events);
    }
    json_array a;
    json_array_begin(&a, buf, kJsonBufSize);
    for (const gateway_event &e : events) {
        char peer[64 * 6], event[16 * 6], busid[32 * 6], detail[1024 * 6];
        json_escape(e.peer.c_str(), peer, sizeof peer);
        json_escape(e.event.c_str(), event, sizeof event);
        json_escape(e.busid.c_str(), busid, sizeof busid);
        json_escape(e.detail.c_str(), detail, sizeof detail);
        std::string item = std::string("{\"time\":") + std::to_string(e.time) + ",\"peer\":\"" +
                           peer + "\",\"event\":\"" + event + "\",\"busid\":\"" + busid +
                           "\",\"detail\":\"" + detail + "\"}";
        if (!json_array_add(&a, item.c_str())) break;
    }
    return json_array_end(&a);
}

}  // extern "C"
