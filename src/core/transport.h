// The transport (transport.cpp): connection records, deadline-bounded connects and reads and
// writes, plain or TLS alike, and the one line reader.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include "internal.h"

// ---- long-lived connections (transport.cpp) ----

// The peer of a connected socket as "address:port" ("[v6]:port"; an IPv4
// peer of a dual-stack socket as IPv4), cut to size-1; empty when it has none.
void peer_text(int fd, char *out, size_t size);
// Turns on TCP keep-alive with probes that notice a vanished peer within
// about a minute (a no-op on sockets that are not TCP).
void keep_alive(int fd);

// ---- the line reader (transport.cpp) ----

// Reads one line of the relay protocol. It peeks at what has arrived and
// takes exactly the bytes up to the line feed, so no byte of the next line is
// consumed. Carriage returns are dropped. Each wait for more bytes lasts at
// most timeout_seconds (< 0: no limit) and never past deadline_ms (absolute,
// now_ms() time; 0 = none), which bounds the whole line. Stores at most
// size-1 bytes and a NUL. Returns the count stored (0 for an empty line) or
// -1 on time-out, a passed deadline, end of stream or error.
int read_line(int fd, char *buffer, int size, int timeout_seconds, int64_t deadline_ms);

// The step of the line reader that both read_line and the relay's event loop
// take on the bytes they have peeked: adds the bytes of `chunk` (n of them)
// to the line being built in `buffer` (`*count` stored so far, CRs dropped)
// up to its line feed, or until only the terminator fits. Sets *done when the
// line is complete and returns how many bytes of the chunk belong to it; the
// caller takes exactly those from the socket and terminates the line.
size_t line_take(char *buffer, int size, int *count, const char *chunk, size_t n, bool *done);

// read_line on a record's socket within the record's deadline. When the
// deadline has passed, the record's timeout message is issued and its
// timed_out set, as by every other read of a record.
int conn_read_line(usbip_conn *conn, char *buffer, int size, int timeout_seconds);

// ---- reads and writes (transport.cpp) ----

// A blocking read or write never waits longer than this at a stretch.
constexpr int64_t kMaxSocketTimeoutMs = 60000;

// Issues the timeout message for the record ("Timed out after %ds connecting
// to %s (%s)", the explanation chosen by its phase) and sets its timed_out.
void conn_timeout_error(usbip_conn *conn);

// Sets the socket's receive and send time-outs from the record's remaining
// time (at most 60 s); does nothing without a deadline or past it. Connects
// call it once; reads and writes within a deadline never depend on it.
void conn_apply_timeouts(usbip_conn *conn);

// Reads at least `min` and at most `max` bytes (whatever has arrived beyond
// `min` up to `max`, so a reader can take large buffered receives), within
// the record's deadline. The count, or -1 with the reason written, as
// usbip_conn_recv_all gives it. The arguments are the caller's to check.
ssize_t conn_recv(usbip_conn *conn, void *buf, size_t min, size_t max);
// Non-blocking I/O for event loops, plain or TLS alike: callers read and
// write a connection, the transport decides what that means for its bytes.
//
// Reads what has arrived, at most `max` bytes, without waiting (with TLS,
// waiting only as the record's callbacks do): the count, 0 when nothing is
// there yet, kConnEnded when the peer ended the stream (a plain stream's
// end, or TLS's close notification), kConnFailed when the connection failed
// (a TLS stream that ends without its close notification among them), with
// the reason written.
constexpr ssize_t kConnEnded = -1;
constexpr ssize_t kConnFailed = -2;
ssize_t conn_read_some(usbip_conn *conn, void *buf, size_t max);
// Writes what the socket takes of `iov` now: the bytes taken (0 when the
// socket would block), or -1 on failure with the reason written. With TLS the
// bytes taken are gathered into records of up to 16 KiB that the transport
// keeps until the socket has them, so a caller never repeats a write; with
// `count` 0 it only pushes what it keeps.
ssize_t conn_write_some(usbip_conn *conn, const struct iovec *iov, int count);
// True when decrypted bytes wait to be read, which no readiness of the
// socket would announce.
bool conn_has_pending(const usbip_conn *conn);
// True when the transport keeps bytes that the socket has not taken yet
// (TLS records waiting for room): the caller waits for POLLOUT and writes
// again.
bool conn_output_pending(const usbip_conn *conn);
// Writes all `len` bytes; len, or -1 as usbip_conn_send_all.
ssize_t conn_send(usbip_conn *conn, const void *data, size_t len);

// The connect algorithm behind usbip_conn_connect (use_deadline 0) and
// usbip_conn_connect_deadline (use_deadline 1).
int conn_connect_impl(usbip_conn *conn, const char *host, int port, int use_deadline);
// The IPv4 address that this thread's IPv4 connects bind to first (null or
// "": the system's choice), for benchmarks and tests whose many clients must
// come from several addresses of 127.0.0.0/8. false when it is no address.
bool conn_set_thread_source(const char *ipv4);
