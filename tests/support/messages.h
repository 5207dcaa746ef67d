// Messages of the library that tests expect word for word, written out here
// once rather than taken from the code under test.
#pragma once

#include <string>

// Why a client timed out: nothing answered its connect, or the connection
// came up and then nothing was sent.
constexpr const char *kNoAnswer =
    "no answer to the TCP connection attempt - check the address and that the server is running";
constexpr const char *kSilent =
    "server accepted the connection but sent no response - check the port and that the server "
    "is running";

// "host:port" of 127.0.0.1 and `port`.
inline std::string loopback_target(int port) { return "127.0.0.1:" + std::to_string(port); }

// The message of a client that timed out after `seconds` toward `target`.
inline std::string timeout_text(int seconds, const std::string &target, const char *why) {
    return "Timed out after " + std::to_string(seconds) + "s connecting to " + target + " (" + why +
           ")";
}
