// The server's end of an import: a shared device exported to a client (the
// client's end is client/import.cpp). The traffic setting, the import
// answer (the device record, or why not), opening and claiming the device
// for the connection, the table of live imports that the host can list, and
// their end on unshare, stop and clean-up.
//
// Threads: each import lives on its connection's thread, which owns its
// table entry; host threads list the table and ask an entry to end through
// its flag and eventfd. The import lock guards the table and is never held
// while a device or the network is used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "enum.h"
#include "exports.h"
#include "internal.h"
#include "json.h"
#include "protocol.h"
#include "server_internal.h"
#include "transport.h"

namespace {

// Imports at once; a bus id has at most one, and an ended one leaves the
// table only once its device is released.
constexpr int kMaxImports = 2 * kMaxShared;
// How long unshare, stop and clean-up wait for imports to release their
// devices: longer than an import waits for its transfers to come back.
constexpr int kEndWaitMs = 12000;

std::atomic<int> g_traffic{0};

struct live_import {
    char busid[kBusidFieldSize];
    char peer[64];
    int64_t since;
    std::atomic<uint64_t> urbs{0};
    std::atomic<bool> end{false};
    int wake_fd = -1;
};

std::mutex g_imports_mutex;
// Never destroyed: a connection thread may announce its end while the
// process exits.
std::condition_variable &g_imports_changed = *new std::condition_variable;
live_import *g_imports[kMaxImports];
int g_import_count = 0;

thread_local std::unique_ptr<char[]> t_imports_json;

// Under the import lock.
int find_import_locked(const char *busid) {
    for (int i = 0; i < g_import_count; i++)
        if (strcmp(g_imports[i]->busid, busid) == 0) return i;
    return -1;
}

void ask_end_locked(live_import *e) {
    e->end = true;
    uint64_t one = 1;
    ssize_t n = write(e->wake_fd, &one, sizeof one);
    (void)n;
}

// Adds the entry unless its bus id is imported already; false then.
bool register_import(live_import *e) {
    std::lock_guard<std::mutex> lock(g_imports_mutex);
    if (find_import_locked(e->busid) >= 0 || g_import_count >= kMaxImports) return false;
    g_imports[g_import_count++] = e;
    return true;
}

void unregister_import(live_import *e) {
    std::lock_guard<std::mutex> lock(g_imports_mutex);
    for (int i = 0; i < g_import_count; i++) {
        if (g_imports[i] == e) {
            g_imports[i] = g_imports[--g_import_count];
            break;
        }
    }
    g_imports_changed.notify_all();
}

// Asks the matching imports (all with a null bus id) to end and waits,
// bounded, until they have left the table.
void end_imports(const char *busid) {
    std::unique_lock<std::mutex> lock(g_imports_mutex);
    auto matching = [busid] {
        for (int i = 0; i < g_import_count; i++)
            if (!busid || strcmp(g_imports[i]->busid, busid) == 0) return true;
        return false;
    };
    for (int i = 0; i < g_import_count; i++)
        if (!busid || strcmp(g_imports[i]->busid, busid) == 0) ask_end_locked(g_imports[i]);
    (void)g_imports_changed.wait_for(lock, std::chrono::milliseconds(kEndWaitMs),
                                     [&] { return !matching(); });
}

// The opened device of one import, closed (interfaces released, drivers
// given back) when it goes out of scope, unless `keep` says the handle must
// outlive it.
struct open_device {
    usb_import imp;
    bool keep = false;
    ~open_device() {
        if (!imp.handle || keep) return;
        import_release_all(&imp, true);
        libusb_close(imp.handle);
    }
};

// The entry of one import, out of the table and its eventfd closed when it
// goes out of scope (after the device: it is declared first).
struct import_slot {
    live_import entry;
    bool registered = false;
    bool keep_fd = false;
    ~import_slot() {
        if (registered) unregister_import(&entry);
        if (entry.wake_fd >= 0 && !keep_fd) close(entry.wake_fd);
    }
};

int open_busid(const char *busid, libusb_device_handle **handle) {
    libusb_device *d = enum_find_usb_device(busid);
    if (!d) return -1;
    int r = libusb_open(d, handle);
    libusb_unref_device(d);
    if (r != 0) {
        *handle = nullptr;
        return -1;
    }
    return 0;
}

// Opens and claims the device, then brings it to a clean state, as the
// kernel's own server does: whoever used it last (a server killed
// mid-transfer, say) may have left it mid-command. The reset comes once
// every interface is the import's, so that no other program using the
// device is cut off; libusb claims them again across it. A device that does
// not come back from it as the same device is opened and claimed again.
int open_and_claim(const char *busid, open_device *dev) {
    if (open_busid(busid, &dev->imp.handle) != 0) return -1;
    if (import_claim_all(&dev->imp) != 0) return -1;
    if (libusb_reset_device(dev->imp.handle) != LIBUSB_ERROR_NOT_FOUND) return 0;
    import_release_all(&dev->imp, false);
    libusb_close(dev->imp.handle);
    if (open_busid(busid, &dev->imp.handle) != 0) return -1;
    return import_claim_all(&dev->imp) == 0 ? 0 : -1;
}

}  // namespace

bool server_traffic_on() { return g_traffic.load() != 0; }

int import_claim_all(usb_import *imp) {
    libusb_config_descriptor *cfg = nullptr;
    libusb_device *dev = libusb_get_device(imp->handle);
    int r = libusb_get_active_config_descriptor(dev, &cfg);
    // An unconfigured device has nothing to claim until the client picks a
    // configuration.
    if (r == LIBUSB_ERROR_NOT_FOUND) return 0;
    if (r != 0 || !cfg) return r != 0 ? r : LIBUSB_ERROR_OTHER;
    int result = 0;
    for (int i = 0; i < cfg->bNumInterfaces && result == 0; i++) {
        if (cfg->interface[i].num_altsetting < 1) continue;
        const int number = cfg->interface[i].altsetting[0].bInterfaceNumber;
        if (imp->claimed[number]) continue;
        if (libusb_kernel_driver_active(imp->handle, number) == 1) {
            if (libusb_detach_kernel_driver(imp->handle, number) == 0) imp->detached[number] = true;
        }
        result = libusb_claim_interface(imp->handle, number);
        if (result == 0) imp->claimed[number] = true;
    }
    libusb_free_config_descriptor(cfg);
    return result;
}

void import_release_all(usb_import *imp, bool reattach) {
    // Every interface is let go before any driver comes back: a driver of
    // several interfaces (a sound card's) binds as soon as it is asked and
    // would find the others still held.
    for (int i = 0; i < 256; i++) {
        if (imp->claimed[i]) {
            (void)libusb_release_interface(imp->handle, i);
            imp->claimed[i] = false;
        }
    }
    if (!reattach) return;
    for (int i = 0; i < 256; i++) {
        if (imp->detached[i]) {
            (void)libusb_attach_kernel_driver(imp->handle, i);
            imp->detached[i] = false;
        }
    }
    // An interface left without a driver (by a server killed before it gave
    // it back, say) is offered to the kernel's drivers too, as the kernel's
    // own server does when it lets a device go; one that none wants stays
    // as it is.
    libusb_config_descriptor *cfg = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(imp->handle), &cfg) != 0 || !cfg)
        return;
    for (int i = 0; i < cfg->bNumInterfaces; i++) {
        if (cfg->interface[i].num_altsetting < 1) continue;
        const int number = cfg->interface[i].altsetting[0].bInterfaceNumber;
        if (libusb_kernel_driver_active(imp->handle, number) == 0)
            (void)libusb_attach_kernel_driver(imp->handle, number);
    }
    libusb_free_config_descriptor(cfg);
}

void import_serve(usbip_conn *conn, const char *busid) {
    usbip_device row;
    if (!server_copy_shared_row(busid, &row)) {
        (void)send_op_rep_import_header(conn, kImportNotShared);
        return;
    }
    import_slot slot;
    live_import &e = slot.entry;
    copy_text(e.busid, sizeof e.busid, busid);
    peer_text(conn->fd, e.peer, sizeof e.peer);
    e.since = static_cast<int64_t>(time(nullptr));
    e.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (e.wake_fd < 0) {
        (void)send_op_rep_import_header(conn, kImportDeviceError);
        return;
    }
    if (!register_import(&e)) {
        (void)send_op_rep_import_header(conn, kImportBusy);
        return;
    }
    slot.registered = true;
    // Listed before looking again: an unshare or a stop either sees this
    // entry or has already taken the row away.
    if (!g_server_running.load() || !server_copy_shared_row(busid, &row)) {
        (void)send_op_rep_import_header(conn, kImportNotShared);
        return;
    }

    open_device dev;
    dev.imp.devid = (1u << 16) | 1u;  // bus 1, device 1, as the answer says
    dev.imp.wake_fd = e.wake_fd;
    dev.imp.end = &e.end;
    dev.imp.urbs = &e.urbs;
    if (open_and_claim(busid, &dev) != 0) {
        (void)send_op_rep_import_header(conn, kImportDeviceError);
        return;
    }
    if (urb_events_acquire() != 0) {
        (void)send_op_rep_import_header(conn, kImportDeviceError);
        return;
    }
    if (send_op_rep_import_device(conn, &row) == 0) {
        // From here the connection lives as long as the device is used.
        conn->deadline_ms = 0;
        keep_alive(conn->fd);
        bool unsettled = false;
        if (!urb_serve(conn, &dev.imp, &unsettled)) {
            // Transfers that never came back still use the device, the
            // eventfd and the event thread: all three are left as they are.
            dev.keep = true;
            slot.keep_fd = true;
            return;
        }
        // Cut short, the device is reset before its interfaces go back to
        // how they were found (libusb claims them again across the reset).
        if (unsettled) (void)libusb_reset_device(dev.imp.handle);
    }
    import_release_all(&dev.imp, true);
    libusb_close(dev.imp.handle);
    dev.imp.handle = nullptr;
    urb_events_release();
}

void import_end_busid(const char *busid) { end_imports(busid); }

void server_end_imports() { end_imports(nullptr); }

extern "C" {

USBIP_API int usbip_server_set_traffic(int enable) {
    g_traffic = enable ? 1 : 0;
    return 0;
}

USBIP_API const char *usbip_server_list_imports(void) {
    char *buf = thread_buffer(t_imports_json, kJsonBufSize);
    if (!buf) return nullptr;
    json_array a;
    json_array_begin(&a, buf, kJsonBufSize);
    std::lock_guard<std::mutex> lock(g_imports_mutex);
    for (int i = 0; i < g_import_count; i++) {
        const live_import *e = g_imports[i];
        char busid[kBusidFieldSize * 6 + 1];
        char peer[sizeof e->peer * 6 + 1];
        json_escape(e->busid, busid, sizeof busid);
        json_escape(e->peer, peer, sizeof peer);
        char item[sizeof busid + sizeof peer + 96];
        snprintf(item, sizeof item,
                 "{\"busid\":\"%s\",\"peer\":\"%s\",\"since\":%lld,\"urbs\":%llu}", busid, peer,
                 static_cast<long long>(e->since), static_cast<unsigned long long>(e->urbs.load()));
        if (!json_array_add(&a, item)) break;
    }
    return json_array_end(&a);
}

}  // extern "C"
