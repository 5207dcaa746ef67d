// One served connection, as steps that stop wherever the peer must send
// something: TLS when the server asks for it, the password handshake, one
// request, one reply, close. The worker that accepts a connection runs its
// first steps; between them it waits parked on the workers' epoll instance
// (workers.cpp) without a thread, and whichever worker is woken for it runs
// the next. A host's socket runs the same steps on the host's thread.
// Bounded in number and in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include "auth.h"
#include "enum.h"
#include "exports.h"
#include "guess_buckets.h"
#include "internal.h"
#include "listener.h"
#include "peers.h"
#include "protocol.h"
#include "server_internal.h"
#include "tls.h"
#include "transport.h"

static_assert(sizeof(served::opening) == kAuthOpeningSize);
static_assert(sizeof(served::in) == kBusidFieldSize);

namespace {

// Connections being served; bounded so that a flood of connections cannot
// exhaust memory or descriptors.
std::atomic<int> g_server_conn_count{0};
// How long one of those connections may take for its reply (and at most for
// TLS, the password handshake and its request), so that a silent client
// never holds anything for good.
std::atomic<int> g_serve_time_limit_ms{kServeTimeLimitMs};

// The server's limits by name. connections_per_address: accepted
// connections one source address may hold at once, so that one party cannot
// take every place of the global limit. handshake_ms: TLS, the password
// handshake and the request share one deadline from the accept, rather than
// a wait per byte, so a peer that trickles its bytes holds its place no
// longer than a silent one. max_connections: connections served at once
// from every address; a new one beyond them takes the place of the one
// accepted longest ago that still waits for its peer (workers.cpp). guess_budget_per_s:
// password responses judged a second from every address together
// (limits.cpp).
named_limit g_limits[] = {
    {"connections_per_address", 64, 1, kMaxServedConnections, {64}},
    {"handshake_ms", 10000, 1, kServeTimeLimitMs, {10000}},
    {"max_connections", kMaxServedConnections, 1, kMaxServedConnections, {kMaxServedConnections}},
    {"guess_budget_per_s", kGuessBudgetPerS, 1, 1 << 20, {kGuessBudgetPerS}},
};
std::atomic<int> &g_per_address = g_limits[0].value;
std::atomic<int> &g_handshake_ms = g_limits[1].value;
std::atomic<int> &g_max_connections = g_limits[2].value;
std::atomic<int> &g_guess_budget = g_limits[3].value;
// The connections the descriptor limit left room for at the last start.
std::atomic<int> g_descriptor_room{kMaxServedConnections};

// What each source address holds of the accepted connections; made at first
// use and never freed, as workers may end connections while the process
// exits. Null when it could not be made: then no address is limited.
address_counts *connections_by_address() {
    static address_counts *const table = address_counts_new();
    return table;
}

// Where a conversation stands: the step that runs when it goes on.
enum stage : uint8_t {
    kStart,     // nothing done yet
    kTlsBegin,  // the TLS objects are made
    kTls,       // the TLS handshake is under way
    kOpening,   // the flag and the challenge go out
    kAnswer,    // waits for the answer to the challenge
    kRequest,   // waits for the request header
    kBusid,     // waits for an import request's bus id
};

uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Moves what has arrived into s->in until it holds `need` bytes: 1 when it
// does, 0 when the rest has not arrived yet, -1 when the connection failed
// or its time is up.
int take_input(served *s, size_t need) {
    while (s->have < need) {
        if (usbip_conn_deadline_hit(&s->conn)) return -1;
        const ssize_t n = conn_read_some(&s->conn, s->in + s->have, need - s->have);
        if (n < 0) return -1;
        if (n == 0) return 0;
        s->have = static_cast<uint8_t>(s->have + n);
    }
    return 1;
}

// Writes a piece of the handshake. The TLS callbacks of an evented
// connection never wait; a write waits for room within the deadline, as a
// reply does, so they wait while it lasts.
int send_now(served *s, const void *data, size_t len) {
    tls_set_no_wait(&s->conn, false);
    const int r = usbip_conn_send_all(&s->conn, data, len);
    tls_set_no_wait(&s->conn, s->evented);
    return r;
}

// What a step that expects the peer's next bytes returns: the client answers
// only after a round trip, so the connection waits for readability at once,
// unless TLS holds bytes of it already that no readiness would announce.
short wait_for_peer(served *s, stage next) {
    s->stage = next;
    s->have = 0;
    s->answer_due = true;
    return tls_input_pending(&s->conn) ? 0 : POLLIN;
}

// Once the request is in, the reply gets a fresh allowance: a request that
// came just in time is still answered, and a client that stops reading
// still ends. The reply is written by the thread at hand, waiting for the
// socket within that allowance.
void start_reply(served *s) {
    if (s->conn.deadline_ms != 0) s->conn.deadline_ms = now_ms() + g_serve_time_limit_ms.load();
    tls_set_no_wait(&s->conn, false);
}

// The device-list reply encoded from copies of the rows, for when the
// published one could not be made (out of memory). Apart, so that the copies'
// room on the stack is taken only here.
__attribute__((noinline)) void send_devlist_from_copies(usbip_conn *conn) {
    usbip_device rows[kMaxShared];
    device_interfaces ifaces[kMaxShared];
    int count = server_copy_shared(rows, ifaces);
    (void)send_op_rep_devlist_rows(conn, rows, ifaces, count);
}

void send_devlist(usbip_conn *conn) {
    encoded_devlist *reply = server_devlist_acquire();
    if (!reply) {
        send_devlist_from_copies(conn);
        return;
    }
    // One write plain, one per record with TLS.
    (void)usbip_conn_send_all(conn, reply->bytes, reply->len);
    server_devlist_release(reply);
}

// The import request's bus id is in: the probe's answer, or with traffic on
// the import's own answer and then its URB stream, on this thread for as
// long as the device is used.
void answer_import(served *s) {
    char busid[kBusidFieldSize];
    memcpy(busid, s->in, sizeof busid);
    busid[sizeof busid - 1] = '\0';  // at most 31 characters are compared
    start_reply(s);
    if (server_traffic_on()) {
        import_serve(&s->conn, busid);
        return;
    }
    usbip_device row;
    device_interfaces ifaces;
    bool found = server_copy_shared_row(busid, &row, &ifaces);
    (void)send_op_rep_import(&s->conn, found ? &row : nullptr, &ifaces);
}

// The verdict on the client's answer (auth_server_verdict). With a password,
// the answer then waits here, on this worker, for its turn to be told: a
// wrong password costs its address, and a right one from an address that
// has guessed takes its turn like one (as a known code does at a relay), so
// that the timing cannot tell which of its guesses was right.
int judge_answer(served *s) {
    const int verdict = auth_server_verdict(s->opening, s->digest, s->in);
    if (verdict < 0 || s->digest[0] == '\0') return verdict;
    const guess_turn turn = guess_take_turn(&s->conn, verdict != 0);
    if (!turn.granted) {
        usbip_set_last_error("Too many failed password attempts from this address");
        return -1;
    }
    guess_settle(turn, verdict == 0 ? guess_verdict::right : guess_verdict::wrong);
    return verdict;
}

// Closes the connection and wipes what it kept of the password.
void served_close(served *s) {
    if (s->tls) tls_server_abandon(s->tls);
    s->tls = nullptr;
    usbip_conn_close(&s->conn);
    wipe(s->digest, sizeof s->digest);
}

// The settings the connection is served with, taken as it starts: the TLS
// choice and the password's digest. The step that comes next.
stage take_settings(served *s) {
    int use_tls;
    server_copy_settings(&use_tls, s->digest);
    return use_tls ? kTlsBegin : kOpening;
}

// The deadline of a new connection's handshake and request.
int64_t handshake_deadline() {
    const int limit = g_serve_time_limit_ms.load();
    const int handshake = g_handshake_ms.load();
    return now_ms() + (handshake < limit ? handshake : limit);
}

void served_init(served *s, int fd, int64_t deadline_ms, bool evented) {
    *s = served{};
    s->conn.fd = fd;
    s->conn.deadline_ms = deadline_ms;
    s->evented = evented;
    s->parked_at = -1;
    s->aged_at = -1;
    s->started_ms = now_ms();
}

// Counts a new connection in, so that the count never passes the limit.
// When full, it takes the place of the connection that has waited longest
// for its peer (counted for it from then on), so that silent or trickling
// peers cannot keep others out. false when there is none.
bool take_place() {
    const int cap = server_connection_cap();
    int n = g_server_conn_count.load();
    while (n < cap)
        if (g_server_conn_count.compare_exchange_weak(n, n + 1)) return true;
    return workers_evict_oldest();
}

}  // namespace

short served_advance(served *s, bool until_read) {
    for (;;) {
        if (until_read && s->stage == kTlsBegin) {
            // Making the TLS objects may mean making the key pair first: a
            // worker's work. A fresh socket is writable, so one takes it at
            // once.
            return POLLOUT;
        }
        // The later stages read: they wait for the peer.
        if (until_read && s->stage != kStart && s->stage != kOpening) return POLLIN;
        switch (s->stage) {
            case kStart:
                // A stock peer sends its request at once.
                s->stage = s->stock ? kRequest : take_settings(s);
                s->have = 0;
                break;
            case kTlsBegin:
                // Made at once, with the key pair in force now, as every
                // handshake is; the client's hello is waited for after.
                s->tls = tls_server_begin(&s->conn, s->evented);
                if (!s->tls) return 0;
                s->stage = kTls;
                break;
            case kTls: {
                short events = 0;
                const int r = tls_server_continue(s->tls, &s->conn, &events);
                if (r == 0 && !usbip_conn_deadline_hit(&s->conn)) return events;
                if (r == 0) tls_server_abandon(s->tls);
                s->tls = nullptr;
                if (r <= 0) return 0;
                s->stage = kOpening;
                break;
            }
            case kOpening: {
                // The flag and the challenge go out in one write.
                if (auth_server_opening(s->digest, s->opening) != 0 ||
                    send_now(s, s->opening, sizeof s->opening) != 0)
                    return 0;
                const short w = wait_for_peer(s, kAnswer);
                if (w) return w;
                break;
            }
            case kAnswer: {
                const int r = take_input(s, auth_answer_size(s->digest));
                if (r <= 0) return r < 0 ? 0 : POLLIN;
                const int verdict = judge_answer(s);
                if (verdict < 0) return 0;
                const unsigned char word[4] = {0, 0, 0, static_cast<unsigned char>(verdict)};
                if (send_now(s, word, sizeof word) != 0 || verdict != 0) return 0;
                if (!g_server_running.load()) return 0;
                const short w = wait_for_peer(s, kRequest);
                if (w) return w;
                break;
            }
            case kRequest: {
                const int r = take_input(s, kOpHeaderSize);
                if (r <= 0) return r < 0 ? 0 : POLLIN;
                const uint16_t code = get16(s->in + 2);
                if (code == kOpReqDevlist) {
                    start_reply(s);
                    send_devlist(&s->conn);
                    return 0;
                }
                // Any other command: no reply. An import's bus id mostly
                // came with its header, so it is read at once.
                if (code != kOpReqImport) return 0;
                s->stage = kBusid;
                s->have = 0;
                break;
            }
            case kBusid: {
                const int r = take_input(s, kBusidFieldSize);
                if (r <= 0) return r < 0 ? 0 : POLLIN;
                answer_import(s);
                return 0;
            }
            default: return 0;
        }
    }
}

void served_end(served *s) {
    served_close(s);
    if (s->peer.key_len != 0) address_counts_give(connections_by_address(), s->peer);
    const bool counted = !s->evicted;
    delete s;
    if (counted) g_server_conn_count.fetch_sub(1);
}

void serve_connection(int fd, int64_t deadline_ms) {
    served s;
    served_init(&s, fd, deadline_ms, false);
    // The steps on this thread: where one waits for the peer, this thread
    // waits for the socket (within the deadline, when there is one).
    for (;;) {
        const short events = served_advance(&s);
        if (events == 0) break;
        const int64_t left = deadline_ms != 0 ? deadline_ms - now_ms() : -1;
        if (deadline_ms != 0 && left <= 0) break;
        if (wait_fd(fd, events, static_cast<int>(left)) < 0) break;
    }
    served_close(&s);
}

bool start_connection(int fd, const peer_address *accepted_from, bool stock) {
    // Only an accepted peer counts against its address: the server's own
    // connections to a relay all come from the relay's address. Its address
    // is counted first, so that one past its share never takes another's
    // place.
    if (stock && (!accepted_from || !server_stock_allows(*accepted_from))) {
        close(fd);
        return false;
    }
    peer_address peer;
    address_counts *table = connections_by_address();
    if (accepted_from && table) peer = *accepted_from;
    if (peer.key_len != 0 && !address_counts_take(table, peer, g_per_address.load())) {
        close(fd);
        return false;
    }
    auto *s = new (std::nothrow) served;
    if (!s || !take_place()) {
        delete s;
        if (peer.key_len != 0) address_counts_give(table, peer);
        close(fd);
        return false;
    }
    served_init(s, fd, handshake_deadline(), true);
    s->peer = peer;
    s->stock = stock;
    if (accepted_from) {
        workers_run(s);
    } else {
        workers_submit(s);
    }
    return true;
}

int server_connection_count() { return g_server_conn_count.load(); }

void server_fit_descriptors() {
    g_descriptor_room = raise_descriptor_limit(g_max_connections.load());
}

int server_connection_cap() {
    const int room = g_descriptor_room.load(), wanted = g_max_connections.load();
    return room < wanted ? room : wanted;
}

void server_set_time_limit_ms(int ms) { g_serve_time_limit_ms = ms > 0 ? ms : kServeTimeLimitMs; }

int server_address_connection_count(const char *address) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    size_t len;
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
    } else {
        return -1;
    }
    peer_address peer;
    address_counts *table = connections_by_address();
    if (!table || !peer_address_from(reinterpret_cast<struct sockaddr *>(&ss), len, &peer))
        return -1;
    return address_counts_held(table, peer);
}

extern "C" {

USBIP_API int usbip_server_set_limit(const char *name, int value) {
    if (named_limit_set(g_limits, sizeof g_limits / sizeof g_limits[0], "server", name, value) != 0)
        return -1;
    guess_limits_set_budget(g_guess_budget.load());
    return 0;
}

USBIP_API int usbip_server_connection_limit(int *wanted) {
    if (wanted) *wanted = g_max_connections.load();
    return g_server_running.load() ? server_connection_cap() : 0;
}

}  // extern "C"
