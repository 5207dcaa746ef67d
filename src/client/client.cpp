// Client queries: a remote sharing server's device list, or one device of it,
// as JSON. No lock and no process-wide state but the client timeout: each
// query lives in its call, and its result in the calling thread's buffers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "auth.h"
#include "client_internal.h"
#include "internal.h"
#include "json.h"

namespace {

constexpr int kMaxRemoteDevices = 64;

thread_local std::unique_ptr<char[]> t_client_json;
thread_local std::unique_ptr<char[]> t_client_dev;

// Closes a record whose conversation failed; a timeout met on the way stays
// the reported reason. Always -1.
int fail_conversation(usbip_conn *conn) {
    usbip_conn_close(conn);
    usbip_conn_restore_error(conn);
    return -1;
}

// One device-list request and its reply on a session that is open (past
// TLS and the password handshake), under the record's deadline. Closes the
// record. 0, or -1 with the reason in the last error.
int list_over(usbip_conn *conn, usbip_device *out, int *count) {
    usbip_conn_set_phase(conn, "device list request");
    if (usbip_send_op_req_devlist(conn) != 0) return fail_conversation(conn);
    usbip_conn_set_phase(conn, "device list reply");
    *count = 0;
    if (usbip_recv_op_rep_devlist(conn, out, kMaxRemoteDevices, count) != 0)
        return fail_conversation(conn);
    usbip_conn_close(conn);
    return 0;
}

// Connect (through the relay for a code), TLS when asked, the password
// handshake and the list, all under the one deadline set at connect.
int fetch_device_list(const client_target &t, usbip_device *out, int *count) {
    usbip_conn conn;
    if (client_open_session(t, &conn) != 0) return -1;
    return list_over(&conn, out, count);
}

}  // namespace

const char *format_devices_json(const usbip_device *devices, int count) {
    char *buf = thread_buffer(t_client_json, kJsonBufSize);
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
    if (!thread_buffer(t_client_json, kJsonBufSize)) {
        usbip_set_last_error("Out of memory for the device list");
        return nullptr;
    }
    usbip_device devices[kMaxRemoteDevices];
    int count = 0;
    if (fetch_device_list(client_target{host, port, nullptr, password, use_tls}, devices, &count) !=
        0)
        return nullptr;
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
    if (fetch_device_list(client_target{host, port, nullptr, password, use_tls}, devices, &count) !=
        0)
        return nullptr;
    for (int i = 0; i < count; i++) {
        if (strcmp(devices[i].busid, busid) != 0) continue;
        char *buf = thread_buffer(t_client_dev, kDeviceJsonMax);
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
    if (!thread_buffer(t_client_json, kJsonBufSize)) {
        usbip_set_last_error("Out of memory for the device list");
        return nullptr;
    }
    // With TLS it runs end to end through the bridge: the relay sees bytes.
    usbip_device devices[kMaxRemoteDevices];
    int count = 0;
    if (fetch_device_list(client_target{relay_host, relay_port, code, password, use_tls}, devices,
                          &count) != 0)
        return nullptr;
    return format_devices_json(devices, count);
}

}  // extern "C"
