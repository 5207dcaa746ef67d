// kelvarin attach, port and detach: a remote device on this Linux machine
// through vhci-hcd, the kernel's USB/IP client. attach imports the device and
// hands its stream to the kernel; with TLS it stays to keep the stream
// translated until the device is detached, and with --persist it also
// attaches again whenever the connection drops.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "common.h"
#include "foreground.h"
#include "output.h"
#include "password.h"
#include "remote.h"
#include "usbip.h"

namespace kelvarin {

namespace {

// How long the kernel may take to show a device it was handed as in use.
constexpr int kAttachShowMs = 10000;
// The pause between attempts once the connection dropped: doubling from 1 s
// to at most 30 s.
constexpr int kFirstRetryMs = 1000;
constexpr int kLongestRetryMs = 30000;
constexpr int kStatusPollMs = 500;

struct vhci_option {
    std::string dir;  // empty: the kernel's folder
    const char *c_str() const { return dir.empty() ? nullptr : dir.c_str(); }
};

void add_vhci_option(CLI::App *cmd, vhci_option &o) {
    cmd->add_option("--vhci", o.dir,
                    "vhci-hcd's sysfs folder (default /sys/devices/platform/vhci_hcd.0)")
        ->type_name("DIR");
}

struct attach_options {
    std::string busid;
    remote_options target;
    bool persist = false;
    vhci_option vhci;
};

// Whether PORT shows in use now; false as well when the status cannot be read.
bool port_in_use(const vhci_option &v, int port) {
    const char *text = usbip_vhci_list_ports(v.c_str());
    if (!text) return false;
    for (const auto &p : parse_json(text))
        if (p.value("port", -1) == port) return true;
    return false;
}

// Waits until the kernel shows the device at PORT; only then is our copy of
// the descriptor no longer needed.
bool wait_port_shown(const vhci_option &v, int port) {
    for (int waited = 0; waited < kAttachShowMs; waited += 50) {
        if (port_in_use(v, port)) return true;
        usleep(50 * 1000);
    }
    return false;
}

// Waits up to MS for a stop signal; true when one came.
bool stop_within(int sigfd, int ms) {
    pollfd p{sigfd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

std::string describe(const std::string &busid, const usbip_device &d) {
    char ids[32];
    snprintf(ids, sizeof ids, "%04x:%04x", d.idVendor, d.idProduct);
    return printable(busid) + " (" + ids + ", " + printable(d.speed_name) + " speed)";
}

// Hands FD to the kernel: the port, or a failure.
int attach_stream(const attach_options &o, int fd, const usbip_device &d) {
    const int port =
        usbip_vhci_attach(o.vhci.c_str(), fd, usbip_client_last_import_devid(), d.speed);
    if (port < 0) fail_library("cannot attach " + printable(o.busid));
    if (!wait_port_shown(o.vhci, port))
        fail("vhci-hcd did not show " + printable(o.busid) + " at port " + std::to_string(port) +
             " within 10 s");
    return port;
}

// Without --persist: attach once; with TLS, stay until the port is free again.
int attach_once(const attach_options &o, const remote_target &t, secret &pw, server_pin &pin,
                int sigfd) {
    usbip_device dev;
    const int fd = import_device(o.target, t, o.busid, pw, pin, &dev);
    if (fd < 0)
        fail_client("cannot import " + printable(o.busid) + " from " + t.where, t.peer, t.role,
                    o.target.tls);
    int port;
    try {
        port = attach_stream(o, fd, dev);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);  // the kernel holds the socket now
    printf("Attached %s from %s at port %d.\n", describe(o.busid, dev).c_str(), t.where.c_str(),
           port);
    if (!o.target.tls) return 0;
    printf("Keeping the TLS stream until the device is detached (kelvarin detach %d) or Ctrl-C.\n",
           port);
    fflush(stdout);
    for (;;) {
        if (stop_within(sigfd, kStatusPollMs)) {
            (void)usbip_vhci_detach(o.vhci.c_str(), port);
            printf("Stopped; detached port %d.\n", port);
            return 0;
        }
        if (!port_in_use(o.vhci, port)) {
            printf("Port %d was detached.\n", port);
            return 0;
        }
    }
}

// With --persist: the stream always passes through a join of our own, so
// that a detach (the kernel lets go of its end) tells apart from a dropped
// connection (the server's end goes), which is attached again.
int attach_persist(const attach_options &o, const remote_target &t, secret &pw, server_pin &pin,
                   int sigfd) {
    int pause_ms = kFirstRetryMs;
    for (;;) {
        usbip_device dev;
        const int fd = import_device(o.target, t, o.busid, pw, pin, &dev);
        if (fd < 0) {
            printf("Cannot import %s from %s: %s; trying again in %d s.\n",
                   printable(o.busid).c_str(), t.where.c_str(), usbip_last_error(),
                   pause_ms / 1000);
            fflush(stdout);
            if (stop_within(sigfd, pause_ms)) {
                puts("Stopped.");
                return 0;
            }
            pause_ms = pause_ms * 2 > kLongestRetryMs ? kLongestRetryMs : pause_ms * 2;
            continue;
        }
        pause_ms = kFirstRetryMs;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            close(fd);
            fail(std::string("socketpair() failed: ") + strerror(errno));
        }
        int port;
        try {
            port = attach_stream(o, sv[0], dev);
        } catch (...) {
            close(sv[0]);
            close(sv[1]);
            close(fd);
            throw;
        }
        close(sv[0]);  // the kernel holds it now
        printf("Attached %s from %s at port %d.\n", describe(o.busid, dev).c_str(), t.where.c_str(),
               port);
        fflush(stdout);
        const int end = usbip_stream_join(sv[1], fd, sigfd);
        // Detached before the stream closes, as a stop asks for: the kernel
        // then sees a detach, not a connection that broke.
        if (end == 0) (void)usbip_vhci_detach(o.vhci.c_str(), port);
        close(sv[1]);
        close(fd);
        if (end == 0) {
            printf("Stopped; detached port %d.\n", port);
            return 0;
        }
        if (end == 1) {
            printf("Port %d was detached.\n", port);
            return 0;
        }
        // Closing our end lets the kernel see the stream end and free the
        // port; the device comes back at whichever port is free then.
        printf("The connection to %s dropped; attaching again in %d s.\n", t.where.c_str(),
               pause_ms / 1000);
        fflush(stdout);
        if (stop_within(sigfd, pause_ms)) {
            puts("Stopped.");
            return 0;
        }
    }
}

int run_attach(const attach_options &o) {
    const remote_target t = resolve_target(o.target);
    secret pw = resolve_password(o.target.password, "Password for " + t.where + ": ", false);
    enter_foreground();
    const int sigfd = stop_signal_fd();
    if (sigfd < 0) fail(std::string("signalfd() failed: ") + strerror(errno));
    library lib;
    apply_client_timeout(o.target.timeout_ms);
    int rc;
    try {
        server_pin pin = pin_server(o.target.tls, o.target.fingerprint, t.key);
        rc = o.persist ? attach_persist(o, t, pw, pin, sigfd) : attach_once(o, t, pw, pin, sigfd);
    } catch (...) {
        close(sigfd);
        throw;
    }
    close(sigfd);
    return rc;
}

int run_port(const vhci_option &v, bool json) {
    const char *text = usbip_vhci_list_ports(v.c_str());
    if (!text) fail_library("cannot read vhci-hcd's ports");
    if (json) {
        puts(text);
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto &p : parse_json(text)) {
        const unsigned devid = p.value("devid", 0u);
        char bus_dev[32];
        snprintf(bus_dev, sizeof bus_dev, "%u-%u", devid >> 16, devid & 0xffff);
        rows.push_back({std::to_string(p.value("port", -1)), field(p, "hub"),
                        field(p, "speed_name"), bus_dev, field(p, "state"),
                        field(p, "local_busid")});
    }
    if (rows.empty())
        puts("No devices attached.");
    else
        print_table({"PORT", "HUB", "SPEED", "REMOTE BUS-DEV", "STATE", "LOCAL BUSID"}, rows);
    return 0;
}

int run_detach(const vhci_option &v, int port) {
    if (usbip_vhci_detach(v.c_str(), port) != 0)
        fail_library("cannot detach port " + std::to_string(port));
    printf("Detached port %d.\n", port);
    return 0;
}

}  // namespace

command add_attach_command(CLI::App &app) {
    auto o = std::make_shared<attach_options>();
    auto *cmd = app.add_subcommand(
        "attach", "Use a remote device on this machine (Linux, vhci-hcd; needs root)");
    // Also -b/--busid, as the stock tool spells it (and detach -p/--port).
    cmd->add_option("busid,-b,--busid", o->busid, "The device's bus id on the server")
        ->type_name("BUSID")
        ->required();
    add_remote_options(cmd, o->target);
    cmd->add_flag("--persist", o->persist,
                  "Attach again whenever the connection drops (pauses of 1 s doubling to 30 s); "
                  "stays until Ctrl-C or detach");
    add_vhci_option(cmd, o->vhci);
    cmd->footer(
        "Examples:\n  sudo kelvarin attach 1-3 --remote 192.168.1.20 --tls --password-file pw\n"
        "  sudo kelvarin attach 1-3 --code K7P2QX --relay relay.example.org --persist");
    return {cmd, [o] { check_remote_options(o->target); }, [o] { return run_attach(*o); }};
}

command add_port_command(CLI::App &app) {
    auto v = std::make_shared<vhci_option>();
    auto json = std::make_shared<bool>(false);
    auto *cmd = app.add_subcommand("port", "List the remote devices attached through vhci-hcd");
    add_vhci_option(cmd, *v);
    cmd->add_flag("--json", *json, "Print the library's JSON unchanged");
    return {cmd, nullptr, [v, json] { return run_port(*v, *json); }};
}

command add_detach_command(CLI::App &app) {
    auto v = std::make_shared<vhci_option>();
    auto port = std::make_shared<int>(-1);
    auto *cmd = app.add_subcommand("detach", "Detach the device at a vhci-hcd port");
    cmd->add_option("port,-p,--port", *port, "The port, as kelvarin port lists it")
        ->type_name("PORT")
        ->required()
        ->check(CLI::Range(0, 65535));
    add_vhci_option(cmd, *v);
    return {cmd, nullptr, [v, port] { return run_detach(*v, *port); }};
}

}  // namespace kelvarin
