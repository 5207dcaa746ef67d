// The handler of one served connection (TLS when the server asks for it, the
// password handshake, one request, one reply, close) and the detached
// connection threads that run it, bounded in number and in time.
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "import_internal.h"
#include "internal.h"
#include "protocol_internal.h"
#include "server_internal.h"
#include "tls_internal.h"

namespace {

// Connections being served by the library's own threads; bounded so that a
// flood of connections cannot exhaust threads or descriptors.
std::atomic<int> g_server_conn_count{0};
// How long one of those connections may take for TLS, the password handshake
// and its request (and again for its reply), so that a silent client never
// holds a thread for good.
std::atomic<int> g_serve_time_limit_ms{kServeTimeLimitMs};

// The device-list reply encoded from copies of the rows, for when the
// published one could not be made (out of memory). Apart, so that the copies'
// room on the stack is taken only here.
__attribute__((noinline)) void send_devlist_from_copies(usbip_conn *conn) {
    usbip_device rows[kMaxShared];
    device_interfaces ifaces[kMaxShared];
    int count = server_copy_shared(rows, ifaces);
    (void)send_op_rep_devlist_rows(conn, rows, ifaces, count);
}

// The conversation of one connection, up to the point where it is closed.
// A record with a deadline is one of the library's own connection threads.
void converse(usbip_conn *conn) {
    int use_tls;
    char digest[kPasswordDigestSize];
    wipe_on_exit w{digest, sizeof digest};
    server_copy_settings(&use_tls, digest);
    const bool limited = conn->deadline_ms != 0;

    // Every wait of the wrap and of the reads and writes after it ends at the
    // record's deadline by itself; no socket time-out is needed.
    if (use_tls && usbip_tls_wrap_server(conn) != 0) return;
    if (auth_handshake_server_digest(conn, digest) != 0) return;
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
        encoded_devlist *reply = server_devlist_acquire();
        if (reply) {
            // One write plain, one per record with TLS.
            (void)usbip_conn_send_all(conn, reply->bytes, reply->len);
            server_devlist_release(reply);
        } else {
            send_devlist_from_copies(conn);
        }
    } else if (code == kOpReqImport) {
        char busid[kBusidFieldSize];
        if (usbip_conn_recv_all(conn, busid, sizeof busid) != 0) return;
        busid[sizeof busid - 1] = '\0';  // at most 31 characters are compared
        start_reply();
        if (server_traffic_on()) {
            // The import's own answer, then its URB stream.
            import_serve(conn, busid);
            return;
        }
        usbip_device row;
        device_interfaces ifaces;
        bool found = server_copy_shared_row(busid, &row, &ifaces);
        (void)send_op_rep_import(conn, found ? &row : nullptr, &ifaces);
    }
    // Any other command: no reply.
}

}  // namespace

void serve_connection(int fd, int64_t deadline_ms) {
    usbip_conn conn;
    memset(&conn, 0, sizeof conn);
    conn.fd = fd;
    conn.deadline_ms = deadline_ms;
    converse(&conn);
    usbip_conn_close(&conn);
}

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
    bool started =
        spawn_detached(server_client_thread_fn, reinterpret_cast<void *>(static_cast<intptr_t>(fd)),
                       kConnectionStackSize);
    if (!started) {
        g_server_conn_count.fetch_sub(1);
        close(fd);
    }
    return started;
}

int server_connection_count() { return g_server_conn_count.load(); }

void server_set_time_limit_ms(int ms) { g_serve_time_limit_ms = ms > 0 ? ms : kServeTimeLimitMs; }
