#include "floor.h"

#include <arpa/inet.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
    unsigned char joined[96];
    memcpy(joined, challenge, 32);
    memcpy(joined + 32, hex, 64);
    mbedtls_sha256_ret(joined, sizeof joined, out, 0);
}

void serve(floor_server &f, int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned char opening[36] = {0, 0, 0, 1};
    if (getrandom(opening + 4, 32, 0) != 32 || !send_exact(fd, opening, sizeof opening)) return;
    unsigned char answer[32], expected[32];
    if (!recv_exact(fd, answer, sizeof answer)) return;
    response(opening + 4, f.digest, expected);
    const unsigned char ok = memcmp(answer, expected, 32) == 0 ? 0 : 1;
    const unsigned char word[4] = {0, 0, 0, ok};
    if (!send_exact(fd, word, sizeof word) || ok != 0) return;
    unsigned char request[8];
    if (!recv_exact(fd, request, sizeof request)) return;
    (void)send_exact(fd, f.reply.data(), f.reply.size());
}

void *floor_thread(void *arg) {
    auto &f = *static_cast<floor_server *>(arg);
    for (;;) {
        int fd = accept(f.listen_fd, nullptr, nullptr);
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
    f.reply = reply;
    hex_digest(password, f.digest);
    f.stopping = false;
    f.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (f.listen_fd < 0 || bind(f.listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(f.listen_fd, SOMAXCONN) != 0 ||
        getsockname(f.listen_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    f.port = ntohs(a.sin_port);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    for (int i = 0; i < threads; i++) {
        pthread_t t;
        if (pthread_create(&t, &attr, floor_thread, &f) != 0) break;
        f.threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    return static_cast<int>(f.threads.size()) == threads;
}

void floor_stop(floor_server &f) {
    f.stopping = true;
    // Wakes every thread blocked in accept.
    shutdown(f.listen_fd, SHUT_RDWR);
    for (pthread_t t : f.threads) pthread_join(t, nullptr);
    f.threads.clear();
    close(f.listen_fd);
    f.listen_fd = -1;
}

bool floor_query(int port, const char *password, size_t reply_size) {
    thread_local char hex[65];
    thread_local std::string hashed_for;
    if (hashed_for != password) {
        hex_digest(password, hex);
        hashed_for = password;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = false;
    unsigned char opening[36], answer[32], word[4];
    const unsigned char request[8] = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        recv_exact(fd, opening, sizeof opening)) {
        response(opening + 4, hex, answer);
        if (send_exact(fd, answer, sizeof answer) && recv_exact(fd, word, sizeof word) &&
            word[3] == 0 && send_exact(fd, request, sizeof request)) {
            // The reply, read in large receives until the server closes.
            unsigned char buf[65536];
            size_t got = 0;
            for (;;) {
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            ok = got == reply_size;
        }
    }
    close(fd);
    return ok;
}
