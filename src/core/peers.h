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
    // The whole address (4 bytes for IPv4, mapped ones included, else 16),
    // for the ranges below.
    unsigned char ip[16] = {};
    unsigned char ip_len = 0;
};
// The address of the socket's peer; false (and key_len 0) for a peer that is
// not an internet address, which no per-address limit applies to.
bool peer_address_of(int fd, peer_address *out);
// From an address as accept or getpeername gives it.
bool peer_address_from(const struct sockaddr *sa, size_t len, peer_address *out);

// An address range in CIDR notation ("127.0.0.0/8", "::1/128"; a bare
// address is the one address).
struct address_range {
    unsigned char ip[16] = {};
    unsigned char ip_len = 0;  // 4 or 16
    unsigned char prefix = 0;  // leading bits that must match
};
// false for a text that is no numeric address with an optional /prefix in
// its family's bounds.
bool address_range_parse(const char *text, address_range *out);
// True when the peer's address lies in the range (IPv4 ranges never cover
// IPv6 peers, and the other way round).
bool address_range_covers(const address_range &r, const peer_address &a);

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
