/*
 * kelvarin-usbip: share USB devices over TCP (USB/IP device list and import
 * probe, protocol 0x0111), optionally behind TLS and a password, and find
 * them through a rendezvous relay by a six-character pairing code.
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
 *    connections need them (never more than the 1,024 connections served at
 *    once) and end after a second without work. An imported device's
 *    connection keeps its worker for as long as the import lasts, beside the
 *    one USB event thread of all imports. The relay-registration worker runs
 *    while a registration lasts. For the relay: its listener, one thread per
 *    relay connection and one per bridged pair.
 *  - It prints nothing, reads no environment and keeps no files. Writes to a
 *    vanished peer fail with an error; they never raise SIGPIPE.
 *  - No C++ exception ever crosses this interface.
 *  - Arguments are checked before anything is done: a port outside 1-65535
 *    (0 included), a null record, host or buffer (a null buffer of length 0
 *    excepted), or a password longer than 127 characters fails with a reason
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

/* Sharing server */
USBIP_API int usbip_server_start(int port, const char *password, int use_tls);
USBIP_API void usbip_server_stop(void);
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
/* Serves one connected socket on the calling thread and closes it. */
USBIP_API void *usbip_server_handle_client_socket(int fd);
/* Returns the process-wide pairing code, valid while the library is loaded. */
USBIP_API const char *usbip_server_register_relay(const char *relay_host, int relay_port,
                                                  const char *password);

/* Relay service */
USBIP_API int usbip_relay_start(int port);
USBIP_API void usbip_relay_stop(void);
USBIP_API const char *usbip_relay_list_codes(void);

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

#ifdef __cplusplus
}
#endif

#endif /* KELVARIN_USBIP_H */
