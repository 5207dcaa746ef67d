// The command's memory of TLS servers it has met: one fingerprint per server
// (host:port, or CODE@relay:port for a server reached by pairing code), in
// known_hosts under the user's configuration folder ($XDG_CONFIG_HOME or
// ~/.config, then kelvarin/). Trust on first use: the first TLS contact is
// recorded, later ones must match. The library itself keeps no files.
#pragma once

#include <optional>
#include <string>

namespace kelvarin {

// The file's path ("" when neither XDG_CONFIG_HOME nor HOME is set).
std::string known_hosts_path();

// The fingerprint recorded for `key`, and the line it is on.
struct known_host {
    std::string fingerprint;
    int line = 0;
};
std::optional<known_host> known_host_of(const std::string &key);

// Appends `key` with `fingerprint` (creating the folder, mode 700, and the
// file, mode 600). False when it cannot be written.
bool remember_host(const std::string &key, const std::string &fingerprint);

}  // namespace kelvarin
