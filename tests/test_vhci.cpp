// vhci-hcd attach, port listing and detach against a fake sysfs folder laid
// out as the kernel's: status files with the kernel's lines, nports, and the
// attach and detach files, whose written text the tests read back as the
// kernel would receive it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "server_env.h"
#include "traffic_env.h"
#include "urb_client.h"
#include "usb_model.h"
#include "usbip.h"

namespace {

// Port numbers run controller * 16 + hub * 8 + index, so 0-7 are high-speed and 8-15 super-speed
// on the first controller, and 16-23 are high-speed on the second. The ports the tests expect, and
// literals such as 16 and 32 in their loops, follow from this value and must change with it.
constexpr int kHcPorts = 8;  // ports per hub, as the kernel's default

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces whatever the file held, so writing "" clears it. The stream closes on return, which
// flushes the text before the library or a test reads it back.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// One port line exactly as the kernel's status_show prints it.
std::string port_line(bool ss, int port, int status, int speed, uint32_t devid, int sockfd,
                      const char *busid) {
    // The widths are minimums: device id in hex, the other numbers in zero-padded decimal. Port 9
    // in use gives "ss  0009 006 005 00010009 000012 3-1".
    char line[96];
    snprintf(line, sizeof line, "%s  %04u %03u %03u %08x %06u %s\n", ss ? "ss" : "hs", port, status,
             speed, devid, sockfd, busid);
    return line;
}

// A fake vhci_hcd.0 folder with `controllers` controllers, every port free
// until a test marks it.
struct fake_vhci {
    std::string dir;
    int controllers;
    // status per port: 4 free, 6 used
    std::vector<int> used;

    // Two controllers by default, hence 32 entries in the vector and "32" in nports, which counts
    // the ports of all controllers together. mkdtemp fills in the template in place, so it has to
    // be a writable array.
    explicit fake_vhci(int n = 2) : controllers(n), used(static_cast<size_t>(n) * 2 * kHcPorts, 0) {
        char tmpl[] = "/tmp/fake-vhci-XXXXXX";
        dir = mkdtemp(tmpl);
        write_text(dir + "/nports", std::to_string(n * 2 * kHcPorts) + "\n");
        write_text(dir + "/attach", "");
        write_text(dir + "/detach", "");
        write_text(dir + "/usbip_debug", "0\n");
        render();
    }
    ~fake_vhci() {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
    // Rewrites each controller's status file from the flags in used. A change to used stays
    // invisible to the library until this runs; attach and detach keep their text.
    void render() {
        for (int c = 0; c < controllers; c++) {
            std::string text = "hub port sta spd dev      sockfd local_busid\n";
            for (int hub = 0; hub < 2; hub++) {
                for (int i = 0; i < kHcPorts; i++) {
                    // Controller 0, hub 1, index 1 is port 9; controller 1, hub 0, index 0 is port
                    // 16.
                    const int port = c * 2 * kHcPorts + hub * kHcPorts + i;
                    // The entries are flags: nonzero prints status 6, zero prints 4. A used port
                    // gets values derived from its number, with bus 1 in the upper half of the
                    // device id and the port in the lower.
                    if (used[port])
                        text += port_line(hub == 1, port, 6, hub ? 5 : 3, 0x00010000u + port,
                                          port + 3, "3-1");
                    else
                        text += port_line(hub == 1, port, 4, 0, 0, 0, "0-0");
                }
            }
            // The first controller's file has no suffix; the second's is status.1.
            write_text(dir + (c == 0 ? "/status" : "/status." + std::to_string(c)), text);
        }
    }
    std::string attach_written() const { return read_text(dir + "/attach"); }
    std::string detach_written() const { return read_text(dir + "/detach"); }
};

// "port sockfd devid speed" as written.
struct attach_line {
    int port = -1, sockfd = -1, speed = -1;
    uint32_t devid = 0;
};
attach_line parse_attach(const std::string &s) {
    attach_line l;
    // A line with fewer than four numbers gives port -2, which differs from both the initial -1
    // and any real port, so a comparison with the expected port fails.
    if (sscanf(s.c_str(), "%d %d %u %d", &l.port, &l.sockfd, &l.devid, &l.speed) != 4) l.port = -2;
    return l;
}

TEST(Vhci, AttachPicksAFreePortOfTheHubForTheSpeed) {
    fake_vhci v;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const struct {
        const char *name;
        int speed;
        int want_port;
        std::vector<int> used_before;
    } cases[] = {
        {"high speed takes the first high-speed port", 3, 0, {}},
        {"full speed too", 2, 0, {}},
        {"low speed too", 1, 0, {}},
        {"wireless too", 4, 0, {}},
        {"super speed takes the first super-speed port", 5, 8, {}},
        {"a used port is passed over", 3, 2, {0, 1}},
        {"super speed past used ones", 5, 9, {0, 8}},
        {"the next controller once the first hub is full", 3, 16, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"super-speed ports are never given to high speed", 2, 16, {0, 1, 2, 3, 4, 5, 6, 7, 9}},
    };
    for (const auto &k : cases) {
        // The cases share one folder, so each starts with all ports free and an empty attach file;
        // otherwise a port or a line left by the previous case could decide the result.
        std::fill(v.used.begin(), v.used.end(), 0);
        for (int p : k.used_before) v.used[p] = 1;
        v.render();
        write_text(v.dir + "/attach", "");
        // Bus number in the upper 16 bits, device number in the lower: bus 2, device 7 is 131079,
        // the decimal form expected in the attach line.
        const uint32_t devid = (2u << 16) | 7u;
        EXPECT_EQ(usbip_vhci_attach(v.dir.c_str(), sv[0], devid, k.speed), k.want_port)
            << k.name << ": " << usbip_last_error();
        char want[64];
        snprintf(want, sizeof want, "%d %d %u %d", k.want_port, sv[0], devid, k.speed);
        EXPECT_EQ(v.attach_written(), want) << k.name;
    }
    // Every port of the right hub in use.
    for (int p = 0; p < 32; p++) v.used[p] = p % 16 < 8;
    v.render();
    EXPECT_EQ(usbip_vhci_attach(v.dir.c_str(), sv[0], 1, 3), -1);
    EXPECT_NE(std::string(usbip_last_error()).find("No free high-speed port"), std::string::npos)
        << usbip_last_error();
    close(sv[0]);
    close(sv[1]);
}

// The kernel receives the imported stream's descriptor and device id: the
// descriptor named in the line carries the device's URBs.
TEST(Vhci, TheLineNamesTheImportedStream) {
    services_off off;
    traffic_env env;
    ASSERT_TRUE(env.ok());
    fake_vhci v;
    usbip_device dev;
    const int fd = usbip_client_import("127.0.0.1", env.port, kModelBusid, nullptr, 0, &dev);
    ASSERT_GE(fd, 0) << usbip_last_error();
    // The device id comes from the library's record of the last import, so it is read before
    // anything else is imported.
    const int port =
        usbip_vhci_attach(v.dir.c_str(), fd, usbip_client_last_import_devid(), dev.speed);
    ASSERT_EQ(port, 0) << usbip_last_error();
    const attach_line l = parse_attach(v.attach_written());
    EXPECT_EQ(l.port, 0);
    EXPECT_EQ(l.sockfd, fd);
    EXPECT_EQ(l.devid, 0x00010001u);  // bus 1, device 1, as the server's answer said
    EXPECT_EQ(l.speed, 3);
    // As the kernel would: URBs on that descriptor with that device id.
    urb_client c(dup(l.sockfd));
    // Taken from the parsed line rather than from the library, so the request below exercises the
    // very values the kernel would get.
    c.devid = l.devid;
    urb_reply r;
    // 0xc0 is a vendor request to the device with data coming in; the 0x42 sent as its value is
    // expected back as the first data byte.
    ASSERT_TRUE(c.control(0xc0, USB_MODEL_REQ_PING, 0x42, 0, {}, 8, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data[0], 0x42);
    close(fd);
}

TEST(Vhci, PortsParsesTheKernelsStatusLines) {
    // One controller, so the single status file written by hand below covers all 16 ports. Calling
    // render() after that would overwrite it.
    fake_vhci v(1);
    // Lines as a kernel prints them: a used high-speed port, one being set
    // up, and a used super-speed port.
    std::string text = "hub port sta spd dev      sockfd local_busid\n";
    for (int p = 0; p < 16; p++) {
        if (p == 0)
            text += "hs  0000 006 003 00010002 000003 3-1\n";
        else if (p == 1)
            text += "hs  0001 005 002 00020005 000007 0-0\n";
        else if (p == 8)
            text += "ss  0008 006 005 0003000a 000012 4-1\n";
        else
            text += port_line(p >= 8, p, 4, 0, 0, 0, "0-0");
    }
    write_text(v.dir + "/status", text);
    const char *json = usbip_vhci_list_ports(v.dir.c_str());
    ASSERT_NE(json, nullptr) << usbip_last_error();
    auto j = nlohmann::json::parse(json);
    // Of the 16 lines, the 13 with status 4 are left out and the rest keep their file order.
    ASSERT_EQ(j.size(), 3u) << json;
    // The hex id 00010002 is 65538 in decimal and splits into bus 1 and device 2.
    EXPECT_EQ(j[0], nlohmann::json::parse(R"({"port":0,"hub":"hs","status":6,"state":"used",
        "speed":3,"speed_name":"high","devid":65538,"busnum":1,"devnum":2,"sockfd":3,
        "local_busid":"3-1"})"));
    // A port still being set up, status 5, is listed too, although it is not yet in use.
    EXPECT_EQ(j[1]["state"], "not assigned");
    EXPECT_EQ(j[1]["busnum"], 2);
    EXPECT_EQ(j[1]["devnum"], 5);
    EXPECT_EQ(j[2]["port"], 8);
    EXPECT_EQ(j[2]["hub"], "ss");
    EXPECT_EQ(j[2]["speed_name"], "super");
    EXPECT_EQ(j[2]["devnum"], 10);
    // The leading zeros do not make the field octal: 000012 is 12, whereas the device id 0003000a
    // above is hex and yields device 10.
    EXPECT_EQ(j[2]["sockfd"], 12);
}

TEST(Vhci, DetachAndItsErrors) {
    fake_vhci v;
    // Port 9 lies on the super-speed hub, so this also shows that detach is not limited to the
    // first hub.
    v.used[9] = 1;
    v.render();
    EXPECT_EQ(usbip_vhci_detach(v.dir.c_str(), 9), 0) << usbip_last_error();
    EXPECT_EQ(v.detach_written(), "9");
    // Emptied after the successful detach, so that the check in the loop proves that a refused one
    // writes nothing.
    write_text(v.dir + "/detach", "");
    const struct {
        const char *name;
        std::string dir;
        int port;
        const char *message;
    } cases[] = {
        {"a free port", v.dir, 3, "Port 3 has no device attached"},
        {"no such port", v.dir, 99, "vhci-hcd has no port 99"},
        {"not loaded", v.dir + "/absent", 0, "load it with: modprobe vhci-hcd"},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(usbip_vhci_detach(k.dir.c_str(), k.port), -1) << k.name;
        EXPECT_NE(std::string(usbip_last_error()).find(k.message), std::string::npos)
            << k.name << ": " << usbip_last_error();
        EXPECT_EQ(v.detach_written(), "") << k.name;
    }
    // Without the folder, listing reports failure by null and attach by -1, both leaving the
    // reason in usbip_last_error().
    EXPECT_EQ(usbip_vhci_list_ports((v.dir + "/absent").c_str()), nullptr);
    EXPECT_NE(std::string(usbip_last_error()).find("vhci-hcd is not loaded"), std::string::npos);
    EXPECT_EQ(usbip_vhci_attach((v.dir + "/absent").c_str(), 0, 1, 3), -1);
    EXPECT_NE(std::string(usbip_last_error()).find("modprobe vhci-hcd"), std::string::npos);
}

}  // namespace
