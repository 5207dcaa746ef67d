// Internal interface of the client queries (usbip_client).
#pragma once

#include "usbip.h"

// Renders the first `count` records as a JSON array into the calling thread's
// list buffer, the one that the list queries return. count <= 0 gives "[]".
// Never null.
const char *format_devices_json(const usbip_device *devices, int count);

// ---- the client's road to a server (import.cpp) ----

// Where a client conversation goes: a server directly, or the server behind a
// pairing code at a relay (`code` set, `host` and `port` the relay's).
struct client_target {
    const char *host;
    int port;
    const char *code;  // null: direct
    const char *password;
    int use_tls;
};

// Connects under the client timeout, pairs through the relay when the target
// has a code, runs TLS when asked (end to end through a relay's bridge) and
// the password handshake. 0 with `conn` ready for a request, or -1 with the
// reason written and `conn` closed.
int client_open_session(const client_target &t, usbip_conn *conn);

// ---- pumping a stream (pump.cpp) ----

// How a pump ended.
enum class pump_end { stopped, first, second };

// Copies bytes both ways between two open records (plain or with TLS) on the
// calling thread, without blocking on either, until one side ends (end of
// stream, reset, a failed read or write) or `stop_fd` (when >= 0) becomes
// readable. Neither record is closed; both sockets are left non-blocking and
// the records' deadlines cleared.
pump_end pump_streams(usbip_conn *first, usbip_conn *second, int stop_fd);

// Hands `remote` (an open record, taken over) to a detached thread that pumps
// it against one end of a new socketpair until either side ends, then closes
// both. The other end, for the caller, or -1 with the reason written (the
// record is closed then too).
int pump_detached(usbip_conn *remote);

// Pump threads running now (tests wait for them to end).
int pump_thread_count();
