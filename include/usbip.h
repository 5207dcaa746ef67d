/*
 * kelvarin-usbip: share USB devices over TCP (USB/IP device list and import,
 * protocol 0x0111, carrying the devices' USB traffic when the host turns it
 * on), optionally behind TLS and a password, and find them through a
 * rendezvous relay by a six-character pairing code; use them from here
 * through an import, a gateway for stock USB/IP clients, or vhci-hcd.
 *
 * Contract, once for the whole interface:
 *  - Failures return -1 or NULL; the reason is then in usbip_last_error(),
 *    a per-thread text. Success leaves the last error alone.
 *  - Returned texts (JSON and the last error) live in buffers that belong to
 *    the calling thread. A pointer stays valid, its text unchanged, until the
 *    same thread calls a function of the same family again. Never free them.
 *    The one exception is the pairing code of usbip_server_register_relay,
 *    which is process-wide.
 *  - The library starts threads of its own. For the sharing server:
 *    connection workers, which accept, run each connection's steps and
 *    between them wait together on one epoll instance, where a connection
 *    waiting for its peer is parked without a thread. One worker waits while
 *    the server runs or any connection is parked; more are started as
 *    connections need them (never more than the connections served at
 *    once) and end after a second without work. An imported device's
 *    connection keeps its worker for as long as the import lasts, beside one
 *    libusb event thread while any import is live. Further: the
 *    relay-registration worker (which also registers again after its relay
 *    is lost), one pump thread per TLS import handed over as a plain stream,
 *    the gateway's loop (which accepts and waits for every client's request
 *    together) and one thread per gateway request being answered, and for
 *    the relay one event-loop thread. The relay's loop accepts and serves
 *    every relay connection (first lines, registrations, pairings waiting
 *    for their server, bridges) without a thread per connection; it runs
 *    from usbip_relay_start until a stop, or after a stop until the last
 *    pairing still waiting has its answer. usbip_cleanup ends it.
 *  - It prints nothing, reads no environment and keeps no files. Writes to a
 *    vanished peer fail with an error; they never raise SIGPIPE.
 *  - No C++ exception ever crosses this interface.
 *  - Arguments are checked before anything is done: a port outside 1-65535
 *    (0 included; a server or relay start takes 0 for a port the kernel
 *    picks, which usbip_server_port and usbip_relay_port tell), a null
 *    record, host or buffer (a null buffer of length 0 excepted), or a
 *    password longer than 127 characters fails with a reason
 *    and changes nothing; a void function then just returns. A server keeps
 *    only its password's SHA-256 digest, never the text.
 */
#ifndef KELVARIN_USBIP_H
#define KELVARIN_USBIP_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define USBIP_API __attribute__((visibility("default")))
#else
#define USBIP_API
#endif

#if defined(__GNUC__)
#define USBIP_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define USBIP_PRINTF(a, b)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One USB device. Local records (enumeration, the shared table) carry
 * libusb's speed codes (1 low, 2 full, 3 high, 4 super); records decoded from
 * the wire carry the protocol's (1 low, 2 full, 3 high, 4 wireless, 5 super).
 * Every text field is NUL-terminated within its width. */
typedef struct usbip_device {
    char busid[32];
    char path[256];
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bConfigurationValue;
    uint8_t bNumConfigurations;
    uint8_t bNumInterfaces;
    int32_t speed;
    char vendor[256];
    char product[256];
    char speed_name[16];
    char class_name[32];
} usbip_device;

/* One connection. Belongs to whoever holds it; used by one thread at a time.
 * The TLS fields are mbedTLS objects, opaque to the host. */
typedef struct usbip_conn {
    int fd;              /* connected socket, -1 when none */
    int tls_active;      /* 1 while ssl, ssl_conf and net_ctx are set */
    void *ssl;           /* mbedtls_ssl_context, owned */
    void *ssl_conf;      /* mbedtls_ssl_config, owned */
    void *net_ctx;       /* socket cell for the TLS callbacks, owned */
    int64_t deadline_ms; /* absolute, CLOCK_MONOTONIC ms; 0 = no deadline */
    char target[64];     /* "host:port" */
    char phase[32];      /* what the connection is doing; picks the timeout text */
    int timed_out;       /* 1 once the timeout message was issued */
} usbip_conn;

/* Lifecycle and errors */
USBIP_API int usbip_init(void);
USBIP_API void usbip_cleanup(void);
USBIP_API const char *usbip_last_error(void);
USBIP_API void usbip_set_last_error(const char *fmt, ...) USBIP_PRINTF(1, 2);
USBIP_API int usbip_protocol_version(void);

/* Device JSON: writes at most size-1 characters and a NUL; returns the full
 * length of the object (a null buf with size 0 only measures it). */
USBIP_API int usbip_dev_to_json(const usbip_device *dev, char *buf, size_t size);

/* Local enumeration. Pointers returned by the look-ups designate rows of the
 * live table, rewritten in place by the next rebuild. */
USBIP_API int usbip_enum_init(void);
USBIP_API int usbip_enum_refresh(void);
USBIP_API void usbip_enum_cleanup(void);
USBIP_API int usbip_enum_get_count(void);
USBIP_API const usbip_device *usbip_enum_get_device(int index);
USBIP_API const usbip_device *usbip_enum_find_by_busid(const char *busid);
USBIP_API const char *usbip_list_local_devices(void);
USBIP_API int usbip_local_device_count(void);
USBIP_API const char *usbip_local_device_info(int index);

/* Connections: the client timeout (ms, default 10000, never below 1) bounds
 * every client conversation through one deadline set at connect. */
USBIP_API int usbip_client_timeout_ms(void);
USBIP_API void usbip_client_set_timeout_value(int ms);
USBIP_API int usbip_client_set_timeout(int ms);
USBIP_API int usbip_conn_connect(usbip_conn *conn, const char *host, int port);
USBIP_API int usbip_conn_connect_deadline(usbip_conn *conn, const char *host, int port);
USBIP_API void usbip_conn_set_phase(usbip_conn *conn, const char *phase);
USBIP_API int64_t usbip_conn_remaining_ms(const usbip_conn *conn);
USBIP_API int usbip_conn_deadline_hit(const usbip_conn *conn);
USBIP_API void usbip_conn_restore_error(usbip_conn *conn);
USBIP_API int usbip_conn_send_all(usbip_conn *conn, const void *data, size_t len);
USBIP_API int usbip_conn_recv_all(usbip_conn *conn, void *buf, size_t len);
USBIP_API void usbip_conn_close(usbip_conn *conn);

/* TLS: a self-signed server certificate made anew at every TLS server start
 * (unless the host gives an identity); clients verify it only against a
 * pinned fingerprint. TLS 1.2 with ECDHE and AEAD suites only; servers issue
 * session tickets (keys in memory, per server run) and clients resume the
 * latest session of each target. */
USBIP_API int usbip_tls_init(void);
USBIP_API void usbip_tls_cleanup(void);
USBIP_API int usbip_tls_generate_cert(void);
USBIP_API int usbip_tls_wrap_server(usbip_conn *conn);
USBIP_API int usbip_tls_wrap_client(usbip_conn *conn);
/* The SHA-256 fingerprint (64 hex digits) of the server certificate that every
 * later TLS client handshake expects, process-wide; NULL clears it (no
 * verification). A handshake with another certificate fails before any
 * password material is sent. 0, or -1 for a malformed fingerprint. */
USBIP_API int usbip_client_set_tls_fingerprint(const char *hex);
/* The server certificate fingerprint that the calling thread's latest TLS
 * client handshake saw (64 hex digits, per-thread), for recording on first
 * contact; NULL before any. */
USBIP_API const char *usbip_client_last_tls_fingerprint(void);
/* A new ECDSA P-256 key and a self-signed certificate for it, as PEM texts in
 * the caller's buffers (2,048 bytes each are plenty), for a host that keeps a
 * lasting server identity. 0, or -1 with the reason. */
USBIP_API int usbip_tls_generate_identity(char *cert_pem, size_t cert_size, char *key_pem,
                                          size_t key_size);

/* Password digest and challenge-response */
USBIP_API int usbip_calc_sha256(const void *data, size_t len, unsigned char *digest);
USBIP_API int usbip_hash_password(const char *password, char *out);
USBIP_API int usbip_auth_handshake_server(usbip_conn *conn, const char *password);
USBIP_API int usbip_auth_handshake_client(usbip_conn *conn, const char *password);

/* USB/IP device-list messages */
USBIP_API int usbip_send_op_req_devlist(usbip_conn *conn);
USBIP_API int usbip_recv_op_req_devlist(usbip_conn *conn);
/* A record holds no interfaces, so each interface entry written here repeats
 * the device's class, subclass and protocol; the library's own server sends
 * every interface's own. */
USBIP_API int usbip_send_op_rep_devlist(usbip_conn *conn, const usbip_device *devices, int count);
USBIP_API int usbip_recv_op_rep_devlist(usbip_conn *conn, usbip_device *out, int max, int *count);

/* Listen addresses, for the server and the relay alike: a numeric IPv4 or
 * IPv6 address, taken by the next start and kept until changed. Null or ""
 * restores the default, 0.0.0.0 (every IPv4 address). "::" listens on IPv6
 * and IPv4 (dual-stack); "127.0.0.1" or "::1" on loopback only. Returns 0,
 * or -1 when the text is no numeric address (the setting is then
 * unchanged). */

/* Sharing server */
USBIP_API int usbip_server_set_listen_address(const char *addr);
USBIP_API int usbip_server_start(int port, const char *password, int use_tls);
/* The port the running server listens on: the one it was started with, or
 * the free port the kernel chose when it was started with port 0. -1 with
 * the reason while it is stopped. */
USBIP_API int usbip_server_port(void);
USBIP_API void usbip_server_stop(void);
/* A second listener of later starts that speaks plain USB/IP, as stock
 * clients expect: no TLS, no opening, no password. It serves the same shared
 * devices and counts in the same limits. addr as for listen addresses (null
 * or "": 0.0.0.0), port 0 for one the kernel picks; port -1 (or a null addr
 * with a negative port) turns it off, as it is by default. 0, or -1 with the
 * reason (the setting is then unchanged). */
USBIP_API int usbip_server_set_stock_listener(const char *addr, int port);
/* The peers the stock listener serves: address ranges in CIDR notation
 * ("192.168.1.0/24", "::1"; a bare address is that address alone),
 * separated by commas or spaces; null or "" restores the default, loopback
 * only (127.0.0.0/8 and ::1). Any other peer is closed at once without a
 * byte. Applies at once. 0, or -1 with the reason (unchanged). */
USBIP_API int usbip_server_set_stock_allow(const char *ranges);
/* The port the running stock listener is bound to; -1 with the reason when
 * none is open. */
USBIP_API int usbip_server_stock_port(void);
USBIP_API int usbip_server_share(const char *busid);
USBIP_API int usbip_server_unshare(const char *busid);
USBIP_API const char *usbip_server_list_shared(void);
/* The identity of later TLS server starts: a PEM certificate and its PEM key
 * (RSA, or ECDSA P-256, which signs several times faster); both NULL go back
 * to a generated RSA-2048 certificate per start. Only while the server is
 * stopped. 0, or -1 with the reason. */
USBIP_API int usbip_server_set_tls_identity(const char *cert_pem, const char *key_pem);
/* The running TLS server's certificate fingerprint: SHA-256 of its DER as 64
 * lower-case hex digits (per-thread buffer); NULL when no TLS server runs. */
USBIP_API const char *usbip_server_tls_fingerprint(void);
/* Traffic (off by default): with it on, an import request read from then on
 * opens and claims the shared device and the connection carries its USB
 * traffic (USB/IP URBs) until it ends; off, an import request is answered as
 * a probe and the connection closed. 0. */
USBIP_API int usbip_server_set_traffic(int enable);
/* The live imports: a JSON array of {"busid", "peer" ("address:port"; the
 * relay's for a client bridged through one), "since" (Unix seconds), "urbs"
 * (transfers asked for so far)}. */
USBIP_API const char *usbip_server_list_imports(void);
/* Failed password handshakes are limited per source address (IPv6: per
 * /64): `burst` failures at once (default 10), then one more per `refill_ms`
 * (default 1000). Beyond that the address's responses are judged one at a
 * time at turns spaced by a wait that starts at refill_ms and doubles with
 * each turn up to `max_wait_ms` (default 60000); a response whose turn would
 * come after its connection's time limit (or the longest wait) is not judged:
 * the connection is closed. Right passwords take nothing from the bucket and
 * end an address's limit, but from an address being limited they wait for
 * their turn too. An address is forgiven once it has made no attempt for as
 * long as its whole bucket takes to refill after the turn it would have had
 * next. An IPv4 address also draws from its /24's bucket (four times the
 * burst, refilled four times as fast). Other addresses are affected only
 * through the budget for all (usbip_server_set_limit "guess_budget_per_s").
 * Values of 0 or less restore the default. Each server start forgets every
 * address. 0. */
USBIP_API int usbip_server_set_guess_limits(int burst, int refill_ms, int max_wait_ms);
/* The addresses with failed handshakes in this server run: a JSON array of
 * {"address", "failures" (wrong passwords), "delayed" (responses held for a
 * turn), "refused" (connections closed unjudged), "limited" (true while its
 * responses take turns), "since" (Unix seconds when that began; 0 when not
 * limited)}. */
USBIP_API const char *usbip_server_list_limited(void);
/* Sets one limit of the sharing server by name, for connections accepted
 * from then on; a value of 0 or less restores the default:
 * - "connections_per_address": accepted connections one source address
 *   (IPv6: one /64) may hold at once, default 64, at most 16384; beyond it
 *   a new connection is closed at once. The server's own connections to a
 *   relay and sockets handed over by the host do not count.
 * - "handshake_ms": one deadline for the TLS handshake, the password
 *   handshake and the request together, counted from the accept, default
 *   10000, at most 30000 (the time limit of the reply); a peer that misses
 *   it is closed without a word.
 * - "max_connections": connections served at once, default and at most
 *   16384. When they are all taken, a new connection takes the place of the
 *   one that has waited longest for its peer before finishing its TLS
 *   handshake, password handshake or request, which is closed without a
 *   word; a connection being answered or carrying an import is never
 *   closed so. When none waits, the new one is closed at once.
 * - "guess_budget_per_s": password responses answered a second from every
 *   address together once they cost (wrong ones, and any from an address or
 *   IPv4 /24 that has guessed), default 64, on top of each address's bucket
 *   (usbip_server_set_guess_limits); beyond it the addresses with the most
 *   guesses in the last minute wait first, and a response with no place
 *   before its deadline is closed unanswered.
 * 0, or -1 with the reason for an unknown name or a value above the most. */
USBIP_API int usbip_server_set_limit(const char *name, int value);
/* The connections the running server serves at once: max_connections, or
 * fewer when the process's descriptor limit leaves room for fewer (each
 * start raises the soft limit toward what max_connections needs, as far as
 * the hard limit allows). *wanted, unless NULL, gets max_connections. 0
 * while no server runs. */
USBIP_API int usbip_server_connection_limit(int *wanted);
/* Serves one connected socket on the calling thread and closes it. */
USBIP_API void *usbip_server_handle_client_socket(int fd);
/* Registers with the relay and returns the pairing code it gave: a
 * process-wide text, valid while the library is loaded, that only the next
 * registration and server stop change. The registration then lasts until the
 * next registration, server stop or usbip_cleanup: when its control
 * connection drops (a relay restart, a lost network, a heartbeat left
 * unanswered for 10 s) it registers again, pausing 1 s, then twice as long
 * after each failed attempt up to 30 s (each pause up to a fifth shorter, at
 * random). A new registration may bring a new code, which only
 * usbip_server_relay_state tells. TCP keep-alive runs on the control
 * connection. */
USBIP_API const char *usbip_server_register_relay(const char *relay_host, int relay_port,
                                                  const char *password);
/* The registration as of now (per-thread buffer): a JSON object with "state"
 * ("registered", "reconnecting" or "none"), "code" (the code that pairs now;
 * "" unless registered), "relay" ("host:port"; "" for none), "attempts"
 * (registrations tried since the control connection was last up while
 * reconnecting; those the current connection took while registered) and
 * "since" (Unix seconds when the state began; 0 for none). */
USBIP_API const char *usbip_server_relay_state(void);

/* Relay service. Its limits, each a setting by name (defaults in
 * brackets):
 *  - "max_registrations" [64, up to 1,048,576]: registrations active at
 *    once; a REGISTER beyond them is answered "ERROR Relay capacity
 *    reached". Codes are found without scanning, so pairing takes as long at
 *    any number of them.
 *  - "registrations_per_address" [16]: active registrations per source
 *    address (IPv6: per /64); beyond them "ERROR Relay capacity reached".
 *  - "pairings_per_code" [4] and "pairings_per_address" [16]: pairings
 *    waiting for their server's ATTACH per code and per client address;
 *    beyond them "ERROR Relay busy" for that code or that address only.
 *  - "connections_per_address" [64]: connections held per source address;
 *    one beyond them is closed at once, as is one beyond the 1,024
 *    connections held in all (active registrations are bounded by their
 *    own limit and not counted in those 1,024).
 *  - "first_line_ms" [10000]: the whole first line of a connection must
 *    come within this time of the connect, or it is closed.
 *  - "bridge_idle_ms" [600000]: a bridge that carries no byte either way
 *    for this long ends.
 *  - "guess_burst" [10], "guess_refill_ms" [1000], "guess_max_wait_ms"
 *    [60000]: CONNECTs for codes that no registration holds are guesses,
 *    limited per source address by a token bucket of guess_burst refilled
 *    by one each guess_refill_ms. Beyond it the address's CONNECTs are
 *    answered one at a time at turns spaced by a wait that starts at
 *    guess_refill_ms and doubles with each turn up to guess_max_wait_ms;
 *    one whose turn would come after its first-line deadline is closed
 *    unanswered. Once an address is limited, CONNECTs for known codes from
 *    it take their turn too (answering them at once would tell parallel
 *    guesses which one hit), and a hit does not end the limit (anyone can
 *    register a code to hit). An address is forgiven once it has made no
 *    CONNECT for as long as its whole bucket takes to refill after the turn
 *    it would have had next. An IPv4 address also draws from its /24's
 *    bucket (four times its burst, refilled four times as fast). Known
 *    codes from addresses (and /24s) that never guessed are never slowed.
 *    Each start forgets every address.
 *  - "guess_budget_per_s" [64]: guesses answered a second from every
 *    address together (with the CONNECTs that take turns as guesses);
 *    beyond it the addresses with the most guesses in the last minute wait
 *    first, and one with no place before its deadline is closed.
 * The heartbeat silence (45 s) and the attach wait (8 s) are fixed.
 * first_line_ms and bridge_idle_ms are taken by the next start; the others
 * apply at once. */
/* Sets the limit `name` to `value`; 0 or less restores its default. 0, or
 * -1 for an unknown name or a value out of its range (the setting is then
 * unchanged). */
USBIP_API int usbip_relay_set_limit(const char *name, int value);
USBIP_API int usbip_relay_set_listen_address(const char *addr);
USBIP_API int usbip_relay_start(int port);
/* The port the running relay listens on (the kernel's choice for port 0);
 * -1 with the reason while it is stopped. */
USBIP_API int usbip_relay_port(void);
USBIP_API void usbip_relay_stop(void);
USBIP_API const char *usbip_relay_list_codes(void);
/* The addresses whose CONNECTs missed or were refused in this relay run: a
 * JSON array of {"address", "failures" (CONNECTs for unknown codes),
 * "delayed" (CONNECTs held for a turn), "refused" (connections closed
 * unanswered), "limited" (true while its CONNECTs take turns), "since" (Unix
 * seconds when that began; 0 when not limited)}. */
USBIP_API const char *usbip_relay_list_limited(void);

/* Client queries */
USBIP_API const char *usbip_client_list_remote(const char *host, int port, const char *password,
                                               int use_tls);
USBIP_API const char *usbip_client_device_info(const char *host, int port, const char *busid,
                                               const char *password, int use_tls);
USBIP_API const char *usbip_client_list_by_code(const char *relay_host, int relay_port,
                                                const char *code, const char *password);
/* As usbip_client_list_by_code, with TLS end to end through the relay's
 * bridge when use_tls is set (the relay sees only bytes). */
USBIP_API const char *usbip_client_list_by_code_tls(const char *relay_host, int relay_port,
                                                    const char *code, const char *password,
                                                    int use_tls);

/* Import: a remote device's USB traffic as a plain USB/IP stream. Each call
 * connects (directly, or through the relay by pairing code), runs TLS when
 * use_tls is set (end to end through a relay's bridge) and the password
 * handshake, and imports the device with this bus id. It returns a descriptor
 * of a stream that carries the URB protocol (USBIP_CMD_SUBMIT / RET_SUBMIT,
 * UNLINK) from then on, and fills *out (when not NULL) with the device's
 * record in the protocol's numbering. Without TLS the descriptor is the
 * socket itself; with TLS it is one end of a socketpair, and a library thread
 * translates until either side closes. The caller owns the descriptor:
 * closing it ends the import and everything behind it. -1 on failure (not
 * shared, busy, wrong password, time-out, code not found, a server that
 * carries no traffic, ...). */
USBIP_API int usbip_client_import(const char *host, int port, const char *busid,
                                  const char *password, int use_tls, usbip_device *out);
USBIP_API int usbip_client_import_by_code(const char *relay_host, int relay_port, const char *code,
                                          const char *busid, const char *password, int use_tls,
                                          usbip_device *out);
/* (busnum << 16) | devnum of the device the calling thread imported last, as
 * the server's answer gave it: the device id that every URB header of that
 * stream carries and that vhci-hcd is told. 0 before any import. */
USBIP_API uint32_t usbip_client_last_import_devid(void);
/* Joins two connected stream sockets on the calling thread, copying bytes
 * both ways without blocking on either, until one side ends (end of stream,
 * reset) or stop_fd (when >= 0) becomes readable. Neither is closed; both are
 * left non-blocking. 1 when a ended first, 2 when b did, 0 when stopped;
 * -1 with the reason when a or b is no open stream socket or stop_fd is
 * closed. */
USBIP_API int usbip_stream_join(int a, int b, int stop_fd);

/* Gateway: a local listener that speaks plain, standard USB/IP to stock
 * clients (the Linux tools' usbip list -r and usbip attach, Windows clients)
 * and reaches one target for them through TLS, the password and a relay's
 * pairing code. A device-list request is answered with the target's devices
 * as the target sent them (interface entries included); an import request
 * imports at the target and pumps the stream. A client has 10 s from its
 * connect to send its request, and only then gets a thread of its own; at
 * most 64 connections per source address (IPv6: per /64) and 16,384 in all,
 * and when all are taken the one that has waited longest for its request is
 * closed to make room. With TLS the target's certificate is checked against
 * the client pin (usbip_client_set_tls_fingerprint) in every request's
 * handshake. One gateway per process.
 *   listen_addr: numeric IPv4 or IPv6, NULL for 127.0.0.1; port 0: the
 *   system's choice. code NULL: host:target_port is the server; otherwise the
 *   relay to ask for that code.
 * Returns the port it listens on, or -1. */
USBIP_API int usbip_gateway_start(const char *listen_addr, int port, const char *host,
                                  int target_port, const char *code, const char *password,
                                  int use_tls);
/* Stops listening and ends every connection of the gateway, its imports
 * included; returns once they are gone. */
USBIP_API void usbip_gateway_stop(void);
/* What the gateway did since the previous call, oldest first: a JSON array of
 * {"time" (Unix seconds), "peer" ("address:port" of the client), "event"
 * ("list", "import", "release" or "failure"), "busid", "detail"}. At most 256
 * are kept between calls (the oldest go first). */
USBIP_API const char *usbip_gateway_take_events(void);

/* vhci-hcd, the Linux kernel's USB/IP client. vhci_dir is its sysfs folder,
 * NULL for /sys/devices/platform/vhci_hcd.0 (tests give a fake one).
 * usbip_vhci_attach hands a URB stream (from an import) to the kernel: it
 * reads the status files, picks the first free port of the hub that suits the
 * speed (protocol numbering: the high-speed hub up to 480 Mbit/s, 1-4; the
 * super-speed hub from 5) and writes "port fd devid speed" to the attach
 * file. The port, or -1 (vhci-hcd not loaded, no free port, not root, the
 * kernel refused). The kernel keeps its own reference to the socket; the
 * caller closes fd once the port shows in use. */
USBIP_API int usbip_vhci_attach(const char *vhci_dir, int fd, uint32_t devid, int speed);
/* The ports in use, as a JSON array of {"port", "hub" ("hs" or "ss"), "status"
 * (the kernel's number: 5 not assigned yet, 6 used, 7 error), "speed" (the
 * kernel's numbering), "speed_name", "devid", "busnum", "devnum", "sockfd",
 * "local_busid"}, in the calling thread's buffer; NULL on failure. */
USBIP_API const char *usbip_vhci_list_ports(const char *vhci_dir);
/* Detaches the device at a port (writes the port to the detach file). 0 or
 * -1. */
USBIP_API int usbip_vhci_detach(const char *vhci_dir, int port);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIN_USBIP_H */
