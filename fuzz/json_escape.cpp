// The JSON string escaper (json_escape) and the device object built on it
// (usbip_dev_to_json), on arbitrary texts such as a peer's bus ids and
// names.
//
// Input: one selector byte (picks the cut buffer sizes and the ids), then
// the text; for the device object the text is split at NUL bytes into bus
// id, vendor, product, speed name and class name, each cut to its field.
// Every result must parse as JSON (nlohmann, which also insists on valid
// UTF-8), give back the original text when that was valid UTF-8, report the
// same full length whatever the buffer, and be cut only as a prefix.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_io.h"
#include "internal.h"
#include "json.h"
#include "usbip.h"

namespace {

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
        n++;
    return n;
}

void check_escape(const std::string &s, uint8_t sel) {
    char canary[1] = {'Z'};
    const size_t n = json_escape(s.c_str(), canary, 0);
    FUZZ_CHECK(canary[0] == 'Z');
    FUZZ_CHECK(n <= 6 * s.size());

    std::vector<char> full(n + 1, 'Z');
    FUZZ_CHECK(json_escape(s.c_str(), full.data(), full.size()) == n);
    FUZZ_CHECK(strlen(full.data()) == n);

    const size_t cut = 1 + sel % (n + 1);
    std::vector<char> part(cut + 1, 'Z');
    FUZZ_CHECK(json_escape(s.c_str(), part.data(), cut) == n);
    FUZZ_CHECK(part[cut] == 'Z');  // nothing past the buffer
    FUZZ_CHECK(strlen(part.data()) == cut - 1);
    FUZZ_CHECK(memcmp(part.data(), full.data(), cut - 1) == 0);

    const std::string quoted = "\"" + std::string(full.data()) + "\"";
    auto j = nlohmann::json::parse(quoted, nullptr, false);
    FUZZ_CHECK(!j.is_discarded() && j.is_string());
    const std::string back = j.get<std::string>();
    const std::string replacement = "\xef\xbf\xbd";
    const size_t had = count_of(s, replacement);
    const size_t has = count_of(back, replacement);
    FUZZ_CHECK(has >= had);
    // No replacement made: the text was valid UTF-8 and must come back whole.
    if (has == had) FUZZ_CHECK(back == s);
}

void fill(char *field, size_t width, const std::string &s) {
    const size_t n = s.size() < width - 1 ? s.size() : width - 1;
    memcpy(field, s.data(), n);
    field[n] = '\0';
}

void check_device(const std::vector<std::string> &parts, uint8_t sel) {
    usbip_device d;
    memset(&d, 0, sizeof d);
    auto part = [&parts](size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    fill(d.busid, sizeof d.busid, part(0));
    fill(d.vendor, sizeof d.vendor, part(1));
    fill(d.product, sizeof d.product, part(2));
    fill(d.speed_name, sizeof d.speed_name, part(3));
    fill(d.class_name, sizeof d.class_name, part(4));
    d.idVendor = static_cast<uint16_t>(sel * 257);
    d.idProduct = static_cast<uint16_t>(0xffff - sel);

    std::vector<char> buf(kDeviceJsonMax, 'Z');
    const int n = usbip_dev_to_json(&d, buf.data(), buf.size());
    // The single-device buffers are sized so that no object is ever cut.
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) < kDeviceJsonMax);
    FUZZ_CHECK(strlen(buf.data()) == static_cast<size_t>(n));

    const size_t cut = 1 + sel % static_cast<size_t>(n + 1);
    std::vector<char> small(cut + 1, 'Z');
    FUZZ_CHECK(usbip_dev_to_json(&d, small.data(), cut) == n);
    FUZZ_CHECK(small[cut] == 'Z' && strlen(small.data()) == cut - 1);
    FUZZ_CHECK(memcmp(small.data(), buf.data(), cut - 1) == 0);

    auto j = nlohmann::json::parse(buf.data(), nullptr, false);
    FUZZ_CHECK(!j.is_discarded() && j.is_object() && j.size() == 7);
    for (const char *key : {"busid", "vid", "pid", "vendor", "product", "speed", "class"})
        FUZZ_CHECK(j.contains(key) && j[key].is_string());
    char vid[8];
    snprintf(vid, sizeof vid, "0x%04x", d.idVendor);
    FUZZ_CHECK(j["vid"].get<std::string>() == vid);

    // The array builder over copies of the record stays valid JSON too.
    usbip_device devs[3] = {d, d, d};
    std::vector<char> arr(2 * static_cast<size_t>(n) + 8);
    const char *a = json_device_array(arr.data(), arr.size(), devs, 3);
    auto ja = nlohmann::json::parse(a, nullptr, false);
    FUZZ_CHECK(!ja.is_discarded() && ja.is_array() && ja.size() == 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;

    check_escape(std::string(text, strnlen(text, len)), sel);

    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= len && parts.size() < 5; i++) {
        if (i == len || text[i] == '\0') {
            parts.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    check_device(parts, sel);
    return 0;
}
