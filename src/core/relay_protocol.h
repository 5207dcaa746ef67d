// The relay's line protocol: the words and replies that the relay, a sharing
// server's registration and a client pairing by code exchange, and the
// timings that both ends of a conversation must agree on. Each is defined
// here once; the relay, the server and the client take them from here.
//
//   server -> relay   "REGISTER \n"            relay -> server "CODE <code>\n"
//   server -> relay   "HEARTBEAT\n"            relay -> server "OK\n"
//   client -> relay   "CONNECT <code>\n"       relay -> server "DISPATCH <ticket>\n"
//   server -> relay   "ATTACH <ticket>\n"      relay -> client "OK\n", then the bridge
//   relay -> any      "ERROR <reason>\n"
#pragma once

#include <string.h>

// ---- lines: each keyword with the separator that follows it ----

inline constexpr char kLineRegister[] = "REGISTER \n";   // the whole line
inline constexpr char kLineHeartbeat[] = "HEARTBEAT\n";  // the whole line
inline constexpr char kLineOk[] = "OK\n";                // the whole line
inline constexpr char kWordRegister[] = "REGISTER";      // the relay matches the word alone
inline constexpr char kWordHeartbeat[] = "HEARTBEAT";
inline constexpr char kWordCode[] = "CODE ";
inline constexpr char kWordConnect[] = "CONNECT ";
inline constexpr char kWordDispatch[] = "DISPATCH ";
inline constexpr char kWordAttach[] = "ATTACH ";

// True when `line` starts with `word` (a keyword above, separator included).
template <size_t N>
inline bool line_starts_with(const char *line, const char (&word)[N]) {
    return strncmp(line, word, N - 1) == 0;
}

// ---- replies of the relay ----

inline constexpr char kReplyCapacity[] = "ERROR Relay capacity reached\n";
inline constexpr char kReplyCodeNotFound[] = "ERROR Code not found\n";
inline constexpr char kReplyBusy[] = "ERROR Relay busy\n";
inline constexpr char kReplyNoAttach[] = "ERROR Server failed to attach\n";
inline constexpr char kReplyBadTicket[] = "ERROR Invalid ticket\n";

// ---- timings both ends rely on ----

// The server sends a heartbeat once more than this many seconds have passed
// since the last one (so every 25 s); the relay drops a registration after
// kSilenceLimitSeconds without a line, well after a heartbeat is due.
inline constexpr int kHeartbeatAfterSeconds = 24;
inline constexpr int kSilenceLimitSeconds = 45;
static_assert(kHeartbeatAfterSeconds + 1 < kSilenceLimitSeconds);

// How long the relay waits for the server's ATTACH after a CONNECT: 80 passes
// of 100 ms, ended early by the ATTACH.
inline constexpr int kAttachWaitMs = 80 * 100;
// The client waits this much longer than the attach wait for the relay's
// answer, so that a server that never attaches is always reported by the
// relay's "ERROR Server failed to attach", never by the client's own time-out.
inline constexpr int kClientAttachMarginMs = 1000;
// The per-byte wait of the client reading the relay's answer to CONNECT: the
// attach wait and the margin, in whole seconds, since the first byte comes
// only once the attach wait is over. An upper bound within the client's
// deadline, which ends the read sooner when it is shorter.
inline constexpr int kClientReplyByteWaitSeconds =
    (kAttachWaitMs + kClientAttachMarginMs + 999) / 1000;
static_assert(kClientReplyByteWaitSeconds * 1000 >= kAttachWaitMs + kClientAttachMarginMs);
// The per-byte wait of the relay reading a connection's first line.
inline constexpr int kFirstLineWaitSeconds = 5;
// The per-byte wait of a registration reading the relay's CODE reply.
inline constexpr int kRegisterReplyWaitSeconds = 5;
