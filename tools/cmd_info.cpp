// kelvarin info BUSID: one local device, or one of a server's.
#include <stdio.h>

#include <algorithm>
#include <memory>

#include "client.h"
#include "common.h"
#include "output.h"
#include "usbip.h"

namespace kelvarin {

namespace {

using nlohmann::json;

// Describes one USB device, either from the local enumeration or by asking a server. run_info
// reduces both sources to one JSON text, which is printed raw with --json or laid out as aligned
// lines by print_device. A local lookup also yields the device record itself, and that pointer
// doubles as the sign that extra rows can be shown; it stays null for a remote device.
struct info_options {
    client_options client;
    std::string busid;
};

// The device's JSON as "name: value" lines; a local device adds what only the
// local record holds.
void print_device(const char *text, const usbip_device *local) {
    json d = parse_json(text);
    std::vector<std::vector<std::string>> rows = {
        {"bus id", field(d, "busid")},  {"vid:pid", hex_id(d, "vid") + ":" + hex_id(d, "pid")},
        {"vendor", field(d, "vendor")}, {"product", field(d, "product")},
        {"speed", field(d, "speed")},   {"class", field(d, "class")},
    };
    if (local) {
        char buf[64];
        rows.push_back({"path", printable(local->path)});
        // The high byte is printed without padding and the low byte as two hex digits, so 0x0210
        // becomes "2.10" and 0x0105 becomes "1.05".
        snprintf(buf, sizeof buf, "%x.%02x", local->bcdDevice >> 8, local->bcdDevice & 0xff);
        rows.push_back({"release", buf});
        snprintf(buf, sizeof buf, "%02x/%02x/%02x", local->bDeviceClass, local->bDeviceSubClass,
                 local->bDeviceProtocol);
        rows.push_back({"class/sub/proto", buf});
        snprintf(buf, sizeof buf, "%u of %u", local->bConfigurationValue,
                 local->bNumConfigurations);
        rows.push_back({"configuration", buf});
        rows.push_back({"interfaces", std::to_string(local->bNumInterfaces)});
    }
    // The column is as wide as the longest name, plus one for the colon added when printing. With
    // the local rows that name is "class/sub/proto", 15 characters, so the values start after 16
    // columns and two spaces.
    size_t w = 0;
    for (const auto &r : rows) w = std::max(w, r[0].size());
    for (const auto &r : rows)
        printf("%-*s  %s\n", static_cast<int>(w + 1), (r[0] + ":").c_str(), r[1].c_str());
}

int run_info(const info_options &io) {
    const client_options &o = io.client;
    library lib;
    apply_client_timeout(o.timeout_ms);
    const char *result;
    const usbip_device *local = nullptr;
    // Declared out here because result may point into it until the printing at the end; inside the
    // else branch it would be gone by then.
    char buf[4096];
    if (!o.remote.empty()) {
        address server = to_address(o.remote, kServerPort);
        // The request is passed as a callback so that query_with_password can supply the password.
        // Capturing the locals by reference works because the result is needed, and the callback
        // therefore run, before this call returns.
        result = query_with_password(
            o, server.text(), server, "server", server.text(), [&](const char *pw) {
                return usbip_client_device_info(server.host.c_str(), server.port, io.busid.c_str(),
                                                pw, o.tls);
            });
    } else {
        local = usbip_enum_find_by_busid(io.busid.c_str());
        // An unknown bus id has to end the command here, since the record is converted to JSON
        // next and read again by print_device.
        if (!local) fail("no local USB device with bus id '" + printable(io.busid) + "'");
        usbip_dev_to_json(local, buf, sizeof buf);
        result = buf;
    }
    if (o.json)
        puts(result);
    else
        print_device(result, local);
    return 0;
}

}  // namespace

command add_info_command(CLI::App &app) {
    // Shared by the check and run lambdas, because the parser writes to it after this function has
    // returned.
    auto o = std::make_shared<info_options>();
    auto *cmd = app.add_subcommand("info", "Describe one local device, or one of a server's");
    cmd->add_option("BUSID", o->busid, "The device's bus id, as `kelvarin list` shows it")
        ->required();
    add_client_options(cmd, o->client, false);
    return {cmd, [o] { check_client_options(o->client); }, [o] { return run_info(*o); }};
}

}  // namespace kelvarin
