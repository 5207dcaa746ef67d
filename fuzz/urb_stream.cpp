// The URB stream of an imported connection: after the library's client
// handshake and an import of the fake device (bus id 1-1, the tests' model
// device: echo bulk, interrupt, isochronous, vendor control), the input is
// everything the client sends, then the client closes. The server runs with
// traffic on; run with LD_PRELOAD=libumockdev-preload.so.0, or there is no
// device to import.
//
// Checked: the import is answered with status 0 and the record; whatever
// comes back starts with a reply header (RET_SUBMIT or RET_UNLINK); the
// connection always ends, and with it the import: the device is closed and
// no import is listed afterwards.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>

#include "fake_usb.h"
#include "fuzz_io.h"
#include "sockets.h"
#include "usb_model.h"
#include "usbip.h"
#include "wire.h"

namespace {

std::unique_ptr<fake_usb_bus> g_bus;
usb_model *g_model = nullptr;

void init_once() {
    static bool done = false;
    if (done) return;
    done = true;
    g_bus = std::make_unique<fake_usb_bus>(std::vector<fake_device>{});
    g_model = usb_model_plug(*g_bus);
    FUZZ_CHECK(g_model != nullptr);
    FUZZ_CHECK(usbip_init() == 0);
    // Connections come through usbip_server_handle_client_socket; the
    // listener only has to start, on a port that was free a moment ago.
    bool started = false;
    for (int attempt = 0; attempt < 20 && !started; attempt++) {
        const int port = free_port();
        started = port > 0 && usbip_server_start(port, nullptr, 0) == 0;
    }
    FUZZ_CHECK(started);
    FUZZ_CHECK(usbip_server_set_traffic(1) == 0);
    FUZZ_CHECK(usbip_server_share("1-1") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    init_once();
    fuzz::socket_pair sp;
    const int fd = sp.take_test();
    std::thread handler([fd] { (void)usbip_server_handle_client_socket(fd); });
    usbip_conn peer = conn_over(sp.peer);
    FUZZ_CHECK(usbip_auth_handshake_client(&peer, nullptr) == 0);
    uint8_t req[40] = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0, '1', '-', '1'};
    FUZZ_CHECK(usbip_conn_send_all(&peer, req, sizeof req) == 0);
    uint8_t answer[8 + 312];
    FUZZ_CHECK(usbip_conn_recv_all(&peer, answer, sizeof answer) == 0);
    FUZZ_CHECK(get_be32(answer + 4) == 0);

    sp.feed_and_end(data, size);
    const std::string back = fuzz::read_to_end(sp.peer);
    if (back.size() >= 4) {
        const uint32_t command = get_be32(reinterpret_cast<const uint8_t *>(back.data()));
        FUZZ_CHECK(command == 3 || command == 4);
    }
    handler.join();
    FUZZ_CHECK(strcmp(usbip_server_list_imports(), "[]") == 0);
    // The device file's close reaches the model on the testbed's thread.
    FUZZ_CHECK(usb_model_wait(
        g_model, [](const usb_model_counters &k) { return k.opens == k.closes; }, 5000));
    return 0;
}
