// Bridges: the bytes of a paired client and server, moved by the loop with
// splice() through a pipe per direction, so they never pass through the
// relay's memory. Both sockets are watched edge-triggered; each side keeps
// what it may do (read, write) until a call would block, and each direction
// drains until its source would block or its destination is full. A
// direction whose destination is full keeps its bytes in its pipe and reads
// no more until they are gone; the other direction goes on meanwhile.
//
// A pipe is held only while bytes are in it: an idle bridge holds none, and
// emptied pipes go back to a few kept by the loop while any bridge lives. Where no pipe can be had
// or splice refuses, the direction copies through the loop's buffer instead.
// Either side's end of stream or error ends the bridge, as does a relay stop
// or a time without a byte either way (the client side's idle wait, started
// anew whenever bytes move).
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "internal.h"
#include "relay_internal.h"

namespace {

// What one splice asks for, and the pipe size asked for (the kernel may give
// less; a pipe holds what it holds).
constexpr size_t kSpliceBytes = 1 << 20;
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kCopyBytes = 256 * 1024;
// Moves per direction in one turn, so that one busy bridge does not keep the
// loop from the other connections; a bridge with work left has another turn
// in the next pass.
constexpr int kMovesPerTurn = 8;
constexpr uint32_t kBridgeEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr int kSpareLimit = static_cast<int>(sizeof(relay_loop::spare) / sizeof(relay_pipe));

bool take_pipe(relay_loop *L, relay_pipe *p) {
    if (L->spare_count > 0) {
        *p = L->spare[--L->spare_count];
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // A larger pipe moves more per call; without it the default is fine.
    (void)fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    p->r = fds[0];
    p->w = fds[1];
    return true;
}

void give_pipe(relay_loop *L, relay_pipe *p) {
    if (L->spare_count < kSpareLimit) {
        L->spare[L->spare_count++] = *p;
    } else {
        close(p->r);
        close(p->w);
    }
    *p = relay_pipe{};
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// What one move did.
enum class moved { some, blocked, ended };

// Copies through the loop's buffer: looks at what has arrived, sends what the
// destination takes, and only then takes that much from the source, so no
// byte waits in the relay's memory.
moved copy_once(relay_loop *L, relay_conn *src, relay_conn *dst) {
    if (!L->copy_buf) L->copy_buf = new (std::nothrow) char[kCopyBytes];
    if (!L->copy_buf) return moved::ended;
    ssize_t n = recv(src->fd, L->copy_buf, kCopyBytes, MSG_PEEK);
    if (n == 0) return moved::ended;
    if (n < 0) {
        if (errno == EINTR) return moved::some;
        if (!would_block()) return moved::ended;
        src->readable = false;
        return moved::blocked;
    }
    ssize_t m = send(dst->fd, L->copy_buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (m < 0) {
        if (errno == EINTR) return moved::some;
        if (!would_block()) return moved::ended;
        dst->writable = false;
        return moved::blocked;
    }
    for (ssize_t taken = 0; taken < m;) {
        ssize_t k = recv(src->fd, L->copy_buf, static_cast<size_t>(m - taken), 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return moved::ended;
        taken += k;
    }
    return moved::some;
}

// One move of a direction: fills its empty pipe from the source, or empties
// its pipe into the destination.
moved move_once(relay_loop *L, relay_conn *src, relay_conn *dst) {
    if (src->in_pipe == 0) {
        if (!src->readable || !dst->writable) return moved::blocked;
        if (src->copying) return copy_once(L, src, dst);
        if (src->pipe.r < 0 && !take_pipe(L, &src->pipe)) return copy_once(L, src, dst);
        ssize_t n = splice(src->fd, nullptr, src->pipe.w, nullptr, kSpliceBytes,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) return moved::ended;
        if (n < 0) {
            if (errno == EINTR) return moved::some;
            if (would_block()) {
                src->readable = false;
                return moved::blocked;
            }
            if (errno != EINVAL) return moved::ended;
            src->copying = true;  // splice is not for this socket
            return moved::some;
        }
        src->in_pipe = static_cast<size_t>(n);
    }
    if (!dst->writable) return moved::blocked;
    ssize_t m = splice(src->pipe.r, nullptr, dst->fd, nullptr, src->in_pipe,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m < 0) {
        if (errno == EINTR) return moved::some;
        if (!would_block()) return moved::ended;
        dst->writable = false;
        return moved::blocked;
    }
    src->in_pipe -= static_cast<size_t>(m);
    return moved::some;
}

// One turn of a direction. False when the bridge must end; *more when the
// turn ended with work left, *active when it moved anything.
bool direction_turn(relay_loop *L, relay_conn *src, relay_conn *dst, bool *more, bool *active) {
    moved last = moved::some;
    int moves = 0;
    for (; moves < kMovesPerTurn && last == moved::some; moves++) last = move_once(L, src, dst);
    if (last == moved::ended) return false;
    if (moves > 1 || last == moved::some) *active = true;
    if (src->in_pipe == 0 && src->pipe.r >= 0) give_pipe(L, &src->pipe);
    if (last == moved::some) *more = true;
    return true;
}

void bridge_turn(relay_loop *L, relay_conn *c) {
    relay_conn *peer = c->peer;
    bool more = false, active = false;
    if (!direction_turn(L, c, peer, &more, &active) ||
        !direction_turn(L, peer, c, &more, &active)) {
        bridge_end(L, c);
        return;
    }
    if (active) wait_restart(L, c->queue ? c : peer);
    if (more && !c->ready_on) {
        list_push(L->ready, c, &relay_conn::ready);
        c->ready_on = &L->ready;
    }
}

}  // namespace

void bridge_start(relay_loop *L, relay_conn *client, relay_conn *server) {
    for (relay_conn *c : {client, server}) {
        wait_stop(L, c);
        c->state = conn_state::bridged;
        c->readable = false;
        c->writable = true;
    }
    client->peer = server;
    server->peer = client;
    L->bridges++;
    wait_restart(L, client);
    // Watching anew reports what is ready already (the client's bytes behind
    // its CONNECT, the server's behind its ATTACH) as the first events, so
    // an idle bridge never takes a pipe.
    if (!conn_watch(L, client, kBridgeEvents) || !conn_watch(L, server, kBridgeEvents))
        bridge_end(L, client);
}

void bridge_on_event(relay_loop *L, relay_conn *c, uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable = true;
    bridge_turn(L, c);
}

void bridge_run_ready(relay_loop *L) {
    // Bridges that come back with work left wait for the next pass, after
    // the events it brings.
    conn_list turn = L->ready;
    L->ready = conn_list{};
    for (relay_conn *c = turn.head; c; c = turn.head) {
        list_remove(turn, c, &relay_conn::ready);
        c->ready_on = nullptr;
        if (c->state == conn_state::bridged) bridge_turn(L, c);
    }
}

void bridge_end(relay_loop *L, relay_conn *c) {
    relay_conn *peer = c->peer;
    for (relay_conn *side : {c, peer}) {
        if (!side) continue;
        // An empty pipe is kept for the next bridge; one with bytes in it
        // closes with its socket.
        if (side->pipe.r >= 0 && side->in_pipe == 0) give_pipe(L, &side->pipe);
        side->peer = nullptr;
        conn_close(L, side);
    }
    // Kept pipes serve live bridges only: a relay without bridges holds no
    // descriptor beyond its sockets.
    if (--L->bridges == 0) bridge_release_spares(L);
}

void bridge_release_spares(relay_loop *L) {
    while (L->spare_count > 0) {
        relay_pipe &p = L->spare[--L->spare_count];
        close(p.r);
        close(p.w);
    }
    delete[] L->copy_buf;
    L->copy_buf = nullptr;
}
