// The floor that the library's sharing server, client and relay are measured
// against: a minimal server on pre-started threads (each blocks in accept
// and serves the connection it got on itself) and a minimal client, which
// exchange exactly the bytes of a plain device-list query with a password
// (the opening, the response digest, the result, the request, the reply)
// and nothing else: no limits, no time-outs, no JSON. For the query by
// pairing code, a minimal relay of the same line protocol and the floor
// server's registration with a relay.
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
    // The registration with a relay (floor_register), while there is one.
    int control_fd = -1;
    int relay_port = -1;
    pthread_t control_thread{};
    bool registered = false;
};

// Listens on a free loopback port with `threads` pre-started threads that
// answer every query with `reply`. false when it cannot.
bool floor_start(floor_server &f, int threads, const std::vector<unsigned char> &reply,
                 const char *password);
// Ends the registration too, if there is one.
void floor_stop(floor_server &f);

// One query with the floor's client, from the loopback address `source`
// (null: the system's choice); true when the reply came whole.
bool floor_query(int port, const char *password, size_t reply_size, const char *source = nullptr);

// Registers the floor server at the relay on `relay_port` (the library's or
// the floor's): one thread reads the control connection and serves each
// dispatch itself, on a fresh connection that sends the ATTACH line and then
// the opening. The pairing code, or "" when the relay gave none.
std::string floor_register(floor_server &f, int relay_port);

// The floor client's query by pairing code: the CONNECT line, the relay's
// "OK\n", then the same conversation as floor_query.
bool floor_query_by_code(int relay_port, const std::string &code, const char *password,
                         size_t reply_size);

// A minimal relay: one thread on an epoll set, which answers REGISTER with a
// code, dispatches each CONNECT to the registered server, pairs the ATTACH
// that comes back and then copies bytes both ways. It keeps one
// registration, never times anything out and checks nothing.
struct floor_relay {
    int port = -1;
    int listen_fd = -1;
    int wake_fd = -1;
    pthread_t thread{};
    bool running = false;
};
bool floor_relay_start(floor_relay &r);
void floor_relay_stop(floor_relay &r);
