// JSON: the string escaper, the one array builder that every list result of
// the library goes through, and the device object. No state; any thread.
#include <stdio.h>
#include <string.h>

#include "internal.h"
#include "json.h"

namespace {

// Length of the valid UTF-8 sequence at s (1..4), or 0 when the byte at s does
// not start one. Overlong forms, surrogates and code points past U+10FFFF are
// invalid.
size_t utf8_sequence(const unsigned char *s) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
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
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;
    if (cp >= 0xd800 && cp <= 0xdfff) return 0;
    return n;
}

// Appends to a bounded output, counting the full length even past the end.
struct out_text {
    char *buf;
    size_t size;
    size_t len;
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

}  // namespace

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

bool json_array_add(json_array *a, const char *item) {
    if (a->full) return false;
    // An item that would not fit whole, with its separator and the closing
    // bracket, is left out: a cut item would make the whole result invalid.
    size_t need = strlen(item) + (a->items > 0 ? 1 : 0) + 1;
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

const char *json_array_end(json_array *a) {
    array_append(a, "]");
    return a->buf;
}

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

extern "C" {

USBIP_API int usbip_dev_to_json(const usbip_device *dev, char *buf, size_t size) {
    if (!dev) {
        usbip_set_last_error("usbip_dev_to_json: null device");
        return -1;
    }
    // A size of 0 writes nothing, so a null buffer then only asks the length.
    if (!buf && size > 0) {
        usbip_set_last_error("usbip_dev_to_json: null buffer");
        return -1;
    }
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

}  // extern "C"
