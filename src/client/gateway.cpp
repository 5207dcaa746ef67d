// The gateway: a local listener that speaks plain, standard USB/IP to stock
// clients and reaches one target for them through TLS, the password and a
// relay's pairing code. Each client connection has a detached thread of its
// own; a device-list request is answered with the target's entries exactly as
// they came, an import request imports at the target and pumps the stream.
//
// The gateway lock guards the settings, the listener, the connections' count
// and sockets, and the event queue; it is never held while talking to a peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "client_internal.h"
#include "internal.h"
#include "protocol_internal.h"

namespace {

// Client connections at once; one beyond is closed at once.
constexpr int kMaxGatewayConnections = 256;
// A client has this long to send its request, and the target as long (the
// client timeout) to answer it.
constexpr int kRequestLimitMs = 30000;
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
// Notified by unregister_socket; usbip_gateway_stop waits on it for the count to reach zero.
std::condition_variable g_gw_changed;
listener g_gw_listener;
bool g_gw_running = false;
gateway_settings g_gw;
// Readable once a stop has begun: every pump and wait of a connection ends.
int g_gw_stop_fd = -1;
int g_gw_connections = 0;
// -1 marks a free slot. Start has to fill the table with it, since a zeroed entry would pass for
// descriptor 0.
int g_gw_sockets[kMaxGatewayConnections];
std::deque<gateway_event> g_gw_events;

thread_local std::unique_ptr<char[]> tls_gw_json;

// Takes the gateway lock itself, so a caller must not hold it: std::mutex is not recursive.
void add_event(const char *peer, const char *event, const char *busid, const char *detail) {
    std::lock_guard<std::mutex> lock(g_gw_mutex);
    if (g_gw_events.size() >= kMaxEvents) g_gw_events.pop_front();
    g_gw_events.push_back(
        gateway_event{static_cast<int64_t>(time(nullptr)), peer, event, busid, detail});
}

// A connection's place in the socket table, so that a stop can shut its
// client socket down, which wakes any read of it.
struct registration {
    int slot = -1;
    int stop_fd = -1;
};

// The running check and the entry in the table share one hold of the lock. A stop therefore either
// finds the socket in the table and shuts it down, or has already cleared g_gw_running and the
// connection is refused. A refusal is slot -1, and the descriptor stays the caller's to close.
registration register_socket(int fd) {
    std::lock_guard<std::mutex> lock(g_gw_mutex);
    registration r;
    if (!g_gw_running || g_gw_connections >= kMaxGatewayConnections) return r;
    // A slot is taken only together with a count, so a count below the limit means that a free
    // slot exists.
    for (int i = 0; i < kMaxGatewayConnections; i++) {
        if (g_gw_sockets[i] == -1) {
            g_gw_sockets[i] = fd;
            r.slot = i;
            break;
        }
    }
    g_gw_connections++;
    r.stop_fd = g_gw_stop_fd;
    return r;
}

// Only for a registration that got a slot: r.slot indexes the table unchecked.
void unregister_socket(const registration &r) {
    std::lock_guard<std::mutex> lock(g_gw_mutex);
    g_gw_sockets[r.slot] = -1;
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

void serve_client(int fd, int stop_fd) {
    char peer[64];
    peer_text(fd, peer, sizeof peer);
    usbip_conn client;
    // Only the descriptor and the deadline are set on top of the zeroes: the client's side is
    // plain, without a handshake.
    memset(&client, 0, sizeof client);
    client.fd = fd;
    // One absolute deadline for the header and the busid together, so a client that sends slowly
    // gains no time with each read.
    client.deadline_ms = now_ms() + kRequestLimitMs;
    uint16_t code = 0;
    if (recv_op_header(&client, &code, nullptr) != 0) {
        usbip_conn_close(&client);
        return;
    }
    const gateway_settings s = copy_settings();
    if (code == kOpReqDevlist) {
        answer_list(&client, s, peer);
    } else if (code == kOpReqImport) {
        char busid[kBusidFieldSize];
        if (usbip_conn_recv_all(&client, busid, sizeof busid) == 0) {
            // The field comes from the peer and may lack a terminator; it is used as a C string
            // from here on.
            busid[sizeof busid - 1] = '\0';
            // The limit was for the request alone. Left in place, a request that took 6 s and a
            // target that took 25 s would pass the 30 s mark before the reply went out.
            client.deadline_ms = 0;
            answer_import(&client, s, peer, busid, stop_fd);
        }
    } else {
        char detail[48];
        snprintf(detail, sizeof detail, "unknown request 0x%04x", code);
        add_event(peer, "failure", "", detail);
    }
    usbip_conn_close(&client);
}

void *gateway_client_fn(void *arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    registration r = register_socket(fd);
    if (r.slot < 0) {
        close(fd);  // stopping, or at the connection limit
        return nullptr;
    }
    // The slot is given back only after serve_client returns, so a count of zero means that no
    // connection still uses the stop descriptor.
    serve_client(fd, r.stop_fd);
    unregister_socket(r);
    return nullptr;
}

// A spawned thread owns the descriptor; if the spawn fails, nobody else would close it.
struct accept_for_gateway {
    void operator()(int fd) const {
        if (!spawn_detached(gateway_client_fn, reinterpret_cast<void *>(static_cast<intptr_t>(fd))))
            close(fd);
    }
};

}  // namespace

extern "C" {

USBIP_API int usbip_gateway_start(const char *listen_addr, int port, const char *host,
                                  int target_port, const char *code, const char *password,
                                  int use_tls) {
    // Port 0 is allowed for the listener, where the system picks one, but not for the target.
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
    // Held until the listener is up: a connection accepted meanwhile waits in register_socket and
    // then sees the final state, be it running or rolled back.
    std::lock_guard<std::mutex> lock(g_gw_mutex);
    if (g_gw_running) {
        usbip_set_last_error("gateway_start: a gateway already runs");
        return -1;
    }
    g_gw_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_gw_stop_fd < 0) {
        usbip_set_last_error("gateway_start: eventfd() failed");
        return -1;
    }
    copy_text(g_gw.host, sizeof g_gw.host, host);
    g_gw.port = target_port;
    g_gw.has_code = code != nullptr;
    copy_text(g_gw.code, sizeof g_gw.code, code);
    copy_text(g_gw.password, sizeof g_gw.password, password);
    g_gw.use_tls = use_tls ? 1 : 0;
    for (int &s : g_gw_sockets) s = -1;
    g_gw_running = true;
    const char *address = listen_addr && listen_addr[0] ? listen_addr : kDefaultGatewayAddress;
    if (listener_start<accept_for_gateway>(&g_gw_listener, address, static_cast<uint16_t>(port),
                                           port, "gateway_start",
                                           "gateway_start: failed to spawn listen thread") != 0) {
        g_gw_running = false;
        close(g_gw_stop_fd);
        g_gw_stop_fd = -1;
        return -1;
    }
    // Asks the socket for its port, since with port 0 the caller learns the chosen one only from
    // the return value. If the query fails, the requested number is returned.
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
        // Runs in two phases: the wake-ups happen under the lock, but the lock is released before
        // waiting, because the connections need it to add their last events and unregister.
        listening = listener_take(&g_gw_listener);
        stop_fd = g_gw_stop_fd;
        // An eventfd stays readable until it is read, so one write reaches every pump that watches
        // it.
        const uint64_t one = 1;
        (void)!write(stop_fd, &one, sizeof one);
        for (int s : g_gw_sockets)
            if (s != -1) shutdown(s, SHUT_RDWR);
    }
    listener_finish(listening);
    // Each connection ends within the client timeout at most (a target that
    // is being reached); a pump or a client read ends at once.
    std::unique_lock<std::mutex> lock(g_gw_mutex);
    g_gw_changed.wait(lock, [] { return g_gw_connections == 0; });
    // Closed only after the last connection has gone, since a pump may watch it until then. A
    // start made during the wait has stored a descriptor of its own, which the comparison leaves
    // alone.
    close(stop_fd);
    if (g_gw_stop_fd == stop_fd) g_gw_stop_fd = -1;
}

// Hands each event out once. The buffer is obtained before the queue is emptied, so running out of
// memory there loses no events.
USBIP_API const char *usbip_gateway_take_events(void) {
    char *buf = thread_buffer(tls_gw_json, kJsonBufSize);
    if (!buf) {
        usbip_set_last_error("Out of memory for the gateway's events");
        return nullptr;
    }
    std::deque<gateway_event> events;
    {
        std::lock_guard<std::mutex> lock(g_gw_mutex);
        // Swapping keeps the lock short: the text is built without it, and connections can go on
        // adding events.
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
