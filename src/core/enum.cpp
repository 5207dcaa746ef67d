// Local USB enumeration. Owns the libusb context and the table of up to 64
// local records; the enumeration lock guards both while they change. Host
// threads call in; the server copies rows out under the lock
// (enum_copy_by_busid).
#include <fcntl.h>
#include <libudev.h>
#include <libusb.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "enum.h"
#include "internal.h"
#include "json.h"

// The kernel's name of the device, which is also what USB/IP peers send in
// an import request: "usb<bus>" for a root hub, otherwise the bus number, "-"
// and the ports from the root hub down, joined by ".", e.g. 1-1.2. Seven
// ports (USB's deepest chain) fit the 32-byte field.
void enum_busid_of(libusb_device *dev, char *out, size_t size) {
    const unsigned bus = libusb_get_bus_number(dev);
    uint8_t ports[7];
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    if (n < 0) {
        // Deeper than USB allows: the device's own port is all that is left.
        ports[0] = libusb_get_port_number(dev);
        n = 1;
    }
    if (n == 0 || ports[0] == 0) {
        snprintf(out, size, "usb%u", bus);
        return;
    }
    size_t len = static_cast<size_t>(snprintf(out, size, "%u-%u", bus, ports[0]));
    for (int i = 1; i < n && len < size; i++)
        len += static_cast<size_t>(snprintf(out + len, size - len, ".%u", ports[i]));
}

namespace {

std::mutex g_enum_mutex;
libusb_context *g_usb_ctx = nullptr;
usbip_device g_devices[kMaxLocalDevices];
device_interfaces g_interfaces[kMaxLocalDevices];  // beside each row of g_devices
// Read without the lock by the count and look-up functions.
std::atomic<int> g_device_count{0};
// Set by every server start (its imports' clean-up, always the same
// function); read without the lock.
std::atomic<void (*)()> g_cleanup_hook{nullptr};

thread_local std::unique_ptr<char[]> t_json_buf;
thread_local std::unique_ptr<char[]> t_dev_buf;

const char *speed_name_local(int speed) {
    switch (speed) {
        case LIBUSB_SPEED_LOW: return "low";
        case LIBUSB_SPEED_FULL: return "full";
        case LIBUSB_SPEED_HIGH: return "high";
        case LIBUSB_SPEED_SUPER: return "super";
        default: return "unknown";
    }
}

void fill_strings(libusb_device *dev, const libusb_device_descriptor &desc, usbip_device *d) {
    // Nothing to read: the device stays unopened (an open needs access to its
    // node and wakes a suspended device).
    if (desc.iManufacturer == 0 && desc.iProduct == 0) return;
    libusb_device_handle *h = nullptr;
    if (libusb_open(dev, &h) != 0 || !h) return;
    unsigned char text[256];
    if (desc.iManufacturer != 0) {
        int n = libusb_get_string_descriptor_ascii(h, desc.iManufacturer, text, sizeof text);
        if (n > 0) {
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

// A name the kernel read from the device when it enumerated it, kept in the
// device's sysfs folder and readable by every user: the name of a device that
// this process may not open. The field stays empty when there is none.
void read_sysfs_name(const char *dir, const char *attribute, char *out, size_t size) {
    char file[sizeof(usbip_device::path) + 16];
    snprintf(file, sizeof file, "%s/%s", dir, attribute);
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[256];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return;
    text[n] = '\0';
    text[strcspn(text, "\n")] = '\0';  // the kernel ends the value with one
    copy_text(out, size, text);
}

// The hardware database, opened for one rebuild on the first device that
// needs it. A machine without one gives no names from it.
struct hwdb_holder {
    udev *context = nullptr;
    udev_hwdb *db = nullptr;
    bool tried = false;
    hwdb_holder() = default;
    hwdb_holder(const hwdb_holder &) = delete;
    hwdb_holder &operator=(const hwdb_holder &) = delete;
    ~hwdb_holder() {
        if (db) udev_hwdb_unref(db);
        if (context) udev_unref(context);
    }
    udev_hwdb *get() {
        if (!tried) {
            tried = true;
            context = udev_new();
            if (context) db = udev_hwdb_new(context);
        }
        return db;
    }
};

// Fills whichever of vendor and product is still empty from the database's
// entry for the ids, looked up as udev does for a USB device.
void names_from_hwdb(hwdb_holder &hwdb, uint16_t vid, uint16_t pid, usbip_device *d) {
    udev_hwdb *db = hwdb.get();
    if (!db) return;
    char modalias[32];
    snprintf(modalias, sizeof modalias, "usb:v%04Xp%04X*", vid, pid);
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_hwdb_get_properties_list_entry(db, modalias, 0)) {
        const char *key = udev_list_entry_get_name(entry);
        const char *value = udev_list_entry_get_value(entry);
        if (!key || !value || value[0] == '\0') continue;
        if (d->vendor[0] == '\0' && strcmp(key, "ID_VENDOR_FROM_DATABASE") == 0)
            copy_text(d->vendor, sizeof d->vendor, value);
        else if (d->product[0] == '\0' && strcmp(key, "ID_MODEL_FROM_DATABASE") == 0)
            copy_text(d->product, sizeof d->product, value);
    }
}

void fill_interfaces(const libusb_config_descriptor *cfg, device_interfaces *ifaces) {
    for (int i = 0; i < cfg->bNumInterfaces && i < kMaxInterfaces; i++) {
        const libusb_interface &intf = cfg->interface[i];
        if (intf.num_altsetting > 0) {
            ifaces->cls[i][0] = intf.altsetting[0].bInterfaceClass;
            ifaces->cls[i][1] = intf.altsetting[0].bInterfaceSubClass;
            ifaces->cls[i][2] = intf.altsetting[0].bInterfaceProtocol;
        }
        ifaces->count = static_cast<uint8_t>(i + 1);
    }
}

// Fills one local record and its interfaces; false when the device
// descriptor cannot be read.
bool fill_record(libusb_device *dev, hwdb_holder &hwdb, usbip_device *d,
                 device_interfaces *ifaces) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != 0) return false;
    memset(d, 0, sizeof *d);
    memset(ifaces, 0, sizeof *ifaces);
    int speed = libusb_get_device_speed(dev);
    char busid[sizeof d->busid];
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

    libusb_config_descriptor *cfg = nullptr;
    if (libusb_get_active_config_descriptor(dev, &cfg) == 0 && cfg) {
        d->bConfigurationValue = cfg->bConfigurationValue;
        d->bNumInterfaces = cfg->bNumInterfaces;
        if (cfg->interface) fill_interfaces(cfg, ifaces);
        libusb_free_config_descriptor(cfg);
    }
    // A device of class 0 is named by its first interface; without one (or
    // without a configuration) the class stays 0, named "other".
    const int cls = desc.bDeviceClass != 0 ? desc.bDeviceClass
                    : ifaces->count > 0    ? ifaces->cls[0][0]
                                           : 0;
    copy_text(d->class_name, sizeof d->class_name, local_class_name(cls));

    // Names, each from the first source that has one: the device's strings,
    // the kernel's copy of them, the hardware database, then made-up names.
    fill_strings(dev, desc, d);
    if (d->vendor[0] == '\0') read_sysfs_name(d->path, "manufacturer", d->vendor, sizeof d->vendor);
    if (d->product[0] == '\0') read_sysfs_name(d->path, "product", d->product, sizeof d->product);
    if (d->vendor[0] == '\0' || d->product[0] == '\0')
        names_from_hwdb(hwdb, desc.idVendor, desc.idProduct, d);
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

int enum_copy_by_busid(const char *busid, usbip_device *out, device_interfaces *ifaces) {
    if (!busid) return -1;
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    int n = g_device_count.load();
    for (int i = 0; i < n; i++) {
        if (strcmp(g_devices[i].busid, busid) == 0) {
            *out = g_devices[i];
            if (ifaces) *ifaces = g_interfaces[i];
            return 0;
        }
    }
    return -1;
}

void enum_set_cleanup_hook(void (*hook)()) { g_cleanup_hook = hook; }

namespace {

// Clang's check of indirect calls (-fsanitize=function) needs its C++
// runtime, which a C host of a sanitized library does not link; the one
// pointer called here can only have the type its setter takes.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void run_cleanup_hook() {
    if (void (*hook)() = g_cleanup_hook.load()) hook();
}

}  // namespace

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
    g_device_count = 0;
    if (n <= 0) {
        if (list) libusb_free_device_list(list, 1);
        return 0;
    }
    int count = 0;
    hwdb_holder hwdb;
    for (ssize_t i = 0; i < n && count < kMaxLocalDevices; i++) {
        if (fill_record(list[i], hwdb, &g_devices[count], &g_interfaces[count])) {
            count++;
            g_device_count = count;
        }
    }
    libusb_free_device_list(list, 1);
    return count;
}

USBIP_API void usbip_enum_cleanup(void) {
    // Imported devices hold handles of the context that ends here.
    run_cleanup_hook();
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
    char *buf = thread_buffer(t_json_buf, kJsonBufSize);
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    return json_device_array(buf, kJsonBufSize, g_devices, g_device_count.load());
}

USBIP_API const char *usbip_local_device_info(int index) {
    char *buf = thread_buffer(t_dev_buf, kDeviceJsonMax);
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    if (index < 0 || index >= g_device_count.load() || !buf) return nullptr;
    usbip_dev_to_json(&g_devices[index], buf, kDeviceJsonMax);
    return buf;
}

}  // extern "C"
