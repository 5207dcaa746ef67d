// The one JSON builder (json.cpp).
#pragma once

#include "internal.h"

// ---- JSON (json.cpp) ----

// Writes s as the inside of a JSON string (no quotes) into out, at most
// size-1 characters and a NUL (nothing when size is 0). Quotation mark,
// backslash and control characters are escaped; invalid UTF-8 bytes become
// \ufffd each. Returns the full escaped length.
size_t json_escape(const char *s, char *out, size_t size);

// Longest device object: every byte of every text escaped as \uXXXX, plus the
// fixed parts. Scratch and single-device buffers are sized from it so that a
// device object is never cut.
constexpr size_t kDeviceJsonMax = 4096;

// The one JSON array builder: "[", items separated by ",", "]". Stops adding
// items once 65,504 bytes are in use, leaves out an item that would not fit
// whole, and never writes past the buffer, so the result is always valid.
struct json_array {
    char *buf;
    size_t cap;
    size_t len;
    int items;
    bool full;
};
void json_array_begin(json_array *a, char *buf, size_t cap);
// Appends one item's text (with its separator). Returns false once the array
// takes no more items (a->items counts those appended).
bool json_array_add(json_array *a, const char *item);
const char *json_array_end(json_array *a);

// Renders `count` device records into a JSON array in buf (cap bytes).
const char *json_device_array(char *buf, size_t cap, const usbip_device *devs, int count);
