// The core's commons, shared by every module of the library: time, socket
// waits, threads, argument checks, texts, randomness, wiping, per-thread
// buffers and limits set by name. Each module of the core has a header of
// its own beside it (listener.h, transport.h, tls.h, auth.h, json.h,
// enum.h, peers.h, guess_buckets.h, protocol.h, urb_protocol.h). Nothing
// here is exported: the build hides every symbol that is not marked
// USBIP_API.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "usbip.h"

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

// ---- threads (library.cpp) ----

// Starts a detached thread, with a stack of `stack_size` bytes unless it is
// 0. false when it cannot be started.
bool spawn_detached(void *(*fn)(void *), void *arg, size_t stack_size = 0);

// ---- argument checks (library.cpp) ----

// True for a TCP port that a host can name: 1 to 65535. Port 0 is refused
// too, since nothing would tell the host which port it got.
bool valid_port(int port);

// ---- wiping (auth.cpp) ----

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

// ---- per-thread buffers (library.cpp) ----

// Per-thread result buffers are allocated on a thread's first use, zeroed, and
// freed when the thread ends; connection threads never pay for them.
// Returns null only when memory is exhausted.
char *thread_buffer(std::unique_ptr<char[]> &slot, size_t size);

constexpr size_t kJsonBufSize = 65536;
constexpr size_t kJsonArrayStop = 65504;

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
