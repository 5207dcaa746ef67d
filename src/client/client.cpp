// Client queries: a remote sharing server's device list, or one device of it,
// as JSON. No lock and no process-wide state but the client timeout: each
// query lives in its call, and its result in the calling thread's buffers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "client_internal.h"
#include "internal.h"
#include "relay_protocol.h"
#include "tls_internal.h"

namespace {

constexpr int kMaxRemoteDevices = 64;
// The relay's answer to a pairing request.
constexpr int kRelayReplySize = 128;

thread_local std::unique_ptr<char[]> tls_client_json;
thread_local std::unique_ptr<char[]> tls_client_dev;

// Closes a record whose conversation failed; a timeout met on the way stays
// the reported reason. Always -1.
int fail_conversation(usbip_conn *conn) {
    usbip_conn_close(conn);
    usbip_conn_restore_error(conn);
    return -1;
}

// The part of a query after connecting (and TLS): the password handshake,
// one device-list request and its reply, under the record's deadline. Closes
// the record. 0, or -1 with the reason in the last error.
int list_over(usbip_conn *conn, const char *auth_phase, const char *password, usbip_device *out,
              int *count) {
    usbip_conn_set_phase(conn, auth_phase);
    if (usbip_auth_handshake_client(conn, password) != 0) return fail_conversation(conn);
    usbip_conn_set_phase(conn, "device list request");
    if (usbip_send_op_req_devlist(conn) != 0) return fail_conversation(conn);
    usbip_conn_set_phase(conn, "device list reply");
    *count = 0;
    if (usbip_recv_op_rep_devlist(conn, out, kMaxRemoteDevices, count) != 0)
        return fail_conversation(conn);
    usbip_conn_close(conn);
    return 0;
}

// Connect, TLS when asked, then the conversation, all under the one deadline
// set at connect.
int fetch_device_list(const char *host, int port, const char *password, int use_tls,
                      usbip_device *out, int *count) {
    usbip_conn conn;
    if (usbip_conn_connect_deadline(&conn, host, port) != 0) return -1;
    if (use_tls && usbip_tls_wrap_client(&conn) != 0) return fail_conversation(&conn);
    return list_over(&conn, "authentication handshake", password, out, count);
}

// Sends "CONNECT <code>\n" in one plain send: the relay reads lines that
// arrive whole. The code goes out unchanged, whatever its length.
bool send_connect_line(int fd, const char *code) {
    size_t len = strlen(code) + sizeof kWordConnect + 1;
    char *line = static_cast<char *>(malloc(len));
    if (!line) return false;
    int n = snprintf(line, len, "%s%s\n", kWordConnect, code);
    ssize_t sent = n > 0 ? send(fd, line, static_cast<size_t>(n), MSG_NOSIGNAL) : -1;
    free(line);
    return sent > 0;
}

}  // namespace

const char *format_devices_json(const usbip_device *devices, int count) {
    char *buf = thread_buffer(tls_client_json, kJsonBufSize);
    return json_device_array(buf, kJsonBufSize, devices, count > 0 ? count : 0);
}

extern "C" {

USBIP_API const char *usbip_client_list_remote(const char *host, int port, const char *password,
                                               int use_tls) {
    if (!host || !valid_port(port)) {
        usbip_set_last_error("Invalid host or port");
        return nullptr;
    }
    if (password_too_long(password, "client_list_remote")) return nullptr;
    // Without its buffer the list would come back as "[]", a failure that
    // looks like an empty server.
    if (!thread_buffer(tls_client_json, kJsonBufSize)) {
        usbip_set_last_error("Out of memory for the device list");
        return nullptr;
    }
    usbip_device devices[kMaxRemoteDevices];
    int count = 0;
    if (fetch_device_list(host, port, password, use_tls, devices, &count) != 0) return nullptr;
    return format_devices_json(devices, count);
}

USBIP_API const char *usbip_client_device_info(const char *host, int port, const char *busid,
                                               const char *password, int use_tls) {
    if (!valid_port(port) || !busid || !host) {
        usbip_set_last_error("Invalid parameters for client_device_info");
        return nullptr;
    }
    if (password_too_long(password, "client_device_info")) return nullptr;
    usbip_device devices[kMaxRemoteDevices];
    int count = 0;
    if (fetch_device_list(host, port, password, use_tls, devices, &count) != 0) return nullptr;
    for (int i = 0; i < count; i++) {
        if (strcmp(devices[i].busid, busid) != 0) continue;
        char *buf = thread_buffer(tls_client_dev, kDeviceJsonMax);
        if (!buf) {
            usbip_set_last_error("Out of memory for the device text");
            return nullptr;
        }
        usbip_dev_to_json(&devices[i], buf, kDeviceJsonMax);
        return buf;
    }
    usbip_set_last_error("Remote device with busid '%s' not found", busid);
    return nullptr;
}

USBIP_API const char *usbip_client_list_by_code(const char *relay_host, int relay_port,
                                                const char *code, const char *password) {
    return usbip_client_list_by_code_tls(relay_host, relay_port, code, password, 0);
}

USBIP_API const char *usbip_client_list_by_code_tls(const char *relay_host, int relay_port,
                                                    const char *code, const char *password,
                                                    int use_tls) {
    if (!relay_host || !code || !valid_port(relay_port)) {
        usbip_set_last_error("Invalid relay parameters");
        return nullptr;
    }
    if (password_too_long(password, "client_list_by_code")) return nullptr;
    if (!thread_buffer(tls_client_json, kJsonBufSize)) {
        usbip_set_last_error("Out of memory for the device list");
        return nullptr;
    }
    usbip_conn conn;
    if (usbip_conn_connect_deadline(&conn, relay_host, relay_port) != 0) return nullptr;
    usbip_conn_set_phase(&conn, "relay pairing");
    if (!send_connect_line(conn.fd, code)) {
        usbip_set_last_error("Failed to send CONNECT to relay");
        fail_conversation(&conn);
        return nullptr;
    }
    // The reader takes the line alone: what follows it is already the
    // server's. Within the deadline, each byte may take a little longer than
    // the relay's attach wait (see kClientReplyByteWaitSeconds); past it, the
    // timeout message is the reason.
    char reply[kRelayReplySize];
    if (conn_read_line(&conn, reply, sizeof reply, kClientReplyByteWaitSeconds) <= 0) {
        usbip_set_last_error("Relay timeout on connection response");
        fail_conversation(&conn);
        return nullptr;
    }
    if (strncmp(reply, "OK", 2) != 0) {
        usbip_set_last_error("Relay returned: %s", reply);
        fail_conversation(&conn);
        return nullptr;
    }
    // TLS runs end to end through the bridge: the relay sees only bytes. The
    // session is kept per relay and code, the server's name on this road.
    if (use_tls) {
        char key[160];
        snprintf(key, sizeof key, "%s@%s", code, conn.target);
        if (tls_wrap_client_keyed(&conn, key) != 0) {
            fail_conversation(&conn);
            return nullptr;
        }
    }
    usbip_device devices[kMaxRemoteDevices];
    int count = 0;
    if (list_over(&conn, "authentication handshake (via relay)", password, devices, &count) != 0)
        return nullptr;
    return format_devices_json(devices, count);
}

}  // extern "C"
