/*
 * Runs a password-checked query over plain blocking sockets, with its own server, client and
 * pairing relay. Pool threads accept on one listening socket and answer through serve, while
 * converse plays the client's half. A registered server also has a control thread, which dials the
 * relay for each DISPATCH line and runs the same serve over that connection. The relay is a single
 * epoll thread that matches CONNECT to ATTACH by ticket and then copies bytes both ways.
 * floor_start must come before floor_register, since serve needs the digest and reply it stores.
 */
#include "floor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_map>

#include "sockets.h"

namespace {

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a peer that has gone into
// a false return instead of a SIGPIPE that would end the process.
bool send_exact(int fd, const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    while (n > 0) {
        ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Blocks until n bytes are in. An end of stream part-way also gives false, with the bytes so far
// already stored in p.
bool recv_exact(int fd, void *p, size_t n) {
    auto *b = static_cast<unsigned char *>(p);
    while (n > 0) {
        ssize_t r = recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// `out` needs 65 bytes: two lowercase digits per digest byte, high half first (0xa7 becomes "a7"),
// and the terminator.
void hex_digest(const char *password, char *out) {
    unsigned char d[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(password), strlen(password), d, 0);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = hex[d[i] >> 4];
        out[2 * i + 1] = hex[d[i] & 15];
    }
    out[64] = '\0';
}

// SHA-256 over the challenge and the hex digest: the response.
void response(const unsigned char *challenge, const char *hex, unsigned char *out) {
    // 32 raw challenge bytes and the 64 hex characters, without their terminator, make the 96.
    unsigned char joined[96];
    memcpy(joined, challenge, 32);
    memcpy(joined + 32, hex, 64);
    mbedtls_sha256_ret(joined, sizeof joined, out, 0);
}

// The server's half of the conversation, shared by the pool threads and the control thread. It
// leaves fd open on every path; the caller closes it, and that close is what tells converse that
// the reply is complete.
void serve(floor_server &f, int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned char opening[36] = {0, 0, 0, 1};
    if (getrandom(opening + 4, 32, 0) != 32 || !send_exact(fd, opening, sizeof opening)) return;
    unsigned char answer[32], expected[32];
    if (!recv_exact(fd, answer, sizeof answer)) return;
    response(opening + 4, f.digest, expected);
    // A wrong answer is still reported, as a final byte of 1, before the conversation ends;
    // converse tests that byte.
    const unsigned char ok = memcmp(answer, expected, 32) == 0 ? 0 : 1;
    const unsigned char word[4] = {0, 0, 0, ok};
    if (!send_exact(fd, word, sizeof word) || ok != 0) return;
    // The request is read but not examined, as there is one reply to give. It has to be taken off
    // the socket: closing with unread bytes makes TCP send a reset, which can cost the client the
    // end of the reply.
    unsigned char request[8];
    if (!recv_exact(fd, request, sizeof request)) return;
    (void)send_exact(fd, f.reply.data(), f.reply.size());
}

bool send_text(int fd, const std::string &text) { return send_exact(fd, text.data(), text.size()); }

// Takes the bytes of one line, up to its '\n', and none after it (they are
// the next reader's) into `line`: 1 when it is whole, 0 when more is to
// come, -1 at the end of the stream.
int take_line(int fd, std::string &line) {
    char chunk[512];
    // Peeking finds the newline before anything is consumed, so bytes after it stay in the socket.
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_PEEK);
    if (n <= 0) return -1;
    const void *nl = memchr(chunk, '\n', static_cast<size_t>(n));
    // When "ATTACH F1\n" arrives together with the 36-byte opening that serve sends next, used is
    // 10 and the opening is left for the bridge to forward.
    const size_t used = nl ? static_cast<size_t>(static_cast<const char *>(nl) - chunk) + 1
                           : static_cast<size_t>(n);
    // Does not wait, since the peek has already seen these bytes.
    if (!recv_exact(fd, chunk, used)) return -1;
    line.append(chunk, used);
    return nl ? 1 : 0;
}

// A whole line, waiting for it; "" at the end of the stream.
std::string read_line_blocking(int fd) {
    std::string line;
    for (;;) {
        const int r = take_line(fd, line);
        if (r < 0) return "";
        if (r > 0) return line;
    }
}

// The client's part from the opening on: the response, the request, the
// reply read in large receives until the server closes.
bool converse(int fd, const char *hex, size_t reply_size) {
    // The request goes out only after a zero status byte. The reply carries no length that is
    // looked at here: the server's close ends it, and success means that exactly reply_size bytes
    // came, whatever they hold.
    unsigned char opening[36], answer[32], word[4];
    const unsigned char request[8] = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
    if (!recv_exact(fd, opening, sizeof opening)) return false;
    response(opening + 4, hex, answer);
    if (!send_exact(fd, answer, sizeof answer) || !recv_exact(fd, word, sizeof word) ||
        word[3] != 0 || !send_exact(fd, request, sizeof request))
        return false;
    unsigned char buf[65536];
    size_t got = 0;
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got == reply_size;
}

// Caches the digest per thread, so that repeated queries with one password hash it once. The
// pointer is good until the same thread asks for another password.
const char *hex_of(const char *password) {
    thread_local char hex[65];
    thread_local std::string hashed_for;
    // The second test covers a first call with an empty password, which would otherwise match the
    // empty hashed_for and return an unfilled digest.
    if (hashed_for != password || hex[0] == '\0') {
        hex_digest(password, hex);
        hashed_for = password;
    }
    return hex;
}

// Reads the relay's lines on the control connection and serves each
// dispatch on this thread.
void *control_thread(void *arg) {
    auto &f = *static_cast<floor_server *>(arg);
    for (;;) {
        const std::string line = read_line_blocking(f.control_fd);
        if (line.empty()) return nullptr;
        if (line.rfind("DISPATCH ", 0) != 0) continue;
        // Cuts off the 9-character prefix and the newline: "DISPATCH F12\n" has 13 characters, so
        // 3 are kept, "F12".
        const std::string ticket = line.substr(9, line.size() - 10);
        const int fd = connect_loopback(f.relay_port);
        if (fd < 0) continue;
        // The next DISPATCH line waits in the control socket until this conversation is over.
        if (send_text(fd, "ATTACH " + ticket + "\n")) serve(f, fd);
        close(fd);
    }
}

// ---- the relay ----

enum class relay_role { line, control, waiting, bridged };

// A connection starts as `line`, gathering its first line in pieces, and that line makes it
// control, waiting or bridged. peer stays -1 until it is bridged; from then on the two sides name
// each other.
struct relay_side {
    relay_role role = relay_role::line;
    int peer = -1;
    std::string line;
};

// Local to the relay's thread, so it needs no lock. The keys of `sides` are the open connections,
// and relay_drop is where they are closed.
struct relay_state {
    int epoll_fd = -1;
    std::unordered_map<int, relay_side> sides;
    std::unordered_map<std::string, int> waiting;  // ticket -> client
    int control = -1;
    unsigned tickets = 0;
    std::vector<unsigned char> buf = std::vector<unsigned char>(65536);
};

void relay_watch(relay_state &r, int fd, int op, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    (void)epoll_ctl(r.epoll_fd, op, fd, &ev);
}

void relay_drop(relay_state &r, int fd) {
    auto it = r.sides.find(fd);
    if (it == r.sides.end()) return;
    const int peer = it->second.peer;
    // Without this, a later ATTACH could find the ticket and be paired with a closed descriptor,
    // or with a new connection that was given the same number.
    if (it->second.role == relay_role::waiting) {
        for (auto w = r.waiting.begin(); w != r.waiting.end(); ++w) {
            if (w->second == fd) {
                r.waiting.erase(w);
                break;
            }
        }
    }
    if (fd == r.control) r.control = -1;
    // Erasing before following peer ends the recursion: the peer's own call comes back to this fd,
    // finds no entry and returns. This is also why peer was copied out first.
    r.sides.erase(it);
    close(fd);
    if (peer >= 0) relay_drop(r, peer);
}

// A first line is whole: a registration, a client's CONNECT or a server's
// ATTACH.
void relay_on_line(relay_state &r, int fd, relay_side &side) {
    const std::string line = side.line;
    if (line.rfind("REGISTER", 0) == 0) {
        // One control connection is in use at a time, the latest to register. A CONNECT is
        // dispatched to it whatever code the line carries.
        side.role = relay_role::control;
        r.control = fd;
        (void)send_text(fd, "CODE FLOOR1\n");
    } else if (line.rfind("CONNECT ", 0) == 0 && r.control >= 0) {
        // Built with a formatted write: g++ 12 -O3 takes "F" + to_string()
        // for an overlapping copy (-Wrestrict).
        char ticket_text[16];
        snprintf(ticket_text, sizeof ticket_text, "F%u", ++r.tickets);
        const std::string ticket = ticket_text;
        side.role = relay_role::waiting;
        r.waiting[ticket] = fd;
        // Whatever the client sends next is the bridge's.
        relay_watch(r, fd, EPOLL_CTL_MOD, 0);
        (void)send_text(r.control, "DISPATCH " + ticket + "\n");
    } else if (line.rfind("ATTACH ", 0) == 0) {
        // The same cut as for DISPATCH, with a 7-character prefix: "ATTACH F12\n" gives "F12". A
        // ticket that is unknown or already used closes the connection.
        auto w = r.waiting.find(line.substr(7, line.size() - 8));
        if (w == r.waiting.end()) {
            relay_drop(r, fd);
            return;
        }
        const int client = w->second;
        r.waiting.erase(w);
        (void)send_text(client, "OK\n");
        // The client's OK is written before either side is bridged, so the server's opening,
        // forwarded later by this same thread, cannot overtake it.
        side.role = relay_role::bridged;
        side.peer = client;
        // The entry exists, because relay_drop removes a waiting client's ticket along with its
        // side. `side` stays valid too: unordered_map keeps references to its elements even when
        // it rehashes.
        relay_side &c = r.sides[client];
        c.role = relay_role::bridged;
        c.peer = fd;
        // Epoll is level-triggered here, so bytes the client sent while it was waiting are
        // reported as soon as EPOLLIN is back.
        relay_watch(r, client, EPOLL_CTL_MOD, EPOLLIN);
    } else {
        relay_drop(r, fd);
    }
}

void relay_on_readable(relay_state &r, int fd) {
    auto it = r.sides.find(fd);
    // An earlier event of the same batch may have dropped this connection as the peer of another.
    if (it == r.sides.end()) return;
    relay_side &side = it->second;
    switch (side.role) {
        case relay_role::line: {
            const int got = take_line(fd, side.line);
            // A drop destroys `side`, so nothing may use it afterwards; the two tests on got
            // exclude each other.
            if (got < 0) relay_drop(r, fd);
            if (got > 0) relay_on_line(r, fd, side);
            break;
        }
        case relay_role::control: {
            // Heartbeats are answered; nothing else comes.
            std::string line;
            // On failure `line` is still empty, so the heartbeat test below fails and nothing is
            // sent to the closed descriptor.
            if (take_line(fd, line) < 0) relay_drop(r, fd);
            if (line.rfind("HEARTBEAT", 0) == 0) (void)send_text(fd, "OK\n");
            break;
        }
        case relay_role::waiting: relay_drop(r, fd); break;  // hung up
        case relay_role::bridged: {
            // Each piece is sent on in full before the next event is handled, which lets all
            // bridges share one buffer. An end or error on either side takes both down.
            const ssize_t n = recv(fd, r.buf.data(), r.buf.size(), 0);
            if (n <= 0 || !send_exact(side.peer, r.buf.data(), static_cast<size_t>(n)))
                relay_drop(r, fd);
            break;
        }
    }
}

// Runs until wake_fd becomes readable. It closes the connections and the epoll descriptor itself,
// and leaves listen_fd and wake_fd to floor_relay_stop.
void *relay_thread(void *arg) {
    auto &relay = *static_cast<floor_relay *>(arg);
    relay_state r;
    r.epoll_fd = relay.wake_fd >= 0 ? epoll_create1(EPOLL_CLOEXEC) : -1;
    if (r.epoll_fd < 0) return nullptr;
    relay_watch(r, relay.listen_fd, EPOLL_CTL_ADD, EPOLLIN);
    relay_watch(r, relay.wake_fd, EPOLL_CTL_ADD, EPOLLIN);
    for (;;) {
        epoll_event events[64];
        const int n = epoll_wait(r.epoll_fd, events, 64, -1);
        for (int i = 0; i < n; i++) {
            const int fd = events[i].data.fd;
            if (fd == relay.wake_fd) {
                while (!r.sides.empty()) relay_drop(r, r.sides.begin()->first);
                close(r.epoll_fd);
                return nullptr;
            }
            if (fd != relay.listen_fd) {
                relay_on_readable(r, fd);
                continue;
            }
            // Takes every pending connection until accept4 fails. This relies on floor_relay_start
            // having made the listener non-blocking; otherwise the last accept4 would hold up all
            // the bridges.
            for (;;) {
                const int c = accept4(relay.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                r.sides[c] = relay_side{};
                relay_watch(r, c, EPOLL_CTL_ADD, EPOLLIN);
            }
        }
    }
}

// The port is left at 0 in the address, so the kernel picks a free one and getsockname reads it
// back.
int listen_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

void *floor_thread(void *arg) {
    auto &f = *static_cast<floor_server *>(arg);
    for (;;) {
        int fd = accept(f.listen_fd, nullptr, nullptr);
        // floor_stop's shutdown makes accept fail; the flag tells that from a passing error, after
        // which the thread tries again.
        if (fd < 0) {
            if (f.stopping.load()) return nullptr;
            continue;
        }
        serve(f, fd);
        close(fd);
    }
}

}  // namespace

bool floor_start(floor_server &f, int threads, const std::vector<unsigned char> &reply,
                 const char *password) {
    // The reply, digest and flag are set before any thread exists, since the threads read them
    // without a lock.
    f.reply = reply;
    hex_digest(password, f.digest);
    f.stopping = false;
    f.listen_fd = listen_loopback(&f.port);
    if (f.listen_fd < 0) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Enough for serve, which has only small arrays on its stack. converse, with its 64 KiB
    // buffer, would not fit and runs on the caller's thread.
    pthread_attr_setstacksize(&attr, 64 * 1024);
    for (int i = 0; i < threads; i++) {
        pthread_t t;
        if (pthread_create(&t, &attr, floor_thread, &f) != 0) break;
        f.threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    // On false, the threads that did start are still running and listed in f.threads, where
    // floor_stop can join them.
    return static_cast<int>(f.threads.size()) == threads;
}

void floor_stop(floor_server &f) {
    if (f.registered) {
        // Wakes the control thread's read; a dispatch it serves ends first.
        shutdown(f.control_fd, SHUT_RDWR);
        pthread_join(f.control_thread, nullptr);
        close(f.control_fd);
        f.control_fd = -1;
        f.registered = false;
    }
    // Set before the shutdown, so that a thread woken from accept already sees it.
    f.stopping = true;
    // Wakes every thread blocked in accept.
    shutdown(f.listen_fd, SHUT_RDWR);
    for (pthread_t t : f.threads) pthread_join(t, nullptr);
    f.threads.clear();
    // Closed only after the joins, so no thread can accept on a descriptor number that has been
    // given out again.
    close(f.listen_fd);
    f.listen_fd = -1;
}

bool floor_query(int port, const char *password, size_t reply_size, const char *source) {
    const char *hex = hex_of(password);
    const int fd = connect_loopback_from(port, source);
    if (fd < 0) return false;
    const bool ok = converse(fd, hex, reply_size);
    close(fd);
    return ok;
}

std::string floor_register(floor_server &f, int relay_port) {
    f.relay_port = relay_port;
    f.control_fd = connect_loopback(relay_port);
    if (f.control_fd < 0) return "";
    const std::string reply =
        send_text(f.control_fd, "REGISTER \n") ? read_line_blocking(f.control_fd) : "";
    if (reply.rfind("CODE ", 0) != 0 ||
        pthread_create(&f.control_thread, nullptr, control_thread, &f) != 0) {
        // `registered` stays false here, so floor_stop will not join a thread that was not
        // started.
        close(f.control_fd);
        f.control_fd = -1;
        return "";
    }
    f.registered = true;
    // Drops "CODE " and the newline: "CODE FLOOR1\n" has 12 characters, of which the 6 of "FLOOR1"
    // remain.
    return reply.substr(5, reply.size() - 6);
}

bool floor_query_by_code(int relay_port, const std::string &code, const char *password,
                         size_t reply_size) {
    const char *hex = hex_of(password);
    const int fd = connect_loopback(relay_port);
    if (fd < 0) return false;
    char ok[3];
    // Reads exactly the three bytes of the OK, because the server's opening may follow at once and
    // belongs to converse.
    const bool paired = send_text(fd, "CONNECT " + code + "\n") && recv_exact(fd, ok, sizeof ok) &&
                        memcmp(ok, "OK\n", 3) == 0;
    const bool done = paired && converse(fd, hex, reply_size);
    close(fd);
    return done;
}

bool floor_relay_start(floor_relay &r) {
    r.listen_fd = listen_loopback(&r.port);
    r.wake_fd = eventfd(0, EFD_CLOEXEC);
    // A descriptor that did open is kept in r, and floor_relay_stop closes it even though no
    // thread ran.
    if (r.listen_fd < 0 || r.wake_fd < 0) return false;
    (void)fcntl(r.listen_fd, F_SETFL, O_NONBLOCK);
    r.running = pthread_create(&r.thread, nullptr, relay_thread, &r) == 0;
    return r.running;
}

void floor_relay_stop(floor_relay &r) {
    if (r.running) {
        // An eventfd takes writes of eight bytes, hence the 64-bit value; any non-zero count wakes
        // epoll_wait.
        const uint64_t one = 1;
        (void)!write(r.wake_fd, &one, sizeof one);
        pthread_join(r.thread, nullptr);
        r.running = false;
    }
    // Follows the join because the thread uses both descriptors. Setting them to -1 makes a second
    // stop do nothing.
    for (int *fd : {&r.listen_fd, &r.wake_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}
