// Local USB enumeration. Owns the libusb context and the table of up to 64
// local records; the enumeration lock guards both while they change. Host
// threads call in; the server copies rows out under the lock
// (enum_copy_by_busid).
#include <libusb.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "internal.h"

// Turns libusb's view of the bus into rows that callers look up by index or bus id, or read as
// JSON. Initialisation creates the context and then refreshes; a refresh rewrites the rows from a
// new libusb list, and without a context it returns 0 and touches nothing. The bus id ties rows to
// libusb devices: bus 3, port 2 gives "3-2", and a device reporting port 0 uses its address
// instead. Row searches see the last refresh, while a search for a libusb device scans anew.
void enum_busid_of(libusb_device *dev, char *out, size_t size) {
    unsigned bus = libusb_get_bus_number(dev);
    unsigned port = libusb_get_port_number(dev);
    unsigned addr = libusb_get_device_address(dev);
    snprintf(out, size, "%u-%u", bus, port != 0 ? port : addr);
}

namespace {

// Not recursive, so a function holding it must not call usbip_enum_refresh, which takes it itself.
std::mutex g_enum_mutex;
libusb_context *g_usb_ctx = nullptr;
usbip_device g_devices[kMaxLocalDevices];
// Read without the lock by the count and look-up functions.
std::atomic<int> g_device_count{0};

thread_local std::unique_ptr<char[]> tls_json_buf;
thread_local std::unique_ptr<char[]> tls_dev_buf;

const char *speed_name_local(int speed) {
    switch (speed) {
        case LIBUSB_SPEED_LOW: return "low";
        case LIBUSB_SPEED_FULL: return "full";
        case LIBUSB_SPEED_HIGH: return "high";
        case LIBUSB_SPEED_SUPER: return "super";
        default: return "unknown";
    }
}

// A device that cannot be opened keeps empty names, which fill_record then replaces with
// fallbacks.
void fill_strings(libusb_device *dev, const libusb_device_descriptor &desc, usbip_device *d) {
    libusb_device_handle *h = nullptr;
    if (libusb_open(dev, &h) != 0 || !h) return;
    unsigned char text[256];
    if (desc.iManufacturer != 0) {
        int n = libusb_get_string_descriptor_ascii(h, desc.iManufacturer, text, sizeof text);
        if (n > 0) {
            // A length of 256 would put the terminator one past the array, so the last byte is
            // given up instead.
            text[n < 256 ? n : 255] = '\0';
            copy_text(d->vendor, sizeof d->vendor, reinterpret_cast<char *>(text));
        }
    }
    if (desc.iProduct != 0) {
        int n = libusb_get_string_descriptor_ascii(h, desc.iProduct, text, sizeof text);
        if (n > 0) {
            text[n < 256 ? n : 255] = '\0';
            copy_text(d->product, sizeof d->product, reinterpret_cast<char *>(text));
        }
    }
    libusb_close(h);
}

// Fills one local record; false when the device descriptor cannot be read.
bool fill_record(libusb_device *dev, usbip_device *d) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != 0) return false;
    // Rows are reused by later refreshes; clearing removes the previous device's values, and the
    // empty-name checks below depend on it.
    memset(d, 0, sizeof *d);
    int speed = libusb_get_device_speed(dev);
    char busid[32];
    enum_busid_of(dev, busid, sizeof busid);
    copy_text(d->busid, sizeof d->busid, busid);
    snprintf(d->path, sizeof d->path, "/sys/bus/usb/devices/%s", busid);
    d->idVendor = desc.idVendor;
    d->idProduct = desc.idProduct;
    d->bcdDevice = desc.bcdDevice;
    d->bDeviceClass = desc.bDeviceClass;
    d->bDeviceSubClass = desc.bDeviceSubClass;
    d->bDeviceProtocol = desc.bDeviceProtocol;
    d->bNumConfigurations = desc.bNumConfigurations;
    d->speed = speed;
    copy_text(d->speed_name, sizeof d->speed_name, speed_name_local(speed));

    int cls = desc.bDeviceClass;
    bool no_interface = false;
    libusb_config_descriptor *cfg = nullptr;
    // An unconfigured device has no active configuration; its configuration value and interface
    // count then stay 0.
    if (libusb_get_active_config_descriptor(dev, &cfg) == 0 && cfg) {
        d->bConfigurationValue = cfg->bConfigurationValue;
        d->bNumInterfaces = cfg->bNumInterfaces;
        // Class 0 means the interfaces define the class, so the first setting of the first
        // interface decides: interface class 8 gives "mass-storage". Only the name changes;
        // bDeviceClass stays 0.
        if (cls == 0) {
            if (cfg->bNumInterfaces > 0 && cfg->interface && cfg->interface[0].num_altsetting > 0)
                cls = cfg->interface[0].altsetting[0].bInterfaceClass;
            else
                no_interface = true;
        }
        libusb_free_config_descriptor(cfg);
    }
    copy_text(d->class_name, sizeof d->class_name, no_interface ? "other" : local_class_name(cls));

    fill_strings(dev, desc, d);
    if (d->vendor[0] == '\0') {
        if (desc.idVendor == 0x1d6b)
            copy_text(d->vendor, sizeof d->vendor, "Linux Foundation");
        else
            snprintf(d->vendor, sizeof d->vendor, "Vendor_0x%04x", desc.idVendor);
    }
    if (d->product[0] == '\0') {
        if (desc.idProduct >= 1 && desc.idProduct <= 3)
            copy_text(d->product, sizeof d->product, "USB Root Hub");
        else
            snprintf(d->product, sizeof d->product, "Product_0x%04x", desc.idProduct);
    }
    return true;
}

}  // namespace

// Null rather than a default tells the caller that the class is not listed, so local_class_name
// can try its own additions before settling on "other".
const char *common_class_name(int cls) {
    switch (cls) {
        case 1: return "audio";
        case 2: return "comm";
        case 3: return "hid";
        case 6: return "still-image";
        case 7: return "printer";
        case 8: return "mass-storage";
        case 9: return "hub";
        case 0x0e: return "video";
        default: return nullptr;
    }
}

const char *local_class_name(int cls) {
    if (const char *name = common_class_name(cls)) return name;
    if (cls == 0xe0) return "wireless";
    if (cls == 0xff) return "vendor-specific";
    return "other";
}

// Copies the row while refresh is locked out, so the caller's record stays whole whatever happens
// to the table later. On -1, `out` is left untouched.
int enum_copy_by_busid(const char *busid, usbip_device *out) {
    if (!busid) return -1;
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    int n = g_device_count.load();
    for (int i = 0; i < n; i++) {
        if (strcmp(g_devices[i].busid, busid) == 0) {
            *out = g_devices[i];
            return 0;
        }
    }
    return -1;
}

libusb_context *enum_usb_context() {
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    return g_usb_ctx;
}

// The caller gets its own reference and must release it with libusb_unref_device; null means no
// context, no bus id or no match.
libusb_device *enum_find_usb_device(const char *busid) {
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    if (!g_usb_ctx || !busid) return nullptr;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(g_usb_ctx, &list);
    libusb_device *found = nullptr;
    char id[32];
    for (ssize_t i = 0; i < n && !found; i++) {
        enum_busid_of(list[i], id, sizeof id);
        // The reference must be taken before the list is freed, since freeing it drops the list's
        // own reference to each device.
        if (strcmp(id, busid) == 0) found = libusb_ref_device(list[i]);
    }
    if (list) libusb_free_device_list(list, 1);
    return found;
}

extern "C" {

USBIP_API int usbip_enum_init(void) {
    {
        // This scope ends before the refresh below, which would otherwise deadlock on the same
        // mutex. A second call keeps the existing context.
        std::lock_guard<std::mutex> lock(g_enum_mutex);
        if (!g_usb_ctx) {
            libusb_context *ctx = nullptr;
            int r = libusb_init(&ctx);
            if (r < 0) {
                usbip_set_last_error("libusb_init failed: %d", r);
                return -1;
            }
            g_usb_ctx = ctx;
        }
    }
    (void)usbip_enum_refresh();
    return 0;
}

USBIP_API int usbip_enum_refresh(void) {
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    if (!g_usb_ctx) return 0;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(g_usb_ctx, &list);
    // Readers without the lock see an empty table first, then a count that grows only after a row
    // is filled.
    g_device_count = 0;
    if (n <= 0) {
        if (list) libusb_free_device_list(list, 1);
        return 0;
    }
    int count = 0;
    for (ssize_t i = 0; i < n && count < kMaxLocalDevices; i++) {
        // A device whose descriptor fails leaves no gap: if the second of three fails, the third
        // takes row 1.
        if (fill_record(list[i], &g_devices[count])) {
            count++;
            g_device_count = count;
        }
    }
    libusb_free_device_list(list, 1);
    return count;
}

USBIP_API void usbip_enum_cleanup(void) {
    // Imported devices hold handles of the context that ends here.
    server_end_imports();
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    if (g_usb_ctx) {
        libusb_exit(g_usb_ctx);
        g_usb_ctx = nullptr;
        g_device_count = 0;
    }
}

USBIP_API int usbip_enum_get_count(void) { return g_device_count.load(); }

USBIP_API int usbip_local_device_count(void) { return g_device_count.load(); }

// The pointer leads into the shared table, so a later refresh may put another device in that row;
// enum_copy_by_busid gives a lasting copy.
USBIP_API const usbip_device *usbip_enum_get_device(int index) {
    if (index < 0 || index >= g_device_count.load()) return nullptr;
    return &g_devices[index];
}

USBIP_API const usbip_device *usbip_enum_find_by_busid(const char *busid) {
    if (!busid) return nullptr;
    int n = g_device_count.load();
    for (int i = 0; i < n; i++)
        if (strcmp(g_devices[i].busid, busid) == 0) return &g_devices[i];
    return nullptr;
}

USBIP_API const char *usbip_list_local_devices(void) {
    (void)usbip_enum_refresh();
    char *buf = thread_buffer(tls_json_buf, kJsonBufSize);
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    return json_device_array(buf, kJsonBufSize, g_devices, g_device_count.load());
}

// No refresh happens here, so an index from the last listing names the same row unless another
// refresh came between.
USBIP_API const char *usbip_local_device_info(int index) {
    char *buf = thread_buffer(tls_dev_buf, kDeviceJsonMax);
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    if (index < 0 || index >= g_device_count.load() || !buf) return nullptr;
    usbip_dev_to_json(&g_devices[index], buf, kDeviceJsonMax);
    return buf;
}

}  // extern "C"
