// The floor that the library's sharing server and client are measured
// against: a minimal server on pre-started threads (each blocks in accept
// and serves the connection it got on itself) and a minimal client, which
// exchange exactly the bytes of a plain device-list query with a password
// (the opening, the response digest, the result, the request, the reply)
// and nothing else: no limits, no time-outs, no JSON.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

struct floor_server {
    int port = -1;
    int listen_fd = -1;
    std::vector<pthread_t> threads;
    std::vector<unsigned char> reply;  // the whole OP_REP_DEVLIST
    char digest[65] = {};              // hex SHA-256 of the password
    std::atomic<bool> stopping{false};
};

// Listens on a free loopback port with `threads` pre-started threads that
// answer every query with `reply`. false when it cannot.
bool floor_start(floor_server &f, int threads, const std::vector<unsigned char> &reply,
                 const char *password);
void floor_stop(floor_server &f);

// One query with the floor's client; true when the reply came whole.
bool floor_query(int port, const char *password, size_t reply_size);
