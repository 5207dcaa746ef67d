// Sharing server: the settings, the table of up to 64 shared local devices
// and the listening socket. Connections are accepted and served by the
// workers of workers.cpp, through the steps of connection.cpp; the
// registration with a relay lives in registration.cpp.
//
// Threads: host threads call the exported functions; the workers, which stop
// does not end: it stops the accepting (waiting for an accept under way) and
// leaves the connections accepted before it to be served to their end. The
// server lock guards the settings, the table, the listening socket and the
// relay registration state. It is held only briefly and never while reading
// from or writing to the network: a device-list query takes a reference to
// the reply encoded at the table's last change, an import probe copies its
// row, and either then releases the lock.
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "auth.h"
#include "enum.h"
#include "exports.h"
#include "internal.h"
#include "json.h"
#include "listener.h"
#include "peers.h"
#include "protocol.h"
#include "server_internal.h"
#include "tls.h"

std::mutex g_server_mutex;
std::atomic<int> g_server_running{0};

namespace {

// Set by the first start: a stop before it has nothing to do.
std::atomic<int> g_server_started_once{0};
// The listening socket while the server runs, -1 otherwise; the workers
// accept on it.
int g_server_listen_fd = -1;
// The port the running server listens on (the kernel's choice for port 0);
// -1 while stopped.
std::atomic<int> g_server_port{-1};
int g_server_use_tls = 0;
// Empty for the default (every IPv4 address).
char g_server_listen_address[kListenAddressSize];
// The password's digest (usbip_hash_password), empty for none: the text is
// never kept.
char g_server_digest[kPasswordDigestSize];
// The stock listener: off (port -1) unless asked for; its address (empty:
// the default) and the ranges of peers it serves, loopback by default.
int g_stock_want_port = -1;
char g_stock_address[kListenAddressSize];
constexpr int kMaxStockRanges = 32;
address_range g_stock_ranges[kMaxStockRanges];
int g_stock_range_count = 0;  // 0: the default, loopback only
int g_stock_listen_fd = -1;
std::atomic<int> g_stock_port{-1};
usbip_device g_shared_devices[kMaxShared];
device_interfaces g_shared_interfaces[kMaxShared];  // beside each shared row
int g_shared_count = 0;

thread_local std::unique_ptr<char[]> t_srv_json;

// The reply of an empty table, in place before the first share: static, and
// counted so high that no release ever frees it.
const unsigned char kEmptyDevlist[] = {0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};
encoded_devlist g_empty_devlist{{1 << 30}, sizeof kEmptyDevlist, kEmptyDevlist};
// The published reply (server lock); one reference is the slot's.
encoded_devlist *g_devlist = &g_empty_devlist;

// Under the server lock: encodes the table as it now stands and publishes
// it. Returns the reply it replaced, for the caller to release once the lock
// is given back. Out of memory, nothing is published and queries encode
// from copies of the rows.
encoded_devlist *republish_devlist_locked() {
    encoded_devlist *fresh = &g_empty_devlist;
    if (g_shared_count > 0) {
        const size_t len = devlist_rows_size(g_shared_devices, g_shared_count);
        void *mem = ::operator new(sizeof(encoded_devlist) + len, std::nothrow);
        if (mem) {
            auto *bytes = static_cast<unsigned char *>(mem) + sizeof(encoded_devlist);
            encode_devlist_rows(bytes, len, g_shared_devices, g_shared_interfaces, g_shared_count);
            fresh = new (mem) encoded_devlist{{1}, len, bytes};
        } else {
            fresh = nullptr;
        }
    }
    if (fresh == &g_empty_devlist) fresh->refs.fetch_add(1);
    return std::exchange(g_devlist, fresh);
}

// Under the server lock: the first shared row with this bus id, byte for
// byte, or -1.
int find_shared_locked(const char *busid) {
    for (int i = 0; i < g_shared_count; i++)
        if (strcmp(g_shared_devices[i].busid, busid) == 0) return i;
    return -1;
}

// The default allow list, loopback only: in force while no list is set.
const std::array<address_range, 2> kStockLoopback = [] {
    std::array<address_range, 2> r;
    (void)address_range_parse("127.0.0.0/8", &r[0]);
    (void)address_range_parse("::1/128", &r[1]);
    return r;
}();

// Under the server lock: opens the stock listener when one is asked for.
// 0, or -1 with the reason.
int stock_open_locked() {
    if (g_stock_want_port < 0) return 0;
    const int fd = open_listener(g_stock_address, static_cast<uint16_t>(g_stock_want_port),
                                 g_stock_want_port, "server_start (stock listener)");
    if (fd < 0) return -1;
    if (!workers_listen(fd, true)) {
        close(fd);
        usbip_set_last_error("server_start: failed to start a connection worker");
        return -1;
    }
    g_stock_listen_fd = fd;
    g_stock_port = listening_port(fd);
    return 0;
}

}  // namespace

bool server_stock_allows(const peer_address &peer) {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (g_stock_range_count == 0)
        return std::any_of(kStockLoopback.begin(), kStockLoopback.end(),
                           [&](const address_range &r) { return address_range_covers(r, peer); });
    for (int i = 0; i < g_stock_range_count; i++)
        if (address_range_covers(g_stock_ranges[i], peer)) return true;
    return false;
}

void server_copy_settings(int *use_tls, char *digest) {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    *use_tls = g_server_use_tls;
    memcpy(digest, g_server_digest, kPasswordDigestSize);
}

int server_copy_shared(usbip_device *rows, device_interfaces *ifaces) {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    memcpy(rows, g_shared_devices, sizeof(usbip_device) * g_shared_count);
    memcpy(ifaces, g_shared_interfaces, sizeof(device_interfaces) * g_shared_count);
    return g_shared_count;
}

encoded_devlist *server_devlist_acquire() {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (g_devlist) g_devlist->refs.fetch_add(1, std::memory_order_relaxed);
    return g_devlist;
}

void server_devlist_release(encoded_devlist *reply) {
    if (!reply || reply->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    reply->~encoded_devlist();
    ::operator delete(reply);
}

bool server_copy_shared_row(const char *busid, usbip_device *row, device_interfaces *ifaces) {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    int i = find_shared_locked(busid);
    if (i < 0) return false;
    *row = g_shared_devices[i];
    if (ifaces) *ifaces = g_shared_interfaces[i];
    return true;
}

extern "C" {

USBIP_API int usbip_server_start(int port, const char *password, int use_tls) {
    if (!valid_listen_port(port)) {
        usbip_set_last_error("server_start: invalid port %d (must be 0-65535)", port);
        return -1;
    }
    if (password_too_long(password, "server_start")) return -1;
    char digest[kPasswordDigestSize];
    wipe_on_exit w{digest, sizeof digest};
    if (usbip_hash_password(password, digest) != 0) {
        usbip_set_last_error("server_start: failed to hash the password");
        return -1;
    }
    // Imports hold device handles of the enumeration's libusb context: they
    // end before it does.
    enum_set_cleanup_hook(server_end_imports);
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        g_server_started_once = 1;
        if (g_server_running.load()) return 0;
    }
    // The key is made without the server lock, which share, unshare, list and
    // every connection take: a generation lasts up to seconds. Two starts at
    // once may both generate; the first to take the lock below starts the
    // server, which uses whichever pair was published last.
    if (use_tls && usbip_tls_generate_cert() != 0) return -1;

    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (g_server_running.load()) return 0;
    g_server_use_tls = use_tls ? 1 : 0;
    memcpy(g_server_digest, digest, sizeof g_server_digest);
    // Running before the first accept, so no connection is served as late.
    g_server_running = 1;
    guess_limits_reset();
    server_fit_descriptors();
    const int fd =
        open_listener(g_server_listen_address, static_cast<uint16_t>(port), port, "server_start");
    if (fd < 0) {
        g_server_running = 0;
        return -1;
    }
    if (!workers_listen(fd, false)) {
        close(fd);
        usbip_set_last_error("server_start: failed to start a connection worker");
        g_server_running = 0;
        return -1;
    }
    if (stock_open_locked() != 0) {
        workers_unlisten(fd);
        g_server_running = 0;
        return -1;
    }
    g_server_listen_fd = fd;
    g_server_port = listening_port(fd);
    return 0;
}

USBIP_API int usbip_server_set_stock_listener(const char *addr, int port) {
    if (port == -1 || (!addr && port < 0)) {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        g_stock_want_port = -1;
        return 0;
    }
    if (!valid_listen_port(port)) {
        usbip_set_last_error(
            "server_set_stock_listener: invalid port %d (must be 0-65535, or -1 for off)", port);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (listen_address_store(g_stock_address, sizeof g_stock_address, addr,
                             "server_set_stock_listener") != 0)
        return -1;
    g_stock_want_port = port;
    return 0;
}

USBIP_API int usbip_server_set_stock_allow(const char *ranges) {
    address_range parsed[kMaxStockRanges];
    int count = 0;
    if (ranges) {
        const char *p = ranges;
        while (*p) {
            const size_t len = strcspn(p, ", ");
            if (len > 0) {
                char one[kListenAddressSize + 8];
                if (count == kMaxStockRanges) {
                    usbip_set_last_error("server_set_stock_allow: more than %d ranges",
                                         kMaxStockRanges);
                    return -1;
                }
                if (len >= sizeof one || (memcpy(one, p, len), one[len] = '\0',
                                          !address_range_parse(one, &parsed[count]))) {
                    usbip_set_last_error(
                        "server_set_stock_allow: '%.*s' is not an address range such as 10.0.0.0/8",
                        static_cast<int>(len > 64 ? 64 : len), p);
                    return -1;
                }
                count++;
            }
            p += len;
            if (*p) p++;
        }
    }
    std::lock_guard<std::mutex> lock(g_server_mutex);
    memcpy(g_stock_ranges, parsed, sizeof(address_range) * count);
    g_stock_range_count = count;
    return 0;
}

USBIP_API int usbip_server_stock_port(void) {
    const int port = g_stock_port.load();
    if (port < 0) usbip_set_last_error("server_stock_port: no stock listener is open");
    return port;
}

USBIP_API int usbip_server_port(void) {
    const int port = g_server_port.load();
    if (port < 0) usbip_set_last_error("server_port: the server is not running");
    return port;
}

USBIP_API int usbip_server_set_listen_address(const char *addr) {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    return listen_address_store(g_server_listen_address, sizeof g_server_listen_address, addr,
                                "server_set_listen_address");
}

USBIP_API void usbip_server_stop(void) {
    if (!g_server_started_once.load()) return;
    int listening, stock;
    relay_teardown relay;
    encoded_devlist *replaced = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        if (!g_server_running.load()) return;
        g_server_running = 0;
        listening = std::exchange(g_server_listen_fd, -1);
        stock = std::exchange(g_stock_listen_fd, -1);
        g_server_port = -1;
        g_stock_port = -1;
        relay = take_relay_registration_locked();
        g_shared_count = 0;
        replaced = republish_devlist_locked();
    }
    server_devlist_release(replaced);
    if (listening >= 0) workers_unlisten(listening);
    if (stock >= 0) workers_unlisten(stock);
    finish_relay_teardown(relay);
    server_end_imports();
}

USBIP_API int usbip_server_share(const char *busid) {
    if (!busid || busid[0] == '\0') {
        usbip_set_last_error("Invalid busid provided");
        return -1;
    }
    // Copied under the enumeration lock alone; the two locks never nest.
    usbip_device dev;
    device_interfaces ifaces;
    if (enum_copy_by_busid(busid, &dev, &ifaces) != 0) {
        usbip_set_last_error("Device '%s' not found locally to share", busid);
        return -1;
    }
    encoded_devlist *replaced;
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        if (find_shared_locked(busid) >= 0) return 0;
        if (g_shared_count >= kMaxShared) {
            usbip_set_last_error("Maximum shared devices reached");
            return -1;
        }
        g_shared_devices[g_shared_count] = dev;
        g_shared_interfaces[g_shared_count++] = ifaces;
        replaced = republish_devlist_locked();
    }
    server_devlist_release(replaced);
    return 0;
}

USBIP_API int usbip_server_unshare(const char *busid) {
    if (!busid) {
        usbip_set_last_error("Invalid busid provided");
        return -1;
    }
    encoded_devlist *replaced;
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        int i = find_shared_locked(busid);
        if (i < 0) {
            usbip_set_last_error("Device '%s' is not shared", busid);
            return -1;
        }
        memmove(&g_shared_devices[i], &g_shared_devices[i + 1],
                sizeof(usbip_device) * (g_shared_count - i - 1));
        memmove(&g_shared_interfaces[i], &g_shared_interfaces[i + 1],
                sizeof(device_interfaces) * (g_shared_count - i - 1));
        g_shared_count--;
        replaced = republish_devlist_locked();
    }
    server_devlist_release(replaced);
    // An import of the device ends with its sharing.
    import_end_busid(busid);
    return 0;
}

USBIP_API const char *usbip_server_list_shared(void) {
    char *buf = thread_buffer(t_srv_json, kJsonBufSize);
    std::lock_guard<std::mutex> lock(g_server_mutex);
    return json_device_array(buf, kJsonBufSize, g_shared_devices, g_shared_count);
}

USBIP_API int usbip_server_set_tls_identity(const char *cert_pem, const char *key_pem) {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    if (g_server_running.load()) {
        usbip_set_last_error("The TLS identity cannot change while the server runs");
        return -1;
    }
    return tls_set_host_identity(cert_pem, key_pem);
}

USBIP_API const char *usbip_server_tls_fingerprint(void) {
    thread_local char t_hex[65];
    {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        if (!g_server_running.load() || !g_server_use_tls) return nullptr;
    }
    return tls_published_fingerprint(t_hex) ? t_hex : nullptr;
}

USBIP_API void *usbip_server_handle_client_socket(int fd) {
    serve_connection(fd, 0);
    return nullptr;
}

}  // extern "C"
