// Start-up and shut-down of the whole library. They are the only code that
// knows every module, so they sit above the module folders, which never call
// up into each other's services. The init lock is the first lock ever taken
// and only here.
#include <mutex>

#include "internal.h"
#include "relay_internal.h"
#include "server_internal.h"
#include "usbip.h"

namespace {

// Constant-initialised, so it exists before two threads can race their first
// usbip_init, and it is never destroyed while the library is loaded.
std::mutex g_init_mutex;
bool g_initialized = false;

}  // namespace

extern "C" {

USBIP_API int usbip_init(void) {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (g_initialized) return 0;
    if (usbip_tls_init() != 0) {
        usbip_set_last_error("Failed to initialize TLS subsystem");
        return -1;
    }
    // A machine without USB still initialises, with an empty device table.
    (void)usbip_enum_init();
    g_initialized = true;
    clear_last_error();
    return 0;
}

// Services first (they hold devices and sockets), then what they stand on.
USBIP_API void usbip_cleanup(void) {
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (!g_initialized) return;
    usbip_server_stop();
    server_end_imports();
    server_end_relay_registration();
    server_end_idle_threads();
    relay_cleanup();
    usbip_enum_cleanup();
    usbip_tls_cleanup();
    g_initialized = false;
}

}  // extern "C"
