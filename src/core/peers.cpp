// Peer addresses as the per-address limits see them, and the tables that
// count what each address holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "internal.h"
#include "peers.h"

// Turns a socket address into a short binary key plus display text, and counts under that key how
// much each peer holds. A caller derives the address first, takes a slot against a limit, and
// later gives it back with the same address. The table's mutex covers each lookup together with
// its change, so two threads cannot both take the last slot.
struct address_counts {
    std::mutex mutex;
    std::unordered_map<std::string, int> held;
};

namespace {

// The explicit length matters: key bytes may be zero, and a C-string conversion would cut the key
// there and merge different peers.
std::string key_of(const peer_address &a) {
    return std::string(reinterpret_cast<const char *>(a.key), a.key_len);
}

void set_v4(peer_address *out, const void *addr) {
    out->key[0] = 4;
    memcpy(out->key + 1, addr, 4);
    out->key_len = 5;
    memcpy(out->ip, addr, 4);
    out->ip_len = 4;
    inet_ntop(AF_INET, addr, out->shown, sizeof out->shown);
}

}  // namespace

bool peer_address_from(const struct sockaddr *sa, size_t len, peer_address *out) {
    *out = peer_address{};
    if (sa->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
        const auto *a = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            set_v4(out, a->sin6_addr.s6_addr + 12);
            return true;
        }
        out->key[0] = 6;
        memcpy(out->key + 1, a->sin6_addr.s6_addr, 8);
        out->key_len = 9;
        memcpy(out->ip, a->sin6_addr.s6_addr, 16);
        out->ip_len = 16;
        struct in6_addr prefix;
        memset(&prefix, 0, sizeof prefix);
        memcpy(prefix.s6_addr, a->sin6_addr.s6_addr, 8);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &prefix, text, sizeof text);
        snprintf(out->shown, sizeof out->shown, "%s/64", text);
        return true;
    }
    if (sa->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        set_v4(out, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr);
        return true;
    }
    return false;
}

bool peer_address_of(int fd, peer_address *out) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
        *out = peer_address{};
        return false;
    }
    return peer_address_from(reinterpret_cast<struct sockaddr *>(&ss), len, out);
}

bool address_range_parse(const char *text, address_range *out) {
    *out = address_range{};
    if (!text) return false;
    char host[INET6_ADDRSTRLEN];
    const char *slash = strchr(text, '/');
    const size_t host_len = slash ? static_cast<size_t>(slash - text) : strlen(text);
    if (host_len == 0 || host_len >= sizeof host) return false;
    memcpy(host, text, host_len);
    host[host_len] = '\0';
    if (inet_pton(AF_INET, host, out->ip) == 1) {
        out->ip_len = 4;
    } else if (inet_pton(AF_INET6, host, out->ip) == 1) {
        out->ip_len = 16;
    } else {
        return false;
    }
    const int most = out->ip_len * 8;
    int prefix = most;
    if (slash) {
        const char *p = slash + 1;
        if (*p == '\0' || strlen(p) > 3) return false;
        prefix = 0;
        for (; *p; p++) {
            if (*p < '0' || *p > '9') return false;
            prefix = prefix * 10 + (*p - '0');
        }
        if (prefix > most) return false;
    }
    out->prefix = static_cast<unsigned char>(prefix);
    return true;
}

bool address_range_covers(const address_range &r, const peer_address &a) {
    if (r.ip_len == 0 || r.ip_len != a.ip_len) return false;
    const int whole = r.prefix / 8, rest = r.prefix % 8;
    if (memcmp(r.ip, a.ip, static_cast<size_t>(whole)) != 0) return false;
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (r.ip[whole] & mask) == (a.ip[whole] & mask);
}

address_counts *address_counts_new() { return new (std::nothrow) address_counts; }

// With max 2, two takes succeed and the third returns false, leaving the count at 2. Only a true
// result may be paired with a give, or another holder's slot is released.
bool address_counts_take(address_counts *t, const peer_address &a, int max) {
    // An address without a key is neither limited nor counted.
    if (a.key_len == 0) return true;
    try {
        std::lock_guard<std::mutex> lock(t->mutex);
        int &n = t->held[key_of(a)];
        if (n >= max) return false;
        n++;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void address_counts_give(address_counts *t, const peer_address &a) {
    if (a.key_len == 0) return;
    std::lock_guard<std::mutex> lock(t->mutex);
    auto it = t->held.find(key_of(a));
    if (it == t->held.end()) return;
    // An address that holds nothing leaves the table, so it cannot grow
    // without bound under a spread of addresses.
    if (--it->second <= 0) t->held.erase(it);
}

int address_counts_held(address_counts *t, const peer_address &a) {
    if (a.key_len == 0) return 0;
    std::lock_guard<std::mutex> lock(t->mutex);
    auto it = t->held.find(key_of(a));
    return it == t->held.end() ? 0 : it->second;
}
