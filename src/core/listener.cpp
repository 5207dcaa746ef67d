// Listening sockets, the accepts that the sharing server's workers, the
// relay's loop and a listener's thread share, and that thread, for an owner
// that keeps a `listener` in its state (the gateway): it starts and takes it
// under its own lock and finishes a stop after releasing the lock. Also the
// descriptor limit a service raises for its connections as it starts.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>

#include "internal.h"
#include "listener.h"
#include "peers.h"

int listen_address_store(char *slot, size_t size, const char *addr, const char *who) {
    if (!addr || addr[0] == '\0') {
        slot[0] = '\0';
        return 0;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    struct addrinfo *list = nullptr;
    if (strlen(addr) >= size || getaddrinfo(addr, "0", &hints, &list) != 0) {
        usbip_set_last_error("%s: '%.80s' is not a numeric IPv4 or IPv6 address", who, addr);
        return -1;
    }
    freeaddrinfo(list);
    copy_text(slot, size, addr);
    return 0;
}

int open_listener(const char *address, uint16_t port, int shown_port, const char *who) {
    const bool chosen = address && address[0] != '\0';
    const char *host = chosen ? address : kDefaultListenAddress;
    char service[8];
    snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0 || !list) {
        usbip_set_last_error("%s: '%.80s' is not a numeric IPv4 or IPv6 address", who, host);
        return -1;
    }
    // Non-blocking, so that accept never waits for a connection that
    // vanished between the poll and the accept.
    int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        freeaddrinfo(list);
        usbip_set_last_error("%s: socket() failed", who);
        return -1;
    }
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // "::" takes IPv4 connections too (as mapped addresses), whatever the
    // system's bindv6only default says.
    int zero = 0;
    if (list->ai_family == AF_INET6)
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    const int bound = bind(fd, list->ai_addr, list->ai_addrlen);
    freeaddrinfo(list);
    if (bound != 0) {
        if (chosen)
            usbip_set_last_error("%s: bind() failed on port %d at %s", who, shown_port, host);
        else
            usbip_set_last_error("%s: bind() failed on port %d", who, shown_port);
        close(fd);
        return -1;
    }
    if (listen(fd, SOMAXCONN) != 0) {
        usbip_set_last_error("%s: listen() failed", who);
        close(fd);
        return -1;
    }
    return fd;
}

bool valid_listen_port(int port) { return port >= 0 && port <= 65535; }

int listening_port(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (fd < 0 || getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
    return -1;
}

namespace {

// Descriptors kept aside from a service's connections for everything else:
// at most this many, and at most a quarter of a low limit.
constexpr long long kSpareDescriptors = 256;

// Descriptors open now, as /proc/self/fd lists them (less the one that
// reading the folder takes); 0 when it cannot be read.
long long open_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return 0;
    long long n = 0;
    while (const struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n > 0 ? n - 1 : 0;
}

}  // namespace

int raise_descriptor_limit(int connections) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return connections;
    const long long open = open_descriptors();
    const auto wanted = static_cast<rlim_t>(open + connections + kSpareDescriptors);
    // Only as far as asked: a child the process starts inherits the soft
    // limit, and some close every descriptor number up to it.
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
        if (raised.rlim_cur > lim.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    const auto limit = static_cast<long long>(std::min<rlim_t>(lim.rlim_cur, INT_MAX));
    const long long room = limit - open - std::min(kSpareDescriptors, limit / 4);
    return static_cast<int>(std::max<long long>(room, 1));
}

int accept_ready(int listen_fd, bool *pause, peer_address *peer) {
    *pause = false;
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = accept4(listen_fd, peer ? reinterpret_cast<struct sockaddr *>(&ss) : nullptr,
                     peer ? &len : nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        *pause = errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR;
        return -1;
    }
    if (peer) (void)peer_address_from(reinterpret_cast<struct sockaddr *>(&ss), len, peer);
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

listen_args listen_args_take(void *arg) {
    const listen_args a = *static_cast<listen_args *>(arg);
    delete static_cast<listen_args *>(arg);
    return a;
}

// The thread gets the socket it was started with by value, so that a later
// start storing another in the slot never hands it a socket it was not
// started for.
int listener_spawn(listener *l, const char *address, uint16_t port, int shown_port, const char *who,
                   const char *spawn_failure, void *(*thread_fn)(void *)) {
    int fd = open_listener(address, port, shown_port, who);
    if (fd < 0) return -1;
    auto *args = new (std::nothrow) listen_args{l, fd};
    l->fd = fd;
    if (!args || pthread_create(&l->thread, nullptr, thread_fn, args) != 0) {
        delete args;
        l->fd = -1;
        close(fd);
        usbip_set_last_error("%s", spawn_failure);
        return -1;
    }
    return 0;
}

listener_stop listener_take(listener *l) {
    listener_stop stop;
    stop.fd = l->fd.exchange(-1);
    if (stop.fd == -1) return stop;
    stop.thread = l->thread;
    shutdown(stop.fd, SHUT_RDWR);
    return stop;
}

void listener_finish(const listener_stop &stop) {
    if (stop.fd == -1) return;
    pthread_join(stop.thread, nullptr);
    close(stop.fd);
}
