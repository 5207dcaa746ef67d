#include "known_hosts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "files.h"

namespace kelvarin {

namespace {

std::string config_folder() {
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/kelvarin";
    const char *home = getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/kelvarin";
    return "";
}

}  // namespace

std::string known_hosts_path() {
    const std::string folder = config_folder();
    return folder.empty() ? "" : folder + "/known_hosts";
}

std::optional<known_host> known_host_of(const std::string &key) {
    std::ifstream in(known_hosts_path());
    std::string line;
    // n counts blank and comment lines too, so it matches an editor's line number. The first line
    // with the key wins; a later one for the same key has no effect.
    for (int n = 1; std::getline(in, line); n++) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string k, fp;
        if (words >> k >> fp && k == key) return known_host{fp, n};
    }
    return std::nullopt;
}

bool remember_host(const std::string &key, const std::string &fingerprint) {
    const std::string folder = config_folder();
    if (folder.empty()) return false;
    // The parent (~/.config) may be missing too.
    if (!make_folders(folder)) return false;
    const std::string path = known_hosts_path();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string line = key + " " + fingerprint + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return close(fd) == 0 && ok;
}

}  // namespace kelvarin
