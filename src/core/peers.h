// Peer addresses and what each address holds (peers.cpp).
#pragma once

#include "internal.h"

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
