// Import: a remote device's traffic as a plain USB/IP stream for the caller.
// The road to the server (directly or through a relay by pairing code, TLS,
// the password) is opened here; the import request and its answer follow,
// and what remains is the URB stream, handed over as a descriptor: the socket
// itself on a plain road, otherwise one end of a socketpair with a pump
// thread behind it. No lock and no process-wide state but the client timeout.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "auth.h"
#include "client_internal.h"
#include "internal.h"
#include "protocol.h"
#include "relay_protocol.h"
#include "tls.h"
#include "transport.h"

namespace {

constexpr int kRelayReplySize = 128;

thread_local uint32_t t_last_devid = 0;

// Closes a record whose conversation failed; a timeout met on the way stays
// the reported reason. Always -1.
int fail_session(usbip_conn *conn) {
    usbip_conn_close(conn);
    usbip_conn_restore_error(conn);
    return -1;
}

// "CONNECT <code>\n" in one send, then the relay's answer line alone: what
// follows it is already the server's.
int pair_through_relay(usbip_conn *conn, const char *code) {
    usbip_conn_set_phase(conn, "relay pairing");
    const size_t len = strlen(code) + sizeof kWordConnect + 1;
    char *line = static_cast<char *>(malloc(len));
    int n = line ? snprintf(line, len, "%s%s\n", kWordConnect, code) : -1;
    ssize_t sent = n > 0 ? send(conn->fd, line, static_cast<size_t>(n), MSG_NOSIGNAL) : -1;
    free(line);
    if (sent <= 0) {
        usbip_set_last_error("Failed to send CONNECT to relay");
        return -1;
    }
    char reply[kRelayReplySize];
    if (conn_read_line(conn, reply, sizeof reply, kClientReplyByteWaitSeconds) <= 0) {
        usbip_set_last_error("Relay timeout on connection response");
        return -1;
    }
    if (strncmp(reply, "OK", 2) != 0) {
        usbip_set_last_error("Relay returned: %s", reply);
        return -1;
    }
    return 0;
}

int import_over(const client_target &t, const char *busid, usbip_device *out) {
    usbip_conn conn;
    if (client_open_session(t, &conn) != 0) return -1;
    usbip_conn_set_phase(&conn, "import request");
    if (send_op_req_import(&conn, busid) != 0) return fail_session(&conn);
    usbip_conn_set_phase(&conn, "import reply");
    unsigned char entry[kDeviceEntrySize];
    uint32_t status = 0;
    switch (recv_op_rep_import(&conn, entry, &status)) {
        case import_answer::ok: break;
        case import_answer::refused:
            usbip_set_last_error("Import of '%s' refused (status %u): %s", busid, status,
                                 import_status_text(status));
            return fail_session(&conn);
        case import_answer::probe_only:
            usbip_set_last_error(
                "The server shares '%s' but carries no USB traffic (its traffic setting is off)",
                busid);
            return fail_session(&conn);
        case import_answer::broken: return fail_session(&conn);
    }
    if (out) wire_entry_decode(entry, out);
    t_last_devid = wire_entry_devid(entry);
    // The stream lives as long as the device is used: no deadline from here.
    conn.deadline_ms = 0;
    struct timeval none = {0, 0};
    (void)setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    (void)setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    keep_alive(conn.fd);
    if (!conn.tls_active) return conn.fd;
    return pump_detached(&conn);
}

bool busid_ok(const char *busid) {
    if (!busid || busid[0] == '\0' || strlen(busid) >= kBusidFieldSize) {
        usbip_set_last_error("Invalid bus id (1 to %zu characters)", kBusidFieldSize - 1);
        return false;
    }
    return true;
}

}  // namespace

int client_open_session(const client_target &t, usbip_conn *conn) {
    if (usbip_conn_connect_deadline(conn, t.host, t.port) != 0) return -1;
    if (t.code && pair_through_relay(conn, t.code) != 0) return fail_session(conn);
    // Through a relay TLS runs end to end: the relay's bridge sees bytes. The
    // kept TLS session is the server's: its address, or code and relay.
    if (t.use_tls) {
        char key[160];
        if (t.code) snprintf(key, sizeof key, "%s@%s", t.code, conn->target);
        if (tls_wrap_client_keyed(conn, t.code ? key : conn->target) != 0)
            return fail_session(conn);
    }
    usbip_conn_set_phase(
        conn, t.code ? "authentication handshake (via relay)" : "authentication handshake");
    if (usbip_auth_handshake_client(conn, t.password) != 0) return fail_session(conn);
    return 0;
}

extern "C" {

USBIP_API int usbip_client_import(const char *host, int port, const char *busid,
                                  const char *password, int use_tls, usbip_device *out) {
    if (!host || !valid_port(port)) {
        usbip_set_last_error("Invalid host or port");
        return -1;
    }
    if (password_too_long(password, "client_import") || !busid_ok(busid)) return -1;
    return import_over(client_target{host, port, nullptr, password, use_tls}, busid, out);
}

USBIP_API int usbip_client_import_by_code(const char *relay_host, int relay_port, const char *code,
                                          const char *busid, const char *password, int use_tls,
                                          usbip_device *out) {
    if (!relay_host || !code || !valid_port(relay_port)) {
        usbip_set_last_error("Invalid relay parameters");
        return -1;
    }
    if (password_too_long(password, "client_import_by_code") || !busid_ok(busid)) return -1;
    return import_over(client_target{relay_host, relay_port, code, password, use_tls}, busid, out);
}

USBIP_API uint32_t usbip_client_last_import_devid(void) { return t_last_devid; }

}  // extern "C"
