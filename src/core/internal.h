// Internal interface of the core, shared by every module of the library.
// Nothing here is exported: the build hides every symbol that is not marked
// USBIP_API.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "usbip.h"

struct libusb_context;
struct libusb_device;

// ---- time (library.cpp) ----

// CLOCK_MONOTONIC in milliseconds.
int64_t now_ms();

// Empties the calling thread's last error (a successful usbip_init).
void clear_last_error();

// ---- socket waits (library.cpp) ----

// The one readiness wait of the library, built on poll so that descriptors of
// 1024 and above work. Retries EINTR with the time that is left. timeout_ms < 0
// waits without limit. Returns the number of ready entries, 0 on time-out, -1
// when poll fails.
int socket_wait(struct pollfd *fds, nfds_t count, int timeout_ms);

// Waits for one descriptor: 1 when an event in `events` (or an error/hang-up)
// is pending, 0 on time-out, -1 on failure.
int wait_fd(int fd, short events, int timeout_ms);

// ---- listeners (listener.cpp) ----

// How often a listener's thread looks at its socket and its stop.
constexpr int kListenPollMs = 50;

// The address a listener binds when its owner names none: every IPv4
// address, as before listen addresses could be chosen.
constexpr const char *kDefaultListenAddress = "0.0.0.0";
// Room for a listen address: the longest IPv6 text with a scope name.
constexpr size_t kListenAddressSize = 64;

// Checks a listen address and keeps it in `slot` (`size` bytes): a numeric
// IPv4 or IPv6 address, or null/empty for the default. 0, or -1 with
// "%s: '...' is not a numeric IPv4 or IPv6 address" (`who`) and the slot
// unchanged.
int listen_address_store(char *slot, size_t size, const char *addr, const char *who);

// A non-blocking, close-on-exec stream socket with SO_REUSEADDR, bound to
// `address` (numeric IPv4 or IPv6; null or empty for 0.0.0.0) on `port` and
// listening (backlog SOMAXCONN, so that a burst of connects is queued, not
// dropped). An IPv6 socket also takes IPv4 (IPV6_V6ONLY off),
// so "::" is dual-stack. `who` names the caller in the messages ("%s:
// socket() failed", "%s: bind() failed on port %d" with `shown_port`, the
// port as the host gave it, followed by " at ADDRESS" when one was chosen,
// "%s: listen() failed"). The socket, or -1 with the reason written.
int open_listener(const char *address, uint16_t port, int shown_port, const char *who);
// True for a port a service may listen on: 0 (the kernel picks a free one,
// which listening_port then tells) to 65535.
bool valid_listen_port(int port);
// The local port a listening socket is bound to, or -1.
int listening_port(int fd);

// Accepts a connection that is pending on a listening socket, without
// waiting, with TCP_NODELAY set; -1 when there is none or accept failed, with
// *pause set after a failure that leaves the socket ready (out of
// descriptors), so that the caller pauses before it tries again. With
// `peer`, the peer's address is written there from the accept itself.
struct peer_address;
int accept_ready(int listen_fd, bool *pause, peer_address *peer = nullptr);

// Waits at most poll_ms for a connection on a listening socket and accepts
// it, with TCP_NODELAY set. -1 when none came. After a failure that leaves
// the socket ready (out of descriptors, a failed wait) it pauses one poll,
// so a listener's loop never spins.
int accept_connection(int listen_fd, int poll_ms);

// Connections a service holds at once by default: sized for an event loop,
// where a connection that waits for its peer costs its record (a few hundred
// bytes), its socket's buffers and one descriptor, and no thread.
constexpr int kServiceConnections = 16384;

// Raises the process's soft limit on open descriptors (RLIMIT_NOFILE) so
// that `connections` more fit beside those open now and a spare share for
// everything else the process opens (listening sockets, epoll instances,
// imported devices, the host's own files): as far as the hard limit allows,
// never lowering it, and never past what is asked. Returns how many
// connections the limit in force leaves room for, more or fewer than asked
// (at least 1). A service holds no more than that, so that when it is full
// it makes room itself rather than failing its accepts for descriptors.
int raise_descriptor_limit(int connections);

// One listening socket and the thread that accepts on it (the gateway's; the
// sharing server's workers and the relay's loop accept on their own). The
// owner keeps one in its state and calls start and take under its own lock,
// finish after releasing it.
struct listener {
    // The socket while the listener runs, -1 once a stop has taken it. The
    // thread serves only the socket it was started with and ends once this
    // no longer names it, even when a new start has put another here.
    std::atomic<int> fd{-1};
    pthread_t thread{};
};

// The body of a listener's thread, given the argument listener_spawn passed
// to it: accepts on the socket it was started with for as long as the
// listener holds that socket, and hands every connection to OnAccept, the
// connection's owner from then on. OnAccept is a function object type, so
// the hand-over is a direct call (no indirect call for the sanitizers to
// check against a host that cannot link their C++ runtime).
struct listen_args {
    listener *owner;
    int fd;
};
listen_args listen_args_take(void *arg);
template <typename OnAccept>
void *listen_thread_fn(void *arg) {
    const listen_args a = listen_args_take(arg);
    while (a.owner->fd.load() == a.fd) {
        int c = accept_connection(a.fd, kListenPollMs);
        if (c >= 0) OnAccept{}(c);
    }
    return nullptr;
}

// Opens the socket (as open_listener) and starts `thread_fn` on it. 0, or -1
// with the reason written (`spawn_failure` when the thread cannot start).
int listener_spawn(listener *l, const char *address, uint16_t port, int shown_port, const char *who,
                   const char *spawn_failure, void *(*thread_fn)(void *));

// Starts a listener whose thread hands each accepted connection to OnAccept.
template <typename OnAccept>
int listener_start(listener *l, const char *address, uint16_t port, int shown_port, const char *who,
                   const char *spawn_failure) {
    return listener_spawn(l, address, port, shown_port, who, spawn_failure,
                          listen_thread_fn<OnAccept>);
}

// What a stop leaves to do once the owner's lock is released.
struct listener_stop {
    pthread_t thread{};
    int fd = -1;
};
// Marks the listener stopped and shuts its socket down, which wakes the
// thread's wait at once. The socket stays open until the thread has ended,
// so the thread never polls a number that names another socket meanwhile.
listener_stop listener_take(listener *l);
// Joins the thread, then closes the socket. Nothing for an empty stop.
void listener_finish(const listener_stop &stop);

// ---- threads (library.cpp) ----

// Starts a detached thread, with a stack of `stack_size` bytes unless it is
// 0. false when it cannot be started.
bool spawn_detached(void *(*fn)(void *), void *arg, size_t stack_size = 0);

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

// ---- argument checks (library.cpp) ----

// True for a TCP port that a host can name: 1 to 65535. Port 0 is refused
// too, since nothing would tell the host which port it got.
bool valid_port(int port);

// ---- passwords (auth.cpp) ----

// The longest password taken, in bytes. A longer one is refused with an
// error wherever it enters, never cut: a cut password would make the
// library's own server and client disagree.
constexpr size_t kMaxPasswordLength = 127;
// A password digest as usbip_hash_password writes it: 64 hex characters and
// the NUL.
constexpr size_t kPasswordDigestSize = 65;

// True when `password` (null: none) is longer than kMaxPasswordLength; then
// writes "%s: password longer than 127 characters" with `who`. Reads at most
// one byte past the limit.
bool password_too_long(const char *password, const char *who);

// The server side of the handshake with the password's digest instead of its
// text (null or empty: no password), so that a server keeps no text.
// usbip_auth_handshake_server is this after hashing its argument.
int auth_handshake_server_digest(usbip_conn *conn, const char *digest);

// The server side's pieces, for a caller that does its own I/O (the
// server's event-driven connections): the opening (the 4-byte flag and the
// 32-byte challenge) for `digest`, 0 or -1 with the reason written; the size
// of the client's answer (the response digest, or a placeholder word without
// a password); and the verdict on an answer: 0 accepted, 1 refused ("Client
// password authentication failed"), -1 failure with the reason written (the
// connection is then closed without a result). The verdict only judges: a
// caller that limits guessing takes the guess turn around it. The result
// word carries the verdict.
constexpr size_t kAuthOpeningSize = 36;
int auth_server_opening(const char *digest, unsigned char *opening);
size_t auth_answer_size(const char *digest);
int auth_server_verdict(const unsigned char *opening, const char *digest,
                        const unsigned char *answer);

// Overwrites n bytes in a way the compiler keeps.
void wipe(void *p, size_t n);
// Wipes secret material (a password digest, a response) when it leaves scope.
struct wipe_on_exit {
    void *p;
    size_t n;
    ~wipe_on_exit() { wipe(p, n); }
};

// ---- randomness (library.cpp) ----

// Cryptographically strong bytes from the kernel (getrandom); 0 or -1.
int random_bytes(void *buf, size_t len);

// ---- texts (library.cpp) ----

// Copies src into a field of `width` bytes, cut to width-1 characters, NUL
// terminated. A null src gives the empty text.
void copy_text(char *dst, size_t width, const char *src);

// ---- JSON (json.cpp) ----

// Writes s as the inside of a JSON string (no quotes) into out, at most
// size-1 characters and a NUL (nothing when size is 0). Quotation mark,
// backslash and control characters are escaped; invalid UTF-8 bytes become
// \ufffd each. Returns the full escaped length.
size_t json_escape(const char *s, char *out, size_t size);

// Longest device object: every byte of every text escaped as \uXXXX, plus the
// fixed parts. Scratch and single-device buffers are sized from it so that a
// device object is never cut.
constexpr size_t kDeviceJsonMax = 4096;

// The one JSON array builder: "[", items separated by ",", "]". Stops adding
// items once 65,504 bytes are in use, leaves out an item that would not fit
// whole, and never writes past the buffer, so the result is always valid.
struct json_array {
    char *buf;
    size_t cap;
    size_t len;
    int items;
    bool full;
};
void json_array_begin(json_array *a, char *buf, size_t cap);
// Appends one item's text (with its separator). Returns false once the array
// takes no more items (a->items counts those appended).
bool json_array_add(json_array *a, const char *item);
const char *json_array_end(json_array *a);

// Renders `count` device records into a JSON array in buf (cap bytes).
const char *json_device_array(char *buf, size_t cap, const usbip_device *devs, int count);

// ---- per-thread buffers (library.cpp) ----

// Per-thread result buffers are allocated on a thread's first use, zeroed, and
// freed when the thread ends; connection threads never pay for them.
// Returns null only when memory is exhausted.
char *thread_buffer(std::unique_ptr<char[]> &slot, size_t size);

constexpr size_t kJsonBufSize = 65536;
constexpr size_t kJsonArrayStop = 65504;

// ---- enumeration (enum.cpp) ----

// Rows of the local device table.
constexpr int kMaxLocalDevices = 64;

// The class, subclass and protocol of each interface of a local record's
// active configuration (its first alternate setting), in interface order. The
// public record has no room for them, so every table of local rows keeps one
// of these beside each row and copies it with the row. count is 0 when the
// configuration could not be read.
constexpr int kMaxInterfaces = 32;  // libusb refuses configurations with more
struct device_interfaces {
    uint8_t count;
    uint8_t cls[kMaxInterfaces][3];
};

// Looks a bus id up in the local table and copies the row, and its interfaces
// when `ifaces` is not null, while holding the enumeration lock. 0 when
// found, -1 when not.
int enum_copy_by_busid(const char *busid, usbip_device *out, device_interfaces *ifaces = nullptr);

// The bus id of a libusb device as the local table names it, cut to size-1.
void enum_busid_of(libusb_device *dev, char *out, size_t size);
// The libusb context of the enumeration; null before usbip_enum_init and
// after usbip_enum_cleanup.
libusb_context *enum_usb_context();
// Sets what runs at the start of usbip_enum_cleanup, before the libusb context
// ends: the owner of open device handles (the server's imports) registers how
// to let them go, so that enumeration never names the modules above it. One
// hook; null removes it.
void enum_set_cleanup_hook(void (*hook)());
// The device that the bus id names now, with a reference taken for the
// caller (libusb_unref_device), or null.
libusb_device *enum_find_usb_device(const char *busid);

// Class names that local and decoded records share; null for any other code.
const char *common_class_name(int cls);
// Device names by class code for local records, and for decoded records of
// class 0, which are named by their first interface as local ones are.
const char *local_class_name(int cls);

// ---- limits set by name (library.cpp) ----

// One setting of a service's limits: its name, its default and its range.
struct named_limit {
    const char *name;
    int fallback;  // the default, which a value of 0 or less restores
    int low, high;
    std::atomic<int> value;
};
// Sets the limit called `name` among `count` in `limits`: 0, or -1 with "No
// WHO limit is called ..." or "The WHO limit NAME is at most/at least ..."
// and nothing changed. `who` is "server" or "relay".
int named_limit_set(named_limit *limits, size_t count, const char *who, const char *name,
                    int value);

// ---- peer addresses and counts per address (peers.cpp) ----

// A peer's address as the per-address limits see it: an IPv4 address, or the
// /64 of an IPv6 address (one party usually holds a whole /64). An IPv4
// address mapped into IPv6 counts as the IPv4 address.
constexpr size_t kPeerShownSize = 46 + 4;  // INET6_ADDRSTRLEN and "/64"
struct peer_address {
    unsigned char key[9] = {};
    unsigned char key_len = 0;  // 0: not an internet peer (a host's socket pair)
    char shown[kPeerShownSize] = "";
};
// The address of the socket's peer; false (and key_len 0) for a peer that is
// not an internet address, which no per-address limit applies to.
bool peer_address_of(int fd, peer_address *out);
// From an address as accept or getpeername gives it.
bool peer_address_from(const struct sockaddr *sa, size_t len, peer_address *out);

// How many of something (connections, registrations, waiting pairings) each
// address holds now, each within a maximum. Thread-safe; a table may be a
// static object (it is never destroyed while used).
struct address_counts;
address_counts *address_counts_new();
// Takes one for the address: false when it already holds `max` (or no memory
// is left to count it). A peer without an address is always let in.
bool address_counts_take(address_counts *t, const peer_address &a, int max);
// Gives back one taken for the address.
void address_counts_give(address_counts *t, const peer_address &a);
// How many the address holds now.
int address_counts_held(address_counts *t, const peer_address &a);

// ---- guess buckets (guess_buckets.cpp) ----

// What failed guesses (wrong passwords, unknown pairing codes) cost their
// source address: a token bucket of `burst` failures, refilled by one each
// `refill_ms`; beyond it the address's attempts take turns spaced by a wait
// that starts at refill_ms and doubles with each turn up to `max_wait_ms`.
// A limited address is forgiven once it has let as long pass after its last
// turn as its whole bucket takes to refill. An IPv4 address also draws from
// its /24's bucket (four times the burst, refilled four times as fast). On
// top, at most `budget_per_s` guesses a second for the whole table; beyond
// it the addresses with the most recent guesses wait first. A table of at
// most 4,096 records; an address that finds no room is not limited by its
// bucket, only by the budget. Thread-safe.
constexpr int kGuessBudgetPerS = 64;  // the services' default budget
struct guess_buckets;
guess_buckets *guess_buckets_new(int burst, int refill_ms, int max_wait_ms, int budget_per_s);
// The services' tables live as long as the process; tests free theirs.
void guess_buckets_free(guess_buckets *t);
// New settings, for every address from now on.
void guess_buckets_set(guess_buckets *t, int burst, int refill_ms, int max_wait_ms);
void guess_buckets_set_budget(guess_buckets *t, int per_s);

// One attempt's turn.
struct guess_turn {
    bool granted = true;        // false: the turn would come too late; not answered
    bool tracked = false;       // the peer's address is in the table
    bool by_token = false;      // taken from the address's bucket
    bool net_tracked = false;   // its /24 is in the table
    bool net_by_token = false;  // taken from the /24's bucket
    int64_t turn_ms = 0;        // when the attempt may be answered (now_ms() time)
    peer_address peer;
};
enum class guess_verdict { right, wrong, none };
// Reserves a turn for an attempt from `peer` that is answered no later than
// latest_ms: at once within its buckets and the budget, else at the later of
// its address's and its /24's next turns and its place in the budget (not
// granted when that comes after latest_ms). An attempt that does not `cost`
// (one known to be no guess, such as a known code) takes nothing from the
// buckets and goes at once when neither its address nor its /24 has
// guessed; otherwise it takes its turn and place like any other, so that
// parallel attempts cannot tell a hit by its speed. `now` is for tests.
guess_turn guess_buckets_reserve(guess_buckets *t, const peer_address &peer, int64_t latest_ms,
                                 bool costs, int64_t now = now_ms());
// Records what a granted attempt turned out to be: a wrong one counts as a
// failure; a right one (or none) gives its tokens back, and a right one ends
// the limit.
void guess_buckets_settle(guess_buckets *t, const guess_turn &g, guess_verdict verdict,
                          int64_t now = now_ms());
// Forgets every address and every place taken.
void guess_buckets_clear(guess_buckets *t);
// The addresses and /24s that failed or were refused, as a JSON array in
// buf: each {"address", "failures", "delayed", "refused", "limited",
// "since"}; a /24 shows as "A.B.C.0/24".
const char *guess_buckets_list(guess_buckets *t, char *buf, size_t cap);
