// vhci-hcd, the Linux kernel's USB/IP client, through its sysfs folder: the
// status files read as the kernel prints them (one per controller, "status"
// and "status.N", each a header line and one line per port:
//   hub port sta spd dev      sockfd local_busid
//   hs  0000 006 003 00010002 000003 3-1
// ), a free port of the right hub picked as the Linux tools pick it, and the
// attach and detach files written. No state: every call reads the folder
// anew; the folder is a parameter so that tests can give a fake one.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client_internal.h"
#include "internal.h"
#include "json.h"
#include "protocol.h"

namespace {

constexpr const char *kDefaultVhciDir = "/sys/devices/platform/vhci_hcd.0";

// The kernel's port states (vdev->ud.status).
constexpr int kPortFree = 4;         // VDEV_ST_NULL
constexpr int kPortNotAssigned = 5;  // VDEV_ST_NOTASSIGNED
constexpr int kPortUsed = 6;         // VDEV_ST_USED
// The kernel's (and the protocol's) speed from which the super-speed hub
// takes a device.
constexpr int kSuperSpeed = 5;

thread_local std::unique_ptr<char[]> t_vhci_json;

struct vhci_port {
    bool super_hub;
    int port;
    int status;
    int speed;
    uint32_t devid;
    unsigned sockfd;
    char local_busid[32];
};

const char *dir_or_default(const char *vhci_dir) {
    return vhci_dir && vhci_dir[0] ? vhci_dir : kDefaultVhciDir;
}

bool loaded(const char *dir) {
    struct stat st;
    if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    usbip_set_last_error("vhci-hcd is not loaded (no %s); load it with: modprobe vhci-hcd", dir);
    return false;
}

bool read_file(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

// The port lines of one status file; the header line is skipped.
void parse_status(const std::string &text, std::vector<vhci_port> *ports) {
    size_t line = text.find('\n');
    while (line != std::string::npos && line + 1 < text.size()) {
        const size_t start = line + 1;
        line = text.find('\n', start);
        const std::string l = text.substr(start, line == std::string::npos ? line : line - start);
        char hub[3] = "";
        vhci_port p{};
        // Older kernels print the socket's address where the descriptor
        // stands now; such a line still names its port and state.
        int n = sscanf(l.c_str(), "%2s %d %d %d %x %u %31s", hub, &p.port, &p.status, &p.speed,
                       &p.devid, &p.sockfd, p.local_busid);
        if (n < 5) continue;
        p.super_hub = strcmp(hub, "ss") == 0;
        ports->push_back(p);
    }
}

// Every port of every controller, in port order. false with the reason
// written when vhci-hcd is not there or shows no status.
bool read_ports(const char *dir, std::vector<vhci_port> *ports) {
    if (!loaded(dir)) return false;
    DIR *d = opendir(dir);
    if (!d) {
        usbip_set_last_error("Cannot read %s: %s", dir, strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, "status") == 0 || strncmp(e->d_name, "status.", 7) == 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    if (names.empty()) {
        usbip_set_last_error("%s shows no vhci-hcd status; load it with: modprobe vhci-hcd", dir);
        return false;
    }
    for (const std::string &name : names) {
        std::string text;
        if (read_file(std::string(dir) + "/" + name, &text)) parse_status(text, ports);
    }
    std::sort(ports->begin(), ports->end(),
              [](const vhci_port &a, const vhci_port &b) { return a.port < b.port; });
    return true;
}

// Writes `text` to one of the folder's control files, as the kernel takes
// it: one write.
int write_control(const char *dir, const char *file, const char *text, const char *what) {
    const std::string path = std::string(dir) + "/" + file;
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM)
            usbip_set_last_error("Permission denied writing %s: %s a device needs root",
                                 path.c_str(), what);
        else
            usbip_set_last_error("Cannot open %s: %s", path.c_str(), strerror(err));
        return -1;
    }
    const size_t len = strlen(text);
    ssize_t n = write(fd, text, len);
    const int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(len)) {
        usbip_set_last_error("vhci-hcd refused \"%s\" on %s: %s", text, path.c_str(),
                             n < 0 ? strerror(err) : "short write");
        return -1;
    }
    return 0;
}

const char *state_name(int status) {
    switch (status) {
        case kPortFree: return "free";
        case kPortNotAssigned: return "not assigned";
        case kPortUsed: return "used";
        default: return "error";
    }
}

}  // namespace

extern "C" {

USBIP_API int usbip_vhci_attach(const char *vhci_dir, int fd, uint32_t devid, int speed) {
    const char *dir = dir_or_default(vhci_dir);
    if (fd < 0 || speed < 1) {
        usbip_set_last_error("usbip_vhci_attach: invalid descriptor or speed");
        return -1;
    }
    std::vector<vhci_port> ports;
    if (!read_ports(dir, &ports)) return -1;
    const bool super = speed >= kSuperSpeed;
    auto it = std::find_if(ports.begin(), ports.end(), [super](const vhci_port &p) {
        return p.super_hub == super && p.status == kPortFree;
    });
    if (it == ports.end()) {
        usbip_set_last_error("No free %s port on vhci-hcd (%s)",
                             super ? "super-speed" : "high-speed", dir);
        return -1;
    }
    char line[64];
    snprintf(line, sizeof line, "%d %d %u %d", it->port, fd, devid, speed);
    if (write_control(dir, "attach", line, "attaching") != 0) return -1;
    return it->port;
}

USBIP_API const char *usbip_vhci_list_ports(const char *vhci_dir) {
    const char *dir = dir_or_default(vhci_dir);
    char *buf = thread_buffer(t_vhci_json, kJsonBufSize);
    if (!buf) {
        usbip_set_last_error("Out of memory for the port list");
        return nullptr;
    }
    std::vector<vhci_port> ports;
    if (!read_ports(dir, &ports)) return nullptr;
    json_array a;
    json_array_begin(&a, buf, kJsonBufSize);
    for (const vhci_port &p : ports) {
        if (p.status == kPortFree) continue;
        char busid[sizeof p.local_busid * 6];
        json_escape(p.local_busid, busid, sizeof busid);
        char item[512];
        snprintf(item, sizeof item,
                 "{\"port\":%d,\"hub\":\"%s\",\"status\":%d,\"state\":\"%s\",\"speed\":%d,"
                 "\"speed_name\":\"%s\",\"devid\":%u,\"busnum\":%u,\"devnum\":%u,\"sockfd\":%u,"
                 "\"local_busid\":\"%s\"}",
                 p.port, p.super_hub ? "ss" : "hs", p.status, state_name(p.status), p.speed,
                 wire_speed_name(static_cast<uint32_t>(p.speed)), p.devid, p.devid >> 16,
                 p.devid & 0xffff, p.sockfd, busid);
        if (!json_array_add(&a, item)) break;
    }
    return json_array_end(&a);
}

USBIP_API int usbip_vhci_detach(const char *vhci_dir, int port) {
    const char *dir = dir_or_default(vhci_dir);
    std::vector<vhci_port> ports;
    if (!read_ports(dir, &ports)) return -1;
    auto it = std::find_if(ports.begin(), ports.end(),
                           [port](const vhci_port &p) { return p.port == port; });
    if (it == ports.end()) {
        usbip_set_last_error("vhci-hcd has no port %d", port);
        return -1;
    }
    if (it->status == kPortFree) {
        usbip_set_last_error("Port %d has no device attached", port);
        return -1;
    }
    char text[16];
    snprintf(text, sizeof text, "%d", port);
    return write_control(dir, "detach", text, "detaching");
}

}  // extern "C"
