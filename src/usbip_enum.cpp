// Device record JSON and local USB enumeration. Owns the libusb context and
// the table of up to 64 local records; the enumeration lock guards both while
// they change. Host threads call in; the server copies rows out under the lock
// (enum_copy_by_busid). The JSON escaper and the one array builder live here
// too, since every list result of the library is an array of these objects.
#include <libusb.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "internal.h"

namespace {

// Held by refresh, init and clean-up while they change the context or the table, and by readers
// that need whole rows. It is not recursive, so a function holding it must not call another that
// takes it.
std::mutex g_enum_mutex;
libusb_context *g_usb_ctx = nullptr;
std::atomic<int> g_enum_inited{0};
usbip_device g_devices[64];
// Read without the lock by the count and look-up functions.
std::atomic<int> g_device_count{0};

// Two buffers, so that asking for one device does not overwrite a list the same thread still uses.
// Each ends with its thread, and so does every pointer handed out from it.
thread_local std::unique_ptr<char[]> tls_json_buf;
thread_local std::unique_ptr<char[]> tls_dev_buf;

// Length of the valid UTF-8 sequence at s (1..4), or 0 when the byte at s does
// not start one. Overlong forms, surrogates and code points past U+10FFFF are
// invalid.
size_t utf8_sequence(const unsigned char *s) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // Starting at 0xc2 rules out 0xc0 and 0xc1, which could only begin overlong two-byte forms.
    // Example: e2 82 ac starts with cp 0x02, becomes 0x82, then 0x20ac, and 3 is returned.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xc0) != 0x80) return 0;  // also stops at the NUL
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    // Catches what the lead byte alone lets through: e0 80 af decodes to 0x2f, which is below
    // 0x800, and f4 90 80 80 decodes to 0x110000.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;
    if (cp >= 0xd800 && cp <= 0xdfff) return 0;
    return n;
}

// Appends to a bounded output, counting the full length even past the end.
struct out_text {
    char *buf;
    size_t size;
    size_t len;
    // Copies only what fits before the last byte, which is kept for the NUL. With size 8 and len
    // 5, putting 6 bytes copies 2 and leaves len at 11; finish() then ends the text at buf[7].
    // With size 0 nothing is written, so buf is not touched.
    void put(const char *s, size_t n) {
        if (len + 1 < size) {
            size_t room = size - 1 - len;
            memcpy(buf + len, s, n < room ? n : room);
        }
        len += n;
    }
    void put(const char *s) { put(s, strlen(s)); }
    void finish() {
        if (size == 0) return;
        buf[len < size ? len : size - 1] = '\0';
    }
};

// One input byte becomes at most six output bytes, which bounds the buffer a caller needs.
void put_escaped(out_text &o, const char *text) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    while (*s) {
        unsigned char c = *s;
        if (c == '"' || c == '\\') {
            char e[2] = {'\\', static_cast<char>(c)};
            o.put(e, 2);
            s++;
        } else if (c < 0x20) {
            char e[8];
            snprintf(e, sizeof e, "\\u%04x", c);
            o.put(e, 6);
            s++;
        } else {
            size_t n = utf8_sequence(s);
            if (n == 0) {
                o.put("\\ufffd", 6);
                s++;
            } else {
                o.put(reinterpret_cast<const char *>(s), n);
                s += n;
            }
        }
    }
}

// Speeds without a case here are named "unknown"; the record still keeps libusb's number in its
// speed field.
const char *speed_name_local(int speed) {
    switch (speed) {
        case LIBUSB_SPEED_LOW: return "low";
        case LIBUSB_SPEED_FULL: return "full";
        case LIBUSB_SPEED_HIGH: return "high";
        case LIBUSB_SPEED_SUPER: return "super";
        default: return "unknown";
    }
}

// Best effort: a string that cannot be read leaves its field empty, and fill_record then puts a
// name made from the ids there. The fields must therefore be cleared before this call.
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

// Fills one local record; false when the device descriptor cannot be read.
bool fill_record(libusb_device *dev, usbip_device *d) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != 0) return false;
    // The slot may still hold a device from an earlier refresh. The tests for an empty vendor and
    // product below also rely on this clearing.
    memset(d, 0, sizeof *d);
    unsigned bus = libusb_get_bus_number(dev);
    unsigned port = libusb_get_port_number(dev);
    unsigned addr = libusb_get_device_address(dev);
    int speed = libusb_get_device_speed(dev);
    char busid[32];
    // Bus 3, port 2 gives "3-2". A device that reports port 0 uses its address instead, so address
    // 1 on bus 3 gives "3-1".
    snprintf(busid, sizeof busid, "%u-%u", bus, port != 0 ? port : addr);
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

    // A device class of 0 means that the interfaces carry the class, so the first setting of the
    // first interface stands for the whole device. If the configuration cannot be read, the class
    // stays 0, which is named "other" as well.
    int cls = desc.bDeviceClass;
    bool no_interface = false;
    libusb_config_descriptor *cfg = nullptr;
    if (libusb_get_active_config_descriptor(dev, &cfg) == 0 && cfg) {
        d->bConfigurationValue = cfg->bConfigurationValue;
        d->bNumInterfaces = cfg->bNumInterfaces;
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

// Null for a class without a name here, so that the caller picks its own fallback.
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

// Returns the full escaped length, without the NUL, even when the output was cut; a result of size
// or more means it was. Example: a"b needs 4.
size_t json_escape(const char *s, char *out, size_t size) {
    out_text o{out, size, 0};
    put_escaped(o, s);
    o.finish();
    return o.len;
}

void json_array_begin(json_array *a, char *buf, size_t cap) {
    *a = json_array{buf, cap, 0, 0, false};
    out_text o{buf, cap, 0};
    o.put("[");
    o.finish();
    // Keeps len at cap - 1 or less, which array_append needs for its subtraction not to wrap.
    a->len = o.len < cap ? o.len : (cap ? cap - 1 : 0);
}

// Appends text without ever writing past the buffer; the text grows by what
// was actually written.
static void array_append(json_array *a, const char *s) {
    if (a->cap == 0) return;
    size_t room = a->cap - 1 - a->len;
    size_t n = strnlen(s, room);
    memcpy(a->buf + a->len, s, n);
    a->len += n;
    a->buf[a->len] = '\0';
}

// False means stop adding, not that this item was left out: the item that takes the text to
// kJsonArrayStop is stored and still returns false. Once full is set, even a shorter item is
// refused.
bool json_array_add(json_array *a, const char *item) {
    if (a->full) return false;
    // An item that would not fit whole, with its separator and the closing
    // bracket, is left out: a cut item would make the whole result invalid.
    size_t need = strlen(item) + (a->items > 0 ? 1 : 0) + 1;
    // With cap 16 and len 1, a 10-byte item needs 11 and fits, as 12 is within 15. A second one
    // needs 12 with its comma, and 23 is too much.
    if (a->cap == 0 || a->len + need > a->cap - 1) {
        a->full = true;
        return false;
    }
    if (a->items > 0) array_append(a, ",");
    array_append(a, item);
    a->items++;
    if (a->len >= kJsonArrayStop) a->full = true;
    return !a->full;
}

// The bracket fits after any accepted item, because json_array_add counted a byte for it.
const char *json_array_end(json_array *a) {
    array_append(a, "]");
    return a->buf;
}

// Rows that no longer fit are dropped from the end, and the result is still a complete array.
const char *json_device_array(char *buf, size_t cap, const usbip_device *devs, int count) {
    if (!buf) return "[]";
    json_array a;
    json_array_begin(&a, buf, cap);
    char item[kDeviceJsonMax];
    for (int i = 0; i < count; i++) {
        usbip_dev_to_json(&devs[i], item, sizeof item);
        if (!json_array_add(&a, item)) break;
    }
    return json_array_end(&a);
}

// Copies under the lock, so a refresh cannot change the row halfway. Returns 0 when found,
// otherwise -1 with *out untouched.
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

extern "C" {

// Returns the full length like json_escape, so a result of size or more means the object was cut
// and is not valid JSON.
USBIP_API int usbip_dev_to_json(const usbip_device *dev, char *buf, size_t size) {
    out_text o{buf, size, 0};
    char ids[64];
    o.put("{\"busid\":\"");
    put_escaped(o, dev->busid);
    snprintf(ids, sizeof ids, "\",\"vid\":\"0x%04x\",\"pid\":\"0x%04x\",\"vendor\":\"",
             dev->idVendor, dev->idProduct);
    o.put(ids);
    put_escaped(o, dev->vendor);
    o.put("\",\"product\":\"");
    put_escaped(o, dev->product);
    o.put("\",\"speed\":\"");
    put_escaped(o, dev->speed_name);
    o.put("\",\"class\":\"");
    put_escaped(o, dev->class_name);
    o.put("\"}");
    o.finish();
    return static_cast<int>(o.len);
}

// A repeated call keeps the context and only refreshes. Finding no devices is still a success;
// only a failing libusb_init gives -1.
USBIP_API int usbip_enum_init(void) {
    {
        // This scope ends before the refresh, which takes the same lock and would otherwise
        // deadlock.
        std::lock_guard<std::mutex> lock(g_enum_mutex);
        if (!g_usb_ctx) {
            libusb_context *ctx = nullptr;
            int r = libusb_init(&ctx);
            if (r < 0) {
                usbip_set_last_error("libusb_init failed: %d", r);
                return -1;
            }
            g_usb_ctx = ctx;
            g_enum_inited = 1;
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
    // Emptied before any row is rewritten, and raised again only after each row is complete, for
    // the readers that take no lock. A failed listing leaves the table empty.
    g_device_count = 0;
    if (n <= 0) {
        if (list) libusb_free_device_list(list, 1);
        return 0;
    }
    int count = 0;
    for (ssize_t i = 0; i < n && count < 64; i++) {
        // A device whose descriptor cannot be read uses up no slot: the next one is written to the
        // same row.
        if (fill_record(list[i], &g_devices[count])) {
            count++;
            g_device_count = count;
        }
    }
    // The 1 also drops the list's references to the devices; the records hold copied values and do
    // not need them.
    libusb_free_device_list(list, 1);
    return count;
}

// Does nothing without a context, so it may be called twice. A later usbip_enum_init starts
// afresh.
USBIP_API void usbip_enum_cleanup(void) {
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    if (g_usb_ctx) {
        libusb_exit(g_usb_ctx);
        g_usb_ctx = nullptr;
        g_device_count = 0;
        g_enum_inited = 0;
    }
}

USBIP_API int usbip_enum_get_count(void) { return g_device_count.load(); }

USBIP_API int usbip_local_device_count(void) { return g_device_count.load(); }

// Points into the shared table rather than to a copy, so a later refresh rewrites the record
// behind it.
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
    // Taken only after the refresh has released it, and held while the rows are turned into text,
    // so the count and the rows belong together.
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    return json_device_array(buf, kJsonBufSize, g_devices, g_device_count.load());
}

// Does not refresh: the index refers to the table as the last refresh left it, and one outside it
// gives null.
USBIP_API const char *usbip_local_device_info(int index) {
    char *buf = thread_buffer(tls_dev_buf, kDeviceJsonMax);
    std::lock_guard<std::mutex> lock(g_enum_mutex);
    if (index < 0 || index >= g_device_count.load() || !buf) return nullptr;
    usbip_dev_to_json(&g_devices[index], buf, kDeviceJsonMax);
    return buf;
}

}  // extern "C"
